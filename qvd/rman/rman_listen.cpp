// The sockets of neighbour links: listening on a local port, accepting
// from it, connecting out and completing or abandoning the attempt.
#include <arpa/inet.h>

#include <cstdlib>

#include "daemon_log.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// The reason and the close code go together: onNeighborAccept stores the first in the neighbour
// and passes the second to disconnectNeighbor when a completed outgoing link finds another one in
// place.
constexpr uint8_t kReplacedReason = 5;
constexpr uint32_t kReplacedCloseCode = 23;
// As a neighbour's remoteAddress this marks a host not yet resolved, and rmanConnect makes no
// attempt while it stands.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// The closure of a pending connect's write handler.
struct ConnectClosure {
  // A bare pointer: the reference rmanConnect takes before it sets the handler keeps the instance
  // alive until onConnectHandlerFreed gives it back.
  RouterInstance* instance;
  // The index and not a pointer to the neighbour, so that a handler running after the interface
  // has gone looks it up and finds nothing instead of following a stale pointer.
  int32_t index;
};

const char* errorText(int32_t code) { return _vexa_SocketErrorText(code); }

// Comes before a compressed socket is created. On false, rmanListen reports
// VEXA_INITIALIZATION_FAILED and rmanConnect gives up the attempt.
bool registerCompression() {
  if (zcompr_register(options().compressLevel) != 0) return true;
  rmanLog("Unable to register compression guilding.");
  return false;
}

// Gives back the reference rmanListen took for the read handler. It runs once per handler: as the
// release callback of a successful clear, or called directly by stopListen when the clear fails.
void onListenHandlerFreed(vexaTcpSocket*, void* closure) {
  rmanReleaseInstance(static_cast<RouterInstance*>(closure), kRmanUnit, __LINE__);
}

void onConnectHandlerFreed(vexaTcpSocket*, void* closure) {
  auto* connect = static_cast<ConnectClosure*>(closure);
  // Copied out first because the closure is freed before the instance is released.
  RouterInstance* instance = connect->instance;
  std::free(connect);
  rmanReleaseInstance(instance, kRmanUnit, __LINE__);
}

// Read readiness of a listening socket: one connection accepted, held
// unassigned until its first message.
void onNeighborConnect(vexaTcpSocket* listener, void* closure) {
  RouterInstance* instance = static_cast<RouterInstance*>(closure);
  // A refused entry returns without rmanLeave; every path after a successful one has to reach it.
  if (!rmanEnter(&instance, 0, nullptr, kRmanUnit, __LINE__)) return;
  if (rmanTracing(kDebugRoutingNeighbors)) rmanLog("onNeighborConnect.");
  if (_vexaTcpSocket_GetState(listener) == VEXA_TCP_STATE_LISTENING) {
    vexaTcpSocket* accepted = nullptr;
    // A pending result is no error: `accepted` stays null, nothing is done, and the next read
    // readiness tries again.
    const TcpSocketResult result = _vexaTcpSocket_Accept(listener, &accepted, kLinkWorkQueue);
    if (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING) {
      const int32_t code = _vexaTcpSocket_GetLastError(listener);
      rmanLog("System call accept() failed: %d (%s).", code, errorText(code));
    } else if (accepted != nullptr) {
      // On failure rmanWrapLink has already disposed of the socket, so there is nothing to clean
      // up here. On success the link's callbacks are set already, but they must enter through the
      // routing manager first and so find the link on the unassigned list.
      if (vexaIpq* link = rmanWrapLink(instance, accepted)) {
        // Milliseconds, the unit rmanCloseSilentLinks compares in. With a neighbour timeout of 30
        // seconds, a link accepted at 10.5 s is stored as 10500 and counts as silent from 40500
        // on.
        int64_t acceptedAt = static_cast<int64_t>(vexa::clock::now() * 1000.0);
        // The list and the map must agree: a link on the list without a time would never be found
        // silent. If either insertion fails, the link comes off the list before it is destroyed,
        // so no entry points to a closed link.
        if (!_vexaDpa_Add(instance->unassignedLinks, link) ||
            _vexaVoidMap_SetInt(instance->unassignedSince, link, acceptedAt) != VEXA_SUCCESS) {
          _vexaDpa_Remove(instance->unassignedLinks, link);
          rmanLog("Out of memory accepting neighbor connection.");
          rmanDestroyLink(instance, link, kLinkTagNoMemory);
        }
      }
    }
  }
  rmanLeave(kRmanUnit, __LINE__);
}

