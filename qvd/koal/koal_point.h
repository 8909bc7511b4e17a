// Point-to-point KOAL sessions: inbox traffic between two daemons, unicast
// to the addressed daemon's service port. Reliability is sender-driven:
// the sender asks for an acknowledgement after a pause or after 25
// unacknowledged packets; the receiver acknowledges what it holds in order
// or names each missing packet with a negative acknowledgement, and the
// sender resends. A session opens with an acknowledgement request on 1000.
//
// The sessions live in the type 2 (outbound) and type 3 (inbound) table
// entries of a port, by own address and peer (address << 32 | reuse
// port). Locking as in koal_session.h.
#pragma once

#include <cstdint>

#include "koal.h"

namespace vexa::qvd {

struct KoalPortEntry;
struct KoalSession;

inline constexpr uint32_t kKoalPointWindow = 25;
inline constexpr uint32_t kKoalNakLimit = 16;  // naks that name one packet

// Inbox traffic of a network to the daemons its messages address.
vexaStatus koalSendPointToPoint(DaemonNetwork* network, vexaDpa* messages);
// The send of one run of packed bytes to a peer (daemon lock held,
// released around the send): 0, 19, or 4 when the session went away.
vexaStatus koalSendPtpData(KoalPortEntry* entry, vexaBuffer* buffer, uint32_t offset,
                           uint32_t length, uint32_t destination, uint16_t destinationPort);
// The type 3 entry of an inbox network (daemon lock taken inside): 0, 18
// while the daemon shuts down, 19.
vexaStatus koalOpenPtpReceive(DaemonNetwork* network);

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

}  // namespace vexa::qvd
