// Timed dispatch of queues and queue groups: wait for entries, take one
// batch off the dispatch entries and run its event's callback in the
// calling thread. A batch is one entry, or up to 128 messages for vector
// listeners that share a callback, group key and transport. Running counts
// on the queue and the events make a completion callback wait for the last
// dispatch that uses its object.
#include "dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "daemon_engine.h"
#include "event_manager.h"
#include "event_record.h"
#include "library_internal.h"
#include "object_id_internal.h"
#include "queue_record.h"
#include "util/alloc_guard.h"
#include "util/clock.h"
#include "vexa_flavour.h"

namespace vexa::library {
namespace {
std::atomic<ProfileMark> profiler{nullptr};
}  // namespace

void setProfileMark(ProfileMark mark) { profiler.store(mark); }

}  // namespace vexa::library

namespace vexa::queue {
namespace {

constexpr uint32_t kMaxBatch = 128;

// Marks a callback for the daemon's profiler, if one is set, around the
// scope that runs it.
class ProfileScope {
 public:
  ProfileScope(const void* callback, const void* closure) {
    if constexpr (kHasDaemonEngine) {
      mark_ = library::profiler.load(std::memory_order_relaxed);
      if (mark_ != nullptr) mark_(callback, closure);
    }
  }
  ~ProfileScope() {
    if (mark_ != nullptr) mark_(nullptr, nullptr);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  library::ProfileMark mark_ = nullptr;
};

template <typename Callback>
const void* addressOf(Callback callback) {
  return reinterpret_cast<const void*>(callback);
}

bool stopRequested(vexaObjectId dispatchable) {
  const uint32_t* marker = library::stopMarker();
  return marker != nullptr && std::atomic_ref<const uint32_t>(*marker).load() == dispatchable;
}

// An entry's event is removed under the dispatch lock that its lookup is
// made under, so the lookup need not wait for the event's own lock.
vexaEventRecord* lookupEvent(uint32_t id) {
  return static_cast<vexaEventRecord*>(registry::find(id, VEXA_OBJECT_EVENT));
}

// Makes the event the queue's remembered one (dispatch lock held). A miss
// keeps the remembered event while it is live.
void remember(QueueRecord* queue, vexaEventRecord* event) {
  vexaEventRecord* known = queue->lastEvent;
  if (event == known) return;
  if (event == nullptr && known != nullptr && !_vexaObjectId_IsInvalid(known)) return;
  if (event != nullptr) _vexaObjectId_Retain(event);
  queue->lastEvent = event;
  if (known != nullptr) _vexaObjectId_ReleaseEx(known, 0);
}

// The event an entry belongs to, with a reference, or none (dispatch lock
// held). The queue's remembered event serves while it is the entry's and
// not removed; otherwise the registry is asked and its answer remembered.
vexaEventRecord* liveEvent(QueueRecord* queue, vexaMsg message) {
  uint32_t id = 0;
  if (vexaMsg_GetEvent(message, &id) != VEXA_SUCCESS) return nullptr;
  vexaEventRecord* known = queue->lastEvent;
  if (known != nullptr && _vexaObjectId_GetId(known) == id && !_vexaObjectId_IsInvalid(known) &&
      _vexaObjectId_Retain(known) == VEXA_SUCCESS)
    return known;
  vexaEventRecord* event = lookupEvent(id);
  remember(queue, event);
  return event;
}

bool sameVector(const vexaEventRecord* a, const vexaEventRecord* b) {
  return _vexaEvent_IsVectorListener(b) && a->vectorCallback == b->vectorCallback &&
         a->groupKey == b->groupKey && a->transport == b->transport;
}

// At most one batch of items, held in place: a dispatch pass allocates
// nothing, so memory running out cannot break it off half-way.
template <typename T>
class InPlace {
 public:
  void push_back(T item) { items_[count_++] = item; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T* data() { return items_; }
  T& operator[](size_t i) { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }

 private:
  T items_[kMaxBatch];
  uint32_t count_ = 0;
};

struct Batch {
  InPlace<vexaMsg> messages;
  InPlace<vexaEventRecord*> events;  // distinct, each with a reference
  vexaEventRecord* first = nullptr;

