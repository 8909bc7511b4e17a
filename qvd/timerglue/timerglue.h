// Timers bound to a router instance: a repeating library timer on the
// timer queue (id 2) whose firing enters the instance that was current
// when the timer was made, runs the handler under the routing lock and
// leaves (which flushes the instance's queued neighbour sends).
//
// The timer keeps its instance retained from its creation until the
// library reports it destroyed, so an instance is never freed while one of
// its timers can still fire. Cancelling empties the owner's slot at once;
// a firing that was already under way then finds the timer inactive and
// runs nothing.
//
// Create, cancel and reset run under the routing lock with the instance
// current; the library callbacks run on the timer queue's dispatcher (the
// release may run inside the cancel). In idle mode no timer is made.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr char kTimerglueUnit[] = "qvd/timerglue";

using InstanceTimerHandler = void (*)(void* closure);

struct InstanceTimer {
  // First: the daemon's callback profiler reads the callback it profiles
  // from the first word of timerglueDispatch's closure.
  InstanceTimerHandler handler;
  void* closure;
  vexaEvent event;
  RouterInstance* instance;
  int32_t active;  // 1 until cancelled
  // The creator, then the canceller, for the trace lines.
  const char* unit;
  int line;
};

// Makes the timer into the slot (left empty when it fails, with "failure
// setting router timer: %s." unless the daemon is shutting down).
void timerglueCreate(InstanceTimer** slot, double interval, InstanceTimerHandler handler,
                     void* closure, const char* unit, int line);
// Empties the slot and ends the timer; nothing for an empty slot.
void timerglueCancel(InstanceTimer** slot, const char* unit, int line);
// The next and later firings use the new interval; nothing for none.
void timerglueReset(InstanceTimer* timer, double interval);

// The library's timer callback and destroy completion.
void timerglueDispatch(vexaEvent event, vexaMsg message, void* closure);
void timerglueRelease(vexaEvent event, void* closure);

}  // namespace vexa::qvd
