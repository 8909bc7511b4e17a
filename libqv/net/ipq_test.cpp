// The framed message stream over real loopback sockets: negotiation blocks,
// two ends exchanging messages in order, frames cut across reads, the
// synchronous reader, keep-alive through the clock seam, close notices, a
// graceful close against a silent peer, hostile peers (oversized sizes,
// bad magic, garbage, half a header then close), and links made and closed
// on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "events_test_support.h"
#include "support/log_capture.h"
#include "tcp_test_support.h"
#include "util/clock.h"

namespace {

using vexa::test::header;
using vexa::test::Inbox;
using vexa::test::numbered;
using vexa::test::numberOf;
using vexa::test::openLink;
using vexa::test::RawPeer;
using vexa::test::sendNumbered;
using vexa::test::SocketPair;
using vexa::test::waitUntil;
using vexa::test::wireOf;

constexpr uint32_t kMiB = 1u << 20;

std::vector<int32_t> sequence(int32_t first, int32_t count) {
  std::vector<int32_t> numbers;
  for (int32_t n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

class Ipq : public vexa::test::OpenLibrary {};

// ---- negotiation -------------------------------------------------------------

LinkBlock blockOf(uint32_t type, uint32_t version, uint16_t one, uint32_t first, uint32_t second) {
  LinkBlock block{};
  _vexaLinkBlock_SetU32(&block, 0, type);
  _vexaLinkBlock_SetU32(&block, 4, version);
  _vexaLinkBlock_SetU16(&block, 14, one);
  _vexaLinkBlock_SetU32(&block, 20, first);
  _vexaLinkBlock_SetU32(&block, 24, second);
  return block;
}

TEST(IpqNegotiation, FirstBlockIsAProposalOfTheLargestLimits) {
  LinkBlock block;
  std::memset(block.bytes, 0xFF, sizeof block.bytes);
  ASSERT_EQ(_vexaIpq_InitNegotiation(&block), VEXA_SUCCESS);
  EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 0), 2u);
  EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 4), 2u);
  EXPECT_EQ(_vexaLinkBlock_GetU16(&block, 14), 0u);
  EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 20), 64 * kMiB);
  EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 24), 64 * kMiB);
  EXPECT_EQ(block.bytes[63], 0);
}

TEST(IpqNegotiation, AnswersSwapAndLowerTheLimits) {
  struct Case {
    uint32_t type, version;
    uint16_t one;
    uint32_t first, second;
    uint32_t answerType, answerFirst, answerSecond;
  } cases[] = {
      {2, 2, 1, 128 * kMiB, 1 * kMiB, 3, 1 * kMiB, 64 * kMiB},     // proposal: counter
      {3, 2, 1, 64 * kMiB, 64 * kMiB, 1, 64 * kMiB, 64 * kMiB},    // counter within limits: final
      {3, 2, 1, 128 * kMiB, 128 * kMiB, 3, 64 * kMiB, 64 * kMiB},  // lowered: counter again
      {3, 2, 1, 64 * kMiB, 2 * kMiB, 1, 2 * kMiB, 64 * kMiB},
      {2, 2, 0, 64 * kMiB, 64 * kMiB, 0, 0, 0},  // the word that must be 1 is not
      {2, 3, 1, 64 * kMiB, 64 * kMiB, 0, 0, 0},  // another version
      {1, 2, 1, 64 * kMiB, 64 * kMiB, 0, 0, 0},  // a final block is not answered
      {9, 2, 1, 64 * kMiB, 64 * kMiB, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LinkBlock block = blockOf(c.type, c.version, c.one, c.first, c.second);
    ASSERT_EQ(_vexaIpq_AnswerNegotiation(&block), VEXA_SUCCESS);
    EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 0), c.answerType) << c.type << " " << c.first;
    if (c.answerType == 0) continue;
    EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 20), c.answerFirst);
    EXPECT_EQ(_vexaLinkBlock_GetU32(&block, 24), c.answerSecond);
  }
}

