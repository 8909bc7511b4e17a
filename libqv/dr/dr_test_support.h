// Test helpers for the record store: a temporary directory, record contents
// that say which record and version they are, a model of what the store
// should hold, raw access to the file's bytes, a file layer that tears a
// write after a given number of bytes (it writes the prefix, then fails the
// write, or fails everything from then on as a crashed machine would), one
// that stops the world after a given number of whole writes, and one that
// refuses writes while a switch is on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dr_file.h"
#include "dr_internal.h"
#include "vexa_internal.h"

namespace vexa::test {

using Bytes = std::vector<unsigned char>;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vexa-dr-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Contents of version `version` of record `key`: a 16-byte head with both,
// then bytes that follow from them.
inline Bytes contentOf(uint64_t key, uint32_t version, size_t length) {
  Bytes bytes(length);
  uint64_t x = key * 0x9E3779B97F4A7C15u ^ (uint64_t{version} << 17 | length);
  for (size_t i = 0; i < length; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    bytes[i] = static_cast<unsigned char>(x >> 56);
  }
  for (size_t i = 0; i < 8 && i < length; ++i)
    bytes[i] = static_cast<unsigned char>(key >> (8 * i));
  for (size_t i = 0; i < 4 && 8 + i < length; ++i)
    bytes[8 + i] = static_cast<unsigned char>(version >> (8 * i));
  return bytes;
}

// What the store should hold: record id -> data.
using Model = std::map<uint64_t, Bytes>;

inline Bytes readRecord(vexaDr* store, uint64_t id, vexaStatus* status) {
  int32_t length = 0;
  *status = _vexaDr_DescribeId(store, id, &length, nullptr);
  if (*status != VEXA_SUCCESS) return {};
  Bytes data(static_cast<size_t>(length));
  *status = _vexaDr_Get(store, id, data.data(), length);
  return data;
}

inline std::vector<uint64_t> liveIds(vexaDr* store) {
  std::vector<uint64_t> ids;
  _vexaDr_Scan(
      store,
      [](vexaDr*, uint64_t id, uint64_t, uint64_t, void* closure) -> int64_t {
        static_cast<std::vector<uint64_t>*>(closure)->push_back(id);
        return 0;
      },
      &ids);
  return ids;
}

// The open store holds exactly the model.
inline void expectHolds(vexaDr* store, const Model& model) {
  std::vector<uint64_t> expected;
  for (const auto& [id, data] : model) expected.push_back(id);
  EXPECT_EQ(liveIds(store), expected);
  for (const auto& [id, data] : model) {
    vexaStatus status;
    Bytes found = readRecord(store, id, &status);
    EXPECT_EQ(status, VEXA_SUCCESS) << "record " << id;
    EXPECT_TRUE(found == data) << "record " << id;
  }
}

inline Bytes fileBytes(const std::string& path, uint64_t offset, size_t n) {
  Bytes bytes(n);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd >= 0 ? pread(fd, bytes.data(), n, static_cast<off_t>(offset)) : -1;
  if (fd >= 0) close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

inline void putFileBytes(const std::string& path, uint64_t offset, const Bytes& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Every block from 1 to the end block is live in exactly one record or in
// the map; held pieces and deleted entries agree; no deleted entry waits
// without old copies; no record has more markers than its count.
inline std::string checkStore(vexaDr* store) {
  if (const char* fault = dr::_vexaDrSpace_Check(store->space)) return fault;
  std::vector<int> owner(store->endBlock, 0);
  std::map<uint64_t, int> markers;
  bool overlap = false;
  dr::forEachExtent(store->space, [&](const dr::DrExtent& extent) {
    for (uint32_t b = extent.start; b < extent.end(); ++b)
      overlap |= b >= owner.size() || owner[b]++ != 0;
    for (const dr::DrPiece* piece = extent.pieces.head; piece != nullptr; piece = piece->next)
      for (const dr::DrMarker* m = piece->markers.head; m != nullptr; m = m->next) ++markers[m->id];
  });
  if (overlap) return "extent beyond the end or twice";
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(store->ids, &iterator);
  void* value;
  while (_vexaU64Hash_Next(&iterator, nullptr, &value)) {
    const auto& entry = *static_cast<dr::DrEntry*>(value);
    if (entry.oldCopies < markers[entry.id]) return "more markers than old copies";
    if (entry.deleted()) {
      if (entry.oldCopies <= 0) return "deleted record without old copies";
      if (entry.tombstone == nullptr || entry.tombstone->heldId != entry.id ||
          entry.tombstone->start != entry.firstBlock)
        return "tombstone handle";
      continue;
    }
    for (uint32_t b = entry.firstBlock; b < entry.firstBlock + entry.blockCount(); ++b)
      if (b >= owner.size() || owner[b]++ != 0) return "live block twice";
  }
  for (uint32_t b = 1; b < owner.size(); ++b)
    if (owner[b] != 1) return "block " + std::to_string(b) + " unaccounted";
  return "";
}

// Tears the write that would pass `budget` bytes written in all: its prefix
// up to the budget reaches the file, then the write fails. In crash mode
// every later write, resize and flush fails without touching the file.
class TearingFiles final : public dr::DrFileSystem {
 public:
  enum class Mode { kFail, kCrash };

  TearingFiles(uint64_t budget, Mode mode) : budget_(budget), mode_(mode) {}

  vexaStatus open(const char* path, uint32_t flags, dr::DrFile** file) override {
    dr::DrFile* inner = nullptr;
    vexaStatus status = dr::defaultFileSystem().open(path, flags, &inner);
    if (status != VEXA_SUCCESS) return status;
    *file = new Tearing(inner, *this);
    return VEXA_SUCCESS;
  }

  bool torn() const { return torn_; }
  uint64_t written() const { return written_; }
  uint32_t writes() const { return writes_; }

 private:
  class Tearing final : public dr::DrFile {
   public:
    Tearing(dr::DrFile* inner, TearingFiles& owner) : inner_(inner), owner_(owner) {}
    ~Tearing() override { delete inner_; }

    vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
      return inner_->readAt(offset, buffer, n);
    }
    vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
      if (owner_.dead()) return VEXA_IO_FAILED;
      ++owner_.writes_;
      if (owner_.written_ + n <= owner_.budget_) {
        owner_.written_ += n;
        return inner_->writeAt(offset, bytes, n);
      }
      size_t prefix = static_cast<size_t>(owner_.budget_ - owner_.written_);
      if (prefix > 0) inner_->writeAt(offset, bytes, prefix);
      owner_.written_ = owner_.budget_;
      owner_.torn_ = true;
      return VEXA_IO_FAILED;
    }
    vexaStatus truncate(uint64_t length) override {
      if (owner_.dead()) return VEXA_IO_FAILED;
      return inner_->truncate(length);
    }
    vexaStatus sync() override {
      if (owner_.dead()) return VEXA_IO_FAILED;
      return inner_->sync();
    }
    vexaStatus size(uint64_t* size) override { return inner_->size(size); }
    vexaStatus close() override {
      vexaStatus status = inner_->close();
      if (owner_.dead()) return VEXA_IO_FAILED;
      return status;
    }

   private:
    dr::DrFile* inner_;
    TearingFiles& owner_;
  };

  bool dead() const { return torn_ && mode_ == Mode::kCrash; }

  uint64_t budget_;
  Mode mode_;
  uint64_t written_ = 0;
  uint32_t writes_ = 0;
  bool torn_ = false;
};

// Lets the first `writes` writes through whole, then fails every write,
// resize and flush without touching the file: the file as a process
// killed right after write number `writes` leaves it.
class StoppingFiles final : public dr::DrFileSystem {
 public:
  explicit StoppingFiles(uint32_t writes) : allowed_(writes) {}

