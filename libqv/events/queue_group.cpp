// vexaQueueGroup: queues that one dispatcher serves together, highest
// priority first and round robin among queues of equal priority. A queue
// records the groups that hold it so that its posts wake them.
//
// Lock order: a group's lock before a member queue's lock.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library_internal.h"
#include "queue_record.h"
#include "util/alloc_guard.h"

namespace vexa::queue {
namespace {

// Keeps each group's members as pairs of queue id and priority, sorted from the highest priority
// to the lowest, while each queue lists the ids of the groups it joined. Adding and removing
// change both sides. The sides refer to each other by id, so a group or queue that is gone just
// fails its lookup and is passed over. A new priority is stored in the queue first and then
// carried into each group, whose members are put in order again. Posts reach a group's waiters
// through signalGroups.
int byPriority(const void* a, const void* b) {
  uint32_t pa = static_cast<const GroupMember*>(a)->priority;
  uint32_t pb = static_cast<const GroupMember*>(b)->priority;
  return pa > pb ? -1 : pa < pb ? 1 : 0;
}

void destroyGroup(void* object) {
  auto* group = static_cast<GroupRecord*>(object);
  // The array is null when vexaQueueGroup_Create could not allocate it. Otherwise the group owns
  // each member record and frees it before the array.
  if (group->members != nullptr) {
    for (int32_t i = 0; i < group->members->count; ++i) std::free(group->members->items[i]);
    _vexaDpa_Destroy(group->members);
  }
  __vexaCondition_Destroy(&group->condition);
  std::free(group);
}

int32_t indexOf(const GroupRecord* group, vexaQueue queue) {
  for (int32_t i = 0; i < group->members->count; ++i)
    if (static_cast<GroupMember*>(group->members->items[i])->queue == queue) return i;
  return -1;
}

bool insertMember(GroupRecord* group, vexaQueue queue, uint32_t priority) {
  auto* member = static_cast<GroupMember*>(std::malloc(sizeof(GroupMember)));
  if (member == nullptr) return false;
  *member = GroupMember{queue, priority};
  // The array takes over the record only when the insert succeeds, so a failed one is freed here.
  if (_vexaDpa_AddOrdered(group->members, member, byPriority)) return true;
  std::free(member);
  return false;
}

GroupMember* memberAt(GroupRecord* group, int32_t index) {
  return static_cast<GroupMember*>(group->members->items[index]);
}

// Moves the member at `at`, whose priority changed, to where an insert
// would put it: behind every member of the same or a higher priority. The
// array is rearranged in place; nothing is allocated.
void reposition(GroupRecord* group, int32_t at) {
  void** items = group->members->items;
  const int32_t last = group->members->count - 1;
  void* moved = items[at];
  const uint32_t priority = static_cast<GroupMember*>(moved)->priority;
  std::memmove(items + at, items + at + 1, static_cast<size_t>(last - at) * sizeof(void*));
  // Only the first `last` slots are searched, since closing the gap leaves the final slot stale.
  // If the first of 5 3 3 1 drops to 3, the others close up to 3 3 1, the search stops at index 2,
  // and the member lands behind its equals: 3 3 3 1.
  int32_t to = 0;
  while (to < last && memberAt(group, to)->priority >= priority) ++to;
  std::memmove(items + to + 1, items + to, static_cast<size_t>(last - to) * sizeof(void*));
  items[to] = moved;
}

void removeMember(GroupRecord* group, int32_t index) {
  std::free(group->members->items[index]);
  // The ordered removal keeps the remaining members sorted by priority.
  _vexaDpa_RemoveIndexOrdered(group->members, index);
}

}  // namespace

GroupRecord* lookupGroup(vexaQueueGroup id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE_GROUP, &object, 0, 0) != VEXA_SUCCESS)
    return nullptr;
  return static_cast<GroupRecord*>(object);
}

vexaStatus regroup(vexaQueue queue, uint32_t priority) {
  QueueRecord* record = lookup(queue);
  if (record == nullptr) return VEXA_INVALID_QUEUE;
  _vexaObjectId_Lock(record);
  // The groups are listed before anything changes: the re-sorting that
  // follows allocates nothing.
  std::vector<vexaQueueGroup> groups;
  vexaStatus status = guardAllocation([&] {
    if (record->groups != nullptr)
      for (int32_t i = 0; i < record->groups->count; ++i)
        groups.push_back(
            static_cast<vexaQueueGroup>(reinterpret_cast<uintptr_t>(record->groups->items[i])));
  });
  // Stored only when the list was copied, so a failure changes nothing. List and priority belong
  // to one hold of the queue's lock: a group joined before it is in the list, and one joined later
  // reads the new priority.
  if (status == VEXA_SUCCESS) record->priority = priority;
  _vexaObjectId_Unlock(record);
  release(record);
  if (status != VEXA_SUCCESS) return status;
  for (vexaQueueGroup id : groups) {
    GroupRecord* group = lookupGroup(id);
    if (group == nullptr) continue;
    _vexaObjectId_Lock(group);
    int32_t at = indexOf(group, queue);
    // The queue may have left the group since the list was copied, and then there is nothing to
    // sort.
    if (at >= 0) {
      memberAt(group, at)->priority = priority;
      reposition(group, at);
    }
    _vexaObjectId_Unlock(group);
    release(group);
  }
  return VEXA_SUCCESS;
}

