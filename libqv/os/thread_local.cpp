// vexaThreadLocal and the index-based thread-local operations, over pthread
// keys. A destructor given to the Ex forms is accepted and never called, so
// values behave the same on every platform the library runs on.
#include <pthread.h>

#include <cstdlib>

#include "vexa_internal.h"

// Stores one pointer per thread behind either a plain integer index or a vexaThreadLocal that
// holds such an index. The checked object calls reject null, then go through the double-underscore
// calls to the index functions, which talk to pthread. A key has to be created before it is set or
// read, and is deleted for all threads at once. The object lives on the heap or in a caller's
// buffer, and a flag tells Destroy which.
static_assert(sizeof(vexaThreadLocal) == VEXA_THREADLOCAL_INPLACE_SIZE);
// Keys travel as int32_t and are cast back by keyOf, so the round trip must not lose bits.
static_assert(sizeof(pthread_key_t) <= sizeof(int32_t));

namespace {

pthread_key_t keyOf(int32_t index) { return static_cast<pthread_key_t>(index); }

}  // namespace

extern "C" {

vexaStatus _vexaThread_CreateKey(int32_t* index) {
  if (index == nullptr) return VEXA_INVALID_ARGUMENT;
  pthread_key_t key;
  // Fails when the process has used up its limited number of keys as well as when memory is short;
  // both give the same status.
  if (pthread_key_create(&key, nullptr) != 0) return VEXA_MEMORY_ALLOCATION_FAILED;
  *index = static_cast<int32_t>(key);
  return VEXA_SUCCESS;
}

vexaStatus _vexaThread_DestroyKey(int32_t index) {
  // Deleting a key runs nothing on the pointers still stored under it, so what they point to
  // remains the caller's to free.
  return pthread_key_delete(keyOf(index)) == 0 ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT;
}

// pthread_getspecific has no error result: a thread that has set nothing gets null together with
// VEXA_SUCCESS.
vexaStatus _vexaThread_Get(int32_t index, void** value) {
  if (value == nullptr) return VEXA_INVALID_ARGUMENT;
  *value = pthread_getspecific(keyOf(index));
  return VEXA_SUCCESS;
}

vexaStatus _vexaThread_Set(int32_t index, void* value) {
  return pthread_setspecific(keyOf(index), value) == 0 ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT;
}

vexaStatus __vexaThreadLocal_Create(vexaThreadLocal* local) {
  return _vexaThread_CreateKey(&local->index);
}

vexaStatus __vexaThreadLocal_CreateEx(vexaThreadLocal* local, vexaThreadLocalDestructor) {
  return __vexaThreadLocal_Create(local);
}

vexaStatus __vexaThreadLocal_Destroy(vexaThreadLocal* local) {
  return _vexaThread_DestroyKey(local->index);
}

vexaStatus __vexaThreadLocal_Get(vexaThreadLocal* local, void** value) {
  return _vexaThread_Get(local->index, value);
}

vexaStatus __vexaThreadLocal_Set(vexaThreadLocal* local, void* value) {
  return _vexaThread_Set(local->index, value);
}

vexaStatus _vexaThreadLocal_Create(vexaThreadLocal** local) {
  if (local == nullptr) return VEXA_INVALID_ARGUMENT;
  // Zeroed memory gives the flags a known start before the allocated bit is added.
  auto* object = static_cast<vexaThreadLocal*>(std::calloc(1, sizeof(vexaThreadLocal)));
  if (object == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = __vexaThreadLocal_Create(object);
  // On failure the caller's pointer is left unwritten.
  if (status != VEXA_SUCCESS) {
    std::free(object);
    return status;
  }
  object->flags |= VEXA_OBJECT_ALLOCATED;
  *local = object;
  return VEXA_SUCCESS;
}

vexaStatus _vexaThreadLocal_CreateEx(vexaThreadLocal** local, vexaThreadLocalDestructor) {
  return _vexaThreadLocal_Create(local);
}

// A thread-local has no indirect form: a buffer too small for it is refused.
vexaStatus _vexaThreadLocal_CreateInBuffer(void* buffer, size_t length) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  // Clears the flags, so Destroy will not free a caller's buffer. A short buffer is cleared too:
  // length 7 zeroes 7 bytes and is then refused.
  __builtin_memset(buffer, 0, length);
  if (length < VEXA_THREADLOCAL_INPLACE_SIZE) return VEXA_INVALID_ARGUMENT;
  return __vexaThreadLocal_Create(static_cast<vexaThreadLocal*>(buffer));
}

vexaStatus _vexaThreadLocal_Clear(vexaThreadLocal* local) {
  if (local == nullptr) return VEXA_INVALID_ARGUMENT;
  // Gives up the key only; the object's memory stays, even if it was allocated.
  return __vexaThreadLocal_Destroy(local);
}

vexaStatus _vexaThreadLocal_Destroy(vexaThreadLocal* local) {
  if (local == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = __vexaThreadLocal_Destroy(local);
  // The flag is read after the key is gone but before the object is freed; a failed deletion keeps
  // the object.
  if (status == VEXA_SUCCESS && (local->flags & VEXA_OBJECT_ALLOCATED)) std::free(local);
  return status;
}

vexaStatus _vexaThreadLocal_Get(vexaThreadLocal* local, void** value) {
  if (local == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaThreadLocal_Get(local, value);
}

vexaStatus _vexaThreadLocal_Set(vexaThreadLocal* local, void* value) {
  if (local == nullptr) return VEXA_INVALID_ARGUMENT;
  return __vexaThreadLocal_Set(local, value);
}

}  // extern "C"
