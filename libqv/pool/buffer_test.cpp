// Buffers in the flavour this program is linked with: the default header
// pool's sizes, separate and inline data, expansion, release, copies, and
// headers that keep their lock across reuse.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "pool_internal.h"
#include "support/log_capture.h"
#include "vexa_flavour.h"

namespace {

// Fixture that readies the pool registry and the default header pool before each test. It has no
// tear-down, so both live on from one test to the next, and the default pool may already have
// grown when a test starts. That is why the tests compare counts with an earlier reading or with a
// multiple of the block size, not with a fixed number.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A registry that already exists is kept and the call still succeeds, so repeating this for
    // each test is harmless. The argument turns thread caches on.
    ASSERT_EQ(_vexaPool_CreateCC(1), VEXA_SUCCESS);
    ASSERT_EQ(_vexaBuffer_InitDefaultPool(), VEXA_SUCCESS);
  }
};

// Counts the chunks the pool could still hand out, including those of its blocks not yet carved.
// Chunks sitting in a thread's cache count as issued, not as available.
uint32_t availableIn(vexaPool* pool) {
  uint32_t capacity = 0, available = 0;
  _vexaPool_GetStats(pool, &capacity, &available);
  return available;
}

TEST_F(BufferTest, TheDefaultHeaderPoolHasTheSizesOfThisFlavour) {
  const uint32_t chunks = vexa::kHasDaemonEngine ? 3000 : 100;
  const uint32_t refresh = vexa::kHasDaemonEngine ? 300 : 10;
  uint32_t capacity = 0, available = 0;
  ASSERT_EQ(_vexaBuffer_GetPoolStats(&capacity, &available), VEXA_SUCCESS);
  // Capacity is chunks per block times blocks, so a pool of 100 that grew to three blocks reports
  // 300.
  EXPECT_EQ(capacity % chunks, 0u);
  EXPECT_GE(capacity, chunks);
  EXPECT_EQ(_vexaBuffer_GetPoolStats(nullptr, &available), VEXA_INVALID_ARGUMENT);

  vexa::test::LogCapture log;
  _vexaPool_DumpAll();
  const std::string header = "\tchunkSize:\t" + std::to_string(sizeof(vexaBuffer));
  std::vector<std::string> texts = log.texts();
  bool found = false;
  // A match reads five lines beyond the header line, so the loop stops early enough for i + 5 to
  // stay inside the list.
  for (size_t i = 0; i + 5 < texts.size(); ++i) {
    // The chunk size alone need not single out one pool, so the chunks per block must match as
    // well.
    if (texts[i] != header || texts[i + 1] != "\tchunksPerBlock:\t" + std::to_string(chunks))
      continue;
    EXPECT_EQ(texts[i + 2], "\toffset:\t\t" + std::to_string(offsetof(vexaBuffer, poolLink)));
    EXPECT_EQ(texts[i + 3], "\tminBlockCount:\t1");
    // The line at i + 4 is the block count, which changes as the pool grows, so it is passed over.
    EXPECT_EQ(texts[i + 5], "\trefreshCount:\t" + std::to_string(refresh));
    found = true;
  }
  EXPECT_TRUE(found) << "the default pool is in the dump";
}

TEST_F(BufferTest, SeparateDataOfUnder32BytesIsRaisedTo32) {
  struct Case {
    uint32_t asked;
    uint32_t size;
  };
  // The cases sit on both sides of the limit: 31 is raised, 32 and 33 stay as asked, and 0 gets no
  // data at all.
  const Case cases[] = {{0, 0}, {1, 32}, {5, 32}, {31, 32}, {32, 32}, {33, 33}, {4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    vexaBuffer* buffer = _vexaBuffer_Create(c.asked);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->size, c.size);
    EXPECT_EQ(buffer->references, 1);
    EXPECT_EQ(buffer->pool, vexa::buffer::defaultPool());
    EXPECT_EQ(buffer->data == nullptr, c.size == 0);
    if (c.size > 0) std::memset(buffer->data, 0xAB, buffer->size);  // all of it is ours
    _vexaBuffer_Release(buffer);
  }
}

