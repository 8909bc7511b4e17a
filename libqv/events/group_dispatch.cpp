// Dispatch of a queue group: one batch from the first non-empty queue in
// priority order. Queues of equal priority take turns: the queue served
// moves behind the run of equal-priority queues that follow it.
#include <cstdlib>

#include "dispatch.h"
#include "library_internal.h"
#include "queue_record.h"

namespace vexa::queue {
namespace {

uint32_t countNow(QueueRecord* queue) {
  _vexaObjectId_Lock(queue);
  uint32_t count = countOf(queue);
  _vexaObjectId_Unlock(queue);
  return count;
}

GroupMember* memberAt(GroupRecord* group, int32_t i) {
  return static_cast<GroupMember*>(group->members->items[i]);
}

// The index of the first member with entries, dropping members whose
// queue is gone; -1 when every queue is empty. Group lock held.
int32_t firstBusy(GroupRecord* group) {
  for (int32_t i = 0; i < group->members->count;) {
    QueueRecord* queue = lookup(memberAt(group, i)->queue);
    if (queue == nullptr) {
      std::free(group->members->items[i]);
      _vexaDpa_RemoveIndexOrdered(group->members, i);
      continue;
    }
    uint32_t count = countNow(queue);
    release(queue);
    if (count > 0) return i;
    ++i;
  }
  return -1;
}

// Moves member i behind the equal-priority members that directly follow it.
void rotate(GroupRecord* group, int32_t i) {
  void** items = group->members->items;
  uint32_t priority = memberAt(group, i)->priority;
  void* served = items[i];
  int32_t j = i;
  while (j + 1 < group->members->count && memberAt(group, j + 1)->priority == priority) {
    if (_vexaObjectId_Verify(memberAt(group, j + 1)->queue, VEXA_OBJECT_QUEUE) != VEXA_SUCCESS)
      break;
    items[j] = items[j + 1];
    ++j;
  }
  items[j] = served;
}

bool stopRequested(vexaObjectId id) {
  const uint32_t* marker = library::stopMarker();
  return marker != nullptr && std::atomic_ref<const uint32_t>(*marker).load() == id;
}

}  // namespace
}  // namespace vexa::queue

using namespace vexa::queue;

extern "C" vexaStatus vexaQueueGroup_TimedDispatch(vexaQueueGroup id, double timeout) {
  VEXA_TRACE(VEXA_TRACE_DISP, "vexaQueueGroup_TimedDispatch(%u, %f)", id, timeout);
  GroupRecord* group = lookupGroup(id);
  if (group == nullptr) return VEXA_INVALID_QUEUE_GROUP;
  RemainingTime remaining(timeout);
  _vexaObjectId_Lock(group);
  int32_t busy;
  while ((busy = firstBusy(group)) < 0) {
    auto leave = [&](vexaStatus status) {
      _vexaObjectId_Unlock(group);
      release(group);
      return status;
    };
    if (stopRequested(id)) return leave(VEXA_SUCCESS);
    if (timeout == 0) return leave(VEXA_TIMEOUT);
    std::atomic_ref<int32_t>(group->waiters).fetch_add(1);
    vexaStatus waited = _vexaObjectId_TimedWait(group, &group->condition, remaining.next());
    std::atomic_ref<int32_t>(group->waiters).fetch_sub(1);
    if (!vexa::library::isOpen()) return leave(VEXA_NOT_INITIALIZED);
    if (_vexaObjectId_IsInvalid(group)) return leave(VEXA_INVALID_QUEUE_GROUP);
    if (waited == VEXA_TIMEOUT) return leave(VEXA_TIMEOUT);
    remaining.wokeWithNothing();
  }
  vexaQueue queue = memberAt(group, busy)->queue;
  rotate(group, busy);
  _vexaObjectId_Unlock(group);
  timedDispatch(queue, 0, 1);
  release(group);
  return VEXA_SUCCESS;
}
