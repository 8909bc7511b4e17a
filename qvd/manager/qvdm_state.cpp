// The daemon-manager thread and its state machine: every control message
// the daemon accepts is handled here, one at a time. The thread asks the
// manager for its full status until it has one, compares the manager's
// digests with its own maps, and runs updates of the port map or of one
// service's subject map in two phases (prepare and answer "update ready";
// then, on the manager's move, switch and finish), with a protocol timer,
// cancellation and rollback. Listeners and timers only queue events.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_hold.h"
#include "daemon.h"
#include "derror.h"
#include "event_manager.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_go.h"
#include "qvdm_internal.h"
#include "qvdm_link.h"
#include "qvdm_transitions.h"

namespace vexa::qvd {
namespace {

// Handles manager messages and local events one by one on a single thread: qvdmNextState judges a
// message against the current state, and act carries out the state it returns. Timer callbacks run
// elsewhere; they queue events, or send a status request or a delayed answer themselves. The maps,
// timers, update key and reply subject are shared under the daemon-manager lock, the message queue
// under procLock. An update goes from ready through preparation to update-ready, then on a move to
// the switch and the finish, or on a cancel to a rollback; both ways lead back to ready.
constexpr double kStatusRepeatSeconds = 1.0;

// Indexed by state number, so the order has to follow the kState values: 6 gives "update-service"
// and 7 "update-portmap". A new state needs its name at the same position.
constexpr const char* kStateNames[] = {
    "undef",         "start",          "ready",          "request",     "status",
    "status digest", "update-service", "update-portmap", "move-sender", "move-sender-done",
    "update-ready",  "update-cancel",  "stop",
};

using vexa::events::destroyEvent;

std::string replySubjectOf(vexaMsg message) {
  const char* reply = nullptr;
  // A failed lookup and a null subject both give an empty string, which callers test for. The text
  // is copied, so it may outlive the message.
  if (vexaMsg_GetReplySubject(message, &reply) != VEXA_SUCCESS || reply == nullptr) return {};
  return reply;
}

std::string textField(vexaMsg message, const char* name) {
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(message, name, &text, 0) != VEXA_SUCCESS || text == nullptr) return {};
  return text;
}

void takeManagerFacts(DaemonManager* dm, vexaMsg message) {
  ManagerLock hold(dm);
  // Name and URL are overwritten even when the message lacks them and then become empty, while
  // managerValue keeps its old number when "u" is missing.
  dm->managerName = textField(message, "n");
  dm->managerUrl = textField(message, "url");
  uint64_t value = 0;
  if (vexaMsg_GetU64Ex(message, "u", &value, 0) == VEXA_SUCCESS) dm->managerValue = value;
}

void takeParameters(vexaMsg message) {
  vexaMsg parameters = nullptr;
  if (vexaMsg_GetMsgEx(message, "ro", &parameters, 0) == VEXA_SUCCESS && parameters != nullptr)
    qvdmSetParameters(parameters);
}

// --- timers --------------------------------------------------------------

void onStatusRequestTimer(vexaEvent event, vexaMsg, void*) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  // Sent before the lock is taken, so the timer may be destroyed or replaced in the meantime; the
  // handle comparison below catches that.
  vexaStatus status = qvdmSendStatus();
  bool repeating = false;
  {
    ManagerLock hold(dm);
    if (dm->statusTimer != event) return;  // replaced meanwhile
    // The first firing came after a random delay. Once it has sent successfully, the same timer is
    // set to the fixed one-second interval, and the flag keeps later firings from setting it
    // again.
    if (status == VEXA_SUCCESS && !dm->statusRepeating) {
      status = vexaEvent_ResetTimerInterval(event, kStatusRepeatSeconds);
      dm->statusRepeating = status == VEXA_SUCCESS;
    }
    repeating = status == VEXA_SUCCESS;
  }
  // When sending or resetting the interval fails, the requests end. The ready event takes the
  // machine out of the request state with the maps it has, so it does not wait for a reply nobody
  // will ask for again.
  if (!repeating) {
    destroyStatusRequestTimer();
    qvdmQueueEvent(kPmcReady, 0);
  }
}

void onProtocolTimer(vexaEvent event, vexaMsg, void*) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  {
    ManagerLock hold(dm);
    // A callback that was already under way when its timer was stopped or replaced must not cancel
    // the update that follows.
    if (dm->protocolTimer != event) return;
    // Timers repeat until destroyed, as the status request timer relies on; destroying this one
    // makes it fire once per update.
    destroyEvent(dm->protocolTimer);
  }
  // Queued instead of rolled back here, so that the state machine's thread stays the one that
  // changes an update.
  qvdmQueueEvent(kPmcUpdate, kUtCancel);
}

void stopProtocolTimer(DaemonManager* dm) {
  ManagerLock hold(dm);
  destroyEvent(dm->protocolTimer);
}

void startProtocolTimer(DaemonManager* dm) {
  ManagerLock hold(dm);
  // At most one time limit runs: a timer left from an earlier update is destroyed before the new
  // one takes its place.
  destroyEvent(dm->protocolTimer);
  if (vexaEvent_CreateTimer(&dm->protocolTimer, vexa::events::kTimerQueue, onProtocolTimer,
                            dm->updateTimeout, nullptr) != VEXA_SUCCESS) {
    dm->protocolTimer = 0;
    _vexa_derror("unable to start update protocol timer.");
  }
}

