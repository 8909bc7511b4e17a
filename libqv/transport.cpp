// vexaTransport: the object through which an application sends and on
// whose listeners it receives. This unit holds the transport object, its
// creation (the intra-process transport every library open makes),
// destruction, inboxes and the send family of the intra-process kind.
#include <cstdlib>
#include <cstring>

#include "library_internal.h"
#include "msg_internal.h"
#include "transport_record.h"

namespace vexa::transport {
namespace {

constexpr const char* kInboxPrefix = "_INBOX.";

// Runs as the destroy callback given to _vexaObjectId_CreateInBuffer, so the record goes away
// through its references and not by a direct call. The listener set goes first because its pointer
// lives in the record.
void freeTransport(void* object) {
  auto* transport = static_cast<TransportRecord*>(object);
  _vexaSublist_Destroy(transport->listeners);
  std::free(transport);
}

TransportRecord* newRecord(Kind kind) {
  // Zeroed memory is part of the setup: destroyed, mayPublishQV and multipleMatchOff all start off
  // without being assigned here.
  auto* transport = static_cast<TransportRecord*>(std::calloc(1, sizeof(TransportRecord)));
  if (transport == nullptr) return nullptr;
  if (_vexaObjectId_CreateInBuffer(transport, sizeof *transport, VEXA_OBJECT_TRANSPORT,
                                   freeTransport) != VEXA_SUCCESS) {
    // With no object id made, the record is still plain memory and is freed directly. Once the id
    // exists, failures give up the reference instead, as the listener case below does.
    std::free(transport);
    return nullptr;
  }
  transport->kind = kind;
  // Numbering starts at 1, so the first inbox of the intra-process transport is "_INBOX.1".
  transport->inboxCounter = 1;
  transport->listeners = _vexaSublist_CreatePooled();
  if (transport->listeners == nullptr) {
    _vexaObjectId_ReleaseEx(transport, 0);
    return nullptr;
  }
  return transport;
}

// Compares the whole first element, so "_QV.WARN.X" matches "_QV" but "_QVX.WARN" does not. A
// subject whose first token cannot be read counts as no match.
bool firstElementIs(const void* subject, const char* element) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  return first != nullptr && std::strcmp(first, element) == 0;
}

// Sends on the intra-process transport: its listeners only. A message whose
// envelope carries fields of other layers travels as a copy of its data
// with only its subjects.
vexaStatus sendLocal(TransportRecord* transport, vexaMsg message) {
  const void* subject = nullptr;
  if (vexaStatus status = sendSubjectOf(message, subject); status != VEXA_SUCCESS) return status;
  // Ordinary sends may not use subjects under "_QV" unless the transport is marked for it.
  // Advisories get past this because they go through vexaTransport_Distribute, which does not call
  // sendLocal.
  if (!transport->mayPublishQV && firstElementIs(subject, "_QV")) return VEXA_INVALID_SUBJECT;
  return _vexaTransport_DeliverLocal(_vexaObjectId_GetId(transport), message);
}

}  // namespace

// A record returned from here carries a reference, and the caller must give it back with release()
// on every path. Null covers both an unknown id and a destroyed transport.
TransportRecord* lookup(vexaTransport id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS)
    return nullptr;
  auto* transport = static_cast<TransportRecord*>(object);
  // Destruction sets the flag before it removes the id, so for a while the id still resolves. The
  // reference just taken has to be dropped before refusing.
  if (transport->destroyed) {
    release(transport);
    return nullptr;
  }
  return transport;
}

