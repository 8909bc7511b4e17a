// The record store through its interface: the CRCs and byte layouts of the
// file, append, update, delete, lazy delete, get, describe and scan, reopen
// with every record found again, the open errors, the share rules and the
// mode of new store files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dr_internal.h"
#include "dr_message_record.h"
#include "dr_scrub.h"
#include "dr_test_support.h"
#include "support/log_capture.h"
#include "util/byte_order.h"
#include "vexa_internal.h"

namespace {

using vexa::loadU32BE;
using vexa::loadU64BE;
using vexa::test::Bytes;
using vexa::test::contentOf;
using vexa::test::expectHolds;
using vexa::test::fileBytes;
using vexa::test::liveIds;
using vexa::test::Model;
using vexa::test::putFileBytes;
using vexa::test::readRecord;

// The reference CRC for the tests, computed by zlib itself and not by the store's own functions,
// so that an error in those can't hide. For no bytes zlib gives 0, where the store gives all ones,
// so use it on input that isn't empty.
uint32_t zlibCrc(const unsigned char* bytes, size_t n) {
  return static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(n)));
}

// The header CRC as the format defines it: the 36 bytes with field 0 set to 0.
uint32_t headerCrc(Bytes header) {
  // The header comes in by value, so clearing the field leaves the caller's bytes as they were
  // read. It must hold at least 36 bytes.
  std::memset(header.data(), 0, 4);
  return zlibCrc(header.data(), 36);
}

// Gives each test a directory of its own, one path in it and one store handle. Nothing is opened
// in advance: a test calls open() first, and may work on the file while the store is open or
// closed.
class DrTest : public ::testing::Test {
 protected:
  // Closes whatever handle is still set, so a test that closes the store by hand has to set store_
  // to nullptr or the same handle would be closed twice.
  void TearDown() override {
    if (store_ != nullptr) _vexaDr_Close(store_);
  }
  // Overwrites store_, so an earlier handle must be closed first. The ASSERT leaves just this
  // helper, not the test that called it.
  void open(uint32_t flags = VEXA_DR_CREATE) {
    ASSERT_EQ(_vexaDr_Open(&store_, path_.c_str(), flags), VEXA_SUCCESS);
  }
  // Opens with flags 0: the file must exist already, and flags such as write-through from the
  // first open are not carried over. Whatever a test finds afterwards has been read back from the
  // file.
  void reopen() {
    ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
    store_ = nullptr;
    open(0);
  }
  // Uses EXPECT because a gtest ASSERT can't stand in a function that returns a value. A failed
  // append is recorded as a failure, and the test goes on with the id as the call left it.
  uint64_t append(const Bytes& data, int32_t tag = 7) {
    uint64_t id = 0;
    EXPECT_EQ(_vexaDr_Append(store_, &id, data.data(), static_cast<int32_t>(data.size()), tag),
              VEXA_SUCCESS);
    return id;
  }
  void update(uint64_t id, const Bytes& data) {
    EXPECT_EQ(_vexaDr_Update(store_, id, data.data(), static_cast<int32_t>(data.size())),
              VEXA_SUCCESS);
  }
  // The store's own entry for an id, nullptr when the id is unknown. A deleted record can still
  // have one, which then gives the block of its tombstone, so a non-null entry doesn't mean a live
  // record.
  vexa::dr::DrEntry* entry(uint64_t id) { return vexa::dr::findEntry(store_, id); }
  int64_t fileSize() { return _vexa_FileSize(path_.c_str()); }

  vexa::test::TempDir dir_;
  // Built from dir_, which must therefore stay declared in front of it: members are initialised in
  // the order of their declaration.
  std::string path_ = dir_.path("store");
  vexaDr* store_ = nullptr;
};

TEST(DrCrc, MatchesZlibAndKeepsZeroAsAllOnes) {
  const char* check = "123456789";
  // The published check value of CRC-32 for these nine digits.
  EXPECT_EQ(_vexaDr_Crc32(check, 9), 0xCBF43926u);
  EXPECT_EQ(_vexaDr_Crc32(check, 0), 0xFFFFFFFFu) << "the CRC of no bytes";
  Bytes bytes = contentOf(3, 4, 3000);
  // The splits make the first part empty, one byte, the size of a header, all but one byte, and
  // everything. At split 0, what Begin returns for no bytes must still lead on to the plain CRC,
  // so the all-ones result for an empty input may not leak into the running value.
  for (size_t split : {size_t{0}, size_t{1}, size_t{36}, size_t{2999}, size_t{3000}}) {
    uint32_t running = _vexaDr_Crc32Begin(bytes.data(), split);
    EXPECT_EQ(_vexaDr_Crc32Continue(running, bytes.data() + split, bytes.size() - split),
              zlibCrc(bytes.data(), bytes.size()))
        << "split at " << split;
  }
  // With both parts empty the result is the same all ones as from the single call above.
  EXPECT_EQ(_vexaDr_Crc32Continue(_vexaDr_Crc32Begin(check, 0), check, 0), 0xFFFFFFFFu);
}

