// Point-to-point sessions driven with packets: the sender's opening,
// window and acknowledgement-request schedule, and the receiver's
// acknowledgements, negative acknowledgements and their limit.
#include "koal_point.h"

#include <gtest/gtest.h>

#include "koal_inbound.h"
#include "koal_test_support.h"
#include "message_distribution.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

using test::KoalFixture;
using test::payloadOf;
using test::SentDatagram;

class KoalPoint : public KoalFixture {
 protected:
  uint32_t peer = inet_addr("10.9.0.2");
  uint32_t incarnation = 1700000000;  // the peer's word

  // One inbox message of about 100 bytes for the peer.
  void sendInbox(int count = 1) {
    vexaDpa* messages = _vexaDpa_Create(4);
    for (int i = 0; i < count; ++i) {
      vexaMsg message = nullptr;
      ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
      std::vector<unsigned char> bytes(1000, 0x11);  // one message a packet
      vexaMsg_AddOpaqueEx(message, "p", bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      routingOf(message).destinationAddress = peer;
      routingOf(message).destinationPort = service_->port;
      _vexaDpa_Add(messages, message);
    }
    EXPECT_EQ(koalSendPointToPoint(inbox_, messages), VEXA_SUCCESS);
    for (int32_t i = 0; i < messages->count; ++i)
      vexaMsg_Destroy(static_cast<vexaMsg>(messages->items[i]));
    _vexaDpa_Destroy(messages);
  }
  // A 24-byte point-to-point packet from the peer.
  std::vector<unsigned char> control(KoalPacketType type, uint32_t sequence) {
    KoalPacketHeader h;
    h.sourceId = peer;
    h.incarnation = incarnation;
    h.destinationId = service_->interfaceAddress;
    h.type = static_cast<uint16_t>(type);
    h.window = ntohs(service_->port);
    h.sequence = sequence;
    std::vector<unsigned char> bytes(kKoalHeaderSize);
    encodeKoalHeader(h, false, bytes.data());
    return bytes;
  }
  std::vector<unsigned char> pointData(uint32_t sequence) {
    KoalPacketHeader h;
    h.sourceId = peer;
    h.incarnation = incarnation;
    h.destinationId = service_->interfaceAddress;
    h.type = static_cast<uint16_t>(KoalPacketType::kPointData);
    h.window = ntohs(service_->port);
    h.sequence = sequence;
    std::vector<unsigned char> payload = payloadOf(50, static_cast<unsigned char>(sequence));
    h.totalLength = 50;
    h.fragmentLength = 50;
    std::vector<unsigned char> bytes(kKoalDataHeaderSize);
    encodeKoalHeader(h, true, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  std::vector<SentDatagram> sent(KoalPacketType type) { return capture().sentOfType(type); }
  std::vector<uint32_t> numbers(KoalPacketType type) {
    std::vector<uint32_t> found;
    for (const SentDatagram& d : sent(type)) found.push_back(d.header.sequence);
    return found;
  }
  std::vector<uint32_t> delivered() {
    std::vector<uint32_t> found;
    for (const test::Delivery& d : capture().delivered()) found.push_back(d.bytes[0]);
    return found;
  }
};

TEST_F(KoalPoint, ASessionOpensWithARequestOn1000AndSendsAfterItsAck) {
  sendInbox();
  EXPECT_EQ(numbers(KoalPacketType::kAckRequest), std::vector<uint32_t>{1000});
  EXPECT_TRUE(sent(KoalPacketType::kPointData).empty());
  SentDatagram request = sent(KoalPacketType::kAckRequest)[0];
  EXPECT_EQ(request.to, peer);
  EXPECT_EQ(request.toPort, service_->port);
  EXPECT_EQ(request.header.destinationId, peer);
  EXPECT_EQ(loadRaw<uint16_t>(request.bytes.data() + 18), service_->port);
  receive(control(KoalPacketType::kAck, 1000), peer);
  ASSERT_EQ(numbers(KoalPacketType::kPointData), std::vector<uint32_t>{1001});
  const SentDatagram data = sent(KoalPacketType::kPointData)[0];
  EXPECT_EQ(data.header.magic, kKoalMagic);
  EXPECT_EQ(data.header.type, 6);
  EXPECT_EQ(data.header.sourceId, service_->interfaceAddress);
  EXPECT_EQ(data.header.destinationId, peer);
  EXPECT_EQ(loadRaw<uint16_t>(data.bytes.data() + 18), service_->port);
}

TEST_F(KoalPoint, TheTablesCountTheirSessions) {
  uint32_t out = 9, in = 9, point = 9;
  koalSessionCounts(&out, &in, &point);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(in, 1u);  // the receive network's group
  EXPECT_EQ(point, 0u);
  sendInbox();
  koalSessionCounts(&out, &in, &point);
  EXPECT_EQ(point, 1u);
}

TEST_F(KoalPoint, AfterTwentyFivePacketsARequestIsSentAndTheNextWaits) {
  sendInbox();
  receive(control(KoalPacketType::kAck, 1000), peer);
  sendInbox(25);  // 1002 .. 1026
  std::vector<uint32_t> data = numbers(KoalPacketType::kPointData);
  ASSERT_EQ(data.size(), 25u);
  EXPECT_EQ(data.back(), 1025u);
  EXPECT_EQ(numbers(KoalPacketType::kAckRequest), (std::vector<uint32_t>{1000, 1025}));
  receive(control(KoalPacketType::kAck, 1025), peer);
  EXPECT_EQ(numbers(KoalPacketType::kPointData).back(), 1026u);
  receive(control(KoalPacketType::kNak, 1026), peer);  // resent at once
  EXPECT_EQ(numbers(KoalPacketType::kPointData).size(), 27u);
  EXPECT_EQ(counter(6), 1u);
}

TEST_F(KoalPoint, APeerThatNeverAnswersGetsRequestsOnScheduleThenError4) {
  sendInbox();
  receive(control(KoalPacketType::kAck, 1000), peer);
  capture().clear();
  std::vector<double> at;
  double start = vexa::clock::now();
  while (vexa::clock::now() - start < 62 && counter(4) == 0) {
    size_t before = sent(KoalPacketType::kAckRequest).size();
    advance(kStep);
    if (sent(KoalPacketType::kAckRequest).size() != before)
      at.push_back(vexa::clock::now() - start);
  }
  const double expected[] = {0.4, 1.7, 8.7, 24.7, 49.7};
  ASSERT_EQ(at.size(), 5u);
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], expected[i] - 1e-6) << i;
    EXPECT_LE(at[i], expected[i] + (i + 1) * kStep + 1e-6) << i;
  }
  EXPECT_EQ(counter(4), 1u);  // DATALOSS.OUTBOUND.PTP, the one packet
  EXPECT_GE(vexa::clock::now() - start, 60 - 1e-6);
}