TEST_F(BufferTest, ExpandingAnInlineBufferMovesItsBytesToTheHeap) {
  vexaPool* pool = nullptr;
  ASSERT_EQ(_vexaBuffer_CreatePool(&pool, 10, 64), VEXA_SUCCESS);
  uint32_t before = availableIn(pool);
  vexaBuffer* buffer = _vexaBuffer_CreateFromPool(pool, 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->pool, pool);
  EXPECT_EQ(buffer->size, 64u);
  EXPECT_EQ(buffer->data, reinterpret_cast<unsigned char*>(buffer + 1)) << "inline";
  for (uint32_t i = 0; i < 64; ++i) buffer->data[i] = static_cast<unsigned char>(i);

  // The second argument is the number of bytes to add, not the new size: 64 + 100 = 164.
  ASSERT_EQ(_vexaBuffer_Expand(buffer, 100), VEXA_SUCCESS);
  EXPECT_EQ(buffer->size, 164u);
  EXPECT_NE(buffer->data, reinterpret_cast<unsigned char*>(buffer + 1)) << "on the heap now";
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(buffer->data[i], i);
  std::memset(buffer->data + 64, 0xCD, 100);
  ASSERT_EQ(_vexaBuffer_Expand(buffer, 36), VEXA_SUCCESS) << "heap data is reallocated";
  EXPECT_EQ(buffer->size, 200u);
  EXPECT_EQ(buffer->data[63], 63);
  // Byte 163 is the last of the 100 bytes filled from offset 64, so the reallocation kept the old
  // contents to their end.
  EXPECT_EQ(buffer->data[163], 0xCD);

  // Exactly one fewer holds because this take goes straight to the pool; a refill of a thread's
  // cache would move a block's whole free list at once.
  EXPECT_EQ(availableIn(pool), before - 1);
  _vexaBuffer_Release(buffer);  // frees the heap block (the leak checker would see it)
  EXPECT_EQ(availableIn(pool), before) << "the header went back to its pool";
  _vexaPool_Destroy(pool);
}

TEST_F(BufferTest, AnEmptyInlineBufferGrowsOntoTheHeap) {
  vexaPool* pool = nullptr;
  ASSERT_EQ(_vexaBuffer_CreatePool(&pool, 4, 0), VEXA_SUCCESS);
  // Zero is this pool's own inline size, so the header comes from it; the same request to a pool
  // of 64 falls back to the default pool.
  vexaBuffer* buffer = _vexaBuffer_CreateFromPool(pool, 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->pool, pool);
  EXPECT_EQ(buffer->size, 0u);
  ASSERT_EQ(_vexaBuffer_Expand(buffer, 10), VEXA_SUCCESS);
  std::memset(buffer->data, 1, 10);
  _vexaBuffer_Release(buffer);
  // Never expanded: nothing on the heap to free.
  _vexaBuffer_Release(_vexaBuffer_CreateFromPool(pool, 0));
  _vexaPool_Destroy(pool);
}

TEST_F(BufferTest, ASizeThatIsNotThePoolsTakesSeparateDataFromTheDefaultPool) {
  vexaPool* pool = nullptr;
  ASSERT_EQ(_vexaBuffer_CreatePool(&pool, 10, 64), VEXA_SUCCESS);
  uint32_t before = availableIn(pool);
  // One below, one above and zero: only an exact match with the inline size takes a header from
  // the given pool.
  for (uint32_t size : {63u, 65u, 0u}) {
    SCOPED_TRACE(size);
    vexaBuffer* buffer = _vexaBuffer_CreateFromPool(pool, size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->pool, vexa::buffer::defaultPool());
    EXPECT_EQ(availableIn(pool), before);
    _vexaBuffer_Release(buffer);
  }
  vexaBuffer* fromNoPool = _vexaBuffer_CreateFromPool(nullptr, 10);
  EXPECT_EQ(fromNoPool->pool, vexa::buffer::defaultPool());
  _vexaBuffer_Release(fromNoPool);
  _vexaPool_Destroy(pool);
}

TEST_F(BufferTest, AHeaderKeepsItsLockWhenItIsReused) {
  vexaPool* pool = nullptr;
  ASSERT_EQ(_vexaBuffer_CreatePool(&pool, 10, 16), VEXA_SUCCESS);
  vexaBuffer* first = _vexaBuffer_CreateFromPool(pool, 16);
  ASSERT_EQ(first->lockMade, 1);
  _vexaMutex_Lock(&first->lock);
  _vexaMutex_Unlock(&first->lock);
  _vexaBuffer_Release(first);
  vexaBuffer* second = _vexaBuffer_CreateFromPool(pool, 16);
  // A returned chunk goes on the end of its block's free list and the next take pops from that
  // end, so the same header comes back.
  EXPECT_EQ(second, first) << "the header just given back";
  EXPECT_EQ(second->lockMade, 1);
  _vexaMutex_Lock(&second->lock);
  _vexaMutex_Unlock(&second->lock);
  _vexaBuffer_Release(second);
  _vexaPool_Destroy(pool);  // the finalise callback destroys the locks made
}

