// Chunk pools: block growth and reclaim, the per-thread caches (lock-free
// takes and returns, the 256-return and 2 MiB flushes, lists of destroyed
// pools), the release of idle memory after a large release (idle blocks
// and the pages of free chunks in the blocks that stay), the
// reclaim timers through their seam, the dump, misuse by callers, and many
// threads at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pool_internal.h"
#include "pool_records.h"
#include "support/log_capture.h"

namespace {

using vexa::pool::ThreadCacheCounts;
using vexa::test::LogCapture;

// Counts as the pool itself sees them. Chunks held in a thread's lists are not in `available`, so
// a return that stays with its thread leaves the number unchanged until a flush.
struct Stats {
  uint32_t capacity = 0;
  uint32_t available = 0;
  uint64_t bytes = 0;
};

// Capacity and available come back through the two pointers and the byte count as the return
// value, so all three numbers are from a single call.
Stats statsOf(vexaPool* pool) {
  Stats stats;
  stats.bytes = _vexaPool_GetStats(pool, &stats.capacity, &stats.available);
  return stats;
}

ThreadCacheCounts countsOfThisThread() {
  // The fields start at -1 so that a failed query cannot look like an empty cache. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  ThreadCacheCounts counts{-1, -1, -1};
  EXPECT_TRUE(vexa::pool::threadCacheCounts(&counts)) << "this thread has a cache";
  return counts;
}

// Runs `body` on a new thread that has a pool cache for its whole life.
template <typename Body>
void onRegisteredThread(Body body) {
  // Capturing by reference is sound because the join below ends the thread before `body` goes out
  // of scope. An ASSERT that fails inside a lambda passed as `body` leaves just that lambda, so
  // the unregister still runs.
  std::thread thread([&] {
    _vexaPool_RegisterThread();
    body();
    _vexaPool_UnregisterThread();
  });
  thread.join();
}

// There is no matching teardown: when several tests share a process, SetUp must succeed with the
// registry already there. Pools are registry-wide state too, seen by the dump and by the reclaim
// timers, so a test has to destroy those it makes.
class PoolTest : public ::testing::Test {
 protected:
  // The registry with thread caches on, as the library makes it. The main
  // thread of the tests has no cache: it takes and returns under the lock.
  void SetUp() override { ASSERT_EQ(_vexaPool_CreateCC(1), VEXA_SUCCESS); }
};

// 4 chunks of 24 bytes per block, the block link in the last 8 bytes.
vexaPool* smallPool(int32_t minimumBlocks = 1, int32_t refresh = 2,
                    vexaPoolChunkCallback init = nullptr,
                    vexaPoolChunkCallback finalise = nullptr) {
  // With the link at 16, bytes 0 to 15 are the caller's. Tests that write into these chunks stay
  // within 16 bytes, since a longer write would destroy the link that leads a chunk back to its
  // block.
  return _vexaPool_Create(4, 24, 16, init, finalise, minimumBlocks, refresh);
}

TEST_F(PoolTest, AnIdleBlockGoesAfterTwoReclaimPassesAndTheMinimumStays) {
  vexaPool* pool = smallPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(statsOf(pool).capacity, 4u);
  std::vector<void*> chunks;
  // Four takes empty the minimum block, and the fifth has to make another.
  for (int i = 0; i < 5; ++i) chunks.push_back(_vexaPool_Get(pool));
  EXPECT_EQ(std::set<void*>(chunks.begin(), chunks.end()).size(), 5u);
  Stats grown = statsOf(pool);
  EXPECT_EQ(grown.capacity, 8u) << "the fifth take made a second block";
  // The second block carves two chunks for the fifth take and hands out one: 1 free + 2 not carved
  // = 3.
  EXPECT_EQ(grown.available, 3u) << "free plus not yet carved";
  EXPECT_EQ(grown.bytes, 2u * 4 * 24);
  for (void* chunk : chunks) _vexaPool_Return(pool, chunk);

  // A block must be idle in two passes running before it is freed, so a short lull does not cost a
  // block that is needed again at once.
  vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 8u) << "the first pass only marks";
  vexa::pool::reclaim(pool);
  Stats after = statsOf(pool);
  EXPECT_EQ(after.capacity, 4u) << "the second pass freed one block";
  EXPECT_EQ(after.available, 4u);
  vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 4u) << "the minimum block stays";

  // The block that stayed is the first one: its four chunks come back.
  std::set<void*> firstBlock(chunks.begin(), chunks.begin() + 4);
  // Four takes fit the remaining block exactly. If the second block had stayed instead, none of
  // these addresses would be in `firstBlock`.
  std::vector<void*> again;
  for (int i = 0; i < 4; ++i) again.push_back(_vexaPool_Get(pool));
  for (void* chunk : again) EXPECT_EQ(firstBlock.count(chunk), 1u);
  for (void* chunk : again) _vexaPool_Return(pool, chunk);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, ReclaimKeepsABlockWithAChunkInUse) {
  vexaPool* pool = smallPool();
  std::vector<void*> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(_vexaPool_Get(pool));
  for (int i = 0; i < 4; ++i) _vexaPool_Return(pool, chunks[i]);
  // The second block is in use now and also meets the minimum of one, so the older, idle block is
  // the one that may go. Age does not protect a block.
  void* held = chunks[4];  // from the second block
  // The first pass marks, the second frees, and the third shows that nothing more goes while the
  // chunk is held.
  for (int pass = 0; pass < 3; ++pass) vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 4u) << "the idle first block went";
  std::memset(held, 0x77, 16);  // the held chunk's block is still there
  _vexaPool_Return(pool, held);
  EXPECT_EQ(statsOf(pool).available, 4u);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, ATakeBetweenTwoPassesKeepsTheBlockAnotherRound) {
  // With a minimum of 0 no block exists until the first take. The mark then goes: set by pass one,
  // cleared by the take, set again by pass two, acted on by pass three.
  vexaPool* pool = smallPool(0);
  _vexaPool_Return(pool, _vexaPool_Get(pool));
  vexa::pool::reclaim(pool);
  _vexaPool_Return(pool, _vexaPool_Get(pool));  // clears the mark the pass set
  vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 4u) << "one pass since the last take";
  vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 0u) << "without a minimum every idle block goes";
  EXPECT_NE(_vexaPool_Get(pool), nullptr) << "and a take makes a new one";
  _vexaPool_Destroy(pool);
}

// The pool's callbacks are plain functions that receive just the chunk, so the counts have to live
// outside the tests. A test that reads a counter resets it first.
std::atomic<int> initCalls{0};
std::atomic<int> finaliseCalls{0};
void countInit(void*) { ++initCalls; }
void countFinalise(void*) { ++finaliseCalls; }

