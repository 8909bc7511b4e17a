// libFuzzer entry: outside bytes through every message reading path.
#include <cstddef>
#include <cstdint>

#include "fuzz/msg_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::fuzz::exerciseMessage(data, size);
  return 0;
}
