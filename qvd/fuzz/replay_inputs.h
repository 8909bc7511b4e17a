// The two replays every daemon fuzz target's test makes: the inputs made
// by the test (written into the corpus directory as the seeds when
// VEXA_WRITE_FUZZ_SEEDS is set in the environment), and every input kept
// in that directory. `replay` runs one input through the target and skips
// the test (GTEST_SKIP) when the target's world cannot be made; the
// replays then stop.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"

namespace vexa::qvd::fuzz {

inline Bytes fileOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename Replay>
void replayMadeInputs(const std::vector<Bytes>& made, const std::string& corpus, Replay replay) {
  const bool write = std::getenv("VEXA_WRITE_FUZZ_SEEDS") != nullptr;
  int n = 0;
  for (const Bytes& input : made) {
    replay(input);
    if (::testing::Test::IsSkipped()) return;
    if (!write) continue;
    std::ofstream out(corpus + "/seed-" + std::to_string(++n), std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<long>(input.size()));
  }
}

template <typename Replay>
void replayKeptInputs(const std::string& corpus, Replay replay) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().filename().string());
    replay(fileOf(entry.path()));
    if (::testing::Test::IsSkipped()) return;
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace vexa::qvd::fuzz
