// A received hello: the name clash check, the compression negotiation of a
// neighbour's link, and then the neighbour's lifecycle (up on its first
// accepted hello, down on a new incarnation) or, on a local network, the
// checks before the router it comes from is recorded.
//
// Hellos reach a router from any session of an attached network and from
// every neighbour, so nothing in one is trusted: a field of the wrong type
// counts as missing, a hello without a readable "name", "inst" or (local
// networks) "lname" is logged and ignored, and none makes the router stop.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_log.h"
#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kDefaultVmaj = 6, kDefaultVmin = 6;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;
constexpr uint32_t kNewIncarnationReason = 8, kNewIncarnationCode = 27;
constexpr int32_t kCompressionOn = 1, kCompressionOff = 2;

// Why a field could not be read: absent, or of another type.
vexaStatus unreadable(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS ? VEXA_INVALID_TYPE
                                                                      : VEXA_NOT_FOUND;
}

void logUnreadable(vexaMsg message, const char* name, int line) {
  rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(unreadable(message, name)));
}

// The fields every hello carries.
struct Hello {
  const char* name = nullptr;
  const char* host = nullptr;
  uint16_t port = 0;
  const char* tlsHost = nullptr;
  uint16_t tlsPort = 0;
  bool hasPort = false, hasTlsPort = false;
  uint32_t inst = 0;
  uint32_t vmaj = kDefaultVmaj, vmin = kDefaultVmin, vupd = 0;
  uint32_t zcpr = 0;
  double up = 0;
};

bool sameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

void reportNameClash(RouterInstance* instance, RouterInterface* at, bool lan) {
  if (lan)
    rmanLogEvent(
        "Configuration error. Router name '%s' is not globally unique. Check QV Routing daemons "
        "within local network '%s'. This must be corrected immediately to avoid data loss and "
        "possible global network outage.",
        instance->name, at->lanName != nullptr ? at->lanName : "");
  else
    rmanLogEvent(
        "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' claims to "
        "have that name. This must be corrected immediately to avoid data loss and possible "
        "global network outage.",
        instance->name, at->name != nullptr ? at->name : "");
  routerArmNameCheck();
}

constexpr char kPeerNotCompressing[] =
    "Warning: Could not use compression because neighbor '%s' is not configured to use "
    "compression";

// Once per link: the link compresses what it writes after the current
// message when both ends are configured for it and the peer can.
void negotiateCompression(RouterInterface* at, const Hello& hello) {
  if ((at->protocolFlags & kCompressionAgreed) != 0) return;
  const char* name = at->name != nullptr ? at->name : "";
  const bool peerCannot = hello.vmaj < 7 || (hello.vmaj == 7 && hello.vmin == 0);
  if (peerCannot) {
    if (at->compression == 0) return;
    rmanLogEvent(kPeerNotCompressing, name);
    rmanSetLinkPostWriteFlag(at->index, kCompressionOff);
  } else if (at->compression != 0) {
    if (hello.zcpr != 0) {
      rmanSetLinkPostWriteFlag(at->index, kCompressionOn);
    } else {
      rmanLogEvent(kPeerNotCompressing, name);
      rmanSetLinkPostWriteFlag(at->index, kCompressionOff);
    }
  } else if (hello.zcpr != 0) {
    rmanLogEvent(
        "Warning: Could not use compression. Neighbor '%s' requested using compression while "
        "this router is not configured to use compression.",
        name);
  }
  at->protocolFlags |= kCompressionAgreed;
}

// The administration addresses of a neighbour are kept from the first
// hello that has them.
void keepAdminAddresses(RouterInterface* at, const Hello& hello) {
  if (hello.host != nullptr && hello.hasPort && at->peerAdminHost == nullptr) {
    at->peerAdminHost = routerCopyText(hello.host);
    at->peerAdminPort = hello.port;
  }
  if (hello.tlsHost != nullptr && hello.hasTlsPort && at->peerAdminTlsHost == nullptr) {
    at->peerAdminTlsHost = routerCopyText(hello.tlsHost);
    at->peerAdminTlsPort = hello.tlsPort;
  }
}

