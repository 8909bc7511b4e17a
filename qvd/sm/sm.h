// The session manager of a local network: which sessions of the network's
// hosts listen to which subjects, and how many sessions listen to each
// subject. The network's own interest (slot 0 of an interest node's local
// interest) follows from it: a subject's first session subscribes, its
// last one cancels. The daemons announce their sessions' listens in
// LISTEN, SESSION and HOST advisories; since advisories can be missed, a
// host can also be asked for its sessions and their subscriptions (the
// resync), one host and one session at a time, each answer awaited 15 s.
// A host that lost broadcast data is held for 180 s and then resynced.
// A session that goes is taken out of its subjects in metered rounds of
// the router's REMOVE_SESSION walk.
//
// One SessionManager belongs to each local network interface
// (RouterInterface::sessionManager), made when the network is added and
// freed with it. Everything here runs under the routing lock with the
// network's instance current (rman.h). Advisories and answers come from
// the network; a field missing or of another type drops the message, and
// advisories of routers (they carry "src" or "ro") change nothing.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr char kSmUnit[] = "qvd/sm";

// A host of the network: its IPv4 address (network order) << 32 | its
// port (network order) in the low 16 bits: the "cid" of its advisories
// (a daemon with "-reuse-port"), else 0.
using HostKey = uint64_t;
inline HostKey smHostKey(uint32_t address, uint16_t port) {
  return uint64_t{address} << 32 | port;
}
inline uint32_t smHostAddress(HostKey key) { return static_cast<uint32_t>(key >> 32); }
inline uint16_t smHostPort(HostKey key) { return static_cast<uint16_t>(key & 0xFFFF); }

inline constexpr double kSmAnswerSeconds = 15.0;
inline constexpr double kSmHoldSeconds = 180.0;
inline constexpr int32_t kSmSubjectsPerBlock = 1000;

// resyncState.
inline constexpr int32_t kSmIdle = 0;
inline constexpr int32_t kSmAwaitingSessions = 1;
inline constexpr int32_t kSmAwaitingSubscriptions = 2;

// One subject that sessions of the network listen to.
struct SmSubject {
  SmSubject* newer;  // subjectList, newest first
  SmSubject* older;
  int32_t sessionCount;    // sessions holding it
  vexaSublistNode* node;   // its place in `subjects`
};

// One session of a host of the network.
struct SmSession {
  vexaHash* subjects;      // SmSubject references (the key is the pointer)
  vexaSublistNode* idNode; // its place in `sessions`, none once taken out
  HostKey host;
  uint8_t stopped;  // SESSION.STOP came while it was being resynced
};

// A host held after a data loss: the hold's timer puts it back among the
// hosts to resync.
struct SmHold {
  InstanceTimer* timer;
  SessionManager* manager;
  int32_t lanIndex;
  HostKey key;
};

struct SessionManager {
  int32_t lanIndex;  // the interface it belongs to
  int32_t resyncState;
  vexaU64Hash* pendingHosts;  // hosts waiting for a resync
  HostKey currentHost;        // being resynced, 0 none
  vexaU64Hash* heldHosts;     // HostKey -> SmHold
  vexaU64Hash* syncedHosts;   // hosts whose sessions are known
  vexaDpa* sessionNames;      // of the current host, still to be asked for (malloc'd texts)
  char* currentSessionName;   // being asked for
  SmSession* currentSession;  // its record, once the answer began
  // Subjects of the session being asked for whose LISTEN.STOP came while
  // its answer was awaited, and whether its SESSION.STOP came.
  vexaSublist* stoppedDuringResync;
  uint8_t askedSessionStopped;
  InstanceTimer* answerTimer;
  InstanceTimer* startTimer;  // the first resync, once the network is in place
  uint32_t requestCounter;
  char replySubject[VEXA_SUBJECT_BUFFER_SIZE];  // of the outstanding request, "" none
  vexaSublist* sessions;  // session id (as a subject) -> SmSession
  vexaSublist* subjects;  // subject -> SmSubject
  SmSubject* subjectList; // newest first
  vexaPool* subjectPool;
  vexaHashPools setPools;  // of the sessions' subject sets
  // A subject left a removed session, or a session joined the removal,
  // since the REMOVE_SESSION walk last started over.
  uint8_t removeProgress;
};

// ---- the record (sm_manager.cpp)

