// Holding and resuming sessions on a managed daemon. The delayed-client
// table keeps no reference of its own: a held session is kept alive by its
// held init, which carries one.
#include "client_hold.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon.h"
#include "daemon_client.h"
#include "event_manager.h"
#include "network_spec.h"
#include "options.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

// Holds ready-checked sessions of a managed daemon back from their first init and lets them go
// later. holdClientInit either puts a session in the table or counts its init as pending;
// endClientInit lowers that count, and beginClientHold waits for it to reach zero before it turns
// the hold on. resumeDelayedClients posts a request whose callback takes sessions out of the
// table, turns the hold off and re-runs or refuses their inits. The state is shared under the
// daemon lock, which is not taken here while a session's own lock is held.
constexpr double kHoldPollSeconds = 0.1;
constexpr double kDeferredCloseSeconds = 1.0;

struct HoldState {
  std::unordered_map<uint32_t, DaemonClient*> delayed;  // client id -> held session
  int32_t pendingInits = 0;
  vexaCondition pendingDone;
  bool hold = true;
  // Set by beginClientHold and cleared only by resetClientHold, so it tells a later hold from the
  // one at start; it counts only while hold is on.
  bool update = false;
  HoldState() { __vexaCondition_Create(&pendingDone); }
};

HoldState& state() {
  static auto* made = new HoldState;
  return *made;
}

bool managed() { return options().managed; }

// The port a held session asks for, so that it can be released by port
// before its init has run (which is where the port is otherwise parsed).
void noteRequestedPort(DaemonClient* client) {
  const char* text = nullptr;
  if (client->heldInit == nullptr ||
      vexaMsg_GetStringEx(client->heldInit, "service", &text, 0) != VEXA_SUCCESS)
    text = nullptr;
  uint16_t port = 0;
  // A spec that does not parse leaves requestedPort as it was.
  if (parseServiceSpec(text, &port) == VEXA_SUCCESS) client->requestedPort = port;
}

// Drops the held init of a session that leaves the table unserved.
void dropHeldInit(DaemonClient* client) {
  vexaMsg held = nullptr;
  {
    MutexHold hold(&client->lock);
    // Whoever swaps the init out also owns the one reference it carries, so dropHeldInit and
    // releaseHeld cannot both release it.
    held = std::exchange(client->heldInit, nullptr);
  }
  if (held == nullptr) return;
  _vexaMsg_Release(held);
  clientRelease(client);
}

void onDeferredClose(vexaEvent event, vexaMsg, void* closure) {
  auto* client = static_cast<DaemonClient*>(closure);
  // The timer repeats unless destroyed, and its closure holds one reference, good for one close.
  if (vexaEvent_DestroyEx(event, nullptr) != VEXA_SUCCESS) return;
  if (!daemonShuttingDown()) onClientClose(nullptr, client);
  clientRelease(client);
}

// Re-runs or refuses one held init (IO thread).
void releaseHeld(DaemonClient* client, uint32_t reason) {
  vexaMsg held = nullptr;
  {
    MutexHold hold(&client->lock);
    // Emptied before the re-run, because handleClientInit may hold the session again and store a
    // new init here. A session no longer alive is neither served nor refused, but its init and
    // reference are still released.
    held = std::exchange(client->heldInit, nullptr);
    if (held == nullptr) return;
    if (client->alive && reason != 0) {
      sendInitRefused(client, static_cast<vexaStatus>(reason));
    } else if (client->alive) {
      handleClientInit(client, held);  // a re-run held again takes its own reference
    }
  }
  _vexaMsg_Release(held);
  clientRelease(client);  // the held init's, whether the re-run served or refused it
}

void onResumeRequest(vexaEvent event, vexaMsg message, void*) {
  vexaEvent_DestroyEx(event, nullptr);
  // A field that cannot be read stays 0: port 0 takes every held session, reason 0 re-runs the
  // inits instead of refusing them.
  uint16_t port = 0;
  uint32_t reason = 0;
  vexaMsg_GetIPPort16Ex(message, "port", &port, 0);
  vexaMsg_GetU32Ex(message, "reason", &reason, 0);
  std::vector<DaemonClient*> taken;
  {
    DaemonLock hold;
    HoldState& held = state();
    try {
      for (auto it = held.delayed.begin(); it != held.delayed.end();) {
        if (port == 0 || it->second->requestedPort == port) {
          // Added before it is erased, so a failed allocation leaves the session in the table.
          taken.push_back(it->second);
          it = held.delayed.erase(it);
        } else {
          ++it;
        }
      }
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory processing delayed clients.");
    }
    // Off before the inits run again below, or holdClientInit would put them straight back. The
    // daemon lock is gone by then, since that call takes it.
    held.hold = false;
  }
  for (DaemonClient* client : taken) releaseHeld(client, reason);
}

}  // namespace