// Answers alive in the process (tests read it).
std::atomic<int> answersHeld{0};

// An answer to the manager, sent after a random back-off. Its timer is
// listed in the manager's `answerTimers` until it fires or the daemon
// stops; whoever destroys the timer first frees the answer with it.
struct Answer {
  // Relaxed ordering is enough, since the counter does not guard or publish other data.
  Answer() { answersHeld.fetch_add(1, std::memory_order_relaxed); }
  ~Answer() { answersHeld.fetch_sub(1, std::memory_order_relaxed); }
  // A copied answer would be subtracted on destruction without ever having been added, and two
  // owners would share one timer's closure.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  uint8_t type = 0;
  std::string subject;
  uint32_t key = 0;
};

// Passed to vexaEvent_DestroyEx, which calls it once the timer's callback can no longer be using
// the answer.
void freeAnswer(vexaEvent, void* answer) { delete static_cast<Answer*>(answer); }

void onAnswerTimer(vexaEvent event, vexaMsg, void* closure) {
  auto* answer = static_cast<Answer*>(closure);
  if (DaemonManager* dm = manager()) {
    ManagerLock hold(dm);
    // Taken off the list first, so that destroyAnswerTimers, if it runs after this, leaves the
    // timer to this callback.
    std::erase(dm->answerTimers, event);
  }
  // Success makes this callback the one that destroyed the timer; the answer is freed only after
  // it returns, so the reads below are valid. On failure the timer was destroyed elsewhere and the
  // answer must not be touched.
  if (vexaEvent_DestroyEx(event, freeAnswer) != VEXA_SUCCESS) return;  // the daemon stops
  vexaMsg message = nullptr;
  vexaStatus status = buildQvdmMessage(&message, kPmcUpdate, answer->type, answer->subject.c_str());
  if (status == VEXA_SUCCESS) status = qvdmSend(message);
  if (message != nullptr) vexaMsg_Destroy(message);
  if (status != VEXA_SUCCESS)
    _vexa_derror("unable to respond to QVDM during update: %s", vexaStatus_GetText(status));
}

void qvdmScheduleAnswer(DaemonManager* dm, uint8_t type) {
  auto* answer = new (std::nothrow) Answer;
  bool scheduled = false;
  if (answer != nullptr) {
    // The timer is listed before its callback can take the lock.
    ManagerLock hold(dm);
    // Type, key and reply subject are copied now, because the next update may overwrite the
    // manager's fields before the timer fires.
    answer->type = type;
    answer->key = dm->updateKey;
    vexaEvent timer = 0;
    try {
      answer->subject = dm->updateReply;
      // Room is made before the timer exists, so the push_back below cannot throw. Otherwise a
      // running timer could be missing from the list and be overlooked when the daemon stops.
      dm->answerTimers.reserve(dm->answerTimers.size() + 1);
      scheduled = vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onAnswerTimer,
                                        randomDelay(dm->updateBackoff), answer) == VEXA_SUCCESS;
    } catch (const std::bad_alloc&) {
      scheduled = false;
    }
    if (scheduled) dm->answerTimers.push_back(timer);
  }
  if (!scheduled) {
    // Without a timer no callback will free the answer, so it is deleted here; a null pointer from
    // a failed allocation does no harm.
    delete answer;
    _vexa_derror("unable to respond to QVDM during update");
  }
}

// --- maps ------------------------------------------------------------------

const char* portMapChange(uint32_t currentVersion, const PortMap& next) {
  // The order of the tests decides the text: going from version 0 to 4 is "enabling" even if the
  // new map lists no ports, from 4 to 0 is "disabling", and from 4 to 5 with ports is "updating".
  if (currentVersion == 0 && next.version != 0) return "enabling port map.";
  if (next.version == 0 || next.ports.empty()) return "disabling port map.";
  return "updating port map.";
}

// The sessions a full status moves: those of a changed port map, and
// those of each service whose map is added, updated or deleted.
vexaStatus statusSessions(DaemonManager* dm, const SubjectMaps& maps, const PortMap& pending) {
  // A copy of what the comparison needs from a current map. The shared pointer keeps the old table
  // alive while the sessions are computed without the lock.
  struct Known {
    uint32_t version;
    std::shared_ptr<SubjectMapTable> table;
  };
  bool portMapChanged = false;
  std::map<uint16_t, Known> current;
  {
    ManagerLock hold(dm);
    // Any difference in version counts for the port map, lower ones included, whereas a subject
    // map counts as changed only when the new version is higher.
    portMapChanged = pending.version != dm->portMap.version;
    for (auto& [port, map] : dm->subjectMaps) current[port] = {map.version, map.table};
  }
  vexaStatus status = VEXA_SUCCESS;
  if (portMapChanged) status = qvdmPortMapSessions(pending);
  for (auto& [port, map] : maps) {
    if (status != VEXA_SUCCESS) break;
    // With version 5 current, a 6 in the status is computed against the old table, while a 5 or 4
    // moves no sessions. A port not known yet is computed with no old table at all.
    auto found = current.find(port);
    if (found == current.end())
      status = qvdmServiceSessions(port, map.table, nullptr);
    else if (found->second.version < map.version)
      status = qvdmServiceSessions(port, map.table, found->second.table);
  }
  // The second pass finds deletions: a service that is current but not in the status is computed
  // with its old table and no new one.
  for (auto& [port, known] : current) {
    if (status != VEXA_SUCCESS) break;
    if (maps.find(port) == maps.end()) status = qvdmServiceSessions(port, nullptr, known.table);
  }
  return status;
}

