// The record store's free-space map: the skip list against std::set, the
// map's own operations (joining, best fit, holding, releasing, packing,
// cutting), the placement cases seen through a store, and a long random run
// of store operations that checks the map and the id table after every step
// and the file at every reopen.
#include "dr_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "dr_internal.h"
#include "dr_test_support.h"
#include "util/byte_order.h"

namespace {

using namespace vexa::dr;
using vexa::test::Bytes;
using vexa::test::checkStore;
using vexa::test::contentOf;
using vexa::test::expectHolds;
using vexa::test::liveIds;
using vexa::test::Model;

// ---- DrSkipList -----------------------------------------------------------

struct Item {
  DrSkipNode<uint64_t, Item> node;
  DrSkipNode<uint64_t, Item>* links[32];
};

TEST(DrSkipList, AgreesWithAnOrderedSet) {
  DrSkipList<uint64_t, Item> list(1 << 20);
  EXPECT_EQ(list.maxLevels(), 21u);
  EXPECT_EQ((DrSkipList<uint64_t, Item>(1000).maxLevels()), 10u);
  std::mt19937_64 random(7);
  std::vector<Item> items(3000);
  std::vector<Item*> unused;
  for (Item& item : items) unused.push_back(&item);
  std::set<uint64_t> model;
  std::map<uint64_t, Item*> byKey;
  for (int step = 0; step < 20000; ++step) {
    uint64_t key = random() % 5000;
    if (random() % 3 != 0 && !byKey.count(key) && !unused.empty()) {
      Item* item = unused.back();
      unused.pop_back();
      item->node.key = key;
      item->node.owner = item;
      item->node.levels = list.drawLevel();
      item->node.next = item->links;
      list.insert(&item->node);
      model.insert(key);
      byKey[key] = item;
    } else if (auto found = byKey.find(key); found != byKey.end()) {
      list.remove(&found->second->node);
      unused.push_back(found->second);
      model.erase(key);
      byKey.erase(found);
    }
    ASSERT_EQ(list.count(), model.size());
    auto lower = model.lower_bound(key);
    auto* node = list.lowerBound(key);
    ASSERT_EQ(node == nullptr, lower == model.end());
    if (node != nullptr) {
      ASSERT_EQ(node->key, *lower);
    }
    auto* floor = list.floor(key);
    auto upper = model.upper_bound(key);
    ASSERT_EQ(floor == nullptr, upper == model.begin());
    if (floor != nullptr) {
      ASSERT_EQ(floor->key, *std::prev(upper));
    }
    if (floor != nullptr && list.prevOf(floor) != nullptr) {
      ASSERT_EQ(list.prevOf(floor)->key, *std::prev(std::prev(upper)));
    }
    ASSERT_EQ(list.last() == nullptr, model.empty());
    if (!model.empty()) {
      ASSERT_EQ(list.last()->key, *model.rbegin());
    }
  }
  std::vector<uint64_t> walked;
  for (auto* n = list.first(); n != nullptr; n = list.nextOf(n)) walked.push_back(n->key);
  EXPECT_EQ(walked, std::vector<uint64_t>(model.begin(), model.end()));
}

// ---- The map on its own ---------------------------------------------------

class DrSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = _vexaDrSpace_Create(kSpaceCapacity, {gone, moved, this});
    ASSERT_NE(space_, nullptr);
    ASSERT_EQ(_vexaDrSpace_Reserve(space_), VEXA_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(_vexaDrSpace_Check(space_), nullptr);
    _vexaDrSpace_Destroy(space_);
  }
  static void gone(void* context, uint64_t id) {
    static_cast<DrSpaceTest*>(context)->gone_.push_back(id);
  }
  static void moved(void* context, uint64_t id, uint32_t block) {
    static_cast<DrSpaceTest*>(context)->moved_.push_back({id, block});
  }
  DrExtent* extentAt(uint32_t block) {
    DrPositionNode* node = space_->byPosition.floor(block);
    return node != nullptr && node->owner->end() > block ? node->owner : nullptr;
  }
  // The pieces of the extent at a block: positive free runs, negative held.
  std::vector<int> shape(uint32_t block) {
    std::vector<int> pieces;
    for (DrPiece* p = extentAt(block)->pieces.head; p != nullptr; p = p->next)
      pieces.push_back(p->held() ? -static_cast<int>(p->length) : static_cast<int>(p->length));
    return pieces;
  }

