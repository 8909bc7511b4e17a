// Border mode's zones. The border router instance only holds
// configuration; each of its interfaces (a local network, or a neighbour
// whose link came up) is carried by a zone instance of its own, a full
// router instance named "f:<interface>:<border router>" whose interface 1
// is the border network (a pseudo network, named by the zone key, that
// stands for the border router inside the zone) and whose interface 2 is
// the real one. A zone is a set of zone instances whose networks reach one
// another; each starts as a zone of its own.
//
// Everything runs under the routing lock with the caller's instance
// current; it stays current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "border_state.h"
#include "router.h"

namespace vexa::qvd {

inline constexpr char kBorderDataPrefix[] = "_QVRD.BD";

// Turns border mode on for the border router instance, which is current:
// its state with every table and the schedulers.
vexaStatus brInit();
// Starts border routing: the designated-border-router check of every
// zone is scheduled.
void brStart();

// A local network of the border router in a zone instance of its own (at
// index 2 there): 0, 91 for a name already known as an interface, or the
// status of the network's add (the new zone then goes down). The
// attachment is taken over and released on every failure.
vexaStatus brAddLocalNetwork(const LocalNetworkConfig& config, LocalNetworkAttachment* attachment,
                             uint64_t recordId);
// The border instance's neighbour whose hello brought its link up (the
// border instance current): a zone instance and zone of its own take it
// over at interface 2, with the link moved there, and connect.
void brOnNeighborConnected(RouterInterface* neighbor, uint32_t inst, uint32_t vmaj, uint32_t vmin,
                           uint32_t vupd);
// The zone instance that holds the link, none when none does.
RouterInstance* brLinkOwner(vexaIpq* link);
// Takes the interface's zone instance out of its zone and the zone down:
// false when no zone instance carries that name (the whole name, then the
// part after its first '/').
bool brRemoveInterface(const char* name);
// The key of the zone instance that carries the interface, none when no
// zone instance does.
const char* brInstanceKeyOf(const char* interfaceName);

// Queues a message the current zone instance sends on its border network
// (the message is the queue's from now on).
void brQueueSend(vexaMsg message);
// Hands each queued message, with its instance current, to the border
// intake: whether anything was queued.
bool brFlushQueued();
// The border intake of what a zone instance sent towards the border.
void brOnLocalMessage(vexaMsg message);

// A new peer record of the zone: `guid` none for a peer first known by
// name.
BorderPeer* brCreatePeer(BorderZone* zone, const std::string& name, const char* guid);

// A fresh zone id: a guid that no zone and no guid path uses (under
// "-descriptive" followed by the zone's text).
std::string brNewZoneId(const BorderZone& zone);
// Whether zones and peers coming and going are logged ("-log" 1 or
// "-debug" 0x40).
bool brLoggingZones();

// A zone for the instance (current; a new one gets its border network
// first), named after the interface: the instance is its main one.
BorderZone* brZoneForInstance(RouterInstance* instance, const std::string& interfaceName);
// Takes the zone down: its peers, instances and timers go.
void brTakeZoneDown(BorderZone* zone);

// The zone of a zone instance, none for any other instance.
BorderZone* brZoneOf(const RouterInstance* instance);
// The zone key made for an interface of the border router: "br:<guid of
// br:<interface>:<router>>", or that text itself under "-descriptive".
std::string brZoneKey(const std::string& interfaceName, const std::string& routerName);

// Router hooks of border mode, on the current instance.
// Whether `name` is the border network name of the current zone
// instance's zone.
bool brIsZoneBorderName(std::string_view name);
// The zone's guid as "guid" (two u64) in a name check of the current zone
// instance; whether a name check's guid is one of this router's.
void brAddGuidField(vexaMsg message);
bool brIsOwnGuid(vexaMsg message);
// Whether a source may import the subject on the interface.
bool brMayImport(std::string_view sourceName, int32_t interfaceIndex, std::string_view subject);
// Whether the subject's log line is left out.
bool brSkipLog(std::string_view subject, bool isData, int32_t interfaceIndex);

// Registers border routing with the routing manager.
void registerBorderServices();

}  // namespace vexa::qvd
