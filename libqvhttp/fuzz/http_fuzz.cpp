// libFuzzer entry: outside bytes through the HTTP request parsers.
#include <cstddef>
#include <cstdint>

#include "http_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvhttp::fuzz::exerciseRequestBytes(data, size);
  return 0;
}
