// libFuzzer entry: outside bytes into a framed stream (see ipq_exercise.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "derror.h"
#include "fuzz/ipq_exercise.h"

// The log's lines are not looked at; writing them only slows the runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::log::setStream(std::fopen("/dev/null", "we"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::exerciseFramedStream(data, size);
  return 0;
}
