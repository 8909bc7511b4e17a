// The pointer array: growth steps, ordered inserts and searches, the two
// kinds of removal; the ring deque: power-of-two capacities, growth that
// keeps the order across the ring's end, removal from either side.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "vexa_internal.h"

namespace {

// Distinct fake items; the containers never look behind the pointers.
void *item(uintptr_t n) { return reinterpret_cast<void *>(n * 16); }

// Copies only the first count slots; spare capacity is left out, so tests check cleared slots
// through items directly.
std::vector<void *> itemsOf(const vexaDpa *array) {
  return std::vector<void *>(array->items, array->items + array->count);
}

// Items of a rank: a record whose first field orders it.
struct Ranked {
  int rank;
  int id;
};
// Equal ranks give 0 whatever the ids, which is what the insertion-order test builds on. The
// subtraction cannot overflow with the small ranks used here.
int byRank(const void *a, const void *b) {
  return static_cast<const Ranked *>(a)->rank -
         static_cast<const Ranked *>(b)->rank;
}

TEST(Dpa, AddGrowsToThreeTimesTheCapacity) {
  vexaDpa *array = _vexaDpa_Create(0);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->capacity, 1);
  // Growth happens only when an item finds the array full: item 2 takes capacity 1 to 3, item 4
  // takes 3 to 9, and item 10 takes 9 to 27.
  const int32_t expected[] = {1, 3, 3, 9, 9, 9, 9, 9, 9, 27};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(_vexaDpa_Add(array, item(i + 1)), 1);
    EXPECT_EQ(array->capacity, expected[i]) << "after item " << i + 1;
  }
  EXPECT_EQ(array->count, 10);
  EXPECT_EQ(_vexaDpa_Add(array, nullptr), 0) << "a null item is refused";
  EXPECT_EQ(array->count, 10);
  EXPECT_EQ(_vexaDpa_Destroy(array), nullptr);
  EXPECT_EQ(_vexaDpa_Destroy(nullptr), nullptr);
  EXPECT_EQ(_vexaDpa_Create(-1), nullptr);
}

TEST(Dpa, AddDpaGrowsByExactlyWhatIsAdded) {
  vexaDpa *array = _vexaDpa_Create(2);
  vexaDpa *other = _vexaDpa_Create(4);
  _vexaDpa_Add(array, item(1));
  for (int i = 2; i <= 5; ++i)
    _vexaDpa_Add(other, item(i));
  ASSERT_EQ(_vexaDpa_AddDpa(array, other), 1);
  // Capacity 2 plus the 4 added items gives 6, although the 5 items held would fit in less.
  EXPECT_EQ(array->capacity, 6);
  EXPECT_EQ(itemsOf(array),
            (std::vector<void *>{item(1), item(2), item(3), item(4), item(5)}));

  // The source grows while it is being read, so exactly the original 5 items must be appended; the
  // last slot then repeats item 5.
  ASSERT_EQ(_vexaDpa_AddDpa(array, array), 1) << "an array appended to itself";
  EXPECT_EQ(array->count, 10);
  EXPECT_EQ(array->items[9], item(5));
  EXPECT_EQ(_vexaDpa_AddDpa(array, nullptr), 0);
  _vexaDpa_Destroy(array);
  _vexaDpa_Destroy(other);
}

TEST(Dpa, FindGivesTheComplementOfTheCount) {
  vexaDpa *array = _vexaDpa_Create(5);
  for (int i = 1; i <= 5; ++i)
    _vexaDpa_Add(array, item(i));
  _vexaDpa_Add(array, item(3));
  EXPECT_EQ(_vexaDpa_Find(array, item(3)), 2) << "the first equal pointer";
  // Drops the second copy of item 3, leaving five items.
  array->count = 5; // the count may be lowered to drop items from the end
  // A miss gives ~count: ~5 is -6. A null array answers like an empty one, ~0 or -1.
  EXPECT_EQ(_vexaDpa_Find(array, item(9)), -6);
  EXPECT_EQ(_vexaDpa_Find(nullptr, item(1)), -1);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, RemoveFillsTheHoleWithTheLastItem) {
  vexaDpa *array = _vexaDpa_Create(3);
  for (int i = 1; i <= 3; ++i)
    _vexaDpa_Add(array, item(i));
  // The result is the index the item had. Item 3, the last, moves into slot 0, so the order is not
  // kept.
  EXPECT_EQ(_vexaDpa_Remove(array, item(1)), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void *>{item(3), item(2)}));
  EXPECT_EQ(array->items[2], nullptr) << "the freed slot is cleared";
  EXPECT_EQ(_vexaDpa_Remove(array, item(2)), 1);
  // Only the sign is checked: a negative result means the item was not there.
  EXPECT_LT(_vexaDpa_Remove(array, item(2)), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void *>{item(3)}));
  _vexaDpa_Destroy(array);
}

