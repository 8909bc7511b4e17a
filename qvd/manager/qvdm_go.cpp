// The sender switch of a managed update. In the prepare step every port
// the update affects gets its out GO list (one GO message per send
// network whose KOAL session still holds packets for retransmission, sent
// to the manager as "gl" with the update-ready answer) and its receive
// networks start holding messages. The manager merges the lists of all
// daemons into the aggregate list "agl" of its move. On the move a daemon
// awaits the GO messages of the listed senders it receives from, releases
// every other source, and sends its own GO messages on its send networks.
// A GO message that arrives releases its source's messages up to it on its
// network, and everywhere once the source has no other GO to wait for;
// when none is left, or the GO timer (reliability + 5 seconds) fires, the
// move ends: every held message is delivered and the update finishes. The
// timer first releases each awaited stream up to its GO message, where
// one came (it may carry another aggregate version), so that no sender's
// new stream behind a GO goes before one of its old streams.
//
// Locking: the GO lock guards the GO state below; it is taken before any
// service or network lock (releases deliver under it), and never while
// one of those is held. The move runs on the daemon-manager thread, GO
// messages arrive on delivering threads, the timer on the timer thread.
#include "qvdm_go.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "event_manager.h"
#include "go_map.h"
#include "koal_inbound.h"
#include "koal_outbound.h"
#include "koal_packet.h"
#include "message_distribution.h"
#include "network_buffering.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

constexpr double kGoTimerMargin = 5.0;

struct GoState {
  vexaMutex lock;
  std::vector<vexaMsg> outList;    // this daemon's GO messages, owned
  std::vector<vexaMsg> earlyList;  // arrived before the move, retained
  GoMap awaited;
  uint32_t version = 0;
  bool active = false;  // move-sender
  std::set<uint16_t> affectedPorts;
  vexaEvent timer = 0;
  GoState() { __vexaMutex_Create(&lock); }
};

GoState& goState() {
  static GoState* state = new GoState;
  return *state;
}

class GoLock : public MutexHold {
 public:
  GoLock() : MutexHold(&goState().lock) {}
};

void releaseAll(std::vector<vexaMsg>& messages) {
  for (vexaMsg message : messages) _vexaMsg_Release(message);
  messages.clear();
}

// The networks of the port of one kind, retained.
std::vector<DaemonNetwork*> networksOf(uint16_t port, NetworkKind kind) {
  std::vector<DaemonNetwork*> found;
  for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
    bool alive = false;
    {
      MutexHold hold(&network->lock);
      alive = network->alive;
    }
    if (network->kind == kind && alive)
      found.push_back(network);
    else
      networkRelease(network);
  }
  return found;
}

void releaseNetworks(std::vector<DaemonNetwork*>& networks) {
  for (DaemonNetwork* network : networks) networkRelease(network);
  networks.clear();
}

bool serviceMapped(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  return network->service != nullptr && network->service->mapped;
}

// The first network of the port and kind that fits, retained, or none.
template <typename Fits>
DaemonNetwork* firstNetworkOf(uint16_t port, NetworkKind kind, Fits fits) {
  DaemonNetwork* chosen = nullptr;
  for (DaemonNetwork* network : networksOf(port, kind)) {
    if (chosen == nullptr && fits(network))
      chosen = network;
    else
      networkRelease(network);
  }
  return chosen;
}

// The receive network of (port, group): group 0 is the port's network of
// an unmapped service. Retained, or none.
DaemonNetwork* receiveNetworkFor(uint16_t port, uint32_t groupKey) {
  return firstNetworkOf(port, NetworkKind::kReceive, [groupKey](DaemonNetwork* network) {
    if (groupKey == 0) return !serviceMapped(network);
    MutexHold hold(&network->lock);
    return std::find(network->addresses.begin(), network->addresses.end(), groupKey) !=
           network->addresses.end();
  });
}

// The send network of (port, first group), retained, or none.
DaemonNetwork* sendNetworkFor(uint16_t port, uint32_t group) {
  return firstNetworkOf(port, NetworkKind::kSend, [group](DaemonNetwork* network) {
    MutexHold hold(&network->lock);
    return network->firstAddress() == group;
  });
}

// The KOAL session key of a network's traffic: its group, or 0 without.
uint32_t koalKeyOf(uint32_t address) { return koalIsMulticast(address) ? address : 0; }

// Whether this daemon receives from the described sender on the port: a
// KOAL receiving session of the port and group (of the port's unmapped
// receive networks for an unmapped sender) knows that daemon.
bool receivesFrom(uint16_t port, const GoFields& go) {
  const uint16_t inboxPort = htons(go.inboxPort);
  if (go.mapped) return koalKnowsHost(port, go.group, go.source, inboxPort, true);
  bool known = false;
  std::vector<DaemonNetwork*> networks = networksOf(port, NetworkKind::kReceive);
  for (DaemonNetwork* network : networks) {
    if (known || serviceMapped(network)) continue;
    std::vector<uint32_t> groups;
    {
      MutexHold hold(&network->lock);
      groups = network->addresses;
    }
    if (groups.empty()) groups.push_back(0);
    for (uint32_t group : groups)
      known = known || koalKnowsHost(port, koalKeyOf(group), go.source, inboxPort, true);
  }
  releaseNetworks(networks);
  return known;
}

