// The lifecycle of a neighbour that hellos drive: connected on its first
// accepted hello, up (heartbeat supervision, its link in the link state,
// the exchange of full state), and down with the reason that took it
// there.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kLogConnections = 1;
constexpr uint8_t kHeartbeatReason = 1, kBacklogReason = 2;
constexpr uint32_t kHeartbeatCloseCode = 26;

bool loggingConnections() { return (logFlags().load() & kLogConnections) != 0; }

bool before73(uint32_t vmaj, uint32_t vmin) { return vmaj < 7 || (vmaj == 7 && vmin < 3); }
bool before76(uint32_t vmaj, uint32_t vmin) { return vmaj < 7 || (vmaj == 7 && vmin < 6); }

// The heartbeat interval: 5/65 of the neighbour timeout, at least a
// second (5 s with the default timeout of 65 s).
double heartbeatInterval() { return std::max(1.0, options().neighborTimeout / 65.0 * 5.0); }

void* indexClosure(int32_t index) { return reinterpret_cast<void*>(static_cast<intptr_t>(index)); }

void logDisconnect(const RouterInterface* neighbor) {
  if (!loggingConnections()) return;
  if (neighbor->disconnectReason == kHeartbeatReason)
    rmanLogEvent("Disconnected from %s due to absence of heartbeats.", neighbor->name);
  else if (neighbor->disconnectReason == kBacklogReason)
    rmanLogEvent("Disconnected from %s due to excessive backlog.", neighbor->name);
  else
    rmanLogEvent("Disconnected from %s (%u).", neighbor->name,
                 static_cast<unsigned>(neighbor->disconnectReason));
}

// What going down undoes of the hello: the neighbour's HTTP address, the
// name an any-name neighbour took, the link's negotiation.
void forgetHello(RouterInterface* neighbor) {
  std::free(neighbor->peerAdminHost);
  neighbor->peerAdminHost = nullptr;
  neighbor->peerAdminPort = 0;
  neighbor->state = kInterfaceDown;
  routerResetInterfaceLinks(neighbor->index);
  if (neighbor->anyName && neighbor->savedName != nullptr) {
    std::free(neighbor->name);
    neighbor->name = neighbor->savedName;
    neighbor->savedName = nullptr;
  }
  neighbor->protocolFlags = 0;
}

// The own link to the neighbour at cost 1000, told to every up interface.
void originateDownLink(int32_t index, int32_t neighborId) {
  routerUpdateLink(0, neighborId, LinkUpdate::kOriginate, 0, kLinkDownCost, routerNow(), index);
  routerQueueLinks(0, -1, kStypeUpdate);
  routerRecomputeRoutes();
  routerScheduleRecompute(false);
  routerClearInterfacePending(index);
}

}  // namespace

void routerOnNeighborConnected(RouterInterface* neighbor, uint32_t inst, uint32_t vmaj,
                               uint32_t vmin, uint32_t vupd) {
  routerSendHello(neighbor->index);
  neighbor->peerVupd = vupd;
  neighbor->peerVmaj = vmaj;
  neighbor->peerVmin = vmin;
  neighbor->peerIncarnation = inst;
  neighbor->peersBefore73 = before73(vmaj, vmin) ? 1 : 0;
  neighbor->peersBefore76 = before76(vmaj, vmin) ? 1 : 0;
  neighbor->state = kInterfaceUp;
  ++neighbor->connectionCount;
  if (loggingConnections()) rmanLogEvent("Connected to %s.", neighbor->name);
  routerOnNeighborUp(neighbor->index);
}

void routerOnNeighborUp(int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  RouterInterface* neighbor = interfaceAt(instance, index);
  if (neighbor == nullptr) return;
  const int32_t neighborId = routerGetSourceId(neighbor->name);
  if (neighbor->isNeighbor) {
    stopConnect(neighbor);
    neighbor->silentSeconds = 0;
    timerglueCancel(&neighbor->heartbeatTimer, kRouterUnit, __LINE__);
    timerglueCreate(&neighbor->heartbeatTimer, heartbeatInterval(), routerCheckHeartbeat,
                    indexClosure(index), kRouterUnit, __LINE__);
  }
  routerUpdateLink(0, neighborId, LinkUpdate::kOriginate, 0, neighbor->cost, routerNow(), index);
  routerRecomputeRoutes();
  // Of two new neighbours the one with the greater name asks for the
  // other's full state; the other answers with its own.
  const bool greater = std::strcmp(instance->name, neighbor->name) > 0;
  if (greater) routerQueueLinks(index, -1, kStypeFullPleaseReply);
  routerQueueLinks(0, index, kStypeUpdate);
  if (greater || (neighbor->peerVmaj < 7 && neighbor->peerVmin < 7))
    routerQueuePotentialSources(index, -1, kStypeFullPleaseReply);
  routerScheduleRecompute(false);
}

void routerCheckHeartbeat(void* closure) {
  RouterInstance* instance = rmanCurrentInstance();
  const auto index = static_cast<int32_t>(reinterpret_cast<intptr_t>(closure));
  RouterInterface* neighbor = interfaceAt(instance, index);
  if (neighbor == nullptr || !neighbor->isNeighbor || neighbor->heartbeatTimer == nullptr) return;
  const double interval = heartbeatInterval();
  timerglueReset(neighbor->heartbeatTimer, interval);
  if (rmanTestAndClearLinkReceived(index))
    neighbor->silentSeconds = 0;
  else
    neighbor->silentSeconds += interval;
  if (neighbor->silentSeconds > options().neighborTimeout) {
    neighbor->disconnectReason = kHeartbeatReason;
    routerDisconnectNeighbor(neighbor, kHeartbeatCloseCode);
  }
}

void routerDisconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode) {
  const bool wasUp = neighbor->state == kInterfaceUp;
  const int32_t index = neighbor->index;
  const int32_t neighborId = wasUp ? routerGetSourceId(neighbor->name) : -1;
  timerglueCancel(&neighbor->heartbeatTimer, kRouterUnit, __LINE__);
  if (wasUp) {
    logDisconnect(neighbor);
    forgetHello(neighbor);
  }
  // In border mode the neighbour's zone goes too, by the name it has now.
  const std::string name =
      rmanBorderMode() && neighbor->name != nullptr ? std::string(neighbor->name, 0, 255) : "";
  rmanDropLink(neighbor, closeCode);
  if (wasUp) originateDownLink(index, neighborId);
  // A transient neighbour goes with its link, after the running
  // recomputation (which may hold its index). A configured one stays as it
  // is: marking it would refuse the link that displaced this one.
  if (!neighbor->configured) {
    if (routerRecomputeActive())
      neighbor->removing = 1;
    else
      routerDestroyInterface(neighbor);
  }
  if (!name.empty()) borderServices().onNeighborDown(name.c_str());
}

}  // namespace vexa::qvd
