// Service counters, the ten-second alert run, and the KOAL error reports:
// the first report of an error for a host and port is published at once;
// later ones are summed and published by the one-second flush.
#include "service_statistics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "event_manager.h"
#include "koal_error.h"
#include "message_distribution.h"
#include "options.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// Keeps a service's traffic and error counters and turns errors into advisories for its local
// sessions. Traffic calls add to the totals, to the records of the service's own groups and, when
// managed, to a table by address. An error is published at once the first time a host and port
// show it; repeats add up until the flush timer publishes the sum. The alert timer compares the
// counters with their last sampling to make alerts and rates. Timer callbacks and the start and
// stop calls take the service lock; the other functions take none.
constexpr uint32_t kAdvisorySize = 1024;
constexpr double kFlushInterval = 1.0;
// The first run comes early; its callback then stretches the timer to the regular interval.
constexpr double kFirstAlert = 1.0;
constexpr double kAlertInterval = 10.0;
// One day in seconds.
constexpr double kAlertLifetime = 86400.0;

std::atomic<KoalAdvisoryObserver> advisoryObserver{nullptr};

// Runs once the destroyed timer is finished with, so the reference it held outlives a callback
// that is still under way.
void onServiceTimerDestroyed(vexaEvent, void* closure) {
  serviceRelease(static_cast<DaemonService*>(closure));
}

// The field is cleared before the timer is destroyed, so a firing already waiting for the service
// lock sees a different id and does nothing. The timer's reference is given back exactly once: by
// the completion callback, or here when the destroy call fails and that callback will not come.
void stopServiceTimer(DaemonService* service, vexaEvent& timer) {
  vexaEvent id = timer;
  if (id == 0) return;
  timer = 0;
  if (vexaEvent_DestroyEx(id, onServiceTimerDestroyed) != VEXA_SUCCESS) serviceRelease(service);
}

bool startServiceTimer(DaemonService* service, vexaEvent& timer, double interval,
                       vexaEventCallback callback) {
  // The reference is taken before the timer exists, because it may fire on another thread as soon
  // as it is made. On failure the reference is returned and the id is 0, so a later call can try
  // again.
  serviceRetain(service);
  if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, callback, interval, service) !=
      VEXA_SUCCESS) {
    timer = 0;
    serviceRelease(service);
    return false;
  }
  return true;
}

// Daemon messages for the local sessions of the service (service locked).
void distributeLocally(DaemonService* service, vexaDpa* messages) {
  // Takes over the array and its messages and destroys both, whether or not they were distributed.
  // Null means that no advisory was started; an array can also be empty, when building its only
  // advisory failed.
  if (messages == nullptr) return;
  if (messages->count > 0 && service->dataSend != nullptr) {
    Distribution how;
    how.toWire = false;
    how.daemonMessage = true;
    how.countReceived = true;
    distributeMessages(service->dataSend, false, messages, how);
  }
  destroyMessages(messages, true);
  _vexaDpa_Destroy(messages);
}

void onFlushTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* service = static_cast<DaemonService*>(closure);
  serviceLock(service);
  // A firing of a timer that is no longer the current one is ignored. The current one is stopped
  // when the service is no longer alive or when a whole interval brought nothing to publish.
  if (service->statistics.flushTimer == timer && (!service->alive || !flushKoalErrors(service)))
    stopServiceTimer(service, service->statistics.flushTimer);
  serviceUnlock(service);
}

void onAlertTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* service = static_cast<DaemonService*>(closure);
  serviceLock(service);
  if (service->alive && service->statistics.alertTimer == timer) {
    // After the 1-second first firing the interval differs from 10 and is changed; later firings
    // find it equal and leave the timer alone.
    double interval = 0;
    if (vexaEvent_GetTimerInterval(timer, &interval) == VEXA_SUCCESS && interval != kAlertInterval)
      vexaEvent_ResetTimerInterval(timer, kAlertInterval);
    runServiceAlerts(service, vexa::clock::now());
  }
  serviceUnlock(service);
}

}  // namespace

void setKoalAdvisoryObserver(KoalAdvisoryObserver observer) { advisoryObserver.store(observer); }

