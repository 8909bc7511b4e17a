// Point-to-point KOAL sessions (inbox traffic between two daemons). The
// receive path counts and drops their packets for now; what the broadcast
// sessions and the tables call is here.
#pragma once

#include <cstdint>

#include "koal.h"

namespace vexa::qvd {

struct KoalPortEntry;

// Removes and shuts down the point-to-point sessions with a peer on every
// own address of the port (daemon lock taken inside).
void koalPointTeardown(uint16_t port, uint32_t peerAddress, uint16_t peerReusePort);
// Shuts down every point-to-point session of an entry being removed.
void koalPointRemoveAll(KoalPortEntry* entry);
// The outbound point-to-point sessions of a port and own address end
// (broadcast rollover; daemon lock held).
void koalPointShutdownOutbound(uint16_t port, uint32_t ownAddress);
// Handlers of kinds 6 to 9.
void koalOnPointPacket(const KoalReceivedPacket& packet, uint16_t type);
// Point-to-point packets dropped so far.
uint64_t koalDroppedPointPackets();

}  // namespace vexa::qvd
