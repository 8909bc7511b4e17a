// Outbound broadcast sessions driven through koalSendBroadcast and
// retransmission requests, with the datagrams captured in place of the
// sockets and the clock driven by hand.
#include "koal_outbound.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "koal_test_support.h"
#include "message_distribution.h"
#include "msg_internal.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

using test::KoalFixture;
using test::SentDatagram;

// A message whose wire form is exactly `size` bytes.
vexaMsg messageOfSize(uint32_t size) {
  uint32_t payload = size > 64 ? size - 64 : 1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    vexaMsg message = nullptr;
    if (vexaMsg_Create(&message) != VEXA_SUCCESS) return nullptr;
    std::vector<unsigned char> bytes(payload, 0x5A);
    vexaMsg_AddOpaqueEx(message, "p", bytes.data(), payload, 0);
    const unsigned char* wire = nullptr;
    uint32_t length = 0;
    vexa::msg::wireBytes(message, wire, length);
    if (length == size) return message;
    vexaMsg_Destroy(message);
    payload = static_cast<uint32_t>(static_cast<int64_t>(payload) + size - length);
  }
  return nullptr;
}

class KoalOutbound : public KoalFixture {
 protected:
  // Sends messages of the given sizes in one vector.
  void sendSizes(const std::vector<uint32_t>& sizes) {
    vexaDpa* messages = _vexaDpa_Create(4);
    for (uint32_t size : sizes) {
      vexaMsg message = messageOfSize(size);
      ASSERT_NE(message, nullptr) << size;
      _vexaDpa_Add(messages, message);
    }
    EXPECT_EQ(koalSendBroadcast(send_, messages), VEXA_SUCCESS);
    for (int32_t i = 0; i < messages->count; ++i)
      vexaMsg_Destroy(static_cast<vexaMsg>(messages->items[i]));
    _vexaDpa_Destroy(messages);
  }
  std::vector<SentDatagram> data() { return capture().sentOfType(KoalPacketType::kData); }
  void request(const std::vector<uint32_t>& numbers, uint16_t window = kKoalRequestWindow) {
    receive(test::retransRequest(inet_addr("10.9.0.2"), group_, numbers, window));
  }
};

TEST_F(KoalOutbound, NumbersFrom1001AndPacksMessagesUpTo1432Bytes) {
  sendSizes({500, 500, 500});
  sendSizes({1433});
  sendSizes({1432});
  std::vector<SentDatagram> sent = data();
  ASSERT_EQ(sent.size(), 5u);
  struct Expected {
    uint32_t sequence;
    uint16_t length, fragment;
    uint32_t total;
  } expected[] = {{1001, 1000, 0, 1000},
                  {1002, 500, 0, 500},
                  {1003, 1432, 1, 1433},
                  {1004, 1, 2, 1433},
                  {1005, 1432, 0, 1432}};
  for (size_t i = 0; i < sent.size(); ++i) {
    const KoalPacketHeader& h = sent[i].header;
    EXPECT_EQ(h.magic, kKoalMagic);
    EXPECT_EQ(h.sequence, expected[i].sequence);
    EXPECT_EQ(h.fragmentLength, expected[i].length);
    EXPECT_EQ(h.fragmentNumber, expected[i].fragment);
    EXPECT_EQ(h.totalLength, expected[i].total);
    EXPECT_EQ(h.window, koalWindowCode(1001, h.sequence));
    EXPECT_EQ(h.sourceId, service_->interfaceAddress);
    EXPECT_EQ(h.destinationId, group_);
    EXPECT_EQ(h.incarnation, static_cast<uint32_t>(kStart) & 0x7FFFFFFF);
    EXPECT_EQ(sent[i].bytes.size(), kKoalDataHeaderSize + expected[i].length);
    EXPECT_EQ(sent[i].to, group_);
    EXPECT_EQ(sent[i].toPort, service_->port);
  }
  EXPECT_EQ(sent[0].header.window, 0x4001);
}

