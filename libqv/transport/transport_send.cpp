// The send family of transports: every outbound message is prepared (its
// send subject checked, fields of other layers stripped), passed through
// the send hooks and routed by the transport's kind: to this process's
// listeners, to the daemon link, or wrapped as circuit data.
#include <vector>

#include "msg_internal.h"
#include "transport_direct.h"
#include "transport_record.h"
#include "transport_session.h"
#include "util/alloc_guard.h"

namespace vexa::transport {
namespace {

// A copy of the message's data with only its send and reply subjects.
// The routed and own-advisory marks go with it: inside a daemon they
// tell its delivery and its routers what the message is.
vexaStatus strippedCopy(vexaMsg message, vexaMsg* copy) {
  if (vexaStatus status = vexaMsg_CreateCopy(message, copy); status != VEXA_SUCCESS) return status;
  (*copy)->routing.routed = message->routing.routed;
  (*copy)->routing.ownAdvisory = message->routing.ownAdvisory;
  const char* subject = nullptr;
  const char* reply = nullptr;
  vexaStatus status = vexaMsg_GetSendSubject(message, &subject);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(*copy, subject);
  if (status == VEXA_SUCCESS && vexaMsg_GetReplySubject(message, &reply) == VEXA_SUCCESS)
    status = vexaMsg_SetReplySubject(*copy, reply);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(*copy);
    *copy = nullptr;
  }
  return status;
}

// Checks the send subject and gives the message to send, with a
// reference of its own.
vexaStatus prepareOutbound(const TransportRecord* transport, vexaMsg message, vexaMsg* prepared) {
  const void* subject = nullptr;
  if (vexaStatus status = sendSubjectOf(message, subject); status != VEXA_SUCCESS) return status;
  if (!transport->mayPublishQV && firstElementIs(subject, "_QV")) return VEXA_INVALID_SUBJECT;
  if (_vexaMsg_EnvelopeCheck(message)) return strippedCopy(message, prepared);
  _vexaMsg_Retain(message);
  *prepared = message;
  return VEXA_SUCCESS;
}

// Preparation and the send hooks; on success *prepared holds a reference.
vexaStatus sendOne(TransportRecord* transport, vexaMsg message, vexaMsg* prepared) {
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  if (vexaStatus status = prepareOutbound(transport, message, prepared); status != VEXA_SUCCESS)
    return status;
  _vexaObjectId_Lock(transport);
  vexaStatus status = runHooks(transport, HookKind::kSend, prepared);
  _vexaObjectId_Unlock(transport);
  if (status != VEXA_SUCCESS) {
    if (*prepared != nullptr) _vexaMsg_Release(*prepared);
    *prepared = nullptr;
  }
  return status;
}

// A network transport's message: straight to the owner of a direct-channel
// inbox over the channel, everything else over the daemon link.
vexaStatus sendNetwork(TransportRecord* transport, vexaMsg message) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (vexaPtpChannel* channel = direct::channelFor(transport, message, &address, &port))
    return direct::send(channel, message, address, port);
  return _vexaTransport_SendToDaemon(transport, message);
}

vexaStatus route(TransportRecord* transport, vexaMsg message) {
  switch (transport->kind) {
    case Kind::kIntraProcess:
      return deliverToListeners(transport, message, true);
    case Kind::kNetwork:
      return sendNetwork(transport, message);
    case Kind::kVirtualCircuit:
      return circuitSend(transport, message);
  }
  return VEXA_INVALID_TRANSPORT;
}

// The messages of one vexaTransport_Sendv call that go as one batch on a
// daemon link, released in any case.
struct Collected {
  std::vector<vexaMsg> messages;
  ~Collected() {
    for (vexaMsg message : messages) _vexaMsg_Release(message);
  }
};

// Routes one prepared message of a Sendv call on `target` (the transport,
// or a circuit's parent): intra-process and direct-channel messages go at
// once, the other network messages are collected.
vexaStatus routeInBatch(TransportRecord* target, vexaMsg message, Collected& collected) {
  uint32_t address = 0;
  uint16_t port = 0;
  vexaPtpChannel* channel = direct::channelFor(target, message, &address, &port);
  if (target->kind == Kind::kNetwork && channel == nullptr) {
    vexaStatus status = guardAllocation([&] { collected.messages.push_back(message); });
    if (status != VEXA_SUCCESS) _vexaMsg_Release(message);
    return status;
  }
  vexaStatus status =
      channel != nullptr ? direct::send(channel, message, address, port) : route(target, message);
  _vexaMsg_Release(message);
  return status;
}