TEST_F(PoolTest, InitRunsOnEveryCarvedChunkAndFinaliseWhenItsBlockGoes) {
  // The reset comes before the pool is made, because creating the minimum block already runs the
  // init callback.
  initCalls = 0;
  finaliseCalls = 0;
  vexaPool* pool = smallPool(1, 2, countInit, countFinalise);
  EXPECT_EQ(initCalls, 4) << "the minimum block is carved whole";
  std::vector<void*> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(_vexaPool_Get(pool));
  // The fifth take carves two chunks of the new block, the refresh count, giving 4 + 2 = 6 calls.
  // The two chunks left uncarved have not been initialised.
  EXPECT_EQ(initCalls, 6) << "a later block is carved the refresh count at a time";
  for (void* chunk : chunks) _vexaPool_Return(pool, chunk);
  vexa::pool::reclaim(pool);
  vexa::pool::reclaim(pool);
  // Chunks that were never carved were never initialised, so they must not be finalised either: 2
  // calls here, not 4.
  EXPECT_EQ(finaliseCalls, 2) << "the freed block had two carved chunks";
  _vexaPool_Destroy(pool);
  // Destroying the pool finalises the four chunks of the minimum block: 2 + 4 = 6, one for each
  // init.
  EXPECT_EQ(finaliseCalls, 6);
}

TEST_F(PoolTest, AChunkWithoutBlockIsFinalisedAndFreed) {
  finaliseCalls = 0;
  vexaPool* pool = smallPool(1, 2, nullptr, countFinalise);
  // A null link means the chunk belongs to no block. It has to come from the C heap because the
  // pool frees it on return; the test must not free or touch it afterwards.
  auto* loose = static_cast<unsigned char*>(std::calloc(1, 24));  // link bytes all zero
  _vexaPool_Return(pool, loose);  // the leak checker sees it otherwise
  EXPECT_EQ(finaliseCalls, 1);
  // Still 4 and not 5: the loose chunk did not join the pool's free chunks.
  EXPECT_EQ(statsOf(pool).available, 4u);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, RefusesSizesItCannotHold) {
  struct Case {
    const char* what;
    int32_t chunksPerBlock;
    uint32_t chunkSize;
    int32_t linkOffset;
    int32_t minimumBlocks;
  };
  // Each row breaks one limit and keeps the other values valid. A link at 17 would need bytes 17
  // to 24 of a 24-byte chunk, one too many; 2 chunks of 0x80000000 bytes make exactly 2^32, which
  // no longer fits in 32 bits.
  const Case cases[] = {
      {"no chunks per block", 0, 24, 0, 1},  {"empty chunks", 4, 0, 0, 1},
      {"link past the chunk", 4, 24, 17, 1}, {"negative link offset", 4, 24, -1, 1},
      {"negative minimum", 4, 24, 0, -1},    {"block larger than 4 GB", 2, 0x80000000u, 0, 1},
  };
  // One capture spans the loop, so the message of the third row can be looked for after all rows
  // have run.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_vexaPool_Create(c.chunksPerBlock, c.chunkSize, c.linkOffset, nullptr, nullptr,
                               c.minimumBlocks, 1),
              nullptr);
  }
  EXPECT_TRUE(log.contains("Internal error: pool of 4 chunks of 24 bytes, link at 17"));
  // The link may sit in the rounding slack behind an odd-sized chunk.
  vexaPool* slack = _vexaPool_Create(4, 20, 16, nullptr, nullptr, 0, 0);
  // The link takes bytes 16 to 23, past the 20 bytes asked for but inside the rounded size, so the
  // offset has to be checked against the rounded size.
  ASSERT_NE(slack, nullptr);
  EXPECT_EQ(statsOf(slack).capacity, 0u) << "no minimum block";
  // The refresh count is 0 here, and a take must still carve at least one chunk from the block it
  // makes.
  void* chunk = _vexaPool_Get(slack);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(statsOf(slack).capacity, 4u);
  _vexaPool_Return(slack, chunk);
  _vexaPool_Destroy(slack);
}

TEST_F(PoolTest, AChunkReturnedToTheWrongPoolGoesBackToItsOwn) {
  vexaPool* a = smallPool();
  vexaPool* b = smallPool();
  void* chunk = _vexaPool_Get(a);
  {
    // The capture lives in its own scope so that it holds the messages of this one return.
    LogCapture log;
    _vexaPool_Return(b, chunk);
    EXPECT_TRUE(log.contains("chunk of another pool"));
  }
  // Both counts matter: a full `a` shows the chunk came home, and a `b` of 4 rather than 5 shows
  // it was not counted there as well.
  EXPECT_EQ(statsOf(a).available, 4u);
  EXPECT_EQ(statsOf(b).available, 4u);
  // The same through a thread cache: the chunk lands in a's lists.
  onRegisteredThread([&] {
    // This thread has a cache, so the chunk's owner has to be found before the return is put on a
    // list. Filed under `b`, it would later be handed out as a chunk of `b`.
    void* cached = _vexaPool_Get(a);
    LogCapture log;
    _vexaPool_Return(b, cached);
    EXPECT_TRUE(log.contains("chunk of another pool"));
    EXPECT_EQ(_vexaPool_Get(a), cached) << "the most recently returned chunk of a";
    // The chunk goes onto this thread's list. The unregister at the end of onRegisteredThread
    // brings it back to `a`, which the counts below rely on.
    _vexaPool_Return(a, cached);
  });
  EXPECT_EQ(statsOf(a).available, 4u);
  EXPECT_EQ(statsOf(b).available, 4u);
  _vexaPool_Destroy(a);
  _vexaPool_Destroy(b);
}