void onNeighborHello(RouterInstance* instance, RouterInterface* at, const Hello& hello) {
  keepAdminAddresses(at, hello);
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("processing hello from %s on ipq %p.", at->name != nullptr ? at->name : "",
            static_cast<void*>(instance->links[at->index]));
  if (at->state == kInterfaceUp) {
    if (hello.inst != at->peerIncarnation) {
      at->disconnectReason = kNewIncarnationReason;
      routerDisconnectNeighbor(at, kNewIncarnationCode);
    }
    return;
  }
  if ((at->state == kInterfaceConnecting || at->state == kInterfaceDown) &&
      routerAcceptHelloName(at, hello.name)) {
    // A border router's neighbour is carried by a zone instance of its own.
    if (rmanBorderMode() &&
        borderServices().onNeighborConnected(at, hello.inst, hello.vmaj, hello.vmin, hello.vupd))
      return;
    routerOnNeighborConnected(at, hello.inst, hello.vmaj, hello.vmin, hello.vupd);
  }
}

const char* serviceTextOf(const RouterInterface* lan) {
  return lan->serviceText != nullptr && lan->serviceText[0] != '\0' ? lan->serviceText
                                                                    : "<default>";
}

// Another router of this host on the same service: the one that has run
// for less time leaves the network.
void onColocatedRouter(RouterInstance* instance, RouterInterface* lan, double peerUp) {
  double now = 0;
  _vexa_GetCurrentTimeAsDouble(&now);
  const char* address = ipAddressText(lan->lanAddress);
  if (peerUp > now - instance->selfStartTime) {
    rmanLogEvent(
        "Detected unrecoverable configuration error. For service '%s', detected a co-located QV "
        "Routing Daemon at %s. Co-located QV Routing daemons cannot establish a local network "
        "for the same service.",
        serviceTextOf(lan), address);
    routerTakeLocalNetworkOutOfService(lan);
    return;
  }
  rmanLogEvent(
      "Detected severe configuration error. For service '%s', detected a co-located QV Routing "
      "Daemon at %s. Co-located QV Routing daemons cannot establish a local network for the "
      "same service.",
      serviceTextOf(lan), address);
  routerSendHello(lan->index);
}

// The address in the hexadecimal part of a source name, dotted.
const char* addressOfSourceName(const char* lname) {
  unsigned value = 0;
  if (std::sscanf(lname, "%8x", &value) != 1) value = 0;
  return ipAddressText(htonl(value));
}

int32_t importerViewOf(vexaMsg message, uint32_t ownAddress) {
  const fields::U32Array better = fields::u32Array(message, "bi");
  if (routerAddressInList(better.values, better.count, ownAddress)) return 1;
  const fields::U32Array worse = fields::u32Array(message, "wi");
  if (routerAddressInList(worse.values, worse.count, ownAddress)) return 0;
  return 2;
}

// What routerOnLanRouterFound takes of a local-network hello.
LanHello lanHelloOf(vexaMsg message, const Hello& hello, const char* lname, uint32_t priority,
                    uint32_t sid, int32_t importerView) {
  LanHello found;
  found.lname = lname;
  found.name = hello.name;
  found.priority = priority;
  found.designated = fields::text(message, "dr");
  found.inst = hello.inst;
  found.sid = sid;
  found.vmaj = hello.vmaj;
  found.vmin = hello.vmin;
  found.vupd = hello.vupd;
  found.host = hello.host;
  found.port = hello.port;
  found.tlsHost = hello.tlsHost;
  found.tlsPort = hello.tlsPort;
  found.up = hello.up;
  found.importerView = importerView;
  return found;
}

