// libFuzzer entry: outside messages into border routing (see
// border_exercise.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/border_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseBorderMessages(data, size);
  return 0;
}
