/*
 * Builds and dismantles the zone instances that carry a border daemon's networks and neighbours,
 * and offers this to the routing manager through BorderSide. A new network, or a neighbour that
 * connects on the border instance, gets a zone instance with the border network at interface 1 and
 * the real one at interface 2. What is sent on interface 1 is queued with its sender until
 * brFlushQueued hands it to border routing. Name tables lead to the instances and hold references
 * that removal gives back. brInit must come before the first zone, and brStart then switches on
 * the checks.
 */
#include "border_zones.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "border_checks.h"
#include "border_guid.h"
#include "border_intake.h"
#include "border_links.h"
#include "border_membership.h"
#include "border_paths.h"
#include "border_protocol.h"
#include "border_relay.h"
#include "daemon.h"
#include "host_address.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"

namespace vexa::qvd {
namespace {

constexpr char kBorderUnit[] = "qvd/border";
// The two fixed places in a zone instance. Import filtering, log skipping, hello skipping and send
// queueing tell border traffic from real traffic by these indices alone, so the code that adds
// interfaces insists on them.
constexpr int32_t kBorderNetworkIndex = 1;
constexpr int32_t kRealInterfaceIndex = 2;
constexpr uint32_t kBorderImportWeight = 10;

BorderRouterState& state() { return *brState(); }

// Counts dots and adds one, so "br:a.b:R" has 2 elements and a text without a dot has 1.
uint32_t elementCount(std::string_view text) {
  uint32_t count = 1;
  for (char c : text) count += c == '.';
  return count;
}

// The format must take exactly two strings. The result holds at most 511 characters, the rest is
// cut off.
std::string printed(const char* format, const std::string& a, const std::string& b) {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
  return text;
}

// One call stands for one table entry that names the instance. The calls come in pairs because an
// instance is entered under its name and its name under the instance; dropReference gives back one
// reference per erased entry.
void retainIn(RouterInstance* instance) { rmanRetainInstance(instance, kBorderUnit, __LINE__); }

// The border network at index 1 of the zone instance, which is current:
// no transports, daemon id "UNUSED", its source name the self name.
void addBorderNetwork(const std::string& key, const std::string& selfName) {
  LocalNetworkAttachment attachment;
  attachment.daemonId = strdup("UNUSED");
  attachment.name = strdup(selfName.c_str());
  attachment.lanId = strdup("1");
  if (attachment.daemonId == nullptr || attachment.name == nullptr || attachment.lanId == nullptr)
    rmanAllocationFailed(kBorderUnit, __LINE__);
  LocalNetworkConfig config;
  config.lanName = key.c_str();
  config.cost = 1;
  int32_t index = 0;
  const vexaStatus status = routerAddLocalNetwork(config, &attachment, 0, true, &index);
  // A zone instance has no other interface when this runs, and the index tests elsewhere rely on
  // the border network being number 1, so another index is treated as an internal failure.
  if (status != VEXA_SUCCESS || index != kBorderNetworkIndex)
    rmanInternalFailure(kBorderUnit, __LINE__, "the border network is not interface 1");
}

void configureBorderSubject(const std::string& key, const char* subject,
                            SubjectDirection direction) {
  ConfigLogMute quiet;
  const vexaStatus status = routerConfigureSubject(key.c_str(), subject, direction, true,
                                                   kBorderImportWeight, nullptr, 0);
  // An existing configuration counts as success, because brZoneForInstance also accepts an
  // instance that already has its border network and then configures the same two subjects again.
  if (status != VEXA_SUCCESS && status != VEXA_ALREADY_EXISTS)
    rmanInternalFailure(kBorderUnit, __LINE__, vexaStatus_GetText(status));
}

// A zone instance and its zone for the interface, with the border
// instance current; the zone instance is current when it returns.
BorderZone* createZone(const std::string& interfaceName) {
  BorderRouterState& border = state();
  const std::string routerName = border.borderInstance->name;
  // For interface "lan1" and router "R" this gives "f:lan1:R", the name under which the instance
  // is created.
  const std::string internalName = printed("f:%s:%s", interfaceName, routerName);
  if (routerCreateInstance(routerName.c_str(), internalName.c_str(), 0, true) != VEXA_SUCCESS)
    return nullptr;
  // The new instance is taken from the routing manager's current one, so no other instance may be
  // made current between the creation and this line. Callers hold a CurrentInstance guard to get
  // their own instance back.
  RouterInstance* instance = rmanCurrentInstance();
  border.internalNameOfInstance[instance] = internalName;
  border.instanceOfInternalName[internalName] = instance;
  retainIn(instance);
  retainIn(instance);
  return brZoneForInstance(instance, interfaceName);
}

}  // namespace

// Makes a zone around an instance, new or already in service. The order matters: the text must be
// set before brNewZoneId, which may append it, and the id before brCreatePeer, which copies it
// into the self peer. The names follow from the interface and the router, while the id and the
// guid are new for each zone.
BorderZone* brZoneForInstance(RouterInstance* instance, const std::string& interfaceName) {
  BorderRouterState& border = state();
  const std::string routerName = border.borderInstance->name;
  const std::string key = brZoneKey(interfaceName, routerName);
  const std::string selfName = "i:/" + key;
  // An instance that already has interfaces keeps the border network it came with; adding another
  // would not land at index 1.
  if (instance->interfaceCount == 0) addBorderNetwork(key, selfName);

  auto made = std::make_unique<BorderZone>();
  BorderZone* zone = made.get();
  // Assignment and not insertion: an instance that belonged to another zone is now looked up under
  // this one.
  border.zoneOfInstance[instance] = zone;
  zone->instances.push_back(instance);
  zone->borderNetworkName = key;
  zone->borderNetworkElements = elementCount(key);
  zone->interfaceName = interfaceName;
  zone->text = printed("%s:%s", interfaceName, routerName);
  zone->id = brNewZoneId(*zone);
  border.zonesById[zone->id] = zone;
  zone->localSourceName = "l:" + zone->id;

  char guid[kGuidTextSize];
  // The insertion doubles as the test for a duplicate guid, since emplace fails when the key is
  // already present.
  if (!brNewGuid(guid, sizeof guid) || !border.zonesByGuid.emplace(guid, zone).second)
    rmanInternalFailure(kBorderUnit, __LINE__, "a zone guid is not new");
  zone->self = brCreatePeer(zone, selfName, guid);
  if (brLoggingZones())
    rmanLog("Zone up: %s, %s (%s).", zone->id.c_str(), selfName.c_str(), zone->text.c_str());
  // Stays after the zone has gone down, so brIsOwnGuid still recognises messages that carry the
  // guid of a former zone of this daemon.
  border.ownGuids.insert(guid);

  zone->dataPattern = std::string(kBorderDataPrefix) + ".1.0";
  zone->slotPattern = std::string(kBorderDataPrefix) + ".1.*";
  zone->patternBase = 11;
  zone->patternWidth = zone->slotCount = 1;
  zone->drCheck.backoff = 1;

  // Everything may come in from the border network by configuration, and brMayImport narrows that
  // per source and subject. Outwards just the border data subjects are open.
  configureBorderSubject(key, ">", SubjectDirection::kImport);
  configureBorderSubject(key, (std::string(kBorderDataPrefix) + ".1.>").c_str(),
                         SubjectDirection::kExport);
  brArmFirstHello(zone);
  brScheduleDrCheck(zone, 4);
  // The tables above hold plain pointers, and this list owns the object. Taking a zone down does
  // not remove it from here, so walkers of the list have to look at the down flag.
  border.allZones.push_back(std::move(made));
  brUpdateZonePeers(zone);
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("neighbor %s, inst %p", interfaceName.c_str(), static_cast<void*>(instance));

  // A split instance keeps its names.
  if (border.selfNameOfInstance.emplace(instance, selfName).second) {
    border.instanceOfSelfName[selfName] = instance;
    retainIn(instance);
    retainIn(instance);
  }
  return zone;
}

namespace {

// Forgets a map entry that holds a reference of the instance.
template <typename Map, typename Key>
void dropReference(Map& map, const Key& key, RouterInstance* instance) {
  // The reference goes back only if the entry was really there, so a second removal of the same
  // key does not release the instance twice.
  if (map.erase(key) != 0) rmanReleaseInstance(instance, kBorderUnit, __LINE__);
}

// Takes one zone instance out of service and out of every table.
void removeZoneInstance(RouterInstance* instance) {
  // Works from inside the instance: it is entered first because routerRemoveInstance and
  // rmanRelease take no instance and act on the current one. If it cannot be entered, nothing is
  // changed and the tables keep their entries.
  BorderRouterState& border = state();
  RouterInstance* entered = instance;
  if (!rmanEnter(&entered, 0, nullptr, kBorderUnit, __LINE__)) return;
  if (auto interface = border.interfaceOfInstance.find(instance);
      interface != border.interfaceOfInstance.end()) {
    const std::string name = interface->second;
    // The interface name may meanwhile lead to another instance. Then that entry and its reference
    // are left alone, and just the entry keyed by this instance goes.
    if (auto carried = border.instanceOfInterface.find(name);
        carried != border.instanceOfInterface.end() && carried->second == instance)
      dropReference(border.instanceOfInterface, name, instance);
    dropReference(border.interfaceOfInstance, instance, instance);
  }
  routerRemoveInstance();
  // Erased after routerRemoveInstance, so brZoneOf still finds the zone for anything that asks
  // while the router is being removed.
  border.zoneOfInstance.erase(instance);
  if (auto self = border.selfNameOfInstance.find(instance);
      self != border.selfNameOfInstance.end()) {
    const std::string name = self->second;
    dropReference(border.instanceOfSelfName, name, instance);
    dropReference(border.selfNameOfInstance, instance, instance);
  }
  if (auto internal = border.internalNameOfInstance.find(instance);
      internal != border.internalNameOfInstance.end()) {
    const std::string name = internal->second;
    dropReference(border.instanceOfInternalName, name, instance);
    dropReference(border.internalNameOfInstance, instance, instance);
  }
  RoutingManager* rm = routingManager();
  // The name table of the routing manager is cleared only while it still points at this instance,
  // so a different instance registered under the same key keeps its entry. The reference released
  // belongs to the cleared entry.
  if (_vexaHash_Get(rm->instancesByName, instance->key, 0, 0) == instance) {
    _vexaHash_Set(rm->instancesByName, instance->key, 0, 0, 0, nullptr);
    rmanRelease(kBorderUnit, __LINE__);
  }
  rmanLeaveWithoutFlush(kBorderUnit, __LINE__);
}

// Marks the zone down before anything else, then takes its peers down while its instances still
// exist. Afterwards the zone is found neither by id nor by guid, has no instances and no running
// timers, but the object itself stays in allZones, so pointers to it remain valid.
void takeZoneDown(BorderZone* zone) {
  BorderRouterState& border = state();
  if (brLoggingZones()) rmanLog("Zone down: %s (%s).", zone->id.c_str(), zone->text.c_str());
  zone->down = 1;
  brTakePeersDown(zone);
  if (zone->self != nullptr) zone->self->dead = 1;
  // The id is given up only if it still leads to this zone; an entry that now names another zone
  // stays.
  if (auto byId = border.zonesById.find(zone->id);
      byId != border.zonesById.end() && byId->second == zone)
    border.zonesById.erase(byId);
  if (zone->self != nullptr) border.zonesByGuid.erase(zone->self->guidText);
  // Taken from the back, so the main instance, which is at the front, goes last. Each instance
  // leaves the list before it is removed, and the list never names one that is already gone.
  while (!zone->instances.empty()) {
    RouterInstance* instance = zone->instances.back();
    zone->instances.pop_back();
    removeZoneInstance(instance);
  }
  brForgetDrCheck(zone);
  timerglueCancel(&zone->announceTimer, kBorderUnit, __LINE__);
  timerglueCancel(&zone->helloTimer, kBorderUnit, __LINE__);
}

// Tries the name as given, then what follows its first slash: "x/lan1" finds the instance of
// "lan1", and "x/a/b" looks for "a/b".
RouterInstance* findInstance(const char* name) {
  BorderRouterState& border = state();
  if (auto found = border.instanceOfInterface.find(name); found != border.instanceOfInterface.end())
    return found->second;
  const char* slash = std::strchr(name, '/');
  if (slash == nullptr) return nullptr;
  auto found = border.instanceOfInterface.find(slash + 1);
  return found != border.instanceOfInterface.end() ? found->second : nullptr;
}

// Looks right after the first slash, so "i:/br:lan1:R" is a border source, while "br:lan1:R"
// without a slash is not.
bool isBorderSource(std::string_view name) {
  const size_t slash = name.find('/');
  return slash != std::string_view::npos && name.substr(slash + 1, 3) == "br:";
}

// The views point into the caller's text and must not outlive it. The list has at least one
// element, since an empty subject gives one empty element; brSkipLog relies on this when it takes
// the front and the back.
std::vector<std::string_view> elementsOf(std::string_view subject) {
  std::vector<std::string_view> elements;
  for (size_t from = 0;;) {
    const size_t dot = subject.find('.', from);
    // At the last element the dot is npos and the length becomes huge; substr limits it to the end
    // of the text.
    elements.push_back(subject.substr(from, dot - from));
    if (dot == std::string_view::npos) return elements;
    from = dot + 1;
  }
}

// "_QVRD.BD.1..." with at least three elements.
bool isBorderDataSubject(std::string_view subject) {
  const std::vector<std::string_view> elements = elementsOf(subject);
  if (elements.size() < 3 || elements[0] != "_QVRD" || elements[1] != "BD") return false;
  const std::string third(elements[2]);
  char* end = nullptr;
  // The whole element must be a number equal to 1: "1" and "01" pass, "1a" and "10" do not.
  return !third.empty() && std::strtoul(third.c_str(), &end, 10) == 1 && *end == 0;
}

}  // namespace

// With descriptive names, interface "lan1" and router "R" give "br:lan1:R"; otherwise a digest of
// that text follows the "br:". The prefix must be there in both forms, because isBorderSource
// recognises border sources by it.
std::string brZoneKey(const std::string& interfaceName, const std::string& routerName) {
  const std::string text = printed("br:%s:%s", interfaceName, routerName);
  if (options().descriptive) return text;
  char guid[kGuidTextSize];
  if (!brMakeGuid(text.data(), text.size(), guid, sizeof guid))
    rmanInternalFailure(kBorderUnit, __LINE__, "no digest for a zone key");
  return std::string("br:") + guid;
}

// Null for the border instance as well as outside border mode, so callers also use this to ask
// whether an instance is a zone instance at all. The cast just serves the lookup; the instance is
// not changed.
BorderZone* brZoneOf(const RouterInstance* instance) {
  BorderRouterState* border = brState();
  if (border == nullptr) return nullptr;
  auto found = border->zoneOfInstance.find(const_cast<RouterInstance*>(instance));
  return found != border->zoneOfInstance.end() ? found->second : nullptr;
}

// The instance current at this call becomes the border instance whose name goes into the zone
// keys. Checks are not yet active afterwards, but zones can already be added.
vexaStatus brInit() {
  RouterInstance* borderInstance = rmanCurrentInstance();
  if (!brCreateState(borderInstance)) rmanAllocationFailed(kBorderUnit, __LINE__);
  state().startTime = static_cast<uint32_t>(cachedClock());
  state().nextPeerId = 1;
  rmanSetBorderMode(true);
  return VEXA_SUCCESS;
}

void brStart() {
  BorderRouterState* border = brState();
  // A repeated start does nothing, so the first consistency check is armed once.
  if (border == nullptr || border->active) return;
  border->active = 1;
  brArmFirstConsistencyCheck();
  for (const auto& zone : border->allZones)
    if (!zone->down) brScheduleDrCheck(zone.get(), 6);
}

// A guid no zone or guid path uses as a zone id; under "-descriptive" the
// zone's text follows it.
std::string brNewZoneId(const BorderZone& zone) {
  // Tries new guids until the id is free both among the live zones and among the guid paths. With
  // descriptive names the id for zone text "lan1:R" is the guid, a colon and "lan1:R", and it is
  // this whole id that must be free.
  for (;;) {
    char guid[kGuidTextSize];
    if (!brNewGuid(guid, sizeof guid))
      rmanInternalFailure(kBorderUnit, __LINE__, "no digest for a guid");
    std::string id = options().descriptive ? std::string(guid) + ":" + zone.text : guid;
    if (state().zonesById.count(id) == 0 && !brGuidPathClaims(id, "")) return id;
  }
}

bool brLoggingZones() {
  return (logFlags().load() & 1) != 0 || rmanTracing(kDebugRoutingNeighbors);
}

// Serves two kinds of peer. With a guid it makes a zone's self; without one it makes another
// router, whose rank is judged against the self. The peer is owned by allPeers, and the returned
// pointer is borrowed.
BorderPeer* brCreatePeer(BorderZone* zone, const std::string& name, const char* guid) {
  BorderRouterState& border = state();
  auto made = std::make_unique<BorderPeer>();
  BorderPeer* peer = made.get();
  peer->zone = zone;
  peer->name = name;
  if (guid != nullptr) {
    peer->guidText = guid;
    // The first 16 hex digits become word 0 and the next 16 word 1. brIsOwnGuid joins them in the
    // same order in uppercase, so the two must be changed together. The text needs at least 16
    // characters, or the second substr throws.
    peer->guid[0] = std::strtoull(peer->guidText.substr(0, 16).c_str(), nullptr, 16);
    peer->guid[1] = std::strtoull(peer->guidText.substr(16, 16).c_str(), nullptr, 16);
  }
  peer->localCid = border.nextPeerId++;
  peer->reportedZone = zone->id;
  // The protocol inbox: the default address, the key's element count, the
  // key (the name after its first '/').
  const size_t slash = name.find('/');
  const std::string key = slash != std::string::npos ? name.substr(slash + 1) : name;
  char address[16];
  _vexa_IPAddrToHexString(hostValues().defaultAddress, address, sizeof address);
  char inbox[VEXA_SUBJECT_BUFFER_SIZE];
  // The element count tells a reader how many dots belong to the key. For key "br:lan1:R" the part
  // after "ROUTED" is "1.br:lan1:R", for "br:a.b:R" it is "2.br:a.b:R". brSkipLog knows these
  // inboxes by their first and last elements.
  std::snprintf(inbox, sizeof inbox, "_INBOX.%s.ROUTED.%d.%s._INBOX.%s.BPROTO", address,
                static_cast<int>(elementCount(key)), key.c_str(), "1");
  peer->inbox = inbox;
  // Names are compared as strings: against self "i:/br:lan1:A" the peer "i:/br:lan1:B" gets 1, and
  // the reverse gets 0. A self has nothing to be compared with and is skipped.
  if (guid == nullptr && zone->self != nullptr)
    peer->nameAbove = peer->senior = zone->self->name < name ? 1 : 0;
  border.allPeers.push_back(std::move(made));
  return peer;
}

vexaStatus brAddLocalNetwork(const LocalNetworkConfig& config, LocalNetworkAttachment* attachment,
                             uint64_t recordId) {
  BorderRouterState& border = state();
  const std::string name = config.lanName != nullptr ? config.lanName : "";
  // The name must be new both among the interfaces carried by zones and among the current
  // instance's neighbours. A duplicate is refused before anything is built, and its attachment and
  // store record are disposed of here.
  if (border.instanceOfInterface.count(name) != 0 || routerFindNeighbor(name.c_str()) > 0) {
    routerReleaseAttachment(attachment, config.ha != 0);
    rmanDeleteStoreRecord(recordId);
    return VEXA_ALREADY_EXISTS;
  }
  RouterInstance* borderInstance = rmanCurrentInstance();
  // createZone leaves the new instance current. This guard is made before it and destroyed last,
  // so the caller is back on the border instance on every return path.
  CurrentInstance back(borderInstance);
  BorderZone* zone = createZone(name);
  if (zone == nullptr) {
    routerReleaseAttachment(attachment, config.ha != 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  RouterInstance* instance = zone->instances.front();
  CurrentInstance onZone(instance);
  int32_t index = 0;
  // The real network is interface 2 of its zone instance.
  LocalNetworkConfig real = config;
  real.givenIndex = kRealInterfaceIndex;
  // Index 2 needs room for three interfaces: a capacity of 2 is grown to 3, a capacity of 3 is
  // left as it is.
  if (instance->interfaceCapacity <= kRealInterfaceIndex &&
      !routerGrowInterfaces(kRealInterfaceIndex + 1))
    rmanAllocationFailed(kBorderUnit, __LINE__);
  const vexaStatus status = routerAddLocalNetwork(real, attachment, recordId, false, &index);
  if (status == VEXA_SUCCESS && index != kRealInterfaceIndex)
    rmanInternalFailure(kBorderUnit, __LINE__, "a border local network is not interface 2");
  if (status != VEXA_SUCCESS) {
    // The zone is taken down from the border instance, so the instance about to be removed is not
    // the one that is current when removal begins.
    CurrentInstance onBorder(borderInstance);
    takeZoneDown(zone);
    return status;
  }
  // Registered only once the real network stands, so a failed attempt leaves no interface name
  // behind.
  border.instanceOfInterface[name] = instance;
  border.interfaceOfInstance[instance] = name;
  retainIn(instance);
  retainIn(instance);
  return VEXA_SUCCESS;
}

// The message reference passes to the queue, and brFlushQueued releases it after delivery. The
// sender is retained too, so it outlives its waiting messages even if its zone goes down first.
void brQueueSend(vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  rmanRetain(kBorderUnit, __LINE__);
  state().sendQueue.emplace_back(message, instance);
}

bool brFlushQueued() {
  BorderRouterState* border = brState();
  if (border == nullptr || border->sendQueue.empty()) return false;
  // Entries are taken from the front and popped before they are handled. What handling adds to the
  // queue is therefore delivered in the same call, in order, and the loop ends when nothing more
  // is added.
  while (!border->sendQueue.empty()) {
    auto [message, instance] = border->sendQueue.front();
    border->sendQueue.pop_front();
    {
      // The inner block ends before the release below, so the sender is no longer current when its
      // reference is given back.
      CurrentInstance sender(instance);
      brOnLocalMessage(message);
    }
    _vexaMsg_Release(message);
    rmanReleaseInstance(instance, kBorderUnit, __LINE__);
  }
  return true;
}

void brOnNeighborConnected(RouterInterface* neighbor, uint32_t inst, uint32_t vmaj, uint32_t vmin,
                           uint32_t vupd) {
  BorderRouterState& border = state();
  RouterInstance* borderInstance = rmanCurrentInstance();
  // Copied because the neighbour's interface may be destroyed at the end of this function.
  const std::string name = neighbor->name;
  // A zone still carrying this name from an earlier connection goes first; otherwise the new table
  // entry would overwrite the old one and its reference would be lost.
  brRemoveInterface(name.c_str());
  CurrentInstance back(borderInstance);
  BorderZone* zone = createZone(name);
  if (zone == nullptr) return;
  RouterInstance* instance = zone->instances.front();
  CurrentInstance onZone(instance);
  // The neighbour lands at interface 2: the only index free once the
  // tables have room for three.
  if (instance->interfaceCapacity <= kRealInterfaceIndex &&
      !routerGrowInterfaces(kRealInterfaceIndex + 1))
    rmanAllocationFailed(kBorderUnit, __LINE__);
  NeighborConfig config;
  config.name = name.c_str();
  config.remoteAddress = 0xFFFFFFFF;
  config.remotePort = neighbor->remotePort;
  config.localInterfaceAddress = 0xFFFFFFFF;
  config.localPort = neighbor->localPort;
  config.cost = neighbor->cost;
  config.tls = neighbor->tlsRequired != 0;
  config.compression = neighbor->compression != 0;
  config.configured = false;
  // The zone's interface opens nothing of its own, since it takes over the link that is already
  // connected.
  config.noSockets = true;
  int32_t index = 0;
  // The link has not been touched at this point, so on failure it is still in the border
  // instance's slot.
  if (routerAddNeighbor(config, &index) != VEXA_SUCCESS || index != kRealInterfaceIndex) {
    CurrentInstance onBorder(borderInstance);
    takeZoneDown(zone);
    return;
  }
  RouterInterface* carried = instance->interfaces[kRealInterfaceIndex];
  carried->incarnation = neighbor->incarnation;
  // The link moves from the border instance's slot to slot 2 here.
  vexaIpq* link = borderInstance->links[neighbor->index];
  // Emptied before the border interface is stopped or destroyed below, so that step does not find
  // the moved link in its slot.
  borderInstance->links[neighbor->index] = nullptr;
  if (link != nullptr) {
    _vexaVoidMap_Remove(borderInstance->interfaceByLink, link);
    instance->links[kRealInterfaceIndex] = link;
    if (_vexaVoidMap_SetInt(instance->interfaceByLink, link, kRealInterfaceIndex) != VEXA_SUCCESS ||
        rmanSetLinkCallbacks(link, instance) != VEXA_SUCCESS)
      rmanLog("%s:%d: %s.", kBorderUnit, __LINE__, "link not moved");
  }
  border.instanceOfInterface[name] = instance;
  border.interfaceOfInstance[instance] = name;
  retainIn(instance);
  retainIn(instance);
  // Runs on the zone instance after link and names are in place, so whatever the router looks up
  // while it handles the connection already leads to the zone.
  routerOnNeighborConnected(carried, inst, vmaj, vmin, vupd);
  // Back on the border instance: its own interface waits, or goes when it
  // was a transient one.
  CurrentInstance onBorder(borderInstance);
  if (neighbor->configured)
    stopConnect(neighbor);
  else if (!neighbor->removing)
    routerDestroyInterface(neighbor);
}

RouterInstance* brLinkOwner(vexaIpq* link) {
  BorderRouterState* border = brState();
  if (border == nullptr) return nullptr;
  // Walks the zone instances one by one. A link still held by the border instance gives null.
  for (const auto& [instance, zone] : border->zoneOfInstance)
    if (rmanFindLinkInterface(instance, link) > 0) return instance;
  return nullptr;
}

bool brRemoveInterface(const char* name) {
  BorderRouterState* border = brState();
  if (border == nullptr || name == nullptr) return false;
  RouterInstance* instance = findInstance(name);
  if (instance == nullptr) return false;
  BorderZone* zone = brZoneOf(instance);
  if (zone == nullptr) return false;
  // A zone with a single instance goes down whole. With more, the other instances have to survive,
  // so the one concerned is separated from them first. False means that no zone carries the name.
  if (zone->instances.size() < 2) {
    brScheduleAllGuidPaths(3);
    takeZoneDown(zone);
    return true;
  }
  if (zone->instances.front() == instance) {
    // The zone goes with its main instance; the others go on in zones of
    // their own.
    while (zone->instances.size() > 1) brSplitInstance(zone, zone->instances.back());
    takeZoneDown(zone);
    return true;
  }
  brSplitInstance(zone, instance);
  // Looked up again, because the split has given the instance a zone of its own. Just that one
  // goes down, and the shared zone carries on.
  if (BorderZone* own = brZoneOf(instance)) takeZoneDown(own);
  return true;
}

void brTakeZoneDown(BorderZone* zone) { takeZoneDown(zone); }

// The key belongs to the instance, so the pointer must not be kept beyond its removal. The name
// has to match exactly; the form with a slash is not tried.
const char* brInstanceKeyOf(const char* interfaceName) {
  BorderRouterState* border = brState();
  if (border == nullptr || interfaceName == nullptr) return nullptr;
  auto found = border->instanceOfInterface.find(interfaceName);
  return found != border->instanceOfInterface.end() ? found->second->key : nullptr;
}

bool brIsZoneBorderName(std::string_view name) {
  const BorderZone* zone = brZoneOf(rmanCurrentInstance());
  return zone != nullptr && name == zone->borderNetworkName;
}

void brAddGuidField(vexaMsg message) {
  const BorderZone* zone = brZoneOf(rmanCurrentInstance());
  // Without a zone or a self the message is left as it was.
  if (zone == nullptr || zone->self == nullptr) return;
  if (vexaStatus status = vexaMsg_AddU64ArrayEx(message, "guid", zone->self->guid, 2, 0);
      status != VEXA_SUCCESS)
    rmanLog("%s:%d: %s.", kBorderUnit, __LINE__, vexaStatus_GetText(status));
}

bool brIsOwnGuid(vexaMsg message) {
  BorderRouterState* border = brState();
  const uint64_t* guid = nullptr;
  uint32_t count = 0;
  if (border == nullptr ||
      vexaMsg_GetU64ArrayEx(message, "guid", &guid, &count, 0) != VEXA_SUCCESS || guid == nullptr ||
      count != 2)
    return false;
  // Sixteen digits per word, padded with zeros, and the terminator: words 1 and 0xAB give fifteen
  // zeros and "1", then fourteen zeros and "AB". Without the padding the text would not match the
  // stored guids.
  char text[2 * 16 + 1];
  std::snprintf(text, sizeof text, "%016" PRIX64 "%016" PRIX64, guid[0], guid[1]);
  return border->ownGuids.count(text) != 0;
}

bool brMayImport(std::string_view sourceName, int32_t interfaceIndex, std::string_view subject) {
  const BorderZone* zone = brZoneOf(rmanCurrentInstance());
  if (zone == nullptr || !isBorderSource(sourceName)) return true;
  // Border sources met on the real network are let through. On other interfaces they may bring in
  // just border data, and nothing that bears the zone's own self name, which would be its own
  // export coming back.
  if (interfaceIndex == kRealInterfaceIndex) return true;
  return isBorderDataSubject(subject) && (zone->self == nullptr || sourceName != zone->self->name);
}

bool brSkipLog(std::string_view subject, bool isData, int32_t interfaceIndex) {
  const std::vector<std::string_view> elements = elementsOf(subject);
  if (elements.front() == "_INBOX" && elements.back() == "BPROTO") return true;
  // Whatever passes on a zone's border network is left out. On other interfaces border data
  // subjects are skipped unless they carry data, so real border data there is still logged.
  if (interfaceIndex == kBorderNetworkIndex && brZoneOf(rmanCurrentInstance()) != nullptr)
    return true;
  return !isData && isBorderDataSubject(subject);
}

// ---- the routing manager's border services ----------------------------------

namespace {

// Keeps no state of its own. Several hooks ask for the active flag first, so that before brStart
// they answer as if there were no border routing, while adding and removing networks works from
// brInit on.
class BorderSide : public BorderServices {
 public:
  vexaStatus init() override { return brInit(); }
  void start() override { brStart(); }
  vexaStatus addLocalNetwork(const LocalNetworkConfig& config, LocalNetworkAttachment* attachment,
                             uint64_t recordId) override {
    return brAddLocalNetwork(config, attachment, recordId);
  }
  bool removeLocalNetwork(const char* lanName) override { return brRemoveInterface(lanName); }
  void removeNeighbor(const char* name) override { brRemoveInterface(name); }
  const char* lanInstanceKey(const char* lanName) override { return brInstanceKeyOf(lanName); }
  bool queueSend(const RouterInterface* to, vexaMsg message) override {
    // False leaves the message with the caller; true means that the queue now owns its reference.
    if (to->index != kBorderNetworkIndex || brZoneOf(rmanCurrentInstance()) == nullptr)
      return false;
    brQueueSend(message);
    return true;
  }
  bool flushSendQueue() override { return brFlushQueued(); }
  bool skipHello(const RouterInterface* at) override {
    BorderRouterState* border = brState();
    if (border == nullptr || !border->active) return false;
    // On a zone instance the border network gets no hello from the router. On the border instance
    // the same holds for an interface whose name a zone already carries.
    if (brZoneOf(rmanCurrentInstance()) != nullptr) return at->index == kBorderNetworkIndex;
    return at->name != nullptr && border->instanceOfInterface.count(at->name) != 0;
  }
  bool onNeighborConnected(RouterInterface* neighbor, uint32_t inst, uint32_t vmaj, uint32_t vmin,
                           uint32_t vupd) override {
    BorderRouterState* border = brState();
    // A connection on a zone instance is declined, so a neighbour that has already been moved is
    // not moved again.
    if (border == nullptr || !border->active || rmanCurrentInstance() != border->borderInstance)
      return false;
    brOnNeighborConnected(neighbor, inst, vmaj, vmin, vupd);
    return true;
  }
  void onNeighborDown(const char* name) override {
    BorderRouterState* border = brState();
    if (border != nullptr && border->active) brRemoveInterface(name);
  }
  RouterInstance* linkOwner(vexaIpq* link) override { return brLinkOwner(link); }
  void routesComputed() override {
    BorderRouterState* border = brState();
    if (border != nullptr && border->active) brRequestConsistencyCheck();
  }
  void dailySweep() override { brForgetOldFloods(); }
  void dumpRoutingTables() override { brDumpRoutingTables(); }
  void dumpNamePaths() override { brDumpNamePaths(); }
  void dumpGuidPaths() override { brDumpGuidPaths(); }
  void scheduleAnnounce() override { brScheduleAnnounce(); }
  void addGuidField(vexaMsg message) override { brAddGuidField(message); }
  bool isOwnGuid(vexaMsg message) override { return brIsOwnGuid(message); }
  bool filterLinkRecord(vexaMsg link) override {
    BorderRouterState* border = brState();
    // Without active border routing each link record passes.
    return border == nullptr || !border->active || brFilterLinkRecord(link);
  }
  void translateLinkEnds(int32_t* startId, int32_t* endId) override {
    BorderRouterState* border = brState();
    if (border != nullptr && border->active) brTranslateLinkEnds(startId, endId);
  }
};

// Registered by address, so it has to live as long as the routing manager may call it; static
// storage gives it that.
BorderSide borderSide;

}  // namespace

// Unless a test put its own in place.
void registerBorderServices() {
  if (!borderServicesSet()) setBorderServices(&borderSide);
}

}  // namespace vexa::qvd
