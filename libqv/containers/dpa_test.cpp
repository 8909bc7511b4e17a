// The pointer array: growth steps, ordered inserts and searches, the two
// kinds of removal; the ring deque: power-of-two capacities, growth that
// keeps the order across the ring's end, removal from either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "vexa_internal.h"

namespace {

// Distinct fake items; the containers never look behind the pointers.
void* item(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

// Only the first count slots are copied, so spare capacity stays out of comparisons, and the
// snapshot outlives a later reallocation of the item array.
std::vector<void*> itemsOf(const vexaDpa* array) {
  return std::vector<void*>(array->items, array->items + array->count);
}

// Items of a rank: a record whose first field orders it.
struct Ranked {
  int rank;
  int id;
};
// The id takes no part, so two records of equal rank compare as 0 and a test can tell them apart
// by id. The subtraction can't overflow with the small ranks used here.
int byRank(const void* a, const void* b) {
  return static_cast<const Ranked*>(a)->rank - static_cast<const Ranked*>(b)->rank;
}

TEST(Dpa, AddGrowsToThreeTimesTheCapacity) {
  vexaDpa* array = _vexaDpa_Create(0);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->capacity, 1);
  // Growth comes just before the add that finds the array full: item 2 takes capacity 1 to 3, item
  // 4 takes 3 to 9, item 10 takes 9 to 27.
  const int32_t expected[] = {1, 3, 3, 9, 9, 9, 9, 9, 9, 27};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(_vexaDpa_Add(array, item(i + 1)), 1);
    EXPECT_EQ(array->capacity, expected[i]) << "after item " << i + 1;
  }
  EXPECT_EQ(array->count, 10);
  // The null check comes before room is reserved, so a refused item changes neither count nor
  // capacity.
  EXPECT_EQ(_vexaDpa_Add(array, nullptr), 0) << "a null item is refused";
  EXPECT_EQ(array->count, 10);
  EXPECT_EQ(_vexaDpa_Destroy(array), nullptr);
  EXPECT_EQ(_vexaDpa_Destroy(nullptr), nullptr);
  EXPECT_EQ(_vexaDpa_Create(-1), nullptr);
}

TEST(Dpa, AddDpaGrowsByExactlyWhatIsAdded) {
  vexaDpa* array = _vexaDpa_Create(2);
  vexaDpa* other = _vexaDpa_Create(4);
  _vexaDpa_Add(array, item(1));
  for (int i = 2; i <= 5; ++i) _vexaDpa_Add(other, item(i));
  // One slot is free and four items arrive, so the capacity becomes 2 + 4 = 6 rather than 3 * 2.
  // Five are used and one stays spare.
  ASSERT_EQ(_vexaDpa_AddDpa(array, other), 1);
  EXPECT_EQ(array->capacity, 6);
  EXPECT_EQ(itemsOf(array), (std::vector<void*>{item(1), item(2), item(3), item(4), item(5)}));

  // The count of 5 is read before it changes, and the capacity grows to 6 + 5 = 11. Source slots 0
  // to 4 and target slots 5 to 9 don't overlap, as memcpy requires.
  ASSERT_EQ(_vexaDpa_AddDpa(array, array), 1) << "an array appended to itself";
  EXPECT_EQ(array->count, 10);
  EXPECT_EQ(array->items[9], item(5));
  EXPECT_EQ(_vexaDpa_AddDpa(array, nullptr), 0);
  _vexaDpa_Destroy(array);
  _vexaDpa_Destroy(other);
}