// Write readiness of a pending connect: the outgoing link is complete (or
// failed, which Linux reports as write readiness with the socket error
// set: the socket is then not connected).
void onNeighborAccept(vexaTcpSocket* socket, void* closure) {
  auto* connect = static_cast<ConnectClosure*>(closure);
  RouterInstance* instance = connect->instance;
  if (!rmanEnter(&instance, 0, nullptr, kRmanUnit, __LINE__)) return;
  const bool trace = rmanTracing(kDebugRoutingNeighbors);
  if (trace) rmanLog("onNeighborAccept for socket %p.", static_cast<void*>(socket));
  // The neighbour may have gone, or begun another attempt, while this call waited to enter. Only
  // the socket the neighbour still records as its pending one is carried on with.
  RouterInterface* neighbor = interfaceAt(instance, connect->index);
  if (neighbor == nullptr || neighbor->connectSocket != socket) {
    if (trace)
      rmanLog("onNeighborAccept: %p connect socket for socket %p.",
              neighbor != nullptr ? static_cast<void*>(neighbor->connectSocket) : nullptr,
              static_cast<void*>(socket));
    // An attempt nobody stopped (its interface went): this handler would
    // run again and again on the writable socket.
    if (_vexaTcpSocket_ClearWriteHandler(socket, onConnectHandlerFreed) == VEXA_SUCCESS)
      _vexaTcpSocket_Destroy(socket);
    rmanLeave(kRmanUnit, __LINE__);
    return;
  }
  if (trace)
    rmanLog("onNeighborAccept: clearing write available for socket %p.",
            static_cast<void*>(socket));
  // The handler's closure and instance reference go with the handler,
  // once this call of it has returned.
  neighbor->connectSocket = nullptr;
  // With both fields empty, a stopConnect from here on finds no pending attempt and leaves alone
  // the socket that is about to become a link.
  neighbor->connectClosure = nullptr;
  // When the clear fails no release callback will come, so it is called by hand. Either way
  // `connect` may be freed from here on and is not read again.
  if (_vexaTcpSocket_ClearWriteHandler(socket, onConnectHandlerFreed) != VEXA_SUCCESS)
    onConnectHandlerFreed(socket, connect);
  // Nothing is retried here: the next attempt comes from later sends to the neighbour, which count
  // attempts while it has no link.
  if (_vexaTcpSocket_GetState(socket) != VEXA_TCP_STATE_CONNECTED) {
    _vexaTcpSocket_Destroy(socket);
    rmanLeave(kRmanUnit, __LINE__);
    return;
  }
  // From here the link owns the socket, and a failed wrap has destroyed it.
  vexaIpq* link = rmanWrapLink(instance, socket);
  if (link == nullptr) {
    rmanLeave(kRmanUnit, __LINE__);
    return;
  }
  // Checked before any table is touched, so a peer with the wrong certificate cannot displace a
  // working link. The new link is in no table yet, and destroying it is all the undoing needed.
  if (!rmanCheckPeerCertificate(neighbor, link, true)) {
    rmanDestroyLink(instance, link, kLinkTagPeerRefused);
    rmanLeave(kRmanUnit, __LINE__);
    return;
  }
  if (vexaIpq* old = instance->links[neighbor->index]) {
    neighbor->disconnectReason = kReplacedReason;
    if (trace)
      rmanLog("Replacing already existing ipq %p for %s by ipq %p.", static_cast<void*>(old),
              neighbor->name, static_cast<void*>(link));
    routerServices().disconnectNeighbor(neighbor, kReplacedCloseCode);
  }
  // Both directions must match: rmanFindLinkInterface reads this map, while sends read `links`.
  // The map insertion can fail and the array store cannot, so it goes first and a failure leaves
  // no half-made assignment.
  if (_vexaVoidMap_SetInt(instance->interfaceByLink, link, neighbor->index) != VEXA_SUCCESS) {
    rmanLog("Out of memory accepting neighbor connection.");
    rmanDestroyLink(instance, link, kLinkTagNoMemory);
  } else {
    instance->links[neighbor->index] = link;
    if (trace) rmanLog("Assigned ipq %p to %s.", static_cast<void*>(link), neighbor->name);
  }
  rmanLeave(kRmanUnit, __LINE__);
}

// Whether a neighbour other than `except`, or accept-any, still listens on
// the port.
bool portStillUsed(RouterInstance* instance, RouterInterface* except, uint16_t port) {
  // Ports are compared as stored, in network order, with no conversion.
  if (instance->acceptAny && instance->acceptAnyPort == port) return true;
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    // Only configured neighbours hold a port, so one added through accept-any does not keep it
    // open. If A and B share a port, stopping for A finds B and the socket stays. A null `except`
    // leaves nobody out.
    if (at != except && at->isNeighbor && at->configured && at->localPort == port) return true;
  }
  return false;
}

}  // namespace

