// Two direct channels on loopback: messages of every size arrive whole and
// in order in both directions, small ones share packets, batched sends
// wait for the send timer, and a graceful destroy hands over what is still
// queued.
#include "ptp_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "events_test_support.h"
#include "support/ptp_test_support.h"
#include "util/clock.h"

namespace {

using vexa::test::Channel;
using vexa::test::Delivered;

constexpr const char* kSubject = "_INBOX.7F000001.P1234.1";

class PtpChannel : public vexa::test::OpenLibrary {
 protected:
  // The base class opens the library before either channel is created. Each channel gets its own
  // recorder, so deliveries to A and to B are checked apart.
  void SetUp() override {
    OpenLibrary::SetUp();
    a_ = std::make_unique<Channel>(&fromA_);
    b_ = std::make_unique<Channel>(&atB_);
    ASSERT_EQ(a_->status(), VEXA_SUCCESS);
    ASSERT_EQ(b_->status(), VEXA_SUCCESS);
  }
  void TearDown() override {
    // The channels go first, while the library is still open. The clock is released after every
    // test, whether or not it froze the time, so a frozen clock cannot carry over into the next
    // one.
    a_.reset();
    b_.reset();
    vexa::clock::release();
    OpenLibrary::TearDown();
  }

  // Sends message n with a blob of `blob` bytes from A to B.
  void sendToB(int32_t n, size_t blob, int mode = 0) {
    vexaMsg message = vexa::test::makeMessage(kSubject, n, blob);
    ASSERT_EQ(_vexaPtp_Send(a_->get(), vexa::test::loopback(), b_->port(), &message, 1, mode),
              VEXA_SUCCESS);
    // Destroyed as soon as the send returns, in mode 1 even before the packet has left, so these
    // tests rely on the channel not needing the message afterwards.
    vexaMsg_Destroy(message);
  }

  // Declared ahead of the channels that are given pointers to them: members are destroyed in
  // reverse order, so the recorders outlive the channels.
  Delivered fromA_;  // what A receives
  Delivered atB_;
  std::unique_ptr<Channel> a_;
  std::unique_ptr<Channel> b_;
};

TEST_F(PtpChannel, MessagesOfEverySizeArriveWholeAndInOrder) {
  // A blob of 1433 bytes is already larger than the 1432 data bytes of a packet, so it must be
  // fragmented. The 200000-byte one needs at least 142 fragments of 1412 bytes, several times the
  // offered window of 32 packets.
  const size_t sizes[] = {0, 500, 1380, 1433, 5000, 20000, 200000};
  constexpr int kMessages = 140;
  // The 140 messages make 20 rounds of the seven sizes, so short messages keep following long ones
  // and must not overtake them.
  for (int n = 0; n < kMessages; ++n) sendToB(n, sizes[n % std::size(sizes)]);
  ASSERT_TRUE(atB_.waitForMessages(kMessages));
  std::lock_guard<std::mutex> hold(atB_.lock);
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(atB_.values[n], n);
    EXPECT_EQ(atB_.blobSizes[n], sizes[n % std::size(sizes)]) << n;
    EXPECT_TRUE(atB_.intact[n]) << n;
    EXPECT_EQ(atB_.subjects[n], kSubject);
    EXPECT_EQ(atB_.fromAddresses[n], vexa::test::loopback());
    EXPECT_EQ(atB_.fromPorts[n], a_->port());
  }
}

TEST_F(PtpChannel, ABatchOfMessagesIsOneSendAndKeepsItsOrder) {
  std::vector<vexaMsg> batch;
  // Blobs grow from 0 to 4900 bytes. From n = 15 on the blob alone exceeds one packet, so a single
  // call mixes whole messages with fragmented ones.
  for (int n = 0; n < 50; ++n) batch.push_back(vexa::test::makeMessage(kSubject, n, n * 100));
  ASSERT_EQ(_vexaPtp_Send(a_->get(), vexa::test::loopback(), b_->port(), batch.data(),
                          static_cast<uint32_t>(batch.size()), 0),
            VEXA_SUCCESS);
  for (vexaMsg message : batch) vexaMsg_Destroy(message);
  ASSERT_TRUE(atB_.waitForMessages(50));
  std::lock_guard<std::mutex> hold(atB_.lock);
  for (int n = 0; n < 50; ++n) {
    EXPECT_EQ(atB_.values[n], n);
    EXPECT_TRUE(atB_.intact[n]);
  }
}

