// The write queue of the framed stream against a peer that stops reading:
// coalescing of small frames, own entries for large and priority ones,
// batch mode driven by the clock seam, senders blocked on the backlog and
// woken, the backlog timer's reports and drops, idle memory given back as a
// large backlog goes, and the post-write value applied exactly at the end
// of the piece being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "events_test_support.h"
#include "ipq_record.h"
#include "tcp_test_support.h"
#include "util/byte_order.h"
#include "util/clock.h"

namespace {

using vexa::test::header;
using vexa::test::RawPeer;
using vexa::test::waitUntil;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// A frame of `size` bytes whose body is the byte `fill`.
vexaBuffer* frame(uint32_t size, unsigned char fill) {
  vexaBuffer* buffer = _vexaBuffer_Create(size);
  std::vector<unsigned char> head = header(size);
  std::memcpy(buffer->data, head.data(), 8);
  std::memset(buffer->data + 8, fill, size - 8);
  return buffer;
}

vexaStatus enqueueFrame(vexaIpq* link, uint32_t size, unsigned char fill, int32_t priority = 0) {
  vexaBuffer* buffer = frame(size, fill);
  vexaStatus status = _vexaIpq_Enqueue(link, buffer, size, 0, 1, priority);
  _vexaBuffer_Release(buffer);
  return status;
}

// The fill byte of each frame in a byte stream.
std::vector<unsigned char> fillsOf(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> fills;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint32_t size = vexa::loadU32BE(bytes.data() + at);
    if (size < 9 || at + size > bytes.size()) break;
    fills.push_back(bytes[at + 8]);
    at += size;
  }
  return fills;
}

uint32_t pendingEntries(vexaIpq* link) {
  uint32_t entries = 0;
  uint64_t bytes = 0;
  _vexaIpq_GetPendingWrites(link, &entries, &bytes);
  return entries;
}