vexaStatus rmanListen(RouterInstance* instance, uint32_t address, uint16_t port, int32_t kind) {
  void* existing = nullptr;
  // The lookup is by port alone: when the port listens already, the address and kind of the
  // earlier call stand and this call's are not used.
  if (port == 0 || _vexaU32Hash_Get(instance->listenSockets, port, &existing) == VEXA_SUCCESS)
    return VEXA_SUCCESS;
  if (kind == kLinkCompressed && !registerCompression()) return VEXA_INITIALIZATION_FAILED;
  vexaTcpSocket* listener = nullptr;
  if (_vexaTcpSocket_CreateServer(&listener, kind, kLinkWorkQueue, 0) != VEXA_TCP_OK) {
    // There is no socket to ask for its error, so the code comes from the general last error,
    // unlike the bind and listen failures below.
    const int32_t code = _vexa_SocketLastError();
    rmanLog("Unable to start listening for neighbor connection requests on TCP port %u: %d (%s).",
            static_cast<unsigned>(ntohs(port)), code, errorText(code));
    return VEXA_SOCKET_LIMIT;
  }
  const char* failedCall = nullptr;
  if (_vexaTcpSocket_Bind(listener, address, port, 0) != VEXA_TCP_OK)
    failedCall = "bind()";
  else if (_vexaTcpSocket_Listen(listener) != VEXA_TCP_OK)
    failedCall = "listen()";
  if (failedCall != nullptr) {
    // Read before the listener is destroyed, since the error is kept with the socket.
    const int32_t code = _vexaTcpSocket_GetLastError(listener);
    rmanLog(
        "Could not start listening for neighbor connection requests on TCP port %u: %s failed: "
        "%d (%s).",
        static_cast<unsigned>(ntohs(port)), failedCall, code, errorText(code));
    _vexaTcpSocket_Destroy(listener);
    return VEXA_INITIALIZATION_FAILED;
  }
  // Entered in the table before the handler is set, so a full table fails while no connection can
  // be accepted yet.
  vexaStatus status = _vexaU32Hash_Set(instance->listenSockets, port, listener);
  if (status == VEXA_SUCCESS) {
    // Taken before the handler is set, because the handler may fire at once on another thread. If
    // setting it fails, the reference and the table entry are both undone.
    rmanRetainInstance(instance, kRmanUnit, __LINE__);
    status = _vexaTcpSocket_SetReadHandler(listener, onNeighborConnect, instance);
    if (status != VEXA_SUCCESS) {
      rmanReleaseInstance(instance, kRmanUnit, __LINE__);
      _vexaU32Hash_Remove(instance->listenSockets, port, nullptr);
    }
  }
  if (status != VEXA_SUCCESS) {
    rmanLog("Could not listen for neighbor connection requests: %s.", vexaStatus_GetText(status));
    // Both failures arrive here with the port absent from the table, so a later rmanListen can try
    // it again.
    _vexaTcpSocket_Destroy(listener);
  }
  return status;
}

void stopListen(RouterInstance* instance, RouterInterface* neighbor, uint16_t port) {
  if (port == 0) return;
  const bool trace = rmanTracing(kDebugRoutingNeighbors);
  if (trace && neighbor != nullptr)
    rmanLog("Stopping listen for %s, port %u.", neighbor->name, static_cast<unsigned>(ntohs(port)));
  else if (trace)
    rmanLog("Stopping listen for port %u.", static_cast<unsigned>(ntohs(port)));
  // The caller's own neighbour is left out of the count, so it may still carry the port when this
  // is called.
  if (portStillUsed(instance, neighbor, port)) return;
  void* found = nullptr;
  // Taking the entry out first means a later rmanListen for the port makes a new socket instead of
  // finding this one.
  if (_vexaU32Hash_Remove(instance->listenSockets, port, &found) != VEXA_SUCCESS ||
      found == nullptr)
    return;
  auto* listener = static_cast<vexaTcpSocket*>(found);
  if (trace) rmanLog("Clearing read available for socket %p.", found);
  // The reference taken when the handler was set goes with the handler.
  if (_vexaTcpSocket_ClearReadHandler(listener, onListenHandlerFreed) != VEXA_SUCCESS)
    onListenHandlerFreed(listener, instance);
  if (trace) rmanLog("stopListen: Destroying socket %p.", found);
  _vexaTcpSocket_Destroy(listener);
}

