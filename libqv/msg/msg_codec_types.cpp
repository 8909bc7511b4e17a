// The encoders and decoders of the built-in field types. Encoders check
// the room they need first and return 19 without writing when it is short.
// Decoders run on fields whose extent the scanner has checked, and check
// every inner length (array counts, nested sizes, compressed lengths)
// against the field's data.
#include <zlib.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "msg_codec.h"
#include "msg_internal.h"
#include "util/byte_order.h"
#include "vexa_flavour.h"

namespace vexa::msg {
namespace {

// The widest compression ratio deflate reaches, with a margin: a declared
// document length beyond what its compressed bytes can inflate to is a lie.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64;

// The wire gives seconds five bytes, so the limits are those of a signed 40-bit number.
constexpr int64_t kMaxDateSeconds = (int64_t{1} << 39) - 1;
constexpr int64_t kMinDateSeconds = -(int64_t{1} << 39);

// Only the client flavour accepts empty values; the daemon flavours treat
// them as corrupt.
constexpr bool kAcceptEmptyValues = vexa::kFlavour == vexa::Flavour::kClient;

// The need is 64 bits wide so that a length plus its prefix cannot wrap to a small number before
// the comparison.
bool fits(uint32_t space, uint64_t need) { return need <= space; }

// The data part of a field: where it starts and how long it is.
struct Data {
  // Points into the message; nothing here owns it.
  const unsigned char* bytes;
  uint32_t length;
};

// Reads the size prefix at the cursor of a scanned field.
vexaStatus readData(const unsigned char* cursor, Data& data) {
  uint32_t width, length;
  // The scanner has already read this prefix within the message's bounds, so the full width of 5
  // can be passed.
  vexaStatus status = readPrefix(cursor, 5, width, length);
  if (status != VEXA_SUCCESS) return status;
  data = Data{cursor + width, length};
  return VEXA_SUCCESS;
}

// Common ending for values without data. Where empty values are refused it returns before touching
// the field or the cursor; otherwise it clears the field and skips the data. Callers whose type
// needs another size or count set it after this call.
vexaStatus emptyValue(vexaMsgField* field, const unsigned char** cursor, const Data& data,
                      int32_t* holding) {
  if (!kAcceptEmptyValues) return VEXA_CORRUPT_MESSAGE;
  field->data.buf = nullptr;
  field->size = 0;
  field->count = 0;
  *holding = VEXAMSG_HOLD_NOTHING;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- scalars ---------------------------------------------------------------

uint64_t scalarBits(const vexaMsgField& field, uint32_t width) {
  switch (width) {
    case 1: return field.data.u8;
    case 2: return field.data.u16;
    case 4: return field.data.u32;
    default: return field.data.u64;
  }
}

void storeBits(vexaMsgField& field, uint32_t width, uint64_t bits) {
  // Clearing all eight bytes first leaves no remains of an earlier value beside a narrow one.
  field.data.u64 = 0;
  switch (width) {
    case 1: field.data.u8 = static_cast<uint8_t>(bits); break;
    case 2: field.data.u16 = static_cast<uint16_t>(bits); break;
    case 4: field.data.u32 = static_cast<uint32_t>(bits); break;
    default: field.data.u64 = bits; break;
  }
}

template <uint8_t kWireCode, uint32_t kWidth>
vexaStatus encodeNumber(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  // The width is fixed by the field's type, so a differing size is refused rather than converted.
  if (field->size != kWidth) return VEXA_INVALID_SIZE;
  if (!fits(space, 1 + kWidth)) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  // Replaces the type byte that writeField has just stored. An I32 field leaves as code 11 with
  // size byte 4, from which scalarTypeFor gets I32 back.
  at[-1] = kWireCode;
  // The size byte is also a valid one-byte prefix, since every width is below 120; that lets the
  // scanner skip scalars like other fields.
  at[0] = kWidth;
  uint64_t bits = scalarBits(*field, kWidth);
  // Most significant byte first: for width 2 the shifts are 8 and 0, so 0x1234 is written as 0x12,
  // 0x34.
  for (uint32_t i = 0; i < kWidth; ++i)
    at[1 + i] = static_cast<unsigned char>(bits >> (8 * (kWidth - 1 - i)));
  *cursor = at + 1 + kWidth;
  return VEXA_SUCCESS;
}

// Addresses and ports travel exactly as held (network order).
template <uint32_t kWidth>
vexaStatus encodeAddress(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  if (field->size != kWidth) return VEXA_INVALID_SIZE;
  if (!fits(space, 1 + kWidth)) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  at[-1] = kWireAddress;
  at[0] = kWidth;
  // A plain copy without byte swapping, unlike encodeNumber, because the value is already in
  // network order.
  std::memcpy(at + 1, &field->data, kWidth);
  *cursor = at + 1 + kWidth;
  return VEXA_SUCCESS;
}

vexaStatus decodeScalar(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  const unsigned char* at = *cursor;
  uint8_t size = at[0];
  // The type byte sits just before the cursor. Sizes that fit no type, such as 3 for an integer,
  // give 0 and are refused, so the size is 1, 2, 4 or 8 from here on.
  uint8_t type = scalarTypeFor(at[-1], size);
  if (type == 0) return VEXA_INVALID_SIZE;
  if (type == VEXAMSG_IPPORT16 || type == VEXAMSG_IPADDR32) {
    // The copy fills only 2 or 4 bytes, so the rest of the value is cleared beforehand.
    field->data.u64 = 0;
    std::memcpy(&field->data, at + 1, size);
  } else {
    uint64_t bits = 0;
    // Each step makes room for the next lower byte: 0x12, 0x34 becomes 0x12 and then 0x1234.
    for (uint32_t i = 0; i < size; ++i) bits = bits << 8 | at[1 + i];
    storeBits(*field, size, bits);
  }
  // The field may have arrived with a wire-only code; the caller gets the mapped type instead.
  field->type = type;
  field->size = size;
  field->count = 1;
  *holding = VEXAMSG_HOLD_NOTHING;
  *cursor = at + 1 + size;
  return VEXA_SUCCESS;
}

vexaStatus encodeBool(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  // One byte for the prefix, which is always 1, and one for the value.
  if (!fits(space, 2)) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  at[0] = 1;
  at[1] = static_cast<unsigned char>(field->data.boolean);
  *cursor = at + 2;
  return VEXA_SUCCESS;
}

vexaStatus decodeBool(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  // Longer data is accepted: the first byte is the value and the cursor skips the rest.
  if (data.length < 1) return VEXA_INVALID_SIZE;
  field->data.u64 = 0;
  field->data.boolean = data.bytes[0];
  // Reports the size of the type in memory, not the single byte on the wire.
  field->size = sizeof(vexaBool);
  field->count = 1;
  *holding = VEXAMSG_HOLD_NOTHING;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

vexaStatus encodeNone(unsigned char** cursor, uint32_t space, const vexaMsgField*) {
  // The value is nothing but a prefix of length 0.
  if (!fits(space, 1)) return VEXA_MEMORY_ALLOCATION_FAILED;
  *(*cursor)++ = 0;
  return VEXA_SUCCESS;
}

vexaStatus decodeNone(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  // Whatever length the prefix gives is skipped unread. This does not go through emptyValue, so
  // such a field decodes in every flavour.
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  field->data.u64 = 0;
  field->size = 0;
  field->count = 1;
  *holding = VEXAMSG_HOLD_NOTHING;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- DateTime: 40 bits of seconds and the microseconds ----------------------

vexaStatus encodeDateTime(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  const vexaMsgDateTime& date = field->data.date;
  // All ranges are checked before any byte is written. Seconds outside 40 bits would lose their
  // upper bits, and larger nanoseconds could spill into the seconds byte.
  if (field->size < 12 || date.sec < kMinDateSeconds || date.sec > kMaxDateSeconds ||
      date.nsec > 999999999)
    return VEXA_INVALID_ARGUMENT;
  if (!fits(space, 9)) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  // The unsigned form keeps the two's complement bits, so negative seconds can be split by shifts
  // and masks.
  uint64_t seconds = static_cast<uint64_t>(date.sec);
  at[0] = 8;
  storeU32BE(at + 1, static_cast<uint32_t>(seconds));
  // The top byte holds bits 32 to 39 of the seconds, the lower 24 bits the microseconds; 999999
  // fits in them. Division drops what is below a microsecond: 1999 ns travels as 1.
  storeU32BE(at + 5, static_cast<uint32_t>((seconds >> 32) & 0xFF) << 24 | date.nsec / 1000);
  *cursor = at + 9;
  return VEXA_SUCCESS;
}

vexaStatus decodeDateTime(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  const unsigned char* at = *cursor;
  // The length is fixed, so the byte is compared directly and the offsets below need no further
  // check.
  if (at[0] != 8) return VEXA_INVALID_SIZE;
  uint32_t low = loadU32BE(at + 1);
  // Holds the seconds' upper byte and the microseconds. For -1 second, `low` is 0xFFFFFFFF and the
  // upper byte 0xFF; shifting the 40 bits up by 24 and back down arithmetically gives -1 again.
  uint32_t second = loadU32BE(at + 5);
  uint32_t micros = second & 0xFFFFFF;
  // 24 bits can hold up to 16777215, so the range needs its own test.
  if (micros > 999999) return VEXA_CORRUPT_MESSAGE;
  // Sign-extend the 40-bit seconds from bit 39.
  int64_t seconds = static_cast<int64_t>((uint64_t{second >> 24} << 32 | low) << 24) >> 24;
  field->data.u64 = 0;
  field->data.date.sec = seconds;
  field->data.date.nsec = micros * 1000;
  field->size = 12;
  field->count = 1;
  *holding = VEXAMSG_HOLD_NOTHING;
  *cursor = at + 9;
  return VEXA_SUCCESS;
}

// ---- bytes: Opaque, String, byte arrays --------------------------------------

vexaStatus writeBytes(unsigned char** cursor, uint32_t space, const void* bytes, uint32_t n) {
  // A null pointer is fine for zero bytes, which are written as the prefix 0 alone.
  if (bytes == nullptr && n > 0) return VEXA_INVALID_ARGUMENT;
  if (!fits(space, uint64_t{n} + prefixWidth(n))) return VEXA_MEMORY_ALLOCATION_FAILED;
  writePrefix(*cursor, n);
  if (n > 0) std::memcpy(*cursor, bytes, n);
  *cursor += n;
  return VEXA_SUCCESS;
}

vexaStatus encodeOpaque(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  return writeBytes(cursor, space, field->data.buf, field->size);
}

vexaStatus encodeByteArray(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  // For byte arrays the element size must be 1, and the count is the number of bytes.
  if (field->size != 1) return VEXA_INVALID_SIZE;
  return writeBytes(cursor, space, field->data.array, field->count);
}

// Opaque and String: the value points into the bytes.
vexaStatus decodeInPlace(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  if (data.length == 0) {
    // An empty opaque or string still counts as one value, so the count that emptyValue sets to 0
    // becomes 1. An empty array keeps 0.
    vexaStatus status = emptyValue(field, cursor, data, holding);
    field->count = 1;
    return status;
  }
  field->data.u64 = 0;
  // No copy is made, so the message's bytes must outlive the decoded value.
  field->data.buf = data.bytes;
  field->size = data.length;
  field->count = 1;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

vexaStatus decodeByteArray(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  if (data.length == 0) return emptyValue(field, cursor, data, holding);
  field->data.u64 = 0;
  // Single bytes have no byte order, so the array can be used where it lies, unlike the wider
  // arrays below.
  field->data.array = data.bytes;
  field->size = 1;
  field->count = data.length;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- numeric arrays: big-endian elements, decoded into a host-order block ----

template <uint32_t kWidth>
vexaStatus encodeNumberArray(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  if (field->size != kWidth) return VEXA_INVALID_SIZE;
  if (field->data.array == nullptr && field->count > 0) return VEXA_INVALID_ARGUMENT;
  // In 32 bits, 2^29 elements of 8 bytes would wrap to 0 and pass the room check.
  uint64_t n = uint64_t{kWidth} * field->count;
  // The first test must come first: it makes the casts to 32 bits lossless and leaves room for a
  // 5-byte prefix.
  if (n > UINT32_MAX - 5 || !fits(space, n + prefixWidth(static_cast<uint32_t>(n))))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  writePrefix(*cursor, static_cast<uint32_t>(n));
  const auto* source = static_cast<const unsigned char*>(field->data.array);
  unsigned char* at = *cursor;
  // Elements travel as unsigned integers of their width, so signed, unsigned and floating arrays
  // share this loop.
  for (uint32_t i = 0; i < field->count; ++i, source += kWidth, at += kWidth) {
    if constexpr (kWidth == 2) storeU16BE(at, loadRaw<uint16_t>(source));
    if constexpr (kWidth == 4) storeU32BE(at, loadRaw<uint32_t>(source));
    if constexpr (kWidth == 8) storeU64BE(at, loadRaw<uint64_t>(source));
  }
  *cursor = at;
  return VEXA_SUCCESS;
}

template <uint32_t kWidth>
vexaStatus decodeNumberArray(const unsigned char** cursor, vexaMsgField* field,
                             int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  // Rounds down: 10 bytes of 4-byte elements give 2, and the cursor still skips all 10. Data
  // shorter than one element gives 0 and is handled as empty.
  uint32_t count = data.length / kWidth;
  if (count == 0) {
    vexaStatus status = emptyValue(field, cursor, data, holding);
    // The element width stays known for an empty array, so it replaces the 0 that emptyValue
    // stored.
    field->size = kWidth;
    return status;
  }
  // The elements change byte order, so they need memory of their own. The field is written only
  // after this succeeds, and VEXAMSG_HOLD_BLOCK then tells the caller that the value is an
  // allocated block.
  auto* block = static_cast<unsigned char*>(std::malloc(size_t{count} * kWidth));
  if (block == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  const unsigned char* source = data.bytes;
  for (uint32_t i = 0; i < count; ++i, source += kWidth) {
    unsigned char* at = block + size_t{i} * kWidth;
    if constexpr (kWidth == 2) storeRaw(at, loadU16BE(source));
    if constexpr (kWidth == 4) storeRaw(at, loadU32BE(source));
    if constexpr (kWidth == 8) storeRaw(at, loadU64BE(source));
  }
  field->data.u64 = 0;
  field->data.array = block;
  field->size = kWidth;
  field->count = count;
  *holding = VEXAMSG_HOLD_BLOCK;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- String ------------------------------------------------------------------

vexaStatus encodeString(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  // The size alone decides what is sent; a terminating NUL travels only if the size counts it.
  return writeBytes(cursor, space, field->data.str, field->size);
}

// ---- Subject: the byte 121, then the binary subject ---------------------------

vexaStatus encodeSubject(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  const void* subject = field->data.buf;
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  // The check comes before the total length is asked for, so that no length is taken from an
  // invalid subject.
  if (!_vexaSubject_IsValidSubject(subject)) return VEXA_INVALID_SUBJECT;
  uint32_t total = _vexaSubject_TotalLength(subject);
  if (!fits(space, 1 + uint64_t{total})) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  // The subject starts with its own big-endian u16 length, which counts itself, so this byte turns
  // it into an ordinary 3-byte prefix. A 10-byte subject becomes 121, 0, 10 and 8 more bytes; the
  // scanner reads width 3 and length 8, 11 bytes in all.
  at[0] = kPrefixU16;
  std::memcpy(at + 1, subject, total);
  *cursor = at + 1 + total;
  return VEXA_SUCCESS;
}

vexaStatus decodeSubject(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  const unsigned char* at = *cursor;
  if (at[0] != kPrefixU16) return VEXA_CORRUPT_MESSAGE;
  // The total includes its own two bytes, so the value starts right after the marker and the
  // cursor moves by 1 + total.
  uint32_t total = loadU16BE(at + 1);
  if (!_vexaSubject_IsValidWithin(at + 1, total)) return VEXA_CORRUPT_MESSAGE;
  field->data.u64 = 0;
  field->data.buf = at + 1;
  field->size = total;
  field->count = 1;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = at + 1 + total;
  return VEXA_SUCCESS;
}

// ---- Msg: the byte 122, then the nested message's wire form ---------------------

vexaStatus encodeMsg(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  const unsigned char* bytes;
  uint32_t size;
  // Gets the message's wire form and its size; the bytes are copied below, so the field keeps no
  // tie to the nested message.
  if (!wireBytes(field->data.msg, bytes, size)) return VEXA_INVALID_ARGUMENT;
  if (!fits(space, 1 + uint64_t{size})) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at = *cursor;
  // A message begins with its total size as a big-endian u32 that counts itself, just as a 5-byte
  // prefix does. A 30-byte message reads as width 5 and length 26, 31 bytes with this marker.
  at[0] = kPrefixU32;
  std::memcpy(at + 1, bytes, size);
  *cursor = at + 1 + size;
  return VEXA_SUCCESS;
}

vexaStatus decodeMsg(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  const unsigned char* at = *cursor;
  if (at[0] != kPrefixU32) return VEXA_CORRUPT_MESSAGE;
  uint32_t total = loadU32BE(at + 1);
  // The size test must come first: only a total of at least 8 ensures that the magic lies inside
  // the field. The nested fields are not walked here.
  if (total < kHeaderSize || loadU32BE(at + 5) != kMagic) return VEXA_CORRUPT_MESSAGE;
  field->data.u64 = 0;
  // The value is the nested wire form inside the outer message, not the message object that
  // encodeMsg takes.
  field->data.buf = at + 1;
  field->size = total;
  field->count = 1;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = at + 1 + total;
  return VEXA_SUCCESS;
}

// ---- StringArray: u32 count, then NUL-terminated texts --------------------------

vexaStatus encodeStringArray(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  if (field->data.strArray == nullptr && field->count > 0) return VEXA_INVALID_ARGUMENT;
  // Starts with the 4 bytes of the count. {"a", "bc"} adds 2 and 3, giving 9.
  uint64_t total = 4;
  for (uint32_t i = 0; i < field->count; ++i) {
    if (field->data.strArray[i] == nullptr) return VEXA_INVALID_ARGUMENT;
    total += std::strlen(field->data.strArray[i]) + 1;
  }
  // A size of 0 leaves the total to this function; any other must equal it. decodeStringArray
  // reports the same total, so a decoded field can be encoded again as it is.
  if (total > UINT32_MAX - 5 || (field->size != 0 && field->size != total))
    return VEXA_INVALID_SIZE;
  uint32_t n = static_cast<uint32_t>(total);
  if (!fits(space, uint64_t{n} + prefixWidth(n))) return VEXA_MEMORY_ALLOCATION_FAILED;
  writePrefix(*cursor, n);
  storeU32BE(*cursor, field->count);
  *cursor += 4;
  for (uint32_t i = 0; i < field->count; ++i) {
    // The texts are measured a second time, so they must not change between the two loops: the
    // room was checked for the first result.
    size_t length = std::strlen(field->data.strArray[i]) + 1;
    std::memcpy(*cursor, field->data.strArray[i], length);
    *cursor += length;
  }
  return VEXA_SUCCESS;
}

vexaStatus decodeStringArray(const unsigned char** cursor, vexaMsgField* field,
                             int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  if (data.length < 4) return VEXA_CORRUPT_MESSAGE;
  uint32_t count = loadU32BE(data.bytes);
  const unsigned char* texts = data.bytes + 4;
  uint32_t left = data.length - 4;
  // Each text takes at least its NUL, so a larger count is impossible. This also bounds the
  // allocation below by the size of the field.
  if (count > left) return VEXA_CORRUPT_MESSAGE;
  if (count == 0) {
    if (left != 0) return VEXA_CORRUPT_MESSAGE;
    return emptyValue(field, cursor, data, holding);
  }
  // With a NUL as the last byte every text ends inside the data, so `at` can reach `left` but not
  // pass it. `left` is at least 1 here because the count is.
  if (texts[left - 1] != 0) return VEXA_CORRUPT_MESSAGE;
  auto** array = static_cast<const char**>(std::malloc(sizeof(char*) * count));
  if (array == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The data ran out before the count did: count 3 with "a" and "bc" in 5 bytes moves `at`
    // through 0, 2 and 5, and stops here.
    if (at >= left) {
      std::free(array);
      return VEXA_CORRUPT_MESSAGE;
    }
    array[i] = reinterpret_cast<const char*>(texts + at);
    at += static_cast<uint32_t>(strnlen(array[i], left - at)) + 1;
  }
  // Bytes left over after the last text make the field inconsistent as well.
  if (at != left) {
    std::free(array);
    return VEXA_CORRUPT_MESSAGE;
  }
  field->data.u64 = 0;
  // Only the pointer array is allocated; the texts stay in the message's bytes, which must outlive
  // it.
  field->data.strArray = array;
  field->size = data.length;
  field->count = count;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- MsgArray: u32 count, then complete messages ------------------------------

vexaStatus encodeMsgArray(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  if (field->data.msgArray == nullptr && field->count > 0) return VEXA_INVALID_ARGUMENT;
  // Starts with the 4 bytes of the count. The messages follow without prefixes, as each header
  // gives its own size.
  uint64_t total = 4;
  for (uint32_t i = 0; i < field->count; ++i) {
    const unsigned char* bytes;
    uint32_t size;
    if (!wireBytes(field->data.msgArray[i], bytes, size)) return VEXA_INVALID_ARGUMENT;
    total += size;
  }
  // As for string arrays, a size of 0 means not given, and any other must match the computed
  // total.
  if (total > UINT32_MAX - 5 || (field->size != 0 && field->size != total))
    return VEXA_INVALID_SIZE;
  uint32_t n = static_cast<uint32_t>(total);
  if (!fits(space, uint64_t{n} + prefixWidth(n))) return VEXA_MEMORY_ALLOCATION_FAILED;
  writePrefix(*cursor, n);
  storeU32BE(*cursor, field->count);
  *cursor += 4;
  for (uint32_t i = 0; i < field->count; ++i) {
    const unsigned char* bytes;
    uint32_t size;
    // The result needs no test, since the first loop already got the wire form of each of these
    // messages.
    wireBytes(field->data.msgArray[i], bytes, size);
    std::memcpy(*cursor, bytes, size);
    *cursor += size;
  }
  return VEXA_SUCCESS;
}

vexaStatus decodeMsgArray(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  if (data.length < 4) return VEXA_CORRUPT_MESSAGE;
  uint32_t count = loadU32BE(data.bytes);
  const unsigned char* messages = data.bytes + 4;
  uint32_t left = data.length - 4;
  // Every message has at least its 8-byte header. The product is 64 bits wide, as a count of 2^29
  // would otherwise wrap to 0 and pass.
  if (uint64_t{count} * kHeaderSize > left) return VEXA_CORRUPT_MESSAGE;
  if (count == 0) {
    if (left != 0) return VEXA_CORRUPT_MESSAGE;
    return emptyValue(field, cursor, data, holding);
  }
  auto** array = static_cast<const unsigned char**>(std::malloc(sizeof(void*) * count));
  if (array == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // With fewer than 8 bytes left the header is not read; the 0 makes the next test fail.
    uint32_t size = left - at >= kHeaderSize ? loadU32BE(messages + at) : 0;
    // The lower bound also guarantees that `at` advances. The size is compared with what is left,
    // so the next subtraction cannot go below zero.
    if (size < kHeaderSize || size > left - at || loadU32BE(messages + at + 4) != kMagic) {
      std::free(array);
      return VEXA_CORRUPT_MESSAGE;
    }
    array[i] = messages + at;
    at += size;
  }
  // The messages must fill the data exactly; a remainder after the last one is refused.
  if (at != left) {
    std::free(array);
    return VEXA_CORRUPT_MESSAGE;
  }
  field->data.u64 = 0;
  // The allocated array holds pointers to the messages where they lie in the field's data.
  field->data.array = array;
  field->size = data.length;
  field->count = count;
  *holding = VEXAMSG_HOLD_BYTES;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

// ---- Xml: the original length, then the document as deflate compresses it ----

vexaStatus encodeXml(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  uint32_t length = field->size;
  if (field->data.buf == nullptr && length > 0) return VEXA_INVALID_ARGUMENT;
  unsigned char* at = *cursor;
  // An empty document is not compressed; decodeXml recognises it by finding nothing after the
  // inner prefix.
  if (length == 0) {
    if (!fits(space, 2)) return VEXA_MEMORY_ALLOCATION_FAILED;
    at[0] = 1;  // the inner prefix alone: an empty document
    at[1] = 0;
    *cursor = at + 2;
    return VEXA_SUCCESS;
  }
  // Ten bytes are set aside for two prefixes of the widest form, and at least one more must be
  // there for the compressed data.
  if (space <= 10) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Goes in as the room available and comes back from compress as the bytes produced.
  uLongf compressed = space - 10;
  // The outer prefix depends on the compressed size, so compression goes first, to a place behind
  // the widest possible prefixes. Any failure of compress is reported as short room.
  if (compress(at + 10, &compressed, static_cast<const Bytef*>(field->data.buf), length) != Z_OK)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  // The outer length covers the inner prefix too. A document of 5000 bytes compressed to 900 gives
  // 3 + 900 = 903; both prefixes take 3 bytes, so the data moves from offset 10 to 6.
  uint32_t outer = prefixWidth(length) + static_cast<uint32_t>(compressed);
  writePrefix(*cursor, outer);
  writePrefix(*cursor, length);
  // Source and target can overlap, which memcpy does not allow.
  std::memmove(*cursor, at + 10, compressed);
  *cursor += compressed;
  return VEXA_SUCCESS;
}

vexaStatus decodeXml(const unsigned char** cursor, vexaMsgField* field, int32_t* holding) {
  Data data;
  if (vexaStatus status = readData(*cursor, data); status != VEXA_SUCCESS) return status;
  uint32_t innerWidth, original;
  // The inner prefix is read against the length of the data, since the scanner has checked the
  // outer one only.
  if (data.length == 0 || readPrefix(data.bytes, data.length, innerWidth, original) !=
                              VEXA_SUCCESS || innerWidth > data.length)
    return VEXA_CORRUPT_MESSAGE;
  const unsigned char* compressed = data.bytes + innerWidth;
  uint32_t compressedLength = data.length - innerWidth;
  if (compressedLength == 0) return emptyValue(field, cursor, data, holding);
  // Tested before the allocation, so that a few bytes cannot demand a huge block: 10 compressed
  // bytes may declare at most 10 * 1032 + 64 = 10384.
  if (original > compressedLength * kMaxInflateRatio + kInflateSlack)
    return VEXA_CORRUPT_MESSAGE;
  // An original length of 0 with bytes after it marks a document stored without compression; it is
  // copied as it is.
  uint32_t documentLength = original == 0 ? compressedLength : original;
  auto* document = static_cast<unsigned char*>(std::malloc(documentLength));
  if (document == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (original == 0) {
    std::memcpy(document, compressed, compressedLength);
  } else {
    uLongf produced = original;
    int result = uncompress(document, &produced, compressed, compressedLength);
    // Inflating without error is not enough: a document shorter than declared would leave the end
    // of the block unset.
    if (result != Z_OK || produced != original) {
      std::free(document);
      // Only zlib's own lack of memory is reported as such; other failures mean bad data. The
      // field has not been touched yet.
      return result == Z_MEM_ERROR ? VEXA_MEMORY_ALLOCATION_FAILED : VEXA_CORRUPT_MESSAGE;
    }
  }
  field->data.u64 = 0;
  field->data.buf = document;
  field->size = documentLength;
  field->count = 1;
  *holding = VEXAMSG_HOLD_BLOCK;
  *cursor = data.bytes + data.length;
  return VEXA_SUCCESS;
}

}  // namespace

// Runs while the static in table() is being initialised, so nothing called from here may use
// codecFor: entering that initialisation again is undefined.
void installBuiltInCodecs(Codec* table) {
  auto set = [table](uint8_t type, vexaMsgEncoder encode, vexaMsgDecoder decode) {
    table[type].encode = encode;
    table[type].decode = decode;
    table[type].convert = builtInConverter(type);
  };
  set(VEXAMSG_MSG, encodeMsg, decodeMsg);
  set(VEXAMSG_SUBJECT, encodeSubject, decodeSubject);
  set(VEXAMSG_DATETIME, encodeDateTime, decodeDateTime);
  set(VEXAMSG_OPAQUE, encodeOpaque, decodeInPlace);
  set(VEXAMSG_STRING, encodeString, decodeInPlace);
  set(VEXAMSG_BOOL, encodeBool, decodeBool);
  // The wire-only codes get a decoder but no encoder, so they can be read, while encodeValue
  // refuses a field that carries one as its type.
  for (uint8_t wire = kWireAddress; wire <= kWireFloat; ++wire) table[wire].decode = decodeScalar;
  set(VEXAMSG_I8, encodeNumber<kWireSigned, 1>, decodeScalar);
  set(VEXAMSG_U8, encodeNumber<kWireUnsigned, 1>, decodeScalar);
  set(VEXAMSG_I16, encodeNumber<kWireSigned, 2>, decodeScalar);
  set(VEXAMSG_U16, encodeNumber<kWireUnsigned, 2>, decodeScalar);
  set(VEXAMSG_I32, encodeNumber<kWireSigned, 4>, decodeScalar);
  set(VEXAMSG_U32, encodeNumber<kWireUnsigned, 4>, decodeScalar);
  set(VEXAMSG_I64, encodeNumber<kWireSigned, 8>, decodeScalar);
  set(VEXAMSG_U64, encodeNumber<kWireUnsigned, 8>, decodeScalar);
  set(VEXAMSG_NONE, encodeNone, decodeNone);
  set(VEXAMSG_F32, encodeNumber<kWireFloat, 4>, decodeScalar);
  set(VEXAMSG_F64, encodeNumber<kWireFloat, 8>, decodeScalar);
  set(VEXAMSG_IPPORT16, encodeAddress<2>, decodeScalar);
  set(VEXAMSG_IPADDR32, encodeAddress<4>, decodeScalar);
  set(VEXAMSG_I8ARRAY, encodeByteArray, decodeByteArray);
  set(VEXAMSG_U8ARRAY, encodeByteArray, decodeByteArray);
  set(VEXAMSG_I16ARRAY, encodeNumberArray<2>, decodeNumberArray<2>);
  set(VEXAMSG_U16ARRAY, encodeNumberArray<2>, decodeNumberArray<2>);
  set(VEXAMSG_I32ARRAY, encodeNumberArray<4>, decodeNumberArray<4>);
  set(VEXAMSG_U32ARRAY, encodeNumberArray<4>, decodeNumberArray<4>);
  set(VEXAMSG_I64ARRAY, encodeNumberArray<8>, decodeNumberArray<8>);
  set(VEXAMSG_U64ARRAY, encodeNumberArray<8>, decodeNumberArray<8>);
  set(VEXAMSG_F32ARRAY, encodeNumberArray<4>, decodeNumberArray<4>);
  set(VEXAMSG_F64ARRAY, encodeNumberArray<8>, decodeNumberArray<8>);
  set(VEXAMSG_XML, encodeXml, decodeXml);
  set(VEXAMSG_STRINGARRAY, encodeStringArray, decodeStringArray);
  set(VEXAMSG_MSGARRAY, encodeMsgArray, decodeMsgArray);
  // Type 0 gets a converter only; with its encoder null, encodeValue answers VEXA_INVALID_TYPE.
  table[0].convert = builtInConverter(0);
}

}  // namespace vexa::msg
