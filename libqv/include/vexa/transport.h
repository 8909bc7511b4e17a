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

/* The record of a transport object, and the session of a network transport
 * with its daemon. The operations that take them are the steps of a
 * network transport's life with its daemon (its creation, the daemon link,
 * its sends, its loss and reconnect, its close); each says whether the
 * transport lock is held. */
typedef struct vexaTransportRecord vexaTransportRecord;
typedef struct TransportSession TransportSession;
struct vexaIpq;

/* Makes a transport object as vexaTransport_Create allocates it (one
 * reference, not yet registered) a network transport: registers its id,
 * creates and connects its session and sets its inbox prefix
 * "_INBOX.<session name>."; 3 for a missing argument. On failure the
 * object is released. */
VEXA_API vexaStatus vexaTransport_CreateNetwork(vexaTransportRecord* transport, vexaTransport* id,
                                                const char* service, const char* network,
                                                const char* daemon);
/* Builds the transport's session from the specifications and connects it;
 * on failure the transport is left without a session. The status of the
 * specifications (27, 3), or of the connection. */
VEXA_API vexaStatus _vexaTransport_CreateSession(vexaTransportRecord* transport,
                                                 const char* service, const char* network,
                                                 const char* daemon);
/* The daemon specification: "7500" when none; 27 for a leading '-', 3 for
 * "ipc:" or for nothing after a "tcp:" or "ssl:" prefix. A host part (a ':'
 * after at least one character) turns the daemon auto-start off (0). The
 * copy keeps the prefix; the caller frees it with free(). */
VEXA_API vexaStatus _vexaTransport_ParseDaemonSpec(const char* text, char** copy,
                                                   int32_t* autoStart);
/* 1 with the optional host (0 when none) and the port, in network order, of
 * a specification after its "tcp:", "ssl:" or "ipc:" prefix; 0 when either
 * does not resolve. */
VEXA_API int32_t _vexaLink_ParseAddress(const char* text, uint32_t* address, uint16_t* port);
/* Connects to the session's daemon and accepts its greeting; when nothing
 * answers and starting is allowed (a plain link), starts the daemon once
 * and tries once more. 0 with the socket; 21 when no daemon answers or its
 * greeting cannot be read, 22 for a greeting version other than 3 or 4,
 * the validate callback's refusal, or the socket layer's status. */
VEXA_API vexaStatus _vexaLink_ConnectDaemon(const TransportSession* session,
                                            struct vexaTcpSocket** socket, int32_t autoStart);
/* Connect, the client's greeting and the block exchange, ending in a
 * framed message stream: 1 when the exchange fails, 2 when the final block
 * is not acceptable, or the connect's status. */
VEXA_API vexaStatus _vexaLink_Open(const TransportSession* session, struct vexaIpq** link,
                                   int32_t autoStart);
/* Opens a link (or, for a transport made inside the daemon's own process,
 * an internal session) and the session on it: the init exchange, on the
 * first connection the direct channel and the session name, the second
 * init, and interest in the inboxes and the listener subjects. Called
 * without the transport lock; 21 when the transport was destroyed
 * meanwhile. */
VEXA_API vexaStatus _vexaTransport_ConnectToDaemon(vexaTransportRecord* transport,
                                                   int32_t autoStart);
/* The first init exchange of the session being opened: the init, the
 * daemon's reply (read with the link in synchronous mode, or taken from an
 * internal session's reply slot) and the reply applied. 21 when the init
 * cannot be sent or no reply comes within the bound, or the reply's
 * status. Transport lock held. */
VEXA_API vexaStatus _vexaTransport_InitDaemonSession(vexaTransportRecord* transport);
/* Sends the init message (with "session" once the session has its name)
 * on the link being opened, or the current one; 21 when it cannot be
 * sent. */
VEXA_API vexaStatus _vexaTransport_SendInit(vexaTransportRecord* transport);
/* Applies the daemon's init reply to the session: the refusal's status, 17
 * or 16 without the daemon's address or port, 1 for anything else amiss.
 * Transport lock held. */
VEXA_API vexaStatus _vexaTransport_HandleInitReply(vexaTransportRecord* transport, vexaMsg reply);
/* Opens the direct channel when the service text names a channel port
 * ("service:port", "service:" for any port) and the daemon is on this host;
 * success without a channel otherwise. 27 when the port text is the
 * service text, 16 when it names no UDP port, or the channel's failure.
 * Transport lock held. */
VEXA_API vexaStatus _vexaTransport_OpenDirectChannel(vexaTransportRecord* transport);
/* Sends over the daemon link (or hands to the internal session): 42 for no
 * message or an empty batch, 21 without a session or link, or the link's
 * status; a link that answers 65 or 19 is lost (with "QVD.DISCONNECTED"
 * for 65 only). The caller keeps the messages. */
VEXA_API vexaStatus _vexaTransport_SendToDaemon(vexaTransportRecord* transport, vexaMsg message);
VEXA_API vexaStatus _vexaTransport_SendVectorToDaemon(vexaTransportRecord* transport,
                                                      vexaMsg* messages, uint32_t count);
/* Announces (mtype "L") or cancels ("C") interest in a binary subject; 3
 * for another mtype, 20 for an invalid subject, or the send's status. */
VEXA_API vexaStatus _vexaTransport_SendInterest(vexaTransportRecord* transport, const void* subject,
                                                const char* mtype);
/* Callbacks of the daemon link (close, backlog) and of the direct channel
 * (data, data loss); their closure is the transport's id. */
VEXA_API void _vexaTransport_OnLinkClosed(struct vexaIpq* link, void* closure);
VEXA_API void _vexaTransport_OnFastProducer(struct vexaIpq* link, int32_t reason,
                                            int32_t messagesWaiting, int32_t messagesDropped,
                                            uint64_t bytesDropped, void* closure);
VEXA_API void _vexaTransport_OnDirectData(uint32_t address, uint16_t port, vexaMsg* messages,
                                          uint32_t count, void* closure);
VEXA_API void _vexaTransport_OnDirectDataLoss(int inbound, uint32_t address, uint16_t port,
                                              uint32_t bytes, void* closure);
/* The link (none: the current one) is lost: it is forgotten and closed,
 * the disconnect hooks run, "QVD.DISCONNECTED" is raised when asked, and
 * the reconnect timer is set. Nothing happens for a link that is no longer
 * the session's. Called without the transport lock. */
VEXA_API void _vexaTransport_LinkLost(struct vexaIpq* link, vexaTransportRecord* transport,
                                      int32_t advise);
/* The reconnect: connects again (the reconnect hooks run on success), or
 * sets the next attempt 10 seconds on. Called without the transport lock,
 * on the timer queue. */
VEXA_API void _vexaTransport_OnReconnectTimer(vexaTransportRecord* transport);
/* Closes a link of the session (an internal session asks the daemon to
 * close it), gracefully or not. */
VEXA_API void _vexaTransport_CloseDaemonLink(TransportSession* session, struct vexaIpq* link,
                                             int32_t graceful);
/* Ends the session at the transport's destroy: the reconnect timer goes and
 * the link is closed gracefully. Called without the transport lock. */
VEXA_API void _vexaTransport_CloseSession(TransportSession* session);
/* Frees the session (with the transport object). */
VEXA_API void _vexaTransport_DestroySession(TransportSession* session);
/* Mode 1 turns timer-batched writing of the daemon link on; 21 without a
 * link, or the link's status. */
VEXA_API vexaStatus _vexaTransport_SetLinkBatchMode(vexaTransportRecord* transport, int32_t mode);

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
