// The chained hash tables: bucket rounding, doubling and its order, the
// exact iteration order of each table, removal while iterating, each
// table's own rules (refused duplicates, null-value removal, key copies,
// I32 generations), and randomized runs against std::unordered_map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "i32map.h"
#include "vexa_internal.h"

namespace {

// Checks the tables with keys whose buckets can be worked out by hand. The tables are mostly
// observed from outside: helpers such as u32Keys and hashKeys run a whole iteration and return the
// keys in order, and that order reveals bucket count, chain order and doubling. The I32 tests also
// read and set fields of the map itself. stringKeys and voidKeys restart the iteration kept by the
// table, so they must not be called in the middle of one. Values are made-up non-null pointers
// that are compared and never dereferenced; n = 0 gives 8.
void* value(uintptr_t n) { return reinterpret_cast<void*>(n * 8 + 8); }

// ---- vexaU32Hash -------------------------------------------------------

std::vector<uint32_t> u32Keys(vexaU32Hash* table) {
  // Buckets come in index order and each chain from its head, so the result shows both how many
  // buckets there are and how the chains are linked.
  std::vector<uint32_t> keys;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void* v;
  while (_vexaU32Hash_Next(&iterator, &key, &v)) keys.push_back(key);
  return keys;
}

TEST(U32Hash, BucketCountsRoundUpToPowersOfTwo) {
  EXPECT_EQ(_vexaU32Hash_Create(0), nullptr);
  // The largest power of two in 32 bits is 0x80000000, so this request has nothing to round up to.
  EXPECT_EQ(_vexaU32Hash_Create(0x80000001u), nullptr);
  // In 8 buckets, 0 and 8 share bucket 0 and five keys cause no doubling;
  // 4 buckets would double (reversing 8, 0), 16 would separate them.
  for (uint32_t requested : {5u, 8u}) {
    vexaU32Hash* table = _vexaU32Hash_Create(requested);
    ASSERT_NE(table, nullptr);
    for (uint32_t key : {0u, 8u, 1u, 9u, 4u})
      ASSERT_EQ(_vexaU32Hash_Set(table, key, value(key)), 0);
    // 0 and 8 share bucket 0, 1 and 9 bucket 1, and 4 is alone. A new entry goes to the head of
    // its chain, hence 8 before 0 and 9 before 1.
    EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{8, 0, 9, 1, 4})) << requested;
    _vexaU32Hash_Destroy(table);
  }
}

TEST(U32Hash, DoublingReversesEntriesThatStayTogether) {
  vexaU32Hash* table = _vexaU32Hash_Create(4);
  for (uint32_t key : {0u, 4u, 8u, 1u}) _vexaU32Hash_Set(table, key, value(key));
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{8, 4, 0, 1})) << "newest first in a chain";
  ASSERT_EQ(_vexaU32Hash_Set(table, 5, value(5)),
            0);  // the fifth insert doubles to 8
  // The old chain 8, 4, 0 is walked from its head and each entry is pushed onto its new chain: 8
  // goes to bucket 0, 4 to bucket 4, then 0 in front of 8. Key 5 is linked after that, in bucket
  // 5.
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{0, 8, 1, 4, 5}));
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, NinthInsertDoublesAndEveryKeyIsFound) {
  vexaU32Hash* table = _vexaU32Hash_Create(8);
  // Multiples of 8 all fall into bucket 0 of 8, giving one chain 56, 48, .. 0. The ninth key, 64,
  // doubles the table first and then joins the head of bucket 0, ahead of the reversed 0, 16, 32,
  // 48.
  for (uint32_t key = 0; key < 9; ++key) ASSERT_EQ(_vexaU32Hash_Set(table, key * 8, value(key)), 0);
  EXPECT_EQ(_vexaU32Hash_Count(table), 9u);
  for (uint32_t key = 0; key < 9; ++key) {
    void* found = nullptr;
    ASSERT_EQ(_vexaU32Hash_Get(table, key * 8, &found), 0);
    EXPECT_EQ(found, value(key));
  }
  // 16 buckets: keys 0, 16, .. 64 share bucket 0, 8, 24, .. 56 bucket 8.
  EXPECT_EQ(u32Keys(table), (std::vector<uint32_t>{64, 0, 16, 32, 48, 8, 24, 40, 56}));
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, ExistingKeyIsRefusedAndKeepsItsValue) {
  vexaU32Hash* table = _vexaU32Hash_Create(2);
  ASSERT_EQ(_vexaU32Hash_Set(table, 42, value(1)), 0);
  // 27 reports a key already present. The lookup below shows that the refused value was not
  // stored.
  EXPECT_EQ(_vexaU32Hash_Set(table, 42, value(2)), 27u);
  void* found = nullptr;
  EXPECT_EQ(_vexaU32Hash_Get(table, 42, &found), 0);
  EXPECT_EQ(found, value(1));
  // A missing key gives 35 from Get but 3 from Remove, and 3 is also the answer for a null table.
  EXPECT_EQ(_vexaU32Hash_Get(table, 43, &found), 35u);
  EXPECT_EQ(_vexaU32Hash_Count(table), 1u);

  void* old = nullptr;
  EXPECT_EQ(_vexaU32Hash_Remove(table, 42, &old), 0);
  // Remove hands the value back, so a caller that owns what it points to can release it.
  EXPECT_EQ(old, value(1));
  EXPECT_EQ(_vexaU32Hash_Remove(table, 42, &old), 3u) << "a missing key";
  EXPECT_EQ(_vexaU32Hash_Count(table), 0u);

  EXPECT_EQ(_vexaU32Hash_Get(nullptr, 1, &found), 3u);
  EXPECT_EQ(_vexaU32Hash_Set(nullptr, 1, nullptr), 3u);
  EXPECT_EQ(_vexaU32Hash_Count(nullptr), 0u);
  // Destroy returns null, so a caller can destroy a table and clear its variable in one
  // assignment.
  EXPECT_EQ(_vexaU32Hash_Destroy(table), nullptr);
  EXPECT_EQ(_vexaU32Hash_Destroy(nullptr), nullptr);
}

