/* vexa/thread.h: Threads, locks, conditions, run-once, thread-local slots and the random source. Included by vexa_internal.h. */
#ifndef VEXA_THREAD_H
#define VEXA_THREAD_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of an object's flags word: allocated by a checked create. Bit 1: the
 * object lives in a separate allocation whose pointer is the second word. */
#define VEXA_OBJECT_ALLOCATED 1u
#define VEXA_OBJECT_INDIRECT 2u

/* A recursive lock. 48 bytes in place. */
typedef struct vexaMutex {
  uintptr_t flags;
  union {
    unsigned char bytes[40];
    uint64_t align;
  } os;
} vexaMutex;

/* A condition over an auto-reset event: a signal given while nobody waits is
 * kept for the next wait. Callers re-check their predicate after each wait.
 * 24 bytes in place. */
typedef struct vexaCondition {
  uintptr_t flags;
  uint32_t event[2]; /* event state and sleeper count */
  int32_t waiters;
  int32_t broadcast;
} vexaCondition;

/* A thread: handle and OS thread id. 24 bytes in place. */
typedef struct vexaThread {
  uintptr_t flags;
  uint64_t handle;
  uint32_t id;
} vexaThread;

/* A thread-local slot. 8 bytes in place. */
typedef struct vexaThreadLocal {
  int32_t flags;
  int32_t index;
} vexaThreadLocal;

#define VEXA_MUTEX_INPLACE_SIZE 48
#define VEXA_CONDITION_INPLACE_SIZE 24
#define VEXA_THREAD_INPLACE_SIZE 24
#define VEXA_THREADLOCAL_INPLACE_SIZE 8

/* Run-once counter: initialise to VEXA_ONCE_INIT. */
typedef int32_t vexaOnce;
#define VEXA_ONCE_INIT 1
#define VEXA_ONCE_DONE ((int32_t)0xFFFF0000)

typedef void* (*vexaThreadFunction)(void* argument);
/* Runs function(argument) in the new thread; installed process-wide. */
typedef void* (*vexaThreadHook)(vexaThreadFunction function, void* argument);
typedef void (*vexaOnceFunction)(void);
typedef void (*vexaThreadLocalDestructor)(void* value);

VEXA_API vexaStatus __vexaMutex_Create(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Destroy(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Lock(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Unlock(vexaMutex* mutex);

VEXA_API vexaStatus __vexaCondition_Create(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Destroy(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Signal(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Broadcast(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex);
VEXA_API vexaStatus __vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                              double seconds);

VEXA_API vexaStatus __vexaThread_Create(vexaThread* thread, vexaThreadFunction function,
                                        void* argument);
VEXA_API vexaStatus __vexaThread_Destroy(vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Detach(vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Join(vexaThread* thread);
VEXA_API int __vexaThread_IsCurrentThread(vexaThread* thread);
VEXA_API uint32_t __vexaThread_GetId(const vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Once(vexaOnce* counter, vexaOnceFunction init);

VEXA_API vexaStatus __vexaThreadLocal_Create(vexaThreadLocal* local);
VEXA_API vexaStatus __vexaThreadLocal_CreateEx(vexaThreadLocal* local,
                                               vexaThreadLocalDestructor destructor);
VEXA_API vexaStatus __vexaThreadLocal_Destroy(vexaThreadLocal* local);
VEXA_API vexaStatus __vexaThreadLocal_Get(vexaThreadLocal* local, void** value);
VEXA_API vexaStatus __vexaThreadLocal_Set(vexaThreadLocal* local, void* value);

VEXA_API vexaStatus _vexaThread_CreateKey(int32_t* index);
VEXA_API vexaStatus _vexaThread_DestroyKey(int32_t index);
VEXA_API vexaStatus _vexaThread_Get(int32_t index, void** value);
VEXA_API vexaStatus _vexaThread_Set(int32_t index, void* value);
VEXA_API uint32_t _vexaThread_Current(void);

VEXA_API vexaStatus _vexaMutex_Create(vexaMutex** mutex);
VEXA_API vexaStatus _vexaMutex_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaMutex_Destroy(vexaMutex* mutex);
VEXA_API vexaStatus _vexaMutex_Lock(vexaMutex* mutex);
VEXA_API vexaStatus _vexaMutex_Unlock(vexaMutex* mutex);

VEXA_API vexaStatus _vexaCondition_Create(vexaCondition** condition);
VEXA_API vexaStatus _vexaCondition_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaCondition_Destroy(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Signal(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Broadcast(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex);
VEXA_API vexaStatus _vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                             double seconds);

VEXA_API vexaStatus _vexaThread_Create(vexaThread** thread, vexaThreadFunction function,
                                       void* argument);
VEXA_API vexaStatus _vexaThread_CreateInBuffer(void* buffer, size_t length,
                                               vexaThreadFunction function, void* argument);
VEXA_API vexaStatus _vexaThread_Destroy(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Join(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Detach(vexaThread* thread);
VEXA_API int _vexaThread_IsCurrentThread(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Once(vexaOnce* counter, vexaOnceFunction init);
VEXA_API void _vexaThread_SetGlobalHook(vexaThreadHook hook);

VEXA_API vexaStatus _vexaThreadLocal_Create(vexaThreadLocal** local);
VEXA_API vexaStatus _vexaThreadLocal_CreateEx(vexaThreadLocal** local,
                                              vexaThreadLocalDestructor destructor);
VEXA_API vexaStatus _vexaThreadLocal_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaThreadLocal_Clear(vexaThreadLocal* local);
VEXA_API vexaStatus _vexaThreadLocal_Destroy(vexaThreadLocal* local);
VEXA_API vexaStatus _vexaThreadLocal_Get(vexaThreadLocal* local, void** value);
VEXA_API vexaStatus _vexaThreadLocal_Set(vexaThreadLocal* local, void* value);

/* The next pseudo-random number, 0 to 32767; 0 when the source could not be
 * set up. */
VEXA_API int _vexa_Rand(void);
VEXA_API void _vexa_SeedRandom(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_THREAD_H */
