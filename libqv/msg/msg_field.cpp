// The generic field operations of vexaMsg: add, update in place, get by
// name, id, index or instance, count, remove and reset. All act on the
// message the object views; every change first makes the message private so
// that shared bytes and bytes already handed out stay intact.
#include <cstring>

#include "msg_field.h"
#include "msg_internal.h"

namespace vexa::msg {
namespace {

// Sizes include the closing NUL and are compared first, so "ab" never matches "abc" and memcmp
// stays inside the stored name. A null name matches only fields without a name; an empty string
// has size 1 and does not match those.
bool nameMatches(vexaMsgObject* message, const IndexEntry& entry, const char* name,
                 size_t nameSize) {
  if (name == nullptr) return entry.nameSize == 0;
  return entry.nameSize == nameSize &&
         std::memcmp(bytesOf(message) + entry.offset, name, nameSize) == 0;
}

// Tells the types whose value is reached through a pointer from those held directly in the data
// union. Only the former may be tested for null, since a scalar of 0 could look like a null
// pointer. The range test relies on the integer array type codes being consecutive.
bool needsData(uint8_t type) {
  switch (type) {
    case VEXAMSG_MSG:
    case VEXAMSG_OPAQUE:
    case VEXAMSG_STRING:
    case VEXAMSG_XML:
    case VEXAMSG_STRINGARRAY:
    case VEXAMSG_MSGARRAY:
      return true;
    default:
      return (type >= VEXAMSG_I8ARRAY && type <= VEXAMSG_U64ARRAY) ||
             type == VEXAMSG_F32ARRAY || type == VEXAMSG_F64ARRAY;
  }
}

// Compares message handles only, one level deep. The array branch reads msgArray without a null
// test, so callers run the needsData check first.
bool containsSelf(const vexaMsgObject* message, const vexaMsgField& field) {
  if (field.type == VEXAMSG_MSG) return field.data.msg == message;
  if (field.type != VEXAMSG_MSGARRAY) return false;
  for (uint32_t i = 0; i < field.count; ++i)
    if (field.data.msgArray[i] == message) return true;
  return false;
}

// Bytes the value takes, before its size prefix (an upper bound for Xml).
uint64_t valueBytes(const vexaMsgField& field) {
  // For the two array types handled first, the size is already the total of the whole array, so
  // multiplying by the count would be wrong. In the default case the size is that of one element:
  // three elements of 4 bytes give 12. An Xml size of 1500 gives 1501 + 22 = 1523.
  switch (field.type) {
    case VEXAMSG_STRINGARRAY:
    case VEXAMSG_MSGARRAY:
      return field.size;
    case VEXAMSG_XML:
      return static_cast<uint64_t>(field.size * 1.001) + 22;
    default:
      return uint64_t{field.size} * field.count;
  }
}

// The bytes a new field needs, as the add estimates them.
uint64_t estimateField(const vexaMsgField& field) {
  // Adds the name with its NUL, the value, two bytes for an id and the overhead of name size byte,
  // type byte and size prefix. A field "n" with a 4-byte value and no id gives 2 + 4 + 3 = 9. The
  // overhead grows to 5 from 120 value bytes and to 7 from 30000, as the prefix widens; a nested
  // message has a one-byte marker whatever its size.
  uint64_t name = field.name != nullptr ? std::strlen(field.name) + 1 : 0;
  uint64_t value = valueBytes(field);
  uint64_t overhead = field.type == VEXAMSG_MSG ? 3 : value >= 30000 ? 7 : value >= 120 ? 5 : 3;
  return name + value + (field.id != 0 ? 2 : 0) + overhead;
}

// Fills in a size of 0 from the value; 3 or 32 when it cannot be derived.
vexaStatus deriveSize(vexaMsgField& field) {
  // A size given by the caller is kept as it is. Only 0 asks for derivation, and for the types in
  // the default branch it is an error, because their width cannot be read from the value.
  if (field.size != 0) return VEXA_SUCCESS;
  switch (field.type) {
    case VEXAMSG_MSG: {
      uint32_t size;
      if (byteSize(field.data.msg, size) != VEXA_SUCCESS) return VEXA_INVALID_ARGUMENT;
      field.size = size;
      return VEXA_SUCCESS;
    }
    case VEXAMSG_OPAQUE:
    case VEXAMSG_NONE:
      return VEXA_SUCCESS;
    case VEXAMSG_STRING:
      if (field.data.str == nullptr) return VEXA_INVALID_ARGUMENT;
      // The closing NUL is part of the value, so "ab" has size 3 and an empty string has size 1.
      field.size = static_cast<uint32_t>(std::strlen(field.data.str) + 1);
      return VEXA_SUCCESS;
    case VEXAMSG_STRINGARRAY: {
      // Four bytes hold the element count, then each string follows with its NUL: "a" and "bc"
      // give 4 + 2 + 3 = 9. The sum is kept in 64 bits so that exceeding the 32-bit size is
      // detected instead of wrapping.
      uint64_t total = 4;
      for (uint32_t i = 0; i < field.count; ++i) {
        if (field.data.strArray[i] == nullptr) return VEXA_INVALID_ARGUMENT;
        total += std::strlen(field.data.strArray[i]) + 1;
      }
      if (total > UINT32_MAX) return VEXA_INVALID_SIZE;
      field.size = static_cast<uint32_t>(total);
      return VEXA_SUCCESS;
    }
    case VEXAMSG_MSGARRAY: {
      // The same four count bytes, followed by the full size of each message; two empty messages
      // of 8 bytes give 20. One element whose size cannot be obtained refuses the whole array.
      uint64_t total = 4;
      for (uint32_t i = 0; i < field.count; ++i) {
        uint32_t size;
        if (byteSize(field.data.msgArray[i], size) != VEXA_SUCCESS) return VEXA_INVALID_ARGUMENT;
        total += size;
      }
      if (total > UINT32_MAX) return VEXA_INVALID_SIZE;
      field.size = static_cast<uint32_t>(total);
      return VEXA_SUCCESS;
    }
    default:
      return VEXA_INVALID_SIZE;
  }
}

// Runs before deriveSize, which follows the value's pointers. The name limit counts the NUL, so
// 126 characters is the longest accepted name. An id is allowed only together with a name.
vexaStatus validateNewField(const vexaMsgField& field) {
  if (codecFor(field.type).encode == nullptr) return VEXA_INVALID_TYPE;
  if (field.name != nullptr && std::strlen(field.name) + 1 >= 128) return VEXA_INVALID_NAME;
  if (field.id != 0 && field.name == nullptr) return VEXA_NOT_PERMITTED;
  if (field.count == 0) return VEXA_INVALID_FIELD_COUNT;
  if (needsData(field.type) && field.data.buf == nullptr) return VEXA_INVALID_ARGUMENT;
  return VEXA_SUCCESS;
}

void recordId(vexaMsgObject* message, uint16_t id, uint32_t i) {
  // The map holds index positions, not byte offsets, so moving bytes does not make it stale, but
  // changing the order or number of earlier fields does. Id 0 means no id and is never recorded.
  if (id != 0 && message->idMap != nullptr)
    _vexaI32Map_Set(message->idMap, id, static_cast<int32_t>(i));
}

// Moves the bytes from `from` to the end of the message by `delta` (up
// when positive) and shifts the index entries after field i with them.
void shiftFollowing(vexaMsgObject* message, uint32_t i, uint32_t from, int64_t delta) {
  // An upward shift needs the capacity to be there already. The ranges usually overlap, hence
  // memmove. With length 50, from 30 and delta 4, twenty bytes move to 34 and the length becomes
  // 54. The entry of field i stays, since its start has not moved.
  unsigned char* bytes = bytesOf(message);
  std::memmove(bytes + from + delta, bytes + from, message->length - from);
  message->length = static_cast<uint32_t>(message->length + delta);
  for (uint32_t j = i + 1; j < message->fieldCount; ++j)
    message->index[j].offset = static_cast<uint32_t>(message->index[j].offset + delta);
}

}  // namespace

// The position i must come from a current index. The id is dropped from the map before the field
// count changes, so a later lookup cannot return a position that no longer exists.
vexaStatus removeField(vexaMsgObject* message, uint32_t i) {
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  uint16_t id = message->index[i].id;
  if (id != 0 && message->idMap != nullptr) _vexaI32Map_Remove(message->idMap, id);
  uint32_t start = fieldStart(message, i), end = fieldEnd(message, i);
  // Removing the last field only shortens the message, and the remaining entries and id positions
  // are still right.
  if (i + 1 == message->fieldCount) {
    message->length = start;
    --message->fieldCount;
    return VEXA_SUCCESS;
  }
  unsigned char* bytes = bytesOf(message);
  std::memmove(bytes + start, bytes + end, message->length - end);
  message->length -= end - start;
  // Each later field now has a different offset and a position one lower, and the id map is off by
  // one as well. The index is therefore given up and rebuilt by the next ensureIndex.
  invalidateIndex(message);
  return VEXA_SUCCESS;
}

// Looks for the id first and falls back to the name when the id is unknown. With duplicate names
// the first field wins. The position returned holds only until the index changes.
vexaStatus findField(vexaMsgObject* message, const char* name, uint16_t id, uint32_t& found) {
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  if (id != 0) {
    int32_t i;
    if (message->idMap != nullptr && _vexaI32Map_Get(message->idMap, id, &i) == VEXA_SUCCESS) {
      found = static_cast<uint32_t>(i);
      return VEXA_SUCCESS;
    }
    // Without a map no field has an id, and without a name there is nothing else to search by.
    if (message->idMap == nullptr && name == nullptr) return VEXA_NOT_FOUND;
  }
  size_t nameSize = name != nullptr ? std::strlen(name) + 1 : 0;
  for (uint32_t i = 0; i < message->fieldCount; ++i) {
    const IndexEntry& entry = message->index[i];
    if (!nameMatches(message, entry, name, nameSize)) continue;
    // The id was not found, but a field of this name carries another one. Asking for "x" with id 7
    // when "x" has id 3 is a conflict; if "x" has no id, it is accepted as the match.
    if (id != 0 && entry.id != 0 && entry.id != id) return VEXA_FIELD_ID_CONFLICT;
    found = i;
    return VEXA_SUCCESS;
  }
  return VEXA_NOT_FOUND;
}

// Instances count from 1, and callers must refuse 0, because the countdown would wrap. Only a name
// match lowers the counter: for fields a, b, a and instance 2 of "a", it reaches 0 at position 2.
vexaStatus findInstance(vexaMsgObject* message, const char* name, uint32_t instance,
                        uint32_t& found) {
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  size_t nameSize = name != nullptr ? std::strlen(name) + 1 : 0;
  for (uint32_t i = 0; i < message->fieldCount; ++i) {
    if (nameMatches(message, message->index[i], name, nameSize) && --instance == 0) {
      found = i;
      return VEXA_SUCCESS;
    }
  }
  return VEXA_NOT_FOUND;
}

// Takes the field by value so that deriving the size does not alter the caller's copy. Names may
// repeat, as only ids are checked for uniqueness. Everything that can fail comes before the index
// entry, field count and length are set, so a failed add leaves the existing fields as they were.
vexaStatus addField(vexaMsgObject* message, vexaMsgField field) {
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = validateNewField(field); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = deriveSize(field); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  if (containsSelf(message, field)) return VEXA_NOT_PERMITTED;
  int32_t existing;
  if (field.id != 0 && message->idMap != nullptr &&
      _vexaI32Map_Get(message->idMap, field.id, &existing) == VEXA_SUCCESS)
    return VEXA_FIELD_ID_IN_USE;
  if (vexaStatus status = ensureRoom(message, estimateField(field)); status != VEXA_SUCCESS)
    return status;
  // The index slot and the id map are obtained before any field byte is written, so that nothing
  // can fail once the write has succeeded.
  if (vexaStatus status = reserveIndexEntry(message); status != VEXA_SUCCESS) return status;
  if (field.id != 0 && message->idMap == nullptr &&
      (message->idMap = _vexaI32Map_Create(8)) == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;

  // Kept as an offset rather than a pointer, because growing the message may move its buffer. The
  // bytes written from here on are not part of the message until the length is advanced below.
  uint32_t start = message->length;
  uint32_t written = 0;
  vexaStatus status = writeField(bytesOf(message) + start, message->capacity - start, field,
                                 written);
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    // The estimate fell short (a compressed document): grow once more.
    if (expand(message, static_cast<int32_t>(message->capacity)) != VEXA_SUCCESS)
      return VEXA_MEMORY_ALLOCATION_FAILED;
    status = writeField(bytesOf(message) + start, message->capacity - start, field, written);
  }
  if (status != VEXA_SUCCESS) return status;

  uint32_t i = message->fieldCount;
  // The first byte written is the size byte ahead of the name. It is kept in the entry, whose
  // offset of start + 1 points at the name itself.
  uint32_t region = bytesOf(message)[start];
  message->index[i] = IndexEntry{start + 1,
                                 static_cast<uint8_t>(field.name != nullptr
                                                          ? std::strlen(field.name) + 1
                                                          : 0),
                                 static_cast<uint8_t>(region), field.id};
  recordId(message, field.id, i);
  message->fieldCount = i + 1;
  message->length = start + written;
  return VEXA_SUCCESS;
}

// Replaces the value of the first matching field and keeps its name, id and type; a field that is
// not found is added instead. The message is made private before the lookup, so that the type byte
// pointer below refers to the buffer that will be written.
vexaStatus updateField(vexaMsgObject* message, vexaMsgField field) {
  if (field.count == 0) return VEXA_INVALID_FIELD_COUNT;
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  uint32_t i;
  vexaStatus status = findField(message, field.name, field.id, i);
  if (status == VEXA_NOT_FOUND) return addField(message, field);
  if (status != VEXA_SUCCESS) return status;
  // The new value must have the stored type, since only the prefix and value are rewritten and the
  // type byte stays.
  unsigned char* typeByte = typeByteOf(message, i);
  if (storedType(typeByte) != field.type || codecFor(field.type).encode == nullptr)
    return VEXA_INVALID_TYPE;
  if (needsData(field.type) && field.data.buf == nullptr) return VEXA_INVALID_ARGUMENT;
  if (vexaStatus derived = deriveSize(field); derived != VEXA_SUCCESS) return derived;
  if (containsSelf(message, field)) return VEXA_NOT_PERMITTED;
  // With no data offset, "sub" is a field of the viewed message itself, so the remembered position
  // of the send subject is dropped and cannot be used after this update.
  if (message->dataOffset == 0 && field.name != nullptr && std::strcmp(field.name, "sub") == 0)
    message->positions[kSendSubject] = 0;

  const bool last = i + 1 == message->fieldCount;
  // Held as an offset because ensureRoom may replace the buffer, which would leave typeByte
  // dangling.
  const uint32_t prefixAt = static_cast<uint32_t>(typeByte + 1 - bytesOf(message));
  uint64_t value = valueBytes(field);
  // Nested messages and subjects carry a single marker byte where other types have a size prefix
  // whose width depends on the value.
  bool marked = field.type == VEXAMSG_MSG || field.type == VEXAMSG_SUBJECT;
  uint64_t needed = value + (marked ? 1 : prefixWidth(static_cast<uint32_t>(value)));
  // The value may use the bytes up to the next field; the last field may use
  // the whole capacity.
  const uint32_t extent = fieldEnd(message, i) - prefixAt;
  uint32_t room = last ? message->capacity - prefixAt : extent;
  uint32_t moved = 0;  // how far the following fields were moved up
  if (needed > room) {
    // The message grows by what the value needs beyond the field's present
    // extent, whether or not the field is the last one.
    uint64_t shortfall = needed - extent;
    // For a field in the middle with an extent of 5 and a need of 12, the shortfall is 7: the
    // following fields move up by 7 and the room becomes 12. For the last field the present length
    // ends at its extent, so the same amount is enough.
    if (vexaStatus grown = ensureRoom(message, shortfall); grown != VEXA_SUCCESS) return grown;
    if (last) {
      room = message->capacity - prefixAt;
    } else {
      moved = static_cast<uint32_t>(shortfall);
      shiftFollowing(message, i, fieldEnd(message, i), moved);
      room += moved;
    }
  }
  uint32_t written = 0;
  // The buffer address is fetched again after the possible growth. The encoder gets the room as
  // its limit, so it cannot run into the next field.
  status = encodeValue(bytesOf(message) + prefixAt, room, field, written);
  if (status != VEXA_SUCCESS) {
    // Encoders refuse a value before writing any of it, so moving the
    // following fields back restores the message.
    if (moved > 0) shiftFollowing(message, i, prefixAt + room, -int64_t{moved});
    return status;
  }
  // The last field simply sets where the message ends, whether the value grew or shrank.
  if (last) {
    message->length = prefixAt + written;
  } else if (written < room) {
    // Fields must follow each other without gaps, so unused room is closed. It arises when the
    // value shrinks or when an Xml estimate was too high: with room 12 and 8 bytes written, the
    // rest moves down by 4.
    shiftFollowing(message, i, prefixAt + room, -static_cast<int64_t>(room - written));
  }
  return VEXA_SUCCESS;
}

vexaStatus getField(vexaMsgObject* message, const char* name, uint16_t id, vexaMsgField& field,
                    bool withName) {
  uint32_t i;
  if (vexaStatus status = findField(message, name, id, i); status != VEXA_SUCCESS) return status;
  return decodeField(message, i, field, withName);
}

// Returns a pointer into the message's own bytes, past the type and marker bytes. A missing field,
// another type and a malformed subject all give null, so callers cannot tell them apart.
const void* findSubjectField(vexaMsgObject* message, const char* name) {
  uint32_t i;
  if (findField(message, name, 0, i) != VEXA_SUCCESS) return nullptr;
  unsigned char* typeByte = typeByteOf(message, i);
  // The marker byte of a Subject doubles as the size prefix, so the scan has
  // kept the subject inside the field.
  if (typeByte[0] != VEXAMSG_SUBJECT || typeByte[1] != kPrefixU16) return nullptr;
  unsigned char* subject = typeByte + 2;
  // The bytes left up to the field's end bound the validation, so sizes inside the subject cannot
  // lead it into the next field.
  uint32_t at = static_cast<uint32_t>(subject - bytesOf(message));
  return _vexaSubject_IsValidWithin(subject, fieldEnd(message, i) - at) ? subject : nullptr;
}

}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