// With its four chunks back, the block cannot be owed another, and that is how a second return can
// be told. Accepting it would link the chunk twice and hand it to two callers.
TEST_F(PoolTest, AChunkReturnedTwiceToAnAllFreeBlockIsRefused) {
  vexaPool* pool = smallPool();
  void* chunk = _vexaPool_Get(pool);
  _vexaPool_Return(pool, chunk);
  {
    LogCapture log;
    _vexaPool_Return(pool, chunk);
    EXPECT_TRUE(log.contains("chunk returned twice"));
  }
  EXPECT_EQ(statsOf(pool).available, 4u);
  // A set drops repeats, so four takes that give four entries show that no chunk came twice.
  std::set<void*> distinct;
  for (int i = 0; i < 4; ++i) distinct.insert(_vexaPool_Get(pool));
  EXPECT_EQ(distinct.size(), 4u) << "the chunk is handed out once";
  for (void* c : distinct) _vexaPool_Return(pool, c);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, DestroyingAPoolTwiceIsReportedWhileATimerStillHoldsIt) {
  // Without a timer the record is gone after the first destroy; a timer's
  // reference keeps it, and the second destroy must not drop a reference
  // it does not own.
  static std::vector<std::pair<void (*)(void*), void*>> pending;
  // Lambdas without captures convert to the plain function pointers the table holds, which is why
  // `pending` has to be static.
  static const vexa::pool::ReclaimTimers deferred = {
      [](uint32_t, double, void (*)(void*), void*) -> uint32_t { return 1; },
      [](uint32_t, void (*done)(void*), void* closure) {
        // Not calling `done` yet keeps the timer's reference alive. That is what makes `pool`
        // still valid for the second destroy below.
        pending.emplace_back(done, closure);
        return true;
      }};
  // The table must be in place before the timers start, since starting without one makes no
  // timers.
  vexa::pool::installReclaimTimers(&deferred);
  ASSERT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_SUCCESS);
  vexaPool* pool = smallPool();
  _vexaPool_Destroy(pool);
  {
    LogCapture log;
    _vexaPool_Destroy(pool);
    EXPECT_TRUE(log.contains("destroyed again"));
  }
  _vexaPool_StopReclaimTimers();
  vexa::pool::installReclaimTimers(nullptr);
  // This drops the reference the timer held, so it has to come after the last use of `pool`.
  for (auto& [done, closure] : pending) done(closure);  // frees the pool
  pending.clear();
}

// ---- thread caches -----------------------------------------------------------

// 100 chunks of 16 bytes per block, refresh 10.
vexaPool* cachePool() { return _vexaPool_Create(100, 16, 8, nullptr, nullptr, 1, 10); }

TEST_F(PoolTest, ReturnsStayWithTheThreadUntilThe256thFlushesThem) {
  vexaPool* pool = cachePool();
  onRegisteredThread([&] {
    std::vector<void*> chunks;
    // Three blocks' worth of chunks, more than the 256 returns that a flush needs.
    for (int i = 0; i < 300; ++i) chunks.push_back(_vexaPool_Get(pool));
    // The baseline is measured, not computed, because a take may move more chunks into the
    // thread's list than it hands out, and those no longer count as available.
    uint32_t before = statsOf(pool).available;
    for (int i = 0; i < 255; ++i) _vexaPool_Return(pool, chunks[i]);
    EXPECT_EQ(statsOf(pool).available, before) << "255 returns stay in the thread's list";
    EXPECT_EQ(countsOfThisThread().returnedHeld, 255);
    // The return that reaches the limit is flushed with the others, so the count rises by 256 and
    // not by 255.
    _vexaPool_Return(pool, chunks[255]);
    EXPECT_EQ(statsOf(pool).available, before + 256) << "the 256th flushed them";
    EXPECT_EQ(countsOfThisThread().returnedHeld, 0);
    // These 44 returns are too few for a flush. They reach the pool when the thread unregisters,
    // which the equality below checks.
    for (int i = 256; i < 300; ++i) _vexaPool_Return(pool, chunks[i]);
  });
  Stats after = statsOf(pool);
  EXPECT_EQ(after.available, after.capacity) << "unregistering gave everything back";
  _vexaPool_Destroy(pool);
}

// 8 chunks of 64 KiB per block: 32 returns hold 2 MiB.
TEST_F(PoolTest, ReturnsOfLargeChunksStayWithTheThreadOnlyUpToTwoMebibytes) {
  // The link takes the last 8 bytes, 65528 to 65535. At 65536 bytes a chunk the byte limit comes
  // long before the 256th return: 2097152 / 65536 = 32.
  vexaPool* pool = _vexaPool_Create(8, 65536, 65528, nullptr, nullptr, 1, 4);
  ASSERT_NE(pool, nullptr);
  onRegisteredThread([&] {
    std::vector<void*> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(_vexaPool_Get(pool));
    uint32_t before = statsOf(pool).available;
    // 31 returns hold 1984 KiB, one chunk short of the limit.
    for (int i = 0; i < 31; ++i) _vexaPool_Return(pool, chunks[i]);
    EXPECT_EQ(statsOf(pool).available, before) << "31 returns stay in the thread's list";
    EXPECT_EQ(countsOfThisThread().returnedHeld, 31);
    _vexaPool_Return(pool, chunks[31]);
    EXPECT_EQ(statsOf(pool).available, before + 32) << "the 32nd flushed them";
    EXPECT_EQ(countsOfThisThread().returnedHeld, 0);
    // The last 8 chunks hold 512 KiB and stay in the list until the thread unregisters.
    for (int i = 32; i < 40; ++i) _vexaPool_Return(pool, chunks[i]);
  });
  Stats after = statsOf(pool);
  EXPECT_EQ(after.available, after.capacity);
  _vexaPool_Destroy(pool);
}

// After a large release the idle blocks go at once, not after two reclaim
// passes: all but one spare, never a block with a chunk in use, never
// below the minimum; the calling thread's returns go back first.
TEST_F(PoolTest, ReleasingIdleMemoryFreesIdleBlocksAtOnceKeepingOneSpare) {
  vexaPool* pool = smallPool();
  std::vector<void*> chunks;
  // 20 takes fill five blocks of 4. Chunk 9, held below, is in the third block (chunks 8 to 11),
  // so idle blocks lie on both sides of it.
  for (int i = 0; i < 20; ++i) chunks.push_back(_vexaPool_Get(pool));
  ASSERT_EQ(statsOf(pool).capacity, 20u);
  void* held = chunks[9];
  for (void* chunk : chunks)
    if (chunk != held) _vexaPool_Return(pool, chunk);
  vexa::pool::releaseIdleMemory();
  // Four of the five blocks are idle: three go and one stays as the spare, leaving 2 * 4 = 8
  // chunks.
  EXPECT_EQ(statsOf(pool).capacity, 8u) << "the block in use and one spare";
  std::memset(held, 0x55, 16);
  _vexaPool_Return(pool, held);
  vexa::pool::releaseIdleMemory();
  // With the held chunk back both blocks are idle. One remains, which serves as the spare and the
  // minimum at once, not one block for each.
  EXPECT_EQ(statsOf(pool).capacity, 4u);
  vexa::pool::releaseIdleMemory();
  EXPECT_EQ(statsOf(pool).capacity, 4u) << "the minimum stays";

  vexaPool* cached = cachePool();
  onRegisteredThread([&] {
    std::vector<void*> taken;
    // 250 returns of 16 bytes stay below both flush limits, so they are all still in the thread's
    // list when the release runs.
    for (int i = 0; i < 250; ++i) taken.push_back(_vexaPool_Get(cached));
    for (void* chunk : taken) _vexaPool_Return(cached, chunk);
    EXPECT_EQ(countsOfThisThread().returnedHeld, 250);
    // The thread's own list has to be flushed first. Chunks still in it count as in use, and their
    // blocks could not be freed.
    vexa::pool::releaseIdleMemory();
    EXPECT_EQ(countsOfThisThread().returnedHeld, 0);
  });
  Stats after = statsOf(cached);
  EXPECT_EQ(after.available, after.capacity);
  EXPECT_EQ(after.capacity, 100u) << "one block of 100 stays";
  _vexaPool_Destroy(cached);
  _vexaPool_Destroy(pool);
}