// Applies a full status: its subject maps and port map become current.
vexaStatus qvdmProcessStatus(DaemonManager* dm, vexaMsg message) {
  // Parameters are taken before the maps are parsed, so they apply even if the status is then
  // rejected.
  takeParameters(message);
  SubjectMaps maps;
  vexaStatus status = qvdmParseSubjectMaps(message, &maps);
  PortMap pending;
  if (status == VEXA_SUCCESS) {
    vexaMsg portMap = nullptr;
    // The port map is optional. Without the field the pending map stays as constructed and is
    // applied like one that was sent.
    if (vexaMsg_GetMsgEx(message, "pm", &portMap, 0) == VEXA_SUCCESS && portMap != nullptr)
      status = qvdmParsePortMap(portMap, &pending);
  }
  if (status != VEXA_SUCCESS) {
    // Nothing current has changed yet, so dropping what was parsed is all the undoing this needs.
    freeSubjectMaps(maps);
    qvdmRecordIncident(0, 5, 1);
    return status;
  }
  qvdmResetGoState();
  qvdmResetTransitions();
  // Has to run while the old maps are still current, since it compares against them. A failure is
  // not returned at once: the maps are still exchanged below, and the rollback branch then puts
  // the old ones back.
  status = statusSessions(dm, maps, pending);
  ManagerLock hold(dm);
  if (pending.version != dm->portMap.version)
    _vexa_derror("%s", portMapChange(dm->portMap.version, pending));
  for (auto& [port, map] : maps) {
    auto found = dm->subjectMaps.find(port);
    if (found == dm->subjectMaps.end())
      _vexa_derror("adding new subject map for service %hu.", ntohs(port));
    else if (found->second.version < map.version)
      _vexa_derror("updating subject map for service %hu.", ntohs(port));
  }
  for (auto& [port, map] : dm->subjectMaps) {
    if (maps.find(port) == maps.end())
      _vexa_derror("deleting subject map for service %hu.", ntohs(port));
  }
  // The maps kept from the status before last are released first, since the exchange below
  // overwrites them.
  freeSubjectMaps(dm->previousSubjectMaps);
  // Stamping is given the maps that are still current, so it must come before the exchange moves
  // them away.
  stampSubjectMaps(maps, &dm->subjectMaps);
  stampPortMap(pending, &dm->portMap);
  dm->previousSubjectMaps = std::exchange(dm->subjectMaps, std::move(maps));
  dm->previousPortMap = std::exchange(dm->portMap, std::move(pending));
  if (status == VEXA_SUCCESS) {
    // The moves must run without this lock. The guard above still releases it at the end of scope,
    // so it has to be taken again before any return.
    __vexaMutex_Unlock(&dm->lock);
    status = qvdmApplyTransitions();
    __vexaMutex_Lock(&dm->lock);
  }
  if (status != VEXA_SUCCESS) {
    _vexa_derror("update failed, rolling back any changes.");
    freeSubjectMaps(dm->subjectMaps);
    // Leaves previousSubjectMaps empty, so the restored maps have a single owner and the next
    // status does not free them as old ones.
    dm->subjectMaps = std::exchange(dm->previousSubjectMaps, {});
    dm->portMap = dm->previousPortMap;
    __vexaMutex_Unlock(&dm->lock);
    qvdmUndoTransitions();
    __vexaMutex_Lock(&dm->lock);
    return VEXA_INITIALIZATION_FAILED;
  }
  _vexa_derror("update completed.");
  return VEXA_SUCCESS;
}

// 22 when the daemon's maps are older than the manager's digest.
vexaStatus qvdmProcessDigest(DaemonManager* dm, vexaMsg message) {
  const char** entries = nullptr;
  uint32_t count = 0;
  const bool listed =
      vexaMsg_GetStringArrayEx(message, "ssd", &entries, &count, 0) == VEXA_SUCCESS && count > 0;
  vexaStatus status = VEXA_SUCCESS;
  {
    ManagerLock hold(dm);
    // A missing or empty list means the manager has no subject maps, so a daemon holding any is
    // out of date.
    if (!listed) {
      if (!dm->subjectMaps.empty()) status = VEXA_WRONG_VERSION;
    } else if (count != dm->subjectMaps.size()) {
      status = VEXA_WRONG_VERSION;
    } else {
      for (uint32_t i = 0; i < count && status == VEXA_SUCCESS; ++i) {
        unsigned short port = 0;
        unsigned version = 0;
        char rest = 0;
        // An entry is a port and a version: "7500:3" converts two items and is accepted, while
        // "7500:3x" also fills the trailing character, converts three and is rejected.
        if (entries[i] == nullptr ||
            std::sscanf(entries[i], "%hu:%u%c", &port, &version, &rest) != 2) {
          status = VEXA_INVALID_ARGUMENT;
          break;
        }
        // The text has the port in host order, the map is keyed in network order. With equal
        // counts, a replaced service shows up here as a port that is not found.
        auto found = dm->subjectMaps.find(htons(port));
        if (found == dm->subjectMaps.end()) {
          _vexa_derror("new subject map for service %u", static_cast<unsigned>(port));
          status = VEXA_WRONG_VERSION;
        } else if (found->second.version < version) {
          _vexa_derror("subject map version mismatch on service %u.", static_cast<unsigned>(port));
          status = VEXA_WRONG_VERSION;
        }
      }
    }
    if (status == VEXA_SUCCESS) {
      uint32_t digest = 0;
      if (vexaMsg_GetU32Ex(message, "pmd", &digest, 0) == VEXA_SUCCESS) {
        // With version 4 here, a digest of 5 is newer and a digest of 0 says the port map is gone,
        // so both call for a full status; 3 and 4 do not.
        if (dm->portMap.version < digest || (dm->portMap.version != 0 && digest == 0)) {
          _vexa_derror("port map version mismatch detected.");
          status = VEXA_WRONG_VERSION;
        }
      } else if (!dm->portMap.ports.empty()) {
        // Without the field the manager is taken to have no port map, so a daemon that still maps
        // ports is out of date.
        status = VEXA_WRONG_VERSION;
      }
    }
  }
  takeParameters(message);
  // A version mismatch is an ordinary result that leads to a status request; only a digest that
  // could not be read is recorded as an incident.
  if (status != VEXA_SUCCESS && status != VEXA_WRONG_VERSION) qvdmRecordIncident(0, 6, 1);
  return status;
}

