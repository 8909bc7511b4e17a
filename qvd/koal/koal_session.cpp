// The common part of KOAL sessions: the shell and packet pools, the four
// session tables, references with deferred error reporting, the send
// primitive and session timers.
#include "koal_session.h"

#include <cstring>
#include <new>
#include <utility>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "event_manager.h"
#include "koal.h"
#include "koal_io.h"
#include "koal_outbound.h"
#include "koal_point.h"
#include "service_statistics.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// Holds what all session kinds share: reference-counted records, a lock per session, and tables
// that map a port, or a port with a destination, to an entry. Work on a session runs between
// koalSessionLockIfAlive() and koalSessionRelease(); errors and packet counts gathered in between
// stay in the session and reach the service only while the session is unlocked. Shutdown marks a
// session dead and drops its creation reference, and the last reference, perhaps a timer's,
// destroys it. Shells come from a pool that must exist before koalShellGet() and is kept while any
// shell is out.
constexpr int32_t kShellChunk = 160;
constexpr int32_t kShellsPerBlock = 1024;
constexpr int32_t kShellRefresh = 102;
constexpr int32_t kPacketBuffers = 2864;
constexpr uint32_t kPacketBufferSize = kKoalMaxDatagram;

// koalShellGet() casts a pool item of kShellChunk bytes to a KoalShell and clears its full size; a
// larger struct would write into memory beyond the item. Raise the chunk size when adding fields
// past it.
static_assert(sizeof(KoalShell) <= kShellChunk);

struct KoalPools {
  vexaPool* shells = nullptr;
  vexaPool* packets = nullptr;
};
KoalPools pools;
std::atomic<int64_t> shellsOut{0};  // shells not yet returned

using SessionTable = std::unordered_map<uint64_t, KoalPortEntry*>;
SessionTable& table(KoalSessionType type) {
  // Created at the first call and never deleted, so the tables are not destroyed during program
  // exit.
  static auto* tables = new SessionTable[4];
  return tables[static_cast<uint32_t>(type)];
}

// Runs when the event manager has finished destroying a timer, and gives back the reference
// koalTimerStart() took for it.
void onTimerDestroyed(vexaEvent, void* closure) {
  koalRecordRelease(static_cast<KoalRecord*>(closure));
}

// Releases what the entry itself owns. Its session and point-to-point sessions must be shut down
// first, as koalRemoveEntry() does.
void freeEntry(KoalPortEntry* entry) {
  if (entry->packBuffer != nullptr) _vexaBuffer_Release(entry->packBuffer);
  if (entry->network != nullptr) networkRelease(entry->network);
  delete entry;
}

// Step 2 of the release: each queued error reaches the service with the
// session unlocked.
void reportPendingErrors(KoalSession* session) {
  // The session lock is held on entry and again on return. Each error is copied and erased before
  // the unlock, since another thread may change the vector meanwhile; for the same reason alive
  // and the queue are tested anew on every round.
  while (session->alive && !session->pendingErrors.empty()) {
    KoalPendingError error = session->pendingErrors.front();
    session->pendingErrors.erase(session->pendingErrors.begin());
    __vexaMutex_Unlock(&session->lock);
    DaemonNetwork* network = session->network;
    if (DaemonService* service = session->service) {
      serviceLock(service);
      if (service->alive) reportKoalError(network, error.code, error.host, error.port, error.count);
      serviceUnlock(service);
    }
    __vexaMutex_Lock(&session->lock);
  }
}

// Called without the session lock, because it takes the service lock. A session has a service only
// if it was given a network, so the test of service also covers network.
void addPacketsSent(KoalSession* session, uint64_t sent) {
  if (sent == 0) return;
  DaemonNetwork* network = session->network;
  DaemonService* service = session->service;
  if (service == nullptr) return;
  serviceLock(service);
  countStatistic(service, network->firstAddress(),
                 static_cast<uint32_t>(StatisticIndex::kPacketsSent), sent);
  serviceUnlock(service);
}

// Runs when the last reference goes. Network and service are copied out first because freeAction
// deletes the session, and their references are dropped only after that.
void destroySession(KoalRecord* record) {
  auto* session = static_cast<KoalSession*>(record);
  DaemonNetwork* network = session->network;
  DaemonService* service = session->service;
  auto freeAction = session->freeAction;
  __vexaMutex_Destroy(&session->lock);
  freeAction(session);  // deletes the kind's record
  if (network != nullptr) networkRelease(network);
  if (service != nullptr) serviceRelease(service);
}

}  // namespace

void koalRecordRetain(KoalRecord* record) { record->references.fetch_add(1); }

