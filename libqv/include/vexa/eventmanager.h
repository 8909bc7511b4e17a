/* vexa/eventmanager.h: the library's own threads that turn socket readiness
 * and time into queue entries. Included by vexa_internal.h.
 *
 * IO loop: every IO thread keeps a select state (vexaSelectSet) of the IO
 * events it watches and waits for their sockets once per pass: prepare
 * (under the event manager's lock), wait (without it), process (under it
 * again), which posts the ready events. Other threads add and remove
 * events at any time between, and wake a waiting thread through its
 * notifier (vexaNotifier): a connected local socket pair whose read end is
 * itself watched as an IO event, so that one byte written to the other end
 * ends the wait. The select state's record is allocated by its owner (the
 * event manager) and initialised here.
 *
 * Event manager: one timer thread that fires timer events from a list
 * ordered by due time, and up to 128 IO threads. Each dispatches a queue of
 * its own: the timer queue (2) and the IO queues (5 and up, "VEXA IO Queue
 * n"). Library open and close open and close it; the daemon starts its IO
 * threads itself. Operations that need it answer 4 while it is stopped. */
#ifndef VEXA_EVENTMANAGER_H
#define VEXA_EVENTMANAGER_H

#include "../vexa.h"
#include "event.h"
#include "socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaSelectSet vexaSelectSet;
typedef struct vexaNotifier vexaNotifier;
typedef void (*vexaNotifierCallback)(void* closure);

/* IO loop. Init: 0, 19 when memory fails, else the notifier's status. */
VEXA_API vexaStatus _vexaSelectSet_Init(vexaSelectSet* set, vexaQueue queue);
/* Releases every watched event and frees the sets and the notifier. */
VEXA_API void _vexaSelectSet_Free(vexaSelectSet* set);
/* 0, 65 (already watched), 66 (condition not 1, 2 or 4), 67 (socket
 * limit), 19; the wake flag is set when the thread waits and must be woken
 * by the caller once it has released the event manager's lock. */
VEXA_API vexaStatus _vexaSelectSet_Add(vexaSelectSet* set, vexaEventRecord* event, int* wake);
/* 0, 60 (not watched), 66. Returns once the socket is no longer watched. */
VEXA_API vexaStatus _vexaSelectSet_Remove(vexaSelectSet* set, vexaEventRecord* event);
VEXA_API void _vexaSelectSet_Prepare(vexaSelectSet* set, vexaQueue queue);
/* The wait's result: the number of ready sockets, or -1. */
VEXA_API int32_t _vexaSelectSet_Wait(vexaSelectSet* set);
VEXA_API void _vexaSelectSet_Process(vexaSelectSet* set);
/* Signals the notifier. */
VEXA_API void _vexaSelectSet_Wake(vexaSelectSet* set);

/* Notifiers. Create: 19 when memory fails, or the status of the setup (the
 * notifier is then destroyed). Setup makes what is missing: the pair (67
 * when it cannot be made) and the read event on the queue. A signal takes
 * no lock and may be called from any thread. */
VEXA_API vexaStatus _vexaNotifier_Create(vexaNotifier** notifier, vexaQueue queue,
                                         vexaNotifierCallback wake, vexaNotifierCallback recreate,
                                         void* closure);
VEXA_API vexaStatus _vexaNotifier_Setup(vexaNotifier* notifier, vexaQueue queue);
VEXA_API void _vexaNotifier_Signal(vexaNotifier* notifier);
/* Marks the notifier dead; it is freed once its read event is gone. */
VEXA_API void _vexaNotifier_Destroy(vexaNotifier* notifier);
/* 1 while the notifier has its read event (its pair is whole). */
VEXA_API int32_t _vexaNotifier_HasReadEvent(vexaNotifier* notifier);
/* A callback run with the closure once the notifier is freed (after its
 * read event is gone), for owners whose closure must outlive every wake. */
VEXA_API void _vexaNotifier_SetRelease(vexaNotifier* notifier, vexaNotifierCallback release);
/* The write end of a notifier's pair (for tests that break the pair). */
VEXA_API vexaSocketHandle _vexaNotifier_WriteEnd(vexaNotifier* notifier);
/* A connected pair of local stream sockets; 0 or 67. */
VEXA_API vexaStatus _vexaSocketPair_Create(vexaSocketHandle* readEnd, vexaSocketHandle* writeEnd);

/* Event manager. Open: the timer list, the timer queue and the timer
 * thread; on any failure everything is closed again and the failure
 * returned. Close stops and joins every thread; always 0. */
VEXA_API vexaStatus _vexaEventManager_Open(void);
VEXA_API vexaStatus _vexaEventManager_Close(void);
/* Starts IO threads 0 to n - 1 that are not running yet: n is the count,
 * or *inOutCount when the count is 0 (a non-zero count is written there);
 * 3 for n below 1 or above 128. The per-thread values are not used. */
VEXA_API vexaStatus _vexaEventManager_StartIOThreads(void* perThreadValues, int32_t count,
                                                     int32_t* inOutCount);
/* Wakes every IO thread, destroys the IO queues, joins and frees the
 * threads. */
VEXA_API void _vexaEventManager_StopIOThreads(void);
/* Wakes every IO thread now waiting for readiness. */
VEXA_API void _vexaEventManager_WakeIOThreads(void);
/* Inserts the timer at its due time (the list takes a reference), waking
 * the timer thread when it became the earliest; 4 when not running, 19
 * when the insertion fails. */
VEXA_API vexaStatus _vexaEventManager_AddTimer(vexaEventRecord* timer);
/* A function each IO thread calls once per loop cycle with a value it
 * carries from cycle to cycle (starting at 0). */
VEXA_API void _vexaEventManager_SetIOHook(uint64_t (*hook)(uint64_t value));

#ifdef __cplusplus
}
#endif

#endif /* VEXA_EVENTMANAGER_H */
