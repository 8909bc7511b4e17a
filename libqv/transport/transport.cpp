// vexaTransport: the object through which an application sends and on
// whose listeners it receives. This unit holds the transport object: its
// creation (the intra-process transport every library open makes, and
// network transports through a daemon), its destruction and its inboxes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "derror.h"
#include "event_record.h"
#include "library_internal.h"
#include "msg_internal.h"
#include "transport_direct.h"
#include "transport_record.h"
#include "transport_session.h"
#include "util/alloc_guard.h"

namespace vexa::transport {
namespace {

// The inbox counter is appended directly, so the first inbox of the intra-process transport is
// "_INBOX.1".
constexpr const char* kInboxPrefix = "_INBOX.";

// The cleanup registered with the object id, run through the release of references. It also
// receives transports whose creation stopped halfway, so members may still be null here.
void freeTransport(void* object) {
  auto* transport = static_cast<TransportRecord*>(object);
  if (transport->circuit != nullptr) freeCircuit(transport);
  direct::end(transport->directChannel, false);
  _vexaTransport_DestroySession(transport->session);
  transport->session = nullptr;
  // vexaTransport_Destroy has already done this for a transport that was destroyed normally. The
  // call here serves those that never got that far, such as after a failed creation.
  destroyHookLists(transport);
  _vexaSublist_Destroy(transport->listeners);
  _vexaDpa_Destroy(transport->requestQueues);
  _vexaU32Hash_Destroy(transport->requestsInUse);
  std::free(transport);
}

}  // namespace

// Returns a transport with one reference and no id yet, or null when memory runs out. The zeroed
// allocation gives the members not set below their starting values.
TransportRecord* newTransport(Kind kind) {
  auto* transport = static_cast<TransportRecord*>(std::calloc(1, sizeof(TransportRecord)));
  if (transport == nullptr) return nullptr;
  if (_vexaObjectId_CreateInBuffer(transport, sizeof *transport, VEXA_OBJECT_TRANSPORT,
                                   freeTransport) != VEXA_SUCCESS) {
    // Nothing is registered yet, so the plain allocation is freed. After this point a failure has
    // to go through a release, which runs freeTransport.
    std::free(transport);
    return nullptr;
  }
  transport->kind = kind;
  transport->inboxCounter = 1;
  transport->lossesInRow = 1;
  transport->listeners = _vexaSublist_CreatePooled();
  transport->requestQueues = _vexaDpa_Create(kRequestQueuesKept);
  transport->requestsInUse = _vexaU32Hash_Create(4);
  // The three containers are checked together, since freeTransport disposes of whichever of them
  // were made.
  if (transport->listeners == nullptr || transport->requestQueues == nullptr ||
      transport->requestsInUse == nullptr) {
    _vexaObjectId_ReleaseEx(transport, 0);
    return nullptr;
  }
  return transport;
}

void setInboxPrefix(TransportRecord* transport, const char* prefix) {
  _vexa_strncpy(transport->inboxPrefix, prefix, sizeof transport->inboxPrefix);
  // Measured on the stored text rather than the argument, so the length agrees with the buffer
  // even if the prefix did not fit.
  transport->inboxPrefixLength = static_cast<uint32_t>(std::strlen(transport->inboxPrefix));
}

namespace {

// Destroys the private request queues in use, so that pending requests
// end with "invalid transport", and those kept for reuse. Without memory
// for the list of those in use, their requests end at their time limits
// and give their queues back to a transport that is gone, which destroys
// them.
void destroyRequestQueues(TransportRecord* transport) {
  vexaQueue kept[kRequestQueuesKept];
  int32_t keptCount = 0;
  std::vector<vexaQueue> inUse;
  _vexaObjectId_Lock(transport);
  // Growing the list can throw. The guard keeps that inside, so the kept queues are still
  // collected and the lock is still released.
  guardOrLog("listing the request queues of a transport", [&] {
    vexaU32HashIterator iterator;
    _vexaU32Hash_IteratorInit(transport->requestsInUse, &iterator);
    uint32_t key = 0;
    void* value = nullptr;
    while (_vexaU32Hash_Next(&iterator, &key, &value)) inUse.push_back(key);
  });
  for (int32_t i = 0; i < transport->requestQueues->count && keptCount < kRequestQueuesKept; ++i)
    kept[keptCount++] =
        static_cast<vexaQueue>(reinterpret_cast<uintptr_t>(transport->requestQueues->items[i]));
  // Emptied under the same lock as the copying, so that no later request picks up a queue that is
  // about to be destroyed.
  transport->requestQueues->count = 0;
  _vexaObjectId_Unlock(transport);
  for (vexaQueue queue : inUse) vexaQueue_DestroyEx(queue, nullptr, nullptr);
  for (int32_t i = 0; i < keptCount; ++i) vexaQueue_DestroyEx(kept[i], nullptr, nullptr);
}

void removeAllListeners(TransportRecord* transport) {
  _vexaObjectId_Lock(transport);
  vexaDpa* all = _vexaSublist_All(transport->listeners);
  // Removing a listener changes the list being walked, so the loop below goes through a copy, with
  // the transport lock released.
  vexaDpa* copy = all != nullptr ? _vexaDpa_Copy(all) : nullptr;
  _vexaObjectId_Unlock(transport);
  if (copy == nullptr) return;
  for (int32_t i = 0; i < copy->count; ++i)
    _vexaTransport_RemoveListener(idOf(transport), static_cast<vexaEventRecord*>(copy->items[i]));
  _vexaDpa_Destroy(copy);
}

}  // namespace

// On success the caller holds a reference and must release it. A transport being destroyed keeps
// its id until late in vexaTransport_Destroy, so the flag is what turns callers away in the
// meantime.
TransportRecord* lookup(vexaTransport id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS) return nullptr;
  auto* transport = static_cast<TransportRecord*>(object);
  if (transport->destroyed) {
    release(transport);
    return nullptr;
  }
  return transport;
}

