// The record store's recovery scan: opening a file rebuilds the id table and
// the free-space map from the headers of blocks 1 and up, read in large
// windows from the front of the file to the end marker or the file's end.
//
// A version counts only when it is whole: its header checks, its fields are
// ones this store writes, its data lie inside the file and its data CRC
// holds. Anything else (a block never written, data of an older version, a
// version cut short by a crash, damage) is garbage: that one block becomes
// free space and the scan goes on at the next block, so that nothing behind
// a torn header is passed over. Of the versions of one record the highest
// generation wins and a tombstone beats them all; the versions that lose are
// old copies. A tombstone stays held while old copies of its record remain.
// Garbage at the end of the file moves the end marker down to where it
// begins; whatever lies behind the end marker is cut off or turned into zero
// bytes, so that no block beyond the end can ever come back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "derror.h"
#include "dr_internal.h"

namespace vexa::dr {

namespace {

constexpr size_t kWindowSize = size_t{1} << 20;

// Reads the file forward through a window of bytes: 1 MiB, or the whole
// file when it is smaller. Every view lies inside the file.
class ScanReader {
 public:
  ScanReader(DrFile* file, uint64_t size)
      : file_(file),
        size_(size),
        capacity_(
            static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(size, kWindowSize), 1))),
        window_(static_cast<unsigned char*>(std::malloc(capacity_))) {}
  ~ScanReader() { std::free(window_); }
  ScanReader(const ScanReader&) = delete;
  ScanReader& operator=(const ScanReader&) = delete;

  bool ready() const { return window_ != nullptr; }
  uint64_t size() const { return size_; }

  // n bytes (at most the window) at an offset inside the file.
  vexaStatus view(uint64_t offset, size_t n, const unsigned char** bytes) {
    if (offset < start_ || offset + n > start_ + length_) {
      uint64_t left = size_ - offset;
      length_ = left < capacity_ ? static_cast<size_t>(left) : capacity_;
      start_ = offset;
      vexaStatus status = file_->readAt(offset, window_, length_);
      if (status != VEXA_SUCCESS) {
        length_ = 0;
        return status;
      }
    }
    *bytes = window_ + (offset - start_);
    return VEXA_SUCCESS;
  }

  vexaStatus crcOf(uint64_t offset, uint64_t n, uint32_t* crc) {
    Crc running;
    while (n > 0) {
      size_t piece = n < capacity_ ? static_cast<size_t>(n) : capacity_;
      const unsigned char* bytes;
      vexaStatus status = view(offset, piece, &bytes);
      if (status != VEXA_SUCCESS) return status;
      running.add(bytes, piece);
      offset += piece;
      n -= piece;
    }
    *crc = running.finish();
    return VEXA_SUCCESS;
  }

