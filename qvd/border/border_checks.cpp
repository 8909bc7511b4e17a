// The six border check schedulers, their precedence and chaining, and the
// timing of the designated-border-router check of a zone.
#include "border_checks.h"

#include <atomic>
#include <cstring>
#include <new>

#include "border_membership.h"
#include "border_path_checks.h"
#include "border_path_queue.h"
#include "border_paths.h"
#include "options.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

constexpr char kBorderUnit[] = "qvd/border";

// Until a test puts its own work in place, the checks do their real work.
class RealCheckWork final : public BorderCheckWork {
 public:
  // checkSubscription and checkZoneExports are not overridden, so for these two the bodies of
  // BorderCheckWork run.
  void checkDesignatedRouter(BorderZone* zone) override { brElectDesignatedRouter(zone); }
  void checkNamePathEntry(BorderPathEntry* entry) override { brSettleNamePathEntry(entry); }
  void checkGuidPathEntry(BorderPathEntry* entry) override { brSettleGuidPathEntry(entry); }
};
RealCheckWork defaultWork;
// Starts at defaultWork and brSetCheckWork replaces a null with it, so work() can dereference the
// pointer without a test. The release store there and the acquire load here make a newly installed
// object visible in full.
std::atomic<BorderCheckWork*> installedWork{&defaultWork};
BorderCheckWork& work() { return *installedWork.load(std::memory_order_acquire); }

// This and the predicates below dereference brState() without a test, so the scheduling functions
// check it for null before they use them.
BorderCheckScheduler& scheduler(BorderCheckKind kind) { return brState()->schedulers[kind]; }
bool running(BorderCheckKind kind) { return scheduler(kind).active != 0; }
bool drCheckPending() { return brState()->zonesAwaitingDrCheck > 0; }
bool guidCheckRunning() { return running(kAllGuidPathsCheck) || running(kSpecificGuidPathsCheck); }
bool nameCheckRunning() { return running(kAllNamePathsCheck) || running(kSpecificNamePathsCheck); }
bool subscriptionCheckRunning() {
  return running(kAllSubscriptionsCheck) || running(kSpecificSubscriptionsCheck);
}

// brStopCheck ignores an idle scheduler, so callers can list the kinds to stop without asking
// which of them run.
void stop(std::initializer_list<BorderCheckKind> kinds) {
  for (BorderCheckKind kind : kinds) brStopCheck(&scheduler(kind));
}

void trace(const char* what, int check) {
  if (rmanTracing(kDebugBorderChecks | kDebugDesignatedRouter))
    rmanLog("scheduling %s check: %d.", what, check);
}

// Runs `call` with the border router instance current, so that the
// timers it makes are bound to it; the caller's instance is current again
// after.
template <typename Call>
void asBorderInstance(Call call) {
  // Without a border instance the call runs under the caller's own instance; when the border
  // instance is current already, no switch is needed.
  RouterInstance* border = brState()->borderInstance;
  if (border == nullptr || rmanCurrentInstance() == border) {
    call();
    return;
  }
  CurrentInstance onBorder(border);
  call();
}

// Cancels what the slot holds before creating the new timer. Overwriting a live timer would lose
// the handle needed to cancel it, and it would still fire.
void arm(InstanceTimer** slot, double interval, InstanceTimerHandler handler, void* closure) {
  timerglueCancel(slot, kBorderUnit, __LINE__);
  asBorderInstance(
      [&] { timerglueCreate(slot, interval, handler, closure, kBorderUnit, __LINE__); });
}

}  // namespace

void brArmTimer(InstanceTimer** slot, double interval, InstanceTimerHandler handler,
                void* closure) {
  arm(slot, interval, handler, closure);
}

