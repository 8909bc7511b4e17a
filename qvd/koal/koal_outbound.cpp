// Outbound broadcast sessions: packing, numbering and retention, the
// keep-alive schedule, retransmission requests with their hold-off,
// rejects and probes, and rollover.
#include "koal_outbound.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "derror.h"
#include "koal_io.h"
#include "koal_point.h"
#include "manager_services.h"
#include "message_distribution.h"
#include "msg_internal.h"
#include "options.h"
#include "pool_internal.h"
#include "service_statistics.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

// A flush whose send failed or whose entry went away.
constexpr vexaStatus kKoalSendFailed = VEXA_NOT_INITIALIZED;  // status 4
// Seconds between runs of onUnbufferTimer, so on an idle session a packet can outstay the
// reliability by about this much before it is dropped.
constexpr double kUnbufferInterval = 1.0;
// The wait after each keep-alive, indexed by how many have gone out since the last data. The first
// leaves at about 0.4 s, then 0.4 + 1.3 = 1.7, 1.7 + 7 = 8.7, 8.7 + 16 = 24.7 and 24.7 + 25 =
// 49.7; the last entry repeats from there on.
constexpr double kKeepAliveIntervals[] = {1.3, 7, 16, 25, 30};
// Data sets the tick count back without restarting a timer that still runs at its start interval,
// so the first keep-alive comes between three and four of those intervals after the last data.
constexpr uint32_t kKeepAliveFirstTick = 4;
// A repeated request during a hold-off counts only when fewer ticks than this are left: with 19
// left it is ignored, with 18 it marks the packet for another resend when the hold-off ends.
constexpr uint8_t kAskAgainBelow = 19;
// Payload that must have aged out of a ring for its emptying to give idle
// memory back.
constexpr uint64_t kGiveBackAfter = uint64_t{1} << 20;

// The number before the first packet's, because koalSendData adds one to lastSequence before using
// it.
uint32_t startSequence() {
  return (options().debug & kDebugKoalNearRollover) ? kKoalNearRolloverStart
                                                    : kKoalFirstSequence - 1;
}

// The closure is read as a KoalRecord pointer first and then stepped down the class chain, so that
// the compiler can adjust for where each base lies. A direct cast from void* to KoalOutbound would
// skip that adjustment.
KoalOutbound* outboundOf(void* closure) {
  return static_cast<KoalOutbound*>(static_cast<KoalSession*>(static_cast<KoalRecord*>(closure)));
}

// Writes the window code and sends a retained packet.
void transmit(KoalOutbound* session, KoalShell* shell) {
  // First sends and resends both pass through here, so the totals that requests are weighed
  // against include the retransmissions themselves.
  if (session->rxcActive) {
    ++session->rxc.packets;
    session->rxc.bytes += shell->header.fragmentLength;
  }
  if (shell->header.fragmentLength > kKoalMaxFragment) return;
  // The window code is worked out at each send and not once per packet: oldestRetained may have
  // moved on between the first send and a resend.
  shell->header.window = koalWindowCode(session->oldestRetained, shell->sequence);
  unsigned char header[kKoalDataHeaderSize];
  encodeKoalHeader(shell->header, true, header);
  koalSendPacket(session, header, kKoalDataHeaderSize, shell->payload(),
                 shell->header.fragmentLength);
}

// Each packet carries the time of its first send as read then: a stamp
// shared by a block of packets would lag the later ones by up to two
// seconds at a few hundred packets a second, and they would leave the
// ring that much before the reliability is up.
void firstSend(KoalOutbound* session, KoalShell* shell) {
  session->cachedClock = koalNow();
  session->bytesSent += shell->header.fragmentLength;
  shell->stamp = session->cachedClock;
  // This is the number that keep-alives announce as the end of the stream.
  if (shell->sequence > session->highestSent) session->highestSent = shell->sequence;
  transmit(session, shell);
}

// Fields not set here stay zero. The window code reflects oldestRetained at the moment of the
// call, which suits keep-alives and rejects because they leave at once; data packets get theirs in
// transmit.
void fillHeader(const KoalOutbound* session, KoalPacketType type, uint32_t sequence,
                KoalPacketHeader& header) {
  header = {};
  header.sourceId = session->ownAddress;
  header.incarnation = session->incarnation;
  header.destinationId = session->destination;
  header.type = static_cast<uint16_t>(type);
  header.sequence = sequence;
  header.window = koalWindowCode(session->oldestRetained, sequence);
}

// Carries the highest number sent, from which a receiver can tell that it missed the tail of the
// stream, and the current reliability in the bytes after the common header. There is no payload.
void sendNull(KoalOutbound* session) {
  KoalPacketHeader header;
  fillHeader(session, KoalPacketType::kKeepAlive, session->highestSent, header);
  unsigned char bytes[kKoalDataHeaderSize];
  encodeKoalHeader(header, false, bytes);
  encodeKoalReliability(session->reliability, bytes + kKoalHeaderSize);
  koalSendPacket(session, bytes, kKoalDataHeaderSize, nullptr, 0);
}

// Says that `sequence` can no longer be resent. It goes out through the session as its data does,
// not to the requester alone, and has only the short header.
void sendReject(KoalOutbound* session, uint32_t sequence) {
  KoalPacketHeader header;
  fillHeader(session, KoalPacketType::kRetransReject, sequence, header);
  unsigned char bytes[kKoalHeaderSize];
  encodeKoalHeader(header, false, bytes);
  koalSendPacket(session, bytes, kKoalHeaderSize, nullptr, 0);
}

