// Daemon-manager messages against a managed daemon (see
// manager_exercise.h).
#include "fuzz/manager_exercise.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "event_manager.h"
#include "fuzz/daemon_world.h"
#include "os/mutex_hold.h"
#include "qvdm_internal.h"

namespace vexa::qvd::fuzz {
namespace {

// The daemon-manager thread stops (its queued messages go with it), so
// that the target is the only one to run the state machine.
DaemonManager* pausedManager() {
  static DaemonManager* paused = [] {
    if (!startDaemonWorld({"-qvdm", "7601:127.0.0.1"})) return static_cast<DaemonManager*>(nullptr);
    DaemonManager* dm = manager();
    if (dm == nullptr) return dm;
    {
      MutexHold hold(&dm->procLock);
      dm->running = false;
      __vexaCondition_Broadcast(&dm->procCondition);
    }
    __vexaThread_Join(&dm->thread);
    MutexHold hold(&dm->procLock);
    while (vexaMsg message = static_cast<vexaMsg>(_vexaDpq_Pop(dm->messages)))
      vexaMsg_Destroy(message);
    return dm;
  }();
  return paused;
}

// What the control listener lets through: a "pmc" and a "ui" that is not
// the daemon's own, and not another daemon's status or transports.
bool fromManager(DaemonManager* dm, vexaMsg message) {
  uint8_t pmc = 0;
  const char* ui = nullptr;
  if (vexaMsg_GetU8Ex(message, "pmc", &pmc, 0) != VEXA_SUCCESS ||
      vexaMsg_GetStringEx(message, "ui", &ui, 0) != VEXA_SUCCESS || ui == nullptr)
    return false;
  return strcasecmp(dm->inbox.c_str(), ui) != 0 && pmc != kPmcStatus && pmc != kPmcActiveTransports;
}

// The parameters start at their defaults, with back-offs of 0 so that the
// daemon's answers go out at once rather than wait on timers.
void startOver(DaemonManager* dm) {
  dm->state = kStateRequest;
  ManagerLock hold(dm);
  dm->managerId.clear();
  dm->remoteInbox.clear();
  dm->updateReply.clear();
  dm->updateKey = 0;
  dm->activeInterval = 5;
  dm->updateTimeout = 20;
  dm->updateBackoff = 0;
  dm->incidentInterval = 20;
  dm->incidentBackoff = 0;
}

// Waits until the timers due now have run: a timer made now runs after
// them on the timer queue.
void letDueTimersRun() {
  struct Passed {
    std::mutex lock;
    std::condition_variable changed;
    bool passed = false;
  } passed;
  vexaEvent timer = 0;
  auto onTimer = [](vexaEvent event, vexaMsg, void* closure) {
    vexaEvent_DestroyEx(event, nullptr);
    auto* p = static_cast<Passed*>(closure);
    std::lock_guard hold(p->lock);
    p->passed = true;
    p->changed.notify_all();
  };
  if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onTimer, 0, &passed) != VEXA_SUCCESS)
    return;
  std::unique_lock hold(passed.lock);
  passed.changed.wait_for(hold, std::chrono::seconds(20), [&] { return passed.passed; });
}

}  // namespace

bool exerciseManagerMessages(const uint8_t* data, size_t size) {
  DaemonManager* dm = pausedManager();
  if (dm == nullptr) return false;
  startOver(dm);
  forEachMessage(data, size, [&](const unsigned char* bytes, size_t length) {
    vexaMsg message = nullptr;
    if (_vexaMsg_CreateFromBytesChecked(&message, bytes, static_cast<uint32_t>(length)) !=
        VEXA_SUCCESS)
      return;
    _vexaMsg_ConvertEnvelopeToData(message);
    if (fromManager(dm, message))
      qvdmHandleMessage(dm, message);
    else
      vexaMsg_Destroy(message);
  });
  // An update in progress ends as the daemon's own events end it.
  const int state = dm->state;
  const uint8_t end = state == kStateUpdateReady  ? kUtCancel
                      : state == kStateMoveSender ? kUtDone
                                                  : 0;
  vexaMsg last = nullptr;
  if (end != 0 && buildQvdmMessage(&last, kPmcUpdate, end, nullptr) == VEXA_SUCCESS)
    qvdmHandleMessage(dm, last);
  return true;
}

void endManagerWorld() {
  DaemonManager* dm = pausedManager();
  if (dm != nullptr) {
    letDueTimersRun();  // the last answers go before the daemon stops
    MutexHold hold(&dm->procLock);
    if (__vexaThread_Create(&dm->thread, qvdmProcThread, dm) == VEXA_SUCCESS) {
      while (!dm->running) __vexaCondition_Wait(&dm->procCondition, &dm->procLock);
    }
  }
  stopDaemonWorld();
}

}  // namespace vexa::qvd::fuzz
