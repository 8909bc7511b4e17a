// Point-to-point KOAL sessions: the sender with its acknowledgement
// requests, window and failure after 60 s, and the receiver with its
// acknowledgements, negative acknowledgements and nak timer; delivery and
// reassembly are those of the inbound broadcast sessions.
#include "koal_point.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "koal_inbound.h"
#include "koal_io.h"
#include "koal_outbound.h"
#include "koal_session.h"
#include "options.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

// Runs acknowledged delivery between pairs of daemons, with an outbound and an inbound session per
// peer, found through the maps of a port's entry. sendPoint numbers fragments into a ring and
// transmits until a window is full; an acknowledgement frees the head of that ring and
// sendFromRing sends what is left. The receiver keeps its own ring, names holes in naks and hands
// the ring to koalDeliverHost. The daemon lock guards the entry's maps and lists, the session lock
// guards the session's state, and where both are needed the daemon lock comes first.
constexpr uint32_t kOpening = 1000;  // the number of the opening request
constexpr double kAckmeStart = 0.1;
// Seconds between requests from the 4th tick on. With three ticks of 0.1 s before it, requests go
// out at about 0.4, 1.7, 8.7, 24.7 and 49.7 s, and the last wait is cut to 10.3 s so that the
// session fails at 60 s.
constexpr double kAckmeIntervals[] = {1.3, 7, 16, 25, 30};
constexpr uint32_t kAckmeFirstTick = 4;
constexpr double kAckmeGiveUp = 60;
constexpr double kNakInterval = 4;
// Bounds the naks of one timer tick, so a ring full of holes is repaired over several ticks.
constexpr uint32_t kNaksPerTick = 26;

struct KoalPointOut : KoalSession {
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;  // the peer's reuse port, 0 for the service port
  uint64_t peerKey = 0;
  // Zero until the first ack or nak arrives; a later reply with another value means the peer
  // restarted, and the session is removed.
  uint32_t peerIncarnation = 0;
  // The number given to the newest packet. It moves only after the ring took the packet, so the
  // ring's numbers have no gap.
  uint32_t lastMade = kOpening;
  // The number that repeated requests ask about. While the session opens it is still 1000, so the
  // timer repeats the opening request.
  uint32_t lastSent = kOpening;
  // Packets sent since the last accepted ack; it limits the window and the range of numbers an ack
  // may carry.
  uint32_t unacknowledged = 0;
  // Requests without an answer yet. While it is above zero, sendPoint queues new packets and sends
  // none.
  uint32_t outstanding = 0;
  bool opening = false;
  bool failed = false;
  // The difference between `made` and `acknowledged` is the loss reported when the session fails.
  uint64_t made = 0;
  uint64_t acknowledged = 0;
  KoalPacketRing ring;
  KoalTimer ackmeTimer;  // otpt_ackme_timer
  uint32_t ticks = 0;
  // Seconds since the last start of the timer, summed from its intervals.
  double waited = 0;
};

// The address fills the upper 32 bits and the port the lower ones, so daemons on one address with
// different reuse ports get separate sessions.
uint64_t peerKey(uint32_t address, uint16_t port) { return uint64_t{address} << 32 | port; }

// The closure was stored as a KoalRecord pointer, so it has to be cast back to that type first and
// then down step by step.
KoalPointOut* pointOutOf(void* closure) {
  return static_cast<KoalPointOut*>(static_cast<KoalSession*>(static_cast<KoalRecord*>(closure)));
}

uint32_t pointIncarnation(const KoalPortEntry* entry) {
  // The port is not packed into this word as it is for broadcast. The top bit only tells the
  // receiver to take the port from the datagram's sender.
  auto word = static_cast<uint32_t>(entry->created);
  return options().reusePortNumber != 0 ? word | 0x80000000u : word & 0x7FFFFFFFu;
}

// The 24-byte packets of the point-to-point kinds.
void sendControl(KoalSession* session, KoalPacketType type, uint32_t peer, uint32_t sequence,
                 const sockaddr_in* to) {
  KoalPacketHeader header;
  header.sourceId = session->ownAddress;
  header.incarnation = session->incarnation;
  header.destinationId = peer;
  header.type = static_cast<uint16_t>(type);
  header.window = ntohs(session->port);  // travels as the port in network order
  header.sequence = sequence;
  unsigned char bytes[kKoalHeaderSize];
  encodeKoalHeader(header, false, bytes);
  koalIo().send(session->ownAddress, session->port, bytes, kKoalHeaderSize, nullptr, 0, to, false);
  ++session->packetsSent;
}

void sendAckme(KoalPointOut* session, uint32_t sequence) {
  sendControl(session, KoalPacketType::kAckRequest, session->peerAddress, sequence, &session->peer);
  // Counting the request is what holds back further sends until onPointAck sets the count to zero.
  ++session->outstanding;
}

void transmitPoint(KoalPointOut* session, KoalShell* shell) {
  if (shell->header.fragmentLength > kKoalMaxFragment) return;
  unsigned char header[kKoalDataHeaderSize];
  encodeKoalHeader(shell->header, true, header);
  koalIo().send(session->ownAddress, session->port, header, kKoalDataHeaderSize, shell->payload(),
                shell->header.fragmentLength, &session->peer, false);
  ++session->packetsSent;
  // The packet is no longer waiting for its first transmission, but it stays in the ring until it
  // is acknowledged.
  shell->flags &= static_cast<uint8_t>(~kShellQueued);
}

void onAckmeTimer(vexaEvent timer, vexaMsg, void* closure);