TEST_F(Ipq, CreationRefusesUnacceptableFinalBlocks) {
  struct Case {
    uint32_t version, first, second;
    vexaStatus expected;
  } cases[] = {
      {2, 64 * kMiB, 64 * kMiB, VEXA_SUCCESS},
      {2, 0, 0, VEXA_SUCCESS},  // 0 counts as 64 MiB
      {2, 64 * kMiB, 1 * kMiB, VEXA_SUCCESS},
      {2, 32 * kMiB, 64 * kMiB, VEXA_INVALID_TRANSPORT},
      {2, 64 * kMiB, 128 * kMiB, VEXA_INVALID_TRANSPORT},
      {3, 64 * kMiB, 64 * kMiB, VEXA_INVALID_TRANSPORT},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    LinkBlock block = blockOf(1, c.version, 1, c.first, c.second);
    vexaIpq* link = nullptr;
    // The link owns the socket whatever the outcome.
    EXPECT_EQ(_vexaIpq_Create(&link, &block, 5, pair.takeClient()), c.expected) << c.first;
    if (link != nullptr) {
      EXPECT_EQ(_vexaIpq_Close(link, 0), VEXA_SUCCESS);
    }
  }
}

// ---- exchange ------------------------------------------------------------------

struct LinkPair {
  Inbox clientInbox, serverInbox;
  vexaIpq* client = nullptr;
  vexaIpq* server = nullptr;

  explicit LinkPair(int32_t filter = VEXA_TCP_FILTER_PLAIN) {
    SocketPair pair(filter);
    client = openLink(pair.takeClient(), clientInbox);
    server = openLink(pair.takeServer(), serverInbox);
  }
  ~LinkPair() {
    if (client != nullptr) _vexaIpq_Close(client, 0);
    if (server != nullptr) _vexaIpq_Close(server, 0);
  }
};

TEST_F(Ipq, TwoEndsExchangeMessagesInOrder) {
  LinkPair links;
  constexpr int32_t kCount = 2000;
  std::thread other([&] { sendNumbered(links.server, 0, kCount, 300); });
  // Sizes from tiny to beyond one read and beyond the coalescing limit.
  for (int32_t n = 0; n < kCount; ++n) {
    vexaMsg message = numbered(n, static_cast<uint32_t>((n * 7919) % 200000));
    ASSERT_EQ(_vexaIpq_SendMessage(links.client, message, 0), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  other.join();
  ASSERT_TRUE(waitUntil(
      [&] { return links.serverInbox.count() == kCount && links.clientInbox.count() == kCount; }));
  EXPECT_EQ(links.serverInbox.received(), sequence(0, kCount));
  EXPECT_EQ(links.clientInbox.received(), sequence(0, kCount));
  EXPECT_EQ(_vexaIpq_GetMessagesIn(links.server), uint64_t{kCount});
  EXPECT_EQ(_vexaIpq_GetMessagesOut(links.client), uint64_t{kCount});
  EXPECT_EQ(links.serverInbox.failures.load(), 0);
}

// A message keeps the bytes of the read buffer it views: a link reads into
// a buffer again only once no message views it. The receiver lags at first,
// so that reads fill their buffers and the messages view them; every
// hundredth message is held to the end, the others are let go by another
// thread as they come, while many more reads arrive.
struct Keeper {
  static constexpr uint32_t kPadding = 300;
  static constexpr int32_t kLaggingBatches = 20;
  int32_t batches = 0;  // on the reading thread
  std::mutex lock;
  std::deque<vexaMsg> recent;  // let go by the other thread
  std::vector<vexaMsg> held;   // kept to the end
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> damaged{0};

  static bool intact(vexaMsg message) {
    const int32_t n = numberOf(message);
    const void* data = nullptr;
    uint32_t size = 0;
    if (n < 0 || vexaMsg_GetOpaqueEx(message, "pad", &data, &size, 0) != VEXA_SUCCESS ||
        size != kPadding)
      return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < size; ++i)
      if (bytes[i] != static_cast<unsigned char>(n)) return false;
    return true;
  }
  static void onMessages(vexaIpq*, vexaDpa* messages, void* closure) {
    auto* keeper = static_cast<Keeper*>(closure);
    if (keeper->batches++ < kLaggingBatches)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> hold(keeper->lock);
    for (int32_t i = 0; i < messages->count; ++i) {
      auto* message = static_cast<vexaMsg>(messages->items[i]);
      if (!intact(message)) keeper->damaged++;
      if (numberOf(message) % 100 == 0)
        keeper->held.push_back(message);
      else
        keeper->recent.push_back(message);
      keeper->count++;
    }
  }
  // Lets go of one recent message after checking it; false when none waits.
  bool letGoOne() {
    vexaMsg message = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (recent.empty()) return false;
      message = recent.front();
      recent.pop_front();
    }
    if (!intact(message)) damaged++;
    _vexaMsg_Release(message);
    return true;
  }
};