// Builds the network's session manager and starts the resync with the
// network's own daemon: false ("%s: out of memory initializing sm.") with
// nothing built.
bool smCreate(RouterInterface* lan);
void smDestroy(RouterInterface* lan);
// The local network of the manager, none when it has gone or has another
// manager.
RouterInterface* smLanOf(const SessionManager* sm);
// The lines of debug bit 0x4 and of bit 0x10000 (the metered removal);
// lines begin with the network's name.
bool smTracing();
bool smTracingRemoval();
const char* smName(const RouterInterface* lan);
// A host's address text (a per-thread buffer) and port (host order) for
// the log lines.
struct SmHostParts {
  const char* address;
  unsigned port;
};
SmHostParts smHostParts(HostKey key);

// ---- the resync (sm_resync.cpp)

void smResyncNextHost(RouterInterface* lan);
void smResyncNextSession(RouterInterface* lan);
// Sends the request (which it releases) to the current host.
void smSendRequest(RouterInterface* lan, vexaMsg request);
// An inbox message of the network: an answer to the outstanding request.
void smOnResponse(RouterInterface* lan, const void* subject, vexaMsg answer);
// Timer handlers (closure: the manager).
void smOnResyncTimeout(void* closure);
void smOnStartTimer(void* closure);
// Whether the host is pending or held, and whether a resync runs.
bool smIsPending(const SessionManager* sm, HostKey key);
bool smIsHeld(const SessionManager* sm, HostKey key);
bool smIsSynced(const SessionManager* sm, HostKey key);
// Puts the host among those to resync: false when memory ran out.
bool smAddPending(SessionManager* sm, HostKey key);

// ---- hosts (sm_hosts.cpp)

// HOST.START, HOST.STATUS and HOST.STOP, in their envelope view.
void smOnHostAdvisory(RouterInterface* lan, const void* subject, vexaMsg message);
void smRemoveHost(RouterInterface* lan, HostKey key);
// Inbound broadcast data loss of the host: its sessions go and it is held.
void smOnHostStop(RouterInterface* lan, HostKey key);
void smOnHoldExpired(void* closure);
void smReleaseHold(SessionManager* sm, SmHold* hold);

// ---- LISTEN and SESSION advisories (sm_listen.cpp)

void smOnListenAdvisory(RouterInterface* lan, const void* subject, vexaMsg message);
void smOnSessionStop(RouterInterface* lan, const void* subject, vexaMsg message);
void smOnListenStart(RouterInterface* lan, const void* session, const void* subject,
                     uint16_t cid);
void smOnListenStop(RouterInterface* lan, const void* session, const void* subject,
                    int64_t refcnt, uint16_t cid);
// The switch to the data view and the rule that advisories of routers
// change nothing: false when the advisory is to be ignored.
bool smAdvisoryFromHost(vexaMsg message);
// "cid", optional but a U16 when present, as the port of a HostKey:
// false when it has another type.
bool smReadPort(vexaMsg message, uint16_t* port);

// ---- sessions and their subjects (sm_sessions.cpp)

SmSession* smFindSession(SessionManager* sm, const void* id);
// The session of the id, made for the host when absent (none with a line
// when memory ran out or the id is no subject).
SmSession* smFindOrCreateSession(RouterInterface* lan, const void* id, HostKey host);
bool smSessionHolds(const SmSession* session, const SmSubject* subject);
int32_t smSessionSubjectCount(const SmSession* session);
// Adds the subject to the session: its record (already held: unchanged),
// or none when memory ran out or the subject is absent and not to be made.
SmSubject* smAddSessionSubject(RouterInterface* lan, const void* subject, SmSession* session,
                               bool create);
// The network subscribes when the subject's first session came.
void smAddAndReport(RouterInterface* lan, const void* subject, SmSession* session);
void smDropSessionSubject(RouterInterface* lan, SmSession* session, SmSubject* subject);
// The network's own interest in the subject, on or off.
void smReportLocalInterest(RouterInterface* lan, bool on, const void* subject);
// Takes the session out of `sessions` and out of its subjects: at once
// without subjects, else through the REMOVE_SESSION walk.
void smRemoveSession(RouterInterface* lan, SmSession* session);
// A session left without subjects goes (not the one being resynced).
void smForgetIfEmpty(RouterInterface* lan, SmSession* session);
void smFreeSession(SessionManager* sm, SmSession* session);
void smRemoveSessionStep(RouterInterface* lan, WorkItem* item, const void* subject);
void smRemoveSessionPassEnd(RouterInterface* lan, WorkItem* item);
void smFreeRemovedSessions(RouterInterface* lan, WorkItem* item);
// Every subject and session freed, reporting nothing (destruction).
void smFreeSessionsAndSubjects(SessionManager* sm);

// Registers the session manager's side of the routing manager
// (rman_services.h).
void registerSessionManagerServices();

}  // namespace vexa::qvd
