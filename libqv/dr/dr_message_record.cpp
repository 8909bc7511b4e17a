// Writing a record of a store from a message.
#include "dr_message_record.h"

#include <climits>

namespace vexa::dr {

vexaStatus writeMessageRecord(vexaDr* const& store, vexaMutex* lock, vexaMsg message, int32_t tag,
                              uint64_t* id) {
  const void* bytes = nullptr;
  uint32_t length = 0;
  vexaStatus status = vexaMsg_GetAsBytes(message, &bytes);
  if (status == VEXA_SUCCESS) status = vexaMsg_GetByteSize(message, &length);
  if (status != VEXA_SUCCESS) return status;
  if (length > INT32_MAX) return VEXA_INVALID_ARGUMENT;
  StoreHold hold(lock);
  if (store == nullptr) return VEXA_SUCCESS;
  if (*id != 0) {
    status = _vexaDr_Update(store, *id, bytes, static_cast<int32_t>(length));
    // A record gone from the store is appended again.
    if (status != VEXA_INVALID_ARGUMENT) return status;
  }
  uint64_t appended = 0;
  status = _vexaDr_Append(store, &appended, bytes, static_cast<int32_t>(length), tag);
  if (status == VEXA_SUCCESS) *id = appended;
  return status;
}

}  // namespace vexa::dr
