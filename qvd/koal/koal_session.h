// KoalSession: the state of one KOAL sender or receiver, and the four
// session tables that find them (outbound and inbound broadcast keyed by
// (destination << 32) | port, outbound and inbound point-to-point keyed by
// port). A table entry (KoalPortEntry) holds the session of its key and,
// for outbound traffic, the bytes packed for the next packet.
//
// Locking and references:
//  - The daemon lock guards the tables, their entries and the pack state;
//    a session's `lock` guards its fields, ring, hosts and timers. Order:
//    the daemon lock, then a session lock.
//  - A session (and a remote-host record of an inbound session) is made
//    alive with one reference, held by its entry or parent. Every armed
//    timer holds one more, dropped when its destroy completes. Users find
//    a session under the daemon lock and call koalSessionLockIfAlive,
//    which adds a reference and keeps the lock; koalSessionRelease ends
//    the use.
//  - Errors counted under a session lock are queued on the session and
//    reported to the service by koalSessionRelease after the lock is let
//    go; a session shut down meanwhile drops them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "koal_error.h"
#include "koal_packet.h"
#include "koal_ring.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;
struct DaemonService;
struct KoalSession;

enum class KoalSessionType : uint32_t {
  kOutboundBroadcast = 0,
  kInboundBroadcast = 1,
  kOutboundPoint = 2,
  kInboundPoint = 3,
};

// A reference-counted record with a destroy action (sessions and hosts).
struct KoalRecord {
  std::atomic<int32_t> references{1};
  void (*destroy)(KoalRecord*) = nullptr;
};
void koalRecordRetain(KoalRecord* record);
// Drops a reference; the last runs the destroy action.
void koalRecordRelease(KoalRecord* record);

// A library timer on the timer queue that holds a reference on its record.
struct KoalTimer {
  vexaEvent id = 0;
  double interval = 0;
  KoalRecord* owner = nullptr;
  bool running() const { return id != 0; }
};
// Arms the timer (stopping it first when it runs): 0 or the library's
// status, which the caller logs.
vexaStatus koalTimerStart(KoalTimer& timer, KoalRecord* record, double interval,
                          vexaEventCallback callback);
void koalTimerStop(KoalTimer& timer);

struct KoalPendingError {
  uint32_t code;
  uint32_t host;
  uint16_t port;
  uint32_t count;
};

struct KoalSession : KoalRecord {
  vexaMutex lock;
  bool alive = true;
  KoalSessionType type = KoalSessionType::kOutboundBroadcast;
  uint16_t port = 0;        // network order
  uint32_t ownAddress = 0;  // network order
  uint32_t incarnation = 0;
  sockaddr_in peer{};
  std::vector<KoalPendingError> pendingErrors;
  uint64_t packetsSent = 0;
  bool teardownPending = false;
  uint32_t teardownAddress = 0;
  uint16_t teardownReusePort = 0;
  DaemonNetwork* network = nullptr;  // one reference
  DaemonService* service = nullptr;  // one reference
  double reliability = 0;
  bool broadcast = true;
  void (*shutdownAction)(KoalSession*) = nullptr;
  void (*freeAction)(KoalSession*) = nullptr;  // kind-specific clean-up
};

// Initialises the common part (alive, one reference, lock, network and
// service references); the daemon lock is held.
void koalSessionInit(KoalSession* session, KoalSessionType type, DaemonNetwork* network,
                     uint16_t port, uint32_t ownAddress);
bool koalSessionLockIfAlive(KoalSession* session);
void koalSessionRetain(KoalSession* session);
// Ends a use begun by koalSessionLockIfAlive (lock held): reports the
// queued errors, adds the packets sent to the statistics, unlocks, runs a
// pending point-to-point teardown and frees the session on its last
// reference.
void koalSessionRelease(KoalSession* session);
// Drops a reference without reporting (no lock held).
void koalSessionPlainRelease(KoalSession* session);
// Queues an error for the service (session lock held). Always 1.
int koalCountError(KoalSession* session, uint32_t code, uint32_t host, uint16_t port,
                   uint32_t count);
