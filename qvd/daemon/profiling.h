// Profiling of the daemon: a mask of three reports that the profiling page
// switches on (bit 1 the time spent in each callback per thread, bit 2 the
// pool and traffic statistics, bit 4 the in/out statistics of every
// service), and a 5-second timer on the daemon queue that writes the
// switched-on reports to the log.
//
// The function profile: every thread that runs callbacks while bit 1 is on
// has a slot (its own lock, a table of entries by callback address); the
// dispatching threads mark each callback before and after it runs
// (profileMark). Only the outermost of nested callbacks is timed. Slots
// are listed under the profiling lock; lock order: the profiling lock,
// then a slot's lock. A slot is freed when its thread ends.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr uint32_t kProfileFunctions = 1;
inline constexpr uint32_t kProfileMemory = 2;
inline constexpr uint32_t kProfileServices = 4;
inline constexpr double kProfileReportSeconds = 5.0;

uint32_t profilingMask();
// Switching the function profile off makes every thread's profile start
// again from zero when it is switched on again.
void setProfilingMask(uint32_t mask);

// Before a callback with its address and closure, after it with none.
void profileMark(const void* callback, const void* closure);
// The work a daemon thread does between two waits, marked under `key`
// while the function profile is on (the wait itself is left out).
class ProfileScope {
 public:
  explicit ProfileScope(const void* key) : marked_((profilingMask() & kProfileFunctions) != 0) {
    if (marked_) profileMark(key, nullptr);
  }
  ~ProfileScope() {
    if (marked_) profileMark(nullptr, nullptr);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  bool marked_;
};
// Callbacks the profile treats apart, each set by the unit that owns it
// (none: no such callback): the profiling page's own handler is never
// profiled, and a timer dispatcher that runs the real timer callback named
// by the first word of its closure (the routing timers) is profiled under
// that callback.
void setProfilePageHandler(const void* pageHandler);
void setProfileTimerDispatcher(const void* timerDispatcher);
// Writes the reports of the given bits to the log.
void dumpProfile(uint32_t flags);
void dumpPoolStatistics();

// The 5-second report timer on the daemon queue.
vexaStatus startProfileTimer(vexaQueue queue);
void stopProfileTimer();
// Frees the calling thread's slot (daemon clean-up).
void releaseThreadProfile();

}  // namespace vexa::qvd