TEST(Dpa, FindGivesTheComplementOfTheCount) {
  vexaDpa* array = _vexaDpa_Create(5);
  for (int i = 1; i <= 5; ++i) _vexaDpa_Add(array, item(i));
  // This sixth item grows the array from 5 to 15 slots and puts a duplicate at index 5, behind the
  // one at index 2.
  _vexaDpa_Add(array, item(3));
  EXPECT_EQ(_vexaDpa_Find(array, item(3)), 2) << "the first equal pointer";
  array->count = 5;  // the count may be lowered to drop items from the end
  // A miss returns ~count, here ~5 = -6, so that it stays negative even for an empty array. A null
  // array gives ~0 = -1, just like an empty one.
  EXPECT_EQ(_vexaDpa_Find(array, item(9)), -6);
  EXPECT_EQ(_vexaDpa_Find(nullptr, item(1)), -1);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, RemoveFillsTheHoleWithTheLastItem) {
  vexaDpa* array = _vexaDpa_Create(3);
  for (int i = 1; i <= 3; ++i) _vexaDpa_Add(array, item(i));
  // The result is the index the item had. Item 3 moves from slot 2 into slot 0, so indexes held
  // from before the call may no longer match.
  EXPECT_EQ(_vexaDpa_Remove(array, item(1)), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void*>{item(3), item(2)}));
  EXPECT_EQ(array->items[2], nullptr) << "the freed slot is cleared";
  // The removed item is itself the last one here: its slot is copied onto itself and then cleared.
  EXPECT_EQ(_vexaDpa_Remove(array, item(2)), 1);
  EXPECT_LT(_vexaDpa_Remove(array, item(2)), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void*>{item(3)}));
  _vexaDpa_Destroy(array);
}

TEST(Dpa, OrderedInsertKeepsEqualRanksInInsertionOrder) {
  // Each record is rank, then id. The ids don't follow the order of insertion below; they only
  // name the records in the result.
  Ranked k1{5, 1}, k2{5, 2}, k3{5, 3}, low{1, 4}, middle{7, 5}, high{9, 6}, k4{5, 7};
  vexaDpa* array = _vexaDpa_Create(1);
  // When k4 arrives the ranks are 1 5 5 5 7 9. The binary search hits index 2, an equal rank, and
  // the insert then walks past the remaining equals to index 4, behind k3.
  for (Ranked* r : {&k1, &high, &k2, &low, &k3, &middle, &k4})
    ASSERT_EQ(_vexaDpa_AddOrdered(array, r, byRank), 1);
  std::vector<int> ids;
  for (void* p : itemsOf(array)) ids.push_back(static_cast<Ranked*>(p)->id);
  EXPECT_EQ(ids, (std::vector<int>{4, 1, 2, 3, 7, 5, 6}));

  Ranked probe{7, 0}, absent{6, 0}, first{0, 0}, last{10, 0};
  // The ranks are now 1 5 5 5 5 7 9. Rank 7 occurs once, so its index is certain; a search for 5
  // could stop at any of the four equals.
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &probe, byRank), 5);
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &absent, byRank), ~5)
      << "complement of the insertion point";
  // The complement keeps "insert at 0" (-1) distinct from "found at 0". Past the end, ~7 is -8.
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &first, byRank), ~0);
  EXPECT_EQ(_vexaDpa_FindOrdered(array, &last, byRank), ~7);
  // The null item is refused before the callback runs; byRank would dereference it.
  EXPECT_EQ(_vexaDpa_AddOrdered(array, nullptr, byRank), 0);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, OrderedRemovalKeepsTheOrder) {
  vexaDpa* array = _vexaDpa_Create(0);
  // Item n is the address n * 16, so pointer order is the order of n.
  for (int i : {4, 1, 3, 5, 2}) _vexaDpa_AddOrdered(array, item(i), nullptr);  // pointer order
  EXPECT_EQ(itemsOf(array), (std::vector<void*>{item(1), item(2), item(3), item(4), item(5)}));
  EXPECT_EQ(_vexaDpa_RemoveOrdered(array, item(2), nullptr), 1);
  // Four items are left and 9 sorts behind them all, hence ~4. A negative index skips the removal,
  // so the array is unchanged.
  EXPECT_EQ(_vexaDpa_RemoveOrdered(array, item(9), nullptr), ~4);
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, 0), 1);
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, 3), 0) << "index not below the count";
  EXPECT_EQ(_vexaDpa_RemoveIndexOrdered(array, -1), 0);
  EXPECT_EQ(itemsOf(array), (std::vector<void*>{item(3), item(4), item(5)}));
  // The slot lies past the count but within the capacity of 9, so it can be read.
  EXPECT_EQ(array->items[3], nullptr);
  _vexaDpa_Destroy(array);
}

