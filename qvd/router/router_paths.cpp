// Shortest paths over the link records: the routing table rooted at this
// router, one rooted at every other live router of the own local
// networks, and the routes to local network names drawn from them.
//
// A link counts only when both directions are held, below cost 1000 and
// younger than 3600 s. Of equal-cost paths the first hop of the previous
// computation stays, and in the own table a path over a neighbour goes
// before one over a local network.
#include <vector>

#include "options.h"
#include "rman.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kOtherRootInterface = -2;
constexpr int32_t kNone = -1;

struct Candidate {
  int32_t sourceId;
  int32_t interface;
  uint32_t cost;
  int32_t next;  // index in the pool, kNone at the end
};

// The candidates in ascending cost, as a list threaded through a pool.
class CandidateList {
 public:
  bool empty() const { return head_ == kNone; }
  Candidate takeFirst() {
    const Candidate first = pool_[static_cast<size_t>(head_)];
    head_ = first.next;
    return first;
  }
  // Inserts after every candidate of lower cost (and, with `afterEqual`,
  // of equal cost), scanning from `from` (kNone: the head); the new
  // candidate's index.
  int32_t insert(Candidate candidate, int32_t from, bool afterEqual) {
    int32_t before = from;
    int32_t at = from == kNone ? head_ : pool_[static_cast<size_t>(from)].next;
    while (at != kNone && goesAfter(pool_[static_cast<size_t>(at)].cost, candidate.cost,
                                    afterEqual)) {
      before = at;
      at = pool_[static_cast<size_t>(at)].next;
    }
    candidate.next = at;
    const auto index = static_cast<int32_t>(pool_.size());
    pool_.push_back(candidate);
    if (before == kNone)
      head_ = index;
    else
      pool_[static_cast<size_t>(before)].next = index;
    return index;
  }

 private:
  static bool goesAfter(uint32_t existing, uint32_t cost, bool afterEqual) {
    return existing < cost || (afterEqual && existing == cost);
  }
  std::vector<Candidate> pool_;
  int32_t head_ = kNone;
};

bool usable(const LinkRecord* record, int32_t now) {
  return record != nullptr && record->cost < kLinkDownCost &&
         int64_t{now} - record->originTime < kMaxRecordAge;
}

// The neighbours of C's source the paths go on to.
void expand(RouterInstance* instance, const Candidate& from, bool ownTable, int32_t now,
            CandidateList& list) {
  int32_t last = kNone;
  for (LinkRecord* link = instance->linkLists[from.sourceId]; link != nullptr;
       link = link->listNext) {
    if (instance->settled[link->endId] || !usable(link, now) ||
        !usable(routerFindLink(link->endId, from.sourceId), now))
      continue;
    const int32_t interface = from.sourceId == 0 ? link->interface : from.interface;
    const bool afterEqual = ownTable && isLocalNetwork(instance, interface);
    last = list.insert({link->endId, interface, from.cost + link->cost, kNone}, last, afterEqual);
  }
}

bool differs(const RouteEntry* table, const RouteEntry* previous, int32_t count) {
  for (int32_t id = 0; id < count; ++id)
    if (table[id].interface != previous[id].interface || table[id].cost != previous[id].cost)
      return true;
  return false;
}

// The routes of the source through the best live router of the local
// network, when they cost no more than the path so far.
void preferLanRouter(RouterInstance* instance, int32_t sourceId, LanRouteEntry& entry) {
  const RouterInterface* lan = instance->interfaces[entry.interface];
  for (int32_t r = 1; r < lan->lanRouterCount; ++r) {
    const LanRouter* router = lan->lanRouters[r];
    if (router->dead || router->routes[sourceId].cost >= kLinkDownCost) continue;
    const uint32_t cost = router->routes[sourceId].cost + lan->cost;
    if (cost > entry.cost) continue;
    entry.cost = cost;
    entry.routerAddress = router->address;
  }
}

}  // namespace

bool routerComputeRoutes(int32_t rootId, RouteEntry* table, RouteEntry* previous) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t count = instance->sourceCount;
  const bool ownTable = rootId == 0;
  const int32_t now = routerNow();
  for (int32_t id = 0; id < count; ++id) {
    previous[id] = table[id];
    table[id] = {kNone, kLinkDownCost};
    instance->settled[id] = 0;
  }
  CandidateList list;
  list.insert({rootId, ownTable ? 0 : kOtherRootInterface, 0, kNone}, kNone, false);
  while (!list.empty()) {
    const Candidate at = list.takeFirst();
    if (instance->settled[at.sourceId]) {
      RouteEntry& entry = table[at.sourceId];
      if (entry.cost == at.cost && at.interface == previous[at.sourceId].interface)
        entry.interface = at.interface;
      continue;
    }
    expand(instance, at, ownTable, now, list);
    table[at.sourceId] = {at.interface, at.cost};
    instance->settled[at.sourceId] = 1;
  }
  const bool changed = differs(table, previous, count);
  if (changed && rmanTracing(kDebugRoutingTables)) routerDumpRouteTable(rootId, table);
  return changed;
}

bool routerRecomputeRoutes() {
  RouterInstance* instance = rmanCurrentInstance();
  bool changed = routerComputeRoutes(0, instance->routes, instance->previousRoutes);
  if (rmanBorderMode()) borderServices().routesComputed();
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    RouterInterface* lan = instance->interfaces[i];
    for (int32_t r = 1; r < lan->lanRouterCount; ++r) {
      LanRouter* router = lan->lanRouters[r];
      if (!router->dead)
        changed |= routerComputeRoutes(router->routerId, router->routes, router->previousRoutes);
    }
  }
  if (changed) routerBuildLanRoutes();
  return changed;
}

void routerBuildLanRoutes() {
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t i = 0; i < instance->lanNameCount; ++i)
    instance->lanRoutes[i] = {kNone, kLinkDownCost, kNoRouterAddress};
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    const int32_t name = instance->lanNameOfSource[id];
    const RouteEntry& route = instance->routes[id];
    if (name < 0 || route.interface < 0) continue;
    LanRouteEntry& entry = instance->lanRoutes[name];
    if (route.cost >= entry.cost) continue;
    entry = {route.interface, route.cost, kNoRouterAddress};
    if (isLocalNetwork(instance, route.interface)) preferLanRouter(instance, id, entry);
  }
  if (rmanTracing(kDebugRoutingTables)) routerDumpLanRoutes();
}

}  // namespace vexa::qvd
