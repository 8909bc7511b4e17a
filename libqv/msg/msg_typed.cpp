// The typed field calls of vexaMsg: one add, update and get per field type.
// Adds and updates build a field record for the generic calls; gets look the
// field up and, when the stored type differs, convert through the stored
// type's converter where that type allows it.
#include <cstdlib>
#include <cstring>

#include "msg_field.h"
#include "msg_internal.h"

namespace vexa::msg {
namespace {

// Carries typed arguments into field records and typed values back out. Adds and updates build a
// record with recordOf or arrayRecord and pass through store, which picks addField or updateField.
// Gets pass through fetch, where a matching stored type is returned at once and the Convert rule
// decides the rest: kAny tries the stored type's converter, kFromString does so just for a stored
// String, kNever answers VEXA_CONVERSION_FAILED and kRefuse answers VEXA_INVALID_ARGUMENT. What a
// conversion produces is passed to hold together with the message, so a caller gets pointers
// without taking over a block to free.
enum class Convert { kAny, kFromString, kNever, kRefuse };

// Puts the bytes of value itself at the start of data. When T is a pointer, that is the address
// and not what it points to, so the target must stay valid until store has returned. The size is
// recorded as given and need not equal sizeof(T).
template <typename T>
vexaMsgField recordOf(const char* name, uint8_t type, uint32_t size, const T& value,
                      uint16_t id) {
  vexaMsgField field{};
  field.name = name;
  field.type = type;
  field.size = size;
  field.count = 1;
  field.id = id;
  // Stops the build for a value type larger than data, which the copy below would otherwise
  // overrun.
  static_assert(sizeof(T) <= sizeof field.data);
  std::memcpy(&field.data, &value, sizeof(T));
  return field;
}

// The typed calls check their own arguments before they come here, so a null value together with
// an invalid message reports VEXA_INVALID_ARGUMENT, not VEXA_INVALID_MESSAGE.
vexaStatus store(vexaMsg message, const vexaMsgField& field, bool update) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  return update ? updateField(message, field) : addField(message, field);
}

// Looks the field up and brings its value to `type`.
vexaStatus fetch(vexaMsg message, const char* name, uint16_t id, uint8_t type, Convert rule,
                 vexaMsgField& field) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // A failed lookup is reported unchanged and before any rule applies, so callers can tell a
  // missing field from one of the wrong type.
  if (vexaStatus status = getField(message, name, id, field, false); status != VEXA_SUCCESS)
    return status;
  // A matching type skips the rule altogether, which is why kNever and kRefuse still allow plain
  // reads.
  if (field.type == type) return VEXA_SUCCESS;
  switch (rule) {
    case Convert::kRefuse: return VEXA_INVALID_ARGUMENT;
    case Convert::kNever: return VEXA_CONVERSION_FAILED;
    case Convert::kFromString:
      if (field.type != VEXAMSG_STRING) return VEXA_CONVERSION_FAILED;
      break;
    case Convert::kAny: break;
  }
  // The converter belongs to the stored type, so it must be looked up before the conversion
  // changes field.type. Reading an I32 field as a String uses the I32 converter.
  vexaMsgConverter convert = codecFor(field.type).convert;
  if (convert == nullptr) return VEXA_CONVERSION_FAILED;
  int32_t kind = VEXAMSG_HOLD_NOTHING;
  // Running out of memory keeps its own status, while every other failure becomes
  // VEXA_CONVERSION_FAILED. The type is checked again because a converter may report success
  // without having reached the wanted type.
  if (vexaStatus status = convert(&field, type, &kind); status == VEXA_MEMORY_ALLOCATION_FAILED)
    return status;
  else if (status != VEXA_SUCCESS || field.type != type)
    return VEXA_CONVERSION_FAILED;
  // The converter has set kind to tell what the new value needs held, if anything. A failure to
  // hold fails the whole read.
  return hold(message, field, kind);
}

