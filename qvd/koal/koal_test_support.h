// Test helpers for KOAL sessions driven directly with packets: a capture
// of every datagram KOAL sends and every message it delivers (in place of
// the sockets), a service with its send and receive networks, datagram
// builders, and the driven clock with a barrier for the timer queue.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "koal.h"
#include "koal_io.h"
#include "koal_packet.h"
#include "options.h"
#include "service_statistics.h"
#include "support/daemon_process.h"
#include "support/ptp_hand_peer.h"
#include "util/byte_order.h"
#include "util/clock.h"

namespace vexa::qvd::test {

// One datagram as the capture recorded it. `to` and `toPort` are copied from the sockaddr and so
// are in network order. With keepPayloads(false), `bytes` ends after the header part that was
// handed to send.
struct SentDatagram {
  KoalPacketHeader header;
  std::vector<unsigned char> bytes;  // header and payload
  uint32_t to = 0;
  uint16_t toPort = 0;
  std::vector<uint32_t> requested() const {  // the numbers of a request
    std::vector<uint32_t> numbers;
    // Stops before a trailing piece shorter than four bytes, so a request with 12 bytes after the
    // header yields three numbers and one with 14 bytes yields the same three.
    for (size_t at = kKoalHeaderSize; at + 4 <= bytes.size(); at += 4)
      numbers.push_back(loadU32BE(bytes.data() + at));
    return numbers;
  }
  // Meaningful only for data packets, whose longer header is skipped here. The pointer reaches
  // into `bytes`, so the record must be kept in a variable: sent() hands out copies, and a
  // temporary one takes its bytes with it.
  const unsigned char* payload() const { return bytes.data() + kKoalDataHeaderSize; }
};

struct Delivery {
  std::vector<unsigned char> bytes;
  uint32_t sender = 0;
  uint32_t group = 0;
  bool restart = false;
};

// One observed advisory. `hasLost` tells whether the message had a "lost" field readable as a
// 32-bit integer; the field's value isn't kept.
struct AdvisoryReport {
  uint32_t code, host;
  uint16_t port;
  uint32_t count;
  bool hasLost;
};

class KoalCapture {
 public:
  // One instance per process, because the hooks in kCaptureIo are plain functions with no context
  // argument and must find their state by themselves.
  static KoalCapture& get() {
    static KoalCapture capture;
    return capture;
  }
  // Empties the three records but leaves the keepPayloads setting, which therefore carries over
  // into later tests of the same process until it is set again.
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
    delivered_.clear();
    advisories_.clear();
  }
  std::vector<SentDatagram> sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  // Filters the copy made by sent() and takes no lock itself: lock_ isn't recursive, so holding it
  // around that call would deadlock.
  std::vector<SentDatagram> sentOfType(KoalPacketType type) {
    std::vector<SentDatagram> found;
    for (SentDatagram& d : sent())
      if (d.header.type == static_cast<uint16_t>(type)) found.push_back(d);
    return found;
  }
  std::vector<Delivery> delivered() {
    std::lock_guard<std::mutex> hold(lock_);
    return delivered_;
  }
  std::vector<AdvisoryReport> advisories() {
    std::lock_guard<std::mutex> hold(lock_);
    return advisories_;
  }
  void keepPayloads(bool keep) { keepPayloads_ = keep; }

