// The pools' 60-second reclaim timers, made as timer events on the queue
// the library names (the timer queue), through the pools' timer seam.
#include <new>

#include "event_record.h"
#include "pool_internal.h"
#include "vexa_internal.h"

namespace vexa::events {
namespace {

// Lets the pools run a periodic callback as a timer event without knowing the event calls. create
// puts the pool's callback in a heap record that travels as the timer's closure, and onTimer calls
// it from there. destroy adds a completion to the same record, and onDestroyed runs that and frees
// the record.
struct ReclaimTimer {
  void (*tick)(void* closure);
  void* tickClosure;
  void (*done)(void* closure);
  void* doneClosure;
};

void onTimer(vexaEvent, vexaMsg, void* closure) {
  auto* timer = static_cast<ReclaimTimer*>(closure);
  timer->tick(timer->tickClosure);
}

void onDestroyed(vexaEvent, void* closure) {
  auto* timer = static_cast<ReclaimTimer*>(closure);
  if (timer->done != nullptr) timer->done(timer->doneClosure);
  delete timer;
}

uint32_t create(uint32_t queue, double seconds, void (*tick)(void*), void* closure) {
  auto* timer = new (std::nothrow) ReclaimTimer{tick, closure, nullptr, nullptr};
  if (timer == nullptr) return 0;
  vexaEvent id = 0;
  if (vexaEvent_CreateTimer(&id, queue, onTimer, seconds, timer) != VEXA_SUCCESS) {
    // No event took the record, so onDestroyed will not run to free it.
    delete timer;
    return 0;
  }
  return id;
}

bool destroy(uint32_t id, void (*done)(void*), void* closure) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &object, 0, 0) != VEXA_SUCCESS) return false;
  auto* timer = static_cast<ReclaimTimer*>(
      const_cast<void*>(static_cast<vexaEventRecord*>(object)->closure));
  // Both fields are filled in before the destroy call, because onDestroyed reads them and then
  // deletes the record.
  timer->done = done;
  timer->doneClosure = closure;
  _vexaObjectId_ReleaseEx(object, 0);
  return vexaEvent_DestroyEx(id, onDestroyed) == VEXA_SUCCESS;
}

const vexa::pool::ReclaimTimers kTimers = {create, destroy};

}  // namespace

void installReclaimTimers() { vexa::pool::installReclaimTimers(&kTimers); }

}  // namespace vexa::events