// Copies sizeof(T) bytes from the start of data, the reverse of recordOf. The caller's variable is
// written only on success, so a default placed there beforehand survives a missing field.
template <typename T>
vexaStatus getScalar(vexaMsg message, const char* name, T* value, uint16_t id, uint8_t type,
                     Convert rule) {
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  if (vexaStatus status = fetch(message, name, id, type, rule, field); status != VEXA_SUCCESS)
    return status;
  std::memcpy(value, &field.data, sizeof(T));
  return VEXA_SUCCESS;
}

// The size is the width of one element, not of the whole array: three int32_t values give size 4
// and count 3. String and message arrays pass width 0. The array pointer is not checked here, so a
// null one goes on to the generic call with its count.
vexaMsgField arrayRecord(const char* name, uint8_t type, uint32_t width, const void* array,
                         uint32_t count, uint16_t id) {
  vexaMsgField field{};
  field.name = name;
  field.type = type;
  field.size = width;
  field.count = count;
  field.data.array = array;
  field.id = id;
  return field;
}

// Hands out a pointer to the elements instead of copying them, so the result depends on the memory
// behind the field record. Both outputs are required, and neither is written on failure.
template <typename T>
vexaStatus getArray(vexaMsg message, const char* name, const T** array, uint32_t* count,
                    uint16_t id, uint8_t type, Convert rule) {
  if (array == nullptr || count == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  if (vexaStatus status = fetch(message, name, id, type, rule, field); status != VEXA_SUCCESS)
    return status;
  *array = static_cast<const T*>(field.data.array);
  *count = field.count;
  return VEXA_SUCCESS;
}

// Under kNever, a field of another type fails even if it also holds bytes: an Opaque field cannot
// be read as Xml, nor the reverse. The pointer and size belong together, since the bytes need not
// end in a NUL.
vexaStatus getBytes(vexaMsg message, const char* name, const void** value, uint32_t* size,
                    uint16_t id, uint8_t type) {
  if (value == nullptr || size == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  if (vexaStatus status = fetch(message, name, id, type, Convert::kNever, field);
      status != VEXA_SUCCESS)
    return status;
  *value = field.data.buf;
  *size = field.size;
  return VEXA_SUCCESS;
}

// A null value is refused even when size is 0; an empty value needs a non-null pointer with size
// 0.
vexaStatus storeBytes(vexaMsg message, const char* name, uint8_t type, const void* value,
                      uint32_t size, uint16_t id, bool update) {
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field{};
  field.name = name;
  field.type = type;
  field.size = size;
  field.count = 1;
  field.data.buf = value;
  field.id = id;
  return store(message, field, update);
}

// Turns the text into a subject in a stack buffer and stores a record that carries the buffer's
// address. The buffer is gone once this returns, so addField and updateField must have copied the
// bytes by then.
vexaStatus storeSubjectText(vexaMsg message, const char* name, const char* text, uint16_t id,
                            bool update) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  int32_t length = _vexaSubject_InitFromString(subject, VEXA_SUBJECT_MAX_LENGTH, text);
  // Refused before store is called, so a text that is not a subject leaves the message unchanged.
  if (length < 0) return VEXA_INVALID_SUBJECT;
  // The template argument must be spelled out. Deduced from the buffer, T would be the array type,
  // and recordOf would try to put the subject bytes into data where the address belongs.
  return store(message, recordOf<const void*>(name, VEXAMSG_SUBJECT, length, subject, id),
               update);
}

}  // namespace
}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

// Each typed call traces its name and arguments in the MSG_DETAIL module;
// a scalar value is printed with `Shown` as the value's format and `Printed`
// as its promoted type.
#define VEXA_TRACE_FIELD_CALL(call, format, ...)                                  \
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, call "(%p, \"%s\", " format ", %u)", message, \
             VEXA_TRACE_TEXT(name), __VA_ARGS__, unsigned{id})