// Starts the request timer after a send; a timer before its 4th tick is
// only reset.
void startAckme(KoalPointOut* session) {
  // Before the 4th tick the timer still runs at 0.1 s, so clearing the counters is enough. Later
  // its interval has grown and it must be started again at 0.1 s.
  bool early = session->ackmeTimer.running() && session->ticks < kAckmeFirstTick;
  session->ticks = 0;
  session->waited = 0;
  if (early) return;
  if (vexaStatus status = koalTimerStart(session->ackmeTimer, session, kAckmeStart, onAckmeTimer);
      status != VEXA_SUCCESS)
    _vexa_derror("unable to set otpt_ackme_timer: %s.", vexaStatus_GetText(status));
}

// Removes a failed or replaced outbound session from its table and shuts
// it down (no session lock held).
void removeOutbound(KoalPointOut* session) {
  {
    DaemonLock hold;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(session->port, 0, 2, &entry) == VEXA_SUCCESS) {
      auto own = entry->points.find(session->ownAddress);
      if (own != entry->points.end()) {
        // The key alone is not enough: a new session for the same peer may have taken this place,
        // and it must stay.
        auto found = own->second.find(session->peerKey);
        if (found != own->second.end() && found->second == session) own->second.erase(found);
      }
    }
  }
  // The daemon lock is released by now, and the table no longer leads to the session.
  koalSessionShutdown(session);
}

void onAckmeTimer(vexaEvent timer, vexaMsg, void* closure) {
  KoalPointOut* session = pointOutOf(closure);
  if (!koalSessionLockIfAlive(session)) return;
  bool fail = false;
  // An event from a timer that was stopped or replaced in the meantime has another id and must not
  // count as a tick.
  if (session->ackmeTimer.id == timer) {
    session->waited += session->ackmeTimer.interval;
    if (++session->ticks >= kAckmeFirstTick) {
      // The small tolerance absorbs rounding, as 49.7 + 10.3 summed in doubles may end just below
      // 60.
      if (session->waited >= kAckmeGiveUp - 1e-9) {
        koalTimerStop(session->ackmeTimer);
        // Reports every packet made but not acknowledged, including those that were queued and
        // never sent.
        koalCountError(session, KoalErrorCode::kPointNotAcknowledged, session->peerAddress,
                       session->port, static_cast<uint32_t>(session->made - session->acknowledged));
        session->failed = fail = true;
      } else {
        // Tick 4 takes the first interval, and from tick 8 on the last one is used.
        double next = kAckmeIntervals[std::min<uint32_t>(session->ticks - kAckmeFirstTick, 4)];
        next = std::min(next, kAckmeGiveUp - session->waited);
        if (vexaStatus status = koalTimerStart(session->ackmeTimer, session, next, onAckmeTimer);
            status != VEXA_SUCCESS)
          _vexa_derror("unable to set otpt_ackme_timer: %s.", vexaStatus_GetText(status));
        sendAckme(session, session->lastSent);
      }
    }
  }
  // The extra reference keeps the session in memory after the release below. The session lock must
  // go first, because removeOutbound takes the daemon lock and the order is daemon lock before
  // session lock.
  if (fail) koalSessionRetain(session);
  koalSessionRelease(session);
  if (fail) {
    removeOutbound(session);
    koalSessionPlainRelease(session);
  }
}

void shutdownPointOut(KoalSession* base) {
  auto* session = static_cast<KoalPointOut*>(base);
  session->ticks = 0;
  koalTimerStop(session->ackmeTimer);
}

void freePointOut(KoalSession* base) {
  // Deletes through the full type, so that the members added to KoalSession are destroyed too.
  auto* session = static_cast<KoalPointOut*>(base);
  session->ring.destroy();
  delete session;
}

// The outbound session of a peer, made when missing (daemon lock held).
KoalPointOut* outboundFor(KoalPortEntry* entry, uint32_t ownAddress, uint32_t peer,
                          uint16_t peerPort, bool create) {
  uint64_t key = peerKey(peer, peerPort);
  auto own = entry->points.find(ownAddress);
  if (own != entry->points.end()) {
    auto found = own->second.find(key);
    if (found != own->second.end()) return static_cast<KoalPointOut*>(found->second);
  }
  // Acks and naks pass `create` as false, so a stray reply cannot open a session.
  if (!create || daemonShuttingDown()) return nullptr;
  auto* session = new (std::nothrow) KoalPointOut;
  if (session == nullptr || !session->ring.create(4)) {
    delete session;
    return nullptr;
  }
  koalSessionInit(session, KoalSessionType::kOutboundPoint, entry->network, entry->port,
                  ownAddress);
  session->shutdownAction = shutdownPointOut;
  session->freeAction = freePointOut;
  session->broadcast = false;
  session->incarnation = pointIncarnation(entry);
  session->peerAddress = peer;
  session->peerPort = peerPort;
  session->peerKey = key;
  session->peer.sin_family = AF_INET;
  session->peer.sin_addr.s_addr = peer;
  // Both ports are in network order already and are stored without conversion.
  session->peer.sin_port = peerPort != 0 ? peerPort : entry->port;
  try {
    entry->points[ownAddress][key] = session;
  } catch (const std::bad_alloc&) {
    koalSessionPlainRelease(session);
    return nullptr;
  }
  return session;
}

// Sends the packets of the ring from its head, at most a window, then a
// request when the window filled (session locked).
void sendFromRing(KoalPointOut* session) {
  uint32_t sent = 0;
  // Starts at the head each time, so packets sent before but not covered by the ack go out again
  // along with those still queued.
  for (uint32_t i = 0; i < session->ring.count() && sent < kKoalPointWindow; ++i) {
    KoalShell* shell = session->ring.at(i);
    transmitPoint(session, shell);
    session->lastSent = shell->sequence;
    ++sent;
  }
  session->unacknowledged = sent;
  // A full window asks for an ack at once; a shorter run leaves that to the timer.
  if (sent == kKoalPointWindow) sendAckme(session, session->lastSent);
  if (sent > 0) startAckme(session);
}