void koalRecordRelease(KoalRecord* record) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (record->references.fetch_sub(1) == 1) record->destroy(record);
}

vexaStatus koalTimerStart(KoalTimer& timer, KoalRecord* record, double interval,
                          vexaEventCallback callback) {
  // A timer already running in this slot is stopped first, otherwise its id would be overwritten
  // and its reference never returned.
  koalTimerStop(timer);
  // Taken before the timer exists, since the callback may run on another thread before the create
  // call returns. A failed creation gives the reference back and leaves the timer's id at 0.
  koalRecordRetain(record);
  vexaEvent id = 0;
  vexaStatus status = vexaEvent_CreateTimer(&id, vexa::events::kTimerQueue, callback, interval,
                                            static_cast<void*>(record));
  if (status != VEXA_SUCCESS) {
    koalRecordRelease(record);
    return status;
  }
  timer.id = id;
  timer.interval = interval;
  timer.owner = record;
  return VEXA_SUCCESS;
}

void koalTimerStop(KoalTimer& timer) {
  vexaEvent id = timer.id;
  if (id == 0) return;
  // Cleared before the destroy call, so a second stop returns early and does not drop the
  // reference twice.
  timer.id = 0;
  // The completion drops the timer's reference; a timer already gone has
  // no completion, so its reference is dropped here.
  if (vexaEvent_DestroyEx(id, onTimerDestroyed) != VEXA_SUCCESS) koalRecordRelease(timer.owner);
}

void koalSessionInit(KoalSession* session, KoalSessionType type, DaemonNetwork* network,
                     uint16_t port, uint32_t ownAddress) {
  __vexaMutex_Create(&session->lock);
  session->destroy = destroySession;
  session->type = type;
  session->network = network;
  if (network != nullptr) networkRetain(network);
  // The service is taken from the network once, here. Both are retained until destroySession();
  // without a network both stay null.
  session->service = network != nullptr ? network->service : nullptr;
  if (session->service != nullptr) serviceRetain(session->service);
  session->port = port;
  session->ownAddress = ownAddress;
  session->broadcast =
      type == KoalSessionType::kOutboundBroadcast || type == KoalSessionType::kInboundBroadcast;
}

// On true the caller holds the lock and one reference, and must end with koalSessionRelease(),
// which gives back both. On false it holds neither. The reference is taken only after locking, so
// something else must keep the session in existence during the call.
bool koalSessionLockIfAlive(KoalSession* session) {
  __vexaMutex_Lock(&session->lock);
  if (!session->alive) {
    __vexaMutex_Unlock(&session->lock);
    return false;
  }
  koalRecordRetain(session);
  return true;
}

void koalSessionRetain(KoalSession* session) { koalRecordRetain(session); }

// Must be entered with the lock held. Teardown data and the packet count are taken out first,
// because reportPendingErrors() opens the lock between errors; exchanging them for false and 0
// lets only one releasing thread act on them. Statistics and teardown follow the unlock, and the
// reference goes last, since it may delete the session.
void koalSessionRelease(KoalSession* session) {
  bool teardown = std::exchange(session->teardownPending, false);
  uint32_t teardownAddress = session->teardownAddress;
  uint16_t teardownReusePort = session->teardownReusePort;
  uint64_t sent = std::exchange(session->packetsSent, 0);
  reportPendingErrors(session);
  if (!session->alive) session->pendingErrors.clear();
  uint16_t port = session->port;
  __vexaMutex_Unlock(&session->lock);
  addPacketsSent(session, sent);
  if (teardown) koalPointTeardown(port, teardownAddress, teardownReusePort);
  koalRecordRelease(session);
}

// Drops a reference only, without touching the lock or the queued errors; it pairs with
// koalSessionRetain().
void koalSessionPlainRelease(KoalSession* session) { koalRecordRelease(session); }

// Needs the session lock. Errors with equal code and host merge into one entry that keeps the
// first port: counts of 2 and then 3 are reported once as 5. If memory runs out, the new error is
// logged and dropped.
int koalCountError(KoalSession* session, uint32_t code, uint32_t host, uint16_t port,
                   uint32_t count) {
  for (KoalPendingError& pending : session->pendingErrors) {
    if (pending.code == code && pending.host == host) {
      pending.count += count;
      return 1;
    }
  }
  try {
    session->pendingErrors.push_back({code, host, port, count});
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory reporing KOAL error");
  }
  return 1;
}

