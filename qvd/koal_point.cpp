// Point-to-point KOAL sessions: no session of this kind is made yet, so
// their packets are counted as received and dropped, and teardowns have
// nothing to end.
#include "koal_point.h"

#include <atomic>

namespace vexa::qvd {
namespace {
std::atomic<uint64_t> droppedPointPackets{0};
}

void koalPointTeardown(uint16_t, uint32_t, uint16_t) {}
void koalPointRemoveAll(KoalPortEntry*) {}
void koalPointShutdownOutbound(uint16_t, uint32_t) {}

void koalOnPointPacket(const KoalReceivedPacket&, uint16_t) {
  droppedPointPackets.fetch_add(1, std::memory_order_relaxed);
}

uint64_t koalDroppedPointPackets() { return droppedPointPackets.load(); }

}  // namespace vexa::qvd
