// Inbound broadcast sessions: host records with restart detection, the
// registration of sequence numbers (gaps, skips and holes), the request
// round, the monitor with its back-off and the give-up, rejects, in-order
// delivery and the reassembly of fragmented messages.
#include "koal_inbound.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "host_periods.h"
#include "koal_io.h"
#include "koal_outbound.h"
#include "options.h"
#include "service_statistics.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kHostRingCapacity = 4;
// Seconds between monitor checks once repairs have begun to come in. noteFilled arms the monitor
// with it, so a stalled repair is asked for again after about a tenth of a second and not after
// the long watch of requestRound.
constexpr double kMonitorAfterArrival = 0.1;
constexpr double kDelayRedraw = 60.0;
constexpr double kShortestDelay = 0.001;
// A message of more fragments than this makes reassemble shrink the ring right away; after a
// smaller one the shrink at the end of deliver has to do.
constexpr uint32_t kShrinkAfterFragments = 31;
constexpr uint32_t kMaxGap = 65536;  // holes one registration may make
// A first packet at most this far into its sender's session takes the
// session from its start.
constexpr uint32_t kYoungStreamPackets = kKoalMaxRequestNumbers;
constexpr uint32_t kRequestPacketBytes = kKoalHeaderSize + kKoalMaxRequestBytes;

// The closure is a KoalRecord pointer, so it is turned back into that type before the downcast.
// Casting straight from void* to KoalHost* would give a wrong address if the base did not sit at
// the start of the object.
KoalHost* hostOf(void* closure) {
  return static_cast<KoalHost*>(static_cast<KoalRecord*>(closure));
}

// The address fills the upper 32 bits and the reuse port the lowest 16, so daemons on one address
// with different reuse ports get separate records. Address 0x0A000001 with port 0x1D4C gives
// 0x0A00000100001D4C.
uint64_t hostKey(uint32_t address, uint16_t reusePort) {
  return uint64_t{address} << 32 | reusePort;
}

// Declared ahead because the start functions below pass these callbacks, and because startRepair
// and giveUp call each other.
void onRequestTimer(vexaEvent, vexaMsg, void*);
void onMonitorTimer(vexaEvent, vexaMsg, void*);
void onLostTimer(vexaEvent, vexaMsg, void*);
void giveUp(KoalHost* host);

// A running timer means that a repair is under way. registerSequence then lets new holes wait for
// a later round and leaves cursor and roundEnd alone.
bool anyTimer(const KoalHost* host) {
  return host->requestTimer.running() || host->monitorTimer.running() || host->lostTimer.running();
}

void stopTimers(KoalHost* host) {
  koalTimerStop(host->requestTimer);
  koalTimerStop(host->monitorTimer);
  koalTimerStop(host->lostTimer);
}

// Draws a delay of 0 to delayBoundMs - 1 milliseconds and keeps it for kDelayRedraw seconds, so
// receivers that missed the same packet tend not to ask at the same instant. A bound of 50 gives 0
// to 49 ms, and a drawn 0 becomes 1 ms. The cast to unsigned keeps the remainder from being
// negative, and the bound must not be 0.
double requestDelay(KoalInbound* session) {
  double now = koalNow();
  if (session->delayDrawn == 0 || now - session->delayDrawn >= kDelayRedraw) {
    session->delayDrawn = now;
    session->requestDelay =
        static_cast<double>(static_cast<uint32_t>(_vexa_Rand()) % session->delayBoundMs) / 1000.0;
  }
  return std::max(session->requestDelay, kShortestDelay);
}

// Arms the wait that ends in requestRound. On false no request will follow, so the callers go on
// to giveUp; otherwise the holes would hold back delivery until the lost timer.
bool startRequestTimer(KoalHost* host) {
  vexaStatus status =
      koalTimerStart(host->requestTimer, host, requestDelay(host->session), onRequestTimer);
  if (status != VEXA_SUCCESS)
    _vexa_derror("unable to set inbc_retransTimer: %s.", vexaStatus_GetText(status));
  return status == VEXA_SUCCESS;
}

// Limits how long a hole may hold back delivery: the reliability time of the session, or one
// second when that is not positive. When it runs out, giveUp marks the holes of the round as lost.
bool startLostTimer(KoalHost* host) {
  double reliability = host->session->reliability > 0 ? host->session->reliability : 1;
  vexaStatus status = koalTimerStart(host->lostTimer, host, reliability, onLostTimer);
  if (status != VEXA_SUCCESS)
    _vexa_derror("unable to set inbc_retransLostTimer: %s.", vexaStatus_GetText(status));
  return status == VEXA_SUCCESS;
}

// onMonitorTimer does not arm the timer again after a tick that saw an arrival, so the watch
// relies on the timer repeating until it is stopped.
bool startMonitor(KoalHost* host, double interval) {
  vexaStatus status = koalTimerStart(host->monitorTimer, host, interval, onMonitorTimer);
  if (status != VEXA_SUCCESS)
    _vexa_derror("unable to set inbc_retransMonitorTimer: %s.", vexaStatus_GetText(status));
  return status == VEXA_SUCCESS;
}

// Lost and request timers for a repair; when they cannot be armed the
// holes are given up at once.
void startRepair(KoalHost* host) {
  // If the second timer fails the first is already running; giveUp stops both before it marks the
  // holes. The mutual call ends, because a second giveUp in a row covers the remaining holes up to
  // the last one.
  if (!startLostTimer(host) || !startRequestTimer(host)) giveUp(host);
}

// A shell stands for a number the sender is known to have used. It is a hole while its packet has
// neither come nor been given up; a lost shell stays in the ring so that deliver can step over it
// in order.
bool isHole(const KoalShell* shell) {
  return !shell->hasPacket && (shell->flags & kShellLost) == 0;
}

// The first hole after `from` up to the target, else target + 1.
uint32_t nextHole(const KoalHost* host, uint32_t from) {
  // The 64-bit counter keeps the loop from wrapping when the target is at the top of the 32-bit
  // range. From 5 with target 9, a packet in 6 and a hole at 7, the result is 7; with packets in 6
  // to 9 it is 10, which callers read as past the round.
  for (uint64_t s = uint64_t{from} + 1; s <= host->target; ++s) {
    const KoalShell* shell = host->ring.find(static_cast<uint32_t>(s));
    if (shell == nullptr) break;
    if (isHole(shell)) return static_cast<uint32_t>(s);
  }
  return host->target + 1;
}

// Stops at the first shell above `last`, which is right because the ring holds its shells in
// ascending order.
bool holesUpTo(const KoalHost* host, uint32_t last) {
  for (uint32_t i = 0; i < host->ring.count(); ++i) {
    const KoalShell* shell = host->ring.at(i);
    if (shell->sequence > last) break;
    if (isHole(shell)) return true;
  }
  return false;
}

// Installed by newHost as the destroy action of the record. The session pointer is read before the
// delete, and the session reference goes last because the host was what held it.
void freeHost(KoalRecord* record) {
  KoalHost* host = hostOf(record);
  host->ring.destroy();
  KoalInbound* session = host->session;
  delete host;
  if (session != nullptr) koalSessionPlainRelease(session);
}