  DrSpace* space_ = nullptr;
  std::vector<uint64_t> gone_;
  std::vector<std::pair<uint64_t, uint32_t>> moved_;
};

TEST_F(DrSpaceTest, AddedBlocksJoinTheExtentsTheyTouch) {
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 300, 10, 3, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 20, 5, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(space_->byPosition.count(), 2u);
  DrPiece* held = nullptr;
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 301, 13, 1, true, &held), VEXA_SUCCESS);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 302, 14, 6, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(space_->byPosition.count(), 1u) << "both neighbours joined";
  EXPECT_EQ(shape(10), (std::vector<int>{3, -1, 11}));
  DrExtent* extent = extentAt(10);
  EXPECT_EQ(extent->freeCount, 14u);
  EXPECT_EQ(extent->heldCount, 1u);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 9, 1, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(extentAt(9)->start, 9u) << "the start moves down";
  EXPECT_EQ(shape(9), (std::vector<int>{4, -1, 11}));

  for (auto [first, count] : {std::pair{9u, 1u}, {5u, 5u}, {24u, 1u}, {12u, 30u}})
    EXPECT_EQ(_vexaDrSpace_AddExtent(space_, 0, first, count, false, nullptr),
              VEXA_ARGUMENTS_CONFLICT)
        << first;
  EXPECT_EQ(shape(9), (std::vector<int>{4, -1, 11})) << "refused additions change nothing";

  ASSERT_EQ(_vexaDrSpace_Release(space_, 13, held), VEXA_SUCCESS);
  EXPECT_EQ(shape(9), (std::vector<int>{16}));
  EXPECT_EQ(_vexaDrSpace_Release(space_, 13, held), VEXA_NOT_FOUND);
  EXPECT_EQ(_vexaDrSpace_Release(space_, 400, held), VEXA_NOT_FOUND);
}

// The smallest extent that fits; among equal counts the one changed last.
TEST_F(DrSpaceTest, FindFitTakesTheBestFit) {
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 10, 5, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 30, 8, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 5)->start, 10u);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 6)->start, 30u);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 1)->start, 10u);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 9), nullptr);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 15, 3, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 8)->start, 10u) << "the one whose count was set last";
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 38, 1, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 18, 1, false, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 9)->start, 10u);
}

// Runs 2, tombstone, 4 and a version of 3 blocks: the tombstone moves to the
// first block, the version fills the next 3, 3 free blocks stay behind.
TEST_F(DrSpaceTest, PlacementPacksTheTombstonesInFront) {
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 400, 10, 2, false, nullptr), VEXA_SUCCESS);
  DrPiece* held = nullptr;
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 300, 12, 1, true, &held), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 401, 13, 2, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 402, 15, 2, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(shape(10), (std::vector<int>{2, -1, 4}));
  DrExtent* extent = _vexaDrSpace_FindFit(space_, 3);
  ASSERT_NE(extent, nullptr);
  DrPlacement placement;
  ASSERT_TRUE(_vexaDrSpace_Plan(extent, 3, &placement));
  EXPECT_EQ(placement.start, 10u);
  EXPECT_EQ(placement.moved, 1u);
  EXPECT_EQ(placement.versionBlock(), 11u);
  _vexaDrSpace_Commit(space_, extent, placement);
  EXPECT_EQ(moved_, (std::vector<std::pair<uint64_t, uint32_t>>{{300, 10}}));
  EXPECT_EQ(held->start, 10u) << "the handle stays valid";
  EXPECT_EQ(gone_, (std::vector<uint64_t>{400, 401})) << "the copies at 10 and 13 are gone";
  EXPECT_EQ(shape(10), (std::vector<int>{-1}));
  EXPECT_EQ(shape(14), (std::vector<int>{3}));
  EXPECT_EQ(extentAt(14)->pieces.head->markers.head->block, 15u) << "the copy at 15 stays";
  EXPECT_EQ(extentAt(11), nullptr) << "the version is live";

  ASSERT_EQ(_vexaDrSpace_Reserve(space_), VEXA_SUCCESS);
  DrPiece* tombstone = _vexaDrSpace_Hold(space_, extentAt(14), 500);
  ASSERT_NE(tombstone, nullptr);
  EXPECT_EQ(tombstone->start, 14u);
  EXPECT_EQ(shape(14), (std::vector<int>{-1, 2}));
  EXPECT_EQ(_vexaDrSpace_Hold(space_, extentAt(10), 501), nullptr) << "no free run";
}