TEST_F(KoalPoint, TheReceiverAcknowledgesNamesGapsAndGivesUpAfterSixteenNaks) {
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  EXPECT_EQ(numbers(KoalPacketType::kAck), std::vector<uint32_t>{1000});
  receive(pointData(1001), peer);
  receive(pointData(1003), peer);  // 1002 named at once
  EXPECT_EQ(numbers(KoalPacketType::kNak), std::vector<uint32_t>{1002});
  EXPECT_EQ(delivered(), std::vector<uint32_t>{1001 & 0xFF});
  receive(control(KoalPacketType::kAckRequest, 1003), peer);  // hole open: ack on delivery
  EXPECT_EQ(numbers(KoalPacketType::kAck).size(), 1u);
  for (int tick = 0; tick < 15; ++tick) advance(4, 0.5);
  EXPECT_EQ(sent(KoalPacketType::kNak).size(), 16u);
  EXPECT_EQ(counter(5), 0u);
  advance(4, 0.5);  // the 17th would pass the limit: given up
  EXPECT_EQ(counter(5), 1u);
  EXPECT_EQ(delivered(), (std::vector<uint32_t>{1001 & 0xFF, 1003 & 0xFF}));
  EXPECT_EQ(numbers(KoalPacketType::kAck), (std::vector<uint32_t>{1000, 1003}));
}