// The whole pages between `from` and `to`, and how many of them are
// resident.
struct Pages {
  // Pages that lie completely inside the range. Pages shared with neighbouring bytes are left out,
  // as they may have to stay resident for those bytes.
  size_t whole = 0;
  size_t resident = 0;
};

Pages pagesOf(const unsigned char* from, size_t count) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, which needs a page size that is a power of two. With
  // 4096-byte pages, 0x3000 bytes from 0x1010 give a start of 0x2000 and an end of 0x4000: two
  // whole pages.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + count) & ~(page - 1);
  Pages pages;
  // A range without a whole page gives zero for both counts, so a caller has to check `whole`
  // before a resident count of 0 says anything.
  if (end <= start) return pages;
  // mincore writes one byte for each page and needs a start address on a page boundary.
  std::vector<unsigned char> in((end - start) / page);
  pages.whole = in.size();
  // If the call fails, `resident` stays 0 while `whole` is already set. The comparison of the two
  // before the release then fails, so the error is not taken for released pages.
  if (mincore(reinterpret_cast<void*>(start), end - start, in.data()) != 0) return pages;
  // The lowest bit of each byte tells whether the page is resident; the other bits are not to be
  // relied on.
  pages.resident = static_cast<size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char page) { return (page & 1) != 0; }));
  return pages;
}

// An empty range counts as true, so callers pass a size that is not zero.
bool allBytesAre(const unsigned char* from, size_t count, unsigned char value) {
  return std::all_of(from, from + count, [value](unsigned char byte) { return byte == value; });
}

// A block that stays because a chunk is in use gives back the pages of its
// free chunks when idle memory is released, in a pool whose free chunks
// hold scratch bytes: a buffer pool, whose buffers' data behind their
// headers is. A plain pool declares nothing, so its free chunks keep every
// byte (they may carry state from one use to the next). The chunk in use
// keeps its bytes, and the buffers given back are taken and used again.
TEST_F(PoolTest, ReleasingIdleMemoryGivesBackThePagesOfFreeChunksInABlockThatStays) {
  // Large enough to contain whole pages wherever the data starts behind its header.
  constexpr uint32_t kData = 64 * 1024;
  constexpr int32_t kChunks = 8;
  constexpr int32_t kHeld = 3;
  {
    SCOPED_TRACE("buffer pool");
    vexaPool* pool = nullptr;
    ASSERT_EQ(_vexaBuffer_CreatePool(&pool, kChunks, kData), VEXA_SUCCESS);
    std::vector<vexaBuffer*> buffers;
    for (int32_t i = 0; i < kChunks; ++i) {
      buffers.push_back(_vexaBuffer_CreateFromPool(pool, kData));
      ASSERT_NE(buffers.back(), nullptr);
      // Writing all the data makes its pages resident, and the pattern shows later whether the
      // held buffer was left alone.
      std::memset(buffers.back()->data, 0xA5, kData);
    }
    // All eight buffers have to share one block: the held one then keeps the block in place while
    // the other seven are free.
    ASSERT_EQ(statsOf(pool).capacity, static_cast<uint32_t>(kChunks)) << "one block";
    std::vector<unsigned char*> freed;
    for (int32_t i = 0; i < kChunks; ++i) {
      if (i == kHeld) continue;
      // The data address is read before the release, because afterwards the buffer belongs to the
      // pool again.
      freed.push_back(buffers[i]->data);
      _vexaBuffer_Release(buffers[i]);
    }
    for (unsigned char* data : freed) {
      // These two checks keep the one after the release from passing for nothing: there are whole
      // pages, and they were resident just before.
      ASSERT_GT(pagesOf(data, kData).whole, 0u);
      ASSERT_EQ(pagesOf(data, kData).resident, pagesOf(data, kData).whole);
    }
    vexa::pool::releaseIdleMemory();
    for (unsigned char* data : freed) EXPECT_EQ(pagesOf(data, kData).resident, 0u);
    vexaBuffer* held = buffers[kHeld];
    // The held buffer lies between freed ones, so a range that reached too far would show here as
    // zeroed bytes or missing pages.
    EXPECT_TRUE(allBytesAre(held->data, kData, 0xA5));
    EXPECT_EQ(pagesOf(held->data, kData).resident, pagesOf(held->data, kData).whole);
    std::vector<vexaBuffer*> again;
    for (size_t i = 0; i < freed.size(); ++i) {
      vexaBuffer* buffer = _vexaBuffer_CreateFromPool(pool, kData);
      ASSERT_NE(buffer, nullptr);
      // The lock is made once and kept in the header across uses. If the release had dropped the
      // header's page, the lock would read as zeros; locking it below also uses it for real.
      EXPECT_EQ(buffer->lockMade, 1) << "the header kept its lock";
      _vexaMutex_Lock(&buffer->lock);
      _vexaMutex_Unlock(&buffer->lock);
      // Pages that were given back must be writable again without any further step by the caller.
      std::memset(buffer->data, 0x3C, kData);
      EXPECT_TRUE(allBytesAre(buffer->data, kData, 0x3C));
      again.push_back(buffer);
    }
    for (vexaBuffer* buffer : again) _vexaBuffer_Release(buffer);
    _vexaBuffer_Release(held);
    _vexaPool_Destroy(pool);
  }
  {
    SCOPED_TRACE("plain pool");
    // The link sits at offset 0 here, so the pattern is written and compared from sizeof(void*)
    // on. The bytes before it belong to the pool.
    vexaPool* pool = _vexaPool_Create(kChunks, kData, 0, nullptr, nullptr, 1, 1);
    ASSERT_NE(pool, nullptr);
    std::vector<unsigned char*> chunks;
    for (int32_t i = 0; i < kChunks; ++i) {
      chunks.push_back(static_cast<unsigned char*>(_vexaPool_Get(pool)));
      std::memset(chunks.back() + sizeof(void*), 0x5A, kData - sizeof(void*));
    }
    for (int32_t i = 0; i < kChunks; ++i)
      if (i != kHeld) _vexaPool_Return(pool, chunks[i]);
    vexa::pool::releaseIdleMemory();
    // Reading chunks that were already returned works here because the held chunk keeps their
    // block mapped.
    for (unsigned char* chunk : chunks)
      EXPECT_TRUE(allBytesAre(chunk + sizeof(void*), kData - sizeof(void*), 0x5A));
    _vexaPool_Return(pool, chunks[kHeld]);
    _vexaPool_Destroy(pool);
  }
}

