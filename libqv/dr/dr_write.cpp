// Placing record versions and tombstones in a record store file: allocation
// from the free-space map, growing the file, the one write of a version
// (with the tombstones packed in front of it when it needs the free runs
// behind them), tombstone writes, and giving the end of the file back.
//
// The order of writes is what keeps a crash harmless. A version is written
// into free blocks and only then are the old ones given back; tombstones are
// packed to lower blocks in the same write, so that a write cut short at any
// byte leaves every tombstone at its old or its new block. Nothing valid
// ever lies beyond the end marker: growing writes the new end marker into
// blocks that were never part of the file, and the write that follows a
// growth always covers the old end marker; cutting the file back removes
// the old blocks before the new end marker is written.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dr_internal.h"

namespace vexa::dr {

namespace {

// A failed change of the file leaves it unknown: further changes are refused.
vexaStatus failed(vexaDr* store, vexaStatus status) {
  if (store->failure == VEXA_SUCCESS) store->failure = status;
  return status;
}

vexaStatus writeEndMarker(vexaDr* store, uint32_t block) {
  unsigned char marker[kHeaderSize];
  encodeEndMarker(marker);
  return writeAt(store, offsetOf(block), marker, sizeof marker);
}

// Fresh tombstones for the held pieces from `from` up to `to`, one block
// each, one after the other.
unsigned char* putTombstones(unsigned char* out, const DrPiece* from, const DrPiece* to) {
  for (const DrPiece* piece = from; piece != to; piece = piece->next) {
    if (!piece->held()) continue;
    encodeTombstone(out, piece->heldId);
    out += kBlockSize;
  }
  return out;
}

}  // namespace

vexaStatus writeAt(vexaDr* store, uint64_t offset, const void* bytes, size_t n) {
  if (store->failure != VEXA_SUCCESS) return store->failure;
  vexaStatus status = store->file->writeAt(offset, bytes, n);
  return status == VEXA_SUCCESS ? status : failed(store, status);
}

vexaStatus resizeFile(vexaDr* store, uint64_t length) {
  if (store->failure != VEXA_SUCCESS) return store->failure;
  vexaStatus status = store->file->truncate(length);
  return status == VEXA_SUCCESS ? status : failed(store, status);
}

unsigned char* writeBuffer(vexaDr* store, size_t n) {
  if (n <= store->bufferSize) return store->buffer;
  void* larger = std::realloc(store->buffer, n);
  if (larger == nullptr) return nullptr;
  store->buffer = static_cast<unsigned char*>(larger);
  store->bufferSize = n;
  return store->buffer;
}

DrExtent* _vexaDr_AllocateBlocks(vexaDr* store, uint32_t n, vexaStatus* status) {
  *status = VEXA_SUCCESS;
  if (DrExtent* extent = _vexaDrSpace_FindFit(store->space, n)) return extent;
  *status = _vexaDr_Grow(store, n);
  if (*status != VEXA_SUCCESS) return nullptr;
  DrExtent* extent = _vexaDrSpace_FindFit(store->space, n);
  if (extent == nullptr) {
    reportInconsistency("Fatal Error");
    *status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return extent;
}

// The end block E moves to E + n + min(16 n, 2048); blocks E and up become
// free. The old end marker at E stays until the write this growth is for
// covers it: no extent had n free blocks before, so that write reaches
// beyond E.
vexaStatus _vexaDr_Grow(vexaDr* store, uint32_t n) {
  uint64_t growth = uint64_t{n} + std::min<uint64_t>(uint64_t{16} * n, 2048);
  uint64_t end = store->endBlock + growth;
  if (end > UINT32_MAX) return VEXA_IO_FAILED;  // the file would pass 2 TiB
  vexaStatus status = writeEndMarker(store, static_cast<uint32_t>(end));
  if (status != VEXA_SUCCESS) return status;
  uint32_t oldEnd = store->endBlock;
  store->endBlock = static_cast<uint32_t>(end);
  status = _vexaDrSpace_AddExtent(store->space, 0, oldEnd, static_cast<uint32_t>(growth), false,
                                  nullptr);
  // The new end marker is on disk: the map cannot go back to the old end.
  return status == VEXA_SUCCESS ? status : failed(store, status);
}

vexaStatus _vexaDr_WriteRecord(vexaDr* store, DrExtent* extent, DrRecordHeader& header,
                               const void* data, uint32_t* firstBlock) {
  uint32_t n = static_cast<uint32_t>(blocksFor(0, header.length));
  DrPlacement placement;
  if (!_vexaDrSpace_Plan(extent, n, &placement)) return VEXA_MEMORY_ALLOCATION_FAILED;
  size_t version = writtenBytes(header.length);
  size_t total = size_t{placement.moved} * kBlockSize + version;
  unsigned char* out = writeBuffer(store, total);
  if (out == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  unsigned char* at =
      placement.moved > 0 ? putTombstones(out, placement.firstRun, placement.lastRun) : out;
  header.slotWords = 0;
  header.encode(at);
  std::memcpy(at + kHeaderSize, data, header.length);
  std::memset(at + kHeaderSize + header.length, 0, version - kHeaderSize - header.length);
  vexaStatus status = writeAt(store, offsetOf(placement.start), out, total);
  if (status != VEXA_SUCCESS) return status;
  *firstBlock = placement.versionBlock();
  _vexaDrSpace_Commit(store->space, extent, placement);
  return VEXA_SUCCESS;
}

vexaStatus _vexaDr_WriteTombstone(vexaDr* store, DrExtent* extent, uint64_t id, DrPiece** held) {
  if (extent->firstRun == nullptr) {
    reportInconsistency("Fatal Error");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  unsigned char block[kBlockSize];
  encodeTombstone(block, id);
  vexaStatus status = writeAt(store, offsetOf(extent->firstRun->start), block, sizeof block);
  if (status != VEXA_SUCCESS) return status;
  *held = _vexaDrSpace_Hold(store->space, extent, id);
  return VEXA_SUCCESS;
}

}  // namespace vexa::dr

using namespace vexa::dr;

extern "C" {

// The last extent, when it reaches the end block and has free blocks, is
// cut off behind its tombstones: they are packed at its start first (one
// write) unless they all lie there already; then the file is cut at the new
// end block and the end marker is written there; then the file is made as
// long as the minimum size asks (the bytes beyond the end marker read 0).
vexaStatus _vexaDr_Truncate(vexaDr* store) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  if (store->failure != VEXA_SUCCESS) return store->failure;
  DrExtent* extent = _vexaDrSpace_Last(store->space);
  if (extent == nullptr || extent->end() != store->endBlock || extent->freeCount == 0)
    return VEXA_SUCCESS;
  bool packed = extent->firstRun->next == nullptr;
  uint32_t end = extent->firstRun->start;
  if (!packed) {
    size_t tombstones = 0;
    for (const DrPiece* piece = extent->pieces.head; piece != nullptr; piece = piece->next)
      tombstones += piece->held() ? 1 : 0;
    unsigned char* out = writeBuffer(store, std::max<size_t>(tombstones * kBlockSize, 1));
    if (out == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    putTombstones(out, extent->pieces.head, nullptr);
    vexaStatus status = writeAt(store, offsetOf(extent->start), out, tombstones * kBlockSize);
    if (status != VEXA_SUCCESS) return status;
    end = extent->start + static_cast<uint32_t>(tombstones);
  }
  vexaStatus status = resizeFile(store, offsetOf(end));
  if (status == VEXA_SUCCESS) status = writeEndMarker(store, end);
  if (status != VEXA_SUCCESS) return status;
  store->endBlock = end;
  _vexaDrSpace_CutTail(store->space, extent, !packed);
  runReleases(store);
  uint64_t length = offsetOf(end) + kHeaderSize;
  if (store->minTruncSize > length) return resizeFile(store, store->minTruncSize);
  return VEXA_SUCCESS;
}

}  // extern "C"