class IpqWrite : public vexa::test::OpenLibrary {
 protected:
  // A link whose peer does not read, with a large first frame that cannot
  // be written whole: it stays the piece being written.
  void openBlocked(int32_t filter = VEXA_TCP_FILTER_PLAIN) {
    peer_ = std::make_unique<RawPeer>(filter);
    vexaTcpSocket* socket = peer_->take();
    int small = 65536;  // fixed, so that the first frame cannot vanish into it
    setsockopt(__vexaTcpSocket_GetSocket(socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(_vexaIpq_Create(&link_, nullptr, 5, socket), VEXA_SUCCESS);
    ASSERT_EQ(enqueueFrame(link_, kMiB, 'A'), VEXA_SUCCESS);
    vexa::ipq::Hold hold(link_);
    ASSERT_NE(link_->piece.buffer, nullptr);
    ASSERT_EQ(link_->writeHandlerSet, 1u);
  }
  void TearDown() override {
    if (link_ != nullptr) _vexaIpq_Close(link_, 0);
    peer_.reset();
    OpenLibrary::TearDown();
  }
  // Everything the peer receives until the link has nothing left to write.
  std::vector<unsigned char> drainPeer(size_t total) { return peer_->read(total); }

  std::unique_ptr<RawPeer> peer_;
  vexaIpq* link_ = nullptr;
};

TEST_F(IpqWrite, SmallFramesBehindABlockedPieceShareOneCoalescingEntry) {
  openBlocked();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(enqueueFrame(link_, 100, 'b'), VEXA_SUCCESS);
  EXPECT_EQ(pendingEntries(link_), 2u);  // the piece and one entry of 10000 bytes
  {
    vexa::ipq::Hold hold(link_);
    EXPECT_EQ(link_->backlogBytes, 10000u);
    EXPECT_EQ(link_->backlogMessages, 101);
  }
  ASSERT_EQ(enqueueFrame(link_, 3000, 'c'), VEXA_SUCCESS);  // its own entry
  EXPECT_EQ(pendingEntries(link_), 3u);
  ASSERT_EQ(enqueueFrame(link_, 100, 'd'), VEXA_SUCCESS);  // behind a large entry: own too
  EXPECT_EQ(pendingEntries(link_), 4u);
  std::vector<unsigned char> fills = fillsOf(drainPeer(kMiB + 10000 + 3000 + 100));
  std::vector<unsigned char> expected(101, 'b');
  expected[0] = 'A';
  expected.push_back('c');
  expected.push_back('d');
  EXPECT_EQ(fills, expected);
  ASSERT_TRUE(waitUntil([&] { return _vexaIpq_GetBacklog(link_) == 0; }));
  EXPECT_EQ(_vexaIpq_GetMessagesOut(link_), 103u);
}

TEST_F(IpqWrite, APriorityFrameIsWrittenRightAfterThePiece) {
  openBlocked();
  ASSERT_EQ(enqueueFrame(link_, 5000, 'x'), VEXA_SUCCESS);
  ASSERT_EQ(enqueueFrame(link_, 5000, 'y'), VEXA_SUCCESS);
  ASSERT_EQ(enqueueFrame(link_, 200, 'P', 1), VEXA_SUCCESS);
  std::vector<unsigned char> fills = fillsOf(drainPeer(kMiB + 10200));
  EXPECT_EQ(fills, (std::vector<unsigned char>{'A', 'P', 'x', 'y'}));
}

struct Report {
  std::mutex lock;
  std::vector<int32_t> reasons;
  int32_t before = 0, dropped = 0;
  uint64_t bytes = 0;
};

void countBlocked(vexaIpq*, int32_t reason, int32_t before, int32_t dropped, uint64_t bytes,
                  void* closure) {
  auto* report = static_cast<Report*>(closure);
  std::lock_guard<std::mutex> hold(report->lock);
  report->reasons.push_back(reason);
  report->before = before;
  report->dropped = dropped;
  report->bytes = bytes;
}

void countTick(vexaEvent, vexaMsg, void* closure) { (*static_cast<std::atomic<int>*>(closure))++; }

class IpqWriteClock : public vexa::test::WithFrozenClock<IpqWrite> {
 protected:
  void TearDown() override {
    if (fence_ != 0) vexaEvent_DestroyEx(fence_, nullptr);
    WithFrozenClock::TearDown();
  }
  // A timer due just after the link's backlog timer: once it has run, so
  // has the backlog timer's tick of the same moment.
  void startFence() {
    vexa::clock::advance(0.001);
    ASSERT_EQ(vexaEvent_CreateTimer(&fence_, 2, countTick, 0.5, &ticks_), VEXA_SUCCESS);
  }
  void advanceTicks(int count) {
    for (int i = 0; i < count; ++i) {
      int before = ticks_.load();
      vexa::clock::advance(0.5);
      ASSERT_TRUE(waitUntil([&] { return ticks_.load() > before; }));
    }
  }
  vexaEvent fence_ = 0;
  std::atomic<int> ticks_{0};
  Report report_;
};

TEST_F(IpqWriteClock, BatchModeWaitsForTheBatchTimer) {
  RawPeer peer;
  ASSERT_EQ(_vexaIpq_Create(&link_, nullptr, 5, peer.take()), VEXA_SUCCESS);
  ASSERT_EQ(_vexaIpq_SetBatchMode(link_, 1), VEXA_SUCCESS);
  ASSERT_EQ(enqueueFrame(link_, 500, 'q'), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_GetWriteCalls(link_), 0u);
  EXPECT_EQ(_vexaIpq_GetBacklog(link_), 500u);
  vexa::clock::advance(0.025);
  EXPECT_EQ(fillsOf(peer.read(500)), std::vector<unsigned char>{'q'});
  EXPECT_GE(_vexaIpq_GetWriteCalls(link_), 1u);
}

TEST_F(IpqWriteClock, OverTheSizeLimitDropModeDropsFromTheHead) {
  openBlocked();
  for (unsigned char fill = '1'; fill <= '6'; ++fill)
    ASSERT_EQ(enqueueFrame(link_, 512 * kKiB, fill), VEXA_SUCCESS);
  // The limit comes once 3 MiB are queued: the timer's tick finds them.
  ASSERT_EQ(_vexaIpq_SetBacklogCallback(link_, 1, 0, kMiB, countBlocked, &report_), VEXA_SUCCESS);
  startFence();
  advanceTicks(1);
  std::lock_guard<std::mutex> hold(report_.lock);
  ASSERT_EQ(report_.reasons, std::vector<int32_t>{VEXA_IPQ_BACKLOG_SIZE});
  EXPECT_EQ(report_.before, 7);
  EXPECT_EQ(report_.dropped, 5);
  EXPECT_EQ(report_.bytes, 5ull * 512 * kKiB);
  vexa::ipq::Hold link(link_);
  EXPECT_EQ(link_->backlogBytes, 512u * kKiB);
}

TEST_F(IpqWriteClock, AgedEntriesAreDroppedOnlyInDropMode) {
  struct Case {
    uint32_t dropMode;
    std::vector<int32_t> reasons;
  } cases[] = {{0, {}}, {1, {VEXA_IPQ_BACKLOG_AGED}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropMode);
    openBlocked();
    report_.reasons.clear();
    ASSERT_EQ(_vexaIpq_SetBacklogCallback(link_, c.dropMode, 5, 0, countBlocked, &report_),
              VEXA_SUCCESS);
    ASSERT_EQ(enqueueFrame(link_, 4000, 'o'), VEXA_SUCCESS);
    startFence();
    advanceTicks(20);  // ten seconds
    {
      std::lock_guard<std::mutex> hold(report_.lock);
      EXPECT_EQ(report_.reasons.empty(), c.reasons.empty());
      if (!c.reasons.empty()) {
        EXPECT_EQ(report_.reasons.front(), c.reasons.front());
      }
    }
    vexaEvent_DestroyEx(fence_, nullptr);
    fence_ = 0;
    _vexaIpq_Close(link_, 0);
    link_ = nullptr;
    peer_.reset();
  }
}

// Frames of mixed sizes (coalesced, own entries, one larger than the 64 KiB
// limit of the tests) with a fill byte each.
struct Burst {
  std::vector<uint32_t> sizes;
  std::vector<unsigned char> fills;
  uint64_t bytes = 0;
  explicit Burst(int count) {
    const uint32_t pattern[] = {100, 3000, 700, 9000, 64, 2100, 100, 100, 40000, 500, 70000};
    for (int i = 0; i < count; ++i) {
      sizes.push_back(pattern[i % std::size(pattern)]);
      fills.push_back(static_cast<unsigned char>('a' + i % 26));
      bytes += sizes.back();
    }
  }
};

// Drop mode with a size limit drops from the head as frames are queued: a
// burst far beyond the limit never leaves more than the limit and the entry
// just added, nothing is reported on the sender's thread, and the next tick
// reports every drop with the messages that waited before the first one.
TEST_F(IpqWriteClock, ABurstOverTheSizeLimitNeverQueuesMoreThanTheLimitAndOneEntry) {
  constexpr uint32_t kLimit = 64 * kKiB;
  openBlocked();
  ASSERT_EQ(_vexaIpq_SetBacklogCallback(link_, 1, 60, kLimit, countBlocked, &report_),
            VEXA_SUCCESS);
  const Burst burst(3000);
  int32_t firstWaiting = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < burst.sizes.size(); ++i) {
    ASSERT_EQ(enqueueFrame(link_, burst.sizes[i], burst.fills[i]), VEXA_SUCCESS);
    vexa::ipq::Hold hold(link_);
    ASSERT_LE(link_->backlogBytes, uint64_t{kLimit} + burst.sizes[i]) << "after frame " << i;
    largest = std::max(largest, link_->backlogBytes);
    const auto sent = static_cast<int32_t>(i + 2);  // with the piece
    if (firstWaiting == 0 && link_->backlogMessages < sent) firstWaiting = sent;
  }
  EXPECT_GT(firstWaiting, 0);
  EXPECT_LE(largest, uint64_t{kLimit});
  {
    std::lock_guard<std::mutex> hold(report_.lock);
    EXPECT_TRUE(report_.reasons.empty()) << "reported before the timer's tick";
  }
  startFence();
  advanceTicks(1);
  uint64_t kept = 0;
  {
    std::lock_guard<std::mutex> hold(report_.lock);
    ASSERT_EQ(report_.reasons, std::vector<int32_t>{VEXA_IPQ_BACKLOG_SIZE});
    EXPECT_EQ(report_.before, firstWaiting);
    vexa::ipq::Hold link(link_);
    EXPECT_EQ(report_.dropped + link_->backlogMessages,
              1 + static_cast<int32_t>(burst.sizes.size()));
    EXPECT_EQ(report_.bytes + link_->backlogBytes, burst.bytes);
    kept = link_->backlogBytes;
  }
  // What the peer gets: the piece, then the newest frames in order.
  std::vector<unsigned char> fills = fillsOf(drainPeer(kMiB + kept));
  ASSERT_GE(fills.size(), 2u);
  EXPECT_EQ(fills.front(), 'A');
  std::vector<unsigned char> tail(burst.fills.end() - static_cast<ptrdiff_t>(fills.size() - 1),
                                  burst.fills.end());
  EXPECT_EQ(std::vector<unsigned char>(fills.begin() + 1, fills.end()), tail);
}

// Without a size limit, or outside drop mode, enqueue drops nothing: the
// backlog grows, and only the timer reports (reason 3 without drops when
// the limit is only watched).
TEST_F(IpqWriteClock, WithoutASizeLimitOrOutsideDropModeEnqueueDropsNothing) {
  constexpr uint32_t kLimit = 64 * kKiB;
  struct Case {
    uint32_t dropMode, sizeLimit;
    std::vector<int32_t> reasons;
  } cases[] = {{1, 0, {}}, {0, kLimit, {VEXA_IPQ_BACKLOG_SIZE}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drop mode " << c.dropMode << ", limit " << c.sizeLimit);
    openBlocked();
    {
      std::lock_guard<std::mutex> hold(report_.lock);
      report_.reasons.clear();
    }
    ASSERT_EQ(
        _vexaIpq_SetBacklogCallback(link_, c.dropMode, 60, c.sizeLimit, countBlocked, &report_),
        VEXA_SUCCESS);
    const Burst burst(300);
    for (size_t i = 0; i < burst.sizes.size(); ++i)
      ASSERT_EQ(enqueueFrame(link_, burst.sizes[i], burst.fills[i]), VEXA_SUCCESS);
    {
      vexa::ipq::Hold hold(link_);
      EXPECT_EQ(link_->backlogBytes, burst.bytes);
      EXPECT_EQ(link_->backlogMessages, 1 + static_cast<int32_t>(burst.sizes.size()));
    }
    startFence();
    advanceTicks(1);
    {
      std::lock_guard<std::mutex> hold(report_.lock);
      EXPECT_EQ(report_.reasons, c.reasons);
      if (!c.reasons.empty()) {
        EXPECT_EQ(report_.dropped, 0);
      }
    }
    {
      vexa::ipq::Hold hold(link_);
      EXPECT_EQ(link_->backlogBytes, burst.bytes);
    }
    vexaEvent_DestroyEx(std::exchange(fence_, 0), nullptr);
    _vexaIpq_Close(std::exchange(link_, nullptr), 0);
    peer_.reset();
  }
}

// Drops made at enqueue are still reported when the peer catches up and
// writing stops before the next tick; the timer then goes.
TEST_F(IpqWriteClock, DropsAtEnqueueAreReportedAfterThePeerCaughtUp) {
  constexpr uint32_t kLimit = 64 * kKiB;
  openBlocked();
  ASSERT_EQ(_vexaIpq_SetBacklogCallback(link_, 1, 60, kLimit, countBlocked, &report_),
            VEXA_SUCCESS);
  const Burst burst(500);
  for (size_t i = 0; i < burst.sizes.size(); ++i)
    ASSERT_EQ(enqueueFrame(link_, burst.sizes[i], burst.fills[i]), VEXA_SUCCESS);
  uint64_t kept = 0;
  {
    vexa::ipq::Hold hold(link_);
    kept = link_->backlogBytes;
    ASSERT_LT(link_->backlogMessages, 1 + static_cast<int32_t>(burst.sizes.size()));
  }
  drainPeer(kMiB + kept);
  ASSERT_TRUE(waitUntil([&] {
    vexa::ipq::Hold hold(link_);
    return link_->piece.buffer == nullptr && !link_->writeHandlerSet;
  }));
  startFence();
  advanceTicks(1);
  {
    std::lock_guard<std::mutex> hold(report_.lock);
    ASSERT_EQ(report_.reasons, std::vector<int32_t>{VEXA_IPQ_BACKLOG_SIZE});
    EXPECT_EQ(report_.bytes + kept, burst.bytes);
  }
  {
    vexa::ipq::Hold hold(link_);
    EXPECT_EQ(link_->backlogTimer, 0u);
  }
  advanceTicks(2);
  std::lock_guard<std::mutex> hold(report_.lock);
  EXPECT_EQ(report_.reasons.size(), 1u);
}

// Blocks that only a release of idle memory frees before their reclaim
// passes: blocks of 4 chunks, made in use and given back whole.
class IdleBlocks {
 public:
  IdleBlocks() : pool_(_vexaPool_Create(4, 64, 0, nullptr, nullptr, 1, 4)) {}
  ~IdleBlocks() { _vexaPool_Destroy(pool_); }
  IdleBlocks(const IdleBlocks&) = delete;
  IdleBlocks& operator=(const IdleBlocks&) = delete;
  // Four blocks, all free: taken and given back on a thread without a pool
  // cache, so that every chunk is back in its block at once.
  void make() {
    std::thread([this] {
      std::vector<void*> chunks;
      for (int i = 0; i < 16; ++i) chunks.push_back(_vexaPool_Get(pool_));
      for (void* chunk : chunks) _vexaPool_Return(pool_, chunk);
    }).join();
  }
  uint32_t chunks() const {
    uint32_t capacity = 0, available = 0;
    _vexaPool_GetStats(pool_, &capacity, &available);
    return available == capacity ? capacity : 0;
  }

 private:
  vexaPool* pool_;
};

// A backlog that passed 16 MiB gives idle memory back once it is down to a
// sixteenth of its height, at the backlog timer's tick, and once more when
// the rest has been written, however little that rest was.
TEST_F(IpqWriteClock, ALargeBacklogGivesIdleMemoryBackAtASixteenthAndOnceWritten) {
  constexpr uint32_t kFrames = 48;                       // of 1 MiB, behind the piece
  constexpr uint32_t kIdleChunks = 16, kKeptChunks = 4;  // the minimum block stays
  IdleBlocks idle;
  openBlocked();
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(enqueueFrame(link_, kMiB, static_cast<unsigned char>('a' + i % 26)), VEXA_SUCCESS);
  startFence();
  uint64_t height = 0;
  {
    vexa::ipq::Hold hold(link_);
    height = link_->releaseMark;
  }
  ASSERT_GE(height, uint64_t{kFrames} * kMiB);
  idle.make();
  ASSERT_EQ(idle.chunks(), kIdleChunks);
  const size_t total = size_t{kFrames + 1} * kMiB;
  size_t read = 0;
  while (_vexaIpq_GetBacklog(link_) > height / 16 && read < total)
    read += drainPeer(std::min<size_t>(256 * kKiB, total - read)).size();
  ASSERT_GT(_vexaIpq_GetBacklog(link_), 0u) << "some of the backlog is left";
  EXPECT_EQ(idle.chunks(), kIdleChunks) << "nothing given back between ticks";
  advanceTicks(1);
  EXPECT_EQ(idle.chunks(), kKeptChunks) << "given back at the tick";
  idle.make();
  ASSERT_EQ(drainPeer(total - read).size(), total - read);
  EXPECT_TRUE(waitUntil([&] { return idle.chunks() == kKeptChunks; }, 10.0))
      << "given back once the rest was written";
}

// What the callback saw of its own circumstances.
struct CallbackSeen {
  std::mutex lock;
  std::thread::id thread;
  int calls = 0;
  vexaStatus sent = VEXA_SUCCESS;
  bool lockFree = false;
  std::atomic<bool> probed{false};
  std::thread prober;
};

// Like the daemon's: it sends a notice on the link it reports. Meanwhile
// another thread must be able to take the link's lock.
void sendNotice(vexaIpq* link, int32_t, int32_t, int32_t, uint64_t, void* closure) {
  auto* seen = static_cast<CallbackSeen*>(closure);
  std::lock_guard<std::mutex> hold(seen->lock);
  seen->thread = std::this_thread::get_id();
  ++seen->calls;
  seen->sent = enqueueFrame(link, 200, 'N');
  if (!seen->prober.joinable() && !seen->probed.load()) {
    seen->prober = std::thread([link, seen] {
      _vexaIpq_GetBacklog(link);
      seen->probed = true;
    });
    seen->lockFree = waitUntil([&] { return seen->probed.load(); }, 5.0);
    if (seen->lockFree) seen->prober.join();
  }
}

TEST_F(IpqWriteClock, TheBacklogCallbackRunsOnTheTimerWithoutTheLinkLockAndMaySendOnTheLink) {
  constexpr uint32_t kLimit = 64 * kKiB;
  CallbackSeen seen;
  openBlocked();
  ASSERT_EQ(_vexaIpq_SetBacklogCallback(link_, 1, 60, kLimit, sendNotice, &seen), VEXA_SUCCESS);
  const Burst burst(500);
  for (size_t i = 0; i < burst.sizes.size(); ++i)
    ASSERT_EQ(enqueueFrame(link_, burst.sizes[i], burst.fills[i]), VEXA_SUCCESS);
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_EQ(seen.calls, 0);
  }
  startFence();
  advanceTicks(1);
  std::lock_guard<std::mutex> hold(seen.lock);
  if (seen.prober.joinable()) seen.prober.join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.lockFree);
  EXPECT_EQ(seen.sent, VEXA_SUCCESS);
  uint64_t kept = 0;
  {
    vexa::ipq::Hold link(link_);
    kept = link_->backlogBytes;
  }
  // The notice is the last frame the peer gets.
  std::vector<unsigned char> fills = fillsOf(drainPeer(kMiB + kept));
  ASSERT_FALSE(fills.empty());
  EXPECT_EQ(fills.back(), 'N');
}

