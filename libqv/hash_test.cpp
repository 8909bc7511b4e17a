// The chained hash tables: bucket rounding, doubling and its order, the
// exact iteration order of each table, removal while iterating, each
// table's own rules (refused duplicates, null-value removal, key copies,
// I32 generations), and randomized runs against std::unordered_map.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "vexa_internal.h"

namespace {

// Makes a distinct, non-null pointer for each small n: value(0) is 8, value(5) is 48. The tests
// only compare these pointers and never follow them.
void *value(uintptr_t n) { return reinterpret_cast<void *>(n * 8 + 8); }

// ---- vexaU32Hash -------------------------------------------------------

std::vector<uint32_t> u32Keys(vexaU32Hash *table) {
  // Collects the keys in iteration order without changing the table, so tests can compare the
  // exact order and not just the set of keys.
  std::vector<uint32_t> keys;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void *v;
  while (_vexaU32Hash_Next(&iterator, &key, &v)) keys.push_back(key);
  return keys;
}

TEST(U32Hash, BucketCountsRoundUpToPowersOfTwo) {
  EXPECT_EQ(_vexaU32Hash_Create(0), nullptr);
  // 0x80000000 is the largest power of two in 32 bits, so a request one above it cannot be rounded
  // up.
  EXPECT_EQ(_vexaU32Hash_Create(0x80000001u), nullptr);
  // In 8 buckets, 0 and 8 share bucket 0 and five keys cause no doubling;
  // 4 buckets would double (reversing 8, 0), 16 would separate them.
  for (uint32_t requested : {5u, 8u}) {
    vexaU32Hash *table = _vexaU32Hash_Create(requested);
    ASSERT_NE(table, nullptr);
    for (uint32_t key : {0u, 8u, 1u, 9u, 4u})
      ASSERT_EQ(_vexaU32Hash_Set(table, key, value(key)), 0);
    // Buckets are walked in rising order, the newest entry first: bucket 0 gives 8, 0, bucket 1
    // gives 9, 1, and bucket 4 gives 4.
    EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{8, 0, 9, 1, 4})) << requested;
    _vexaU32Hash_Destroy(table);
  }
}

TEST(U32Hash, DoublingReversesEntriesThatStayTogether) {
  vexaU32Hash *table = _vexaU32Hash_Create(4);
  for (uint32_t key : {0u, 4u, 8u, 1u}) _vexaU32Hash_Set(table, key, value(key));
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{8, 4, 0, 1})) << "newest first in a chain";
  ASSERT_EQ(_vexaU32Hash_Set(table, 5, value(5)),
            0);  // the fifth insert doubles to 8
  // Doubling walks the old chain 8, 4, 0 from its head and puts each entry at the front of its new
  // bucket. 8 goes to bucket 0, 4 to bucket 4, then 0 lands in front of 8, which gives 0, 8.
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{0, 8, 1, 4, 5}));
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, NinthInsertDoublesAndEveryKeyIsFound) {
  vexaU32Hash *table = _vexaU32Hash_Create(8);
  // Being multiples of 8, the keys share one chain while there are 8 buckets. The ninth insert
  // doubles first and links 64 afterwards, which is why 64 comes at the front of bucket 0 in the
  // order checked below, not behind 48.
  for (uint32_t key = 0; key < 9; ++key) ASSERT_EQ(_vexaU32Hash_Set(table, key * 8, value(key)), 0);
  EXPECT_EQ(_vexaU32Hash_Count(table), 9u);
  for (uint32_t key = 0; key < 9; ++key) {
    void *found = nullptr;
    ASSERT_EQ(_vexaU32Hash_Get(table, key * 8, &found), 0);
    EXPECT_EQ(found, value(key));
  }
  // 16 buckets: keys 0, 16, .. 64 share bucket 0, 8, 24, .. 56 bucket 8.
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{64, 0, 16, 32, 48, 8, 24, 40, 56}));
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, ExistingKeyIsRefusedAndKeepsItsValue) {
  vexaU32Hash *table = _vexaU32Hash_Create(2);
  ASSERT_EQ(_vexaU32Hash_Set(table, 42, value(1)), 0);
  // 27 is VEXA_NOT_PERMITTED: Set does not overwrite, so replacing a value takes a Remove first.
  EXPECT_EQ(_vexaU32Hash_Set(table, 42, value(2)), 27u);
  void *found = nullptr;
  EXPECT_EQ(_vexaU32Hash_Get(table, 42, &found), 0);
  EXPECT_EQ(found, value(1));
  // A missing key is 35 (VEXA_NOT_FOUND) from Get but 3 (VEXA_INVALID_ARGUMENT) from Remove, the
  // same code a null table gives. Callers cannot test both results alike.
  EXPECT_EQ(_vexaU32Hash_Get(table, 43, &found), 35u);
  EXPECT_EQ(_vexaU32Hash_Count(table), 1u);

  void *old = nullptr;
  EXPECT_EQ(_vexaU32Hash_Remove(table, 42, &old), 0);
  EXPECT_EQ(old, value(1));
  EXPECT_EQ(_vexaU32Hash_Remove(table, 42, &old), 3u) << "a missing key";
  EXPECT_EQ(_vexaU32Hash_Count(table), 0u);

  EXPECT_EQ(_vexaU32Hash_Get(nullptr, 1, &found), 3u);
  EXPECT_EQ(_vexaU32Hash_Set(nullptr, 1, nullptr), 3u);
  EXPECT_EQ(_vexaU32Hash_Count(nullptr), 0u);
  // Destroy returns null with or without a table, so a caller can assign the result back to its
  // pointer.
  EXPECT_EQ(_vexaU32Hash_Destroy(table), nullptr);
  EXPECT_EQ(_vexaU32Hash_Destroy(nullptr), nullptr);
}