// Only two of the four combinations are reported: a mapped port with a non-multicast destination
// gives `missing`, an unmapped port with a multicast one gives `unexpected`. The error goes to the
// live service of each sending network on the port.
void koalReportMismatch(uint16_t port, uint32_t destination, KoalErrorCode missing,
                        KoalErrorCode unexpected) {
  bool mapped = koalPortMapped(port);
  bool multicast = koalIsMulticast(destination);
  KoalErrorCode code;
  if (mapped && !multicast)
    code = missing;
  else if (!mapped && multicast)
    code = unexpected;
  else
    return;
  for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
    if (DaemonService* service = network->service; service != nullptr && network->isSend()) {
      serviceLock(service);
      if (service->alive)
        reportKoalError(network, static_cast<uint32_t>(code), service->interfaceAddress, port, 1);
      serviceUnlock(service);
    }
    networkRelease(network);
  }
}

bool koalMessageFits(KoalSession* session, uint64_t fragments) {
  // A message of exactly kKoalMaxFragments still fits. For a larger one, the error's count carries
  // its number of fragments.
  if (fragments <= kKoalMaxFragments) return true;
  koalCountError(session, KoalErrorCode::kMessageTooLarge, session->ownAddress, session->port,
                 static_cast<uint32_t>(fragments));
  return false;
}

void koalSendPacket(KoalSession* session, const unsigned char* header, uint32_t headerLength,
                    const unsigned char* payload, uint32_t payloadLength) {
  koalIo().send(session->ownAddress, session->port, header, headerLength, payload, payloadLength,
                &session->peer, session->broadcast);
  // Counted whatever the send did, as its result is not examined. koalSessionRelease() moves the
  // total to the service statistics, so the lock must be held here.
  ++session->packetsSent;
}

void koalSessionShutdown(KoalSession* session) {
  __vexaMutex_Lock(&session->lock);
  if (!session->alive) {
    __vexaMutex_Unlock(&session->lock);
    return;
  }
  // Cleared before anything else, so a second shutdown returns above and the creation reference is
  // dropped once. Threads that still hold a reference find the session dead when they next lock
  // it.
  session->alive = false;
  session->pendingErrors.clear();
  if (session->shutdownAction != nullptr) session->shutdownAction(session);
  __vexaMutex_Unlock(&session->lock);
  koalRecordRelease(session);  // the creation reference
}

// Broadcast kinds are keyed by destination and port, point-to-point kinds by port alone, whatever
// destination is passed. `entry` is written only on success.
vexaStatus koalSessionTable(uint16_t port, uint32_t destination, uint32_t type,
                            KoalPortEntry** entry) {
  if (type > static_cast<uint32_t>(KoalSessionType::kInboundPoint)) {
    _vexa_derror("unknown koal type.");
    return VEXA_INVALID_ARGUMENT;
  }
  auto kind = static_cast<KoalSessionType>(type);
  uint64_t key =
      kind == KoalSessionType::kOutboundBroadcast || kind == KoalSessionType::kInboundBroadcast
          ? koalTableKey(destination, port)
          : port;
  auto found = table(kind).find(key);
  if (found == table(kind).end()) return VEXA_NOT_FOUND;
  *entry = found->second;
  return VEXA_SUCCESS;
}