TEST_F(KoalPoint, ARequestForAHeldNumberIsAnsweredAtOnceAndAFarJumpIsRefused) {
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  receive(pointData(1001), peer);
  receive(control(KoalPacketType::kAckRequest, 1001), peer);
  EXPECT_EQ(numbers(KoalPacketType::kAck), (std::vector<uint32_t>{1000, 1001}));
  vexa::test::LogCapture log;
  receive(pointData(1030), peer);
  EXPECT_TRUE(log.contains("malformed unicast packet from 10.9.0.2 (1001, 1030)."));
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(KoalPoint, ARequestFarBeyondTheRingWithAHoleOpenNamesTheNextNumbers) {
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  receive(pointData(1001), peer);
  receive(pointData(1003), peer);  // hole 1002
  capture().clear();
  receive(control(KoalPacketType::kAckRequest, 1040), peer);
  std::vector<uint32_t> named = numbers(KoalPacketType::kNak);
  ASSERT_EQ(named.size(), 25u);
  EXPECT_EQ(named.front(), 1004u);
  EXPECT_EQ(named.back(), 1028u);
}

// Point-to-point packets in the names of 50,000 daemons that do not exist:
// each makes a receiving session, but an entry keeps at most
// kKoalMaxSources of them, ending those heard least recently (what they
// waited for counted as lost), and a session whose peer stays silent for
// the silence period ends and returns its shells.
TEST_F(KoalPoint, ReceiversOfForgedPeersAreBoundedAndExpire) {
  const int64_t shellsBefore = koalShellsHeld();
  const uint32_t real = peer;
  uint32_t sessions = 0;
  for (uint32_t i = 0; i < 50000; ++i) {
    peer = htonl(0x0A4D0000u + 1 + i);  // 10.77.x.y
    receive(pointData(1001), peer);
    receive(pointData(1003), peer);  // 1002 missing
    if (i % 5000 == 4999) {
      koalSourceCounts(nullptr, &sessions);
      ASSERT_LE(sessions, kKoalMaxSources);
    }
  }
  koalSourceCounts(nullptr, &sessions);
  EXPECT_EQ(sessions, kKoalMaxSources);
  EXPECT_EQ(counter(5), 2u * (50000 - kKoalMaxSources));
  // The real peer goes on sending; the forged ones are silent.
  peer = real;
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  uint32_t n = 1001;
  for (double waited = 0; waited < koalSourceSilence() + 2 * koalSweepInterval(); waited += 30) {
    receive(pointData(n++), peer);
    advance(30, 1);
  }
  koalSourceCounts(nullptr, &sessions);
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(koalShellsHeld(), shellsBefore);
  // 1001 of every forged peer, 1003 of those kept once their hole was
  // given up (the real peer's session made room by ending one more), and
  // all of the real one's.
  EXPECT_EQ(delivered().size(), 50000u + (kKoalMaxSources - 1) + (n - 1001));
}

// A peer that has delivered messages in order for the status period is
// known good: its receiving session is not the one a flood of forged peers
// beyond the cap ends, so a loss after the flood is still named, given up
// and reported with its count.
TEST_F(KoalPoint, AFloodOfForgedPeersDoesNotHideAKnownPeersLoss) {
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  for (uint32_t n = 1001; n <= 1004; ++n) {  // over 90 seconds
    receive(pointData(n), peer);
    advance(30, 1);
  }
  const uint32_t real = peer;
  for (uint32_t i = 0; i < 2 * kKoalMaxSources; ++i) {
    peer = htonl(0x0A4D0000u + 1 + i);  // 10.77.x.y
    receive(pointData(1001), peer);
  }
  peer = real;
  ASSERT_EQ(counter(5), 0u) << "the forged sessions held nothing";
  capture().clear();
  receive(pointData(1010), peer);  // 1005 .. 1009 lost on the way
  EXPECT_EQ(numbers(KoalPacketType::kNak), (std::vector<uint32_t>{1005, 1006, 1007, 1008, 1009}));
  advance(70, 0.5);  // sixteen naks each, unanswered
  EXPECT_EQ(counter(5), 5u);
  EXPECT_EQ(delivered().back(), 1010u & 0xFF);
}

// Anyone can open a peer's numbering afresh in its name (a request on
// 1000); the peer's next packets then lie beyond the window and are
// dropped as malformed. When the receiver gives up their numbers without
// having them, by a real opening afresh or a restart of the peer, they are
// reported as lost; numbers delivered before the forged opening are not.
TEST_F(KoalPoint, DataDroppedAfterAForgedOpeningIsReportedWhenItsNumbersAreGivenUp) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the peer restarts" : "the peer opens afresh");
    stop();
    start(60, true);
    receive(control(KoalPacketType::kAckRequest, 1000), peer);
    for (uint32_t n = 1001; n <= 1100; ++n) receive(pointData(n), peer);
    ASSERT_EQ(delivered().size(), 100u);
    receive(control(KoalPacketType::kAckRequest, 1000), peer);  // forged
    vexa::test::LogCapture log;
    for (uint32_t n = 1101; n <= 1105; ++n) receive(pointData(n), peer);
    EXPECT_TRUE(log.contains("malformed unicast packet from 10.9.0.2 (1000, 1101)."));
    EXPECT_EQ(counter(5), 0u) << "the peer may still send them again";
    if (restart) {
      incarnation += 7;
      receive(pointData(1001), peer);
    } else {
      receive(control(KoalPacketType::kAckRequest, 1000), peer);
    }
    EXPECT_EQ(counter(5), 5u);
    EXPECT_EQ(delivered().size(), restart ? 101u : 100u);
    incarnation = 1700000000;
  }
}