inline int koalCountError(KoalSession* session, KoalErrorCode code, uint32_t host, uint16_t port,
                          uint32_t count) {
  return koalCountError(session, static_cast<uint32_t>(code), host, port, count);
}
// Reports missing when a packet for the port has a unicast destination
// although the port maps to a group, unexpected when it has a group
// destination although the port maps to none, to every service that sends
// on the port (no lock held).
void koalReportMismatch(uint16_t port, uint32_t destination, KoalErrorCode missing,
                        KoalErrorCode unexpected);
// False, after queueing error "message too large", when a message needs
// more fragments than a sender may make (session lock held).
bool koalMessageFits(KoalSession* session, uint64_t fragments);
// One datagram to the session's peer.
void koalSendPacket(KoalSession* session, const unsigned char* header, uint32_t headerLength,
                    const unsigned char* payload, uint32_t payloadLength);
// Clears alive and runs the kind's shut-down (stops timers, drops the
// creation reference). No lock held.
void koalSessionShutdown(KoalSession* session);

struct KoalPortEntry {
  uint16_t port = 0;
  uint32_t ownAddress = 0;
  int64_t created = 0;           // seconds
  uint32_t lastIncarnation = 0;  // value of the latest outbound session
  KoalSessionType type = KoalSessionType::kOutboundBroadcast;
  uint64_t key = 0;
  uint32_t destination = 0;
  bool hasGroups = false;
  DaemonNetwork* network = nullptr;  // one reference
  KoalSession* session = nullptr;    // types 0 and 1
  // Types 2 and 3: own address -> (peer address << 32 | peer reuse port)
  // -> point-to-point session.
  std::unordered_map<uint32_t, std::unordered_map<uint64_t, KoalSession*>> points;
  // Type 3: the inbound sessions whose peers are not known good, and
  // those whose peers are, each the one whose peer was heard most recently
  // first (bounded and swept, koal_point.cpp).
  std::list<KoalSession*> heard, knownHeard;
  // Pack state of outgoing messages.
  vexaBuffer* packBuffer = nullptr;  // one reference
  uint32_t packOffset = 0;
  uint32_t packLength = 0;
  bool packPrivate = false;
  bool packBroadcast = true;
  uint32_t packDestination = 0;
  uint16_t packDestinationPort = 0;
};

constexpr uint64_t koalTableKey(uint32_t destination, uint16_t port) {
  return uint64_t{destination} << 32 | port;
}

// The entry of a key (daemon lock held): 0, 35 or 3 for a bad type
// ("unknown koal type.").
vexaStatus koalSessionTable(uint16_t port, uint32_t destination, uint32_t type,
                            KoalPortEntry** entry);
// Finds or makes the entry (daemon lock held): 0 or 19.
vexaStatus koalFindOrCreateEntry(DaemonNetwork* network, uint16_t port, uint32_t destination,
                                 uint32_t ownAddress, KoalSessionType type, KoalPortEntry** entry);
// Removes the entry and shuts its session down (daemon lock held).
void koalRemoveEntry(uint16_t port, uint32_t destination, KoalSessionType type);

// Calls `visit` for every entry of a table (daemon lock held).
template <typename Visit>
void koalForEachEntry(KoalSessionType type, Visit visit);

// The pools of koalInit.
vexaPool* koalPacketPool();
vexaPool* koalShellPool();
// Shells taken from the shell pool and not yet returned.
int64_t koalShellsHeld();

// The time KOAL reads (seconds); the library clock, which tests drive.
double koalNow();

// The entries of one table (daemon lock held).
std::vector<KoalPortEntry*> koalTableEntries(KoalSessionType type);

template <typename Visit>
void koalForEachEntry(KoalSessionType type, Visit visit) {
  for (KoalPortEntry* entry : koalTableEntries(type)) visit(entry);
}

}  // namespace vexa::qvd