// The digest's sender becomes the manager: when none is known, when it is
// the known one, or once the watchdog has found the known one silent.
bool qvdmTakeDigestIdentity(DaemonManager* dm, vexaMsg message) {
  const std::string ui = textField(message, "ui");
  if (ui.empty()) {
    _vexa_derror("uid not found in status digest.");
    return false;
  }
  const std::string reply = replySubjectOf(message);
  if (reply.empty()) {
    _vexa_derror("remote inbox not found in status digest.");
    return false;
  }
  bool changed = false;
  double delay = 0;
  {
    ManagerLock hold(dm);
    const bool known = !dm->managerId.empty();
    const bool same = known && strcasecmp(dm->managerId.c_str(), ui.c_str()) == 0;
    // A zero count means the watchdog has not yet missed the known manager, so another sender
    // cannot take over. Identities are compared without regard to case.
    if (known && !same && dm->watchdogCount == 0) {
      _vexa_derror("status digest from %s ignored: the daemon is managed by %s.",
                   log::Escaped(ui).c_str(), log::Escaped(dm->managerId).c_str());
      return false;
    }
    // The same manager may come back with another inbox; that counts as a change too, so it gets a
    // fresh report.
    if (strcasecmp(dm->remoteInbox.c_str(), reply.c_str()) != 0) {
      dm->remoteInbox = reply;
      changed = true;
    }
    if (!same) {
      dm->managerId = ui;
      changed = true;
    }
    // Drawn under the lock, which guards the back-off setting, and used after the lock is
    // released.
    delay = randomDelay(dm->updateBackoff);
    // Restarted with the identity, so that nobody sees the new manager
    // while the silent one's watchdog still runs.
    restartWatchdogLocked(dm);
  }
  if (changed) {
    // A new manager or inbox gets a report after the random delay in place of the running timer;
    // for an unchanged one the regular timer is just started again.
    stopActiveTransportTimer();
    scheduleActiveTransportReport(delay);
  } else {
    startActiveTransportTimer();
  }
  return true;
}

// --- updates ---------------------------------------------------------------

// The ports whose senders an update may move, until the session moves
// compute them from the affected sessions: every requested and serving
// port of a port map whose serving port changes, or the subject map's
// port.
std::set<uint16_t> portsOfUpdate(const DaemonManager* dm, int kind) {
  std::set<uint16_t> ports;
  if (kind == kStateUpdateService) {
    // Reads the pending and current maps directly, so the caller must hold the daemon-manager
    // lock.
    if (dm->pendingSubjectMap) ports.insert(dm->pendingSubjectMap->port);
    return ports;
  }
  // Both maps are walked, since a requested port may be listed only in the old one or only in the
  // new one. If 7500 was served by 7600 and will be served by 7700, all three ports are collected,
  // and the set drops repeats.
  for (const PortMap* map : {&dm->portMap, &dm->pendingPortMap}) {
    for (const auto& [requested, serving] : map->ports) {
      const uint16_t before = servingPort(dm->portMap, requested);
      const uint16_t after = servingPort(dm->pendingPortMap, requested);
      if (before == after) continue;
      ports.insert({requested, before, after});
    }
  }
  return ports;
}

// Each affected port gets its out GO list and holds its receivers'
// messages until the move.
void prepareSenderSwitch(DaemonManager* dm, int kind) {
  std::set<uint16_t> ports;
  {
    ManagerLock hold(dm);
    // Copied out under the lock, so that the GO lists and buffers below are set up without holding
    // it.
    ports = portsOfUpdate(dm, kind);
  }
  for (uint16_t port : ports) {
    qvdmBuildOutGoList(port);
    startBufferingPort(port);
  }
}

