// Neighbour links as framed streams: making one over a connected socket,
// its message, close and backlog callbacks, the end of a failed link, the
// router protocol intake that assigns an accepted link to the neighbour
// its first hello names, the TLS peer check, the backlog limit, and the
// close of accepted links that stay silent.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon_log.h"
#include "derror.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "ssl_binding.h"
#include "tls_filter.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr uint8_t kBacklogReason = 2, kClosedReason = 4, kDisplacedReason = 7;
constexpr uint32_t kLinkFailedCloseCode = 22, kDisplacedCloseCode = 25;
constexpr uint32_t kLinkBlockVersion = 2;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr size_t kMaxNeighborName = 63;

int64_t nowMs() { return static_cast<int64_t>(vexa::clock::now() * 1000.0); }

// Takes the link off the unassigned list: whether it was there.
bool takeUnassigned(RouterInstance* instance, vexaIpq* link) {
  _vexaVoidMap_Remove(instance->unassignedSince, link);
  return _vexaDpa_Remove(instance->unassignedLinks, link) >= 0;
}

void onLinkMessages(vexaIpq* link, vexaDpa* messages, void* closure);
void onLinkClosed(vexaIpq* link, void* closure);
void onLinkBacklog(vexaIpq* link, int32_t reason, int32_t, int32_t, uint64_t, void* closure);

vexaStatus setBacklogCallback(vexaIpq* link, RouterInstance* instance, uint32_t limitKb) {
  const uint64_t bytes = std::min<uint64_t>(uint64_t{limitKb} * 1024, UINT32_MAX);
  return _vexaIpq_SetBacklogCallback(link, 0, 0, static_cast<uint32_t>(bytes), onLinkBacklog,
                                     instance);
}

// Takes the link's neighbour down, or drops the link when it had none.
void linkFailed(RouterInstance* instance, vexaIpq* link, bool limitExceeded) {
  if (!rmanEnter(&instance, 0, nullptr, kRmanUnit, __LINE__)) return;
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("closing ipq %p; limit exceeded = %u.", static_cast<void*>(link),
            limitExceeded ? 1u : 0u);
  const int32_t index = rmanFindLinkInterface(instance, link);
  if (RouterInterface* neighbor = index > 0 ? interfaceAt(instance, index) : nullptr) {
    neighbor->disconnectReason = limitExceeded ? kBacklogReason : kClosedReason;
    routerServices().disconnectNeighbor(neighbor, kLinkFailedCloseCode);
  } else {
    // A link in no table is closing already.
    const bool wasThere = takeUnassigned(instance, link);
    if (rmanTracing(kDebugRoutingNeighbors))
      rmanLog("ipq %p was %sone of incoming queues.", static_cast<void*>(link),
              wasThere ? "" : "not ");
    if (wasThere) rmanDestroyLink(instance, link, kLinkTagClosed);
  }
  rmanLeave(kRmanUnit, __LINE__);
}

void onLinkClosed(vexaIpq* link, void* closure) {
  linkFailed(static_cast<RouterInstance*>(closure), link, false);
}

void onLinkBacklog(vexaIpq* link, int32_t, int32_t, int32_t, uint64_t, void* closure) {
  linkFailed(static_cast<RouterInstance*>(closure), link, true);
}

// Every message in order to the neighbour intake. An accepted link whose
// first message does not assign it is closed, whatever that message was.
void onLinkMessages(vexaIpq* link, vexaDpa* messages, void* closure) {
  RouterInstance* instance = static_cast<RouterInstance*>(closure);
  if (rmanEnter(&instance, 0, nullptr, kRmanUnit, __LINE__)) {
    for (int32_t i = 0; i < messages->count && _vexaIpq_IsOpen(link); ++i) {
      int32_t index = rmanFindLinkInterface(instance, link);
      // In border mode a hello may have moved the link to a zone instance:
      // the rest of the batch is that instance's.
      if (index < 0 && rmanBorderMode()) {
        if (RouterInstance* owner = borderServices().linkOwner(link)) {
          instance = owner;
          routingManager()->currentInstance = owner;
          index = rmanFindLinkInterface(instance, link);
        }
      }
      // A link in no table is closing: the rest of its batch goes unread.
      if (index < 0 && _vexaDpa_Find(instance->unassignedLinks, link) < 0) break;
      routerServices().onNeighborMessage(index, static_cast<vexaMsg>(messages->items[i]), link);
      if (index < 0 && takeUnassigned(instance, link)) {
        rmanDestroyLink(instance, link, kLinkTagRefused);
        break;
      }
    }
    rmanLeave(kRmanUnit, __LINE__);
  }
  for (int32_t i = 0; i < messages->count; ++i)
    _vexaMsg_Release(static_cast<vexaMsg>(messages->items[i]));
  messages->count = 0;
}