// The queue of packets in hold-off. Every hold-off lasts the same number
// of ticks, so a packet resent later ends its hold-off later: appending
// keeps the queue ordered by the tick at which each hold-off ends.
void holdOffAppend(KoalOutbound* session, KoalShell* shell) {
  // The links live in the shell itself, so a shell can be in the queue at most once. Whoever
  // appends must also set kShellHoldOff, since dropRetained goes by that flag to decide whether to
  // unlink.
  shell->holdOffNext = nullptr;
  shell->holdOffPrevious = session->holdOffLast;
  if (session->holdOffLast != nullptr)
    session->holdOffLast->holdOffNext = shell;
  else
    session->holdOffFirst = shell;
  session->holdOffLast = shell;
}

// Unlinks from any position in constant time, which dropRetained needs because an expiring packet
// may sit in the middle. The flags are left alone: the caller clears kShellHoldOff, resends the
// packet or frees it.
void holdOffRemove(KoalOutbound* session, KoalShell* shell) {
  if (shell->holdOffPrevious != nullptr)
    shell->holdOffPrevious->holdOffNext = shell->holdOffNext;
  else
    session->holdOffFirst = shell->holdOffNext;
  if (shell->holdOffNext != nullptr)
    shell->holdOffNext->holdOffPrevious = shell->holdOffPrevious;
  else
    session->holdOffLast = shell->holdOffPrevious;
  shell->holdOffPrevious = shell->holdOffNext = nullptr;
}

