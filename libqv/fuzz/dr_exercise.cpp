// The record store's open against an arbitrary file (see dr_exercise.h).
// The file lives in memory: no disk is touched and each input starts from
// its own bytes.
#include "fuzz/dr_exercise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "dr_file.h"
#include "vexa_internal.h"

namespace vexa::fuzz {
namespace {

// Files larger than this are refused by the memory layer (a write past it
// fails as a full disk would).
constexpr uint64_t kLargestFile = 64 << 20;

class MemoryFile final : public dr::DrFile {
 public:
  explicit MemoryFile(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= bytes_.size()) return VEXA_EOF;
    if (bytes_.size() - offset < n) return VEXA_IO_FAILED;
    std::memcpy(buffer, bytes_.data() + offset, n);
    return VEXA_SUCCESS;
  }
  vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
    if (offset > kLargestFile || n > kLargestFile - offset) return VEXA_IO_FAILED;
    if (bytes_.size() < offset + n) bytes_.resize(offset + n);
    std::memcpy(bytes_.data() + offset, bytes, n);
    return VEXA_SUCCESS;
  }
  vexaStatus truncate(uint64_t length) override {
    if (length > kLargestFile) return VEXA_IO_FAILED;
    bytes_.resize(length);
    return VEXA_SUCCESS;
  }
  vexaStatus sync() override { return VEXA_SUCCESS; }
  vexaStatus size(uint64_t* size) override {
    *size = bytes_.size();
    return VEXA_SUCCESS;
  }
  vexaStatus close() override { return VEXA_SUCCESS; }

 private:
  std::vector<unsigned char>& bytes_;
};

class MemoryFiles final : public dr::DrFileSystem {
 public:
  explicit MemoryFiles(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  vexaStatus open(const char*, uint32_t, dr::DrFile** file) override {
    *file = new (std::nothrow) MemoryFile(bytes_);
    return *file != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
  }

 private:
  std::vector<unsigned char>& bytes_;
};

using Records = std::map<uint64_t, std::vector<unsigned char>>;

int64_t collect(vexaDr*, uint64_t id, uint64_t, uint64_t, void* closure) {
  static_cast<std::vector<uint64_t>*>(closure)->push_back(id);
  return 0;
}

// Every live record with its data as Get gives it (records that do not
// check, or claim more bytes than the file holds, are left out).
Records readAll(vexaDr* store, size_t fileSize) {
  std::vector<uint64_t> ids;
  _vexaDr_Scan(store, collect, &ids);
  Records records;
  for (uint64_t id : ids) {
    int32_t length = 0, tag = 0;
    if (_vexaDr_DescribeId(store, id, &length, &tag) != VEXA_SUCCESS || length < 0 ||
        static_cast<size_t>(length) > fileSize)
      continue;
    std::vector<unsigned char> data(static_cast<size_t>(length));
    _vexaDr_GetNoCrc(store, id, data.data(), length);
    if (_vexaDr_Get(store, id, data.data(), length) == VEXA_SUCCESS) records[id] = data;
  }
  return records;
}

}  // namespace

void exerciseStoreFile(const uint8_t* data, size_t size) {
  std::vector<unsigned char> file(data, data + size);
  MemoryFiles files(file);
  vexaDr* store = nullptr;
  if (dr::openStore(&store, "fuzz.store", VEXA_DR_CREATE, files) == VEXA_SUCCESS) {
    Records records = readAll(store, file.size());
    // Changes driven by the records found: every other one is updated
    // (with its own bytes, one byte longer), every third deleted, and one
    // record appended.
    int n = 0;
    for (auto& [id, bytes] : records) {
      ++n;
      if (n % 3 == 0) {
        if (_vexaDr_Delete(store, id) == VEXA_SUCCESS) bytes.clear();
      } else if (n % 2 == 0) {
        bytes.push_back(static_cast<unsigned char>(n));
        if (_vexaDr_Update(store, id, bytes.data(), static_cast<int32_t>(bytes.size())) !=
            VEXA_SUCCESS)
          bytes.pop_back();
      }
    }
    std::erase_if(records, [](const auto& record) { return record.second.empty(); });
    const unsigned char added[] = "appended by the fuzz target";
    uint64_t id = 0;
    if (_vexaDr_Append(store, &id, added, sizeof added, 3) == VEXA_SUCCESS)
      records[id].assign(added, added + sizeof added);
    _vexaDr_Truncate(store);
    _vexaDr_Close(store);
    // What the store wrote must read back the same.
    store = nullptr;
    if (dr::openStore(&store, "fuzz.store", 0, files) != VEXA_SUCCESS) std::abort();
    Records again = readAll(store, file.size());
    for (const auto& [kept, bytes] : records) {
      auto found = again.find(kept);
      if (found == again.end() || found->second != bytes) std::abort();
    }
    _vexaDr_Close(store);
  }
}

}  // namespace vexa::fuzz