// The thread's list is last in, first out: after returning `first` and then `second`, takes give
// `second` and then `first`. The chunk used last is the one most likely still in the processor's
// cache.
TEST_F(PoolTest, ATakeReusesTheThreadsMostRecentReturn) {
  vexaPool* pool = cachePool();
  onRegisteredThread([&] {
    void* first = _vexaPool_Get(pool);
    void* second = _vexaPool_Get(pool);
    _vexaPool_Return(pool, first);
    _vexaPool_Return(pool, second);
    EXPECT_EQ(_vexaPool_Get(pool), second);
    EXPECT_EQ(_vexaPool_Get(pool), first);
    _vexaPool_Return(pool, first);
    _vexaPool_Return(pool, second);
  });
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, TakesAndReturnsFromTheThreadsListsTakeNoLock) {
  vexaPool* pool = cachePool();
  // The promises fix the order: the worker fills its lists, the test takes the pool lock, and only
  // then does the worker go on.
  std::promise<void> filled, locked;
  std::promise<bool> servedWhileLocked;
  std::thread worker([&] {
    _vexaPool_RegisterThread();
    // This one take has to bring enough chunks into the thread's lists for the 50 takes below,
    // since a refill would need the lock.
    _vexaPool_Return(pool, _vexaPool_Get(pool));  // the thread's lists now hold chunks
    filled.set_value();
    locked.get_future().wait();
    std::vector<void*> chunks;
    // 50 returns are also far below the 256 that would flush, so neither half of the round has a
    // reason to go to the pool.
    for (int i = 0; i < 50; ++i) chunks.push_back(_vexaPool_Get(pool));
    for (void* chunk : chunks) _vexaPool_Return(pool, chunk);
    servedWhileLocked.set_value(true);
    _vexaPool_UnregisterThread();
  });
  filled.get_future().wait();
  __vexaMutex_Lock(&pool->lock);
  locked.set_value();
  auto served = servedWhileLocked.get_future();
  // The wait is bounded so that a worker stuck on the lock fails the test instead of hanging it.
  // The unlock that follows lets it finish, and the join can then return.
  bool done = served.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  __vexaMutex_Unlock(&pool->lock);
  worker.join();
  EXPECT_TRUE(done) << "the worker waited for the pool lock";
  _vexaPool_Destroy(pool);
}

// How the thread with lists of a destroyed pool notices it.
enum class Notice { kFlushOf256Returns, kFirstTakeFromAnotherPool };

// Each value of Notice runs the same test body with a different way for the worker to find out.
// The registry setup comes from PoolTest.
class DestroyedPoolTest : public PoolTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(DestroyedPoolTest, ItsListsAreDroppedWithoutTouchingItsChunks) {
  vexaPool* kept = cachePool();
  vexaPool* doomed = cachePool();
  std::promise<void> listsHeld, destroyed;
  std::thread worker([&] {
    _vexaPool_RegisterThread();
    std::vector<void*> keptChunks;
    // Exactly the number of chunks whose return later triggers the flush.
    for (int i = 0; i < 256; ++i) keptChunks.push_back(_vexaPool_Get(kept));
    void* a = _vexaPool_Get(doomed);
    void* b = _vexaPool_Get(doomed);
    // The thread now has a taken list for each pool and a returned list for `doomed`, so both
    // kinds of list must be dropped.
    _vexaPool_Return(doomed, a);
    (void)b;  // still in use when its pool goes: its memory goes with it
    ThreadCacheCounts counts = countsOfThisThread();
    EXPECT_EQ(counts.takenLists, 2);
    EXPECT_EQ(counts.returnedLists, 1);
    listsHeld.set_value();
    // The pool's blocks are freed during this wait. From here on the worker must not follow a link
    // inside `a` or `b`.
    destroyed.get_future().wait();

    vexaPool* other = nullptr;
    if (GetParam() == Notice::kFlushOf256Returns) {
      // The last of these returns reaches 256 and flushes. What remains is a taken and a returned
      // list for `kept`, the latter now empty.
      for (void* chunk : keptChunks) _vexaPool_Return(kept, chunk);
      // Cleared so that the shared loop below does not return the same chunks a second time.
      keptChunks.clear();
      counts = countsOfThisThread();
      EXPECT_EQ(counts.takenLists, 1) << "the destroyed pool's taken list is gone";
      EXPECT_EQ(counts.returnedLists, 1) << "and its returned list";
    } else {
      other = cachePool();
      // The first take from a pool new to this thread makes a list for it, and the stale ones go
      // at that point. The two taken lists left are those of `kept` and `other`.
      void* chunk = _vexaPool_Get(other);
      counts = countsOfThisThread();
      EXPECT_EQ(counts.takenLists, 2) << "the destroyed pool's taken list is gone";
      EXPECT_EQ(counts.returnedLists, 0) << "and its returned list";
      EXPECT_EQ(counts.returnedHeld, 0);
      _vexaPool_Return(other, chunk);
    }
    // In the second case the 256 chunks of `kept` are still out and go back here; in the first the
    // vector is already empty.
    for (void* chunk : keptChunks) _vexaPool_Return(kept, chunk);
    // The unregister comes before the destroy, so the thread no longer has lists of `other` when
    // that pool goes. In the flush case `other` is still null.
    _vexaPool_UnregisterThread();
    _vexaPool_Destroy(other);
  });
  listsHeld.get_future().wait();
  // The worker is waiting at this point, so the destroy cannot overlap with its takes and returns.
  _vexaPool_Destroy(doomed);  // frees its blocks at once
  destroyed.set_value();
  worker.join();
  Stats after = statsOf(kept);
  EXPECT_EQ(after.available, after.capacity);
  _vexaPool_Destroy(kept);
}

INSTANTIATE_TEST_SUITE_P(Notices, DestroyedPoolTest,
                         ::testing::Values(Notice::kFlushOf256Returns,
                                           Notice::kFirstTakeFromAnotherPool));

