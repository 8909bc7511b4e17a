// Listeners of transports: the subject rules of each kind of transport,
// registration under the subject in the transport's subject tree, the
// interest that a network transport announces to its daemon, removal, and
// the interest queries.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "event_record.h"
#include "transport_record.h"
#include "transport_session.h"

namespace vexa::transport {
namespace {

// Adds listeners to a transport's subject tree, takes them out again and answers whether a subject
// has one. The plain, vector and polled entry points differ only in the ListenerSpec they build;
// addListener then validates the request and insertListener stores the event under the transport's
// lock. A network transport also tells its daemon: "L" when a subject gains its first listener,
// "C" when a non-inbox subject loses its last. Those messages go out after the lock is released,
// while the reference taken at lookup still keeps the transport alive.
constexpr uint32_t kListenerQueueCapacity = 4;

// An inbox of another party that a network transport announces to its
// daemon: "_INBOX.x.DAEMON...", "_INBOX.x.ROUTED..." or "_INBOX.x.y.ROUTED...".
bool isForeignInbox(const void* subject) {
  // Elements count from 1 with "_INBOX" as the first. A match exempts the name from the own-prefix
  // rule in checkInbox and makes addListener announce it.
  return elementIs(subject, 3, "DAEMON") || elementIs(subject, 3, "ROUTED") ||
         elementIs(subject, 4, "ROUTED");
}

bool beginsWithPrefix(const TransportRecord* transport, const char* subject) {
  // Only the prefix's own length is compared, so whatever follows is free: with the prefix
  // "_INBOX.A." both "_INBOX.A.1" and "_INBOX.A.27" pass.
  return std::strncmp(subject, transport->inboxPrefix, transport->inboxPrefixLength) == 0;
}

// Whether the transport may listen on this subject: 20 when it may not.
vexaStatus checkInbox(const TransportRecord* transport, const unsigned char* subject,
                      const char* text) {
  int32_t elements = _vexaSubject_ElementCount(subject);
  switch (transport->kind) {
    case Kind::kIntraProcess:
      // Exactly two elements: "_INBOX.5" passes, "_INBOX.A.5" does not.
      if (elements != 2) return VEXA_INVALID_SUBJECT;
      break;
    case Kind::kNetwork:
      if (elements < 3) return VEXA_INVALID_SUBJECT;
      // The transport's own inboxes or those of the daemon and routing layers; another transport's
      // ordinary inbox is refused.
      if (!isForeignInbox(subject) && !beginsWithPrefix(transport, text))
        return VEXA_INVALID_SUBJECT;
      break;
    case Kind::kVirtualCircuit:
      if (!beginsWithPrefix(transport, text)) return VEXA_INVALID_SUBJECT;
      break;
  }
  // Placed after the switch so that it binds each kind. The wildcardInboxes flag lifts this rule
  // alone; prefix and element count still apply.
  if (_vexaSubject_HasWildCards(subject) && !transport->wildcardInboxes)
    return VEXA_INVALID_SUBJECT;
  return VEXA_SUCCESS;
}

using EventMaker = vexaEventRecord* (*)(vexaQueue, const void*, const void*, const void*);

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

// Shares the makers' signature but ignores all except the queue, since a polled listener has no
// callback to run.
vexaEventRecord* makePolled(vexaQueue queue, const void*, const void*, const void*) {
  return _vexaEvent_PollCreate(queue);
}

// The callback is stored without its type, so make and callback must be chosen as a pair:
// makePlain with a plain callback, makeVector with a vector one.
struct ListenerSpec {
  vexaQueue queue;
  EventMaker make;
  const void* callback;
  const void* closure;
  const void* group;
  uint32_t pendingCapacity;
};

// Makes the event, stores it under its subject and registers it. `first`
// tells whether it is the only listener under exactly that subject.
vexaStatus insertListener(TransportRecord* transport, const unsigned char* subject,
                          const char* text, const ListenerSpec& spec, vexaEvent* out,
                          bool& first) {
  vexaEventRecord* event = spec.make(spec.queue, spec.callback, spec.closure, spec.group);
  if (event != nullptr) {
    // Filled in before the event is in the tree or has an id, so no other thread can meet it half
    // built.
    event->subject = strdup(text);
    event->pending = _vexaDpq_Create(spec.pendingCapacity);
    event->inbox = isInboxSubject(subject) ? 1 : 0;
    event->transport = idOf(transport);
  }
  // One exit for three possible allocation failures. The event is not registered yet, so dropping
  // its reference is all the cleanup there is.
  if (event == nullptr || event->subject == nullptr || event->pending == nullptr) {
    if (event != nullptr) _vexaObjectId_ReleaseEx(event, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = VEXA_SUCCESS;
  // Insertion and id assignment share one hold of the lock; otherwise vexaTransport_FindInterest
  // could find an event in the tree that has no id yet.
  _vexaObjectId_Lock(transport);
  vexaSublistNode* node = nullptr;
  if (!_vexaSublist_InsertEx(transport->listeners, subject, event, &node)) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  } else if (_vexaObjectId_Set(event, out) != VEXA_SUCCESS) {
    // Without an id the caller could not remove the listener later, so the insertion is undone.
    _vexaSublist_Remove(transport->listeners, subject, event);
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Counted under the same lock, so of two threads adding the same subject at once one sees 1 and
  // the other 2, and only one announces it.
  first = _vexaSublist_NodeCount(node) == 1;
  _vexaObjectId_Unlock(transport);
  if (status != VEXA_SUCCESS) _vexaObjectId_ReleaseEx(event, 0);
  return status;
}

vexaStatus addListener(vexaEvent* out, vexaTransport id, const char* text,
                       const ListenerSpec& spec) {
  if (text == nullptr) return VEXA_INVALID_SUBJECT;
  // Checked before the lookup, while there is no transport reference to give back on failure.
  if (_vexaObjectId_Verify(spec.queue, VEXA_OBJECT_QUEUE) != VEXA_SUCCESS)
    return VEXA_INVALID_QUEUE;
  // From here on the function holds a reference, so later failures go into status and leave
  // through the single release at the end.
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  vexaStatus status = VEXA_SUCCESS;
  // A network transport without a session has no daemon to serve its listeners and is treated as
  // invalid.
  if (transport->kind == Kind::kNetwork && transport->session == nullptr)
    status = VEXA_INVALID_TRANSPORT;
  else if (_vexaSubject_InitFromString(subject, kMaxListenerSubject, text) <= 0)
    status = VEXA_INVALID_SUBJECT;
  else if (isInboxSubject(subject))
    status = checkInbox(transport, subject, text);
  bool first = false;
  if (status == VEXA_SUCCESS) status = insertListener(transport, subject, text, spec, out, first);
  // Own inboxes stay unannounced, foreign ones and ordinary subjects are sent. A second listener
  // on the same subject sends nothing, because the daemon already knows of it.
  if (status == VEXA_SUCCESS && first && transport->kind == Kind::kNetwork &&
      (!isInboxSubject(subject) || isForeignInbox(subject)))
    _vexaTransport_SendInterest(transport, subject, "L");
  release(transport);
  return status;
}

}  // namespace

// Skips the queue check, the inbox rules and the announcement, so the caller must pass a valid
// queue and a transport it already holds a reference to.
vexaStatus addQuietListener(vexaEvent* out, vexaQueue queue, vexaEventCallback callback,
                            TransportRecord* transport, const char* text, const void* closure,
                            uint32_t pendingCapacity) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(subject, kMaxListenerSubject, text) <= 0)
    return VEXA_INVALID_SUBJECT;
  ListenerSpec spec{queue, makePlain, reinterpret_cast<const void*>(callback), closure, nullptr,
                    pendingCapacity};
  // Required by insertListener but dropped here, since no interest message follows.
  bool first = false;
  return insertListener(transport, subject, text, spec, out, first);
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus _vexaTransport_AddListener(vexaEvent* event, vexaQueue queue,
                                      vexaEventCallback callback, vexaTransport transport,
                                      const char* subject, const void* closure) {
  return addListener(event, transport, subject,
                     {queue, makePlain, reinterpret_cast<const void*>(callback), closure, nullptr,
                      kListenerQueueCapacity});
}

vexaStatus _vexaTransport_AddVectorListener(vexaEvent* event, vexaQueue queue,
                                            vexaEventVectorCallback callback,
                                            vexaTransport transport, const char* subject,
                                            const void* closure, const void* group) {
  return addListener(event, transport, subject,
                     {queue, makeVector, reinterpret_cast<const void*>(callback), closure, group,
                      kListenerQueueCapacity});
}

vexaStatus _vexaTransport_AddPolledListener(vexaEvent* event, vexaQueue queue,
                                            vexaTransport transport, const char* subject) {
  // A polled listener passes no callback, closure or group; makePolled reads none of them.
  return addListener(event, transport, subject,
                     {queue, makePolled, nullptr, nullptr, nullptr, kListenerQueueCapacity});
}

vexaStatus _vexaTransport_RemoveListener(vexaTransport id, vexaEventRecord* listener) {
  if (listener == nullptr) return VEXA_INVALID_EVENT;
  // Undelivered messages are released first, so they are let go even when the transport turns out
  // to be gone. The listener's lock is dropped before the transport's is taken, so the two are not
  // nested here.
  _vexaObjectId_Lock(listener);
  while (void* message = _vexaDpq_Pop(listener->pending))
    _vexaMsg_Release(static_cast<vexaMsg>(message));
  _vexaObjectId_Unlock(listener);
  // A transport being destroyed still lets go of its listeners.
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_TRANSPORT;
  auto* transport = static_cast<TransportRecord*>(object);
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  bool cancel = false;
  _vexaObjectId_Lock(transport);
  // The tree is keyed by the binary form, which is rebuilt from the text stored at insertion.
  if (_vexaSubject_InitFromString(subject, kMaxListenerSubject, listener->subject) > 0) {
    int32_t left = 0;
    bool removed = _vexaSublist_RemoveEx(transport->listeners, subject, listener, &left) > 0;
    // Needs an actual removal as well as a zero count, so removing the same listener twice does
    // not cancel the interest twice. With two listeners on "a.b", the first removal leaves 1 and
    // sends nothing.
    cancel = removed && left == 0 && transport->kind == Kind::kNetwork &&
             transport->session != nullptr && !isInboxSubject(subject);
  }
  _vexaObjectId_Unlock(transport);
  if (cancel) _vexaTransport_SendInterest(transport, subject, "C");
  release(transport);
  // Also returned when the listener was no longer in the tree.
  return VEXA_SUCCESS;
}

// Yields 0 for bad input as well as for no listener, so a caller cannot tell the two apart. The
// answer is a snapshot: listeners may come or go once the lock is released.
int vexaTransport_HasInterest(vexaTransport id, const char* text) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (text == nullptr || _vexaSubject_InitFromString(subject, VEXA_SUBJECT_MAX_LENGTH, text) <= 0)
    return 0;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return 0;
  _vexaObjectId_Lock(transport);
  // Looks up by pattern, so a listener on "h.>" counts as interest in "h.1".
  int interest = _vexaSublist_Get(transport->listeners, subject) != nullptr ? 1 : 0;
  _vexaObjectId_Unlock(transport);
  release(transport);
  return interest;
}

int vexaTransport_FindInterest(vexaTransport id, const void* subject, vexaEvent* listener) {
  if (subject == nullptr || listener == nullptr || !_vexaSubject_IsValidSubject(subject)) return 0;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return 0;
  int found = 0;
  _vexaObjectId_Lock(transport);
  // Literal lookup, unlike vexaTransport_HasInterest: with a listener on "h.>" alone, "h.1" finds
  // nothing. When several share the subject, the first in the list is reported, and the output
  // stays untouched if there is none.
  vexaDpa* exact = _vexaSublist_GetLiteral(transport->listeners, subject);
  if (exact != nullptr && exact->count > 0) {
    *listener = _vexaObjectId_GetId(exact->items[0]);
    found = 1;
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
  return found;
}

vexaStatus vexaTransport_DisableMultipleMatch(vexaTransport id) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  // The flag is atomic because delivery reads it without the transport lock, so none is taken
  // here.
  transport->multipleMatchOff = true;
  release(transport);
  return VEXA_SUCCESS;
}

vexaStatus _vexaTransport_SuppressUnhandledAdvisories(vexaTransport id) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  // Set without the lock for the same reason as the multiple-match flag; the reference from lookup
  // keeps the record valid during the write.
  transport->suppressUnhandledAdvisories = true;
  release(transport);
  return VEXA_SUCCESS;
}

}  // extern "C"
