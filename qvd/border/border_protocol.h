// The border protocol between the border routers of one zone. Each
// message is addressed to a routed inbox of the receiving border router
// ("...BPROTO") and travels through the zone like any inbox reply; its
// envelope carries the sender's guid in the zone, a connection id and a
// sequence number per connection, and the receiver's name there. The
// data view holds "rtype" and the fields of its kind.
//
// A peer is up once a "bhello" handshake has given it a guid; every
// message to a peer that is not up opens a new connection. Everything
// runs under the routing lock.
#pragma once

#include <cstdint>

#include "border_state.h"

namespace vexa::qvd {

// Why a peer went down ("Zone %s: BR down: %s: %d.").
enum BorderPeerDownReason : int {
  kPeerSilent = 1,         // no hello for 75 s
  kPeerZoneGoingDown = 2,  // its hello carried "flgs" 1
  kPeerReconnected = 3,    // a new connection after other traffic
  kPeerAnsweredLate = 4,   // an answer after we sent other traffic
  kPeerOutOfSequence = 5,  // a gap, or a newer connection mid-stream
  kPeerUnreachable = 6,    // its router left the zone
  kOwnZoneDown = 7,
};

inline constexpr double kPeerTimeout = 75;
inline constexpr double kBorderHelloInterval = 15;

// Adds the header and sends through the zone's main instance; nothing for
// a dead peer. `hello` 0 marks the connection as carrying other traffic.
void brSendToPeer(BorderPeer* peer, vexaMsg message, bool hello);
// Test seam: sees every message sent to a peer (envelope view, the
// header added) before it leaves; none removes it.
using BorderSendTap = void (*)(const BorderPeer* peer, vexaMsg message, void* closure);
void brSetSendTap(BorderSendTap tap, void* closure);
// One message addressed to a protocol inbox of this router (envelope
// view); whatever does not fit is dropped without a word.
void brOnProtocolMessage(vexaMsg message);
// A "bhello" to the peer, or to every peer of the zone (up or not) when
// none; `answerCid` not 0 answers that connection of the peer.
void brSendHello(BorderZone* zone, BorderPeer* peer, uint64_t answerCid);
// The parts of that: the zone's hello (data view, made at 612 bytes; the
// caller destroys it), what is said to one peer only, the copy of it sent
// to the peer, and the header in the envelope.
vexaMsg brBuildHello(BorderZone* zone, uint64_t answerCid);
void brAddPeerHelloFields(BorderZone* zone, BorderPeer* peer, vexaMsg hello);
void brSendHelloToPeer(BorderZone* zone, BorderPeer* peer, vexaMsg hello);
void brAddHeader(BorderPeer* peer, vexaMsg message);
void brOnHello(BorderPeer* peer, vexaMsg message);
void brOnPeerUp(BorderPeer* peer, uint64_t remoteCid, const char* guidText);
// Retires the record and returns the fresh one that takes its name.
BorderPeer* brOnPeerDown(BorderPeer* peer, int reason);
// The zone's hello timer, armed when the zone comes up at 20 + (r / 1000
// mod 15) s and every 15 s after each firing.
void brArmFirstHello(BorderZone* zone);
void brOnHelloTimer(BorderZone* zone);
// The zone goes down: a last hello with "flgs" 1 to every peer, then
// every up peer down with reason 7 and every peer's timer stopped.
void brTakePeersDown(BorderZone* zone);

}  // namespace vexa::qvd