TEST_F(PoolTest, TheThreadHookGivesEveryLibraryThreadACache) {
  vexaPool* pool = cachePool();
  struct Work {
    vexaPool* pool;
    // False until the thread itself reports a cache, so a thread body that never ran fails the
    // test too.
    bool hadCache = false;
  } work{pool};
  // The hook must be set before the thread is made, because it is what registers the thread; the
  // thread body does not do so itself.
  _vexaThread_SetGlobalHook(_vexaPool_ThreadHook);
  vexaThread* thread = nullptr;
  ASSERT_EQ(_vexaThread_Create(
                &thread,
                [](void* argument) -> void* {
                  auto* w = static_cast<Work*>(argument);
                  ThreadCacheCounts counts;
                  w->hadCache = vexa::pool::threadCacheCounts(&counts);
                  for (int i = 0; i < 10; ++i) _vexaPool_Get(w->pool);  // never returned
                  return nullptr;
                },
                &work),
            VEXA_SUCCESS);
  // The join comes before `hadCache` and the pool's counts are read, so the thread's writes and
  // its unregistering are complete by then.
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  // The hook is global and would otherwise act on library threads made by later tests.
  _vexaThread_SetGlobalHook(nullptr);
  EXPECT_TRUE(work.hadCache);
  // The hook unregistered the thread, which gave back its list; the ten
  // chunks it kept stay out.
  Stats after = statsOf(pool);
  EXPECT_EQ(after.available, after.capacity - 10);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, AThreadThatEndsRegisteredStillGivesItsChunksBack) {
  vexaPool* pool = cachePool();
  std::thread([&] {
    _vexaPool_RegisterThread();
    std::vector<void*> chunks;
    // 120 returns do not reach a flush, so the chunks are still in the thread's lists when it ends
    // without unregistering. They must be back by the time the join returns.
    for (int i = 0; i < 120; ++i) chunks.push_back(_vexaPool_Get(pool));
    for (void* chunk : chunks) _vexaPool_Return(pool, chunk);
  }).join();
  Stats after = statsOf(pool);
  EXPECT_EQ(after.available, after.capacity);
  _vexaPool_Destroy(pool);
}

// ---- reclaim timers ----------------------------------------------------------

// Reclaim timers kept in a table; the test ticks them by hand.
class FakeTimers {
 public:
  // What the pool passed when it made the timer, kept so that a test can tick it by hand and see
  // which pool it is for.
  struct Timer {
    uint32_t queue;
    void (*tick)(void*);
    void* closure;
  };
  // Static because the table takes plain function pointers with no object behind them. The state
  // therefore outlives a test, and ReclaimTimerTest clears it.
  static inline std::map<uint32_t, Timer> timers;
  // Ids start at 1 because 0 is the answer for a timer that could not be made.
  static inline uint32_t nextId = 1;
  static inline bool refuseCreate = false;

  static uint32_t create(uint32_t queue, double seconds, void (*tick)(void*), void* closure) {
    // The period the pool asks for is checked on each timer made through this function.
    EXPECT_EQ(seconds, 60.0);
    if (refuseCreate) return 0;
    timers[nextId] = Timer{queue, tick, closure};
    return nextId++;
  }
  // `done` runs before this returns, so the timer's reference is gone by the end of the call. An
  // unknown id gives false and leaves `done` uncalled.
  static bool destroy(uint32_t timer, void (*done)(void*), void* closure) {
    if (timers.erase(timer) == 0) return false;
    done(closure);
    return true;
  }
  // A tick must not make or destroy timers here: erasing the current entry would invalidate the
  // loop's iterator.
  static void tickAll() {
    for (auto& [id, timer] : timers) timer.tick(timer.closure);
  }
  // Works because the pool passes itself as the closure of its timer.
  static bool hasTimerFor(vexaPool* pool) {
    for (auto& [id, timer] : timers)
      if (timer.closure == pool) return true;
    return false;
  }
  static constexpr vexa::pool::ReclaimTimers kTable = {create, destroy};
};

class ReclaimTimerTest : public PoolTest {
 protected:
  void TearDown() override {
    // The stop comes while the table is still installed, so the remaining timers are destroyed
    // through it. With the table gone first, their entries would stay behind.
    _vexaPool_StopReclaimTimers();
    vexa::pool::installReclaimTimers(nullptr);
    EXPECT_TRUE(FakeTimers::timers.empty()) << "every timer was destroyed";
    FakeTimers::timers.clear();
    FakeTimers::refuseCreate = false;
  }
};

TEST_F(ReclaimTimerTest, StartingTwiceIsRefusedAndStopAllowsAStartAgain) {
  // Queue 0 is refused; reclaimQueue() uses the same value to say that the timers are stopped.
  EXPECT_EQ(_vexaPool_StartReclaimTimers(0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_SUCCESS);
  EXPECT_EQ(vexa::pool::reclaimQueue(), 2u);
  EXPECT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_NOT_PERMITTED);
  // A second start is refused even for another queue, so the queue cannot change without a stop in
  // between.
  EXPECT_EQ(_vexaPool_StartReclaimTimers(5), VEXA_NOT_PERMITTED);
  EXPECT_TRUE(FakeTimers::timers.empty()) << "no timers without a timer maker";
  _vexaPool_StopReclaimTimers();
  EXPECT_EQ(vexa::pool::reclaimQueue(), 0u);
  EXPECT_EQ(_vexaPool_StartReclaimTimers(5), VEXA_SUCCESS);
  EXPECT_EQ(vexa::pool::reclaimQueue(), 5u);
}

TEST_F(ReclaimTimerTest, EveryPoolGetsATimerThatReclaimsIt) {
  vexa::pool::installReclaimTimers(&FakeTimers::kTable);
  // Made before the start, so starting has to go through the existing pools as well as cover later
  // ones.
  vexaPool* before = smallPool();
  ASSERT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_SUCCESS);
  vexaPool* after = smallPool();
  EXPECT_TRUE(FakeTimers::hasTimerFor(before));
  EXPECT_TRUE(FakeTimers::hasTimerFor(after)) << "a pool made while the timers run";
  for (auto& [id, timer] : FakeTimers::timers) EXPECT_EQ(timer.queue, 2u);

  std::vector<void*> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(_vexaPool_Get(after));
  for (void* chunk : chunks) _vexaPool_Return(after, chunk);
  // A tick is one reclaim pass: the first marks the idle block, the second frees it.
  FakeTimers::tickAll();
  FakeTimers::tickAll();
  EXPECT_EQ(statsOf(after).capacity, 4u) << "two ticks freed the idle block";

  // Compared with the count from before, so the check does not depend on how many pools are
  // registered.
  size_t timers = FakeTimers::timers.size();
  _vexaPool_Destroy(after);
  EXPECT_EQ(FakeTimers::timers.size(), timers - 1) << "a destroy takes the pool's timer along";
  // Stopping takes the timer of `before`, whose pool lives on and is destroyed without one below.
  _vexaPool_StopReclaimTimers();
  EXPECT_TRUE(FakeTimers::timers.empty());
  _vexaPool_Destroy(before);
}