extern "C" {

vexaStatus vexaMsg_AddField(vexaMsg message, const vexaMsgField* field) {
  // The trace runs before the argument checks, so it has to cope with a null field itself and
  // prints type -1 for it.
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_AddField(%p, %p) type=%d", message,
             static_cast<const void*>(field), field != nullptr ? int{field->type} : -1);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (field == nullptr) return VEXA_INVALID_FIELD;
  return addField(message, *field);
}

vexaStatus vexaMsg_UpdateField(vexaMsg message, const vexaMsgField* field) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_UpdateField(%p, %p)", message,
             static_cast<const void*>(field));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (field == nullptr) return VEXA_INVALID_FIELD;
  return updateField(message, *field);
}

vexaStatus vexaMsg_GetFieldEx(vexaMsg message, const char* name, vexaMsgField* field,
                              uint16_t id) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetFieldEx(%p, \"%s\", %p, %u)", message,
             VEXA_TRACE_TEXT(name), static_cast<void*>(field), id);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (field == nullptr) return VEXA_INVALID_FIELD;
  return getField(message, name, id, *field, true);
}

vexaStatus vexaMsg_GetFieldByIndex(vexaMsg message, vexaMsgField* field, uint32_t index) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetFieldByIndex(%p, %p, %u)", message,
             static_cast<void*>(field), index);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (field == nullptr) return VEXA_INVALID_FIELD;
  // The field count means something only with a valid index, so the index is built before the
  // bounds check. Positions start at 0.
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  if (index >= message->fieldCount) return VEXA_NOT_FOUND;
  return decodeField(message, index, *field);
}