vexaStatus sendPoint(KoalPointOut* session, vexaBuffer* buffer, uint32_t offset, uint32_t length) {
  uint64_t fragments = koalFragmentCount(length);
  // A message refused here is dropped, yet the caller gets success and goes on with the next one.
  if (!koalMessageFits(session, fragments)) return VEXA_SUCCESS;
  for (uint64_t i = 0; i < fragments; ++i) {
    KoalShell* shell = koalShellGet();
    if (shell == nullptr) {
      _vexa_derror("out of memory creating packet shell.");
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    auto start = static_cast<uint32_t>(i * kKoalMaxFragment);
    // For 2865 bytes the fragments start at 0, 1432 and 2864 and hold 1432, 1432 and 1 bytes,
    // numbered 1 to 3. An empty message gives one packet of size 0.
    uint32_t size = std::min<uint32_t>(kKoalMaxFragment, length - start);
    uint32_t number = session->lastMade + 1;
    KoalPacketHeader& h = shell->header;
    h = KoalPacketHeader{};
    h.sourceId = session->ownAddress;
    h.incarnation = session->incarnation;
    h.destinationId = session->peerAddress;
    h.type = static_cast<uint16_t>(KoalPacketType::kPointData);
    h.window = ntohs(session->port);
    h.sequence = number;
    h.totalLength = length;
    h.fragmentLength = static_cast<uint16_t>(size);
    h.fragmentNumber = static_cast<uint16_t>(fragments == 1 ? 0 : i + 1);
    shell->hasPacket = true;
    shell->sequence = number;
    // Each shell keeps its own reference, because the packet may have to be sent again long after
    // this call returns.
    _vexaBuffer_Retain(buffer);
    shell->buffer = buffer;
    shell->offset = offset + start;
    if (!session->ring.append(shell)) {
      _vexa_derror("out of memory queueing koal message.");
      koalShellFree(shell);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    ++session->made;
    // True for the very first packet only. It is held back while the request for number 1000 goes
    // out; the packets after it queue too, and the ack of 1000 releases them all through
    // sendFromRing.
    bool first = session->lastMade == kOpening && !session->opening;
    session->lastMade = number;
    if (first) {
      shell->flags |= kShellQueued;
      sendAckme(session, kOpening);
      startAckme(session);
      session->opening = true;
    } else if (session->outstanding == 0 && !session->opening) {
      transmitPoint(session, shell);
      ++session->unacknowledged;
      session->lastSent = number;
      // Once the window is full the request raises `outstanding`, so the next packet takes the
      // branch that only queues.
      if (session->unacknowledged >= kKoalPointWindow) sendAckme(session, session->lastSent);
      startAckme(session);
    } else {
      shell->flags |= kShellQueued;
    }
  }
  return VEXA_SUCCESS;
}

// --- the receiver ---

void sendAck(KoalHost* host, uint32_t sequence) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Replies go to the address the peer's packet came from, while the header names the peer by its
  // id.
  to.sin_addr.s_addr = host->replyAddress;
  to.sin_port = host->replyPort;
  sendControl(host->session, KoalPacketType::kAck, host->address, sequence, &to);
}

// Names one hole in a nak, or gives it up after 16 (true when given up).
bool nameHole(KoalHost* host, KoalShell* shell, bool& named) {
  // Past the limit the number is marked lost so that delivery can move past it. The caller must
  // then run koalDeliverHost, which is why true is returned.
  if (shell->retries >= kKoalNakLimit) {
    shell->flags |= kShellLost;
    koalCountError(host->session, KoalErrorCode::kPointNotSatisfied, host->address,
                   host->session->port, 1);
    return true;
  }
  ++shell->retries;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = host->replyAddress;
  to.sin_port = host->replyPort;
  sendControl(host->session, KoalPacketType::kNak, host->address, shell->sequence, &to);
  // Tells the caller that a nak is out and the timer has to run.
  named = true;
  return false;
}

void onNakTimer(vexaEvent timer, vexaMsg, void* closure);

void startNakTimer(KoalHost* host) {
  // A running timer keeps its rhythm; new holes join its next tick.
  if (host->requestTimer.running()) return;
  if (vexaStatus status = koalTimerStart(host->requestTimer, host, kNakInterval, onNakTimer);
      status != VEXA_SUCCESS)
    _vexa_derror("failed to set inpt_nak_timer: %s.", vexaStatus_GetText(status));
}

// Holes for from .. to, each named; false when memory fails.
bool makeAndName(KoalHost* host, uint32_t from, uint32_t to, bool countGap) {
  bool named = false, gaveUp = false;
  // The 64-bit counter ends the loop even if `to` were the largest 32-bit number.
  for (uint64_t s = from; s <= to; ++s) {
    KoalShell* hole = host->ring.find(static_cast<uint32_t>(s));
    if (hole == nullptr) {
      hole = koalShellGet();
      if (hole == nullptr) {
        _vexa_derror("out of memory allocating message shell.");
        return false;
      }
      hole->sequence = static_cast<uint32_t>(s);
      // The ring accepts only the number after its last, so holes are made in ascending order
      // without leaving one out.
      if (!host->ring.append(hole)) {
        koalShellFree(hole);
        return false;
      }
    }
    // A packet that arrived or was given up needs no nak, so ranges that overlap earlier ones are
    // harmless.
    if (hole->hasPacket || (hole->flags & kShellLost)) continue;
    gaveUp |= nameHole(host, hole, named);
    // Set only when data revealed the gap. A request that names packets never seen does not count
    // as a gap in the stream.
    if (countGap)
      koalCountError(host->session, KoalErrorCode::kRetransmissionExpected, host->address,
                     host->session->port, 1);
  }
  if (named) startNakTimer(host);
  // Delivery waits until the loop is over, because it may take shells out of the ring that the
  // loop is searching.
  if (gaveUp) koalDeliverHost(host);
  return true;
}

void onNakTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* host = static_cast<KoalHost*>(static_cast<KoalRecord*>(closure));
  KoalInbound* session = host->session;
  if (!koalSessionLockIfAlive(session)) return;
  // The host may have ended, or its timer been replaced, between the event and the lock.
  if (host->alive && host->requestTimer.id == timer) {
    bool named = false, gaveUp = false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < host->ring.count() && count < kNaksPerTick; ++i) {
      KoalShell* shell = host->ring.at(i);
      if (shell->hasPacket || (shell->flags & kShellLost)) continue;
      gaveUp |= nameHole(host, shell, named);
      // Given-up holes count as well, so one tick handles at most 26 holes in ring order.
      ++count;
    }
    // No hole was found, so there is nothing left to ask for; makeAndName starts the timer again
    // when a new one appears.
    if (count == 0) koalTimerStop(host->requestTimer);
    if (gaveUp) koalDeliverHost(host);
  }
  koalSessionRelease(session);
}

