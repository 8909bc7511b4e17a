// Replays the XML configuration fuzz corpus (qvd/fuzz/xmlconfig): the
// seeds and every input a fuzzer found once it is mended; none may crash,
// hang or leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "xml_exercise.h"

namespace vexa::qvd {
namespace {

TEST(XmlFuzzReplay, TheCorpusPassesThroughTheDocumentFunctions) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXA_XML_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fuzz::exerciseXmlDocument(input.data(), input.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace vexa::qvd
