// The datagram of the direct channel: a 32-byte big-endian header, an
// option area (the 20-byte fragment option on every fragment of a message
// longer than one packet), then data. Data without a fragment option is
// one or more whole encoded messages back to back; a fragment carries
// 1412 bytes of one message, the last fragment the rest.
//
// Sequence numbers count packets: every data, connect and close packet
// takes one; acknowledgement-only packets and resets take none. The
// checksum covers the two connection ids and the sequence number only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::ptp {

inline constexpr uint32_t kHeaderSize = 32;
inline constexpr uint32_t kFragmentOptionSize = 20;
inline constexpr uint32_t kMaxDatagram = 1464;
inline constexpr uint32_t kMaxData = kMaxDatagram - kHeaderSize;           // 1432
inline constexpr uint32_t kFragmentData = kMaxData - kFragmentOptionSize;  // 1412
inline constexpr uint8_t kFragmentOptionType = 4;
// The largest message the channel reassembles (and sends).
inline constexpr uint32_t kMaxMessage = 64u * 1024 * 1024;
// The receive window every channel offers, in packets.
inline constexpr uint32_t kOfferedWindow = 32;
// The smallest encoded message: its size and magic.
inline constexpr uint32_t kMessageHeaderSize = 8;

enum Flag : uint8_t { kClose = 1, kConnect = 2, kReset = 4, kShutdown = 8 };

struct Header {
  uint32_t senderId = 0;
  uint32_t receiverId = 0;
  uint64_t sequence = 0;
  uint64_t acknowledgement = 0;
  uint8_t flags = 0;
  uint8_t windowShift = 0;
  uint16_t window = 0;
  uint16_t checksum = 0;
};

struct FragmentOption {
  uint32_t total = 0;   // bytes of the whole message
  uint64_t first = 0;   // sequence number of the message's first fragment
  uint32_t offset = 0;  // of this fragment in the message
};

// A datagram as read: header, the first fragment option if any, the data.
struct Datagram {
  Header header;
  bool fragmented = false;
  FragmentOption fragment;
  std::span<const unsigned char> data;
};

enum class ParseResult { kOk, kShort, kBadChecksum, kBadOptions };

// The sum of the 16 bytes (both ids and the sequence number), each as an
// unsigned value, folded to 16 bits with the carries added back, then
// complemented.
uint16_t checksum(const unsigned char* header);

// A window in packets as (shift, value): value << shift; windows above
// 65535 are halved until they fit, counting the halvings.
void encodeWindow(uint32_t packets, uint8_t* shift, uint16_t* value);
// The window a peer announced, held at 2^32 - 1 when it is larger.
uint32_t decodeWindow(uint8_t shift, uint16_t value);

// Checks and takes apart a received datagram: short (under 32 bytes) and
// bad checksums are refused, and so is an option area that is not whole
// options: an option length of 0 or 1, one that runs past the area, an
// area longer than the datagram, or a fragment option of another length
// than 20. The first fragment option counts; other types are skipped.
ParseResult parseDatagram(std::span<const unsigned char> bytes, Datagram* datagram);

// Writes header, option (when given) and data with a fresh checksum into
// `out` (kMaxDatagram bytes); the datagram's length, or 0 when it would be
// longer than kMaxDatagram.
size_t writeDatagram(const Header& header, const FragmentOption* fragment,
                     std::span<const unsigned char> data, unsigned char* out);

// Splits the data of a complete unit into encoded messages by their 32-bit
// size prefixes and calls each(bytes, size) for every one. A size below 8
// (0 included) or fewer than 8 bytes left end the split; a size larger
// than the bytes left abandons the rest. Returns the bytes not split.
template <typename Each>
size_t splitMessages(std::span<const unsigned char> unit, Each each) {
  size_t at = 0;
  while (unit.size() - at >= kMessageHeaderSize) {
    const unsigned char* p = unit.data() + at;
    uint32_t size = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (size < kMessageHeaderSize || size > unit.size() - at) break;
    each(p, size);
    at += size;
  }
  return unit.size() - at;
}

}  // namespace vexa::ptp
