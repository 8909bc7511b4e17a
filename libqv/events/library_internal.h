// What the library's units need of the open library: whether it is open,
// the per-thread stop marker of dispatcher threads, the wait for the last
// close and the process-detach step.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::library {

// The work queue, dispatched by the library's own dispatcher thread.
inline constexpr vexaQueue kWorkQueue = 3;

bool isOpen();

// The process-wide ready-check flag sent in every session init.
bool readyCheck();

// The calling thread's dispatcher stop marker, or none: a wait on a queue
// or group ends early when the marker holds that queue's or group's id.
const uint32_t* stopMarker();
void setStopMarker(const uint32_t* marker);

// Waits on the close condition until the library is closed: returns once
// the last close has finished (at once when the library is not open).
void waitForClose();

// What the process runs when it lets go of the library image: when the
// globals exist, the library is closed, no queue completion of the last
// close is owed and no library thread still runs, the message and buffer
// pools, the registry tables and the one-time objects (open lock, close
// condition, pool registry with every pool) go, and the next open starts
// with the one-time initialisation again. Otherwise it changes nothing.
void detach();

}  // namespace vexa::library
