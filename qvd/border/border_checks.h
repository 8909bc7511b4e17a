// The scheduling of the border checks. Handlers never recompute border
// state: they mark what changed and schedule a check, and six incremental
// checks walk their lists a few items per timer tick in a fixed order of
// precedence. A pending designated-border-router check of any zone blocks
// all of them; then, from high to low: all guid paths, specific guid
// paths, all name paths, specific name paths, all subscriptions, specific
// subscriptions. A check that ends its walk starts the next of that chain.
//
// Everything runs under the routing lock; the timers are instance timers
// of the border router instance, whatever instance the caller has made
// current (it stays current).
#pragma once

#include <cstdint>

#include "border_state.h"

namespace vexa::qvd {

// Initial values of the six schedulers, by kind.
struct BorderCheckTiming {
  uint32_t itemsPerTick;
  double pauseInterval;
  double startDelay;
};
inline constexpr BorderCheckTiming kBorderCheckTimings[kBorderCheckKinds] = {
    {10, 0.2, 0.5}, {10, 0.2, 0.2}, {1, 0.02, 0.5}, {1, 0.02, 0.5}, {1, 0.02, 0.5}, {1, 0.02, 0.5},
};
// The designated-border-router check waits this long after the first
// change, and re-checks every kDrRecheckStep x backoff seconds while
// changes keep coming.
inline constexpr double kDrSettleSeconds = 37;
inline constexpr double kDrRecheckStep = 5;
inline constexpr uint32_t kDrMaxBackoff = 10;

void brInitSchedulers(BorderRouterState* state);

void brStartCheck(BorderCheckScheduler* scheduler);
void brStopCheck(BorderCheckScheduler* scheduler);
void brOnCheckTick(BorderCheckScheduler* scheduler);

// The check number names the caller's site; it is only traced.
void brScheduleDrCheck(BorderZone* zone, int check);
void brScheduleAllGuidPaths(int check);
void brScheduleAllNamePaths(int check);
void brScheduleAllSubscriptions(int check);
// Mark one item changed (none: only schedule) and schedule its specific
// check.
void brScheduleGuidPath(BorderPathEntry* entry, int check);
void brScheduleNamePath(BorderPathEntry* entry, int check);
void brScheduleSubject(BorderSubject* subject, int check);

void brOnDrRecheckTimer(BorderZone* zone);
// What every designated-border-router check ends with: the zone's
// pending check cleared, its settle timer cancelled, the cascade started
// from all guid paths and the re-check timer armed.
void brFinishDrCheck(BorderZone* zone);
// A zone going down: its pending check cleared (the cascade starts when
// it was the last) and its two timers cancelled.
void brForgetDrCheck(BorderZone* zone);

// The lists the checks walk. Adding links an item; forgetting takes it
// off every list, and a walk that was about to visit it moves on to the
// next item.
void brAddSubject(BorderSubject* subject);
void brForgetSubject(BorderSubject* subject);
// Adds the entry to a path list before `longer`'s shorter neighbour, that
// is just below `longer` (none: at the head, as the longest).
void brAddPathEntry(BorderPathList* list, BorderPathEntry* entry, BorderPathEntry* longer);
void brForgetPathEntry(BorderPathList* list, BorderPathEntry* entry);
// Takes the entry off the changed list of its kind only (the specific
// check's cursor moves on when it stood there).
void brUnlinkPending(bool isGuid, BorderPathEntry* entry);

// Arms a timer of border routing (cancelling what the slot held), bound
// to the border router instance: zone instances may come and go under it.
void brArmTimer(InstanceTimer** slot, double interval, InstanceTimerHandler handler, void* closure);

// The work done per item, by the checks' own names.
void brCheckSubscription(BorderSubject* subject, const char* subjectText);
void brCheckNamePathEntry(BorderPathEntry* entry);
void brCheckGuidPathEntry(BorderPathEntry* entry);
void brCheckZoneExports();
void brCheckDesignatedRouter(BorderZone* zone);

// What the per-item checks do; tests put a recorder in place.
class BorderCheckWork {
 public:
  virtual ~BorderCheckWork() = default;
  virtual void checkSubscription(BorderSubject*, const char* /*subjectText*/) {}
  virtual void checkNamePathEntry(BorderPathEntry*) {}
  virtual void checkGuidPathEntry(BorderPathEntry*) {}
  virtual void checkZoneExports() {}
  virtual void checkDesignatedRouter(BorderZone*) {}
};
// None puts the default back.
void brSetCheckWork(BorderCheckWork* work);

}  // namespace vexa::qvd
