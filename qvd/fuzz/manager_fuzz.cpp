// libFuzzer entry: outside daemon-manager messages into a managed daemon
// (see manager_exercise.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/manager_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseManagerMessages(data, size);
  return 0;
}