TEST_F(ReclaimTimerTest, APoolOutlivesItsDestroyUntilItsTimerCanNoLongerTick) {
  // The timer layer reports a destroyed timer done later, from its own
  // thread: until then the timer may still tick on the destroyed pool.
  static std::vector<std::pair<void (*)(void*), void*>> pending;
  static const vexa::pool::ReclaimTimers later = {
      FakeTimers::create, [](uint32_t timer, void (*done)(void*), void* closure) {
        // The entry is copied before it is erased, because the late tick still needs its function
        // and closure.
        FakeTimers::Timer kept = FakeTimers::timers.at(timer);
        FakeTimers::timers.erase(timer);
        kept.tick(kept.closure);  // one last tick in flight
        // `done` is kept for later, so the destroyed pool's memory must stay valid until the test
        // calls it.
        pending.emplace_back(done, closure);
        return true;
      }};
  vexa::pool::installReclaimTimers(&later);
  ASSERT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_SUCCESS);
  vexaPool* pool = smallPool();
  _vexaPool_Destroy(pool);
  // An ASSERT, because the reclaim below touches a destroyed pool. That is valid only while a
  // timer's `done` is still owed.
  ASSERT_FALSE(pending.empty());
  vexa::pool::reclaim(pool);  // still alive: the timer's reference holds it
  _vexaPool_StopReclaimTimers();
  for (auto& [done, closure] : pending) done(closure);  // now it goes
  pending.clear();
}

TEST_F(ReclaimTimerTest, APoolWhoseTimerCannotBeMadeStillWorks) {
  vexa::pool::installReclaimTimers(&FakeTimers::kTable);
  ASSERT_EQ(_vexaPool_StartReclaimTimers(2), VEXA_SUCCESS);
  // Set after the start, so that the failure hits the timer of the new pool and not the start
  // itself.
  FakeTimers::refuseCreate = true;
  vexaPool* pool;
  {
    LogCapture log;
    pool = smallPool();
    EXPECT_TRUE(log.contains("no reclaim timer for pool"));
  }
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(FakeTimers::hasTimerFor(pool));
  // A take and a return work as usual; the pool merely has no timer to run its reclaim passes.
  _vexaPool_Return(pool, _vexaPool_Get(pool));
  _vexaPool_Destroy(pool);
}

// ---- dump --------------------------------------------------------------------

// The dump lines of the pool whose chunk size line is `chunkSizeLine`.
std::vector<std::string> dumpOf(const std::vector<std::string>& texts,
                                const std::string& chunkSizeLine) {
  std::vector<std::string> section;
  for (const std::string& text : texts) {
    // A "Pool:" line ends the section before it. If that section holds the wanted chunk size the
    // search stops with it, otherwise it is dropped and a new one begins.
    if (text == "Pool:") {
      if (std::find(section.begin(), section.end(), chunkSizeLine) != section.end()) break;
      section.clear();
    }
    section.push_back(text);
  }
  // The last section has no "Pool:" line after it, so it is checked here. Without a match the
  // result is empty.
  if (std::find(section.begin(), section.end(), chunkSizeLine) == section.end()) section.clear();
  return section;
}

// Replaces the pointer after the last tab by "P".
std::string withoutPointer(const std::string& text) {
  // "\t\tblock:\t\t0x7f10" becomes "\t\tblock:\t\tP". Lines without a tab, or whose last field
  // does not start with 0x, come back unchanged.
  size_t tab = text.rfind('\t');
  if (tab != std::string::npos && text.compare(tab + 1, 2, "0x") == 0)
    return text.substr(0, tab + 1) + "P";
  return text;
}

TEST_F(PoolTest, TheDumpShowsCountersAndAMapOfEveryBlock) {
  // The chunk size of 44 is how dumpOf finds this pool, so no other live pool may use it. Rounded
  // up it takes 48 bytes, which gives the block size of 4 * 48 = 192 expected below.
  vexaPool* pool = _vexaPool_Create(4, 44, 32, nullptr, nullptr, 1, 2);
  std::vector<void*> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(_vexaPool_Get(pool));
  _vexaPool_Return(pool, chunks[0]);
  std::vector<std::string> dump;
  {
    LogCapture log;
    _vexaPool_DumpAll();
    dump = dumpOf(log.texts(), "\tchunkSize:\t44");
  }
  ASSERT_FALSE(dump.empty());
  // 13 lines describe the pool and 10 each block. The check comes before the write to dump[1],
  // which needs that line to exist.
  ASSERT_EQ(dump.size(), 13u + 2 * 10);
  // The id differs with the pools made earlier in the process, so it is replaced and not compared.
  dump[1] = "\tid:\t\tN";
  for (std::string& line : dump) line = withoutPointer(line);
  // In the maps `f` is a free chunk, a blank one in use and `x` one not yet carved. The totals
  // agree with them: 8 chunks - 5 issued + 1 returned = 4 available.
  const std::vector<std::string> expected = {
      "Pool:", "\tid:\t\tN", "\trefCount:\t1", "\tblockSize:\t192", "\tchunkSize:\t44",
      "\tchunksPerBlock:\t4", "\toffset:\t\t32", "\tminBlockCount:\t1", "\tblockCount:\t2",
      "\trefreshCount:\t2", "\tchunksAvailable:4", "\tchunksIssued:\t5", "\tchunksReturned:\t1",
      // The second block, at the head: two carved, the last one in use.
      "\tBlock 0:", "\t\tblock:\t\tP", "\t\tsize:\t\t192", "\t\tmmaped:\t\t0", "\t\tfreeable:\t0",
      "\t\tchunks:\t\tP", "\t\tinitCount:\t2", "\t\tchunksAvailable:1",
      "\t\tFree Chunks:", "\t\t\t|f xx|",
      // The first block, handed out from its end: the first taken came back.
      "\tBlock 1:", "\t\tblock:\t\tP", "\t\tsize:\t\t192", "\t\tmmaped:\t\t0", "\t\tfreeable:\t0",
      "\t\tchunks:\t\tP", "\t\tinitCount:\t4", "\t\tchunksAvailable:1",
      "\t\tFree Chunks:", "\t\t\t|   f|"};
  EXPECT_EQ(dump, expected);
  // Starts at 1 because chunk 0 went back before the dump.
  for (int i = 1; i < 5; ++i) _vexaPool_Return(pool, chunks[i]);
  _vexaPool_Destroy(pool);
}

