// The life of a router heard on a local network: found (or changed, or
// restarted) by its hellos, lost when they stop or its host stops,
// resynchronised after its host reported a data loss, and let go once the
// purge of its interest has run.
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kLogConnections = 1;
constexpr double kResyncSeconds = 180.0;

bool loggingConnections() { return (logFlags().load() & kLogConnections) != 0; }

RouterInterface* lanOf(const LanRouter* router) {
  RouterInstance* instance = rmanCurrentInstance();
  return isLocalNetwork(instance, router->interfaceIndex)
             ? instance->interfaces[router->interfaceIndex]
             : nullptr;
}

const char* lanNameOf(const RouterInterface* lan) {
  return lan->lanName != nullptr ? lan->lanName : "";
}

// The counts of old versions among the live records (delta 1 or -1).
void countVersion(RouterInterface* lan, uint32_t vmaj, uint32_t vmin, int32_t delta) {
  if (vmaj == 6 && vmin <= 6) lan->routersV6 += delta;
  if (vmaj < 7 || (vmaj == 7 && vmin < 3)) lan->peersBefore73 += delta;
  if (vmaj < 7 || (vmaj == 7 && vmin < 6)) lan->peersBefore76 += delta;
}

void replaceText(char** kept, const char* received) {
  if (received == nullptr || (*kept != nullptr && std::strcmp(*kept, received) == 0)) return;
  if (char* copy = routerCopyText(received)) {
    std::free(*kept);
    *kept = copy;
  }
}

void onLostTimer(void* closure) { routerOnLanRouterLost(static_cast<LanRouter*>(closure)); }
void onResyncTimer(void* closure) { routerOnLanRouterResync(static_cast<LanRouter*>(closure)); }

void restartLostTimer(LanRouter* router) {
  if (router->lostTimer == nullptr)
    timerglueCreate(&router->lostTimer, options().neighborTimeout, onLostTimer, router, kRouterUnit,
                    __LINE__);
  else
    timerglueReset(router->lostTimer, options().neighborTimeout);
}

// What a router found or changed means for this one when it stands for
// the network: its link from the network node and the full state for it.
void announceAsDesignated(int32_t index, RouterInterface* lan, const LanRouter* router) {
  routerUpdateLink(lan->designatedSourceId, router->routerId, LinkUpdate::kOriginate, 0, 0,
                   routerNow(), index);
  routerQueueLinks(index, -1, kStypeFullPleaseReply);
  routerQueueLinks(0, index, kStypeUpdate);
  routerResetSource(lan->designatedSourceId);
  routerOriginateLanSource(lan);
  routerQueuePotentialSources(index, -1, kStypeFullPleaseReply);
}

// What a known record was before its hello was taken in.
struct Previous {
  uint32_t priority;
  uint8_t wants;
  uint32_t incarnation;
};

// Takes the hello's values into the record, and its version into the
// network's counts.
void storeHello(RouterInterface* lan, LanRouter* router, const LanHello& hello, bool isNew,
                bool wants) {
  replaceText(&router->adminHost, hello.host);
  replaceText(&router->adminTlsHost, hello.tlsHost);
  if (isNew || hello.vmaj != router->vmaj || hello.vmin != router->vmin) {
    if (!isNew) countVersion(lan, router->vmaj, router->vmin, -1);
    countVersion(lan, hello.vmaj, hello.vmin, 1);
  }
  router->vmaj = hello.vmaj;
  router->vupd = hello.vupd;
  router->adminPort = hello.port;
  router->priority = hello.priority;
  router->adminTlsPort = hello.tlsPort;
  router->wantsToBeDesignated = wants ? 1 : 0;
  router->incarnation = hello.inst;
  router->vmin = hello.vmin;
}

// The importer election's view of the router: a new or restarted router
// that has run longer is the better importer; two routers that each count
// the other alike settle it by address.
bool settleImporter(LanRouter* router, const LanHello& hello, bool isNew) {
  if (isNew || hello.inst != router->incarnation) {
    double now = 0;
    _vexa_GetCurrentTimeAsDouble(&now);
    router->isBetter = hello.up > now - rmanStartTime() ? 1 : 0;
    return true;
  }
  if ((hello.importerView == 0 || hello.importerView == 1) &&
      hello.importerView == router->isBetter) {
    router->isBetter = router->hasGreaterAddress;
    return true;
  }
  return false;
}

}  // namespace

bool routerIsOwnLanRouter(const LanRouter* router) {
  return router != nullptr && std::strcmp(router->routerName, rmanCurrentInstance()->name) == 0;
}

