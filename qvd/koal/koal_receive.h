// Counters of the KOAL receive checks.
#pragma once

#include <cstdint>

namespace vexa::qvd {

// Datagrams dropped by the receive checks (short, bad magic, unknown or
// too short for their kind).
uint64_t koalDroppedPackets();

}  // namespace vexa::qvd
