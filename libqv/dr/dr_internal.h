// The record store's state (vexaDr) and the operations its units share:
// dr.cpp (the interface), dr_recover.cpp (the scan at open) and dr_write.cpp
// (placing versions and tombstones, growing and cutting the file).
//
// The id table maps every known record id to its entry: a live record, or a
// deleted one whose tombstone must stay because old copies of the record
// still lie in free space. An entry's old-copy count may exceed the copies
// that are really left (never fall short of them): a tombstone is released
// only when the count reaches 0.
//
// After a write, resize or flush of the file fails, `failure` keeps its
// status and every change is refused with it: what reached the file is
// unknown, and only the scan of the next open can tell.
#pragma once

#include <cstdint>

#include "dr_file.h"
#include "dr_format.h"
#include "dr_space.h"
#include "vexa_internal.h"

namespace vexa::dr {

struct DrEntry {
  uint64_t id;
  uint64_t generation;  // 0 = deleted: the entry only keeps the tombstone's place
  uint32_t firstBlock;
  uint32_t length;
  uint32_t tag;
  int32_t oldCopies;  // old copies of this record known to lie in free space
  uint8_t slotWords;
  bool queued;            // on the release queue
  bool foundAsTombstone;  // on the list of tombstones found at open
  DrPiece* tombstone;     // its held piece while deleted
  DrEntry* nextQueued;

  bool deleted() const { return generation == kTombstone; }
  uint32_t blockCount() const { return static_cast<uint32_t>(blocksFor(slotWords, length)); }
};

// The capacity the free-space map is made for (its skip lists' level cap).
inline constexpr uint64_t kSpaceCapacity = 1048576;

}  // namespace vexa::dr

struct vexaDr {
  vexa::dr::DrFile* file;
  uint32_t endBlock;  // holds the end marker
  uint64_t nextId;
  vexaU64Hash* ids;  // record id -> DrEntry
  vexa::dr::DrSpace* space;
  vexa::dr::DrEntry* releaseQueue;  // deleted records whose tombstones may go
  vexaDpa* foundTombstones;         // while opening
  uint64_t minTruncSize;
  vexaStatus failure;
  unsigned char* buffer;  // where writes are put together
  size_t bufferSize;
  char* name;
};

namespace vexa::dr {

// C linkage: exported from the shared library like every other _vexa name.
extern "C" {

// An empty state: next id 256, empty table and map, end block 0; 0 or 19.
VEXA_API vexaStatus _vexaDr_CreateState(vexaDr** store, const char* name);
// Rebuilds the id table and the map from the file's blocks 1 and up.
VEXA_API vexaStatus _vexaDr_Recover(vexaDr* store, uint64_t fileSize);

// An extent with at least n free blocks, growing the file once when none
// has them; none with the status.
VEXA_API DrExtent* _vexaDr_AllocateBlocks(vexaDr* store, uint32_t n, vexaStatus* status);
VEXA_API vexaStatus _vexaDr_Grow(vexaDr* store, uint32_t n);
// Writes the version (header, data, padding; tombstones packed in front when
// needed) in one write and gives its first block.
VEXA_API vexaStatus _vexaDr_WriteRecord(vexaDr* store, DrExtent* extent, DrRecordHeader& header,
                                        const void* data, uint32_t* firstBlock);
// Writes a tombstone at the extent's first free block and holds it there.
VEXA_API vexaStatus _vexaDr_WriteTombstone(vexaDr* store, DrExtent* extent, uint64_t id,
                                           DrPiece** held);

}  // extern "C"

// Frees the state and closes the file (if any) without writing.
void destroyState(vexaDr* store);

DrEntry* findEntry(vexaDr* store, uint64_t id);
// Removes an entry from the table and frees it.
void forgetEntry(vexaDr* store, DrEntry* entry);
// The old version's blocks become free space marked with the record's id;
// the entry's old-copy count grows (also when the map refuses them: the
// copy stays on disk all the same).
void giveBack(vexaDr* store, DrEntry* entry, uint32_t firstBlock, uint32_t blockCount);
// Carries out the queued tombstone releases.
void runReleases(vexaDr* store);
DrSpaceListener listenerFor(vexaDr* store);

// The file operations that change it; a failure is kept in `failure`.
vexaStatus writeAt(vexaDr* store, uint64_t offset, const void* bytes, size_t n);
vexaStatus resizeFile(vexaDr* store, uint64_t length);
// A write buffer of at least n bytes, or none.
unsigned char* writeBuffer(vexaDr* store, size_t n);

}  // namespace vexa::dr