// The sessions an update moves have been computed: suspended and their
// ports prepared for the sender switch, or the moves undone on failure.
vexaStatus prepareSessions(vexaStatus computed) {
  if (computed != VEXA_SUCCESS) {
    _vexa_derror("update failed, attempting to rollback changes.");
    if (vexaStatus undone = qvdmUndoTransitions(); undone != VEXA_SUCCESS)
      _vexa_derror("could not rollback port map update: %s.", vexaStatus_GetText(undone));
    // The original failure is returned even if the undoing failed as well, so the caller acts on
    // the cause.
    return computed;
  }
  // Sessions are suspended only after all of them were computed, so a failed computation leaves
  // none to resume.
  qvdmPrepareAffected();
  return VEXA_SUCCESS;
}

// Prepares an update of the port map (kind 7) or of one subject map (6).
vexaStatus prepareUpdate(DaemonManager* dm, vexaMsg message, int kind) {
  // Transitions and GO lists left by an earlier update would otherwise be applied or waited for
  // together with this one's.
  qvdmResetGoState();
  qvdmResetTransitions();
  if (kind == kStateUpdatePortMap) {
    PortMap pending;
    vexaStatus status = qvdmParsePortMap(message, &pending);
    std::string reply;
    {
      ManagerLock hold(dm);
      reply = dm->updateReply;
    }
    if (status != VEXA_SUCCESS) {
      qvdmReportError(2, reply.c_str(), "unable to process port map, cannot update: %s",
                      vexaStatus_GetText(status));
      return status;
    }
    PortMap moving;
    {
      ManagerLock hold(dm);
      _vexa_derror("%s", portMapChange(dm->portMap.version, pending));
      dm->pendingPortMap = std::move(pending);
      // A private copy, because the sessions are computed without the lock that guards the pending
      // map.
      moving = dm->pendingPortMap;
    }
    return prepareSessions(qvdmPortMapSessions(moving));
  }
  SubjectMap map;
  vexaStatus status = qvdmParseSubjectMap(message, &map);
  std::string reply;
  {
    ManagerLock hold(dm);
    reply = dm->updateReply;
    // Both slots are emptied before the parse result is looked at. A rejected map thus leaves
    // nothing pending, and previousSubjectMap is filled later only if this update really replaces
    // a map.
    if (dm->pendingSubjectMap) freeSubjectMap(*dm->pendingSubjectMap);
    if (dm->previousSubjectMap) freeSubjectMap(*dm->previousSubjectMap);
    dm->pendingSubjectMap.reset();
    dm->previousSubjectMap.reset();
  }
  if (status != VEXA_SUCCESS) {
    qvdmReportError(2, reply.c_str(), "unable to process subject map, cannot update: %s",
                    vexaStatus_GetText(status));
    return status;
  }
  std::shared_ptr<SubjectMapTable> previous;
  {
    ManagerLock hold(dm);
    // Version 0 is how the manager asks for a service's map to be deleted.
    if (map.version > 0)
      _vexa_derror("updating subject map for service %hu.", ntohs(map.port));
    else
      _vexa_derror("deleting subject map for service %hu.", ntohs(map.port));
    dm->pendingSubjectMap = map;
    // Stays null for a service without a map, which makes the computation treat the map as new.
    // The shared pointer keeps the old table alive after the lock is released.
    if (auto found = dm->subjectMaps.find(map.port); found != dm->subjectMaps.end())
      previous = found->second.table;
  }
  return prepareSessions(qvdmServiceSessions(map.port, map.table, previous));
}

// Reports the failure, then undoes the session moves. Restoring the maps is the caller's part. It
// takes the lock itself for the reply subject, and when memory has run out it only logs instead of
// building a report.
void qvdmRollback(DaemonManager* dm, vexaStatus failure) {
  std::string reply;
  {
    ManagerLock hold(dm);
    reply = dm->updateReply;
  }
  if (failure == VEXA_MEMORY_ALLOCATION_FAILED)
    _vexa_derror("out of memory, could no complete update.");
  else
    qvdmReportError(2, reply.c_str(), "update failed, rolling back any changes.");
  if (qvdmUndoTransitions() == VEXA_SUCCESS)
    _vexa_derror("rollback completed successfully.");
  else
    _vexa_derror("rollback was not successful.");
}

// The sessions are moved without the daemon-manager lock (held once by
// the caller): the moves take the daemon, service, network and session
// locks, and publishing and joining sessions take the daemon-manager lock
// for their lookups with none of those held.
vexaStatus applyWithoutLock(DaemonManager* dm) {
  // Other threads may use the manager's maps while the lock is free, so iterators taken before
  // this call must not be used after it; finishUpdate looks the port up again for that reason.
  __vexaMutex_Unlock(&dm->lock);
  vexaStatus status = qvdmApplyTransitions();
  __vexaMutex_Lock(&dm->lock);
  return status;
}

void rollbackWithoutLock(DaemonManager* dm) {
  __vexaMutex_Unlock(&dm->lock);
  qvdmRollback(dm, VEXA_INITIALIZATION_FAILED);
  __vexaMutex_Lock(&dm->lock);
}