TEST_F(DrTest, NewFileHoldsTheFileHeaderAndTheEndMarker) {
  open();
  // Block 0 is 512 bytes, of which the file header takes 36, and the end marker adds 36 at the
  // start of block 1: 512 + 36 = 548.
  EXPECT_EQ(fileSize(), 548);
  Bytes header = fileBytes(path_, 0, 36);
  Bytes expected(36, 0);
  expected[11] = 1;  // version
  // Has to be computed while bytes 0 to 3 are still zero, since the CRC covers its own field as 0;
  // storing it first would change the result.
  uint32_t crc = zlibCrc(expected.data(), 36);
  vexa::storeU32BE(expected.data(), crc);
  EXPECT_EQ(header, expected);

  Bytes marker = fileBytes(path_, 512, 36);
  // The field at 8 is where a record has its id. The marker has 2 there, well below 256, the first
  // id a record gets.
  EXPECT_EQ(loadU64BE(&marker[8]), 2u);
  EXPECT_EQ(loadU32BE(&marker[4]), 0u) << "data CRC 0";
  for (size_t i = 16; i < 36; ++i) EXPECT_EQ(marker[i], 0) << i;
  EXPECT_EQ(loadU32BE(&marker[0]), headerCrc(marker));
  // The gap between the file header and block 1: 36 + 476 = 512.
  EXPECT_EQ(fileBytes(path_, 36, 476), Bytes(476, 0));

  reopen();
  // A minimum far above the 548 bytes in the file. Closing must not enlarge the file to reach it.
  ASSERT_EQ(_vexaDr_SetMinTruncSize(store_, 100000), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
  store_ = nullptr;
  EXPECT_EQ(fileSize(), 548) << "nothing to give back: the minimum does not apply";
}

TEST_F(DrTest, FirstAppendWritesItsHeaderDataAndPadding) {
  open();
  Bytes data = contentOf(1, 1, 101);
  // A negative tag, to show that the sign survives the unsigned field in the header and comes back
  // from DescribeId.
  uint64_t id = append(data, -2);
  EXPECT_EQ(id, 256u);
  ASSERT_NE(entry(id), nullptr);
  EXPECT_EQ(entry(id)->generation, 256u);
  uint32_t block = entry(id)->firstBlock;
  // Block 1 is where the end marker of the new file was, so the first record is written over it.
  EXPECT_EQ(block, 1u);

  Bytes header = fileBytes(path_, 512, 36);
  EXPECT_EQ(loadU32BE(&header[0]), headerCrc(header));
  EXPECT_EQ(loadU32BE(&header[4]), zlibCrc(data.data(), data.size()));
  // All fields are big-endian: header CRC at 0, data CRC at 4, id at 8, generation at 16, length
  // at 24, tag at 28, and zeros from 32 to 35. A first record has 256 as both id and generation,
  // so the two fields are equal here.
  EXPECT_EQ(loadU64BE(&header[8]), 256u);
  EXPECT_EQ(loadU64BE(&header[16]), 256u);
  EXPECT_EQ(loadU32BE(&header[24]), 101u);
  EXPECT_EQ(loadU32BE(&header[28]), 0xFFFFFFFEu) << "the tag as unsigned";
  EXPECT_EQ(Bytes(header.begin() + 32, header.end()), Bytes(4, 0));
  EXPECT_EQ(fileBytes(path_, 512 + 36, 101), data);
  // Header and data end at 36 + 101 = 137, and the next multiple of 4 is 140, which leaves 3 bytes
  // of zeros.
  EXPECT_EQ(fileBytes(path_, 512 + 137, 3), Bytes(3, 0)) << "padding to a multiple of 4";

  int32_t length = 0;
  int32_t tag = 0;
  EXPECT_EQ(_vexaDr_DescribeId(store_, id, &length, &tag), VEXA_SUCCESS);
  EXPECT_EQ(length, 101);
  EXPECT_EQ(tag, -2);
  // Both results are optional; with neither, the call just tells whether the id is known.
  EXPECT_EQ(_vexaDr_DescribeId(store_, id, nullptr, nullptr), VEXA_SUCCESS);
}

TEST_F(DrTest, RecordsTakeWholeBlocks) {
  open();
  struct Case {
    size_t length;
    uint32_t blocks;
  };
  // A record takes its length plus 36 bytes, rounded up to blocks of 512. 476 + 36 = 512 fills one
  // block exactly and 477 needs a second; 988 + 36 = 1024 and 989 do the same one block further;
  // 10000 + 36 = 10036 needs 20.
  const Case cases[] = {{1, 1}, {476, 1}, {477, 2}, {988, 2}, {989, 3}, {10000, 20}};
  for (const Case& c : cases) {
    uint64_t id = append(contentOf(c.length, 1, c.length));
    // The one-byte record lands right behind the one measured, so the distance between their first
    // blocks is the number of blocks used. That works because nothing is updated or deleted here,
    // which would leave gaps for it to fall into.
    uint64_t next = append(contentOf(0, 0, 1));
    EXPECT_EQ(entry(next)->firstBlock - entry(id)->firstBlock, c.blocks) << c.length;
  }
}

TEST_F(DrTest, ReopenFindsEveryRecordAndTheNextIdGoesOn) {
  open();
  Model model;
  std::vector<int32_t> tags;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 to 39 * 97 + 1 = 3784 bytes, so the records take from 1 to 8 blocks.
    Bytes data = contentOf(i, 1, 1 + i * 97);
    uint64_t id = append(data, 1000 + i);
    model[id] = data;
  }
  // The record with the largest id, 295, is the one deleted. An open that looked at live records
  // alone would hand out 295 again; the append at the end has to get 296.
  uint64_t last = model.rbegin()->first;
  ASSERT_EQ(_vexaDr_Delete(store_, last), VEXA_SUCCESS);
  model.erase(last);
  reopen();
  expectHolds(store_, model);
  for (const auto& [id, data] : model) {
    int32_t tag = 0;
    ASSERT_EQ(_vexaDr_DescribeId(store_, id, nullptr, &tag), VEXA_SUCCESS);
    // Ids go up by one from 256, so the record made in round i has id 256 + i and tag 1000 + i: id
    // 260, for example, has tag 1004.
    EXPECT_EQ(tag, static_cast<int32_t>(1000 + id - 256));
  }
  EXPECT_EQ(append(contentOf(99, 1, 10)), last + 1) << "after the largest id, deleted or not";
}

