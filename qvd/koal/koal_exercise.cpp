// The KOAL receive path against arbitrary datagrams (see koal_exercise.h).
// The daemon state, the service and its two networks are made once per
// process; each input starts with fresh sessions (and ends by shutting
// them down) so that inputs do not depend on each other.
#include "koal_exercise.h"

#include <arpa/inet.h>

#include <algorithm>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "koal.h"
#include "koal_io.h"
#include "koal_packet.h"
#include "koal_point.h"
#include "options.h"
#include "util/byte_order.h"

namespace vexa::qvd::fuzz {
namespace {

void sendNowhere(uint32_t, uint16_t, const void*, uint32_t, const void*, uint32_t,
                 const sockaddr_in*, bool) {}

void deliverNowhere(DaemonNetwork*, vexaBuffer* buffer, uint16_t, uint32_t, uint32_t,
                    uint32_t length, uint32_t offset, bool, bool, uint16_t) {
  // Touch every delivered byte so that a bad range shows under the
  // sanitizers.
  volatile unsigned char sum = 0;
  for (uint32_t i = 0; i < length; ++i)
    sum = static_cast<unsigned char>(sum + buffer->data[offset + i]);
  _vexaBuffer_Release(buffer);
}

vexaStatus allocateExact(uint32_t length, int, vexaBuffer** buffer, uint32_t* offset) {
  *buffer = _vexaBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

const KoalIo kSink = {sendNowhere, deliverNowhere, allocateExact};

struct World {
  DaemonService* service = nullptr;
  DaemonNetwork* receive = nullptr;
  DaemonNetwork* inbox = nullptr;
  uint32_t group = inet_addr("239.9.9.9");
};

World& world() {
  static World* made = [] {
    auto* w = new World;
    resetOptions();
    options().multicastOn = false;
    connectEngineUnits();
    daemonPreInit();
    vexa_Open();
    koalInit();
    installKoalIo(&kSink);
    w->service = new DaemonService;
    __vexaMutex_Create(&w->service->lock);
    w->service->port = htons(7999);
    w->service->interfaceAddress = inet_addr("10.9.0.1");
    w->service->reliability = 60;
    w->service->alive = true;
    w->service->references.store(1);
    if (createNetwork(&w->receive, w->service, NetworkKind::kReceive, w->group, &w->group, 1) !=
        VEXA_SUCCESS)
      w->receive = nullptr;
    uint32_t own = w->service->interfaceAddress;
    if (createNetwork(&w->inbox, w->service, NetworkKind::kInbox, w->group, &own, 1) !=
        VEXA_SUCCESS)
      w->inbox = nullptr;
    return w;
  }();
  return *made;
}

}  // namespace

void exerciseKoalDatagrams(const uint8_t* data, size_t size) {
  World& w = world();
  if (w.receive == nullptr || w.inbox == nullptr) return;
  // Fresh sessions for this input: its own inbound broadcast session and
  // point-to-point receive entry, shut down again at its end.
  koalJoinGroup(w.receive, w.group);
  koalOpenPtpReceive(w.inbox);
  size_t at = 0;
  while (at + 2 <= size) {
    uint32_t length = std::min<uint32_t>(loadU16BE(data + at), kKoalMaxDatagram);
    at += 2;
    length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
    vexaBuffer* buffer = _vexaBuffer_Create(kKoalMaxDatagram);
    if (buffer == nullptr) break;
    std::copy(data + at, data + at + length, buffer->data);
    at += length;
    KoalReceivedPacket packet;
    packet.buffer = buffer;
    packet.senderAddress = inet_addr("10.9.0.2");
    packet.senderPort = w.service->port;
    packet.servicePort = w.service->port;
    packet.localAddress = w.group;
    packet.length = length;
    if (koalFilterPacket(buffer->data, packet.senderAddress, &packet.destinationId, length,
                         w.service->interfaceAddress))
      koalReceivePacket(packet);
    _vexaBuffer_Release(buffer);
  }
  koalNetworkClosing(w.receive);
  koalNetworkClosing(w.inbox);
}

}  // namespace vexa::qvd::fuzz