// Clearing `alive` first makes a timer callback that is still waiting for the session lock do
// nothing, even if the record outlives this call through another reference.
void shutdownHost(KoalHost* host) {
  host->alive = false;
  stopTimers(host);
  koalRecordRelease(host);  // the creation reference
}

// A restart notice for the network's inbound processing: a message with
// "hostaddr" that becomes the DAEMON.RESTARTED advisory.
void queueRestartNotice(KoalInbound* session, uint32_t address) {
  vexaMsg notice = nullptr;
  const void* bytes = nullptr;
  uint32_t size = 0;
  vexaBuffer* buffer = nullptr;
  if (vexaMsg_Create(&notice) == VEXA_SUCCESS &&
      vexaMsg_AddIPAddr32Ex(notice, "hostaddr", address, 0) == VEXA_SUCCESS &&
      vexaMsg_GetAsBytes(notice, &bytes) == VEXA_SUCCESS &&
      vexaMsg_GetByteSize(notice, &size) == VEXA_SUCCESS)
    buffer = _vexaBuffer_Create(size);
  // The buffer is still null if any step above failed, so this one check covers them all. The
  // message bytes are copied here because the notice is destroyed below.
  if (buffer != nullptr) {
    std::memcpy(buffer->data, bytes, size);
    koalIo().deliver(session->network, buffer, session->port, address, session->group, size, 0,
                     true, true, session->port);
  } else {
    _vexa_derror("out of memory generating restarted advisory");
  }
  if (notice != nullptr) vexaMsg_Destroy(notice);
}

// The list of its session that holds the host.
std::list<KoalHost*>& listOf(KoalHost* host) {
  // `known` decides which list heardAt belongs to, so the flag and the move between the lists must
  // change together under the session lock. Otherwise erase and splice would use an iterator of
  // the other list.
  return host->known ? host->session->knownHeard : host->session->heard;
}

// Forgets a host record (session locked): what it still waited for is
// counted as lost.
void retireHost(KoalHost* host) {
  KoalInbound* session = host->session;
  // The count also takes in packets that had arrived but were stuck behind a hole, since these go
  // away with the record undelivered.
  if (uint32_t lost = koalUndeliveredNumbers(host); lost > 0)
    koalCountError(session, koalSkipCode(host), host->address, session->port, lost);
  session->hosts.erase(host->key);
  listOf(host).erase(host->heardAt);
  // Comes last because dropping the creation reference may free the host, whose key and heardAt
  // are read above.
  shutdownHost(host);
}

// Forgets the hosts not heard for the silence period before `now`
// (session locked).
void dropSilentHosts(KoalInbound* session, double now) {
  // A host that is heard from moves to the front, so the silent ones gather at the back and the
  // loop can stop at the first recent one. retireHost takes the host out of its list, which is
  // what makes the loop advance.
  const double limit = now - koalSourceSilence();
  for (std::list<KoalHost*>* list : {&session->heard, &session->knownHeard})
    while (!list->empty() && list->back()->lastHeard <= limit) retireHost(list->back());
}

void touch(KoalHost* host, double now) {
  std::list<KoalHost*>& list = listOf(host);
  host->lastHeard = now;
  // splice moves the node without allocating, so it cannot fail for lack of memory and heardAt
  // stays valid.
  list.splice(list.begin(), list, host->heardAt);
}

// A message of the host was delivered at `now` (read here when not yet
// known; session locked): once its first and a later one lie the
// known-good period apart, the host is known good, when the session has
// room for one more. A host known good stays so, and its deliveries read
// no clock.
void noteDelivered(KoalHost* host, std::optional<double>& when) {
  if (host->known) return;
  // The time is written back into the caller's optional, so a run of several messages reads the
  // clock once at most.
  if (!when) when = koalNow();
  const double now = *when;
  if (!host->deliveredAny) {
    host->deliveredAny = true;
    host->firstDelivered = now;
    return;
  }
  KoalInbound* session = host->session;
  if (host->known || now - host->firstDelivered < koalKnownAfter() ||
      session->knownHeard.size() >= kKoalMaxKnownSources)
    return;
  // The iterator still belongs to `heard` at this point. `known` is set right after the move so
  // that listOf names the new list from then on.
  session->knownHeard.splice(session->knownHeard.begin(), session->heard, host->heardAt);
  host->known = true;
  // Release order lets a thread that reads true with acquire order also see what was written
  // before this store.
  if (session->pointToPoint) session->pointKnown.store(true, std::memory_order_release);
}

// Makes a record that is in both the map and the front of `heard`, or returns null with neither
// changed by the new host. An older record may still have been retired to make room. The caller
// holds the session lock.
KoalHost* newHost(KoalInbound* session, uint64_t key, uint32_t address, uint16_t reusePort,
                  uint32_t incarnation) {
  // Only a record not known good makes room.
  if (session->heard.size() >= kKoalMaxSources) retireHost(session->heard.back());
  auto* host = new (std::nothrow) KoalHost;
  if (host == nullptr) {
    _vexa_derror("out of memory allocating host.");
    return nullptr;
  }
  if (!host->ring.create(kHostRingCapacity)) {
    _vexa_derror("out of memory allocating for host.");
    delete host;
    return nullptr;
  }
  // From here on the failure paths use koalRecordRelease, which cleans up through freeHost and so
  // also returns the session reference taken below. Before this point a plain delete is right, as
  // no session reference is held yet.
  host->destroy = freeHost;
  host->session = session;
  koalSessionRetain(session);
  host->address = address;
  host->reusePort = reusePort;
  host->incarnation = incarnation;
  host->key = key;
  host->lastHeard = koalNow();
  try {
    session->heard.push_front(host);
    host->heardAt = session->heard.begin();
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory allocating for host.");
    koalRecordRelease(host);
    return nullptr;
  }
  try {
    session->hosts.emplace(key, host);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory allocating for host.");
    // The list entry has to go before the release, or `heard` would keep a pointer to a freed
    // host.
    session->heard.erase(host->heardAt);
    koalRecordRelease(host);
    return nullptr;
  }
  return host;
}

// The record of the packet's sender (session locked); a new incarnation
// word of a known sender is a restart. Only data makes new records.
KoalHost* findHost(KoalInbound* session, const KoalPacketHeader& header,
                   const KoalReceivedPacket& packet, bool create, double now) {
  bool reuses = koalIncarnationReusesPort(header.incarnation);
  uint16_t reusePort = koalIncarnationReusePortNumber(header.incarnation);
  uint64_t key = hostKey(header.sourceId, reusePort);
  // Done before the lookup, so a sender that returns after the silence period gets a fresh record
  // and is not measured against its old numbers. No restart is announced in that case.
  dropSilentHosts(session, now);
  if (auto found = session->hosts.find(key); found != session->hosts.end()) {
    KoalHost* host = found->second;
    // The same incarnation word is enough for an ordinary sender. If the word says that the port
    // is reused, the packet must also come from the port that recordReply stored; a different port
    // counts as a restart.
    if (host->incarnation == header.incarnation &&
        (!reuses || host->replyPort == packet.senderPort)) {
      touch(host, now);
      return host;
    }
    // What the old record still waited for will not come any more.
    retireHost(host);
    session->teardownPending = true;
    session->teardownAddress = header.sourceId;
    session->teardownReusePort = reusePort;
    queueRestartNotice(session, header.sourceId);
  }
  // Keep-alives and rejects pass create as false. When such a packet reveals a restart the old
  // record is gone after it, and the new one waits for the first data packet.
  if (!create) return nullptr;
  return newHost(session, key, header.sourceId, reusePort, header.incarnation);
}