TEST_F(PoolTest, TheBlockMapBreaksAfter50Positions) {
  // One minimum block, carved whole, so no `x` appears. The take comes from the end of the block:
  // 59 free positions and then a blank, split into 50 and 10.
  vexaPool* pool = _vexaPool_Create(60, 52, 0, nullptr, nullptr, 1, 5);
  void* chunk = _vexaPool_Get(pool);
  std::vector<std::string> dump;
  {
    LogCapture log;
    _vexaPool_DumpAll();
    dump = dumpOf(log.texts(), "\tchunkSize:\t52");
  }
  ASSERT_GE(dump.size(), 2u);
  EXPECT_EQ(dump[dump.size() - 2], "\t\t\t|" + std::string(50, 'f') + "|");
  EXPECT_EQ(dump.back(), "\t\t\t|" + std::string(9, 'f') + " |");
  _vexaPool_Return(pool, chunk);
  _vexaPool_Destroy(pool);
}

// ---- many threads --------------------------------------------------------------

TEST_F(PoolTest, ManyThreadsNeverGetTheSameChunkAndTheCountsBalance) {
  // The tag written below takes bytes 0 to 7 and the link bytes 24 to 31, so a holder's write does
  // not touch the link.
  vexaPool* pool = _vexaPool_Create(64, 32, 24, nullptr, nullptr, 1, 8);
  constexpr int kThreads = 8;
  constexpr int kSteps = 20000;
  std::mutex outstandingLock;
  // The chunks handed out at this moment, over all threads. It has a lock of its own, so the check
  // does not rely on the pool's locking.
  std::unordered_set<void*> outstanding;
  std::atomic<int> duplicates{0}, overwritten{0}, exhausted{0};
  std::atomic<bool> stop{false};
  // Reclaim runs against the takes and returns all the time, so blocks are marked and freed while
  // other threads use the pool.
  std::thread reclaimer([&] {
    while (!stop) {
      vexa::pool::reclaim(pool);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto work = [&](int index) {
    // Half the threads have caches, half take and return under the lock.
    bool cached = index % 2 == 0;
    if (cached) _vexaPool_RegisterThread();
    // Seeded with the thread's index: each thread makes the same choices in every run, though how
    // the threads interleave still varies.
    std::mt19937 random(static_cast<uint32_t>(index));
    std::vector<void*> held;
    // Differs for each thread, for example 0x5A5A000000000003 for thread 3, so a write by another
    // holder shows up when the tag is read back.
    uint64_t tag = 0x5A5A000000000000ull | static_cast<uint64_t>(index);
    for (int step = 0; step < kSteps; ++step) {
      // An empty `held` forces a take, which also keeps the modulo below from dividing by zero. 52
      // takes against 48 returns gain about 4 chunks in 100 steps, so the pool grows until the
      // limit of 600 a thread.
      bool take = held.empty() || (held.size() < 600 && random() % 100 < 52);
      if (take) {
        void* chunk = _vexaPool_Get(pool);
        if (chunk == nullptr) {
          ++exhausted;
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(outstandingLock);
          if (!outstanding.insert(chunk).second) ++duplicates;
        }
        std::memcpy(chunk, &tag, sizeof tag);
        held.push_back(chunk);
      } else {
        size_t at = random() % held.size();
        void* chunk = held[at];
        // Moving the last element into the gap removes an entry in constant time. It also works
        // when the chosen one is the last.
        held[at] = held.back();
        held.pop_back();
        uint64_t seen;
        std::memcpy(&seen, chunk, sizeof seen);
        if (seen != tag) ++overwritten;
        {
          // The erase has to come before the return. Afterwards another thread may get the chunk
          // at once, and its insert would be counted as a duplicate although the pool did nothing
          // wrong.
          std::lock_guard<std::mutex> hold(outstandingLock);
          outstanding.erase(chunk);
        }
        _vexaPool_Return(pool, chunk);
      }
    }
    for (void* chunk : held) {
      {
        std::lock_guard<std::mutex> hold(outstandingLock);
        outstanding.erase(chunk);
      }
      _vexaPool_Return(pool, chunk);
    }
    // Gives back what is left in the thread's lists; the balance of available and capacity below
    // depends on it.
    if (cached) _vexaPool_UnregisterThread();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
  for (std::thread& thread : threads) thread.join();
  // The reclaimer stops after the workers have ended, so it runs through their whole work and no
  // pass is under way when the counts are read.
  stop = true;
  reclaimer.join();
  EXPECT_EQ(duplicates, 0) << "a chunk was handed out twice";
  EXPECT_EQ(overwritten, 0) << "a chunk in use was written by another holder";
  EXPECT_EQ(exhausted, 0);
  Stats after = statsOf(pool);
  EXPECT_EQ(after.available, after.capacity) << "every chunk is back";
  // Two passes are enough whatever marks the reclaimer left: a block not yet marked is marked by
  // the first and freed by the second.
  vexa::pool::reclaim(pool);
  vexa::pool::reclaim(pool);
  EXPECT_EQ(statsOf(pool).capacity, 64u) << "idle blocks go, down to the minimum";
  _vexaPool_Destroy(pool);
}

// ---- the registry ------------------------------------------------------------

TEST(PoolRegistryDeathTest, DestroyingTheRegistryFreesEveryPoolAndAllowsANewOne) {
  // In this style gtest starts the test program afresh for the child instead of just forking,
  // which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The registry is destroyed in the child process, so other tests keep theirs. The exit code
  // names the step that failed: 2 when the thread still has a cache after the destroy, 3 when a
  // new registry is refused. The thread registers again because its first cache went with the old
  // registry.
  EXPECT_EXIT(
      {
        _vexaPool_CreateCC(1);
        _vexaPool_RegisterThread();
        vexaPool* pool = cachePool();
        void* chunk = _vexaPool_Get(pool);
        _vexaPool_Return(pool, chunk);
        _vexaPool_DestroyCC();  // frees the pool and the thread's cache
        ThreadCacheCounts counts;
        if (vexa::pool::threadCacheCounts(&counts)) std::exit(2);
        if (_vexaPool_CreateCC(1) != VEXA_SUCCESS) std::exit(3);
        _vexaPool_RegisterThread();
        vexaPool* next = cachePool();
        _vexaPool_Return(next, _vexaPool_Get(next));
        _vexaPool_UnregisterThread();
        _vexaPool_Destroy(next);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
