// The record store's file format in one place: the block size, the two
// 36-byte headers (DrFileHeader at offset 0, DrRecordHeader at the start of
// every record version, tombstone and end marker), their big-endian layouts
// and CRCs, and the sizes that follow from a header. Stored files rely on
// every byte here.
//
// DrRecordHeader, big-endian:
//   0 u32 header CRC (the 36 bytes with this field 0, continued over the
//         slot words)      4 u32 data CRC (0xFFFFFFFF for no data)
//   8 u64 record id (2 = end marker)
//  16 u64 generation (256 at append, +1 per update, 0 = tombstone)
//  24 u32 data length     28 u32 caller tag     32 u8 slot-word count
//  33 3 bytes 0
// then the slot words (4 bytes each), the data, zero bytes up to a multiple
// of 4. A version takes whole blocks from a block boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vexa_internal.h"

namespace vexa::dr {

inline constexpr uint32_t kBlockSize = 512;
inline constexpr uint32_t kHeaderSize = 36;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint64_t kEndMarkerId = 2;
inline constexpr uint64_t kFirstRecordId = 256;
inline constexpr uint64_t kFirstGeneration = 256;
inline constexpr uint64_t kTombstone = 0;  // the generation of a tombstone
inline constexpr uint32_t kNoDataCrc = 0xFFFFFFFFu;
inline constexpr uint32_t kSlotWordSize = 4;
// Ids above this are never handed out (the next id must not wrap).
inline constexpr uint64_t kLargestId = (uint64_t{1} << 63) - 1;
// Record lengths are signed 32-bit at the interface.
inline constexpr uint32_t kLargestLength = 0x7FFFFFFFu;

constexpr uint64_t offsetOf(uint32_t block) { return uint64_t{block} * kBlockSize; }

// The bytes in front of the data: header and slot words.
constexpr uint64_t prefixBytes(uint8_t slotWords) {
  return kHeaderSize + uint64_t{kSlotWordSize} * slotWords;
}

// Whole blocks taken by a version.
constexpr uint64_t blocksFor(uint8_t slotWords, uint64_t length) {
  return (prefixBytes(slotWords) + length + kBlockSize - 1) / kBlockSize;
}

// The bytes a write of a version puts down: header, data, padding to 4.
constexpr uint64_t writtenBytes(uint64_t length) {
  return (kHeaderSize + length + 3) & ~uint64_t{3};
}

struct DrFileHeader {
  uint32_t crc = 0;
  uint32_t version = kFormatVersion;
  uint8_t byte32 = 0;

  // The header of a new file: version 1 and its CRC, everything else 0.
  static void encodeNew(unsigned char bytes[kHeaderSize]);
  // True when the bytes are a header this store reads.
  static bool check(const unsigned char bytes[kHeaderSize]);
};

struct DrRecordHeader {
  uint32_t headerCrc = 0;
  uint32_t dataCrc = kNoDataCrc;
  uint64_t id = 0;
  uint64_t generation = 0;
  uint32_t length = 0;
  uint32_t tag = 0;
  uint8_t slotWords = 0;

  static DrRecordHeader decode(const unsigned char bytes[kHeaderSize]);
  // Writes the header without slot words, its header CRC computed here.
  void encode(unsigned char bytes[kHeaderSize]);
  // The header CRC that the bytes and their slot words should carry.
  static uint32_t crcOf(const unsigned char bytes[kHeaderSize],
                        std::span<const unsigned char> slots);

  bool isTombstone() const { return generation == kTombstone; }
  bool isEndMarker() const { return id == kEndMarkerId; }
};

// A whole tombstone block for a record: header, then zero bytes.
void encodeTombstone(unsigned char block[kBlockSize], uint64_t id);
// The 36 bytes of the end marker.
void encodeEndMarker(unsigned char bytes[kHeaderSize]);

// The running CRC over any number of pieces, finished as the store keeps it.
class Crc {
 public:
  void add(const void* data, size_t length);
  uint32_t finish() const;

 private:
  unsigned long value_ = 0;  // zlib's form
};

}  // namespace vexa::dr