TEST(Dpa, CopyHoldsTheSameItemsAtTheItemCount) {
  vexaDpa* array = _vexaDpa_Create(10);
  for (int i = 1; i <= 4; ++i) _vexaDpa_Add(array, item(i));
  vexaDpa* copy = _vexaDpa_Copy(array);
  ASSERT_NE(copy, nullptr);
  // The copy drops the spare slots, so its next add has to grow it, from 4 to 12.
  EXPECT_EQ(copy->capacity, 4);
  EXPECT_EQ(itemsOf(copy), itemsOf(array));
  _vexaDpa_Destroy(copy);

  // Lowering the count empties the array without releasing its slots. The copy still needs one
  // slot, since three times a capacity of 0 would stay 0.
  array->count = 0;
  copy = _vexaDpa_Copy(array);
  EXPECT_EQ(copy->capacity, 1) << "an empty array copies at capacity 1";
  EXPECT_EQ(copy->count, 0);
  _vexaDpa_Destroy(copy);
  EXPECT_EQ(_vexaDpa_Copy(nullptr), nullptr);
  _vexaDpa_Destroy(array);
}

// Ordered inserts, both removals and searches against a vector, with many
// items of equal rank.
TEST(Dpa, RandomizedAgainstAVector) {
  // The fixed seed repeats the same sequence of steps in each run, so a failing step number can be
  // reproduced.
  std::mt19937 random(1134);
  std::deque<Ranked> storage;  // stable addresses for the items
  std::vector<void*> model;
  vexaDpa* array = _vexaDpa_Create(0);
  auto rankOf = [](void* p) { return static_cast<Ranked*>(p)->rank; };
  for (int step = 0; step < 20000; ++step) {
    uint32_t choice = random() % 10;
    // An empty model forces an insert, which also keeps the remainders by model.size() below from
    // dividing by zero.
    if (choice < 5 || model.empty()) {
      storage.push_back({int(random() % 40), step});
      void* p = &storage.back();
      ASSERT_EQ(_vexaDpa_AddOrdered(array, p, byRank), 1);
      // The first strictly greater rank is where AddOrdered inserts: behind the items of equal
      // rank.
      auto after = std::find_if(model.begin(), model.end(),
                                [&](void* q) { return rankOf(q) > rankOf(p); });
      model.insert(after, p);
    } else if (choice < 7) {
      size_t index = random() % model.size();
      ASSERT_EQ(_vexaDpa_RemoveIndexOrdered(array, int32_t(index)), 1);
      model.erase(model.begin() + index);
    } else if (choice < 8) {
      void* p = model[random() % model.size()];
      // The binary search may land on any item of the same rank, so only the rank is compared.
      // Find goes by address and must give the exact index.
      int32_t found = _vexaDpa_FindOrdered(array, p, byRank);
      ASSERT_GE(found, 0);
      EXPECT_EQ(rankOf(array->items[found]), rankOf(p));
      EXPECT_EQ(_vexaDpa_Find(array, p), std::find(model.begin(), model.end(), p) - model.begin());
    } else {
      // The unordered removal; the array is then re-sorted through the model.
      void* p = model[random() % model.size()];
      int32_t index = _vexaDpa_Remove(array, p);
      ASSERT_GE(index, 0);
      // Mirrors the removal: the last item fills the hole, or is assigned to itself when it is the
      // one removed.
      model[index] = model.back();
      model.pop_back();
      ASSERT_EQ(itemsOf(array), model);
      // Later ordered inserts and searches need a sorted array. The refill fits into the slots
      // already there, so it causes no growth.
      std::stable_sort(model.begin(), model.end(),
                       [&](void* a, void* b) { return rankOf(a) < rankOf(b); });
      array->count = 0;
      for (void* q : model) ASSERT_EQ(_vexaDpa_Add(array, q), 1);
    }
    ASSERT_EQ(itemsOf(array), model) << "step " << step;
  }
  _vexaDpa_Destroy(array);
}

