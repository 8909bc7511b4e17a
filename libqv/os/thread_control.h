// What the library and the daemon need of the thread layer beyond its
// exported calls: how many of its threads are still running, and the
// calling thread's scheduling priority.
//
// Priorities are best effort: a refused change (raising needs privilege)
// leaves the thread as it is and is not reported, so it never fails a
// start. Levels are nice values around the process's own level as first
// seen ("normal"); "above normal" is two steps more urgent. A thread
// inherits its creator's level.
#pragma once

#include <cstdint>

namespace vexa::os {

// Threads started by __vexaThread_Create (and so by every checked start)
// whose function has not yet returned.
int32_t runningThreadCount();

// The calling thread's priority.
void setThreadPriorityAboveNormal();
void setThreadPriorityNormal();
int threadPriorityLevel();
void setThreadPriorityLevel(int level);

}  // namespace vexa::os
