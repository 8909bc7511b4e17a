// The host's identity as the daemon uses it: its name, its default
// interface address and its default UDP service port. Set once by
// initHostAddress at start-up, read without locking afterwards.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr uint16_t kFallbackServicePort = 7500;  // host order

struct HostValues {
  char hostName[65] = {};
  uint32_t defaultAddress = 0;  // network order, 0 until known
  int interfaceCount = 0;
  uint16_t defaultServicePort = 0;  // network order
};

const HostValues& hostValues();

// Builds the interface table and picks the default address (the host
// name's address when it is an interface's, else the first interface that
// is not 127.0.0.1, else 127.0.0.1) and the default service port (the UDP
// service "velorin", else 7500). 0, or 68 when the table cannot be built.
vexaStatus initHostAddress(bool log);
// Frees the interface table and forgets the values.
void releaseHostAddress();
// Tests: these values in place of the host's.
void setHostValuesForTest(const HostValues& given);

}  // namespace vexa::qvd
