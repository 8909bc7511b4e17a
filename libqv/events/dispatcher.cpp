// vexaDispatcher: a library thread that dispatches one queue or queue group
// in a loop until it is destroyed, its queue or group goes, or (with a
// finite timeout) a dispatch times out. Every ending publishes the
// "DISPATCHER.THREAD_EXITED.<name>" advisory with the exit status.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "library_internal.h"
#include "os/thread_control.h"
#include "vexa_flavour.h"

namespace {

// Stands in wherever a dispatcher has no name of its own: in the exit advisory, in GetName, and
// when no part of a set name fits a subject.
constexpr const char* kDefaultName = "dispatcher";
// The exit advisory's name and the dispatcher name in it: at most 255
// characters. The dispatcher keeps its whole name.
constexpr size_t kNameSize = 256;

// One reference belongs to the id's registration and lasts until Destroy; the running thread holds
// a second one of its own, so the record outlives whichever finishes first. The name is replaced
// and copied for the advisory under the object lock.
struct DispatcherRecord {
  vexaObjectHeader header;
  char* name;
  vexaThread* thread;
  vexaDispatchable dispatchable;
  double timeout;
  int32_t isQueue;
  uint32_t stopMarker;  // 0 while running; the dispatchable's id once destroyed
};

// Handed to the object layer at creation as the record's destructor, so later code drops
// references and does not free the record itself. Name and thread may both still be null here,
// when creation failed or no name was set.
void destroyRecord(void* object) {
  auto* dispatcher = static_cast<DispatcherRecord*>(object);
  std::free(dispatcher->name);
  if (dispatcher->thread != nullptr) _vexaThread_Destroy(dispatcher->thread);
  std::free(dispatcher);
}

// A non-null result carries a reference, which the caller must give back with
// _vexaObjectId_ReleaseEx. The object lock is not taken.
DispatcherRecord* lookup(vexaDispatcher id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_DISPATCHER, &object, 0, 0) != VEXA_SUCCESS)
    return nullptr;
  return static_cast<DispatcherRecord*>(object);
}

// Fills the exit advisory of the named dispatcher. A name that does not
// fit a send subject (too long, an element over 127 characters, an empty
// element) is cut to its longest leading part that does, without a
// trailing '.'; when no part does, the default name stands in. The exit is
// thus reported whatever the name.
vexaStatus buildExitAdvisory(vexaMsg message, const char* name) {
  constexpr const char* kPrefix = "DISPATCHER.THREAD_EXITED.";
  char advisory[kNameSize];
  // The prefix is 25 characters long, so at most 230 characters of the name fit beside it in the
  // 255 available.
  _vexa_snprintf(advisory, sizeof advisory, "%s%s", kPrefix, name);
  const size_t prefix = std::strlen(kPrefix);
  // Shortens from the right, one character at a time, until the advisory builds. For the name
  // "a..b" the full text is refused for its empty element, "a.." and "a." are skipped for their
  // trailing dot, and "a" is sent. An empty name never enters the loop and gets the default.
  for (size_t end = std::strlen(advisory); end > prefix; --end) {
    advisory[end] = '\0';
    if (advisory[end - 1] == '.') continue;
    vexaStatus status = _vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", advisory, nullptr);
    // Only these two statuses speak against the name; a shorter name would not cure another
    // failure, so that goes straight back to the caller.
    if (status != VEXA_INVALID_ARGUMENT && status != VEXA_INVALID_SUBJECT) return status;
    // The next attempt fills the same message again, so it has to start out empty.
    vexaMsg_Reset(message);
  }
  _vexa_snprintf(advisory, sizeof advisory, "%s%s", kPrefix, kDefaultName);
  return _vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", advisory, nullptr);
}

// Reporting is best effort: a failure at any step drops the advisory silently, and the thread ends
// as it would have anyway.
void publishExit(const char* name, vexaStatus status) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return;
  if (buildExitAdvisory(message, name) == VEXA_SUCCESS &&
      vexaMsg_AddU32Ex(message, "status", status, 0) == VEXA_SUCCESS &&
      vexaMsg_AddStringEx(message, "description", vexaStatus_GetText(status), 0) == VEXA_SUCCESS) {
    // Once distributed, the message is not touched here again; the destroy below is only for one
    // that could not be filled.
    vexaTransport_Distribute(VEXA_PROCESS_TRANSPORT, message);
    return;
  }
  vexaMsg_Destroy(message);
}

