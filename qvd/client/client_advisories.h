// The advisories that client sessions raise: QVD.CONNECTED and
// CLIENT.IP_MISMATCH to the session itself, CLIENT.SLOWCONSUMER on the
// session's link when its backlog drops messages, LISTEN.START and
// LISTEN.STOP for the first and last visible listeners of a subject,
// SESSION.START/STOP for old clients and UNREACHABLE.TRANSPORT when a
// named session ends, the last three on the service's network.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonService;

void sendConnectedAdvisory(DaemonClient* client);
void sendIpMismatchAdvisory(DaemonClient* client);
// The backlog callback of a session's link.
void onSlowConsumer(vexaIpq* link, int32_t reason, int32_t waiting, int32_t dropped,
                    uint64_t bytesDropped, void* closure);
// Appends LISTEN.<kind>.<subject> to the list (kind "START" or "STOP").
void sendListenAdvisory(DaemonClient* client, DaemonService* service, const void* subject,
                        const char* kind, int32_t refcnt, vexaDpa* list, const char* reply);
// SESSION.<kind>.<address> on the service's send network (service locked).
void sendSessionAdvisory(DaemonClient* client, DaemonService* service, const char* kind);
// CLIENT.ILLEGAL_PUBLISH to the session: it published a wildcard subject
// on a mapped service.
void sendIllegalPublishAdvisory(DaemonClient* client, const void* subject);
// CLIENT.DEFUNCT, CLIENT.MANAGED or CLIENT.UNMANAGED to the session, by its
// transition state; nothing for another state.
void qvdmSendClientTransition(DaemonClient* client);
// UNREACHABLE.TRANSPORT.<session name> (service locked).
void sendUnreachableAdvisory(DaemonClient* client, DaemonService* service);

// To the wire and to the local sessions as the daemon's own message, on
// the service's send network (service locked); takes the message.
void distributeOnSend(DaemonService* service, vexaMsg message);

}  // namespace vexa::qvd
