// The work items of subject interest: walks over every node, newest first,
// for changes that concern all of them (routes, the routers of a local
// network, a withdrawn network, a resend request, a removed session). Each
// round takes 10 to 100 nodes on the item's own timer and every fiftieth
// round pauses 0.02 s, so the routing lock is never held for long however
// many subjects there are. A request while a walk runs restarts it at the
// newest node.
#include <cstdlib>
#include <vector>

#include "rman.h"
#include "rman_services.h"
#include "router.h"
#include "router_interest.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr double kPauseSeconds = 0.02;
// At 10 nodes a round, a walk pauses after 500 nodes; a resend, at 40, after 2000; a session
// removal, at 100, after 5000.
constexpr uint32_t kRoundsBetweenPauses = 50;

int32_t batchOf(int32_t kind) {
  switch (kind) {
    case kWorkResend:
      return 40;
    case kWorkRemoveSession:
      return 100;
    default:
      return 10;
  }
}

WorkItem* newItem(int32_t kind, int32_t index) {
  // The zeroed memory matters: a new item is inactive, has no timer and no member lists, and
  // unlink, freeItem and addMember all test for that.
  auto* item = static_cast<WorkItem*>(std::calloc(1, sizeof(WorkItem)));
  if (item == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  item->kind = kind;
  item->batch = batchOf(kind);
  item->interfaceIndex = index;
  return item;
}

// Returns a reference to the interface's own pointer, so routerStartInterfaceWork can create the
// item in place and freeItem can null it. The recompute item has no place here: it belongs to the
// instance.
WorkItem*& itemOf(RouterInterface* at, int32_t kind) {
  switch (kind) {
    case kWorkResend:
      return at->resendWork;
    case kWorkWithdraw:
      return at->withdrawWork;
    case kWorkLostRouters:
      return at->lostRouterWork;
    default:
      return at->removeSessionWork;
  }
}

void startTimer(WorkItem* item, double interval) {
  timerglueCreate(&item->timer, interval, routerProcessWorkList, item, kRouterUnit, __LINE__);
}

// The item must be inactive, or it would be linked into the work list a second time. The first
// round runs from a timer of 0 s, not inside the caller. With no nodes the cursor starts null and
// that first round goes straight to finish.
void activate(WorkItem* item) {
  RouterInstance* instance = rmanCurrentInstance();
  item->active = 1;
  item->rounds = 0;
  item->previous = nullptr;
  item->next = instance->workList;
  if (item->next != nullptr) item->next->previous = item;
  instance->workList = item;
  item->cursor = instance->nodeList;
  startTimer(item, 0);
}

void unlink(WorkItem* item) {
  RouterInstance* instance = rmanCurrentInstance();
  // An inactive item is in no list, so freeItem can call this whether or not the walk has already
  // finished.
  if (!item->active) return;
  if (item->previous != nullptr)
    item->previous->next = item->next;
  else
    instance->workList = item->next;
  if (item->next != nullptr) item->next->previous = item->previous;
  item->next = item->previous = nullptr;
  item->active = 0;
}

// Clearing the mark first lets a configured interface stay in place for further use. Any other is
// destroyed, which also frees its work items, so a caller must not touch an item of this interface
// afterwards.
void destroyUnlessConfigured(RouterInterface* at) {
  at->removing = 0;
  if (!at->configured) routerDestroyInterface(at);
}

// The sources in one slot of a set, copied out: clearing them changes the
// set.
std::vector<int32_t> sourcesIn(const InterestSet* set, int32_t slot) {
  RouterInstance* instance = rmanCurrentInstance();
  std::vector<int32_t> sources;
  if (set == instance->emptySet || slot < 0 || slot >= instance->interfaceCapacity) return sources;
  const SourceBitmap* bitmap = set->bitmaps[slot];
  // Each turn takes the lowest set bit and then clears it. A second word of binary 101 gives bits
  // 0 and 2, hence sources 32 and 34.
  for (int32_t w = 0; w < instance->sourceBitmapWords; ++w)
    for (uint32_t bits = bitmap->words[w]; bits != 0; bits &= bits - 1)
      sources.push_back(w * 32 + __builtin_ctz(bits));
  return sources;
}

// Resend: every subscription routed through the interface is queued again
// for every source whose data anybody here wants.
void resendStep(const unsigned char* subject, InterestNode* node, RouterInterface* at) {
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t s = 1; s < instance->sourceCount; ++s) {
    if (s == at->designatedSourceId || instance->routes[s].interface != at->index) continue;
    for (int32_t j = 1; j <= instance->interfaceCount; ++j) {
      if (!routerSetHas(node->receivedInterest, s, j)) continue;
      routerQueueInterestChange(kPendingSubscribe, subject, node, s, at->index);
      // One interested interface is enough. Going on would queue the same source once more for
      // each further interface that wants it.
      break;
    }
  }
}