vexaStatus vexaMsg_GetFieldInstance(vexaMsg message, const char* name, vexaMsgField* field,
                                    uint32_t instance) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetFieldInstance(%p, \"%s\", %p, %u)", message,
             VEXA_TRACE_TEXT(name), static_cast<void*>(field), instance);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (field == nullptr) return VEXA_INVALID_FIELD;
  // Refused here because findInstance lowers the counter before testing it.
  if (instance == 0) return VEXA_INVALID_INSTANCE;
  uint32_t i;
  if (vexaStatus status = findInstance(message, name, instance, i); status != VEXA_SUCCESS)
    return status;
  return decodeField(message, i, *field);
}

vexaStatus vexaMsg_GetNumFields(vexaMsg message, uint32_t* count) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetNumFields(%p, %p)", message,
             static_cast<void*>(count));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (count == nullptr) return VEXA_INVALID_ARGUMENT;
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  *count = message->fieldCount;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_RemoveFieldEx(vexaMsg message, const char* name, uint16_t id) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_RemoveFieldEx(%p, \"%s\", %u)", message,
             VEXA_TRACE_TEXT(name), id);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Made private before the lookup, so the position found belongs to the buffer that removeField
  // then edits.
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  uint32_t i;
  if (vexaStatus status = findField(message, name, id, i); status != VEXA_SUCCESS) return status;
  return removeField(message, i);
}

