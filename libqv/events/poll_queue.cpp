// Synchronous queues: queues without a dispatcher whose entries (messages
// of polled listeners) are taken by polling. A delivered message is
// detached: the caller owns it and destroys it.
#include "dispatch.h"
#include "event_record.h"
#include "library_internal.h"
#include "queue_record.h"

namespace vexa::queue {
namespace {

// Whether the entry's listener still exists (the lookup keeps no reference).
bool listenerLives(vexaMsg message, vexaEvent& lastListener, bool& lastLived) {
  uint32_t id = 0;
  vexaMsg_GetEvent(message, &id);
  if (id == lastListener) return lastLived;
  lastListener = id;
  void* object = nullptr;
  lastLived = _vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &object, 0, 0) == VEXA_SUCCESS;
  if (lastLived) _vexaObjectId_ReleaseEx(object, 0);
  return lastLived;
}

// Waits for pending entries under the queue's own lock, which it holds on
// return with 0.
vexaStatus awaitPending(QueueRecord* queue, double timeout) {
  RemainingTime remaining(timeout);
  while (queue->pending->count == 0) {
    if (timeout == 0) return VEXA_TIMEOUT;
    std::atomic_ref<int32_t>(queue->waiters).fetch_add(1);
    vexaStatus waited = _vexaObjectId_TimedWait(queue, &queue->condition, remaining.next());
    std::atomic_ref<int32_t>(queue->waiters).fetch_sub(1);
    if (!library::isOpen()) return VEXA_NOT_INITIALIZED;
    if (_vexaObjectId_IsInvalid(queue)) return VEXA_INVALID_QUEUE;
    if (waited == VEXA_TIMEOUT) return VEXA_TIMEOUT;
    remaining.wokeWithNothing();
  }
  return VEXA_SUCCESS;
}

vexaStatus poll(vexaQueue id, vexaMsg* messages, uint32_t capacity, uint32_t* count,
                double timeout) {
  void* object = nullptr;
  if (vexaStatus status = _vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE, &object, 0, 0);
      status != VEXA_SUCCESS)
    return status == VEXA_NOT_FOUND ? vexaStatus{VEXA_INVALID_QUEUE} : status;
  auto* queue = static_cast<QueueRecord*>(object);
  if (!queue->synchronous) {
    release(queue);
    return VEXA_NOT_PERMITTED;
  }
  _vexaObjectId_Lock(queue);
  vexaStatus status = awaitPending(queue, timeout);
  uint32_t delivered = 0;
  if (status == VEXA_SUCCESS) {
    vexaEvent lastListener = 0;
    bool lastLived = false;
    uint32_t present = queue->pending->count;
    for (uint32_t i = 0; i < present && delivered < capacity; ++i) {
      auto* message = static_cast<vexaMsg>(_vexaDpq_Pop(queue->pending));
      if (!listenerLives(message, lastListener, lastLived)) {
        _vexaMsg_Release(message);
        continue;
      }
      _vexaMsg_DisableDestroy(message);
      vexaMsg_Detach(message);
      _vexaMsg_Release(message);  // the queue's reference; the caller keeps the detached one
      messages[delivered++] = message;
    }
  }
  _vexaObjectId_Unlock(queue);
  release(queue);
  if (count != nullptr) *count = delivered;
  return status;
}

}  // namespace
}  // namespace vexa::queue

extern "C" {

vexaStatus _vexaPollQueue_GetOneMessage(vexaQueue queue, vexaMsg* message, double timeout) {
  if (message == nullptr) return VEXA_INVALID_ARGUMENT;
  *message = nullptr;
  return vexa::queue::poll(queue, message, 1, nullptr, timeout);
}

vexaStatus _vexaPollQueue_GetNMessages(vexaQueue queue, vexaMsg* messages, uint32_t capacity,
                                       uint32_t* count, double timeout) {
  if (messages == nullptr || count == nullptr) return VEXA_INVALID_ARGUMENT;
  *count = 0;
  return vexa::queue::poll(queue, messages, capacity, count, timeout);
}

}  // extern "C"
