// libFuzzer entry: outside router-protocol messages into a router instance
// (see router_exercise.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/router_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::qvd::fuzz::exerciseRouterMessages(data, size);
  return 0;
}
