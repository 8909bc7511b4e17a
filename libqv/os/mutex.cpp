// vexaMutex: a recursive lock (the owner may lock again) over a pthread
// mutex, in both tiers. Lock and unlock never report errors.
#include <pthread.h>

#include "os/checked_object.h"

// Builds the mutex inside the bytes of the vexaMutex itself, so the lock needs no allocation of
// its own. The double-underscore functions work directly on those bytes and expect a valid
// pointer. The single-underscore ones go through the shared checked-object helpers or a null test
// first, then end in the same functions. A mutex must be created before it is locked, and unlocked
// by its owner once for each lock.
static_assert(sizeof(vexaMutex) == VEXA_MUTEX_INPLACE_SIZE);
// The pthread mutex is built in this storage, so a larger one would overwrite whatever follows it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(vexaMutex::os));

namespace {

pthread_mutex_t* osMutex(vexaMutex* mutex) {
  return reinterpret_cast<pthread_mutex_t*>(mutex->os.bytes);
}

}  // namespace

extern "C" {

vexaStatus __vexaMutex_Create(vexaMutex* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Without this type, a thread that locks again while holding the mutex could block on itself.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int error = pthread_mutex_init(osMutex(mutex), &attributes);
  pthread_mutexattr_destroy(&attributes);
  // Every initialization error is reported as exhausted memory, whatever its cause.
  return error == 0 ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

vexaStatus __vexaMutex_Destroy(vexaMutex* mutex) {
  // The result is dropped, so the caller must make sure that no thread still holds or waits for
  // the mutex.
  pthread_mutex_destroy(osMutex(mutex));
  return VEXA_SUCCESS;
}

vexaStatus __vexaMutex_Lock(vexaMutex* mutex) {
  pthread_mutex_lock(osMutex(mutex));
  return VEXA_SUCCESS;
}

vexaStatus __vexaMutex_Unlock(vexaMutex* mutex) {
  pthread_mutex_unlock(osMutex(mutex));
  return VEXA_SUCCESS;
}

vexaStatus _vexaMutex_Create(vexaMutex** mutex) {
  return vexa::os::createAllocated(mutex, __vexaMutex_Create);
}

vexaStatus _vexaMutex_CreateInBuffer(void* buffer, size_t length) {
  return vexa::os::createInBuffer<vexaMutex>(buffer, length, VEXA_MUTEX_INPLACE_SIZE,
                                             __vexaMutex_Create, _vexaMutex_Create);
}

vexaStatus _vexaMutex_Destroy(vexaMutex* mutex) {
  return vexa::os::destroyChecked(mutex, __vexaMutex_Destroy);
}

vexaStatus _vexaMutex_Lock(vexaMutex* mutex) {
  // The null test has to come first, because the inner function uses the pointer without checking
  // it.
  if (mutex == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaMutex_Lock(vexa::os::resolveIndirect(mutex));
}

vexaStatus _vexaMutex_Unlock(vexaMutex* mutex) {
  if (mutex == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaMutex_Unlock(vexa::os::resolveIndirect(mutex));
}

}  // extern "C"
