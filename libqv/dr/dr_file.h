// The file under a record store. The store reaches its file only through
// this small interface, so that tests can put a layer in between that tears
// writes (writes a prefix, then fails or stops the world) and check what a
// reopen finds. The default layer is the operating-system layer's vexaFile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::dr {

// One open file. Every operation returns a vexaStatus; readAt gives 71 when
// nothing lies at the offset and 74 when fewer than n bytes do.
class DrFile {
 public:
  virtual ~DrFile() = default;
  virtual vexaStatus readAt(uint64_t offset, void* buffer, size_t n) = 0;
  virtual vexaStatus writeAt(uint64_t offset, const void* bytes, size_t n) = 0;
  virtual vexaStatus truncate(uint64_t length) = 0;
  virtual vexaStatus sync() = 0;
  virtual vexaStatus size(uint64_t* size) = 0;
  // Flushes and closes; the object is deleted by its owner afterwards.
  virtual vexaStatus close() = 0;
};

// Opens files for stores; `flags` are those of _vexaFile_Open.
class DrFileSystem {
 public:
  virtual ~DrFileSystem() = default;
  virtual vexaStatus open(const char* path, uint32_t flags, DrFile** file) = 0;
};

// The operating-system layer; lives for the whole program.
DrFileSystem& defaultFileSystem();

// _vexaDr_Open through another file system (which outlives the store).
vexaStatus openStore(vexaDr** store, const char* name, uint32_t flags, DrFileSystem& files);

}  // namespace vexa::dr