namespace {

// These adapters give the timers their plain function signature. The closure must be the same type
// that was passed to arm: a scheduler for onTick, a zone for the other two.
void onTick(void* closure) { brOnCheckTick(static_cast<BorderCheckScheduler*>(closure)); }
void onSettleTimer(void* closure) { brCheckDesignatedRouter(static_cast<BorderZone*>(closure)); }
void onRecheckTimer(void* closure) { brOnDrRecheckTimer(static_cast<BorderZone*>(closure)); }

// ---- the changed lists ------------------------------------------------------

// Links the item as the newest, unless it is none, the head already or
// linked: whether it was linked now.
template <typename Item>
bool linkChanged(ChangedList<Item>& list, Item* item) {
  if (item == nullptr || list.head == item || item->changed.linked) return false;
  item->changed.newer = nullptr;
  item->changed.older = list.head;
  item->changed.linked = true;
  if (list.head != nullptr) list.head->changed.newer = item;
  list.head = item;
  return true;
}

// Takes the item out from any position of the list and does nothing for an item that is not
// linked, so forgetting functions can call it without a test.
template <typename Item>
void unlinkChanged(ChangedList<Item>& list, Item* item) {
  if (!item->changed.linked) return;
  if (item->changed.newer != nullptr)
    item->changed.newer->changed.older = item->changed.older;
  else
    list.head = item->changed.older;
  if (item->changed.older != nullptr) item->changed.older->changed.newer = item->changed.newer;
  // Clears the links as well as the flag, so the item can be linked again later. A caller that
  // needs the next older item must read it before this call.
  item->changed = {};
}

// Tells the lists apart by address: a list other than the state's namePaths is treated as the GUID
// list.
ChangedList<BorderPathEntry>& changedListOf(const BorderPathList* list) {
  BorderRouterState* state = brState();
  return list == &state->namePaths ? state->changedNamePaths : state->changedGuidPaths;
}

// ---- the walks --------------------------------------------------------------

void moveToStart(BorderCheckScheduler* s) {
  BorderRouterState* state = brState();
  // A walk uses one of the two cursors and leaves the other null; atEnd relies on this, since it
  // asks for both to be null.
  s->subjectCursor = nullptr;
  s->pathCursor = nullptr;
  switch (s->kind) {
    case kAllSubscriptionsCheck:
      s->subjectCursor = state->allSubjects;
      break;
    case kSpecificSubscriptionsCheck:
      s->subjectCursor = state->changedSubjects.head;
      break;
    case kAllNamePathsCheck:
      // The tail holds the shortest path, as brAddPathEntry keeps the list, so the full walks go
      // from short paths to longer ones.
      s->pathCursor = state->namePaths.tail;
      break;
    case kSpecificNamePathsCheck:
      s->pathCursor = state->changedNamePaths.head;
      break;
    case kAllGuidPathsCheck:
      s->pathCursor = state->guidPaths.tail;
      break;
    case kSpecificGuidPathsCheck:
      s->pathCursor = state->changedGuidPaths.head;
      break;
  }
}

bool atEnd(const BorderCheckScheduler* s) {
  return s->subjectCursor == nullptr && s->pathCursor == nullptr;
}

bool walksSubjects(uint8_t kind) {
  return kind == kAllSubscriptionsCheck || kind == kSpecificSubscriptionsCheck;
}
// Relies on the numbering of BorderCheckKind: the kinds that walk a changed list have odd values.
// A new or moved kind must keep to this, or walks follow the wrong links.
bool walksChanged(uint8_t kind) { return kind % 2 == 1; }

void checkSubject(BorderSubject* subject) {
  // The check works on a copy of the text, which stays valid whatever the check does to the
  // subject. A length equal to the buffer size is already too long, because the zero needs a byte.
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  const size_t length = std::strlen(subject->subject);
  if (length >= sizeof text) rmanInternalFailure(kBorderUnit, __LINE__, "subject too long");
  std::memcpy(text, subject->subject, length + 1);
  brCheckSubscription(subject, text);
}

// Takes the item under the cursor, moves the cursor on and checks the
// item. A changed item leaves its changed list as it is taken, so that a
// change made while or after it is checked links it again.
void takeOne(BorderCheckScheduler* s) {
  BorderRouterState* state = brState();
  if (walksSubjects(s->kind)) {
    BorderSubject* subject = s->subjectCursor;
    if (walksChanged(s->kind)) {
      // The order matters: unlinkChanged clears the links, so the cursor must move on before it.
      // Moving it before the check also leaves the walk independent of what the check does to this
      // subject.
      s->subjectCursor = subject->changed.older;
      unlinkChanged(state->changedSubjects, subject);
    } else {
      s->subjectCursor = subject->allNext;
    }
    checkSubject(subject);
    return;
  }
  BorderPathEntry* entry = s->pathCursor;
  const bool names = s->kind == kAllNamePathsCheck || s->kind == kSpecificNamePathsCheck;
  if (walksChanged(s->kind)) {
    s->pathCursor = entry->changed.older;
    unlinkChanged(names ? state->changedNamePaths : state->changedGuidPaths, entry);
  } else {
    // Follows the full path list toward the longer entries; the entry stays on it. If the next
    // entry is forgotten during the check, brForgetPathEntry moves the cursor past it.
    s->pathCursor = entry->longer;
  }
  if (names)
    brCheckNamePathEntry(entry);
  else
    brCheckGuidPathEntry(entry);
}

// A walk at its end starts the next check of the chain.
void chainAfter(uint8_t kind) {
  switch (kind) {
    case kAllGuidPathsCheck:
      // A null entry links nothing and just starts the walk of changes already waiting. If there
      // are none, the first tick finds the end at once and the chain goes on to the name paths.
      brScheduleGuidPath(nullptr, 2);
      break;
    case kSpecificGuidPathsCheck:
      brScheduleAllNamePaths(1);
      break;
    case kAllNamePathsCheck:
      brScheduleNamePath(nullptr, 1);
      break;
    case kSpecificNamePathsCheck:
      // The zone exports are checked once in a chain, after the name paths are finished and before
      // the subscription walks begin.
      brCheckZoneExports();
      brScheduleAllSubscriptions(2);
      break;
    case kAllSubscriptionsCheck:
      brScheduleSubject(nullptr, 3);
      break;
    default:
      break;
  }
}

}  // namespace