void addServiceGroups(DaemonService* service, const std::vector<uint32_t>& addresses) {
  for (uint32_t address : addresses) {
    // The addresses are in network order, while the multicast test needs host order.
    if (!IN_MULTICAST(ntohl(address))) continue;
    try {
      // A group that already has a record keeps its counts.
      service->statistics.groups.try_emplace(address);
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory recording statistic (3).");
    }
  }
}

void countStatistic(DaemonService* service, uint32_t address, uint32_t index, uint64_t value) {
  if (index >= kStatisticCount) return;
  ServiceStatistics& statistics = service->statistics;
  // The service total counts any address, including groups that the service does not own.
  statistics.counters[index] += value;
  // Addresses come from datagram headers and from the destinations that
  // sessions publish to: only the service's own groups have records.
  const bool multicast = IN_MULTICAST(ntohl(address));
  auto group = multicast ? statistics.groups.find(address) : statistics.groups.end();
  if (group != statistics.groups.end()) group->second.counters[index] += value;
  if (!options().managed) return;
  // Per address: each own group, and one record for every point-to-point
  // destination (the reports name them all by the service's address).
  if (multicast && group == statistics.groups.end()) return;
  const uint32_t key = multicast ? address : service->interfaceAddress;
  try {
    statistics.byAddress[key][index] += value;
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory recording statistic (2).");
  }
}

// Messages published by sessions count as received by the service. They are counted one at a time
// because each may have its own destination.
void countPublished(DaemonService* service, const vexaDpa* messages) {
  for (int32_t i = 0; i < messages->count; ++i) {
    auto message = static_cast<vexaMsg>(messages->items[i]);
    if (message == nullptr) continue;
    const uint32_t destination = routingOf(message).destinationAddress;
    countStatistic(service, destination, static_cast<uint32_t>(StatisticIndex::kMessagesReceived),
                   1);
    countStatistic(service, destination, static_cast<uint32_t>(StatisticIndex::kBytesReceived),
                   vexa::msg::viewLength(message));
  }
}

// Here the whole array went to one address, so the bytes are summed first and two calls are
// enough.
void countDelivered(DaemonService* service, uint32_t address, const vexaDpa* messages) {
  uint64_t bytes = 0;
  for (int32_t i = 0; i < messages->count; ++i) {
    if (messages->items[i] != nullptr)
      bytes += vexa::msg::viewLength(static_cast<vexaMsg>(messages->items[i]));
  }
  countStatistic(service, address, static_cast<uint32_t>(StatisticIndex::kMessagesSent),
                 static_cast<uint64_t>(messages->count));
  countStatistic(service, address, static_cast<uint32_t>(StatisticIndex::kBytesSent), bytes);
}

void countMessages(DaemonNetwork* network, const vexaDpa* messages, bool received) {
  DaemonService* service = network->service;
  // A network without a service has no counters to add to.
  if (service == nullptr) return;
  uint64_t count = 0, bytes = 0;
  for (int32_t i = 0; i < messages->count; ++i) {
    if (messages->items[i] == nullptr) continue;
    ++count;
    bytes += vexa::msg::viewLength(static_cast<vexaMsg>(messages->items[i]));
  }
  const StatisticIndex messageIndex =
      received ? StatisticIndex::kMessagesReceived : StatisticIndex::kMessagesSent;
  const StatisticIndex byteIndex =
      received ? StatisticIndex::kBytesReceived : StatisticIndex::kBytesSent;
  countStatistic(service, network->firstAddress(), static_cast<uint32_t>(messageIndex), count);
  countStatistic(service, network->firstAddress(), static_cast<uint32_t>(byteIndex), bytes);
}

void noteStatisticHost(DaemonService* service, uint32_t index, uint32_t host) {
  if (index >= kStatisticCount) return;
  std::vector<uint32_t>& hosts = service->statistics.hosts[index];
  // Each host is kept once per index. The lists are emptied by every alert run, which keeps this
  // linear search short.
  if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return;
  try {
    // Without memory the host is simply left out; only the host list of an alert is affected, not
    // the counts.
    hosts.push_back(host);
  } catch (const std::bad_alloc&) {
  }
}

