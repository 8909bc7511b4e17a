// Opening and closing the sockets, memberships and inbound thread of a
// network.
#include "udp_network.h"

#include <arpa/inet.h>

#include "daemon_network.h"
#include "daemon_service.h"
#include "inbound_processing.h"
#include "options.h"
#include "receive_threads.h"
#include "udp_listen_socket.h"
#include "udp_send_socket.h"

namespace vexa::qvd {
namespace {

// Ties a network's life to shared sockets: a receiving network takes one use of its port's listen
// socket and starts inbound processing, and a send network gets the send socket of its interface
// and port. The `listening` flag records that the use is held, and both leaving groups and closing
// test it. Groups are therefore joined after opening and left before closing, which clears the
// flag.
bool usesWire(const DaemonNetwork* network) {
  return network->service != nullptr && serviceUsesWire(network->service);
}

// Step 4 of the creation: the listen socket of the port, shared with the
// port's other receiving network.
vexaStatus attachListenSocket(DaemonNetwork* network) {
  if (ListenSocket* record = findListenSocket(network->port)) {
    // A record joins its groups through one interface, so a second network may share the port only
    // on that same interface.
    if (record->interfaceAddress != network->interfaceAddress) {
      _vexa_derror(
          "unable to start network listen: port %d already bound to a different interface.",
          ntohs(network->port));
      return VEXA_INITIALIZATION_FAILED;
    }
    // Balanced by releaseListenSocket in closeNetworkSockets; a new record already starts with a
    // use count of 1.
    ++record->useCount;
    return VEXA_SUCCESS;
  }
  ListenSocket* made = nullptr;
  return startNetworkListen(&made, network->interfaceAddress, network->port);
}

}  // namespace

bool networkReceivesUdp(const DaemonNetwork* network) {
  return !network->isSend() && usesWire(network);
}

vexaStatus openNetworkSockets(DaemonNetwork* network) {
  if (!usesWire(network)) return VEXA_SUCCESS;
  if (network->isSend()) {
    vexaStatus status = openSendSocket(network);
    if (status == VEXA_SUCCESS && options().reusePortNumber != 0) {
      status = startSendSocketThread(network->interfaceAddress, network->port);
      // The id is the port the system bound, in network order; 0 means the table has no socket for
      // the pair, which fails the opening.
      network->service->sendSocketId =
          sendSocketLocalPort(network->interfaceAddress, network->port);
      if (network->service->sendSocketId == 0) status = VEXA_NOT_INITIALIZED;
    }
    return status;
  }
  if (vexaStatus status = attachListenSocket(network); status != VEXA_SUCCESS) return status;
  // Set before inbound processing starts, so closeNetworkSockets gives the use back even if that
  // start fails.
  network->listening = true;
  return startInboundProcessing(network);
}

vexaStatus joinNetworkGroups(DaemonNetwork* network) {
  if (!networkReceivesUdp(network) || network->isInbox()) return VEXA_SUCCESS;
  vexaStatus result = VEXA_SUCCESS;
  // A failed join does not stop the loop: if the second of three groups fails, the first and third
  // stay joined and the failure is returned.
  for (uint32_t group : network->addresses) {
    vexaStatus status = joinListenGroup(network->port, group, network->interfaceAddress);
    if (status != VEXA_SUCCESS) result = status;
  }
  return result;
}

void leaveNetworkGroups(DaemonNetwork* network) {
  if (!network->listening || network->isInbox()) return;
  for (uint32_t group : network->addresses)
    leaveListenGroup(network->port, network->interfaceAddress, group);
}

void closeNetworkSockets(DaemonNetwork* network) {
  if (network->isSend()) {
    if (options().reusePortNumber != 0 && options().multicastOn)
      stopSendSocketThread(network->interfaceAddress, network->port);
    return;
  }
  if (network->listening) {
    // Cleared first, so a second close cannot drop a use that belongs to another network of the
    // port.
    network->listening = false;
    releaseListenSocket(network->port);
  }
  stopInboundProcessing(network);
}

}  // namespace vexa::qvd