void acknowledgeDelivered(KoalHost* host, uint32_t sequence) { sendAck(host, sequence); }

// Data dropped beyond the window (session locked). It is not lost yet:
// the peer asks for an acknowledgement up to it and sends it again when
// it is named. It is lost when the receiver gives its numbers up without
// having it (opening afresh, a restart, the session's end), and is then
// counted with what the ring still waited for. A peer keeps at most a
// window of packets unacknowledged, so the range kept is the newest
// window of the numbers dropped.
void noteDropped(KoalHost* host, uint32_t n) {
  constexpr uint32_t kSpan = kKoalPointWindow - 1;
  // Zero can mark an empty range because onPointData refuses packet number 0.
  if (host->droppedHigh == 0) {
    host->droppedLow = host->droppedHigh = n;
  } else if (n > host->droppedHigh) {
    host->droppedHigh = n;
    // Moves the lower end up with the upper one, so the range never covers more than a window. The
    // subtraction cannot wrap, since a dropped number lies more than a window above the last one
    // held.
    host->droppedLow = std::max(host->droppedLow, n - kSpan);
  } else if (n < host->droppedLow) {
    // An older number widens the range downwards, but only as far as the newest window reaches.
    host->droppedLow = std::max(n, host->droppedHigh - kSpan);
  }
}

KoalHost* onlyHost(KoalInbound* session) {
  // A point session is made with one host for its one peer, so the first entry is the peer.
  return session->hosts.empty() ? nullptr : session->hosts.begin()->second;
}

// The list of its entry that holds an inbound session (daemon lock held).
std::list<KoalSession*>& pointList(KoalPortEntry* entry, KoalInbound* session) {
  return session->pointKnownListed ? entry->knownHeard : entry->heard;
}

// Moves a listed session whose peer became known good to the entry's
// known list, when it has room (daemon lock held).
void listKnown(KoalPortEntry* entry, KoalInbound* session) {
  // The flag is atomic because it is read here without the session lock.
  if (!session->pointListed || session->pointKnownListed ||
      !session->pointKnown.load(std::memory_order_acquire) ||
      entry->knownHeard.size() >= kKoalMaxKnownSources)
    return;
  // Splicing moves the list node itself, so `pointAt` stays valid and no memory is needed.
  entry->knownHeard.splice(entry->knownHeard.begin(), entry->heard, session->pointAt);
  session->pointKnownListed = true;
}

// An inbound session taken out of its entry, with what it still waited for.
struct RetiredPoint {
  KoalInbound* session;
  uint32_t address;
  uint32_t lost;
};

// Takes an inbound session out of its entry (daemon lock held); its loss
// so far is read under its own lock.
RetiredPoint unlistInbound(KoalPortEntry* entry, KoalInbound* session) {
  if (auto own = entry->points.find(session->ownAddress); own != entry->points.end()) {
    auto found = own->second.find(session->pointKey);
    // Erases the map entry only if it still names this session and not a successor under the same
    // key.
    if (found != own->second.end() && found->second == session) own->second.erase(found);
  }
  if (session->pointListed) {
    // The list is chosen by pointKnownListed, so the node must be erased before the flags are
    // cleared.
    pointList(entry, session).erase(session->pointAt);
    session->pointListed = session->pointKnownListed = false;
  }
  RetiredPoint retired{session, 0, 0};
  // The session lock is taken inside the daemon lock, which is the order used throughout.
  __vexaMutex_Lock(&session->lock);
  if (KoalHost* host = onlyHost(session); host != nullptr && session->alive) {
    retired.address = host->address;
    retired.lost = koalUndeliveredNumbers(host);
  }
  __vexaMutex_Unlock(&session->lock);
  return retired;
}

// Ends the retired sessions (no lock held) and counts their losses on the
// session that stays (locked), or on each of them when none does.
void endRetired(const std::vector<RetiredPoint>& retired, KoalInbound* staying) {
  for (const RetiredPoint& r : retired) {
    // The loss is counted before the shutdown, since a session that has ended can no longer be
    // locked.
    if (r.lost > 0 && staying == nullptr && koalSessionLockIfAlive(r.session)) {
      koalCountError(r.session, KoalErrorCode::kPointNotSatisfied, r.address, r.session->port,
                     r.lost);
      koalSessionRelease(r.session);
    }
    koalSessionShutdown(r.session);
    if (r.lost > 0 && staying != nullptr)
      koalCountError(staying, KoalErrorCode::kPointNotSatisfied, r.address, staying->port, r.lost);
  }
}