void* dispatcherBody(void* argument) {
  // The daemon's dispatchers serve its sessions and timers ahead of the
  // opening thread's work.
  if constexpr (vexa::kHasDaemonEngine) vexa::os::setThreadPriorityAboveNormal();
  // The thread is passed the id, not the record's address, so it takes its own reference through
  // the lookup and finds nothing if the dispatcher has already been destroyed.
  auto id = static_cast<vexaDispatcher>(reinterpret_cast<uintptr_t>(argument));
  DispatcherRecord* dispatcher = lookup(id);
  if (dispatcher == nullptr) return nullptr;
  // Ties this thread to the marker inside the record, which Destroy sets to stop it.
  vexa::library::setStopMarker(&dispatcher->stopMarker);
  vexaStatus status = VEXA_SUCCESS;
  while (!_vexaObjectId_IsInvalid(dispatcher)) {
    status = dispatcher->isQueue
                 ? vexaQueue_TimedDispatch(dispatcher->dispatchable, dispatcher->timeout)
                 : vexaQueueGroup_TimedDispatch(dispatcher->dispatchable, dispatcher->timeout);
    if (status != VEXA_SUCCESS) break;
  }
  // Destruction takes precedence over whatever the last dispatch returned, so the advisory then
  // carries VEXA_INVALID_DISPATCHER.
  if (_vexaObjectId_IsInvalid(dispatcher)) status = VEXA_INVALID_DISPATCHER;
  // The name is copied under the lock because SetName frees the old string; publishing then works
  // from the copy with the lock released.
  _vexaObjectId_Lock(dispatcher);
  char name[kNameSize];
  _vexa_strncpy(name, dispatcher->name != nullptr ? dispatcher->name : kDefaultName, sizeof name);
  _vexaObjectId_Unlock(dispatcher);
  publishExit(name, status);
  // The marker lies inside the record, so the thread must let go of it before the release below,
  // which may free that memory.
  vexa::library::setStopMarker(nullptr);
  _vexaObjectId_ReleaseEx(dispatcher, 0);
  return nullptr;
}

}  // namespace