// Withdraw: the network's own listeners and everything its routers asked
// for are cancelled; false once the node is freed.
bool withdrawStep(const unsigned char* subject, InterestNode* node, RouterInterface* lan) {
  const int32_t index = lan->index;
  // Slot 0 stands for the network's own listeners, while its routers have slots of their own. A
  // true result means the node is gone, so nothing below may read it.
  if (routerSetHas(node->localInterest, index, 0) &&
      routerOnLocalInterest(subject, false, index, index, 0))
    return false;
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    const int32_t slot = lan->lanRouters[r]->slot;
    for (int32_t s : sourcesIn(node->localInterest, slot))
      if (routerOnLocalInterest(subject, false, index, s, slot)) return false;
  }
  return true;
}

// Lost routers: what they asked for is forgotten.
void lostRoutersStep(const unsigned char* subject, InterestNode* node, WorkItem* item) {
  for (int32_t r = 0; r < item->lostRouters->count; ++r) {
    const int32_t slot = static_cast<LanRouter*>(item->lostRouters->items[r])->slot;
    // The bits are cleared directly in the node's set, without routerOnLocalInterest, so nothing
    // is worked out anew until the single recompute below, after all lost routers are gone from
    // this node.
    for (int32_t s : sourcesIn(node->localInterest, slot))
      routerInternBitmapSet(&node->localInterest, false, s, slot);
  }
  routerRecomputeNode(subject, node, false);
}

void runStep(WorkItem* item, const unsigned char* subject, InterestNode* node) {
  // The interface is looked up by index for each node, as it may have gone between rounds; the
  // steps that need it are then skipped. The recompute item carries index 0 and uses no interface.
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), item->interfaceIndex);
  switch (item->kind) {
    case kWorkRecompute:
      routerRecomputeNode(subject, node, item->changedOnly != 0);
      break;
    case kWorkResend:
      if (at != nullptr) resendStep(subject, node, at);
      break;
    case kWorkWithdraw:
      if (at != nullptr) withdrawStep(subject, node, at);
      break;
    case kWorkLostRouters:
      lostRoutersStep(subject, node, item);
      break;
    default:  // a removed session's subjects belong to the session manager
      if (at != nullptr) sessionManagerServices().removeSessionStep(at, item, subject);
      break;
  }
}

// The lost routers' walk is done: the dead are freed, the dying are told
// to send their interest again.
void finishLostRouters(WorkItem* item, RouterInterface* lan) {
  vexaDpa* lost = item->lostRouters;
  for (int32_t i = 0; i < lost->count; ++i) {
    auto* router = static_cast<LanRouter*>(lost->items[i]);
    // A router with neither mark is left as it is. One that is both dead and dying counts as dead
    // and is freed.
    if (router->dead) {
      routerFreeLanRouter(lan, router);
    } else if (router->dying) {
      router->dying = 0;
      routerSendHello(lan->index);
      routerSendSubscriptionRequest(router);
    }
  }
  // The emptied list stays with the item for the next walk.
  lost->count = 0;
}

void finishRecompute() {
  RouterInstance* instance = rmanCurrentInstance();
  // Destroying the highest interface lowers interfaceCount, which the loop reads afresh each turn.
  // The indexes dropped that way are neither local networks nor neighbours, so no removal is
  // missed.
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    RouterInterface* at = instance->interfaces[i];
    if (at->isNeighbor && at->removing) destroyUnlessConfigured(at);
  }
  // The marks are cleared when the whole walk has ended, not node by node, so they hold for its
  // last node too.
  for (int32_t s = 0; s < instance->sourceCount; ++s) instance->sources[s].subjectsChanged = 0;
}

void finish(WorkItem* item) {
  // Unlinking comes first, while the item surely exists: the end of this function may destroy the
  // interface and free the item with it.
  unlink(item);
  if (item->kind == kWorkRecompute) {
    finishRecompute();
    return;
  }
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), item->interfaceIndex);
  if (at == nullptr) return;
  if (item->kind == kWorkLostRouters) finishLostRouters(item, at);
  // Balances the increment in routerStartInterfaceWork. With a withdrawal and a lost routers walk
  // both running the count is 2: the first to end leaves 1 and the interface stays, the second
  // reaches 0 and may destroy it.
  if (--at->pendingWorkCount == 0 && at->removing) destroyUnlessConfigured(at);
}

void freeItem(WorkItem*& item) {
  if (item == nullptr) return;
  // The timer holds the item as its closure, so it must be cancelled before the memory goes.
  timerglueCancel(&item->timer, kRouterUnit, __LINE__);
  unlink(item);
  if (item->lostRouters != nullptr) _vexaDpa_Destroy(item->lostRouters);
  if (item->defunctSessions != nullptr) _vexaDpa_Destroy(item->defunctSessions);
  std::free(item);
  item = nullptr;
}

// Creates the list on first use even for a null member, and adds a member at most once. The lost
// routers walk relies on the list being there and on no router being listed, and so freed, twice.
void addMember(vexaDpa*& members, void* member) {
  if (members == nullptr) members = _vexaDpa_Create(4);
  if (members == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  if (member != nullptr && _vexaDpa_Find(members, member) < 0 && !_vexaDpa_Add(members, member))
    rmanAllocationFailed(kRouterUnit, __LINE__);
}

}  // namespace

