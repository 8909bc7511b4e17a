// Daemon-manager messages against a managed daemon (see
// manager_exercise.h).
#include "fuzz/manager_exercise.h"

#include <strings.h>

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

void startOver(DaemonManager* dm) {
  dm->state = kStateRequest;
  ManagerLock hold(dm);
  dm->managerId.clear();
  dm->remoteInbox.clear();
  dm->updateReply.clear();
  dm->updateKey = 0;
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
    MutexHold hold(&dm->procLock);
    if (__vexaThread_Create(&dm->thread, qvdmProcThread, dm) == VEXA_SUCCESS) {
      while (!dm->running) __vexaCondition_Wait(&dm->procCondition, &dm->procLock);
    }
  }
  stopDaemonWorld();
}

}  // namespace vexa::qvd::fuzz