void recordReply(KoalHost* host, const KoalReceivedPacket& packet) {
  host->replyAddress = packet.senderAddress;
  // A sender with a reuse port is answered at the port it sent from, others at the service port.
  // sendRequest copies the value into sin_port without conversion, so both sources have to be in
  // network byte order.
  host->replyPort = host->reusePort != 0 || koalIncarnationReusesPort(host->incarnation)
                        ? packet.senderPort
                        : host->session->port;
}

// Skips everything up to h: error 2 and a repair of what remains.
void skipTo(KoalHost* host, uint32_t h) {
  KoalInbound* session = host->session;
  while (KoalShell* head = host->ring.first()) {
    if (head->sequence > h) break;
    koalShellFree(host->ring.removeFirst());
  }
  // Counts all numbers from the delivered one up to h, including packets that had arrived. With
  // delivered 10 and h 15 that is 5. h must be above delivered or the subtraction wraps; the calls
  // in registerSequence see to that.
  koalCountError(session, KoalErrorCode::kInboundTimedOut, host->address, session->port,
                 h - host->delivered);
  host->delivered = h;
  host->ring.shrink();
  host->arrivalMark = host->watchMark = false;
  host->cursor = h + 1;
  host->attempts = 0;
  stopTimers(host);
  if (holesUpTo(host, host->target)) {
    // holesUpTo found a hole, so the ring is not empty and first is valid. The repair starts at
    // the first hole, and with attempts at 0 requestRound will ask for everything up to the
    // target.
    const KoalShell* first = host->ring.first();
    host->cursor = isHole(first) ? first->sequence : nextHole(host, first->sequence);
    host->roundEnd = host->cursor;
    startRepair(host);
  }
}

// Registers a number a sender announced (data: its own number; keep-alive:
// the sender's highest). False when the packet must be dropped.
bool registerSequence(KoalHost* host, uint32_t sequence, uint16_t window, bool data) {
  KoalInbound* session = host->session;
  uint32_t windowPackets = 0;
  bool known = koalDecodeWindow(window, windowPackets);
  uint32_t senderOldest = 0;
  // The window tells how many packets the sender still holds. Sequence 5000 with a window of 1000
  // makes 4001 the oldest. Sequence 1500 with the same window is below 2000, so the sender is
  // taken to hold its whole session. The 64-bit sum cannot overflow.
  if (known)
    senderOldest = uint64_t{sequence} < uint64_t{windowPackets} + 1000
                       ? kKoalFirstSequence
                       : sequence - windowPackets + 1;
  // A data packet brings its own number with it, so just the ones before it can be missing; a
  // keep-alive brings nothing, so its number counts too. Data 8 gives end 7, keep-alive 8 gives
  // end 8.
  uint32_t end = data ? sequence - 1 : sequence;
  if (end < host->highest) end = host->highest;
  if (host->delivered == 0) {
    // First contact starts with the current packet. A sender that still
    // holds every packet of its session, when this one is among its
    // first, began its stream a moment ago (it came, restarted, or moved
    // here in a managed update): the packets before this one are taken
    // as lost and asked for like any gap, rather than skipped unreported.
    host->delivered = end;
    // Both marks go back to just before the first number, so the code below sees everything from
    // there to end as one gap.
    if (known && senderOldest == kKoalFirstSequence && end >= kKoalFirstSequence &&
        end - kKoalFirstSequence < kYoungStreamPackets)
      host->delivered = host->highest = kKoalFirstSequence - 1;
  }
  // The usual way out for a stream without loss: with delivered and highest at 7, data 8 gives end
  // 7, and neither the ring nor the timers are touched.
  if (host->delivered >= end) {
    host->highest = host->delivered;
    return true;
  }
  // Counts from the old highest, so a gap is reported once however many packets arrive while it is
  // open.
  if (host->highest < end)
    koalCountError(session, KoalErrorCode::kRetransmissionExpected, host->address, session->port,
                   end - host->highest);
  // Without a readable window the skip limit of the session bounds the gap. With one, numbers the
  // sender has let go cannot be repaired and are skipped: delivered 3000 and oldest 4001 skips to
  // 4000.
  if (!known) {
    if (uint64_t{host->highest} + session->skipLimit < end) skipTo(host, end);
  } else if (senderOldest > host->delivered + 1) {
    skipTo(host, senderOldest - 1);
  }
  // A window code may announce up to 16 million held packets; one packet
  // must not make that many holes, so a larger gap keeps only its newest
  // part and gives up the rest.
  if (uint32_t base = std::max(host->delivered, host->highest); end - base > kMaxGap)
    skipTo(host, end - kMaxGap);
  if (host->highest >= end) return true;
  uint32_t oldHighest = host->highest;
  host->highest = host->target = end;
  bool started = false;
  // With no repair running, a new one starts at the first new number: highest and delivered at 7
  // and end 10 put the cursor at 8. If one is running, the larger target is enough; noteFilled or
  // giveUp turns to the new holes when the round ends.
  if (!anyTimer(host)) {
    host->cursor = host->roundEnd = std::max(oldHighest, host->delivered) + 1;
    host->attempts = 0;
    started = true;
  }
  // New shells follow the last one in the ring, which keeps the ascending order that holesUpTo and
  // deliver depend on.
  uint32_t from = host->ring.empty() ? std::max(host->delivered + 1, oldHighest)
                                     : host->ring.last()->sequence + 1;
  uint32_t made = 0;
  for (uint32_t s = from; s <= end; ++s) {
    KoalShell* hole = koalShellGet();
    if (hole == nullptr) _vexa_derror("out of memory allocating message shell.");
    if (hole != nullptr) {
      hole->sequence = s;
      if (!host->ring.append(hole)) {
        _vexa_derror("out of memory queueing koal message.");
        koalShellFree(hole);
        hole = nullptr;
      }
    }
    if (hole == nullptr) {
      host->highest = host->target = s - 1;
      if (made == 0 && started) stopTimers(host);
      return false;
    }
    ++made;
  }
  // The holes must be in the ring before the timers start, because startRepair may fall through to
  // giveUp at once, and that can mark just what it finds there.
  if (started && made > 0) startRepair(host);
  return true;
}

// Single packets and reassembled messages both go up through here, restart notices do not, so a
// notice adds nothing to the message count or to the known-good period.
void deliverMessage(KoalHost* host, vexaBuffer* buffer, uint32_t offset, uint32_t length,
                    std::optional<double>& now) {
  KoalInbound* session = host->session;
  ++host->messagesDelivered;
  noteDelivered(host, now);
  koalIo().deliver(session->network, buffer, session->port, host->address, session->group, length,
                   offset, !session->pointToPoint, false, host->replyPort);
}

