// The message wire format's shared machinery: size prefixes, the codec
// table with the registration of user types, writing a field and scanning
// a message's fields.
#include "msg_codec.h"

#include <cstdlib>
#include <cstring>

#include "util/byte_order.h"

namespace vexa::msg {
namespace {

// Filled in once, before the first use; every field decode looks here, so
// the test that it is filled is the one of the local static alone.
Codec* table() {
  // A function-local static is initialised once even when threads race to the first call: the
  // others wait until the lambda has returned.
  static Codec* const codecs = [] {
    // Static storage starts zeroed, so a type nobody installs has null handlers, which is what
    // encodeValue tests for.
    static Codec built[256];
    installBuiltInCodecs(built);
    return built;
  }();
  return codecs;
}

}  // namespace

// The result refers to the table entry itself, so the handler setters assign through it. A uint8_t
// cannot index past the 256 entries.
Codec& codecFor(uint8_t type) { return table()[type]; }

// The thresholds must match writePrefix, because encoders check their room with this before
// writing: 119 takes 1 byte, 120 and 29999 take 3, 30000 takes 5.
uint32_t prefixWidth(uint32_t n) { return n < 120 ? 1 : n < 30000 ? 3 : 5; }

void writePrefix(unsigned char*& cursor, uint32_t n) {
  if (n < 120) {
    *cursor++ = static_cast<unsigned char>(n);
  } else if (n < 30000) {
    *cursor++ = kPrefixU16;
    // The stored number counts its own two bytes, and readPrefix takes them off again: n = 300 is
    // written as 121, 0x01, 0x2E, which is 302.
    storeU16BE(cursor, static_cast<uint16_t>(n + 2));
    cursor += 2;
  } else {
    *cursor++ = kPrefixU32;
    // Here the number counts its own four bytes, so n may be at most UINT32_MAX - 4 or the sum
    // wraps.
    storeU32BE(cursor, n + 4);
    cursor += 4;
  }
}

uint8_t scalarTypeFor(uint8_t typeByte, uint8_t size) {
  switch (typeByte) {
    case kWireAddress:
    case VEXAMSG_IPPORT16:
    case VEXAMSG_IPADDR32:
      return size == 2 ? VEXAMSG_IPPORT16 : size == 4 ? VEXAMSG_IPADDR32 : 0;
    case kWireFloat:
    case VEXAMSG_F32:
    case VEXAMSG_F64:
      return size == 4 ? VEXAMSG_F32 : size == 8 ? VEXAMSG_F64 : 0;
    case kWireSigned:
    case VEXAMSG_I8:
    case VEXAMSG_I16:
    case VEXAMSG_I32:
    case VEXAMSG_I64:
    case kWireUnsigned:
    case VEXAMSG_U8:
    case VEXAMSG_U16:
    case VEXAMSG_U32:
    case VEXAMSG_U64: {
      // From VEXAMSG_I8 on, odd codes are the unsigned ones. The wire code 12 is even and needs
      // its own test, and the lower bound keeps the odd wire code 11 signed.
      bool isUnsigned = typeByte == kWireUnsigned || (typeByte >= VEXAMSG_I8 && (typeByte & 1));
      uint8_t base = isUnsigned ? VEXAMSG_U8 : VEXAMSG_I8;
      switch (size) {
        case 1:
          return base;
        case 2:
          // Signed and unsigned codes alternate, so each doubling of the width moves two codes on.
          return base + 2;
        case 4:
          return base + 4;
        case 8:
          return base + 6;
        default:
          return 0;
      }
    }
    default:
      return typeByte;
  }
}

vexaStatus scanFields(const unsigned char* message, uint32_t length,
                      const std::function<vexaStatus(const ScannedField&)>& visit) {
  return walkFields(message, length, visit);
}

vexaStatus encodeValue(unsigned char* at, uint32_t space, const vexaMsgField& field,
                       uint32_t& written) {
  vexaMsgEncoder encode = codecFor(field.type).encode;
  if (encode == nullptr) return VEXA_INVALID_TYPE;
  // The encoder advances this copy, and the distance it moved is the size. On failure `written`
  // keeps its old value.
  unsigned char* cursor = at;
  vexaStatus status = encode(&cursor, space, &field);
  if (status != VEXA_SUCCESS) return status;
  written = static_cast<uint32_t>(cursor - at);
  return VEXA_SUCCESS;
}

vexaStatus writeField(unsigned char* at, uint32_t space, const vexaMsgField& field,
                      uint32_t& written) {
  size_t nameLength = field.name != nullptr ? std::strlen(field.name) : 0;
  // An empty name still takes one byte for its NUL, while a null name takes none.
  uint32_t nameSize = field.name != nullptr ? static_cast<uint32_t>(nameLength + 1) : 0;
  // Name "ab" with id 5 gives 3 + 2 = 5. With a name size up to kMaxNameSize the region is at most
  // 129 and fits its one byte.
  uint32_t region = nameSize + (field.id != 0 ? 2 : 0);
  // The two extra bytes are the name-size byte and the type byte; the encoder checks the room for
  // the value itself.
  if (space < region + 2) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* cursor = at;
  *cursor++ = static_cast<unsigned char>(region);
  if (field.name != nullptr) {
    std::memcpy(cursor, field.name, nameSize);
    cursor += nameSize;
  }
  if (field.id != 0) {
    storeU16BE(cursor, field.id);
    cursor += 2;
  }
  *cursor++ = field.type;
  uint32_t head = static_cast<uint32_t>(cursor - at);
  uint32_t value = 0;
  // The cursor must stand right after the type byte, since scalar encoders replace the byte before
  // it.
  vexaStatus status = encodeValue(cursor, space - head, field, value);
  if (status != VEXA_SUCCESS) return status;
  written = head + value;
  return VEXA_SUCCESS;
}

}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