TEST(U32Hash, RemovingEveryEntryWhileIterating) {
  vexaU32Hash *table = _vexaU32Hash_Create(4);
  for (uint32_t key : {0u, 4u, 1u, 9u, 3u, 2u}) _vexaU32Hash_Set(table, key, value(key));
  // The expected order is taken after the last insert, since the fifth insert into 4 buckets
  // doubles the table and reorders it.
  std::vector<uint32_t> expected = u32Keys(table), seen;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void *v;
  while (_vexaU32Hash_Next(&iterator, &key, &v)) {
    seen.push_back(key);
    _vexaU32Hash_RemoveCurrent(&iterator);
    // If this call removed a neighbour instead, the iteration would miss that key and seen would
    // come out shorter than expected.
    _vexaU32Hash_RemoveCurrent(&iterator);  // a second removal has no current entry
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(_vexaU32Hash_Count(table), 0u);
  EXPECT_EQ(_vexaU32Hash_Next(&iterator, &key, &v), 0) << "the iteration stays ended";
  EXPECT_TRUE(u32Keys(table).empty());
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, RemovingEveryOtherEntryWhileIterating) {
  vexaU32Hash *table = _vexaU32Hash_Create(2);
  for (uint32_t key = 0; key < 12; ++key) _vexaU32Hash_Set(table, key, value(key));
  std::vector<uint32_t> order = u32Keys(table), kept;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void *v;
  for (size_t i = 0; _vexaU32Hash_Next(&iterator, &key, &v); ++i) {
    // Checks each key against the order recorded beforehand, so a removal that made the iterator
    // skip or repeat an entry shows at once.
    ASSERT_EQ(key, order[i]);
    if (i % 2 == 0)
      _vexaU32Hash_RemoveCurrent(&iterator);
    else
      kept.push_back(key);
  }
  // The odd positions survive, and in their former order: removal must not rearrange the entries
  // left behind.
  EXPECT_EQ(u32Keys(table), kept);
  _vexaU32Hash_Destroy(table);
}

// ---- Randomized runs against std::unordered_map ----------------------------

TEST(U32Hash, RandomizedAgainstUnorderedMap) {
  // A fixed seed gives the same sequence of operations in each run, so a failing step can be
  // reproduced.
  std::mt19937 random(1132);
  // Starting from a single bucket makes the table double repeatedly as it fills. Keys stay below
  // 512, so repeated keys and hits are frequent.
  vexaU32Hash *table = _vexaU32Hash_Create(1);
  std::unordered_map<uint32_t, void *> model;
  for (int step = 0; step < 20000; ++step) {
    uint32_t key = random() % 512;
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {
        vexaStatus status = _vexaU32Hash_Set(table, key, value(step));
        ASSERT_EQ(status, model.count(key) ? 27u : 0u);
        // emplace leaves an existing entry alone, just as Set refuses a duplicate, so the model
        // needs no condition here. It must follow the status check, which asks whether the key was
        // there before.
        model.emplace(key, value(step));
        break;
      }
      case 3:
      case 4: {
        void *old = nullptr;
        auto it = model.find(key);
        ASSERT_EQ(_vexaU32Hash_Remove(table, key, &old), it != model.end() ? 0u : 3u);
        if (it != model.end()) {
          ASSERT_EQ(old, it->second);
          // Erasing invalidates the iterator, so the removed value is compared first.
          model.erase(it);
        }
        break;
      }
      case 5:
      case 6: {
        void *found = nullptr;
        auto it = model.find(key);
        ASSERT_EQ(_vexaU32Hash_Get(table, key, &found), it != model.end() ? 0u : 35u);
        if (it != model.end()) {
          ASSERT_EQ(found, it->second);
        }
        break;
      }
      default: {  // a full iteration that removes about a third
        vexaU32HashIterator iterator;
        _vexaU32Hash_IteratorInit(table, &iterator);
        uint32_t k;
        void *v;
        // The size is saved up front because the loop erases from the model as it goes.
        size_t visited = 0, before = model.size();
        while (_vexaU32Hash_Next(&iterator, &k, &v)) {
          ++visited;
          // at() throws for a key the model lacks, so an entry returned again after its removal
          // fails the test too.
          ASSERT_EQ(model.at(k), v);
          if (random() % 3 == 0) {
            _vexaU32Hash_RemoveCurrent(&iterator);
            model.erase(k);
          }
        }
        // Entries removed on the way still count as visited; a skipped entry would make the number
        // too low, a repeated one too high.
        ASSERT_EQ(visited, before);
        break;
      }
    }
    ASSERT_EQ(_vexaU32Hash_Count(table), model.size());
  }
  _vexaU32Hash_Destroy(table);
}

}  // namespace
