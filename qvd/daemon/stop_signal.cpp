// The stop-signal hook's state machine: not installed -> installed ->
// stopping (condition signalled, callback run) -> removed.
#include "stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "event_manager.h"
#include "os/mutex_hold.h"
#include "select_set.h"

namespace vexa::qvd {
namespace {

// Turns a signal into a stop in two steps: the handler sets a flag and signals the notifier, whose
// callback then takes the lock, marks the stop and wakes the waiter. A request from normal code
// joins at the marking step. While the notifier is broken, a one-second timer checks the flag
// instead and tries to set the notifier up again. Each path fetches the callback under the lock
// and runs it after release, so it may call the hook again.
constexpr vexaQueue kSignalQueue = vexa::events::kFirstIOQueue;
constexpr double kRestartInterval = 1.0;

struct Hook {
  vexaMutex lock;
  vexaCondition stopped;
  std::atomic<vexaNotifier*> notifier{nullptr};
  vexaEvent restartTimer = 0;
  StopCallback callback = nullptr;
  std::atomic<bool> installed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> signalled{false};
  std::atomic<int> handlersInside{0};
};

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<vexaNotifier*>::is_always_lock_free);

// Built on first use and never freed. sigtermInstall comes here before it sets the handlers, so no
// signal has to create the mutex.
Hook& hook() {
  static Hook* made = [] {
    auto* fresh = new Hook;
    __vexaMutex_Create(&fresh->lock);
    __vexaCondition_Create(&fresh->stopped);
    return fresh;
  }();
  return *made;
}

// Signal context: atomics and one send only.
void onSignal(int) {
  Hook& h = hook();
  // Counted before the flag is read, while removal clears the flag before reading the count: a
  // handler either sees the hook removed or is waited for.
  h.handlersInside.fetch_add(1);
  if (h.installed.load() && !h.stopping.load()) {
    // Set before the notifier is tried, so the restart timer can still find a signal whose wake-up
    // was lost.
    h.signalled.store(true);
    if (vexaNotifier* notifier = h.notifier.load()) _vexaNotifier_Signal(notifier);
  }
  h.handlersInside.fetch_sub(1);
}

// Under the hook lock: marks the stop and wakes the waiter; returns the
// callback to run once the lock is released.
StopCallback beginStop() {
  Hook& h = hook();
  h.stopping.store(true);
  __vexaCondition_Broadcast(&h.stopped);
  return h.callback;
}

void runCallback(StopCallback callback) {
  if (callback != nullptr) callback();
}

void onWake(void*) {
  StopCallback callback = nullptr;
  {
    MutexHold hold(&hook().lock);
    Hook& h = hook();
    // With two quick signals the first wake-up sets stopping, and the second leaves the callback
    // null.
    if (h.installed.load() && !h.stopping.load() && h.signalled.load()) callback = beginStop();
  }
  runCallback(callback);
}

void destroyRestartTimer() {
  Hook& h = hook();
  if (h.restartTimer != 0) vexaEvent_DestroyEx(h.restartTimer, nullptr);
  h.restartTimer = 0;
}

void onRestartTimer(vexaEvent, vexaMsg, void*) {
  StopCallback callback = nullptr;
  {
    MutexHold hold(&hook().lock);
    Hook& h = hook();
    if (!h.installed.load() || h.stopping.load()) return;
    if (h.signalled.load()) {
      callback = beginStop();
    } else if (vexaNotifier* notifier = h.notifier.load();
               notifier != nullptr && _vexaNotifier_Setup(notifier, kSignalQueue) == VEXA_SUCCESS) {
      destroyRestartTimer();
    }
  }
  runCallback(callback);
}

// Removal under the hook lock: no new handler touches the notifier once
// the flag is clear, and those inside are waited for.
void removeLocked() {
  Hook& h = hook();
  if (!h.installed.exchange(false)) return;
  vexaNotifier* notifier = h.notifier.exchange(nullptr);
  while (h.handlersInside.load() != 0) {
  }
  if (notifier != nullptr) _vexaNotifier_Destroy(notifier);
  destroyRestartTimer();
  __vexaCondition_Broadcast(&h.stopped);  // a waiter has nothing left to wait for
}

void onPairFailed(void*) {
  MutexHold hold(&hook().lock);
  Hook& h = hook();
  // A second timer would overwrite the handle of the first, which could then not be destroyed.
  if (h.restartTimer != 0 || !h.installed.load()) return;
  vexaStatus status = vexaEvent_CreateTimer(&h.restartTimer, vexa::events::kTimerQueue,
                                            onRestartTimer, kRestartInterval, nullptr);
  if (status == VEXA_SUCCESS) return;
  h.restartTimer = 0;
  _vexa_derror("unable to create sigterm restart timer: %s.", vexaStatus_GetText(status));
  // With neither notifier nor timer no signal could be noticed, so the hook goes and sigtermWait
  // returns without a stop.
  removeLocked();
}

}  // namespace

vexaStatus sigtermInstall(StopCallback callback) {
  bool runNow = false;
  {
    MutexHold hold(&hook().lock);
    Hook& h = hook();
    if (h.installed.load()) return VEXA_NOT_PERMITTED;
    vexaNotifier* notifier = nullptr;
    vexaStatus status =
        _vexaNotifier_Create(&notifier, kSignalQueue, onWake, onPairFailed, nullptr);
    if (status != VEXA_SUCCESS) return status;
    h.notifier.store(notifier);
    h.callback = callback;
    h.installed.store(true);
    // An earlier request only set stopping, as there was no callback yet; it is made up for here.
    runNow = h.stopping.load() && callback != nullptr;
  }
  // Set after installed is true, or the first signal would be dropped.
  _vexa_SetSignalHandler(SIGINT, onSignal, nullptr);
  _vexa_SetSignalHandler(SIGTERM, onSignal, nullptr);
  if (runNow) callback();
  return VEXA_SUCCESS;
}

void sigtermWait() {
  MutexHold hold(&hook().lock);
  Hook& h = hook();
  while (h.installed.load() && !h.stopping.load()) __vexaCondition_Wait(&h.stopped, &h.lock);
}

void sigtermRequestStop() {
  StopCallback callback = nullptr;
  {
    MutexHold hold(&hook().lock);
    Hook& h = hook();
    if (h.stopping.load()) return;
    if (!h.installed.load()) {
      h.stopping.store(true);
      __vexaCondition_Broadcast(&h.stopped);
      return;
    }
    callback = beginStop();
  }
  runCallback(callback);
}

// The signal handlers stay set, so later signals are caught and ignored; stopping keeps its value.
void sigtermRemove() {
  MutexHold hold(&hook().lock);
  removeLocked();
  __vexaCondition_Broadcast(&hook().stopped);
}

void closeStandardInput() {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  // If standard input was closed, open may return descriptor 0 itself, and closing it would undo
  // the replacement.
  if (null != STDIN_FILENO) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
  clearerr(stdin);
}

void sigtermResetForTest() {
  MutexHold hold(&hook().lock);
  // Removal comes first: afterwards no handler can set signalled again behind the reset.
  removeLocked();
  Hook& h = hook();
  h.stopping.store(false);
  h.signalled.store(false);
  h.callback = nullptr;
}

}  // namespace vexa::qvd
