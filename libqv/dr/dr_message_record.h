// A record written from a message, the way the daemon's units keep their
// state in a store: the record is rewritten in place while its id is
// known, appended (and its new id kept) when it is not or when it is gone
// from the store, and every store access runs under the lock of the
// store's owner. The store is read under that lock too, since the owner
// may set it to none there (the store detached or closed); without a store
// nothing is written and the write succeeds.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::dr {

// The size the message of a record is made with.
inline constexpr uint32_t kMessageRecordStartSize = 1024;

// Holds the lock of a store's owner, when it has one, for one access.
class StoreHold {
 public:
  explicit StoreHold(vexaMutex* lock) : lock_(lock) {
    if (lock_ != nullptr) __vexaMutex_Lock(lock_);
  }
  ~StoreHold() {
    if (lock_ != nullptr) __vexaMutex_Unlock(lock_);
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

 private:
  vexaMutex* lock_;
};

// Writes the encoded message as record `*id` of `store` (read under
// `lock`, which may be none), appending it with `tag` when `*id` is 0 or
// names no live record and then keeping the new id in `*id`. 0 (also
// without a store), the message's status, 3 for a message longer than a
// record may be, or the store's status.
vexaStatus writeMessageRecord(vexaDr* const& store, vexaMutex* lock, vexaMsg message, int32_t tag,
                              uint64_t* id);

// Encodes a new message with `fill` (vexaStatus fill(vexaMsg)), writes it
// as writeMessageRecord does and frees it: 0 or the first failing status.
template <typename Fill>
vexaStatus storeMessageRecord(vexaDr* const& store, vexaMutex* lock, int32_t tag, uint64_t* id,
                              Fill&& fill) {
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_CreateEx(&message, kMessageRecordStartSize);
  if (status == VEXA_SUCCESS) status = fill(message);
  if (status == VEXA_SUCCESS) status = writeMessageRecord(store, lock, message, tag, id);
  if (message != nullptr) vexaMsg_Destroy(message);
  return status;
}

}  // namespace vexa::dr