  // Stands in for the socket send. Header and payload are copied, since the record outlives the
  // call, and the header fields are decoded from the copied bytes. The lock is taken only for the
  // final append.
  static void send(uint32_t, uint16_t, const void* header, uint32_t headerLength,
                   const void* payload, uint32_t payloadLength, const sockaddr_in* destination,
                   bool) {
    KoalCapture& self = get();
    SentDatagram d;
    const auto* h = static_cast<const unsigned char*>(header);
    d.bytes.assign(h, h + headerLength);
    if (payload != nullptr && self.keepPayloads_) {
      const auto* p = static_cast<const unsigned char*>(payload);
      d.bytes.insert(d.bytes.end(), p, p + payloadLength);
    }
    decodeKoalHeader(d.bytes, d.header);
    d.to = destination->sin_addr.s_addr;
    d.toPort = destination->sin_port;
    std::lock_guard<std::mutex> hold(self.lock_);
    self.sent_.push_back(std::move(d));
  }
  // Stands in for delivery to clients and consumes one reference on the buffer. The message's
  // bytes must therefore be copied out before the release, which may free them.
  static void deliver(DaemonNetwork*, vexaBuffer* buffer, uint16_t, uint32_t sender, uint32_t group,
                      uint32_t length, uint32_t offset, bool, bool restart, uint16_t) {
    Delivery d;
    d.bytes.assign(buffer->data + offset, buffer->data + offset + length);
    d.sender = sender;
    d.group = group;
    d.restart = restart;
    _vexaBuffer_Release(buffer);
    std::lock_guard<std::mutex> hold(get().lock_);
    get().delivered_.push_back(std::move(d));
  }
  // Leaves 16 bytes in front of the message, so code that ignores the returned offset shows up as
  // wrong bytes. A length of 100 gives a buffer of 116 with the message at 16 to 115.
  static vexaStatus allocate(uint32_t length, int, vexaBuffer** buffer, uint32_t* offset) {
    *buffer = _vexaBuffer_Create(length + 16);
    *offset = 16;
    return *buffer != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
  }
  static void observe(uint32_t code, uint32_t host, uint16_t port, uint32_t count,
                      vexaMsg advisory) {
    int32_t lost = 0;
    bool hasLost = vexaMsg_GetI32Ex(advisory, "lost", &lost, 0) == VEXA_SUCCESS;
    std::lock_guard<std::mutex> hold(get().lock_);
    get().advisories_.push_back({code, host, port, count, hasLost});
  }

 private:
  std::mutex lock_;
  std::vector<SentDatagram> sent_;
  std::vector<Delivery> delivered_;
  std::vector<AdvisoryReport> advisories_;
  bool keepPayloads_ = true;
};

inline const KoalIo kCaptureIo = {KoalCapture::send, KoalCapture::deliver, KoalCapture::allocate};

// One sender's datagrams as a remote daemon would make them.
struct RemoteSender {
  uint32_t address = inet_addr("10.9.0.2");
  uint32_t incarnation = 1700000000;
  uint32_t group = inet_addr("239.9.9.9");
  uint32_t oldest = 1001;  // for the window code

