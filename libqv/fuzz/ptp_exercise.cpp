// The direct channel against arbitrary datagrams (see ptp_exercise.h). The
// library and the peer's socket (which takes what the channel sends, so
// that its sends never fail) are made once per process.
#include "fuzz/ptp_exercise.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "ptp_channel.h"
#include "util/byte_order.h"
#include "vexa_internal.h"

namespace vexa::fuzz {
namespace {

using ptp::Header;

constexpr uint32_t kPeerId = 0x5A5A0001;
constexpr uint64_t kPeerFirstSequence = 1000;
// What the channel may send in one input: well below the backlog at which
// a sender waits for the peer (which never acknowledges on its own).
constexpr uint32_t kSendBudget = 1 << 20;

struct World {
  int peer = -1;
  uint32_t address = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;  // network order
};

World* world() {
  static World* made = [] {
    auto* w = new World;
    if (vexa_Open() != VEXA_SUCCESS) return static_cast<World*>(nullptr);
    w->peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = w->address;
    socklen_t length = sizeof where;
    if (w->peer < 0 || bind(w->peer, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        getsockname(w->peer, reinterpret_cast<sockaddr*>(&where), &length) != 0)
      return static_cast<World*>(nullptr);
    w->port = where.sin_port;
    return w;
  }();
  return made;
}

void drain(const World& w) {
  unsigned char sink[2048];
  while (recv(w.peer, sink, sizeof sink, 0) >= 0) {
  }
}

void onData(uint32_t, uint16_t, vexaMsg* messages, uint32_t count, void*) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = nullptr;
    vexaMsg_ConvertToString(messages[i], &text);
    _vexaMsg_Release(messages[i]);
  }
}

void onDataLoss(int, uint32_t, uint16_t, uint32_t, void*) {}

void handle(vexaPtpChannel* channel, const unsigned char* bytes, size_t length, uint32_t address,
            uint16_t port) {
  ptp::Outbox outbox;
  ptp::handleDatagram(channel, {bytes, length}, address, port, outbox);
}

void handleHeader(vexaPtpChannel* channel, const Header& header, const World& w) {
  unsigned char datagram[ptp::kMaxDatagram];
  size_t length = ptp::writeDatagram(header, nullptr, {}, datagram);
  handle(channel, datagram, length, w.address, w.port);
}

// What the connection expects next, read under the peer's lock.
struct Expected {
  bool found = false;
  uint32_t ownId = 0;
  uint64_t nextExpected = 0;
  uint64_t nextSend = 0;
};

Expected expected(vexaPtpChannel* channel, const World& w) {
  Expected e;
  ptp::Peer* peer = ptp::findPeer(channel, w.address, w.port);
  if (peer == nullptr) return e;
  {
    ptp::PeerHold hold(peer);
    e.found = !peer->closed;
    e.ownId = peer->ownId;
    e.nextExpected = peer->nextExpected;
    e.nextSend = peer->nextSend;
  }
  ptp::releasePeer(peer);
  return e;
}

// The peer's connect packet and the acknowledgement of the channel's
// answer: the connection is established.
void connectPeer(vexaPtpChannel* channel, const World& w) {
  Header connect;
  connect.senderId = kPeerId;
  connect.sequence = kPeerFirstSequence;
  connect.flags = ptp::kConnect;
  connect.window = ptp::kOfferedWindow;
  handleHeader(channel, connect, w);
  Expected e = expected(channel, w);
  if (!e.found) return;
  Header ack;
  ack.senderId = kPeerId;
  ack.receiverId = e.ownId;
  ack.sequence = kPeerFirstSequence + 1;
  ack.acknowledgement = e.nextSend;
  ack.window = ptp::kOfferedWindow;
  handleHeader(channel, ack, w);
}

// Up to a few fragments (a byte of the input times 37); held in place, so
// that the exercise allocates nothing of its own.
constexpr uint32_t kLargestMessage = 255 * 37;

void sendMessage(vexaPtpChannel* channel, const World& w, uint32_t bytes) {
  vexaMsg message = nullptr;
  if (bytes > kLargestMessage || vexaMsg_Create(&message) != VEXA_SUCCESS) return;
  std::array<unsigned char, kLargestMessage> blob;
  blob.fill(0x5C);
  vexaMsg_SetSendSubject(message, "_INBOX.7F000001.P1.fuzz");
  vexaMsg_AddOpaqueEx(message, "blob", blob.data(), bytes, 0);
  _vexaPtp_Send(channel, w.address, w.port, &message, 1, 0);
  vexaMsg_Destroy(message);
}

}  // namespace

void exerciseDirectChannel(const uint8_t* data, size_t size) {
  World* w = world();
  if (w == nullptr) return;
  vexaPtpChannel* channel = nullptr;
  if (_vexaPtp_Create(&channel, w->address, 0, onData, onDataLoss, nullptr) != VEXA_SUCCESS) return;
  connectPeer(channel, *w);
  uint32_t sent = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    size_t length = std::min<size_t>(loadU16BE(data + at), ptp::kMaxDatagram);
    const uint8_t control = data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    unsigned char datagram[ptp::kMaxDatagram] = {};
    std::copy(data + at, data + at + length, datagram);
    at += length;
    if ((control & 8) != 0 && sent < kSendBudget) {
      const uint32_t bytes = at < size ? uint32_t{data[at]} * 37 : 0;
      sendMessage(channel, *w, bytes);
      sent += bytes + 100;
    }
    if (length >= ptp::kHeaderSize && (control & 7) != 0) {
      Expected e = expected(channel, *w);
      if ((control & 1) != 0) {
        storeU32BE(datagram, kPeerId);
        storeU32BE(datagram + 4, e.ownId);
      }
      if ((control & 2) != 0)
        storeU64BE(datagram + 8, e.nextExpected + datagram[15] % (2 * ptp::kOfferedWindow) - 2);
      if ((control & 4) != 0) storeU64BE(datagram + 16, e.nextSend - datagram[23] % 4);
      storeU16BE(datagram + 30, ptp::checksum(datagram));
    }
    const uint16_t port = (control & 16) != 0 ? static_cast<uint16_t>(w->port ^ 0x0100) : w->port;
    handle(channel, datagram, length, w->address, port);
  }
  _vexaPtp_Destroy(channel, 0);
  drain(*w);
}

}  // namespace vexa::fuzz