vexaStatus vexaMsg_RemoveFieldInstance(vexaMsg message, const char* name, uint32_t instance) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_RemoveFieldInstance(%p, \"%s\", %u)", message,
             VEXA_TRACE_TEXT(name), instance);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (instance == 0) return VEXA_INVALID_ARGUMENT;
  uint32_t i;
  if (vexaStatus status = findInstance(message, name, instance, i); status != VEXA_SUCCESS)
    return status;
  return removeField(message, i);
}

// Empties the message for reuse, dropping the envelope along with the data. It is made private
// first, so another message sharing the old buffer keeps its contents.
vexaStatus vexaMsg_Reset(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_Reset(%p)", message);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  giveBack(message, Mark{});
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  message->dataOffset = 0;
  message->length = kHeaderSize;
  message->fieldCount = 0;
  // An empty index describes a message without fields correctly, so it can be marked valid without
  // a scan.
  message->indexValid = 1;
  message->ownerBits = 0;
  std::memset(message->positions, 0, sizeof message->positions);
  // The map is emptied but kept, so later fields with ids can reuse it; old entries would
  // otherwise point at fields that are gone.
  if (message->idMap != nullptr) _vexaI32Map_Empty(message->idMap);
  // Comes last because the length and data offset must already have their new values.
  updateHeaders(message);
  return VEXA_SUCCESS;
}