// Needs the state as an argument and does not call brState(). The reset drops timers and list
// links without cancelling them, so it is meant for schedulers that are not running.
void brInitSchedulers(BorderRouterState* state) {
  for (int kind = 0; kind < kBorderCheckKinds; ++kind) {
    BorderCheckScheduler& s = state->schedulers[kind];
    s = {};
    s.kind = static_cast<uint8_t>(kind);
    s.itemsPerTick = kBorderCheckTimings[kind].itemsPerTick;
    s.pauseInterval = kBorderCheckTimings[kind].pauseInterval;
    s.startDelay = kBorderCheckTimings[kind].startDelay;
    // With a period of 1 every tick is followed by the pause interval; brOnCheckTick divides by
    // this value, so it must not be 0.
    s.pausePeriod = 1;
  }
}

// Starts an idle check or sends a running one back to the beginning of its list. Restarting also
// begins the start delay anew, so repeated requests before the first tick push the walk back.
void brStartCheck(BorderCheckScheduler* s) {
  BorderRouterState* state = brState();
  if (!s->active) {
    s->active = 1;
    s->ticks = 0;
    s->previous = nullptr;
    s->next = state->runningChecks;
    if (s->next != nullptr) s->next->previous = s;
    state->runningChecks = s;
    arm(&s->timer, s->startDelay, onTick, s);
  } else if (s->timer != nullptr) {
    // An active check without a timer is inside its own tick, which cancelled the timer first. No
    // timer is made then: the tick continues from the new cursor and arms the next one itself.
    arm(&s->timer, s->startDelay, onTick, s);
  }
  moveToStart(s);
}

// Ends the walk without touching the changed lists, so items not yet taken stay linked and are
// found by a later walk of that kind.
void brStopCheck(BorderCheckScheduler* s) {
  if (!s->active) return;
  BorderRouterState* state = brState();
  if (s->previous != nullptr)
    s->previous->next = s->next;
  else
    state->runningChecks = s->next;
  if (s->next != nullptr) s->next->previous = s->previous;
  s->previous = s->next = nullptr;
  timerglueCancel(&s->timer, kBorderUnit, __LINE__);
  s->active = 0;
  s->subjectCursor = nullptr;
  s->pathCursor = nullptr;
}

void brOnCheckTick(BorderCheckScheduler* s) {
  timerglueCancel(&s->timer, kBorderUnit, __LINE__);
  // With two items per tick, five items take three ticks; the third takes the last item and ends
  // the walk in the same call.
  for (uint32_t taken = 0; taken < s->itemsPerTick && !atEnd(s); ++taken) {
    takeOne(s);
    // What the check did may have stopped this walk, or restarted it
    // with a timer of its own.
    if (!s->active || s->timer != nullptr) return;
  }
  if (atEnd(s)) {
    const uint8_t kind = s->kind;
    // The stop must come before the chaining: brScheduleAllNamePaths, for one, refuses to start
    // while a GUID check is still marked active.
    brStopCheck(s);
    chainAfter(kind);
    return;
  }
  ++s->ticks;
  // Counts ticks since the start. With a period of 3, ticks 1 and 2 would be followed by an
  // interval of 0 and tick 3 by the pause.
  arm(&s->timer, s->ticks % s->pausePeriod == 0 ? s->pauseInterval : 0, onTick, s);
}

// ---- scheduling, by precedence ----------------------------------------------