TEST_F(Ipq, HeldMessagesKeepTheirBytesWhileLaterReadsArrive) {
  constexpr int32_t kCount = 20000;
  LinkPair links;
  Keeper keeper;
  ASSERT_EQ(_vexaIpq_SetMessageCallback(links.server, Keeper::onMessages, &keeper), VEXA_SUCCESS);
  std::atomic<bool> sent{false};
  std::thread releaser([&] {
    while (!sent.load() || keeper.count.load() < kCount || keeper.letGoOne()) keeper.letGoOne();
  });
  sendNumbered(links.client, 0, kCount, Keeper::kPadding);
  sent = true;
  ASSERT_TRUE(waitUntil([&] { return keeper.count.load() == kCount; }));
  releaser.join();
  EXPECT_EQ(keeper.damaged.load(), 0);
  ASSERT_EQ(keeper.held.size(), size_t{kCount / 100});
  for (vexaMsg message : keeper.held) {
    EXPECT_TRUE(Keeper::intact(message)) << numberOf(message);
    _vexaMsg_Release(message);
  }
}

TEST_F(Ipq, BatchModeDeliversInOrder) {
  LinkPair links;
  ASSERT_EQ(_vexaIpq_SetBatchMode(links.client, 1), VEXA_SUCCESS);
  sendNumbered(links.client, 0, 500, 100);
  vexaDpa* batch = _vexaDpa_Create(8);
  std::vector<vexaMsg> made;
  for (int32_t n = 500; n < 600; ++n) {
    made.push_back(numbered(n, 40));
    _vexaDpa_Add(batch, made.back());
  }
  ASSERT_EQ(_vexaIpq_SendBatch(links.client, batch, 0), VEXA_SUCCESS);
  for (vexaMsg message : made) vexaMsg_Destroy(message);
  _vexaDpa_Destroy(batch);
  ASSERT_TRUE(waitUntil([&] { return links.serverInbox.count() == 600; }));
  EXPECT_EQ(links.serverInbox.received(), sequence(0, 600));
}

TEST_F(Ipq, TwoMessagesAndAKeepAliveInOneReadMakeOneBatch) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  vexaMsg one = numbered(1), two = numbered(2);
  std::vector<unsigned char> bytes = wireOf(one);
  std::vector<unsigned char> keepAlive = header(8);
  bytes.insert(bytes.end(), keepAlive.begin(), keepAlive.end());
  std::vector<unsigned char> second = wireOf(two);
  bytes.insert(bytes.end(), second.begin(), second.end());
  vexaMsg_Destroy(one);
  vexaMsg_Destroy(two);
  peer.write(bytes);
  ASSERT_TRUE(waitUntil([&] { return inbox.count() == 2; }));
  EXPECT_EQ(inbox.batchSizes, std::vector<size_t>{2});
  EXPECT_EQ(inbox.received(), (std::vector<int32_t>{1, 2}));
  _vexaIpq_Close(link, 0);
}

