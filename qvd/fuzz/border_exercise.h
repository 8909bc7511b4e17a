// Outside messages into border routing (the routing build's engine in the
// daemon world, daemon_world.h): a border router "fb" with one local
// network "z1", whose zone holds a peer "i:/br:FUZZPEER" known by name.
// The input's first byte picks where the messages arrive (bit 0 clear: as
// the zone instance sends them towards the border, the border intake;
// set: as an inbox message on the zone instance's local network), the
// rest is a series of messages (each a two-byte length and its wire
// bytes), taken one by one under the routing lock. Shared by the fuzz
// target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

inline constexpr char kFuzzPeerName[] = "i:/br:FUZZPEER";

// False when the world could not be made (see startDaemonWorld).
bool exerciseBorderMessages(const uint8_t* data, size_t size);

}  // namespace vexa::qvd::fuzz
