// Pointer arrays and hash tables made from chunk pools: which pieces come
// from which pool, the move of a one-item array or a one-bucket array to the
// heap when it grows, key copies by size, pools too small for their piece,
// and every chunk back in its pool once the container is destroyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i32map.h"
#include "vexa_internal.h"

namespace {

uint32_t available(vexaPool* pool) {
  uint32_t capacity = 0, free = 0;
  _vexaPool_GetStats(pool, &capacity, &free);
  return free;
}

// Pools as callers make them: 100 chunks per block, the block link in the
// last 8 bytes of a chunk.
vexaPool* poolOf(uint32_t chunkSize) {
  return _vexaPool_Create(100, chunkSize, int32_t(chunkSize - 8), nullptr, nullptr, 1, 10);
}

void* item(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

class PooledTest : public ::testing::Test {
 protected:
  // The registry with thread caches on, as the library makes it; this
  // thread has no cache, so its takes and returns show in the statistics.
  void SetUp() override { ASSERT_EQ(_vexaPool_CreateCC(1), VEXA_SUCCESS); }
};

TEST_F(PooledTest, DpaKeepsAOneItemArrayInItsSlotChunk) {
  vexaPool* headers = poolOf(40);
  vexaPool* slots = poolOf(16);
  uint32_t headersFree = available(headers), slotsFree = available(slots);

  vexaDpa* array = _vexaDpa_CreatePooled(0, headers, slots);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->capacity, 1);
  EXPECT_EQ(available(headers), headersFree - 1);
  EXPECT_EQ(available(slots), slotsFree - 1);
  ASSERT_EQ(_vexaDpa_Add(array, item(1)), 1);
  ASSERT_EQ(_vexaDpa_Add(array, item(2)), 1);  // grows: the items move to the heap
  EXPECT_EQ(array->capacity, 3);
  EXPECT_EQ(available(slots), slotsFree) << "the slot chunk went back";
  EXPECT_EQ(array->items[0], item(1));
  EXPECT_EQ(array->items[1], item(2));
  _vexaDpa_Destroy(array);
  EXPECT_EQ(available(headers), headersFree);

  array = _vexaDpa_CreatePooled(4, headers, slots);  // larger arrays: heap items
  EXPECT_EQ(available(slots), slotsFree);
  EXPECT_EQ(available(headers), headersFree - 1);
  for (int i = 1; i <= 5; ++i) _vexaDpa_AddOrdered(array, item(6 - i), nullptr);
  EXPECT_EQ(array->items[0], item(1));
  _vexaDpa_Destroy(array);

  array = _vexaDpa_CreatePooled(1, nullptr, slots);  // heap header, pooled slot
  EXPECT_EQ(available(slots), slotsFree - 1);
  _vexaDpa_Destroy(array);
  EXPECT_EQ(available(slots), slotsFree);
  EXPECT_EQ(available(headers), headersFree);

  vexaPool* small = poolOf(32);  // 24 bytes of room: a header needs 32
  EXPECT_EQ(_vexaDpa_CreatePooled(1, small, slots), nullptr);
  EXPECT_EQ(_vexaDpa_CreatePooled(1, slots, nullptr), nullptr);
  EXPECT_EQ(_vexaDpa_CreatePooled(-1, headers, slots), nullptr);
  _vexaPool_Destroy(small);
  _vexaPool_Destroy(headers);
  _vexaPool_Destroy(slots);
}

TEST_F(PooledTest, HashTakesEveryPieceFromItsPools) {
  vexaHashPools pools;
  ASSERT_EQ(_vexaHash_CreatePools(&pools, 32), VEXA_SUCCESS);  // keys of up to 24 bytes
  const uint32_t headersFree = available(pools.header), entriesFree = available(pools.entry),
                 keysFree = available(pools.key), bucketsFree = available(pools.oneBucket);

  vexaHash* table =
      _vexaHash_CreatePooled(1, pools.header, pools.entry, pools.key, pools.oneBucket);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(available(pools.header), headersFree - 1);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree - 1);

  const std::string exact(24, 'e');   // fills a key chunk: no room for a NUL
  const std::string longer(25, 'l');  // from the heap
  ASSERT_EQ(_vexaHash_Set(table, "short", 0, 0, 1, item(1)), 1);
  EXPECT_EQ(available(pools.entry), entriesFree - 1);
  EXPECT_EQ(available(pools.key), keysFree - 1);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree - 1) << "one entry in one bucket";
  ASSERT_EQ(_vexaHash_Set(table, exact.data(), uint32_t(exact.size()), 0, 1, item(2)), 1);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree) << "two buckets: the array left its chunk";
  EXPECT_EQ(available(pools.key), keysFree - 2);
  ASSERT_EQ(_vexaHash_Set(table, longer.c_str(), 0, 0, 1, item(3)), 1);
  EXPECT_EQ(available(pools.key), keysFree - 2);
  ASSERT_EQ(_vexaHash_Set(table, "borrowed", 0, 0, 0, item(4)), 1);
  EXPECT_EQ(available(pools.entry), entriesFree - 4);
  EXPECT_EQ(available(pools.key), keysFree - 2);

  EXPECT_EQ(_vexaHash_Get(table, "short", 0, 0), item(1));
  EXPECT_EQ(_vexaHash_Get(table, exact.data(), uint32_t(exact.size()), 0), item(2));
  EXPECT_EQ(_vexaHash_Get(table, longer.c_str(), 0, 0), item(3));
  EXPECT_EQ(_vexaHash_Set(table, "short", 0, 0, 0, nullptr), 1);
  EXPECT_EQ(available(pools.key), keysFree - 1);
  EXPECT_EQ(available(pools.entry), entriesFree - 3);

  vexaHashIterator iterator;  // an owned key replaced in place goes back to its pool
  _vexaHash_IteratorInit(table, &iterator);
  const void* key;
  void* v;
  while (_vexaHash_Next(&iterator, &key, &v))
    if (v == item(2)) {
      ASSERT_EQ(_vexaHash_SetCurrent(&iterator, exact.data(), 24, 0, v), 1);
    }
  EXPECT_EQ(available(pools.key), keysFree);

  _vexaHash_Destroy(table);
  EXPECT_EQ(available(pools.header), headersFree);
  EXPECT_EQ(available(pools.entry), entriesFree);
  EXPECT_EQ(available(pools.key), keysFree);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree);
  _vexaHash_DestroyPools(&pools);
  EXPECT_EQ(pools.header, nullptr);
  _vexaHash_DestroyPools(&pools);  // twice is harmless
}

