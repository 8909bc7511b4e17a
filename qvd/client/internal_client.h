// Internal client sessions: the sessions of transports made inside the
// daemon's own process. They have no socket: the transport hands its sends
// to internalClientSend, which queues them on the session's inbound queue;
// one queue thread per session takes them off in batches bounded by the
// session's batch size and handles them like a link's batch. The daemon
// delivers to such a session by handing batches straight to the transport.
//
// The inbound queue is a chain of entries that the sending side and the
// queue thread share only at the tail: `head` and the flags are guarded by
// the queue lock, each entry's link and state by its own lock. The sending
// side is serialised by the transport (its meeting record's lock is held
// around every hand-over), so the tail needs no further lock.
//
// Suspension parks the queue thread (internal sessions) or pauses the link
// (TCP sessions, on the IO thread that serves links).
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::library {
struct InternalLink;
}

namespace vexa::qvd {

struct DaemonClient;
struct QueueEntry;

struct InternalQueue {
  vexaMutex lock;
  vexaCondition wake;          // an entry, a flush request, a resume or the stop
  vexaCondition drained;       // a requested flush has emptied the queue
  vexaCondition parked;        // the queue thread is parked while suspended
  vexaThread thread{};         // no handle until the queue thread starts
  QueueEntry* head = nullptr;  // first chain not yet taken by the thread
  QueueEntry* tail = nullptr;  // sending side only
  int32_t flushRequested = 0;
  bool suspended = false;
  bool waiting = false;  // the thread waits on `wake`
  bool stopping = false;
};

// The session of a transport of this process; its first reference belongs
// to the transport and is dropped at the close. None on failure (logged).
DaemonClient* createInternalClient(vexa::library::InternalLink* link);
// 3 without a session. Before the session has its name the batch is
// handled in the caller's thread (so that the init completes before the
// call returns), and 19 tells that memory ran out in it; afterwards each
// message is queued. The vector's messages stay the caller's.
vexaStatus internalClientSend(DaemonClient* client, vexaDpa* messages);
// Waits until the queue thread has handled everything queued so far.
void flushInternalClient(DaemonClient* client);
// The batch bound of the session of the transport (0 means 57280 bytes).
vexaStatus setClientBatchSize(vexaTransport transport, uint32_t bytes);
// Close path: ends the queue thread and frees what is still queued.
void stopClientQueue(DaemonClient* client);
// Frees the queue record (last release).
void freeClientQueue(DaemonClient* client);
// Delivery: hands the batch to the session's transport; the vector's
// messages stay the caller's.
void deliverToInternalClient(DaemonClient* client, vexaDpa* messages);
// Closes the session of an internal transport from the timer queue.
void scheduleClientClose(DaemonClient* client);
// Daemon stop, once it is marked: the close timers not yet fired are
// destroyed and their references dropped (the stop closes every session).
void cancelScheduledCloses();

// Suspension: an internal session's queue thread is parked (and the call
// returns once it is), a TCP session's link stops reading.
void suspendClient(DaemonClient* client);
void resumeClient(DaemonClient* client);
void suspendResumeExternalClient(DaemonClient* client, bool suspend);

// Tests: called on the queue thread with every batch before it is handled.
void setClientBatchObserverForTest(void (*observer)(DaemonClient* client, const vexaDpa* batch));

}  // namespace vexa::qvd