TEST_F(KoalOutbound, LocalOnlyMessagesAndMessagesToItselfStayOffTheWire) {
  vexaDpa* messages = _vexaDpa_Create(2);
  vexaMsg local = messageOfSize(200);
  routingOf(local).localOnly = 1;
  _vexaDpa_Add(messages, local);
  EXPECT_EQ(koalSendBroadcast(send_, messages), VEXA_SUCCESS);
  vexaMsg_Destroy(local);
  _vexaDpa_Destroy(messages);
  EXPECT_TRUE(data().empty());
}

// "-debug" bit 60 traces every message offered to the packing, also one
// that stays off the wire.
TEST_F(KoalOutbound, DebugBit60TracesEveryMessageThePackingIsOffered) {
  options().debug = kDebugKoalPacking;
  options().reusePortNumber = htons(7123);
  const uint32_t peer = inet_addr("10.9.0.2");
  struct Case {
    const char* name;
    bool broadcast;
    bool localOnly;
    uint32_t destination;
    uint16_t port;
  };
  const Case cases[] = {{"data", true, false, group_, 0},
                        {"local only data", true, true, group_, 0},
                        {"point to point", false, false, peer, htons(7600)}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    vexa::test::LogCapture log;
    vexaMsg message = messageOfSize(100);
    ASSERT_NE(message, nullptr);
    // A string that would end the line and forge one of its own.
    ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "one\nQV: forged\x01\x1b", 0), VEXA_SUCCESS);
    vexa::msg::RoutingFields& routing = routingOf(message);
    routing.servicePort = service_->port;
    routing.localOnly = each.localOnly;
    routing.destinationAddress = each.destination;
    routing.destinationPort = each.port;
    routing.inboxPort = options().reusePortNumber;
    char expected[256];
    std::snprintf(expected, sizeof expected, "(%s) from= %x:%hu, to= %x:%hu -> {p=[",
                  each.broadcast ? "mc" : "uc", ntohl(service_->interfaceAddress),
                  static_cast<unsigned short>(7123), ntohl(each.destination),
                  static_cast<unsigned short>(ntohs(each.port)));
    vexaDpa* messages = _vexaDpa_Create(2);
    _vexaDpa_Add(messages, message);
    if (each.broadcast)
      EXPECT_EQ(koalSendBroadcast(send_, messages), VEXA_SUCCESS);
    else
      EXPECT_EQ(koalPackMessages(inbox_, inbox_->interfaceAddress, false, messages), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
    _vexaDpa_Destroy(messages);
    bool traced = false;
    for (const std::string& text : log.texts()) {
      EXPECT_FALSE(text.starts_with("forged")) << "a line of its own";
      if (text.starts_with(expected))
        traced = text.ends_with(" opaque bytes] s=\"one\\x0AQV: forged\\x01\\x1B\"}");
    }
    EXPECT_TRUE(traced) << expected;
  }
  options().debug = 0;
  options().reusePortNumber = 0;
}

TEST_F(KoalOutbound, ResendsOncePerHoldOffHoweverOftenAsked) {
  sendSizes({100});
  sendSizes({100});
  capture().clear();
  request({1001}, 0x4001);
  ASSERT_EQ(data().size(), 1u);
  EXPECT_EQ(data()[0].header.sequence, 1001u);
  advance(0.05);
  request({1001}, 0x4001);  // within the first 0.1 s: ignored
  EXPECT_EQ(data().size(), 1u);
  advance(0.25);
  request({1001}, 0x4001);  // asked again during the hold-off
  EXPECT_EQ(data().size(), 1u);
  advance(0.6);
  EXPECT_EQ(data().size(), 1u);
  advance(0.15);  // the hold-off ends 1 s after the first resend
  ASSERT_EQ(data().size(), 2u);
  EXPECT_EQ(data()[1].header.sequence, 1001u);
  advance(1.5);
  EXPECT_EQ(data().size(), 2u);
  EXPECT_EQ(counter(6), 2u);  // RETRANSMISSION.OUTBOUND.SENT
}

