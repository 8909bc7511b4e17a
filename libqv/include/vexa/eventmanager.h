/* vexa/eventmanager.h: the library's own threads that turn socket readiness
 * into queue entries. Included by vexa_internal.h.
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
 */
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

#ifdef __cplusplus
}
#endif

#endif /* VEXA_EVENTMANAGER_H */