// Must be called without a queue's lock, because looking up a group takes the group's own lock,
// which comes first in the lock order. One waiter is woken per group, and ids of destroyed groups
// are skipped.
void signalGroups(const vexaQueueGroup* groups, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    GroupRecord* group = lookupGroup(groups[i]);
    if (group == nullptr) continue;
    __vexaCondition_Signal(&group->condition);
    release(group);
  }
}

}  // namespace vexa::queue

using namespace vexa::queue;

extern "C" {

vexaStatus vexaQueueGroup_Create(vexaQueueGroup* out) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  auto* group = static_cast<GroupRecord*>(std::calloc(1, sizeof(GroupRecord)));
  if (group == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (_vexaObjectId_CreateInBuffer(group, sizeof *group, VEXA_OBJECT_QUEUE_GROUP, destroyGroup) !=
      VEXA_SUCCESS) {
    std::free(group);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Made before the steps below that can fail, since releasing the group runs destroyGroup, which
  // destroys the condition.
  __vexaCondition_Create(&group->condition);
  group->members = _vexaDpa_Create(4);
  if (group->members == nullptr || _vexaObjectId_Set(group, out) != VEXA_SUCCESS) {
    _vexaObjectId_ReleaseEx(group, 0);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  VEXA_TRACE(VEXA_TRACE_QGROUP, "vexaQueueGroup_Create(%u)", *out);
  return VEXA_SUCCESS;
}

vexaStatus vexaQueueGroup_Destroy(vexaQueueGroup id) {
  VEXA_TRACE(VEXA_TRACE_QGROUP, "vexaQueueGroup_Destroy(%u)", id);
  void* object = nullptr;
  // The group comes back removed and locked, and the release at the end gives up the lock too. Its
  // queues still list the id, but their posts no longer find the group and pass over it.
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_QUEUE_GROUP, &object, 1, 1) != VEXA_SUCCESS)
    return VEXA_INVALID_QUEUE_GROUP;
  auto* group = static_cast<GroupRecord*>(object);
  while (group->members->count > 0) removeMember(group, group->members->count - 1);
  __vexaCondition_Broadcast(&group->condition);
  _vexaObjectId_ReleaseEx(group, 1);
  return VEXA_SUCCESS;
}

vexaStatus vexaQueueGroup_Add(vexaQueueGroup groupId, vexaQueue queueId) {
  VEXA_TRACE(VEXA_TRACE_QGROUP, "vexaQueueGroup_Add(%u, %u)", groupId, queueId);
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  QueueRecord* queue = lookup(queueId);
  if (queue == nullptr) return VEXA_INVALID_QUEUE;
  GroupRecord* group = lookupGroup(groupId);
  if (group == nullptr) {
    release(queue);
    return VEXA_INVALID_QUEUE_GROUP;
  }
  _vexaObjectId_Lock(group);
  vexaStatus status = VEXA_SUCCESS;
  // A queue that is already a member is left as it is, and the call succeeds.
  if (indexOf(group, queueId) < 0) {
    _vexaObjectId_Lock(queue);
    status = joinGroup(queue, groupId);
    uint32_t priority = queue->priority;
    // The queue stays locked over both steps, and a failed insert takes the group's id out of the
    // queue again, so neither side keeps a half-made membership.
    if (status == VEXA_SUCCESS && !insertMember(group, queueId, priority)) {
      leaveGroup(queue, groupId);
      status = VEXA_MEMORY_ALLOCATION_FAILED;
    }
    _vexaObjectId_Unlock(queue);
  }
  // The queue may already hold entries that were posted before it joined, so a waiter is woken to
  // look at it.
  if (status == VEXA_SUCCESS) __vexaCondition_Signal(&group->condition);
  _vexaObjectId_Unlock(group);
  release(group);
  release(queue);
  return status;
}

vexaStatus vexaQueueGroup_Remove(vexaQueueGroup groupId, vexaQueue queueId) {
  VEXA_TRACE(VEXA_TRACE_QGROUP, "vexaQueueGroup_Remove(%u, %u)", groupId, queueId);
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  return removeFromGroup(groupId, queueId);
}

}  // extern "C"

// Works on the group first and on the queue afterwards, never holding both locks.
// vexaQueueGroup_Remove uses it, and so does vexaQueue_DestroyEx, where the queue can no longer be
// looked up and only the group's side is left to change.
vexaStatus vexa::queue::removeFromGroup(vexaQueueGroup groupId, vexaQueue queueId) {
  GroupRecord* group = lookupGroup(groupId);
  if (group == nullptr) return VEXA_INVALID_QUEUE_GROUP;
  _vexaObjectId_Lock(group);
  int32_t at = indexOf(group, queueId);
  if (at >= 0) removeMember(group, at);
  _vexaObjectId_Unlock(group);
  release(group);
  if (QueueRecord* queue = lookup(queueId)) {
    _vexaObjectId_Lock(queue);
    leaveGroup(queue, groupId);
    _vexaObjectId_Unlock(queue);
    release(queue);
  }
  return at >= 0 ? VEXA_SUCCESS : VEXA_INVALID_QUEUE;
}