 private:
  DrFile* file_;
  uint64_t size_;
  size_t capacity_;
  unsigned char* window_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

enum class Found {
  kBlank,       // zero bytes where a header would be: never written
  kUnreadable,  // no header that checks
  kDamaged,     // a header that checks, over a version that does not
  kEndMarker,
  kVersion,
};

struct Reading {
  Found kind;
  DrRecordHeader header;
  uint32_t blocks;
};

bool allZero(const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// What lies at a block; only a failed read is an error.
vexaStatus readBlock(ScanReader& reader, uint32_t block, Reading* found) {
  uint64_t offset = offsetOf(block);
  uint64_t left = reader.size() - offset;
  const unsigned char* bytes;
  if (left < kHeaderSize) {
    vexaStatus status = reader.view(offset, static_cast<size_t>(left), &bytes);
    if (status != VEXA_SUCCESS) return status;
    found->kind = allZero(bytes, static_cast<size_t>(left)) ? Found::kBlank : Found::kUnreadable;
    return VEXA_SUCCESS;
  }
  vexaStatus status = reader.view(offset, kHeaderSize, &bytes);
  if (status != VEXA_SUCCESS) return status;
  Found garbage = allZero(bytes, kHeaderSize) ? Found::kBlank : Found::kUnreadable;
  DrRecordHeader header = DrRecordHeader::decode(bytes);
  uint64_t prefix = prefixBytes(header.slotWords);
  found->kind = garbage;
  if (prefix > left) return VEXA_SUCCESS;
  status = reader.view(offset, static_cast<size_t>(prefix), &bytes);
  if (status != VEXA_SUCCESS) return status;
  std::span<const unsigned char> slots(bytes + kHeaderSize, prefix - kHeaderSize);
  if (DrRecordHeader::crcOf(bytes, slots) != header.headerCrc) return VEXA_SUCCESS;

  found->header = header;
  found->kind = Found::kDamaged;
  if (header.isEndMarker()) {
    found->kind = Found::kEndMarker;
    return VEXA_SUCCESS;
  }
  uint64_t blocks = blocksFor(header.slotWords, header.length);
  if (header.id < kFirstRecordId || header.id > kLargestId || header.length > kLargestLength ||
      (header.isTombstone() && header.length != 0) || block + blocks > UINT32_MAX ||
      prefix + header.length > left)
    return VEXA_SUCCESS;
  uint32_t crc = kNoDataCrc;
  if (header.length > 0) {
    status = reader.crcOf(offset + prefix, header.length, &crc);
    if (status != VEXA_SUCCESS) return status;
  }
  if (crc != header.dataCrc) return VEXA_SUCCESS;
  found->kind = Found::kVersion;
  found->blocks = static_cast<uint32_t>(blocks);
  return VEXA_SUCCESS;
}

// What the scan found wrong, for the log.
struct Damage {
  uint32_t unreadable = 0;  // blocks with something other than a header or zeros
  uint32_t damaged = 0;     // versions whose header checks and whose rest does not
  uint64_t firstDamagedId = 0;
  uint32_t firstDamagedBlock = 0;
  uint32_t tail = 0;  // garbage blocks at the end, cut off
};

class Recovery {
 public:
  explicit Recovery(vexaDr* store) : store_(store) {}

  vexaStatus run(uint64_t fileSize);

 private:
  void garbage(uint32_t block, const Reading& found);
  vexaStatus endGarbage(uint32_t block);
  vexaStatus place(const DrRecordHeader& header, uint32_t block, uint32_t blocks);
  vexaStatus addOldCopy(DrEntry* entry, uint32_t first, uint32_t count);
  vexaStatus noteTombstone(DrEntry* entry);
  vexaStatus settleTombstones();
  vexaStatus finishEnd(uint64_t fileSize, bool atMarker);
  void report() const;

  vexaDr* store_;
  bool inGarbage_ = false;
  uint32_t garbageStart_ = 0;
  uint32_t garbageUnreadable_ = 0;  // unreadable blocks of the current run
  uint32_t records_ = 0;
  Damage damage_;
};

void Recovery::garbage(uint32_t block, const Reading& found) {
  if (!inGarbage_) {
    inGarbage_ = true;
    garbageStart_ = block;
    garbageUnreadable_ = 0;
  }
  if (found.kind == Found::kUnreadable) ++garbageUnreadable_;
  if (found.kind == Found::kDamaged) {
    ++garbageUnreadable_;
    if (damage_.damaged++ == 0) {
      damage_.firstDamagedId = found.header.id;
      damage_.firstDamagedBlock = block;
    }
  }
}

// The garbage run up to `block` becomes free space without a record.
vexaStatus Recovery::endGarbage(uint32_t block) {
  if (!inGarbage_) return VEXA_SUCCESS;
  inGarbage_ = false;
  damage_.unreadable += garbageUnreadable_;
  return _vexaDrSpace_AddExtent(store_->space, 0, garbageStart_, block - garbageStart_, false,
                                nullptr);
}

vexaStatus Recovery::addOldCopy(DrEntry* entry, uint32_t first, uint32_t count) {
  vexaStatus status =
      _vexaDrSpace_AddExtent(store_->space, entry->id, first, count, false, nullptr);
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) return status;
  ++entry->oldCopies;  // also when refused: the copy is on disk
  return VEXA_SUCCESS;
}

vexaStatus Recovery::noteTombstone(DrEntry* entry) {
  if (entry->foundAsTombstone) return VEXA_SUCCESS;
  if (!_vexaDpa_Add(store_->foundTombstones, entry)) return VEXA_MEMORY_ALLOCATION_FAILED;
  entry->foundAsTombstone = true;
  return VEXA_SUCCESS;
}

void adopt(DrEntry* entry, const DrRecordHeader& header, uint32_t block) {
  entry->generation = header.generation;
  entry->firstBlock = block;
  entry->length = header.length;
  entry->tag = header.tag;
  entry->slotWords = header.slotWords;
}

vexaStatus Recovery::place(const DrRecordHeader& header, uint32_t block, uint32_t blocks) {
  DrEntry* entry = findEntry(store_, header.id);
  if (entry == nullptr) {
    entry = static_cast<DrEntry*>(std::calloc(1, sizeof(DrEntry)));
    if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    entry->id = header.id;
    adopt(entry, header, block);
    if (_vexaU64Hash_Set(store_->ids, entry->id, entry) != VEXA_SUCCESS) {
      std::free(entry);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    if (!header.isTombstone()) return VEXA_SUCCESS;
    return noteTombstone(entry);
  }
  if (!header.isTombstone() && (entry->deleted() || entry->generation >= header.generation))
    return addOldCopy(entry, block, blocks);
  vexaStatus status;
  if (entry->deleted()) {
    // A second tombstone: the first one is only free space now.
    status = _vexaDrSpace_AddExtent(store_->space, 0, entry->firstBlock, entry->blockCount(), false,
                                    nullptr);
    if (status == VEXA_ARGUMENTS_CONFLICT) status = VEXA_SUCCESS;
  } else {
    status = addOldCopy(entry, entry->firstBlock, entry->blockCount());
  }
  if (status != VEXA_SUCCESS) return status;
  adopt(entry, header, block);
  if (!header.isTombstone()) return VEXA_SUCCESS;
  return noteTombstone(entry);
}

// A tombstone stays held while old copies of its record remain; else its
// block is free and the record is forgotten.
vexaStatus Recovery::settleTombstones() {
  vexaDpa* found = store_->foundTombstones;
  for (int32_t i = 0; i < found->count; ++i) {
    auto* entry = static_cast<DrEntry*>(found->items[i]);
    entry->foundAsTombstone = false;
    bool keep = entry->oldCopies > 0;
    vexaStatus status =
        _vexaDrSpace_AddExtent(store_->space, keep ? entry->id : 0, entry->firstBlock,
                               entry->blockCount(), keep, keep ? &entry->tombstone : nullptr);
    if (status == VEXA_MEMORY_ALLOCATION_FAILED) return status;
    if (!keep) forgetEntry(store_, entry);
  }
  found->count = 0;
  return VEXA_SUCCESS;
}

// The end marker stays where the scan stopped at one, and what lies behind
// it is turned into zero bytes (the file keeps its size, which truncation
// may have kept on purpose). Else the garbage at the end is cut off and the
// end marker written at the end block.
vexaStatus Recovery::finishEnd(uint64_t fileSize, bool atMarker) {
  uint64_t end = offsetOf(store_->endBlock);
  if (atMarker) {
    if (fileSize <= end + kHeaderSize) return VEXA_SUCCESS;
    vexaStatus status = resizeFile(store_, end + kHeaderSize);
    return status == VEXA_SUCCESS ? resizeFile(store_, fileSize) : status;
  }
  if (fileSize > end) {
    vexaStatus status = resizeFile(store_, end);
    if (status != VEXA_SUCCESS) return status;
  }
  unsigned char marker[kHeaderSize];
  encodeEndMarker(marker);
  return writeAt(store_, end, marker, sizeof marker);
}

void Recovery::report() const {
  if (damage_.unreadable == 0 && damage_.damaged == 0 && damage_.tail == 0) return;
  char first[80] = "";
  if (damage_.damaged > 0)
    _vexa_snprintf(first, sizeof first, " (the first of record %llu at block %u)",
                   static_cast<unsigned long long>(damage_.firstDamagedId),
                   damage_.firstDamagedBlock);
  _vexa_derror(
      "Record store %s: %u records recovered; %u damaged record versions%s were dropped; %u "
      "blocks without a readable header became free space and %u at the end were cut off.",
      vexa::log::Escaped(store_->name).c_str(), records_, damage_.damaged, first,
      damage_.unreadable, damage_.tail);
}

vexaStatus Recovery::run(uint64_t fileSize) {
  ScanReader reader(store_->file, fileSize);
  if (!reader.ready()) return VEXA_MEMORY_ALLOCATION_FAILED;
  uint32_t block = 1;
  uint64_t largestId = kFirstRecordId - 1;
  bool atMarker = false;
  while (offsetOf(block) < fileSize && block < UINT32_MAX) {
    Reading found;
    vexaStatus status = readBlock(reader, block, &found);
    if (status != VEXA_SUCCESS) return status;
    if (found.kind != Found::kVersion && found.kind != Found::kEndMarker) {
      garbage(block++, found);
      continue;
    }
    status = endGarbage(block);
    if (status != VEXA_SUCCESS) return status;
    if (found.kind == Found::kEndMarker) {
      atMarker = true;
      break;
    }
    if (found.header.id > largestId) largestId = found.header.id;
    status = place(found.header, block, found.blocks);
    if (status != VEXA_SUCCESS) return status;
    block += found.blocks;
  }
  // Garbage at the end of the file: the end moves down to where it begins.
  if (inGarbage_) {
    damage_.tail = garbageUnreadable_;
    block = garbageStart_;
  }
  store_->endBlock = block;
  store_->nextId = largestId + 1;
  vexaStatus status = settleTombstones();
  if (status != VEXA_SUCCESS) return status;
  status = finishEnd(fileSize, atMarker);
  if (status != VEXA_SUCCESS) return status;
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(store_->ids, &iterator);
  void* value;
  while (_vexaU64Hash_Next(&iterator, nullptr, &value))
    records_ += static_cast<DrEntry*>(value)->deleted() ? 0 : 1;
  report();
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus _vexaDr_Recover(vexaDr* store, uint64_t fileSize) {
  Recovery recovery(store);
  return recovery.run(fileSize);
}

}  // namespace vexa::dr
