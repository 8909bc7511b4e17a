// Replays the HTTP fuzz corpus (libqvhttp/fuzz/http) and a few made
// inputs through the request parsers; none may crash or leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http_exercise.h"

namespace {

void exercise(const std::string& input) {
  qvhttp::fuzz::exerciseRequestBytes(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// The inputs include an empty one, cut-off escapes, an oversized Content-Length and a NUL inside
// the path, whose string is built with an explicit length so that it does not end there. No result
// is checked: returning from each call is the test.
TEST(HttpFuzzReplay, MadeInputsPassThroughTheParsers) {
  const std::vector<std::string> inputs = {
      "",
      "GET",
      "GET / HTTP/1.0\r\n\r\n",
      "POST /f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 9\r\n\r\na=%2&b=%",
      "POST /f HTTP/1.0\nContent-Length: 99999999999999999999\n\n",
      std::string("GET /\0/ HTTP/1.0\r\n\r\n", 20),
      "GET /a//b/>/* HTTP/1.0\r\nOrigin: http://[::1\r\nOrigin: null\r\n\r\n",
      std::string(9000, '%'),
      "http://u:p@[::1]:1/p?a=1&a&&;b=%zz",
  };
  for (const std::string& input : inputs) exercise(input);
}

TEST(HttpFuzzReplay, TheCorpusPassesThroughTheParsers) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXA_HTTP_CORPUS_DIR)) {
    // Binary mode keeps the corpus bytes as they are, with no line-end translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    exercise(input);
    ++replayed;
  }
  // Without this an empty corpus directory would pass unnoticed.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