// Each use makes three calls, so the I32 row yields vexaMsg_AddI32Ex, vexaMsg_UpdateI32Ex and
// vexaMsg_GetI32Ex. The recorded size is given separately for add and update because the two are
// not the same in every row. The get traces the output pointer, as there is no value to show yet.
#define VEXA_SCALAR_CALLS(Word, CType, Type, AddSize, UpdateSize, Rule, Shown, Printed)            \
  vexaStatus vexaMsg_Add##Word##Ex(vexaMsg message, const char* name, CType value, uint16_t id) {  \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Add" #Word "Ex", Shown, static_cast<Printed>(value));           \
    return store(message, recordOf(name, Type, AddSize, value, id), false);                        \
  }                                                                                                \
  vexaStatus vexaMsg_Update##Word##Ex(vexaMsg message, const char* name, CType value,              \
                                      uint16_t id) {                                               \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Update" #Word "Ex", Shown, static_cast<Printed>(value));        \
    return store(message, recordOf(name, Type, UpdateSize, value, id), true);                      \
  }                                                                                                \
  vexaStatus vexaMsg_Get##Word##Ex(vexaMsg message, const char* name, CType* value, uint16_t id) { \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Get" #Word "Ex", "%p", static_cast<void*>(value));              \
    return getScalar(message, name, value, id, Type, Rule);                                        \
  }

// The element width comes from CType, so adding five int16_t values records size 2 and count 5.
// The get always uses kAny, which lets a stored array of another type go to that type's converter
// before the read is given up.
#define VEXA_ARRAY_CALLS(Word, CType, Type)                                                       \
  vexaStatus vexaMsg_Add##Word##ArrayEx(vexaMsg message, const char* name, const CType* array,    \
                                        uint32_t count, uint16_t id) {                            \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Add" #Word "ArrayEx", "%p, %u",                                \
                          static_cast<const void*>(array), count);                                \
    return store(message, arrayRecord(name, Type, sizeof(CType), array, count, id), false);       \
  }                                                                                               \
  vexaStatus vexaMsg_Update##Word##ArrayEx(vexaMsg message, const char* name, const CType* array, \
                                           uint32_t count, uint16_t id) {                         \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Update" #Word "ArrayEx", "%p, %u",                             \
                          static_cast<const void*>(array), count);                                \
    return store(message, arrayRecord(name, Type, sizeof(CType), array, count, id), true);        \
  }                                                                                               \
  vexaStatus vexaMsg_Get##Word##ArrayEx(vexaMsg message, const char* name, const CType** array,   \
                                        uint32_t* count, uint16_t id) {                           \
    VEXA_TRACE_FIELD_CALL("vexaMsg_Get" #Word "ArrayEx", "%p, %p",                                \
                          static_cast<const void*>(array), static_cast<void*>(count));            \
    return getArray(message, name, array, count, id, Type, Convert::kAny);                        \
  }