// The GO messages still awaited did not come: the awaited old streams
// are released first, as their GO messages would have released them
// (qvdmReleaseAwaitedStreams), so that they go before the senders' new
// streams; then everything else.
void onGoTimer(vexaEvent event, vexaMsg, void*) {
  size_t missing = 0;
  std::vector<GoMap::Stream> streams;
  {
    GoLock hold;
    if (goState().timer != event || !goState().active) return;
    missing = goState().awaited.sources();
    streams = goState().awaited.streams();
  }
  _vexa_derror("GO messages of %zu senders did not arrive, releasing their held messages.",
               missing);
  qvdmReleaseAwaitedStreams(streams);
  qvdmMoveSenderDone();
}

// Under the GO lock: starts the GO timer of the move.
void startGoTimer(GoState& state) {
  const double seconds = options().reliability + kGoTimerMargin;
  if (vexaEvent_CreateTimer(&state.timer, vexa::events::kTimerQueue, onGoTimer, seconds, nullptr) !=
      VEXA_SUCCESS) {
    state.timer = 0;
    _vexa_derror("unable to start GO timer.");
  }
}

// Under the GO lock: a GO message of the running move. Releases what it
// ends; true when the GO map became empty with it.
bool takeGoMessage(GoState& state, vexaMsg go) {
  GoFields fields;
  if (!readGoFields(go, &fields)) return false;
  const vexa::msg::RoutingFields& routing = routingOf(go);
  if (!goMatches(fields, state.version, routing.servicePort, routing.sourceAddress,
                 routing.destinationAddress))
    return false;
  const GoMap::Take taken = state.awaited.take(fields.source, fields.groupKey(), fields.port);
  if (taken == GoMap::Take::kNotAwaited) return false;
  if (DaemonNetwork* network = receiveNetworkFor(fields.port, fields.groupKey())) {
    flushSource(network, fields.source, false);
    networkRelease(network);
  }
  if (taken == GoMap::Take::kSourceDone) flushSourceEverywhere(fields.source);
  return state.awaited.empty();
}

// The aggregate list's descriptors of the affected ports that this daemon
// receives from become the GO map; their sources are held on the networks
// they arrive on.
GoMap buildGoMap(vexaMsg list, const std::set<uint16_t>& ports) {
  GoMap map;
  for (uint16_t port : ports) {
    for (vexaMsg descriptor : goListForPort(list, port)) {
      GoFields fields;
      if (!readGoFields(descriptor, &fields) || !receivesFrom(port, fields)) continue;
      if (!map.add(fields.source, fields.groupKey(), port)) {
        _vexa_derror("out of memory adding GO map entry.");
        continue;
      }
      if (DaemonNetwork* network = receiveNetworkFor(port, fields.groupKey())) {
        if (serviceMapped(network) == fields.mapped) selectHeldSourceEverywhere(fields.source);
        networkRelease(network);
      }
    }
  }
  return map;
}

// Sends one of this daemon's GO messages, with the aggregate version, to
// the wire only, on the send network of its port and group.
void sendOwnGoMessage(vexaMsg own, uint32_t version) {
  GoFields fields;
  if (!readGoFields(own, &fields)) return;
  DaemonNetwork* network = sendNetworkFor(fields.port, fields.group);
  if (network == nullptr) return;
  vexaMsg go = nullptr;
  // Built anew: a copy of a message keeps its fields but not its subject.
  vexaStatus status = buildGoMessage(fields, &go);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(go, "aglv", version, 0);
  if (status == VEXA_SUCCESS) status = _vexaMsg_SetMsgType(go, "A");
  if (status == VEXA_SUCCESS) status = _vexaMsg_Trim(go);
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(go);
  DaemonService* service = nullptr;
  if (status == VEXA_SUCCESS) {
    MutexHold hold(&network->lock);
    service = network->alive ? network->service : nullptr;
    if (service != nullptr) serviceRetain(service);
  }
  if (service == nullptr) {
    if (status != VEXA_SUCCESS)
      _vexa_derror("unable to send GO message: %s", vexaStatus_GetText(status));
    if (go != nullptr) vexaMsg_Destroy(go);
    networkRelease(network);
    return;
  }
  vexa::msg::RoutingFields& routing = routingOf(go);
  routing.servicePort = fields.port;
  routing.sourceAddress = fields.source;
  routing.destinationAddress = fields.group;
  routing.localOnly = 0;
  serviceLock(service);
  distributeMessage(network, false, go, {Traffic::kBroadcast, false, true, true});
  serviceUnlock(service);
  serviceRelease(service);
  networkRelease(network);
}

}  // namespace

