// KOAL packets: the wire layout of every packet kind that daemons exchange
// over UDP, the codes and limits they use, and the window code that tells
// receivers how much a sender still holds for retransmission.
//
// Every multi-byte number is big-endian. Addresses and ports travel as they
// are held (network order), without conversion. The common header is 24
// bytes; data packets (broadcast and point-to-point) extend it to 32 with
// the fragment fields, and their payload follows at offset 32.
//
// Encoding and decoding go through util/byte_order.h; decodeKoalHeader
// refuses to read past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::qvd {

inline constexpr uint32_t kKoalMagic = 0x88FA6923;
inline constexpr uint32_t kKoalHeaderSize = 24;
inline constexpr uint32_t kKoalDataHeaderSize = 32;
inline constexpr uint32_t kKoalMaxFragment = 1432;
inline constexpr uint32_t kKoalMaxDatagram = kKoalDataHeaderSize + kKoalMaxFragment;  // 1464
inline constexpr uint32_t kKoalMaxFragments = 65535;
inline constexpr uint32_t kKoalMaxRequestNumbers = 200;
inline constexpr uint32_t kKoalMaxRequestBytes = kKoalMaxRequestNumbers * 4;  // 800
inline constexpr uint16_t kKoalRequestWindow = 0x8000;
// Outbound sessions number their first packet 1001; a broadcast session
// whose number passes kKoalRolloverSequence is replaced.
inline constexpr uint32_t kKoalFirstSequence = 1001;
inline constexpr uint32_t kKoalRolloverSequence = 0xFEFFFFFF;
inline constexpr uint32_t kKoalNearRolloverStart = 0xFEFFFF00;
inline constexpr uint64_t kDebugKoalNearRollover = 0x8000;
// The highest number a sender can reach: the packet that passes the
// rollover number may start a message of 65535 fragments. Receivers drop
// anything above it, so that their arithmetic never wraps.
inline constexpr uint32_t kKoalHighestSequence = kKoalRolloverSequence + 65535;

enum class KoalPacketType : uint16_t {
  kData = 1,
  kNone = 2,
  kRetransRequest = 3,
  kKeepAlive = 4,
  kRetransReject = 5,
  kPointData = 6,
  kAckRequest = 7,
  kAck = 8,
  kNak = 9,
};

// The header fields as numbers. `sourceId`, `destinationId` and, for the
// point-to-point kinds, `window` (the sender's service port) are kept in
// network order, as they travel; everything else is in host order.
struct KoalPacketHeader {
  uint32_t magic = kKoalMagic;
  uint32_t sourceId = 0;
  uint32_t incarnation = 0;
  uint32_t destinationId = 0;
  uint16_t type = 0;
  uint16_t window = 0;
  uint32_t sequence = 0;
  // Data kinds only (offsets 24 to 31).
  uint32_t totalLength = 0;
  uint16_t fragmentLength = 0;
  uint16_t fragmentNumber = 0;
};

// The 24 bytes of the common header, or all 32 when `withFragment`.
void encodeKoalHeader(const KoalPacketHeader& header, bool withFragment, unsigned char* out);
// Reads the common header and, when `bytes` holds 32 or more, the fragment
// fields. False when fewer than 24 bytes are given.
bool decodeKoalHeader(std::span<const unsigned char> bytes, KoalPacketHeader& header);

// Whether a kind carries the fragment fields.
constexpr bool koalIsDataKind(uint16_t type) {
  return type == static_cast<uint16_t>(KoalPacketType::kData) ||
         type == static_cast<uint16_t>(KoalPacketType::kPointData);
}

// The window code of a packet numbered `sequence` when the sender's oldest
// retained number is `oldest`.
uint16_t koalWindowCode(uint32_t oldest, uint32_t sequence);
// The number of packets a window code announces; false when unknown.
bool koalDecodeWindow(uint16_t code, uint32_t& packets);

// Fragment arithmetic: the packets a message of `length` bytes needs
// (1 for 0 to 1432 bytes) and the fragment number of its index-th packet
// (0 for a message sent whole).
constexpr uint64_t koalFragmentCount(uint64_t length) {
  return length <= kKoalMaxFragment ? 1 : (length + kKoalMaxFragment - 1) / kKoalMaxFragment;
}
inline constexpr uint64_t kKoalMaxMessageBytes = uint64_t{kKoalMaxFragments} * kKoalMaxFragment;

// Incarnation words (offset 8).
uint32_t koalBroadcastIncarnationWord(uint32_t value, bool reusePort, uint16_t reusePortHost);
constexpr bool koalIncarnationReusesPort(uint32_t word) { return (word & 0x80000000u) != 0; }
constexpr uint16_t koalIncarnationReusePortNumber(uint32_t word) {
  return koalIncarnationReusesPort(word) ? static_cast<uint16_t>(word & 0xFFFF) : 0;
}

// Whether an address in network order lies in 224.0.0.0 to 239.255.255.255.
bool koalIsMulticast(uint32_t address);

// Keep-alive bodies: the reliability as a big-endian double at offset 24.
void encodeKoalReliability(double reliability, unsigned char* out);
double decodeKoalReliability(const unsigned char* bytes);

}  // namespace vexa::qvd
