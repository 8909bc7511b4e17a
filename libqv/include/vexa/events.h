/* vexa/events.h: the public API of the library's life cycle, events,
 * queues, queue groups and dispatchers. Included by vexa.h.
 *
 *  - vexa_Open before anything else and vexa_Close at the end; they are
 *    counted, so independent components may each open and close.
 *  - An event binds a callback and closure to a queue: a listener (messages
 *    on a subject of a transport), a timer (a repeating interval) or an IO
 *    event (a socket's readiness). Each occurrence becomes one entry on the
 *    queue; the callback runs in the thread that dispatches it.
 *  - Time-outs are seconds: negative waits without limit, 0 does not wait,
 *    positive waits at most that long; 50 reports a time-out.
 *  - Callbacks may create and destroy events, queues and dispatchers,
 *    their own included.
 */
#ifndef VEXA_EVENTS_H
#define VEXA_EVENTS_H

#ifndef VEXA_H
#error "include vexa.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef vexaObjectId vexaEvent;
typedef vexaObjectId vexaQueue;
typedef vexaObjectId vexaQueueGroup;
typedef vexaObjectId vexaDispatcher;
typedef vexaObjectId vexaDispatchable; /* a queue or a queue group */
typedef vexaObjectId vexaTransport;

/* The library's own objects. */
#define VEXA_DEFAULT_QUEUE 1
#define VEXA_PROCESS_TRANSPORT 10

typedef enum { VEXA_TIMER_EVENT = 1, VEXA_IO_EVENT = 2, VEXA_LISTEN_EVENT = 3 } vexaEventType;
typedef enum { VEXA_IO_READ = 1, VEXA_IO_WRITE = 2, VEXA_IO_EXCEPTION = 4 } vexaIOType;
typedef enum {
  VEXA_DISCARD_NONE = 0,
  VEXA_DISCARD_NEW = 1,
  VEXA_DISCARD_FIRST = 2,
  VEXA_DISCARD_LAST = 3,
  /* Policies above 3 are accepted (they report the limit and discard
     nothing); this bound keeps every such value a value of the type. */
  VEXA_DISCARD_POLICY_BOUND = 0x7fffffff
} vexaQueueLimitPolicy;

typedef void (*vexaEventCallback)(vexaEvent event, vexaMsg message, void* closure);
typedef void (*vexaEventVectorCallback)(vexaMsg messages[], uint32_t count);
typedef void (*vexaEventOnComplete)(vexaEvent event, void* closure);
typedef void (*vexaQueueOnComplete)(vexaQueue queue, void* closure);
typedef void (*vexaQueueHook)(vexaQueue queue, void* closure);

/* Library life cycle. */
VEXA_API vexaStatus vexa_Open(void);
VEXA_API vexaStatus vexa_Close(void);
VEXA_API const char* vexa_Version(void);
VEXA_API int vexa_IsEMBD(void);
/* In-process module only: 117 here. */
VEXA_API vexaStatus vexa_OpenEx(const char* configurationPath);
VEXA_API vexaStatus vexa_SetQVParameters(int argc, const char** argv);
VEXA_API vexaStatus vexa_SetCodePages(const char* hostCodePage, const char* netCodePage);
VEXA_API void vexa_EnableQVDMReadyCheck(void);
VEXA_API void vexa_DisableQVDMReadyCheck(void);

/* Events. */
VEXA_API vexaStatus vexaEvent_CreateTimer(vexaEvent* event, vexaQueue queue,
                                          vexaEventCallback callback, double interval,
                                          const void* closure);
VEXA_API vexaStatus vexaEvent_CreateIO(vexaEvent* event, vexaQueue queue,
                                       vexaEventCallback callback, int32_t socket,
                                       vexaIOType condition, const void* closure);
VEXA_API vexaStatus vexaEvent_CreateListener(vexaEvent* event, vexaQueue queue,
                                             vexaEventCallback callback, vexaTransport transport,
                                             const char* subject, const void* closure);
VEXA_API vexaStatus vexaEvent_CreateVectorListener(vexaEvent* event, vexaQueue queue,
                                                   vexaEventVectorCallback callback,
                                                   vexaTransport transport, const char* subject,
                                                   const void* closure);