TEST_F(DrSpaceTest, PlacementWithoutEnoughRunsIsAnInconsistency) {
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 10, 2, false, nullptr), VEXA_SUCCESS);
  DrPlacement placement;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(_vexaDrSpace_Plan(extentAt(10), 3, &placement));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nDEBUG: Fatal Error\n");
}

// Two tombstones and 100 free blocks: what stays is the two tombstones,
// packed from the extent's start.
TEST_F(DrSpaceTest, CuttingTheTailDropsItsRunsAndPacksItsTombstones) {
  DrPiece* a = nullptr;
  DrPiece* b = nullptr;
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 400, 10, 3, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 300, 13, 1, true, &a), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 401, 14, 47, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 301, 61, 1, true, &b), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_AddExtent(space_, 0, 62, 50, false, nullptr), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDrSpace_Last(space_)->freeCount, 100u);
  _vexaDrSpace_CutTail(space_, _vexaDrSpace_Last(space_), true);
  EXPECT_EQ(shape(10), (std::vector<int>{-1, -1}));
  EXPECT_EQ(a->start, 10u);
  EXPECT_EQ(b->start, 11u);
  EXPECT_EQ(gone_, (std::vector<uint64_t>{400, 401}));
  EXPECT_EQ(_vexaDrSpace_FindFit(space_, 1), nullptr);
}

// ---- Placement through a store --------------------------------------------

class DrPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_vexaDr_Open(&store_, path_.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
  }
  void TearDown() override {
    if (store_ != nullptr) _vexaDr_Close(store_);
  }
  uint64_t append(size_t length, uint32_t version = 1) {
    Bytes data = contentOf(length, version, length);
    uint64_t id = 0;
    EXPECT_EQ(_vexaDr_Append(store_, &id, data.data(), static_cast<int32_t>(length), 1),
              VEXA_SUCCESS);
    model_[id] = data;
    return id;
  }
  void update(uint64_t id, size_t length, uint32_t version) {
    Bytes data = contentOf(id, version, length);
    ASSERT_EQ(_vexaDr_Update(store_, id, data.data(), static_cast<int32_t>(length)), VEXA_SUCCESS);
    model_[id] = data;
  }
  void remove(uint64_t id) {
    ASSERT_EQ(_vexaDr_Delete(store_, id), VEXA_SUCCESS);
    model_.erase(id);
  }
  void lazyRemove(uint64_t id) {
    ASSERT_EQ(_vexaDr_LazyDelete(store_, id), VEXA_SUCCESS);
    model_.erase(id);
  }
  uint32_t blockOf(uint64_t id) { return findEntry(store_, id)->firstBlock; }
  void reopen() {
    ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
    ASSERT_EQ(_vexaDr_Open(&store_, path_.c_str(), 0), VEXA_SUCCESS);
  }

  vexa::test::TempDir dir_;
  std::string path_ = dir_.path("store");
  vexaDr* store_ = nullptr;
  Model model_;
};

// A request of n blocks in a store without free space grows the file by
// n + min(16 n, 2048) blocks.
TEST_F(DrPlacementTest, GrowthFollowsTheRequest) {
  struct Case {
    uint32_t blocks;
    uint32_t growth;
  };
  for (Case c : {Case{1, 17}, Case{128, 2176}, Case{200, 2248}}) {
    uint32_t end = store_->endBlock;
    uint64_t id = append(c.blocks * 512 - 36);
    EXPECT_EQ(store_->endBlock - end, c.growth) << c.blocks;
    EXPECT_EQ(blockOf(id), end);
    append((c.growth - c.blocks) * 512 - 36);  // fills the rest
  }
}

