// Where KOAL meets the sockets: every datagram a session sends, every
// message it hands to a network's inbound queue and the room it takes for
// a reassembled message go through this table. The daemon uses the UDP
// send, inbound queue and accumulator of its sockets; tests put their own
// functions in to capture datagrams and deliveries.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include "udp_send.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

struct KoalIo {
  // One datagram: header then payload, from the send socket of (address,
  // port) to `destination`. `broadcast` picks the session's own socket.
  void (*send)(uint32_t address, uint16_t port, const void* header, uint32_t headerLength,
               const void* payload, uint32_t payloadLength, const sockaddr_in* destination,
               bool broadcast);
  // One received message for the network's inbound processing; the call
  // takes over the reference on `buffer`.
  void (*deliver)(DaemonNetwork* network, vexaBuffer* buffer, uint16_t port, uint32_t sender,
                  uint32_t group, uint32_t length, uint32_t offset, bool broadcast, bool restart,
                  uint16_t replyPort);
  // Room for a message of `length` bytes: a buffer (one reference for the
  // caller) and the offset in it; 0 or 19.
  vexaStatus (*allocate)(uint32_t length, int slot, vexaBuffer** buffer, uint32_t* offset);
};

// The table in use; installKoalIo(nullptr) puts the daemon's back.
const KoalIo& koalIo();
void installKoalIo(const KoalIo* io);

// While one lives on a thread, the datagrams the thread sends through the
// daemon's table are gathered and go out together (UdpSendBatch); through
// a table put in by a test each goes at once.
class KoalSendBatch {
 public:
  KoalSendBatch();
  KoalSendBatch(const KoalSendBatch&) = delete;
  KoalSendBatch& operator=(const KoalSendBatch&) = delete;

 private:
  std::optional<UdpSendBatch> batch_;
};

// The accumulator slot of reassembled KOAL messages.
inline constexpr int kKoalAccumulatorSlot = 1;

}  // namespace vexa::qvd