// ---- vexaDpq ------------------------------------------------------------

std::vector<void*> drain(vexaDpq* deque) {
  // Pop's null result ends the loop, so this works only for non-null items, and it leaves the
  // deque empty.
  std::vector<void*> items;
  while (void* p = _vexaDpq_Pop(deque)) items.push_back(p);
  return items;
}

// Both ends are included: range(1, 3) holds items 1, 2 and 3.
std::vector<void*> range(uintptr_t first, uintptr_t last) {
  std::vector<void*> items;
  for (uintptr_t i = first; i <= last; ++i) items.push_back(item(i));
  return items;
}

TEST(Dpq, CapacityIsAPowerOfTwo) {
  for (uint32_t capacity : {0u, 3u, 6u, 12u, 0x80000001u})
    EXPECT_EQ(_vexaDpq_Create(capacity), nullptr);
  for (uint32_t capacity : {1u, 2u, 8u}) {
    vexaDpq* deque = _vexaDpq_Create(capacity);
    ASSERT_NE(deque, nullptr);
    EXPECT_EQ(deque->capacity, capacity);
    // With a power of two, masking replaces the remainder: for capacity 8, position 8 & 7 is 0
    // again.
    EXPECT_EQ(deque->mask, capacity - 1);
    _vexaDpq_Destroy(deque);
  }
  _vexaDpq_Destroy(nullptr);
}

TEST(Dpq, HoldsOneLessThanItsCapacityBeforeDoubling) {
  vexaDpq* deque = _vexaDpq_Create(8);
  // Seven items in eight slots are the limit, as the count stays below the capacity. The eighth
  // push therefore doubles the ring first.
  for (uintptr_t i = 1; i <= 7; ++i) ASSERT_EQ(_vexaDpq_Push(deque, item(i)), 1);
  EXPECT_EQ(deque->capacity, 8u);
  ASSERT_EQ(_vexaDpq_Push(deque, item(8)), 1);
  EXPECT_EQ(deque->capacity, 16u);
  EXPECT_EQ(deque->initialCapacity, 8u);
  EXPECT_EQ(drain(deque), range(1, 8));
  EXPECT_EQ(deque->head, 0u) << "emptied by a pop: head and tail reset";
  EXPECT_EQ(deque->tail, 0u);
  EXPECT_EQ(_vexaDpq_Pop(deque), nullptr);
  EXPECT_EQ(_vexaDpq_PopLast(deque), nullptr);
  EXPECT_EQ(_vexaDpq_Pop(nullptr), nullptr);
  _vexaDpq_Destroy(deque);

  deque = _vexaDpq_Create(1);  // a one-slot ring grows before its first item
  ASSERT_EQ(_vexaDpq_PushFirst(deque, item(1)), 1);
  EXPECT_EQ(deque->capacity, 2u);
  _vexaDpq_Destroy(deque);
}

