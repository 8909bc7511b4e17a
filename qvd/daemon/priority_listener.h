// The priority listener: a thread started before the event machinery, at
// the raised priority of the opening thread, that creates socket threads
// on request so that they inherit its priority. It takes requests on
// "REQUEST.RECEIVE_THREAD", "REQUEST.RETREQ_THREAD" and
// "REQUEST.UNICAST_THREAD" of the intra-process transport and dispatches
// its own queue until the queue is destroyed.
//
// Start-up hand-shake under the daemon lock: the starter waits on "ready"
// until the thread holds the lock and waits on "go"; on "go" the thread
// makes its queue and listeners and signals "ready" again, or logs its
// failure and sets the failure flag.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

enum class PriorityRequest { kReceiveThread, kRetransmissionThread, kUnicastThread };
using PriorityRequestHandler = void (*)(vexaMsg request);

// The socket layer registers what each request does; a request without a
// handler is ignored.
void setPriorityRequestHandler(PriorityRequest kind, PriorityRequestHandler handler);

// Starts the thread and waits until it waits for "go"; 19 or 1 when it
// cannot be made.
vexaStatus startPriorityListener();
// Both with the daemon lock held exactly once (the wait releases it).
// Sends "go" (also when the open failed: the thread then gives up).
void signalPriorityListenerGo();
// Waits until the queue and listeners exist; 0, or 4 when the thread
// failed.
vexaStatus waitPriorityListenerReady();
// Destroys the queue and joins the thread.
void stopPriorityListener();

}  // namespace vexa::qvd
