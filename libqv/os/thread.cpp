// vexaThread: threads started on a trampoline, the run-once primitive and the
// process-wide hook through which every checked thread start runs.
//
// The raw create returns only once the new thread has published its OS id
// (gettid) into the caller's record, so the id is readable at once, as the
// callers of the thread layer expect. The start record is shared by the two
// threads for that hand-over and freed by whichever lets go of it last.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "os/auto_reset_event.h"
#include "os/checked_object.h"
#include "os/thread_control.h"

static_assert(sizeof(vexaThread) == VEXA_THREAD_INPLACE_SIZE);
static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

namespace {

struct StartRecord {
  vexaThreadFunction function;
  void* argument;
  vexaThread* thread;
  uint32_t started[2] = {0, 0};  // auto-reset event: the id is published
  std::atomic<int> holders{2};
};

// Threads of this layer whose function has not yet returned.
std::atomic<int32_t> runningThreads{0};

void releaseStartRecord(StartRecord* record) {
  if (record->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

void* rawTrampoline(void* opaque) {
  auto* record = static_cast<StartRecord*>(opaque);
  vexaThreadFunction function = record->function;
  void* argument = record->argument;
  std::atomic_ref<uint32_t>(record->thread->id).store(static_cast<uint32_t>(gettid()));
  vexa::os::autoResetEventSet(record->started);
  releaseStartRecord(record);
  function(argument);
  runningThreads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

// What a checked start runs when a global hook is set: hook(function, arg).
struct HookedStart {
  vexaThreadHook hook;
  vexaThreadFunction function;
  void* argument;
};

void* hookedTrampoline(void* opaque) {
  HookedStart start = *static_cast<HookedStart*>(opaque);
  delete static_cast<HookedStart*>(opaque);
  return start.hook(start.function, start.argument);
}

std::atomic<vexaThreadHook> globalHook{nullptr};

// Starts a checked thread in `thread`, through the global hook when one is
// set.
vexaStatus startChecked(vexaThread* thread, vexaThreadFunction function, void* argument) {
  vexaThreadHook hook = globalHook.load();
  if (hook == nullptr) return __vexaThread_Create(thread, function, argument);
  auto* start = new (std::nothrow) HookedStart{hook, function, argument};
  if (start == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = __vexaThread_Create(thread, hookedTrampoline, start);
  if (status != VEXA_SUCCESS) delete start;
  return status;
}

pthread_t handleOf(const vexaThread* thread) {
  pthread_t handle;
  static_assert(sizeof handle <= sizeof thread->handle);
  __builtin_memcpy(&handle, &thread->handle, sizeof handle);
  return handle;
}

}  // namespace

namespace vexa::os {

int32_t runningThreadCount() { return runningThreads.load(std::memory_order_acquire); }

}  // namespace vexa::os

extern "C" {

vexaStatus __vexaThread_Create(vexaThread* thread, vexaThreadFunction function,
                               void* argument) {
  auto* record = new (std::nothrow) StartRecord{function, argument, thread};
  if (record == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  std::atomic_ref<uint32_t>(thread->id).store(0);
  pthread_t handle;
  runningThreads.fetch_add(1, std::memory_order_acq_rel);
  if (pthread_create(&handle, nullptr, rawTrampoline, record) != 0) {
    runningThreads.fetch_sub(1, std::memory_order_acq_rel);
    delete record;
    return VEXA_NOT_INITIALIZED;
  }
  thread->handle = 0;
  __builtin_memcpy(&thread->handle, &handle, sizeof handle);
  vexa::os::autoResetEventWait(record->started, -1);
  releaseStartRecord(record);
  return VEXA_SUCCESS;
}

// Closes the handle: a thread never joined is detached so that its
// resources go when it ends.
vexaStatus __vexaThread_Destroy(vexaThread* thread) {
  if (thread->handle != 0) pthread_detach(handleOf(thread));
  thread->handle = 0;
  return VEXA_SUCCESS;
}

vexaStatus __vexaThread_Detach(vexaThread*) { return VEXA_SUCCESS; }

vexaStatus __vexaThread_Join(vexaThread* thread) {
  if (thread->handle == 0) return VEXA_SUCCESS;
  if (pthread_join(handleOf(thread), nullptr) == 0) thread->handle = 0;
  return VEXA_SUCCESS;
}

int __vexaThread_IsCurrentThread(vexaThread* thread) {
  return __vexaThread_GetId(thread) == static_cast<uint32_t>(gettid()) ? 1 : 0;
}

uint32_t __vexaThread_GetId(const vexaThread* thread) {
  if (thread == nullptr) return 0;
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(thread->id)).load();
}

vexaStatus __vexaThread_Once(vexaOnce* counter, vexaOnceFunction init) {
  std::atomic_ref<int32_t> state(*counter);
  if (state.load() == VEXA_ONCE_INIT && state.fetch_sub(1) == VEXA_ONCE_INIT) {
    init();
    state.store(VEXA_ONCE_DONE);
    return VEXA_SUCCESS;
  }
  for (int poll = 0; poll < 100; ++poll) {
    if (state.load() < VEXA_ONCE_DONE + 1) return VEXA_SUCCESS;
    usleep(50000);
  }
  return VEXA_OS_ERROR;
}

uint32_t _vexaThread_Current(void) { return static_cast<uint32_t>(gettid()); }

vexaStatus _vexaThread_Create(vexaThread** thread, vexaThreadFunction function,
                              void* argument) {
  if (thread == nullptr || function == nullptr) return VEXA_INVALID_ARGUMENT;
  return vexa::os::createAllocated(thread, [&](vexaThread* object) {
    return startChecked(object, function, argument);
  });
}

vexaStatus _vexaThread_CreateInBuffer(void* buffer, size_t length, vexaThreadFunction function,
                                      void* argument) {
  if (function == nullptr) return VEXA_INVALID_ARGUMENT;
  return vexa::os::createInBuffer<vexaThread>(
      buffer, length, VEXA_THREAD_INPLACE_SIZE,
      [&](vexaThread* object) { return startChecked(object, function, argument); },
      [&](vexaThread** out) { return _vexaThread_Create(out, function, argument); });
}

vexaStatus _vexaThread_Destroy(vexaThread* thread) {
  return vexa::os::destroyChecked(thread, __vexaThread_Destroy);
}

vexaStatus _vexaThread_Join(vexaThread* thread) {
  if (thread == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaThread_Join(vexa::os::resolveIndirect(thread));
}

vexaStatus _vexaThread_Detach(vexaThread* thread) {
  if (thread == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaThread_Detach(vexa::os::resolveIndirect(thread));
}

int _vexaThread_IsCurrentThread(vexaThread* thread) {
  if (thread == nullptr) return 0;
  return __vexaThread_IsCurrentThread(vexa::os::resolveIndirect(thread));
}

vexaStatus _vexaThread_Once(vexaOnce* counter, vexaOnceFunction init) {
  if (counter == nullptr || init == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaThread_Once(counter, init);
}

void _vexaThread_SetGlobalHook(vexaThreadHook hook) { globalHook.store(hook); }

}  // extern "C"