TEST_F(PooledTest, HashPoolsAndTheirLimits) {
  vexaHashPools pools;
  EXPECT_EQ(_vexaHash_CreatePools(nullptr, 32), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaHash_CreatePools(&pools, 8), VEXA_INVALID_ARGUMENT) << "no room for a key";
  ASSERT_EQ(_vexaHash_CreatePools(&pools, 0), VEXA_SUCCESS);
  EXPECT_EQ(pools.key, nullptr) << "no key pool: copies come from the heap";
  vexaHash* table = _vexaHash_CreatePooled(4, pools.header, pools.entry, nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(_vexaHash_Set(table, "copied", 0, 0, 1, item(1)), 1);
  EXPECT_EQ(_vexaHash_Get(table, "copied", 0, 0), item(1));
  _vexaHash_Destroy(table);

  vexaPool* small = poolOf(32);  // too small for a 56-byte header or a 32-byte entry
  EXPECT_EQ(_vexaHash_CreatePooled(1, small, pools.entry, nullptr, nullptr), nullptr);
  EXPECT_EQ(_vexaHash_CreatePooled(1, pools.header, small, nullptr, nullptr), nullptr);
  EXPECT_EQ(_vexaHash_CreatePooled(1, pools.header, pools.entry, nullptr, poolOf(8)), nullptr);
  EXPECT_EQ(_vexaHash_CreatePooled(0, pools.header, pools.entry, nullptr, nullptr), nullptr);
  _vexaPool_Destroy(small);
  _vexaHash_DestroyPools(&pools);
}

TEST_F(PooledTest, VoidMapEntriesComeFromItsPool) {
  vexaPool* entries = _vexaVoidMap_CreatePool();
  ASSERT_NE(entries, nullptr);
  uint32_t entriesFree = available(entries);
  vexaVoidMap* map = _vexaVoidMap_CreatePooled(2, entries);
  ASSERT_NE(map, nullptr);
  for (uintptr_t i = 1; i <= 150; ++i) ASSERT_EQ(_vexaVoidMap_SetInt(map, item(i), int64_t(i)), 0);
  EXPECT_GE(entriesFree + 100, available(entries) + 150) << "a second block was made";
  _vexaVoidMap_Remove(map, item(1));
  EXPECT_EQ(_vexaVoidMap_Empty(map), 0);
  EXPECT_EQ(_vexaVoidMap_Count(map), 0u);
  ASSERT_EQ(_vexaVoidMap_SetInt(map, item(7), 7), 0);
  _vexaVoidMap_Destroy(map);
  uint32_t capacity = 0, free = 0;
  _vexaPool_GetStats(entries, &capacity, &free);
  EXPECT_EQ(free, capacity) << "every entry went back";
  EXPECT_EQ(_vexaVoidMap_CreatePooled(2, poolOf(24)), nullptr) << "24-byte entries need 32";
  _vexaPool_Destroy(entries);
}

TEST_F(PooledTest, I32MapPiecesAndSparesGoBackToThePools) {
  vexaI32MapPools pools;
  ASSERT_EQ(_vexaI32Map_CreatePools(&pools), VEXA_SUCCESS);
  EXPECT_EQ(_vexaI32Map_CreatePools(nullptr), VEXA_INVALID_ARGUMENT);
  const uint32_t headersFree = available(pools.header), entriesFree = available(pools.entry),
                 bucketsFree = available(pools.oneBucket);
  vexaI32Map* map = _vexaI32Map_CreatePooled(1, pools.header, pools.entry, pools.oneBucket);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree - 1);
  ASSERT_EQ(_vexaI32Map_Set(map, 1, 10), 0);
  ASSERT_EQ(_vexaI32Map_Set(map, 2, 20), 0);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree);
  for (uint32_t key = 3; key <= 40; ++key) ASSERT_EQ(_vexaI32Map_Set(map, key, 1), 0);
  EXPECT_EQ(available(pools.entry), entriesFree - 40);
  _vexaI32Map_Empty(map);
  for (uint32_t key = 65; key < 75; ++key)
    ASSERT_EQ(_vexaI32Map_Set(map, key, 1), 0);  // 64 buckets
  EXPECT_EQ(available(pools.entry), entriesFree - 40) << "stale entries were reused";
  map->generation = -1;
  _vexaI32Map_Empty(map);  // the wrap keeps every entry as a spare
  EXPECT_EQ(map->spare->count, 40);
  ASSERT_EQ(_vexaI32Map_Set(map, 5, 5), 0);
  EXPECT_EQ(available(pools.entry), entriesFree - 40);
  _vexaI32Map_Destroy(map);
  EXPECT_EQ(available(pools.header), headersFree);
  EXPECT_EQ(available(pools.entry), entriesFree);
  EXPECT_EQ(available(pools.oneBucket), bucketsFree);
  _vexaI32Map_DestroyPools(&pools);
}

}  // namespace
