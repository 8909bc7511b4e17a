/* vexa/event.h: the event and queue operations that the transports, the
 * event manager and the libraries built on this one use beyond the public
 * API. Included by vexa_internal.h. */
#ifndef VEXA_EVENT_H
#define VEXA_EVENT_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaEventRecord vexaEventRecord;

/* Listener sub-kinds. */
#define VEXA_LISTENER_PLAIN 0
#define VEXA_LISTENER_VECTOR 1
#define VEXA_LISTENER_POLLED 2

/* An event record with its object header (not yet registered), or none. */
VEXA_API vexaEventRecord* _vexaEvent_CreateEx(vexaEventType kind, vexaQueue queue, void* callback,
                                              const void* closure, int32_t subKind,
                                              const void* group);
VEXA_API vexaEventRecord* _vexaEvent_Create(vexaEventType kind, vexaQueue queue,
                                            vexaEventCallback callback, const void* closure);
VEXA_API vexaEventRecord* _vexaEvent_VectorCreate(vexaEventType kind, vexaQueue queue,
                                                  vexaEventVectorCallback callback,
                                                  const void* closure, const void* group);
VEXA_API vexaEventRecord* _vexaEvent_PollCreate(vexaQueue queue);
VEXA_API int _vexaEvent_IsVectorListener(const vexaEventRecord* event);
/* Posts one occurrence of the event on its queue. */
VEXA_API vexaStatus _vexaEvent_Post(vexaEventRecord* event);

/* Queues of the library and of transports. */
VEXA_API vexaStatus _vexaQueue_CreateWithId(vexaQueue* queue, vexaObjectId id, const char* name);
VEXA_API vexaStatus _vexaQueue_CreateWithIdEx(vexaQueue* queue, vexaObjectId id, const char* name,
                                              int synchronous);
/* A batch of received messages for listeners of the queue. */
typedef struct vexaListenerMessage {
  vexaEvent listener;
  vexaMsg message;
} vexaListenerMessage;
VEXA_API void _vexaQueue_AddMessages(vexaQueue queue, vexaListenerMessage* pairs, uint32_t count);
/* Wakes the waiters of a queue or, failing that, of a group. */
VEXA_API vexaStatus _vexaDispatchable_Signal(vexaDispatchable dispatchable);
/* Makes the calling thread stoppable like a dispatcher: a wait on a queue
 * or group ends when *marker equals its id. */
VEXA_API vexaStatus _vexaDispatchable_SetThreadKey(const uint32_t* marker);

/* Synchronous queues read by polling, for polled listeners. */
VEXA_API vexaStatus _vexaPollQueue_Create(vexaQueue* queue);
VEXA_API vexaStatus _vexaPollQueue_Destroy(vexaQueue queue);
VEXA_API vexaStatus _vexaPollQueue_GetCount(vexaQueue queue, uint32_t* count);
VEXA_API vexaStatus _vexaPollQueue_GetOneMessage(vexaQueue queue, vexaMsg* message,
                                                 double timeout);
VEXA_API vexaStatus _vexaPollQueue_GetNMessages(vexaQueue queue, vexaMsg* messages,
                                                uint32_t capacity, uint32_t* count,
                                                double timeout);
VEXA_API vexaStatus _vexaPollEvent_CreateListener(vexaEvent* event, vexaQueue queue,
                                                  vexaTransport transport, const char* subject);
VEXA_API vexaStatus _vexaPollEvent_Destroy(vexaEvent event);
VEXA_API vexaStatus _vexaPollEvent_GetListenerSubject(vexaEvent event, const char** subject);
VEXA_API vexaStatus _vexaPollEvent_GetQueue(vexaEvent event, vexaQueue* queue);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_EVENT_H */