TEST_F(KoalOutbound, AnswersRequestsForPacketsItNoLongerHolds) {
  sendSizes({100});
  advance(61, 0.5);
  sendSizes({100});  // trims the expired 1001
  capture().clear();
  request({1001, 1000}, 0x4001);  // not a probe: one reject each
  std::vector<SentDatagram> rejects = capture().sentOfType(KoalPacketType::kRetransReject);
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].header.sequence, 1001u);
  EXPECT_EQ(rejects[0].header.window, 0x4000);
  EXPECT_EQ(rejects[1].header.sequence, 1000u);
  EXPECT_EQ(rejects[0].bytes.size(), kKoalHeaderSize);
  capture().clear();
  request({1001, 1000, 999});  // a probe: one keep-alive for all
  EXPECT_TRUE(capture().sentOfType(KoalPacketType::kRetransReject).empty());
  std::vector<SentDatagram> nulls = capture().sentOfType(KoalPacketType::kKeepAlive);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0].header.sequence, 1002u);
  EXPECT_EQ(counter(1), 5u);  // DATALOSS.OUTBOUND.BCAST per number
}

TEST_F(KoalOutbound, KeepAlivesFollowTheScheduleWhilePacketsAreHeld) {
  sendSizes({100});
  capture().clear();
  std::vector<double> at;
  while (vexa::clock::now() - kStart < 85) {
    size_t before = capture().sentOfType(KoalPacketType::kKeepAlive).size();
    advance(kStep);
    if (capture().sentOfType(KoalPacketType::kKeepAlive).size() != before)
      at.push_back(vexa::clock::now() - kStart);
  }
  // Each timer runs on the first clock step at or after its due time, so
  // each keep-alive may come up to one step after its schedule.
  ASSERT_EQ(at.size(), 6u);
  EXPECT_GE(at[0], 0.4 - 1e-6);
  EXPECT_LE(at[0], 0.4 + kStep + 1e-6);
  const double intervals[] = {1.3, 7, 16, 25, 30};
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], intervals[i - 1] - 1e-6) << i;
    EXPECT_LE(at[i] - at[i - 1], intervals[i - 1] + kStep + 1e-6) << i;
  }
  SentDatagram first = capture().sentOfType(KoalPacketType::kKeepAlive)[0];
  EXPECT_EQ(first.header.sequence, 1001u);
  EXPECT_EQ(first.header.window, 0x4001);
  ASSERT_EQ(first.bytes.size(), kKoalDataHeaderSize);
  EXPECT_EQ(decodeKoalReliability(first.bytes.data() + kKoalHeaderSize), 60.0);
}

TEST_F(KoalOutbound, AnIdleSenderKeepsItsNewestPacketAndItsKeepAlivesPastTheReliability) {
  sendSizes({100});
  sendSizes({100});
  capture().clear();
  advance(100, 0.25);
  std::vector<SentDatagram> nulls = capture().sentOfType(KoalPacketType::kKeepAlive);
  ASSERT_EQ(nulls.size(), 6u) << "0.4, 1.7, 8.7, 24.7, 49.7 and 79.7 s";
  EXPECT_EQ(nulls.back().header.sequence, 1002u);
  EXPECT_EQ(koalOutboundRetention().packets, 1u) << "the older packet aged out";
  request({1001}, 0x4001);  // gone: a reject, no resend
  EXPECT_TRUE(data().empty());
  ASSERT_EQ(capture().sentOfType(KoalPacketType::kRetransReject).size(), 1u);
  request({1002}, 0x4001);  // the newest is still held
  ASSERT_EQ(data().size(), 1u);
  EXPECT_EQ(data()[0].header.sequence, 1002u);
  capture().clear();
  sendSizes({100});
  ASSERT_EQ(data().size(), 1u);
  EXPECT_EQ(data()[0].header.sequence, 1003u);
  EXPECT_EQ(koalOutboundRetention().packets, 1u) << "the send let the aged newest go";
}

// Chunks per block of the pool, and its capacity now.
uint32_t poolCapacity(vexaPool* pool) {
  uint32_t capacity = 0, available = 0;
  _vexaPool_GetStats(pool, &capacity, &available);
  return capacity;
}