void qvdmReleaseAwaitedStreams(std::span<const GoMap::Stream> streams) {
  for (const GoMap::Stream& stream : streams) {
    if (DaemonNetwork* network = receiveNetworkFor(stream.port, stream.groupKey)) {
      flushSource(network, stream.source, false);
      networkRelease(network);
    }
  }
}

void qvdmBuildOutGoList(uint16_t port) {
  {
    GoLock hold;
    try {
      // Once per port and update: the update's own ports and those of
      // the sessions it moves overlap.
      if (!goState().affectedPorts.insert(port).second) return;
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory updating affected port list.");
    }
  }
  std::vector<DaemonNetwork*> networks = networksOf(port, NetworkKind::kSend);
  for (DaemonNetwork* network : networks) {
    GoFields fields;
    fields.port = port;
    fields.inboxPort = ntohs(options().reusePortNumber);
    {
      MutexHold hold(&network->lock);
      if (!network->alive || network->service == nullptr) continue;
      fields.group = network->firstAddress();
      fields.source = network->interfaceAddress;
      fields.mapped = network->service->mapped;
    }
    // Receivers wait only for senders that may still repair old packets.
    if (koalOutboundWindowEmpty(port, koalKeyOf(fields.group))) continue;
    vexaMsg go = nullptr;
    if (buildGoMessage(fields, &go) != VEXA_SUCCESS) {
      _vexa_derror("out of memory adding to out GO list (3).");
      continue;
    }
    GoLock hold;
    try {
      goState().outList.push_back(go);
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory adding to out GO list (3).");
      vexaMsg_Destroy(go);
    }
  }
  releaseNetworks(networks);
}

int qvdmStartMove(vexaMsg move) {
  GoState& state = goState();
  vexaMsg list = nullptr;
  uint32_t version = 0;
  bool listed = vexaMsg_GetMsgEx(move, "agl", &list, 0) == VEXA_SUCCESS && list != nullptr;
  const bool versioned = vexaMsg_GetU32Ex(move, "aglv", &version, 0) == VEXA_SUCCESS;
  if (listed && !versioned) {
    _vexa_derror("the version is not present in the aggregate go list.");
    listed = false;
  }
  std::set<uint16_t> ports;
  {
    GoLock hold;
    ports = state.affectedPorts;
  }
  GoMap map = listed ? buildGoMap(list, ports) : GoMap{};
  pruneSourceBuffers();
  bool awaiting = false;
  std::vector<vexaMsg> own, early;
  {
    GoLock hold;
    state.version = version;
    state.awaited = std::move(map);
    early = std::exchange(state.earlyList, {});
    for (vexaMsg go : early) takeGoMessage(state, go);
    awaiting = !state.awaited.empty();
    if (awaiting) {
      startGoTimer(state);
      state.active = true;
    }
    own = std::exchange(state.outList, {});
  }
  releaseAll(early);
  if (versioned) {
    for (vexaMsg go : own) sendOwnGoMessage(go, version);
  }
  for (vexaMsg go : own) vexaMsg_Destroy(go);
  if (awaiting) return kStateMoveSender;
  flushAllBuffers();
  return kStateMoveSenderDone;
}

void qvdmOnGoMessage(vexaMsg message) {
  if (manager() == nullptr || message == nullptr) return;
  GoState& state = goState();
  bool finished = false;
  {
    GoLock hold;
    if (!state.active) {
      try {
        state.earlyList.push_back(message);
        _vexaMsg_Retain(message);
      } catch (const std::bad_alloc&) {
        _vexa_derror("out of memory handling GO message.");
        return;
      }
      _vexa_derror("GO message of %s kept until the move.",
                   ipAddressText(routingOf(message).sourceAddress));
      return;
    }
    finished = takeGoMessage(state, message);
  }
  if (finished) qvdmMoveSenderDone();
}

void qvdmMoveSenderDone() {
  vexaEvent timer = 0;
  {
    GoLock hold;
    if (!goState().active) return;
    goState().active = false;
    timer = std::exchange(goState().timer, 0);
  }
  vexa::events::destroyEvent(timer);
  flushAllBuffers();
  qvdmQueueEvent(kPmcUpdate, kUtDone);
}

void qvdmResetGoState() {
  GoState& state = goState();
  std::vector<vexaMsg> own, early;
  vexaEvent timer = 0;
  {
    GoLock hold;
    own = std::exchange(state.outList, {});
    early = std::exchange(state.earlyList, {});
    state.awaited.clear();
    state.version = 0;
    state.active = false;
    state.affectedPorts.clear();
    timer = std::exchange(state.timer, 0);
  }
  vexa::events::destroyEvent(timer);
  for (vexaMsg go : own) vexaMsg_Destroy(go);
  releaseAll(early);
}

vexaStatus qvdmAddOutGoList(vexaMsg list) {
  GoLock hold;
  return addGoList(list, goState().outList);
}

}  // namespace vexa::qvd