TEST_F(DrTest, UpdateThenReopenGivesTheNewestData) {
  open();
  // The three versions need 1, 4 and 1 blocks. Best fit can put the third into the block the first
  // one left, in front of the second, so an open has to pick the newest by generation, not by its
  // place in the file.
  uint64_t id = append(contentOf(1, 1, 300));
  update(id, contentOf(1, 2, 2000));
  update(id, contentOf(1, 3, 50));
  // The append gives generation 256 and each of the two updates adds one.
  EXPECT_EQ(entry(id)->generation, 258u);
  int32_t tag = 0;
  EXPECT_EQ(_vexaDr_DescribeId(store_, id, nullptr, &tag), VEXA_SUCCESS);
  EXPECT_EQ(tag, 7) << "the tag stays";
  reopen();
  expectHolds(store_, {{id, contentOf(1, 3, 50)}});
  EXPECT_EQ(entry(id)->generation, 258u);
}

// The newest version does not count when its header or its data does not
// check: the previous version is the record again.
TEST_F(DrTest, DamagedNewestVersionGivesThePreviousOne) {
  struct Case {
    const char* what;
    uint64_t offsetInBlock;
  };
  // Byte 20 lies in the generation field, so the header CRC fails. The other two hit data bytes 10
  // and 699. The last is at offset 735, in the version's second block, so an open that checked
  // just the first block would miss it.
  const Case cases[] = {{"header", 20}, {"data", 36 + 10}, {"last data byte", 36 + 699}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a new file, so the first version has generation 256 again. The store
    // is closed at this point, in the first round and in the later ones.
    std::filesystem::remove(path_);
    open();
    uint64_t id = append(contentOf(2, 1, 700));
    update(id, contentOf(2, 2, 700));
    // Read before the close, as the entry belongs to the open store.
    uint32_t block = entry(id)->firstBlock;
    ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
    store_ = nullptr;
    Bytes byte = fileBytes(path_, block * 512ull + c.offsetInBlock, 1);
    // Flipping a bit changes the byte whatever it was, which writing a fixed value would not
    // guarantee.
    byte[0] ^= 0x40;
    putFileBytes(path_, block * 512ull + c.offsetInBlock, byte);
    open(0);
    expectHolds(store_, {{id, contentOf(2, 1, 700)}});
    EXPECT_EQ(entry(id)->generation, 256u);
    // After falling back, the store must still take updates, and the version written now must win
    // at the next open against the first version and whatever is left of the damaged one.
    update(id, contentOf(2, 3, 10));
    reopen();
    expectHolds(store_, {{id, contentOf(2, 3, 10)}});
    ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
    store_ = nullptr;
  }
}

TEST_F(DrTest, DeleteWritesATombstoneThatOutlivesTheOldCopies) {
  open();
  uint64_t keep = append(contentOf(1, 1, 100));
  uint64_t gone = append(contentOf(2, 1, 100));
  uint64_t after = append(contentOf(3, 1, 100));
  ASSERT_EQ(_vexaDr_Delete(store_, gone), VEXA_SUCCESS);
  // After the delete the entry's first block is that of the tombstone, no longer that of the data.
  uint32_t block = entry(gone)->firstBlock;
  Bytes tombstone = fileBytes(path_, block * 512ull, 512);
  // A tombstone has the record's id with generation 0, which no written version has, since those
  // start at 256. Its length is 0 and its data CRC is all ones, the value for no bytes.
  EXPECT_EQ(loadU64BE(&tombstone[8]), gone);
  EXPECT_EQ(loadU64BE(&tombstone[16]), 0u);
  EXPECT_EQ(loadU32BE(&tombstone[4]), 0xFFFFFFFFu);
  EXPECT_EQ(loadU32BE(&tombstone[24]), 0u);
  EXPECT_EQ(loadU32BE(&tombstone[0]), headerCrc(Bytes(tombstone.begin(), tombstone.begin() + 36)));
  // The tombstone fills its whole block: from the tag at 28 to the end, 512 - 28 = 484 bytes are
  // zero, so no data of an earlier copy is left in it.
  EXPECT_EQ(Bytes(tombstone.begin() + 28, tombstone.end()), Bytes(484, 0));

  vexaStatus status;
  readRecord(store_, gone, &status);
  EXPECT_EQ(status, VEXA_INVALID_ARGUMENT) << "described as unknown";
  char buffer[200];
  // Get reports a deleted record as not found, while describe, update and lazy delete call its id
  // an invalid argument. Callers that tell the cases apart depend on the difference.
  EXPECT_EQ(_vexaDr_Get(store_, gone, buffer, sizeof buffer), VEXA_NOT_FOUND);
  EXPECT_EQ(_vexaDr_Update(store_, gone, buffer, 10), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaDr_LazyDelete(store_, gone), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaDr_Delete(store_, gone), VEXA_SUCCESS) << "deleted already";
  reopen();
  expectHolds(store_, {{keep, contentOf(1, 1, 100)}, {after, contentOf(3, 1, 100)}});
  ASSERT_NE(entry(gone), nullptr) << "the old copy still needs the tombstone";
  // An id that never existed is refused, unlike the repeated delete above, which finds the entry
  // that the tombstone keeps.
  EXPECT_EQ(_vexaDr_Delete(store_, 9999), VEXA_INVALID_ARGUMENT);
}