// A plain link for a neighbour configured with a host whose address is
// known must come from that address: the name in a hello alone would let
// any host take the neighbour's place.
bool comesFromConfiguredHost(RouterInterface* neighbor, vexaIpq* link) {
  if (neighbor->tlsRequired || neighbor->hostText == nullptr ||
      neighbor->remoteAddress == kAllOnes || link == nullptr)
    return true;
  uint32_t address = 0;
  uint16_t port = 0;
  _vexaTcpSocket_GetPeer(_vexaIpq_GetSocket(link), &address, &port);
  if (address == neighbor->remoteAddress) return true;
  char from[INET_ADDRSTRLEN] = {};
  std::strncpy(from, ipAddressText(address), sizeof from - 1);
  rmanLog("Rejecting connection request from '%s' at %s: that neighbor is at %s.", neighbor->name,
          from, ipAddressText(neighbor->remoteAddress));
  return false;
}

// Steps 2 to 5 of the intake for an unassigned link: the interface the
// hello names, with the link assigned to it, or -1 with the link gone.
int32_t assignLink(RouterInstance* instance, vexaIpq* link, vexaMsg message, const char* rtype) {
  takeUnassigned(instance, link);
  const char* name = nullptr;
  if (std::strcmp(rtype, "hello") != 0 ||
      vexaMsg_GetStringEx(message, "name", &name, 0) != VEXA_SUCCESS || name == nullptr) {
    rmanDestroyLink(instance, link, kLinkTagRefused);
    return -1;
  }
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("processing hello on ipq %p.", static_cast<void*>(link));
  const bool validName = rmanIsNeighborName(name);
  int32_t index = -1;
  for (int32_t i = 1; i <= instance->interfaceCount && index < 0 && validName; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    if (at->isNeighbor && at->name != nullptr && std::strcmp(at->name, name) == 0) index = i;
  }
  if (index > 0) {
    RouterInterface* neighbor = instance->interfaces[index];
    if (neighbor->removing || !rmanCheckPeerCertificate(neighbor, link, false) ||
        !comesFromConfiguredHost(neighbor, link)) {
      rmanDestroyLink(instance, link, kLinkTagNeighborRefused);
      return -1;
    }
    if (instance->links[index] != nullptr) {
      if (neighbor->state == kInterfaceUp) {
        neighbor->disconnectReason = kDisplacedReason;
        routerServices().disconnectNeighbor(neighbor, kDisplacedCloseCode);
        if (neighbor->removing) {
          rmanDestroyLink(instance, link, kLinkTagRemoving);
          return -1;
        }
        if (!instance->interfaces[index]->isNeighbor) index = -1;  // destroyed with its link
      } else {
        rmanDropLink(neighbor, kLinkTagReplaced);
      }
    }
  }
  bool added = false;
  if (index < 0 && instance->acceptAny && validName)
    added = routerServices().addAcceptedNeighbor(name, &index) == VEXA_SUCCESS;
  if (index < 0) {
    rmanLog("Rejecting connection request from '%s'. No such neighbor configured.",
            log::Escaped(name).c_str());
    rmanDestroyLink(instance, link, kLinkTagRefused);
    return -1;
  }
  if (_vexaVoidMap_SetInt(instance->interfaceByLink, link, index) != VEXA_SUCCESS) {
    if (added) routerServices().disconnectNeighbor(instance->interfaces[index], 0);
    rmanLog("Out of memory handling connection request.");
    rmanDestroyLink(instance, link, kLinkTagRefused);
    return -1;
  }
  instance->links[index] = link;
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("Assigned ipq %p to %s.", static_cast<void*>(link), instance->interfaces[index]->name);
  return index;
}

}  // namespace

