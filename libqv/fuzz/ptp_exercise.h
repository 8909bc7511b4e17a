// Outside datagrams into a direct channel, through its datagram handler:
// each input opens a channel, makes one connection to it from a peer on
// loopback (connect packet, its acknowledgement), then hands it the
// input's datagrams as that peer sent them, and destroys the channel.
//
// The input is a series of datagrams, each a two-byte length, a control
// byte and the datagram's bytes. Control bits make a random datagram reach
// past the checks a peer would pass anyway: bit 0 puts in the connection's
// two ids, bit 1 a sequence number near the next one expected, bit 2 an
// acknowledgement near the next one the channel sends, bit 3 has the
// channel send the peer a message first (sizes up to a few fragments,
// from the next byte), bit 4 makes it come from an unknown port; a patched
// datagram gets its checksum again. Shared by the fuzz target and its
// replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::fuzz {

void exerciseDirectChannel(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz
