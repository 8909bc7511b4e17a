// The record store's default file layer: the operating-system layer's
// vexaFile, with its share modes kept by advisory locks.
#include "dr_file.h"

#include <new>

namespace vexa::dr {

namespace {

// Forwards each file operation to the operating-system layer and hands its status back unchanged.
// The file system below opens the handle and wraps it in an OsFile, which owns it from then on.
class OsFile final : public DrFile {
 public:
  explicit OsFile(vexaFile* file) : file_(file) {}
  ~OsFile() override {
    if (file_ != nullptr) _vexaFile_Close(file_);
  }

  vexaStatus readAt(uint64_t offset, void* buffer, size_t n) override {
    return _vexaFile_ReadAt(file_, offset, buffer, n);
  }
  vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) override {
    return _vexaFile_WriteAt(file_, offset, bytes, n);
  }
  vexaStatus truncate(uint64_t length) override { return _vexaFile_Truncate(file_, length); }
  vexaStatus sync() override { return _vexaFile_Sync(file_); }
  vexaStatus size(uint64_t* size) override { return _vexaFile_GetSize(file_, size); }
  vexaStatus close() override {
    vexaStatus status = _vexaFile_Close(file_);
    // Cleared even when the close failed, so that the destructor does not close the handle a
    // second time.
    file_ = nullptr;
    return status;
  }

 private:
  vexaFile* file_;
};

class OsFileSystem final : public DrFileSystem {
 public:
  vexaStatus open(const char* path, uint32_t flags, DrFile** file) override {
    vexaFile* opened = nullptr;
    vexaStatus status = _vexaFile_Open(&opened, path, flags);
    // On this path *file is left as the caller had it.
    if (status != VEXA_SUCCESS) return status;
    *file = new (std::nothrow) OsFile(opened);
    if (*file != nullptr) return VEXA_SUCCESS;
    // No OsFile took over the handle, so it is closed here; *file is null by now.
    _vexaFile_Close(opened);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
};

}  // namespace

DrFileSystem& defaultFileSystem() {
  // Built on the first call and shared by later ones.
  static OsFileSystem files;
  return files;
}

}  // namespace vexa::dr
