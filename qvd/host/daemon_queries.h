// The queries that other daemons, routers and tools send to a service's
// daemon inbox ("op" "get", "what" names the query): "sessions" (the
// session names of the service), "subscriptions" (the subjects its
// sessions listen to, optionally of one session and through subject
// filters; with "locl" 1 without the listens of hidden sessions) and "host-list" (this daemon and the daemons it has heard).
// The reply goes point to point to the request's reply subject, which
// must be an inbox of a daemon (its second element an IPv4 address in
// eight hex digits); other requests are ignored.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;

// Service locked; the request is in its data view and stays the caller's.
void onDaemonQuery(DaemonService* service, const char* name, vexaMsg request);

// The daemon a reply subject "_INBOX.<8 hex digits>..." names (network
// order), or 0 when it names none (too long, not eight hex digits, 0 or
// 255.255.255.255).
uint32_t daemonInboxAddress(const char* replySubject);

}  // namespace vexa::qvd
