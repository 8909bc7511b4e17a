// The direct channel against a peer driven by hand over a raw UDP socket:
// crafted datagrams (short, bad checksum, bad options, oversize, resets,
// lying fragments), the packet sizes on the wire, reconnection after a
// reset, fast resend, and, on the driven clock, the resend schedule, the
// give-up and the graceful destroy with a silent peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "events_test_support.h"
#include "ptp_channel.h"
#include "support/ptp_hand_peer.h"
#include "util/clock.h"

namespace {

using vexa::test::Delivered;
using vexa::test::HandPeer;
using vexa::test::Seen;
using vexa::test::Wire;

constexpr const char* kSubject = "_INBOX.7F000001.P1234.7";
constexpr double kStart = 1.9e9;

class PtpHandPeer : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    channel_ = std::make_unique<vexa::test::Channel>(&delivered_);
    ASSERT_EQ(channel_->status(), VEXA_SUCCESS);
    peer_.channelPort = channel_->port();
  }
  void TearDown() override {
    channel_.reset();
    vexa::clock::release();
    OpenLibrary::TearDown();
  }

  vexaStatus sendToPeer(vexaMsg message) { return channel_->send(peer_.raw.port(), message); }
  vexaStatus sendToPeer(int32_t n, size_t blob = 0) {
    vexaMsg message = vexa::test::makeMessage(kSubject, n, blob);
    vexaStatus status = sendToPeer(message);
    vexaMsg_Destroy(message);
    return status;
  }
  vexa::ptp::Stats stats() { return vexa::ptp::stats(channel_->get()); }
  // The channel's connection to the hand peer is established and idle:
  // its first data packet is acknowledged, and the channel took that in.
  void establish() {
    ASSERT_EQ(sendToPeer(0), VEXA_SUCCESS);
    ASSERT_TRUE(peer_.acceptConnect());
    Seen data;
    ASSERT_TRUE(peer_.receiveData(&data));
    peer_.sendAck(data.sequence + 1);
    ASSERT_TRUE(acknowledgedUpTo(data.sequence + 1));
  }
  // Waits (in real time, as a guard only) until a sender waits for room
  // in the queue to the hand peer.
  bool waitForBlockedSender() {
    for (int i = 0; i < 10000; ++i) {
      vexa::ptp::Peer* peer =
          vexa::ptp::findPeer(channel_->get(), vexa::test::loopback(), peer_.raw.port());
      uint32_t waiting = 0;
      if (peer != nullptr) {
        {
          vexa::ptp::PeerHold hold(peer);
          waiting = peer->sendersWaiting;
        }
        vexa::ptp::releasePeer(peer);
      }
      if (waiting > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits (in real time, as a guard only) until the channel's connection
  // to the hand peer has everything below `sequence` acknowledged.
  bool acknowledgedUpTo(uint64_t sequence) {
    for (int i = 0; i < 10000; ++i) {
      vexa::ptp::Peer* peer =
          vexa::ptp::findPeer(channel_->get(), vexa::test::loopback(), peer_.raw.port());
      uint64_t oldest = 0;
      if (peer != nullptr) {
        vexa::ptp::PeerHold hold(peer);
        oldest = peer->oldestUnacked;
      }
      if (peer != nullptr) vexa::ptp::releasePeer(peer);
      if (oldest >= sequence) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  Delivered delivered_;
  std::unique_ptr<vexa::test::Channel> channel_;
  HandPeer peer_;
};

TEST_F(PtpHandPeer, AStrangerGetsAResetCarryingItsAcknowledgement) {
  Wire wire;
  wire.sender = 0x1234;
  wire.receiver = 0x9999;
  wire.sequence = 40;
  wire.ack = 0xABCDEF;
  peer_.raw.sendTo(channel_->port(), wire);
  Seen reset;
  ASSERT_TRUE(peer_.raw.receive(&reset));
  EXPECT_EQ(reset.flags, 4);
  EXPECT_EQ(reset.sender, 0u);
  EXPECT_EQ(reset.receiver, 0x1234u);
  EXPECT_EQ(reset.sequence, 0xABCDEFu);
  EXPECT_EQ(reset.size, 32u);
  // A reset from a stranger is not answered.
  wire.flags = 4;
  peer_.raw.sendTo(channel_->port(), wire);
  wire.flags = 0;
  wire.ack = 7;
  peer_.raw.sendTo(channel_->port(), wire);
  ASSERT_TRUE(peer_.raw.receive(&reset));
  EXPECT_EQ(reset.sequence, 7u) << "the answer is the one to the last datagram";
}

TEST_F(PtpHandPeer, CraftedDatagramsAreDroppedWithoutAnAnswer) {
  Wire good;
  good.sender = 0x1234;
  good.ack = 1;
  auto shortOne = vexa::test::encode(good);
  shortOne.resize(31);
  Wire badChecksum = good;
  badChecksum.spoilChecksum = true;
  Wire zeroLengthOption = good;
  zeroLengthOption.options = {9, 0, 0, 0};
  Wire optionPastTheEnd = good;
  optionPastTheEnd.options = {9, 200, 0, 0};
  Wire shortFragmentOption = good;
  shortFragmentOption.options = {4, 8, 0, 0, 0, 0, 0, 0};
  Wire oversize = good;
  oversize.data.assign(2000, 1);
  auto lyingOptionLength = vexa::test::encode(good);
  lyingOptionLength[29] = 20;  // claims option bytes the datagram does not have
  lyingOptionLength[30] = 0;
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"31 bytes", shortOne},
      {"bad checksum", vexa::test::encode(badChecksum)},
      {"option length 0", vexa::test::encode(zeroLengthOption)},
      {"option past the datagram", vexa::test::encode(optionPastTheEnd)},
      {"fragment option of 8 bytes", vexa::test::encode(shortFragmentOption)},
      {"longer than 1464 bytes", vexa::test::encode(oversize)},
      {"option length beyond the datagram", lyingOptionLength},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) peer_.raw.sendTo(channel_->port(), c.bytes);
  good.ack = 99;  // this one is answered: everything before was dropped
  peer_.raw.sendTo(channel_->port(), good);
  Seen reset;
  ASSERT_TRUE(peer_.raw.receive(&reset));
  EXPECT_EQ(reset.sequence, 99u);
  vexa::ptp::Stats counted = stats();
  EXPECT_EQ(counted.droppedShort, 1u);
  EXPECT_GE(counted.droppedChecksum, 1u);
  EXPECT_EQ(counted.droppedOptions, 3u);
  EXPECT_EQ(counted.droppedOversize, 1u);
  // The channel still works.
  ASSERT_TRUE(peer_.connect());
  peer_.sendData(vexa::test::encodedMessage(kSubject, 5, 10));
  ASSERT_TRUE(delivered_.waitForMessages(1));
  EXPECT_EQ(delivered_.values[0], 5);
}

// Thousands of datagrams with random bytes, or with good checksums over
// random headers, options and data near the connection's numbers: none
// crashes or stalls the channel, and a new peer is served afterwards.
TEST_F(PtpHandPeer, RandomDatagramsLeaveTheChannelServing) {
  ASSERT_TRUE(peer_.connect());
  std::mt19937 random(1215);
  auto byte = [&] { return static_cast<unsigned char>(random()); };
  auto bytes = [&](size_t most) {
    std::vector<unsigned char> out(random() % (most + 1));
    for (unsigned char& b : out) b = byte();
    return out;
  };
  for (int i = 0; i < 4000; ++i) {
    if (i % 4 == 0) {
      peer_.raw.sendTo(channel_->port(), bytes(1600));
      continue;
    }
    Wire wire = peer_.header(static_cast<uint8_t>(random() % 16));
    if (random() % 3 == 0) wire.sender = static_cast<uint32_t>(random());
    if (random() % 3 == 0) wire.receiver = static_cast<uint32_t>(random());
    wire.sequence = peer_.nextSend + random() % 40 - 5;
    wire.ack = random() % 2 ? random() : peer_.nextExpected + random() % 8;
    wire.shift = byte();
    wire.window = static_cast<uint16_t>(random());
    if (random() % 2) {
      wire.options = vexa::test::fragmentOption(static_cast<uint32_t>(random() % 100000),
                                                wire.sequence - random() % 4,
                                                static_cast<uint32_t>(random() % 5 * 1412));
      if (random() % 4 == 0) wire.options[random() % wire.options.size()] = byte();
    } else if (random() % 4 == 0) {
      wire.options = bytes(40);
    }
    wire.data = bytes(1412);
    if (random() % 3 == 0) {
      vexaMsg message = vexa::test::makeMessage(kSubject, i, random() % 3000);
      auto encoded = vexa::test::bytesOf(message);
      vexaMsg_Destroy(message);
      encoded.resize(std::min<size_t>(encoded.size(), 1412));
      if (random() % 2) encoded[random() % encoded.size()] ^= byte();
      wire.data = encoded;
    }
    peer_.raw.sendTo(channel_->port(), wire);
  }
  // The socket buffer overflows under such a burst: the new peer comes
  // once the channel has read what is left.
  for (uint64_t before = ~0ull; before != stats().datagramsIn;) {
    before = stats().datagramsIn;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HandPeer fresh;
  fresh.channelPort = channel_->port();
  ASSERT_TRUE(fresh.connect(900));
  fresh.sendData(vexa::test::encodedMessage(kSubject, -7, 10));
  ASSERT_TRUE(delivered_.waitUntil([](Delivered& d) {
    return std::find(d.values.begin(), d.values.end(), -7) != d.values.end();
  }));
}

TEST_F(PtpHandPeer, PacketSizesOnTheWire) {
  establish();
  auto sendSized = [&](std::initializer_list<uint32_t> sizes) {
    std::vector<vexaMsg> batch;
    for (uint32_t size : sizes) {
      batch.push_back(vexa::test::messageOfSize(size));
      ASSERT_NE(batch.back(), nullptr) << size;
    }
    ASSERT_EQ(_vexaPtp_Send(channel_->get(), vexa::test::loopback(), peer_.raw.port(), batch.data(),
                            static_cast<uint32_t>(batch.size()), 0),
              VEXA_SUCCESS);
    for (vexaMsg message : batch) vexaMsg_Destroy(message);
  };
  auto receiveAll = [&](size_t count) {
    std::vector<Seen> got;
    for (size_t i = 0; i < count; ++i) {
      Seen seen;
      if (!peer_.receiveData(&seen)) break;
      got.push_back(seen);
      peer_.sendAck(seen.sequence + 1);
    }
    return got;
  };
  sendSized({1432});
  std::vector<Seen> one = receiveAll(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size, 1464u);
  EXPECT_FALSE(one[0].fragmented);

  sendSized({1433});
  std::vector<Seen> two = receiveAll(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size, 1464u);
  EXPECT_EQ(two[1].size, 73u);
  EXPECT_EQ(two[0].data.size(), 1412u);
  EXPECT_EQ(two[1].data.size(), 21u);
  EXPECT_EQ(two[1].offset, 1412u);
  EXPECT_EQ(two[0].total, 1433u);
  EXPECT_EQ(two[0].first, two[0].sequence);
  EXPECT_EQ(two[1].first, two[0].sequence);

  sendSized({700, 700});
  std::vector<Seen> shared = receiveAll(1);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].data.size(), 1400u);

  sendSized({700, 700, 700});
  std::vector<Seen> split = receiveAll(2);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].data.size(), 1400u);
  EXPECT_EQ(split[1].data.size(), 700u);
}

