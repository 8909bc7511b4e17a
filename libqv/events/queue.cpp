// vexaQueue: event queues. Entries are messages stamped with the event
// they belong to (timer and IO occurrences are empty messages). A queue has
// a name, a priority, an optional hook called for each entry added, and a
// limit policy that bounds its length and reports each limit hit with the
// "QUEUE.LIMIT_EXCEEDED" advisory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "event_manager.h"
#include "event_record.h"
#include "library_internal.h"
#include "object_id_internal.h"
#include "queue_record.h"
#include "util/alloc_guard.h"

namespace vexa::queue {
namespace {

// Creates, configures and destroys event queues and puts entries into them. An entry enters at the
// tail of `pending` under the queue's own lock, and movePendingToDispatch later appends it to
// `dispatchEntries`, which dispatchLock guards. The queue's own lock is taken before dispatchLock
// and before an event's lock. Waiters, groups and the hook are told of new entries last, with the
// queue's lock let go. A record looked up by id comes with a reference that must be released.
constexpr const char* kDefaultName = "vexaQueue";
constexpr uint32_t kEntryCapacity = 8;
constexpr size_t kGroupsInPlace = 32;

// Also runs for a record that newRecord gave up halfway, so either entry list may still be null.
// Entries left in the lists hold message references, which are dropped here. The atomics were
// built by placement new in calloc memory, so their destructors are called by hand before the
// memory is freed.
void destroyQueue(void* object) {
  auto* queue = static_cast<QueueRecord*>(object);
  if (queue->lastEvent != nullptr) _vexaObjectId_ReleaseEx(queue->lastEvent, 0);
  for (vexaDpq* entries : {queue->pending, queue->dispatchEntries}) {
    if (entries == nullptr) continue;
    while (void* message = _vexaDpq_Pop(entries)) _vexaMsg_Release(static_cast<vexaMsg>(message));
    _vexaDpq_Destroy(entries);
  }
  // The name may be a string that the queue does not own, such as the default literal. Only a copy
  // made by vexaQueue_SetName sets nameOwned and may be freed.
  if (queue->nameOwned) std::free(queue->name);
  _vexaDpa_Destroy(queue->groups);
  __vexaCondition_Destroy(&queue->condition);
  __vexaMutex_Destroy(&queue->dispatchLock);
  queue->dispatchSize.~atomic();
  queue->posts.~atomic();
  queue->recentGapUs.~atomic();
  std::free(queue);
}

void lockDispatch(void* object) { __vexaMutex_Lock(&static_cast<QueueRecord*>(object)->dispatchLock); }
void unlockDispatch(void* object) {
  __vexaMutex_Unlock(&static_cast<QueueRecord*>(object)->dispatchLock);
}

// The record comes back without an id, which the caller must still give it. Fields not set here
// stay zero from calloc, and destroyQueue relies on that for lastEvent, groups and nameOwned.
QueueRecord* newRecord(const char* name, int synchronous) {
  auto* queue = static_cast<QueueRecord*>(std::calloc(1, sizeof(QueueRecord)));
  if (queue == nullptr) return nullptr;
  if (_vexaObjectId_CreateInBuffer(queue, sizeof *queue, VEXA_OBJECT_QUEUE, destroyQueue) !=
      VEXA_SUCCESS) {
    // Nothing has been constructed in the buffer yet, so it is freed directly and not through
    // destroyQueue.
    std::free(queue);
    return nullptr;
  }
  // The atomics, the mutex and the condition are made before the next step that can fail, because
  // releasing the record runs destroyQueue, which tears all of them down.
  new (&queue->dispatchSize) std::atomic<uint32_t>(0);
  new (&queue->posts) std::atomic<uint32_t>(0);
  new (&queue->recentGapUs) std::atomic<uint32_t>(0);
  __vexaMutex_Create(&queue->dispatchLock);
  __vexaCondition_Create(&queue->condition);
  // The pointer is kept, not copied: the string must outlive the queue or stay valid until its
  // next rename.
  queue->name = const_cast<char*>(name);
  queue->priority = 1;
  queue->synchronous = synchronous;
  queue->pending = _vexaDpq_Create(kEntryCapacity);
  queue->dispatchEntries = _vexaDpq_Create(kEntryCapacity);
  if (queue->pending == nullptr || queue->dispatchEntries == nullptr) {
    _vexaObjectId_ReleaseEx(queue, 0);
    return nullptr;
  }
  return queue;
}

// Looks up the event an entry belongs to: none when it is gone or removed.
vexaEventRecord* liveEventOf(vexaMsg message) {
  uint32_t id = 0;
  if (vexaMsg_GetEvent(message, &id) != VEXA_SUCCESS) return nullptr;
  void* event = nullptr;
  // On success the event carries a reference that the caller has to release, as droppable does.
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &event, 0, 0) != VEXA_SUCCESS) return nullptr;
  return static_cast<vexaEventRecord*>(event);
}

