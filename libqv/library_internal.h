// What the library's units need of the open library: whether it is open,
// and the per-thread stop marker of dispatcher threads.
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

}  // namespace vexa::library