extern "C" {

// Bool is the row whose sizes differ: an add records 1 and an update 4, while recordOf copies
// sizeof(vexaBool) bytes in both. The IPPort16 and IPAddr32 rows convert only from String, so
// reading a U16 field as IPPort16 gives VEXA_CONVERSION_FAILED although both are uint16_t.
VEXA_SCALAR_CALLS(Bool, vexaBool, VEXAMSG_BOOL, 1, 4, Convert::kAny, "%d", int)
VEXA_SCALAR_CALLS(I8, int8_t, VEXAMSG_I8, 1, 1, Convert::kAny, "%d", int)
VEXA_SCALAR_CALLS(U8, uint8_t, VEXAMSG_U8, 1, 1, Convert::kAny, "%u", unsigned)
VEXA_SCALAR_CALLS(I16, int16_t, VEXAMSG_I16, 2, 2, Convert::kAny, "%d", int)
VEXA_SCALAR_CALLS(U16, uint16_t, VEXAMSG_U16, 2, 2, Convert::kAny, "%u", unsigned)
VEXA_SCALAR_CALLS(I32, int32_t, VEXAMSG_I32, 4, 4, Convert::kAny, "%d", int)
VEXA_SCALAR_CALLS(U32, uint32_t, VEXAMSG_U32, 4, 4, Convert::kAny, "%u", unsigned)
VEXA_SCALAR_CALLS(I64, int64_t, VEXAMSG_I64, 8, 8, Convert::kAny, "%lld", long long)
VEXA_SCALAR_CALLS(U64, uint64_t, VEXAMSG_U64, 8, 8, Convert::kAny, "%llu", unsigned long long)
VEXA_SCALAR_CALLS(F32, float, VEXAMSG_F32, 4, 4, Convert::kAny, "%g", double)
VEXA_SCALAR_CALLS(F64, double, VEXAMSG_F64, 8, 8, Convert::kAny, "%g", double)
VEXA_SCALAR_CALLS(IPPort16, uint16_t, VEXAMSG_IPPORT16, 2, 2, Convert::kFromString, "%u", unsigned)
VEXA_SCALAR_CALLS(IPAddr32, uint32_t, VEXAMSG_IPADDR32, 4, 4, Convert::kFromString, "%u", unsigned)

VEXA_ARRAY_CALLS(I8, int8_t, VEXAMSG_I8ARRAY)
VEXA_ARRAY_CALLS(U8, uint8_t, VEXAMSG_U8ARRAY)
VEXA_ARRAY_CALLS(I16, int16_t, VEXAMSG_I16ARRAY)
VEXA_ARRAY_CALLS(U16, uint16_t, VEXAMSG_U16ARRAY)
VEXA_ARRAY_CALLS(I32, int32_t, VEXAMSG_I32ARRAY)
VEXA_ARRAY_CALLS(U32, uint32_t, VEXAMSG_U32ARRAY)
VEXA_ARRAY_CALLS(I64, int64_t, VEXAMSG_I64ARRAY)
VEXA_ARRAY_CALLS(U64, uint64_t, VEXAMSG_U64ARRAY)
VEXA_ARRAY_CALLS(F32, float, VEXAMSG_F32ARRAY)
VEXA_ARRAY_CALLS(F64, double, VEXAMSG_F64ARRAY)

vexaStatus vexaMsg_AddDateTimeEx(vexaMsg message, const char* name, const vexaMsgDateTime* value,
                                 uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddDateTimeEx", "%p", static_cast<const void*>(value));
  // Must come before the next line, which dereferences value to pass the struct itself to
  // recordOf.
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  // The recorded size is a fixed 12, whatever sizeof gives for the struct, while recordOf copies
  // the whole struct into data.
  return store(message, recordOf(name, VEXAMSG_DATETIME, 12, *value, id), false);
}

vexaStatus vexaMsg_UpdateDateTimeEx(vexaMsg message, const char* name,
                                    const vexaMsgDateTime* value, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateDateTimeEx", "%p", static_cast<const void*>(value));
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  // Uses the same fixed size as the add, so both describe a datetime alike to the generic calls.
  return store(message, recordOf(name, VEXAMSG_DATETIME, 12, *value, id), true);
}

// Fills the caller's struct with a copy, so the result does not depend on the message afterwards.
// A datetime kept as text is not parsed here but fails with VEXA_CONVERSION_FAILED.
vexaStatus vexaMsg_GetDateTimeEx(vexaMsg message, const char* name, vexaMsgDateTime* value,
                                 uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetDateTimeEx", "%p", static_cast<void*>(value));
  return getScalar(message, name, value, id, VEXAMSG_DATETIME, Convert::kNever);
}

vexaStatus vexaMsg_AddNoneEx(vexaMsg message, const char* name, uint16_t id) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_AddNoneEx(%p, \"%s\", %u)", message,
             VEXA_TRACE_TEXT(name), unsigned{id});
  // The last 0 is only there because recordOf needs a value; the recorded size of 0 says that the
  // field carries none.
  return store(message, recordOf(name, VEXAMSG_NONE, 0, 0, id), false);
}