vexaStatus koalFindOrCreateEntry(DaemonNetwork* network, uint16_t port, uint32_t destination,
                                 uint32_t ownAddress, KoalSessionType type, KoalPortEntry** entry) {
  bool broadcastKind =
      type == KoalSessionType::kOutboundBroadcast || type == KoalSessionType::kInboundBroadcast;
  bool hasGroups = network != nullptr && network->kind != NetworkKind::kInbox &&
                   !network->addresses.empty() && koalIsMulticast(network->addresses.front());
  // Without multicast groups, all destinations of a port share one entry under destination 0.
  // koalSessionTable() does not make this reduction, so a broadcast entry stored this way is found
  // there only with destination 0.
  if (!broadcastKind || !hasGroups) destination = 0;
  uint64_t key = broadcastKind ? koalTableKey(destination, port) : port;
  auto& entries = table(type);
  if (auto found = entries.find(key); found != entries.end()) {
    *entry = found->second;
    return VEXA_SUCCESS;
  }
  auto* made = new (std::nothrow) KoalPortEntry;
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  made->port = port;
  made->ownAddress = ownAddress;
  made->created = static_cast<int64_t>(koalNow());
  made->type = type;
  made->key = key;
  made->destination = destination;
  made->hasGroups = hasGroups;
  made->network = network;
  try {
    entries.emplace(key, made);
  } catch (const std::bad_alloc&) {
    delete made;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Retained only once the entry is in the table, so the failure path above can delete the entry
  // without releasing the network.
  if (network != nullptr) networkRetain(network);
  *entry = made;
  return VEXA_SUCCESS;
}

void koalRemoveEntry(uint16_t port, uint32_t destination, KoalSessionType type) {
  KoalPortEntry* entry = nullptr;
  if (koalSessionTable(port, destination, static_cast<uint32_t>(type), &entry) != VEXA_SUCCESS)
    return;
  // The entry leaves the table before its sessions are shut down, so a lookup made meanwhile
  // cannot return it. It is freed last; a session with references left outlives it.
  table(type).erase(entry->key);
  if (KoalSession* session = std::exchange(entry->session, nullptr)) koalSessionShutdown(session);
  if (type == KoalSessionType::kOutboundPoint || type == KoalSessionType::kInboundPoint)
    koalPointRemoveAll(entry);
  freeEntry(entry);
}

// Returns a copy of the pointers, so the caller may remove entries while walking the list; a
// pointer is valid only until its entry is removed.
std::vector<KoalPortEntry*> koalTableEntries(KoalSessionType type) {
  std::vector<KoalPortEntry*> entries;
  for (auto& [key, entry] : table(type)) entries.push_back(entry);
  return entries;
}

// The point-to-point count covers sending sessions only, summed over the peers of each own
// address. Entries without a session add 0 to the broadcast counts, and null outputs are skipped.
void koalSessionCounts(uint32_t* broadcastOut, uint32_t* broadcastIn, uint32_t* pointToPoint) {
  uint32_t counts[3] = {};
  DaemonLock hold;
  for (auto& [key, entry] : table(KoalSessionType::kOutboundBroadcast))
    counts[0] += entry->session != nullptr;
  for (auto& [key, entry] : table(KoalSessionType::kInboundBroadcast))
    counts[1] += entry->session != nullptr;
  for (auto& [key, entry] : table(KoalSessionType::kOutboundPoint))
    for (auto& [own, peers] : entry->points) counts[2] += static_cast<uint32_t>(peers.size());
  if (broadcastOut != nullptr) *broadcastOut = counts[0];
  if (broadcastIn != nullptr) *broadcastIn = counts[1];
  if (pointToPoint != nullptr) *pointToPoint = counts[2];
}

vexaPool* koalPacketPool() { return pools.packets; }

vexaPool* koalShellPool() { return pools.shells; }

int64_t koalShellsHeld() { return shellsOut.load(std::memory_order_relaxed); }

double koalNow() { return vexa::clock::now(); }

KoalShell* koalShellGet() {
  if (pools.shells == nullptr) return nullptr;
  auto* shell = static_cast<KoalShell*>(_vexaPool_Get(pools.shells));
  if (shell == nullptr) return nullptr;
  // The link belongs to the pool and must survive the clearing. The zeroed shell has no packet and
  // no buffer, which is the state of a hole.
  void* link = shell->poolLink;
  std::memset(static_cast<void*>(shell), 0, sizeof *shell);
  shell->poolLink = link;
  shellsOut.fetch_add(1, std::memory_order_relaxed);
  return shell;
}

// Accepts null. The shell gives up its one buffer reference, so a caller that still needs the
// payload must hold its own.
void koalShellFree(KoalShell* shell) {
  if (shell == nullptr) return;
  if (shell->buffer != nullptr) _vexaBuffer_Release(shell->buffer);
  shell->buffer = nullptr;
  shellsOut.fetch_sub(1, std::memory_order_relaxed);
  _vexaPool_Return(pools.shells, shell);
}

// Makes only the pools that do not exist, so pools kept by an earlier koalTerm() are used again.
// If either creation fails, koalTerm() frees the other pool, provided no shell is out.
vexaStatus koalInit() {
  if (pools.shells == nullptr)
    pools.shells =
        _vexaPool_Create(kShellsPerBlock, kShellChunk, 0, nullptr, nullptr, 1, kShellRefresh);
  if (pools.shells != nullptr && pools.packets == nullptr &&
      _vexaBuffer_CreatePool(&pools.packets, kPacketBuffers, kPacketBufferSize) != VEXA_SUCCESS)
    pools.packets = nullptr;
  if (pools.shells == nullptr || pools.packets == nullptr) {
    koalTerm();
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

void koalTerm() {
  // Sessions that still hold shells (timers completing late) keep the
  // pools; the next koalInit uses them again.
  if (shellsOut.load() != 0) return;
  if (pools.packets != nullptr) _vexaPool_Destroy(pools.packets);
  if (pools.shells != nullptr) _vexaPool_Destroy(pools.shells);
  // Null pointers make koalShellGet() return null and let a later koalInit() create the pools
  // anew.
  pools = {};
}

}  // namespace vexa::qvd
