// What the reports of this daemon read from the wire protocol: the 23
// statistics counters of a service (in total and per destination group),
// the wire protocol's packet pools and its session counts, in the form the
// host advisories and the profile reports use. The wire protocol keeps
// them; what it does not offer reads as 0.
//
// Counter numbers: 0 to 16 count the wire errors of the same code, then
// 17 packets received, 18 packets sent, 19 messages received, 20 messages
// sent, 21 bytes received, 22 bytes sent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wire_services.h"

namespace vexa::qvd {

struct DaemonService;

inline constexpr int kServiceCounters = 23;
using ServiceCounters = std::array<uint64_t, kServiceCounters>;

enum CounterNumber : int {
  kCounterPacketsReceived = 17,
  kCounterPacketsSent = 18,
  kCounterMessagesReceived = 19,
  kCounterMessagesSent = 20,
  kCounterBytesReceived = 21,
  kCounterBytesSent = 22,
};

struct DestinationCounters {
  uint32_t group = 0;  // network order; 0 for the record of unicast traffic
  ServiceCounters counters{};
};

// Service locked.
ServiceCounters serviceTotals(const DaemonService* service);
std::vector<DestinationCounters> serviceDestinations(const DaemonService* service);
// The id of the service's send socket (service locked).
uint16_t serviceSendSocketId(const DaemonService* service);

// The counts of wire_services.h, read from the wire protocol.
WirePoolCounts wirePoolCounts();
WireSessionCounts wireSessionCounts();

}  // namespace vexa::qvd
