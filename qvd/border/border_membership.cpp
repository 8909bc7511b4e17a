/*
 * Decides which zone instances belong together, which router leads a zone, and which slots and id
 * the zone uses. Requests gather on a timer, after which brCheckZoneConsistency splits off
 * instances their zone's main one cannot reach and merges zones that reach each other.
 * brElectDesignatedRouter picks the DR, then adopts its zone id or, when this router is the DR,
 * hands out slots. Routes and links are those of the current instance, so the zone's main instance
 * has to be selected first.
 */
#include "border_membership.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "border_checks.h"
#include "border_paths.h"
#include "border_protocol.h"
#include "border_relay.h"
#include "border_zone_paths.h"
#include "border_zones.h"
#include "daemon.h"
#include "options.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr char kMembershipUnit[] = "qvd/border";
constexpr double kConsistencyQuiet = 1;
constexpr double kFirstConsistencyCheck = 16;
constexpr uint32_t kMaxPostponements = 20;
// Slots are numbered from 1, and 255 stands for a router that holds none.
constexpr uint8_t kNoSlot = 255;
constexpr double kAnnounceDelay = 10;

BorderRouterState& state() { return *brState(); }

void onConsistencyTimer(void*) {
  BorderRouterState& border = state();
  // Goes first: brRequestConsistencyCheck takes a timer that is set for a check already pending,
  // and the check below may call it.
  timerglueCancel(&border.consistencyCheck.timer, kMembershipUnit, __LINE__);
  // Requests during a wait put the check off again, each wait adding one postponement at most. If
  // they keep coming, 19 waits are renewed and the 20th expiry runs the check.
  if (border.consistencyCheck.requested &&
      border.consistencyCheck.postponements < kMaxPostponements) {
    brArmTimer(&border.consistencyCheck.timer, kConsistencyQuiet, onConsistencyTimer, nullptr);
  } else {
    border.consistencyCheck.postponements = 0;
    brCheckZoneConsistency();
  }
  border.consistencyCheck.requested = 0;
}

// The instances of the zone whose self names are not reachable from its
// main instance, last first.
std::vector<RouterInstance*> unreachableInstances(BorderZone* zone) {
  BorderRouterState& border = state();
  std::vector<RouterInstance*> cut;
  // Runs from the last index down to 1, so three instances are tried as 2, 1 and the main one at 0
  // is never listed.
  for (size_t i = zone->instances.size(); i-- > 1;) {
    RouterInstance* instance = zone->instances[i];
    auto self = border.selfNameOfInstance.find(instance);
    if (self == border.selfNameOfInstance.end() ||
        zone->reachableInstances.count(self->second) == 0)
      cut.push_back(instance);
  }
  return cut;
}

void mergeZonesThatSeeEachOther() {
  BorderRouterState& border = state();
  std::vector<BorderZone*> live;
  for (const auto& zone : border.allZones)
    if (!zone->down) live.push_back(zone.get());
  for (BorderZone* zone : live) {
    if (zone->down || zone->instances.empty()) continue;
    const std::string mainSelf = border.selfNameOfInstance[zone->instances.front()];
    const std::set<std::string> reached = zone->reachableInstances;
    for (const std::string& name : reached) {
      auto instance = border.instanceOfSelfName.find(name);
      if (instance == border.instanceOfSelfName.end()) continue;
      BorderZone* other = brZoneOf(instance->second);
      if (other == nullptr || other == zone || other->down) continue;
      // Both sides have to see the other; a one-way sight is not enough to merge.
      if (other->reachableInstances.count(mainSelf) != 0) brMergeZones(zone, other);
    }
  }
}

// The DR candidate: a claimant first, then the higher priority, then the
// greater guid text; a tie keeps the one held.
BorderPeer* electCandidate(BorderZone* zone) {
  BorderPeer* candidate = zone->self;
  for (const auto& [guid, peer] : zone->peersByGuid) {
    if (peer->guidText.empty() || peer->reportedZone.empty()) continue;
    if (candidate->isDr && !peer->isDr) continue;
    // A claim outranks priority: a claiming peer of priority 1 beats a self of priority 5 that
    // makes no claim.
    if (peer->isDr && !candidate->isDr) {
      candidate = peer;
      continue;
    }
    if (peer->priority != candidate->priority) {
      if (peer->priority > candidate->priority) candidate = peer;
      continue;
    }
    if (peer->guidText > candidate->guidText) candidate = peer;
  }
  return candidate;
}

void onAnnounceTimer(void* closure) {
  auto* zone = static_cast<BorderZone*>(closure);
  timerglueCancel(&zone->announceTimer, kMembershipUnit, __LINE__);
  if (zone->down || zone->dr != zone->self) return;
  brAnnounceZoneNamePaths(zone, true);
  brScheduleAllNamePaths(3);
}

}  // namespace

bool brIsBorderSourceName(const char* name) {
  const char* slash = name != nullptr ? std::strchr(name, '/') : nullptr;
  // Looks behind the first slash: "i:/br:" with a key matches, while "f:A:BR1" has no slash and
  // does not.
  return slash != nullptr && std::strncmp(slash + 1, "br:", 3) == 0;
}