TEST(U32Hash, RemovingEveryEntryWhileIterating) {
  vexaU32Hash* table = _vexaU32Hash_Create(4);
  for (uint32_t key : {0u, 4u, 1u, 9u, 3u, 2u}) _vexaU32Hash_Set(table, key, value(key));
  // Recorded before anything is removed. The fifth key doubles the table to 8 buckets, so the
  // order is 0, 1, 9, 2, 3, 4, with 1 and 9 sharing a chain.
  std::vector<uint32_t> expected = u32Keys(table), seen;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void* v;
  while (_vexaU32Hash_Next(&iterator, &key, &v)) {
    seen.push_back(key);
    // The iterator must still find the follower of the entry it has just lost, both within a chain
    // and in the next bucket.
    _vexaU32Hash_RemoveCurrent(&iterator);
    _vexaU32Hash_RemoveCurrent(&iterator);  // a second removal has no current entry
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(_vexaU32Hash_Count(table), 0u);
  EXPECT_EQ(_vexaU32Hash_Next(&iterator, &key, &v), 0) << "the iteration stays ended";
  EXPECT_TRUE(u32Keys(table).empty());
  _vexaU32Hash_Destroy(table);
}

TEST(U32Hash, RemovingEveryOtherEntryWhileIterating) {
  vexaU32Hash* table = _vexaU32Hash_Create(2);
  // By the ninth key the table has 16 buckets, so the twelve keys have one each and come in the
  // order 0 to 11.
  for (uint32_t key = 0; key < 12; ++key) _vexaU32Hash_Set(table, key, value(key));
  std::vector<uint32_t> order = u32Keys(table), kept;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table, &iterator);
  uint32_t key;
  void* v;
  for (size_t i = 0; _vexaU32Hash_Next(&iterator, &key, &v); ++i) {
    // Compared with the order recorded before the removals, so a skipped or repeated entry fails
    // at once.
    ASSERT_EQ(key, order[i]);
    if (i % 2 == 0)
      _vexaU32Hash_RemoveCurrent(&iterator);
    else
      kept.push_back(key);
  }
  // Positions 0, 2, .. 10 were removed, which leaves the keys 1, 3, .. 11.
  EXPECT_EQ(u32Keys(table), kept);
  _vexaU32Hash_Destroy(table);
}

// ---- vexaU64Hash -------------------------------------------------------

std::vector<uint64_t> u64Keys(vexaU64Hash* table) {
  // Keys are collected as full 64-bit numbers, so two that share their low half stay distinct in
  // the result.
  std::vector<uint64_t> keys;
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(table, &iterator);
  uint64_t key;
  while (_vexaU64Hash_Next(&iterator, &key, nullptr)) keys.push_back(key);
  return keys;
}

TEST(U64Hash, LowBitsChooseTheBucketAndSetReplaces) {
  // Sets bit 32 alone, so a key combined with it keeps its bucket but is a different key.
  constexpr uint64_t kHigh = uint64_t{1} << 32;
  vexaU64Hash* table = _vexaU64Hash_Create(3);  // 4 buckets
  for (uint64_t key : {1u, 2u}) ASSERT_EQ(_vexaU64Hash_Set(table, key, value(key)), 0);
  ASSERT_EQ(_vexaU64Hash_Set(table, kHigh | 1, value(3)), 0);
  // Both keys end in binary 01 and so share bucket 1 of 4, the newer one at the head.
  EXPECT_EQ(u64Keys(table), (std::vector<uint64_t>{kHigh | 1, 1, 2})) << "same bucket as key 1";

  // Unlike vexaU32Hash, this table accepts an existing key. The count of 3 below shows that no
  // second entry was made.
  ASSERT_EQ(_vexaU64Hash_Set(table, 1, value(9)), 0);
  void* found = nullptr;
  EXPECT_EQ(_vexaU64Hash_Get(table, 1, &found), 0);
  EXPECT_EQ(found, value(9)) << "an existing key takes the new value";
  EXPECT_EQ(_vexaU64Hash_Get(table, kHigh | 1, &found), 0);
  EXPECT_EQ(found, value(3));
  // Key 2 is in the same bucket with the same low half, so this lookup fails only because the
  // whole 64 bits are compared.
  EXPECT_EQ(_vexaU64Hash_Get(table, kHigh | 2, &found), 35u);
  EXPECT_EQ(_vexaU64Hash_Count(table), 3u);

  _vexaU64Hash_Remove(table, kHigh | 2);  // missing: nothing happens
  _vexaU64Hash_Remove(table, 1);
  // The missing key changed nothing, and removing key 1 left its chain neighbour in place.
  EXPECT_EQ(u64Keys(table), (std::vector<uint64_t>{kHigh | 1, 2}));
  _vexaU64Hash_Empty(table);
  EXPECT_EQ(_vexaU64Hash_Count(table), 0u);
  EXPECT_TRUE(u64Keys(table).empty());
  ASSERT_EQ(_vexaU64Hash_Set(table, 5, value(5)), 0) << "usable after emptying";
  EXPECT_EQ(_vexaU64Hash_Set(nullptr, 5, nullptr), 3u);
  EXPECT_EQ(_vexaU64Hash_Get(nullptr, 5, &found), 3u);
  _vexaU64Hash_Empty(nullptr);
  _vexaU64Hash_Destroy(table);
  EXPECT_EQ(_vexaU64Hash_Create(0), nullptr);
}

// ---- vexaStringHash -----------------------------------------------------

std::vector<std::string> stringKeys(vexaStringHash* table) {
  // Texts are copied into the result, so it stays valid after the table drops its own key copies.
  std::vector<std::string> keys;
  // Restarts the table's one iteration; a caller in the middle of its own would lose its place.
  _vexaStringHash_ResetIterator(table);
  const char* key;
  while (_vexaStringHash_Next(table, &key, nullptr)) keys.push_back(key);
  return keys;
}

using Strings = std::vector<std::string>;