void onLanHello(RouterInterface* lan, vexaMsg message, const Hello& hello) {
  if (sameName(hello.name, lan->sourceName)) return;
  bool hasPriority = false;
  const uint32_t priority = fields::u32(message, "prio", 0, &hasPriority);
  if (!hasPriority) return;
  const char* lname = fields::text(message, "lname");
  if (lname == nullptr) logUnreadable(message, "lname", __LINE__);
  uint32_t sid = kNoAddress;
  if (!fields::address(message, "sid", &sid)) {
    logUnreadable(message, "sid", __LINE__);
    sid = kNoAddress;
  }
  if (lname == nullptr) return;
  if (sid == lan->lanAddress) return onColocatedRouter(rmanCurrentInstance(), lan, hello.up);
  const char* slash = std::strchr(lname, '/');
  const char* peerLanName = slash != nullptr ? slash + 1 : "";
  if (!sameName(peerLanName, lan->lanName)) {
    const char* address = addressOfSourceName(lname);
    rmanLogEvent(
        "Configuration error. For service '%s', our name for the local network is '%s', while "
        "another QV Routing Daemon at %s claims that, for service '%s', the local network name "
        "is '%s'. Both daemons MUST use the same local network name for a given service.",
        serviceTextOf(lan), lan->lanName != nullptr ? lan->lanName : "", address,
        serviceTextOf(lan), peerLanName);
    return;
  }
  routerOnLanRouterFound(lan->index, lanHelloOf(message, hello, lname, priority, sid,
                                                importerViewOf(message, lan->lanAddress)));
}

}  // namespace

void routerOnHello(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  RouterInterface* at = interfaceAt(instance, index);
  if (at == nullptr || index == 0) return;
  const bool lan = isLocalNetwork(instance, index);
  Hello hello;
  hello.name = fields::text(message, "name");
  if (hello.name == nullptr) {
    logUnreadable(message, "name", __LINE__);
    return;
  }
  hello.host = fields::text(message, "host");
  hello.hasPort = fields::port(message, "port", &hello.port);
  hello.tlsHost = fields::text(message, "hshost");
  hello.hasTlsPort = fields::port(message, "hsport", &hello.tlsPort);
  if (sameName(hello.name, instance->name)) return reportNameClash(instance, at, lan);
  bool hasInst = false;
  hello.inst = fields::u32(message, "inst", 0, &hasInst);
  if (!hasInst) {
    logUnreadable(message, "inst", __LINE__);
    return;
  }
  hello.vmaj = fields::u32(message, "vmaj", kDefaultVmaj);
  hello.vmin = fields::u32(message, "vmin", kDefaultVmin);
  hello.vupd = fields::u32(message, "vupd", 0);
  hello.zcpr = fields::u32(message, "zcpr", 0);
  negotiateCompression(at, hello);
  hello.up = fields::f64(message, "up", 0);
  if (lan)
    onLanHello(at, message, hello);
  else
    onNeighborHello(instance, at, hello);
}

bool routerAcceptHelloName(RouterInterface* neighbor, const char* name) {
  const char* configured = neighbor->name != nullptr ? neighbor->name : "";
  // An any-name neighbour takes only a name the configuration could give.
  if (!neighbor->anyName || !rmanIsNeighborName(name)) {
    if (!neighbor->anyName && std::strcmp(name, configured) == 0) return true;
    rmanLogEvent(
        "Connection with unexpected neighbor '%s' was established and discarded where "
        "connection with '%s' was anticipated.",
        name, configured);
    return false;
  }
  if (routerFindNeighbor(name) > 0) {
    rmanLogEvent(
        "Simultaneous validated and any-name connections to the same neighbor are not "
        "permitted: '%s' through '%s'.",
        name, configured);
    return false;
  }
  char* copy = routerCopyText(name);
  if (copy == nullptr) {
    rmanLogEvent("out of memory processing hello.");
    return false;
  }
  std::free(neighbor->savedName);
  neighbor->savedName = neighbor->name;
  neighbor->name = copy;
  return true;
}

}  // namespace vexa::qvd