// Called with the daemon-manager lock held once: the moves and the answer
// let go of it.
void finishUpdate(DaemonManager* dm) {
  if (dm->updateKind == kStateUpdatePortMap) {
    stampPortMap(dm->pendingPortMap, nullptr);
    // The new map becomes current before the sessions move, because lookups made during the moves
    // must already find it. The old one is kept for the rollback.
    dm->previousPortMap = std::exchange(dm->portMap, std::move(dm->pendingPortMap));
    dm->pendingPortMap = {};
    if (applyWithoutLock(dm) != VEXA_SUCCESS) {
      dm->portMap = dm->previousPortMap;
      rollbackWithoutLock(dm);
    } else {
      _vexa_derror("port map update completed.");
    }
  } else if (dm->updateKind == kStateUpdateService && dm->pendingSubjectMap) {
    // Takes the map out of the pending slot, so neither a cancel nor the next preparation can free
    // it a second time.
    SubjectMap map = *std::exchange(dm->pendingSubjectMap, std::nullopt);
    const uint16_t port = map.port;
    auto found = dm->subjectMaps.find(port);
    if (found != dm->subjectMaps.end()) {
      if (dm->previousSubjectMap) freeSubjectMap(*dm->previousSubjectMap);
      // The replaced map is saved before its entry is erased; it is what a failed move restores.
      dm->previousSubjectMap = found->second;
      dm->subjectMaps.erase(found);
    }
    const uint32_t version = map.version;
    _vexa_GetCurrentLocalTime(&map.updated);
    // A deletion stores nothing: the old entry is already erased above, so the port is left
    // without a map and the empty replacement is released.
    if (version > 0)
      dm->subjectMaps[port] = map;
    else
      freeSubjectMap(map);
    if (applyWithoutLock(dm) != VEXA_SUCCESS) {
      // The port's previous map becomes current again.
      if (auto made = dm->subjectMaps.find(port); made != dm->subjectMaps.end()) {
        freeSubjectMap(made->second);
        dm->subjectMaps.erase(made);
      }
      // Empty when the service had no map before this update; the port then ends up without one,
      // as it began.
      if (dm->previousSubjectMap) {
        dm->subjectMaps[port] = *dm->previousSubjectMap;
        dm->previousSubjectMap.reset();
      }
      rollbackWithoutLock(dm);
    } else {
      _vexa_derror("%s of subject map for service %u completed.",
                   version > 0 ? "update" : "deletion", static_cast<unsigned>(ntohs(port)));
    }
  }
  // Zero means no update is in progress, whether the moves succeeded or were rolled back.
  dm->updateKind = 0;
  __vexaMutex_Unlock(&dm->lock);
  // Sent after a rollback too: "finished" tells the manager the daemon is done with the update,
  // while the failure itself goes out in qvdmRollback's report.
  qvdmScheduleAnswer(dm, kUtFinished);
  __vexaMutex_Lock(&dm->lock);
}

void cancelUpdate(DaemonManager* dm) {
  // Stopped first, so the time limit does not fire during the rollback and queue another cancel.
  stopProtocolTimer(dm);
  stopActiveTransportTimer();
  // The rollback also releases whatever the update held.
  qvdmRollback(dm, VEXA_INITIALIZATION_FAILED);
  qvdmResetGoState();
  {
    ManagerLock hold(dm);
    if (dm->updateKind == kStateUpdatePortMap) dm->pendingPortMap = {};
    if (dm->updateKind == kStateUpdateService && dm->pendingSubjectMap) {
      // The pending map never became current, so no other owner will release it.
      freeSubjectMap(*dm->pendingSubjectMap);
      dm->pendingSubjectMap.reset();
    }
    dm->updateKind = 0;
  }
  qvdmScheduleAnswer(dm, kUtFinished);
}

// --- the state machine -----------------------------------------------------

void exception(DaemonManager* dm, vexaMsg message, const char* format) {
  // The format must contain exactly one %s, which receives the name of the current state.
  qvdmReportError(1, replySubjectOf(message).c_str(), format, qvdmStateName(dm->state));
}

int qvdmOnUpdate(DaemonManager* dm, vexaMsg message, int state) {
  const std::string reply = replySubjectOf(message);
  uint8_t type = 0;
  uint32_t key = 0, version = 0;
  if (reply.empty() || vexaMsg_GetU8Ex(message, "ut", &type, 0) != VEXA_SUCCESS ||
      vexaMsg_GetU32Ex(message, "uk", &key, 0) != VEXA_SUCCESS)
    return kStateUndef;
  uint8_t pv = 0;
  // The field may come as 8 or 32 bits wide and only has to be present; its value plays no part in
  // the choice of state.
  if (vexaMsg_GetU8Ex(message, "pv", &pv, 0) != VEXA_SUCCESS &&
      vexaMsg_GetU32Ex(message, "pv", &version, 0) != VEXA_SUCCESS)
    return kStateUndef;
  takeParameters(message);
  uint32_t known = 0;
  {
    ManagerLock hold(dm);
    known = dm->updateKey;
  }
  // Only the start of an update records the reply subject and key. Later messages are checked
  // against that key, and the answers go to the starting message's reply subject, not to theirs.
  auto begin = [&](int next) {
    ManagerLock hold(dm);
    dm->updateReply = reply;
    dm->updateKey = key;
    return next;
  };
  switch (type) {
    case kUtPortMap:
      // An update can start only from ready, so a second one cannot overwrite the pending map or
      // key of the first.
      if (state == kStateReady) return begin(kStateUpdatePortMap);
      exception(dm, message, "out-of-order update port map message received, state was (%s)");
      return kStateUndef;
    case kUtService:
      if (state == kStateReady) return begin(kStateUpdateService);
      exception(dm, message, "out-of-order update service message received, state was (%s)");
      return kStateUndef;
    case kUtCancel:
      if (state != kStateUpdateReady) {
        exception(dm, message, "out-of-order update cancel message received, state was (%s)");
        return kStateUndef;
      }
      if (key == known) return kStateUpdateCancel;
      qvdmReportError(1, reply.c_str(), "update key is invalid, aborting update.");
      return kStateUndef;
    case kUtMove:
      if (state != kStateUpdateReady) {
        exception(dm, message, "out-of-order move message received, state was (%s)");
        return kStateUndef;
      }
      if (key == known) return kStateMoveSender;
      qvdmReportError(1, reply.c_str(), "update key is invalid, aborting update.");
      // A move with the wrong key rolls the prepared update back, whereas a cancel or done with
      // the wrong key is reported and leaves the state as it is.
      return kStateUpdateCancel;
    case kUtDone:
      if (state != kStateMoveSender) {
        exception(dm, message, "out-of-order update done message received, state was (%s)");
        return kStateUndef;
      }
      if (key == known) return kStateMoveSenderDone;
      qvdmReportError(1, reply.c_str(), "update key is invalid, aborting update.");
      return kStateUndef;
    default:
      return kStateUndef;
  }
}