TEST_F(KoalOutbound, AnIdleSenderDropsItsAgedPacketsAndThePoolsGiveTheirBlocksBack) {
  capture().keepPayloads(false);
  const uint32_t shellsBefore = poolCapacity(koalShellPool());
  const uint32_t packetsBefore = poolCapacity(koalPacketPool());
  // Two messages a vector: the second lies in a buffer of its own, so the
  // packet is a copy in a buffer of KOAL's packet pool.
  constexpr int kPackets = 12000;
  for (int i = 0; i < kPackets; ++i) sendSizes({300, 300});
  ASSERT_EQ(koalOutboundRetention().packets, uint64_t{kPackets});
  EXPECT_GT(poolCapacity(koalShellPool()), shellsBefore + 8 * 1024);
  EXPECT_GT(poolCapacity(koalPacketPool()), packetsBefore + 2 * 2864);
  advance(30, 0.5);
  EXPECT_EQ(koalOutboundRetention().packets, uint64_t{kPackets});  // within the reliability
  advance(32, 0.5);  // past it, nothing sent meanwhile
  KoalRetention held = koalOutboundRetention();
  EXPECT_EQ(held.packets, 1u) << "all but the newest";
  EXPECT_LE(held.bytes, 1432u);
  EXPECT_EQ(koalShellsHeld(), 1);
  // Back within a block of where they began: what this thread still keeps
  // in its pool cache may hold one more.
  EXPECT_LE(poolCapacity(koalShellPool()), shellsBefore + 1024);
  EXPECT_LE(poolCapacity(koalPacketPool()), packetsBefore + 2864);
  capture().keepPayloads(true);
}

TEST_F(KoalOutbound, AHoldOffTickLooksOnlyAtThePacketsInHoldOff) {
  capture().keepPayloads(false);
  for (int i = 0; i < 3000; ++i) sendSizes({100});
  capture().clear();
  request({1001, 4000}, 0x4001);  // the request range spans all 3000
  ASSERT_EQ(data().size(), 2u);
  const KoalHoldOff start = koalOutboundHoldOff(service_->port, group_);
  EXPECT_EQ(start.packets, 2u);
  advance(0.5);             // ten ticks
  request({4000}, 0x4001);  // asked again during the hold-off
  KoalHoldOff now = koalOutboundHoldOff(service_->port, group_);
  EXPECT_EQ(now.packets, 2u);
  // Each tick looks at the two packets in hold-off, not at the 3000 of the
  // range between them.
  EXPECT_LE(now.visits - start.visits, 10u * 2);
  advance(0.5 + kStep);  // the hold-offs end; 4000 is resent once
  ASSERT_EQ(data().size(), 3u);
  EXPECT_EQ(data()[2].header.sequence, 4000u);
  now = koalOutboundHoldOff(service_->port, group_);
  EXPECT_EQ(now.packets, 1u);
  advance(1 + kStep);
  now = koalOutboundHoldOff(service_->port, group_);
  EXPECT_EQ(now.packets, 0u);
  const uint64_t idle = now.visits;
  advance(1);  // nothing in hold-off: nothing looked at
  EXPECT_EQ(koalOutboundHoldOff(service_->port, group_).visits, idle);
  EXPECT_EQ(data().size(), 3u);
  EXPECT_EQ(counter(6), 3u);  // RETRANSMISSION.OUTBOUND.SENT
  capture().keepPayloads(true);
}

TEST_F(KoalOutbound, APacketThatAgesOutDuringItsHoldOffLeavesTheHoldOffQueue) {
  sendSizes({100});
  sendSizes({100});
  sendSizes({100});
  advance(59.5, 0.5);
  capture().clear();
  request({1001, 1002}, 0x4001);
  ASSERT_EQ(data().size(), 2u);
  EXPECT_EQ(koalOutboundHoldOff(service_->port, group_).packets, 2u);
  advance(0.25);
  request({1001}, 0x4001);  // asked again, then gone before its hold-off ends
  advance(2);
  EXPECT_EQ(koalOutboundRetention().packets, 1u) << "1003, the newest, stays";
  EXPECT_EQ(koalOutboundHoldOff(service_->port, group_).packets, 0u);
  EXPECT_EQ(data().size(), 2u);  // not resent after it went
  request({1001}, 0x4001);
  EXPECT_EQ(capture().sentOfType(KoalPacketType::kRetransReject).size(), 1u);
}

