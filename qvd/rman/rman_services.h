// What the routing manager asks of the routing units above it. The router
// (qvd/router), the session manager of a local network and border routing
// each register their implementation when the routing build connects its
// units; the manager reaches their behaviour only through these
// interfaces, so that it never includes a higher unit's header.
//
// Every operation runs under the routing lock with the instance current.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// The router's local-network records (router.h); only passed through here.
struct LocalNetworkConfig;
struct LocalNetworkAttachment;

class RouterServices {
 public:
  virtual ~RouterServices() = default;
  // The destructor of the current instance, run by its last release.
  virtual void freeInstance() = 0;
  // Takes the neighbour down with the link close code (its
  // disconnectReason is set by the caller).
  virtual void disconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode) = 0;
  // A router heard on a local network is lost at once (its host stopped).
  virtual void onLanRouterLost(LanRouter* router) = 0;
  // Its host lost inbound broadcast data: the router's resync hold starts
  // or starts again.
  virtual void armResyncTimer(LanRouter* router) = 0;
  // One message from a neighbour link (index -1 while the link has no
  // interface): protocol messages come back to rmanOnProtocolMessage,
  // routed data is forwarded.
  virtual void onNeighborMessage(int32_t index, vexaMsg message, vexaIpq* link) = 0;
  // A protocol message by its "rtype", for the interface.
  virtual void dispatchMessage(int32_t index, const char* rtype, vexaMsg message) = 0;
  // Adds the neighbour that an accepted link's first hello names under the
  // instance's accept-any setting: 0 with its index, or the add's status.
  virtual vexaStatus addAcceptedNeighbor(const char* name, int32_t* index) = 0;
  // What the send path does to a message leaving onto a local network (its
  // inbox fields rewritten to lead back through this router; nothing with
  // `skip`): false when the message is not to be sent.
  virtual bool rewriteInboxFields(RouterInterface* lan, bool isData, bool skip,
                                  vexaMsg message) = 0;
};

// The session manager of each local network: the sessions of the network's
// hosts and their subjects. Until a session manager registers, a local
// network has none and its advisories change nothing.
class SessionManagerServices {
 public:
  virtual ~SessionManagerServices() = default;
  // False when it cannot be made; the local network is then not added.
  virtual bool create(RouterInterface* /*lan*/) { return true; }
  virtual void destroy(RouterInterface* /*lan*/) {}
  // Host keys are the host's address (network order) << 32 | its
  // connection id (network order, 0 when none).
  virtual void removeHost(RouterInterface* /*lan*/, uint64_t /*key*/) {}
  virtual void onHostStop(RouterInterface* /*lan*/, uint64_t /*key*/) {}
  // "_QV.INFO.SYSTEM.HOST.", ".LISTEN." and ".SESSION." advisories, in
  // their envelope view.
  virtual void onHostAdvisory(RouterInterface* /*lan*/, const void* /*subject*/, vexaMsg) {}
  virtual void onListenAdvisory(RouterInterface* /*lan*/, const void* /*subject*/, vexaMsg) {}
  virtual void onSessionStop(RouterInterface* /*lan*/, const void* /*subject*/, vexaMsg) {}
  // Inbox messages of the network that are no routed replies.
  virtual void onResponse(RouterInterface* /*lan*/, const void* /*subject*/, vexaMsg) {}
  // The network's REMOVE_SESSION walk (the work item of kind 4 whose list
  // holds the sessions being removed). The step takes one interest node's
  // subject and may end the walk (the item's cursor emptied); the end of
  // a pass over every node may start another one (the cursor set again);
  // an item that goes with its interface hands back the sessions still in
  // its list to be freed.
  virtual void removeSessionStep(RouterInterface* /*lan*/, WorkItem* /*item*/,
                                 const void* /*subject*/) {}
  virtual void removeSessionPassEnd(RouterInterface* /*lan*/, WorkItem* /*item*/) {}
  virtual void freeRemovedSessions(RouterInterface* /*lan*/, WorkItem* /*item*/) {}
};