TEST_F(DrPlacementTest, BestFitAmongFreedExtents) {
  uint64_t five = append(5 * 512 - 36);
  append(100);
  uint64_t eight = append(8 * 512 - 36);
  append(100);
  uint32_t fiveAt = blockOf(five);
  uint32_t eightAt = blockOf(eight);
  lazyRemove(five);
  lazyRemove(eight);
  EXPECT_EQ(blockOf(append(5 * 512 - 36)), fiveAt);
  EXPECT_EQ(blockOf(append(6 * 512 - 36)), eightAt);
}

TEST_F(DrPlacementTest, DeletedBlocksJoinTheFreeExtentBeside) {
  uint64_t a = append(1000);
  uint64_t b = append(1000);
  append(100);
  lazyRemove(a);
  uint32_t extents = static_cast<uint32_t>(store_->space->byPosition.count());
  remove(b);
  EXPECT_EQ(store_->space->byPosition.count(), extents) << "one extent, not two";
  EXPECT_EQ(_vexaDrSpace_Check(store_->space), nullptr);
}

// Free runs 2, tombstone, 4: a record of 3 blocks moves the tombstone to the
// first block and takes the next 3; the file shows it, and so does a reopen.
TEST_F(DrPlacementTest, TombstoneIsPackedInFrontOfANewVersion) {
  uint64_t p = append(2 * 512 - 36);
  uint64_t q = append(100);
  uint64_t s = append(4 * 512 - 36);
  append(27 * 512 - 36);  // the rest of the first growth
  ASSERT_EQ(store_->space->byPosition.count(), 0u);
  update(q, 100, 2);  // q moves to the next growth; its block 3 is an old copy
  remove(q);          // its tombstone goes to block 3, over that copy
  ASSERT_EQ(blockOf(q), 3u);
  lazyRemove(p);
  lazyRemove(s);
  uint64_t r = append(3 * 512 - 36);
  EXPECT_EQ(blockOf(q), 1u) << "the tombstone moved";
  EXPECT_EQ(blockOf(r), 2u);
  Bytes tombstone = vexa::test::fileBytes(path_, 512, 36);
  EXPECT_EQ(vexa::loadU64BE(&tombstone[8]), q);
  EXPECT_EQ(vexa::loadU64BE(&tombstone[16]), 0u);
  DrExtent* behind = store_->space->byPosition.floor(5)->owner;
  EXPECT_EQ(behind->start, 5u);
  EXPECT_EQ(behind->freeCount, 3u);
  reopen();
  expectHolds(store_, model_);
}

// Once updates have overwritten every old copy of a deleted record, its
// tombstone block is free and the record is forgotten; a reopen before that
// keeps the record deleted.
TEST_F(DrPlacementTest, TombstoneGoesWithTheLastOldCopy) {
  uint64_t gone = append(100);
  uint64_t keep = append(100);
  update(gone, 100, 2);
  update(gone, 100, 3);
  remove(gone);  // the second update and the tombstone each went over an old copy
  EXPECT_EQ(findEntry(store_, gone)->oldCopies, 1);
  reopen();
  expectHolds(store_, model_);
  ASSERT_NE(findEntry(store_, gone), nullptr);
  EXPECT_EQ(findEntry(store_, gone)->oldCopies, 1);
  for (uint32_t version = 2; findEntry(store_, gone) != nullptr && version < 100; ++version)
    update(keep, 100, version);
  EXPECT_EQ(findEntry(store_, gone), nullptr);
  EXPECT_EQ(_vexaDr_Delete(store_, gone), VEXA_INVALID_ARGUMENT) << "unknown now";
  EXPECT_EQ(_vexaDrSpace_Check(store_->space), nullptr);
  reopen();
  expectHolds(store_, model_);
}

