// vexaDr: the record store. One file of 512-byte blocks: the file header in
// block 0, then record versions, tombstones and the end marker. In memory an
// id table says where each live record is and a free-space map
// (dr_space.cpp) where new versions may go. An update writes the new version
// elsewhere and only then gives the old blocks back; a delete writes a
// one-block tombstone; every operation that returns 0 has written all that
// the recovery scan of the next open (dr_recover.cpp) needs. Each operation
// reserves the memory it may need before it writes, so that nothing fails
// between a write and the bookkeeping that follows it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "derror.h"
#include "dr_internal.h"

namespace vexa::dr {

namespace {

// Keeps an in-memory entry for each record and pairs every change with a file write. A change
// checks the sticky failure and reserves memory, allocates blocks, writes, and only then updates
// the entry and hands the old blocks to the space map. The space map reports back through two
// callbacks, which find the entry by id. A deleted record's entry stays until its old copies are
// gone; it is then queued, and the next successful append, update or delete releases the tombstone
// and drops the entry. Reads take the position from the entry and do not touch the queue.
constexpr uint32_t kIdBuckets = 4;
constexpr int32_t kFoundTombstoneCapacity = 64;

// Called back by the space map for an old version of a record. It only queues the entry;
// runReleases does the release, which calls into the space map itself. With two old copies of a
// deleted record, the first call lowers the count to 1 and the second queues the entry.
void oldCopyGone(void* context, uint64_t id) {
  auto* store = static_cast<vexaDr*>(context);
  DrEntry* entry = findEntry(store, id);
  if (entry == nullptr) return;  // lazily deleted: nothing waits for it
  if (entry->oldCopies > 0) --entry->oldCopies;
  // A live record needs no release, and the queued flag keeps an entry from being linked into the
  // queue twice.
  if (!entry->deleted() || entry->oldCopies != 0 || entry->queued) return;
  entry->queued = true;
  entry->nextQueued = store->releaseQueue;
  store->releaseQueue = entry;
}

// runReleases later passes firstBlock to the space map, so it must follow the tombstone when that
// moves.
void tombstoneMoved(void* context, uint64_t id, uint32_t block) {
  DrEntry* entry = findEntry(static_cast<vexaDr*>(context), id);
  if (entry != nullptr) entry->firstBlock = block;
}

// A new file: the file header at 0 and the end marker in block 1, written
// together (548 bytes).
vexaStatus initialize(vexaDr* store) {
  // 512 bytes for block 0 plus 36 for the marker's header; the rest of block 0 stays zero.
  unsigned char bytes[kBlockSize + kHeaderSize] = {};
  DrFileHeader::encodeNew(bytes);
  encodeEndMarker(bytes + kBlockSize);
  vexaStatus status = store->file->writeAt(0, bytes, sizeof bytes);
  if (status != VEXA_SUCCESS) return status;
  // The end block is the one that holds the end marker, here directly behind the file header.
  store->endBlock = 1;
  return VEXA_SUCCESS;
}

vexaStatus load(vexaDr* store) {
  uint64_t size = 0;
  if (store->file->size(&size) != VEXA_SUCCESS) return VEXA_IO_FAILED;
  // An empty file is treated as a new store. A non-empty one shorter than a header is refused
  // below and is not overwritten.
  if (size == 0) return initialize(store);
  if (size < kHeaderSize) return VEXA_FILE_NOT_FOUND;
  unsigned char header[kHeaderSize];
  vexaStatus status = store->file->readAt(0, header, sizeof header);
  if (status == VEXA_EOF) return VEXA_FILE_NOT_FOUND;
  if (status != VEXA_SUCCESS) return status;
  if (!DrFileHeader::check(header)) return VEXA_INVALID_FILE;
  return _vexaDr_Recover(store, size);
}

// The file flags for the store flags: create and write-through pass on;
// without shared writing others may only read.
uint32_t fileFlagsFor(uint32_t flags) {
  uint32_t fileFlags = flags & (VEXA_FILE_CREATE | VEXA_FILE_WRITE_THROUGH);
  if ((flags & VEXA_DR_SHARE_WRITE) == 0) fileFlags |= VEXA_FILE_SHARE_READ;
  return fileFlags;
}

// Hides tombstones from callers: a deleted record looks the same as one that never existed.
DrEntry* liveEntry(vexaDr* store, uint64_t id) {
  DrEntry* entry = findEntry(store, id);
  return entry != nullptr && !entry->deleted() ? entry : nullptr;
}

// The checks every change makes before it writes.
vexaStatus prepareChange(vexaDr* store) {
  // The first failure is sticky: once it is set, appends, updates and deletes that would write are
  // refused with that status.
  if (store->failure != VEXA_SUCCESS) return store->failure;
  // Memory is secured before the write, because giveBack runs after it and has no way to undo what
  // is already in the file.
  return _vexaDrSpace_Reserve(store->space);
}

DrRecordHeader versionHeader(uint64_t id, uint64_t generation, const void* data, uint32_t length,
                             uint32_t tag) {
  DrRecordHeader header;
  header.dataCrc = _vexaDr_Crc32(data, length);
  header.id = id;
  header.generation = generation;
  header.length = length;
  header.tag = tag;
  return header;
}

// Reads the header of a live record and checks that it is this version.
vexaStatus readHeader(vexaDr* store, const DrEntry& entry, DrRecordHeader* header) {
  // Room for 255 slot words, the most an entry may have for the read to fit.
  unsigned char bytes[kHeaderSize + 255 * kSlotWordSize];
  uint64_t prefix = prefixBytes(entry.slotWords);
  vexaStatus status = store->file->readAt(offsetOf(entry.firstBlock), bytes, prefix);
  if (status != VEXA_SUCCESS) return status;
  *header = DrRecordHeader::decode(bytes);
  std::span<const unsigned char> slots(bytes + kHeaderSize, prefix - kHeaderSize);
  // The checksum alone is not enough: a block that now holds another record or another generation
  // could carry a valid header, so the identity and the length are compared with the entry too.
  if (header->slotWords != entry.slotWords ||
      DrRecordHeader::crcOf(bytes, slots) != header->headerCrc || header->id != entry.id ||
      header->generation != entry.generation || header->length != entry.length)
    return VEXA_IO_FAILED;
  return VEXA_SUCCESS;
}

// The buffer checks of Get and GetNoCrc; the live entry, or none with the
// status.
DrEntry* readable(vexaDr* store, uint64_t id, const void* buffer, int32_t size,
                  vexaStatus* status) {
  *status = VEXA_INVALID_ARGUMENT;
  if (store == nullptr || buffer == nullptr || size < 0) return nullptr;
  DrEntry* entry = liveEntry(store, id);
  *status = VEXA_NOT_FOUND;
  if (entry == nullptr) return nullptr;
  *status = VEXA_INSUFFICIENT_BUFFER;
  if (static_cast<uint32_t>(size) < entry->length) return nullptr;
  *status = VEXA_SUCCESS;
  return entry;
}

void reportDamage(vexaDr* store, const DrEntry& entry) {
  _vexa_derror("Record store %s: record %llu at block %u does not check.",
               vexa::log::Escaped(store->name).c_str(), static_cast<unsigned long long>(entry.id),
               entry.firstBlock);
}

}  // namespace

vexaStatus _vexaDr_CreateState(vexaDr** out, const char* name) {
  // Zeroed memory leaves the members not yet created null, so destroyState can take apart a
  // half-built store.
  auto* store = static_cast<vexaDr*>(std::calloc(1, sizeof(vexaDr)));
  if (store == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  store->nextId = kFirstRecordId;
  store->ids = _vexaU64Hash_Create(kIdBuckets);
  store->space = _vexaDrSpace_Create(kSpaceCapacity, listenerFor(store));
  store->foundTombstones = _vexaDpa_Create(kFoundTombstoneCapacity);
  store->name = strdup(name);
  if (store->ids == nullptr || store->space == nullptr || store->foundTombstones == nullptr ||
      store->name == nullptr) {
    destroyState(store);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  *out = store;
  return VEXA_SUCCESS;
}

// Also called on a partly built store, hence the check for a missing id table.
void destroyState(vexaDr* store) {
  if (store->ids != nullptr) {
    vexaU64HashIterator iterator;
    _vexaU64Hash_IteratorInit(store->ids, &iterator);
    void* entry;
    while (_vexaU64Hash_Next(&iterator, nullptr, &entry)) std::free(entry);
    _vexaU64Hash_Destroy(store->ids);
  }
  _vexaDrSpace_Destroy(store->space);
  _vexaDpa_Destroy(store->foundTombstones);
  delete store->file;
  std::free(store->buffer);
  std::free(store->name);
  std::free(store);
}

DrSpaceListener listenerFor(vexaDr* store) { return {oldCopyGone, tombstoneMoved, store}; }

// Returns deleted records as well; callers that need a live one use liveEntry.
DrEntry* findEntry(vexaDr* store, uint64_t id) {
  void* entry = nullptr;
  return _vexaU64Hash_Get(store->ids, id, &entry) == VEXA_SUCCESS ? static_cast<DrEntry*>(entry)
                                                                  : nullptr;
}

// The table entry is removed first, because the id is read from the memory freed next. The entry
// must not be in the release queue, which would keep a dangling pointer.
void forgetEntry(vexaDr* store, DrEntry* entry) {
  _vexaU64Hash_Remove(store->ids, entry->id);
  std::free(entry);
}

// Runs after the new version or tombstone has been written. The extent carries the record's id, so
// that oldCopyGone can find the entry and lower the count raised here.
void giveBack(vexaDr* store, DrEntry* entry, uint32_t firstBlock, uint32_t blockCount) {
  vexaStatus status =
      _vexaDrSpace_AddExtent(store->space, entry->id, firstBlock, blockCount, false, nullptr);
  if (status != VEXA_SUCCESS) reportInconsistency("Fatal Error");
  ++entry->oldCopies;
}

void runReleases(vexaDr* store) {
  // The head is read again on each turn, so entries queued while a tombstone is being released are
  // handled in the same call.
  while (DrEntry* entry = store->releaseQueue) {
    store->releaseQueue = entry->nextQueued;
    // The entry is unlinked and unmarked before anything else, since forgetEntry may free it at
    // the end of the turn.
    entry->queued = false;
    // The conditions are checked again at release time; an entry that no longer meets them is
    // kept, and oldCopyGone can queue it anew.
    if (!entry->deleted() || entry->oldCopies != 0 || entry->tombstone == nullptr) continue;
    if (_vexaDrSpace_Release(store->space, entry->firstBlock, entry->tombstone) != VEXA_SUCCESS)
      reportInconsistency("Fatal Error");
    forgetEntry(store, entry);
  }
}

vexaStatus openStore(vexaDr** out, const char* name, uint32_t flags, DrFileSystem& files) {
  if (out == nullptr || name == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaDr* store = nullptr;
  // The state is built before the file is opened, so running out of memory here does not create a
  // file.
  vexaStatus status = _vexaDr_CreateState(&store, name);
  if (status != VEXA_SUCCESS) return status;
  status = files.open(name, fileFlagsFor(flags), &store->file);
  if (status == VEXA_SUCCESS) status = load(store);
  // Loading can succeed and still leave a failure recorded in the store; such a store is not
  // handed out.
  if (status == VEXA_SUCCESS && store->failure != VEXA_SUCCESS) status = store->failure;
  if (status != VEXA_SUCCESS) {
    destroyState(store);
    return status;
  }
  *out = store;
  return VEXA_SUCCESS;
}

}  // namespace vexa::dr

using namespace vexa::dr;

extern "C" {

vexaStatus _vexaDr_Open(vexaDr** store, const char* name, uint32_t flags) {
  return openStore(store, name, flags, defaultFileSystem());
}

vexaStatus _vexaDr_Close(vexaDr* store) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  // A store that has failed is closed without truncation, so its file is not changed further.
  if (store->failure == VEXA_SUCCESS) _vexaDr_Truncate(store);
  vexaStatus status = store->file->close();
  // The state is freed even when closing the file fails, so the handle must not be used again in
  // either case.
  destroyState(store);
  if (status != VEXA_SUCCESS) return VEXA_IO_FAILED;
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_Append(vexaDr* store, uint64_t* id, const void* data, int32_t length,
                          int32_t tag) {
  if (store == nullptr || id == nullptr || data == nullptr || length <= 0)
    return VEXA_INVALID_ARGUMENT;
  vexaStatus status = prepareChange(store);
  if (status != VEXA_SUCCESS) return status;
  auto* entry = static_cast<DrEntry*>(std::calloc(1, sizeof(DrEntry)));
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  entry->id = store->nextId;
  entry->generation = kFirstGeneration;
  entry->length = static_cast<uint32_t>(length);
  entry->tag = static_cast<uint32_t>(tag);
  // The entry enters the table before the write, so a lack of memory shows up while the file is
  // still unchanged.
  if (_vexaU64Hash_Set(store->ids, entry->id, entry) != VEXA_SUCCESS) {
    std::free(entry);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  DrExtent* extent = _vexaDr_AllocateBlocks(store, entry->blockCount(), &status);
  if (extent != nullptr) {
    DrRecordHeader header =
        versionHeader(entry->id, entry->generation, data, entry->length, entry->tag);
    status = _vexaDr_WriteRecord(store, extent, header, data, &entry->firstBlock);
  }
  // Covers both a failed allocation, which leaves its reason in status, and a failed write. The
  // entry is taken out again and nextId has not moved, so the next append uses the same id.
  if (status != VEXA_SUCCESS) {
    forgetEntry(store, entry);
    return status;
  }
  *id = store->nextId++;
  runReleases(store);
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_Update(vexaDr* store, uint64_t id, const void* data, int32_t length) {
  if (store == nullptr || data == nullptr || length <= 0) return VEXA_INVALID_ARGUMENT;
  DrEntry* entry = liveEntry(store, id);
  if (entry == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = prepareChange(store);
  if (status != VEXA_SUCCESS) return status;
  auto size = static_cast<uint32_t>(length);
  DrExtent* extent =
      _vexaDr_AllocateBlocks(store, static_cast<uint32_t>(blocksFor(0, size)), &status);
  // Up to the end of the write the entry still describes the old version, so a failure leaves the
  // record readable as before.
  if (extent == nullptr) return status;
  DrRecordHeader header = versionHeader(id, entry->generation + 1, data, size, entry->tag);
  uint32_t block = 0;
  status = _vexaDr_WriteRecord(store, extent, header, data, &block);
  if (status != VEXA_SUCCESS) return status;
  // Both values must be taken before the entry is overwritten, since they describe the old
  // version's blocks.
  uint32_t oldBlock = entry->firstBlock;
  uint32_t oldCount = entry->blockCount();
  ++entry->generation;
  entry->firstBlock = block;
  entry->length = size;
  // The new version was sized with no slot words, so the data offset used by reads must not count
  // those of the old one.
  entry->slotWords = 0;
  giveBack(store, entry, oldBlock, oldCount);
  runReleases(store);
  return VEXA_SUCCESS;
}

// A record already deleted keeps its tombstone: nothing is written.
vexaStatus _vexaDr_Delete(vexaDr* store, uint64_t id) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  DrEntry* entry = findEntry(store, id);
  if (entry == nullptr) return VEXA_INVALID_ARGUMENT;
  // Entries of deleted records stay in the table while old copies exist, so a repeated delete
  // succeeds during that time; once the entry is released, the same id gives
  // VEXA_INVALID_ARGUMENT.
  if (entry->deleted()) return VEXA_SUCCESS;
  vexaStatus status = prepareChange(store);
  if (status != VEXA_SUCCESS) return status;
  DrExtent* extent = _vexaDr_AllocateBlocks(store, 1, &status);
  if (extent == nullptr) return status;
  DrPiece* held = nullptr;
  status = _vexaDr_WriteTombstone(store, extent, id, &held);
  if (status != VEXA_SUCCESS) return status;
  uint32_t oldBlock = entry->firstBlock;
  uint32_t oldCount = entry->blockCount();
  entry->generation = kTombstone;
  // From here on firstBlock names the tombstone's block, and the piece kept in the entry is what
  // runReleases hands back.
  entry->firstBlock = held->start;
  entry->length = 0;
  entry->tag = 0;
  entry->slotWords = 0;
  entry->tombstone = held;
  // The count includes copies left by updates: a record updated once, with that copy still around,
  // now waits for two.
  giveBack(store, entry, oldBlock, oldCount);
  runReleases(store);
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_LazyDelete(vexaDr* store, uint64_t id) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  DrEntry* entry = liveEntry(store, id);
  if (entry == nullptr) return VEXA_INVALID_ARGUMENT;
  // The blocks are given back under id 0 rather than the record's id, and no tombstone is written.
  // The entry is dropped at once, so later callbacks for its older copies find nothing.
  vexaStatus status = _vexaDrSpace_AddExtent(store->space, 0, entry->firstBlock,
                                             entry->blockCount(), false, nullptr);
  // No memory was reserved beforehand, so this failure is expected and returns with the record
  // still live.
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) return status;
  if (status != VEXA_SUCCESS) reportInconsistency("Fatal Error");
  forgetEntry(store, entry);
  return VEXA_SUCCESS;
}

// Checks the header against the entry first and then the data against the header's checksum. On an
// error the buffer may already hold data that did not check.
vexaStatus _vexaDr_Get(vexaDr* store, uint64_t id, void* buffer, int32_t size) {
  vexaStatus status;
  DrEntry* entry = readable(store, id, buffer, size, &status);
  if (entry == nullptr) return status;
  DrRecordHeader header;
  status = readHeader(store, *entry, &header);
  if (status == VEXA_SUCCESS) {
    // Data follows the header and the slot words: with no slot words, a record at block 3 starts
    // its data at 3 * 512 + 36 = 1572.
    uint64_t at = offsetOf(entry->firstBlock) + prefixBytes(entry->slotWords);
    status = store->file->readAt(at, buffer, entry->length);
    // A live record must lie wholly inside the file, so reaching the end counts as damage.
    if (status == VEXA_EOF) status = VEXA_IO_FAILED;
    if (status == VEXA_SUCCESS && _vexaDr_Crc32(buffer, entry->length) != header.dataCrc)
      status = VEXA_IO_FAILED;
  }
  if (status == VEXA_IO_FAILED) reportDamage(store, *entry);
  return status;
}

// Skips the header as well as the checksum: one read at the place the entry names, with the file's
// own status returned.
vexaStatus _vexaDr_GetNoCrc(vexaDr* store, uint64_t id, void* buffer, int32_t size) {
  vexaStatus status;
  DrEntry* entry = readable(store, id, buffer, size, &status);
  if (entry == nullptr) return status;
  uint64_t at = offsetOf(entry->firstBlock) + prefixBytes(entry->slotWords);
  return store->file->readAt(at, buffer, entry->length);
}

// Answers from the entry in memory without reading the file.
vexaStatus _vexaDr_DescribeId(vexaDr* store, uint64_t id, int32_t* length, int32_t* tag) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  DrEntry* entry = liveEntry(store, id);
  if (entry == nullptr) return VEXA_INVALID_ARGUMENT;
  if (length != nullptr) *length = static_cast<int32_t>(entry->length);
  if (tag != nullptr) *tag = static_cast<int32_t>(entry->tag);
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_Scan(vexaDr* store, vexaDrScanCallback callback, void* closure) {
  if (store == nullptr || callback == nullptr) return VEXA_INVALID_ARGUMENT;
  // Includes deleted records, so it is an upper limit for the ids collected below.
  uint32_t count = _vexaU64Hash_Count(store->ids);
  if (count == 0) return VEXA_SUCCESS;
  // The ids are copied first so that the callback may change the store without disturbing a table
  // walk.
  auto* ids = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * count));
  if (ids == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  uint32_t live = 0;
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(store->ids, &iterator);
  uint64_t id;
  void* value;
  while (_vexaU64Hash_Next(&iterator, &id, &value))
    if (!static_cast<DrEntry*>(value)->deleted()) ids[live++] = id;
  std::sort(ids, ids + live);
  for (uint32_t i = 0; i < live; ++i) {
    // Looked up again because an earlier callback may have deleted the record: with ids 3, 5 and
    // 7, deleting 5 during the call for 3 leaves 7 as the next one. Records added during the scan
    // are not visited.
    DrEntry* entry = liveEntry(store, ids[i]);
    if (entry != nullptr && callback(store, ids[i], entry->length, entry->tag, closure) != 0) break;
  }
  std::free(ids);
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_Synchronize(vexaDr* store) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  // A failed sync is remembered and blocks later changes; an earlier failure is not overwritten.
  // Once a failure is set, this call keeps returning VEXA_IO_FAILED even if a later sync succeeds.
  if (store->file->sync() != VEXA_SUCCESS && store->failure == VEXA_SUCCESS)
    store->failure = VEXA_IO_FAILED;
  return store->failure == VEXA_SUCCESS ? VEXA_SUCCESS : VEXA_IO_FAILED;
}

vexaStatus _vexaDr_SetMinTruncSize(vexaDr* store, uint64_t size) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  // Only kept in the open store; this call neither truncates nor writes anything.
  store->minTruncSize = size;
  return VEXA_SUCCESS;
}

}  // extern "C"