extern "C" {

// Verifies the dispatchable, registers the record, then starts the thread. The id is written to
// the caller only when all of this has succeeded.
vexaStatus vexaDispatcher_CreateEx(vexaDispatcher* out, vexaDispatchable dispatchable,
                                   double timeout) {
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  int32_t isQueue;
  if (_vexaObjectId_Verify(dispatchable, VEXA_OBJECT_QUEUE) == VEXA_SUCCESS)
    isQueue = 1;
  else if (_vexaObjectId_Verify(dispatchable, VEXA_OBJECT_QUEUE_GROUP) == VEXA_SUCCESS)
    isQueue = 0;
  else
    return VEXA_INVALID_ARGUMENT;
  // Zeroed memory is the right starting state: no name, no thread, and a stop marker of 0 for
  // running.
  auto* dispatcher = static_cast<DispatcherRecord*>(std::calloc(1, sizeof(DispatcherRecord)));
  if (dispatcher == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (_vexaObjectId_CreateInBuffer(dispatcher, sizeof *dispatcher, VEXA_OBJECT_DISPATCHER,
                                   destroyRecord) != VEXA_SUCCESS) {
    // The object layer has not accepted the record yet, so it is freed directly; the later
    // failures go through a release instead.
    std::free(dispatcher);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  dispatcher->dispatchable = dispatchable;
  dispatcher->timeout = timeout;
  dispatcher->isQueue = isQueue;
  vexaDispatcher id = 0;
  if (_vexaObjectId_Set(dispatcher, &id) != VEXA_SUCCESS) {
    _vexaObjectId_ReleaseEx(dispatcher, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // The lock is held until the thread field is written, so a Destroy, which reads that field under
  // the same lock, sees the finished value.
  _vexaObjectId_Lock(dispatcher);
  vexaStatus started = _vexaThread_Create(&dispatcher->thread, dispatcherBody,
                                          reinterpret_cast<void*>(uintptr_t{id}));
  _vexaObjectId_Unlock(dispatcher);
  if (started != VEXA_SUCCESS) {
    _vexaObjectId_RemoveObject(dispatcher);
    _vexaObjectId_ReleaseEx(dispatcher, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  *out = id;
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaDispatcher_CreateEx(%u, %u, %f)", id, dispatchable, timeout);
  return VEXA_SUCCESS;
}

// Removes the id, wakes the thread and waits for it to end. Called from another thread, it returns
// after the loop has stopped and the exit has been published.
vexaStatus vexaDispatcher_Destroy(vexaDispatcher id) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaDispatcher_Destroy(%u)", id);
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_DISPATCHER, &object, 1, 1) != VEXA_SUCCESS)
    return VEXA_INVALID_DISPATCHER;
  auto* dispatcher = static_cast<DispatcherRecord*>(object);
  // The marker must be set before the signal, so that a thread woken by it already finds the
  // reason to stop.
  std::atomic_ref<uint32_t>(dispatcher->stopMarker).store(dispatcher->dispatchable);
  _vexaDispatchable_Signal(dispatcher->dispatchable);
  vexaThread* thread = dispatcher->thread;
  // The thread locks the record to copy its name on the way out; joining it with the lock still
  // held would deadlock.
  _vexaObjectId_Unlock(dispatcher);
  if (thread != nullptr) {
    // A callback may destroy the dispatcher that is running it. A thread cannot join itself, so it
    // is detached and ends on its own once the callback returns.
    if (_vexaThread_IsCurrentThread(thread))
      _vexaThread_Detach(thread);
    else
      _vexaThread_Join(thread);
  }
  _vexaObjectId_ReleaseEx(dispatcher, 0);
  return VEXA_SUCCESS;
}

// Waits for the thread without asking it to stop, and leaves the id registered. On the
// dispatcher's own thread it returns success at once, as waiting there would never end.
vexaStatus vexaDispatcher_Join(vexaDispatcher id) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaDispatcher_Join(%u)", id);
  DispatcherRecord* dispatcher = lookup(id);
  if (dispatcher == nullptr) return VEXA_INVALID_DISPATCHER;
  if (dispatcher->thread != nullptr && !_vexaThread_IsCurrentThread(dispatcher->thread))
    _vexaThread_Join(dispatcher->thread);
  _vexaObjectId_ReleaseEx(dispatcher, 0);
  return VEXA_SUCCESS;
}

vexaStatus vexaDispatcher_SetName(vexaDispatcher id, const char* name) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaDispatcher_SetName(%u, \"%s\")", id, VEXA_TRACE_TEXT(name));
  if (name == nullptr) return VEXA_INVALID_ARGUMENT;
  DispatcherRecord* dispatcher = lookup(id);
  if (dispatcher == nullptr) return VEXA_INVALID_DISPATCHER;
  // Copied before the lock is taken, so a failed allocation leaves the old name in place. The
  // thread reads the name only when it exits, so a rename while it runs still shows in the
  // advisory.
  char* copy = strdup(name);
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (copy != nullptr) {
    _vexaObjectId_Lock(dispatcher);
    std::free(dispatcher->name);
    dispatcher->name = copy;
    _vexaObjectId_Unlock(dispatcher);
    status = VEXA_SUCCESS;
  }
  _vexaObjectId_ReleaseEx(dispatcher, 0);
  return status;
}

// Hands out the record's own string, not a copy: it must not be freed, and it is good only until
// the next SetName or the end of the record.
vexaStatus vexaDispatcher_GetName(vexaDispatcher id, const char** name) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaDispatcher_GetName(%u, %p)", id, static_cast<void*>(name));
  if (name == nullptr) return VEXA_INVALID_ARGUMENT;
  DispatcherRecord* dispatcher = lookup(id);
  if (dispatcher == nullptr) return VEXA_INVALID_QUEUE;
  *name = dispatcher->name != nullptr ? dispatcher->name : kDefaultName;
  _vexaObjectId_ReleaseEx(dispatcher, 0);
  return VEXA_SUCCESS;
}

}  // extern "C"
