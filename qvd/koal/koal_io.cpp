// The daemon's socket functions behind the KOAL send and delivery table.
#include "koal_io.h"

#include <atomic>

#include "inbound_queue.h"
#include "udp_send.h"

namespace vexa::qvd {
namespace {

constexpr KoalIo kDaemonIo = {sendUdpPacket, queueInboundBuffer, allocInboundBuffer};

std::atomic<const KoalIo*> installed{&kDaemonIo};

}  // namespace

const KoalIo& koalIo() { return *installed.load(std::memory_order_acquire); }

void installKoalIo(const KoalIo* io) {
  installed.store(io != nullptr ? io : &kDaemonIo, std::memory_order_release);
}

KoalSendBatch::KoalSendBatch() {
  if (&koalIo() == &kDaemonIo) batch_.emplace();
}

}  // namespace vexa::qvd