// The message's own send subject wins; the "sub" field is read only when there is none. A message
// with neither gives VEXA_INVALID_SUBJECT.
vexaStatus sendSubjectOf(vexaMsg message, const void*& subject) {
  subject = _vexaMsg_FindSendSubject(message);
  if (subject != nullptr) return VEXA_SUCCESS;
  const void* field = nullptr;
  if (vexaMsg_GetSubjectEx(message, "sub", &field, 0) == VEXA_SUCCESS) {
    subject = field;
    return VEXA_SUCCESS;
  }
  return VEXA_INVALID_SUBJECT;
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus _vexaTransport_CreateIntraProcess(void) {
  TransportRecord* transport = newRecord(Kind::kIntraProcess);
  if (transport == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  _vexa_strncpy(transport->inboxPrefix, kInboxPrefix, sizeof transport->inboxPrefix);
  transport->inboxPrefixLength = static_cast<uint32_t>(std::strlen(kInboxPrefix));
  // Puts the record under the fixed id VEXA_PROCESS_TRANSPORT, which is how callers reach it,
  // since this function hands back only a status.
  if (_vexaObjectId_SetPrivileged(transport, VEXA_PROCESS_TRANSPORT) != VEXA_SUCCESS) {
    _vexaObjectId_ReleaseEx(transport, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_Destroy(vexaTransport id) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Destroy(%u)", id);
  // The process transport can be destroyed only once the library no longer counts as open.
  if (id == VEXA_PROCESS_TRANSPORT && vexa::library::isOpen()) return VEXA_NOT_PERMITTED;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  _vexaObjectId_Lock(transport);
  // Two threads can both get through lookup() before either sets the flag. Testing again under the
  // lock lets one go on; the other drops its lookup reference and reports an invalid transport.
  if (transport->destroyed) {
    _vexaObjectId_Unlock(transport);
    release(transport);
    return VEXA_INVALID_TRANSPORT;
  }
  transport->destroyed = 1;
  vexaDpa* listeners = _vexaSublist_All(transport->listeners);
  // The listeners are removed after the unlock, and from a copy, so the loop does not walk a list
  // that the removals change.
  vexaDpa* copy = listeners != nullptr ? _vexaDpa_Copy(listeners) : nullptr;
  _vexaObjectId_Unlock(transport);
  if (copy != nullptr) {
    for (int32_t i = 0; i < copy->count; ++i)
      _vexaTransport_RemoveListener(id, static_cast<vexaEventRecord*>(copy->items[i]));
    _vexaDpa_Destroy(copy);
  }
  // The id is taken away before the references are dropped, so no new lookup can find the record.
  // A thread that looked it up earlier keeps it alive until its own release.
  _vexaObjectId_RemoveObject(transport);
  release(transport);  // the registration's
  release(transport);  // the lookup's
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_Send(vexaTransport id, vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Send(%u, %p)", id, static_cast<void*>(message));
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  // Stays the answer for a transport of a kind other than intra-process.
  vexaStatus status = VEXA_INVALID_TRANSPORT;
  if (transport->kind == Kind::kIntraProcess) status = sendLocal(transport, message);
  release(transport);
  return status;
}

// Takes over the caller's reference to the message: it is released on success, on failed delivery
// and on an unknown transport. A caller such as vexaTransport_SendAdvisory must not destroy the
// message afterwards.
vexaStatus vexaTransport_Distribute(vexaTransport id, vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Distribute(%u, %p)", id,
             static_cast<void*>(message));
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) {
    _vexaMsg_Release(message);
    return VEXA_INVALID_TRANSPORT;
  }
  _vexaMsg_CreateLock(message);
  vexaStatus status = VEXA_INVALID_TRANSPORT;
  if (transport->kind == Kind::kIntraProcess) status = _vexaTransport_DeliverLocal(id, message);
  release(transport);
  _vexaMsg_Release(message);
  return status;
}

vexaStatus vexaTransport_CreateInbox(vexaTransport id, char* buffer, uint32_t length) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_CreateInbox(%u, %p, %u)", id,
             static_cast<void*>(buffer), length);
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  // The lock covers reading the counter, formatting the name and advancing the counter, so two
  // threads cannot get the same inbox name.
  _vexaObjectId_Lock(transport);
  char name[256];
  int written = _vexa_snprintf(name, sizeof name, "%s%llu", transport->inboxPrefix,
                               static_cast<unsigned long long>(transport->inboxCounter));
  vexaStatus status = VEXA_INSUFFICIENT_BUFFER;
  // The written count leaves out the terminator, so it must be strictly below length. "_INBOX.1"
  // has 8 characters and needs a length of 9; with 8 the call fails, the counter stays put and the
  // next call tries the same name.
  if (static_cast<uint32_t>(written) < length) {
    std::memcpy(buffer, name, written + 1);
    ++transport->inboxCounter;
    status = VEXA_SUCCESS;
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
  return status;
}

int vexaTransport_HasInterest(vexaTransport id, const char* subject) {
  unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
  // The subject is converted before the lookup, so this early return has no reference to give
  // back. A result of 0 can therefore mean a bad subject or transport as well as no listener.
  if (subject == nullptr || _vexaSubject_InitFromString(binary, VEXA_SUBJECT_MAX_LENGTH, subject) <= 0)
    return 0;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return 0;
  _vexaObjectId_Lock(transport);
  // Only whether something matched is kept, not the list itself, so nothing from the listener set
  // is used after the unlock.
  int interest = _vexaSublist_Get(transport->listeners, binary) != nullptr ? 1 : 0;
  _vexaObjectId_Unlock(transport);
  release(transport);
  return interest;
}

vexaStatus vexaTransport_DisableMultipleMatch(vexaTransport id) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  transport->multipleMatchOff = true;
  release(transport);
  return VEXA_SUCCESS;
}

}  // extern "C"