// A point-to-point shell marked to be acknowledged when it is taken.
void acknowledgeTaken(KoalHost* host, const KoalShell* shell) {
  // Reads the shell, so callers run it before koalShellFree. deliver also calls it for lost
  // shells: a marked number that was given up is acknowledged like one that was delivered.
  if ((shell->flags & kShellAckWhenDelivered) && host->session->onAcknowledge != nullptr)
    host->session->onAcknowledge(host, shell->sequence);
}

// kWaiting leaves the ring as it is and ends the loop in deliver. The other two have removed
// shells from the head, so the loop goes on.
enum class Gathered { kDelivered, kWaiting, kDiscarded };

// Discards the first `count` shells of a broken message (error 0 against
// the sender) and lets delivery go on past them.
void discardFragments(KoalHost* host, uint32_t count) {
  // The caller must know that the ring holds `count` shells, since removeFirst is not checked.
  // However many shells go, it counts as one error for one message.
  for (uint32_t i = 0; i < count; ++i) {
    KoalShell* shell = host->ring.removeFirst();
    host->delivered = shell->sequence;
    koalShellFree(shell);
  }
  ++host->session->reassemblyDiscards;
  koalCountError(host->session, KoalErrorCode::kInboundUnreadable, host->address,
                 host->session->port, 1);
}

// The head holds fragment 1: when every fragment of the message is here,
// the message is copied together and delivered. The total must be one
// that needs fragments and fits the fragment limit, and every fragment
// must have the length its place in the total gives it.
Gathered reassemble(KoalHost* host, std::optional<double>& now) {
  const KoalShell* first = host->ring.first();
  uint64_t total = first->header.totalLength;
  // A total that fits into one packet needs no fragment number, so fragment 1 with such a total is
  // broken, as is one above the message limit.
  if (total <= kKoalMaxFragment || total > kKoalMaxMessageBytes) {
    discardFragments(host, 1);
    return Gathered::kDiscarded;
  }
  auto fragments = static_cast<uint32_t>(koalFragmentCount(total));
  // Nothing is removed until the whole message has been checked, so kWaiting can return at any
  // fragment. A hole found here is later filled, or marked lost, and then the message is
  // discarded.
  for (uint32_t k = 1; k <= fragments; ++k) {
    if (k > host->ring.count()) return Gathered::kWaiting;
    const KoalShell* shell = host->ring.at(k - 1);
    if (isHole(shell)) return Gathered::kWaiting;
    // With F for kKoalMaxFragment, a total of 2F + 10 makes three fragments of F, F and 10 bytes.
    uint64_t expected =
        k < fragments ? kKoalMaxFragment : total - uint64_t{k - 1} * kKoalMaxFragment;
    bool broken = !shell->hasPacket || shell->header.fragmentNumber != k ||
                  shell->header.totalLength != total || shell->header.fragmentLength != expected;
    if (broken) {
      // A lost shell goes with the message, and so does a broken first
      // fragment; a later shell that starts another message stays.
      bool ownShell = k == 1 || !shell->hasPacket || shell->header.fragmentNumber > 1;
      // If the third shell turns out to be fragment 1 of another message or a message of its own,
      // two shells go and it becomes the new head. A lost third shell, or one with a wrong length,
      // goes along with the two.
      discardFragments(host, ownShell ? k : k - 1);
      return Gathered::kDiscarded;
    }
  }
  vexaBuffer* buffer = nullptr;
  uint32_t offset = 0;
  if (koalIo().allocate(static_cast<uint32_t>(total), kKoalAccumulatorSlot, &buffer, &offset) !=
          VEXA_SUCCESS ||
      buffer == nullptr) {
    _vexa_derror("out of memory gathering fragments of multi-packet message.");
    // The fragments cannot stay: the complete message would remain at the head and hold back
    // everything after it.
    discardFragments(host, fragments);
    return Gathered::kDiscarded;
  }
  uint32_t at = offset;
  // The lengths checked above add up to the total, so the copies fill the allocated space exactly
  // and do not run past it.
  for (uint32_t k = 0; k < fragments; ++k) {
    KoalShell* shell = host->ring.removeFirst();
    acknowledgeTaken(host, shell);
    std::memcpy(buffer->data + at, shell->payload(), shell->header.fragmentLength);
    at += shell->header.fragmentLength;
    host->delivered = shell->sequence;
    koalShellFree(shell);
  }
  if (fragments > kShrinkAfterFragments) host->ring.shrink();
  deliverMessage(host, buffer, offset, static_cast<uint32_t>(total), now);
  return Gathered::kDelivered;
}

// Delivers, in order, from the head of the ring, at `now` (the time of the
// packet that arrived; without one the clock is read at the first message
// delivered). Numbers between the delivered one and the head that the ring
// never held are skipped here: they are counted as lost.
void deliver(KoalHost* host, std::optional<double> now = std::nullopt) {
  while (KoalShell* head = host->ring.first()) {
    // With delivered 4 and the head at 8, the three numbers 5 to 7 are counted and delivered
    // becomes 7. While delivered is still 0 there is no number to measure from, so no gap is
    // counted.
    if (host->delivered != 0 && head->sequence > host->delivered + 1) {
      koalCountError(host->session, koalSkipCode(host), host->address, host->session->port,
                     head->sequence - host->delivered - 1);
      host->delivered = head->sequence - 1;
    }
    // Lost shells are passed without an error here, because the places that set the flag have
    // already counted them.
    if (head->flags & kShellLost) {
      acknowledgeTaken(host, head);
      host->delivered = head->sequence;
      koalShellFree(host->ring.removeFirst());
      continue;
    }
    // A hole at the head holds back all later packets until it is filled or given up; this is what
    // keeps delivery in order.
    if (!head->hasPacket) break;
    uint16_t number = head->header.fragmentNumber;
    if (number == 0) {
      KoalShell* shell = host->ring.removeFirst();
      acknowledgeTaken(host, shell);
      host->delivered = shell->sequence;
      // The buffer is taken out of the shell so that its reference goes along with the message and
      // koalShellFree no longer finds it. The shell itself is freed afterwards, as its offset and
      // length are still needed.
      vexaBuffer* buffer = std::exchange(shell->buffer, nullptr);
      deliverMessage(host, buffer, shell->offset, shell->header.fragmentLength, now);
      koalShellFree(shell);
      continue;
    }
    // A later fragment at the head means that the start of its message is gone, so it is dropped
    // by itself and the next shell is tried.
    if (number > 1) {
      discardFragments(host, 1);
      continue;
    }
    if (reassemble(host, now) == Gathered::kWaiting) break;
  }
  host->ring.shrink();
}

