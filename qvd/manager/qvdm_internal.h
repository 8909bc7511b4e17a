// The daemon-manager state shared by the link (qvdm_link.cpp), the
// state machine (qvdm_state.cpp) and the maps (qvdm_maps.cpp).
//
// Locking: `lock` (the daemon-manager lock) guards the texts, timers,
// parameters, the incident table and the maps; `procLock` guards the
// thread's message queue and running flag. The protocol state (state,
// update kind, pending maps) is touched only by the daemon-manager thread.
// Timers run on the library's timer thread and only queue events or send.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/mutex_hold.h"
#include "qvdm_maps.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;

// Control message kinds ("pmc") and update types ("ut").
enum : uint8_t {
  kPmcDigest = 3,
  kPmcStatus = 4,
  kPmcStatusReply = 5,
  kPmcActiveTransports = 6,
  kPmcUpdate = 7,
  kPmcHostStatus = 8,
  kPmcStop = 9,
  kPmcReady = 10,
};
enum : uint8_t {
  kUtPortMap = 1,
  kUtService = 2,
  kUtReady = 3,
  kUtException = 4,
  kUtCancel = 5,
  kUtMove = 6,
  kUtFinished = 7,
  kUtDone = 100,
};
enum QvdmState : int {
  kStateUndef = 0,
  kStateStart = 1,
  kStateReady = 2,
  kStateRequest = 3,
  kStateStatus = 4,
  kStateDigest = 5,
  kStateUpdateService = 6,
  kStateUpdatePortMap = 7,
  kStateMoveSender = 8,
  kStateMoveSenderDone = 9,
  kStateUpdateReady = 10,
  kStateUpdateCancel = 11,
  kStateStop = 12,
};

// A port map: requested port -> serving port (network order), and the
// local time at which its version became current (year 0 until then).
struct PortMap {
  uint32_t version = 0;
  std::map<uint16_t, uint16_t> ports;
  vexaLocalTime updated{};
};

// The port that serves a requested port under the map (itself when the
// map is empty or does not name it).
inline uint16_t servingPort(const PortMap& map, uint16_t requested) {
  auto found = map.ports.find(requested);
  return map.version == 0 || found == map.ports.end() ? requested : found->second;
}

// A service's subject map as recorded: its version, the parsed entries
// (shared with the code that reads them) and the manager's map message.
struct SubjectMap {
  uint16_t port = 0;  // network order
  uint32_t version = 0;
  double reliability = -1;
  vexaMsg message = nullptr;               // a copy, owned
  std::shared_ptr<SubjectMapTable> table;  // none for a deletion (version 0)
  vexaLocalTime updated{};                 // when this version became current
};
using SubjectMaps = std::map<uint16_t, SubjectMap>;

struct DaemonManager {
  vexaMutex lock;
  vexaTransport control = 0;
  std::string inbox;  // the daemon's identity and reply subject
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent protocolListener = 0, inboxListener = 0;
  DaemonService* service = nullptr;
  uint16_t controlPort = 0;  // network order
  // The thread.
  vexaMutex procLock;
  vexaCondition procCondition;
  bool running = false;
  vexaThread thread{};
  vexaDpq* messages = nullptr;
  // The manager.
  std::string managerId, remoteInbox, updateReply;
  uint32_t updateKey = 0;
  std::string managerName, managerUrl;
  uint64_t managerValue = 0;
  // Timers (timer queue).
  vexaEvent activeTimer = 0, statusTimer = 0, watchdog = 0, protocolTimer = 0, incidentTimer = 0;
  // Answers to the manager waiting for their back-off, each on its timer.
  std::vector<vexaEvent> answerTimers;
  bool statusRepeating = false;
  int32_t watchdogCount = 0;
  // Parameters, seconds.
  double activeInterval = 5, updateTimeout = 20, updateBackoff = 2, incidentInterval = 20,
         incidentBackoff = 2;
  // Incidents: port -> type -> count.
  std::map<uint16_t, std::map<uint8_t, uint32_t>> incidents;
  bool reportPending = false;
  // Protocol state (daemon-manager thread).
  std::atomic<int> state{kStateRequest};  // read by tests and pages
  int updateKind = 0;
  bool statusApplied = false;
  // Maps (lock): current, pending and saved previous.
  PortMap portMap, pendingPortMap, previousPortMap;
  SubjectMaps subjectMaps, previousSubjectMaps;
  std::optional<SubjectMap> pendingSubjectMap, previousSubjectMap;
};

DaemonManager* manager();  // none unless managed and created

// Holds the manager's lock: maps, identity, timers and incidents.
class ManagerLock : public MutexHold {
 public:
  explicit ManagerLock(DaemonManager* dm) : MutexHold(&dm->lock) {}
};

// qvdm_link.cpp
vexaStatus buildQvdmMessage(vexaMsg* out, uint8_t pmc, uint8_t type, const char* subject);
vexaStatus qvdmSendStatus();
vexaStatus qvdmSend(vexaMsg message);
void startActiveTransportTimer();
void stopActiveTransportTimer();
void scheduleActiveTransportReport(double seconds);
void startWatchdogTimer();
// The same with the manager lock already held.
void restartWatchdogLocked(DaemonManager* dm);
double randomDelay(double backoff);  // rand x backoff / 32768

// qvdm_state.cpp
void* qvdmProcThread(void* argument);
// One message taken from the thread's queue: the next state, what it does,
// then the message goes. The thread runs it for each message; the fuzz
// target drives it directly while the thread is stopped.
void qvdmHandleMessage(DaemonManager* dm, vexaMsg message);
void qvdmQueueMessage(vexaMsg message);  // takes the message
void qvdmQueueEvent(uint8_t pmc, uint8_t type);
void qvdmStartStatusRequests();
void destroyStatusRequestTimer();
// Drops the answers still waiting for their back-off, with their timers
// (daemon-manager lock held; the daemon stops).
void destroyAnswerTimers(DaemonManager* dm);

// qvdm_maps.cpp
vexaStatus qvdmParsePortMap(vexaMsg message, PortMap* map);
vexaStatus qvdmParseSubjectMap(vexaMsg message, SubjectMap* map);
vexaStatus qvdmParseSubjectMaps(vexaMsg status, SubjectMaps* maps);
void freeSubjectMap(SubjectMap& map);
// Maps that just became current (manager lock held): each takes the time
// of now unless `before` holds the same version already, whose time it
// keeps.
void stampPortMap(PortMap& map, const PortMap* before);
void stampSubjectMaps(SubjectMaps& maps, const SubjectMaps* before);
void freeSubjectMaps(SubjectMaps& maps);
// The sessions a map change moves are computed and moved by the managed
// session transitions; until they are part of the daemon no session is
// affected, so applying a map records it.
vexaStatus qvdmApplyTransitions();

}  // namespace vexa::qvd
