// The excessive-loss control's samples and decisions with made samples,
// and an outbound session that refuses to serve an excessive requester.
#include "koal_loss_control.h"

#include <gtest/gtest.h>

#include "koal_test_support.h"

namespace vexa::qvd {
namespace {

RxcSettings half(double sendThreshold = 0, double receiveThreshold = 0) {
  RxcSettings settings;
  settings.fraction = 0.5;  // "-rxc-max-loss 50"
  settings.ratio = 1;       // 1 / (1 - 0.5) - 1
  settings.sendThreshold = sendThreshold;
  settings.receiveThreshold = receiveThreshold;
  return settings;
}

TEST(RxcSamples, QueuesFollowTheReliabilityAndReplaceTheirOldest) {
  RxcSampleQueue queue;
  queue.resize(rxcSampleCount(10));
  EXPECT_EQ(queue.size(), 20u);
  queue.replaceOldest({5, 6, 1.5});
  EXPECT_EQ(queue.newest().count, 5u);
  EXPECT_EQ(queue.oldest().count, 0u);
  queue.resize(rxcSampleCount(20));
  EXPECT_EQ(queue.size(), 40u);
  EXPECT_EQ(queue.newest().count, 5u);
  queue.resize(4);
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.newest().count, 5u);
  EXPECT_EQ(rxcSampleCount(0), 0u);
}

// Rates are taken over the time actually sampled: from the session's
// start while its first interval fills, and over the same span when a
// longer reliability grows the queue, so a session that sends or
// receives fast passes the thresholds at once.
TEST(RxcSamples, RatesAreOverTheTimeSampledSinceTheSessionStarted) {
  constexpr double kStart = 1.8e9;  // the daemon's clock is epoch time
  RxcOutbound outbound;
  outbound.samples.resize(rxcSampleCount(2), {0, 0, kStart});
  RxcRequester* requester = rxcRequester(outbound, 0x0A000002, 7, 2);
  requester->requests = requester->repeats = 500;
  requester->highest = 5000;
  outbound.packets = 1000;
  outbound.bytes = 1000000;  // 8 Mbit in the first second
  rxcOutboundTick(outbound, 2, kStart + 1);
  EXPECT_TRUE(rxcSuppress(half(1e6), outbound, *requester, 10, 2));
  rxcOutboundTick(outbound, 4, kStart + 1.5);
  EXPECT_EQ(outbound.samples.size(), 8u);
  EXPECT_EQ(outbound.samples.oldest().time, kStart);

  RxcInbound inbound;
  inbound.samples.resize(rxcSampleCount(2), {0, 0, kStart});
  rxcInboundTick(inbound, 2, kStart + 1, 100, 1000000);
  RxcAsked asked;
  asked.requests = asked.reRequests = 99;
  asked.highest = 5000;
  EXPECT_TRUE(rxcWithhold(half(0, 1e6), inbound, asked, 10, 100));
  rxcInboundTick(inbound, 4, kStart + 1.5, 100, 1000000);
  EXPECT_EQ(inbound.samples.size(), 8u);
  EXPECT_EQ(inbound.samples.oldest().time, kStart);
}

// An outbound session's state after `seconds` of sampling with the given
// totals at the end; the requester's samples grow from 0 to (requests,
// repeats).
struct Outbound {
  RxcOutbound state;
  RxcRequester* requester = nullptr;
  Outbound(uint64_t packets, uint64_t bytes, uint64_t requests, uint64_t repeats) {
    state.samples.resize(4);
    state.samples.replaceOldest({0, 0, 100});
    state.samples.replaceOldest({0, 0, 100});
    state.samples.replaceOldest({0, 0, 100});
    state.samples.replaceOldest({packets, bytes, 110});
    requester = rxcRequester(state, 0x0A000002, 7, 2);
    requester->samples.replaceOldest({0, 0, 0});
    requester->samples.replaceOldest({requests, repeats, 0});
    requester->highest = 5000;
  }
};

TEST(RxcSuppress, DecisionTable) {
  struct Case {
    const char* what;
    uint64_t packets, bytes, requests, repeats;
    double sendThreshold;
    bool suppressed;
  } cases[] = {
      {"all repeats, half of what was sent", 1000, 1000000, 500, 500, 0, true},
      {"all repeats, below the sending threshold", 1000, 1000000, 500, 500, 1e6, false},
      {"all repeats, above the sending threshold", 1000, 1000000, 500, 500, 7e5, true},
      {"all repeats, a small share of what was sent", 1000, 1000000, 100, 100, 0, false},
      {"as many repeats as first requests", 1000, 1000000, 500, 250, 0, true},
      {"fewer repeats than first requests", 1000, 1000000, 500, 249, 0, false},
      {"mostly repeats", 1000, 1000000, 500, 400, 0, true},
      {"no repeats", 1000, 1000000, 500, 0, 0, false},
      {"nothing sent but asked", 0, 0, 10, 10, 0, true},
      {"no requests at all", 1000, 1000000, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    Outbound outbound(c.packets, c.bytes, c.requests, c.repeats);
    EXPECT_EQ(rxcSuppress(half(c.sendThreshold), outbound.state, *outbound.requester, 10, 2),
              c.suppressed)
        << c.what;
  }
  Outbound off(1000, 1000000, 500, 500);
  EXPECT_FALSE(rxcSuppress(RxcSettings{}, off.state, *off.requester, 10, 2));
  RxcSettings all = half();
  all.fraction = 1;  // "-rxc-max-loss 100" tolerates everything
  all.ratio = 0;
  EXPECT_FALSE(rxcSuppress(all, off.state, *off.requester, 10, 2));
}

TEST(RxcSuppress, ASampledTimeOfZeroSuppressesNothing) {
  Outbound outbound(1000, 1000000, 500, 500);
  outbound.state.samples.resize(1);
  EXPECT_FALSE(rxcSuppress(half(), outbound.state, *outbound.requester, 10, 2));
}

TEST(RxcRequesters, ARestartedRequesterStartsFreshAndRecordsExpire) {
  RxcOutbound state;
  RxcRequester* first = rxcRequester(state, 1, 7, 2);
  first->requests = 40;
  EXPECT_EQ(rxcRequester(state, 1, 7, 2)->requests, 40u);
  EXPECT_EQ(rxcRequester(state, 1, 8, 2)->requests, 0u);
  // The countdown of 2 x reliability ticks ends the record.
  for (int tick = 0; tick < 3; ++tick) rxcOutboundTick(state, 2, tick);
  EXPECT_EQ(state.requesters.size(), 1u);
  rxcOutboundTick(state, 2, 4);
  EXPECT_TRUE(state.requesters.empty());
  // A change of reliability drops the records and resizes the samples.
  rxcRequester(state, 1, 7, 10);
  rxcOutboundTick(state, 10, 5);
  EXPECT_EQ(state.samples.size(), 20u);
  EXPECT_EQ(state.requesters.size(), 1u);
  rxcOutboundTick(state, 20, 6);
  EXPECT_EQ(state.samples.size(), 40u);
  EXPECT_TRUE(state.requesters.empty());
}

TEST(RxcWithhold, DecisionTable) {
  struct Case {
    const char* what;
    uint64_t bytes;
    double receiveThreshold;
    uint64_t received;
    uint64_t requests, reRequests;
    bool withheld;
  } cases[] = {
      {"mostly re-requests, a large share", 1000000, 0, 100, 99, 99, true},
      {"below the receiving threshold", 1000000, 1e6, 100, 99, 99, false},
      {"a small share of what arrived", 1000000, 0, 10000, 99, 99, false},
      {"few re-requests", 1000000, 0, 100, 99, 10, false},
      {"as many re-requests as first requests", 1000000, 0, 100, 99, 49, true},
      {"fewer re-requests than first requests", 1000000, 0, 100, 99, 48, false},
      {"more requests than packets received restart", 1000000, 0, 50, 99, 99, false},
  };
  for (const Case& c : cases) {
    RxcInbound state;
    state.samples.resize(2);
    state.samples.replaceOldest({0, 0, 100});
    state.samples.replaceOldest({c.received, c.bytes, 110});
    RxcAsked asked;
    asked.requests = c.requests;
    asked.reRequests = c.reRequests;
    asked.highest = 5000;
    EXPECT_EQ(rxcWithhold(half(0, c.receiveThreshold), state, asked, 10, c.received), c.withheld)
        << c.what;
  }
}

// A session with "-rxc-max-loss 30" (f = 0.3, r = 0.43) against a
// requester that asks for the same packets again and again.
class KoalLossControl : public test::KoalFixture {
 protected:
  void SetUp() override {
    start(2, true);
    options().rxcMaxLoss = 30;
    options().lossFraction = 0.3;
    options().lossFactor = 1 / (1 - 0.3) - 1;
  }
};

TEST_F(KoalLossControl, AnExcessiveRequesterIsNotServed) {
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  vexaMsg_AddStringEx(message, "p", "payload", 0);
  vexaDpa* one = _vexaDpa_Create(1);
  _vexaDpa_Add(one, message);
  for (int i = 0; i < 4; ++i) koalSendBroadcast(send_, one);
  auto ask = [&] {
    receive(test::retransRequest(inet_addr("10.9.0.2"), group_, {1001, 1002, 1003, 1004}, 0x4004));
  };
  ask();  // the first requests are new numbers: served
  size_t served = capture().sentOfType(KoalPacketType::kData).size();
  EXPECT_EQ(served, 8u);
  for (int round = 0; round < 8; ++round) {
    advance(0.5, 0.25);  // one sample each
    ask();
  }
  EXPECT_GT(counter(9), 0u);  // RETRANSMISSION.OUTBOUND.SUPPRESSED
  EXPECT_LT(capture().sentOfType(KoalPacketType::kData).size(), served + 4u * 4u);
  vexaMsg_Destroy(message);
  _vexaDpa_Destroy(one);
}

}  // namespace
}  // namespace vexa::qvd