void brCheckZoneNameUnique(BorderZone* zone) {
  if (zone->self != nullptr && brGuidPathClaims(zone->id, zone->self->guidText))
    brRenameZone(zone, brNewZoneId(*zone));
}

void brOnForeignZoneName(const std::string& name, const std::string& sourceGuid) {
  BorderRouterState* border = brState();
  auto found = border->zonesById.find(name);
  if (found == border->zonesById.end()) return;
  BorderZone* zone = found->second;
  if (zone->down || zone->self == nullptr || zone->dr != zone->self) return;
  // The lower guid gives way, so of two DRs applying this rule to one name just one renames; equal
  // guids change nothing.
  if (zone->self->guidText < sourceGuid) brRenameZone(zone, brNewZoneId(*zone));
}

void brScheduleAnnounce() {
  BorderRouterState* border = brState();
  BorderZone* zone = brZoneOf(rmanCurrentInstance());
  // dr and self compare equal when both are null, hence the separate test of self. A timer already
  // running covers this call as well.
  if (border == nullptr || !border->active || zone == nullptr || zone->dr != zone->self ||
      zone->self == nullptr || zone->announceTimer != nullptr)
    return;
  brArmTimer(&zone->announceTimer, kAnnounceDelay, onAnnounceTimer, zone);
}

void brRequestConsistencyCheck() {
  BorderRouterState* border = brState();
  if (border == nullptr) return;
  if (border->consistencyCheck.timer != nullptr) {
    if (!border->consistencyCheck.requested) {
      border->consistencyCheck.requested = 1;
      ++border->consistencyCheck.postponements;
    }
    return;
  }
  if (border->active)
    brArmTimer(&border->consistencyCheck.timer, kConsistencyQuiet, onConsistencyTimer, nullptr);
}

void brArmFirstConsistencyCheck() {
  brArmTimer(&state().consistencyCheck.timer, kFirstConsistencyCheck, onConsistencyTimer, nullptr);
}

// Sorts the border names the current instance knows: this router's own instances enter or leave
// the reachable set, known peers that became unreachable are reported down once they have a guid,
// and unknown reachable names become peers.
void brUpdateZonePeers(BorderZone* zone) {
  BorderRouterState& border = state();
  RouterInstance* instance = rmanCurrentInstance();
  if (zone->self == nullptr) return;
  for (int32_t i = 0; i < instance->sourceCount; ++i) {
    const char* name = instance->sourceNames[i];
    if (!brIsBorderSourceName(name)) continue;
    const bool reachable = instance->routes[i].interface != -1;
    if (auto own = border.instanceOfSelfName.find(name); own != border.instanceOfSelfName.end()) {
      if (own->second == instance) continue;
      if (reachable)
        zone->reachableInstances.insert(name);
      else
        zone->reachableInstances.erase(name);
      continue;
    }
    if (auto known = zone->peersByName.find(name); known != zone->peersByName.end()) {
      if (!reachable && !known->second->guidText.empty())
        brOnPeerDown(known->second, kPeerUnreachable);
      continue;
    }
    if (reachable && zone->self->name != name)
      zone->peersByName[name] = brCreatePeer(zone, name, nullptr);
  }
}

void brCheckZoneConsistency() {
  BorderRouterState& border = state();
  if (rmanTracing(kDebugDesignatedRouter)) rmanLog("Checking Zone Consistency.");
  RouterInstance* caller = rmanCurrentInstance();
  std::vector<BorderZone*> live;
  for (const auto& [guid, zone] : border.zonesByGuid)
    if (!zone->down) live.push_back(zone);
  for (BorderZone* zone : live) {
    if (zone->down || zone->instances.empty()) continue;
    CurrentInstance main(zone->instances.front());
    // The links between this router's own instances are priced as down first, or they would reach
    // each other through the router itself and no cut would show. Once the cut ones are split off,
    // the remaining links come back up.
    brSetZoneLinks(zone, false);
    brUpdateZonePeers(zone);
    for (RouterInstance* instance : unreachableInstances(zone)) brSplitInstance(zone, instance);
    routingManager()->currentInstance = zone->instances.front();
    brSetZoneLinks(zone, true);
    brUpdateZonePeers(zone);
  }
  routingManager()->currentInstance = caller;
  if (brAnyInternalRouterDead()) {
    brRequestConsistencyCheck();
    return;
  }
  mergeZonesThatSeeEachOther();
  routingManager()->currentInstance = caller;
}

void brSetZoneLinks(BorderZone* zone, bool up) {
  BorderRouterState& border = state();
  RouterInstance* instance = rmanCurrentInstance();
  const uint32_t cost = up ? 1 : kLinkDownCost;
  for (RouterInstance* i : zone->instances) {
    for (RouterInstance* j : zone->instances) {
      if (i == j) continue;
      // Id 0 is the current instance itself, so the main instance has to be current. Three
      // instances make 6 links, one for each ordered pair.
      const int32_t start = j == zone->instances.front()
                                ? 0
                                : routerGetSourceId(border.internalNameOfInstance[j].c_str());
      const int32_t end = routerGetSourceId(border.selfNameOfInstance[i].c_str());
      routerUpdateLink(start, end, LinkUpdate::kOriginate, 0, cost, cachedClock(), -1);
    }
  }
  if (routerComputeRoutes(0, instance->routes, instance->previousRoutes)) routerBuildLanRoutes();
}

