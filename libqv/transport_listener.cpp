// Listeners of transports: registration under their subject in the
// transport's subject tree, removal, and local delivery of the
// intra-process transport, where every matching listener receives its own
// shell of the message on its queue.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "event_record.h"
#include "transport_record.h"

namespace vexa::transport {
namespace {

// Plain, vector and polled listeners are added along one path: the subject is encoded and checked,
// a maker builds the event record, and the record enters the transport's listener table and gets
// its id under the transport lock. Delivery copies the matches out under that same lock, with a
// reference on each, then pushes and posts with the lock dropped. Removal empties the listener's
// deque under the listener's own lock and afterwards takes the record out of the table. Here the
// two locks are taken one after the other, not nested.
constexpr uint32_t kListenerQueueCapacity = 4;

bool isInbox(const void* subject) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  return first != nullptr && std::strcmp(first, "_INBOX") == 0;
}

bool isUnhandledWarning(const void* subject) {
  // Both tokens go to strcmp without a null check, so the count is tested first. INFO is left out,
  // so an INFO advisory that nobody listens to is not logged.
  if (_vexaSubject_ElementCount(subject) < 2) return false;
  const char* first = _vexaSubject_GetToken(subject, 1);
  const char* second = _vexaSubject_GetToken(subject, 2);
  return std::strcmp(first, "_QV") == 0 &&
         (std::strcmp(second, "WARN") == 0 || std::strcmp(second, "ERROR") == 0);
}

// "_QV" INFO, WARN or ERROR subjects.
bool isAdvisory(const void* subject) {
  if (_vexaSubject_ElementCount(subject) < 2) return false;
  const char* second = _vexaSubject_GetToken(subject, 2);
  return std::strcmp(_vexaSubject_GetToken(subject, 1), "_QV") == 0 &&
         (std::strcmp(second, "INFO") == 0 || std::strcmp(second, "WARN") == 0 ||
          std::strcmp(second, "ERROR") == 0);
}

// Checks a listener's subject for this transport: 20 when it may not
// listen there.
vexaStatus checkSubject(const TransportRecord* transport, const unsigned char* subject) {
  if (!isInbox(subject)) return VEXA_SUCCESS;
  if (_vexaSubject_HasWildCards(subject) && !transport->wildcardInboxes) return VEXA_INVALID_SUBJECT;
  // On an intra-process transport an inbox subject has exactly two elements: _INBOX plus one more
  // passes, while _INBOX alone or with two more is refused.
  if (transport->kind == Kind::kIntraProcess && _vexaSubject_ElementCount(subject) != 2)
    return VEXA_INVALID_SUBJECT;
  return VEXA_SUCCESS;
}

// The caller supplies the maker, the one step that differs between kinds. Once the lookup succeeds
// a transport reference is held, and each later exit gives it back. The out parameter is written
// only on success.
vexaStatus addListener(vexaEvent* out, vexaQueue queue, vexaTransport id, const char* subject,
                       vexaEventRecord* (*make)(vexaQueue, const void*, const void*, const void*),
                       const void* callback, const void* closure, const void* group) {
  if (subject == nullptr) return VEXA_INVALID_SUBJECT;
  if (_vexaObjectId_Verify(queue, VEXA_OBJECT_QUEUE) != VEXA_SUCCESS) return VEXA_INVALID_QUEUE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
  vexaStatus status = VEXA_SUCCESS;
  if (_vexaSubject_InitFromString(binary, kMaxListenerSubject, subject) <= 0)
    status = VEXA_INVALID_SUBJECT;
  if (status == VEXA_SUCCESS) status = checkSubject(transport, binary);
  if (status != VEXA_SUCCESS) {
    release(transport);
    return status;
  }
  // The record is built and filled before the transport lock is taken, since a delivery can find
  // it as soon as it is in the table and the lock is free.
  vexaEventRecord* event = make(queue, callback, closure, group);
  if (event != nullptr) {
    // The record keeps its own copy of the text, which RemoveListener encodes again to find the
    // table entry.
    event->subject = strdup(subject);
    event->pending = _vexaDpq_Create(kListenerQueueCapacity);
    event->inbox = isInbox(binary) ? 1 : 0;
    event->transport = id;
  }
  if (event == nullptr || event->subject == nullptr || event->pending == nullptr) {
    if (event != nullptr) _vexaObjectId_ReleaseEx(event, 0);
    release(transport);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  _vexaObjectId_Lock(transport);
  vexaEvent registered = 0;
  // Insert and id assignment share one lock hold. If no id can be had, the entry is taken out
  // again before a delivery waiting for the lock can match it.
  if (!_vexaSublist_Insert(transport->listeners, binary, event)) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  } else if (_vexaObjectId_Set(event, &registered) != VEXA_SUCCESS) {
    _vexaSublist_Remove(transport->listeners, binary, event);
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
  if (status != VEXA_SUCCESS) {
    _vexaObjectId_ReleaseEx(event, 0);
    return status;
  }
  *out = registered;
  return VEXA_SUCCESS;
}

vexaEventRecord* makePlain(vexaQueue queue, const void* callback, const void* closure,
                           const void*) {
  return _vexaEvent_CreateEx(VEXA_LISTEN_EVENT, queue, const_cast<void*>(callback), closure,
                             VEXA_LISTENER_PLAIN, nullptr);
}

vexaEventRecord* makeVector(vexaQueue queue, const void* callback, const void* closure,
                            const void* group) {
  return _vexaEvent_CreateEx(VEXA_LISTEN_EVENT, queue, const_cast<void*>(callback), closure,
                             VEXA_LISTENER_VECTOR, group);
}

vexaEventRecord* makePolled(vexaQueue queue, const void*, const void*, const void*) {
  return _vexaEvent_PollCreate(queue);
}

// Pushes a shell of the message on the listener's own deque and posts it.
void deliverTo(vexaEventRecord* listener, vexaMsg message) {
  vexaMsg shell = nullptr;
  // A failed copy skips this listener only; the caller gets no status and goes on with the next
  // one.
  if (_vexaMsg_CopyShell(&shell, message) != VEXA_SUCCESS) return;
  _vexaObjectId_Lock(listener);
  // The validity test and the push share one hold of the listener's lock. A shell that was not
  // pushed still belongs to this function and is released below.
  bool pushed = !_vexaObjectId_IsInvalid(listener) && _vexaDpq_Push(listener->pending, shell);
  _vexaObjectId_Unlock(listener);
  if (!pushed) {
    _vexaMsg_Release(shell);
    return;
  }
  _vexaEvent_Post(listener);
}

void logUnhandled(vexaMsg message) {
  const char* text = nullptr;
  vexaMsg_MarkReferences(message);
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) == VEXA_SUCCESS &&
      vexaMsg_ConvertToString(envelope, &text) == VEXA_SUCCESS)
    _vexa_derror("NOX/Velorin Error Not Handled by Process:\n%s", text);
  // Destroyed only after the log line has used the text made from it. A failed conversion also
  // leaves an envelope to destroy, hence the null test instead of the status.
  if (envelope != nullptr) vexaMsg_Destroy(envelope);
  vexaMsg_ClearReferences(message);
}

}  // namespace
}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus _vexaTransport_AddListener(vexaEvent* event, vexaQueue queue,
                                      vexaEventCallback callback, vexaTransport transport,
                                      const char* subject, const void* closure) {
  return addListener(event, queue, transport, subject, makePlain,
                     reinterpret_cast<const void*>(callback), closure, nullptr);
}

