/* vexa/transports.h: the public transport API: creating transports,
 * sending messages, requests and replies, inboxes, per-transport settings,
 * advisories, transport hooks, the inbox monitor and virtual circuits.
 * Included by vexa.h.
 *
 * The intra-process transport (VEXA_PROCESS_TRANSPORT, id 10) exists while
 * the library is open; messages sent on it reach the listeners of this
 * process only. Network transports reach other applications through a
 * daemon; a virtual circuit connects exactly two ends over a network
 * transport. */
#ifndef VEXA_TRANSPORTS_H
#define VEXA_TRANSPORTS_H

#ifndef VEXA_H
#error "include vexa.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  VEXA_TRANSPORT_INTRA_PROCESS = 0,
  VEXA_TRANSPORT_NETWORK = 1,
  VEXA_TRANSPORT_VIRTUAL_CIRCUIT = 2
} vexaTransportKind;

/* Creating and destroying. */
VEXA_API vexaStatus vexaTransport_Create(vexaTransport* transport, const char* service,
                                         const char* network, const char* daemon);
VEXA_API vexaStatus vexaTransport_Destroy(vexaTransport transport);

/* Sending. A message goes on its send subject ("sub"). */
VEXA_API vexaStatus vexaTransport_Send(vexaTransport transport, vexaMsg message);
VEXA_API vexaStatus vexaTransport_Sendv(vexaTransport transport, vexaMsg messages[],
                                        uint32_t count);
/* Sends the request with a fresh inbox as its reply subject and waits up
 * to `timeout` seconds for the first reply (VEXA_TIMEOUT when none came). */
VEXA_API vexaStatus vexaTransport_SendRequest(vexaTransport transport, vexaMsg request,
                                              vexaMsg* reply, double timeout);
/* Sends the reply to the request's reply subject. */
VEXA_API vexaStatus vexaTransport_SendReply(vexaTransport transport, vexaMsg reply,
                                            vexaMsg request);
/* Delivers to this transport's own listeners without sending; consumes the
 * message (also on failure). */
VEXA_API vexaStatus vexaTransport_Distribute(vexaTransport transport, vexaMsg message);
/* Raises an advisory "_QV.<class>.<source>.<name>" for the listeners of this
 * transport in this process. */
VEXA_API vexaStatus vexaTransport_SendAdvisory(vexaTransport transport, const char* advClass,
                                               const char* source, const char* name,
                                               const char* description);

/* Inboxes and interest. */
/* A unique inbox subject of this transport, NUL-terminated. */
VEXA_API vexaStatus vexaTransport_CreateInbox(vexaTransport transport, char* buffer,
                                              uint32_t length);
/* 1 when a listener of the transport matches the subject, else 0. */
VEXA_API int vexaTransport_HasInterest(vexaTransport transport, const char* subject);
/* 1 and the first listener stored under exactly this binary subject. */
VEXA_API int vexaTransport_FindInterest(vexaTransport transport, const void* subject,
                                        vexaEvent* listener);
/* From now on a message reaches only the first matching listener. */
VEXA_API vexaStatus vexaTransport_DisableMultipleMatch(vexaTransport transport);

/* Settings of network transports (other kinds answer VEXA_NOT_PERMITTED). */
VEXA_API vexaStatus vexaTransport_GetService(vexaTransport transport, const char** service);
VEXA_API vexaStatus vexaTransport_GetNetwork(vexaTransport transport, const char** network);
VEXA_API vexaStatus vexaTransport_GetDaemon(vexaTransport transport, const char** daemon);
/* The description belongs to the transport: the text stays as it is until
 * a later vexaTransport_GetDescription on the transport finds the
 * description changed (by vexaTransport_SetDescription), or until the
 * transport is destroyed. 19 when the copy cannot be made. */
VEXA_API vexaStatus vexaTransport_GetDescription(vexaTransport transport,
                                                 const char** description);
VEXA_API vexaStatus vexaTransport_SetDescription(vexaTransport transport,
                                                 const char* description);
