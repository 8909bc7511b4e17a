// KOAL: the reliable datagram protocol between daemons. This header holds
// what the rest of the daemon calls: the receive path (filter and dispatch
// of datagrams read by the receive threads), the start and stop of the
// KOAL pools, the broadcast send of a network's messages, the joining of
// groups by receive networks, and the clean-up of a closing network.
//
// Threads: koalFilterPacket runs in a receive thread before any lock;
// koalReceivePacket runs there too and takes the daemon lock, then a
// session lock, itself. koalSendBroadcast runs in the thread that
// distributes the messages, with no daemon, service or network lock held.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

// One datagram as a receive thread hands it over. Addresses and ports are
// in network order. `buffer` holds the datagram from data[0]; a handler
// that keeps the packet takes a reference of its own, so the caller always
// releases its reference afterwards.
struct KoalReceivedPacket {
  vexaBuffer* buffer = nullptr;
  uint16_t senderPort = 0;
  uint16_t servicePort = 0;
  uint32_t senderAddress = 0;
  uint32_t localAddress = 0;   // where the datagram was sent, 0 when unknown
  uint32_t destinationId = 0;  // the header's destinationId when multicast, else 0
  uint32_t length = 0;
};

// Whether a datagram may go on to koalReceivePacket. Fills the destination
// id (the header's destinationId when it is a multicast address, else 0).
bool koalFilterPacket(const unsigned char* datagram, uint32_t senderAddress,
                      uint32_t* destinationId, uint32_t length, uint32_t ownAddress);
// Checks the magic and dispatches by kind; bad datagrams are counted and
// dropped.
void koalReceivePacket(const KoalReceivedPacket& packet);

// The shell pool and the KOAL packet buffer pool (daemon start-up, daemon
// lock held): 0 or 19. koalTerm frees them.
vexaStatus koalInit();
void koalTerm();

// Sends the messages of the vector on the send network's broadcast
// session; the messages stay the caller's.
vexaStatus koalSendBroadcast(DaemonNetwork* network, vexaDpa* messages);
// A receive network joins one of its groups (0 on a broadcast network).
vexaStatus koalJoinGroup(DaemonNetwork* network, uint32_t group);
// The service of a port changed its reliability: its outbound and
// inbound broadcast sessions take it (no lock held).
void koalReliabilityChanged(uint16_t port, double reliability);
// Sessions in the tables (daemon lock taken inside): outbound broadcast,
// inbound broadcast and outbound point-to-point.
void koalSessionCounts(uint32_t* broadcastOut, uint32_t* broadcastIn, uint32_t* pointToPoint);
// A network closes: its KOAL sessions are shut down (daemon lock taken
// inside).
void koalNetworkClosing(DaemonNetwork* network);

}  // namespace vexa::qvd