// The sessions whose peers were silent for the silence period (daemon lock
// held).
void dropSilentPoints(KoalPortEntry* entry, std::vector<RetiredPoint>& retired) {
  const double limit = koalNow() - koalSourceSilence();
  for (std::list<KoalSession*>* list : {&entry->heard, &entry->knownHeard}) {
    while (!list->empty()) {
      auto* oldest = static_cast<KoalInbound*>(list->back());
      // The most recently heard session is kept at the front, so the first one from the back that
      // is still within the limit ends the search of that list.
      if (oldest->pointHeard > limit) break;
      retired.push_back(unlistInbound(entry, oldest));
    }
  }
}

// A session whose peer stays silent ends itself.
void onPointSweep(vexaEvent, vexaMsg, void* closure) {
  auto* session =
      static_cast<KoalInbound*>(static_cast<KoalSession*>(static_cast<KoalRecord*>(closure)));
  std::vector<RetiredPoint> retired;
  {
    DaemonLock hold;
    // Checked under the daemon lock, because another thread may have taken the session out already
    // or a packet may have refreshed it.
    if (!session->pointListed || koalNow() - session->pointHeard < koalSourceSilence()) return;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(session->port, 0, 3, &entry) != VEXA_SUCCESS) return;
    retired.push_back(unlistInbound(entry, session));
  }
  // Runs after the block has released the daemon lock, as endRetired needs.
  endRetired(retired, nullptr);
}

// A new inbound session of a peer (daemon lock held), entered in its
// entry; when the entry is full, the session heard least recently whose
// peer is not known good makes room.
KoalInbound* newInbound(KoalPortEntry* entry, const KoalReceivedPacket& packet,
                        const KoalPacketHeader& header, uint64_t key, uint16_t reusePort,
                        std::vector<RetiredPoint>& retired) {
  while (entry->heard.size() >= kKoalMaxSources) {
    auto* oldest = static_cast<KoalInbound*>(entry->heard.back());
    // Each round shortens `heard` by one: the oldest session either moves to the known list or is
    // retired. A known peer is retired too when the known list has no room.
    listKnown(entry, oldest);
    if (!oldest->pointKnownListed) retired.push_back(unlistInbound(entry, oldest));
  }
  KoalInbound* session = koalNewInbound(KoalSessionType::kInboundPoint, entry->network, entry->port,
                                        header.destinationId);
  if (session == nullptr) return nullptr;
  session->pointToPoint = true;
  session->broadcast = false;
  // Inbox deliveries name the address they were sent to.
  session->group = header.destinationId;
  session->incarnation = pointIncarnation(entry);
  // Lets the delivery code shared with the broadcast sessions send an ack once a flagged packet
  // has been delivered.
  session->onAcknowledge = acknowledgeDelivered;
  session->pointKey = key;
  session->pointHeard = koalNow();
  KoalHost* host = koalAddHost(session, key, header.sourceId, reusePort, header.incarnation);
  try {
    if (host != nullptr) {
      entry->heard.push_front(session);
      session->pointAt = entry->heard.begin();
      // Set right after the list insertion, so the handler below can tell whether there is a node
      // to take out when the map insertion fails.
      session->pointListed = true;
      entry->points[header.destinationId][key] = session;
    }
  } catch (const std::bad_alloc&) {
    if (session->pointListed) entry->heard.erase(session->pointAt);
    session->pointListed = false;
    host = nullptr;
  }
  if (host == nullptr) {
    koalSessionShutdown(session);
    return nullptr;
  }
  host->replyAddress = packet.senderAddress;
  // A peer without a reuse port listens on the service port, whatever port its datagram came from.
  host->replyPort = reusePort != 0 ? reusePort : entry->port;
  // A failure is only logged. The silent session can still be ended by dropSilentPoints when a
  // packet for this entry arrives.
  if (vexaStatus status =
          koalTimerStart(session->sweepTimer, session, koalSweepInterval(), onPointSweep);
      status != VEXA_SUCCESS)
    _vexa_derror("failed to set inpt_sweep_timer: %s.", vexaStatus_GetText(status));
  return session;
}

// The inbound session of a packet's sender, locked and retained; replaced
// when the sender's incarnation changed. None for a port without a type 3
// entry. Sessions of peers silent for the silence period end on the way.
KoalInbound* lockInboundPoint(const KoalReceivedPacket& packet, const KoalPacketHeader& header,
                              bool create) {
  // The incarnation only says that a reuse port is in use; the number itself is the datagram's
  // sender port.
  uint16_t reusePort = koalIncarnationReusesPort(header.incarnation) ? packet.senderPort : 0;
  uint64_t key = peerKey(header.sourceId, reusePort);
  std::vector<RetiredPoint> retired;
  KoalInbound* session = nullptr;
  {
    DaemonLock hold;
    if (daemonShuttingDown()) return nullptr;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(packet.servicePort, 0, 3, &entry) != VEXA_SUCCESS) return nullptr;
    // Without "-reuse-port" the daemon has one address on the network;
    // a packet that names another is not for it.
    if (options().reusePortNumber == 0 && header.destinationId != entry->ownAddress) return nullptr;
    auto& peers = entry->points[header.destinationId];
    if (auto found = peers.find(key); found != peers.end()) {
      auto* existing = static_cast<KoalInbound*>(found->second);
      KoalHost* host = existing->hosts.empty() ? nullptr : existing->hosts.begin()->second;
      // The same incarnation means the same run of the peer. Any other value means its numbering
      // started over, so the old session is retired and its ring is not mixed with the new
      // numbers.
      if (host != nullptr && host->incarnation == header.incarnation) {
        session = existing;
        session->pointHeard = koalNow();
        if (session->pointListed) {
          listKnown(entry, session);
          std::list<KoalSession*>& list = pointList(entry, session);
          list.splice(list.begin(), list, session->pointAt);
        }
      } else {
        retired.push_back(unlistInbound(entry, existing));
      }
    }
    // Runs after the packet's own session was refreshed above, so a peer that speaks again after a
    // long silence keeps its session.
    dropSilentPoints(entry, retired);
    if (session == nullptr && create)
      session = newInbound(entry, packet, header, key, reusePort, retired);
    // Locked while the daemon lock is still held, so the session cannot be taken out between the
    // lookup and the lock.
    if (session != nullptr && !koalSessionLockIfAlive(session)) session = nullptr;
  }
  endRetired(retired, session);
  return session;
}

