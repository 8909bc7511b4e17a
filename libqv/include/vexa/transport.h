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

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRANSPORT_H */