  vexaStatus open(const char* path, uint32_t flags, dr::DrFile** file) override {
    dr::DrFile* inner = nullptr;
    vexaStatus status = dr::defaultFileSystem().open(path, flags, &inner);
    if (status != VEXA_SUCCESS) return status;
    *file = new Stopping(inner, *this);
    return VEXA_SUCCESS;
  }

  // Whether a write was refused: the run stopped before its end.
  bool stopped() const { return stopped_; }

 private:
  class Stopping final : public dr::DrFile {
   public:
    Stopping(dr::DrFile* inner, StoppingFiles& owner) : inner_(inner), owner_(owner) {}
    ~Stopping() override { delete inner_; }

    vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
      return inner_->readAt(offset, buffer, n);
    }
    vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
      if (owner_.written_ == owner_.allowed_) return owner_.stop();
      ++owner_.written_;
      return inner_->writeAt(offset, bytes, n);
    }
    vexaStatus truncate(uint64_t length) override {
      if (owner_.stopped_) return VEXA_IO_FAILED;
      return inner_->truncate(length);
    }
    vexaStatus sync() override {
      if (owner_.stopped_) return VEXA_IO_FAILED;
      return inner_->sync();
    }
    vexaStatus size(uint64_t* size) override { return inner_->size(size); }
    vexaStatus close() override {
      vexaStatus status = inner_->close();
      if (owner_.stopped_) return VEXA_IO_FAILED;
      return status;
    }

