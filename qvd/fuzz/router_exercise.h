// Outside messages into a router instance of the routing build (the engine
// in the daemon world, daemon_world.h): the input's first byte picks where
// they arrive (bit 0: the instance's local network, else its neighbour;
// bit 1: the neighbour takes any name; bits 2 and 3: the local network's
// protocol, data, inbox or advisory listener), the rest is a series of
// messages (each a two-byte length and its wire bytes), taken one by one
// under the routing lock as a link or the local network's listener hands
// them over. The instance and its local network stay from
// one input to the next; each input meets a fresh neighbour. Shared by the
// fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

// False when the world could not be made (see startDaemonWorld).
bool exerciseRouterMessages(const uint8_t* data, size_t size);

}  // namespace vexa::qvd::fuzz
