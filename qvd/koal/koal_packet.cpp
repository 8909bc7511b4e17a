// Encoding of KOAL headers, window codes and incarnation words.
#include "koal_packet.h"

#include <arpa/inet.h>

#include "util/byte_order.h"

namespace vexa::qvd {

// Turns header fields into wire bytes and back, and computes the codes that the window and
// incarnation fields carry. Encoder and decoder repeat the same offsets, so a change to one must
// be made in the other. The ids go through storeRaw and loadRaw because they already hold network
// order. Nothing here keeps state, and the encoders check no size, so `out` must have room for
// what they write.
void encodeKoalHeader(const KoalPacketHeader& header, bool withFragment, unsigned char* out) {
  storeU32BE(out, header.magic);
  storeRaw(out + 4, header.sourceId);
  storeU32BE(out + 8, header.incarnation);
  storeRaw(out + 12, header.destinationId);
  storeU16BE(out + 16, header.type);
  storeU16BE(out + 18, header.window);
  storeU32BE(out + 20, header.sequence);
  if (!withFragment) return;
  storeU32BE(out + 24, header.totalLength);
  storeU16BE(out + 28, header.fragmentLength);
  storeU16BE(out + 30, header.fragmentNumber);
}

bool decodeKoalHeader(std::span<const unsigned char> bytes, KoalPacketHeader& header) {
  if (bytes.size() < kKoalHeaderSize) return false;
  const unsigned char* p = bytes.data();
  header.magic = loadU32BE(p);
  header.sourceId = loadRaw<uint32_t>(p + 4);
  header.incarnation = loadU32BE(p + 8);
  header.destinationId = loadRaw<uint32_t>(p + 12);
  header.type = loadU16BE(p + 16);
  header.window = loadU16BE(p + 18);
  header.sequence = loadU32BE(p + 20);
  if (bytes.size() >= kKoalDataHeaderSize) {
    header.totalLength = loadU32BE(p + 24);
    header.fragmentLength = loadU16BE(p + 28);
    header.fragmentNumber = loadU16BE(p + 30);
  } else {
    // Clears the fields so that a header object used again keeps no fragment values from an
    // earlier packet.
    header.totalLength = 0;
    header.fragmentLength = 0;
    header.fragmentNumber = 0;
  }
  return true;
}

uint16_t koalWindowCode(uint32_t oldest, uint32_t sequence) {
  if (oldest > sequence) return 0x4000;
  uint64_t n = uint64_t{sequence} - oldest + 1;
  if (n <= 0x3FFF) return static_cast<uint16_t>(0x4000 | n);
  // Rounds up to blocks of 1024: 0x4001 packets give 17 blocks, code 0x8011, which decodes to
  // 17408.
  uint64_t blocks = (n + 1023) / 1024;
  if (blocks <= 0x3FFF) return static_cast<uint16_t>(0x8000 | blocks);
  return 0;
}

bool koalDecodeWindow(uint16_t code, uint32_t& packets) {
  if (code >= 0x4000 && code <= 0x7FFF) {
    packets = code & 0x3FFF;
    return true;
  }
  if (code >= 0x8000 && code <= 0xBFFF) {
    packets = uint32_t{code & 0x3FFFu} * 1024;
    return true;
  }
  return false;
}

uint32_t koalBroadcastIncarnationWord(uint32_t value, bool reusePort, uint16_t reusePortHost) {
  if (!reusePort) return value & 0x7FFFFFFF;
  // Only the low 15 bits of `value` survive: 0x12345 with port 7501 gives 0xA345 in the upper
  // half.
  return ((value | 0x8000) << 16) | reusePortHost;
}

bool koalIsMulticast(uint32_t address) {
  uint32_t host = ntohl(address);
  return host >= 0xE0000000 && host <= 0xEFFFFFFF;
}

void encodeKoalReliability(double reliability, unsigned char* out) { storeF64BE(out, reliability); }

double decodeKoalReliability(const unsigned char* bytes) { return loadF64BE(bytes); }

}  // namespace vexa::qvd