// There is no value to return, so the status is the whole answer: success means that the field
// exists and has type None, and a field of another type gives VEXA_CONVERSION_FAILED.
vexaStatus vexaMsg_GetNoneEx(vexaMsg message, const char* name, uint16_t id) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetNoneEx(%p, \"%s\", %u)", message,
             VEXA_TRACE_TEXT(name), unsigned{id});
  vexaMsgField field;
  return fetch(message, name, id, VEXAMSG_NONE, Convert::kNever, field);
}

vexaStatus vexaMsg_AddStringEx(vexaMsg message, const char* name, const char* value,
                               uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddStringEx", "\"%s\"", VEXA_TRACE_TEXT(value));
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  // The record carries the text's address with size 0, so no length is measured at this level.
  return store(message, recordOf(name, VEXAMSG_STRING, 0, value, id), false);
}

vexaStatus vexaMsg_UpdateStringEx(vexaMsg message, const char* name, const char* value,
                                  uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateStringEx", "\"%s\"", VEXA_TRACE_TEXT(value));
  // A null text is an error, not a request to empty or remove the field.
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  return store(message, recordOf(name, VEXAMSG_STRING, 0, value, id), true);
}

// A text stored without its NUL comes back as a terminated copy; a String
// of size 0 gives no text.
vexaStatus vexaMsg_GetStringEx(vexaMsg message, const char* name, const char** value,
                               uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetStringEx", "%p", static_cast<const void*>(value));
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  // With kAny a number can be read as text too; the text made for it is then held with the
  // message.
  if (vexaStatus status = fetch(message, name, id, VEXAMSG_STRING, Convert::kAny, field);
      status != VEXA_SUCCESS)
    return status;
  // This counts as success, so callers must check the pointer as well as the status before using
  // the text.
  if (field.size == 0 || field.data.str == nullptr) {
    *value = nullptr;
    return VEXA_SUCCESS;
  }
  // The last byte is tested first, so a normally terminated text needs no scan. With size 4, "abc"
  // and its NUL is returned directly, and so is "ab", NUL, "c", because the scan stops at 2. With
  // size 3, "abc" has no NUL and goes on to be copied into 4 bytes.
  if (field.data.str[field.size - 1] != '\0' && strnlen(field.data.str, field.size) == field.size) {
    auto* copy = static_cast<char*>(std::malloc(field.size + 1));
    if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    std::memcpy(copy, field.data.str, field.size);
    copy[field.size] = '\0';
    // The copy is tied to the message because the caller gets a plain const pointer and no duty to
    // free it. Nothing is written back to the field, so each further read of it makes and holds
    // another copy.
    if (vexaStatus status = holdBlock(message, copy); status != VEXA_SUCCESS) return status;
    *value = copy;
    return VEXA_SUCCESS;
  }
  *value = field.data.str;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_AddOpaqueEx(vexaMsg message, const char* name, const void* value,
                               uint32_t size, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddOpaqueEx", "%p, %u", value, size);
  // The size is taken from the caller and the bytes are not scanned, so they may contain NULs.
  return storeBytes(message, name, VEXAMSG_OPAQUE, value, size, id, false);
}

vexaStatus vexaMsg_UpdateOpaqueEx(vexaMsg message, const char* name, const void* value,
                                  uint32_t size, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateOpaqueEx", "%p, %u", value, size);
  // The new size need not match the old one at this level; resizing the stored field is left to
  // updateField.
  return storeBytes(message, name, VEXAMSG_OPAQUE, value, size, id, true);
}

vexaStatus vexaMsg_GetOpaqueEx(vexaMsg message, const char* name, const void** value,
                               uint32_t* size, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetOpaqueEx", "%p, %p", static_cast<const void*>(value),
                        static_cast<void*>(size));
  // Both outputs are checked in getBytes, and the value is returned in place without a copy.
  return getBytes(message, name, value, size, id, VEXAMSG_OPAQUE);
}