int qvdmNextState(DaemonManager* dm, vexaMsg message, int state) {
  uint8_t pmc = 0;
  if (vexaMsg_GetU8Ex(message, "pmc", &pmc, 0) != VEXA_SUCCESS) return kStateUndef;
  const std::string ui = textField(message, "ui");
  if (!ui.empty()) {
    ManagerLock hold(dm);
    // Messages naming another manager are dropped, except digests: qvdmTakeDigestIdentity has to
    // see those to decide on a takeover. A message without "ui" passes.
    if (!dm->managerId.empty() && strcasecmp(dm->managerId.c_str(), ui.c_str()) != 0 &&
        pmc != kPmcDigest)
      return kStateUndef;
  }
  switch (pmc) {
    case kPmcDigest:
      // The identity is taken first and in every state, which keeps the watchdog fed during an
      // update; the digest itself is compared only when ready.
      return qvdmTakeDigestIdentity(dm, message) && state == kStateReady ? kStateDigest
                                                                         : kStateUndef;
    case kPmcStatusReply:
      // Requests repeat, so more than one reply may come. The first one ends the request state and
      // the rest are ignored.
      return state == kStateRequest ? kStateStatus : kStateUndef;
    case kPmcUpdate:
      return qvdmOnUpdate(dm, message, state);
    case kPmcReady:
      // Queued by the status request timer when it gives up.
      return state == kStateRequest ? kStateReady : kStateUndef;
    default:
      return kStateUndef;
  }
}

void act(DaemonManager* dm, vexaMsg message, int next) {
  switch (next) {
    // Means that the message is ignored: the state and any update in progress stay as they are.
    case kStateUndef:
      return;
    case kStateStatus: {
      takeManagerFacts(dm, message);
      destroyStatusRequestTimer();
      stopActiveTransportTimer();
      // Clients are held while the maps change; qvdmHandleMessage lets them go on once the state
      // is ready.
      beginClientHold();
      if (qvdmProcessStatus(dm, message) == VEXA_SUCCESS)
        dm->statusApplied = true;
      else if (dm->statusApplied)
        resumeDelayedClients(0, 0);
      startActiveTransportTimer();
      // Ready even if the status could not be applied: the old maps are then still in place, and
      // the next digest that shows them to be older starts the requests again.
      dm->state = kStateReady;
      return;
    }
    case kStateDigest:
      takeManagerFacts(dm, message);
      // Only older maps lead to a new request. A digest that could not be read returns to ready
      // and waits for the next one.
      if (qvdmProcessDigest(dm, message) == VEXA_WRONG_VERSION) {
        dm->state = kStateRequest;
        qvdmStartStatusRequests();
      } else {
        dm->state = kStateReady;
      }
      return;
    case kStateUpdateService:
    case kStateUpdatePortMap:
      beginClientHold();
      stopActiveTransportTimer();
      // Buffering and the GO lists are set up only for an update whose sessions were all computed.
      if (prepareUpdate(dm, message, next) == VEXA_SUCCESS) {
        prepareSenderSwitch(dm, next);
        {
          ManagerLock hold(dm);
          dm->updateKind = next;
        }
        // The state and the update's time limit first: the answer's timer
        // may fire at once, and whoever hears "ready" finds the daemon
        // waiting for the move with its time limit running.
        dm->state = kStateUpdateReady;
        startProtocolTimer(dm);
        qvdmScheduleAnswer(dm, kUtReady);
      } else {
        // No "ready" answer is scheduled, and the return to ready releases the held clients.
        ManagerLock hold(dm);
        dm->updateKind = 0;
        dm->state = kStateReady;
      }
      startActiveTransportTimer();
      return;
    case kStateMoveSender:
      // The senders switch with GO messages; without any to wait for the
      // update finishes at once, else when the last arrives or the GO
      // timer fires ("done").
      stopProtocolTimer(dm);
      stopActiveTransportTimer();
      // From here a cancel is refused, since qvdmOnUpdate accepts it only in update-ready; the
      // update ends in finishUpdate, which rolls back by itself if the moves fail.
      if (qvdmStartMove(message) == kStateMoveSender) {
        dm->state = kStateMoveSender;
      } else {
        {
          // A single hold, as finishUpdate requires: it unlocks once around the moves and again
          // for the answer.
          ManagerLock hold(dm);
          finishUpdate(dm);
        }
        dm->state = kStateReady;
      }
      startActiveTransportTimer();
      return;
    case kStateMoveSenderDone:
      stopActiveTransportTimer();
      {
        ManagerLock hold(dm);
        finishUpdate(dm);
      }
      dm->state = kStateReady;
      startActiveTransportTimer();
      return;
    case kStateUpdateCancel:
      cancelUpdate(dm);
      dm->state = kStateReady;
      return;
    default:
      dm->state = next;
  }
}

}  // namespace