TEST_F(Ipq, AFrameSplitAcrossThreeReadsIsDeliveredAfterTheThird) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  vexaMsg big = numbered(7, 300000);  // larger than one read buffer
  std::vector<unsigned char> bytes = wireOf(big);
  vexaMsg_Destroy(big);
  size_t third = bytes.size() / 3;
  for (int part = 0; part < 3; ++part) {
    auto from = bytes.begin() + static_cast<long>(third * part);
    auto to = part == 2 ? bytes.end() : from + static_cast<long>(third);
    uint64_t before = _vexaTcpSocket_GetStatistic(_vexaIpq_GetSocket(link), VEXA_TCP_BYTES_IN);
    peer.write(std::vector<unsigned char>(from, to));
    ASSERT_TRUE(waitUntil([&] {
      return _vexaTcpSocket_GetStatistic(_vexaIpq_GetSocket(link), VEXA_TCP_BYTES_IN) ==
             before + static_cast<uint64_t>(to - from);
    }));
    if (part < 2) {
      EXPECT_EQ(inbox.count(), 0u);
    }
  }
  ASSERT_TRUE(waitUntil([&] { return inbox.count() == 1; }));
  EXPECT_EQ(inbox.received(), std::vector<int32_t>{7});
  EXPECT_EQ(_vexaIpq_GetBytesIn(link), bytes.size());
  _vexaIpq_Close(link, 0);
}

TEST_F(Ipq, SynchronousReaderReadsOneMessageAtATime) {
  RawPeer peer;
  vexaIpq* link = nullptr;
  ASSERT_EQ(_vexaIpq_Create(&link, nullptr, 5, peer.take()), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_SetSynchronous(link, 1), 0);
  vexaMsg one = numbered(11, 5000), two = numbered(12);
  std::vector<unsigned char> bytes = header(8);  // a keep-alive first
  for (vexaMsg m : {one, two}) {
    std::vector<unsigned char> wire = wireOf(m);
    bytes.insert(bytes.end(), wire.begin(), wire.end());
    vexaMsg_Destroy(m);
  }
  peer.write(bytes);
  std::vector<int32_t> got;
  for (int calls = 0; calls < 10 && got.size() < 2; ++calls) {
    vexaMsg message = nullptr;
    ASSERT_EQ(_vexaIpq_ReadMessage(link, &message), VEXA_SUCCESS);
    if (message == nullptr) continue;
    got.push_back(numberOf(message));
    _vexaMsg_Release(message);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(_vexaIpq_SetSynchronous(link, 0), 1);
  _vexaIpq_Close(link, 0);
}

// A synchronous read that got only the start of a header leaves those
// bytes to the read handler installed after it: the owner's session
// set-up ends that way when the daemon's next frame is still arriving.
TEST_F(Ipq, TheStartOfAHeaderReadSynchronouslyIsKeptForTheReadHandler) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = nullptr;
  ASSERT_EQ(_vexaIpq_Create(&link, nullptr, 5, peer.take()), VEXA_SUCCESS);
  _vexaIpq_SetSynchronous(link, 1);
  vexaMsg one = numbered(21), two = numbered(22);
  std::vector<unsigned char> bytes = wireOf(one), second = wireOf(two);
  bytes.insert(bytes.end(), second.begin(), second.end());
  vexaMsg_Destroy(one);
  vexaMsg_Destroy(two);
  peer.write({bytes.begin(), bytes.begin() + 5});
  vexaMsg message = nullptr;
  ASSERT_EQ(_vexaIpq_ReadMessage(link, &message), VEXA_SUCCESS);
  EXPECT_EQ(message, nullptr);
  _vexaIpq_SetSynchronous(link, 0);
  ASSERT_EQ(_vexaIpq_SetCloseCallback(link, Inbox::onFailure, &inbox), VEXA_SUCCESS);
  ASSERT_EQ(_vexaIpq_SetMessageCallback(link, Inbox::onMessages, &inbox), VEXA_SUCCESS);
  peer.write({bytes.begin() + 5, bytes.end()});
  ASSERT_TRUE(waitUntil([&] { return inbox.count() == 2; }));
  EXPECT_EQ(inbox.received(), (std::vector<int32_t>{21, 22}));
  EXPECT_EQ(inbox.failures.load(), 0);
  _vexaIpq_Close(link, 0);
}