bool rmanIsNeighborName(const char* name) {
  const size_t length = strnlen(name, kMaxNeighborName + 1);
  if (length == 0 || length > kMaxNeighborName) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

vexaIpq* rmanWrapLink(RouterInstance* instance, vexaTcpSocket* socket) {
  LinkBlock block{};
  _vexaLinkBlock_SetU32(&block, 0, VEXA_LINK_BLOCK_FINAL);
  _vexaLinkBlock_SetU32(&block, 4, kLinkBlockVersion);
  vexaIpq* link = nullptr;
  // A refused creation closes the socket itself.
  if (vexaStatus status = _vexaIpq_Create(&link, &block, kLinkIoQueue, socket);
      status != VEXA_SUCCESS) {
    rmanLog("Could not create queue to neighbor: %s.", vexaStatus_GetText(status));
    return nullptr;
  }
  if (vexaStatus status = rmanSetLinkCallbacks(link, instance); status != VEXA_SUCCESS) {
    rmanLog("Could not setup queue callbacks: %s.", vexaStatus_GetText(status));
    rmanCloseLinkUnlocked(link, nullptr, nullptr);
    return nullptr;
  }
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("Created ipq %p for socket %p.", static_cast<void*>(link), static_cast<void*>(socket));
  return link;
}

vexaStatus rmanSetLinkCallbacks(vexaIpq* link, RouterInstance* instance) {
  vexaStatus status = _vexaIpq_SetCloseCallback(link, onLinkClosed, instance);
  if (status == VEXA_SUCCESS && instance->backlogLimitKb != 0)
    status = setBacklogCallback(link, instance, instance->backlogLimitKb);
  // The message callback starts reading: the others are in place first.
  if (status == VEXA_SUCCESS) status = _vexaIpq_SetMessageCallback(link, onLinkMessages, instance);
  return status;
}

vexaStatus rmanApplyBacklogLimit(RouterInstance* instance, uint32_t limitKb) {
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (vexaIpq* link = instance->links[i]) {
      if (vexaStatus status = setBacklogCallback(link, instance, limitKb); status != VEXA_SUCCESS)
        return status;
    }
  }
  for (int32_t i = 0; i < instance->unassignedLinks->count; ++i) {
    auto* link = static_cast<vexaIpq*>(instance->unassignedLinks->items[i]);
    if (vexaStatus status = setBacklogCallback(link, instance, limitKb); status != VEXA_SUCCESS)
      return status;
  }
  return VEXA_SUCCESS;
}

bool rmanCheckPeerCertificate(RouterInterface* neighbor, vexaIpq* link, bool outgoing) {
  if (!neighbor->tlsRequired) return true;
  if (neighbor->peerCertificate == nullptr) {
    rmanLog("Connection '%s' that requires SSL does not specify a peer certificate.",
            neighbor->name);
    return false;
  }
  X509* presented = nullptr;
  const bool got =
      tls::tlsGetPeerCertificate(_vexaIpq_GetSocket(link), &presented) == VEXA_SUCCESS &&
      presented != nullptr;
  const bool same =
      got && sslSlots.X509_cmp(presented, static_cast<X509*>(neighbor->peerCertificate)) == 0;
  if (presented != nullptr) sslSlots.X509_free(presented);
  if (same) return true;
  if (outgoing)
    rmanLog(
        "Failed to complete connection to neighbor %s because that neighbor did not provide %s "
        "certificate.",
        neighbor->name, got ? "correct" : "any");
  else
    rmanLog(
        "Rejecting incoming connection attempt from neighbor who claims to be %s, but did not "
        "provide correct certificate.",
        neighbor->name);
  return false;
}

void rmanCloseSilentLinks() {
  RouterInstance* instance = rmanCurrentInstance();
  const int64_t oldest = nowMs() - static_cast<int64_t>(options().neighborTimeout * 1000.0);
  std::vector<vexaIpq*> silent;
  for (int32_t i = 0; i < instance->unassignedLinks->count; ++i) {
    auto* link = static_cast<vexaIpq*>(instance->unassignedLinks->items[i]);
    int64_t acceptedAt = 0;
    if (_vexaVoidMap_GetInt(instance->unassignedSince, link, &acceptedAt) == VEXA_SUCCESS &&
        acceptedAt <= oldest)
      silent.push_back(link);
  }
  for (vexaIpq* link : silent) {
    takeUnassigned(instance, link);
    if (rmanTracing(kDebugRoutingNeighbors))
      rmanLog("ipq %p sent nothing within the neighbor timeout.", static_cast<void*>(link));
    rmanDestroyLink(instance, link, kLinkTagRefused);
  }
}

void rmanOnProtocolMessage(int32_t index, vexaIpq* link, vexaMsg message) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  const char* rtype = nullptr;
  if (vexaMsg_GetStringEx(message, "rtype", &rtype, 0) != VEXA_SUCCESS || rtype == nullptr) return;
  if (index < 0 && link != nullptr) index = assignLink(rmanCurrentInstance(), link, message, rtype);
  if (index < 0) return;
  routerServices().dispatchMessage(index, rtype, message);
}

}  // namespace vexa::qvd
