// libFuzzer entry: outside messages from a client session into the daemon
// (see session_exercise.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/session_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseClientSession(data, size);
  return 0;
}