  void add(vexaMsg message, vexaEventRecord* event) {
    _vexaMsg_DisableDestroy(message);
    messages.push_back(message);
    for (vexaEventRecord* known : events) {
      if (known == event) {
        _vexaObjectId_ReleaseEx(event, 0);
        return;
      }
    }
    events.push_back(event);
  }
};

// Collects one batch from the dispatch entries (dispatch lock held).
void collect(QueueRecord* queue, int batchFlag, Batch& batch) {
  vexaDpq* entries = queue->dispatchEntries;
  const uint32_t present = entries->count;
  while (batch.first == nullptr && entries->count > 0) {
    auto* message = static_cast<vexaMsg>(_vexaDpq_Pop(entries));
    vexaEventRecord* event = liveEvent(queue, message);
    if (event == nullptr || _vexaObjectId_IsInvalid(event)) {
      if (event != nullptr) _vexaObjectId_ReleaseEx(event, 0);
      _vexaMsg_Release(message);
      continue;
    }
    batch.first = event;
    batch.add(message, event);
  }
  if (batch.first == nullptr || !_vexaEvent_IsVectorListener(batch.first)) {
    noteDispatchSize(queue);
    return;
  }
  const vexaEvent firstId = _vexaObjectId_GetId(batch.first);
  while (entries->count > 0 && batch.messages.size() < kMaxBatch &&
         batch.messages.size() < present) {
    auto* message = static_cast<vexaMsg>(entries->items[entries->head]);
    uint32_t id = 0;
    vexaMsg_GetEvent(message, &id);
    if (id == firstId) {
      _vexaDpq_Pop(entries);
      _vexaObjectId_Retain(batch.first);
      batch.add(message, batch.first);
      continue;
    }
    if (!batchFlag) break;
    vexaEventRecord* event = liveEvent(queue, message);
    if (event == nullptr || _vexaObjectId_IsInvalid(event)) {
      if (event != nullptr) _vexaObjectId_ReleaseEx(event, 0);
      _vexaDpq_Pop(entries);
      _vexaMsg_Release(message);
      continue;
    }
    if (!sameVector(batch.first, event)) {
      _vexaObjectId_ReleaseEx(event, 0);
      break;
    }
    _vexaDpq_Pop(entries);
    batch.add(message, event);
  }
  noteDispatchSize(queue);
}

// Set by the transport's delivery while it pairs messages with listeners.
bool runsDeliveryHooks(vexaEventRecord* event) {
  return std::atomic_ref<uint8_t>(event->deliveryFilter).load(std::memory_order_relaxed) != 0;
}

void deliver(Batch& batch) {
  vexaEventRecord* event = batch.first;
  const vexaEvent id = _vexaObjectId_GetId(event);
  void* closure = const_cast<void*>(event->closure);
  ProfileScope profile(event->kind == VEXA_LISTEN_EVENT && _vexaEvent_IsVectorListener(event)
                           ? addressOf(event->vectorCallback)
                           : addressOf(event->callback),
                       closure);
  // A timer or IO callback that runs out of memory ends there: the pass
  // still finishes and the event stays armed (std::bad_alloc must not
  // leave the dispatch, nor the IO and timer threads).
  switch (event->kind) {
    case VEXA_TIMER_EVENT:
      if (!_vexaObjectId_IsInvalid(event)) _vexaEventManager_AddTimer(event);
      guardOrLog("in a timer callback", [&] { event->callback(id, batch.messages[0], closure); });
      return;
    case VEXA_IO_EVENT:
      guardOrLog("in an IO callback", [&] { event->callback(id, batch.messages[0], closure); });
      return;
    default:
      break;
  }
  if (event->transport == 0) return;  // the transport is gone
  if (_vexaEvent_IsVectorListener(event)) {
    if (runsDeliveryHooks(event)) {
      InPlace<vexaMsg> kept;
      uint32_t keptCount = 0;
      if (_vexaTransport_FilterDeliveryVector(event->transport, batch.messages.data(),
                                              static_cast<uint32_t>(batch.messages.size()),
                                              kept.data(), &keptCount) == VEXA_SUCCESS &&
          keptCount > 0)
        event->vectorCallback(kept.data(), keptCount);
      return;
    }
    event->vectorCallback(batch.messages.data(), static_cast<uint32_t>(batch.messages.size()));
    return;
  }
  if (event->callback == nullptr) return;  // polled listeners have none
  if (runsDeliveryHooks(event) &&
      !_vexaTransport_FilterDelivery(event->transport, batch.messages[0]))
    return;
  event->callback(id, batch.messages[0], closure);
}

// What the finish of a pass must do once the dispatch lock is released.
struct AfterPass {
  InPlace<vexaEventRecord*> completed;  // removed, with a completion callback
  InPlace<vexaEventRecord*> rearm;      // IO events of application queues
  vexaQueueOnComplete queueCompletion = nullptr;
  const void* queueClosure = nullptr;
};

void finish(QueueRecord* queue, Batch& batch) {
  AfterPass after;
  __vexaMutex_Lock(&queue->dispatchLock);
  --queue->dispatchesRunning;
  for (vexaEventRecord* event : batch.events) {
    int32_t left = std::atomic_ref<int32_t>(event->dispatchCount).fetch_sub(1) - 1;
    if (left == 0 && _vexaObjectId_IsInvalid(event) && event->completion != nullptr)
      after.completed.push_back(event);
    if (event->kind == VEXA_IO_EVENT && !events::isIOQueue(event->queue))
      after.rearm.push_back(event);
  }
  if (queue->dispatchesRunning == 0 && queue->completion != nullptr) {
    after.queueCompletion = queue->completion;
    after.queueClosure = queue->completionClosure;
    queue->completion = nullptr;
  }
  __vexaMutex_Unlock(&queue->dispatchLock);

  for (vexaEventRecord* event : after.rearm)
    if (!_vexaObjectId_IsInvalid(event)) events::addIO(event);
  for (vexaEventRecord* event : after.completed) {
    vexaEventOnComplete completion = event->completion;
    event->completion = nullptr;
    completion(_vexaObjectId_GetId(event), const_cast<void*>(event->closure));
  }
  if (after.queueCompletion != nullptr)
    after.queueCompletion(_vexaObjectId_GetId(queue), const_cast<void*>(after.queueClosure));
  for (vexaEventRecord* event : batch.events) _vexaObjectId_ReleaseEx(event, 0);
  for (vexaMsg message : batch.messages) _vexaMsg_Release(message);
}

}  // namespace

// The time limit of the next of several waits: the full timeout for the
// first wait and for the one after the first fruitless wake-up, then the
// timeout less the time since that wake-up.
double RemainingTime::next() {
  if (timeout_ < 0) return -1;
  if (!woken_) return timeout_;
  double left = timeout_ - (clock::now() - firstWake_);
  return left > 0 ? left : 0;
}

void RemainingTime::wokeWithNothing() {
  if (woken_) return;
  woken_ = true;
  firstWake_ = clock::now();
}

// A dispatcher that finds its queue empty watches it for a short while
// before it parks on the condition: an entry posted within that time is
// taken with no sleep and no wake-up on either side (a poster signals only
// the waiters it counted). The watch follows the queue's recent gaps
// between running dry and the next post: twice the last gap, at most
// kLongestWatch, and none once a gap was longer than that, so that a
// dispatcher of sparse traffic, or an idle one, parks at once. Not on a
// single processor, where the poster needs the processor it would spin on.
constexpr uint32_t kLongestWatchUs = 400;
constexpr uint32_t kShortestWatchUs = 10;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

using SteadyClock = std::chrono::steady_clock;

// How long to watch the queue, by its last gap and what is left of the
// caller's timeout (below 0: none).
std::chrono::microseconds watchTime(const QueueRecord* queue, double timeout) {
  static const bool worthIt = std::thread::hardware_concurrency() > 1;
  const uint32_t gap = queue->recentGapUs.load(std::memory_order_relaxed);
  if (!worthIt || gap > kLongestWatchUs) return std::chrono::microseconds(0);
  auto watch = std::chrono::microseconds(std::clamp(2 * gap, kShortestWatchUs, kLongestWatchUs));
  if (timeout > 0) watch = std::min(watch, std::chrono::microseconds(int64_t(timeout * 1e6)));
  return watch;
}

void watchForPost(const QueueRecord* queue, uint32_t seen, std::chrono::microseconds watch) {
  const auto until = SteadyClock::now() + watch;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queue->posts.load(std::memory_order_acquire) != seen) return;
      relax();
    }
    if (SteadyClock::now() >= until) return;
  }
}