// Expects no attempt to be pending, as it overwrites connectSocket without looking;
// countConnectionAttempt calls stopConnect first. It returns no status: a failed attempt just
// leaves connectSocket unset.
void rmanConnect(RouterInterface* neighbor) {
  RouterInstance* instance = rmanCurrentInstance();
  if (neighbor->remoteAddress == kAllOnes || neighbor->remotePort == 0) return;
  const bool trace = rmanTracing(kDebugRoutingNeighbors);
  if (trace) rmanLog("Starting connection to %s.", ipAddressText(neighbor->remoteAddress));
  int32_t kind = kLinkPlain;
  // TLS wins when both settings are on: such a neighbour gets a TLS link without compression.
  if (neighbor->tlsRequired) {
    kind = kLinkTls;
  } else if (neighbor->compression) {
    if (!registerCompression()) return;
    kind = kLinkCompressed;
  }
  vexaTcpSocket* socket = nullptr;
  const vexaQueue queue = kind == kLinkCompressed ? kLinkWorkQueue : kLinkIoQueue;
  if (const TcpSocketResult made = _vexaTcpSocket_CreateClient(&socket, kind, queue, 0);
      made != VEXA_TCP_OK) {
    if (trace) rmanLog("Failed to create connection socket: %d.", made);
    return;
  }
  if (trace)
    rmanLog("Created connection socket %p for neighbor %s.", static_cast<void*>(socket),
            neighbor->name);
  // Allocated with malloc because onConnectHandlerFreed returns it with std::free.
  auto* connect = static_cast<ConnectClosure*>(std::malloc(sizeof(ConnectClosure)));
  if (connect == nullptr) {
    rmanLog("Out of memory trying to connect to neighbor.");
    _vexaTcpSocket_Destroy(socket);
    return;
  }
  *connect = {instance, neighbor->index};
  const TcpSocketResult result =
      _vexaTcpSocket_Connect(socket, neighbor->remoteAddress, neighbor->remotePort);
  // An immediate success is treated like a pending connect: both wait for write readiness, so
  // onNeighborAccept is the one place that completes a link.
  if (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING) {
    // A refusal is what a neighbour that is not running gives, and attempts repeat, so it is
    // logged only when tracing.
    if (result != VEXA_TCP_REFUSED || trace) {
      const int32_t code = _vexaTcpSocket_GetLastError(socket);
      rmanLog("System call connect() failed: %d (%s) while attempting to connect to %s.", code,
              errorText(code), ipAddressText(neighbor->remoteAddress));
    }
    _vexaTcpSocket_Destroy(socket);
    // No handler holds the closure yet, so no release callback would free it.
    std::free(connect);
    return;
  }
  if (trace) rmanLog("Setting connection socket %p for write available.", static_cast<void*>(socket));
  // Paired with the release in onConnectHandlerFreed, and taken before the handler can run.
  rmanRetain(kRmanUnit, __LINE__);
  if (vexaStatus status = _vexaTcpSocket_SetWriteHandler(socket, onNeighborAccept, connect);
      status != VEXA_SUCCESS) {
    rmanRelease(kRmanUnit, __LINE__);
    rmanLog("Could not wait to complete connecting to neighbor: %s.", vexaStatus_GetText(status));
    _vexaTcpSocket_Destroy(socket);
    std::free(connect);
    return;
  }
  // Recorded after the handler is set, yet in time: onNeighborAccept has to enter the routing
  // manager first, and would take an unrecorded socket for an abandoned attempt.
  neighbor->connectSocket = socket;
  neighbor->connectClosure = connect;
}

void stopConnect(RouterInterface* neighbor) {
  vexaTcpSocket* socket = neighbor->connectSocket;
  if (socket == nullptr) return;
  const bool trace = rmanTracing(kDebugRoutingNeighbors);
  if (trace)
    rmanLog("stopConnect: clearing write available for socket %p.", static_cast<void*>(socket));
  // The reference and closure of the handler go with it.
  void* connect = neighbor->connectClosure;
  // An onNeighborAccept call already waiting to enter then sees that the socket is no longer the
  // neighbour's and does not make a link of it. The closure was saved above for the case where the
  // clear fails.
  neighbor->connectSocket = nullptr;
  neighbor->connectClosure = nullptr;
  if (_vexaTcpSocket_ClearWriteHandler(socket, onConnectHandlerFreed) != VEXA_SUCCESS)
    onConnectHandlerFreed(socket, connect);
  if (trace) rmanLog("stopConnect: Destroying socket %p.", static_cast<void*>(socket));
  _vexaTcpSocket_Destroy(socket);
}

}  // namespace vexa::qvd