TEST_F(KoalOutbound, SessionsRollOverToANewIncarnationNumberingFrom1001) {
  stop();
  options().debug = kDebugKoalNearRollover;
  start(60, true);
  options().debug = kDebugKoalNearRollover;
  vexa::test::LogCapture log;
  for (int i = 0; i < 255; ++i) sendSizes({100});
  sendSizes({100});
  std::vector<SentDatagram> sent = data();
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent.front().header.sequence, 0xFEFFFF01u);
  EXPECT_EQ(sent.back().header.sequence, 0xFF000000u);
  EXPECT_TRUE(log.contains("resetting due to sequence number rollover."));
  options().debug = 0;
  sendSizes({100});
  sent = data();
  EXPECT_EQ(sent.back().header.sequence, 1001u);
  EXPECT_NE(sent.back().header.incarnation, sent.front().header.incarnation);
  EXPECT_EQ(sent.back().header.window, 0x4001);
}

class KoalOutboundUnreliable : public KoalOutbound {
 protected:
  void SetUp() override { start(0, true); }
};

TEST_F(KoalOutboundUnreliable, RetainsNothingSendsNoKeepAlivesAndRejectsEveryRequest) {
  sendSizes({100});
  sendSizes({100});
  advance(2);
  EXPECT_TRUE(capture().sentOfType(KoalPacketType::kKeepAlive).empty());
  request({1001}, 0x4002);
  EXPECT_EQ(capture().sentOfType(KoalPacketType::kRetransReject).size(), 1u);
  EXPECT_EQ(data().size(), 2u);
  EXPECT_EQ(data()[1].header.window, 0x4001);  // the oldest held is the packet itself
}

class KoalOutboundShortReliability : public KoalOutbound {
 protected:
  void SetUp() override { start(2, true); }
};

// A sender of 128 packets a second holds each packet for the whole
// reliability, counted from the packet's own send, and no longer.
TEST_F(KoalOutboundShortReliability, HoldsEachPacketForTheReliabilityFromItsOwnSend) {
  constexpr double kGap = 1.0 / 128;
  constexpr uint32_t kPackets = 577;  // the last at 4.5 s
  for (uint32_t i = 0; i < kPackets; ++i) {
    if (i > 0) advance(kGap, kGap);
    sendSizes({100});
  }
  const uint32_t last = 1000 + kPackets;
  uint32_t held = 0;
  ASSERT_TRUE(koalDecodeWindow(data().back().header.window, held));
  EXPECT_NEAR(held, 256, 2) << "two seconds of packets";
  struct Case {
    double age;
    bool resent;
  } cases[] = {{0.25, true}, {1.0, true}, {1.9, true}, {2.1, false}, {3.0, false}};
  for (const Case& c : cases) {
    const uint32_t number = last - static_cast<uint32_t>(c.age / kGap);
    capture().clear();
    request({number}, 0x4001);
    EXPECT_EQ(data().size(), c.resent ? 1u : 0u) << "sent " << c.age << " s ago";
    EXPECT_EQ(capture().sentOfType(KoalPacketType::kRetransReject).size(), c.resent ? 0u : 1u)
        << "sent " << c.age << " s ago";
  }
}

TEST_F(KoalOutbound, AMessageOfMoreThan65535FragmentsIsCountedAndNotSent) {
  capture().keepPayloads(false);
  sendSizes({static_cast<uint32_t>(kKoalMaxMessageBytes + 1)});
  EXPECT_TRUE(data().empty());
  EXPECT_EQ(counter(15), 65536u);
  capture().keepPayloads(true);
}

TEST_F(KoalOutbound, RequestsForAnUnknownGroupRaiseTheMismatchError) {
  receive(test::retransRequest(inet_addr("10.9.0.2"), inet_addr("239.1.1.1"), {1001}));
  EXPECT_EQ(counter(14), 1u);
  EXPECT_TRUE(capture().sent().empty());
}

}  // namespace
}  // namespace vexa::qvd