TEST_F(BufferTest, WithoutADefaultPoolAHeaderComesFromTheHeap) {
  vexa::buffer::destroyDefaultPool();
  uint32_t capacity = 0, available = 0;
  EXPECT_EQ(_vexaBuffer_GetPoolStats(&capacity, &available), VEXA_NOT_INITIALIZED);
  vexaBuffer* bare = _vexaBuffer_Create(8);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->pool, nullptr);
  EXPECT_EQ(bare->size, 32u);
  EXPECT_EQ(bare->lockMade, 1);
  _vexaBuffer_Release(bare);  // frees header, lock and data
  ASSERT_EQ(_vexaBuffer_InitDefaultPool(), VEXA_SUCCESS);
}

TEST_F(BufferTest, TheLastReleaseFreesAndEarlierOnesOnlyCount) {
  vexaBuffer* buffer = _vexaBuffer_Create(100);
  _vexaBuffer_Retain(buffer);
  _vexaBuffer_Retain(buffer);
  EXPECT_EQ(buffer->references, 3);
  std::vector<std::thread> releasers;
  // Creation and two retains give three references, one for each thread. Whichever release comes
  // last frees the buffer, so nothing may touch it after the joins.
  for (int i = 0; i < 3; ++i) releasers.emplace_back([buffer] { _vexaBuffer_Release(buffer); });
  for (std::thread& thread : releasers) thread.join();
  _vexaBuffer_Release(nullptr);
}

TEST_F(BufferTest, ACopyHoldsTheRangeAndRefusesOneOutsideTheSource) {
  vexaBuffer* source = _vexaBuffer_Create(64);
  for (uint32_t i = 0; i < 64; ++i) source->data[i] = static_cast<unsigned char>(i);
  // Takes 20 bytes from offset 10 into a buffer of 100, so the copy may be larger than the range
  // it holds.
  vexaBuffer* copy = _vexaBuffer_Copy(source, 10, 20, 100);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size, 100u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(copy->data[i], 10 + i);
  _vexaBuffer_Release(copy);

  struct Case {
    uint32_t offset, length, newSize;
  };
  // Against 64 source bytes: 60 + 5 ends at 65, offset 65 is outside even for no bytes, and 19
  // cannot hold 20. In the last case the sum wraps to 0x10 in 32 bits, so a plain check of offset
  // plus length would let it through.
  const Case refused[] = {
      {60, 5, 10}, {65, 0, 10}, {0, 65, 100}, {10, 20, 19}, {0xFFFFFFF0u, 0x20, 0x40}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(_vexaBuffer_Copy(source, c.offset, c.length, c.newSize), nullptr);
  }
  EXPECT_EQ(_vexaBuffer_Copy(nullptr, 0, 0, 10), nullptr);
  _vexaBuffer_Release(source);
}

TEST_F(BufferTest, RefusesWhatItCannotMake) {
  vexaPool* pool = nullptr;
  EXPECT_EQ(_vexaBuffer_CreatePool(nullptr, 10, 16), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaBuffer_CreatePool(&pool, 0, 16), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaBuffer_CreatePool(&pool, 10, 0xFFFFFFF0u), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(_vexaBuffer_Expand(nullptr, 1), VEXA_INVALID_ARGUMENT);
  vexaBuffer* buffer = _vexaBuffer_Create(40);
  // 40 + 0xFFFFFFF0 wraps to 24 in 32 bits, which would look like a smaller buffer, so the call
  // must fail and leave the size alone.
  EXPECT_EQ(_vexaBuffer_Expand(buffer, 0xFFFFFFF0u), VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(buffer->size, 40u) << "unchanged";
  _vexaBuffer_Release(buffer);
}

TEST_F(BufferTest, ThreadsWithCachesShareBuffers) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      _vexaPool_RegisterThread();
      std::vector<vexaBuffer*> buffers;
      for (int i = 0; i < 2000; ++i) {
        vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(i % 200));
        if (buffer->size > 0) buffer->data[0] = static_cast<unsigned char>(t);
        buffers.push_back(buffer);
        // Each thread holds on to about 300 buffers and releases the oldest as it takes new ones,
        // so takes and returns stay mixed while the pool is under load.
        if (buffers.size() > 300) {
          _vexaBuffer_Release(buffers.front());
          buffers.erase(buffers.begin());
        }
      }
      for (vexaBuffer* buffer : buffers) _vexaBuffer_Release(buffer);
      // Comes after the last release, so that the headers still in this thread's cache go back to
      // the pool.
      _vexaPool_UnregisterThread();
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint32_t capacity = 0, available = 0;
  ASSERT_EQ(_vexaBuffer_GetPoolStats(&capacity, &available), VEXA_SUCCESS);
  // Holds only once every cache is emptied and no header is still out, so a header leaked by an
  // earlier test in the same process would show here too.
  EXPECT_EQ(available, capacity);
}

}  // namespace