const char* qvdmStateName(int state) {
  return state >= 0 && state <= kStateStop ? kStateNames[state] : "";
}

int qvdmState() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return kStateUndef;
  MutexHold hold(&dm->procLock);
  return dm->state;
}

void* qvdmProcThread(void* argument) {
  auto* dm = static_cast<DaemonManager*>(argument);
  {
    // Both fields are set before the broadcast, so a thread woken by it finds the machine running
    // and in the request state.
    MutexHold hold(&dm->procLock);
    dm->running = true;
    dm->state = kStateRequest;
    __vexaCondition_Broadcast(&dm->procCondition);
  }
  startActiveTransportTimer();
  for (;;) {
    vexaMsg message = nullptr;
    {
      MutexHold hold(&dm->procLock);
      // The queue is tried before each wait, so a message pushed before the thread got here is not
      // missed, and a wakeup without a message simply waits again.
      while (dm->running && (message = static_cast<vexaMsg>(_vexaDpq_Pop(dm->messages))) == nullptr)
        __vexaCondition_Wait(&dm->procCondition, &dm->procLock);
      // Stopping goes ahead of queued messages: those still in the queue are not handled here.
      if (!dm->running) {
        if (message != nullptr) vexaMsg_Destroy(message);
        return nullptr;
      }
    }
    // Called without procLock, so other threads and this message's own handling can queue further
    // events.
    qvdmHandleMessage(dm, message);
  }
}

void qvdmHandleMessage(DaemonManager* dm, vexaMsg message) {
  // Owns the message and destroys it once it has been acted on, so nothing may keep pointers into
  // its fields.
  const int next = qvdmNextState(dm, message, dm->state);
  act(dm, message, next);
  if (next == kStateUpdateCancel) {
    ManagerLock hold(dm);
    // Cleared only after act, because the "finished" answer copies the key while the cancel is
    // carried out. Late messages of the cancelled update then no longer match.
    dm->updateKey = 0;
  }
  // cancelUpdate stopped this timer and does not start it again itself.
  if (next == kStateUpdateCancel) startActiveTransportTimer();
  vexaMsg_Destroy(message);
  // In request, update-ready and move-sender the clients stay held, so they do not run on maps
  // that are about to change.
  if (dm->state == kStateReady) resumeDelayedClients(0, 0);
}

// Takes over the message in every case: it is either queued or destroyed, and the caller must not
// use it afterwards.
void qvdmQueueMessage(vexaMsg message) {
  DaemonManager* dm = manager();
  if (dm == nullptr) {
    vexaMsg_Destroy(message);
    return;
  }
  MutexHold hold(&dm->procLock);
  if (!dm->running || !_vexaDpq_Push(dm->messages, message)) {
    // A failed push is taken as a full queue, which is grown once before the second try; if that
    // fails too, the message is dropped.
    if (!dm->running || !_vexaDpq_Grow(dm->messages) || !_vexaDpq_Push(dm->messages, message)) {
      vexaMsg_Destroy(message);
      return;
    }
  }
  __vexaCondition_Signal(&dm->procCondition);
}

void qvdmQueueEvent(uint8_t pmc, uint8_t type) {
  vexaMsg message = nullptr;
  if (buildQvdmMessage(&message, pmc, type, nullptr) != VEXA_SUCCESS) return;
  qvdmQueueMessage(message);
}

void qvdmStartStatusRequests() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  // Done before the lock is taken below, so a timer still running from earlier requests is not
  // left without a handle.
  destroyStatusRequestTimer();
  ManagerLock hold(dm);
  // Makes the first firing of the new timer change from the random delay to the fixed interval.
  dm->statusRepeating = false;
  vexaStatus status =
      vexaEvent_CreateTimer(&dm->statusTimer, vexa::events::kTimerQueue, onStatusRequestTimer,
                            randomDelay(dm->updateBackoff), nullptr);
  if (status != VEXA_SUCCESS) {
    dm->statusTimer = 0;
    _vexa_derror("starting status request timer failed: %s", vexaStatus_GetText(status));
  }
}

void destroyStatusRequestTimer() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  ManagerLock hold(dm);
  destroyEvent(dm->statusTimer);
  dm->statusRepeating = false;
}

// Takes no lock itself. Callbacks erase from the same list under the daemon-manager lock, so the
// caller has to hold it.
void destroyAnswerTimers(DaemonManager* dm) {
  // The callback of a listed timer has not taken the lock yet: the answer
  // goes with the timer, at once or when that callback returns (its own
  // destroy then fails and it sends nothing).
  for (vexaEvent timer : dm->answerTimers) vexaEvent_DestroyEx(timer, freeAnswer);
  dm->answerTimers.clear();
}

int qvdmAnswersHeld() { return answersHeld.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