void onPointData(const KoalReceivedPacket& packet, const KoalPacketHeader& header) {
  if (packet.length - kKoalDataHeaderSize < header.fragmentLength) return;
  uint32_t n = header.sequence;
  // Zero is reserved for "nothing delivered yet", and the upper limit keeps the sums below from
  // wrapping.
  if (n == 0 || n > kKoalHighestSequence) return;
  KoalInbound* session = lockInboundPoint(packet, header, true);
  if (session == nullptr) return;
  KoalHost* host = onlyHost(session);
  if (host == nullptr) {
    koalSessionRelease(session);
    return;
  }
  if (host->delivered == 0) {
    // A receiver that knows nothing of the peer starts at this packet: with n = 1005 it takes 1004
    // as delivered and names no holes before it.
    host->delivered = n - 1;
  } else if (n != host->delivered + 1) {
    uint32_t last = host->ring.empty() ? host->delivered : host->ring.last()->sequence;
    // More than a window ahead of the last number held, the packet is dropped. Making holes up to
    // it would let a single packet fill the ring with empty shells.
    if (n > last + kKoalPointWindow) {
      _vexa_derror("malformed unicast packet from %s (%d, %d).",
                   ipAddressText(packet.senderAddress), static_cast<int>(last),
                   static_cast<int>(n));
      noteDropped(host, n);
      koalSessionRelease(session);
      return;
    }
    // With 1003 as the last number and 1006 arriving, holes 1004 and 1005 are made and named
    // first, so that 1006 can be appended after them.
    if (n > last + 1 && !makeAndName(host, last + 1, n - 1, true)) {
      koalSessionRelease(session);
      return;
    }
  }
  // Numbers at or below `delivered` are duplicates and are not stored again.
  if (n > host->delivered) {
    KoalShell* shell = host->ring.find(n);
    if (shell == nullptr) {
      shell = koalShellGet();
      if (shell != nullptr) {
        shell->sequence = n;
        if (!host->ring.append(shell)) {
          koalShellFree(shell);
          shell = nullptr;
        }
      }
    }
    // An existing shell takes the packet only while it is an open hole; one already filled or
    // given up stays as it is.
    if (shell != nullptr && !shell->hasPacket && !(shell->flags & kShellLost)) {
      if (koalShellTakePacket(session, host, shell, header, packet)) {
        ++session->packetsReceived;
        session->bytesReceived += header.fragmentLength;
      }
    }
  }
  koalDeliverHost(host);
  bool holes = false;
  for (uint32_t i = 0; i < host->ring.count() && !holes; ++i)
    holes = !host->ring.at(i)->hasPacket && !(host->ring.at(i)->flags & kShellLost);
  // The last hole is closed, so no further naks are needed.
  if (!holes) koalTimerStop(host->requestTimer);
  koalSessionRelease(session);
}

// Names from .. to; a range of 25 or more numbers is refused.
void nameRange(KoalHost* host, uint32_t from, uint32_t to, uint32_t sender) {
  // Both ends are included, so exactly kKoalPointWindow numbers still pass.
  if (to >= from + kKoalPointWindow) {
    _vexa_derror("malformed ack request from %s (%d, %d).", ipAddressText(sender),
                 static_cast<int>(from), static_cast<int>(to));
    return;
  }
  if (!makeAndName(host, from, to, false)) return;
  // If the last number had to be named, the ack cannot go out yet. The flag asks for it once that
  // packet is delivered, which lets the sender go on.
  if (KoalShell* last = host->ring.find(to); last != nullptr && last->retries > 0)
    last->flags |= kShellAckWhenDelivered;
}

