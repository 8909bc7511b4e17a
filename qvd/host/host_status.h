// The host status protocol of a service: HOST.START when its first
// session arrives, HOST.STATUS every status period while it has sessions,
// HOST.STOP when the last leaves; the handling of the host advisories of
// other daemons (host records, the point-to-point answer to a status
// round) and of requests to the service's daemon inbox ("op" "get" for a
// query, "op" "status" for a status round); and the host-lookup listener
// on "QVD.HOST.LOOKUP" that resolves names for the administration pages.
//
// Locking: everything runs with the service locked (taken by the caller
// where a parameter is a service, else by the handler); distribution
// releases the lock while it sends. Timers run on the timer queue and hold
// a reference to what they serve until their completion.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;

inline constexpr const char* kHostLookupSubject = "QVD.HOST.LOOKUP";
inline constexpr const char* kHostResponseSubject = "QVD.HOST.RESPONSE";

// (Re)arms the status timer; with `announce` publishes HOST.START.
void startHostStatusTimer(DaemonService* service, bool announce);
// The daemon's own stop (remote false: the status timer stops, the stop
// goes to the wire only) or a stop on behalf of a silent host (remote:
// to local sessions only). Without `send`, or without data networks,
// nothing is published.
void sendHostStop(DaemonService* service, uint32_t address, uint16_t id, bool remote, bool send);
// Service destruction: the status timer and every host record go.
void endHostStatus(DaemonService* service);

// A host advisory delivered on the service (data view; the caller keeps
// the message). `fromInbox` when it came on the inbox network.
void onHostMessage(DaemonService* service, vexaMsg message, bool fromInbox);
// A message to the service's daemon inbox (data view; the caller keeps
// the message).
void onDaemonInboxMessage(DaemonService* service, vexaMsg message);

// The host-lookup listener on the intra-process transport, dispatched by
// the daemon queue.
vexaStatus startHostLookupListener(vexaQueue queue);
void stopHostLookupListener();
// Test seam: the subject the listener is made on (none: kHostLookupSubject).
void setHostLookupSubjectForTest(const char* subject);
void onHostLookupRequest(vexaEvent event, vexaMsg message, void* closure);

}  // namespace vexa::qvd
