// The routing manager: the one way into routing state. It owns the
// recursive routing lock, the tables that find router instances by name and
// by service port, and the current instance on which all routing code
// works, so that router code never passes the instance around.
//
// Every way in (daemon calls, local-network listeners, neighbour sockets
// and links, instance-bound timers, administration pages, the replay of
// the stored configuration) enters through rmanEnter or rmanEnterEx and
// leaves through rmanLeave: the lock is held in between, the entered
// instance is current and retained, and the leave sends what was queued
// for each neighbour as one batch per link, then releases the instance and
// unlocks. Entries nest (the lock is recursive): an inner leave makes the
// outer entry's instance current again; after the outermost leave the
// instance stays current until it is freed.
//
// Lock order: the routing lock comes first, then the engine's locks: a
// service, network or session lock, and the daemon lock (taken briefly for
// the store). The daemon engine enters routing only with none of its locks
// held, so the two sides never wait on each other.
//
// The logging helpers write with the current instance's name or key as the
// line's tag.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// The source unit names of routing log and trace lines.
inline constexpr char kRmanUnit[] = "qvd/rman";

// Entries may nest this deep.
inline constexpr int32_t kMaxEntryDepth = 32;

struct RoutingEntry {
  RouterInstance* instance;
  char* errorText;
  uint32_t errorTextSize;
};

struct RoutingManager {
  vexaMutex lock;  // recursive
  vexaU32Hash* instancesByServicePort;
  vexaHash* instancesByName;
  double helloInterval;  // seconds
  RouterInstance* currentInstance;
  char* errorText;  // the caller's buffer while a configuration call runs
  uint32_t errorTextSize;
  double startTime;
  uint32_t initialised;  // entries are refused while 0
  vexaEvent hostResponseListener;
  // The entries that run, innermost last.
  RoutingEntry entries[kMaxEntryDepth];
  int32_t entryDepth;
  // Transports to destroy and links to close once the lock is let go
  // (rmanDestroyTransport, rmanCloseLinkUnlocked).
  std::vector<vexaTransport> closingTransports;
  struct ClosingLink {
    vexaIpq* link;
    vexaIpqReleaseCallback release;
    void* closure;
  };
  std::vector<ClosingLink> closingLinks;
  // The ports of instancesByServicePort, one bit each, read without the
  // lock (rmanServesPort).
  std::atomic<uint64_t> servedPorts[65536 / 64];
};

// The manager, none before rmanCreateManager and after rmanFreeManager.
RoutingManager* routingManager();
// Creates the manager, its lock and tables, with the start time and the
// hello interval of "-neighbor-timeout": 0, or 19 (nothing made).
vexaStatus rmanCreateManager();
// Marks the manager built: entries are taken from now on.
void rmanSetInitialised();
// Frees the tables, the lock and the manager.
void rmanFreeManager();

// The routing lock without an entry (statistics, dumps, shutdown): held
// while the object lives; nothing when there is no manager.
class RoutingLock {
 public:
  RoutingLock();
  ~RoutingLock();
  RoutingLock(const RoutingLock&) = delete;
  RoutingLock& operator=(const RoutingLock&) = delete;

 private:
  RoutingManager* manager_;
};

// 1 with the lock held and the instance current and retained: the one in
// the slot when it holds one, else the one of the service port (not 0),
// else the one of the key (not empty); the slot gets it. 0 with nothing
// locked for an unknown port or key, or a manager not (yet) built; a port
// that no instance serves is refused without taking the lock.
int rmanEnter(RouterInstance** slot, uint16_t servicePort, const char* key, const char* unit,
              int line);
// As rmanEnter; the caller's buffer takes the error texts of the entry.
int rmanEnterEx(RouterInstance** slot, uint16_t servicePort, const char* key, char* errorText,
                uint32_t errorTextSize, const char* unit, int line);
// Flushes the current instance's queued sends, releases it and unlocks.
void rmanLeave(const char* unit, int line);
// As rmanLeave without the flush (an instance that was just removed).
void rmanLeaveWithoutFlush(const char* unit, int line);
// The current instance's references; the last release runs the
// destructor (trace bit 0x1000 writes each change).
void rmanRetain(const char* unit, int line);
void rmanRelease(const char* unit, int line);
// Releases that instance under the lock (socket, link and timer release
// callbacks, on any thread); the current instance stays as it was.
void rmanReleaseInstance(RouterInstance* instance, const char* unit, int line);
// A reference of that instance (lock held), whether current or not.
void rmanRetainInstance(RouterInstance* instance, const char* unit, int line);