TEST_F(DrTest, LazyDeletedRecordComesBackAtTheNextOpen) {
  open();
  uint64_t id = append(contentOf(1, 1, 900));
  update(id, contentOf(1, 2, 900));
  // Has to be appended before the lazy delete. It needs 3 blocks, and the 4 blocks of the two
  // versions, once free, could take it and destroy the copy that should come back.
  uint64_t after = append(contentOf(2, 1, 1200));  // keeps the blocks from being cut off
  ASSERT_EQ(_vexaDr_LazyDelete(store_, id), VEXA_SUCCESS);
  // A lazy delete forgets the entry at once and leaves no tombstone. The copies in the file still
  // check, so the next open finds the newest of them again; until then the id is unknown, even to
  // Delete.
  EXPECT_EQ(entry(id), nullptr);
  EXPECT_EQ(_vexaDr_Delete(store_, id), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(liveIds(store_), std::vector<uint64_t>{after});
  reopen();
  expectHolds(store_, {{id, contentOf(1, 2, 900)}, {after, contentOf(2, 1, 1200)}});
}

TEST_F(DrTest, GetChecksTheBufferAndTheRecord) {
  open();
  Bytes data = contentOf(5, 1, 1500);
  uint64_t id = append(data);
  Bytes buffer(1500);
  // One byte too small is refused with or without the CRC check. A size of 0 is also a buffer too
  // small, whereas a negative size is an invalid argument.
  EXPECT_EQ(_vexaDr_Get(store_, id, buffer.data(), 1499), VEXA_INSUFFICIENT_BUFFER);
  EXPECT_EQ(_vexaDr_GetNoCrc(store_, id, buffer.data(), 1499), VEXA_INSUFFICIENT_BUFFER);
  EXPECT_EQ(_vexaDr_Get(store_, id, buffer.data(), 0), VEXA_INSUFFICIENT_BUFFER);
  EXPECT_EQ(_vexaDr_Get(store_, id + 1, buffer.data(), 1500), VEXA_NOT_FOUND);
  ASSERT_EQ(_vexaDr_Get(store_, id, buffer.data(), 1500), VEXA_SUCCESS);
  EXPECT_EQ(buffer, data);

  // Damage in the second block of the data while the store is open.
  uint64_t at = entry(id)->firstBlock * 512ull + 700;
  // Offset 700 in the record is data byte 700 - 36 = 664. The header stays intact, so it is the
  // data CRC that has to notice.
  putFileBytes(path_, at, {0xEE});
  // Must exist before the Get, since it is the log line of that call that is looked for.
  vexa::test::LogCapture log;
  EXPECT_EQ(_vexaDr_Get(store_, id, buffer.data(), 1500), VEXA_IO_FAILED);
  EXPECT_TRUE(log.contains("does not check"));
  ASSERT_EQ(_vexaDr_GetNoCrc(store_, id, buffer.data(), 1500), VEXA_SUCCESS);
  EXPECT_EQ(buffer[700 - 36], 0xEE) << "the damaged bytes as they are";
  // The first 600 bytes lie in front of the damaged byte 664 and must be unchanged.
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), 600), 0);

  // A header that is not this record's.
  putFileBytes(path_, entry(id)->firstBlock * 512ull + 9, {0x7F});
  EXPECT_EQ(_vexaDr_Get(store_, id, buffer.data(), 1500), VEXA_IO_FAILED);
}

TEST_F(DrTest, ArgumentsAreChecked) {
  open();
  uint64_t id = append(contentOf(1, 1, 10));
  char data[16] = {};
  uint64_t out = 0;
  struct Case {
    const char* what;
    vexaStatus status;
    vexaStatus expected;
  };
  // The calls run in order while the table is built, and the loop below just compares the results.
  // The last row passes the live handle as the result of an open that is refused; the checks after
  // the loop go on using store_, so a refused open must not touch it.
  const Case cases[] = {
      {"append, no store", _vexaDr_Append(nullptr, &out, data, 1, 0), VEXA_INVALID_ARGUMENT},
      {"append, no out", _vexaDr_Append(store_, nullptr, data, 1, 0), VEXA_INVALID_ARGUMENT},
      {"append, no data", _vexaDr_Append(store_, &out, nullptr, 1, 0), VEXA_INVALID_ARGUMENT},
      {"append, length 0", _vexaDr_Append(store_, &out, data, 0, 0), VEXA_INVALID_ARGUMENT},
      {"append, negative", _vexaDr_Append(store_, &out, data, -5, 0), VEXA_INVALID_ARGUMENT},
      {"append, most negative", _vexaDr_Append(store_, &out, data, INT32_MIN, 0),
       VEXA_INVALID_ARGUMENT},
      {"update, no store", _vexaDr_Update(nullptr, id, data, 1), VEXA_INVALID_ARGUMENT},
      {"update, no data", _vexaDr_Update(store_, id, nullptr, 1), VEXA_INVALID_ARGUMENT},
      {"update, length 0", _vexaDr_Update(store_, id, data, 0), VEXA_INVALID_ARGUMENT},
      {"update, negative", _vexaDr_Update(store_, id, data, -1), VEXA_INVALID_ARGUMENT},
      {"update, unknown", _vexaDr_Update(store_, 5, data, 1), VEXA_INVALID_ARGUMENT},
      {"get, no store", _vexaDr_Get(nullptr, id, data, 16), VEXA_INVALID_ARGUMENT},
      {"get, no buffer", _vexaDr_Get(store_, id, nullptr, 16), VEXA_INVALID_ARGUMENT},
      {"get, negative", _vexaDr_Get(store_, id, data, -16), VEXA_INVALID_ARGUMENT},
      {"get raw, negative", _vexaDr_GetNoCrc(store_, id, data, -1), VEXA_INVALID_ARGUMENT},
      {"describe, no store", _vexaDr_DescribeId(nullptr, id, nullptr, nullptr),
       VEXA_INVALID_ARGUMENT},
      {"describe, unknown", _vexaDr_DescribeId(store_, 2, nullptr, nullptr), VEXA_INVALID_ARGUMENT},
      {"delete, no store", _vexaDr_Delete(nullptr, id), VEXA_INVALID_ARGUMENT},
      {"lazy delete, no store", _vexaDr_LazyDelete(nullptr, id), VEXA_INVALID_ARGUMENT},
      {"scan, no store", _vexaDr_Scan(nullptr, nullptr, nullptr), VEXA_INVALID_ARGUMENT},
      {"scan, no callback", _vexaDr_Scan(store_, nullptr, nullptr), VEXA_INVALID_ARGUMENT},
      {"truncate, no store", _vexaDr_Truncate(nullptr), VEXA_INVALID_ARGUMENT},
      {"sync, no store", _vexaDr_Synchronize(nullptr), VEXA_INVALID_ARGUMENT},
      {"minimum, no store", _vexaDr_SetMinTruncSize(nullptr, 1), VEXA_INVALID_ARGUMENT},
      {"close, no store", _vexaDr_Close(nullptr), VEXA_INVALID_ARGUMENT},
      {"open, no out", _vexaDr_Open(nullptr, path_.c_str(), 0), VEXA_INVALID_ARGUMENT},
      {"open, no name", _vexaDr_Open(&store_, nullptr, 0), VEXA_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  expectHolds(store_, {{id, contentOf(1, 1, 10)}});
  // The refused appends came in between, and still the next id follows directly on the first.
  EXPECT_EQ(append(contentOf(2, 1, 10)), id + 1) << "refused calls consumed no id";
}

TEST_F(DrTest, ScanVisitsLiveRecordsInIdOrder) {
  open();
  EXPECT_EQ(_vexaDr_Scan(
                store_, [](vexaDr*, uint64_t, uint64_t, uint64_t, void*) -> int64_t { return 1; },
                nullptr),
            VEXA_SUCCESS)
      << "an empty store";
  std::vector<uint64_t> ids;
  // Length and tag are tied together, length = 10 + tag, so the callback can check both without a
  // table of its own.
  for (int i = 0; i < 50; ++i) ids.push_back(append(contentOf(i, 1, 10 + i), i));
  ASSERT_EQ(_vexaDr_Delete(store_, ids[3]), VEXA_SUCCESS);
  ids.erase(ids.begin() + 3);
  EXPECT_EQ(liveIds(store_), ids);

  struct Visit {
    std::vector<uint64_t> seen;
    int stopAfter;
  } visit{{}, 5};
  // A lambda without captures, as it is passed as a plain function pointer; its state goes through
  // the closure argument. It returns 1 at the fifth record and 0 before that.
  auto stopping = [](vexaDr*, uint64_t id, uint64_t length, uint64_t tag, void* closure) {
    auto* v = static_cast<Visit*>(closure);
    v->seen.push_back(id);
    EXPECT_EQ(length, 10 + tag);
    return int64_t{static_cast<int>(v->seen.size()) >= v->stopAfter ? 1 : 0};
  };
  // Stopping early by a nonzero return still counts as success. With ids[3] deleted, the five seen
  // are the records of rounds 0, 1, 2, 4 and 5.
  EXPECT_EQ(_vexaDr_Scan(store_, stopping, &visit), VEXA_SUCCESS);
  EXPECT_EQ(visit.seen, std::vector<uint64_t>(ids.begin(), ids.begin() + 5));
}

// A callback that deletes the record it is given, and appends one, visits
// every other record once and never the new ones.
TEST_F(DrTest, ScanCallbackMayChangeTheStore) {
  open();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(append(contentOf(i, 1, 600)));
  struct Visit {
    std::vector<uint64_t> seen;
    uint64_t first;
  } visit{{}, ids.front()};
  auto changing = [](vexaDr* store, uint64_t id, uint64_t, uint64_t, void* closure) -> int64_t {
    auto* v = static_cast<Visit*>(closure);
    v->seen.push_back(id);
    EXPECT_EQ(_vexaDr_Delete(store, id), VEXA_SUCCESS);
    // Deletes the neighbour that the scan has not reached yet, so the scan must notice that a
    // record has gone since it began. Record 0 takes record 1 with it, 2 takes 3, and so on, which
    // leaves the even ones to be visited.
    if ((id - v->first) % 2 == 0) {
      EXPECT_EQ(_vexaDr_Delete(store, id + 1), VEXA_SUCCESS);
    }
    // Each visit adds a record with a larger id than those before. A scan that went on to the new
    // ones could keep finding more.
    Bytes more = contentOf(id, 9, 700);
    uint64_t added;
    EXPECT_EQ(_vexaDr_Append(store, &added, more.data(), 700, 1), VEXA_SUCCESS);
    return 0;
  };
  ASSERT_EQ(_vexaDr_Scan(store_, changing, &visit), VEXA_SUCCESS);
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < ids.size(); i += 2) expected.push_back(ids[i]);
  EXPECT_EQ(visit.seen, expected);
  // The 30 first records are gone, and the 15 visits each appended one.
  EXPECT_EQ(liveIds(store_).size(), 15u);
}

TEST_F(DrTest, OpenRefusesWhatIsNotAStore) {
  // Without the create flag a missing file is an error, and the next line makes sure that the
  // attempt didn't leave one behind. With the flag, the file is created but not a missing
  // directory.
  EXPECT_EQ(_vexaDr_Open(&store_, path_.c_str(), 0), VEXA_FILE_NOT_FOUND) << "missing";
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(_vexaDr_Open(&store_, dir_.path("none/store").c_str(), VEXA_DR_CREATE),
            VEXA_FILE_NOT_FOUND);

  {
    // Ten bytes are less than the 36 of a file header. Even with the create flag such a file is
    // refused and not turned into a new store.
    FILE* f = fopen(path_.c_str(), "w");
    fwrite("0123456789", 1, 10, f);
    fclose(f);
  }
  EXPECT_EQ(_vexaDr_Open(&store_, path_.c_str(), VEXA_DR_CREATE), VEXA_FILE_NOT_FOUND)
      << "10 bytes";
  std::filesystem::remove(path_);

  open();
  append(contentOf(1, 1, 100));
  ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
  store_ = nullptr;
  // Kept to derive each damaged header from, so that the changes don't add up, and to put back at
  // the end.
  Bytes good = fileBytes(path_, 0, 36);
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
  };
  // One byte is changed in each case. Bytes 11, 32 and 20 are covered by the header CRC, and byte
  // 1 is part of the CRC itself.
  const Case cases[] = {{"version", 11, 2}, {"byte 32", 32, 1}, {"CRC", 1, 0x55}, {"zeros", 20, 9}};
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    putFileBytes(path_, 0, bad);
    auto before = std::filesystem::file_size(path_);
    EXPECT_EQ(_vexaDr_Open(&store_, path_.c_str(), 0), VEXA_INVALID_FILE) << c.what;
    // A refused open must neither repair nor cut the file.
    EXPECT_EQ(fileBytes(path_, 0, 36), bad) << "left as it is";
    EXPECT_EQ(std::filesystem::file_size(path_), before);
  }
  putFileBytes(path_, 0, good);
  // With the old header back the same file opens, so the changed bytes alone were the cause of the
  // refusals.
  open(0);
}

TEST_F(DrTest, TwoOpensFollowTheShareRules) {
  struct Case {
    uint32_t first;
    uint32_t second;
    vexaStatus expected;
  };
  // Both sides have to ask for shared writing; one alone is not enough, whichever comes first.
  // Write-through has no part in it: in the last row the first open doesn't share, so the second
  // is refused.
  const Case cases[] = {
      {0, 0, VEXA_NOT_PERMITTED},
      {0, VEXA_DR_SHARE_WRITE, VEXA_NOT_PERMITTED},
      {VEXA_DR_SHARE_WRITE, 0, VEXA_NOT_PERMITTED},
      {VEXA_DR_SHARE_WRITE, VEXA_DR_SHARE_WRITE, VEXA_SUCCESS},
      {VEXA_DR_WRITE_THROUGH, VEXA_DR_WRITE_THROUGH | VEXA_DR_SHARE_WRITE, VEXA_NOT_PERMITTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    vexaDr* first = nullptr;
    vexaDr* second = nullptr;
    // The first row creates the file and the later ones find it there. Both handles are in one
    // process, so the rule has to hold between handles and not just between processes.
    ASSERT_EQ(_vexaDr_Open(&first, path_.c_str(), VEXA_DR_CREATE | c.first), VEXA_SUCCESS);
    EXPECT_EQ(_vexaDr_Open(&second, path_.c_str(), c.second), c.expected);
    if (second != nullptr) {
      EXPECT_EQ(_vexaDr_Close(second), VEXA_SUCCESS);
    }
    EXPECT_EQ(_vexaDr_Close(first), VEXA_SUCCESS);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  // Drops the file type and keeps the permission bits with the set-id and sticky bits.
  return status.st_mode & 07777;
}

// Store files hold credentials: a new one is for its owner only, whatever
// the umask; an existing file keeps the mode it has.
TEST_F(DrTest, NewStoreFilesAreForTheirOwnerOnly) {
  int n = 0;
  // Mask 0 would let any mode through, and 0277 takes away even the owner's write bit: creating
  // with 0600 under it would give 0400. The mode therefore can't be left to the creation alone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    // A new name each time, since a file that exists keeps its mode.
    const std::string path = dir_.path("new" + std::to_string(n++));
    mode_t previous = umask(mask);
    vexaDr* store = nullptr;
    vexaStatus opened = _vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE);
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could otherwise leave the test with the mask still set.
    umask(previous);
    ASSERT_EQ(opened, VEXA_SUCCESS) << "umask " << mask;
    EXPECT_EQ(modeOf(path), mode_t{0600}) << "umask " << mask;
    ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
  }
  const std::string existing = dir_.path("existing");
  // The leading :: is needed because the fixture's open hides the system call. The fchmod after it
  // sets exactly 0640, which the umask could have reduced. The file is still empty, and the create
  // flag makes a store of it.
  int fd = ::open(existing.c_str(), O_CREAT | O_RDWR, 0640);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0640);
  close(fd);
  vexaDr* store = nullptr;
  ASSERT_EQ(_vexaDr_Open(&store, existing.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
  EXPECT_EQ(modeOf(existing), mode_t{0640});
  ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
}

TEST_F(DrTest, WriteThroughAndSynchronizeKeepTheRecords) {
  open(VEXA_DR_CREATE | VEXA_DR_WRITE_THROUGH);
  uint64_t id = append(contentOf(1, 1, 5000));
  EXPECT_EQ(_vexaDr_Synchronize(store_), VEXA_SUCCESS);
  // Opens without write-through, so a file written in that mode must also be readable in the
  // normal one.
  reopen();
  expectHolds(store_, {{id, contentOf(1, 1, 5000)}});
}

TEST_F(DrTest, TruncationKeepsTheMinimumSizeWithZerosBehindTheEnd) {
  open();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(append(contentOf(i, 1, 3000)));
  // Lazy deletes leave whole, valid copies without tombstones, the very thing an open would bring
  // back if it found them.
  for (uint64_t id : ids) ASSERT_EQ(_vexaDr_LazyDelete(store_, id), VEXA_SUCCESS);
  uint64_t kept = append(contentOf(9, 1, 100));
  ASSERT_EQ(_vexaDr_SetMinTruncSize(store_, 40000), VEXA_SUCCESS);
  ASSERT_EQ(_vexaDr_Truncate(store_), VEXA_SUCCESS);
  uint32_t end = store_->endBlock;
  EXPECT_EQ(end, entry(kept)->firstBlock + 1);
  // The records end much earlier, but the file is not cut below the minimum, which needn't be a
  // multiple of the block size.
  EXPECT_EQ(fileSize(), 40000);
  // The range starts behind the 36 bytes of the end marker. With the end at block 2, for example,
  // it would run from 1060 to 40000, over the places where the deleted records were.
  EXPECT_EQ(fileBytes(path_, end * 512ull + 36, 40000 - end * 512 - 36),
            Bytes(40000 - end * 512 - 36, 0))
      << "no old record can come back from behind the end";
  reopen();
  expectHolds(store_, {{kept, contentOf(9, 1, 100)}});
  // With no minimum the file may shrink to its end. No truncation is asked for here, yet after a
  // close and an open the size is the end block plus the 36 bytes of the marker.
  ASSERT_EQ(_vexaDr_SetMinTruncSize(store_, 0), VEXA_SUCCESS);
  update(kept, contentOf(9, 2, 100));
  ASSERT_EQ(_vexaDr_Close(store_), VEXA_SUCCESS);
  store_ = nullptr;
  open(0);
  EXPECT_EQ(fileSize(), static_cast<int64_t>(store_->endBlock * 512ull + 36));
  expectHolds(store_, {{kept, contentOf(9, 2, 100)}});
}

}  // namespace

namespace {

// Fills the length by going round the word, cutting the last copy where the length ends: 100 bytes
// of an 8-letter word hold 12 whole copies and 4 letters.
Bytes repeated(const std::string& word, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(word[i % word.size()]);
  return bytes;
}

// Searches the raw bytes of the whole file, so it also finds old copies that the store no longer
// gives out.
bool fileHolds(const std::string& path, const std::string& word) {
  Bytes all = fileBytes(path, 0, static_cast<size_t>(_vexa_FileSize(path.c_str())));
  return std::search(all.begin(), all.end(), word.begin(), word.end()) != all.end();
}

}  // namespace

TEST_F(DrTest, ScrubOverwritesTheOldCopiesOfItsTagAndNothingElse) {
  open();
  // Each version larger than the free extents before it, so that none is
  // written over an old copy.
  uint64_t other = append(repeated("OTHER-1 ", 100), 9);
  update(other, repeated("OTHER-2 ", 100));
  // The versions take 2, 3 and 4 blocks. The free extents left by older copies are 1 block from
  // the other record and then 2 from the first secret, too small each time.
  uint64_t secret = append(repeated("SECRET-1 ", 600), 7);
  update(secret, repeated("SECRET-2 ", 1100));
  update(secret, repeated("SECRET-3 ", 2000));
  // The old copies must be there before the scrub; otherwise not finding them afterwards would
  // prove nothing.
  ASSERT_TRUE(fileHolds(path_, "OTHER-1"));
  ASSERT_TRUE(fileHolds(path_, "SECRET-1"));
  ASSERT_TRUE(fileHolds(path_, "SECRET-2"));

  ASSERT_EQ(vexa::dr::scrubOldCopies(store_, 7), VEXA_SUCCESS);
  EXPECT_FALSE(fileHolds(path_, "SECRET-1"));
  EXPECT_FALSE(fileHolds(path_, "SECRET-2"));
  EXPECT_TRUE(fileHolds(path_, "SECRET-3")) << "the live version stays";
  EXPECT_TRUE(fileHolds(path_, "OTHER-1")) << "old copies of other tags stay";
  EXPECT_EQ(vexa::test::checkStore(store_), "");
  const Model model = {{other, repeated("OTHER-2 ", 100)}, {secret, repeated("SECRET-3 ", 2000)}};
  expectHolds(store_, model);
  EXPECT_EQ(vexa::dr::scrubOldCopies(store_, 7), VEXA_SUCCESS) << "nothing left to do";
  // A small version can go into the blocks just scrubbed. The reopen then shows that neither the
  // scrub nor the reuse upsets what an open finds.
  update(secret, repeated("SECRET-4 ", 100));
  reopen();
  expectHolds(store_, {{other, repeated("OTHER-2 ", 100)}, {secret, repeated("SECRET-4 ", 100)}});
  EXPECT_EQ(vexa::test::checkStore(store_), "");
  EXPECT_EQ(vexa::dr::scrubOldCopies(nullptr, 7), VEXA_INVALID_ARGUMENT);
}

