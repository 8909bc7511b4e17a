/*
 * Lets router instances in one process that share a zone act as neighbours on a common border
 * network, interface 1, without sending anything over a wire. A router message handled by one
 * instance is dispatched directly into the others, each made current for the call, while local
 * interest is first translated into the receiver's own ids. Merging or splitting zones is turned
 * into link changes between pairs of instances, followed by a route recompute. Floods go the other
 * way, out to the peers of the other zones, with a hop count and a memory of ids to stop loops.
 */
#include "border_relay.h"

#include <cstring>
#include <string>
#include <vector>

#include "border_checks.h"
#include "border_membership.h"
#include "border_protocol.h"
#include "border_zone_paths.h"
#include "border_zones.h"
#include "daemon.h"
#include "host_address.h"
#include "message_fields.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

constexpr char kRelayUnit[] = "qvd/br";
constexpr uint8_t kNoSlot = 255;
constexpr int32_t kBorderNetworkIndex = 1;

BorderRouterState& state() { return *brState(); }

// Reports a failed status and lets the caller carry on; nothing is unwound.
void logged(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kRelayUnit, line, vexaStatus_GetText(status));
}

bool isRelayedKind(const char* kind) {
  return std::strcmp(kind, "links") == 0 || std::strcmp(kind, "psrc") == 0 ||
         std::strcmp(kind, "tlst") == 0 || std::strcmp(kind, "sreq") == 0 ||
         std::strncmp(kind, "f_", 2) == 0;
}

// A shallow copy of the message, handed to each other instance of the
// zone as received on its border network.
void relayToOtherInstances(BorderZone* zone, const char* kind, vexaMsg message) {
  RouterInstance* sender = rmanCurrentInstance();
  // The loop runs on its own copy, so a dispatch that changes the zone's instance list cannot
  // invalidate the iteration.
  const std::vector<RouterInstance*> instances = zone->instances;
  for (RouterInstance* other : instances) {
    if (other == sender) continue;
    vexaMsg copy = nullptr;
    if (_vexaMsg_CopyShell(&copy, message) != VEXA_SUCCESS) continue;
    {
      CurrentInstance receiver(other);
      routerDispatchMessage(kBorderNetworkIndex, kind, copy);
    }
    _vexaMsg_Release(copy);
  }
}

// The reference points into the map, or at a shared empty string for an instance that is not
// registered, so callers test for empty instead of expecting a failure.
const std::string& selfNameOf(RouterInstance* instance) {
  static const std::string none;
  BorderRouterState& border = state();
  auto found = border.selfNameOfInstance.find(instance);
  return found != border.selfNameOfInstance.end() ? found->second : none;
}

const std::string& internalNameOf(RouterInstance* instance) {
  static const std::string none;
  BorderRouterState& border = state();
  auto found = border.internalNameOfInstance.find(instance);
  return found != border.internalNameOfInstance.end() ? found->second : none;
}

// One way of the link between two instances of a zone: X hears Y as a
// router on its border network (one that never times out), and Y holds
// its link to X at cost 1 (joined) or 1000.
void linkOneWay(RouterInstance* x, RouterInstance* y, bool join) {
  const std::string& xSelf = selfNameOf(x);
  const std::string& ySelf = selfNameOf(y);
  const std::string& yInternal = internalNameOf(y);
  // All three names are checked before either side is touched, so a missing one cannot leave X
  // hearing Y while Y has no link back.
  if (xSelf.empty() || ySelf.empty() || yInternal.empty()) {
    rmanLog("%s:%d: %s.", kRelayUnit, __LINE__, "an instance of the zone has no names");
    return;
  }
  {
    CurrentInstance at(x);
    RouterInterface* border = x->interfaces[kBorderNetworkIndex];
    if (join) {
      LanHello hello;
      hello.lname = ySelf.c_str();
      hello.name = yInternal.c_str();
      hello.priority = 0;
      hello.sid = hostValues().defaultAddress;
      hello.vmaj = 8;
      hello.vmin = 5;
      hello.vupd = 2;
      hello.importerView = 2;
      routerOnLanRouterFound(kBorderNetworkIndex, hello);
    }
    // On a join this lookup comes after the hello above, to find the entry for Y which that hello
    // stands for. Hellos are not relayed between instances, so none would follow to keep the entry
    // alive, hence the cancelled timer.
    if (LanRouter* router = routerFindLanRouter(border, ySelf.c_str(), nullptr, 0)) {
      if (join)
        timerglueCancel(&router->lostTimer, kRelayUnit, __LINE__);
      else
        routerOnLanRouterLost(router);
    }
  }
  CurrentInstance at(y);
  routerUpdateLink(0, routerGetSourceId(xSelf.c_str()), LinkUpdate::kOriginate, 0,
                   join ? 1 : kLinkDownCost, cachedClock(), kBorderNetworkIndex);
  routerQueueLinks(0, -1, kStypeUpdate);
}

