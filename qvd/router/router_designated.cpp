// The designated router of a local network: the election among the routers
// heard there, and what a change does to the link state. The designated
// router stands for the network as one node of the graph, named by its
// source name, with links at cost 0 to every router of the network; every
// router has a link to that node at its local-network cost.
#include <cstdlib>
#include <cstring>

#include "rman.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

// A claimant beats a non-claimant, then the higher priority, then the
// greater source name: a router that is designated keeps the role.
bool beats(const LanRouter* candidate, const LanRouter* best) {
  if (best == nullptr) return true;
  if (candidate->wantsToBeDesignated != best->wantsToBeDesignated)
    return candidate->wantsToBeDesignated != 0;
  if (candidate->priority != best->priority) return candidate->priority > best->priority;
  return std::strcmp(candidate->lanSourceName, best->lanSourceName) > 0;
}

LanRouter* electionWinner(const RouterInterface* lan) {
  LanRouter* best = nullptr;
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    LanRouter* candidate = lan->lanRouters[r];
    if (!candidate->dead && candidate->priority != 0 && beats(candidate, best)) best = candidate;
  }
  return best;
}

void originate(int32_t start, int32_t end, uint32_t cost, int32_t index) {
  routerUpdateLink(start, end, LinkUpdate::kOriginate, 0, cost, routerNow(), index);
}

// Queues what changed: the full state with a request for the others' to
// the network when there are others and `full`, and updates everywhere else.
void queueChanges(void (*queue)(int32_t, int32_t, uint32_t), int32_t index, bool full) {
  if (full) {
    queue(index, -1, kStypeFullPleaseReply);
    queue(0, index, kStypeUpdate);
  } else {
    queue(0, -1, kStypeUpdate);
  }
}

}  // namespace

bool routerElectDesignatedRouter(int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index)) return false;
  RouterInterface* lan = instance->interfaces[index];
  LanRouter* winner = electionWinner(lan);
  if (winner == lan->designatedRouter) return false;
  const bool wasDesignated = routerIsOwnLanRouter(lan->designatedRouter);
  const bool isDesignated = routerIsOwnLanRouter(winner);
  const int32_t oldId = lan->designatedSourceId;
  lan->designatedRouter = winner;
  LanRouter* own = lan->lanRouters[0];
  if (isDesignated)
    own->wantsToBeDesignated = 1;
  else if (wasDesignated)
    own->wantsToBeDesignated = 0;
  std::free(lan->designatedSourceName);
  lan->designatedSourceName = nullptr;
  lan->designatedSourceId = -1;
  routerSendHello(index);
  if (winner != nullptr) {
    lan->designatedSourceName = routerCopyText(winner->lanSourceName);
    if (lan->designatedSourceName == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
    lan->designatedSourceId = routerGetSourceId(winner->lanSourceName);
    routerSendSubjectList(index, kStypeFullPleaseReply);
    if (!isDesignated && winner->vmaj < 7 && winner->vmin < 7) lan->sourceReplyDue = 1;
  }
  routerChangeDesignatedLinks(lan, oldId, wasDesignated, isDesignated);
  routerRecomputeRoutes();
  const bool others = lan->lanRouterCount > 1;
  queueChanges(routerQueueLinks, index, isDesignated && others);
  if (wasDesignated || isDesignated) {
    if (wasDesignated && oldId >= 0) routerResetSource(oldId);
    if (isDesignated) {
      routerResetSource(lan->designatedSourceId);
      routerOriginateLanSource(lan);
      queueChanges(routerQueuePotentialSources, index, others);
    }
  }
  routerScheduleRecompute(false);
  if (rmanBorderMode() && (wasDesignated || isDesignated)) borderServices().scheduleAnnounce();
  return true;
}

void routerChangeDesignatedLinks(RouterInterface* lan, int32_t oldId, bool wasDesignated,
                                 bool isDesignated) {
  const int32_t index = lan->index;
  if (oldId >= 0) originate(0, oldId, kLinkDownCost, index);
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    const LanRouter* router = lan->lanRouters[r];
    if (wasDesignated && oldId >= 0) originate(oldId, router->routerId, kLinkDownCost, index);
    if (isDesignated && !router->dead)
      originate(lan->designatedSourceId, router->routerId, 0, index);
  }
  if (lan->designatedSourceId >= 0 && !lan->lanRouters[0]->dead)
    originate(0, lan->designatedSourceId, lan->cost, index);
}

void routerOriginateLanSource(RouterInterface* lan) {
  routerAddLanExports(lan);
  routerOriginateSource(lan->designatedSourceId);
}

void routerOnLocalNetworkDown(RouterInterface* lan) {
  lan->lanRouters[0]->dead = 1;
  if (routerIsOwnLanRouter(lan->designatedRouter)) {
    routerElectDesignatedRouter(lan->index);
    return;
  }
  if (lan->designatedSourceId < 0) return;
  originate(0, lan->designatedSourceId, kLinkDownCost, lan->index);
  routerQueueLinks(0, -1, kStypeUpdate);
  routerRecomputeRoutes();
  routerScheduleRecompute(false);
}

}  // namespace vexa::qvd