vexaStatus vexaMsg_AddXmlEx(vexaMsg message, const char* name, const void* value, uint32_t size,
                            uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddXmlEx", "%p, %u", value, size);
  // Differs from an Opaque add only in the type tag; the bytes are not parsed or checked as XML
  // here.
  return storeBytes(message, name, VEXAMSG_XML, value, size, id, false);
}

vexaStatus vexaMsg_UpdateXmlEx(vexaMsg message, const char* name, const void* value,
                               uint32_t size, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateXmlEx", "%p, %u", value, size);
  // The type tag goes along with the new bytes, so updateField is told that the field is Xml.
  return storeBytes(message, name, VEXAMSG_XML, value, size, id, true);
}

vexaStatus vexaMsg_GetXmlEx(vexaMsg message, const char* name, const void** value,
                            uint32_t* size, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetXmlEx", "%p, %p", static_cast<const void*>(value),
                        static_cast<void*>(size));
  // Success means that the field was stored as Xml, since no other type is converted to it.
  return getBytes(message, name, value, size, id, VEXAMSG_XML);
}

vexaStatus vexaMsg_AddMsgEx(vexaMsg message, const char* name, vexaMsg value, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddMsgEx", "%p", static_cast<void*>(value));
  // Tests the inner message before store tests the outer one, so the two can be told apart: a bad
  // value gives VEXA_INVALID_ARGUMENT and a bad message gives VEXA_INVALID_MESSAGE.
  if (!isValid(value)) return VEXA_INVALID_ARGUMENT;
  return store(message, recordOf(name, VEXAMSG_MSG, 0, value, id), false);
}

vexaStatus vexaMsg_UpdateMsgEx(vexaMsg message, const char* name, vexaMsg value, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateMsgEx", "%p", static_cast<void*>(value));
  if (!isValid(value)) return VEXA_INVALID_ARGUMENT;
  // What is recorded is the handle with size 0, so the inner message's byte size is not worked out
  // here.
  return store(message, recordOf(name, VEXAMSG_MSG, 0, value, id), true);
}

vexaStatus vexaMsg_GetMsgEx(vexaMsg message, const char* name, vexaMsg* value, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetMsgEx", "%p", static_cast<void*>(value));
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  // Under kNever, fetch succeeds only on a matching type and returns before it reaches hold, so
  // the handle is exactly the one that getField put in the record.
  if (vexaStatus status = fetch(message, name, id, VEXAMSG_MSG, Convert::kNever, field);
      status != VEXA_SUCCESS)
    return status;
  *value = field.data.msg;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_AddSubjectEx(vexaMsg message, const char* name, const void* subject,
                                uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddSubjectEx", "%p", subject);
  // The length is computed from the subject's own bytes in the next statement, so null has to be
  // turned away first.
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  return store(message,
               recordOf(name, VEXAMSG_SUBJECT, _vexaSubject_TotalLength(subject), subject, id),
               false);
}

vexaStatus vexaMsg_UpdateSubjectEx(vexaMsg message, const char* name, const void* subject,
                                   uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateSubjectEx", "%p", subject);
  // As in the add, subject must be the binary form whose length can be read from it; plain text
  // belongs in vexaMsg_UpdateStringAsSubjectEx.
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  return store(message,
               recordOf(name, VEXAMSG_SUBJECT, _vexaSubject_TotalLength(subject), subject, id),
               true);
}

// Here T in getScalar is const void*, so what is copied out is the address of the subject and not
// its bytes. A null output pointer is refused there too.
vexaStatus vexaMsg_GetSubjectEx(vexaMsg message, const char* name, const void** subject,
                                uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetSubjectEx", "%p", static_cast<const void*>(subject));
  return getScalar(message, name, subject, id, VEXAMSG_SUBJECT, Convert::kNever);
}

vexaStatus vexaMsg_AddStringAsSubjectEx(vexaMsg message, const char* name, const char* subject,
                                        uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddStringAsSubjectEx", "\"%s\"", VEXA_TRACE_TEXT(subject));
  // Null text gives VEXA_INVALID_ARGUMENT and text that cannot be parsed gives
  // VEXA_INVALID_SUBJECT, both before the message itself is checked.
  return storeSubjectText(message, name, subject, id, false);
}