TEST_F(PtpHandPeer, FragmentsInReverseOrderAreReassembled) {
  ASSERT_TRUE(peer_.connect());
  vexaMsg message = vexa::test::makeMessage(kSubject, 42, 4000);
  std::vector<unsigned char> bytes = vexa::test::bytesOf(message);
  vexaMsg_Destroy(message);
  auto pieces = vexa::test::fragmentsOf(bytes);
  ASSERT_EQ(pieces.size(), 3u);
  const uint64_t first = peer_.nextSend;
  for (size_t i = pieces.size(); i-- > 0;) {
    Wire wire = peer_.header();
    wire.sequence = first + i;
    wire.data = pieces[i];
    wire.options = vexa::test::fragmentOption(static_cast<uint32_t>(bytes.size()), first,
                                              static_cast<uint32_t>(i * 1412));
    peer_.raw.sendTo(channel_->port(), wire);
  }
  peer_.nextSend = first + pieces.size();
  ASSERT_TRUE(delivered_.waitForMessages(1));
  EXPECT_EQ(delivered_.values[0], 42);
  EXPECT_TRUE(delivered_.intact[0]);
  EXPECT_TRUE(delivered_.lossList().empty());
}

// Fragments whose option lies: each is refused, its message reported as
// inbound loss, and the connection goes on with the next message.
TEST_F(PtpHandPeer, LyingFragmentsAreRefusedAndReportedAsInboundLoss) {
  ASSERT_TRUE(peer_.connect());
  const std::vector<unsigned char> piece(1412, 0x11);
  struct Lie {
    const char* what;
    uint32_t total;
    int64_t firstOffset;  // first-fragment number relative to this packet's
    uint32_t offset;
    size_t length;
  } lies[] = {
      {"a total above 64 MiB", 64u * 1024 * 1024 + 1, 0, 0, 1412},
      {"an offset off the grid", 5000, 0, 1000, 1412},
      {"a first fragment that is not this one less its index", 5000, -3, 1412, 1412},
      {"the middle of a message never begun", 5000, -1, 1412, 1412},
      {"a piece longer than its share", 1000, 0, 0, 1412},
  };
  // (No lie names the first fragment of the lie before it: a fragment of
  // a message already given up is ignored without a report.)
  size_t expected = 0;
  for (const Lie& lie : lies) {
    const uint64_t sequence = peer_.nextSend;
    peer_.sendData({piece.begin(), piece.begin() + static_cast<long>(lie.length)},
                   vexa::test::fragmentOption(lie.total, sequence + lie.firstOffset, lie.offset));
    ++expected;
    ASSERT_TRUE(delivered_.waitForLosses(expected)) << lie.what;
    auto losses = delivered_.lossList();
    EXPECT_TRUE(losses.back().inbound) << lie.what;
    EXPECT_EQ(losses.back().port, peer_.raw.port());
  }
  // A total that disagrees with the message being put together.
  const uint64_t first = peer_.nextSend;
  peer_.sendData(piece, vexa::test::fragmentOption(5000, first, 0));
  peer_.sendData(piece, vexa::test::fragmentOption(6000, first, 1412));
  ASSERT_TRUE(delivered_.waitForLosses(++expected));
  // The rest of that message is ignored without another report.
  peer_.sendData(piece, vexa::test::fragmentOption(5000, first, 2824));
  EXPECT_EQ(vexa::ptp::stats(channel_->get()).fragmentsRefused, expected);
  // And the connection still delivers.
  peer_.sendData(vexa::test::encodedMessage(kSubject, 9, 3));
  ASSERT_TRUE(delivered_.waitForMessages(1));
  EXPECT_EQ(delivered_.values[0], 9);
  EXPECT_EQ(delivered_.lossList().size(), expected);
}

