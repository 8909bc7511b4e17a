// The message wire format: size prefixes, the per-type codec table, the
// field writer and the field scanner. A message is an 8-byte header (total
// size, magic 0x9955EEAA) and fields back to back:
//   u8 name-size N (0: no name; name length + 1; + 2 with an id)
//   N bytes: the name, its NUL, and the u16 id when there is one
//   u8 type, then the size prefix and data as the type's encoder writes them
// All integers big-endian. The scanner checks every length against the
// bytes it has; the codecs then rely on a field's extent having been
// checked by it.
#pragma once

#include <cstdint>
#include <functional>

#include "util/byte_order.h"
#include "vexa_internal.h"

namespace vexa::msg {

inline constexpr uint32_t kMagic = 0x9955EEAA;
inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kMaxNameSize = 127;  // name length + NUL

// The first bytes of the 1-, 3- and 5-byte size prefixes.
inline constexpr uint8_t kPrefixU16 = 121;
inline constexpr uint8_t kPrefixU32 = 122;
inline constexpr uint8_t kPrefixFirstInvalid = 120;

// Wire-only type codes of the scalar encoders.
inline constexpr uint8_t kWireAddress = 10;
inline constexpr uint8_t kWireSigned = 11;
inline constexpr uint8_t kWireUnsigned = 12;
inline constexpr uint8_t kWireFloat = 13;

struct Codec {
  vexaMsgEncoder encode;
  vexaMsgDecoder decode;
  vexaMsgConverter convert;
};

// The process-wide codec table, indexed by type code.
Codec& codecFor(uint8_t type);

uint32_t prefixWidth(uint32_t n);
void writePrefix(unsigned char*& cursor, uint32_t n);

// Reads a size prefix from at most `available` bytes: its width and the
// data length it gives. 32 for an invalid first byte, 45 when the prefix or
// the length it encodes does not fit or is inconsistent.
inline vexaStatus readPrefix(const unsigned char* at, size_t available, uint32_t& width,
                             uint32_t& length) {
  if (available < 1) return VEXA_CORRUPT_MESSAGE;
  uint8_t first = at[0];
  if (first < kPrefixFirstInvalid) {
    width = 1;
    length = first;
    return VEXA_SUCCESS;
  }
  if (first == kPrefixU16) {
    if (available < 3) return VEXA_CORRUPT_MESSAGE;
    uint16_t value = loadU16BE(at + 1);
    if (value < 2) return VEXA_CORRUPT_MESSAGE;
    width = 3;
    length = value - 2u;
    return VEXA_SUCCESS;
  }
  if (first == kPrefixU32) {
    if (available < 5) return VEXA_CORRUPT_MESSAGE;
    uint32_t value = loadU32BE(at + 1);
    if (value < 4) return VEXA_CORRUPT_MESSAGE;
    width = 5;
    length = value - 4u;
    return VEXA_SUCCESS;
  }
  return VEXA_INVALID_SIZE;
}

// The resulting type of a scalar field from its type byte and size byte:
// the size, not the code, decides; 0 when they do not make a type.
uint8_t scalarTypeFor(uint8_t typeByte, uint8_t size);

// The type a stored field reports: scalar wire codes mapped by their size
// byte, every other code as it is.
inline uint8_t storedType(const unsigned char* typeByte) {
  uint8_t code = typeByte[0];
  bool scalar = (code >= kWireAddress && code <= VEXAMSG_U64) ||
                (code >= VEXAMSG_F32 && code <= VEXAMSG_IPADDR32);
  return scalar ? scalarTypeFor(code, typeByte[1]) : code;
}

// One field found by the scanner. Offsets count from the scanned message's
// start.
struct ScannedField {
  uint32_t nameOffset;  // one past the name-size byte
  uint8_t nameSize;     // name length + 1, 0 for a nameless field
  uint8_t regionSize;   // the name region, id bytes included
  uint16_t id;
  uint32_t end;  // one past the field's data
};

// Reads a name region of n bytes (n > 0): the name and its NUL, then the
// u16 id when there is one; false when no NUL ends the name.
inline bool nameRegionOf(const unsigned char* region, uint8_t n, uint8_t& nameSize, uint16_t& id) {
  if (n >= 3 && region[n - 3] == 0) {
    nameSize = static_cast<uint8_t>(n - 2);
    id = loadU16BE(region + n - 2);
    return true;
  }
  if (region[n - 1] != 0) return false;
  nameSize = n;
  id = 0;
  return true;
}

// Walks the fields of the message of `length` bytes at `message`, calling
// `visit` for each; 45 at the first inconsistency (or the visitor's failure).
// The visitor is called in place, for the walks of the hot paths.
template <typename Visit>
vexaStatus walkFields(const unsigned char* message, uint32_t length, Visit&& visit) {
  if (length < kHeaderSize) return VEXA_CORRUPT_MESSAGE;
  if (loadU32BE(message + 4) != kMagic) return VEXA_CORRUPT_MESSAGE;
  uint32_t position = kHeaderSize;
  while (position < length) {
    uint32_t remaining = length - position;
    uint8_t n = message[position];
    if (remaining < uint32_t{n} + 3) return VEXA_CORRUPT_MESSAGE;
    ScannedField field{position + 1, 0, n, 0, 0};
    if (n > 0 && !nameRegionOf(message + position + 1, n, field.nameSize, field.id))
      return VEXA_CORRUPT_MESSAGE;
    uint32_t prefixAt = position + 1 + n + 1;
    uint32_t width, dataLength;
    if (readPrefix(message + prefixAt, length - prefixAt, width, dataLength) != VEXA_SUCCESS)
      return VEXA_CORRUPT_MESSAGE;
    uint64_t end = uint64_t{prefixAt} + width + dataLength;
    if (end > length) return VEXA_CORRUPT_MESSAGE;
    field.end = static_cast<uint32_t>(end);
    if (vexaStatus status = visit(field); status != VEXA_SUCCESS) return status;
    position = field.end;
  }
  return VEXA_SUCCESS;
}

// walkFields with the visitor behind a function object.
vexaStatus scanFields(const unsigned char* message, uint32_t length,
                      const std::function<vexaStatus(const ScannedField&)>& visit);

// Writes one field (name region, type byte, value) at `at` with `space`
// bytes free; `written` receives the bytes used. 19 when the room is short.
vexaStatus writeField(unsigned char* at, uint32_t space, const vexaMsgField& field,
                      uint32_t& written);

// Runs the type's encoder for the value part only, at a field's size
// prefix (the type byte sits just before it and may be rewritten).
vexaStatus encodeValue(unsigned char* at, uint32_t space, const vexaMsgField& field,
                       uint32_t& written);

// Fills the built-in entries of the codec table; runs once, before the
// first use of the table.
void installBuiltInCodecs(Codec* table);

}  // namespace vexa::msg