vexaStatus sendEach(TransportRecord* transport, TransportRecord* target, vexaMsg* messages,
                    uint32_t count, Collected& collected) {
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsg prepared = nullptr;
    if (vexaStatus status = sendOne(transport, messages[i], &prepared); status != VEXA_SUCCESS)
      return status;
    if (transport->destroyed) {
      _vexaMsg_Release(prepared);
      continue;
    }
    if (transport != target) {
      // Circuit data travels as a message of the parent transport.
      vexaMsg wrapped = nullptr;
      vexaStatus status = circuitWrap(transport, prepared, &wrapped);
      _vexaMsg_Release(prepared);
      if (status != VEXA_SUCCESS) return status;
      status = sendOne(target, wrapped, &prepared);
      _vexaMsg_Release(wrapped);
      if (status != VEXA_SUCCESS) return status;
    }
    if (vexaStatus status = routeInBatch(target, prepared, collected); status != VEXA_SUCCESS)
      return status;
  }
  return VEXA_SUCCESS;
}

}  // namespace
}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus vexaTransport_Send(vexaTransport id, vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Send(%u, %p)", id, static_cast<void*>(message));
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaMsg prepared = nullptr;
  vexaStatus status = sendOne(transport, message, &prepared);
  if (status == VEXA_SUCCESS) {
    // A transport destroyed while its hooks ran takes the message silently.
    if (!transport->destroyed) status = route(transport, prepared);
    _vexaMsg_Release(prepared);
  }
  release(transport);
  return status;
}

vexaStatus vexaTransport_Sendv(vexaTransport id, vexaMsg messages[], uint32_t count) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Sendv(%u, %p, %u)", id, static_cast<void*>(messages),
             count);
  if (messages == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  TransportRecord* target = transport;
  if (transport->kind == Kind::kVirtualCircuit) {
    target = lookup(circuitParent(transport));
    if (target == nullptr) {
      release(transport);
      return VEXA_INVALID_TRANSPORT;
    }
  }
  vexaStatus status;
  {
    Collected collected;
    status = sendEach(transport, target, messages, count, collected);
    if (status == VEXA_SUCCESS && !collected.messages.empty())
      status = _vexaTransport_SendVectorToDaemon(target, collected.messages.data(),
                                                 static_cast<uint32_t>(collected.messages.size()));
  }
  if (target != transport) release(target);
  release(transport);
  return status;
}

vexaStatus vexaTransport_SendReply(vexaTransport id, vexaMsg reply, vexaMsg request) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_SendReply(%u, %p, %p)", id, static_cast<void*>(reply),
             static_cast<void*>(request));
  if (reply == nullptr || request == nullptr) return VEXA_INVALID_MESSAGE;
  if (_vexaObjectId_Verify(id, VEXA_OBJECT_TRANSPORT) != VEXA_SUCCESS)
    return VEXA_INVALID_TRANSPORT;
  const char* inbox = nullptr;
  if (vexaMsg_GetReplySubject(request, &inbox) == VEXA_SUCCESS && inbox != nullptr) {
    if (vexaStatus status = vexaMsg_SetSendSubject(reply, inbox); status != VEXA_SUCCESS)
      return status;
  }
  return vexaTransport_Send(id, reply);
}

vexaStatus vexaTransport_Distribute(vexaTransport id, vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Distribute(%u, %p)", id, static_cast<void*>(message));
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) {
    _vexaMsg_Release(message);
    return VEXA_INVALID_TRANSPORT;
  }
  _vexaMsg_CreateLock(message);
  vexaStatus status = VEXA_INVALID_TRANSPORT;
  switch (transport->kind) {
    case Kind::kIntraProcess:
      status = deliverToListeners(transport, message, true);
      _vexaMsg_Release(message);
      break;
    case Kind::kNetwork:
      status = _vexaTransport_DeliverFromDaemon(nullptr, &message, 1, id);
      break;
    case Kind::kVirtualCircuit:
      status = deliverToListeners(transport, message, false);
      _vexaMsg_Release(message);
      break;
  }
  release(transport);
  return status;
}

}  // extern "C"