void onPointAckme(const KoalReceivedPacket& packet, const KoalPacketHeader& header) {
  uint32_t n = header.sequence;
  if (n > kKoalHighestSequence) return;
  KoalInbound* session = lockInboundPoint(packet, header, true);
  if (session == nullptr) return;
  KoalHost* host = onlyHost(session);
  if (host == nullptr) {
    koalSessionRelease(session);
    return;
  }
  // A request to a receiver without history sets the start 25 numbers back: n = 1030 gives 1005,
  // so 1006 to 1030 count as missing and can be named. The start never lies below 1000, and the
  // test on n avoids wrapping below zero.
  if (host->delivered == 0) host->delivered = std::max(kOpening, n > 25 ? n - 25 : 0);
  if (n == kOpening) {
    // Opening afresh gives up whatever the old numbering still waited for.
    koalTimerStop(host->requestTimer);
    // The count must be read before the ring is emptied and the dropped range cleared, since both
    // feed it.
    if (uint32_t lost = koalUndeliveredNumbers(host); lost > 0)
      koalCountError(session, KoalErrorCode::kPointNotSatisfied, host->address, session->port,
                     lost);
    host->ring.removeAll();
    // The next packet expected is 1001.
    host->delivered = kOpening;
    host->droppedLow = host->droppedHigh = 0;
  }
  bool hole = false;
  for (uint32_t i = 0; i < host->ring.count() && !hole; ++i)
    hole = !host->ring.at(i)->hasPacket && !(host->ring.at(i)->flags & kShellLost);
  uint32_t last = host->ring.empty() ? host->delivered : host->ring.last()->sequence;
  if (hole) {
    if (n <= last) {
      // The packet is in the ring behind an open hole, so the ack waits until delivery reaches it.
      if (KoalShell* shell = host->ring.find(n)) shell->flags |= kShellAckWhenDelivered;
    } else {
      // Name the next numbers after the ring's end, at most a window of
      // them, so that a request far ahead still moves the repair on.
      nameRange(host, last + 1, std::min<uint64_t>(n, uint64_t{last} + kKoalPointWindow),
                packet.senderAddress);
    }
    koalSessionRelease(session);
    return;
  }
  // Finds the highest number that really arrived. Shells at the end that were given up do not
  // count, and with no packet in the ring it is the last one delivered.
  uint32_t held = host->delivered;
  for (uint32_t i = host->ring.count(); i > 0; --i) {
    if (host->ring.at(i - 1)->hasPacket) {
      held = host->ring.at(i - 1)->sequence;
      break;
    }
  }
  // Everything the peer asks about is here, or it is opening the session, so the answer goes out
  // at once.
  if (n == held || n == kOpening) {
    sendAck(host, n);
  } else if (n > last) {
    // With 1005 as the last number and a request for 1008, the numbers 1006 to 1008 are named and
    // the ack follows when 1008 is delivered.
    uint32_t from = last + 1;
    if (n - from + 1 > kKoalPointWindow) {
      // Only the last numbers are named: those before them are skipped
      // (counted as lost), and the ring starts right after them.
      from = n - kKoalPointWindow + 1;
      koalSkipTo(host, from - 1);
    }
    nameRange(host, from, n, packet.senderAddress);
  }
  koalSessionRelease(session);
}

// The outbound session an ack or nak is for, locked and retained; none
// when there is none. A different incarnation from the peer removes it.
KoalPointOut* lockOutboundPoint(const KoalReceivedPacket& packet, const KoalPacketHeader& header) {
  uint16_t reusePort = koalIncarnationReusesPort(header.incarnation) ? packet.senderPort : 0;
  KoalPointOut* session = nullptr;
  {
    DaemonLock hold;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(packet.servicePort, 0, 2, &entry) != VEXA_SUCCESS) return nullptr;
    // In a reply the destination is this daemon's own address and the source is the peer, so the
    // two ids are swapped compared with the packets sent.
    session = outboundFor(entry, header.destinationId, header.sourceId, reusePort, false);
    if (session == nullptr || !koalSessionLockIfAlive(session)) return nullptr;
  }
  if (session->peerIncarnation == 0) session->peerIncarnation = header.incarnation;
  if (session->peerIncarnation != header.incarnation) {
    // Holds the session over the gap between giving up its lock and taking the daemon lock in
    // removeOutbound.
    koalSessionRetain(session);
    koalSessionRelease(session);
    removeOutbound(session);
    koalSessionPlainRelease(session);
    return nullptr;
  }
  return session;
}

void onPointAck(const KoalReceivedPacket& packet, const KoalPacketHeader& header) {
  KoalPointOut* session = lockOutboundPoint(packet, header);
  if (session == nullptr) return;
  uint32_t n = header.sequence;
  const KoalShell* first = session->ring.first();
  // Accepts an ack only for a pending request, and only for the opening or a number in the part of
  // the ring that was sent. With 1001 at the head and three packets sent, 1001 to 1003 pass, while
  // a late ack for an earlier number is ignored.
  bool counts =
      session->outstanding > 0 &&
      (first == nullptr || n == kOpening ||
       (n >= first->sequence && n < first->sequence + std::max(session->unacknowledged, 1u)));
  if (counts) {
    // Cleared before sendFromRing, which may send a new request and raise the count again.
    session->outstanding = 0;
    session->opening = false;
    session->ticks = 0;
    koalTimerStop(session->ackmeTimer);
    while (KoalShell* head = session->ring.first()) {
      // Acks cover all numbers up to n: with 1001 to 1005 in the ring, an ack of 1002 frees two
      // packets and 1003 to 1005 go out next. The ack of the opening frees nothing.
      if (head->sequence > n || n == kOpening) break;
      koalShellFree(session->ring.removeFirst());
      ++session->acknowledged;
    }
    session->ring.shrink();
    sendFromRing(session);
  }
  koalSessionRelease(session);
}

void onPointNak(const KoalReceivedPacket& packet, const KoalPacketHeader& header) {
  KoalPointOut* session = lockOutboundPoint(packet, header);
  if (session == nullptr) return;
  // Only the named packet is sent again, and neither the window nor the timer changes. A number
  // that was acknowledged has left the ring and is ignored.
  if (KoalShell* shell = session->ring.find(header.sequence);
      shell != nullptr && shell->hasPacket) {
    transmitPoint(session, shell);
    koalCountError(session, KoalErrorCode::kRetransmissionSent, session->peerAddress, session->port,
                   1);
  }
  koalSessionRelease(session);
}