void sendRequest(KoalHost* host, unsigned char* packet, uint32_t numbers) {
  KoalInbound* session = host->session;
  KoalPacketHeader header;
  header.sourceId = session->ownAddress;
  header.incarnation = session->incarnation;
  DaemonNetwork* network = session->network;
  uint32_t group = network != nullptr ? network->firstAddress() : 0;
  // The header may name the multicast group, but the datagram goes to the reply address of the
  // host below, so the request reaches this one sender.
  header.destinationId = koalIsMulticast(group) ? group : host->replyAddress;
  header.type = static_cast<uint16_t>(KoalPacketType::kRetransRequest);
  header.window = kKoalRequestWindow;
  // In a request this field holds the size of the number list in bytes, 12 for three numbers.
  // requestRound has already stored the list behind the header.
  header.sequence = numbers * 4;
  encodeKoalHeader(header, false, packet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = host->replyPort;
  to.sin_addr.s_addr = host->replyAddress;
  koalIo().send(session->ownAddress, session->port, packet, kKoalHeaderSize + numbers * 4, nullptr,
                0, &to, true);
  ++session->packetsSent;
}

// inbc_retransTimer: one request round after the random delay.
void requestRound(KoalHost* host) {
  koalTimerStop(host->requestTimer);
  // A round that asked before and whose end the cursor has not passed is
  // asked again with a longer watch; this holds for a round of a single
  // number too.
  uint32_t end;
  // An unanswered round is repeated up to its old end, so holes announced since then do not join
  // it. Once noteFilled has set attempts back to 0, a new round reaches to the current target.
  if (host->attempts > 0 && host->cursor <= host->roundEnd) {
    ++host->attempts;
    end = host->roundEnd;
  } else {
    end = host->target;
    host->attempts = 1;
  }
  unsigned char packet[kRequestPacketBytes];
  uint32_t pending = 0, added = 0;
  KoalInbound* session = host->session;
  const RxcSettings settings = rxcSettings();
  for (uint32_t s = host->cursor; s <= end; ++s) {
    const KoalShell* shell = host->ring.find(s);
    if (shell == nullptr || !isHole(shell)) continue;
    // A withheld number stays a hole. It is reported as not asked for, and a later round may still
    // ask for it before the lost timer ends the repair.
    if (session->rxcActive &&
        rxcWithhold(settings, session->rxc, host->asked, s, session->packetsReceived)) {
      koalCountError(session, KoalErrorCode::kRequestNotSent, host->address, session->port, 1);
      continue;
    }
    storeU32BE(packet + kKoalHeaderSize + 4 * pending, s);
    ++added;
    // A full packet goes out at once and the list starts over; the rest is sent after the loop.
    // `added` keeps the total over all packets, so the check below holds even when the last packet
    // was exactly full.
    if (++pending == kKoalMaxRequestNumbers) {
      sendRequest(host, packet, pending);
      pending = 0;
    }
  }
  if (added == 0) return;
  host->roundEnd = end;
  host->arrivalMark = false;
  // The watch doubles with the attempts: 2 seconds after the first request, then 4, then 8. The
  // cap of 30 keeps the exponent bounded.
  startMonitor(host, static_cast<double>(uint64_t{1} << std::min<uint32_t>(host->attempts, 30)));
  if (pending > 0) sendRequest(host, packet, pending);
}

// inbc_retransLostTimer and timer failures: the holes of the round are
// given up.
void giveUp(KoalHost* host) {
  stopTimers(host);
  // A round that covers no more than its cursor is widened to the target, so all the holes known
  // so far are given up together.
  if (host->roundEnd <= host->cursor) host->roundEnd = host->target;
  uint32_t lost = 0;
  for (uint32_t s = host->cursor; s <= host->roundEnd; ++s) {
    KoalShell* shell = host->ring.find(s);
    if (shell == nullptr || !isHole(shell)) continue;
    shell->flags |= kShellLost;
    ++lost;
  }
  if (lost > 0)
    koalCountError(host->session, KoalErrorCode::kInboundNotSatisfied, host->address,
                   host->session->port, lost);
  host->target = host->roundEnd;
  host->cursor = host->roundEnd + 1;
  bool remain = false;
  // Holes announced after the round began get a repair of their own. With cursor 5, roundEnd 8 and
  // holes at 5, 8 and 12, the first two are marked lost, and 12 becomes cursor, roundEnd and
  // target of the next repair.
  for (uint32_t i = 0; i < host->ring.count(); ++i) {
    const KoalShell* shell = host->ring.at(i);
    if (!isHole(shell)) continue;
    if (!remain) host->cursor = host->roundEnd = shell->sequence;
    host->target = shell->sequence;
    remain = true;
  }
  host->arrivalMark = host->watchMark = false;
  host->attempts = 0;
  if (remain) startRepair(host);
  // Steps over the shells just marked and hands up the packets that were held back behind them.
  deliver(host);
}

// Runs a host timer's work under the session lock while the host lives.
template <typename Work>
void onHostTimer(vexaEvent timer, void* closure, KoalTimer KoalHost::*which, Work work) {
  // The session is read before any lock is taken, so the host record has to outlive its pending
  // timer events. The comparison of ids below drops an event of a timer that was stopped or
  // started anew while the callback waited for the lock.
  KoalHost* host = hostOf(closure);
  KoalInbound* session = host->session;
  if (!koalSessionLockIfAlive(session)) return;
  if (host->alive && (host->*which).id == timer) work(host);
  koalSessionRelease(session);
}

void onRequestTimer(vexaEvent timer, vexaMsg, void* closure) {
  onHostTimer(timer, closure, &KoalHost::requestTimer, requestRound);
}

void onMonitorTimer(vexaEvent timer, vexaMsg, void* closure) {
  onHostTimer(timer, closure, &KoalHost::monitorTimer, [](KoalHost* host) {
    // A packet came in since the last tick, so the sender is still answering and the watch goes
    // on. A tick without an arrival leads to another request after the random delay.
    if (host->arrivalMark) {
      host->arrivalMark = false;
      return;
    }
    koalTimerStop(host->monitorTimer);
    host->watchMark = false;
    if (!startRequestTimer(host)) giveUp(host);
  });
}

void onLostTimer(vexaEvent timer, vexaMsg, void* closure) {
  onHostTimer(timer, closure, &KoalHost::lostTimer, giveUp);
}

// A retransmitted packet arrived into a hole (steps 4 and 5 of data).
void noteFilled(KoalHost* host, uint32_t sequence) {
  // Runs after the packet is in its shell, so nextHole no longer finds this number. The first
  // arrival of a round drops a waiting request and changes to the short watch; later ones just set
  // arrivalMark for the monitor.
  if (host->monitorTimer.running() || host->requestTimer.running()) {
    uint32_t e = host->cursor < host->roundEnd ? host->roundEnd : host->target;
    if (sequence <= e) {
      if (!host->watchMark) {
        host->watchMark = true;
        koalTimerStop(host->requestTimer);
        host->roundEnd = host->target;
        startMonitor(host, kMonitorAfterArrival);
      }
      host->arrivalMark = true;
      host->attempts = 0;
    }
  }
  // A packet that fills a hole further on leaves the cursor where it is, because the oldest hole
  // is still open.
  if (sequence != host->cursor) return;
  host->cursor = nextHole(host, sequence);
  // Past the end of the round its monitor and lost timer are finished with. With target 10 and the
  // last hole filled at 9, nextHole gives 11 and all timers stop; if holes remain up to the
  // target, startRepair gives them a full new lost time.
  if (host->cursor <= host->roundEnd) return;
  koalTimerStop(host->monitorTimer);
  koalTimerStop(host->lostTimer);
  host->arrivalMark = host->watchMark = false;
  host->attempts = 0;
  if (!holesUpTo(host, host->target))
    koalTimerStop(host->requestTimer);
  else
    startRepair(host);
}

void inboundMismatch(uint16_t port, uint32_t destination) {
  koalReportMismatch(port, destination, KoalErrorCode::kGroupMissing,
                     KoalErrorCode::kGroupUnexpected);
}

// The session of a received packet, locked and retained; none when there
// is none (the mismatch errors are raised) or it is dead.
KoalInbound* lockSessionFor(const KoalReceivedPacket& packet) {
  KoalInbound* session = nullptr;
  {
    // The session is locked while the daemon lock is still held, so the entry cannot drop it
    // between lookup and lock. The order is daemon lock first, then session lock. The block ends
    // before the mismatch report, which thus runs without the daemon lock.
    DaemonLock hold;
    if (daemonShuttingDown()) return nullptr;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(packet.servicePort, packet.destinationId, 1, &entry) == VEXA_SUCCESS &&
        entry->session != nullptr) {
      DaemonNetwork* network = entry->network;
      // With a reuse port set, a packet whose local address is not among the addresses of the
      // network is dropped quietly, without a mismatch error.
      if (options().reusePortNumber != 0 && network != nullptr && entry->hasGroups &&
          std::find(network->addresses.begin(), network->addresses.end(), packet.localAddress) ==
              network->addresses.end())
        return nullptr;
      session = static_cast<KoalInbound*>(entry->session);
      if (!koalSessionLockIfAlive(session)) return nullptr;
      return session;
    }
  }
  inboundMismatch(packet.servicePort, packet.destinationId);
  return nullptr;
}