VEXA_API vexaStatus vexaTransport_SetEcho(vexaTransport transport, vexaBool echo);
VEXA_API vexaStatus vexaTransport_SetHidden(vexaTransport transport, vexaBool hidden);
VEXA_API vexaStatus vexaTransport_RequestReliability(vexaTransport transport, double seconds);
VEXA_API vexaStatus vexaTransport_SetBatchMode(vexaTransport transport, uint32_t mode);
VEXA_API vexaStatus vexaTransport_SetBatchSize(vexaTransport transport, uint32_t bytes);
VEXA_API vexaStatus vexaTransport_SetSendingWaitLimit(vexaTransport transport, uint32_t bytes);
VEXA_API vexaStatus vexaTransport_GetSendingWaitLimit(vexaTransport transport, uint32_t* bytes);
VEXA_API vexaStatus vexaTransport_SetBlockingOnExcessiveBacklog(vexaTransport transport,
                                                                vexaBool block);
VEXA_API vexaStatus vexaTransport_GetDaemonId(vexaTransport transport, const char** id);

/* Transport hooks: callbacks a transport runs at fixed points. A hook
 * returning anything but VEXA_SUCCESS stops the message (or the event);
 * a send hook may replace *message. */
typedef struct vexaTransportHookRecord* vexaTransportHook;
typedef vexaStatus (*vexaTransportHookCallback)(vexaTransport transport, vexaMsg* message,
                                                void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateSendHook(vexaTransportHook* hook,
                                                     vexaTransport transport,
                                                     vexaTransportHookCallback callback,
                                                     void* unused, void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateDeliveryHook(vexaTransportHook* hook,
                                                         vexaTransport transport,
                                                         vexaTransportHookCallback callback,
                                                         void* unused, void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateDisconnectHook(vexaTransportHook* hook,
                                                           vexaTransport transport,
                                                           vexaTransportHookCallback callback,
                                                           void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateReconnectHook(vexaTransportHook* hook,
                                                          vexaTransport transport,
                                                          vexaTransportHookCallback callback,
                                                          void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateBeforeDestroyHook(vexaTransportHook* hook,
                                                              vexaTransport transport,
                                                              vexaTransportHookCallback callback,
                                                              void* closure);
VEXA_API vexaStatus vexaTransportHook_CreateAfterDestroyHook(vexaTransportHook* hook,
                                                             vexaTransport transport,
                                                             vexaTransportHookCallback callback,
                                                             void* closure);
VEXA_API vexaStatus vexaTransportHook_Destroy(vexaTransportHook hook);

/* The inbox monitor: calls back once when the owner of an inbox is gone
 * (its host stopped, its session stopped or its transport became
 * unreachable). */
typedef struct vexaInboxMonitorRecord* vexaInboxMonitor;
typedef void (*vexaInboxMonitorCallback)(vexaInboxMonitor monitor, void* closure);
VEXA_API vexaStatus vexaInboxMonitor_Create(vexaInboxMonitor* monitor, vexaQueue queue,
                                            vexaInboxMonitorCallback callback,
                                            vexaTransport transport, const char* inbox,
                                            void* closure);
VEXA_API vexaStatus vexaInboxMonitor_Destroy(vexaInboxMonitor monitor);
/* As vexaInboxMonitor_Destroy; `completion` runs once every listener of
 * the monitor is gone. */
VEXA_API vexaStatus vexaInboxMonitor_DestroyEx(vexaInboxMonitor monitor,
                                               vexaInboxMonitorCallback completion);

/* Virtual circuits. The accepting end hands out a connect subject; the
 * connecting end is created on it. */
VEXA_API vexaStatus vexaTransport_CreateAcceptVc(vexaTransport* circuit,
                                                 const char** connectSubject,
                                                 vexaTransport parent);
VEXA_API vexaStatus vexaTransport_CreateConnectVc(vexaTransport* circuit,
                                                  const char* connectSubject,
                                                  vexaTransport parent);
/* 0 once connected, VEXA_VC_NOT_CONNECTED when closed, VEXA_TIMEOUT after
 * `timeout` seconds (negative: no limit). */
VEXA_API vexaStatus vexaTransport_WaitForVcConnection(vexaTransport circuit, double timeout);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRANSPORTS_H */
