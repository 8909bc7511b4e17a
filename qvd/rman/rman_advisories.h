// The system advisories a local network's routers hear: host advisories
// that end or hold the routers and sessions of a host, the kinds the
// session manager follows, and the client advisory of the router's own
// protocol transport, answered with the router's host status.
//
// Called by the local-network intake with the instance current and the
// routing lock held; `index` is the local network's interface and
// `subject` the advisory's binary subject. Advisories without the fields
// they need, or with fields of other types, are ignored.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

// "_QV.INFO.SYSTEM.DAEMON.RESTARTED", "_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST"
// and "_QV.INFO.SYSTEM.HOST.STOP." subjects; the key of the host is its
// address ("host" as dotted text, else "hostaddr") << 32 | "cid".
void rmanOnHostAdvisory(int32_t index, const void* subject, vexaMsg message);
// "_QV.INFO.SYSTEM.<kind>..." with at least 5 elements: LISTEN, SESSION
// and HOST go to the session manager, CLIENT to rmanOnClientAdvisory.
void rmanOnSystemAdvisory(int32_t index, const void* subject, vexaMsg message);
// When "tport" names the session of the local network's protocol
// transport: the service's host status with "slct" 1, sent on that
// transport.
void rmanOnClientAdvisory(int32_t index, vexaMsg message);

}  // namespace vexa::qvd