void brScheduleDrCheck(BorderZone* zone, int check) {
  // Takes precedence over the six path and subscription checks: while a zone is pending, the other
  // scheduling functions return at once, and the chain starts again when no zone waits any more.
  BorderRouterState* state = brState();
  if (state == nullptr || !state->active || zone->down) return;
  trace("dr", check);
  // One timer is enough: if the settle timer runs, it will do the election, and if the re-check
  // timer runs, it finds the pending mark and does it then.
  if (zone->firstDrCheckTimer == nullptr && zone->drCheck.timer == nullptr)
    arm(&zone->firstDrCheckTimer, kDrSettleSeconds, onSettleTimer, zone);
  // A zone counts once however often it is scheduled. The counter must match the number of pending
  // marks, since the other checks stay blocked until it reaches 0.
  if (!zone->drCheck.pending) {
    zone->drCheck.pending = 1;
    ++state->zonesAwaitingDrCheck;
  }
  stop({kSpecificSubscriptionsCheck, kAllSubscriptionsCheck, kSpecificNamePathsCheck,
        kAllNamePathsCheck, kSpecificGuidPathsCheck, kAllGuidPathsCheck});
}

// Head of the chain after an election. Checks further down are stopped because the chain reaches
// them again once the GUID paths are settled.
void brScheduleAllGuidPaths(int check) {
  if (brState() == nullptr || drCheckPending()) return;
  stop({kSpecificSubscriptionsCheck, kAllSubscriptionsCheck, kSpecificNamePathsCheck,
        kAllNamePathsCheck, kSpecificGuidPathsCheck});
  if (!running(kAllGuidPathsCheck)) trace("all guid paths", check);
  brStartCheck(&scheduler(kAllGuidPathsCheck));
}

void brScheduleAllNamePaths(int check) {
  // A refused request is not lost while a GUID check runs: its chain leads to this walk. A pending
  // zone leads here in the same way through the GUID walk started after its election.
  if (brState() == nullptr || drCheckPending() || guidCheckRunning()) return;
  stop({kSpecificSubscriptionsCheck, kAllSubscriptionsCheck, kSpecificNamePathsCheck});
  if (!running(kAllNamePathsCheck)) trace("all name paths", check);
  brStartCheck(&scheduler(kAllNamePathsCheck));
}

void brScheduleAllSubscriptions(int check) {
  // The subscriptions come last, so a running GUID or name check refuses this request and later
  // starts the walk through the chain.
  if (brState() == nullptr || drCheckPending() || guidCheckRunning() || nameCheckRunning()) return;
  stop({kSpecificSubscriptionsCheck});
  if (!running(kAllSubscriptionsCheck)) trace("all subscriptions", check);
  brStartCheck(&scheduler(kAllSubscriptionsCheck));
}

void brScheduleGuidPath(BorderPathEntry* entry, int check) {
  BorderRouterState* state = brState();
  if (state == nullptr || drCheckPending()) return;
  // The GUID checks are missing from this list on purpose of order: the entry joins a running GUID
  // walk, while name and subscription results would rest on paths about to change.
  stop({kSpecificSubscriptionsCheck, kAllSubscriptionsCheck, kSpecificNamePathsCheck,
        kAllNamePathsCheck});
  BorderCheckScheduler& specific = scheduler(kSpecificGuidPathsCheck);
  // A new entry becomes the head, so a running walk must go back to it. Nothing is checked twice
  // by that, because taken entries have left the list; the older ones still follow.
  if (linkChanged(state->changedGuidPaths, entry) && specific.active) specific.pathCursor = entry;
  // If the walk of all GUID paths runs, the entry stays linked and is taken by the specific walk
  // that follows it.
  if (guidCheckRunning()) return;
  trace("specific guid paths", check);
  brStartCheck(&specific);
}

void brScheduleNamePath(BorderPathEntry* entry, int check) {
  BorderRouterState* state = brState();
  // Returns before the entry is linked. That suffices, because the chain after the GUID checks
  // walks all name paths, this one included if it is on the list.
  if (state == nullptr || drCheckPending() || guidCheckRunning()) return;
  stop({kSpecificSubscriptionsCheck, kAllSubscriptionsCheck});
  BorderCheckScheduler& specific = scheduler(kSpecificNamePathsCheck);
  // Linking comes before the test for a running name check, so an entry changed during the full
  // walk is still waiting when the specific walk begins.
  if (linkChanged(state->changedNamePaths, entry) && specific.active) specific.pathCursor = entry;
  if (nameCheckRunning()) return;
  trace("specific name paths", check);
  brStartCheck(&specific);
}