extern "C" {

uint32_t vexaMsgData_ByteSize(uint32_t n) { return n + prefixWidth(n); }

vexaStatus vexaMsgData_SetSize(unsigned char** cursor, uint32_t n) {
  if (cursor == nullptr || *cursor == nullptr) return VEXA_INVALID_ARGUMENT;
  writePrefix(*cursor, n);
  return VEXA_SUCCESS;
}

// Reads a prefix from a cursor whose extent the caller vouches for (user
// decoders read inside a field the scanner has checked).
vexaStatus vexaMsgData_GetSize(const unsigned char** cursor, uint32_t* n) {
  if (cursor == nullptr || *cursor == nullptr || n == nullptr) return VEXA_INVALID_ARGUMENT;
  uint32_t width, length;
  // Five bytes is the widest prefix. Every failure becomes VEXA_INVALID_SIZE here, and neither the
  // cursor nor the output has moved by then.
  vexaStatus status = readPrefix(*cursor, 5, width, length);
  if (status != VEXA_SUCCESS) return VEXA_INVALID_SIZE;
  *cursor += width;
  *n = length;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsgData_CopyBytes(unsigned char** cursor, const void* bytes, uint32_t n) {
  if (cursor == nullptr || *cursor == nullptr || (bytes == nullptr && n > 0))
    return VEXA_INVALID_ARGUMENT;
  // This moves *cursor past the prefix, so the copy below lands behind it.
  writePrefix(*cursor, n);
  if (n > 0) std::memcpy(*cursor, bytes, n);
  *cursor += n;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsgData_GetBytes(const unsigned char** cursor, const void** bytes, uint32_t* n) {
  if (bytes == nullptr) return VEXA_INVALID_ARGUMENT;
  // The null checks of cursor and n happen in this call. The pointer handed out afterwards refers
  // to the message's own bytes, not to a copy.
  vexaStatus status = vexaMsgData_GetSize(cursor, n);
  if (status != VEXA_SUCCESS) return status;
  *bytes = *cursor;
  *cursor += *n;
  return VEXA_SUCCESS;
}

// malloc(0) may return null; asking for at least one byte leaves null to mean failure alone.
void* vexaMsgData_Malloc(uint32_t n) { return std::malloc(n > 0 ? n : 1); }

vexaStatus vexaMsg_SetHandlers(vexaFieldType type, vexaMsgEncoder encoder, vexaMsgDecoder decoder,
                               vexaMsgConverter converter) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_SetHandlers(%u, %p, %p, %p)", unsigned{type},
             reinterpret_cast<void*>(encoder), reinterpret_cast<void*>(decoder),
             reinterpret_cast<void*>(converter));
  if (type < VEXAMSG_USER_FIRST) return VEXA_RESERVED_HANDLER;
  codecFor(type) = Codec{encoder, decoder, converter};
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_SetOpaqueHandlers(vexaFieldType type) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_SetOpaqueHandlers(%u)", unsigned{type});
  if (type < VEXAMSG_USER_FIRST) return VEXA_RESERVED_HANDLER;
  // This copies the three pointers as they are now; it does not link the two entries.
  codecFor(type) = codecFor(VEXAMSG_OPAQUE);
  return VEXA_SUCCESS;
}

}  // extern "C"