// Whether the limit policy may drop an entry: its event is gone, or it is a
// listener's message (timer and IO occurrences are kept).
bool droppable(vexaMsg message) {
  vexaEventRecord* event = liveEventOf(message);
  if (event == nullptr) return true;
  // The kind is read before the release, since the event may be gone once the reference is given
  // back.
  bool listener = event->kind == VEXA_LISTEN_EVENT;
  _vexaObjectId_ReleaseEx(event, 0);
  return listener;
}

// Removes up to `amount` droppable entries, oldest first (policy 2) or
// newest first (policy 3), both locks held.
void trim(QueueRecord* queue, int32_t policy, uint32_t amount) {
  __vexaMutex_Lock(&queue->dispatchLock);
  // Pending entries are younger than those already moved, so appending them first puts the whole
  // queue into one list in order of age. With A B in dispatchEntries and C D pending, the list
  // becomes A B C D, and dropping one newest entry takes D.
  movePendingToDispatch(queue);
  vexaDpq* entries = queue->dispatchEntries;
  uint32_t removed = 0;
  if (policy == VEXA_DISCARD_FIRST) {
    // `seen` counts only the entries that are kept, while the count shrinks with each removal, so
    // the walk ends when the rest has been looked at. With T L1 L2 L3, where T is a timer's entry,
    // and an amount of 2, T is kept, L1 and L2 go, and T L3 remain.
    for (uint32_t seen = 0, position = entries->head; seen < entries->count && removed < amount;) {
      auto* message = static_cast<vexaMsg>(entries->items[position]);
      if (!droppable(message)) {
        position = (position + 1) & entries->mask;
        ++seen;
        continue;
      }
      // The place to go on from is taken from the removal itself, because closing the gap may move
      // entries. A negative result ends the walk.
      int32_t next = _vexaDpq_Remove(entries, position);
      _vexaMsg_Release(message);
      ++removed;
      if (next < 0) break;
      position = static_cast<uint32_t>(next);
    }
  } else {
    // Newest first: walk back from the tail by how many entries lie before.
    for (uint32_t before = entries->count; before > 0 && removed < amount; --before) {
      // The mask wraps the position around the ring: with head 6, mask 7 and four entries, the
      // newest is at (6 + 4 - 1) & 7 = 1, then come 0, 7 and 6. The head is read again each time,
      // so the position stays right after a removal.
      uint32_t position = (entries->head + before - 1) & entries->mask;
      auto* message = static_cast<vexaMsg>(entries->items[position]);
      if (!droppable(message)) continue;
      _vexaDpq_Remove(entries, position);
      _vexaMsg_Release(message);
      ++removed;
    }
  }
  // movePendingToDispatch noted the size before the removals, so it is noted again while
  // dispatchLock is still held.
  noteDispatchSize(queue);
  __vexaMutex_Unlock(&queue->dispatchLock);
}

// A queue that holds exactly maxEvents entries counts as full, since the check comes before an
// entry is added. With maxEvents 10, the tenth entry goes in freely and the eleventh meets the
// limit handling.
bool isFull(const QueueRecord* queue) {
  return queue->policy != VEXA_DISCARD_NONE && countOf(queue) >= queue->maxEvents;
}