// Separates a message with no "sub" field (VEXA_NOT_FOUND) from one whose "sub" cannot serve as a
// send subject (VEXA_INVALID_SUBJECT). On either failure the subject is null.
vexaStatus sendSubjectOf(vexaMsg message, const void*& subject) {
  subject = _vexaMsg_FindSendSubject(message);
  if (subject != nullptr) return VEXA_SUCCESS;
  vexaMsgField field;
  if (vexaMsg_GetFieldEx(message, "sub", &field, 0) == VEXA_NOT_FOUND) return VEXA_NOT_FOUND;
  return VEXA_INVALID_SUBJECT;
}

// The buffer must hold 256 bytes. The number is used up on each call, and the lock keeps two
// threads from getting the same name.
void nextInboxName(TransportRecord* transport, char* name) {
  _vexaObjectId_Lock(transport);
  _vexa_snprintf(name, 256, "%s%llu", transport->inboxPrefix,
                 static_cast<unsigned long long>(transport->inboxCounter++));
  _vexaObjectId_Unlock(transport);
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus _vexaTransport_CreateIntraProcess(void) {
  TransportRecord* transport = newTransport(Kind::kIntraProcess);
  if (transport == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Set without the lock, because no other thread can find the transport until it gets its id
  // below.
  setInboxPrefix(transport, kInboxPrefix);
  if (_vexaObjectId_SetPrivileged(transport, VEXA_PROCESS_TRANSPORT) != VEXA_SUCCESS) {
    release(transport);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // The creation reference is not released: it now belongs to the registration, and
  // vexaTransport_Destroy gives it back.
  return VEXA_SUCCESS;
}

// Takes over the caller's reference whatever the outcome: a failure releases it, success leaves it
// with the registration. The output is written only on success.
vexaStatus vexaTransport_CreateNetwork(vexaTransportRecord* transport, vexaTransport* out,
                                       const char* service, const char* network,
                                       const char* daemon) {
  if (transport == nullptr) return VEXA_INVALID_ARGUMENT;
  if (out == nullptr) {
    release(transport);
    return VEXA_INVALID_ARGUMENT;
  }
  transport->kind = Kind::kNetwork;
  // The id comes first: the link's callbacks name the transport by it.
  vexaTransport id = 0;
  if (_vexaObjectId_Set(transport, &id) != VEXA_SUCCESS) {
    release(transport);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaStatus status = _vexaTransport_CreateSession(transport, service, network, daemon);
      status != VEXA_SUCCESS) {
    // The id is already public, so it is withdrawn before the reference goes.
    _vexaObjectId_RemoveObject(transport);
    release(transport);
    return status;
  }
  // Needs the session's name, hence its place after the session is created. For a session named
  // C0A80001.ABC the prefix is "_INBOX.C0A80001.ABC." and the first inbox ends in "ABC.1".
  char prefix[kMaxInboxPrefix + 1];
  _vexa_snprintf(prefix, sizeof prefix, "%s.%s.", "_INBOX", session::name(transport->session));
  // Unlike in the intra-process case, other threads can already reach this transport by its id.
  _vexaObjectId_Lock(transport);
  setInboxPrefix(transport, prefix);
  _vexaObjectId_Unlock(transport);
  *out = id;
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_Create(vexaTransport* out, const char* service, const char* network,
                                const char* daemon) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Create(%p, \"%s\", \"%s\", \"%s\")",
             static_cast<void*>(out), vexa::log::Escaped(VEXA_TRACE_TEXT(service)).c_str(),
             vexa::log::Escaped(VEXA_TRACE_TEXT(network)).c_str(),
             vexa::log::Escaped(VEXA_TRACE_TEXT(daemon)).c_str());
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = newTransport(Kind::kNetwork);
  if (transport == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // No cleanup is needed here on failure, since the call releases the transport itself.
  return vexaTransport_CreateNetwork(transport, out, service, network, daemon);
}

vexaStatus _vexaTransport_CreateInternal(vexaTransport* out, const char* service,
                                         const char* network, const char* daemon) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = newTransport(Kind::kNetwork);
  if (transport == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // Has to be set before the call below, which creates the session.
  transport->inProcess = true;
  vexa_DisableQVDMReadyCheck();
  // The status is held back so that the ready check is enabled again on failure as well as on
  // success.
  vexaStatus status = vexaTransport_CreateNetwork(transport, out, service, network, daemon);
  vexa_EnableQVDMReadyCheck();
  return status;
}

// Works in stages: refuse new users, close the connection, dispose of queues and listeners,
// withdraw the id, then drop the references. The lock is held only around the flag and the hooks,
// not while the other parts are taken down.
vexaStatus vexaTransport_Destroy(vexaTransport id) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Destroy(%u)", id);
  // The intra-process transport lasts as long as the library is open and can be destroyed only
  // after that.
  if (id == VEXA_PROCESS_TRANSPORT && vexa::library::isOpen()) return VEXA_NOT_PERMITTED;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  _vexaObjectId_Lock(transport);
  // Two threads can both pass the lookup before either sets the flag. Checking again under the
  // lock lets one proceed and gives the other an invalid transport.
  if (transport->destroyed) {
    _vexaObjectId_Unlock(transport);
    release(transport);
    return VEXA_INVALID_TRANSPORT;
  }
  // Set before the hooks run, so lookups already fail while they do.
  transport->destroyed = 1;
  runHooks(transport, HookKind::kBeforeDestroy, nullptr);
  _vexaObjectId_Unlock(transport);
  if (transport->kind == Kind::kNetwork) _vexaTransport_CloseSession(transport->session);
  if (transport->kind == Kind::kVirtualCircuit) circuitDisconnect(transport);
  // Taken out of the record and kept in a local, because the channel is ended after the releases
  // below, when the record may be gone.
  vexaPtpChannel* channel = direct::detach(transport);
  destroyRequestQueues(transport);
  removeAllListeners(transport);
  _vexaObjectId_RemoveObject(transport);
  _vexaObjectId_Lock(transport);
  runHooks(transport, HookKind::kAfterDestroy, nullptr);
  // Hooks destroyed from now on find no transport to leave.
  destroyHookLists(transport);
  _vexaObjectId_Unlock(transport);
  release(transport);  // the registration's
  release(transport);  // the lookup's
  // Last, with no lock held: the peers take what is still queued for them.
  direct::end(channel, true);
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_CreateInbox(vexaTransport id, char* buffer, uint32_t length) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_CreateInbox(%u, %p, %u)", id,
             static_cast<void*>(buffer), length);
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  _vexaObjectId_Lock(transport);
  char name[256];
  // The counter is read here without being advanced, so a call with too small a buffer uses up no
  // number.
  int written = _vexa_snprintf(name, sizeof name, "%s%llu", transport->inboxPrefix,
                               static_cast<unsigned long long>(transport->inboxCounter));
  vexaStatus status = VEXA_INSUFFICIENT_BUFFER;
  // Strictly less, to leave room for the terminating null: "_INBOX.1" has 8 characters and needs a
  // length of at least 9.
  if (written >= 0 && static_cast<uint32_t>(written) < length) {
    std::memcpy(buffer, name, static_cast<size_t>(written) + 1);
    ++transport->inboxCounter;
    status = VEXA_SUCCESS;
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
  return status;
}

}  // extern "C"