void scheduleRecomputeWhereRoutesChanged(BorderZone* zone) {
  for (RouterInstance* instance : std::vector<RouterInstance*>(zone->instances)) {
    CurrentInstance at(instance);
    if (routerRecomputeRoutes()) routerScheduleRecompute(false);
  }
}

// The name a split instance's zone takes: its neighbour, else its local
// network.
std::string interfaceNameOf(RouterInstance* instance) {
  // Interfaces are numbered from 1 here, so a count of 2 is what makes interfaces[2] valid; index
  // 1 is the border network.
  if (instance->interfaceCount < 2)
    rmanInternalFailure(kRelayUnit, __LINE__, "a zone instance without its interface");
  const RouterInterface* real = instance->interfaces[2];
  if (real->isNeighbor) return real->name != nullptr ? real->name : "";
  return real->lanName != nullptr ? real->lanName : "";
}

}  // namespace

void brOnRouterMessage(vexaMsg message) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  const char* rtype = fields::text(message, "rtype");
  if (rtype == nullptr) return;
  const std::string kind = rtype;
  if (kind == "hello") return;  // every instance greets its own networks
  BorderZone* zone = brZoneOf(rmanCurrentInstance());
  if (zone == nullptr) return;
  if (isRelayedKind(kind.c_str()))
    relayToOtherInstances(zone, kind.c_str(), message);
  else if (kind == "lsub" || kind == "lcan")
    brRelayLocalInterest(zone, kind == "lsub", message);
}

// Collects all sources and subjects first, then applies every pair at each other instance: 2
// sources and 3 subjects with 2 receivers make 12 calls.
void brRelayLocalInterest(BorderZone* zone, bool start, vexaMsg message) {
  std::vector<std::string> sources;
  std::vector<std::vector<unsigned char>> subjects;
  for (uint32_t i = 0;; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) break;
    if (field.name == nullptr) continue;
    // Empty source names are skipped, and a subject must prove valid within its field size before
    // its total length is used to copy it.
    if (std::strcmp(field.name, "src") == 0 && fields::isText(field) && field.data.str[0] != '\0')
      sources.emplace_back(field.data.str);
    else if (std::strcmp(field.name, "sub") == 0 && field.type == VEXAMSG_SUBJECT &&
             field.data.buf != nullptr && _vexaSubject_IsValidWithin(field.data.buf, field.size))
      subjects.emplace_back(static_cast<const unsigned char*>(field.data.buf),
                            static_cast<const unsigned char*>(field.data.buf) +
                                _vexaSubject_TotalLength(field.data.buf));
  }
  RouterInstance* sender = rmanCurrentInstance();
  const std::string& senderSelf = selfNameOf(sender);
  if (senderSelf.empty()) return;
  for (RouterInstance* other : std::vector<RouterInstance*>(zone->instances)) {
    if (other == sender) continue;
    CurrentInstance at(other);
    // The receiver knows the sender as a router on its border network, an entry made when the two
    // were linked. Without it there is no slot to file the interest under, so that receiver is
    // skipped.
    LanRouter* router =
        routerFindLanRouter(other->interfaces[kBorderNetworkIndex], senderSelf.c_str(), nullptr, 0);
    if (router == nullptr) continue;
    for (const std::string& source : sources) {
      // Looked up with the receiver current, once per receiver.
      const int32_t id = routerGetSourceId(source.c_str());
      for (const auto& subject : subjects)
        routerOnLocalInterest(subject.data(), start, kBorderNetworkIndex, id, router->slot);
    }
  }
}

void brOnFlood(BorderZone* zone, vexaMsg message) {
  BorderRouterState& border = state();
  uint8_t hop = 0;
  logged(vexaMsg_GetU8Ex(message, "hop", &hop, 0), __LINE__);
  // Tested before the id is recorded, so a copy dropped here does not block one that arrives later
  // by a shorter way. A message arriving one below the limit is still forwarded, carrying the
  // limit itself, and the next router running this code drops it.
  if (hop >= kFloodHopLimit) {
    ++border.floodHopDrops;
    return;
  }
  logged(vexaMsg_UpdateU8Ex(message, "hop", static_cast<uint8_t>(hop + 1), 0), __LINE__);
  uint32_t rid = 0;
  logged(vexaMsg_GetU32Ex(message, "rid", &rid, 0), __LINE__);
  // A repeated id keeps its first time and goes no further. Ids therefore enter floodOrder once
  // per memory, oldest first, which brForgetOldFloods relies on.
  if (!border.floodSeen.emplace(rid, cachedClock()).second) return;
  border.floodOrder.push_back(rid);
  for (const auto& each : border.allZones) {
    BorderZone* other = each.get();
    if (other == zone || other->down) continue;
    for (const auto& [guid, peer] : std::map<std::string, BorderPeer*>(other->peersByGuid)) {
      vexaMsg copy = nullptr;
      if (vexaMsg_CreateCopy(message, &copy) != VEXA_SUCCESS) continue;
      brSendToPeer(peer, copy, false);
      vexaMsg_Destroy(copy);
    }
  }
}

