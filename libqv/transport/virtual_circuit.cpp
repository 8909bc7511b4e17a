// Virtual circuits: a transport that connects exactly two ends over a
// parent transport. Everything one end sends reaches the listeners of the
// other end only, in order: each message travels wrapped as circuit data
// ("vctd") with a sequence number to the peer's data inbox, a gap ends the
// circuit with "data loss", and heartbeats ("vcth") every 30 seconds let a
// silent peer be detected after 11 ticks of 10 seconds. The accepting end
// hands out its handshake inbox as the connect subject; the connecting end
// sends "vctc" there and the accepting end answers "vcta".
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "derror.h"
#include "event_manager.h"
#include "library_internal.h"
#include "msg_internal.h"
#include "transport_record.h"
#include "util/alloc_guard.h"

namespace vexa::transport {

enum class CircuitState : int32_t { kConnecting = 0, kConnected = 1, kClosed = 2 };

struct Circuit {
  vexaTransport parent = 0;
  CircuitState state = CircuitState::kConnecting;
  vexaCondition changed{};
  vexaEvent dataListener = 0;       // on the parent: the data inbox
  vexaEvent handshakeListener = 0;  // on the parent, until connected
  vexaEvent heartbeat = 0;
  vexaEvent unreachable = 0;  // the peer's "UNREACHABLE.TRANSPORT" advisory
  std::string dataInbox;
  std::string connectSubject;  // accepting end: its handshake inbox
  std::vector<unsigned char> peer;  // binary subject of the peer's data inbox
  uint64_t outbound = 0;  // last number sent
  uint64_t inbound = 0;   // last number received
  uint8_t sendIdle = 0;
  uint8_t receiveIdle = 0;
  bool oldPeer = false;
};

namespace {

constexpr double kHeartbeatSeconds = 10.0;
constexpr uint8_t kSilentTicks = 11;
constexpr uint8_t kHeartbeatTicks = 3;
constexpr int32_t kVersionMajor = 8;
constexpr int32_t kVersionMinor = 5;

void* closureOf(vexaTransport id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
vexaTransport idFrom(void* closure) {
  return static_cast<vexaTransport>(reinterpret_cast<uintptr_t>(closure));
}

// The live circuit of a callback's closure, with a reference, or none.
TransportRecord* circuitOf(void* closure) {
  TransportRecord* transport = lookup(idFrom(closure));
  if (transport != nullptr && transport->kind != Kind::kVirtualCircuit) {
    release(transport);
    return nullptr;
  }
  return transport;
}

// ---- circuit messages ------------------------------------------------------

// An envelope ready to send: its addressing and circuit fields are kept
// as they are when it travels.
vexaStatus finishEnvelope(vexaMsg message) {
  vexaStatus status = _vexaMsg_ConvertEnvelopeToData(message);
  if (status == VEXA_SUCCESS) status = _vexaMsg_PreserveEnvelopeOnSend(message);
  return status;
}

vexaStatus sendOnParent(const Circuit* circuit, vexaMsg message) {
  vexaStatus status = finishEnvelope(message);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(circuit->parent, message);
  vexaMsg_Destroy(message);
  return status;
}

// "vctc" or "vcta": the handshake, with this end's data inbox as "cmret".
vexaStatus sendHandshake(const Circuit* circuit, const char* kind, const char* to,
                         const char* replyInbox) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = vexaMsg_AddStringAsSubjectEx(message, "sub", to, 0);
  if (status == VEXA_SUCCESS && replyInbox != nullptr)
    status = vexaMsg_AddStringEx(message, "return", replyInbox, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "mtype", "D", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "vct", kind, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringAsSubjectEx(message, "cmret", circuit->dataInbox.c_str(), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(message, "vmaj", kVersionMajor, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(message, "vmin", kVersionMinor, 0);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return status;
  }
  return sendOnParent(circuit, message);
}

// The head every numbered circuit message shares: "sub" (the peer), then
// for data "vcr", then "mtype", "vct" and "vcq".
vexaStatus numberedHead(Circuit* circuit, const char* kind, const char* reply, vexaMsg* out) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = vexaMsg_AddSubjectEx(message, "sub", circuit->peer.data(), 0);
  if (status == VEXA_SUCCESS && reply != nullptr)
    status = vexaMsg_AddStringEx(message, circuit->oldPeer ? "return" : "vcr", reply, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "mtype", "D", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "vct", kind, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddU64Ex(message, "vcq", circuit->outbound + 1, 0);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return status;
  }
  *out = message;
  return VEXA_SUCCESS;
}

// Sends "vcth" or "vctb" with the next number; a message that could not be
// sent gives its number back, so that the peer sees no gap.
vexaStatus sendControl(Circuit* circuit, const char* kind) {
  vexaMsg message = nullptr;
  if (vexaStatus status = numberedHead(circuit, kind, nullptr, &message); status != VEXA_SUCCESS)
    return status;
  ++circuit->outbound;
  vexaStatus status = sendOnParent(circuit, message);
  if (status != VEXA_SUCCESS) --circuit->outbound;
  return status;
}

vexaStatus wrapData(Circuit* circuit, vexaMsg message, vexaMsg* wrapped) {
  const void* subject = _vexaMsg_FindSendSubject(message);
  if (subject == nullptr) return VEXA_INVALID_SUBJECT;
  const char* reply = nullptr;
  if (vexaMsg_GetReplySubject(message, &reply) != VEXA_SUCCESS) reply = nullptr;
  vexaMsg data = nullptr;
  vexaStatus status = numberedHead(circuit, "vctd", reply, &data);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_AddSubjectEx(data, "vcs", subject, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(data, "data", message, 0);
  if (status == VEXA_SUCCESS) status = finishEnvelope(data);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(data);
    return status;
  }
  ++circuit->outbound;
  *wrapped = data;
  return VEXA_SUCCESS;
}

// ---- state changes -----------------------------------------------------------

void raise(TransportRecord* transport, const char* advClass, const char* name,
           const char* description) {
  vexaTransport_SendAdvisory(idOf(transport), advClass, "SYSTEM", name, description);
}

using vexa::events::destroyEvent;

// Ends the circuit (circuit lock held): a bye when it was connected, and
// unless it is being destroyed the "VC.DISCONNECTED" advisory, ERROR with
// the reason or INFO without one.
void end(TransportRecord* transport, const char* reason) {
  Circuit* circuit = transport->circuit;
  destroyEvent(circuit->heartbeat);
  destroyEvent(circuit->unreachable);
  if (circuit->state == CircuitState::kConnected) sendControl(circuit, "vctb");
  circuit->state = CircuitState::kClosed;
  if (!transport->destroyed) {
    if (reason != nullptr)
      raise(transport, "ERROR", "VC.DISCONNECTED", reason);
    else
      raise(transport, "INFO", "VC.DISCONNECTED", nullptr);
  }
  __vexaCondition_Broadcast(&circuit->changed);
}

void onHeartbeat(vexaEvent, vexaMsg, void* closure) {
  TransportRecord* transport = circuitOf(closure);
  if (transport == nullptr) return;
  _vexaObjectId_Lock(transport);
  Circuit* circuit = transport->circuit;
  if (circuit->state == CircuitState::kConnected) {
    if (++circuit->receiveIdle >= kSilentTicks) {
      end(transport, "remote timeout");
    } else if (++circuit->sendIdle >= kHeartbeatTicks &&
               sendControl(circuit, "vcth") == VEXA_SUCCESS) {
      circuit->sendIdle = 0;
    }
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
}

void onUnreachable(vexaEvent, vexaMsg, void* closure) {
  TransportRecord* transport = circuitOf(closure);
  if (transport == nullptr) return;
  _vexaObjectId_Lock(transport);
  if (transport->circuit->state == CircuitState::kConnected) {
    transport->circuit->state = CircuitState::kClosed;
    end(transport, nullptr);
  }
  _vexaObjectId_Unlock(transport);
  release(transport);
}

// The peer's session name: the elements of its data inbox from the second
// to the one before last.
std::string peerSession(const void* peer) {
  std::string name;
  int32_t elements = _vexaSubject_ElementCount(peer);
  for (int32_t i = 2; i < elements; ++i) {
    if (!name.empty()) name += '.';
    name += _vexaSubject_GetToken(peer, i);
  }
  return name;
}

void watchPeer(TransportRecord* transport) {
  Circuit* circuit = transport->circuit;
  const void* peer = circuit->peer.data();
  if (_vexaSubject_ElementCount(peer) <= 2) return;
  const char* third = _vexaSubject_GetToken(peer, 3);
  if (third != nullptr && std::strcmp(third, "ROUTED") == 0) return;
  // Without memory for the subject the circuit goes on unwatched; its
  // heartbeats still find a silent peer.
  std::string subject;
  if (!guardOrLog("watching a virtual circuit's peer",
                  [&] { subject = "_QV.INFO.SYSTEM.UNREACHABLE.TRANSPORT." + peerSession(peer); }))
    return;
  vexaEvent_CreateListener(&circuit->unreachable, vexa::library::kWorkQueue, onUnreachable,
                           circuit->parent, subject.c_str(), closureOf(idOf(transport)));
}

// Keeps the peer's data inbox for a handshake (circuit lock held); false,
// and the handshake is dropped, when memory for it runs out.
bool keepPeer(Circuit* circuit, const void* peer) {
  const auto* bytes = static_cast<const unsigned char*>(peer);
  return guardOrLog("taking a virtual circuit handshake",
                    [&] { circuit->peer.assign(bytes, bytes + _vexaSubject_TotalLength(peer)); });
}

// The handshake is done and the peer kept (circuit lock held).
void connected(TransportRecord* transport) {
  Circuit* circuit = transport->circuit;
  destroyEvent(circuit->handshakeListener);
  vexaEvent_CreateTimer(&circuit->heartbeat, vexa::events::kTimerQueue, onHeartbeat,
                        kHeartbeatSeconds, closureOf(idOf(transport)));
  watchPeer(transport);
  circuit->state = CircuitState::kConnected;
  raise(transport, "INFO", "VC.CONNECTED", nullptr);
  __vexaCondition_Broadcast(&circuit->changed);
}

// The envelope fields of a handshake message when it has the expected
// kind and a "cmret"; the old-peer flag follows its version fields.
bool readHandshake(vexaMsg envelope, const char* kind, const void** peer, bool* oldPeer) {
  const char* vct = nullptr;
  if (vexaMsg_GetStringEx(envelope, "vct", &vct, 0) != VEXA_SUCCESS || vct == nullptr ||
      std::strcmp(vct, kind) != 0)
    return false;
  if (vexaMsg_GetSubjectEx(envelope, "cmret", peer, 0) != VEXA_SUCCESS || *peer == nullptr)
    return false;
  int32_t version = 0;
  *oldPeer = vexaMsg_GetI32Ex(envelope, "vmaj", &version, 0) != VEXA_SUCCESS &&
             vexaMsg_GetI32Ex(envelope, "vmin", &version, 0) != VEXA_SUCCESS;
  return true;
}

// Runs a handshake handler on a connecting circuit with the envelope of
// the message.
template <typename Handler>
void onHandshake(vexaMsg message, void* closure, Handler handler) {
  TransportRecord* transport = circuitOf(closure);
  if (transport == nullptr) return;
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) == VEXA_SUCCESS) {
    _vexaObjectId_Lock(transport);
    if (!transport->destroyed && transport->circuit->state == CircuitState::kConnecting)
      handler(transport, envelope);
    _vexaObjectId_Unlock(transport);
    vexaMsg_Destroy(envelope);
  }
  release(transport);
}

void onConnectRequest(vexaEvent, vexaMsg message, void* closure) {
  onHandshake(message, closure, [](TransportRecord* transport, vexaMsg envelope) {
    const char* replyTo = nullptr;
    const void* peer = nullptr;
    bool oldPeer = false;
    if (!readHandshake(envelope, "vctc", &peer, &oldPeer)) return;
    if (vexaMsg_GetStringEx(envelope, "return", &replyTo, 0) != VEXA_SUCCESS || replyTo == nullptr)
      return;
    Circuit* circuit = transport->circuit;
    if (!keepPeer(circuit, peer)) return;
    circuit->oldPeer = oldPeer;
    if (sendHandshake(circuit, "vcta", replyTo, nullptr) != VEXA_SUCCESS) return;
    connected(transport);
  });
}

void onAccept(vexaEvent, vexaMsg message, void* closure) {
  onHandshake(message, closure, [](TransportRecord* transport, vexaMsg envelope) {
    const void* peer = nullptr;
    bool oldPeer = false;
    if (!readHandshake(envelope, "vcta", &peer, &oldPeer)) return;
    if (!keepPeer(transport->circuit, peer)) return;
    transport->circuit->oldPeer = oldPeer;
    connected(transport);
  });
}

// The application message inside a "vctd", as an envelope with its own
// send and reply subjects, delivered to the circuit's listeners.
vexaStatus deliverData(TransportRecord* transport, vexaMsg envelope) {
  const void* subject = nullptr;
  vexaMsg inner = nullptr;
  if (vexaMsg_GetSubjectEx(envelope, "vcs", &subject, 0) != VEXA_SUCCESS ||
      vexaMsg_GetMsgEx(envelope, "data", &inner, 0) != VEXA_SUCCESS)
    return VEXA_CORRUPT_MESSAGE;
  const char* reply = nullptr;
  if (vexaMsg_GetStringEx(envelope, transport->circuit->oldPeer ? "return" : "vcr", &reply, 0) !=
      VEXA_SUCCESS)
    reply = nullptr;
  vexaMsg rebuilt = nullptr;
  if (vexaMsg_Create(&rebuilt) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = vexaMsg_AddSubjectEx(rebuilt, "sub", subject, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(rebuilt, "mtype", "D", 0);
  if (status == VEXA_SUCCESS && reply != nullptr)
    status = vexaMsg_AddStringEx(rebuilt, "return", reply, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(rebuilt, "data", inner, 0);
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertEnvelopeToData(rebuilt);
  if (status == VEXA_SUCCESS) status = deliverToListeners(transport, rebuilt, false);
  vexaMsg_Destroy(rebuilt);
  return status;
}

// One numbered message from the peer (circuit lock held, connected).
void receive(TransportRecord* transport, vexaMsg envelope) {
  Circuit* circuit = transport->circuit;
  const char* kind = nullptr;
  uint64_t number = 0;
  if (vexaMsg_GetStringEx(envelope, "vct", &kind, 0) != VEXA_SUCCESS || kind == nullptr ||
      vexaMsg_GetU64Ex(envelope, "vcq", &number, 0) != VEXA_SUCCESS) {
    end(transport, "invalid message");
    return;
  }
  if (number != ++circuit->inbound) {
    // The bye goes out of sequence, so the peer ends with "data loss" too.
    ++circuit->outbound;
    end(transport, "data loss");
    return;
  }
  circuit->receiveIdle = 0;
  if (std::strcmp(kind, "vctd") == 0) {
    if (deliverData(transport, envelope) != VEXA_SUCCESS) end(transport, "invalid message");
  } else if (std::strcmp(kind, "vctb") == 0) {
    circuit->state = CircuitState::kClosed;
    end(transport, nullptr);
  } else if (std::strcmp(kind, "vcth") != 0) {
    end(transport, "invalid message");
  }
}

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  TransportRecord* transport = circuitOf(closure);
  if (transport == nullptr) return;
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) == VEXA_SUCCESS) {
    _vexaObjectId_Lock(transport);
    if (transport->circuit->state == CircuitState::kConnected) receive(transport, envelope);
    _vexaObjectId_Unlock(transport);
    vexaMsg_Destroy(envelope);
  }
  release(transport);
}

// A circuit of kind 2 on the parent, registered, with its data and
// handshake inboxes listened to on the work queue.
vexaStatus createCircuit(vexaTransport parentId, vexaEventCallback onHandshakeMessage,
                         TransportRecord** out) {
  TransportRecord* parent = lookup(parentId);
  if (parent == nullptr) return VEXA_INVALID_TRANSPORT;
  if (parent->kind == Kind::kVirtualCircuit) {
    release(parent);
    return VEXA_INVALID_TRANSPORT;
  }
  TransportRecord* transport = newTransport(Kind::kVirtualCircuit);
  auto* circuit = transport != nullptr ? new (std::nothrow) Circuit : nullptr;
  if (circuit == nullptr) {
    if (transport != nullptr) release(transport);
    release(parent);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  __vexaCondition_Create(&circuit->changed);
  circuit->parent = parentId;
  transport->circuit = circuit;
  vexaTransport id = 0;
  vexaStatus status = _vexaObjectId_Set(transport, &id) == VEXA_SUCCESS
                          ? VEXA_SUCCESS
                          : VEXA_MEMORY_ALLOCATION_FAILED;
  char inbox[256];
  if (status == VEXA_SUCCESS) {
    nextInboxName(parent, inbox);
    status = guardAllocation([&] {
      circuit->dataInbox = inbox;
      setInboxPrefix(transport, (circuit->dataInbox + ".V").c_str());
    });
  }
  if (status == VEXA_SUCCESS)
    status = vexaEvent_CreateListener(&circuit->dataListener, vexa::library::kWorkQueue, onMessage,
                                      parentId, inbox, closureOf(id));
  if (status == VEXA_SUCCESS) {
    nextInboxName(parent, inbox);
    status = guardAllocation([&] { circuit->connectSubject = inbox; });
  }
  if (status == VEXA_SUCCESS) {
    status = vexaEvent_CreateListener(&circuit->handshakeListener, vexa::library::kWorkQueue,
                                      onHandshakeMessage, parentId, inbox, closureOf(id));
  }
  release(parent);
  if (status != VEXA_SUCCESS) {
    if (id != 0) {
      vexaTransport_Destroy(id);
    } else {
      release(transport);
    }
    return status;
  }
  *out = transport;
  return VEXA_SUCCESS;
}

}  // namespace

vexaTransport circuitParent(const TransportRecord* transport) {
  return transport->circuit->parent;
}

vexaStatus circuitWrap(TransportRecord* transport, vexaMsg message, vexaMsg* wrapped) {
  _vexaObjectId_Lock(transport);
  vexaStatus status = VEXA_VC_NOT_CONNECTED;
  if (transport->circuit->state == CircuitState::kConnected)
    status = wrapData(transport->circuit, message, wrapped);
  _vexaObjectId_Unlock(transport);
  return status;
}

vexaStatus circuitSend(TransportRecord* transport, vexaMsg message) {
  // The lock is held across the send so that numbers go out in order.
  _vexaObjectId_Lock(transport);
  Circuit* circuit = transport->circuit;
  vexaMsg wrapped = nullptr;
  vexaStatus status = VEXA_VC_NOT_CONNECTED;
  if (circuit->state == CircuitState::kConnected) status = wrapData(circuit, message, &wrapped);
  if (status == VEXA_SUCCESS) {
    status = vexaTransport_Send(circuit->parent, wrapped);
    vexaMsg_Destroy(wrapped);
    if (status != VEXA_SUCCESS) --circuit->outbound;
  }
  _vexaObjectId_Unlock(transport);
  return status;
}

void circuitDisconnect(TransportRecord* transport) {
  _vexaObjectId_Lock(transport);
  Circuit* circuit = transport->circuit;
  destroyEvent(circuit->dataListener);
  destroyEvent(circuit->handshakeListener);
  if (circuit->state != CircuitState::kClosed) end(transport, nullptr);
  __vexaCondition_Broadcast(&circuit->changed);
  _vexaObjectId_Unlock(transport);
}

void freeCircuit(TransportRecord* transport) {
  __vexaCondition_Destroy(&transport->circuit->changed);
  delete transport->circuit;
  transport->circuit = nullptr;
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus vexaTransport_CreateAcceptVc(vexaTransport* out, const char** connectSubject,
                                        vexaTransport parent) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_CreateAcceptVc(%p, %p, %u)",
             static_cast<void*>(out), static_cast<void*>(connectSubject), parent);
  if (out == nullptr || connectSubject == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = nullptr;
  if (vexaStatus status = createCircuit(parent, onConnectRequest, &transport);
      status != VEXA_SUCCESS)
    return status;
  // The creation's reference is the registration's.
  *connectSubject = transport->circuit->connectSubject.c_str();
  *out = idOf(transport);
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_CreateConnectVc(vexaTransport* out, const char* connectSubject,
                                         vexaTransport parent) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_CreateConnectVc(%p, \"%s\", %u)",
             static_cast<void*>(out), vexa::log::Escaped(VEXA_TRACE_TEXT(connectSubject)).c_str(),
             parent);
  if (out == nullptr || connectSubject == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = nullptr;
  if (vexaStatus status = createCircuit(parent, onAccept, &transport); status != VEXA_SUCCESS)
    return status;
  const vexaTransport id = idOf(transport);
  Circuit* circuit = transport->circuit;
  vexaStatus status = sendHandshake(circuit, "vctc", connectSubject,
                                    circuit->connectSubject.c_str());
  if (status != VEXA_SUCCESS) {
    vexaTransport_Destroy(id);
    return status;
  }
  *out = id;
  return VEXA_SUCCESS;
}

vexaStatus vexaTransport_WaitForVcConnection(vexaTransport id, double timeout) {
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_WaitForVcConnection(%u, %f)", id, timeout);
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  if (transport->kind != Kind::kVirtualCircuit) {
    release(transport);
    return VEXA_INVALID_TRANSPORT;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
  vexaStatus status = VEXA_SUCCESS;
  _vexaObjectId_Lock(transport);
  Circuit* circuit = transport->circuit;
  while (!transport->destroyed && circuit->state == CircuitState::kConnecting) {
    if (timeout < 0) {
      _vexaObjectId_Wait(transport, &circuit->changed);
      continue;
    }
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) {
      status = VEXA_TIMEOUT;
      break;
    }
    _vexaObjectId_TimedWait(transport, &circuit->changed, left);
  }
  if (transport->destroyed)
    status = VEXA_INVALID_TRANSPORT;
  else if (circuit->state == CircuitState::kClosed)
    status = VEXA_VC_NOT_CONNECTED;
  else if (circuit->state == CircuitState::kConnected)
    status = VEXA_SUCCESS;
  _vexaObjectId_Unlock(transport);
  release(transport);
  return status;
}

}  // extern "C"
