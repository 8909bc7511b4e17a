// Replays the inputs kept from fuzzing (crashes found once, and the seed
// messages) through the message reading paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/msg_exercise.h"

#ifndef VEXA_MSG_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

TEST(MsgFuzzReplay, EveryKeptInputIsHandled) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXA_MSG_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    vexa::fuzz::exerciseMessage(bytes.data(), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "the corpus holds at least the seeds";
}