void brForgetOldFloods() {
  BorderRouterState* border = brState();
  if (border == nullptr) return;
  const int64_t now = cachedClock();
  while (!border->floodOrder.empty()) {
    const uint32_t rid = border->floodOrder.front();
    auto seen = border->floodSeen.find(rid);
    // The queue is in arrival order, so the first id still young enough ends the walk. A forgotten
    // id would be forwarded again if it came back.
    if (seen != border->floodSeen.end() && now - seen->second < kFloodMemory) break;
    if (seen != border->floodSeen.end()) border->floodSeen.erase(seen);
    border->floodOrder.pop_front();
  }
}

void brListenZoneSlot(BorderZone* zone, bool listen) {
  const uint8_t slot = zone->self != nullptr ? zone->self->slot : kNoSlot;
  if (slot == kNoSlot || zone->instances.empty()) return;
  // With the default base of 11, slot 1 is at index 11 and slot 2 at 13, so slot 2 of
  // "_QVRD.BD.1.*.*" listens on "_QVRD.BD.1.*.1".
  const size_t at = zone->patternBase + 2 * slot - 2;
  if (at >= zone->slotPattern.size()) return;
  if (listen) zone->slotPattern[at] = '1';
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(subject, sizeof subject, zone->slotPattern.c_str()) < 0)
    rmanInternalFailure(kRelayUnit, __LINE__, zone->slotPattern.c_str());
  {
    CurrentInstance main(zone->instances.front());
    routerOnLocalInterest(subject, listen, kBorderNetworkIndex, kBorderNetworkIndex, 0);
  }
  // The '1' stays in the pattern while listening and is put back only after the cancel, which must
  // name the same subject as the start did.
  if (!listen) zone->slotPattern[at] = '*';
}

void brLinkZoneInstances(RouterInstance* a, RouterInstance* b, bool join) {
  linkOneWay(a, b, join);
  linkOneWay(b, a, join);
}

void brSplitInstance(BorderZone* zone, RouterInstance* instance) {
  BorderRouterState& border = state();
  RouterInstance* caller = rmanCurrentInstance();
  for (RouterInstance* other : std::vector<RouterInstance*>(zone->instances))
    if (other != instance) brLinkZoneInstances(other, instance, false);
  // Runs while the leaving instance is still in the list, so it recomputes too.
  scheduleRecomputeWhereRoutesChanged(zone);
  border.zoneOfInstance.erase(instance);
  std::erase(zone->instances, instance);
  zone->reachableInstances.erase(selfNameOf(instance));
  const std::string name = interfaceNameOf(instance);
  routingManager()->currentInstance = instance;
  brZoneForInstance(instance, name);
  routingManager()->currentInstance = caller;
}

void brMergeZones(BorderZone* zone, BorderZone* other) {
  BorderRouterState& border = state();
  RouterInstance* caller = rmanCurrentInstance();
  // Must come before the instances move, as the cancel is made through the zone's first instance.
  brListenZoneSlot(other, false);
  if (other->dr == other->self) {
    brAnnounceZonePaths(other, false);
    other->dr = nullptr;
  }
  // Both lists are taken before the move, so only old-with-new pairs get linked below: 2 had and 3
  // came give 6 pairs, or 12 one-way links.
  const std::vector<RouterInstance*> had = zone->instances;
  const std::vector<RouterInstance*> came = other->instances;
  for (RouterInstance* instance : came) {
    zone->instances.push_back(instance);
    border.zoneOfInstance[instance] = zone;
  }
  // Emptied before the zone is taken down, so the takedown finds no instances in it; they already
  // belong to the surviving zone.
  other->instances.clear();
  brTakeZoneDown(other);
  brScheduleDrCheck(zone, 5);
  for (RouterInstance* a : had)
    for (RouterInstance* b : came) brLinkZoneInstances(a, b, true);
  scheduleRecomputeWhereRoutesChanged(zone);
  routingManager()->currentInstance = caller;
}

bool brAnyInternalRouterDead() {
  BorderRouterState& border = state();
  for (const auto& [name, instance] : border.instanceOfSelfName) {
    if (instance->interfaceCount < 1) continue;
    const RouterInterface* lan = instance->interfaces[kBorderNetworkIndex];
    for (int32_t r = 1; r < lan->lanRouterCount; ++r)
      if (lan->lanRouters[r]->dead) return true;
  }
  return false;
}

}  // namespace vexa::qvd
