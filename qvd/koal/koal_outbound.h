// Outbound broadcast sessions: one per service port and destination. A
// session numbers the packets of a send network from 1001, keeps them in
// its retention ring for the service's reliability interval (dropping them
// once they are that old also while it sends nothing, all but the newest),
// resends them when receivers ask (at most once a second each), rejects
// requests for packets it no longer holds, and announces its highest
// number with keep-alives while it holds packets. A session whose numbers pass
// 0xFEFFFFFF is replaced by a new one with a new incarnation.
//
// Messages are packed into packets without copying while they lie one
// after another in one buffer; retained packets reference the message
// buffers. Locking as in koal_session.h; the pack state of an entry is
// guarded by the daemon lock.
#pragma once

#include <cstdint>

#include "koal.h"
#include "koal_loss_control.h"
#include "koal_session.h"

namespace vexa::qvd {

struct KoalOutbound : KoalSession {
  uint32_t lastSequence = 1000;
  uint32_t oldestRetained = 1001;
  uint32_t highestSent = 1000;
  KoalPacketRing ring;
  uint32_t requestLow = 1001;
  uint32_t requestHigh = 1000;
  // The packets in hold-off, oldest resend first (each ends its hold-off
  // a fixed number of ticks after its resend), and the ticks of
  // otbc_retrans_timer so far.
  KoalShell* holdOffFirst = nullptr;
  KoalShell* holdOffLast = nullptr;
  uint32_t holdOffTick = 0;
  uint64_t holdOffVisits = 0;  // shells the timer has looked at
  // Payload bytes of the packets that aged out since idle memory was last
  // given back.
  uint64_t agedOutBytes = 0;
  bool rolloverPending = false;
  uint64_t bytesMade = 0;
  uint64_t bytesSent = 0;
  double keepAliveInterval = 0.1;
  uint32_t ticksSinceData = 0;
  uint32_t keepAlivesSinceData = 0;
  // The clock as last read: at the newest first send, or by
  // otbc_unbuffer_timer while the session is idle.
  double cachedClock = 0;
  uint32_t destination = 0;  // destinationId of its packets
  KoalTimer nullTimer;
  KoalTimer retransTimer;
  KoalTimer unbufferTimer;
  // Excessive-loss control, when "-rxc-max-loss" is on and the
  // reliability is not 0.
  bool rxcActive = false;
  RxcOutbound rxc;
  KoalTimer sampleTimer;  // rxc_sample_timer
};

inline constexpr double kKoalKeepAliveStart = 0.1;
inline constexpr double kKoalHoldOffTick = 0.05;
inline constexpr uint8_t kKoalHoldOffTicks = 20;

// Packs the messages for a broadcast (or point-to-point) session and
// sends them: 0, 19, or 4 when a flush failed.
vexaStatus koalPackMessages(DaemonNetwork* network, uint32_t ownAddress, bool broadcast,
                            vexaDpa* messages);
// Sends the packed bytes of an entry (daemon lock held, released around
// the send): 0, or 4 when the send failed or the entry went away.
vexaStatus koalFlushPacket(KoalPortEntry* entry);
// Fragments, numbers, retains and sends one run of bytes (session locked).
vexaStatus koalSendData(KoalOutbound* session, vexaBuffer* buffer, uint32_t offset,
                        uint32_t length);
// Drops expired packets from the head of the retention ring and replaces
// a session that rolled over (no lock held).
void koalCheckRetention(uint16_t port, uint32_t destination);
// Type 3.
void koalOnRetransRequest(const KoalReceivedPacket& packet);
// The service's reliability changed.
void koalUpdateSendReliability(uint16_t port, double reliability);
// The window of a port and destination holds no packets (or no session).
bool koalOutboundWindowEmpty(uint16_t port, uint32_t destination);
// Packets and payload bytes held by all outbound broadcast rings.
struct KoalRetention {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};
KoalRetention koalOutboundRetention();
// The packets in hold-off of a port and destination, and the shells its
// hold-off timer has looked at since the session began.
struct KoalHoldOff {
  uint32_t packets = 0;
  uint64_t visits = 0;
};
KoalHoldOff koalOutboundHoldOff(uint16_t port, uint32_t destination);
// Whether a port has a subject map of the daemon manager.
bool koalPortMapped(uint16_t port);

}  // namespace vexa::qvd