// Sends the limit advisory with the queue's lock released. The name is
// copied first: a rename while the lock is released frees the old one.
void reportLimit(QueueRecord* queue) {
  constexpr size_t kNameInPlace = 128;
  char inPlace[kNameInPlace];
  size_t length = std::strlen(queue->name);
  char* name = length < kNameInPlace ? inPlace : static_cast<char*>(std::malloc(length + 1));
  if (name != nullptr) std::memcpy(name, queue->name, length + 1);
  // While the lock is away, other threads may post, take entries, change the policy or remove the
  // event. Callers must therefore read again whatever they need after this returns.
  _vexaObjectId_Unlock(queue);
  vexaTransport_SendAdvisory(VEXA_PROCESS_TRANSPORT, "WARN", "SYSTEM", "QUEUE.LIMIT_EXCEEDED",
                             name);
  if (name != inPlace) std::free(name);
  _vexaObjectId_Lock(queue);
}

// Policies 2 and 3 drop entries when the queue is full; other policies
// only report it.
bool trims(int32_t policy) { return policy == VEXA_DISCARD_FIRST || policy == VEXA_DISCARD_LAST; }

// The group ids of the queue, copied for signalling after the locks go.
struct GroupCopy {
  vexaQueueGroup inPlace[kGroupsInPlace];
  std::vector<vexaQueueGroup> more;
  // Points either into this very object or at the vector's storage, so a GroupCopy must be used
  // where it was made: a copy of it would still point into the first one.
  const vexaQueueGroup* ids = inPlace;
  uint32_t count = 0;
  bool uncopied = false;  // the ids did not fit in place and memory ran out

  // Under the queue's lock.
  void take(const vexaDpa* groups) {
    if (groups == nullptr || groups->count == 0) return;
    uint32_t n = static_cast<uint32_t>(groups->count);
    vexaQueueGroup* into = inPlace;
    if (n > kGroupsInPlace) {
      // Running out of memory here does not fail the post, whose entry is already queued. The
      // count stays 0 and signal() goes by `uncopied` instead.
      if (vexa::guardAllocation([&] { more.resize(n); }) != VEXA_SUCCESS) {
        uncopied = true;
        return;
      }
      into = more.data();
    }
    copy(groups, 0, n, into);
    ids = into;
    count = n;
  }

  // With the locks let go (the queue still referenced): wakes the waiters
  // of each group `times` times. Ids that could not be copied are taken
  // again under the queue's lock in runs of what fits in place, each run
  // signalled with the lock let go (a group's lock comes before a queue's).
  void signal(QueueRecord* queue, uint32_t times) {
    if (!uncopied) {
      for (uint32_t t = 0; t < times; ++t) signalGroups(ids, count);
      return;
    }
    // With 40 groups the runs are 32, then 8, then an empty one that ends the loop. The list is
    // read afresh in each run, and a queue destroyed meanwhile has none, which ends the loop too.
    for (uint32_t from = 0;; from += kGroupsInPlace) {
      _vexaObjectId_Lock(queue);
      const vexaDpa* groups = queue->groups;
      const uint32_t n = groups != nullptr ? static_cast<uint32_t>(groups->count) : 0;
      const uint32_t run = from < n ? std::min<uint32_t>(n - from, kGroupsInPlace) : 0;
      copy(groups, from, run, inPlace);
      _vexaObjectId_Unlock(queue);
      if (run == 0) return;
      for (uint32_t t = 0; t < times; ++t) signalGroups(inPlace, run);
    }
  }

 private:
  // The array holds group ids stored as pointer values, not addresses, so they are converted back
  // and never dereferenced.
  static void copy(const vexaDpa* groups, uint32_t from, uint32_t n, vexaQueueGroup* into) {
    for (uint32_t i = 0; i < n; ++i)
      into[i] = static_cast<vexaQueueGroup>(reinterpret_cast<uintptr_t>(groups->items[from + i]));
  }
};

