/*
 * Empty bodies for the service statistics and error reporting calls: they record, send and start
 * nothing.
 */
#include "service_statistics.h"

namespace vexa::qvd {
void countStatistic(DaemonService*, uint32_t, uint32_t, uint64_t) {}
void noteStatisticHost(DaemonService*, uint32_t, uint32_t) {}
void reportKoalError(DaemonNetwork*, uint32_t, uint32_t, uint16_t, uint32_t) {}
// The caller's vexaDpa pointer is left untouched.
void sendKoalErrorAdvisory(DaemonService*, uint32_t, uint32_t, uint16_t, uint32_t, vexaDpa**) {}
// Always false, as no errors are held.
bool flushKoalErrors(DaemonService*) { return false; }
void runServiceAlerts(DaemonService*, double) {}
void startServiceStatistics(DaemonService*) {}
void stopServiceStatistics(DaemonService*) {}
}  // namespace vexa::qvd
