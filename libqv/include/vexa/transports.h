/* vexa/transports.h: the public transport API: sending messages, local
 * distribution and advisories. Included by vexa.h.
 *
 * The intra-process transport (VEXA_PROCESS_TRANSPORT, id 10) exists while
 * the library is open; messages sent on it reach the listeners of this
 * process only. */
#ifndef VEXA_TRANSPORTS_H
#define VEXA_TRANSPORTS_H

#ifndef VEXA_H
#error "include vexa.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sends a message on its send subject. */
VEXA_API vexaStatus vexaTransport_Send(vexaTransport transport, vexaMsg message);
/* Delivers to this transport's own listeners without sending; consumes the
 * message (also on failure). */
VEXA_API vexaStatus vexaTransport_Distribute(vexaTransport transport, vexaMsg message);
/* Raises an advisory "_QV.<class>.<source>.<name>" for the listeners of this
 * transport in this process. */
VEXA_API vexaStatus vexaTransport_SendAdvisory(vexaTransport transport, const char* advClass,
                                               const char* source, const char* name,
                                               const char* description);
VEXA_API vexaStatus vexaTransport_Destroy(vexaTransport transport);
/* A unique inbox subject of this transport, NUL-terminated. */
VEXA_API vexaStatus vexaTransport_CreateInbox(vexaTransport transport, char* buffer,
                                              uint32_t length);
/* 1 when a listener of the transport matches the subject, else 0. */
VEXA_API int vexaTransport_HasInterest(vexaTransport transport, const char* subject);
/* From now on a message reaches only the first matching listener. */
VEXA_API vexaStatus vexaTransport_DisableMultipleMatch(vexaTransport transport);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRANSPORTS_H */