void sendKoalErrorAdvisory(DaemonService* service, uint32_t code, uint32_t host, uint16_t port,
                           uint32_t count, vexaDpa** messages) {
  vexaMsg message = nullptr;
  // Builds an advisory and appends it to the caller's array, which is made on first need; the
  // caller distributes it later. One array can so gather the advisories of a whole flush.
  if (*messages == nullptr) *messages = _vexaDpa_Create(2);
  if (*messages == nullptr || vexaMsg_CreateEx(&message, kAdvisorySize) != VEXA_SUCCESS ||
      !_vexaDpa_Add(*messages, message)) {
    // The message is not in the array at this point, so it has to be destroyed here.
    if (message != nullptr) vexaMsg_Destroy(message);
    _vexa_derror("out of memory issuing koal error report for host %s.", ipAddressText(host));
    return;
  }
  const KoalErrorText& info = koalErrorText(code);
  vexaStatus status =
      _vexaTransport_BuildAdvisory(message, info.advisoryClass, "SYSTEM", info.name, info.text);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "host", ipAddressText(host), 0);
  // A count of 0 leaves the field out.
  if (status == VEXA_SUCCESS && count != 0)
    status = vexaMsg_AddI32Ex(message, "lost", static_cast<int32_t>(count), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU16Ex(message, "scid", ntohs(port), 0);
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = vexaMsg_AddU16Ex(message, "cid", ntohs(options().reusePortNumber), 0);
  // The observer sees the message while its fields are still ordinary data, before it is trimmed
  // and converted to an envelope.
  if (KoalAdvisoryObserver observer = advisoryObserver.load(); observer && status == VEXA_SUCCESS)
    observer(code, host, port, count, message);
  if (status == VEXA_SUCCESS) status = _vexaMsg_SetMsgType(message, "A");
  if (status == VEXA_SUCCESS) status = _vexaMsg_Trim(message);
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(message);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("out of memory issuing koal error report for host %s.", ipAddressText(host));
    // The failed message is the last one in the array. Lowering the count takes it out, as the
    // array's later clean-up would otherwise destroy it a second time.
    --(*messages)->count;
    vexaMsg_Destroy(message);
    return;
  }
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.servicePort = service->port;
  routing.sourceAddress = service->interfaceAddress;
  // Uses the first address of the service's sending network, or the configured send address when
  // there is no such network.
  routing.destinationAddress =
      service->dataSend != nullptr ? service->dataSend->firstAddress() : service->sendAddress;
  routing.localOnly = 1;
  routing.ownAdvisory = 1;
  if (host != 0) noteStatisticHost(service, code, host);
}

void reportKoalError(DaemonNetwork* network, uint32_t code, uint32_t host, uint16_t port,
                     uint32_t count) {
  DaemonService* service = network != nullptr ? network->service : nullptr;
  if (service == nullptr) return;
  ServiceStatistics& statistics = service->statistics;
  // The counter takes the full count at once, even when the advisory is held back for the flush.
  countStatistic(service, network->firstAddress(), code, count);
  vexaDpa* advisories = nullptr;
  if (code < kKoalErrorCount) {
    // The host fills the upper 32 bits and the port the lowest 16: host 0x0A000001 with port
    // 0x1D4C gives 0x0A00000100001D4C. The flush takes the key apart the same way.
    uint64_t key = uint64_t{host} << 32 | port;
    try {
      // A new entry starts at 0 because its count is published right away. If counts of 3 and 4
      // follow within the second, the entry holds 7 and the next flush reports 7.
      auto [entry, fresh] = statistics.errors[code].try_emplace(key, 0);
      if (fresh)
        sendKoalErrorAdvisory(service, code, host, port, count, &advisories);
      else
        entry->second += count;
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory reporting KOAL error '%s' from host %s with count %u.",
                   koalErrorText(code).text, ipAddressText(host), count);
      return;
    }
    // The timer is needed even when nothing is waiting, since only the flush removes the entry and
    // so lets a later error be published at once again.
    if (service->alive && statistics.flushTimer == 0)
      startServiceTimer(service, statistics.flushTimer, kFlushInterval, onFlushTimer);
  } else {
    // Codes outside the error table are not summed: every report is published immediately.
    sendKoalErrorAdvisory(service, code, host, port, count, &advisories);
  }
  distributeLocally(service, advisories);
}