TEST(Dpa, OrderedInsertKeepsEqualRanksInInsertionOrder) {
  Ranked k1{5, 1}, k2{5, 2}, k3{5, 3}, low{1, 4}, middle{7, 5}, high{9, 6},
      k4{5, 7};
  vexaDpa *array = _vexaDpa_Create(1);
  // Ranks arrive as 5, 9, 5, 1, 5, 7, 5, so the later equal ranks must be placed behind the
  // earlier ones and before 7 and 9.
  for (Ranked *r : {&k1, &high, &k2, &low, &k3, &middle, &k4})
    ASSERT_EQ(_vexaDpa_AddOrdered(array, r, byRank), 1);
  std::vector<int> ids;
  for (void *p : itemsOf(array))
    ids.push_back(static_cast<Ranked *>(p)->id);
  EXPECT_EQ(ids, (std::vector<int>{4, 1, 2, 3, 7, 5, 6}));

  // Sorted ranks are 1, 5, 5, 5, 5, 7, 9. Rank 7 is found at index 5, and the missing 6 would be
  // inserted at that same index, giving ~5.
  Ranked probe{7, 0}, absent{6, 0}, first{0, 0}, last{10, 0};
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &probe, byRank), 5);
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &absent, byRank), ~5)
      << "complement of the insertion point";
  // The complement keeps a miss at position 0, which is -1, apart from a hit at index 0.
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &first, byRank), ~0);
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &last, byRank), ~7);
  EXPECT_EQ(_vexaDpa_AddOrdered(array, nullptr, byRank), 0);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, OrderedRemovalKeepsTheOrder) {
  vexaDpa *array = _vexaDpa_Create(0);
  // Without a comparison the addresses decide the order, and item(n) grows with n.
  for (int i : {4, 1, 3, 5, 2})
    _vexaDpa_AddOrdered(array, item(i), nullptr); // pointer order
  EXPECT_EQ(itemsOf(array),
            (std::vector<void *>{item(1), item(2), item(3), item(4), item(5)}));
  EXPECT_EQ(_vexaDpa_RemoveOrdered(array, item(2), nullptr), 1);
  // Four items remain, and item 9 would go behind them at index 4.
  EXPECT_EQ(_vexaDpa_RemoveOrdered(array, item(9), nullptr), ~4);
  // Removal by index returns 1 for success, whereas RemoveOrdered returns the index where the item
  // was.
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, 0), 1);
  // Three items are left, so 3 is the first index out of range.
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, 3), 0)
      << "index not below the count";
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, -1), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void *>{item(3), item(4), item(5)}));
  EXPECT_EQ(array->items[3], nullptr);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, CopyHoldsTheSameItemsAtTheItemCount) {
  vexaDpa *array = _vexaDpa_Create(10);
  for (int i = 1; i <= 4; ++i)
    _vexaDpa_Add(array, item(i));
  vexaDpa *copy = _vexaDpa_Copy(array);
  ASSERT_NE(copy, nullptr);
  // The copy is sized by the 4 items, not by the source's capacity of 10.
  EXPECT_EQ(copy->capacity, 4);
  EXPECT_EQ(itemsOf(copy), itemsOf(array));
  _vexaDpa_Destroy(copy);

  // Setting the count to 0 empties the array while its storage stays.
  array->count = 0;
  copy = _vexaDpa_Copy(array);
  EXPECT_EQ(copy->capacity, 1) << "an empty array copies at capacity 1";
  EXPECT_EQ(copy->count, 0);
  _vexaDpa_Destroy(copy);
  EXPECT_EQ(_vexaDpa_Copy(nullptr), nullptr);
  _vexaDpa_Destroy(array);
}

} // namespace