TEST(Dpq, GrowthKeepsTheOrderOfAWrappedRing) {
  vexaDpq* deque = _vexaDpq_Create(8);
  // Seven pushes fill slots 0 to 6 and three pops move the head to 3. Items 5, 6 and 7 then land
  // in slots 7, 0 and 1, so the tail is 1.
  for (uintptr_t i = 101; i <= 103; ++i) _vexaDpq_Push(deque, item(i));
  for (uintptr_t i = 1; i <= 4; ++i) _vexaDpq_Push(deque, item(i));
  for (int i = 0; i < 3; ++i) _vexaDpq_Pop(deque);
  for (uintptr_t i = 5; i <= 7; ++i) _vexaDpq_Push(deque, item(i));
  ASSERT_LT(deque->tail, deque->head) << "the ring wraps";
  EXPECT_EQ(deque->count, 7u);
  ASSERT_EQ(_vexaDpq_Push(deque, item(8)), 1);  // grows: 1..7 stay in order
  EXPECT_EQ(deque->capacity, 16u);
  // Growth has laid the items out in one unbroken run. The tail is the slot of the last item, not
  // the one after it, hence the -1.
  EXPECT_EQ(deque->tail, deque->head + deque->count - 1);
  ASSERT_EQ(_vexaDpq_PushFirst(deque, item(9)), 1);
  std::vector<void*> expected = range(1, 8);
  expected.insert(expected.begin(), item(9));
  EXPECT_EQ(drain(deque), expected);
  _vexaDpq_Destroy(deque);
}

TEST(Dpq, PushFirstAndPopLastWorkTheOtherEnd) {
  vexaDpq* deque = _vexaDpq_Create(4);
  // On an empty deque the first item takes slot 0 without moving the head. The second steps back
  // to (0 - 1) & 3 = 3, and item 3 follows in slot 1.
  _vexaDpq_PushFirst(deque, item(2));
  _vexaDpq_PushFirst(deque, item(1));
  _vexaDpq_Push(deque, item(3));
  EXPECT_EQ(deque->head, 3u) << "PushFirst moves the head back across the ring's start";
  EXPECT_EQ(_vexaDpq_PopLast(deque), item(3));
  EXPECT_EQ(_vexaDpq_PopLast(deque), item(2));
  EXPECT_EQ(_vexaDpq_PopLast(deque), item(1));
  EXPECT_EQ(deque->head, 0u);
  EXPECT_EQ(deque->tail, 0u);
  _vexaDpq_Destroy(deque);
}

