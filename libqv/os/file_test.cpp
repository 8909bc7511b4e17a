// Positioned file access, share modes, sizes and absolute paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vexa_internal.h"

namespace {

// Exercises the positioned file calls and the path helper against real files. Each test gets its
// own fresh temporary directory, and the data file in it does not exist until a test opens it with
// the create flag. Sizes are checked through the path as well as the handle, so a write or
// truncation must be visible outside the open file. The share test opens the same path twice
// within one process, which works because flock locks belong to each open and not to the process.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexa-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/data";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(FileTest, OpenNeedsTheCreateFlagForAMissingFile) {
  vexaFile* file = nullptr;
  EXPECT_EQ(_vexaFile_Open(&file, path_.c_str(), 0), VEXA_FILE_NOT_FOUND);
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), -1);
  ASSERT_EQ(_vexaFile_Open(&file, path_.c_str(), VEXA_FILE_CREATE), VEXA_SUCCESS);
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), 0);
  EXPECT_EQ(_vexaFile_Close(file), VEXA_SUCCESS);
  // The null path is refused before the handle is written, so the stale pointer left by the close
  // above is not used.
  EXPECT_EQ(_vexaFile_Open(&file, nullptr, VEXA_FILE_CREATE), VEXA_INVALID_ARGUMENT);
}

TEST_F(FileTest, ReadsAndWritesAtOffsets) {
  vexaFile* file = nullptr;
  ASSERT_EQ(_vexaFile_Open(&file, path_.c_str(), VEXA_FILE_CREATE | VEXA_FILE_WRITE_THROUGH),
            VEXA_SUCCESS);
  char block[40];
  std::memset(block, 'x', sizeof block);
  ASSERT_EQ(_vexaFile_WriteAt(file, 100, block, sizeof block), VEXA_SUCCESS);
  // Writing 40 bytes at offset 100 of an empty file gives 140; the first 100 bytes become a gap
  // that reads as zeros.
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), 140);

  char back[100];
  EXPECT_EQ(_vexaFile_ReadAt(file, 100, back, 40), VEXA_SUCCESS);
  EXPECT_EQ(std::memcmp(back, block, 40), 0);
  // A read that finds no byte gives end of file, while one that gets some but not all of its
  // bytes, as on the next line, counts as an I/O failure.
  EXPECT_EQ(_vexaFile_ReadAt(file, 140, back, 10), VEXA_EOF) << "at the end";
  EXPECT_EQ(_vexaFile_ReadAt(file, 100, back, 100), VEXA_IO_FAILED) << "only 40 remain";
  // 1 << 63 is one more than INT64_MAX, the largest offset accepted, so it is refused before any
  // system call.
  EXPECT_EQ(_vexaFile_ReadAt(file, uint64_t{1} << 63, back, 1), VEXA_IO_FAILED);
  EXPECT_EQ(_vexaFile_WriteAt(file, uint64_t{1} << 63, block, 1), VEXA_IO_FAILED);

  EXPECT_EQ(_vexaFile_Truncate(file, 120), VEXA_SUCCESS);
  EXPECT_EQ(_vexa_FileSize(path_.c_str()), 120);
  uint64_t size = 0;
  EXPECT_EQ(_vexaFile_GetSize(file, &size), VEXA_SUCCESS);
  EXPECT_EQ(size, 120u);
  EXPECT_EQ(_vexaFile_GetSize(file, nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaFile_Truncate(file, uint64_t{1} << 63), VEXA_IO_FAILED);
  EXPECT_EQ(_vexaFile_Sync(file), VEXA_SUCCESS);
  EXPECT_EQ(_vexaFile_Close(file), VEXA_SUCCESS);
}

TEST_F(FileTest, ShareModesDecideWhoElseMayOpen) {
  struct Case {
    uint32_t first;
    uint32_t second;
    vexaStatus secondStatus;
  };
  // Either share flag takes an exclusive lock and no flag a shared one, so only the pair without
  // flags can be open together.
  const Case cases[] = {
      {0, 0, VEXA_SUCCESS},
      {0, VEXA_FILE_SHARE_NONE, VEXA_NOT_PERMITTED},
      {VEXA_FILE_SHARE_NONE, 0, VEXA_NOT_PERMITTED},
      {VEXA_FILE_SHARE_READ, 0, VEXA_NOT_PERMITTED},
      {VEXA_FILE_SHARE_NONE | VEXA_FILE_SHARE_READ, VEXA_FILE_SHARE_READ, VEXA_NOT_PERMITTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    vexaFile* first = nullptr;
    vexaFile* second = nullptr;
    ASSERT_EQ(_vexaFile_Open(&first, path_.c_str(), VEXA_FILE_CREATE | c.first), VEXA_SUCCESS);
    EXPECT_EQ(_vexaFile_Open(&second, path_.c_str(), c.second), c.secondStatus);
    // After a refused open the second handle is still null and there is nothing to close.
    if (c.secondStatus == VEXA_SUCCESS) _vexaFile_Close(second);
    _vexaFile_Close(first);
  }
  vexaFile* again = nullptr;
  // An exclusive lock fails if any earlier handle is still open, so this proves that each round
  // released its locks.
  ASSERT_EQ(_vexaFile_Open(&again, path_.c_str(), VEXA_FILE_SHARE_NONE), VEXA_SUCCESS)
      << "closing released the share";
  _vexaFile_Close(again);
}

TEST_F(FileTest, AbsolutePathKeepsRootedPathsAndPrefixesTheRest) {
  char* rooted = _vexa_AbsolutePath("/var/log/qvd.log");
  ASSERT_NE(rooted, nullptr);
  EXPECT_STREQ(rooted, "/var/log/qvd.log");
  std::free(rooted);

  char* relative = _vexa_AbsolutePath("qvd.log");
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(std::string(relative), std::filesystem::current_path().string() + "/qvd.log");
  std::free(relative);

  // 5000 characters exceed PATH_MAX, 4096 on Linux, whatever the current directory is.
  std::string tooLong(5000, 'a');
  EXPECT_EQ(_vexa_AbsolutePath(tooLong.c_str()), nullptr);
  EXPECT_EQ(_vexa_AbsolutePath(nullptr), nullptr);
}

}  // namespace
