// The record store's headers and CRCs: encoding and checking of the 36-byte
// file and record headers, tombstone blocks and end markers, and the CRC-32
// entry points. The CRC is zlib's (IEEE 802.3); the store keeps a result of 0
// as 0xFFFFFFFF so that a stored CRC is never 0.
#include "dr_format.h"

#include <zlib.h>

#include <cstring>

#include "util/byte_order.h"

namespace vexa::dr {

namespace {

constexpr uint32_t kernel(unsigned long zlibValue) { return static_cast<uint32_t>(zlibValue); }
constexpr uint32_t stored(uint32_t crc) { return crc != 0 ? crc : 0xFFFFFFFFu; }

unsigned long zlibCrc(unsigned long crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return crc32_z(crc, static_cast<const Bytef*>(data), length);
}

}  // namespace

void Crc::add(const void* data, size_t length) { value_ = zlibCrc(value_, data, length); }

uint32_t Crc::finish() const { return stored(kernel(value_)); }

void DrFileHeader::encodeNew(unsigned char bytes[kHeaderSize]) {
  std::memset(bytes, 0, kHeaderSize);
  storeU32BE(bytes + 8, kFormatVersion);
  storeU32BE(bytes, _vexaDr_Crc32(bytes, kHeaderSize));
}

bool DrFileHeader::check(const unsigned char bytes[kHeaderSize]) {
  if (loadU32BE(bytes + 8) != kFormatVersion || bytes[32] != 0) return false;
  unsigned char copy[kHeaderSize];
  std::memcpy(copy, bytes, kHeaderSize);
  std::memset(copy, 0, 4);
  return loadU32BE(bytes) == _vexaDr_Crc32(copy, kHeaderSize);
}

DrRecordHeader DrRecordHeader::decode(const unsigned char bytes[kHeaderSize]) {
  DrRecordHeader header;
  header.headerCrc = loadU32BE(bytes);
  header.dataCrc = loadU32BE(bytes + 4);
  header.id = loadU64BE(bytes + 8);
  header.generation = loadU64BE(bytes + 16);
  header.length = loadU32BE(bytes + 24);
  header.tag = loadU32BE(bytes + 28);
  header.slotWords = bytes[32];
  return header;
}

void DrRecordHeader::encode(unsigned char bytes[kHeaderSize]) {
  std::memset(bytes, 0, kHeaderSize);
  storeU32BE(bytes + 4, dataCrc);
  storeU64BE(bytes + 8, id);
  storeU64BE(bytes + 16, generation);
  storeU32BE(bytes + 24, length);
  storeU32BE(bytes + 28, tag);
  bytes[32] = slotWords;
  headerCrc = crcOf(bytes, {});
  storeU32BE(bytes, headerCrc);
}

uint32_t DrRecordHeader::crcOf(const unsigned char bytes[kHeaderSize],
                               std::span<const unsigned char> slots) {
  unsigned char copy[kHeaderSize];
  std::memcpy(copy, bytes, kHeaderSize);
  std::memset(copy, 0, 4);
  return _vexaDr_Crc32Continue(_vexaDr_Crc32Begin(copy, kHeaderSize), slots.data(), slots.size());
}

void encodeTombstone(unsigned char block[kBlockSize], uint64_t id) {
  std::memset(block, 0, kBlockSize);
  DrRecordHeader header;
  header.id = id;
  header.generation = kTombstone;
  header.encode(block);
}

void encodeEndMarker(unsigned char bytes[kHeaderSize]) {
  DrRecordHeader header;
  header.id = kEndMarkerId;
  header.dataCrc = 0;
  header.encode(bytes);
}

}  // namespace vexa::dr

extern "C" {

uint32_t _vexaDr_Crc32(const void* data, size_t length) {
  return vexa::dr::stored(vexa::dr::kernel(vexa::dr::zlibCrc(0, data, length)));
}

// zlib carries the complemented register between calls; the running value
// here is the register itself.
uint32_t _vexaDr_Crc32Begin(const void* data, size_t length) {
  return ~vexa::dr::kernel(vexa::dr::zlibCrc(0, data, length));
}

uint32_t _vexaDr_Crc32Continue(uint32_t running, const void* data, size_t length) {
  unsigned long crc = vexa::dr::zlibCrc(static_cast<uint32_t>(~running), data, length);
  return vexa::dr::stored(vexa::dr::kernel(crc));
}

}  // extern "C"