void routerOnLanRouterFound(int32_t index, const LanHello& hello) {
  RouterInterface* lan = rmanCurrentInstance()->interfaces[index];
  LanRouter* router = routerFindLanRouter(lan, hello.lname, hello.name, hello.sid);
  // A hello in this router's own source name is not another router's.
  if (router == nullptr || router == lan->lanRouters[0]) return;
  const bool isNew = !router->heard;
  router->heard = 1;
  if (isNew && loggingConnections()) rmanLogEvent("Found %s in %s.", hello.name, lanNameOf(lan));
  const Previous previous{router->priority, router->wantsToBeDesignated, router->incarnation};
  const bool wants = hello.designated != nullptr && std::strcmp(hello.designated, hello.lname) == 0;
  if (isNew) router->hasGreaterAddress = std::strcmp(hello.lname, lan->sourceName) > 0;
  const bool interestChanged = settleImporter(router, hello, isNew);
  storeHello(lan, router, hello, isNew, wants);
  restartLostTimer(router);
  if (router->dying) return;
  if (!isNew && hello.inst != previous.incarnation) {
    if (loggingConnections()) {
      rmanLogEvent("Lost %s in %s.", router->routerName, lanNameOf(lan));
      rmanLogEvent("Found %s in %s.", router->routerName, lanNameOf(lan));
    }
    router->dying = 1;
    routerQueueLanRouterLost(router);
  } else if (!isNew && router->priority == previous.priority &&
             router->wantsToBeDesignated == previous.wants) {
    return;
  }
  routerSendHello(index);
  if (lan->designatedRouter != nullptr && !routerElectDesignatedRouter(index) &&
      routerIsOwnLanRouter(lan->designatedRouter))
    announceAsDesignated(index, lan, router);
  if (routerRecomputeRoutes() || interestChanged) routerScheduleRecompute(false);
  routerSendSubjectList(index, kStypeFullPleaseReply);
  if (isNew) routerSendSubscriptionRequest(router);
}

void routerOnLanRouterLost(LanRouter* router) {
  RouterInterface* lan = lanOf(router);
  if (lan == nullptr) return;
  if (router->dead) {
    if (rmanTracing(kDebugRoutingNeighbors))
      rmanLog("local down: %s through %s ignored, already dying.", router->routerName,
              lanNameOf(lan));
    return;
  }
  if (loggingConnections()) rmanLogEvent("Lost %s in %s.", router->routerName, lanNameOf(lan));
  timerglueCancel(&router->lostTimer, kRouterUnit, __LINE__);
  timerglueCancel(&router->resyncTimer, kRouterUnit, __LINE__);
  const bool ownDesignated = routerIsOwnLanRouter(lan->designatedRouter);
  routerRemoveLanRouterSubjects(lan, router, ownDesignated);
  if (ownDesignated) routerTouchSource(lan->designatedSourceId);
  if (rmanTracing(kDebugRoutingInterest)) routerDumpLanSubjects(lan);
  const bool queued = routerQueueLanRouterLost(router);
  router->dead = 1;
  const int32_t index = lan->index;
  if (!routerElectDesignatedRouter(index)) {
    if (routerIsOwnLanRouter(lan->designatedRouter)) {
      routerUpdateLink(lan->designatedSourceId, router->routerId, LinkUpdate::kOriginate, 0,
                       kLinkDownCost, routerNow(), index);
      routerQueueLinks(0, -1, kStypeUpdate);
      routerRecomputeRoutes();
      routerQueuePotentialSources(0, -1, kStypeUpdate);
    }
    routerScheduleRecompute(false);
  }
  countVersion(lan, router->vmaj, router->vmin, -1);
  if (!queued) routerFreeLanRouter(lan, router);
}

void routerArmResyncTimer(LanRouter* router) {
  if (router->dead) return;
  if (router->resyncTimer == nullptr)
    timerglueCreate(&router->resyncTimer, kResyncSeconds, onResyncTimer, router, kRouterUnit,
                    __LINE__);
  else
    timerglueReset(router->resyncTimer, kResyncSeconds);
}

void routerOnLanRouterResync(LanRouter* router) {
  RouterInterface* lan = lanOf(router);
  if (lan == nullptr) return;
  timerglueCancel(&router->resyncTimer, kRouterUnit, __LINE__);
  router->dying = 1;
  routerQueueLanRouterLost(router);
  // The next hello carries a new "inst", which the others take as a restart.
  ++lan->incarnation;
  const int32_t index = lan->index;
  if (lan->designatedRouter == nullptr || routerElectDesignatedRouter(index) ||
      !routerIsOwnLanRouter(lan->designatedRouter))
    return;
  routerSendHello(index);
  routerSendSubjectList(index, kStypeFullPleaseReply);
  routerQueueLinks(index, -1, kStypeFullPleaseReply);
  routerQueuePotentialSources(index, -1, kStypeFullPleaseReply);
}

}  // namespace vexa::qvd