TEST_F(IpqWrite, SendersWaitWhileTheBacklogIsOverTheSenderLimit) {
  openBlocked();
  ASSERT_EQ(_vexaIpq_SetBlockingOnBacklog(link_, 1), VEXA_SUCCESS);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) {
      if (enqueueFrame(link_, kMiB, static_cast<unsigned char>('a' + i)) != VEXA_SUCCESS) return;
      sent++;
    }
  });
  ASSERT_TRUE(waitUntil([&] {
    vexa::ipq::Hold hold(link_);
    return link_->senderBlocked == 1;
  }));
  EXPECT_LT(sent.load(), 20);
  EXPECT_GT(_vexaIpq_GetBacklog(link_), 16ull * kMiB);
  std::vector<unsigned char> fills = fillsOf(drainPeer(21ull * kMiB));
  sender.join();
  EXPECT_EQ(sent.load(), 20);
  ASSERT_EQ(fills.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fills[i + 1], 'a' + i);
}

TEST_F(IpqWrite, ACloseWakesABlockedSender) {
  openBlocked();
  ASSERT_EQ(_vexaIpq_SetBlockingOnBacklog(link_, 1), VEXA_SUCCESS);
  std::atomic<vexaStatus> last{VEXA_SUCCESS};
  std::thread sender([&] {
    for (int i = 0; i < 40; ++i) {
      vexaStatus status = enqueueFrame(link_, kMiB, 'z');
      if (status != VEXA_SUCCESS) {
        last = status;
        return;
      }
    }
  });
  ASSERT_TRUE(waitUntil([&] {
    vexa::ipq::Hold hold(link_);
    return link_->senderBlocked == 1;
  }));
  _vexaIpq_Close(std::exchange(link_, nullptr), 0);
  sender.join();
  EXPECT_EQ(last.load(), VEXA_NOT_CONNECTED_TO_DAEMON);
}

