// The receive checks of KOAL datagrams: the filter that runs in the
// receive thread before any lock, and the dispatch by kind through a
// table of handlers. Every datagram that fails a check is dropped; only a
// bad source and a bad magic are logged.
#include "koal_receive.h"

#include <arpa/inet.h>

#include <atomic>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "koal.h"
#include "koal_inbound.h"
#include "koal_outbound.h"
#include "koal_point.h"
#include "options.h"
#include "service_statistics.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kShortest = 20;  // 19 bytes or less are ignored
constexpr uint32_t kMaxKind = 9;

std::atomic<uint64_t> dropped{0};

using Handler = void (*)(const KoalReceivedPacket& packet, uint16_t type);

void onData(const KoalReceivedPacket& packet, uint16_t) { koalOnData(packet); }
void onRequest(const KoalReceivedPacket& packet, uint16_t) { koalOnRetransRequest(packet); }
void onNull(const KoalReceivedPacket& packet, uint16_t) { koalOnNull(packet); }
void onReject(const KoalReceivedPacket& packet, uint16_t) { koalOnRetransReject(packet); }

struct KindEntry {
  Handler handler;
  uint32_t shortest;  // bytes the datagram must have
};

// By kind: 1 data, 3 request, 4 keep-alive, 5 reject, 6 to 9
// point-to-point; 0 and 2 have no handler.
constexpr KindEntry kKinds[kMaxKind + 1] = {
    {nullptr, 0},
    {onData, kKoalDataHeaderSize},
    {nullptr, 0},
    {onRequest, kKoalHeaderSize},
    {onNull, kKoalHeaderSize},
    {onReject, kKoalHeaderSize},
    {koalOnPointPacket, kKoalDataHeaderSize},
    {koalOnPointPacket, kKoalHeaderSize},
    {koalOnPointPacket, kKoalHeaderSize},
    {koalOnPointPacket, kKoalHeaderSize},
};

// Error 0 against the sender, reported at once through the service of
// the receiving port.
void reportMalformed(const KoalReceivedPacket& packet) {
  for (DaemonNetwork* network : collectNetworksOfPort(packet.servicePort, false)) {
    if (DaemonService* service = network->service; service != nullptr && !network->isSend()) {
      serviceLock(service);
      if (service->alive && service->dataReceive == network)
        reportKoalError(network, static_cast<uint32_t>(KoalErrorCode::kInboundUnreadable),
                        packet.senderAddress, packet.senderPort, 1);
      serviceUnlock(service);
    }
    networkRelease(network);
  }
}

}  // namespace

bool koalFilterPacket(const unsigned char* datagram, uint32_t senderAddress,
                      uint32_t* destinationId, uint32_t length, uint32_t ownAddress) {
  if (destinationId != nullptr) *destinationId = 0;
  if (length < kKoalHeaderSize) return true;
  uint32_t sourceId = loadRaw<uint32_t>(datagram + 4);
  uint32_t destination = loadRaw<uint32_t>(datagram + 12);
  if (destinationId != nullptr && koalIsMulticast(destination)) *destinationId = destination;
  if (options().reusePortNumber != 0) return true;
  if (sourceId == ownAddress) return false;
  if (sourceId == 0 || sourceId == 0xFFFFFFFF || senderAddress == 0 ||
      senderAddress == 0xFFFFFFFF) {
    _vexa_derror("bad packet from host %s with source id %x.", ipAddressText(senderAddress),
                 ntohl(sourceId));
    return false;
  }
  return true;
}

void koalReceivePacket(const KoalReceivedPacket& packet) {
  if (packet.buffer == nullptr || packet.length < kShortest ||
      packet.length > packet.buffer->size) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const unsigned char* datagram = packet.buffer->data;
  uint32_t magic = loadU32BE(datagram);
  if (magic != kKoalMagic) {
    _vexa_derror(
        "malformed incoming packet from host %s, port %u with source id 0x%x and magic 0x%x.",
        ipAddressText(packet.senderAddress), static_cast<unsigned>(ntohs(packet.servicePort)),
        ntohl(loadRaw<uint32_t>(datagram + 4)), magic);
    dropped.fetch_add(1, std::memory_order_relaxed);
    reportMalformed(packet);
    return;
  }
  uint16_t type = packet.length >= kKoalHeaderSize ? loadU16BE(datagram + 16) : 0;
  if (type > kMaxKind || kKinds[type].handler == nullptr || packet.length < kKinds[type].shortest) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  kKinds[type].handler(packet, type);
}

uint64_t koalDroppedPackets() { return dropped.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
