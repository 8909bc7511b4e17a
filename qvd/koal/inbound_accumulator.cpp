// The accumulator slots: received messages are gathered into shared 1 MiB
// buffers, one reference per message, so most messages cost no
// allocation. A message that does not fit gets a fresh accumulator buffer
// when the current one is mostly used and the message is not large, else
// a private buffer of its own length.
#include <atomic>

#include "daemon.h"
#include "inbound_queue.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kLargeMessage = 786432;  // 768 KiB

struct AccumulatorSlot {
  vexaMutex lock;
  vexaBuffer* current = nullptr;
  uint32_t used = 0;
  AccumulatorSlot() { __vexaMutex_Create(&lock); }
};

AccumulatorSlot* slots() {
  static auto* made = new AccumulatorSlot[2];
  return made;
}

vexaBuffer* newAccumulator() {
  vexaPool* pool = accumulatorBufferPool();
  if (pool == nullptr) return nullptr;
  return _vexaBuffer_CreateFromPool(pool, kAccumulatorSize);
}

}  // namespace

vexaStatus allocInboundBuffer(uint32_t length, int slotIndex, vexaBuffer** buffer,
                              uint32_t* offset) {
  if (buffer == nullptr || offset == nullptr || slotIndex < 0 || slotIndex > 1)
    return VEXA_INVALID_ARGUMENT;
  AccumulatorSlot& slot = slots()[slotIndex];
  {
    MutexHold hold(&slot.lock);
    if (slot.current == nullptr) {
      slot.current = newAccumulator();
      slot.used = 0;
    } else if (length > kAccumulatorSize - slot.used && length <= kLargeMessage &&
               slot.used > kLargeMessage) {
      _vexaBuffer_Release(slot.current);
      slot.current = newAccumulator();
      slot.used = 0;
    }
    if (slot.current != nullptr && length <= kAccumulatorSize - slot.used) {
      _vexaBuffer_Retain(slot.current);
      *buffer = slot.current;
      *offset = slot.used;
      slot.used += length;
      return VEXA_SUCCESS;
    }
  }
  *buffer = _vexaBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

AccumulatorSlotUse accumulatorSlotUse(int slotIndex) {
  if (slotIndex < 0 || slotIndex > 1) return {nullptr, 0};
  AccumulatorSlot& slot = slots()[slotIndex];
  MutexHold hold(&slot.lock);
  return {slot.current, slot.used};
}

void releaseAccumulatorSlots() {
  for (int i = 0; i < 2; ++i) {
    AccumulatorSlot& slot = slots()[i];
    MutexHold hold(&slot.lock);
    if (slot.current != nullptr) _vexaBuffer_Release(slot.current);
    slot.current = nullptr;
    slot.used = 0;
  }
}

}  // namespace vexa::qvd