   private:
    dr::DrFile* inner_;
    StoppingFiles& owner_;
  };

  vexaStatus stop() {
    stopped_ = true;
    return VEXA_IO_FAILED;
  }

  uint32_t allowed_;
  uint32_t written_ = 0;
  bool stopped_ = false;
};

// The operating system's files, with every write, resize and flush
// refused while `failing` is set (the file left as it was).
class SwitchedFiles final : public dr::DrFileSystem {
 public:
  vexaStatus open(const char* path, uint32_t flags, dr::DrFile** file) override {
    dr::DrFile* inner = nullptr;
    vexaStatus status = dr::defaultFileSystem().open(path, flags, &inner);
    if (status != VEXA_SUCCESS) return status;
    *file = new Switched(inner, *this);
    return VEXA_SUCCESS;
  }

  // Refuses the write that comes `writes` writes from now (counting it),
  // and that one only; 0: none.
  void refuseOnly(int writes) {
    countdown_ = writes;
    refusedOne_ = false;
  }
  bool refusedOne() const { return refusedOne_; }

  std::atomic<bool> failing{false};

 private:
  // Whether this write is refused.
  bool refuse() {
    if (failing) return true;
    if (countdown_ <= 0 || --countdown_ != 0) return false;
    refusedOne_ = true;
    return true;
  }

  class Switched final : public dr::DrFile {
   public:
    Switched(dr::DrFile* inner, SwitchedFiles& owner) : inner_(inner), owner_(owner) {}
    ~Switched() override { delete inner_; }
    vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
      return inner_->readAt(offset, buffer, n);
    }
    vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
      return owner_.refuse() ? static_cast<vexaStatus>(VEXA_IO_FAILED)
                             : inner_->writeAt(offset, bytes, n);
    }
    vexaStatus truncate(uint64_t length) override {
      return owner_.failing ? static_cast<vexaStatus>(VEXA_IO_FAILED) : inner_->truncate(length);
    }
    vexaStatus sync() override {
      return owner_.failing ? static_cast<vexaStatus>(VEXA_IO_FAILED) : inner_->sync();
    }
    vexaStatus size(uint64_t* size) override { return inner_->size(size); }
    vexaStatus close() override { return inner_->close(); }

   private:
    dr::DrFile* inner_;
    SwitchedFiles& owner_;
  };

  int countdown_ = 0;
  bool refusedOne_ = false;
};

}  // namespace vexa::test