bool headerOf(const KoalReceivedPacket& packet, KoalPacketHeader& header) {
  return decodeKoalHeader(std::span<const unsigned char>(packet.buffer->data, packet.length),
                          header);
}

void onInboundSampleTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* session =
      static_cast<KoalInbound*>(static_cast<KoalSession*>(static_cast<KoalRecord*>(closure)));
  if (!koalSessionLockIfAlive(session)) return;
  if (session->sampleTimer.id == timer)
    rxcInboundTick(session->rxc, session->reliability, koalNow(), session->packetsReceived,
                   session->bytesReceived);
  koalSessionRelease(session);
}

void shutdownInbound(KoalSession* base) {
  auto* session = static_cast<KoalInbound*>(base);
  koalTimerStop(session->sampleTimer);
  koalTimerStop(session->sweepTimer);
  // The map is moved out and both lists are emptied before any host is released, so no container
  // of the session is left pointing to a freed record. Unlike retireHost, this counts no lost
  // numbers.
  auto hosts = std::move(session->hosts);
  session->hosts.clear();
  session->heard.clear();
  session->knownHeard.clear();
  for (auto& [key, host] : hosts) shutdownHost(host);
}

void freeInbound(KoalSession* base) { delete static_cast<KoalInbound*>(base); }

void onSweepTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* session =
      static_cast<KoalInbound*>(static_cast<KoalSession*>(static_cast<KoalRecord*>(closure)));
  if (!koalSessionLockIfAlive(session)) return;
  // findHost drops silent hosts too, but just when a packet arrives; this timer does it for a
  // session that has gone quiet.
  if (session->sweepTimer.id == timer) dropSilentHosts(session, koalNow());
  koalSessionRelease(session);
}

// The inbound session of an entry, made on first use (daemon lock held).
vexaStatus createInbound(KoalPortEntry* entry, uint32_t group) {
  auto* session = new (std::nothrow) KoalInbound;
  if (session == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  koalSessionInit(session, KoalSessionType::kInboundBroadcast, entry->network, entry->port,
                  entry->ownAddress);
  session->shutdownAction = shutdownInbound;
  session->freeAction = freeInbound;
  session->group = group;
  session->incarnation = static_cast<uint32_t>(entry->created);
  double backoff = options().maxNakBackoff;
  // The option is in seconds: 0.25 gives a bound of 250 ms, and zero or less gives 50 ms. A value
  // below one millisecond is cut to 0 and raised to 1, because requestDelay divides by the bound.
  session->delayBoundMs = backoff > 0 ? static_cast<uint32_t>(backoff * 1000) : 50;
  if (session->delayBoundMs == 0) session->delayBoundMs = 1;
  if (DaemonService* service = session->service) {
    serviceLock(service);
    session->reliability = service->reliability;
    serviceUnlock(service);
  }
  if (rxcSettings().on() && session->reliability > 0) {
    session->rxcActive = true;
    // The first samples mark the session's start: a rate over them is
    // a rate since then.
    session->rxc.samples.resize(rxcSampleCount(session->reliability), {0, 0, koalNow()});
    if (vexaStatus status =
            koalTimerStart(session->sampleTimer, session, kRxcSampleInterval, onInboundSampleTimer);
        status != VEXA_SUCCESS)
      _vexa_derror("unable to set rxc_sample_timer: %s.", vexaStatus_GetText(status));
  }
  // A timer that cannot be started is logged and the session is kept. Silent hosts are then
  // dropped when packets arrive, through findHost.
  if (vexaStatus status =
          koalTimerStart(session->sweepTimer, session, koalSweepInterval(), onSweepTimer);
      status != VEXA_SUCCESS)
    _vexa_derror("unable to set inbc_sweepTimer: %s.", vexaStatus_GetText(status));
  entry->session = session;
  return VEXA_SUCCESS;
}

}  // namespace

// Makes a session that belongs to no entry yet and starts neither the sample nor the sweep timer.
// Group, incarnation and delay bound are not set here as createInbound does. Returns null when
// memory runs out.
KoalInbound* koalNewInbound(KoalSessionType type, DaemonNetwork* network, uint16_t port,
                            uint32_t ownAddress) {
  auto* session = new (std::nothrow) KoalInbound;
  if (session == nullptr) return nullptr;
  koalSessionInit(session, type, network, port, ownAddress);
  session->shutdownAction = shutdownInbound;
  session->freeAction = freeInbound;
  if (DaemonService* service = session->service) {
    serviceLock(service);
    session->reliability = service->reliability;
    serviceUnlock(service);
  }
  return session;
}

// The caller holds the session lock, and the key must be new to the session: a map does not
// replace an existing entry, so the second record would be in `heard` without being found by its
// key. May return null.
KoalHost* koalAddHost(KoalInbound* session, uint64_t key, uint32_t address, uint16_t reusePort,
                      uint32_t incarnation) {
  return newHost(session, key, address, reusePort, incarnation);
}

void koalDeliverHost(KoalHost* host) { deliver(host); }