// Sends the fragments [from, to) of a message's bytes as the peer's next
// packets.
void sendFragments(HandPeer& peer, const std::vector<unsigned char>& bytes, uint64_t first,
                   size_t from, size_t to) {
  auto pieces = vexa::test::fragmentsOf(bytes);
  for (size_t i = from; i < to && i < pieces.size(); ++i) {
    Wire wire = peer.header();
    wire.sequence = first + i;
    wire.data = pieces[i];
    wire.options = vexa::test::fragmentOption(static_cast<uint32_t>(bytes.size()), first,
                                              static_cast<uint32_t>(i * 1412));
    peer.raw.sendTo(peer.channelPort, wire);
  }
  peer.nextSend = std::max(peer.nextSend, first + to);
}

// Any source can begin a message and leave it unfinished. What a message
// holds grows with its fragments, and the messages under reassembly share
// one ceiling (lowered here): a message that needs room takes it from the
// oldest of other peers, which is reported as inbound loss of its peer;
// a message that fits is put together whole.
TEST_F(PtpHandPeer, UnfinishedMessagesOfOtherPeersMakeRoomAndAreReportedLost) {
  const uint64_t ceiling = vexa::ptp::reassemblyCeiling();
  vexa::ptp::setReassemblyCeiling(100 * 1024);
  vexaMsg message = vexa::test::makeMessage(kSubject, 77, 98000);
  const std::vector<unsigned char> bytes = vexa::test::bytesOf(message);
  vexaMsg_Destroy(message);
  ASSERT_LT(bytes.size(), 100u * 1024);
  const size_t pieces = vexa::test::fragmentsOf(bytes).size();
  HandPeer peers[3];
  for (HandPeer& peer : peers) {
    peer.channelPort = channel_->port();
    ASSERT_TRUE(peer.connect());
  }
  std::vector<uint64_t> firsts;
  for (HandPeer& peer : peers) {
    firsts.push_back(peer.nextSend);
    sendFragments(peer, bytes, peer.nextSend, 0, 30);  // 30 of 70
    Seen ack;
    ASSERT_TRUE(
        peer.raw.receiveMatching(&ack, [&](const Seen& s) { return s.ack == peer.nextSend; }));
    EXPECT_LE(vexa::ptp::reassemblyBytes(), 100u * 1024);
  }
  // The third took the room of the second, the second that of the first.
  ASSERT_TRUE(delivered_.waitForLosses(2));
  auto losses = delivered_.lossList();
  ASSERT_EQ(losses.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(losses[i].inbound);
    EXPECT_EQ(losses[i].port, peers[i].raw.port());
    EXPECT_EQ(losses[i].bytes, bytes.size());
  }
  // The first goes on: its message is given up already, without another
  // report. The third finishes its message.
  sendFragments(peers[0], bytes, firsts[0], 30, 31);
  sendFragments(peers[2], bytes, firsts[2], 30, pieces);
  ASSERT_TRUE(delivered_.waitForMessages(1));
  EXPECT_EQ(delivered_.values, std::vector<int32_t>{77});
  EXPECT_TRUE(delivered_.intact[0]);
  EXPECT_EQ(delivered_.fromPorts[0], peers[2].raw.port());
  EXPECT_EQ(delivered_.lossList().size(), 2u);
  EXPECT_EQ(vexa::ptp::reassemblyBytes(), 0u);
  vexa::ptp::setReassemblyCeiling(ceiling);
}

