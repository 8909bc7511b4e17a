// The guids of border routing: 32 upper-case hex digits made from the MD5
// digest of some bytes, read as four little-endian 32-bit words, the
// same on every host. A new guid digests the host name, the default
// interface address, the process id, the time and a random number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd {

inline constexpr size_t kGuidTextSize = 33;  // 32 digits and the NUL

// The guid of the bytes into `out` (at least kGuidTextSize): false when
// the digest cannot be made or `out` is too small.
bool brMakeGuid(const void* data, size_t length, char* out, size_t size);
// A guid no earlier call of this process made (debug bit 0x2 logs it).
bool brNewGuid(char* out, size_t size);

}  // namespace vexa::qvd
