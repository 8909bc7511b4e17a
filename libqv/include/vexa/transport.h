/* vexa/transport.h: the transport operations of the library's other parts
 * and of the libraries built on it. Included by vexa_internal.h. */
#ifndef VEXA_TRANSPORT_H
#define VEXA_TRANSPORT_H

#include "../vexa.h"
#include "event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills an empty message as an advisory "_QV.<class>.<source>.<name>" with
 * "ADV_CLASS", "ADV_SOURCE", "ADV_NAME" and, when given, "ADV_DESC". */
VEXA_API vexaStatus _vexaTransport_BuildAdvisory(vexaMsg message, const char* advClass,
                                                 const char* source, const char* name,
                                                 const char* description);
VEXA_API vexaStatus _vexaTransport_AddListener(vexaEvent* event, vexaQueue queue,
                                               vexaEventCallback callback,
                                               vexaTransport transport, const char* subject,
                                               const void* closure);
VEXA_API vexaStatus _vexaTransport_AddVectorListener(vexaEvent* event, vexaQueue queue,
                                                     vexaEventVectorCallback callback,
                                                     vexaTransport transport,
                                                     const char* subject, const void* closure,
                                                     const void* group);
VEXA_API vexaStatus _vexaTransport_AddPolledListener(vexaEvent* event, vexaQueue queue,
                                                     vexaTransport transport,
                                                     const char* subject);
VEXA_API vexaStatus _vexaTransport_RemoveListener(vexaTransport transport,
                                                  vexaEventRecord* listener);
/* Delivers a message to the matching listeners of the intra-process
 * transport. */
VEXA_API vexaStatus _vexaTransport_DeliverLocal(vexaTransport transport, vexaMsg message);
/* Whether the transport exists and its delivery hooks pass the message. */
VEXA_API int _vexaTransport_FilterDelivery(vexaTransport transport, vexaMsg message);
VEXA_API vexaStatus _vexaTransport_FilterDeliveryVector(vexaTransport transport,
                                                        vexaMsg* messages, uint32_t count,
                                                        vexaMsg* kept, uint32_t* keptCount);
/* The intra-process transport, id 10 (library open). */
VEXA_API vexaStatus _vexaTransport_CreateIntraProcess(void);
/* As vexaTransport_Create, for the daemon's own users of transports. */
VEXA_API vexaStatus _vexaTransport_CreateInternal(vexaTransport* transport, const char* service,
                                                  const char* network, const char* daemon);
/* Inbound delivery of a batch from the daemon link or the direct channel
 * (`link` may be null); consumes the messages. */
VEXA_API vexaStatus _vexaTransport_DeliverFromDaemon(void* link, vexaMsg* messages,
                                                     uint32_t count, vexaTransport transport);
/* Unmatched "_QV" WARN and ERROR advisories from the daemon are no longer
 * logged. */
VEXA_API vexaStatus _vexaTransport_SuppressUnhandledAdvisories(vexaTransport transport);
VEXA_API vexaStatus _vexaTransport_SetHttp(vexaTransport transport, const char* text);
VEXA_API vexaStatus _vexaTransport_GetDaemonAddress(vexaTransport transport, uint32_t* address);
VEXA_API vexaStatus _vexaTransport_GetSrcPort(vexaTransport transport, uint16_t* port);
/* Run right after every TCP connect to a daemon, with the daemon
 * specification; a non-zero status closes the socket and fails the
 * connect with that status. */
struct vexaTcpSocket;
typedef vexaStatus (*vexaLinkValidateCallback)(struct vexaTcpSocket* socket,
                                               const char* daemonSpec);
VEXA_API void _vexaLink_SetValidateCallback(vexaLinkValidateCallback callback);
/* Runs the transport's hook list of one kind over the message. */
typedef enum {
  VEXA_HOOK_SEND = 0,
  VEXA_HOOK_DELIVERY = 1,
  VEXA_HOOK_DISCONNECT = 2,
  VEXA_HOOK_RECONNECT = 3,
  VEXA_HOOK_BEFORE_DESTROY = 4,
  VEXA_HOOK_AFTER_DESTROY = 5
} vexaTransportHookKind;
VEXA_API vexaStatus _vexaTransportHook_Run(vexaTransport transport, vexaTransportHookKind kind,
                                           vexaMsg* message);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRANSPORT_H */