// How many of the queue's waiters `added` entries wake (queue locked); the
// timer and IO queues are served by their own threads, which the event
// manager wakes instead.
uint32_t waitersToWake(QueueRecord* queue, uint32_t added) {
  vexaQueue id = _vexaObjectId_GetId(queue);
  if (id == events::kTimerQueue || events::isIOQueue(id)) return 0;
  uint32_t waiting = static_cast<uint32_t>(std::atomic_ref<int32_t>(queue->waiters).load());
  // Five entries for two waiters give two wake-ups, and one entry for five waiters gives one.
  // Waiters raise the count before they wait, in awaitPending.
  return std::min(added, waiting);
}

// Wakes them with the queue's lock let go (the queue still referenced), so
// that a woken waiter does not block at once on the lock its waker holds.
// A waiter counted under the lock either waits already or finds the wake-up
// kept by the condition.
void wakeWaiters(QueueRecord* queue, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) __vexaCondition_Signal(&queue->condition);
}

// A batch of three entries gives three calls. The hook gets only the id, because the caller has
// already released its reference to the queue.
void runHook(vexaQueue id, vexaQueueHook hook, const void* closure, uint32_t times) {
  if (hook == nullptr) return;
  for (uint32_t i = 0; i < times; ++i) hook(id, const_cast<void*>(closure));
}

// The post's limit handling, queue locked, event not locked. Returns false
// when nothing is to be posted.
bool admitPost(QueueRecord* queue, vexaEventRecord* event) {
  if (!isFull(queue)) return true;
  bool listener = event->kind == VEXA_LISTEN_EVENT;
  vexaMsg newest = nullptr;
  if (listener) {
    _vexaObjectId_Lock(event);
    // The newest pending message is taken out to be examined. It is also the one given up under
    // VEXA_DISCARD_NEW, so older messages of the listener keep their place.
    newest = static_cast<vexaMsg>(_vexaDpq_PopLast(event->pending));
    _vexaObjectId_Unlock(event);
  }
  auto putBack = [&] {
    if (newest == nullptr) return;
    _vexaObjectId_Lock(event);
    _vexaDpq_Push(event->pending, newest);
    _vexaObjectId_Unlock(event);
  };
  if (newest != nullptr && _vexaMsg_LimitExceeded(newest)) {
    // The queue's own limit advisory: no advisory about the advisory.
    if (queue->policy == VEXA_DISCARD_NEW)
      trim(queue, VEXA_DISCARD_LAST, 1);
    else if (queue->discardAmount == 1)
      queue->discardAmount = 2;
    putBack();
    return true;
  }
  if (trims(queue->policy)) trim(queue, queue->policy, queue->discardAmount);
  reportLimit(queue);
  // Only listeners lose their message here. A timer or IO occurrence is posted even when the queue
  // is full.
  if (queue->policy == VEXA_DISCARD_NEW && listener) {
    if (newest != nullptr) _vexaMsg_Release(newest);
    return false;
  }
  putBack();
  return true;
}

// The message to post for an occurrence: a listener's oldest pending
// message, or an empty message for a timer or IO event.
vexaStatus entryFor(vexaEventRecord* event, vexaMsg& message) {
  // The event must be locked, as its pending list is read. Success with a null message means that
  // the listener had nothing pending, and the caller then posts nothing.
  message = nullptr;
  if (event->kind == VEXA_LISTEN_EVENT) {
    message = static_cast<vexaMsg>(_vexaDpq_Pop(event->pending));
    return VEXA_SUCCESS;
  }
  return vexaMsg_Create(&message);
}

}  // namespace

QueueRecord* lookup(vexaQueue id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE, &object, 0, 0) != VEXA_SUCCESS) return nullptr;
  return static_cast<QueueRecord*>(object);
}

// The record comes with a reference, like that of lookup, but its own lock is not taken on the
// way.
QueueRecord* lookupUnlocked(vexaQueue id) {
  return static_cast<QueueRecord*>(registry::find(id, VEXA_OBJECT_QUEUE));
}

// Needs the queue's own lock for `pending` and dispatchLock for `dispatchEntries`. Taking from the
// front and adding at the back keeps the entries in order of age.
void movePendingToDispatch(QueueRecord* queue) {
  while (void* message = _vexaDpq_Pop(queue->pending)) _vexaDpq_Push(queue->dispatchEntries, message);
  noteDispatchSize(queue);
}

