// Inbound broadcast sessions: one per port and group of a receive network
// (group 0 on a broadcast network), with one record per remote daemon
// heard. A host record puts that daemon's packets in sequence order,
// detects gaps, asks for the missing numbers after a random delay and
// again with a back-off, gives them up after the reliability interval,
// reassembles fragmented messages and hands every complete message, in
// order, to the network's inbound queue. A new incarnation word from a
// known daemon is a restart: its record starts over and a restart notice
// is queued.
//
// Any datagram can name a new sender, so the records are bounded: a
// session keeps at most kKoalMaxSources records not known good, dropping
// the one heard least recently for a new one, and forgets a sender silent
// for the host silence period (300 s; every live daemon sends at least its
// status or keep-alives more often). What a dropped record still waited
// for is counted as lost.
//
// A record is known good once it has delivered messages in order for the
// host status period (90 s: a live daemon with sessions sends its
// HOST.STATUS that often, so every real sender gets there): its first and
// a later delivered message lie that far apart, from one source and one
// incarnation, the record never dropped in between. No burst of datagrams,
// however large, makes such a record; a forger must keep each source alive
// and within the cap for 90 s, and new sources of its own flood push its
// earlier ones out meanwhile. Records known good are not dropped to make
// room, only by silence or a restart, so a flood cannot make a real
// sender's later loss go unreported by starting its record afresh. They
// are bounded too (kKoalMaxKnownSources); a record that qualifies while
// that many are known stays one that can be dropped.
//
// Locking: the session lock guards the session and all its hosts. Host
// timers hold a reference on their host; a host holds one on its session.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "koal.h"
#include "koal_loss_control.h"
#include "koal_session.h"

namespace vexa::qvd {

struct KoalInbound;

// Records one inbound session (or one point-to-point table entry) keeps
// of remote senders at most.
inline constexpr uint32_t kKoalMaxSources = 4096;
// Records known good one inbound session (or one point-to-point table
// entry) keeps at most, beside those.
inline constexpr uint32_t kKoalMaxKnownSources = 4096;

struct KoalHost : KoalRecord {
  KoalInbound* session = nullptr;  // one reference
  bool alive = true;
  uint64_t key = 0;                        // in the session's host table
  double lastHeard = 0;                    // koalNow() of its latest packet
  std::list<KoalHost*>::iterator heardAt;  // its place in `heard` or `knownHeard`
  bool known = false;                      // known good: in the session's `knownHeard`
  bool deliveredAny = false;
  double firstDelivered = 0;  // koalNow() of its first delivered message
  uint32_t address = 0;       // sourceId, network order
  uint16_t reusePort = 0;
  uint32_t incarnation = 0;
  uint32_t replyAddress = 0;
  uint16_t replyPort = 0;
  KoalPacketRing ring;
  uint32_t delivered = 0;
  uint32_t highest = 0;
  uint32_t target = 0;
  uint32_t cursor = 0;
  uint32_t roundEnd = 0;
  uint32_t attempts = 0;
  bool arrivalMark = false;
  bool watchMark = false;
  KoalTimer requestTimer;  // inbc_retransTimer
  KoalTimer monitorTimer;  // inbc_retransMonitorTimer
  KoalTimer lostTimer;     // inbc_retransLostTimer
  uint64_t packetsReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t messagesDelivered = 0;
  RxcAsked asked;  // loss control
  // Point-to-point: the numbers of data dropped beyond the receiver's
  // window (at most a window of them, the newest; 0 when none).
  uint32_t droppedLow = 0, droppedHigh = 0;
};

struct KoalInbound : KoalSession {
  uint32_t group = 0;
  std::unordered_map<uint64_t, KoalHost*> hosts;
  // The hosts not known good and those known good, each the most
  // recently heard first.
  std::list<KoalHost*> heard, knownHeard;
  // Broadcast: forgets silent hosts. Point-to-point: ends the session when
  // its peer is silent.
  KoalTimer sweepTimer;
  uint32_t delayBoundMs = 50;
  double requestDelay = 0;
  double delayDrawn = 0;
  uint32_t skipLimit = 2000;
  uint64_t packetsReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t reassemblyDiscards = 0;  // fragmented messages refused or broken
  bool rxcActive = false;
  RxcInbound rxc;
  KoalTimer sampleTimer;  // rxc_sample_timer
  // A point-to-point receiver: one host, deliveries of the inbox kind, and
  // an acknowledgement for each shell marked to be acknowledged.
  bool pointToPoint = false;
  void (*onAcknowledge)(KoalHost* host, uint32_t sequence) = nullptr;
  // Point-to-point, under the daemon lock: its key in its entry, when its
  // peer was last heard, and its place in the entry's `heard` list (or its
  // `knownHeard` list once its peer is known good).
  uint64_t pointKey = 0;
  double pointHeard = 0;
  std::list<KoalSession*>::iterator pointAt;
  bool pointListed = false;
  bool pointKnownListed = false;
  // Point-to-point: set under the session lock when its host becomes
  // known good; the entry's lists follow under the daemon lock.
  std::atomic<bool> pointKnown{false};
};

// What the point-to-point receiver shares with the broadcast one: a
// session of the inbound kind (daemon lock held), its host records and
// in-order delivery with reassembly (session locked).
KoalInbound* koalNewInbound(KoalSessionType type, DaemonNetwork* network, uint16_t port,
                            uint32_t ownAddress);
KoalHost* koalAddHost(KoalInbound* session, uint64_t key, uint32_t address, uint16_t reusePort,
                      uint32_t incarnation);
void koalDeliverHost(KoalHost* host);
// Numbers after the host's delivered one, up to the last it holds or the
// last point-to-point data it dropped beyond its window, that were neither
// delivered nor counted as lost yet (session locked).
uint32_t koalUndeliveredNumbers(const KoalHost* host);
// Gives up every number up to h that is not delivered yet, counting those
// not counted before as lost (error 2 for a broadcast sender, 5 for a
// point-to-point one); the ring then starts after h (session locked).
void koalSkipTo(KoalHost* host, uint32_t h);
// The loss code of the host's session kind: error 2 or 5.
KoalErrorCode koalSkipCode(const KoalHost* host);
// Keeps a data packet in the host's shell for its number, or marks the
// number lost when the fragment is longer than any sender makes; true when
// kept (session lock held).
bool koalShellTakePacket(KoalInbound* session, KoalHost* host, KoalShell* shell,
                         const KoalPacketHeader& header, const KoalReceivedPacket& packet);

void koalOnData(const KoalReceivedPacket& packet);
void koalOnNull(const KoalReceivedPacket& packet);
void koalOnRetransReject(const KoalReceivedPacket& packet);
void koalUpdateReceiveReliability(uint16_t port, double reliability);
// Whether the session of (port, group) knows a remote daemon.
bool koalKnowsHost(uint16_t port, uint32_t group, uint32_t address, uint16_t hostPort,
                   bool useGroup);
// Bytes buffered in all inbound records.
uint64_t koalInboundBytes();
// Remote senders with state (daemon lock taken inside): host records of
// the inbound broadcast sessions, and inbound point-to-point sessions.
void koalSourceCounts(uint32_t* broadcastHosts, uint32_t* pointSessions);
// The silence after which a remote sender's state is forgotten, and the
// interval of the sweeps that forget it.
double koalSourceSilence();
double koalSweepInterval();
// How long a sender must have delivered messages in order to be known
// good.
double koalKnownAfter();

}  // namespace vexa::qvd
