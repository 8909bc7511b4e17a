// The event manager: one timer thread that fires timer events from a list
// ordered by due time, and up to 128 IO threads that wait for socket
// readiness and fire IO events. Each thread also dispatches its own queue
// ("Event Manager Timer Queue", id 2; "VEXA IO Queue n", ids 5 and up), so
// callbacks placed there run inside it.
//
// A fired timer leaves the list until its occurrence is dispatched (the
// dispatcher puts it back before the callback), so a timer never has more
// than one occurrence queued, and one that lags fires once per dispatch.
#include "event_manager.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <set>

#include "select_set.h"
#include "util/alloc_guard.h"
#include "util/clock.h"

namespace vexa::events {
namespace {

constexpr double kLongestTimerWait = 60.0;
constexpr int kTimersPerPass = 32;
constexpr double kRebaseIntervals = 100.0;

struct IOThread {
  vexaQueue queue;
  vexaThread* thread = nullptr;
  vexaSelectSet select;
};

// Earliest due first; equal due times by record identity. A timer's due
// time changes only while it is out of the set.
struct ByDueTime {
  bool operator()(const vexaEventRecord* a, const vexaEventRecord* b) const {
    if (a->timer.due != b->timer.due) return a->timer.due < b->timer.due;
    return a < b;
  }
};
using TimerSet = std::set<vexaEventRecord*, ByDueTime>;

struct Manager {
  vexaMutex lock;
  bool running = false;
  TimerSet* timers = nullptr;  // each holds a reference
  vexaCondition timerCondition;
  bool timerWaiting = false;
  vexaThread* timerThread = nullptr;
  vexaDpa* ioThreads = nullptr;  // IOThread*, each with a running thread
  // The IO thread being started, seen only by the starting thread (which
  // holds the lock throughout) so that its notifier's read event joins it.
  IOThread* starting = nullptr;
  uint64_t (*ioHook)(uint64_t) = nullptr;
};

Manager manager;
vexaOnce initOnce = VEXA_ONCE_INIT;
// Set in the timer thread and the IO threads for their whole life.
thread_local bool eventManagerThread = false;

void initialise() {
  __vexaMutex_Create(&manager.lock);
  __vexaCondition_Create(&manager.timerCondition);
}

vexaMutex* managerLock() {
  __vexaThread_Once(&initOnce, initialise);
  return &manager.lock;
}

class Hold {
 public:
  Hold() { __vexaMutex_Lock(managerLock()); }
  ~Hold() { __vexaMutex_Unlock(&manager.lock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

void wakeTimerThread() {
  if (manager.timerWaiting) __vexaCondition_Signal(&manager.timerCondition);
}

void onClockChange() {
  Hold hold;
  wakeTimerThread();
}

vexaEventRecord* earliest() { return manager.timers->empty() ? nullptr : *manager.timers->begin(); }

// One timer pass: wait for the earliest due time (at most a minute), then
// take out and post the expired timers, at most 32 at a time. False when
// the event manager stopped.
bool timerPass() {
  std::array<vexaEventRecord*, kTimersPerPass> expired;
  size_t taken = 0;
  {
    Hold hold;
    double now = clock::now();
    vexaEventRecord* next = earliest();
    double wait =
        next == nullptr ? kLongestTimerWait : std::min(kLongestTimerWait, next->timer.due - now);
    if (next == nullptr || wait > 0) {
      manager.timerWaiting = true;
      vexaStatus waited =
          clock::isDriven()
              ? __vexaCondition_Wait(&manager.timerCondition, &manager.lock)
              : __vexaCondition_TimedWait(&manager.timerCondition, &manager.lock, wait);
      manager.timerWaiting = false;
      if (!manager.running) return false;
      // A wake (a clock change or an earlier timer) takes the time anew: the
      // time read before the wait may be a driven time the clock has left.
      now = clock::isDriven() || waited != VEXA_TIMEOUT ? clock::now() : now + wait;
    }
    while (taken < expired.size()) {
      vexaEventRecord* timer = earliest();
      if (timer == nullptr || timer->timer.due > now) break;
      manager.timers->erase(manager.timers->begin());
      double late = timer->timer.due + kRebaseIntervals * timer->timer.interval;
      timer->timer.due = timer->timer.interval + (now > late ? now : timer->timer.due);
      expired[taken++] = timer;
    }
  }
  for (size_t i = 0; i < taken; ++i) {
    _vexaEvent_Post(expired[i]);
    _vexaObjectId_ReleaseEx(expired[i], 0);
  }
  return true;
}

bool queueLive(vexaQueue id, void*& object) {
  object = nullptr;
  return _vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE, &object, 0, 0) == VEXA_SUCCESS;
}

// Runs every entry present on a thread's own queue.
void drainOwnQueue(vexaQueue queue) {
  while (vexaQueue_TimedDispatch(queue, 0) == VEXA_SUCCESS) {
  }
}

void* timerThreadBody(void*) {
  eventManagerThread = true;
  void* queue;
  if (!queueLive(kTimerQueue, queue)) return nullptr;
  while (running() && !_vexaObjectId_IsInvalid(queue)) {
    drainOwnQueue(kTimerQueue);
    if (!timerPass()) break;
  }
  _vexaObjectId_ReleaseEx(queue, 0);
  return nullptr;
}

IOThread* ioThreadAt(size_t index) {
  vexaDpa* table = manager.ioThreads;
  if (table == nullptr || index >= static_cast<size_t>(table->count)) return nullptr;
  return static_cast<IOThread*>(table->items[index]);
}

// The IO thread that serves a queue: its own for an IO queue of a thread
// that exists, else thread 0.
IOThread* ioThreadFor(vexaQueue queue) {
  if (manager.starting != nullptr && manager.starting->queue == queue) return manager.starting;
  if (isIOQueue(queue)) {
    if (IOThread* own = ioThreadAt(queue - kFirstIOQueue)) return own;
  }
  return ioThreadAt(0);
}

void* ioThreadBody(void* argument) {
  auto* self = static_cast<IOThread*>(argument);
  eventManagerThread = true;
  void* queue;
  if (!queueLive(self->queue, queue)) return nullptr;
  uint64_t carried = 0;
  while (running() && !_vexaObjectId_IsInvalid(queue)) {
    drainOwnQueue(self->queue);
    if (manager.ioHook != nullptr) carried = manager.ioHook(carried);
    {
      Hold hold;
      if (!manager.running) break;
      _vexaSelectSet_Prepare(&self->select, self->queue);
    }
    _vexaSelectSet_Wait(&self->select);
    Hold hold;
    if (manager.running) _vexaSelectSet_Process(&self->select);
  }
  _vexaObjectId_ReleaseEx(queue, 0);
  return nullptr;
}

void freeIOThread(IOThread* record) {
  _vexaSelectSet_Free(&record->select);
  if (record->thread != nullptr) _vexaThread_Destroy(record->thread);
  delete record;
}

// The caller holds the manager lock from its check that the thread is
// missing to the end of the start, so that two starts never meet on one
// queue id; the manager lock comes before queue and registry locks (an IO
// pass posts to queues under it). A start destroys only the queue it made.
vexaStatus startIOThread(int index) {
  auto* record = new (std::nothrow) IOThread{};
  if (record == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  record->queue = kFirstIOQueue + index;
  char name[32];
  _vexa_snprintf(name, sizeof name, "VEXA IO Queue %d", index + 1);
  vexaQueue id;
  vexaStatus status = _vexaQueue_CreateWithId(&id, record->queue, nullptr);
  if (status != VEXA_SUCCESS) {
    delete record;
    return status;
  }
  status = vexaQueue_SetName(id, name);
  if (status != VEXA_SUCCESS) {
    vexaQueue_DestroyEx(record->queue, nullptr, nullptr);
    delete record;
    return status;
  }
  // No other thread sees the record before its select state and its thread
  // are made: the lock is held from the start to the end (the new thread
  // waits for it at its first pass), and a failed start leaves the table
  // as it was.
  {
    Hold hold;
    manager.starting = record;
    status = _vexaSelectSet_Init(&record->select, record->queue);
    if (status == VEXA_SUCCESS && !_vexaDpa_Add(manager.ioThreads, record))
      status = VEXA_MEMORY_ALLOCATION_FAILED;
    if (status == VEXA_SUCCESS) {
      status = _vexaThread_Create(&record->thread, ioThreadBody, record);
      if (status != VEXA_SUCCESS) _vexaDpa_Remove(manager.ioThreads, record);
    }
    manager.starting = nullptr;
    if (status == VEXA_SUCCESS) return status;
    freeIOThread(record);
  }
  vexaQueue_DestroyEx(kFirstIOQueue + index, nullptr, nullptr);
  return status;
}

}  // namespace

vexaMutex* lock() { return managerLock(); }

bool onEventManagerThread() { return eventManagerThread; }

bool running() {
  Hold hold;
  return manager.running;
}

vexaStatus addTimer(vexaEventRecord* timer) {
  Hold hold;
  if (!manager.running) return VEXA_NOT_INITIALIZED;
  bool inserted = false;
  if (vexaStatus status = guardAllocation([&] { inserted = manager.timers->insert(timer).second; });
      status != VEXA_SUCCESS)
    return status;
  if (!inserted) return VEXA_SUCCESS;  // listed already
  _vexaObjectId_Retain(timer);
  if (earliest() == timer) wakeTimerThread();
  return VEXA_SUCCESS;
}

vexaStatus removeTimer(vexaEventRecord* timer) {
  Hold hold;
  if (!manager.running) return VEXA_NOT_INITIALIZED;
  if (manager.timers->erase(timer) == 0) return VEXA_INVALID_ARGUMENT;
  _vexaObjectId_ReleaseEx(timer, 0);
  return VEXA_SUCCESS;
}

void restartTimer(vexaEventRecord* timer) {
  Hold hold;
  // The timer's own node is taken out and put back: nothing is allocated.
  TimerSet::node_type node;
  if (manager.running) node = manager.timers->extract(timer);
  timer->timer.due = clock::now() + timer->timer.interval;
  if (node.empty()) return;  // its occurrence is queued; the dispatch re-inserts it
  manager.timers->insert(std::move(node));
  if (earliest() == timer) wakeTimerThread();
}

bool timerDue() {
  Hold hold;
  if (!manager.running || manager.timers == nullptr) return false;
  vexaEventRecord* next = earliest();
  return next != nullptr && next->timer.due <= clock::now();
}

vexaStatus addIO(vexaEventRecord* event) {
  int wake = 0;
  IOThread* thread;
  vexaStatus status;
  {
    Hold hold;
    if (!manager.running) return VEXA_NOT_INITIALIZED;
    if (!event->io.checked) {
      event->io.checked = 1;
      event->io.isSocket = _vexa_IsSocket(event->io.socket);
    }
    if (!event->io.isSocket) return VEXA_INVALID_IO_SOURCE;
    thread = ioThreadFor(event->queue);
    if (thread == nullptr) return VEXA_NOT_INITIALIZED;
    status = _vexaSelectSet_Add(&thread->select, event, &wake);
  }
  if (wake) _vexaSelectSet_Wake(&thread->select);
  return status;
}

vexaStatus removeIO(vexaEventRecord* event) {
  Hold hold;
  if (!manager.running) return VEXA_NOT_INITIALIZED;
  IOThread* thread = ioThreadFor(event->queue);
  if (thread == nullptr) return VEXA_INVALID_EVENT;
  return _vexaSelectSet_Remove(&thread->select, event);
}

void wakeQueueThread(vexaQueue queue) {
  if (queue != kTimerQueue && !isIOQueue(queue)) return;
  Hold hold;
  if (queue == kTimerQueue) {
    wakeTimerThread();
    return;
  }
  IOThread* thread = ioThreadAt(queue - kFirstIOQueue);
  // A thread in its wait is not the caller, so this never wakes itself.
  if (thread != nullptr && thread->select.inWait.load()) _vexaSelectSet_Wake(&thread->select);
}

}  // namespace vexa::events

using namespace vexa::events;

vexaStatus _vexaEventManager_Open() {
  lock();
  {
    Hold hold;
    manager.running = true;
    manager.timers = new (std::nothrow) TimerSet;
    manager.ioThreads = _vexaDpa_Create(1);
  }
  vexaQueue timerQueue;
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (manager.timers != nullptr && manager.ioThreads != nullptr)
    status = _vexaQueue_CreateWithId(&timerQueue, kTimerQueue, "Event Manager Timer Queue");
  vexa::clock::setChangeListener(onClockChange);
  if (status == VEXA_SUCCESS)
    status = _vexaThread_Create(&manager.timerThread, timerThreadBody, nullptr);
  if (status != VEXA_SUCCESS) _vexaEventManager_Close();
  return status;
}

void _vexaEventManager_StopIOThreads() {
  std::array<IOThread*, kMaxIOThreads> threads;
  size_t stopped = 0;
  {
    Hold hold;
    if (manager.ioThreads != nullptr) {
      for (int32_t i = 0; i < manager.ioThreads->count && stopped < threads.size(); ++i) {
        auto* record = static_cast<IOThread*>(manager.ioThreads->items[i]);
        _vexaSelectSet_Wake(&record->select);
        vexaQueue_DestroyEx(record->queue, nullptr, nullptr);
        threads[stopped++] = record;
      }
    }
  }
  for (size_t i = 0; i < stopped; ++i) {
    if (threads[i]->thread != nullptr && !_vexaThread_IsCurrentThread(threads[i]->thread))
      _vexaThread_Join(threads[i]->thread);
  }
  Hold hold;
  if (manager.ioThreads != nullptr) manager.ioThreads->count = 0;
  for (size_t i = 0; i < stopped; ++i) freeIOThread(threads[i]);
}

vexaStatus _vexaEventManager_Close() {
  lock();
  {
    Hold hold;
    manager.running = false;
    __vexaCondition_Signal(&manager.timerCondition);
  }
  vexaQueue_DestroyEx(kTimerQueue, nullptr, nullptr);
  _vexaEventManager_StopIOThreads();
  if (manager.timerThread != nullptr && !_vexaThread_IsCurrentThread(manager.timerThread))
    _vexaThread_Join(manager.timerThread);
  Hold hold;
  if (manager.timerThread != nullptr) _vexaThread_Destroy(manager.timerThread);
  manager.timerThread = nullptr;
  if (manager.timers != nullptr) {
    for (vexaEventRecord* timer : *manager.timers) _vexaObjectId_ReleaseEx(timer, 0);
    delete manager.timers;
    manager.timers = nullptr;
  }
  manager.ioThreads = _vexaDpa_Destroy(manager.ioThreads);
  return VEXA_SUCCESS;
}

vexaStatus _vexaEventManager_StartIOThreads(void*, int32_t count, int32_t* inOutCount) {
  int32_t n = count != 0 ? count : (inOutCount != nullptr ? *inOutCount : 0);
  if (n < 1 || n > kMaxIOThreads) return VEXA_INVALID_ARGUMENT;
  if (count != 0 && inOutCount != nullptr) *inOutCount = count;
  // One hold from each check to its start: concurrent callers never start
  // the same thread twice.
  Hold hold;
  if (!manager.running) return VEXA_NOT_INITIALIZED;
  for (int i = 0; i < n; ++i) {
    if (ioThreadAt(static_cast<size_t>(i)) != nullptr) continue;
    if (vexaStatus status = startIOThread(i); status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

void _vexaEventManager_WakeIOThreads() {
  Hold hold;
  if (manager.ioThreads == nullptr) return;
  for (int32_t i = 0; i < manager.ioThreads->count; ++i) {
    auto* record = static_cast<IOThread*>(manager.ioThreads->items[i]);
    if (record->select.inWait.load()) _vexaSelectSet_Wake(&record->select);
  }
}

vexaStatus _vexaEventManager_AddTimer(vexaEventRecord* timer) { return addTimer(timer); }

void _vexaEventManager_SetIOHook(uint64_t (*hook)(uint64_t)) {
  Hold hold;
  manager.ioHook = hook;
}