// A message whose fragments stop is given up once its sender would have
// given up too, as inbound loss, and what it held is free again.
TEST_F(PtpHandPeer, AMessageWhoseFragmentsStopIsGivenUpAndFreed) {
  vexa::clock::freezeAt(kStart);
  ASSERT_TRUE(peer_.connect());
  vexaMsg message = vexa::test::makeMessage(kSubject, 5, 90000);
  const std::vector<unsigned char> bytes = vexa::test::bytesOf(message);
  vexaMsg_Destroy(message);
  sendFragments(peer_, bytes, peer_.nextSend, 0, 20);
  Seen ack;
  ASSERT_TRUE(
      peer_.raw.receiveMatching(&ack, [&](const Seen& s) { return s.ack == peer_.nextSend; }));
  EXPECT_GT(vexa::ptp::reassemblyBytes(), 0u);
  for (int second = 0; second < 99; ++second) vexa::test::advanceClock(1);
  EXPECT_TRUE(delivered_.lossList().empty());
  for (int second = 0; second < 2; ++second) vexa::test::advanceClock(1);
  ASSERT_TRUE(delivered_.waitForLosses(1));
  auto losses = delivered_.lossList();
  EXPECT_TRUE(losses[0].inbound);
  EXPECT_EQ(losses[0].bytes, bytes.size());
  EXPECT_EQ(vexa::ptp::reassemblyBytes(), 0u);
}