// The instance the running code works on (lock held), none when none was
// entered or it was freed.
RouterInstance* rmanCurrentInstance();
// The neighbour sends queued in the current instance, sent now (the leave
// does this).
void rmanFlushPendingSends();

// The service port of an instance's local network in
// instancesByServicePort (lock held): entered (0 or 19), or removed when it
// is that instance's.
vexaStatus rmanAddServicePort(uint16_t port, RouterInstance* instance);
void rmanRemoveServicePort(uint16_t port, RouterInstance* instance);
// Whether an instance serves the port, read without the lock.
bool rmanServesPort(uint16_t port);

// Destroys a transport of a local network once the calling thread lets go
// of the routing lock (at once when it holds none). An internal
// transport's close takes the lock of its meeting with the daemon, which
// the transport's creation holds while the daemon hands the creating
// thread's first delivery to routing: closing it under the routing lock
// would take the two locks the other way round.
void rmanDestroyTransport(vexaTransport transport);

// Closes a link, without flushing, once the calling thread lets go of the
// routing lock (at once when it holds none); `release` runs with `closure`
// when the library lets go of the link, or at once when the link was
// closed already. A link's close waits for its running callbacks, and they
// wait for the routing lock: closing it under the lock would wait for
// ever.
void rmanCloseLinkUnlocked(vexaIpq* link, vexaIpqReleaseCallback release, void* closure);

// Deletes a record of the daemon's store file when one is open (it is
// withheld while the stored configuration is replayed, and closed from
// the routing manager's shutdown on); nothing for id 0.
void rmanDeleteStoreRecord(uint64_t recordId);
// The kinds of the routing configuration's store records.
inline constexpr int32_t kInstanceRecordKind = 1000;
inline constexpr int32_t kLocalNetworkRecordKind = 1001;
inline constexpr int32_t kNeighborRecordKind = 1002;
inline constexpr int32_t kBorderPolicyRecordKind = 1004;
// Whether the daemon's store is open (it is withheld while the stored
// configuration is replayed).
bool rmanStoreOpen();
// Writes the message as record *id, appended with `kind` (and the new id
// kept) when *id is 0 or gone: 0 also without a store, else the message's
// or the store's status.
vexaStatus rmanWriteRecord(vexaMsg message, int32_t kind, uint64_t* id);
// A message for a record, made at the records' size of 1024 bytes: 0 or 19.
vexaStatus rmanNewRecordMessage(vexaMsg* message);

// Process-wide values the routing code reads.
double rmanHelloInterval();
double rmanStartTime();
bool rmanIdle();
bool rmanTracing(uint64_t debugBits);
// Border mode, set by border routing when a border router is defined.
bool rmanBorderMode();
void rmanSetBorderMode(bool on);
// Whether the stored configuration is being replayed (rmanInit).
bool rmanReplaying();
void rmanSetReplaying(bool on);

// Logging helpers (printf style), on the current instance:
// with a buffer, the text goes into it (cut to its size) and is logged as a
// configuration change; without, it is a daemon log line tagged with the
// instance's name ("Router Undefined" without one) and an untagged
// configuration-log line.
void rmanError(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A daemon log line tagged with the instance's key; while a caller's
// buffer is set (rmanEnterEx) the text also goes into it and the line
// reads "[key]: text".
void rmanLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rmanLogV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
// While one lives (routing lock held), rmanLogConfig writes nothing: border
// mode configures its internal instances so.
class ConfigLogMute {
 public:
  ConfigLogMute();
  ~ConfigLogMute();
  ConfigLogMute(const ConfigLogMute&) = delete;
  ConfigLogMute& operator=(const ConfigLogMute&) = delete;
};
// A daemon log line tagged with the instance's name.
void rmanLogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Unless "-no-log-config", and only while the daemon log is open: a daemon
// log line and a configuration-log line, both tagged with the instance's
// name.
void rmanLogConfig(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "received from" or "sending to", the interface's name ("unknown" for a
// negative index or an unnamed interface) and the message's text.
void rmanTraceMessage(bool received, int32_t index, vexaMsg message);

// Fatal failures: the line is flushed to the log and the process exits
// with status 1.
[[noreturn]] void rmanAllocationFailed(const char* unit, int line);
[[noreturn]] void rmanInternalFailure(const char* unit, int line, const char* text);

}  // namespace vexa::qvd