// The sessions of an own-address table, taken out (daemon lock held).
std::vector<KoalSession*> takeAll(KoalPortEntry* entry) {
  std::vector<KoalSession*> taken;
  for (auto& [own, peers] : entry->points)
    for (auto& [key, session] : peers) taken.push_back(session);
  entry->points.clear();
  for (std::list<KoalSession*>* list : {&entry->heard, &entry->knownHeard}) {
    for (KoalSession* session : *list) {
      auto* inbound = static_cast<KoalInbound*>(session);
      // Cleared before the lists are emptied, so that a sweep timer that fires later does not use
      // an iterator to a node that is gone.
      inbound->pointListed = inbound->pointKnownListed = false;
    }
    list->clear();
  }
  return taken;
}

}  // namespace

vexaStatus koalSendPointToPoint(DaemonNetwork* network, vexaDpa* messages) {
  if (network == nullptr || messages == nullptr || messages->count == 0) return VEXA_SUCCESS;
  return koalPackMessages(network, network->interfaceAddress, false, messages);
}

// The caller must hold the daemon lock, and holds it again on return. It is given up while the
// packets are sent, so whatever it guards may have changed by then.
vexaStatus koalSendPtpData(KoalPortEntry* entry, vexaBuffer* buffer, uint32_t offset,
                           uint32_t length, uint32_t destination, uint16_t destinationPort) {
  if (options().reusePortNumber == 0 && destination == entry->ownAddress) return VEXA_SUCCESS;
  // The service port is stored as 0, so that a peer has the same key here as in the replies that
  // arrive from it.
  uint16_t peerPort = destinationPort == entry->port ? 0 : destinationPort;
  KoalPointOut* session = outboundFor(entry, entry->ownAddress, destination, peerPort, true);
  if (session == nullptr)
    return daemonShuttingDown() ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
  if (!koalSessionLockIfAlive(session)) return VEXA_NOT_INITIALIZED;
  // The session was locked first, so no other sender can slip in between and the session stays
  // valid without the daemon lock.
  __vexaMutex_Unlock(daemonLock());
  vexaStatus status = sendPoint(session, buffer, offset, length);
  // Released before the daemon lock is taken again; the other way round would reverse the lock
  // order and could deadlock.
  koalSessionRelease(session);
  __vexaMutex_Lock(daemonLock());
  return status;
}

vexaStatus koalOpenPtpReceive(DaemonNetwork* network) {
  DaemonLock hold;
  if (daemonShuttingDown()) return VEXA_DAEMON_NOT_RESOLVED;
  KoalPortEntry* entry = nullptr;
  // Makes the entry that lockInboundPoint looks for. Until it exists, data and requests from peers
  // are ignored.
  return koalFindOrCreateEntry(network, network->port, 0, network->interfaceAddress,
                               KoalSessionType::kInboundPoint, &entry);
}

void koalPointTeardown(uint16_t port, uint32_t peerAddress, uint16_t peerReusePort) {
  std::vector<KoalSession*> ended;
  {
    DaemonLock hold;
    // Covers both directions, type 3 for the inbound sessions and type 2 for the outbound ones.
    for (uint32_t type : {3u, 2u}) {
      KoalPortEntry* entry = nullptr;
      if (koalSessionTable(port, 0, type, &entry) != VEXA_SUCCESS) continue;
      // The peer may have a session under each own address, so all of them are searched.
      for (auto& [own, peers] : entry->points) {
        auto found = peers.find(peerKey(peerAddress, peerReusePort));
        if (found == peers.end()) continue;
        KoalSession* session = found->second;
        ended.push_back(session);
        peers.erase(found);
        // Only inbound sessions are on the lists of recently heard peers, so an outbound one must
        // not be cast and unlisted.
        if (type != 3) continue;
        if (auto* inbound = static_cast<KoalInbound*>(session); inbound->pointListed) {
          pointList(entry, inbound).erase(inbound->pointAt);
          inbound->pointListed = inbound->pointKnownListed = false;
        }
      }
    }
  }
  // The sessions were gathered under the daemon lock and are shut down without it.
  for (KoalSession* session : ended) koalSessionShutdown(session);
}

void koalPointRemoveAll(KoalPortEntry* entry) {
  // takeAll needs the daemon lock, so the caller has to hold it. It empties the tables before the
  // first session is shut down.
  for (KoalSession* session : takeAll(entry)) koalSessionShutdown(session);
}

void koalPointShutdownOutbound(uint16_t port, uint32_t ownAddress) {
  // No lock is taken here, so the caller must hold the daemon lock for the table lookup and the
  // erase.
  KoalPortEntry* entry = nullptr;
  if (koalSessionTable(port, 0, 2, &entry) != VEXA_SUCCESS) return;
  auto own = entry->points.find(ownAddress);
  if (own == entry->points.end()) return;
  // The sessions are copied out first, because erasing the map would otherwise lose them before
  // they are shut down.
  std::vector<KoalSession*> ended;
  for (auto& [key, session] : own->second) ended.push_back(session);
  entry->points.erase(own);
  for (KoalSession* session : ended) koalSessionShutdown(session);
}

void koalOnPointPacket(const KoalReceivedPacket& packet, uint16_t type) {
  KoalPacketHeader header;
  // A packet too short for the common header is dropped without a reply.
  if (!decodeKoalHeader({packet.buffer->data, packet.length}, header)) return;
  switch (static_cast<KoalPacketType>(type)) {
    case KoalPacketType::kPointData:
      onPointData(packet, header);
      break;
    case KoalPacketType::kAckRequest:
      onPointAckme(packet, header);
      break;
    case KoalPacketType::kAck:
      onPointAck(packet, header);
      break;
    case KoalPacketType::kNak:
      onPointNak(packet, header);
      break;
    // Other kinds do not belong to point-to-point sessions and are ignored.
    default:
      break;
  }
}

}  // namespace vexa::qvd
