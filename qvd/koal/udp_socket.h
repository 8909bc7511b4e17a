// The UDP sockets of KOAL: creation with the daemon's socket options, the
// "-reuse-port" unicast socket, and the multicast membership count of a
// socket (one kernel membership per group however many networks join it).
//
// On this platform a socket bound to the wildcard address would also be
// handed the groups other sockets joined (IP_MULTICAST_ALL); receive
// sockets switch that off so each keeps only its own memberships.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

inline bool isMulticastAddress(uint32_t address) {  // network order
  const uint32_t host = __builtin_bswap32(address);
  return host >= 0xE0000000u && host <= 0xEFFFFFFFu;
}

// A UDP socket bound to the wildcard address and *port (0: the system
// chooses; the bound port is written back). `existing` is used instead
// of a new socket when it is not -1. Receive sockets get the larger
// receive buffer and per-socket memberships; send sockets the send buffer,
// "-udp-ttl" and blocking mode. -1 on failure (logged).
vexaSocketHandle createUdpSocket(vexaSocketHandle existing, uint16_t* port, bool receive);
// The "-reuse-port" unicast socket bound to the reuse-port number; -1 on
// failure (logged).
vexaSocketHandle createUnicastSocket();
void closeUdpSocket(vexaSocketHandle socket);

// Joins `group` on the socket for the interface, counting users in the
// table: only the first join of a group reaches the kernel. 1 or 0.
int joinMulticastGroup(vexaI32Map* memberships, vexaSocketHandle socket, uint32_t interfaceAddress,
                       uint32_t group);
// The reverse: only the last leave reaches the kernel. 1 or 0.
int leaveMulticastGroup(vexaI32Map* memberships, vexaSocketHandle socket, uint32_t interfaceAddress,
                        uint32_t group);
// Joins every group of the table on a new socket, leaving the counts.
void rejoinMulticastGroups(vexaI32Map* memberships, vexaSocketHandle socket,
                           uint32_t interfaceAddress);

}  // namespace vexa::qvd
