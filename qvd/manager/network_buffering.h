// Delayed delivery on a receive network while the daemon manager moves
// senders: from the prepare step of an update the network holds back the
// messages it would hand to its sessions, one queue per source address in
// arrival order. Once the move starts the network becomes selective and
// keeps holding only the sources whose GO message is awaited; the others
// are released. A source's queue is released up to its GO message when
// that arrives, and completely once the source has no GO message left to
// wait for; everything is released when the move ends or is undone.
//
// Locking: a network's buffer lives under the network's lock, which is
// taken after its service's lock. Releases deliver to the local sessions
// through distributeMessages, which lets both locks go while it delivers;
// messages of a source that arrive meanwhile are queued behind and go out
// in the next round, so every source keeps its order. A source the
// network stops holding keeps queueing until its queue is drained and
// dropped, and one release's run goes out before another release takes
// the next, so nothing overtakes a run in flight. A message that the
// thread itself is releasing is never held again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

struct NetworkBuffer {
  bool buffering = false;
  bool selective = false;
  bool delivering = false;  // a release's run is out, the locks let go
  // Source address -> 1 while held, 0 once done (its old stream is out).
  vexaI32Map* selection = nullptr;
  std::unordered_map<uint32_t, vexaDpq*> queues;  // source -> held messages
};

// Called by delivery with the service and network locked: true when the
// message was kept for later (retained) and must not be delivered now.
bool holdForSender(DaemonNetwork* network, vexaMsg message);
// The network keeps holding this source once it is selective.
void selectHeldSource(DaemonNetwork* network, uint32_t source);
// Selects the source on every buffering network: a sender whose old
// stream is awaited may already publish its new one on another port or
// group, which must wait until the old stream has been released.
void selectHeldSourceEverywhere(uint32_t source);
// Delivers the source's held messages to the local sessions, in order. A
// GO message ends the release without the through-GO flag (it is dropped
// and the later messages stay held) and is dropped with it.
void flushSource(DaemonNetwork* network, uint32_t source, bool throughGo);
// Every buffering network delivers all of the source's held messages,
// drops its queue and marks the source done; a done source is no longer
// held, since its old stream has been delivered on every network.
void flushSourceEverywhere(uint32_t source);
// Every buffering network becomes selective and releases the sources it
// does not select: 0, or 19 when the work list could not be made (then no
// network changes).
vexaStatus pruneSourceBuffers();
// Frees a network's buffer and its held messages (the network is freed).
void freeNetworkBuffer(DaemonNetwork* network);

// What tests read: the messages a network holds (all sources), and whether
// it buffers.
size_t heldMessageCount(DaemonNetwork* network);
bool networkBuffering(DaemonNetwork* network);

}  // namespace vexa::qvd