// Border routing between zones. Until it registers there is no border
// mode.
class BorderServices {
 public:
  virtual ~BorderServices() = default;
  // Turns border mode on for the border router just defined: 0 or a
  // status.
  virtual vexaStatus init() { return VEXA_SUCCESS; }
  // Starts border routing once the configuration is read.
  virtual void start() {}
  // Adds a local network of the border router from its attachment, which
  // it takes over (released on every failure): 0 or a status.
  virtual vexaStatus addLocalNetwork(const LocalNetworkConfig& /*config*/,
                                     LocalNetworkAttachment* /*attachment*/,
                                     uint64_t /*recordId*/) {
    return VEXA_SUCCESS;
  }
  // Removes a border local network with its forwarding policies: false
  // when there is none of that name.
  virtual bool removeLocalNetwork(const char* /*lanName*/) { return false; }
  // The border routes and forwarding policies of a neighbour just removed.
  virtual void removeNeighbor(const char* /*name*/) {}
  // The key of the internal instance that holds a border local network,
  // none when the named instance holds it.
  virtual const char* lanInstanceKey(const char* /*lanName*/) { return nullptr; }
  // Allows the subject from one interface to another (a duplicate: 91), or
  // removes that policy: 0 or a status.
  virtual vexaStatus allowForwarding(const char* /*from*/, const char* /*to*/,
                                     const char* /*subject*/, bool /*firstBorderOnly*/,
                                     uint64_t /*recordId*/) {
    return VEXA_SUCCESS;
  }
  virtual vexaStatus disallowForwarding(const char* /*from*/, const char* /*to*/,
                                        const char* /*subject*/) {
    return VEXA_SUCCESS;
  }
  // Whether the current instance sends no hello on the interface: a zone
  // instance's border network, or an interface a zone instance carries.
  virtual bool skipHello(const RouterInterface* /*at*/) { return false; }
  // The border router's neighbour whose hello brought its link up, handed
  // to a zone instance of its own: false leaves it to the router.
  virtual bool onNeighborConnected(RouterInterface* /*neighbor*/, uint32_t /*inst*/,
                                   uint32_t /*vmaj*/, uint32_t /*vmin*/, uint32_t /*vupd*/) {
    return false;
  }
  // A neighbour of the current instance went down.
  virtual void onNeighborDown(const char* /*name*/) {}
  // The current instance computed its routes again; its daily sweep ran.
  virtual void routesComputed() {}
  // What the current instance's local networks export changed: a zone
  // instance of the designated border router announces its zone again.
  virtual void scheduleAnnounce() {}
  virtual void dailySweep() {}
  // A received "link" record of the current instance: false drops it (it
  // may be rewritten); and the end ids of one it floods, rewritten.
  virtual bool filterLinkRecord(vexaMsg /*link*/) { return true; }
  virtual void translateLinkEnds(int32_t* /*startId*/, int32_t* /*endId*/) {}
  // The name check's "f_id": the zone's guid added to the current zone
  // instance's, and whether one received carries a guid of this router
  // (a name it shares with this router is then no clash).
  virtual void addGuidField(vexaMsg /*message*/) {}
  virtual bool isOwnGuid(vexaMsg /*message*/) { return false; }
  // The zone instance that took over the link, none when none did.
  virtual RouterInstance* linkOwner(vexaIpq* /*link*/) { return nullptr; }
  // Takes a message the current instance sends on the interface when it
  // is a zone instance's border network (the message is then the border's
  // to release): false leaves it to the normal send.
  virtual bool queueSend(const RouterInterface* /*to*/, vexaMsg /*message*/) { return false; }
  // Sends the border send queue; true when it sent something.
  virtual bool flushSendQueue() { return false; }
  // The border side of the dump commands.
  virtual void dumpRoutingTables() {}
  virtual void dumpSubscriptions(const void* /*subject*/) {}
  virtual void dumpNamePaths() {}
  virtual void dumpGuidPaths() {}
};

// Registration (before the manager starts; tests may set their own
// implementations) and use. None registered: the session manager and
// border services do nothing; the router's must be registered before an
// instance is made.
void setRouterServices(RouterServices* services);
RouterServices& routerServices();
void setSessionManagerServices(SessionManagerServices* services);
SessionManagerServices& sessionManagerServices();
void setBorderServices(BorderServices* services);
BorderServices& borderServices();
// Whether border services other than the do-nothing ones are in place.
bool borderServicesSet();

}  // namespace vexa::qvd
