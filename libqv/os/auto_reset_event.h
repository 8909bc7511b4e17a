// An auto-reset event on two 32-bit words: word 0 is 1 while the event is
// set, word 1 counts the threads asleep on it in the kernel. Setting wakes
// one sleeper; a set event stays set until one wait consumes it, so a signal
// given while nobody waits is kept for the next wait. No allocation, no
// kernel call on either side when nobody sleeps.
#pragma once

#include <cstdint>

namespace vexa::os {

void autoResetEventSet(uint32_t* event);

// Waits until the event is set (and resets it) or the time limit passes;
// a negative limit waits without one. True when the event was consumed.
bool autoResetEventWait(uint32_t* event, int64_t milliseconds);

}  // namespace vexa::os