  // `data` selects only the size and form of the header; the length and fragment fields of a data
  // header aren't set here, and data() writes them afterwards. The window code is derived from
  // `oldest` and `sequence`, so a test that moves the sender's window changes `oldest` first.
  std::vector<unsigned char> header(KoalPacketType type, uint32_t sequence, bool data) const {
    KoalPacketHeader h;
    h.sourceId = address;
    h.incarnation = incarnation;
    h.destinationId = group;
    h.type = static_cast<uint16_t>(type);
    h.sequence = sequence;
    h.window = koalWindowCode(oldest, sequence);
    std::vector<unsigned char> bytes(data ? kKoalDataHeaderSize : kKoalHeaderSize);
    encodeKoalHeader(h, data, bytes.data());
    return bytes;
  }
  // A data packet carrying `payload` whole (fragment 0) or as fragment n
  // of a message of `total` bytes.
  std::vector<unsigned char> data(uint32_t sequence, const std::vector<unsigned char>& payload,
                                  uint16_t fragment = 0, uint32_t total = 0) const {
    std::vector<unsigned char> bytes = header(KoalPacketType::kData, sequence, true);
    // Three big-endian fields complete the data header: the whole message's length, this
    // fragment's length and the fragment number. A `total` of 0 means the payload is the whole
    // message, so 50 bytes with the defaults store 50, 50 and 0. The second field has 16 bits,
    // which limits a payload to 65535 bytes.
    storeU32BE(bytes.data() + 24, total != 0 ? total : static_cast<uint32_t>(payload.size()));
    storeU16BE(bytes.data() + 28, static_cast<uint16_t>(payload.size()));
    storeU16BE(bytes.data() + 30, fragment);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  std::vector<unsigned char> keepAlive(uint32_t sequence, double reliability = 60) const {
    std::vector<unsigned char> bytes = header(KoalPacketType::kKeepAlive, sequence, false);
    // The header is encoded in its short form and then grown with zero bytes, which makes room for
    // the reliability value directly behind it.
    bytes.resize(kKoalDataHeaderSize);
    encodeKoalReliability(reliability, bytes.data() + kKoalHeaderSize);
    return bytes;
  }
  std::vector<unsigned char> reject(uint32_t sequence) const {
    return header(KoalPacketType::kRetransReject, sequence, false);
  }
};

// A request as a receiving daemon makes it.
inline std::vector<unsigned char> retransRequest(uint32_t from, uint32_t group,
                                                 const std::vector<uint32_t>& numbers,
                                                 uint16_t window = kKoalRequestWindow) {
  KoalPacketHeader h;
  h.sourceId = from;
  h.incarnation = 1700000000;
  h.destinationId = group;
  h.type = static_cast<uint16_t>(KoalPacketType::kRetransRequest);
  h.window = window;
  // In a request the sequence field holds the byte length of the number list rather than a packet
  // number: three numbers give 12.
  h.sequence = static_cast<uint32_t>(numbers.size() * 4);
  std::vector<unsigned char> bytes(kKoalHeaderSize + numbers.size() * 4);
  encodeKoalHeader(h, false, bytes.data());
  for (size_t i = 0; i < numbers.size(); ++i)
    storeU32BE(bytes.data() + kKoalHeaderSize + 4 * i, numbers[i]);
  return bytes;
}

// A repeatable pattern: seed 10 gives 10, 17, 24 and so on, modulo 256. Payloads made with
// different seeds differ at every position, so mixed-up messages can be told apart.
inline std::vector<unsigned char> payloadOf(uint32_t size, unsigned char seed) {
  std::vector<unsigned char> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

// A service on a free port of interface 10.9.0.1 with group 239.9.9.9 (or a
// broadcast network), its send and receive networks made by the daemon's
// network code, KOAL with the capture in place of the sockets, and the
// clock driven.
class KoalFixture : public ::testing::Test {
 protected:
  // The frozen clock's first value. Adding steps of 1/32 to it stays exact in a double.
  static constexpr double kStart = 2.0e9;
  void SetUp() override { start(60, true); }
  void TearDown() override { stop(); }

  // Builds everything in dependency order. A test that wants another reliability or a broadcast
  // network calls stop() and then start() again. A failing ASSERT returns from here at once and
  // leaves the later steps undone.
  void start(double reliability, bool multicast) {
    resetOptions();
    options().multicastOn = false;
    connectEngineUnits();
    ASSERT_EQ(daemonPreInit(), VEXA_SUCCESS);  // the daemon lock
    options().multicastOn = true;
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    // Set as soon as the library is open, because TearDown also runs after a failed SetUp and
    // stop() does nothing while this is false.
    opened_ = true;
    ASSERT_EQ(koalInit(), VEXA_SUCCESS);
    KoalCapture::get().clear();
    // The capture goes in before any network exists, so no datagram of the test reaches a socket.
    // The clock is likewise frozen before the service and its networks are made.
    installKoalIo(&kCaptureIo);
    setKoalAdvisoryObserver(KoalCapture::observe);
    vexa::clock::freezeAt(kStart);
    vexa::test::settleTimers();
    service_ = new DaemonService;
    __vexaMutex_Create(&service_->lock);
    service_->port = htons(vexa::test::freePort());  // claimed: tests run side by side
    service_->interfaceAddress = inet_addr("10.9.0.1");
    service_->reliability = reliability;
    service_->alive = true;
    // The fixture's own reference, dropped by serviceRelease in stop().
    service_->references.store(1);
    // Without multicast, group_ is 0, the group list is empty and traffic goes to 10.9.255.255.
    // receive() also passes group_ as the packet's local address.
    group_ = multicast ? inet_addr("239.9.9.9") : 0;
    uint32_t send = multicast ? group_ : inet_addr("10.9.255.255");
    std::vector<uint32_t> groups;
    if (multicast) groups.push_back(group_);
    ASSERT_EQ(createNetwork(&send_, service_, NetworkKind::kSend, send, groups.data(),
                            static_cast<uint32_t>(groups.size())),
              VEXA_SUCCESS);
    ASSERT_EQ(createNetwork(&receive_, service_, NetworkKind::kReceive, send, groups.data(),
                            static_cast<uint32_t>(groups.size())),
              VEXA_SUCCESS);
    ASSERT_EQ(createNetwork(&inbox_, service_, NetworkKind::kInbox, send, groups.data(),
                            static_cast<uint32_t>(groups.size())),
              VEXA_SUCCESS);
    service_->dataSend = send_;
    service_->dataReceive = receive_;
    service_->inbox = inbox_;
    // Each network now has two holders, the fixture as its creator and the service through its
    // link. stop() drops the two separately.
    networkRetain(send_);
    networkRetain(receive_);
    networkRetain(inbox_);
  }

  void stop() {
    if (!opened_) return;
    for (DaemonNetwork* network : {send_, receive_, inbox_}) {
      if (network == nullptr) continue;
      networkShutdown(network);
      networkRelease(network);  // the creator's
    }
    {
      serviceLock(service_);
      service_->alive = false;
      // The links are taken out under the service lock but released after it is let go, so
      // networkRelease never runs with that lock held by this thread.
      DaemonNetwork* links[] = {std::exchange(service_->dataSend, nullptr),
                                std::exchange(service_->dataReceive, nullptr),
                                std::exchange(service_->inbox, nullptr)};
      serviceUnlock(service_);
      for (DaemonNetwork* network : links)
        if (network != nullptr) networkRelease(network);
    }
    stopServiceStatistics(service_);
    // Armed timers hold references on sessions, and sessions hold one on the service. Waiting for
    // the timer queue lets those go before the fixture gives up its own.
    vexa::test::settleTimers();
    serviceRelease(service_);
    installKoalIo(nullptr);
    setKoalAdvisoryObserver(nullptr);
    vexa::clock::release();
    koalTerm();
    vexa_Close();
    opened_ = false;
  }

  // One datagram into the receive path as a receive thread hands it over.
  void receive(const std::vector<unsigned char>& datagram, uint32_t sender = inet_addr("10.9.0.2"),
               uint16_t senderPort = 0) {
    if (senderPort == 0) senderPort = service_->port;
    vexaBuffer* buffer = _vexaBuffer_Create(kKoalMaxDatagram);
    ASSERT_NE(buffer, nullptr);
    // A datagram longer than the buffer is cut to kKoalMaxDatagram. An empty one skips the copy
    // but still goes to the filter with length 0.
    size_t size = std::min<size_t>(datagram.size(), kKoalMaxDatagram);
    if (size > 0) std::memcpy(buffer->data, datagram.data(), size);
    KoalReceivedPacket packet;
    packet.buffer = buffer;
    packet.senderAddress = sender;
    packet.senderPort = senderPort;
    packet.servicePort = service_->port;
    packet.localAddress = group_;
    packet.length = static_cast<uint32_t>(size);
    // The filter also fills in destinationId, so it must run before koalReceivePacket. A refused
    // packet is dropped without a test failure, which lets tests check that nothing was delivered.
    if (koalFilterPacket(buffer->data, sender, &packet.destinationId, packet.length,
                         service_->interfaceAddress))
      koalReceivePacket(packet);
    _vexaBuffer_Release(buffer);
  }

  // Moves the driven clock in steps of at most `step`, letting the timers
  // that fall due run after each. The default step is a binary fraction,
  // so that the clock lands on exact values.
  static constexpr double kStep = 1.0 / 32;
  static void advance(double seconds, double step = kStep) {
    // The last step is whatever remains: 0.1 seconds moves three times by 0.03125 and once by
    // 0.00625. The small bound ends the loop when subtraction leaves a rounding residue instead of
    // zero.
    while (seconds > 1e-9) {
      double move = std::min(seconds, step);
      vexa::test::advanceClock(move);
      seconds -= move;
    }
  }

  uint64_t counter(uint32_t index) {
    serviceLock(service_);
    uint64_t value = service_->statistics.counters[index];
    serviceUnlock(service_);
    return value;
  }

  KoalCapture& capture() { return KoalCapture::get(); }

  DaemonService* service_ = nullptr;
  DaemonNetwork* send_ = nullptr;
  DaemonNetwork* receive_ = nullptr;
  DaemonNetwork* inbox_ = nullptr;
  uint32_t group_ = 0;
  bool opened_ = false;
};

}  // namespace vexa::qvd::test