void brScheduleSubject(BorderSubject* subject, int check) {
  BorderRouterState* state = brState();
  // While a higher check is due, the subject is not even linked: the walk of all subscriptions at
  // the end of the chain covers it if brAddSubject listed it.
  if (state == nullptr || drCheckPending() || guidCheckRunning() || nameCheckRunning()) return;
  BorderCheckScheduler& specific = scheduler(kSpecificSubscriptionsCheck);
  // The same return to the head as for paths. During a full subscription walk the subject just
  // waits, even if that walk has passed it already.
  if (linkChanged(state->changedSubjects, subject) && specific.active)
    specific.subjectCursor = subject;
  if (subscriptionCheckRunning()) return;
  trace("specific subscriptions", check);
  brStartCheck(&specific);
}

// ---- the designated-border-router check's timing ----------------------------

void brFinishDrCheck(BorderZone* zone) {
  BorderRouterState* state = brState();
  // The test keeps the counter right when the check runs for a zone that nobody marked as pending.
  if (zone->drCheck.pending) {
    zone->drCheck.pending = 0;
    --state->zonesAwaitingDrCheck;
  }
  timerglueCancel(&zone->firstDrCheckTimer, kBorderUnit, __LINE__);
  // The pending mark must be gone by now. If another zone still waits, this call returns at once,
  // and the last zone to finish starts the chain.
  brScheduleAllGuidPaths(1);
  // The re-check timer runs even without new changes. While it does, brScheduleDrCheck sets no
  // settle timer, so further changes wait for it.
  arm(&zone->drCheck.timer, kDrRecheckStep * zone->drCheck.backoff, onRecheckTimer, zone);
}

// The counter goes up before the check runs, so that the check arms the
// next re-check with the longer interval: 5, 10, ... up to 50 s apart
// while changes keep coming.
void brOnDrRecheckTimer(BorderZone* zone) {
  timerglueCancel(&zone->drCheck.timer, kBorderUnit, __LINE__);
  // A quiet interval ends the series: the backoff returns to 1 and no timer is left, so the next
  // change starts with the settle delay again.
  if (!zone->drCheck.pending) {
    zone->drCheck.backoff = 1;
    return;
  }
  if (zone->drCheck.backoff < kDrMaxBackoff) ++zone->drCheck.backoff;
  brCheckDesignatedRouter(zone);
}

// For a zone that is going away or down: both timers hold the zone as their closure and must not
// fire afterwards.
void brForgetDrCheck(BorderZone* zone) {
  BorderRouterState* state = brState();
  timerglueCancel(&zone->drCheck.timer, kBorderUnit, __LINE__);
  timerglueCancel(&zone->firstDrCheckTimer, kBorderUnit, __LINE__);
  if (!zone->drCheck.pending) return;
  zone->drCheck.pending = 0;
  // The other checks were blocked by pending zones. When the last one is dropped without an
  // election, no brFinishDrCheck follows, so the chain must be started here.
  if (--state->zonesAwaitingDrCheck == 0) brScheduleAllGuidPaths(2);
}

// ---- the lists --------------------------------------------------------------

void brAddSubject(BorderSubject* subject) {
  BorderRouterState* state = brState();
  // Adding a listed subject again would overwrite its links and cut the list, hence the flag. New
  // subjects go to the end, where a running full walk still reaches them.
  if (subject->onAllList) return;
  subject->allPrevious = state->lastSubject;
  subject->allNext = nullptr;
  if (state->lastSubject != nullptr)
    state->lastSubject->allNext = subject;
  else
    state->allSubjects = subject;
  state->lastSubject = subject;
  subject->onAllList = true;
}

// Must run before a subject is freed, because the scheduler cursors and both lists may point to
// it.
void brForgetSubject(BorderSubject* subject) {
  BorderRouterState* state = brState();
  for (BorderCheckScheduler& s : state->schedulers) {
    if (s.subjectCursor != subject) continue;
    // Moves a waiting cursor to the item its walk would take next, by the links of that walk's own
    // list. This has to happen before the links are cleared below.
    s.subjectCursor = walksChanged(s.kind) ? subject->changed.older : subject->allNext;
  }
  unlinkChanged(state->changedSubjects, subject);
  if (!subject->onAllList) return;
  if (subject->allPrevious != nullptr)
    subject->allPrevious->allNext = subject->allNext;
  else
    state->allSubjects = subject->allNext;
  if (subject->allNext != nullptr)
    subject->allNext->allPrevious = subject->allPrevious;
  else
    state->lastSubject = subject->allPrevious;
  subject->allPrevious = subject->allNext = nullptr;
  subject->onAllList = false;
}

