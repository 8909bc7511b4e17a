// Field conversion: the converter of every built-in type, which rewrites a
// decoded field record into another type. Integers convert without range
// checks (narrowing keeps the low bits, widening follows the source's
// signedness); every value converts to text, the form the message's text
// form is made of.
#include <arpa/inet.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "msg_internal.h"
#include "util/alloc_guard.h"
#include "util/utc_time.h"

namespace vexa::msg {
namespace {

// ---- results ----------------------------------------------------------------

vexaStatus textResult(vexaMsgField* field, const std::string& text, int32_t* holding) {
  // The text is copied before the record is written, so a failed allocation leaves the field as it
  // was. The copy has to come from malloc, because the holding code passes the block on to be
  // freed later.
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  std::memcpy(block, text.c_str(), text.size() + 1);
  field->data.u64 = 0;
  field->data.str = block;
  // The size counts the closing NUL, so the text 42 gives size 3.
  field->size = static_cast<uint32_t>(text.size() + 1);
  field->count = 1;
  field->type = VEXAMSG_STRING;
  *holding = VEXAMSG_HOLD_BLOCK;
  return VEXA_SUCCESS;
}

// Stores the pointer itself and copies nothing, so the text must outlive the record: a literal, or
// a text that something else keeps alive.
vexaStatus staticText(vexaMsgField* field, const char* text, int32_t* holding) {
  field->data.u64 = 0;
  field->data.str = text;
  field->size = static_cast<uint32_t>(std::strlen(text) + 1);
  field->count = 1;
  field->type = VEXAMSG_STRING;
  *holding = VEXAMSG_HOLD_NOTHING;
  return VEXA_SUCCESS;
}

// The attribute lets the compiler check the arguments against the format string.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  // Texts longer than 63 characters are cut. The formats used here stay below that, since each
  // prints one number with at most a few fixed words around it.
  char text[64];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

bool isInteger(uint8_t type) { return type >= VEXAMSG_I8 && type <= VEXAMSG_U64; }
// Relies on the numbering of the type codes: from I8 to U64 the signed types are even and the
// unsigned ones odd.
bool isUnsigned(uint8_t type) { return isInteger(type) && (type & 1); }
bool isFloat(uint8_t type) { return type == VEXAMSG_F32 || type == VEXAMSG_F64; }
// Signed and unsigned types of one width sit next to each other, so half the distance from I8 is
// the power of two. U32 lies 5 above I8, 5 / 2 is 2, and 1 << 2 gives 4 bytes. Only valid for
// integer types.
uint32_t integerWidth(uint8_t type) { return 1u << ((type - VEXAMSG_I8) / 2); }

// Stores an integer value in the record as the target integer type.
void integerResult(vexaMsgField* field, uint8_t target, uint64_t bits, int32_t* holding) {
  uint32_t width = integerWidth(target);
  // Clears the whole 64-bit slot first, because a narrow store below sets just its own bytes and
  // would leave parts of the old value behind.
  field->data.u64 = 0;
  switch (width) {
    // The cast keeps the low bits: 300 stored as U8 becomes 44.
    case 1: field->data.u8 = static_cast<uint8_t>(bits); break;
    case 2: field->data.u16 = static_cast<uint16_t>(bits); break;
    case 4: field->data.u32 = static_cast<uint32_t>(bits); break;
    default: field->data.u64 = bits; break;
  }
  field->size = width;
  field->count = 1;
  field->type = target;
  *holding = VEXAMSG_HOLD_NOTHING;
}

// Takes any target other than F32 as F64, so callers check isFloat first. Going to F32 rounds to
// the nearest value that type can hold.
void floatResult(vexaMsgField* field, uint8_t target, double value, int32_t* holding) {
  field->data.u64 = 0;
  if (target == VEXAMSG_F32)
    field->data.f32 = static_cast<float>(value);
  else
    field->data.f64 = value;
  field->size = target == VEXAMSG_F32 ? 4 : 8;
  field->count = 1;
  field->type = target;
  *holding = VEXAMSG_HOLD_NOTHING;
}

void boolResult(vexaMsgField* field, bool value, int32_t* holding) {
  field->data.u64 = 0;
  field->data.boolean = value ? 1 : 0;
  field->size = sizeof(vexaBool);
  field->count = 1;
  field->type = VEXAMSG_BOOL;
  *holding = VEXAMSG_HOLD_NOTHING;
}

// A float truncated toward zero into a signed integer of `bits` bits;
// values beyond the range (and NaN) stop at its ends rather than being
// undefined.
template <typename T>
T truncated(double value) {
  // NaN gives 0. It needs its own test because it compares false with both limits and would reach
  // the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  // The largest int64_t has no exact double and rounds up to 2^63, so the test must be >=: a value
  // of exactly 2^63 has to stop here and not reach the cast.
  if (value >= static_cast<double>(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// ---- numbers -----------------------------------------------------------------

// The value of an integer record, widened by its signedness.
uint64_t integerBits(const vexaMsgField* field) {
  // Signed values pass through int64_t so that their sign fills the upper bits: I8 -1 becomes 64
  // one bits, while U8 255 stays 255. Cutting these bits to any width then gives the right narrow
  // value.
  switch (field->type) {
    case VEXAMSG_I8: return static_cast<uint64_t>(int64_t{field->data.i8});
    case VEXAMSG_U8: return field->data.u8;
    case VEXAMSG_I16: return static_cast<uint64_t>(int64_t{field->data.i16});
    case VEXAMSG_U16: return field->data.u16;
    case VEXAMSG_I32: return static_cast<uint64_t>(int64_t{field->data.i32});
    case VEXAMSG_U32: return field->data.u32;
    // I64 and U64 share this case, as their 64 bits need no widening.
    default: return field->data.u64;
  }
}

// Reads the value and its signedness up front, because the result functions overwrite both the
// data and the type of the same record.
vexaStatus convertInteger(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  uint64_t bits = integerBits(field);
  bool fromUnsigned = isUnsigned(field->type);
  if (target == VEXAMSG_STRING) {
    std::string text = fromUnsigned ? formatted("%" PRIu64, bits)
                                    : formatted("%" PRId64, static_cast<int64_t>(bits));
    return textResult(field, text, holding);
  }
  if (target == VEXAMSG_BOOL) {
    boolResult(field, bits != 0, holding);
    return VEXA_SUCCESS;
  }
  if (isInteger(target)) {
    integerResult(field, target, bits, holding);
    return VEXA_SUCCESS;
  }
  if (isFloat(target)) {
    // The same 64 bits mean different numbers by signedness: all ones is -1.0 from I64 but about
    // 1.8e19 from U64.
    double value = fromUnsigned ? static_cast<double>(bits)
                                : static_cast<double>(static_cast<int64_t>(bits));
    floatResult(field, target, value, holding);
    return VEXA_SUCCESS;
  }
  return VEXA_CONVERSION_FAILED;
}

vexaStatus convertFloat(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  double value = field->type == VEXAMSG_F32 ? double{field->data.f32} : field->data.f64;
  if (target == VEXAMSG_STRING) return textResult(field, formatted("%g", value), holding);
  if (target == VEXAMSG_BOOL) {
    // NaN counts as true; only zero, of either sign, is false.
    boolResult(field, value != 0 || std::isnan(value), holding);
    return VEXA_SUCCESS;
  }
  if (isFloat(target)) {
    floatResult(field, target, value, holding);
    return VEXA_SUCCESS;
  }
  if (!isInteger(target)) return VEXA_CONVERSION_FAILED;
  // U32 goes through 64 bits because its upper half does not fit an int32_t: 3000000000 would stop
  // at 2147483647. Narrower targets go through 32 bits and are then cut to their width, so 300.7
  // to U8 is truncated to 300 and stored as 44.
  bool wide = target == VEXAMSG_U32 || target == VEXAMSG_I64 || target == VEXAMSG_U64;
  uint64_t bits = wide ? static_cast<uint64_t>(truncated<int64_t>(value))
                       : static_cast<uint64_t>(int64_t{truncated<int32_t>(value)});
  integerResult(field, target, bits, holding);
  return VEXA_SUCCESS;
}

vexaStatus convertBool(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  // Only the stored value 1 reads as true.
  bool one = field->data.boolean == 1;
  if (target == VEXAMSG_STRING) return staticText(field, one ? "true" : "false", holding);
  if (isInteger(target)) {
    integerResult(field, target, one ? 1 : 0, holding);
    return VEXA_SUCCESS;
  }
  if (isFloat(target)) {
    floatResult(field, target, one ? 1.0 : 0.0, holding);
    return VEXA_SUCCESS;
  }
  return VEXA_CONVERSION_FAILED;
}

vexaStatus convertPort(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  // The record holds the port in network order, so it is swapped to host order before it is
  // printed or stored as a number.
  uint16_t port = ntohs(field->data.u16);
  if (target == VEXAMSG_STRING) return textResult(field, formatted("%d", port), holding);
  // I16 is not offered, since ports above 32767 would turn negative in it.
  if (target == VEXAMSG_U16 || target == VEXAMSG_I32 || target == VEXAMSG_U32) {
    integerResult(field, target, port, holding);
    return VEXA_SUCCESS;
  }
  return VEXA_CONVERSION_FAILED;
}

vexaStatus convertAddress(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  uint32_t host = ntohl(field->data.u32);
  if (target == VEXAMSG_STRING) {
    // Sixteen bytes hold the longest dotted text, four groups of three digits with three dots and
    // the NUL. _vexa_IPAddrToString refuses a smaller buffer.
    char text[16];
    _vexa_IPAddrToString(host, text, sizeof text);
    return textResult(field, text, holding);
  }
  if (target == VEXAMSG_U32) {
    integerResult(field, target, host, holding);
    return VEXA_SUCCESS;
  }
  return VEXA_CONVERSION_FAILED;
}

// ---- texts of the other types ---------------------------------------------------

vexaStatus convertDateTime(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  char text[64];
  // The text is complete in a local buffer before textResult overwrites the record that the
  // seconds and nanoseconds are read from.
  formatUtcDateTime(field->data.date.sec, field->data.date.nsec, text, sizeof text);
  return textResult(field, text, holding);
}

vexaStatus convertSubject(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, field->data.buf) == nullptr)
    return VEXA_CONVERSION_FAILED;
  return textResult(field, text, holding);
}

vexaStatus convertOpaque(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  // The size is formatted into the text before textResult replaces it with the length of that
  // text.
  return textResult(field, formatted("[%u opaque bytes]", field->size), holding);
}

vexaStatus convertNone(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  return staticText(field, "[NONE]", holding);
}

vexaStatus convertBadData(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  return staticText(field, "[BADDATA]", holding);
}

vexaStatus convertXml(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  return textResult(field, formatted("[XML document: %u bytes]", field->size), holding);
}

vexaStatus convertMsg(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  const char* text = nullptr;
  // Running out of memory is reported as such; any other failure of the nested message becomes a
  // failed conversion.
  if (vexaStatus status = vexaMsg_ConvertToString(field->data.msg, &text); status != VEXA_SUCCESS)
    return status == VEXA_MEMORY_ALLOCATION_FAILED ? status : vexaStatus{VEXA_CONVERSION_FAILED};
  // Since nothing is copied, the pointer in this record is good only as long as the nested message
  // keeps its text.
  return staticText(field, text, holding);  // held by the nested message
}

vexaStatus convertStringArray(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  // Elements are quoted and separated by a space: two strings a and b give ["a" "b"], and an empty
  // array gives [].
  std::string text = "[";
  for (uint32_t i = 0; i < field->count; ++i) {
    if (i > 0) text += ' ';
    text += '"';
    text += field->data.strArray[i];
    text += '"';
  }
  text += ']';
  return textResult(field, text, holding);
}

vexaStatus convertMsgArray(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
  std::string text = "[";
  for (uint32_t i = 0; i < field->count; ++i) {
    const char* element = nullptr;
    // One element that fails ends the whole conversion. The field is still untouched then, as the
    // text is collected apart from it.
    if (vexaStatus status = vexaMsg_ConvertToString(field->data.msgArray[i], &element);
        status != VEXA_SUCCESS)
      return status == VEXA_MEMORY_ALLOCATION_FAILED ? status : vexaStatus{VEXA_CONVERSION_FAILED};
    if (i > 0) text += ' ';
    text += element;
  }
  text += ']';
  return textResult(field, text, holding);
}

// ---- numeric arrays -------------------------------------------------------------

// The element type of a numeric array type.
uint8_t elementType(uint8_t arrayType) {
  switch (arrayType) {
    case VEXAMSG_F32ARRAY: return VEXAMSG_F32;
    case VEXAMSG_F64ARRAY: return VEXAMSG_F64;
    // The integer array codes follow the same order as the scalar ones, so one fixed distance maps
    // each of them. The float arrays are not covered by that distance and are listed above. Only
    // valid for types that isNumberArray accepts.
    default: return static_cast<uint8_t>(arrayType - (VEXAMSG_I8ARRAY - VEXAMSG_I8));
  }
}

bool isNumberArray(uint8_t type) {
  return (type >= VEXAMSG_I8ARRAY && type <= VEXAMSG_U64ARRAY) || type == VEXAMSG_F32ARRAY ||
         type == VEXAMSG_F64ARRAY;
}

uint32_t elementWidth(uint8_t arrayType) {
  uint8_t element = elementType(arrayType);
  return isFloat(element) ? (element == VEXAMSG_F32 ? 4 : 8) : integerWidth(element);
}

// Element i of an array record as a scalar record of the element type.
vexaMsgField elementOf(const vexaMsgField* array, uint32_t i) {
  // Starts zeroed, so the bytes of the value beyond a narrow element are 0.
  vexaMsgField element{};
  element.type = elementType(array->type);
  element.count = 1;
  element.size = elementWidth(array->type);
  // Copies bytes instead of reading through a typed pointer, so the array need not be aligned for
  // its element type. The index is widened to size_t first, so the offset is not computed in 32
  // bits.
  std::memcpy(&element.data, static_cast<const unsigned char*>(array->data.array) +
                                 size_t{i} * element.size,
              element.size);
  return element;
}

// Each text starts with a space, which serves as the separator when arrayText joins them.
std::string elementText(const vexaMsgField& element) {
  switch (element.type) {
    case VEXAMSG_F32: {
      double value = element.data.f32;
      // Values of magnitude 2^64 or more switch to exponent form, which keeps the text short. NaN
      // and the infinities fail this test too and are printed by the same format.
      bool plain = value > -18446744073709551616.0 && value < 18446744073709551616.0;
      return formatted(plain ? " %f" : " %e", value);
    }
    case VEXAMSG_F64: return formatted(" %g", element.data.f64);
    default: {
      uint64_t bits = integerBits(&element);
      return isUnsigned(element.type) ? formatted(" %" PRIu64, bits)
                                      : formatted(" %" PRId64, static_cast<int64_t>(bits));
    }
  }
}

vexaStatus arrayText(vexaMsgField* field, int32_t* holding) {
  std::string text;
  for (uint32_t i = 0; i < field->count; ++i) text += elementText(elementOf(field, i));
  if (text.empty())
    text = "[]";
  else
    text = "[" + text.substr(1) + "]";
  return textResult(field, text, holding);
}

// Turns an array into text or into another numeric array. The latter either relabels the data in
// place or builds a new block element by element with the scalar converters, so an array follows
// the same truncation and sign rules as a single number.
vexaStatus convertNumberArray(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (target == VEXAMSG_STRING) return arrayText(field, holding);
  if (!isNumberArray(target)) return VEXA_CONVERSION_FAILED;
  uint32_t fromWidth = elementWidth(field->type), toWidth = elementWidth(target);
  bool integers = !isFloat(elementType(field->type)) && !isFloat(elementType(target));
  // For one- and two-byte integers of equal width a change of sign alters no bits, so I8 255-style
  // patterns are simply read anew: -1 in an I8 array reads as 255 in a U8 array.
  if (integers && fromWidth == toWidth && fromWidth <= 2) {
    field->type = target;  // same data under the other signedness
    *holding = VEXAMSG_HOLD_NOTHING;
    return VEXA_SUCCESS;
  }
  size_t bytes = size_t{field->count} * toWidth;
  // An empty array still asks for one byte, because malloc(0) may return null and would look like
  // a failure.
  auto* block = static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
  if (block == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  for (uint32_t i = 0; i < field->count; ++i) {
    vexaMsgField element = elementOf(field, i);
    int32_t ignored;
    vexaMsgConverter convert = builtInConverter(element.type);
    // The result is not checked because it cannot fail here: both types are integers or floats,
    // and every such pair converts. A numeric scalar holds no memory, so its holding code can be
    // dropped.
    convert(&element, elementType(target), &ignored);
    // Each element was converted in a copy, so the source array stays intact until the loop is
    // done. For an I16 array of three going to F64, the values land at offsets 0, 8 and 16 of a
    // 24-byte block.
    std::memcpy(block + size_t{i} * toWidth, &element.data, toWidth);
  }
  field->data.u64 = 0;
  field->data.array = block;
  // For an array, size is the width of one element and not the total; count keeps its value.
  field->size = toWidth;
  field->type = target;
  *holding = VEXAMSG_HOLD_BLOCK;
  return VEXA_SUCCESS;
}

// ---- texts to values ------------------------------------------------------------

bool parseSigned(const char* text, int64_t& value) {
  long long parsed;
  // Reads the leading number and ignores what follows, so "12abc" gives 12. An empty text or one
  // without a number gives no match and fails.
  if (std::sscanf(text, "%lld", &parsed) != 1) return false;
  value = parsed;
  return true;
}

bool parseUnsigned(const char* text, uint64_t& value) {
  unsigned long long parsed;
  if (std::sscanf(text, "%llu", &parsed) != 1) return false;
  value = parsed;
  return true;
}

bool parseDouble(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  // Unlike the integer parsers, this one demands that the whole text is the number: "1.5x" fails,
  // and so does an empty text, where nothing was read.
  return end != text && *end == '\0';
}

// Hexadecimal (an optional 0x) for the whole text, else a.b.c.d; the
// address in host order.
bool parseAddress(const char* text, uint32_t& host) {
  char* end = nullptr;
  // Hexadecimal is tried first, so a text of plain digits is read in base 16: "10" gives 16. A
  // dotted text stops at its first dot and falls through to the form below.
  unsigned long long hex = std::strtoull(text, &end, 16);
  if (end != text && *end == '\0') {
    host = static_cast<uint32_t>(hex);
    return true;
  }
  unsigned a, b, c, d;
  char tail;
  // The extra %c catches trailing characters: with anything after the fourth number the count is
  // 5, not 4, and the text is refused.
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  // The first part ends up in the top byte: the parts 1, 2, 3 and 4 give 16909060, which is
  // 0x01020304.
  host = ((a * 256 + b) * 256 + c) * 256 + d;
  return true;
}

vexaStatus convertString(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  if (field->data.str == nullptr || field->size == 0) return VEXA_CONVERSION_FAILED;
  // A received text may lack its NUL: parse a terminated copy.
  std::string text(field->data.str, strnlen(field->data.str, field->size));
  // strnlen stops at size when it finds no NUL, so a shorter length proves that one lies within
  // the field's bytes.
  bool terminated = text.size() < field->size;
  if (target == VEXAMSG_STRING) {
    // A text without its NUL gets a new block with one. A terminated text stays where it is, and
    // the holding code says that the record still rests on its existing bytes.
    if (!terminated) return textResult(field, text, holding);
    *holding = VEXAMSG_HOLD_BYTES;
    return VEXA_SUCCESS;
  }
  if (target == VEXAMSG_BOOL) {
    // Only the first letter decides. An empty text is false, as text[0] of an empty std::string is
    // the NUL character.
    boolResult(field, text[0] == 'T' || text[0] == 't', holding);
    return VEXA_SUCCESS;
  }
  if (isInteger(target)) {
    uint64_t bits;
    int64_t signedValue;
    // The parser follows the sign of the target so that U64 values above the I64 maximum can be
    // read. Narrower targets are cut afterwards: "300" to U8 gives 44.
    if (isUnsigned(target)) {
      if (!parseUnsigned(text.c_str(), bits)) return VEXA_CONVERSION_FAILED;
    } else {
      if (!parseSigned(text.c_str(), signedValue)) return VEXA_CONVERSION_FAILED;
      bits = static_cast<uint64_t>(signedValue);
    }
    integerResult(field, target, bits, holding);
    return VEXA_SUCCESS;
  }
  if (isFloat(target)) {
    double value;
    if (!parseDouble(text.c_str(), value)) return VEXA_CONVERSION_FAILED;
    floatResult(field, target, value, holding);
    return VEXA_SUCCESS;
  }
  // A text gives the port and the address as the numbers it reads, in host
  // order (a stored field holds them in network order).
  if (target == VEXAMSG_IPPORT16) {
    uint64_t port;
    if (!parseUnsigned(text.c_str(), port)) return VEXA_CONVERSION_FAILED;
    // Stored as U16 and relabelled afterwards, because integerResult works out the width from an
    // integer type code and the port type is not one. The address below is handled the same way
    // through U32.
    integerResult(field, VEXAMSG_U16, port, holding);
    field->type = VEXAMSG_IPPORT16;
    return VEXA_SUCCESS;
  }
  if (target == VEXAMSG_IPADDR32) {
    uint32_t host;
    if (!parseAddress(text.c_str(), host)) return VEXA_CONVERSION_FAILED;
    integerResult(field, VEXAMSG_U32, host, holding);
    field->type = VEXAMSG_IPADDR32;
    return VEXA_SUCCESS;
  }
  return VEXA_CONVERSION_FAILED;
}

// A converter as the codec table hands it out, to callers in C as well:
// memory running out while its text is made gives 19, the field as it
// was.
template <vexaMsgConverter Convert>
vexaStatus guarded(vexaMsgField* field, vexaFieldType target, int32_t* holding) {
  // Each instance is a plain function with the converter signature, so it fits the codec table.
  // The converters build their text before they write to the record, which is what keeps the field
  // unchanged when memory runs out.
  return guardAllocation([&] { return Convert(field, target, holding); });
}

}  // namespace

// Picks the converter by the type of the source field; the converter itself then decides which
// targets it accepts. The ranges are tested first, as the switch lists only the remaining types.
vexaMsgConverter builtInConverter(uint8_t type) {
  if (isInteger(type)) return guarded<convertInteger>;
  if (isFloat(type)) return guarded<convertFloat>;
  if (isNumberArray(type)) return guarded<convertNumberArray>;
  switch (type) {
    // This converter, like those for nested messages, booleans and NONE, builds no std::string of
    // its own and so goes without the guard.
    case 0: return convertBadData;
    case VEXAMSG_MSG: return convertMsg;
    case VEXAMSG_SUBJECT: return guarded<convertSubject>;
    case VEXAMSG_DATETIME: return guarded<convertDateTime>;
    case VEXAMSG_OPAQUE: return guarded<convertOpaque>;
    case VEXAMSG_STRING: return guarded<convertString>;
    case VEXAMSG_BOOL: return convertBool;
    case VEXAMSG_NONE: return convertNone;
    case VEXAMSG_IPPORT16: return guarded<convertPort>;
    case VEXAMSG_IPADDR32: return guarded<convertAddress>;
    case VEXAMSG_XML: return guarded<convertXml>;
    case VEXAMSG_STRINGARRAY: return guarded<convertStringArray>;
    case VEXAMSG_MSGARRAY: return guarded<convertMsgArray>;
    // An unknown type has no converter, so a caller with an arbitrary type must test for null
    // before calling.
    default: return nullptr;
  }
}

}  // namespace vexa::msg

extern "C" {

// Takes the address in host order, with the first part in the top byte. Returns the printed length
// plus one for the NUL, or 0 without writing anything if the buffer is null or shorter than 16
// bytes.
int _vexa_IPAddrToString(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size < 16) return 0;
  int length = _vexa_snprintf(buffer, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                              (address >> 8) & 0xFF, address & 0xFF);
  return length + 1;
}

vexaStatus _vexaMsg_ConvertDateTime(const vexaMsgField* field, vexaFieldType target,
                                    vexaMsgField* result) {
  // The record is copied first and the conversion works on the copy, so the source field stays
  // unchanged. If the target is not a string the call fails and result is left as a plain copy of
  // the field.
  if (field == nullptr || result == nullptr) return VEXA_INVALID_ARGUMENT;
  *result = *field;
  int32_t holding;
  // The converter is chosen by a fixed type, so it is never null, and the field is read as a date
  // whatever its own type says.
  return vexa::msg::builtInConverter(VEXAMSG_DATETIME)(result, target, &holding);
}

}  // extern "C"
