// The library clock that timers and timed waits measure against: seconds
// since the epoch as a double. It runs on the monotonic clock, anchored to
// the wall clock once, so that a change of the system time does not make
// timers fire early or late. Tests may drive it by hand.
//
// These are C++ functions of the library's own units: the shared library
// (libvexa.so) exports none of them, so a test that drives the clock links
// one of the static libraries (vexa_client, vexa_daemon, vexa_inprocess).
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
