/*
 * Runs one thread that takes three request subjects from a queue of its own and passes each
 * message to the handler set for its kind. Starting has two steps: startPriorityListener returns
 * once the thread is waiting, and signalPriorityListenerGo lets it make the queue and its
 * listeners, whose outcome waitPriorityListenerReady reports. The shared record is guarded by the
 * daemon lock, except the handlers, which are atomic so that dispatch can read them without it.
 */
#include "priority_listener.h"

#include <atomic>

#include "daemon.h"
#include "library_internal.h"

namespace vexa::qvd {
namespace {

// A subject's position is its kind: it travels as the listener's closure and indexes the handlers,
// so the order must match the values of PriorityRequest.
constexpr const char* kRequestSubjects[] = {"REQUEST.RECEIVE_THREAD", "REQUEST.RETREQ_THREAD",
                                            "REQUEST.UNICAST_THREAD"};
constexpr size_t kRequestKinds = std::size(kRequestSubjects);

struct PriorityListener {
  // Signalled twice, first when the thread is running and again when the queue is made or has
  // failed.
  vexaCondition ready;
  vexaCondition go;
  bool conditions = false;
  vexaThread* thread = nullptr;
  bool goGiven = false;
  bool readyGiven = false;
  bool failed = false;
  vexaQueue queue = 0;
  std::atomic<PriorityRequestHandler> handlers[kRequestKinds] = {};
};

PriorityListener listener;

void onRequest(vexaEvent, vexaMsg message, void* closure) {
  auto kind = reinterpret_cast<uintptr_t>(closure);
  if (kind >= kRequestKinds) return;
  // A request whose kind has no handler is dropped.
  if (PriorityRequestHandler handler = listener.handlers[kind].load()) handler(message);
}

// Under the daemon lock.
vexaStatus makeQueueAndListeners() {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  vexaStatus status = vexaQueue_Create(&listener.queue);
  if (status != VEXA_SUCCESS) {
    listener.queue = 0;
    return status;
  }
  for (uintptr_t kind = 0; kind < kRequestKinds && status == VEXA_SUCCESS; ++kind) {
    vexaEvent event;
    status = vexaEvent_CreateListener(&event, listener.queue, onRequest, VEXA_PROCESS_TRANSPORT,
                                      kRequestSubjects[kind], reinterpret_cast<void*>(kind));
  }
  return status;
}

void* run(void*) {
  vexaQueue queue = 0;
  {
    DaemonLock hold;
    listener.readyGiven = true;
    __vexaCondition_Signal(&listener.ready);
    while (!listener.goGiven) __vexaCondition_Wait(&listener.go, daemonLock());
    // The lock is held until the outcome is known, so a waiter doesn't take a queue with only some
    // of its listeners for a ready one.
    vexaStatus status = makeQueueAndListeners();
    if (status != VEXA_SUCCESS) {
      _vexa_derror("unable to create priority listener: %s.\n", vexaStatus_GetText(status));
      listener.failed = true;
      if (listener.queue != 0) vexaQueue_DestroyEx(listener.queue, nullptr, nullptr);
      listener.queue = 0;
    }
    queue = listener.queue;
    __vexaCondition_Signal(&listener.ready);
  }
  if (queue == 0) return nullptr;
  while (vexaQueue_TimedDispatch(queue, -1) == VEXA_SUCCESS) {
  }
  return nullptr;
}

}  // namespace

void setPriorityRequestHandler(PriorityRequest kind, PriorityRequestHandler handler) {
  listener.handlers[static_cast<size_t>(kind)].store(handler);
}

vexaStatus startPriorityListener() {
  DaemonLock hold;
  if (!listener.conditions) {
    __vexaCondition_Create(&listener.ready);
    __vexaCondition_Create(&listener.go);
    listener.conditions = true;
  }
  // Cleared before the thread exists, since flags left from an earlier run would end the waits at
  // once.
  listener.goGiven = listener.readyGiven = listener.failed = false;
  if (vexaStatus status = _vexaThread_Create(&listener.thread, run, nullptr);
      status != VEXA_SUCCESS) {
    listener.thread = nullptr;
    return status;
  }
  while (!listener.readyGiven) __vexaCondition_Wait(&listener.ready, daemonLock());
  return VEXA_SUCCESS;
}

// The caller holds the daemon lock. A repeated call does nothing.
void signalPriorityListenerGo() {
  if (listener.thread == nullptr || listener.goGiven) return;
  listener.goGiven = true;
  __vexaCondition_Signal(&listener.go);
}

// Call with the daemon lock held, after the go; the wait gives the lock up meanwhile.
vexaStatus waitPriorityListenerReady() {
  if (listener.thread == nullptr) return VEXA_NOT_INITIALIZED;
  while (listener.queue == 0 && !listener.failed)
    __vexaCondition_Wait(&listener.ready, daemonLock());
  return listener.failed ? VEXA_NOT_INITIALIZED : VEXA_SUCCESS;
}

void stopPriorityListener() {
  vexaThread* thread;
  {
    DaemonLock hold;
    thread = listener.thread;
    if (thread == nullptr) return;
    signalPriorityListenerGo();
    if (listener.queue != 0) vexaQueue_DestroyEx(listener.queue, nullptr, nullptr);
  }
  // Joined outside the lock, because the thread needs it to get past its wait for the go.
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  DaemonLock hold;
  listener.thread = nullptr;
  listener.queue = 0;
  listener.failed = false;
}

}  // namespace vexa::qvd
