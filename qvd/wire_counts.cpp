// The wire protocol's counts as the reports read them. The wire protocol
// is not part of this daemon yet, so every count is 0; its units fill
// these in when they arrive.
#include "wire_counts.h"

namespace vexa::qvd {

ServiceCounters serviceTotals(const DaemonService*) { return ServiceCounters{}; }

std::vector<DestinationCounters> serviceDestinations(const DaemonService*) { return {}; }

uint16_t serviceSendSocketId(const DaemonService*) { return 0; }

WirePoolCounts wirePoolCounts() { return WirePoolCounts{}; }

WireSessionCounts wireSessionCounts() { return WireSessionCounts{}; }

}  // namespace vexa::qvd
