// The queue and queue-group records, shared by the queue units, dispatch
// and the event manager.
//
// Producers add to a queue's pending entries under the queue's own lock
// (the object lock). A dispatch swaps pending and dispatch entries under
// both locks, then works through the dispatch entries under the dispatch
// lock alone, so producers and dispatchers meet only at the swap. Lock
// order: the queue's own lock, its dispatch lock, then an event's lock.
//
// The event of the entry a dispatch collected last stays referenced by the
// queue (under the dispatch lock), so that the entries that follow it, as
// a listener's mostly do, find their event without a registry lookup. A
// listener is removed under its queue's dispatch lock, so the removed mark
// read under that lock tells whether the remembered event is still live.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::queue {

struct QueueRecord {
  vexaObjectHeader header;
  char* name;
  int32_t nameOwned;
  vexaQueueOnComplete completion;
  const void* completionClosure;
  vexaDpq* pending;          // where producers add
  int32_t dispatchesRunning;  // dispatch passes in progress
  int32_t waiters;            // threads waiting on the condition
  int32_t policy;
  uint32_t priority;
  uint32_t maxEvents;
  uint32_t discardAmount;
  vexaCondition condition;
  vexaDpa* groups;  // ids of the groups that hold the queue
  vexaQueueHook hook;
  const void* hookClosure;
  vexaDpq* dispatchEntries;  // what a dispatcher works through
  vexaMutex dispatchLock;
  int32_t synchronous;
  std::atomic<uint32_t> dispatchSize;  // dispatch entries, readable without the lock
  std::atomic<uint32_t> posts;         // bumped at each post, watched by a spinning dispatcher
  std::atomic<uint32_t> recentGapUs;   // from running dry to the next post, last time
  vexaEventRecord* lastEvent;          // with a reference, dispatch lock
};

struct GroupRecord {
  vexaObjectHeader header;
  vexaDpa* members;  // GroupMember*, highest priority first
  vexaCondition condition;
  int32_t waiters;
};

struct GroupMember {
  vexaQueue queue;
  uint32_t priority;
};

// A live queue with a reference, or none.
QueueRecord* lookup(vexaQueue id);
// The same without waiting for the queue's own lock, for the dispatch and
// the producers, which check the removed mark again under their locks.
QueueRecord* lookupUnlocked(vexaQueue id);
GroupRecord* lookupGroup(vexaQueueGroup id);
inline void release(QueueRecord* queue) { _vexaObjectId_ReleaseEx(queue, 0); }
inline void release(GroupRecord* group) { _vexaObjectId_ReleaseEx(group, 0); }

// Entries queued: pending (read under the queue's own lock) and dispatch.
inline uint32_t countOf(const QueueRecord* queue) {
  return queue->pending->count + queue->dispatchSize.load();
}

// Keeps dispatchSize in step after the dispatch entries changed (dispatch
// lock held).
inline void noteDispatchSize(QueueRecord* queue) {
  queue->dispatchSize.store(queue->dispatchEntries->count);
}

// Moves the pending entries behind the dispatch entries, in order (both
// locks held).
void movePendingToDispatch(QueueRecord* queue);

// Records that the queue belongs to / left a group; 19 when it cannot.
vexaStatus joinGroup(QueueRecord* queue, vexaQueueGroup group);
void leaveGroup(QueueRecord* queue, vexaQueueGroup group);
// Takes the queue out of the group and the group out of the queue's list;
// 63 for no group, 62 when the queue was not in it.
vexaStatus removeFromGroup(vexaQueueGroup group, vexaQueue queue);
// Gives the queue its priority and re-sorts it in every group that holds
// it: all of it, or, with 19 when memory fails, none of it; 9 for no queue.
vexaStatus regroup(vexaQueue queue, uint32_t priority);
// Wakes the waiters of each group once.
void signalGroups(const vexaQueueGroup* groups, uint32_t count);

}  // namespace vexa::queue