bool flushKoalErrors(DaemonService* service) {
  ServiceStatistics& statistics = service->statistics;
  vexaDpa* advisories = nullptr;
  bool published = false;
  for (uint32_t code = 0; code < kKoalErrorCount; ++code) {
    auto& table = statistics.errors[code];
    for (auto it = table.begin(); it != table.end();) {
      // Nothing was added since the last flush, so the entry goes and the next error from this
      // host and port counts as a first one.
      if (it->second == 0) {
        it = table.erase(it);
        continue;
      }
      auto host = static_cast<uint32_t>(it->first >> 32);
      auto port = static_cast<uint16_t>(it->first);
      sendKoalErrorAdvisory(service, code, host, port, static_cast<uint32_t>(it->second),
                            &advisories);
      // The entry stays for one more round, so an error that keeps recurring is published once per
      // flush rather than once per report.
      it->second = 0;
      published = true;
      ++it;
    }
  }
  distributeLocally(service, advisories);
  return published;
}

void runServiceAlerts(DaemonService* service, double now) {
  ServiceStatistics& statistics = service->statistics;
  for (uint32_t code = 0; code < kKoalErrorCount; ++code) {
    // Only error codes whose counter moved since the last run raise an alert. It carries the time
    // of that last run, the start of the interval, and a copy of the hosts noted in it, so the
    // lists may be cleared only afterwards.
    if (statistics.counters[code] == statistics.previous[code]) continue;
    try {
      statistics.alerts.push_back(
          {static_cast<int64_t>(statistics.previousRun), code, statistics.hosts[code]});
    } catch (const std::bad_alloc&) {
      _vexa_derror("out memory adding service alert.");
    }
  }
  for (auto& hosts : statistics.hosts) hosts.clear();
  double elapsed = now - statistics.previousRun;
  // Rates need an earlier run and a positive interval; otherwise the old rates stay. A counter
  // that goes from 500 to 1500 in 10 seconds gives 100 per second.
  if (statistics.previousRun > 0 && elapsed > 0) {
    for (uint32_t i = 0; i < kRateCount; ++i) {
      uint32_t index = kFirstRateIndex + i;
      statistics.rates[i] =
          static_cast<double>(statistics.counters[index] - statistics.previous[index]) / elapsed;
    }
  }
  // Must follow the alerts and the rates, which both compare against the old values.
  std::copy(std::begin(statistics.counters), std::end(statistics.counters),
            std::begin(statistics.previous));
  for (auto& [group, record] : statistics.groups) {
    record.atSampling = record.counters;
    record.sampled = now;
  }
  statistics.previousRun = now;
  // Alerts are appended in time order, so checking from the front is enough. One stamped 1000 is
  // dropped once the clock reaches 87400.
  while (!statistics.alerts.empty() &&
         now - static_cast<double>(statistics.alerts.front().time) >= kAlertLifetime)
    statistics.alerts.pop_front();
}

// The record is copied out, so the caller can go on using it after letting go of the service. When
// the group is unknown, the output is left untouched.
bool copyGroupStatistics(DaemonService* service, uint32_t group, GroupStatistics* out) {
  const auto& groups = service->statistics.groups;
  auto found = groups.find(group);
  if (found == groups.end()) return false;
  *out = found->second;
  return true;
}

void startServiceStatistics(DaemonService* service) {
  serviceLock(service);
  // Gives the first run an interval to measure. A time already set is kept, and a running alert
  // timer is not started twice.
  if (service->statistics.previousRun == 0) service->statistics.previousRun = vexa::clock::now();
  if (service->statistics.alertTimer == 0)
    startServiceTimer(service, service->statistics.alertTimer, kFirstAlert, onAlertTimer);
  serviceUnlock(service);
}

void stopServiceStatistics(DaemonService* service) {
  serviceLock(service);
  // Both ids are 0 afterwards, so callbacks still waiting for the service lock find no match and
  // leave the statistics alone.
  stopServiceTimer(service, service->statistics.alertTimer);
  stopServiceTimer(service, service->statistics.flushTimer);
  serviceUnlock(service);
}

}  // namespace vexa::qvd