double koalSourceSilence() { return hostSilenceSeconds(); }
// With a silence period of 100 seconds the sweep runs every 10, so in a quiet session a record
// goes after about 100 to 110 seconds.
double koalSweepInterval() { return hostSilenceSeconds() / 10; }
double koalKnownAfter() { return hostStatusSeconds(); }

void koalSourceCounts(uint32_t* broadcastHosts, uint32_t* pointSessions) {
  uint32_t hosts = 0, points = 0;
  DaemonLock hold;
  koalForEachEntry(KoalSessionType::kInboundBroadcast, [&](KoalPortEntry* entry) {
    auto* session = static_cast<KoalInbound*>(entry->session);
    if (session == nullptr || !koalSessionLockIfAlive(session)) return;
    hosts += static_cast<uint32_t>(session->hosts.size());
    __vexaMutex_Unlock(&session->lock);
    koalSessionPlainRelease(session);
  });
  koalForEachEntry(KoalSessionType::kInboundPoint, [&](KoalPortEntry* entry) {
    for (auto& [own, peers] : entry->points) points += static_cast<uint32_t>(peers.size());
  });
  if (broadcastHosts != nullptr) *broadcastHosts = hosts;
  if (pointSessions != nullptr) *pointSessions = points;
}

KoalErrorCode koalSkipCode(const KoalHost* host) {
  return host->session->pointToPoint ? KoalErrorCode::kPointNotSatisfied
                                     : KoalErrorCode::kInboundTimedOut;
}

// Numbers already marked lost are left out, because they were counted when they were marked. With
// delivered 10 and a ring of 12 (packet), 13 (lost) and 14 (hole), the result is 3: the absent 11,
// then 12 and 14.
uint32_t koalUndeliveredNumbers(const KoalHost* host) {
  uint32_t next = host->delivered + 1;
  uint32_t count = 0;
  for (uint32_t i = 0; i < host->ring.count(); ++i) {
    const KoalShell* shell = host->ring.at(i);
    if (shell->sequence < next) continue;
    if (host->delivered != 0 && shell->sequence > next) count += shell->sequence - next;
    if ((shell->flags & kShellLost) == 0) ++count;
    next = shell->sequence + 1;
  }
  // Data dropped beyond the window, after what the ring holds.
  if (host->droppedHigh != 0) {
    // Leaves out what the ring has already covered. With next 15 and a dropped range of 18 to 20,
    // covered is 17 and 3 are added; with next 20, covered is 19 and 1 is added.
    uint32_t covered = std::max(host->droppedLow - 1, next - 1);
    if (host->droppedHigh > covered) count += host->droppedHigh - covered;
  }
  return count;
}

// Counts in the same way as koalUndeliveredNumbers, so lost shells are not reported twice, and
// leaves the repair timers alone. With delivered 10, h 15, a packet in 12 and 13 lost, it counts
// 11, 12, 14 and 15, so 4. An h at or below delivered changes nothing.
void koalSkipTo(KoalHost* host, uint32_t h) {
  if (h <= host->delivered) return;
  uint32_t next = host->delivered + 1;
  uint32_t skipped = 0;
  while (KoalShell* head = host->ring.first()) {
    if (head->sequence > h) break;
    if (head->sequence > next) skipped += head->sequence - next;
    if ((head->flags & kShellLost) == 0) ++skipped;
    next = head->sequence + 1;
    koalShellFree(host->ring.removeFirst());
  }
  if (h >= next) skipped += h - next + 1;
  host->delivered = h;
  host->ring.shrink();
  if (skipped > 0)
    koalCountError(host->session, koalSkipCode(host), host->address, host->session->port, skipped);
}

bool koalShellTakePacket(KoalInbound* session, KoalHost* host, KoalShell* shell,
                         const KoalPacketHeader& header, const KoalReceivedPacket& packet) {
  shell->header = header;
  shell->total = header.totalLength;
  if (header.fragmentLength > kKoalMaxFragment) {
    // No sender makes such a packet: the number is given up.
    shell->flags |= kShellLost;
    koalCountError(session, KoalErrorCode::kInboundUnreadable, host->address, session->port, 1);
    return false;
  }
  shell->hasPacket = true;
  // The shell keeps pointing into the received buffer and copies nothing, so it needs a reference
  // of its own that lasts beyond the handler.
  _vexaBuffer_Retain(packet.buffer);
  shell->buffer = packet.buffer;
  shell->offset = kKoalDataHeaderSize;
  host->ring.addBytes(header.fragmentLength);
  return true;
}

void koalOnData(const KoalReceivedPacket& packet) {
  KoalPacketHeader header;
  // The length is compared with the data header first; for a shorter packet the subtraction would
  // wrap to a huge value. After both checks the announced fragment lies wholly inside the received
  // bytes.
  if (!headerOf(packet, header) || packet.length < kKoalDataHeaderSize ||
      packet.length - kKoalDataHeaderSize < header.fragmentLength)
    return;
  KoalInbound* session = lockSessionFor(packet);
  if (session == nullptr) return;
  const double now = koalNow();
  KoalHost* host = findHost(session, header, packet, true, now);
  if (host == nullptr) {
    koalSessionRelease(session);
    return;
  }
  uint32_t sequence = header.sequence;
  // Number 0 cannot be told from "nothing delivered yet"; no sender
  // reaches numbers above kKoalHighestSequence.
  if (sequence == 0 || sequence > kKoalHighestSequence ||
      !registerSequence(host, sequence, header.window, true)) {
    koalSessionRelease(session);
    return;
  }
  // A repair started just above will need this address, but its timer callback has to wait for the
  // session lock held here, so it finds the address in place.
  recordReply(host, packet);
  // Checked after the registration, which may itself have moved delivered forward by a skip or a
  // give-up. Packets that stop here are not counted as received.
  if (sequence <= host->delivered) {
    koalSessionRelease(session);
    return;
  }
  ++session->packetsReceived;
  session->bytesReceived += header.fragmentLength;
  ++host->packetsReceived;
  host->bytesReceived += header.fragmentLength;
  KoalShell* shell = host->ring.find(sequence);
  if (shell != nullptr && (shell->hasPacket || (shell->flags & kShellLost))) {
    koalSessionRelease(session);  // a duplicate, or given up already
    return;
  }
  // A shell that already exists at this point is a hole left by an earlier gap, so the packet is a
  // repair. Otherwise the number is new, and since registerSequence has made the holes below it,
  // appending keeps the order.
  bool filled = shell != nullptr;
  if (shell == nullptr) {
    shell = koalShellGet();
    if (shell == nullptr) {
      _vexa_derror("out of memory allocating message shell.");
      koalSessionRelease(session);
      return;
    }
    shell->sequence = sequence;
    if (!host->ring.append(shell)) {
      _vexa_derror("out of memory queueing koal message.");
      koalShellFree(shell);
      koalSessionRelease(session);
      return;
    }
  }
  shell->fragments = static_cast<uint32_t>(koalFragmentCount(header.totalLength));
  koalShellTakePacket(session, host, shell, header, packet);
  if (!filled && sequence > host->highest) host->highest = sequence;
  // Comes after the packet is stored, because noteFilled looks for the next open hole, and before
  // deliver, which frees the shells it passes.
  if (filled) noteFilled(host, sequence);
  deliver(host, now);
  koalSessionRelease(session);
}