// ---- hostile peers -----------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::vector<unsigned char> bytes;
  const char* logged;  // nullptr: nothing in particular
  bool closeAfter;
};

std::vector<unsigned char> concat(std::vector<unsigned char> a,
                                  const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every hostile input ends in the failure callback, once, with the link
// intact until its owner closes it, and nothing large allocated.
TEST_F(Ipq, HostilePeersGetACleanFailure) {
  const HostileCase cases[] = {
      {"size above the negotiated maximum", header(64 * kMiB + 1), "message with invalid size",
       false},
      {"size near 4 GiB", header(0xFFFFFFF0u), "message with invalid size", false},
      {"size 4", header(4), "message with invalid size", false},
      {"bad magic", header(100, 0x12345678), "bad magic from 127.0.0.1:", false},
      {"garbage", std::vector<unsigned char>(64, 0x5A), "bad magic", false},
      {"half a header then close", {0, 0, 0, 40}, nullptr, true},
      {"a good message, then garbage", concat(header(8), std::vector<unsigned char>(16, 0xEE)),
       "bad magic", false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::test::LogCapture log;
    RawPeer peer;
    Inbox inbox;
    vexaIpq* link = openLink(peer.take(), inbox);
    peer.write(c.bytes);
    if (c.closeAfter) peer.closeNow();
    ASSERT_TRUE(waitUntil([&] { return inbox.failures.load() == 1; }));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_EQ(_vexaIpq_IsOpen(link), 1);
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_EQ(_vexaIpq_Close(link, 0), VEXA_SUCCESS);
    EXPECT_EQ(inbox.failures.load(), 1);
  }
}

TEST_F(Ipq, AFrameAboveALoweredMaximumIsRefused) {
  vexa::test::LogCapture log;
  RawPeer peer;
  Inbox inbox;
  LinkBlock block = blockOf(1, 2, 1, 64 * kMiB, 1 * kMiB);
  vexaIpq* link = openLink(peer.take(), inbox, &block);
  vexaMsg fits = numbered(1, 500000), tooBig = numbered(2, 1100000);
  peer.write(concat(wireOf(fits), wireOf(tooBig)));
  vexaMsg_Destroy(fits);
  vexaMsg_Destroy(tooBig);
  ASSERT_TRUE(waitUntil([&] { return inbox.failures.load() == 1; }));
  EXPECT_EQ(inbox.received(), std::vector<int32_t>{1});
  EXPECT_TRUE(log.contains("message with invalid size from 127.0.0.1:"));
  _vexaIpq_Close(link, 0);
}

// A peer that announces frames of the largest size and sends only part of
// each makes the link hold about what it sent, not what it announced, in
// both readers; a largest frame that does arrive whole is delivered
// intact, and nothing stays counted once it is.
TEST_F(Ipq, APartialFrameHoldsWhatArrivedAndALargestFramePasses) {
  vexaMsg largest = numbered(9, 64 * kMiB - 64);
  std::vector<unsigned char> bytes = wireOf(largest);
  vexaMsg_Destroy(largest);
  ASSERT_LE(bytes.size(), 64 * kMiB);
  const size_t part = 3 * kMiB;
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous reader" : "read handler");
    RawPeer peer;
    Inbox inbox;
    vexaIpq* link = nullptr;
    if (synchronous) {
      ASSERT_EQ(_vexaIpq_Create(&link, nullptr, 5, peer.take()), VEXA_SUCCESS);
      _vexaIpq_SetSynchronous(link, 1);
    } else {
      link = openLink(peer.take(), inbox);
    }
    std::thread writer([&] { peer.write({bytes.begin(), bytes.begin() + part}); });
    vexaMsg message = nullptr;
    auto received = [&] {
      return _vexaTcpSocket_GetStatistic(_vexaIpq_GetSocket(link), VEXA_TCP_BYTES_IN);
    };
    // The synchronous reader receives (and waits) once per call: it is
    // called while bytes are still to come.
    auto pump = [&](size_t until) {
      while (synchronous && message == nullptr && received() < until)
        ASSERT_EQ(_vexaIpq_ReadMessage(link, &message), VEXA_SUCCESS);
    };
    ASSERT_TRUE(waitUntil([&] {
      pump(part);
      return received() == part;
    }));
    writer.join();
    EXPECT_LE(_vexaIpq_GetPartialFrameBytes(), 2 * part);
    EXPECT_EQ(message, nullptr);
    // The rest: the message is delivered whole.
    std::thread rest([&] { peer.write({bytes.begin() + part, bytes.end()}); });
    ASSERT_TRUE(waitUntil([&] {
      pump(bytes.size());
      if (synchronous && message == nullptr) {
        EXPECT_EQ(_vexaIpq_ReadMessage(link, &message), VEXA_SUCCESS);
      }
      return synchronous ? message != nullptr : inbox.count() == 1;
    }));
    rest.join();
    if (synchronous) {
      EXPECT_EQ(numberOf(message), 9);
      const void* pad = nullptr;
      uint32_t size = 0;
      EXPECT_EQ(vexaMsg_GetOpaqueEx(message, "pad", &pad, &size, 0), VEXA_SUCCESS);
      EXPECT_EQ(size, 64 * kMiB - 64);
      _vexaMsg_Release(message);
    } else {
      EXPECT_EQ(inbox.received(), std::vector<int32_t>{9});
    }
    EXPECT_EQ(_vexaIpq_GetBytesIn(link), bytes.size());
    // (The read handler lets the buffer go after the callback returns.)
    EXPECT_TRUE(waitUntil([] { return _vexaIpq_GetPartialFrameBytes() == 0; }));
    EXPECT_EQ(inbox.failures.load(), 0);
    _vexaIpq_Close(link, 0);
  }
}

TEST_F(Ipq, SynchronousReaderRefusesBadHeaders) {
  const std::vector<unsigned char> cases[] = {header(4), header(16, 0xABCDEF01),
                                              header(0xFFFFFFFFu)};
  for (const auto& bytes : cases) {
    vexa::test::LogCapture log;
    RawPeer peer;
    vexaIpq* link = nullptr;
    ASSERT_EQ(_vexaIpq_Create(&link, nullptr, 5, peer.take()), VEXA_SUCCESS);
    _vexaIpq_SetSynchronous(link, 1);
    peer.write(bytes);
    vexaMsg message = nullptr;
    EXPECT_EQ(_vexaIpq_ReadMessage(link, &message), VEXA_INVALID_IO_SOURCE);
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(log.contains("message with invalid size") || log.contains("bad magic"));
    _vexaIpq_Close(link, 0);
  }
}

TEST_F(Ipq, ACloseNoticeIsAnsweredThenReportedAsFailure) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  peer.write(header(0, 0));
  ASSERT_TRUE(waitUntil([&] { return inbox.failures.load() == 1; }));
  EXPECT_EQ(peer.read(8), header(0, 0));
  _vexaIpq_Close(link, 0);
}