vexaStatus vexaMsg_UpdateStringAsSubjectEx(vexaMsg message, const char* name,
                                           const char* subject, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateStringAsSubjectEx", "\"%s\"", VEXA_TRACE_TEXT(subject));
  // The text is parsed before updateField runs, so a bad subject leaves the old value in place.
  return storeSubjectText(message, name, subject, id, true);
}

vexaStatus vexaMsg_AddStringArrayEx(vexaMsg message, const char* name, const char** array,
                                    uint32_t count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddStringArrayEx", "%p, %u", static_cast<const void*>(array),
                        count);
  // Width 0, because strings have no common element size; count alone tells how many pointers
  // there are.
  vexaMsgField field = arrayRecord(name, VEXAMSG_STRINGARRAY, 0, array, count, id);
  return store(message, field, false);
}

vexaStatus vexaMsg_UpdateStringArrayEx(vexaMsg message, const char* name, const char** array,
                                       uint32_t count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateStringArrayEx", "%p, %u", static_cast<const void*>(array),
                        count);
  // The record points at the caller's array of pointers, so the array and its strings must stay
  // valid during the call.
  vexaMsgField field = arrayRecord(name, VEXAMSG_STRINGARRAY, 0, array, count, id);
  return store(message, field, true);
}

// Written out instead of using getArray, whose output would point to const elements, while this
// signature hands out an array of plain const char pointers.
vexaStatus vexaMsg_GetStringArrayEx(vexaMsg message, const char* name, const char*** array,
                                    uint32_t* count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetStringArrayEx", "%p, %p", static_cast<const void*>(array),
                        static_cast<void*>(count));
  if (array == nullptr || count == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField field;
  // kRefuse makes a field of another type answer VEXA_INVALID_ARGUMENT, the same status as a null
  // output pointer. A single String is therefore not returned as an array of one.
  if (vexaStatus status = fetch(message, name, id, VEXAMSG_STRINGARRAY, Convert::kRefuse, field);
      status != VEXA_SUCCESS)
    return status;
  *array = field.data.strArray;
  *count = field.count;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_AddMsgArrayEx(vexaMsg message, const char* name, const vexaMsg* array,
                                 uint32_t count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_AddMsgArrayEx", "%p, %u", static_cast<const void*>(array), count);
  // The elements are handles, so they are recorded with width 0 just as strings are, and only
  // count describes the array's extent.
  vexaMsgField field = arrayRecord(name, VEXAMSG_MSGARRAY, 0, array, count, id);
  return store(message, field, false);
}

vexaStatus vexaMsg_UpdateMsgArrayEx(vexaMsg message, const char* name, const vexaMsg* array,
                                    uint32_t count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_UpdateMsgArrayEx", "%p, %u", static_cast<const void*>(array),
                        count);
  // The count passed here describes the whole new array, not a number of elements to append.
  vexaMsgField field = arrayRecord(name, VEXAMSG_MSGARRAY, 0, array, count, id);
  return store(message, field, true);
}

vexaStatus vexaMsg_GetMsgArrayEx(vexaMsg message, const char* name, const vexaMsg** array,
                                 uint32_t* count, uint16_t id) {
  VEXA_TRACE_FIELD_CALL("vexaMsg_GetMsgArrayEx", "%p, %p", static_cast<const void*>(array),
                        static_cast<void*>(count));
  // As with string arrays, a type mismatch answers VEXA_INVALID_ARGUMENT, so that status does not
  // prove that an output pointer was null.
  return getArray(message, name, array, count, id, VEXAMSG_MSGARRAY, Convert::kRefuse);
}

}  // extern "C"