void koalOnNull(const KoalReceivedPacket& packet) {
  KoalPacketHeader header;
  if (!headerOf(packet, header)) return;
  KoalInbound* session = lockSessionFor(packet);
  if (session == nullptr) return;
  if (packet.length >= kKoalDataHeaderSize) {
    double reliability = decodeKoalReliability(packet.buffer->data + kKoalHeaderSize);
    // A keep-alive can shorten the reliability time of the session but not lengthen it, and a
    // value of zero or less is ignored.
    if (reliability > 0 && reliability < session->reliability) session->reliability = reliability;
  }
  if (KoalHost* host = findHost(session, header, packet, false, koalNow())) {
    // Shows the loss of the last packets of a burst, which no later data would reveal: with
    // delivered and highest at 8, a keep-alive of 10 makes holes at 9 and 10.
    if (header.sequence != 0 && header.sequence <= kKoalHighestSequence)
      registerSequence(host, header.sequence, header.window, false);
    recordReply(host, packet);
    deliver(host);
  }
  koalSessionRelease(session);
}

void koalOnRetransReject(const KoalReceivedPacket& packet) {
  KoalPacketHeader header;
  if (!headerOf(packet, header)) return;
  if (header.sequence > kKoalHighestSequence) return;
  KoalInbound* session = lockSessionFor(packet);
  if (session == nullptr) return;
  if (KoalHost* host = findHost(session, header, packet, false, koalNow())) {
    recordReply(host, packet);
    uint32_t marked = 0;
    for (uint32_t i = 0; i < host->ring.count(); ++i) {
      KoalShell* shell = host->ring.at(i);
      if (shell->sequence > header.sequence) break;
      if (!isHole(shell)) continue;
      // Packets that did arrive stay and are delivered. With a reject up to 12 and holes at 9, 12
      // and 14, the first two are marked lost and 14 stays open. A running repair need not be
      // stopped, as requestRound passes over shells that are no longer holes.
      shell->flags |= kShellLost;
      ++marked;
    }
    if (marked > 0)
      koalCountError(session, KoalErrorCode::kInboundNotSatisfied, host->address, session->port,
                     marked);
    deliver(host);
  }
  koalSessionRelease(session);
}

vexaStatus koalJoinGroup(DaemonNetwork* network, uint32_t group) {
  DaemonLock hold;
  KoalPortEntry* entry = nullptr;
  vexaStatus status =
      koalFindOrCreateEntry(network, network->port, group, network->interfaceAddress,
                            KoalSessionType::kInboundBroadcast, &entry);
  if (status != VEXA_SUCCESS) return status;
  // A further join of the same group shares the session that the first one made.
  if (entry->session != nullptr) return VEXA_SUCCESS;
  return createInbound(entry, entry->destination);
}

void koalNetworkClosing(DaemonNetwork* network) {
  DaemonLock hold;
  switch (network->kind) {
    case NetworkKind::kInbox:
      koalRemoveEntry(network->port, 0, KoalSessionType::kInboundPoint);
      koalRemoveEntry(network->port, 0, KoalSessionType::kOutboundPoint);
      break;
    case NetworkKind::kSend: {
      uint32_t first = network->firstAddress();
      koalRemoveEntry(network->port, koalIsMulticast(first) ? first : 0,
                      KoalSessionType::kOutboundBroadcast);
      break;
    }
    case NetworkKind::kReceive:
      // A network without group addresses, or with one that is not multicast, is filed under
      // destination 0, so the removal has to use the same key.
      if (network->addresses.empty()) {
        koalRemoveEntry(network->port, 0, KoalSessionType::kInboundBroadcast);
        break;
      }
      for (uint32_t group : network->addresses)
        koalRemoveEntry(network->port, koalIsMulticast(group) ? group : 0,
                        KoalSessionType::kInboundBroadcast);
      break;
  }
}

void koalUpdateReceiveReliability(uint16_t port, double reliability) {
  std::vector<KoalInbound*> sessions;
  {
    DaemonLock hold;
    for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
      if (network->kind == NetworkKind::kReceive) {
        std::vector<uint32_t> groups = network->addresses;
        if (groups.empty()) groups.push_back(0);
        for (uint32_t group : groups) {
          KoalPortEntry* entry = nullptr;
          if (koalSessionTable(port, koalIsMulticast(group) ? group : 0, 1, &entry) !=
                  VEXA_SUCCESS ||
              entry->session == nullptr)
            continue;
          // A reference keeps the session allocated after the daemon lock is dropped. The session
          // locks are taken in the second loop, so a busy session does not hold up the daemon
          // lock.
          koalSessionRetain(entry->session);
          sessions.push_back(static_cast<KoalInbound*>(entry->session));
        }
      }
      networkRelease(network);
    }
  }
  for (KoalInbound* session : sessions) {
    if (koalSessionLockIfAlive(session)) {
      session->reliability = reliability;
      koalSessionRelease(session);
    }
    // Returns the reference taken above, whether or not the session was still alive. The
    // koalSessionRelease before it belongs to the lock.
    koalSessionPlainRelease(session);
  }
}

void koalReliabilityChanged(uint16_t port, double reliability) {
  koalUpdateSendReliability(port, reliability);
  koalUpdateReceiveReliability(port, reliability);
}

bool koalKnowsHost(uint16_t port, uint32_t group, uint32_t address, uint16_t hostPort,
                   bool useGroup) {
  KoalInbound* session = nullptr;
  {
    DaemonLock hold;
    KoalPortEntry* entry = nullptr;
    if (koalSessionTable(port, useGroup ? group : 0, 1, &entry) != VEXA_SUCCESS ||
        entry->session == nullptr)
      return false;
    session = static_cast<KoalInbound*>(entry->session);
    // Once the session is locked the daemon lock can go, and the hosts are searched under the
    // session lock alone.
    if (!koalSessionLockIfAlive(session)) return false;
  }
  bool known = false;
  // A hostPort of 0 matches any port. The argument is in network byte order while reusePort is in
  // host order, hence the conversion.
  for (auto& [key, host] : session->hosts)
    if (host->address == address && (hostPort == 0 || host->reusePort == ntohs(hostPort)))
      known = true;
  koalSessionRelease(session);
  return known;
}

uint64_t koalInboundBytes() {
  uint64_t bytes = 0;
  DaemonLock hold;
  koalForEachEntry(KoalSessionType::kInboundBroadcast, [&](KoalPortEntry* entry) {
    auto* session = static_cast<KoalInbound*>(entry->session);
    if (session == nullptr || !koalSessionLockIfAlive(session)) return;
    // Adds up the bytes that wait in the rings for delivery. Point-to-point sessions are not
    // included.
    for (auto& [key, host] : session->hosts) bytes += host->ring.bytes();
    koalSessionRelease(session);
  });
  return bytes;
}

}  // namespace vexa::qvd
