// The transport record, shared by the transport units. The transport's own
// lock (the object lock, recursive) guards the listener table, counters
// and hook lists (the flags are atomic); it is released around sends, hook
// runs and posts so that callbacks may call back into the transport.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "subject_view.h"
#include "vexa_internal.h"

namespace vexa::transport {

enum class Kind : int32_t { kIntraProcess = 0, kNetwork = 1, kVirtualCircuit = 2 };

enum class HookKind : int32_t {
  kSend = 0,
  kDelivery,
  kDisconnect,
  kReconnect,
  kBeforeDestroy,
  kAfterDestroy,
};
inline constexpr int kHookKinds = 6;

inline constexpr uint32_t kMaxInboxPrefix = 64;
inline constexpr uint32_t kMaxListenerSubject = 200;
inline constexpr int32_t kRequestQueuesKept = 4;

struct Circuit;  // the state of a virtual circuit

}  // namespace vexa::transport

// The record of a transport object, and of the session of a network
// transport (defined in session_record.h): the C types vexaTransportRecord
// and TransportSession of vexa/transport.h.
struct vexaTransportRecord {
  vexaObjectHeader header;
  std::atomic<int32_t> destroyed;  // read without the lock by lookups
  vexa::transport::Kind kind;
  vexaSublist* listeners;      // listener events under their subjects
  vexaDpa* requestQueues;      // private request queues kept for reuse
  vexaU32Hash* requestsInUse;  // request queue id -> this transport
  char inboxPrefix[vexa::transport::kMaxInboxPrefix + 1];
  uint32_t inboxPrefixLength;
  uint64_t inboxCounter;
  // Set by application threads and read without the lock by others
  // (delivery on the IO thread, sends, listener creation).
  std::atomic<bool> multipleMatchOff;
  std::atomic<bool> suppressUnhandledAdvisories;
  std::atomic<bool> mayPublishQV;     // hidden
  std::atomic<bool> wildcardInboxes;  // hidden
  bool inProcess;                     // made by _vexaTransport_CreateInternal
  bool autoStartDaemon;
  vexaDpa* hooks[vexa::transport::kHookKinds];  // of vexaTransportHookRecord, made on first use
  TransportSession* session;                    // network kind
  vexaPtpChannel* directChannel;        // network kind, when its service names a channel port
  uint16_t directPort;                  // of the channel, host order
  std::atomic<uint64_t> directRefused;  // channel messages outside the own inboxes
  vexa::transport::Circuit* circuit;    // virtual-circuit kind
  double lastLinkLoss;                  // seconds; 0 before the first loss
  uint32_t lossesInRow;
};

namespace vexa::transport {

using TransportRecord = ::vexaTransportRecord;
using Session = ::TransportSession;  // the daemon link of a network transport

// A new transport object of the kind (one reference, not registered).
TransportRecord* newTransport(Kind kind);
void setInboxPrefix(TransportRecord* transport, const char* prefix);

// A live transport with a reference, or none.
TransportRecord* lookup(vexaTransport id);
inline void release(TransportRecord* transport) { _vexaObjectId_ReleaseEx(transport, 0); }
inline vexaTransport idOf(TransportRecord* transport) { return _vexaObjectId_GetId(transport); }

// The binary send subject of a message: its cached "sub" or its "sub"
// field; 35 without one, 20 when it is not of the subject type.
vexaStatus sendSubjectOf(vexaMsg message, const void*& subject);

// Whether element n (from 1) of the binary subject is exactly `text`.
using vexa::subject::elementIs;
template <size_t N>
inline bool firstElementIs(const void* subject, const char (&text)[N]) {
  return elementIs(subject, 1, text);
}
inline bool isInboxSubject(const void* subject) { return firstElementIs(subject, "_INBOX"); }

// The next inbox name of the transport ("<prefix><counter>"), written into
// `name` (at least 256 bytes). Takes the transport lock.
void nextInboxName(TransportRecord* transport, char* name);

// Runs one hook list over the message; called with the transport lock
// held, which is released around the callbacks. A send hook may replace
// the message: the previous one is released. Delivery hooks look at
// messages that belong to the dispatch: a replacement is released unused.
enum class Replacement { kAllowed, kRefused };
vexaStatus runHooks(TransportRecord* transport, HookKind kind, vexaMsg* message,
                    Replacement replacement = Replacement::kAllowed);
inline bool hasHooks(const TransportRecord* transport, HookKind kind) {
  const vexaDpa* list = transport->hooks[static_cast<int>(kind)];
  return list != nullptr && list->count > 0;
}
void destroyHookLists(TransportRecord* transport);

// Local delivery to the listeners of any kind of transport: the subject
// is looked up literally for inboxes and by pattern otherwise, and every
// matching listener gets its own shell of the message.
vexaStatus deliverToListeners(TransportRecord* transport, vexaMsg message, bool logUnhandled);

// Listener registration without an interest message: used for the
// temporary reply inbox of a request and the circuit's own inboxes.
vexaStatus addQuietListener(vexaEvent* out, vexaQueue queue, vexaEventCallback callback,
                            TransportRecord* transport, const char* subject, const void* closure,
                            uint32_t pendingCapacity);

// Virtual circuits.
vexaTransport circuitParent(const TransportRecord* circuit);
vexaStatus circuitSend(TransportRecord* circuit, vexaMsg message);
// The message as circuit data ("vctd") with the next sequence number.
vexaStatus circuitWrap(TransportRecord* circuit, vexaMsg message, vexaMsg* wrapped);
void circuitDisconnect(TransportRecord* circuit);
void freeCircuit(TransportRecord* circuit);

}  // namespace vexa::transport

struct vexaTransportHookRecord {
  vexa::transport::HookKind kind;
  vexaTransport transport;
  vexaTransportHookCallback callback;
  void* closure;
};
