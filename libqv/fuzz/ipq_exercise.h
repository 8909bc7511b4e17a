// Outside bytes into a framed stream, as a peer on the other end of its
// TCP connection would send them: the first 64 bytes are the peer's
// negotiation block (answered, and taken as the link's final block when it
// is acceptable), the next byte chooses the read path (bit 0: synchronous
// reads, bit 1: the bytes arrive in pieces) and the rest is the byte stream
// of frames. The link reads until the peer's end closes or a frame breaks
// the protocol, then closes. Shared by the fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::fuzz {

void exerciseFramedStream(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz
