// Damaged record store files: garbage in the middle and at the end, a file
// cut short, headers whose CRC holds over fields this store never writes,
// and random damage of every kind. The store opens with the records that are
// still whole, says in the log what it dropped, never reads past the file or
// a buffer, and goes on working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "dr_internal.h"
#include "dr_test_support.h"
#include "support/log_capture.h"
#include "util/byte_order.h"

namespace {

using vexa::test::Bytes;
using vexa::test::checkStore;
using vexa::test::contentOf;
using vexa::test::expectHolds;
using vexa::test::fileBytes;
using vexa::test::liveIds;
using vexa::test::LogCapture;
using vexa::test::Model;
using vexa::test::putFileBytes;
using vexa::test::readRecord;

// The start of the block at an offset, block 0 (the file header) left out.
uint64_t blockAt(uint64_t offset) { return std::max<uint64_t>(512, offset & ~uint64_t{511}); }

Bytes garbage(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

class DrDamageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (store_ != nullptr) _vexaDr_Close(store_);
  }
  void open(uint32_t flags = VEXA_DR_CREATE) {
    ASSERT_EQ(_vexaDr_Open(&store_, path_.c_str(), flags), VEXA_SUCCESS);
  }
  void close() {
    ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
    store_ = nullptr;
  }
  uint64_t append(size_t length) {
    Bytes data = contentOf(length, 1, length);
    uint64_t id = 0;
    EXPECT_EQ(_vexaDr_Append(store_, &id, data.data(), static_cast<int32_t>(length), 1),
              VEXA_SUCCESS);
    model_[id] = data;
    return id;
  }
  void update(uint64_t id, size_t length) {
    Bytes data = contentOf(id, 2, length);
    ASSERT_EQ(_vexaDr_Update(store_, id, data.data(), static_cast<int32_t>(length)), VEXA_SUCCESS);
    model_[id] = data;
  }
  uint64_t blockOf(uint64_t id) { return vexa::dr::findEntry(store_, id)->firstBlock; }
  // A record header whose CRC holds, with the given fields.
  Bytes forgedHeader(uint64_t id, uint64_t generation, uint32_t length, uint8_t slots,
                     uint32_t dataCrc) {
    Bytes header(36, 0);
    vexa::storeU32BE(&header[4], dataCrc);
    vexa::storeU64BE(&header[8], id);
    vexa::storeU64BE(&header[16], generation);
    vexa::storeU32BE(&header[24], length);
    header[32] = slots;
    Bytes words(4u * slots, 0);
    vexa::storeU32BE(&header[0], _vexaDr_Crc32Continue(_vexaDr_Crc32Begin(header.data(), 36),
                                                       words.data(), words.size()));
    header.insert(header.end(), words.begin(), words.end());
    return header;
  }

  vexa::test::TempDir dir_;
  std::string path_ = dir_.path("store");
  vexaDr* store_ = nullptr;
  Model model_;
};

// Garbage over a record's data drops that version (an older one takes its
// place when there is one); garbage over its header drops it too.
TEST_F(DrDamageTest, GarbageInTheMiddleDropsOnlyWhatItHits) {
  struct Case {
    const char* what;
    bool updated;       // the record has an older version
    uint32_t atOffset;  // where the garbage goes in the record's first block
    const char* logged;
  };
  const Case cases[] = {
      {"data, older version", true, 300, "1 damaged record versions (the first of record 257"},
      {"data, single version", false, 600, "1 damaged record versions (the first of record 257"},
      {"header", false, 0, "blocks without a readable header became free space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    model_.clear();
    open();
    uint64_t before = append(2000);
    uint64_t hit = append(1500);
    Bytes older = model_[hit];
    if (c.updated) update(hit, 1500);
    uint64_t after = append(3000);
    uint64_t at = blockOf(hit) * 512 + c.atOffset;
    close();
    putFileBytes(path_, at, garbage(100, 1));
    LogCapture log;
    open(0);
    if (c.updated)
      model_[hit] = older;
    else
      model_.erase(hit);
    expectHolds(store_, model_);
    EXPECT_TRUE(log.contains(c.logged)) << (log.texts().empty() ? "" : log.texts()[0]);
    EXPECT_EQ(checkStore(store_), "");
    EXPECT_EQ(append(10), after + 1) << "the next id after the largest seen";
    close();
    (void)before;
  }
}

TEST_F(DrDamageTest, GarbageAtTheEndMovesTheEndDown) {
  open();
  uint64_t a = append(700);
  uint64_t b = append(5000);
  close();
  auto size = std::filesystem::file_size(path_);
  uint64_t end = size - 36;
  ASSERT_EQ(end % 512, 0u);

  // Behind the end marker: ignored, and turned into zero bytes.
  putFileBytes(path_, size, garbage(4000, 2));
  open(0);
  expectHolds(store_, model_);
  EXPECT_EQ(fileBytes(path_, size, 4000), Bytes(4000, 0));
  close();

  // Over the end marker: the end moves down to where the garbage begins.
  putFileBytes(path_, end, garbage(3000, 3));
  {
    LogCapture log;
    open(0);
    EXPECT_TRUE(log.contains("at the end were cut off"));
  }
  expectHolds(store_, model_);
  EXPECT_EQ(store_->endBlock * 512ull, end);
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), static_cast<int64_t>(end + 36));
  uint64_t c = append(100);
  close();
  open(0);
  expectHolds(store_, model_);
  close();

  // Cut in the middle of the last record: its newest version goes, the one
  // before stays.
  open(0);
  update(b, 4000);
  Bytes previous = contentOf(5000, 1, 5000);
  uint64_t cutAt = blockOf(b) * 512 + 2000;
  close();
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(cutAt)), 0);
  {
    LogCapture log;
    open(0);
    EXPECT_TRUE(log.contains("1 damaged record versions"));
  }
  model_[b] = previous;
  expectHolds(store_, model_);
  EXPECT_EQ(checkStore(store_), "");
  (void)a;
  (void)c;
}

// Headers whose CRC holds but whose fields this store never writes, or whose
// data would lie past the end of the file, are garbage: nothing is read past
// the file, and the records around them stay.
TEST_F(DrDamageTest, ForgedHeadersAreCheckedAgainstTheFile) {
  struct Case {
    const char* what;
    uint64_t id;
    uint64_t generation;
    uint32_t length;
    uint8_t slots;
    uint32_t dataCrc;  // kRightCrc: the CRC of the 4 bytes that follow
    bool atEnd;        // over the end marker, else over a free block between records
  };
  constexpr uint32_t kRightCrc = 1;
  const Case cases[] = {
      {"longest length", 300, 256, 0x7FFFFFFF, 0, 0, false},
      {"length beyond 2^31", 300, 256, 0xFFFFFFFF, 0, 0, false},
      {"longest length at the end", 300, 256, 0x7FFFFFFF, 0, 0, true},
      {"slot words past the end", 300, 256, 10, 255, 0, true},
      {"id below 256", 100, 256, 4, 0, kRightCrc, false},
      {"id beyond 2^63", 1ull << 63, 256, 4, 0, kRightCrc, false},
      {"tombstone with data", 300, 0, 4, 0, 0xFFFFFFFF, false},
      {"wrong data CRC", 300, 256, 4, 0, 0x12345678, false},
      {"newer generation of a record, wrong data", 256, 999, 4, 0, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    model_.clear();
    open();
    append(100);
    uint64_t gap = append(100);
    append(100);
    uint64_t at = blockOf(gap) * 512;
    ASSERT_EQ(_vexaDr_LazyDelete(store_, gap), VEXA_SUCCESS);
    if (!c.atEnd) model_.erase(gap);  // else it comes back, as a lazy delete does
    close();
    if (c.atEnd) at = std::filesystem::file_size(path_) - 36;
    uint32_t dataCrc = c.dataCrc;
    if (dataCrc == kRightCrc) dataCrc = _vexaDr_Crc32(fileBytes(path_, at + 36, 4).data(), 4);
    Bytes forged = forgedHeader(c.id, c.generation, c.length, c.slots, dataCrc);
    forged.resize(36);  // the slot words are not there
    putFileBytes(path_, at, forged);
    LogCapture log;
    open(0);
    expectHolds(store_, model_);
    EXPECT_EQ(checkStore(store_), "");
    close();
  }
}

// Random damage of every kind: whatever the store then holds is whole (each
// record one of the versions written for it), the map is sound, and the
// store goes on working.
TEST_F(DrDamageTest, RandomDamageNeverBreaksTheStore) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::filesystem::remove(path_);
    std::mt19937 random(seed);
    std::map<uint64_t, std::vector<Bytes>> versions;
    open();
    std::vector<uint64_t> ids;
    for (int step = 0; step < 80; ++step) {
      uint32_t op = random() % 10;
      size_t length = 1 + random() % (random() % 4 == 0 ? 9000 : 500);
      Bytes data = contentOf(step, step, length);
      auto size = static_cast<int32_t>(length);
      if (ids.empty() || op < 4) {
        uint64_t id;
        ASSERT_EQ(_vexaDr_Append(store_, &id, data.data(), size, 1), VEXA_SUCCESS);
        ids.push_back(id);
        versions[id].push_back(data);
      } else if (op < 8) {
        uint64_t id = ids[random() % ids.size()];
        ASSERT_EQ(_vexaDr_Update(store_, id, data.data(), size), VEXA_SUCCESS);
        versions[id].push_back(data);
      } else {
        size_t index = random() % ids.size();
        ASSERT_EQ(_vexaDr_Delete(store_, ids[index]), VEXA_SUCCESS);
        ids.erase(ids.begin() + static_cast<long>(index));
      }
    }
    close();

    uint64_t size = std::filesystem::file_size(path_);
    for (int hit = 0; hit < 1 + static_cast<int>(random() % 6); ++hit) {
      uint64_t at = 36 + random() % (size - 36);
      switch (random() % 5) {
        case 0:  // a few bytes
          putFileBytes(path_, at, garbage(1 + random() % 8, random()));
          break;
        case 1:  // whole blocks of garbage
          putFileBytes(path_, blockAt(at), garbage(512 * (1 + random() % 4), random()));
          break;
        case 2:  // whole blocks of zeros
          putFileBytes(path_, blockAt(at), Bytes(512 * (1 + random() % 3), 0));
          break;
        case 3:  // the file cut short
          ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(at)), 0);
          size = at;
          break;
        default:  // garbage behind the end
          putFileBytes(path_, size, garbage(1 + random() % 2000, random()));
          break;
      }
      if (size <= 36) break;
    }

    LogCapture log;
    open(0);
    for (uint64_t id : liveIds(store_)) {
      vexaStatus status;
      Bytes data = readRecord(store_, id, &status);
      ASSERT_EQ(status, VEXA_SUCCESS) << "record " << id;
      const auto& known = versions[id];
      EXPECT_NE(std::find(known.begin(), known.end(), data), known.end()) << "record " << id;
    }
    ASSERT_EQ(checkStore(store_), "");
    Bytes more = contentOf(1, 1, 3000);
    uint64_t id;
    ASSERT_EQ(_vexaDr_Append(store_, &id, more.data(), 3000, 1), VEXA_SUCCESS);
    for (uint64_t live : liveIds(store_))
      ASSERT_EQ(_vexaDr_Update(store_, live, more.data(), 100 + static_cast<int32_t>(live % 900)),
                VEXA_SUCCESS);
    ASSERT_EQ(checkStore(store_), "");
    close();
    open(0);
    EXPECT_EQ(checkStore(store_), "");
    close();
  }
}

}  // namespace
