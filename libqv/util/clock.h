// The library clock that timers and timed waits measure against: seconds
// since the epoch as a double. It runs on the monotonic clock, anchored to
// the wall clock once, so that a change of the system time does not make
// timers fire early or late. Tests may drive it by hand.
#pragma once

namespace vexa::clock {

// Seconds since the epoch.
double now();

// Test seam: from now on the clock stands still at `seconds` and moves only
// through advance(). Code that waits on timers (the timer thread) is woken
// on each change.
void freezeAt(double seconds);
void advance(double seconds);
// Back to the running clock.
void release();
bool isDriven();

// Called after each change of a driven clock (installed by the event
// manager to wake its timer thread).
void setChangeListener(void (*listener)());

}  // namespace vexa::clock