// Inserts the entry directly on the shorter side of `longer`; null puts it at the head as the
// longest. The caller chooses the position, and the order of the full walks depends on it.
void brAddPathEntry(BorderPathList* list, BorderPathEntry* entry, BorderPathEntry* longer) {
  if (entry->onPathList) return;
  entry->longer = longer;
  entry->shorter = longer != nullptr ? longer->shorter : list->head;
  if (longer != nullptr)
    longer->shorter = entry;
  else
    list->head = entry;
  if (entry->shorter != nullptr)
    entry->shorter->longer = entry;
  else
    list->tail = entry;
  entry->onPathList = true;
}

// Withdraws a waiting change while the entry stays on its path list. The full walks are not
// affected, as they do not use the changed links.
void brUnlinkPending(bool isGuid, BorderPathEntry* entry) {
  BorderRouterState* state = brState();
  BorderCheckScheduler& specific =
      scheduler(isGuid ? kSpecificGuidPathsCheck : kSpecificNamePathsCheck);
  if (specific.pathCursor == entry) specific.pathCursor = entry->changed.older;
  unlinkChanged(isGuid ? state->changedGuidPaths : state->changedNamePaths, entry);
}

void brForgetPathEntry(BorderPathList* list, BorderPathEntry* entry) {
  BorderRouterState* state = brState();
  for (BorderCheckScheduler& s : state->schedulers) {
    if (s.pathCursor != entry) continue;
    // Full walks go on to the longer entry, walks of changes to the older change, as takeOne would
    // have done. Clearing the links first would end those walks early.
    s.pathCursor = walksChanged(s.kind) ? entry->changed.older : entry->longer;
  }
  unlinkChanged(changedListOf(list), entry);
  if (!entry->onPathList) return;
  if (entry->longer != nullptr)
    entry->longer->shorter = entry->shorter;
  else
    list->head = entry->shorter;
  if (entry->shorter != nullptr)
    entry->shorter->longer = entry->longer;
  else
    list->tail = entry->longer;
  entry->longer = entry->shorter = nullptr;
  entry->onPathList = false;
}

// ---- the per-item work ------------------------------------------------------

void brSetCheckWork(BorderCheckWork* installed) {
  // Null restores the real work. The installed object is not owned here and must outlive the
  // checks that use it.
  installedWork.store(installed != nullptr ? installed : &defaultWork, std::memory_order_release);
}

void brCheckSubscription(BorderSubject* subject, const char* subjectText) {
  work().checkSubscription(subject, subjectText);
}
void brCheckNamePathEntry(BorderPathEntry* entry) { work().checkNamePathEntry(entry); }
void brCheckGuidPathEntry(BorderPathEntry* entry) { work().checkGuidPathEntry(entry); }
void brCheckZoneExports() { work().checkZoneExports(); }
void brCheckDesignatedRouter(BorderZone* zone) {
  // The finish belongs to the check itself, so the settle timer, the re-check timer and direct
  // callers alike clear the pending mark and arm the next re-check.
  work().checkDesignatedRouter(zone);
  brFinishDrCheck(zone);
}

// ---- the state --------------------------------------------------------------

namespace {
BorderRouterState* theState = nullptr;
}  // namespace

BorderRouterState* brState() { return theState; }

bool brCreateState(RouterInstance* borderInstance) {
  // A second call keeps the existing state and ignores its argument, so the border instance cannot
  // be changed this way.
  if (theState != nullptr) return true;
  theState = new (std::nothrow) BorderRouterState;
  if (theState == nullptr) return false;
  theState->borderInstance = borderInstance;
  brInitSchedulers(theState);
  return true;
}

void brDestroyState() {
  if (theState == nullptr) return;
  // theState must still be set here, because brStopCheck reaches the running list through
  // brState(). Stopping also cancels the timers, whose closures point into the state about to be
  // deleted.
  for (BorderCheckScheduler& s : theState->schedulers) brStopCheck(&s);
  for (const auto& peer : theState->allPeers) brStopPathQueues(peer.get());
  // The lists hold plain pointers, so the paths have to be deleted one by one before the state and
  // its table go.
  for (auto& [hash, paths] : theState->paths)
    for (BorderPath* path : paths) delete path;
  delete theState;
  theState = nullptr;
}

}  // namespace vexa::qvd