namespace {

// A message with one String field "text".
vexaStatus textRecord(vexaMsg message, const char* text) {
  return vexaMsg_AddStringEx(message, "text", text, 0);
}

// The "text" field of a record's message; empty when it cannot be read.
std::string textOf(vexaDr* store, uint64_t id) {
  // The status covers a missing record as well as a failed read, and a message that can't be built
  // also gives an empty string. The text is copied before the message is destroyed, so the result
  // doesn't depend on it.
  vexaStatus status = VEXA_SUCCESS;
  const Bytes bytes = readRecord(store, id, &status);
  vexaMsg message = nullptr;
  if (status != VEXA_SUCCESS ||
      _vexaMsg_CreateFromBytesChecked(&message, bytes.data(),
                                      static_cast<uint32_t>(bytes.size())) != VEXA_SUCCESS)
    return "";
  const char* text = nullptr;
  std::string found;
  if (vexaMsg_GetStringEx(message, "text", &text, 0) == VEXA_SUCCESS) found = text;
  vexaMsg_Destroy(message);
  return found;
}

}  // namespace

// A record from a message: appended with its tag while its id is 0,
// rewritten in place once the id is known, appended again when the record
// is gone; nothing without a store, and nothing when the message cannot be
// made.
TEST_F(DrTest, MessageRecordIsAppendedRewrittenAndAppendedAgainWhenGone) {
  open();
  vexaMutex lock{};
  ASSERT_EQ(__vexaMutex_Create(&lock), VEXA_SUCCESS);
  uint64_t id = 0;
  // Captures id by reference, so each call starts from the id the last one left: 0 at first, then
  // the id of the record written.
  auto store = [&](const char* text) {
    return vexa::dr::storeMessageRecord(store_, &lock, 4321, &id,
                                        [&](vexaMsg message) { return textRecord(message, text); });
  };
  ASSERT_EQ(store("first"), VEXA_SUCCESS);
  ASSERT_NE(id, 0u);
  int32_t tag = 0;
  ASSERT_EQ(_vexaDr_DescribeId(store_, id, nullptr, &tag), VEXA_SUCCESS);
  EXPECT_EQ(tag, 4321);
  EXPECT_EQ(textOf(store_, id), "first");

  const uint64_t first = id;
  ASSERT_EQ(store("second"), VEXA_SUCCESS);
  EXPECT_EQ(id, first) << "rewritten in place";
  EXPECT_EQ(textOf(store_, id), "second");
  EXPECT_EQ(liveIds(store_).size(), 1u);

  // Deleted behind the back of storeMessageRecord: id still has the old number, which no longer
  // names a live record. The next call must notice that and put the new id in its place.
  ASSERT_EQ(_vexaDr_Delete(store_, id), VEXA_SUCCESS);
  ASSERT_EQ(store("third"), VEXA_SUCCESS);
  EXPECT_NE(id, first) << "appended again";
  EXPECT_EQ(textOf(store_, id), "third");
  reopen();
  EXPECT_EQ(textOf(store_, id), "third");
  // The deleted first record must not come back beside the new one.
  EXPECT_EQ(liveIds(store_).size(), 1u);

  const uint64_t kept = id;
  // The status of the callback is passed on, and neither id nor the stored record changes. No lock
  // is given here, which the function accepts.
  EXPECT_EQ(vexa::dr::storeMessageRecord(store_, nullptr, 4321, &id,
                                         [](vexaMsg) { return VEXA_MEMORY_ALLOCATION_FAILED; }),
            VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(id, kept);
  EXPECT_EQ(textOf(store_, id), "third");

  vexaDr* none = nullptr;
  uint64_t unwritten = 0;
  // Having no store counts as success with nothing written, so the id stays 0 and a caller needs
  // no check of its own.
  EXPECT_EQ(vexa::dr::storeMessageRecord(none, &lock, 4321, &unwritten,
                                         [](vexaMsg message) { return textRecord(message, "x"); }),
            VEXA_SUCCESS);
  EXPECT_EQ(unwritten, 0u);
  EXPECT_EQ(__vexaMutex_Destroy(&lock), VEXA_SUCCESS);
}