// Single letters hash to their code ("a" = 97), so their buckets are known.
TEST(StringHash, IteratesTheLatestNonEmptyBucketFirst) {
  vexaStringHash* table = _vexaStringHash_Create(4);
  // The codes 97, 101, 99 and 98 give the buckets 1, 1, 3 and 2. A bucket joins the front of the
  // list with its first entry, so "e" does not move bucket 1 forward.
  for (const char* key : {"a", "e", "c", "b"})
    ASSERT_EQ(_vexaStringHash_Set(table, key, value(1)), 0);
  // buckets 1 (a, then e), 3 (c), 2 (b): the list is 2, 3, 1
  EXPECT_EQ(stringKeys(table), (Strings{"b", "c", "e", "a"}));
  ASSERT_EQ(_vexaStringHash_Remove(table, "b"), 0);
  EXPECT_EQ(stringKeys(table), (Strings{"c", "e", "a"})) << "an emptied bucket leaves the list";
  ASSERT_EQ(_vexaStringHash_Set(table, "b", value(2)), 0);
  EXPECT_EQ(stringKeys(table), (Strings{"b", "c", "e", "a"})) << "and joins its front again";

  // The fifth key doubles to 8 buckets, walking the old list 2, 3, 1:
  // b -> 2, c -> 3, e -> 5, a -> 1, each joining the front; then d -> 4.
  ASSERT_EQ(_vexaStringHash_Set(table, "d", value(3)), 0);
  // From the front the list is now 4, 1, 5, 3, 2. The chain "e", "a" was split between buckets 5
  // and 1.
  EXPECT_EQ(stringKeys(table), (Strings{"d", "a", "e", "c", "b"}));
  _vexaStringHash_Destroy(table);
}

TEST(StringHash, DoublingReversesEntriesThatStayTogether) {
  vexaStringHash* table = _vexaStringHash_Create(2);
  _vexaStringHash_Set(table, "a", value(1));  // 97 and 113 agree in their low 4 bits
  _vexaStringHash_Set(table, "q", value(2));
  // Both codes are odd, so both keys are in bucket 1 of 2, the newer one first.
  EXPECT_EQ(stringKeys(table), (Strings{"q", "a"}));
  _vexaStringHash_Set(table, "b", value(3));
  // The third key doubles to 4 buckets. Walking "q", "a" and pushing each at the head turns the
  // chain round, and "b" then puts bucket 2 at the front of the list.
  EXPECT_EQ(stringKeys(table), (Strings{"b", "a", "q"}));
  _vexaStringHash_Destroy(table);
}

TEST(StringHash, KeysAreCopiedAndValuesReplaced) {
  // With one bucket, unequal keys meet in the same chain and have to be told apart by their text.
  vexaStringHash* table = _vexaStringHash_Create(1);
  char key[] = "subject.one";
  ASSERT_EQ(_vexaStringHash_Set(table, key, value(1)), 0);
  key[0] = 'S';  // the table holds its own copy
  void* found = nullptr;
  EXPECT_EQ(_vexaStringHash_Get(table, "subject.one", &found), 0);
  EXPECT_EQ(found, value(1));
  // The array now reads "Subject.one", which was never stored.
  EXPECT_EQ(_vexaStringHash_Get(table, key, &found), 35u);
  ASSERT_EQ(_vexaStringHash_Set(table, "subject.one", value(2)), 0);
  // Still one entry: setting the same text again replaced the value.
  EXPECT_EQ(_vexaStringHash_Count(table), 1u);
  EXPECT_EQ(_vexaStringHash_Get(table, "subject.one", &found), 0);
  EXPECT_EQ(found, value(2));
  ASSERT_EQ(_vexaStringHash_Set(table, "", value(3)), 0) << "the empty text is a key too";
  EXPECT_EQ(_vexaStringHash_Get(table, "", &found), 0);
  EXPECT_EQ(found, value(3));

  // vexaU32Hash gives 3 in this case, so code that moves between the two tables cannot keep the
  // same check.
  EXPECT_EQ(_vexaStringHash_Remove(table, "missing"), 0) << "a missing key is no failure";
  EXPECT_EQ(_vexaStringHash_Remove(table, "subject.one"), 0);
  EXPECT_EQ(_vexaStringHash_Get(table, "subject.one", &found), 35u);
  // What remains is the entry with the empty text.
  EXPECT_EQ(_vexaStringHash_Count(table), 1u);

  // A null table and a null key both give 3, which keeps misuse apart from 35, the answer for a
  // key not found.
  EXPECT_EQ(_vexaStringHash_Remove(nullptr, "x"), 3u);
  EXPECT_EQ(_vexaStringHash_Remove(table, nullptr), 3u);
  EXPECT_EQ(_vexaStringHash_Get(table, nullptr, &found), 3u);
  EXPECT_EQ(_vexaStringHash_Set(nullptr, "x", nullptr), 3u);
  EXPECT_EQ(_vexaStringHash_Empty(nullptr), 3u);
  _vexaStringHash_Destroy(table);
}

TEST(StringHash, EmptyFreesEverythingAndTheTableStaysUsable) {
  vexaStringHash* table = _vexaStringHash_Create(1024);
  // A hundred keys fit in 1024 buckets without growth, so emptying has to clear buckets spread
  // over a large array.
  for (int i = 0; i < 100; ++i) _vexaStringHash_Set(table, std::to_string(i).c_str(), value(i));
  EXPECT_EQ(_vexaStringHash_Empty(table), 0);
  EXPECT_EQ(_vexaStringHash_Count(table), 0u);
  EXPECT_TRUE(stringKeys(table).empty());
  _vexaStringHash_Set(table, "x", value(1));
  // Exactly one key must come back. A bucket left in the list by the emptying would bring others
  // or break the walk.
  EXPECT_EQ(stringKeys(table), (Strings{"x"}));
  _vexaStringHash_Destroy(table);
}

