// Service statistics: the 23 counters of a service (KOAL errors 0 to 16,
// packets, messages and bytes in and out), their rates over the last alert
// interval, the hosts that caused each counter to grow, the alert records
// of the last day, and the KOAL error advisories: the first occurrence of
// an error for a host and port is published at once, later ones are
// summed and published by a one-second flush.
//
// Locking: everything here lives in the service record and is guarded by
// the service lock; the alert timer and the flush take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;
struct DaemonService;

enum class StatisticIndex : uint32_t {
  kPacketsReceived = 17,
  kPacketsSent = 18,
  kMessagesReceived = 19,
  kMessagesSent = 20,
  kBytesReceived = 21,
  kBytesSent = 22,
};
inline constexpr uint32_t kStatisticCount = 23;
inline constexpr uint32_t kRateCount = 6;
inline constexpr uint32_t kFirstRateIndex = 17;

// One alert: the start of the interval, a KOAL error code and the hosts
// that reported it in that interval.
struct ServiceAlert {
  int64_t time = 0;
  uint32_t code = 0;
  std::vector<uint32_t> hosts;
};

// The counters of one multicast group of a service, and their values when
// the alert timer last sampled them (the group pages' rates).
struct GroupStatistics {
  double sampled = 0;  // seconds, 0 until the first sampling
  std::array<uint64_t, kStatisticCount> counters{};
  std::array<uint64_t, kStatisticCount> atSampling{};
};

struct ServiceStatistics {
  uint64_t counters[kStatisticCount] = {};
  uint64_t previous[kStatisticCount] = {};
  double rates[kRateCount] = {};
  std::vector<uint32_t> hosts[kStatisticCount];  // addresses that counted in this interval
  std::deque<ServiceAlert> alerts;               // oldest first
  double previousRun = 0;                        // seconds
  // KOAL errors by code: (host << 32) | port -> count since the last flush.
  std::unordered_map<uint64_t, uint64_t> errors[17];
  vexaEvent flushTimer = 0;
  vexaEvent alertTimer = 0;
  // Managed mode: the same counters per network address: each group of
  // `groups`, and the service's own address for every point-to-point
  // destination.
  std::unordered_map<uint32_t, std::array<uint64_t, kStatisticCount>> byAddress;
  // Every mode: the counters of each multicast group of the service's
  // networks, by group (network order), sampled by the alert timer. A
  // record is made when a network of the service is made, never by a
  // count: the addresses counted against come from datagram headers and
  // from the destinations that sessions choose, so counting them would let
  // the table grow without bound. Records stay until the service goes.
  std::unordered_map<uint32_t, GroupStatistics> groups;
};

// A copy of the group's record (service locked); none for a group that is
// not one of the service's.
bool copyGroupStatistics(DaemonService* service, uint32_t group, GroupStatistics* out);

// Makes the records of the multicast groups among the addresses of a new
// network of the service (service locked).
void addServiceGroups(DaemonService* service, const std::vector<uint32_t>& addresses);

// Adds `value` to counter `index` (service locked), and to the record of
// `address` when it is a group of the service; in managed mode also to the
// per-address counters (a group of the service, or any point-to-point
// address; other groups count in the service's totals only).
void countStatistic(DaemonService* service, uint32_t address, uint32_t index, uint64_t value);
// Messages that sessions published, counted as received by the service
// against each message's destination (service locked).
void countPublished(DaemonService* service, const vexaDpa* messages);
// Messages handed to a TCP session, counted as sent by the service
// against `address`, the delivering network's first group (service locked).
void countDelivered(DaemonService* service, uint32_t address, const vexaDpa* messages);
// One message and its wire length per message of the vector, counted as
// received (19, 21) or sent (20, 22) by the network's service against the
// network's first address (service locked).
void countMessages(DaemonNetwork* network, const vexaDpa* messages, bool received);
// Records a host in the set of counter `index` for this interval.
void noteStatisticHost(DaemonService* service, uint32_t index, uint32_t host);

// A KOAL error for (host, port) on the network's service, service locked:
// counted, published at once when it is the first for that host and port,
// else summed for the next flush.
void reportKoalError(DaemonNetwork* network, uint32_t code, uint32_t host, uint16_t port,
                     uint32_t count);
// Builds the advisory of one error and appends it to `messages` (made
// when null). The advisory is marked local-only.
void sendKoalErrorAdvisory(DaemonService* service, uint32_t code, uint32_t host, uint16_t port,
                           uint32_t count, vexaDpa** messages);
// Test seam: sees each KOAL error advisory while it is built, with its
// fields in place; the observer must not keep the message.
using KoalAdvisoryObserver = void (*)(uint32_t code, uint32_t host, uint16_t port, uint32_t count,
                                      vexaMsg advisory);
void setKoalAdvisoryObserver(KoalAdvisoryObserver observer);

// One flush pass (the one-second timer): publishes the sums, forgets
// entries that stayed at 0; false when nothing was published (the timer
// then stops).
bool flushKoalErrors(DaemonService* service);
// One run of the ten-second alert timer at time `now` (seconds).
void runServiceAlerts(DaemonService* service, double now);

// The timers of a service: the alert timer starts 1 second after the
// service is made and renews itself every 10 seconds.
void startServiceStatistics(DaemonService* service);
void stopServiceStatistics(DaemonService* service);

}  // namespace vexa::qvd
