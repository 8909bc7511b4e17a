// The host advisories a daemon publishes about itself and about the other
// daemons it hears: "_QV.INFO.SYSTEM.HOST.<kind>.<address in 8 hex
// digits>" with "hostaddr" (and "cid", "scid" with "-reuse-port"); START
// and STATUS add the daemon's version, administration addresses, time,
// uptime and reliability; STATUS then adds the service statistics, the
// client listen port and the service and network texts.
//
// Every builder runs with the service locked and returns a message in its
// envelope view with the routing fields of the service (type "A"), or none
// (logged) when it cannot be made. The caller owns the message.
#pragma once

#include <cstdint>

#include "vexa_internal.h"
#include "wire_counts.h"

namespace vexa::qvd {

struct DaemonService;

inline constexpr uint8_t kHostOsCode = 130;
inline constexpr const char* kHostVersion = "8.5.2";

// The bare advisory of `kind` ("START", "STATUS", "STOP") for the address
// (network order) with reuse-port number `id` (network order, 0 for
// none), still in its data view: only "hostaddr", "cid" and "scid".
vexaMsg createHostAdvisory(DaemonService* service, const char* kind, uint32_t address, uint16_t id);
// HOST.START (start) or HOST.STATUS of the service's own interface, ready
// to send; `select` adds "slct" 1, which asks every other daemon of the
// service for its status.
vexaMsg createHostStatusMessage(DaemonService* service, bool start, bool select = false);
// HOST.STATUS for the daemon manager: the advisory's fields in its data
// view, with the per-destination statistics "na".
vexaMsg createManagerHostStatus(DaemonService* service);
// HOST.STOP of the address, ready to send; local-only when `remote`.
vexaMsg createHostStopMessage(DaemonService* service, uint32_t address, uint16_t id, bool remote);
// Switches a built advisory to its envelope view with the service's
// routing fields; false (message destroyed) on failure.
bool finishHostAdvisory(DaemonService* service, vexaMsg message, bool localOnly);

// The statistics fields "ms" ... "orrs" of a counter set.
vexaStatus addStatisticsFields(vexaMsg message, const ServiceCounters& counters);
// The statistics fields of the service totals and "cc".
vexaStatus addServiceStatistics(DaemonService* service, vexaMsg message);
// "na": one message per destination record; nothing without records.
vexaStatus addNetworkStatistics(DaemonService* service, vexaMsg message);

}  // namespace vexa::qvd