// A new incarnation word replaces the receiving session (a restart, or a
// packet forged in the peer's name); what the old one still waited for is
// reported as lost.
TEST_F(KoalPoint, AReplacedReceiverReportsWhatItStillWaitedForAsLost) {
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  receive(pointData(1001), peer);
  receive(pointData(1003), peer);  // 1002 missing, 1003 held
  EXPECT_EQ(counter(5), 0u);
  incarnation += 7;
  receive(control(KoalPacketType::kAckRequest, 1000), peer);
  receive(pointData(1001), peer);
  EXPECT_EQ(counter(5), 2u);
  EXPECT_EQ(delivered(), (std::vector<uint32_t>{1001 & 0xFF, 1001 & 0xFF}));
}

// No packet is authenticated: anyone can send a request in a known peer's
// name. One far ahead of the receiver makes it name only the last 25
// numbers and skip the rest, so that the real packets before them are
// dropped; every number skipped is reported as DATALOSS.INBOUND.PTP,
// whether the named holes are then given up or the peer opens afresh.
TEST_F(KoalPoint, EveryNumberAForgedFarRequestMakesTheReceiverSkipIsReportedAsDataLoss) {
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "the peer opens afresh" : "the holes are given up");
    stop();
    start(60, true);
    receive(control(KoalPacketType::kAckRequest, 1000), peer);
    for (uint32_t n = 1001; n <= 1005; ++n) receive(pointData(n), peer);
    ASSERT_EQ(delivered().size(), 5u);
    receive(control(KoalPacketType::kAckRequest, 1305), peer);            // forged
    for (uint32_t n = 1006; n <= 1165; ++n) receive(pointData(n), peer);  // the real ones
    EXPECT_EQ(delivered().size(), 5u);
    if (reopened) {
      advance(8, 0.5);
      receive(control(KoalPacketType::kAckRequest, 1000), peer);
      receive(pointData(1001), peer);
      EXPECT_EQ(delivered().size(), 6u) << "the new session delivers";
    } else {
      advance(70, 0.5);
    }
    // 1006 .. 1305: none delivered, every one reported.
    EXPECT_EQ(counter(5), 300u);
  }
}

}  // namespace
}  // namespace vexa::qvd