void resetClientHold() {
  DaemonLock hold;
  HoldState& held = state();
  held.delayed.clear();
  held.pendingInits = 0;
  held.hold = true;
  held.update = false;
}

int holdClientInit(DaemonClient* client) {
  if (!managed() || client->internal) return 1;
  // Gives up the record lock until return; the inner scope ends the daemon lock before the record
  // lock is retaken.
  MutexRelease released(&client->lock);
  bool held = false;
  {
    DaemonLock hold;
    HoldState& holding = state();
    if (!daemonShuttingDown() && client->readyCheck && holding.hold) {
      noteRequestedPort(client);
      if (assignClientId(client) == VEXA_SUCCESS) {
        try {
          holding.delayed.emplace(client->clientId, client);
          held = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!held) _vexa_derror("out of memory delaying client.");
    }
    // Counted under the same lock as the look at the hold flag, so beginClientHold cannot slip in
    // between. Each count needs its endClientInit.
    if (!held && client->readyCheck) ++holding.pendingInits;
  }
  return held ? 0 : 1;
}

void endClientInit(bool readyCheck) {
  if (!managed() || !readyCheck) return;
  DaemonLock hold;
  HoldState& held = state();
  // With two pending, the first call leaves 1 and wakes nobody, the second reaches 0 and wakes
  // beginClientHold. The test keeps the count from going negative after a reset.
  if (held.pendingInits > 0 && --held.pendingInits == 0)
    __vexaCondition_Broadcast(&held.pendingDone);
}

void beginClientHold() {
  DaemonLock hold;
  HoldState& held = state();
  // The wait gives up the daemon lock so that endClientInit can get in; its time limit lets a
  // shutdown be noticed without a signal.
  while (!daemonShuttingDown() && held.pendingInits > 0)
    __vexaCondition_TimedWait(&held.pendingDone, daemonLock(), kHoldPollSeconds);
  held.hold = true;
  held.update = true;
}

void resumeDelayedClients(uint16_t port, uint32_t reason) {
  char inbox[256];
  vexaEvent listener = 0;
  vexaMsg request = nullptr;
  vexaStatus status = vexaTransport_CreateInbox(VEXA_PROCESS_TRANSPORT, inbox, sizeof inbox);
  if (status == VEXA_SUCCESS)
    status = vexaEvent_CreateListener(&listener, vexa::events::kFirstIOQueue, onResumeRequest,
                                      VEXA_PROCESS_TRANSPORT, inbox, nullptr);
  if (status == VEXA_SUCCESS) status = vexaMsg_Create(&request);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, inbox);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(request, "port", port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(request, "reason", reason, 0);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("failed to resume delayed external clients.");
    // On success the listener is left for onResumeRequest to destroy; after a failure no request
    // will reach it.
    if (listener != 0) vexaEvent_DestroyEx(listener, nullptr);
  } else {
    _vexaEventManager_WakeIOThreads();
  }
  if (request != nullptr) vexaMsg_Destroy(request);
}

void waitClientHold() {
  if (!managed()) return;
  DaemonLock hold;
  while (state().hold && !daemonShuttingDown()) {
    // Unlocked while asleep, so that onResumeRequest can turn the hold off.
    __vexaMutex_Unlock(daemonLock());
    _vexa_Sleep(kHoldPollSeconds);
    __vexaMutex_Lock(daemonLock());
  }
  ++state().pendingInits;
}

bool deferClientClose(vexaIpq* link, DaemonClient* client) {
  HoldState& held = state();
  if (!managed() || !client->readyCheck || !held.hold) return false;
  if (link != nullptr) _vexaIpq_Pause(link);
  if (held.update && !daemonShuttingDown()) {
    // The timer's reference, released by onDeferredClose, or just below when no timer could be
    // made.
    clientRetain(client);
    vexaEvent timer = 0;
    if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onDeferredClose,
                              kDeferredCloseSeconds, client) == VEXA_SUCCESS)
      return true;
    clientRelease(client);
  }
  if (held.delayed.erase(client->clientId) != 0) {
    // dropHeldInit takes the session's lock, so the daemon lock is let go first; the caller must
    // expect daemon state to have changed on return.
    __vexaMutex_Unlock(daemonLock());
    dropHeldInit(client);
    __vexaMutex_Lock(daemonLock());
  }
  return false;
}

bool clientHoldOn() {
  DaemonLock hold;
  return state().hold;
}

size_t delayedClientCount() {
  DaemonLock hold;
  return state().delayed.size();
}

int32_t pendingInitCount() {
  DaemonLock hold;
  return state().pendingInits;
}

}  // namespace vexa::qvd
