// The direct channel where datagrams go missing or come out of order:
// through a loopback relay that swaps neighbours and drops a share, and
// between transports in two network namespaces with an nftables rule that
// drops 5% of the datagrams each way. Every message arrives, whole and in
// order. With everything dropped, on the driven clock, the data is sent
// again 1, 3, 7, 15, 31 and 63 seconds after the last progress and given up
// at 95 seconds with the outbound loss advisory.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "events_test_support.h"
#include "ptp_channel.h"
#include "support/direct_transports.h"
#include "support/netns_pair.h"
#include "support/ptp_hand_peer.h"
#include "support/udp_relay.h"
#include "transport_record.h"
#include "util/clock.h"

namespace {

using vexa::test::DirectEnd;
using vexa::test::NetnsPair;
using vexa::test::UdpRelay;

// Drives the direct channel over UDP paths with faults in them and checks what the receiver gets.
// The relay tests join two bare channels through a UdpRelay; the namespace tests run two whole
// transports, built in the fixture's SetUp, over a NetnsPair whose loss rate the test sets.
// Messages carry their index as value and a size picked from kSizes, which is how order, wholeness
// and duplicates are checked afterwards. The schedule test drives the clock by hand, and the
// shared base fixture releases it again.
constexpr const char* kSubject = "_INBOX.7F000001.P1234.loss";
// Picked by n % 6: message 5 has size 30000 and message 6 is back at size 0.
constexpr size_t kSizes[] = {0, 90, 700, 1433, 5000, 30000};

class PtpLoss : public vexa::test::OpenLibrary {
 protected:
  void TearDown() override {
    // The clock comes first, so neither the library's teardown nor a later test runs on a frozen
    // one.
    vexa::clock::release();
    OpenLibrary::TearDown();
  }
};

// ---- a relay on loopback ---------------------------------------------------

struct RelayCase {
  const char* name;
  UdpRelay::Faults faults;
};

class PtpRelay : public PtpLoss, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(PtpRelay, EveryMessageArrivesWholeAndInOrder) {
  vexa::test::Delivered atA, atB;
  vexa::test::Channel a(&atA), b(&atB);
  ASSERT_EQ(a.status(), VEXA_SUCCESS);
  ASSERT_EQ(b.status(), VEXA_SUCCESS);
  UdpRelay relay(a.port(), b.port(), GetParam().faults);
  constexpr int kMessages = 300;
  for (int n = 0; n < kMessages; ++n) {
    vexaMsg message = vexa::test::makeMessage(kSubject, n, kSizes[n % std::size(kSizes)]);
    ASSERT_EQ(a.send(relay.portForA(), message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  ASSERT_TRUE(atB.waitForMessages(kMessages, 120));
  {
    std::lock_guard<std::mutex> hold(atB.lock);
    for (int n = 0; n < kMessages; ++n) {
      EXPECT_EQ(atB.values[n], n);
      EXPECT_EQ(atB.blobSizes[n], kSizes[n % std::size(kSizes)]) << n;
      EXPECT_TRUE(atB.intact[n]) << n;
    }
    EXPECT_EQ(atB.values.size(), static_cast<size_t>(kMessages)) << "no message twice";
  }
  // Without these counts, a relay that did nothing would let the test pass with no fault tried.
  EXPECT_GT(relay.swapped(), 0u);
  if (GetParam().faults.dropPercent > 0) {
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(vexa::ptp::stats(a.get()).packetsResent, 0u);
  }
  EXPECT_TRUE(atA.lossList().empty());
  EXPECT_TRUE(atB.lossList().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, PtpRelay,
                         ::testing::Values(RelayCase{"Reordered", {0, 3}},
                                           RelayCase{"ReorderedAndLossy", {3, 5}}),
                         [](const auto& info) { return info.param.name; });

// ---- two network namespaces -------------------------------------------------

vexaPtpChannel* channelOf(vexaTransport id) {
  vexa::transport::TransportRecord* transport = vexa::transport::lookup(id);
  if (transport == nullptr) return nullptr;
  vexaPtpChannel* channel = transport->directChannel;
  // The pointer outlives the lookup's reference, so it is good only while the caller keeps the
  // transport open, as the fixture does through a_ and b_.
  vexa::transport::release(transport);
  return channel;
}

// Written by the listener callback and read by the test body, hence the lock; hosts and at grow
// together, so one index fits both.
struct Outbound {
  std::mutex lock;
  std::vector<std::string> hosts;
  std::vector<double> at;
};

void recordOutboundLoss(vexaEvent, vexaMsg message, void* closure) {
  auto* seen = static_cast<Outbound*>(closure);
  const char* host = nullptr;
  vexaMsg_GetStringEx(message, "host", &host, 0);
  std::lock_guard<std::mutex> hold(seen->lock);
  seen->hosts.push_back(host != nullptr ? host : "");
  seen->at.push_back(vexa::clock::now());
}

class PtpNamespaces : public PtpLoss {
 protected:
  void SetUp() override {
    PtpLoss::SetUp();
    // A skip in SetUp leaves out the test body but still runs TearDown, where a_ and b_ are then
    // null.
    if (!pair_.ready()) GTEST_SKIP() << "needs root, ip and nft to make network namespaces";
    vexa::test::DaemonScript inA, inB;
    inA.interface = inet_addr(NetnsPair::kAddressA);
    inB.interface = inet_addr(NetnsPair::kAddressB);
    // A socket belongs to the network namespace of the thread that opens it, so each end has to be
    // built inside its own.
    ASSERT_TRUE(NetnsPair::within(pair_.a(), [&] { a_ = std::make_unique<DirectEnd>(inA); }));
    ASSERT_TRUE(NetnsPair::within(pair_.b(), [&] { b_ = std::make_unique<DirectEnd>(inB); }));
    ASSERT_EQ(a_->status, VEXA_SUCCESS);
    ASSERT_EQ(b_->status, VEXA_SUCCESS);
    ASSERT_EQ(a_->inbox.rfind("_INBOX.0AE70001.P", 0), 0u) << a_->inbox;
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    PtpLoss::TearDown();
  }

  NetnsPair pair_;
  std::unique_ptr<DirectEnd> a_, b_;
};

TEST_F(PtpNamespaces, EveryMessageArrivesThroughFivePercentLossEachWay) {
  ASSERT_TRUE(pair_.setLoss(pair_.a(), 5));
  ASSERT_TRUE(pair_.setLoss(pair_.b(), 5));
  constexpr int kMessages = 120;
  for (int n = 0; n < kMessages; ++n)
    ASSERT_EQ(b_->send(a_->inbox, n, kSizes[n % std::size(kSizes)]), VEXA_SUCCESS);
  ASSERT_TRUE(a_->arrivals.waitFor(kMessages, 120));
  std::lock_guard<std::mutex> hold(a_->arrivals.lock);
  ASSERT_EQ(a_->arrivals.values.size(), static_cast<size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(a_->arrivals.values[n], n);
    EXPECT_TRUE(a_->arrivals.intact[n]) << n;
  }
  const vexa::ptp::Stats sent = vexa::ptp::stats(channelOf(b_->transport));
  EXPECT_GT(sent.packetsResent, 0u) << "the loss was repaired by resends";
  EXPECT_EQ(b_->dataFrames(), 0u);
}

TEST_F(PtpNamespaces, WithEverythingDroppedTheDataIsResentOnScheduleThenGivenUp) {
  constexpr double kStart = 1.9e9;
  // A connection that works, then a path that takes nothing.
  ASSERT_EQ(b_->send(a_->inbox, 1, 10), VEXA_SUCCESS);
  // Waiting for message 1 shows that the connection is up before the path closes; it is also the
  // single arrival expected at the end.
  ASSERT_TRUE(a_->arrivals.waitFor(1));
  Outbound losses;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, b_->queue, recordOutboundLoss, b_->transport,
                                     "_QV.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", &losses),
            VEXA_SUCCESS);
  ASSERT_TRUE(pair_.setLoss(pair_.a(), 100));
  vexa::clock::freezeAt(kStart);
  vexa::test::settleTimers();  // the timers overdue after the jump run first
  ASSERT_EQ(b_->send(a_->inbox, 2, 10), VEXA_SUCCESS);
  vexaPtpChannel* channel = channelOf(b_->transport);
  std::vector<double> resent;
  uint64_t resends = vexa::ptp::stats(channel).packetsResent;
  // Covers at most 110 seconds of driven time, in half-second steps. The loop ends once the peer
  // is dropped, which stops the clock there, so the advisory can be handled later in real time and
  // still be stamped 95.
  for (int step = 0; step < 220 && vexa::ptp::peerCount(channel) > 0; ++step) {
    vexa::test::advanceClock(0.5);
    const uint64_t now = vexa::ptp::stats(channel).packetsResent;
    if (now != resends) resent.push_back(vexa::clock::now() - kStart);
    resends = now;
  }
  // The gaps double: 1, 2, 4, 8, 16 and 32 seconds. One more gap of 32 after 63 gives the 95
  // checked below.
  EXPECT_EQ(resent, (std::vector<double>{1, 3, 7, 15, 31, 63}));
  for (int i = 0; i < 5000; ++i) {
    {
      // The lock is held just for the look, so the callback can get in during the sleep, which
      // runs on real time.
      std::lock_guard<std::mutex> hold(losses.lock);
      if (!losses.at.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> hold(losses.lock);
  ASSERT_EQ(losses.at.size(), 1u);
  EXPECT_EQ(losses.at[0] - kStart, 95.0);
  EXPECT_EQ(losses.hosts[0], NetnsPair::kAddressA);
  EXPECT_EQ(a_->arrivals.size(), 1u);
}

}  // namespace