// Keeps the gap since the queue was found dry, as the next watch's guide.
void noteGap(QueueRecord* queue, SteadyClock::time_point dry) {
  const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - dry);
  queue->recentGapUs.store(static_cast<uint32_t>(std::min<int64_t>(gap.count(), UINT32_MAX)),
                           std::memory_order_relaxed);
}

vexaStatus waitForEntries(QueueRecord* queue, double timeout, bool& swapped) {
  swapped = false;
  const vexaQueue id = _vexaObjectId_GetId(queue);
  RemainingTime remaining(timeout);
  bool watched = false;
  SteadyClock::time_point dry;
  _vexaObjectId_Lock(queue);
  // The dispatch entries belong to the dispatch lock, which a running pass
  // holds without the queue's own lock: read their number through
  // dispatchSize, which that pass keeps in step.
  while (queue->dispatchSize.load() == 0) {
    if (_vexaObjectId_IsInvalid(queue)) {
      _vexaObjectId_Unlock(queue);
      return VEXA_INVALID_QUEUE;
    }
    if (queue->pending->count > 0) {
      __vexaMutex_Lock(&queue->dispatchLock);
      vexaDpq* swap = queue->dispatchEntries;
      queue->dispatchEntries = queue->pending;
      queue->pending = swap;
      noteDispatchSize(queue);
      swapped = true;
      break;
    }
    if (stopRequested(id) || timeout == 0) {
      _vexaObjectId_Unlock(queue);
      return timeout == 0 && !stopRequested(id) ? VEXA_TIMEOUT : VEXA_SUCCESS;
    }
    if (!watched) {
      // Once per wait, with the lock let go; then round again, to see what
      // came or whether the queue was stopped or destroyed meanwhile.
      watched = true;
      dry = SteadyClock::now();
      if (const auto watch = watchTime(queue, timeout); watch.count() > 0) {
        const uint32_t seen = queue->posts.load(std::memory_order_relaxed);
        _vexaObjectId_Unlock(queue);
        watchForPost(queue, seen, watch);
        _vexaObjectId_Lock(queue);
        continue;
      }
    }
    std::atomic_ref<int32_t>(queue->waiters).fetch_add(1);
    vexaStatus waited = _vexaObjectId_TimedWait(queue, &queue->condition, remaining.next());
    std::atomic_ref<int32_t>(queue->waiters).fetch_sub(1);
    if (!library::isOpen()) {
      _vexaObjectId_Unlock(queue);
      return VEXA_NOT_INITIALIZED;
    }
    if (_vexaObjectId_IsInvalid(queue)) {
      _vexaObjectId_Unlock(queue);
      return VEXA_INVALID_QUEUE;
    }
    if (waited == VEXA_TIMEOUT) {
      noteGap(queue, dry);
      _vexaObjectId_Unlock(queue);
      return VEXA_TIMEOUT;
    }
    if (queue->pending->count == 0 && queue->dispatchSize.load() == 0) remaining.wokeWithNothing();
  }
  if (watched) noteGap(queue, dry);
  _vexaObjectId_Unlock(queue);
  return VEXA_SUCCESS;
}

