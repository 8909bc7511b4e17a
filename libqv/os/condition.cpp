// vexaCondition: a condition variable from an auto-reset event, a waiter
// count and a broadcast flag. Signal wakes one waiter (or is kept for the
// next wait); broadcast wakes the counted waiters one after another, each
// passing the wake-up on, the last clearing the flag. The waiter count and
// the flag are touched outside the mutex, so only atomically.
#include <atomic>

#include "os/auto_reset_event.h"
#include "os/checked_object.h"

static_assert(sizeof(vexaCondition) == VEXA_CONDITION_INPLACE_SIZE);

namespace {

using Counter = std::atomic_ref<int32_t>;

int64_t millisecondsOf(double seconds) {
  if (seconds < 0) return -1;
  double ms = seconds * 1000.0;
  return ms >= 9.2e15 ? int64_t{9200000000000000} : static_cast<int64_t>(ms);
}

vexaStatus waitOn(vexaCondition* condition, vexaMutex* mutex, int64_t milliseconds) {
  Counter(condition->waiters).fetch_add(1);
  __vexaMutex_Unlock(mutex);
  bool woken = vexa::os::autoResetEventWait(condition->event, milliseconds);
  // This waiter stops counting as soon as its wait ends, so that the last
  // one of a broadcast chain always sees itself as the last and clears the
  // flag, even while the others are still on their way back to the mutex.
  int32_t stillWaiting = Counter(condition->waiters).fetch_sub(1) - 1;
  if (Counter(condition->broadcast).load() != 0) {
    if (stillWaiting > 0)
      vexa::os::autoResetEventSet(condition->event);
    else
      Counter(condition->broadcast).exchange(0);
  }
  __vexaMutex_Lock(mutex);
  return woken ? VEXA_SUCCESS : VEXA_TIMEOUT;
}

}  // namespace

extern "C" {

vexaStatus __vexaCondition_Create(vexaCondition* condition) {
  condition->event[0] = 0;
  condition->event[1] = 0;
  condition->waiters = 0;
  condition->broadcast = 0;
  return VEXA_SUCCESS;
}

vexaStatus __vexaCondition_Destroy(vexaCondition*) { return VEXA_SUCCESS; }

vexaStatus __vexaCondition_Signal(vexaCondition* condition) {
  vexa::os::autoResetEventSet(condition->event);
  return VEXA_SUCCESS;
}

vexaStatus __vexaCondition_Broadcast(vexaCondition* condition) {
  Counter(condition->broadcast).exchange(1);
  vexa::os::autoResetEventSet(condition->event);
  return VEXA_SUCCESS;
}

vexaStatus __vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex) {
  waitOn(condition, mutex, -1);
  return VEXA_SUCCESS;
}

vexaStatus __vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                     double seconds) {
  return waitOn(condition, mutex, millisecondsOf(seconds));
}

vexaStatus _vexaCondition_Create(vexaCondition** condition) {
  return vexa::os::createAllocated(condition, __vexaCondition_Create);
}

vexaStatus _vexaCondition_CreateInBuffer(void* buffer, size_t length) {
  return vexa::os::createInBuffer<vexaCondition>(buffer, length, VEXA_CONDITION_INPLACE_SIZE,
                                                 __vexaCondition_Create, _vexaCondition_Create);
}

vexaStatus _vexaCondition_Destroy(vexaCondition* condition) {
  return vexa::os::destroyChecked(condition, __vexaCondition_Destroy);
}

vexaStatus _vexaCondition_Signal(vexaCondition* condition) {
  if (condition == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaCondition_Signal(vexa::os::resolveIndirect(condition));
}

vexaStatus _vexaCondition_Broadcast(vexaCondition* condition) {
  if (condition == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaCondition_Broadcast(vexa::os::resolveIndirect(condition));
}

vexaStatus _vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex) {
  if (condition == nullptr || mutex == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaCondition_Wait(vexa::os::resolveIndirect(condition),
                              vexa::os::resolveIndirect(mutex));
}

vexaStatus _vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                    double seconds) {
  if (condition == nullptr || mutex == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaCondition_TimedWait(vexa::os::resolveIndirect(condition),
                                   vexa::os::resolveIndirect(mutex), seconds);
}

}  // extern "C"