vexaStatus _vexaTransport_AddVectorListener(vexaEvent* event, vexaQueue queue,
                                            vexaEventVectorCallback callback,
                                            vexaTransport transport, const char* subject,
                                            const void* closure, const void* group) {
  return addListener(event, queue, transport, subject, makeVector,
                     reinterpret_cast<const void*>(callback), closure, group);
}

vexaStatus _vexaTransport_AddPolledListener(vexaEvent* event, vexaQueue queue,
                                            vexaTransport transport, const char* subject) {
  return addListener(event, queue, transport, subject, makePolled, nullptr, nullptr, nullptr);
}

vexaStatus _vexaTransport_RemoveListener(vexaTransport id, vexaEventRecord* listener) {
  if (listener == nullptr) return VEXA_INVALID_EVENT;
  _vexaObjectId_Lock(listener);
  // Undelivered shells are released first, so this happens even when the transport can no longer
  // be found and the call returns VEXA_INVALID_TRANSPORT. The listener record itself is not
  // released here.
  while (void* message = _vexaDpq_Pop(listener->pending))
    _vexaMsg_Release(static_cast<vexaMsg>(message));
  _vexaObjectId_Unlock(listener);
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_TRANSPORT;
  auto* transport = static_cast<TransportRecord*>(object);
  unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
  _vexaObjectId_Lock(transport);
  // The same encoding and length limit as at registration give the key under which the record was
  // inserted.
  if (_vexaSubject_InitFromString(binary, kMaxListenerSubject, listener->subject) > 0)
    _vexaSublist_Remove(transport->listeners, binary, listener);
  _vexaObjectId_Unlock(transport);
  release(transport);
  return VEXA_SUCCESS;
}

