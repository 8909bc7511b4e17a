// Encoding and decoding of direct-channel datagrams.
#include "ptp_packet.h"

#include <cstring>

#include "util/byte_order.h"

namespace vexa::ptp {
namespace {

constexpr size_t kFlagsAt = 24;
constexpr size_t kOptionLengthAt = 29;
constexpr size_t kChecksumAt = 30;
// Sender id (4), receiver id (4) and sequence number (8), the first 16 bytes of the header.
constexpr size_t kCovered = 16;

// Reads 32 bytes without a check of its own, so the caller tests the length first. The option
// length at byte 29 is not kept in the header; parseDatagram reads it itself.
void readHeader(const unsigned char* p, Header* header) {
  header->senderId = loadU32BE(p);
  header->receiverId = loadU32BE(p + 4);
  header->sequence = loadU64BE(p + 8);
  header->acknowledgement = loadU64BE(p + 16);
  header->flags = p[kFlagsAt];
  header->windowShift = p[25];
  header->window = loadU16BE(p + 26);
  header->checksum = loadU16BE(p + kChecksumAt);
}

void readFragment(const unsigned char* p, FragmentOption* fragment) {
  fragment->total = loadU32BE(p + 4);
  fragment->first = loadU64BE(p + 8);
  fragment->offset = loadU32BE(p + 16);
}

// Walks the option area; false unless it is made of whole options.
bool readOptions(std::span<const unsigned char> area, Datagram* datagram) {
  size_t at = 0;
  while (at < area.size()) {
    // Type and length take a byte each, and both must be there before they are read.
    if (area.size() - at < 2) return false;
    uint8_t type = area[at];
    uint8_t length = area[at + 1];
    // The length counts its own two head bytes. Refusing 0 keeps the loop moving, and comparing
    // with what is left keeps the reads inside the area.
    if (length < 2 || length > area.size() - at) return false;
    if (type == kFragmentOptionType) {
      if (length != kFragmentOptionSize) return false;
      if (!datagram->fragmented) {
        datagram->fragmented = true;
        readFragment(area.data() + at, &datagram->fragment);
      }
    }
    at += length;
  }
  return true;
}

}  // namespace

// Sixteen bytes add up to at most 4080, so the sum fits in 16 bits before any folding.
uint16_t checksum(const unsigned char* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kCovered; ++i) sum += header[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void encodeWindow(uint32_t packets, uint8_t* shift, uint16_t* value) {
  uint8_t halvings = 0;
  // Halving drops the low bit, so a window may be announced slightly smaller but never larger:
  // 65537 becomes 32768 with shift 1, which decodes to 65536.
  while (packets > 0xFFFF) {
    packets >>= 1;
    ++halvings;
  }
  *shift = halvings;
  *value = static_cast<uint16_t>(packets);
}

uint32_t decodeWindow(uint8_t shift, uint16_t value) {
  // Tested before the shift, so a closed window stays closed whatever shift comes with it.
  if (value == 0) return 0;
  // At shift 16 the largest value, 65535, still fits in 32 bits. Shifting a 32-bit value by 32 or
  // more would be undefined.
  if (shift > 16) return UINT32_MAX;
  return uint32_t{value} << shift;
}

ParseResult parseDatagram(std::span<const unsigned char> bytes, Datagram* datagram) {
  if (bytes.size() < kHeaderSize) return ParseResult::kShort;
  const unsigned char* p = bytes.data();
  *datagram = Datagram{};
  readHeader(p, &datagram->header);
  // The header is already filled in when this fails; callers must go by the result.
  if (checksum(p) != datagram->header.checksum) return ParseResult::kBadChecksum;
  const size_t optionLength = p[kOptionLengthAt];
  if (optionLength > bytes.size() - kHeaderSize) return ParseResult::kBadOptions;
  if (!readOptions(bytes.subspan(kHeaderSize, optionLength), datagram))
    return ParseResult::kBadOptions;
  // A view into the caller's buffer, which must outlive the datagram's use.
  datagram->data = bytes.subspan(kHeaderSize + optionLength);
  return ParseResult::kOk;
}

size_t writeDatagram(const Header& header, const FragmentOption* fragment,
                     std::span<const unsigned char> data, unsigned char* out) {
  const size_t optionLength = fragment != nullptr ? kFragmentOptionSize : 0;
  const size_t length = kHeaderSize + optionLength + data.size();
  // Checked before the first store, so a refused datagram leaves `out` untouched.
  if (length > kMaxDatagram) return 0;
  storeU32BE(out, header.senderId);
  storeU32BE(out + 4, header.receiverId);
  storeU64BE(out + 8, header.sequence);
  storeU64BE(out + 16, header.acknowledgement);
  out[kFlagsAt] = header.flags;
  out[25] = header.windowShift;
  storeU16BE(out + 26, header.window);
  out[28] = 0;
  out[kOptionLengthAt] = static_cast<unsigned char>(optionLength);
  // Computed from the bytes in `out`, so the ids and sequence number must be stored first. The
  // checksum field of the given header is ignored.
  storeU16BE(out + kChecksumAt, checksum(out));
  unsigned char* option = out + kHeaderSize;
  if (fragment != nullptr) {
    option[0] = kFragmentOptionType;
    option[1] = kFragmentOptionSize;
    storeU16BE(option + 2, 0);
    storeU32BE(option + 4, fragment->total);
    storeU64BE(option + 8, fragment->first);
    storeU32BE(option + 16, fragment->offset);
  }
  // An empty span may have a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(option + optionLength, data.data(), data.size());
  return length;
}

}  // namespace vexa::ptp