TEST(StringHash, RemovingEveryEntryWhileIterating) {
  vexaStringHash* table = _vexaStringHash_Create(4);
  for (const char* key : {"a", "e", "i", "c", "b", "f"}) _vexaStringHash_Set(table, key, value(1));
  // The order is "f", "b", "e", "a", "i", "c". Only "a" and "i" share a bucket, so every removal
  // except that of "a" empties the bucket the iteration stands on.
  Strings expected = stringKeys(table), seen;
  _vexaStringHash_ResetIterator(table);
  const char* key;
  while (_vexaStringHash_Next(table, &key, nullptr)) {
    // The text is copied before the removal, because the key belongs to the entry about to go.
    seen.push_back(key);
    _vexaStringHash_RemoveCurrent(table);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(_vexaStringHash_Count(table), 0u);
  EXPECT_EQ(_vexaStringHash_Next(table, &key, nullptr), 0);
  _vexaStringHash_Destroy(table);
}

// Removal by key keeps the table's own iteration valid too: removing the
// entry before the current one, the current one itself (emptying its bucket
// while the iteration stands on it), and the last entry of the list.
TEST(StringHash, RemovalByKeyDuringTheIteration) {
  vexaStringHash* table = _vexaStringHash_Create(4);
  for (const char* key : {"a", "e", "i", "c", "b"}) _vexaStringHash_Set(table, key, value(1));
  // The fifth key doubled the table: buckets 2 (b), 5 (e), 1 (a, i), 3 (c).
  ASSERT_EQ(stringKeys(table), (Strings{"b", "e", "a", "i", "c"}));
  _vexaStringHash_ResetIterator(table);
  const char* key;
  Strings seen;
  while (_vexaStringHash_Next(table, &key, nullptr)) {
    // A copy, since the removals below may end the life of the key that Next gave.
    std::string current = key;
    seen.push_back(current);
    if (current == "i") {
      // The iteration stands on "i" with "a" just before it in the chain. Removing "a" changes the
      // link that leads to "i"; removing "i" then empties bucket 1, and Next must still reach "c"
      // in bucket 3.
      _vexaStringHash_Remove(table, "a");
      _vexaStringHash_Remove(table, "i");
    }
    // "c" is the last entry of the last bucket in the list, so after this removal Next has to
    // report the end.
    if (current == "c") _vexaStringHash_Remove(table, "c");
  }
  EXPECT_EQ(seen, (Strings{"b", "e", "a", "i", "c"}));
  // Just the three keys named in the loop are gone; the ones visited earlier are untouched.
  EXPECT_EQ(stringKeys(table), (Strings{"b", "e"}));
  EXPECT_EQ(_vexaStringHash_Count(table), 2u);
  _vexaStringHash_Destroy(table);
}

// ---- vexaVoidMap ----------------------------------------------------------

const void* pointer(uintptr_t n) { return reinterpret_cast<const void*>(n); }

// Uses the iteration kept in the map and restarts it, so it cannot be called while another is
// under way. The latest bucket to become non-empty comes first, as in vexaStringHash.
std::vector<uintptr_t> voidKeys(vexaVoidMap* map) {
  std::vector<uintptr_t> keys;
  _vexaVoidMap_IteratorInit(map);
  const void* key;
  while (_vexaVoidMap_Next(map, &key, nullptr)) keys.push_back(reinterpret_cast<uintptr_t>(key));
  return keys;
}

TEST(VoidMap, PointersRotatedRightByFourChooseTheBucket) {
  vexaVoidMap* map = _vexaVoidMap_Create(4);
  // 0x10 -> 1, 0x50 -> 5 & 3 = 1, 0x30 -> 3, 0x20 -> 2, and 0x3 -> 0x30000000 -> 0
  for (uintptr_t key : {0x10u, 0x50u, 0x30u, 0x20u})
    ASSERT_EQ(_vexaVoidMap_Set(map, pointer(key), value(key)), 0);
  // Buckets 1, 3 and 2 filled in that order, so the list reads 2, 3, 1. Within bucket 1 the newer
  // 0x50 precedes 0x10.
  EXPECT_EQ(voidKeys(map), (std::vector<uintptr_t>{0x20, 0x30, 0x50, 0x10}));
  // Takes the map back to three entries, so that the key set below fits in 4 buckets without
  // doubling. It also empties bucket 2, which leaves the list.
  _vexaVoidMap_Remove(map, pointer(0x20));
  // No entry has this key, and the count of 4 below confirms that nothing else was removed.
  _vexaVoidMap_Remove(map, pointer(0x99));
  ASSERT_EQ(_vexaVoidMap_Set(map, pointer(0x3), value(3)), 0);
  EXPECT_EQ(voidKeys(map), (std::vector<uintptr_t>{0x3, 0x30, 0x50, 0x10}));
  EXPECT_EQ(_vexaVoidMap_Count(map), 4u);
  _vexaVoidMap_Destroy(map);
}

TEST(VoidMap, IntegerValuesAndReplacementInPlace) {
  vexaVoidMap* map = _vexaVoidMap_Create(2);
  ASSERT_EQ(_vexaVoidMap_SetInt(map, pointer(0x100), -5), 0);
  // One below the maximum, because the loop further down adds 1 to each value and must not
  // overflow.
  ASSERT_EQ(_vexaVoidMap_SetInt(map, pointer(0x200), INT64_MAX - 1), 0);
  ASSERT_EQ(_vexaVoidMap_Set(map, pointer(0x300), value(7)), 0);
  int64_t n = 0;
  EXPECT_EQ(_vexaVoidMap_GetInt(map, pointer(0x100), &n), 0);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(_vexaVoidMap_GetInt(map, pointer(0x200), &n), 0);
  EXPECT_EQ(n, INT64_MAX - 1);
  EXPECT_EQ(_vexaVoidMap_GetInt(map, pointer(0x400), &n), 35u);
  ASSERT_EQ(_vexaVoidMap_SetInt(map, pointer(0x100), 6), 0) << "replaces";
  // Three keys were set and one of them twice, so replacing adds no entry.
  EXPECT_EQ(_vexaVoidMap_Count(map), 3u);

  _vexaVoidMap_IteratorInit(map);
  const void* key;
  while (_vexaVoidMap_NextInt(map, &key, &n)) _vexaVoidMap_SetCurrentInt(map, n + 1);
  EXPECT_EQ(_vexaVoidMap_GetInt(map, pointer(0x100), &n), 0);
  // The replacement 6 plus the 1 added through SetCurrentInt. Changing the current value leaves
  // the iteration where it is.
  EXPECT_EQ(n, 7);
  _vexaVoidMap_IteratorInit(map);
  void* v = nullptr;
  ASSERT_EQ(_vexaVoidMap_Next(map, &key, &v), 1);
  // Writes to the entry that Next has just given; the lookup by key below shows that the right
  // entry received it.
  _vexaVoidMap_SetCurrent(map, value(42));
  EXPECT_EQ(_vexaVoidMap_Get(map, key, &v), 0);
  EXPECT_EQ(v, value(42));

  EXPECT_EQ(_vexaVoidMap_Empty(map), 0);
  // The two checks differ: the count could be reset while entries still hang in the buckets, which
  // the iteration would show.
  EXPECT_EQ(_vexaVoidMap_Count(map), 0u);
  EXPECT_TRUE(voidKeys(map).empty());
  EXPECT_EQ(_vexaVoidMap_Empty(nullptr), 3u);
  EXPECT_EQ(_vexaVoidMap_Get(nullptr, key, &v), 3u);
  EXPECT_EQ(_vexaVoidMap_Set(nullptr, key, v), 3u);
  _vexaVoidMap_Destroy(map);
  EXPECT_EQ(_vexaVoidMap_Create(0), nullptr);
}

TEST(VoidMap, RemovingEveryEntryWhileIterating) {
  vexaVoidMap* map = _vexaVoidMap_Create(2);
  // Rotating key * 16 right by four gives key again, so consecutive keys go to consecutive
  // buckets. Twenty of them make the map grow several times from 2 buckets.
  for (uintptr_t key = 1; key <= 20; ++key) _vexaVoidMap_Set(map, pointer(key * 16), value(key));
  std::vector<uintptr_t> expected = voidKeys(map), seen;
  _vexaVoidMap_IteratorInit(map);
  const void* key;
  void* v;
  while (_vexaVoidMap_Next(map, &key, &v)) {
    seen.push_back(reinterpret_cast<uintptr_t>(key));
    // After this the map has no current entry until the next Next, which must continue with the
    // entry that followed.
    _vexaVoidMap_RemoveCurrent(map);
    _vexaVoidMap_SetCurrent(map, value(0));  // no current entry after a removal
  }
  // Every key came up once and in the recorded order, although the map shrank under the iteration.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(_vexaVoidMap_Count(map), 0u);
  _vexaVoidMap_Destroy(map);
}

// ---- vexaI32Map ---------------------------------------------------------

std::vector<uint32_t> i32Keys(vexaI32Map* map) {
  // Entries that Empty made stale are passed over, so the result holds current keys even where the
  // chains still contain old ones.
  std::vector<uint32_t> keys;
  vexaI32MapIterator iterator;
  _vexaI32Map_IteratorInit(map, &iterator);
  uint32_t key;
  while (_vexaI32Map_Next(&iterator, &key, nullptr)) keys.push_back(key);
  return keys;
}

TEST(I32Map, EmptyMakesEveryEntryStaleAndSetReusesThem) {
  vexaI32Map* map = _vexaI32Map_Create(4);
  ASSERT_EQ(_vexaI32Map_Set(map, 0, -1), 0);
  ASSERT_EQ(_vexaI32Map_Set(map, 4, -2), 0);
  ASSERT_EQ(_vexaI32Map_Set(map, 1, -3), 0);
  // 0 and 4 share bucket 0 with the newer one first. The reuse below depends on this chain order.
  EXPECT_EQ(i32Keys(map), (std::vector<uint32_t>{4, 0, 1}));
  EXPECT_EQ(_vexaI32Map_Empty(map), 0);
  EXPECT_EQ(_vexaI32Map_Count(map), 0u);
  int32_t n = 0;
  // The entry is still in its chain but belongs to an earlier generation, so it counts as missing.
  EXPECT_EQ(_vexaI32Map_Get(map, 4, &n), 35u);
  EXPECT_TRUE(i32Keys(map).empty());

  // Bucket 0 holds the stale entries of 4 and 0 in that order: 8 takes the
  // first, 4 the second, so the chain reads 8, 4 (new entries would give 4, 8).
  ASSERT_EQ(_vexaI32Map_Set(map, 8, 80), 0);
  // The entry taken is the one that used to hold 0; the one that held 4 now belongs to 8. A stale
  // entry's old key plays no part in the choice.
  ASSERT_EQ(_vexaI32Map_Set(map, 4, 40), 0);
  EXPECT_EQ(i32Keys(map), (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(_vexaI32Map_Get(map, 4, &n), 0);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(_vexaI32Map_Get(map, 1, &n), 35u) << "stale behind the chain's end";
  ASSERT_EQ(_vexaI32Map_Set(map, 4, 41), 0) << "a current key takes the new value";
  // Two current entries: storing 41 over 40 added none, and the stale entry of 1 is not counted.
  EXPECT_EQ(_vexaI32Map_Count(map), 2u);
  _vexaI32Map_Remove(map, 1);  // stale: nothing happens
  _vexaI32Map_Remove(map, 8);
  EXPECT_EQ(_vexaI32Map_Count(map), 1u);
  // Removing 8 from the head of the chain leaves the current entry behind it reachable.
  EXPECT_EQ(i32Keys(map), (std::vector<uint32_t>{4}));
  EXPECT_EQ(_vexaI32Map_Empty(nullptr), 3u);
  EXPECT_EQ(_vexaI32Map_Get(nullptr, 4, &n), 3u);
  EXPECT_EQ(_vexaI32Map_Set(nullptr, 4, 1), 3u);
  _vexaI32Map_Destroy(map);
}

TEST(I32Map, GrowthKeepsOnlyCurrentEntries) {
  vexaI32Map* map = _vexaI32Map_Create(4);
  for (uint32_t key = 0; key < 4; ++key) _vexaI32Map_Set(map, key, 1);
  // The keys 0 to 3 leave one stale entry in each of the four buckets.
  _vexaI32Map_Empty(map);
  for (uint32_t key = 100; key < 120; ++key) ASSERT_EQ(_vexaI32Map_Set(map, key, int32_t(key)), 0);
  // 20 and not 24, because stale entries do not count.
  EXPECT_EQ(_vexaI32Map_Count(map), 20u);
  std::vector<uint32_t> keys = i32Keys(map);
  EXPECT_EQ(keys.size(), 20u);
  for (uint32_t key = 100; key < 120; ++key) {
    int32_t n = 0;
    ASSERT_EQ(_vexaI32Map_Get(map, key, &n), 0);
    EXPECT_EQ(n, int32_t(key));
  }
  // The old keys must not return after the growth. With a null value pointer, Get just tells
  // whether the key is there.
  for (uint32_t key = 0; key < 4; ++key) EXPECT_EQ(_vexaI32Map_Get(map, key, nullptr), 35u);
  _vexaI32Map_Destroy(map);
}

TEST(I32Map, GenerationWrapMovesEveryEntryToTheSpares) {
  vexaI32Map* map = _vexaI32Map_Create(8);
  // Six keys in 8 buckets, with two more to come, stay within the size, so no growth disturbs the
  // entries.
  for (uint32_t key = 0; key < 6; ++key) _vexaI32Map_Set(map, key, 7);
  map->generation = -1;        // as after 2^32 - 1 empties; the entries are of generation 0
  _vexaI32Map_Set(map, 6, 7);  // new entries of generation -1
  _vexaI32Map_Set(map, 7, 7);
  // The generation steps from -1 to 0, the very generation of the first six entries. Left in their
  // chains they would count as current again, so all are taken out.
  ASSERT_EQ(_vexaI32Map_Empty(map), 0);
  EXPECT_EQ(map->generation, 0);
  // Asserted, because the lines below read through this pointer.
  ASSERT_NE(map->spare, nullptr);
  EXPECT_EQ(map->spare->count, 8) << "every entry, of whatever generation";
  // Nothing may stay linked: an entry in both a chain and the spares could be handed out while it
  // is still reachable.
  for (uint32_t i = 0; i < map->bucketCount; ++i) EXPECT_EQ(map->buckets[i], nullptr);
  EXPECT_EQ(_vexaI32Map_Get(map, 3, nullptr), 35u) << "generation 0 entries do not come back";
  EXPECT_TRUE(i32Keys(map).empty());
  ASSERT_EQ(_vexaI32Map_Set(map, 3, 33), 0);
  EXPECT_EQ(map->spare->count, 7) << "a new entry comes from the spares";
  EXPECT_EQ(i32Keys(map), (std::vector<uint32_t>{3}));
  _vexaI32Map_Destroy(map);
}

TEST(I32Map, RemovingEveryEntryWhileIterating) {
  vexaI32Map* map = _vexaI32Map_Create(4);
  // All four keys fall into bucket 0, so after the emptying it holds a chain of four stale
  // entries.
  for (uint32_t key = 0; key < 4; ++key) _vexaI32Map_Set(map, key * 4, 1);
  _vexaI32Map_Empty(map);
  for (uint32_t key : {1u, 5u, 2u, 0u, 16u}) _vexaI32Map_Set(map, key, 2);
  std::vector<uint32_t> expected = i32Keys(map), seen;
  // 0 and 16 take over the first two stale entries of bucket 0 and so stand in the order they were
  // set. 16 is the fifth current key, yet the map keeps 4 buckets because no new entry is needed;
  // with 8, key 5 would come after 2.
  EXPECT_EQ(expected, (std::vector<uint32_t>{0, 16, 5, 1, 2}));
  vexaI32MapIterator iterator;
  _vexaI32Map_IteratorInit(map, &iterator);
  uint32_t key;
  while (_vexaI32Map_Next(&iterator, &key, nullptr)) {
    seen.push_back(key);
    // Bucket 0 still has two stale entries behind 0 and 16, which the iteration must pass over on
    // its way to bucket 1.
    _vexaI32Map_RemoveCurrent(&iterator);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(_vexaI32Map_Count(map), 0u);
  _vexaI32Map_Destroy(map);
}

// ---- vexaHash -------------------------------------------------------------

TEST(Hash, KeyHashVectors) {
  // The length is given separately because a case may contain NUL bytes, as "\0\0" does.
  struct Case {
    const char* bytes;
    uint32_t length;
    uint32_t hash;
  };
  // Two bytes at a time form a 16-bit number, the first byte high, and the hash becomes hash * 39
  // plus that number; an odd last byte is added alone. The result 0 is replaced because
  // _vexaHash_Set and _vexaHash_Get take a hash of 0 as a request to compute it. The 0xFF bytes
  // show that bytes count as unsigned.
  const Case cases[] = {
      {"abc", 3, 972369},  // 0x6162 = 24930, then 24930 * 39 + 'c'
      {"a", 1, 97},
      {"", 0, 0xFFFFFFFFu},
      {"ab", 2, 0x6162},
      {"abcd", 4, 24930u * 39 + 0x6364},
      {"\0\0", 2, 0xFFFFFFFFu},  // 0 becomes 0xFFFFFFFF
      {"\xff\xff\xff", 3, 0xFFFFu * 39 + 0xFF},
  };
  for (const Case& c : cases) EXPECT_EQ(_vexaHash_KeyHash(c.bytes, c.length), c.hash) << c.bytes;
  // 39^7 overflows: arithmetic is modulo 2^32
  uint32_t h = 0;
  // Works out the expected value pair by pair: sixteen 'z' make eight numbers 0x7a7a, and the
  // unsigned product wraps just as the hash does.
  for (int i = 0; i < 8; ++i) h = h * 39 + 0x7a7a;
  EXPECT_EQ(_vexaHash_KeyHash("zzzzzzzzzzzzzzzz", 16), h);
}

// Builds each text from pointer and length, because a key may contain a NUL or lack one at its
// end. The order is bucket index, then chain from the head.
std::vector<std::string> hashKeys(vexaHash* table) {
  std::vector<std::string> keys;
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(table, &iterator);
  const void* key;
  uint32_t length;
  while (_vexaHash_NextWithLength(&iterator, &key, &length, nullptr))
    keys.emplace_back(static_cast<const char*>(key), length);
  return keys;
}

TEST(Hash, SetWithNullValueRemoves) {
  vexaHash* table = _vexaHash_Create(1);
  // Here 1 means done and 0 means not done, the reverse of the other tables, whose Set returns 0
  // for success.
  EXPECT_EQ(_vexaHash_Set(table, "key", 0, 0, 0, value(1)), 1);
  EXPECT_EQ(_vexaHash_Get(table, "key", 3, 0), value(1)) << "length 0 measures the text";
  // The null value unlinks and frees the entry found, and the 1 says that there was one.
  EXPECT_EQ(_vexaHash_Set(table, "key", 3, 0, 0, nullptr), 1);
  EXPECT_EQ(_vexaHash_Get(table, "key", 0, 0), nullptr);
  EXPECT_EQ(_vexaHash_Set(table, "key", 3, 0, 0, nullptr), 0) << "nothing to remove";
  EXPECT_EQ(_vexaHash_Count(table), 0u);
  EXPECT_EQ(_vexaHash_Set(nullptr, "key", 0, 0, 0, value(1)), 0);
  // A null key is refused before its length is measured.
  EXPECT_EQ(_vexaHash_Set(table, nullptr, 0, 0, 0, value(1)), 0);
  EXPECT_EQ(_vexaHash_Get(nullptr, "key", 0, 0), nullptr);
  _vexaHash_Destroy(table);
  EXPECT_EQ(_vexaHash_Destroy(nullptr), nullptr);
  EXPECT_EQ(_vexaHash_Create(0), nullptr);
}

TEST(Hash, BytesWithTheirLengthAreTheKey) {
  vexaHash* table = _vexaHash_Create(8);
  // The length must be given: measured as a text, this key would end at its NUL and become "ab".
  _vexaHash_Set(table, "ab\0c", 4, 0, 0, value(1));
  _vexaHash_Set(table, "ab", 2, 0, 0, value(2));
  _vexaHash_Set(table, "ab", 3, 0, 0, value(3));  // with its NUL, as the subject tree keys
  EXPECT_EQ(_vexaHash_Count(table), 3u);
  EXPECT_EQ(_vexaHash_Get(table, "ab\0c", 4, 0), value(1));
  // Length 0 measures two bytes, so this finds the two-byte key and not the one stored with its
  // NUL.
  EXPECT_EQ(_vexaHash_Get(table, "ab", 0, 0), value(2));
  EXPECT_EQ(_vexaHash_Get(table, "ab", 3, 0), value(3));
  // Same length as the key stored with its NUL, but the third byte differs.
  EXPECT_EQ(_vexaHash_Get(table, "abc", 0, 0), nullptr);
  _vexaHash_Destroy(table);
}

TEST(Hash, CopiedKeysAreOwnedAndKept) {
  vexaHash* table = _vexaHash_Create(4);
  char caller[] = "alpha";
  ASSERT_EQ(_vexaHash_Set(table, caller, 0, 0, 1, value(1)), 1);
  caller[0] = 'X';
  EXPECT_EQ(_vexaHash_Get(table, "alpha", 0, 0), value(1)) << "the table holds a copy";

  char borrowed[] = "beta";
  ASSERT_EQ(_vexaHash_Set(table, borrowed, 0, 0, 0, value(2)), 1);
  EXPECT_EQ(_vexaHash_Get(table, "beta", 0, 0), value(2)) << "found by content";
  char later[] = "beta";
  // The stored key was borrowed, so replace swaps it for an owned copy of the new caller's bytes.
  ASSERT_EQ(_vexaHash_Set(table, later, 0, 0, 1, value(3)), 1) << "an existing key gets a copy";
  // Both arrays are spoiled. A table still pointing at either would compare "Xeta" and fail the
  // lookup below.
  borrowed[0] = later[0] = 'X';
  EXPECT_EQ(_vexaHash_Get(table, "beta", 0, 0), value(3));

  char other[] = "alpha";
  // The table owns this key already, so replace keeps the copy and changes the value alone; the
  // caller's array is not stored although no copy was asked for.
  ASSERT_EQ(_vexaHash_Set(table, other, 0, 0, 0, value(4)), 1);
  other[0] = 'X';
  EXPECT_EQ(_vexaHash_Get(table, "alpha", 0, 0), value(4)) << "an owned key stays";

  vexaHashIterator iterator;
  _vexaHash_IteratorInit(table, &iterator);
  const void* key;
  // Both keys are owned by now. A table without a key pool copies to the heap with one extra byte
  // for the NUL, so they can be read as texts.
  while (_vexaHash_Next(&iterator, &key, nullptr))
    EXPECT_EQ(static_cast<const char*>(key)[std::strlen(static_cast<const char*>(key))], '\0');
  _vexaHash_Destroy(table);
}

TEST(Hash, GetOtherSkipsTheVeryKeyPointer) {
  vexaHash* table = _vexaHash_Create(4);
  // Two named arrays have different addresses, whereas two equal literals might share one, and the
  // test needs equal bytes behind unequal pointers.
  static const char stored[] = "node";
  static const char probe[] = "node";
  _vexaHash_Set(table, stored, 0, 0, 0, value(1));
  // The one matching entry holds this very pointer, so it is skipped and nothing else is left to
  // find.
  EXPECT_EQ(_vexaHash_GetOther(table, stored, 0, 0), nullptr);
  EXPECT_EQ(_vexaHash_GetOther(table, probe, 0, 0), value(1));
  EXPECT_EQ(_vexaHash_GetOther(table, "nodes", 0, 0), nullptr);
  _vexaHash_Destroy(table);
}

TEST(Hash, CallerHashesChooseTheBucketAndSurviveGrowth) {
  vexaHash* table = _vexaHash_Create(2);
  // hashes 4, 2, 8 all land in bucket 0 of two
  _vexaHash_Set(table, "x", 0, 4, 0, value(1));
  _vexaHash_Set(table, "y", 0, 2, 0, value(2));
  EXPECT_EQ(hashKeys(table), (Strings{"y", "x"}));
  _vexaHash_Set(table, "z", 0, 8, 0, value(3));  // doubles to 4: y -> 2, x -> 0
  // The third key doubled the table before it was linked: "x" went to bucket 0, "y" to bucket 2,
  // and "z" then joined bucket 0 in front of "x".
  EXPECT_EQ(hashKeys(table), (Strings{"z", "x", "y"}));
  _vexaHash_Set(table, "w", 0, 1, 0, value(4));
  _vexaHash_Set(table, "v", 0, 7, 0, value(5));  // doubles to 8: z -> 0, x -> 4, y -> 2, w -> 1
  EXPECT_EQ(hashKeys(table), (Strings{"z", "w", "y", "x", "v"}));
  // The caller must repeat the hash it stored with. Given 0, the table would compute 118 for "v"
  // and look in bucket 6, while the entry sits in bucket 7.
  EXPECT_EQ(_vexaHash_Get(table, "v", 0, 7), value(5));
  EXPECT_EQ(_vexaHash_Get(table, "x", 0, 4), value(1));
  _vexaHash_Destroy(table);
}

TEST(Hash, NinthInsertDoublesAndEveryKeyIsFound) {
  vexaHash* table = _vexaHash_Create(8);
  std::vector<std::string> keys;
  // The table borrows these texts, so all of them are made before the first Set; a later push_back
  // could move them.
  for (int i = 0; i < 9; ++i) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(_vexaHash_Set(table, keys[i].c_str(), 0, 0, 0, value(i)), 1);
  EXPECT_EQ(_vexaHash_Count(table), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(_vexaHash_Get(table, keys[i].c_str(), 0, 0), value(i));
  // 16 buckets now, visited in index order.
  Strings order = hashKeys(table);
  ASSERT_EQ(order.size(), 9u);
  uint32_t previous = 0;
  for (const std::string& key : order) {
    // Sixteen buckets make the mask 15, and the same hash that placed the key tells where it must
    // appear.
    uint32_t bucket = _vexaHash_KeyHash(key.data(), uint32_t(key.size())) & 15;
    // Equal buckets are allowed, since keys may share a chain; a smaller one would mean that
    // buckets are not visited in index order.
    EXPECT_LE(previous, bucket) << key;
    previous = bucket;
  }
  _vexaHash_Destroy(table);
}

TEST(Hash, RemovingAndReplacingWhileIterating) {
  vexaHash* table = _vexaHash_Create(2);
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  // Odd keys are copied and even ones borrowed, so the removals below meet entries that own their
  // key and entries that do not.
  for (int i = 0; i < 12; ++i) _vexaHash_Set(table, keys[i].c_str(), 0, 0, i % 2, value(i));
  Strings before = hashKeys(table), seen;
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(table, &iterator);
  const void* key;
  void* v;
  while (_vexaHash_Next(&iterator, &key, &v)) {
    // Copied first, because removing an entry that owns its key frees the bytes behind this
    // pointer.
    seen.emplace_back(static_cast<const char*>(key));
    _vexaHash_RemoveCurrent(&iterator);
  }
  EXPECT_EQ(seen, before);
  EXPECT_EQ(_vexaHash_Count(table), 0u);
  _vexaHash_Destroy(table);

  table = _vexaHash_Create(4);
  _vexaHash_Set(table, "one", 0, 0, 1, value(1));
  _vexaHash_IteratorInit(table, &iterator);
  EXPECT_EQ(_vexaHash_SetCurrent(&iterator, "one", 0, 0, value(2)), 0) << "no current entry yet";
  ASSERT_EQ(_vexaHash_Next(&iterator, &key, &v), 1);
  // The pointer is the entry's own copy, so SetCurrent changes the value alone. Storing it as a
  // borrowed key and then freeing the previous one would leave the entry with freed memory.
  EXPECT_EQ(_vexaHash_SetCurrent(&iterator, key, 0, 0, value(2)), 1) << "its own key stays";
  EXPECT_EQ(_vexaHash_Get(table, "one", 0, 0), value(2));
  char same[] = "one";  // same bytes and hash, copied: the owned copy is replaced
  // The new copy is made before the old one is freed, so if it could not be made the entry would
  // keep its key.
  EXPECT_EQ(_vexaHash_SetCurrent(&iterator, same, 0, 1, value(3)), 1);
  same[0] = 'X';
  EXPECT_EQ(_vexaHash_Get(table, "one", 0, 0), value(3));
  static const char borrowed[] = "one";
  // Without a copy the entry takes the caller's pointer and the owned copy is freed. The array is
  // static, so it outlives the table.
  EXPECT_EQ(_vexaHash_SetCurrent(&iterator, borrowed, 0, 0, value(4)), 1);
  // GetOther passes over an entry whose key is the very pointer given, so null here shows that
  // this pointer is what the entry now stores.
  EXPECT_EQ(_vexaHash_GetOther(table, borrowed, 0, 0), nullptr) << "the key is the caller's now";
  // The key is borrowed at this point, so the entry is freed and the caller's array is left alone.
  _vexaHash_RemoveCurrent(&iterator);
  EXPECT_EQ(_vexaHash_SetCurrent(&iterator, "one", 0, 0, value(5)), 0) << "removed";
  EXPECT_EQ(_vexaHash_Count(table), 0u);
  _vexaHash_Destroy(table);
}

}  // namespace