// A tombstone at the start of the last extent stays; the free blocks
// behind it go.
TEST_F(DrPlacementTest, TruncationLeavesTheTombstonesInFrontOfTheFreeBlocks) {
  uint64_t a = append(100);
  uint64_t f = append(15 * 512 - 36);
  append(100);        // no free block is left
  update(a, 100, 2);  // the file grows; a's first copy is at block 1
  update(a, 100, 3);  // back to block 1; the second copy at 18
  remove(f);          // its tombstone goes to block 18
  ASSERT_EQ(blockOf(f), 18u);
  DrExtent* last = _vexaDrSpace_Last(store_->space);
  ASSERT_EQ(last->start, 18u);
  ASSERT_EQ(last->end(), store_->endBlock);
  ASSERT_EQ(_vexaDr_Truncate(store_), VEXA_SUCCESS);
  EXPECT_EQ(store_->endBlock, 19u);
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), 19 * 512 + 36);
  EXPECT_EQ(_vexaDrSpace_Check(store_->space), nullptr);
  reopen();
  expectHolds(store_, model_);
  EXPECT_NE(findEntry(store_, f), nullptr) << "its old copy at block 2 needs the tombstone";
}

// ---- A long random run ----------------------------------------------------

TEST_F(DrPlacementTest, RandomOperationsKeepTheMapAndTheFileInStep) {
  std::mt19937 random(20240611);
  std::map<uint64_t, std::vector<Bytes>> versions;  // every version written
  std::set<uint64_t> lazy;                          // may come back at a reopen
  auto length = [&]() -> size_t {
    uint32_t kind = random() % 10;
    if (kind < 5) return 1 + random() % 470;
    if (kind < 9) return 1 + random() % 4000;
    return 1 + random() % 40000;
  };
  auto anyLive = [&]() { return std::next(model_.begin(), random() % model_.size())->first; };
  int truncatedBare = 0;
  int truncatedPacked = 0;
  int truncatedUnpacked = 0;
  for (int step = 0; step < 6000; ++step) {
    uint32_t op = random() % 100;
    if (model_.empty() || op < 30) {
      uint64_t id = append(length(), step);
      versions[id].push_back(model_[id]);
    } else if (op < 65) {
      uint64_t id = anyLive();
      update(id, length(), step);
      versions[id].push_back(model_[id]);
    } else if (op < 85) {
      remove(anyLive());
    } else if (op < 92) {
      uint64_t id = anyLive();
      lazyRemove(id);
      lazy.insert(id);
    } else if (op < 95) {
      // The file ends behind the last extent's tombstones, packed from its
      // start unless they all lie in front of its first free run already.
      DrExtent* last = _vexaDrSpace_Last(store_->space);
      uint32_t end = store_->endBlock;
      if (last != nullptr && last->end() == end && last->freeCount > 0) {
        bool packed = last->firstRun->next == nullptr;
        uint32_t held = 0;
        for (DrPiece* piece = last->pieces.head; piece != nullptr; piece = piece->next)
          held += piece->held() ? 1 : 0;
        end = packed ? last->firstRun->start : last->start + held;
        ++(held == 0 ? truncatedBare : packed ? truncatedPacked : truncatedUnpacked);
      }
      ASSERT_EQ(_vexaDr_Truncate(store_), VEXA_SUCCESS);
      ASSERT_EQ(store_->endBlock, end);
      ASSERT_EQ(_vexa_FileSize(path_.c_str()), static_cast<int64_t>(end) * 512 + 36);
    } else if (op < 96) {
      reopen();
      // A lazily deleted record may be back with any version it had.
      for (uint64_t id : liveIds(store_)) {
        if (model_.count(id)) continue;
        ASSERT_TRUE(lazy.count(id)) << "record " << id << " came back";
        vexaStatus status;
        Bytes data = vexa::test::readRecord(store_, id, &status);
        ASSERT_EQ(status, VEXA_SUCCESS);
        const auto& known = versions[id];
        ASSERT_NE(std::find(known.begin(), known.end(), data), known.end());
        model_[id] = data;
      }
      lazy.clear();
      expectHolds(store_, model_);
    }
    std::string fault = checkStore(store_);
    ASSERT_EQ(fault, "") << "after step " << step << ", op " << op;
  }
  EXPECT_GT(truncatedBare, 0);
  EXPECT_GT(truncatedUnpacked, 0) << "tombstones among the free blocks";
  RecordProperty("packedTruncations", truncatedPacked);
}

}  // namespace
