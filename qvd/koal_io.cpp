// The daemon's socket functions behind the KOAL send and delivery table.
#include "koal_io.h"

#include <atomic>

namespace vexa::qvd {
namespace {

void sendNowhere(uint32_t, uint16_t, const void*, uint32_t, const void*, uint32_t,
                 const sockaddr_in*, bool) {}

void deliverNowhere(DaemonNetwork*, vexaBuffer* buffer, uint16_t, uint32_t, uint32_t, uint32_t,
                    uint32_t, bool, bool, uint16_t) {
  // Delivery ends the buffer's use here, so dropping a packet still has to release it.
  _vexaBuffer_Release(buffer);
}

// Each call gets a buffer of its own, so the data starts at offset 0.
vexaStatus allocatePrivate(uint32_t length, int, vexaBuffer** buffer, uint32_t* offset) {
  *buffer = _vexaBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

constexpr KoalIo kDaemonIo = {sendNowhere, deliverNowhere, allocatePrivate};

std::atomic<const KoalIo*> installed{&kDaemonIo};

}  // namespace

const KoalIo& koalIo() { return *installed.load(std::memory_order_acquire); }

// Only the pointer is kept, so the table must outlive its use; null brings back the daemon's own.
void installKoalIo(const KoalIo* io) {
  // Pairs with the acquire load in koalIo().
  installed.store(io != nullptr ? io : &kDaemonIo, std::memory_order_release);
}

}  // namespace vexa::qvd
