// The UDP side of a network's life: what a network that uses the wire
// opens when it is created (the port's listen socket, its inbound
// processing thread, its group memberships, the send socket) and closes
// again when it shuts down. A service on 127.0.0.1, or any service of a
// daemon run with "-no-multicast", opens nothing.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

// Whether the network receives UDP (receive and inbox networks of a
// service that uses the wire).
bool networkReceivesUdp(const DaemonNetwork* network);

// createNetwork, daemon lock held, after the network is linked to its
// service: the listen socket and inbound thread of a receiving network,
// the send socket of a send network. 0, 1 (listen socket), 4, 19 or 68.
vexaStatus openNetworkSockets(DaemonNetwork* network);
// createNetwork, daemon lock held, after the KOAL sessions of a receive
// network's groups exist: joins the groups on the listen socket.
vexaStatus joinNetworkGroups(DaemonNetwork* network);
// networkShutdown, daemon lock held: leaves the groups of a receive
// network.
void leaveNetworkGroups(DaemonNetwork* network);
// networkShutdown, without the daemon lock: releases the listen socket
// (its receive thread is joined with the last use) and stops the inbound
// thread.
void closeNetworkSockets(DaemonNetwork* network);

}  // namespace vexa::qvd
