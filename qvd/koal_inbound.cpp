/*
 * Placeholder receive side that keeps no state: packets are ignored, no host is ever known, the
 * byte count stays 0 and joins report success.
 */
#include "koal_inbound.h"

namespace vexa::qvd {
void koalOnData(const KoalReceivedPacket&) {}
void koalOnNull(const KoalReceivedPacket&) {}
void koalOnRetransReject(const KoalReceivedPacket&) {}
void koalUpdateReceiveReliability(uint16_t, double) {}
bool koalKnowsHost(uint16_t, uint32_t, uint32_t, uint16_t, bool) { return false; }
uint64_t koalInboundBytes() { return 0; }
vexaStatus koalJoinGroup(DaemonNetwork*, uint32_t) { return VEXA_SUCCESS; }
void koalNetworkClosing(DaemonNetwork*) {}
}  // namespace vexa::qvd