void routerInitInterestTables() {
  RouterInstance* instance = rmanCurrentInstance();
  routerInitInterestSets();
  routerInitInterestNodes();
  instance->recomputeWork = newItem(kWorkRecompute, 0);
}

void routerFreeInterestTables() {
  RouterInstance* instance = rmanCurrentInstance();
  // Work items go before the nodes their cursors point into, and the nodes before the interest
  // sets they refer to.
  freeItem(instance->recomputeWork);
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i)
    if (RouterInterface* at = instance->interfaces[i]) routerFreeInterfaceInterest(at);
  routerFreeInterestNodes();
  routerFreeInterestSets();
}

void routerFreeInterfaceInterest(RouterInterface* at) {
  timerglueCancel(&at->interestTimer, kRouterUnit, __LINE__);
  // The session manager must see the item before the loop below frees it together with its list of
  // defunct sessions.
  if (at->removeSessionWork != nullptr)
    sessionManagerServices().freeRemovedSessions(at, at->removeSessionWork);
  for (int32_t kind : {kWorkResend, kWorkWithdraw, kWorkLostRouters, kWorkRemoveSession})
    freeItem(itemOf(at, kind));
  if (at->pendingCancelSets != nullptr || at->pendingSubscribeSets != nullptr)
    routerForgetPendingLists(at);
}

// The items stay linked and active with their cursors kept. A request made after this moves a
// cursor at most and starts no timer for an item that is already active.
void routerCancelWork() {
  RouterInstance* instance = rmanCurrentInstance();
  for (WorkItem* item = instance->workList; item != nullptr; item = item->next)
    timerglueCancel(&item->timer, kRouterUnit, __LINE__);
}

void routerScheduleRecompute(bool changedOnly) {
  RouterInstance* instance = rmanCurrentInstance();
  WorkItem* item = instance->recomputeWork;
  if (item == nullptr) return;
  if (!item->active) {
    item->changedOnly = changedOnly ? 1 : 0;
    activate(item);
  } else if (!changedOnly) {
    // A full request widens a running walk, but a request for changed sources does not narrow a
    // full one: full then changed stays full, changed then full becomes full.
    item->changedOnly = 0;
  }
  item->cursor = instance->nodeList;
}

bool routerRecomputeActive() {
  WorkItem* item = rmanCurrentInstance()->recomputeWork;
  return item != nullptr && item->active;
}

void routerStartInterfaceWork(int32_t kind, RouterInterface* at, void* member) {
  WorkItem*& item = itemOf(at, kind);
  if (item == nullptr) item = newItem(kind, at->index);
  if (kind == kWorkLostRouters) addMember(item->lostRouters, member);
  if (kind == kWorkRemoveSession) addMember(item->defunctSessions, member);
  if (!item->active) {
    item->interfaceIndex = at->index;
    // Counted when a walk starts, not per request, because finish lowers the count once per walk.
    ++at->pendingWorkCount;
    activate(item);
  } else if (kind == kWorkResend || kind == kWorkLostRouters) {
    // A new lost router must be cleared from nodes already passed, hence the restart. A running
    // withdrawal goes on from where it is, and so does a session removal, whose pass end is left
    // to the session manager.
    item->cursor = rmanCurrentInstance()->nodeList;
  }
}

void routerProcessWorkList(void* closure) {
  auto* item = static_cast<WorkItem*>(closure);
  timerglueCancel(&item->timer, kRouterUnit, __LINE__);
  if (!item->active) return;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  for (int32_t n = 0; n < item->batch && item->cursor != nullptr; ++n) {
    InterestNode* node = item->cursor;
    // The cursor moves on before the step, because a withdrawal may free the node. A restart asked
    // for within the step also stands, as nothing overwrites the cursor afterwards.
    item->cursor = node->older;
    routerNodeSubject(node, subject);
    runStep(item, subject, node);
  }
  // A REMOVE_SESSION walk past the last node may have sessions left.
  if (item->cursor == nullptr && item->kind == kWorkRemoveSession)
    if (RouterInterface* at = interfaceAt(rmanCurrentInstance(), item->interfaceIndex))
      sessionManagerServices().removeSessionPassEnd(at, item);
  // Tested again because the session manager may have set a new cursor for another pass. After
  // finish the item may be freed, so the function returns without touching it.
  if (item->cursor == nullptr) {
    finish(item);
    return;
  }
  ++item->rounds;
  startTimer(item, item->rounds % kRoundsBetweenPauses == 0 ? kPauseSeconds : 0);
}

void routerScheduleLanWithdrawal(RouterInterface* lan) {
  routerStartInterfaceWork(kWorkWithdraw, lan, nullptr);
}

// Returns false and queues nothing when the router's interface is not a local network. Otherwise
// the router must stay allocated until the walk ends, since the item keeps its pointer and
// finishLostRouters reads it.
bool routerQueueLanRouterLost(LanRouter* router) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, router->interfaceIndex)) return false;
  routerStartInterfaceWork(kWorkLostRouters, instance->interfaces[router->interfaceIndex], router);
  return true;
}

}  // namespace vexa::qvd