// A recording vectored send: the flag word and the pieces of every call.
struct SendRecord {
  uint32_t flags;
  uint32_t pieces;
};
std::mutex recordLock;
std::vector<SendRecord> records;

TcpSocketResult recordingSendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  {
    std::lock_guard<std::mutex> hold(recordLock);
    records.push_back({_vexaTcpSocket_GetFlags(socket), vector->count});
  }
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(vector->entries);
  message.msg_iovlen = std::min<uint32_t>(vector->count, 1024);
  ssize_t sent = sendmsg(__vexaTcpSocket_GetSocket(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    *count = -1;
    return _vexaTcpSocket_MapError(_vexa_SocketLastError());
  }
  *count = static_cast<int32_t>(sent);
  return VEXA_TCP_OK;
}

TEST_F(IpqWrite, APostWriteValueIsAppliedExactlyWhenThePieceIsWritten) {
  vexaTcpSocketGuilding recording{2, nullptr, nullptr, nullptr, nullptr, recordingSendv, nullptr};
  ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&recording), 1);
  records.clear();
  openBlocked(2);
  ASSERT_EQ(_vexaIpq_SetPostWriteFlag(link_, 1), VEXA_SUCCESS);
  ASSERT_EQ(enqueueFrame(link_, 200, 'B'), VEXA_SUCCESS);
  ASSERT_EQ(enqueueFrame(link_, 200, 'C'), VEXA_SUCCESS);
  EXPECT_EQ(_vexaTcpSocket_GetFlags(_vexaIpq_GetSocket(link_)), 0u);
  EXPECT_EQ(fillsOf(drainPeer(kMiB + 400)), (std::vector<unsigned char>{'A', 'B', 'C'}));
  ASSERT_TRUE(waitUntil([&] { return _vexaIpq_GetBacklog(link_) == 0; }));
  EXPECT_EQ(_vexaTcpSocket_GetFlags(_vexaIpq_GetSocket(link_)), 1u);
  std::lock_guard<std::mutex> hold(recordLock);
  bool laterSends = false;
  for (const SendRecord& record : records) {
    if (record.flags == 0) {
      EXPECT_EQ(record.pieces, 1u) << "only the piece before the value";
    }
    laterSends = laterSends || record.flags == 1;
  }
  EXPECT_TRUE(laterSends);
}

TEST_F(IpqWrite, BatchModeCanOnlyBeSwitchedOn) {
  RawPeer peer;
  ASSERT_EQ(_vexaIpq_Create(&link_, nullptr, 5, peer.take()), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_SetBatchMode(link_, 0), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_SetBatchMode(link_, 2), VEXA_NOT_PERMITTED);
  EXPECT_EQ(_vexaIpq_SetBatchMode(link_, 1), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_SetBatchMode(link_, 0), VEXA_NOT_PERMITTED);
  EXPECT_EQ(_vexaIpq_Enqueue(link_, nullptr, 8, 0, 1, 0), VEXA_INVALID_MESSAGE);
}

}  // namespace