// ---- keep-alive and close ------------------------------------------------------------

using IpqClock = vexa::test::WithFrozenClock<Ipq>;

void countTick(vexaEvent, vexaMsg, void* closure) { (*static_cast<std::atomic<int>*>(closure))++; }

TEST_F(IpqClock, AnIdleLinkSendsAKeepAliveEachMinuteWithoutTraffic) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  // A fence timer due just after the keep-alive: when it has run, so has
  // the keep-alive tick of the same minute.
  vexa::clock::advance(0.001);
  std::atomic<int> fence{0};
  vexaEvent timer;
  ASSERT_EQ(vexaEvent_CreateTimer(&timer, 2, countTick, 60.0, &fence), VEXA_SUCCESS);
  vexa::clock::advance(60.0);
  EXPECT_EQ(peer.read(8), header(8));
  ASSERT_TRUE(waitUntil([&] { return fence.load() == 1; }));
  EXPECT_EQ(_vexaIpq_GetMessagesOut(link), 1u);
  // Traffic in every interval: no keep-alive.
  for (int32_t minute = 0; minute < 3; ++minute) {
    vexaMsg message = numbered(minute);
    std::vector<unsigned char> wire = wireOf(message);
    vexaMsg_Destroy(message);
    peer.write(wire);
    ASSERT_TRUE(waitUntil([&] { return inbox.count() == static_cast<size_t>(minute + 1); }));
    vexa::clock::advance(60.0);
    ASSERT_TRUE(waitUntil([&] { return fence.load() == minute + 2; }));
  }
  EXPECT_EQ(_vexaIpq_GetMessagesOut(link), 1u);
  vexaEvent_DestroyEx(timer, nullptr);
  _vexaIpq_Close(link, 0);
}