TEST(Dpq, RemoveMovesTheShorterSide) {
  struct Case {
    const char* what;
    uint32_t rotate;     // items pushed and popped first, to move the head
    uint32_t remove;     // offset from the head of the item removed
    uint32_t movedHead;  // how far the head advances
  };
  // Five items are present at each removal. With a rotation of 6 they sit in slots 6, 7, 0, 1 and
  // 2. In the middle both sides are equally long, and the tail side moves.
  const Case cases[] = {
      {"middle of five: the tail side moves", 0, 2, 0},
      {"second of five: the head side moves", 0, 1, 1},
      {"fourth of five: the tail side moves", 0, 3, 0},
      {"second of five across the ring's end", 6, 1, 1},
      {"middle of five across the ring's end", 6, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexaDpq* deque = _vexaDpq_Create(8);
    for (uint32_t i = 0; i < c.rotate; ++i) _vexaDpq_Push(deque, item(100 + i));
    // Without this item the last rotating pop would empty the deque and reset the head to 0. Six
    // rotated items plus this one make 7, which still fits without growth.
    _vexaDpq_Push(deque, item(1));  // keeps the deque from emptying while rotating
    for (uint32_t i = 0; i < c.rotate; ++i) _vexaDpq_Pop(deque);
    for (uintptr_t i = 2; i <= 5; ++i) _vexaDpq_Push(deque, item(i));
    uint32_t head = deque->head;
    // Remove takes a slot of the ring, not an offset from the head: head 6 and offset 2 give 8 & 7
    // = 0.
    uint32_t position = (head + c.remove) & deque->mask;
    int32_t next = _vexaDpq_Remove(deque, position);
    ASSERT_GE(next, 0);
    // Offset n held item n + 1, so the follower is item n + 2. Its slot depends on which side
    // moved, so the returned position must be used.
    EXPECT_EQ(deque->items[next], item(c.remove + 2)) << "the item that followed";
    EXPECT_EQ(deque->head, (head + c.movedHead) & deque->mask);
    std::vector<void*> expected = range(1, 5);
    expected.erase(expected.begin() + c.remove);
    EXPECT_EQ(drain(deque), expected);
    _vexaDpq_Destroy(deque);
  }
}

TEST(Dpq, RemoveAtTheEnds) {
  vexaDpq* deque = _vexaDpq_Create(8);
  for (uintptr_t i = 1; i <= 3; ++i) _vexaDpq_Push(deque, item(i));
  EXPECT_EQ(_vexaDpq_Remove(deque, deque->tail), -1) << "the tail item has no follower";
  // Items remain in slots 0 and 1 only. The result is -1 as for a removed tail, so the count has
  // to tell the two cases apart.
  EXPECT_EQ(_vexaDpq_Remove(deque, 5), -1) << "a position without an item changes nothing";
  EXPECT_EQ(deque->count, 2u);
  EXPECT_EQ(_vexaDpq_Remove(deque, deque->head), 1) << "the head item: the new head";
  EXPECT_EQ(_vexaDpq_Remove(deque, deque->head), -1) << "the last item";
  EXPECT_EQ(deque->count, 0u);
  EXPECT_EQ(deque->head, 0u);
  EXPECT_EQ(_vexaDpq_Remove(deque, 0), -1);
  _vexaDpq_Destroy(deque);
}

TEST(Dpq, RandomizedAgainstStdDeque) {
  std::mt19937 random(1133);
  vexaDpq* deque = _vexaDpq_Create(2);
  std::deque<void*> model;
  // Numbering starts at 1 because item(0) is the null pointer, which Pop returns for an empty
  // deque.
  uintptr_t next = 1;
  for (int step = 0; step < 50000; ++step) {
    // Two of six choices push and four take away, so the deque stays short and often runs empty,
    // which exercises the reset of head and tail.
    switch (random() % 6) {
      case 0:
        ASSERT_EQ(_vexaDpq_Push(deque, item(next)), 1);
        model.push_back(item(next++));
        break;
      case 1:
        ASSERT_EQ(_vexaDpq_PushFirst(deque, item(next)), 1);
        model.push_front(item(next++));
        break;
      case 2:
        ASSERT_EQ(_vexaDpq_Pop(deque), model.empty() ? nullptr : model.front());
        if (!model.empty()) model.pop_front();
        break;
      case 3:
        ASSERT_EQ(_vexaDpq_PopLast(deque), model.empty() ? nullptr : model.back());
        if (!model.empty()) model.pop_back();
        break;
      default: {
        if (model.empty()) break;
        uint32_t offset = random() % model.size();
        int32_t following = _vexaDpq_Remove(deque, (deque->head + offset) & deque->mask);
        model.erase(model.begin() + offset);
        // After the erase, model[offset] is the item that followed. An offset equal to the new
        // size means the tail was removed, which has no follower.
        if (offset < model.size()) {
          ASSERT_GE(following, 0);
          ASSERT_EQ(deque->items[following], model[offset]);
        } else {
          ASSERT_EQ(following, -1);
        }
        break;
      }
    }
    ASSERT_EQ(deque->count, model.size());
    ASSERT_LT(deque->count, deque->capacity);
    if (!model.empty()) {
      ASSERT_EQ(deque->items[deque->head], model.front());
      ASSERT_EQ(deque->items[deque->tail], model.back());
      // The unsigned difference wraps correctly under the mask: head 6 and tail 2 in 8 slots give
      // (2 - 6) & 7 = 4, plus 1 is 5 items. An empty deque would give 1, hence the guard.
      ASSERT_EQ(((deque->tail - deque->head) & deque->mask) + 1, model.size());
    }
  }
  // Whatever the random steps left behind must still come out in the model's order.
  EXPECT_EQ(drain(deque), std::vector<void*>(model.begin(), model.end()));
  _vexaDpq_Destroy(deque);
}

}  // namespace