void brElectDesignatedRouter(BorderZone* zone) {
  if (zone->down || zone->self == nullptr) return;
  if (rmanTracing(kDebugDesignatedRouter)) rmanLog("Checking DR for zone %s.", zone->id.c_str());
  const bool wasDr = zone->dr == zone->self;
  BorderPeer* chosen = electCandidate(zone);
  if (wasDr && chosen != zone->self) brAnnounceZonePaths(zone, false);
  // Set before the rename: brRenameZone announces paths only if the zone's DR is this router,
  // which is no longer so there.
  zone->dr = chosen;
  if (chosen != zone->self && !chosen->reportedZone.empty() && chosen->reportedZone != zone->id)
    brRenameZone(zone, chosen->reportedZone);
  const bool isDr = chosen == zone->self;
  if (rmanTracing(kDebugDesignatedRouter) && wasDr != isDr)
    rmanLog(isDr ? "Becoming DR: %s." : "No longer DR: %s.", zone->self->name.c_str());
  if (isDr && !wasDr) {
    brAnnounceZonePaths(zone, true);
    brCheckZoneNameUnique(zone);
  }
  if (isDr) brAssignSlots(zone);
  // The pattern has one element per slot, so a change of count needs a new subscription, as does a
  // new slot for this router.
  if (zone->slotCount != zone->patternWidth || zone->self->assignedSlot != zone->self->slot)
    brResubscribeSlotPattern(zone);
  brSendHello(zone, nullptr, 0);
}

void brAssignSlots(BorderZone* zone) {
  std::vector<BorderPeer*> records = {zone->self};
  for (const auto& [name, peer] : zone->peersByName)
    if (!peer->dead) records.push_back(peer);
  zone->slotCount = static_cast<uint32_t>(records.size());
  std::set<uint32_t> free;
  for (uint32_t slot = 1; slot <= zone->slotCount; ++slot) free.insert(slot);
  std::vector<BorderPeer*> waiting;
  for (BorderPeer* record : records) {
    // A slot is kept if it is in range and not yet taken. With held slots 1, 5 and 1 the count is
    // 3 and the first record keeps 1; the others wait and are served from the last, so the third
    // gets 2 and the second 3.
    if (record->slot != kNoSlot && free.erase(record->slot) != 0)
      record->assignedSlot = record->slot;
    else
      waiting.push_back(record);
  }
  auto slot = free.begin();
  for (auto record = waiting.rbegin(); record != waiting.rend() && slot != free.end(); ++record)
    (*record)->assignedSlot = static_cast<uint8_t>(*slot++);
}

void brResizeZonePatterns(BorderZone* zone) {
  const size_t base = std::strlen(kBorderDataPrefix) + 2;  // "_QVRD.BD.1"
  while (zone->patternWidth < zone->slotCount) {
    zone->slotPattern += ".*";
    zone->dataPattern += ".0";
    ++zone->patternWidth;
  }
  if (zone->patternWidth > zone->slotCount) {
    // One slot takes two characters in either pattern, so going from 3 slots to 2 cuts both to 10
    // + 4 = 14.
    zone->slotPattern.resize(base + 2 * zone->slotCount);
    zone->dataPattern.resize(base + 2 * zone->slotCount);
  }
  zone->patternWidth = zone->slotCount;
}

void brResubscribeSlotPattern(BorderZone* zone) {
  BorderPeer* self = zone->self;
  // The old listen ends while slot and pattern still have the values it was made with.
  if (self->slot != kNoSlot) brListenZoneSlot(zone, false);
  brResizeZonePatterns(zone);
  self->slot = self->assignedSlot;
  brListenZoneSlot(zone, true);
}

void brRenameZone(BorderZone* zone, const std::string& id) {
  BorderRouterState& border = state();
  if (brLoggingZones())
    rmanLog("Changing zone name: old = %s, new = %s.", zone->id.c_str(), id.c_str());
  const bool dr = zone->self != nullptr && zone->dr == zone->self;
  // The order matters: paths are taken back while the zone still has its old id, and announced
  // again once the new one is in place.
  if (dr) brAnnounceZonePaths(zone, false);
  // The entry may by now belong to another zone with the same id, which then keeps it.
  if (auto known = border.zonesById.find(zone->id);
      known != border.zonesById.end() && known->second == zone)
    border.zonesById.erase(known);
  zone->id = id;
  zone->localSourceName = "l:" + id;
  border.zonesById[id] = zone;
  zone->self->reportedZone = id;
  if (dr) brAnnounceZonePaths(zone, true);
  brScheduleAllNamePaths(2);
}

}  // namespace vexa::qvd