// Called with the queue locked. A synchronous queue is refused, and joining a group twice succeeds
// without a second entry, so that one post does not signal the same group twice.
vexaStatus joinGroup(QueueRecord* queue, vexaQueueGroup group) {
  if (queue->synchronous) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (queue->groups == nullptr && (queue->groups = _vexaDpa_Create(2)) == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  void* item = reinterpret_cast<void*>(uintptr_t{group});
  if (_vexaDpa_Find(queue->groups, item) >= 0) return VEXA_SUCCESS;
  return _vexaDpa_Add(queue->groups, item) ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

void leaveGroup(QueueRecord* queue, vexaQueueGroup group) {
  if (queue->groups != nullptr) _vexaDpa_Remove(queue->groups, reinterpret_cast<void*>(uintptr_t{group}));
}

void installRemovalGuard() {
  // With dispatchLock held while the removed mark is set, code that checks the mark under that
  // lock cannot have the queue removed in the middle of its work.
  registry::setRemovalGuard(VEXA_OBJECT_QUEUE, registry::RemovalGuard{lockDispatch, unlockDispatch});
}

}  // namespace vexa::queue

using namespace vexa::queue;
using vexa::events::isIOQueue;

// Runs `change` on a referenced and locked queue. An early return inside `change` still reaches
// the unlock and the release here, so the callers need no cleanup of their own.
template <typename Change>
static vexaStatus withQueue(vexaQueue id, Change change) {
  QueueRecord* queue = lookup(id);
  if (queue == nullptr) return VEXA_INVALID_QUEUE;
  _vexaObjectId_Lock(queue);
  vexaStatus status = change(*queue);
  _vexaObjectId_Unlock(queue);
  release(queue);
  return status;
}



extern "C" {

vexaStatus _vexaQueue_CreateWithIdEx(vexaQueue* out, vexaObjectId id, const char* name,
                                     int synchronous) {
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  QueueRecord* queue = newRecord(name != nullptr ? name : kDefaultName, synchronous);
  if (queue == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // An id of 0 asks the registry to choose one, which it writes into the local `id`. The output is
  // therefore set only on success and is right in both cases.
  vexaStatus status = id != 0 ? _vexaObjectId_SetPrivileged(queue, id)
                              : _vexaObjectId_Set(queue, &id);
  if (status != VEXA_SUCCESS) {
    _vexaObjectId_ReleaseEx(queue, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  *out = id;
  return VEXA_SUCCESS;
}

vexaStatus _vexaQueue_CreateWithId(vexaQueue* out, vexaObjectId id, const char* name) {
  return _vexaQueue_CreateWithIdEx(out, id, name, 0);
}

vexaStatus vexaQueue_Create(vexaQueue* queue) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (queue == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = _vexaQueue_CreateWithIdEx(queue, 0, kDefaultName, 0);
  if (status == VEXA_SUCCESS) VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_Create(%u)", *queue);
  return status;
}

vexaStatus _vexaPollQueue_Create(vexaQueue* queue) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (queue == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = _vexaQueue_CreateWithIdEx(queue, 0, kDefaultName, 1);
  if (status == VEXA_SUCCESS)
    VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_CreateSynchronous(%u)", *queue);
  return status;
}

vexaStatus vexaQueue_DestroyEx(vexaQueue id, vexaQueueOnComplete completion,
                               const void* closure) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_DestroyEx(%u, %p, %p)", id,
             reinterpret_cast<void*>(completion), closure);
  // The default queue can be destroyed only once the library no longer counts as open.
  if (id == VEXA_DEFAULT_QUEUE && vexa::library::isOpen()) return VEXA_NOT_PERMITTED;
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE, &object, 0, 1) != VEXA_SUCCESS)
    return VEXA_INVALID_QUEUE;
  auto* queue = static_cast<QueueRecord*>(object);
  _vexaObjectId_Lock(queue);
  // The list is detached under the lock and walked later without it, because removeFromGroup locks
  // a group, and a group's lock must come before a queue's. The broadcast wakes pollers, which
  // then find the queue invalid and return.
  vexaDpa* groups = queue->groups;
  queue->groups = nullptr;
  __vexaCondition_Broadcast(&queue->condition);
  _vexaObjectId_Unlock(queue);

  bool runNow = false;
  __vexaMutex_Lock(&queue->dispatchLock);
  if (completion != nullptr) {
    // The completion must not run while a dispatch is in progress, so it is left on the record in
    // that case. Otherwise it runs below, with no lock held and after the groups have dropped the
    // queue.
    if (queue->dispatchesRunning > 0) {
      queue->completion = completion;
      queue->completionClosure = closure;
    } else {
      runNow = true;
    }
  }
  __vexaMutex_Unlock(&queue->dispatchLock);

  if (groups != nullptr) {
    for (int32_t i = 0; i < groups->count; ++i)
      removeFromGroup(static_cast<vexaQueueGroup>(reinterpret_cast<uintptr_t>(groups->items[i])),
                      id);
    _vexaDpa_Destroy(groups);
  }
  if (runNow) completion(id, const_cast<void*>(closure));
  release(queue);
  return VEXA_SUCCESS;
}

vexaStatus _vexaPollQueue_Destroy(vexaQueue queue) {
  return vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

vexaStatus vexaQueue_GetCount(vexaQueue id, uint32_t* count) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_GetCount(%u, %p)", id, static_cast<void*>(count));
  if (count == nullptr) return VEXA_INVALID_ARGUMENT;
  QueueRecord* queue = lookup(id);
  if (queue == nullptr) return VEXA_INVALID_QUEUE;
  _vexaObjectId_Lock(queue);
  // Both locks are needed for a true sum: an entry on its way from one list to the other could
  // otherwise be missed or counted twice.
  __vexaMutex_Lock(&queue->dispatchLock);
  *count = queue->pending->count + queue->dispatchEntries->count;
  __vexaMutex_Unlock(&queue->dispatchLock);
  _vexaObjectId_Unlock(queue);
  release(queue);
  return VEXA_SUCCESS;
}

vexaStatus _vexaPollQueue_GetCount(vexaQueue queue, uint32_t* count) {
  return vexaQueue_GetCount(queue, count);
}

vexaStatus vexaQueue_GetHook(vexaQueue id, vexaQueueHook* hook) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_GetHook(%u, %p)", id, static_cast<void*>(hook));
  if (hook == nullptr) return VEXA_INVALID_ARGUMENT;
  return withQueue(id, [&](QueueRecord& q) {
    *hook = q.hook;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_SetHook(vexaQueue id, vexaQueueHook hook, const void* closure) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_SetHook(%u, %p, %p)", id, reinterpret_cast<void*>(hook),
             closure);
  return withQueue(id, [&](QueueRecord& q) -> vexaStatus {
    if (q.synchronous) return VEXA_NOT_PERMITTED;
    // The hook and its closure change together under the lock, so a post copies a matching pair.
    q.hook = hook;
    q.hookClosure = closure;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_GetLimitPolicy(vexaQueue id, vexaQueueLimitPolicy* policy,
                                    uint32_t* maxEvents, uint32_t* discardAmount) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_GetLimitPolicy(%u, %p, %p, %p)", id,
             static_cast<void*>(policy), static_cast<void*>(maxEvents),
             static_cast<void*>(discardAmount));
  if (policy == nullptr || maxEvents == nullptr || discardAmount == nullptr)
    return VEXA_INVALID_ARGUMENT;
  return withQueue(id, [&](QueueRecord& q) {
    *policy = static_cast<vexaQueueLimitPolicy>(q.policy);
    *maxEvents = q.maxEvents;
    *discardAmount = q.discardAmount;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_SetLimitPolicy(vexaQueue id, vexaQueueLimitPolicy policy,
                                    uint32_t maxEvents, uint32_t discardAmount) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_SetLimitPolicy(%u, %u, %u, %u)", id,
             static_cast<unsigned>(policy), maxEvents, discardAmount);
  // No limit takes 0 and 0 only, and the other policies need a bound above 0 that the discard
  // amount does not exceed. A bound of 10 with an amount of 11 is refused, as is VEXA_DISCARD_NEW
  // with any amount but 1.
  bool conflict = (policy == VEXA_DISCARD_NONE && (maxEvents != 0 || discardAmount != 0)) ||
                  (policy != VEXA_DISCARD_NONE && maxEvents == 0) || discardAmount > maxEvents ||
                  (policy == VEXA_DISCARD_NEW && discardAmount != 1);
  if (conflict) return VEXA_ARGUMENTS_CONFLICT;
  if (id == VEXA_DEFAULT_QUEUE) return VEXA_NOT_PERMITTED;
  return withQueue(id, [&](QueueRecord& q) -> vexaStatus {
    if (q.synchronous) return VEXA_NOT_PERMITTED;
    q.policy = policy;
    q.maxEvents = maxEvents;
    q.discardAmount = discardAmount;
    // A queue exactly at the new bound is left alone. This is a single trim: with 50 entries, a
    // bound of 10 and an amount of 5, 45 remain at first.
    if (countOf(&q) > maxEvents && trims(policy)) trim(&q, policy, discardAmount);
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_GetName(vexaQueue id, const char** name) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_GetName(%u, %p)", id, static_cast<void*>(name));
  if (name == nullptr) return VEXA_INVALID_ARGUMENT;
  // The caller gets the queue's own string, not a copy. A pointer to an owned name ends with the
  // next rename or with the queue.
  return withQueue(id, [&](QueueRecord& q) {
    *name = q.name;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_SetName(vexaQueue id, const char* name) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_SetName(%u, \"%s\")", id, VEXA_TRACE_TEXT(name));
  if (name == nullptr) return VEXA_INVALID_ARGUMENT;
  return withQueue(id, [&](QueueRecord& q) -> vexaStatus {
    // The copy is made before the old name is freed, so a failed allocation leaves the queue with
    // its old name.
    char* copy = strdup(name);
    if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    if (q.nameOwned) std::free(q.name);
    q.name = copy;
    q.nameOwned = 1;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_GetPriority(vexaQueue id, uint32_t* priority) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_GetPriority(%u, %p)", id, static_cast<void*>(priority));
  if (priority == nullptr) return VEXA_INVALID_ARGUMENT;
  return withQueue(id, [&](QueueRecord& q) {
    *priority = q.priority;
    return VEXA_SUCCESS;
  });
}

vexaStatus vexaQueue_SetPriority(vexaQueue id, uint32_t priority) {
  VEXA_TRACE(VEXA_TRACE_QUEUE, "vexaQueue_SetPriority(%u, %u)", id, priority);
  return regroup(id, priority);
}

vexaStatus _vexaEvent_Post(vexaEventRecord* event) {
  if (event == nullptr) return VEXA_INVALID_EVENT;
  QueueRecord* queue = lookup(event->queue);
  if (queue == nullptr) return VEXA_INVALID_QUEUE;
  _vexaObjectId_Lock(queue);
  auto fail = [&](vexaStatus status) {
    _vexaObjectId_Unlock(queue);
    release(queue);
    return status;
  };
  if (_vexaObjectId_IsInvalid(event)) return fail(VEXA_INVALID_EVENT);
  if (!admitPost(queue, event)) return fail(VEXA_SUCCESS);

  _vexaObjectId_Lock(event);
  // Checked a second time because admitPost may have let the queue's lock go to send the advisory,
  // and the event may have been removed meanwhile.
  if (_vexaObjectId_IsInvalid(event)) {
    _vexaObjectId_Unlock(event);
    return fail(VEXA_INVALID_EVENT);
  }
  vexaMsg message;
  vexaStatus made = entryFor(event, message);
  if (made != VEXA_SUCCESS || message == nullptr) {
    _vexaObjectId_Unlock(event);
    return fail(made);
  }
  _vexaMsg_SetDelivery(message, _vexaObjectId_GetId(event), const_cast<void*>(event->closure));
  if (event->kind == VEXA_LISTEN_EVENT)
    VEXA_TRACE_MESSAGE(VEXA_TRACE_RECV, message,
                       "Message %p posted to listener queue for subject %s",
                       static_cast<void*>(message), VEXA_TRACE_TEXT(event->subject));
  if (!_vexaDpq_Push(queue->pending, message)) {
    _vexaObjectId_Unlock(event);
    _vexaMsg_Release(message);
    return fail(VEXA_MEMORY_ALLOCATION_FAILED);
  }
  // Raised after the push and with release order, so a thread that reads the new value with
  // acquire order also sees the entry.
  queue->posts.fetch_add(1, std::memory_order_release);
  GroupCopy groups;
  groups.take(queue->groups);
  _vexaObjectId_Unlock(event);
  const uint32_t woken = waitersToWake(queue, 1);
  vexaQueue id = _vexaObjectId_GetId(queue);
  // Copied under the lock, since the hook runs after the queue has been unlocked and released and
  // another thread may replace it by then.
  vexaQueueHook hook = queue->hook;
  const void* hookClosure = queue->hookClosure;
  _vexaObjectId_Unlock(queue);
  wakeWaiters(queue, woken);
  vexa::events::wakeQueueThread(id);
  groups.signal(queue, 1);
  release(queue);
  runHook(id, hook, hookClosure, 1);
  return VEXA_SUCCESS;
}

// Takes over the reference of each message in `pairs`: a message is either pushed to the queue or
// released, also when the queue does not exist.
void _vexaQueue_AddMessages(vexaQueue id, vexaListenerMessage* pairs, uint32_t count) {
  QueueRecord* queue = lookupUnlocked(id);
  if (queue == nullptr) {
    for (uint32_t i = 0; i < count; ++i) _vexaMsg_Release(pairs[i].message);
    return;
  }
  _vexaObjectId_Lock(queue);
  uint32_t added = 0;
  vexaEvent lastId = 0;
  vexaEventRecord* listener = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    // The listener is looked up once for each run of equal ids and its reference kept for that
    // run. The test for the first pair is needed because lastId starts at 0, which would otherwise
    // pass for a listener already looked up.
    if (i == 0 || pairs[i].listener != lastId) {
      if (listener != nullptr) _vexaObjectId_ReleaseEx(listener, 0);
      void* object = nullptr;
      listener = _vexaObjectId_GetEx(pairs[i].listener, VEXA_OBJECT_EVENT, &object, 0, 0) ==
                         VEXA_SUCCESS
                     ? static_cast<vexaEventRecord*>(object)
                     : nullptr;
      lastId = pairs[i].listener;
    }
    vexaMsg message = pairs[i].message;
    if (listener == nullptr || listener->kind != VEXA_LISTEN_EVENT) {
      _vexaMsg_Release(message);
      continue;
    }
    _vexaMsg_SetDelivery(message, lastId, const_cast<void*>(listener->closure));
    if (isFull(queue)) {
      if (trims(queue->policy)) trim(queue, queue->policy, queue->discardAmount);
      reportLimit(queue);
      // The policy is read again because reportLimit let the lock go. Here the incoming message
      // itself is dropped, while trimming makes room for it.
      if (queue->policy == VEXA_DISCARD_NEW) {
        _vexaMsg_Release(message);
        continue;
      }
    }
    if (!_vexaDpq_Push(queue->pending, message)) {
      _vexaMsg_Release(message);
      continue;
    }
    VEXA_TRACE_MESSAGE(VEXA_TRACE_RECV, message, "Message %p added to listener queue",
                       static_cast<void*>(message));
    ++added;
  }
  if (listener != nullptr) _vexaObjectId_ReleaseEx(listener, 0);
  // Raised once for the whole batch, however many entries were added, whereas waiters, groups and
  // the hook are told of each entry.
  if (added > 0) queue->posts.fetch_add(1, std::memory_order_release);
  GroupCopy groups;
  groups.take(queue->groups);
  const uint32_t woken = waitersToWake(queue, added);
  vexaQueueHook hook = queue->hook;
  const void* hookClosure = queue->hookClosure;
  _vexaObjectId_Unlock(queue);
  if (added == 0) {
    release(queue);
    return;
  }
  wakeWaiters(queue, woken);
  vexa::events::wakeQueueThread(id);
  groups.signal(queue, added);
  release(queue);
  runHook(id, hook, hookClosure, added);
}

}  // extern "C"
