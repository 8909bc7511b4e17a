// Request and reply: a request goes out with a fresh inbox of the
// transport as its reply subject, and the caller dispatches a private
// queue, on which only that inbox's listener lives, until the first reply
// is in or the time is up. Up to four private queues are kept for reuse.
#include <chrono>
#include <cstdint>

#include "msg_internal.h"
#include "transport_record.h"

namespace vexa::transport {
namespace {

constexpr uint32_t kReplyQueueCapacity = 1;

struct ReplySlot {
  vexaMsg reply = nullptr;
};

void* asItem(vexaQueue queue) { return reinterpret_cast<void*>(static_cast<uintptr_t>(queue)); }
vexaQueue asQueue(void* item) { return static_cast<vexaQueue>(reinterpret_cast<uintptr_t>(item)); }

// Keeps the first reply; it is the caller's from now on.
void onRequestReply(vexaEvent, vexaMsg message, void* closure) {
  auto* slot = static_cast<ReplySlot*>(closure);
  if (slot->reply != nullptr) return;
  if (vexaMsg_Detach(message) == VEXA_SUCCESS) slot->reply = message;
}

vexaStatus takeQueue(TransportRecord* transport, vexaQueue* queue) {
  _vexaObjectId_Lock(transport);
  vexaDpa* kept = transport->requestQueues;
  *queue = kept->count > 0 ? asQueue(kept->items[--kept->count]) : 0;
  _vexaObjectId_Unlock(transport);
  if (*queue != 0) return VEXA_SUCCESS;
  return vexaQueue_Create(queue) == VEXA_SUCCESS ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

// Gives the queue back to the pool, or destroys it when the transport is
// gone or the pool is full.
void returnQueue(TransportRecord* transport, vexaQueue queue) {
  _vexaObjectId_Lock(transport);
  _vexaU32Hash_Remove(transport->requestsInUse, queue, nullptr);
  bool keep = !transport->destroyed && transport->requestQueues->count < kRequestQueuesKept &&
              _vexaObjectId_Verify(queue, VEXA_OBJECT_QUEUE) == VEXA_SUCCESS &&
              _vexaDpa_Add(transport->requestQueues, asItem(queue));
  _vexaObjectId_Unlock(transport);
  if (!keep) vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// Dispatches the queue until the reply is in: 50 when the time ran out,
// 2 when the queue was destroyed with the transport.
vexaStatus awaitReply(vexaQueue queue, const ReplySlot& slot, double timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
  while (slot.reply == nullptr) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return VEXA_TIMEOUT;
    vexaStatus status = vexaQueue_TimedDispatch(queue, left);
    if (status == VEXA_TIMEOUT) return slot.reply != nullptr ? VEXA_SUCCESS : VEXA_TIMEOUT;
    if (status != VEXA_SUCCESS) return VEXA_INVALID_TRANSPORT;
  }
  return VEXA_SUCCESS;
}

vexaStatus request(TransportRecord* transport, vexaMsg message, vexaMsg* reply, double timeout) {
  vexaQueue queue = 0;
  if (vexaStatus status = takeQueue(transport, &queue); status != VEXA_SUCCESS) return status;
  char inbox[256];
  nextInboxName(transport, inbox);
  ReplySlot slot;
  vexaEvent listener = 0;
  vexaStatus status = addQuietListener(&listener, queue, onRequestReply, transport, inbox, &slot,
                                       kReplyQueueCapacity);
  if (status == VEXA_SUCCESS) {
    _vexaObjectId_Lock(transport);
    _vexaU32Hash_Set(transport->requestsInUse, queue, transport);
    _vexaObjectId_Unlock(transport);
    status = vexaMsg_SetReplySubject(message, inbox);
    if (status == VEXA_SUCCESS) status = vexaTransport_Send(idOf(transport), message);
    if (status == VEXA_SUCCESS) status = awaitReply(queue, slot, timeout);
    vexaEvent_DestroyEx(listener, nullptr);
  }
  returnQueue(transport, queue);
  if (status == VEXA_SUCCESS) {
    *reply = slot.reply;
  } else if (slot.reply != nullptr) {
    vexaMsg_Destroy(slot.reply);
  }
  return status;
}

}  // namespace
}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus vexaTransport_SendRequest(vexaTransport id, vexaMsg message, vexaMsg* reply,
                                     double timeout) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_SendRequest(%u, %p, %p, %f)", id,
             static_cast<void*>(message), static_cast<void*>(reply), timeout);
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  if (reply == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaStatus status = request(transport, message, reply, timeout);
  release(transport);
  return status;
}

}  // extern "C"
