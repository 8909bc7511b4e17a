// The event manager: the timer thread with its ordered timer list, and the
// IO threads that wait for socket readiness. Both kinds also dispatch a
// queue of their own: the timer queue (2) and the IO queues (5 to 132).
// One lock guards the timer list, the IO thread table and the select
// states; no thread holds it while it runs callbacks, posts or waits in
// the kernel.
#pragma once

#include "event_record.h"
#include "vexa_internal.h"

namespace vexa::events {

inline constexpr vexaQueue kTimerQueue = 2;
inline constexpr vexaQueue kFirstIOQueue = 5;
inline constexpr int kMaxIOThreads = 128;

inline bool isIOQueue(vexaQueue id) {
  return id >= kFirstIOQueue && id < kFirstIOQueue + kMaxIOThreads;
}

// Destroys the event a handle names, if any, and clears the handle.
inline void destroyEvent(vexaEvent& event) {
  if (event != 0) vexaEvent_DestroyEx(event, nullptr);
  event = 0;
}

// Under the event manager's lock, for the units that share its state.
vexaMutex* lock();
bool running();
// Whether the caller is the timer thread or an IO thread.
bool onEventManagerThread();

// Inserts a timer at its due time (the list takes a reference); 4 when not
// running, 19 when the insertion fails.
vexaStatus addTimer(vexaEventRecord* timer);
// Takes the timer out of the list (dropping the list's reference); 3 when
// it was not listed.
vexaStatus removeTimer(vexaEventRecord* timer);
// Sets the next expiry to now + the interval: reschedules a listed timer,
// or only sets the due time of one whose occurrence is queued.
void restartTimer(vexaEventRecord* timer);
// Whether a listed timer is due at the clock's present time, so that a
// pass of the timer thread has yet to take it out (a pass takes at most
// 32). Tests that drive the clock use it to know when every timer due by
// then has been posted.
bool timerDue();

// Registers an IO event with the IO thread that serves its queue; 65 when
// its socket is not a socket, 4 when not running.
vexaStatus addIO(vexaEventRecord* event);
vexaStatus removeIO(vexaEventRecord* event);

// Wakes the thread that serves the timer queue or an IO queue after an
// entry was added to it from elsewhere; nothing for other queues.
void wakeQueueThread(vexaQueue queue);

}  // namespace vexa::events

// The event manager's life cycle and timer entry (_vexaEventManager_*) are
// declared in vexa/eventmanager.h.