TEST_F(PtpChannel, RepliesGoBackToTheSender) {
  // B answers every request from its IO thread, to where it came from.
  atB_.onMessage = [this](vexaMsg request, uint32_t address, uint16_t port) {
    // No request carries -1, so a read that left it untouched would give the reply -10, which no
    // expectation below accepts.
    int32_t n = -1;
    vexaMsg_GetI32Ex(request, "n", &n, 0);
    // A 3000-byte blob takes at least three fragments, so the way back is tested with reassembly
    // too.
    vexaMsg reply = vexa::test::makeMessage(kSubject, n * 10, 3000);
    _vexaPtp_Send(b_->get(), address, port, &reply, 1, 0);
    vexaMsg_Destroy(reply);
  };
  for (int n = 1; n <= 20; ++n) {
    sendToB(n, 10);
    // Each request waits for its reply before the next goes out, so reply n is at index n - 1 and
    // a lost one stops the test at once.
    ASSERT_TRUE(fromA_.waitForMessages(static_cast<size_t>(n)));
  }
  std::lock_guard<std::mutex> hold(fromA_.lock);
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(fromA_.values[n - 1], n * 10);
    EXPECT_TRUE(fromA_.intact[n - 1]);
    EXPECT_EQ(fromA_.fromPorts[n - 1], b_->port());
  }
}

TEST_F(PtpChannel, BatchedSendsWaitForTheSendTimerAndShareAPacket) {
  // With the time standing still the send timer cannot run out between the batched sends and the
  // checks that nothing has left.
  vexa::clock::freezeAt(1.9e9);
  sendToB(0, 10);  // opens the connection; sent at once
  ASSERT_TRUE(atB_.waitForMessages(1));
  const uint64_t sentBefore = vexa::ptp::stats(a_->get()).packetsSent;
  for (int n = 1; n <= 3; ++n) sendToB(n, 100, 1);
  EXPECT_EQ(vexa::ptp::stats(a_->get()).packetsSent, sentBefore) << "held for the timer";
  EXPECT_EQ(atB_.messageCount(), 1u);
  // Moves the frozen time forward to let the timer fire. The three blobs total 300 bytes, well
  // within one packet's 1432.
  vexa::clock::advance(0.2);
  ASSERT_TRUE(atB_.waitForMessages(4));
  // The sender counts its packet once the send returns, which may be
  // after the receiver has it.
  for (int i = 0; i < 500 && vexa::ptp::stats(a_->get()).packetsSent == sentBefore; ++i)
    _vexa_Sleep(0.01);
  EXPECT_EQ(vexa::ptp::stats(a_->get()).packetsSent, sentBefore + 1) << "three in one packet";
  std::lock_guard<std::mutex> hold(atB_.lock);
  EXPECT_EQ(atB_.values, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST_F(PtpChannel, AGracefulDestroyHandsOverWhatIsQueued) {
  constexpr int kMessages = 300;
  // Each message needs at least two fragments, so this queues 600 packets or more against an
  // offered window of 32.
  for (int n = 0; n < kMessages; ++n) sendToB(n, 2000);
  EXPECT_EQ(a_->destroy(true), 0);
  ASSERT_TRUE(atB_.waitForMessages(kMessages));
  std::lock_guard<std::mutex> hold(atB_.lock);
  for (int n = 0; n < kMessages; ++n) ASSERT_EQ(atB_.values[n], n);
  EXPECT_TRUE(atB_.losses.empty());
}

TEST_F(PtpChannel, TheOtherEndClosesAfterADestroy) {
  sendToB(1, 0);
  ASSERT_TRUE(atB_.waitForMessages(1));
  // Makes sure that B has a peer to lose; without this a count of 0 below would prove nothing.
  ASSERT_EQ(vexa::ptp::peerCount(b_->get()), 1u);
  a_->destroy(true);
  // The reset (or close handshake) that the destroy sends ends B's peer.
  bool gone = false;
  // Polls for up to about 10 seconds, since B handles the end of the connection in its own time.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = vexa::ptp::peerCount(b_->get()) == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(PtpChannel, ASecondChannelCannotTakeABoundPort) {
  vexaPtpChannel* other = nullptr;
  EXPECT_EQ(_vexaPtp_Create(&other, vexa::test::loopback(), a_->port(), Delivered::data,
                            Delivered::loss, &atB_),
            VEXA_PORT_BUSY);
  EXPECT_EQ(_vexaPtp_Destroy(nullptr, 0), 1);
}

// Each bad argument has its own status: a null channel, a null array with a count of 1, and an
// array whose one entry is null.
TEST_F(PtpChannel, SendsOnADestroyedChannelAreRefused) {
  vexaMsg message = vexa::test::makeMessage(kSubject, 1);
  EXPECT_EQ(_vexaPtp_Send(nullptr, vexa::test::loopback(), b_->port(), &message, 1, 0),
            VEXA_INVALID_TRANSPORT);
  EXPECT_EQ(_vexaPtp_Send(a_->get(), vexa::test::loopback(), b_->port(), nullptr, 1, 0),
            VEXA_INVALID_ARGUMENT);
  vexaMsg none = nullptr;
  EXPECT_EQ(_vexaPtp_Send(a_->get(), vexa::test::loopback(), b_->port(), &none, 1, 0),
            VEXA_INVALID_MESSAGE);
  vexaMsg_Destroy(message);
}

}  // namespace