TEST_F(PtpHandPeer, MessagesWithSizesBelowEightEndTheirPacket) {
  ASSERT_TRUE(peer_.connect());
  std::vector<unsigned char> data = vexa::test::encodedMessage(kSubject, 1);
  const size_t firstLength = data.size();
  data.insert(data.end(), {0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA});  // size 4
  auto after = vexa::test::encodedMessage(kSubject, 2);
  data.insert(data.end(), after.begin(), after.end());
  ASSERT_GT(data.size(), firstLength);
  peer_.sendData(data);
  peer_.sendData(vexa::test::encodedMessage(kSubject, 3));
  ASSERT_TRUE(delivered_.waitForMessages(2));
  EXPECT_EQ(delivered_.values, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(stats().messagesRefused, 1u);
}

TEST_F(PtpHandPeer, AResetWithDataPendingReconnectsAndSendsItAgainInOrder) {
  establish();
  // Messages too large to share a packet, so that each is one packet
  // however the window opens.
  constexpr size_t kBlob = 1000;
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(sendToPeer(n, kBlob), VEXA_SUCCESS);
  Seen unacknowledged;
  ASSERT_TRUE(peer_.receiveData(&unacknowledged));
  const uint32_t oldId = peer_.channelId;
  peer_.sendReset();
  Seen connect;
  ASSERT_TRUE(peer_.acceptConnect(500, &connect));
  EXPECT_NE(connect.sender, oldId) << "a new connection id";
  std::vector<Seen> after;
  while (after.size() < 3) {
    Seen seen;
    ASSERT_TRUE(peer_.receiveData(&seen));
    if (!after.empty() && seen.sequence <= after.back().sequence) continue;  // a resend
    after.push_back(seen);
    peer_.sendAck(seen.sequence + 1);  // the window opens as they arrive
  }
  for (size_t i = 0; i < 3; ++i) {
    vexaMsg message = vexa::test::makeMessage(kSubject, static_cast<int32_t>(i + 1), kBlob);
    EXPECT_EQ(after[i].data, vexa::test::bytesOf(message)) << i;
    vexaMsg_Destroy(message);
    EXPECT_EQ(after[i].sequence, connect.sequence + 1 + i);
  }
}

TEST_F(PtpHandPeer, AResetOnAnIdleConnectionReportsPendingReassemblyAndCloses) {
  establish();
  // The first fragment of a message that will not be finished.
  peer_.sendData(std::vector<unsigned char>(1412, 1),
                 vexa::test::fragmentOption(9000, peer_.nextSend, 0));
  Seen ack;
  ASSERT_TRUE(
      peer_.raw.receiveMatching(&ack, [&](const Seen& s) { return s.ack == peer_.nextSend; }));
  peer_.sendReset();
  ASSERT_TRUE(delivered_.waitForLosses(1));
  auto losses = delivered_.lossList();
  EXPECT_TRUE(losses[0].inbound);
  EXPECT_EQ(losses[0].bytes, 1432u);
  bool closed = delivered_.waitUntil(
      [&](Delivered&) { return vexa::ptp::peerCount(channel_->get()) == 0; }, 10);
  EXPECT_TRUE(closed || vexa::ptp::peerCount(channel_->get()) == 0);
}

TEST_F(PtpHandPeer, ThreeDuplicateAcknowledgementsResendAtOnce) {
  vexa::clock::freezeAt(kStart);  // no retransmit timer runs
  establish();
  for (int n = 1; n <= 6; ++n) ASSERT_EQ(sendToPeer(n, 1300), VEXA_SUCCESS);
  Seen first;
  ASSERT_TRUE(peer_.receiveData(&first));
  peer_.sendAck(first.sequence + 1);  // opens the window further
  Seen later;
  ASSERT_TRUE(peer_.receiveData(&later));
  const uint64_t lost = later.sequence;  // as if this one never came
  const uint64_t resentBefore = stats().packetsResent;
  for (int i = 0; i < 3; ++i) peer_.sendAck(lost);
  Seen again;
  ASSERT_TRUE(peer_.raw.receiveMatching(
      &again, [&](const Seen& s) { return s.sequence == lost && !s.data.empty(); }));
  EXPECT_EQ(again.data, later.data);
  EXPECT_EQ(stats().fastResends, 1u);
  EXPECT_EQ(stats().packetsResent, resentBefore + 1);
}

// A sender that queued about 4,000,000 bytes for one peer waits; it goes
// on when acknowledgements drain the queue, and fails with 101 on every
// path that ends what it waits for: the peer's channel shutting down, the
// peer given up, this channel destroyed.
enum class End { kDrain, kPeerShutdown, kGiveUp, kDestroy };
struct EndCase {
  const char* name;
  End end;
  vexaStatus status;
};

class PtpBlockedSender : public PtpHandPeer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PtpBlockedSender, IsWokenByDrainingAndByEveryEnd) {
  vexa::clock::freezeAt(kStart);  // nothing is resent unless the case moves the clock
  establish();
  vexaMsg big = vexa::test::makeMessage(kSubject, 1, 4000000);
  auto sent = std::async(std::launch::async, [&] { return sendToPeer(big); });
  ASSERT_TRUE(waitForBlockedSender());
  auto running = [&] {
    return sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  };
  switch (GetParam().end) {
    case End::kDrain:
      for (int i = 0; i < 400 && running(); ++i) {
        Seen data;
        if (peer_.receiveData(&data, 1)) peer_.sendAck(data.sequence + 1);
      }
      break;
    case End::kPeerShutdown: {
      Wire shutdown = peer_.header(8);
      shutdown.sequence = peer_.nextSend++;
      peer_.raw.sendTo(channel_->port(), shutdown);
      break;
    }
    case End::kGiveUp:
      for (int step = 0; step < 220 && running(); ++step) vexa::test::advanceClock(0.5);
      break;
    case End::kDestroy:
      channel_->destroy();
      break;
  }
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sent.get(), GetParam().status);
  vexaMsg_Destroy(big);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PtpBlockedSender,
    ::testing::Values(EndCase{"AcknowledgementsDrainTheQueue", End::kDrain, VEXA_SUCCESS},
                      EndCase{"ThePeersChannelShutsDown", End::kPeerShutdown, VEXA_DELIVERY_FAILED},
                      EndCase{"ThePeerIsGivenUp", End::kGiveUp, VEXA_DELIVERY_FAILED},
                      EndCase{"TheChannelIsDestroyed", End::kDestroy, VEXA_DELIVERY_FAILED}),
    [](const auto& info) { return info.param.name; });