// Packs the type into the upper 32 bits and the position into the lower 32, so one value carries
// both: type 8 at position 3 gives 0x800000003. The type is widened to 64 bits before the shift.
// The output is written only on success.
vexaStatus _vexaMsg_GetFieldIndexAndType(vexaMsg message, const char* name,
                                         uint64_t* indexAndType, uint16_t id) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (indexAndType == nullptr) return VEXA_INVALID_ARGUMENT;
  uint32_t i;
  if (vexaStatus status = findField(message, name, id, i); status != VEXA_SUCCESS) return status;
  *indexAndType = uint64_t{storedType(typeByteOf(message, i))} << 32 | i;
  return VEXA_SUCCESS;
}

// The same packing for the instance-th field of a name, counted from 1. The position stays usable
// only while no earlier field is removed.
vexaStatus _vexaMsg_GetFieldInstanceIndexAndType(vexaMsg message, const char* name,
                                                 uint32_t instance, uint64_t* indexAndType) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (instance == 0) return VEXA_INVALID_INSTANCE;
  if (indexAndType == nullptr) return VEXA_INVALID_ARGUMENT;
  uint32_t i;
  if (vexaStatus status = findInstance(message, name, instance, i); status != VEXA_SUCCESS)
    return status;
  *indexAndType = uint64_t{storedType(typeByteOf(message, i))} << 32 | i;
  return VEXA_SUCCESS;
}

}  // extern "C"
