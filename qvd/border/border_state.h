// The border state of a daemon in border mode: one record, made when the
// border router is defined and kept while the daemon runs. So far it
// holds what the border checks need: the border router instance their
// timers are bound to, whether border routing has started, the count of
// zones whose designated-border-router check is pending, the lists the
// checks walk and the six schedulers.
#pragma once

#include <cstdint>

#include "border_records.h"

namespace vexa::qvd {

struct BorderRouterState {
  RouterInstance* borderInstance = nullptr;
  uint8_t active = 0;
  int32_t zonesAwaitingDrCheck = 0;

  BorderSubject* allSubjects = nullptr;  // head of the all-records list
  BorderSubject* lastSubject = nullptr;  // its tail, where records are added
  ChangedList<BorderSubject> changedSubjects;
  BorderPathList namePaths;
  BorderPathList guidPaths;
  ChangedList<BorderPathEntry> changedNamePaths;
  ChangedList<BorderPathEntry> changedGuidPaths;

  BorderCheckScheduler schedulers[kBorderCheckKinds];
  BorderCheckScheduler* runningChecks = nullptr;  // newest started first
};

// The daemon's border state, none outside border mode.
BorderRouterState* brState();
// Makes the state for the border router instance (current, lock held),
// with the schedulers at their initial values; false when out of memory.
bool brCreateState(RouterInstance* borderInstance);
// Drops the state (tests, and a daemon that ends); its timers are
// cancelled.
void brDestroyState();

}  // namespace vexa::qvd
