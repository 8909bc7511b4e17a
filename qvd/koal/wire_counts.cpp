// The wire protocol's counts as the reports read them: the service
// counters and the send socket id from the service record, the KOAL
// packet pool, the KOAL session counts and the inbound backlog.
#include "wire_counts.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "daemon_log.h"
#include "daemon_service.h"
#include "inbound_queue.h"
#include "koal.h"
#include "koal_session.h"

namespace vexa::qvd {

ServiceCounters serviceTotals(const DaemonService* service) {
  ServiceCounters totals{};
  std::copy(std::begin(service->statistics.counters), std::end(service->statistics.counters),
            totals.begin());
  return totals;
}

std::vector<DestinationCounters> serviceDestinations(const DaemonService* service) {
  const ServiceStatistics& statistics = service->statistics;
  std::vector<DestinationCounters> records;
  try {
    records.reserve(statistics.byAddress.size());
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory populating network statistics (1).");
    return records;
  }
  for (const auto& [address, counters] : statistics.byAddress)
    records.push_back({address, counters});
  return records;
}

uint16_t serviceSendSocketId(const DaemonService* service) { return service->sendSocketId; }

WirePoolCounts wirePoolCounts() {
  WirePoolCounts counts;
  uint32_t capacity = 0, available = 0;
  if (vexaPool* pool = koalPacketPool()) _vexaPool_GetStats(pool, &capacity, &available);
  counts.counts[0] = capacity;
  counts.counts[1] = available;
  counts.counts[2] = capacity > available ? capacity - available : 0;
  return counts;
}

WireSessionCounts wireSessionCounts() {
  WireSessionCounts counts;
  koalSessionCounts(&counts.multicastSend, &counts.multicastReceive, &counts.unicastSend);
  counts.fromNet = static_cast<uint32_t>(inboundBacklogCount());
  return counts;
}

}  // namespace vexa::qvd
