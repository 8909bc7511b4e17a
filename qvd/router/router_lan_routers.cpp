// The routers heard on a local network (entry 0 is this router) and the
// local network's settle timer that starts the designated-router
// election.
#include <cstdlib>
#include <cstring>

#include "rman.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kInitialLanRouters = 4;

// A free LanRouter slot, after doubling the interface tables when none is
// left.
int32_t takeSlot() {
  // Free slots form a stack: lanSlotCount is both the number left and the index just past the top
  // one.
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->lanSlotCount == 0 && !routerGrowInterfaces(instance->interfaceCapacity * 2))
    rmanAllocationFailed(kRouterUnit, __LINE__);
  return instance->lanSlots[--instance->lanSlotCount];
}

}  // namespace

// Finds the record by lanSourceName alone, or appends a new one when routerName is given; with a
// null routerName it is a pure lookup. Null also comes back for a dead record, which keeps its
// name taken until it is freed, so a returning router gets no second record before then.
LanRouter* routerFindLanRouter(RouterInterface* lan, const char* lanSourceName,
                               const char* routerName, uint32_t address) {
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    LanRouter* router = lan->lanRouters[r];
    if (std::strcmp(router->lanSourceName, lanSourceName) == 0)
      return router->dead ? nullptr : router;
  }
  if (routerName == nullptr) return nullptr;
  if (lan->lanRouterCount == lan->lanRouterCapacity) {
    // Capacity runs 4, 8, 16. The array holds pointers, so growing it leaves the records, and the
    // timers that point at them, where they are.
    const int32_t capacity =
        lan->lanRouterCapacity == 0 ? kInitialLanRouters : lan->lanRouterCapacity * 2;
    auto* grown = static_cast<LanRouter**>(
        std::realloc(lan->lanRouters, sizeof(LanRouter*) * static_cast<size_t>(capacity)));
    if (grown == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
    lan->lanRouters = grown;
    lan->lanRouterCapacity = capacity;
  }
  // Zeroed memory matters: a null lostTimer makes the first hello create the timer, and heard at 0
  // makes it count as new.
  auto* router = static_cast<LanRouter*>(std::calloc(1, sizeof(LanRouter)));
  if (router == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  router->lanSourceName = routerCopyText(lanSourceName);
  router->routerName = routerCopyText(routerName);
  if (router->lanSourceName == nullptr || router->routerName == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  router->routerId = routerGetSourceId(routerName);
  router->lanSourceId = routerGetSourceId(lanSourceName);
  // Sized after the names are registered, which may grow the tables.
  router->routes = routerNewRouteTable();
  router->previousRoutes = routerNewRouteTable();
  if (router->routes == nullptr || router->previousRoutes == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  router->slot = takeSlot();
  router->address = address;
  router->interfaceIndex = lan->index;
  lan->lanRouters[lan->lanRouterCount++] = router;
  return router;
}

void routerFreeLanRouter(RouterInterface* lan, LanRouter* router) {
  // Both timers carry this record as their closure, so they go before its memory does.
  timerglueCancel(&router->lostTimer, kRouterUnit, __LINE__);
  timerglueCancel(&router->resyncTimer, kRouterUnit, __LINE__);
  std::free(router->lanSourceName);
  std::free(router->routerName);
  std::free(router->adminHost);
  std::free(router->adminTlsHost);
  std::free(router->routes);
  std::free(router->previousRoutes);
  RouterInstance* instance = rmanCurrentInstance();
  // Slot 0 is never put back on the free stack.
  if (router->slot > 0) instance->lanSlots[instance->lanSlotCount++] = router->slot;
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    if (lan->lanRouters[r] != router) continue;
    // The last record fills the gap: of four, removing entry 1 moves entry 3 there and leaves
    // three. Indexes held across this call may therefore name another router.
    lan->lanRouters[r] = lan->lanRouters[--lan->lanRouterCount];
    break;
  }
  std::free(router);
}

// True only for the call that takes the network down. The flag is set before the teardown, so a
// repeated call stops at once. Entry 0, this router itself, is not declared lost.
bool routerWithdrawLocalNetwork(RouterInterface* lan) {
  if (lan->outOfService) return false;
  lan->outOfService = 1;
  routerScheduleLanWithdrawal(lan);
  routerOnLocalNetworkDown(lan);
  // From the end: a record let go at once moves the last one into its place.
  for (int32_t r = lan->lanRouterCount - 1; r >= 1; --r)
    if (r < lan->lanRouterCount && !lan->lanRouters[r]->dead)
      routerOnLanRouterLost(lan->lanRouters[r]);
  return true;
}

void routerTakeLocalNetworkOutOfService(RouterInterface* lan) {
  if (!routerWithdrawLocalNetwork(lan)) return;
  rmanLogEvent(
      "Local network '%s' stays out of service until it is configured again or the daemon "
      "restarts.",
      lan->lanName != nullptr ? lan->lanName : "");
}

// The closure holds the interface index, not a pointer, so an interface that is no longer a local
// network is noticed here and skipped.
void routerOnLanSettled(void* closure) {
  RouterInstance* instance = rmanCurrentInstance();
  const auto index = static_cast<int32_t>(reinterpret_cast<intptr_t>(closure));
  if (!isLocalNetwork(instance, index)) return;
  timerglueCancel(&instance->interfaces[index]->drSettleTimer, kRouterUnit, __LINE__);
  routerElectDesignatedRouter(index);
}

}  // namespace vexa::qvd
