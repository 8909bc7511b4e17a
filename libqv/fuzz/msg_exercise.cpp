/*
 * Gives one input to the message layer twice, first through the checked creation from bytes and
 * then through a buffer holding a copy of it. A message that either way yields is read field by
 * field; the first is also read again after its envelope has been converted to data, then changed
 * and destroyed. A refused creation just skips its part, so the buffer path runs whatever became
 * of the first.
 */
#include "fuzz/msg_exercise.h"

#include <cstring>

#include "vexa_internal.h"

namespace vexa::fuzz {
namespace {

// The mark set after the count is paired with the clear at the end; the early return comes before
// it and leaves no mark behind.
void readEveryField(vexaMsg message) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return;
  vexaMsg_MarkReferences(message);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) continue;
    const char* text = nullptr;
    _vexaMsg_ConvertFieldToString(message, &field, &text);
    if (field.name == nullptr) continue;
    int64_t i64;
    double f64;
    uint32_t address;
    const int32_t* array;
    uint32_t elements;
    vexaMsg nested;
    // Every getter is tried whatever the field's type, so mismatches are expected and the results
    // are dropped. Only the nested message needs its status checked, as it is used afterwards.
    vexaMsg_GetI64Ex(message, field.name, &i64, 0);
    vexaMsg_GetF64Ex(message, field.name, &f64, 0);
    vexaMsg_GetStringEx(message, field.name, &text, 0);
    vexaMsg_GetIPAddr32Ex(message, field.name, &address, 0);
    vexaMsg_GetI32ArrayEx(message, field.name, &array, &elements, 0);
    if (vexaMsg_GetMsgEx(message, field.name, &nested, 0) == VEXA_SUCCESS) {
      uint32_t nestedCount;
      vexaMsg_GetNumFields(nested, &nestedCount);
    }
  }
  const char* text = nullptr;
  vexaMsg_ConvertToString(message, &text);
  vexaMsg_ClearReferences(message);
}

}  // namespace

void exerciseMessage(const uint8_t* data, size_t size) {
  vexaMsg message = nullptr;
  if (_vexaMsg_CreateFromBytesChecked(&message, data, static_cast<uint32_t>(size)) ==
      VEXA_SUCCESS) {
    _vexaMsg_FindSendSubject(message);
    readEveryField(message);
    if (_vexaMsg_ConvertEnvelopeToData(message) == VEXA_SUCCESS) {
      const char* subject;
      vexaMsg_GetSendSubject(message, &subject);
      vexaMsg_GetReplySubject(message, &subject);
      uint16_t port;
      vexaMsg_GetSource(message, &port);
      readEveryField(message);
      vexaMsg_AddI32Ex(message, "added", 1, 0);
      // Replaces the integer just added under this name with a string, so the update also changes
      // the field's type.
      vexaMsg_UpdateStringEx(message, "added", "x", 0);
    }
    vexaMsg_Destroy(message);
  }
  vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(size));
  if (buffer == nullptr) return;
  // An empty input may come with a null pointer, which memcpy must not be given.
  if (size > 0) std::memcpy(buffer->data, data, size);
  if (_vexaMsg_CreateFromBuffer(&message, buffer, 0) == VEXA_SUCCESS) {
    readEveryField(message);
    vexaMsg_Destroy(message);
  }
  _vexaBuffer_Release(buffer);
}

}  // namespace vexa::fuzz