VEXA_API vexaStatus vexaEvent_CreateGroupVectorListener(vexaEvent* event, vexaQueue queue,
                                                        const void* group,
                                                        vexaEventVectorCallback callback,
                                                        vexaTransport transport,
                                                        const char* subject,
                                                        const void* closure);
VEXA_API vexaStatus vexaEvent_DestroyEx(vexaEvent event, vexaEventOnComplete completion);
VEXA_API vexaStatus vexaEvent_GetType(vexaEvent event, vexaEventType* type);
VEXA_API vexaStatus vexaEvent_GetQueue(vexaEvent event, vexaQueue* queue);
VEXA_API vexaStatus vexaEvent_GetTimerInterval(vexaEvent event, double* interval);
VEXA_API vexaStatus vexaEvent_ResetTimerInterval(vexaEvent event, double interval);
VEXA_API vexaStatus vexaEvent_GetIOSource(vexaEvent event, int32_t* socket);
VEXA_API vexaStatus vexaEvent_GetIOType(vexaEvent event, vexaIOType* condition);
VEXA_API vexaStatus vexaEvent_GetListenerSubject(vexaEvent event, const char** subject);
VEXA_API vexaStatus vexaEvent_GetListenerTransport(vexaEvent event, vexaTransport* transport);

/* Queues. */
VEXA_API vexaStatus vexaQueue_Create(vexaQueue* queue);
VEXA_API vexaStatus vexaQueue_DestroyEx(vexaQueue queue, vexaQueueOnComplete completion,
                                        const void* closure);
VEXA_API vexaStatus vexaQueue_GetCount(vexaQueue queue, uint32_t* count);
VEXA_API vexaStatus vexaQueue_GetHook(vexaQueue queue, vexaQueueHook* hook);
VEXA_API vexaStatus vexaQueue_SetHook(vexaQueue queue, vexaQueueHook hook, const void* closure);
VEXA_API vexaStatus vexaQueue_GetLimitPolicy(vexaQueue queue, vexaQueueLimitPolicy* policy,
                                             uint32_t* maxEvents, uint32_t* discardAmount);
VEXA_API vexaStatus vexaQueue_SetLimitPolicy(vexaQueue queue, vexaQueueLimitPolicy policy,
                                             uint32_t maxEvents, uint32_t discardAmount);
VEXA_API vexaStatus vexaQueue_GetName(vexaQueue queue, const char** name);
VEXA_API vexaStatus vexaQueue_SetName(vexaQueue queue, const char* name);
VEXA_API vexaStatus vexaQueue_GetPriority(vexaQueue queue, uint32_t* priority);
VEXA_API vexaStatus vexaQueue_SetPriority(vexaQueue queue, uint32_t priority);
VEXA_API vexaStatus vexaQueue_TimedDispatch(vexaQueue queue, double timeout);
VEXA_API vexaStatus vexaQueue_TimedDispatchOneEvent(vexaQueue queue, double timeout);

/* Queue groups: queues dispatched together, highest priority first. */
VEXA_API vexaStatus vexaQueueGroup_Create(vexaQueueGroup* group);
VEXA_API vexaStatus vexaQueueGroup_Destroy(vexaQueueGroup group);
VEXA_API vexaStatus vexaQueueGroup_Add(vexaQueueGroup group, vexaQueue queue);
VEXA_API vexaStatus vexaQueueGroup_Remove(vexaQueueGroup group, vexaQueue queue);
VEXA_API vexaStatus vexaQueueGroup_TimedDispatch(vexaQueueGroup group, double timeout);

/* Dispatchers: threads that dispatch a queue or group in a loop. */
VEXA_API vexaStatus vexaDispatcher_CreateEx(vexaDispatcher* dispatcher,
                                            vexaDispatchable dispatchable, double timeout);
VEXA_API vexaStatus vexaDispatcher_Destroy(vexaDispatcher dispatcher);
VEXA_API vexaStatus vexaDispatcher_Join(vexaDispatcher dispatcher);
VEXA_API vexaStatus vexaDispatcher_SetName(vexaDispatcher dispatcher, const char* name);
VEXA_API vexaStatus vexaDispatcher_GetName(vexaDispatcher dispatcher, const char** name);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_EVENTS_H */