// The ticks a packet in hold-off has left (the countdown).
uint32_t holdOffLeft(const KoalOutbound* session, const KoalShell* shell) {
  // The signed difference stays right when the tick counter wraps: due at 3 with the counter at
  // 0xFFFFFFFE leaves 5 ticks. A hold-off that is already over gives 0.
  auto left = static_cast<int32_t>(shell->holdOffDue - session->holdOffTick);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Resend in answer to a request: error 6 and a fresh hold-off. The shell
// is not in the hold-off queue.
void resend(KoalOutbound* session, KoalShell* shell, uint32_t host, uint16_t port) {
  koalCountError(session, KoalErrorCode::kRetransmissionSent, host, port, 1);
  // Goes through transmit and not firstSend, so the stamp keeps the time of the first send and a
  // resend does not lengthen the packet's stay in the ring.
  transmit(session, shell);
  // Clearing kShellAskedAgain makes one noted request worth one resend; a further resend needs a
  // new request during the new hold-off.
  shell->flags = static_cast<uint8_t>((shell->flags | kShellHoldOff) & ~kShellAskedAgain);
  shell->holdOffDue = session->holdOffTick + kKoalHoldOffTicks;
  holdOffAppend(session, shell);
}

// A retained packet leaves the ring (expired or the session ends).
void dropRetained(KoalOutbound* session, KoalShell* shell) {
  // The shell has to leave the hold-off queue before it is freed, or its neighbours and the
  // queue's ends would point at freed memory.
  if (shell->flags & kShellHoldOff) holdOffRemove(session, shell);
  koalShellFree(shell);
}

// null_bc_timer: keep-alives on the schedule 0.4, 1.7, 8.7, 24.7, 49.7 s
// and then every 30 s after the last data, while packets are held.
void onNullTimer(vexaEvent timer, vexaMsg, void* closure) {
  KoalOutbound* session = outboundOf(closure);
  if (!koalSessionLockIfAlive(session)) return;
  // An event that was already on its way when the timer was restarted or stopped carries an old
  // id. It must not count as a tick, or the schedule would run ahead.
  if (session->nullTimer.id != timer) {
    koalSessionRelease(session);
    return;
  }
  // With nothing held there is nothing a receiver could ask for. The next retained packet finds
  // the timer stopped and starts it again in koalSendData.
  if (session->ring.empty()) {
    koalTimerStop(session->nullTimer);
    koalSessionRelease(session);
    return;
  }
  // The count is not reset after a keep-alive, so from the fourth tick on each tick sends one, and
  // the growing interval alone spaces them out.
  if (++session->ticksSinceData >= kKeepAliveFirstTick) {
    // The cap at 4 is the last index of the interval table.
    uint32_t step = std::min<uint32_t>(session->keepAlivesSinceData, 4);
    session->keepAliveInterval = kKeepAliveIntervals[step];
    sendNull(session);
    ++session->keepAlivesSinceData;
  }
  // The timer is restarted only when the interval changes: it keeps running untouched during the
  // first ticks and again once the 30 s stage is reached.
  if (session->keepAliveInterval != session->nullTimer.interval) {
    vexaStatus status =
        koalTimerStart(session->nullTimer, session, session->keepAliveInterval, onNullTimer);
    if (status != VEXA_SUCCESS && !daemonShuttingDown())
      _vexa_derror("unable to set null_bc_timer: %s.", vexaStatus_GetText(status));
  }
  koalSessionRelease(session);
}

// otbc_retrans_timer: counts hold-offs down; a packet asked for again
// during its hold-off is resent when it ends. Only the packets in hold-off
// are looked at: they wait in the hold-off queue, the one whose hold-off
// ends first at its head.
void onRetransTimer(vexaEvent timer, vexaMsg, void* closure) {
  KoalOutbound* session = outboundOf(closure);
  if (!koalSessionLockIfAlive(session)) return;
  // An empty ring means an empty hold-off queue, since dropRetained takes packets out of both, so
  // the tick counter can stand still.
  if (session->retransTimer.id == timer && !session->ring.empty()) {
    // One counter moves for the whole queue. Each packet stores the tick at which its hold-off
    // ends, so nothing has to be decremented per packet.
    uint32_t tick = ++session->holdOffTick;
    while (KoalShell* shell = session->holdOffFirst) {
      // The queue is ordered by end tick, so the first packet that is not yet due ends the search.
      // The signed difference keeps this true across a wrap of the counter.
      if (static_cast<int32_t>(shell->holdOffDue - tick) > 0) break;
      ++session->holdOffVisits;
      // Must come before resend, which appends the same shell to the tail again.
      holdOffRemove(session, shell);
      // The flag does not remember who asked, so this resend is counted under the session's own
      // address and port. Its new hold-off ends kKoalHoldOffTicks after this tick, so the loop
      // does not take it up again.
      if (shell->flags & kShellAskedAgain)
        resend(session, shell, session->ownAddress, session->port);
      else
        shell->flags &= static_cast<uint8_t>(~kShellHoldOff);
    }
    // The request range narrows to the packets still in hold-off.
    uint32_t high = session->requestHigh;
    // The queue is ordered by time and not by packet number, so finding the lowest and highest
    // number takes a walk over all that remain.
    if (KoalShell* shell = session->holdOffFirst) {
      uint32_t newLow = shell->sequence, newHigh = shell->sequence;
      for (; shell != nullptr; shell = shell->holdOffNext) {
        ++session->holdOffVisits;
        // Numbers are compared by signed difference, so order survives a wrap: 2 counts as later
        // than 0xFFFFFFFE because the difference is 4.
        if (static_cast<int32_t>(shell->sequence - newLow) < 0) newLow = shell->sequence;
        if (static_cast<int32_t>(shell->sequence - newHigh) > 0) newHigh = shell->sequence;
      }
      session->requestLow = newLow;
      session->requestHigh = newHigh;
    } else {
      // A low end above the high end stands for an empty range: a high of 1004 gives 1005 to 1004.
      // A later request for 1002 then lowers the low end to 1002 and leaves the high end at 1004.
      session->requestLow = high + 1;
      session->requestHigh = high;
    }
  }
  koalSessionRelease(session);
}

// Declared ahead because onUnbufferTimer calls it. The default argument belongs here and may not
// be repeated at the definition.
void trimRetention(KoalOutbound* session, bool keepNewest = false);

// otbc_unbuffer_timer: refreshes the cached clock and drops the packets
// held for the reliability interval also while nothing is sent, so that
// their buffers go back. The newest packet stays until the next send, so an
// idle session still holds data, announces its tail with keep-alives every
// 30 s and can resend that packet, as a session that trims only when it
// sends does. A session whose older packets aged out has sent nothing for
// that long: a quiet moment, when the process gives the memory it no longer
// uses back to the system, if enough aged out to be worth it (not for the
// odd advisory).
void onUnbufferTimer(vexaEvent timer, vexaMsg, void* closure) {
  KoalOutbound* session = outboundOf(closure);
  if (!koalSessionLockIfAlive(session)) return;
  bool quiet = false;
  if (session->unbufferTimer.id == timer) {
    // trimRetention measures age against cachedClock, which otherwise moves only when a packet is
    // first sent; without this reading an idle session would never see its packets age.
    session->cachedClock = koalNow();
    trimRetention(session, true);
    session->ring.shrink();
    // One packet may remain because the trim above keeps the newest. Resetting the byte count
    // makes each quiet period give memory back once, not every second.
    if (session->ring.count() <= 1 && session->agedOutBytes >= kGiveBackAfter) {
      quiet = true;
      session->agedOutBytes = 0;
    }
  }
  koalSessionRelease(session);
  // Runs after the session's lock is released, so that senders and requests on this session do not
  // wait for it.
  if (quiet) vexa::pool::releaseIdleMemory();
}

// rxc_sample_timer: one loss-control sample every 0.5 s.
void onSampleTimer(vexaEvent timer, vexaMsg, void* closure) {
  KoalOutbound* session = outboundOf(closure);
  if (!koalSessionLockIfAlive(session)) return;
  // The reliability is read afresh at each tick, so a change made by koalUpdateSendReliability
  // reaches the sample queue with the next sample.
  if (session->sampleTimer.id == timer)
    rxcOutboundTick(session->rxc, session->reliability, koalNow());
  koalSessionRelease(session);
}

// Every timer that this code starts on the session has to be stopped here.
void shutdownOutbound(KoalSession* base) {
  auto* session = static_cast<KoalOutbound*>(base);
  koalTimerStop(session->sampleTimer);
  koalTimerStop(session->nullTimer);
  koalTimerStop(session->retransTimer);
  koalTimerStop(session->unbufferTimer);
}

// The ring was created by hand after construction, so it is taken down by hand before the delete,
// which needs the derived type.
void freeOutbound(KoalSession* base) {
  auto* session = static_cast<KoalOutbound*>(base);
  session->ring.destroy();
  delete session;
}

// A new session for the entry (daemon lock held); none when memory fails.
KoalOutbound* createOutbound(KoalPortEntry* entry) {
  auto* session = new (std::nothrow) KoalOutbound;
  if (session == nullptr) return nullptr;
  // Done before koalSessionInit, so that a failure can be undone with a plain delete.
  if (!session->ring.create(32)) {
    delete session;
    return nullptr;
  }
  koalSessionInit(session, KoalSessionType::kOutboundBroadcast, entry->network, entry->port,
                  entry->ownAddress);
  session->shutdownAction = shutdownOutbound;
  session->freeAction = freeOutbound;
  const DaemonOptions& given = options();
  bool reusePort = given.reusePortNumber != 0;
  uint32_t value =
      reusePort ? static_cast<uint32_t>(_vexa_Rand()) : static_cast<uint32_t>(koalNow());
  // A successor must not carry its predecessor's incarnation, or receivers could not tell the two
  // streams apart. The clock counts seconds, so a session replaced within the same second would
  // read the same value; the increment separates them.
  if (value == entry->lastIncarnation) ++value;
  entry->lastIncarnation = value;
  session->incarnation =
      koalBroadcastIncarnationWord(value, reusePort, ntohs(given.reusePortNumber));
  uint32_t start = startSequence();
  // Nothing has been sent yet: the first packet will be start + 1, and with oldestRetained at that
  // same number the window is empty.
  session->lastSequence = session->highestSent = start;
  session->oldestRetained = start + 1;
  // An empty request range, with the low end above the high end. The first request to arrive
  // replaces both ends.
  session->requestLow = start + 1;
  session->requestHigh = start - 1;
  session->destination = entry->hasGroups ? entry->destination : 0;
  session->peer.sin_family = AF_INET;
  session->peer.sin_port = entry->port;
  session->peer.sin_addr.s_addr =
      entry->hasGroups ? entry->destination : entry->network->firstAddress();
  session->cachedClock = koalNow();
  // Without a service the reliability keeps its initial value. The service's lock is held just
  // long enough to copy the number.
  if (DaemonService* service = session->service) {
    serviceLock(service);
    session->reliability = service->reliability;
    serviceUnlock(service);
  }
  // This only warns; the value is used as given.
  if (session->reliability > 0 && session->reliability < 1)
    _vexa_derror("broadcast reliability interval below %g secs is meaningless.", 1.0);
  // A timer that cannot be started does not stop the session from being made. Old packets are then
  // dropped only by koalCheckRetention after a broadcast.
  if (vexaStatus status =
          koalTimerStart(session->unbufferTimer, session, kUnbufferInterval, onUnbufferTimer);
      status != VEXA_SUCCESS && !daemonShuttingDown())
    _vexa_derror("unable to set otbc_unbuffer_timer: %s.", vexaStatus_GetText(status));
  // Decided once, when the session is made: a later change of the reliability does not switch loss
  // control on or off for it.
  if (rxcSettings().on() && session->reliability != 0) {
    session->rxcActive = true;
    // The first samples mark the session's start: a rate over them is
    // a rate since then.
    session->rxc.samples.resize(rxcSampleCount(session->reliability), {0, 0, koalNow()});
    if (vexaStatus status =
            koalTimerStart(session->sampleTimer, session, kRxcSampleInterval, onSampleTimer);
        status != VEXA_SUCCESS)
      _vexa_derror("unable to set rxc_sample_timer: %s.", vexaStatus_GetText(status));
  }
  // Set last, so the entry never refers to a half-built session.
  entry->session = session;
  return session;
}

// The entry's session, locked and retained (daemon lock held): 0, 4 when
// it is dead, 19 when it cannot be made; none and 0 while shutting down.
vexaStatus lockEntrySession(KoalPortEntry* entry, KoalOutbound** out) {
  *out = nullptr;
  // During shutdown no session is made and the status is still success, so callers must test `out`
  // and not the status before using it.
  if (entry->session == nullptr) {
    if (daemonShuttingDown()) return VEXA_SUCCESS;
    if (createOutbound(entry) == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  auto* session = static_cast<KoalOutbound*>(entry->session);
  if (!koalSessionLockIfAlive(session)) return kKoalSendFailed;
  *out = session;
  return VEXA_SUCCESS;
}

// Looking the entry up by its own key and comparing pointers also tells when another entry has
// taken its place under the same key.
bool entryRegistered(KoalPortEntry* entry) {
  KoalPortEntry* found = nullptr;
  return koalSessionTable(entry->port, entry->destination, static_cast<uint32_t>(entry->type),
                          &found) == VEXA_SUCCESS &&
         found == entry;
}

// Appends one message to the entry's pending bytes (daemon lock held).
vexaStatus appendToPack(KoalPortEntry* entry, vexaBuffer* buffer, uint32_t offset, uint32_t length,
                        bool broadcast, uint32_t destination, uint16_t destinationPort) {
  // The first message is not copied: the entry keeps a reference to the message's own buffer and
  // the range within it. While packPrivate is false that buffer belongs to others too and must not
  // be written.
  if (entry->packLength == 0) {
    _vexaBuffer_Retain(buffer);
    entry->packBuffer = buffer;
    entry->packOffset = offset;
    entry->packLength = length;
    entry->packPrivate = false;
    entry->packBroadcast = broadcast;
    entry->packDestination = destination;
    entry->packDestinationPort = destinationPort;
    return VEXA_SUCCESS;
  }
  if (!entry->packPrivate) {
    // A message that directly follows in the same buffer just lengthens the range: a pack at
    // offset 100 with length 40 takes in a message at offset 140 without a copy.
    if (entry->packBuffer == buffer && entry->packOffset + entry->packLength == offset) {
      entry->packLength += length;
      return VEXA_SUCCESS;
    }
    // The first message from elsewhere forces a private copy, into which this and later ones are
    // appended. If no buffer can be had, the pending pack is left unchanged.
    vexaBuffer* copy = _vexaBuffer_CreateFromPool(koalPacketPool(), kKoalMaxDatagram);
    if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    std::memcpy(copy->data, entry->packBuffer->data + entry->packOffset, entry->packLength);
    _vexaBuffer_Release(entry->packBuffer);
    entry->packBuffer = copy;
    entry->packOffset = 0;
    entry->packPrivate = true;
  }
  // There is no bounds check here. koalPackMessages keeps the rule by flushing before the sum
  // would exceed kKoalMaxFragment.
  std::memcpy(entry->packBuffer->data + entry->packLength, buffer->data + offset, length);
  entry->packLength += length;
  return VEXA_SUCCESS;
}

// Drops the packets whose first send is at least the reliability before the
// clock's last reading.
void trimRetention(KoalOutbound* session, bool keepNewest) {
  if (session->reliability == 0) return;
  // The last reading and not the current time, so callers decide how fresh it is: a send or the
  // unbuffer timer has set it.
  const double now = session->cachedClock;
  bool dropped = false;
  while (KoalShell* head = session->ring.first()) {
    // A stamp of 0 gives no first send to measure age from, so that packet and those behind it
    // stay.
    if (head->stamp == 0 || (keepNewest && session->ring.count() == 1)) break;
    // Packets lie in the ring in sending order, so the first one that is too young ends the loop.
    // With a reliability of 60, a packet stamped 100 goes once the clock reads 160.
    if (now - head->stamp < session->reliability) break;
    session->oldestRetained = head->sequence + 1;
    // Read before dropRetained, which frees the shell that `head` points to.
    session->agedOutBytes += head->fragmentLength();
    dropRetained(session, session->ring.removeFirst());
    dropped = true;
  }
  if (dropped) session->ring.shrink();
}

// Takes the daemon lock, so the caller must not hold the session's lock: elsewhere the daemon lock
// is taken first and the session's second.
void replaceAfterRollover(KoalOutbound* session) {
  DaemonLock hold;
  DaemonService* service = session->service;
  _vexa_derror("Service: %s, Network: %s resetting due to sequence number rollover.",
               log::Escaped(service != nullptr ? service->serviceText.c_str() : "").c_str(),
               log::Escaped(service != nullptr ? service->networkText.c_str() : "").c_str());
  KoalPortEntry* entry = nullptr;
  // Between the caller's look at rolloverPending and this point another thread may have replaced
  // the session. The comparison makes sure that a successor is not shut down.
  if (koalSessionTable(session->port, session->destination, 0, &entry) != VEXA_SUCCESS ||
      entry->session != session)
    return;
  // With the slot empty, the next broadcast makes a new session, with a new incarnation and
  // numbers from the start again.
  entry->session = nullptr;
  koalSessionShutdown(session);
  koalPointShutdownOutbound(session->port, session->ownAddress);
}

// Error 13 or 14 for a request no session answers (no lock held).
void requestMismatch(uint16_t port, uint32_t destination) {
  koalReportMismatch(port, destination, KoalErrorCode::kRequestGroupMissing,
                     KoalErrorCode::kRequestGroupUnexpected);
}

}  // namespace

bool koalPortMapped(uint16_t port) { return managerServices().isPortMapped(port) != 0; }

// The caller holds the session's lock. Each fragment gets a shell and a number of its own, and all
// of them refer to the one buffer. A failure part way leaves the earlier fragments sent.
vexaStatus koalSendData(KoalOutbound* session, vexaBuffer* buffer, uint32_t offset,
                        uint32_t length) {
  uint64_t fragments = koalFragmentCount(length);
  // A message that does not fit is not sent, yet the caller gets success and goes on with its
  // other messages.
  if (!koalMessageFits(session, fragments)) return VEXA_SUCCESS;
  for (uint64_t i = 0; i < fragments; ++i) {
    KoalShell* shell = koalShellGet();
    if (shell == nullptr) {
      _vexa_derror("out of memory creating packet shell.");
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    uint32_t start = static_cast<uint32_t>(i * kKoalMaxFragment);
    uint32_t size = std::min<uint32_t>(kKoalMaxFragment, length - start);
    uint32_t number = session->lastSequence + 1;
    fillHeader(session, KoalPacketType::kData, number, shell->header);
    shell->header.window = 0;
    shell->header.totalLength = length;
    shell->header.fragmentLength = static_cast<uint16_t>(size);
    // A message in one piece has fragment number 0; pieces of a longer one count from 1, so three
    // fragments carry 1, 2 and 3.
    shell->header.fragmentNumber = static_cast<uint16_t>(fragments == 1 ? 0 : i + 1);
    shell->hasPacket = true;
    shell->sequence = number;
    shell->total = length;
    shell->fragments = static_cast<uint32_t>(fragments);
    // One reference per shell: a resend may read the payload long after the caller has let go of
    // the buffer.
    _vexaBuffer_Retain(buffer);
    shell->buffer = buffer;
    shell->offset = offset + start;
    bool retained = session->reliability != 0;
    // Appended before lastSequence moves, so a failure uses up no number and leaves no gap that
    // receivers would ask about.
    if (retained && !session->ring.append(shell)) {
      _vexa_derror("out of memory queueing koal message.");
      koalShellFree(shell);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    uint32_t previous = session->lastSequence;
    session->lastSequence = number;
    session->bytesMade += size;
    session->ticksSinceData = 0;
    session->keepAliveInterval = kKoalKeepAliveStart;
    // The second test catches the wrap to 0. The session is only marked here and goes on sending;
    // koalCheckRetention replaces it afterwards, once its lock can be released.
    if (number > kKoalRolloverSequence || number < previous) session->rolloverPending = true;
    if (retained) {
      // A timer still in its first stage needs no restart, as the tick count was set back above.
      // This spares a restart for each packet of a steady stream.
      if (!session->nullTimer.running() || session->keepAlivesSinceData > 0) {
        vexaStatus status =
            koalTimerStart(session->nullTimer, session, kKoalKeepAliveStart, onNullTimer);
        if (status != VEXA_SUCCESS && !daemonShuttingDown())
          _vexa_derror("unable to set null_bc_timer: %s.", vexaStatus_GetText(status));
      }
      session->keepAlivesSinceData = 0;
    }
    firstSend(session, shell);
    if (!retained) {
      // Nothing is held without a reliability, so the window moves past the packet at once and
      // requests for it are answered as for one that has expired.
      session->oldestRetained = number + 1;
      koalShellFree(shell);
    }
  }
  return VEXA_SUCCESS;
}

vexaStatus koalFlushPacket(KoalPortEntry* entry) {
  // The pending pack is taken out of the entry before the daemon lock is given up below, so
  // another thread that packs meanwhile starts an empty one.
  vexaBuffer* buffer = std::exchange(entry->packBuffer, nullptr);
  uint32_t offset = entry->packOffset;
  uint32_t length = std::exchange(entry->packLength, 0);
  bool broadcast = entry->packBroadcast;
  uint32_t destination = entry->packDestination;
  uint16_t destinationPort = entry->packDestinationPort;
  if (buffer == nullptr || length == 0) {
    if (buffer != nullptr) _vexaBuffer_Release(buffer);
    return VEXA_SUCCESS;
  }
  vexaStatus status = VEXA_SUCCESS;
  if (broadcast) {
    KoalOutbound* session = nullptr;
    status = lockEntrySession(entry, &session);
    if (session != nullptr) {
      // The session stays locked and retained while the daemon lock is open, so sending does not
      // hold up the rest of the daemon. It is released before the daemon lock is taken back, which
      // keeps the order of daemon lock first, session lock second.
      __vexaMutex_Unlock(daemonLock());
      status = koalSendData(session, buffer, offset, length);
      koalSessionRelease(session);
      __vexaMutex_Lock(daemonLock());
    }
  } else {
    status = koalSendPtpData(entry, buffer, offset, length, destination, destinationPort);
  }
  // Drops the reference that appendToPack took, or frees the private copy.
  _vexaBuffer_Release(buffer);
  // The entry may have been removed while the lock was open, so after any result but success the
  // caller must not touch it again.
  if (status != VEXA_SUCCESS || daemonShuttingDown() || !entryRegistered(entry))
    return kKoalSendFailed;
  return VEXA_SUCCESS;
}

namespace {

// "-debug" bit 60: every message offered to the packing, with its kind,
// source and destination.
void tracePacking(bool broadcast, uint32_t ownAddress, vexaMsg message) {
  const vexa::msg::RoutingFields& routing = routingOf(message);
  const char* text = nullptr;
  // A message that cannot be turned into text is still traced, with an empty text.
  if (vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS || text == nullptr) text = "";
  _vexa_derror("(%s) from= %x:%hu, to= %x:%hu -> %s", broadcast ? "mc" : "uc", ntohl(ownAddress),
               ntohs(routing.inboxPort), ntohl(routing.destinationAddress),
               ntohs(routing.destinationPort), log::Escaped(text).c_str());
}

}  // namespace

vexaStatus koalPackMessages(DaemonNetwork* network, uint32_t ownAddress, bool broadcast,
                            vexaDpa* messages) {
  KoalPortEntry* entry = nullptr;
  vexaStatus status = VEXA_SUCCESS;
  const bool reusePort = options().reusePortNumber != 0;
  for (int32_t i = 0; i < messages->count && status == VEXA_SUCCESS; ++i) {
    auto message = static_cast<vexaMsg>(messages->items[i]);
    if (options().debug & kDebugKoalPacking) tracePacking(broadcast, ownAddress, message);
    const vexa::msg::RoutingFields& routing = routingOf(message);
    if (routing.localOnly) continue;
    // Messages to this daemon itself stay off the network. When a port is reused, the address
    // alone does not identify a daemon, so the destination port must match as well.
    if (routing.destinationAddress == ownAddress &&
        (!reusePort || routing.destinationPort == options().reusePortNumber ||
         routing.destinationPort == network->port))
      continue;
    const unsigned char* bytes = nullptr;
    uint32_t size = 0;
    if (!vexa::msg::wireBytes(message, bytes, size) || size == 0) continue;
    vexaBuffer* buffer = message->buffer;
    // The wire bytes lie inside the message's own buffer; an offset into it lets the pack hold a
    // reference instead of a copy.
    auto offset = static_cast<uint32_t>(bytes - buffer->data);
    // The first message that really has to go out picks the entry for the whole vector and takes
    // the daemon lock, which is then held to the end except while koalFlushPacket sends. If every
    // message is skipped, neither happens.
    if (entry == nullptr) {
      __vexaMutex_Lock(daemonLock());
      KoalSessionType type =
          broadcast ? KoalSessionType::kOutboundBroadcast : KoalSessionType::kOutboundPoint;
      status = koalFindOrCreateEntry(network, network->port, routing.destinationAddress, ownAddress,
                                     type, &entry);
      if (status != VEXA_SUCCESS) {
        __vexaMutex_Unlock(daemonLock());
        return status;
      }
    }
    // Flushes when the message would make the pack too long or goes elsewhere. A single message
    // above kKoalMaxFragment still enters an empty pack, and koalSendData cuts it up.
    if (entry->packLength > 0 && (entry->packLength + size > kKoalMaxFragment ||
                                  entry->packDestination != routing.destinationAddress ||
                                  entry->packDestinationPort != routing.destinationPort)) {
      if (koalFlushPacket(entry) != VEXA_SUCCESS) {
        status = kKoalSendFailed;
        break;
      }
    }
    status = appendToPack(entry, buffer, offset, size, broadcast, routing.destinationAddress,
                          routing.destinationPort);
  }
  if (entry != nullptr) {
    // Sends what the loop left pending. After a failure this is skipped, because the entry may be
    // gone.
    if (status == VEXA_SUCCESS && koalFlushPacket(entry) != VEXA_SUCCESS) status = kKoalSendFailed;
    __vexaMutex_Unlock(daemonLock());
  }
  return status;
}

vexaStatus koalSendBroadcast(DaemonNetwork* network, vexaDpa* messages) {
  if (network == nullptr || messages == nullptr || messages->count == 0) return VEXA_SUCCESS;
  uint32_t destination = network->firstAddress();
  for (int32_t i = 0; i < messages->count; ++i)
    routingOf(static_cast<vexaMsg>(messages->items[i])).destinationAddress = destination;
  vexaStatus status;
  {
    // The vector's packets leave together, a few system calls for all.
    KoalSendBatch batch;
    status = koalPackMessages(network, network->interfaceAddress, true, messages);
  }
  // Comes after the block above so that the batch has ended first. Sessions without a multicast
  // group are registered under destination 0, hence the choice of key.
  koalCheckRetention(network->port, koalIsMulticast(destination) ? destination : 0);
  return status;
}

void koalCheckRetention(uint16_t port, uint32_t destination) {
  KoalOutbound* session = nullptr;
  {
    DaemonLock hold;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(port, destination, 0, &entry) != VEXA_SUCCESS || entry->session == nullptr)
      return;
    session = static_cast<KoalOutbound*>(entry->session);
    // The session's lock is taken while the daemon lock still protects the entry, and outlives it.
    if (!koalSessionLockIfAlive(session)) return;
  }
  trimRetention(session);
  bool rollover = session->rolloverPending;
  // The extra reference keeps the session's memory valid after its lock is released, which has to
  // happen before replaceAfterRollover can take the daemon lock.
  koalSessionRetain(session);
  koalSessionRelease(session);
  if (rollover) replaceAfterRollover(session);
  koalSessionPlainRelease(session);
}

void koalOnRetransRequest(const KoalReceivedPacket& packet) {
  KoalPacketHeader header;
  std::span<const unsigned char> bytes(packet.buffer->data, packet.length);
  if (!decodeKoalHeader(bytes, header)) return;
  uint32_t destination = packet.destinationId;
  KoalOutbound* session = nullptr;
  {
    DaemonLock hold;
    if (daemonShuttingDown()) return;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(packet.servicePort, destination, 0, &entry) == VEXA_SUCCESS &&
        entry->session != nullptr) {
      session = static_cast<KoalOutbound*>(entry->session);
      if (!koalSessionLockIfAlive(session)) return;
    }
  }
  // Reported only now, after the daemon lock is gone.
  if (session == nullptr) {
    requestMismatch(packet.servicePort, destination);
    return;
  }
  uint32_t count = 0;
  // In a request the sequence field holds the length of the number list in bytes: 16 means four
  // numbers. A length that is too large, not a multiple of 4 or longer than the packet leaves the
  // count at 0, and nothing is answered.
  if (header.sequence <= kKoalMaxRequestBytes && header.sequence % 4 == 0 &&
      kKoalHeaderSize + header.sequence <= packet.length)
    count = header.sequence / 4;
  const unsigned char* list = packet.buffer->data + kKoalHeaderSize;
  bool probe = header.window == kKoalRequestWindow;
  // Without a running timer there is no earlier range to widen, so it starts at the first number
  // asked for.
  if (!session->retransTimer.running() && count > 0)
    session->requestLow = session->requestHigh = loadU32BE(list);
  bool nullSent = false;
  uint32_t requester = header.sourceId;
  uint16_t requesterPort = packet.senderPort;
  const RxcSettings settings = rxcSettings();
  // No record, because loss control is off or memory failed, means that the requester is served
  // without suppression.
  RxcRequester* control =
      session->rxcActive
          ? rxcRequester(session->rxc, requester, header.incarnation, session->reliability)
          : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t number = loadU32BE(list + 4 * i);
    KoalShell* shell = session->ring.find(number);
    if (shell != nullptr && shell->hasPacket) {
      // The first request for a held packet starts the hold-off ticks. The timer then runs until
      // the session shuts down.
      if (!session->retransTimer.running()) {
        vexaStatus status =
            koalTimerStart(session->retransTimer, session, kKoalHoldOffTick, onRetransTimer);
        if (status != VEXA_SUCCESS)
          _vexa_derror("unable to set otbc_retrans_timer: %s.", vexaStatus_GetText(status));
      }
      if (static_cast<int32_t>(number - session->requestLow) < 0) session->requestLow = number;
      if (static_cast<int32_t>(number - session->requestHigh) > 0) session->requestHigh = number;
      // Asked before the hold-off is looked at, so a suppressed request neither resends the packet
      // nor marks it for a resend later.
      if (control != nullptr &&
          rxcSuppress(settings, session->rxc, *control, number, session->reliability)) {
        koalCountError(session, KoalErrorCode::kRetransmissionSuppressed, requester, requesterPort,
                       1);
        continue;
      }
      if (shell->flags & kShellHoldOff) {
        if (holdOffLeft(session, shell) < kAskAgainBelow) shell->flags |= kShellAskedAgain;
      } else {
        resend(session, shell, requester, requesterPort);
      }
      continue;
    }
    // A probe gets one keep-alive however many of its numbers are not held; any other request gets
    // a reject for each of them.
    if (probe) {
      if (!nullSent) sendNull(session);
      nullSent = true;
    } else {
      sendReject(session, number);
    }
    koalCountError(session, KoalErrorCode::kOutboundTimedOut, requester, requesterPort, 1);
  }
  koalSessionRelease(session);
}

void koalUpdateSendReliability(uint16_t port, double reliability) {
  // Sessions are collected under the daemon lock but changed after it is released, so the daemon
  // does not wait while a session is busy sending.
  std::vector<KoalOutbound*> sessions;
  {
    DaemonLock hold;
    for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
      // Both keys are tried because an entry may be registered under its group address or under 0.
      for (uint32_t destination : {network->firstAddress(), 0u}) {
        KoalPortEntry* entry = nullptr;
        if (koalSessionTable(port, destination, 0, &entry) != VEXA_SUCCESS ||
            entry->session == nullptr)
          continue;
        auto* session = static_cast<KoalOutbound*>(entry->session);
        // Several networks can lead to the same session, above all under key 0. It is taken once,
        // so that references and releases balance.
        if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) continue;
        koalSessionRetain(session);
        sessions.push_back(session);
      }
      networkRelease(network);
    }
  }
  for (KoalOutbound* session : sessions) {
    if (koalSessionLockIfAlive(session)) {
      session->reliability = reliability;
      koalSessionRelease(session);
    }
    // Released for a dead session too, since each one in the list was retained.
    koalSessionPlainRelease(session);
  }
}