// Success does not mean that anyone got the message: no match, or a shell that could not be made,
// also ends in VEXA_SUCCESS.
vexaStatus _vexaTransport_DeliverLocal(vexaTransport id, vexaMsg message) {
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  const void* subject = nullptr;
  if (vexaStatus status = sendSubjectOf(message, subject); status != VEXA_SUCCESS) return status;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  std::vector<vexaEventRecord*> listeners;
  _vexaObjectId_Lock(transport);
  vexaDpa* matched = isInbox(subject) ? _vexaSublist_GetLiteral(transport->listeners, subject)
                                      : _vexaSublist_Get(transport->listeners, subject);
  if (matched != nullptr) {
    for (int32_t i = 0; i < matched->count; ++i) {
      auto* listener = static_cast<vexaEventRecord*>(matched->items[i]);
      // The reference is taken while the transport lock still holds the table steady, so a
      // listener removed after the unlock stays usable until its ReleaseEx below. With three
      // matches, three references are taken and three given back.
      _vexaObjectId_Retain(listener);
      listeners.push_back(listener);
    }
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
  if (isAdvisory(subject)) VEXA_TRACE_MESSAGE(VEXA_TRACE_ADV, message, "Internally generated advisory");
  if (listeners.empty()) {
    if (isUnhandledWarning(subject)) logUnhandled(message);
    return VEXA_SUCCESS;
  }
  for (vexaEventRecord* listener : listeners) {
    deliverTo(listener, message);
    _vexaObjectId_ReleaseEx(listener, 0);
  }
  return VEXA_SUCCESS;
}

// The answer depends on the transport lookup alone; the message is not looked at.
int _vexaTransport_FilterDelivery(vexaTransport id, vexaMsg) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return 0;
  release(transport);
  return 1;
}

// Messages are kept in order: with count 3, kept receives the same three pointers and keptCount
// becomes 3. The kept array needs room for count entries. When the lookup fails, both outputs are
// left untouched.
vexaStatus _vexaTransport_FilterDeliveryVector(vexaTransport id, vexaMsg* messages,
                                               uint32_t count, vexaMsg* kept,
                                               uint32_t* keptCount) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  for (uint32_t i = 0; i < count; ++i) kept[i] = messages[i];
  *keptCount = count;
  release(transport);
  return VEXA_SUCCESS;
}

}  // extern "C"