// ---- the driven clock -------------------------------------------------------

class PtpResendSchedule : public PtpHandPeer, public ::testing::WithParamInterface<bool> {};

// A peer that never answers (the connect packet) or never acknowledges
// (data): resent 1, 3, 7, 15, 31 and 63 seconds after the last progress,
// given up at 95 with the data reported as outbound loss.
TEST_P(PtpResendSchedule, ResendsFollowTheScheduleAndThePeerIsGivenUp) {
  const bool established = GetParam();
  vexa::clock::freezeAt(kStart);
  ASSERT_EQ(sendToPeer(1, 200), VEXA_SUCCESS);
  Seen original;
  if (established) {
    ASSERT_TRUE(peer_.acceptConnect());
    ASSERT_TRUE(peer_.receiveData(&original));
  } else {
    ASSERT_TRUE(peer_.raw.receive(&original));
    ASSERT_TRUE(original.flags & 2);
  }
  std::vector<double> resent;
  bool reset = false;
  for (int step = 1; step <= 200 && delivered_.lossList().empty(); ++step) {
    vexa::test::advanceClock(0.5);
    while (peer_.raw.pending()) {
      Seen seen;
      ASSERT_TRUE(peer_.raw.receive(&seen, 1));
      if (seen.flags & 4) {
        reset = true;
        continue;
      }
      EXPECT_EQ(seen.sequence, original.sequence);
      EXPECT_EQ(seen.data, original.data);
      resent.push_back(seen.at - kStart);
    }
  }
  EXPECT_EQ(resent, (std::vector<double>{1, 3, 7, 15, 31, 63}));
  auto losses = delivered_.lossList();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_FALSE(losses[0].inbound);
  EXPECT_EQ(losses[0].at - kStart, 95.0);
  EXPECT_EQ(losses[0].bytes, 1432u);
  EXPECT_EQ(losses[0].port, peer_.raw.port());
  EXPECT_EQ(reset, established) << "an established peer is told with a reset";
  EXPECT_EQ(vexa::ptp::peerCount(channel_->get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(ConnectAndData, PtpResendSchedule, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Data" : "Connect"; });

TEST_F(PtpHandPeer, AGracefulDestroyWithASilentPeerEndsWhenResendsReachFiveSeconds) {
  vexa::clock::freezeAt(kStart);
  establish();
  ASSERT_EQ(sendToPeer(2, 100), VEXA_SUCCESS);
  Seen data;
  ASSERT_TRUE(peer_.receiveData(&data));
  vexaPtpChannel* channel = channel_->get();
  auto destroyed = std::async(std::launch::async, [&] { return channel_->destroy(true); });
  // The clock moves only once the destroy has begun.
  for (int i = 0; i < 10000 && !vexa::ptp::channelClosing(channel); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int step = 0; step < 100; ++step) {
    if (destroyed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    vexa::test::advanceClock(0.5);
  }
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  auto losses = delivered_.lossList();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_FALSE(losses[0].inbound);
  EXPECT_EQ(losses[0].at - kStart, 11.0) << "resends at 1, 3 and 7 s, then given up";
}

// Channels destroyed gracefully at the same time, each with data for a
// peer that never answers, are given up in one pass of the timers: each
// destroy returns only once its owner was told of the loss.
TEST_F(PtpHandPeer, GracefulDestroysGivenUpTogetherEachReportTheLossBeforeReturning) {
  constexpr int kChannels = 32;
  vexa::clock::freezeAt(kStart);
  struct Side {
    Delivered delivered;
    std::unique_ptr<vexa::test::Channel> channel;
    vexa::test::RawPeer silent;
  };
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < kChannels; ++i) {
    auto side = std::make_unique<Side>();
    side->channel = std::make_unique<vexa::test::Channel>(&side->delivered);
    ASSERT_EQ(side->channel->status(), VEXA_SUCCESS);
    vexaMsg message = vexa::test::makeMessage(kSubject, i, 100);
    ASSERT_EQ(side->channel->send(side->silent.port(), message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
    sides.push_back(std::move(side));
  }
  // Each destroy hands back the losses its owner had been told of when it
  // returned.
  std::vector<std::future<std::vector<Delivered::Loss>>> destroyed;
  for (auto& side : sides) {
    vexaPtpChannel* channel = side->channel->get();
    Side* s = side.get();
    destroyed.push_back(std::async(std::launch::async, [s] {
      s->channel->destroy(true);
      return s->delivered.lossList();
    }));
    // The clock moves only once every destroy has begun.
    for (int i = 0; i < 10000 && !vexa::ptp::channelClosing(channel); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto allReturned = [&] {
    return std::all_of(destroyed.begin(), destroyed.end(), [](auto& f) {
      return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
  };
  for (int step = 0; step < 100 && !allReturned(); ++step) vexa::test::advanceClock(0.5);
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_EQ(destroyed[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto losses = destroyed[i].get();
    ASSERT_EQ(losses.size(), 1u) << "channel " << i;
    EXPECT_FALSE(losses[0].inbound);
    EXPECT_EQ(losses[0].port, sides[i]->silent.port());
  }
}

}  // namespace
