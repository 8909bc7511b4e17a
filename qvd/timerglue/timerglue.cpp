/*
 * Carries a timer record from creation to deletion. Create gives the record to the library as the
 * closure and takes a reference for it; dispatch runs the handler between entering and leaving the
 * instance. Cancel only marks the record and asks for destruction, and release then returns the
 * reference and deletes the record.
 */
#include "timerglue.h"

#include <cstddef>
#include <new>

#include "daemon.h"
#include "options.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

constexpr vexaQueue kTimerQueue = 2;

static_assert(offsetof(InstanceTimer, handler) == 0);

}  // namespace

void timerglueCreate(InstanceTimer** slot, double interval, InstanceTimerHandler handler,
                     void* closure, const char* unit, int line) {
  if (rmanIdle()) return;
  RouterInstance* instance = rmanCurrentInstance();
  // Preset so that a failed allocation, which skips the library call, still logs a fitting status.
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  auto* timer = new (std::nothrow) InstanceTimer{handler, closure, 0, instance, 1, unit, line};
  if (timer != nullptr) {
    status = vexaEvent_CreateTimer(&timer->event, kTimerQueue, timerglueDispatch, interval, timer);
    if (status == VEXA_SUCCESS) {
      *slot = timer;
      rmanRetain(unit, line);
      return;
    }
    delete timer;
  }
  if (!daemonShuttingDown())
    rmanLog("failure setting router timer: %s.", vexaStatus_GetText(status));
}

void timerglueCancel(InstanceTimer** slot, const char* unit, int line) {
  InstanceTimer* timer = *slot;
  if (timer == nullptr) return;
  *slot = nullptr;
  timer->active = 0;
  // Release reads these two later, so the final reference drop is traced to the canceller.
  timer->unit = unit;
  timer->line = line;
  // A refused destroy is taken to bring no completion, so the release runs here instead; otherwise
  // the record and its reference would leak.
  if (vexaEvent_DestroyEx(timer->event, timerglueRelease) != VEXA_SUCCESS)
    timerglueRelease(timer->event, timer);
}

void timerglueReset(InstanceTimer* timer, double interval) {
  if (timer != nullptr) vexaEvent_ResetTimerInterval(timer->event, interval);
}

void timerglueDispatch(vexaEvent, vexaMsg, void* closure) {
  auto* timer = static_cast<InstanceTimer*>(closure);
  RouterInstance* instance = timer->instance;
  if (!rmanEnter(&instance, 0, nullptr, kTimerglueUnit, __LINE__)) return;
  if (rmanTracing(kDebugRoutingReferences))
    rmanLog("About to %s timer for instance %p: %d, (%s, %d).",
            timer->active ? "dispatch" : "ignore", static_cast<void*>(instance),
            static_cast<int>(instance->refCount), timer->unit, timer->line);
  // The handler may cancel this very timer, so the record is not read again after the call.
  if (timer->active) timer->handler(timer->closure);
  rmanLeave(kTimerglueUnit, __LINE__);
}

void timerglueRelease(vexaEvent, void* closure) {
  auto* timer = static_cast<InstanceTimer*>(closure);
  rmanReleaseInstance(timer->instance, timer->unit, timer->line);
  delete timer;
}

}  // namespace vexa::qvd