TEST_F(Ipq, GracefulCloseSendsACloseNoticeAndReturnsAgainstASilentPeer) {
  RawPeer peer;
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  sendNumbered(link, 0, 3);
  // The peer neither reads nor answers: the close still returns.
  EXPECT_EQ(_vexaIpq_Close(link, 1), VEXA_SUCCESS);
  std::vector<unsigned char> rest = peer.read(1 << 20);
  ASSERT_GE(rest.size(), 8u);
  EXPECT_EQ(std::vector<unsigned char>(rest.end() - 8, rest.end()), header(0, 0));
}

TEST_F(Ipq, CloseRunsTheReleaseCallbackWhenTheLastReferenceGoes) {
  SocketPair pair;
  Inbox inbox;
  vexaIpq* link = openLink(pair.takeClient(), inbox);
  std::atomic<int> released{0};
  static std::atomic<int>* seen;
  seen = &released;
  ASSERT_EQ(_vexaIpq_CloseEx(link, 0, [](vexaIpq*, void*) { (*seen)++; }), VEXA_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return released.load() == 1; }));
  EXPECT_EQ(_vexaIpq_Close(nullptr, 0), VEXA_INVALID_ARGUMENT);
}

// A link closed between frames reads into its header buffer: the close
// releases that buffer once. Released twice, it went back to the pool
// while another thread's new link took it, and both links wrote into it
// (the ThreadSanitizer build reports the second release; the others see
// the heap corrupted sooner or later). The inboxes outlive the links: a
// link's callbacks may run until its release callback has.
TEST_F(Ipq, LinksMadeAndClosedOnFourThreadsReleaseTheirBuffersOnce) {
  constexpr int kThreads = 4, kLinks = 100;
  static std::atomic<int> released;
  released = 0;
  auto onRelease = [](vexaIpq*, void*) { released.fetch_add(1); };
  std::vector<std::deque<Inbox>> inboxes(kThreads);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinks; ++i) {
        SocketPair pair;
        vexaIpq* client = openLink(pair.takeClient(), inboxes[t].emplace_back());
        vexaIpq* server = openLink(pair.takeServer(), inboxes[t].emplace_back());
        if (client != nullptr && server != nullptr) opened.fetch_add(1);
        if (client != nullptr) _vexaIpq_CloseEx(client, 0, onRelease);
        if (server != nullptr) _vexaIpq_CloseEx(server, 0, onRelease);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kLinks);
  EXPECT_TRUE(waitUntil([&] { return released.load() == 2 * kThreads * kLinks; }));
}

TEST(IpqText, ByteCounts) {
  struct Case {
    uint64_t count;
    const char* text;
  } cases[] = {{0, "0"},
               {100, "0.098 K"},
               {1024, "1 K"},
               {1536, "1.500 K"},
               {1048576, "1 M"},
               {3ull << 30, "3 G"},
               {(1ull << 20) + 1, "1.000 M"}};
  for (const Case& c : cases) {
    char text[32];
    ASSERT_EQ(_vexaIpq_FormatByteCount(c.count, text, sizeof text), VEXA_SUCCESS);
    EXPECT_STREQ(text, c.text);
  }
  char tiny[3];
  EXPECT_EQ(_vexaIpq_FormatByteCount(1536, tiny, sizeof tiny), VEXA_INVALID_ARGUMENT);
}

}  // namespace