// Sessions are locked one after another, so the totals are not a picture of a single moment. Dead
// sessions are left out.
KoalRetention koalOutboundRetention() {
  KoalRetention total;
  DaemonLock hold;
  koalForEachEntry(KoalSessionType::kOutboundBroadcast, [&](KoalPortEntry* entry) {
    auto* session = static_cast<KoalOutbound*>(entry->session);
    if (session == nullptr || !koalSessionLockIfAlive(session)) return;
    total.packets += session->ring.count();
    total.bytes += session->ring.bytes();
    koalSessionRelease(session);
  });
  return total;
}

KoalHoldOff koalOutboundHoldOff(uint16_t port, uint32_t destination) {
  KoalHoldOff counts;
  DaemonLock hold;
  KoalPortEntry* entry = nullptr;
  if (koalSessionTable(port, destination, 0, &entry) != VEXA_SUCCESS || entry->session == nullptr)
    return counts;
  auto* session = static_cast<KoalOutbound*>(entry->session);
  if (!koalSessionLockIfAlive(session)) return counts;
  // `packets` is how many are in hold-off now, while `visits` is a running total since the session
  // began.
  for (KoalShell* shell = session->holdOffFirst; shell != nullptr; shell = shell->holdOffNext)
    ++counts.packets;
  counts.visits = session->holdOffVisits;
  koalSessionRelease(session);
  return counts;
}

// A session that does not exist or is dead counts as empty.
bool koalOutboundWindowEmpty(uint16_t port, uint32_t destination) {
  DaemonLock hold;
  KoalPortEntry* entry = nullptr;
  if (koalSessionTable(port, destination, 0, &entry) != VEXA_SUCCESS || entry->session == nullptr)
    return true;
  auto* session = static_cast<KoalOutbound*>(entry->session);
  if (!koalSessionLockIfAlive(session)) return true;
  bool empty = session->ring.empty();
  koalSessionRelease(session);
  return empty;
}

}  // namespace vexa::qvd