vexaStatus timedDispatch(vexaQueue id, double timeout, int batchFlag) {
  QueueRecord* queue = lookupUnlocked(id);
  if (queue == nullptr) return VEXA_INVALID_QUEUE;
  bool locked = false;
  if (queue->dispatchSize.load() == 0) {
    vexaStatus status = waitForEntries(queue, timeout, locked);
    if (status != VEXA_SUCCESS && status != VEXA_INTERRUPTED) {
      release(queue);
      return status;
    }
  }
  if (!locked) {
    __vexaMutex_Lock(&queue->dispatchLock);
    if (_vexaObjectId_IsInvalid(queue)) {
      __vexaMutex_Unlock(&queue->dispatchLock);
      release(queue);
      return VEXA_INVALID_QUEUE;
    }
  }
  Batch batch;
  collect(queue, batchFlag, batch);
  if (batch.first == nullptr) {
    __vexaMutex_Unlock(&queue->dispatchLock);
    release(queue);
    return VEXA_SUCCESS;
  }
  ++queue->dispatchesRunning;
  for (vexaEventRecord* event : batch.events)
    std::atomic_ref<int32_t>(event->dispatchCount).fetch_add(1);
  __vexaMutex_Unlock(&queue->dispatchLock);
  deliver(batch);
  finish(queue, batch);
  release(queue);
  return VEXA_SUCCESS;
}

}  // namespace vexa::queue

using namespace vexa::queue;

extern "C" {

vexaStatus vexaQueue_TimedDispatch(vexaQueue queue, double timeout) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaQueue_TimedDispatch(%u, %f)", queue, timeout);
  return timedDispatch(queue, timeout, 1);
}

vexaStatus vexaQueue_TimedDispatchOneEvent(vexaQueue queue, double timeout) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaQueue_TimedDispatch(%u, %f)", queue, timeout);
  return timedDispatch(queue, timeout, 0);
}

vexaStatus _vexaDispatchable_Signal(vexaDispatchable id) {
  if (QueueRecord* queue = lookup(id)) {
    __vexaCondition_Broadcast(&queue->condition);
    release(queue);
    return VEXA_SUCCESS;
  }
  if (GroupRecord* group = lookupGroup(id)) {
    __vexaCondition_Broadcast(&group->condition);
    release(group);
    return VEXA_SUCCESS;
  }
  return VEXA_INVALID_ARGUMENT;
}

vexaStatus _vexaDispatchable_SetThreadKey(const uint32_t* marker) {
  vexa::library::setStopMarker(marker);
  return VEXA_SUCCESS;
}

}  // extern "C"
