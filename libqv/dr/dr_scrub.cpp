// Overwriting old copies of records (see dr_scrub.h). The copies are found
// through the old-copy markers of the free-space map, each checked against
// its header on disk; the zeros go only into blocks of free runs, so a copy
// whose later blocks were taken by another record loses just its free part.
// The map is not changed: a zeroed copy keeps its marker, which only makes
// its record's old-copy count higher than the copies really left (which
// the store allows), and the next open sees the blocks as garbage.
#include "dr_scrub.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dr_internal.h"
#include "util/alloc_guard.h"

namespace vexa::dr {

namespace {

// Bytes zeroed per write.
constexpr size_t kZeroChunk = 64 * kBlockSize;

struct Range {
  uint64_t begin;  // byte offsets in the file
  uint64_t end;
};

struct OldCopy {
  uint32_t block;
  uint32_t blocks;
  uint64_t prefix;  // header and slot words
};

// Whether the header at `block` is an intact version of a record with the
// tag; its size when it is.
vexaStatus readCopy(vexaDr* store, uint32_t block, uint32_t tag, OldCopy* copy, bool* found) {
  *found = false;
  unsigned char bytes[kHeaderSize + 255 * kSlotWordSize];
  vexaStatus status = store->file->readAt(offsetOf(block), bytes, kHeaderSize);
  if (status == VEXA_EOF) return VEXA_SUCCESS;
  if (status != VEXA_SUCCESS) return status;
  DrRecordHeader header = DrRecordHeader::decode(bytes);
  if (header.isTombstone() || header.isEndMarker() || header.tag != tag) return VEXA_SUCCESS;
  const uint64_t prefix = prefixBytes(header.slotWords);
  if (prefix > kHeaderSize) {
    status = store->file->readAt(offsetOf(block) + kHeaderSize, bytes + kHeaderSize,
                                 prefix - kHeaderSize);
    if (status == VEXA_EOF) return VEXA_SUCCESS;
    if (status != VEXA_SUCCESS) return status;
  }
  std::span<const unsigned char> slots(bytes + kHeaderSize, prefix - kHeaderSize);
  if (DrRecordHeader::crcOf(bytes, slots) != header.headerCrc) return VEXA_SUCCESS;
  copy->block = block;
  copy->blocks = static_cast<uint32_t>(blocksFor(header.slotWords, header.length));
  copy->prefix = prefix;
  *found = true;
  return VEXA_SUCCESS;
}

// Zeros the parts of [begin, end) that lie in free runs.
vexaStatus zeroFree(vexaDr* store, const std::vector<Range>& freeRuns, uint64_t begin,
                    uint64_t end) {
  for (const Range& run : freeRuns) {
    uint64_t from = std::max(begin, run.begin);
    const uint64_t to = std::min(end, run.end);
    while (from < to) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kZeroChunk));
      unsigned char* zeros = writeBuffer(store, n);
      if (zeros == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
      std::memset(zeros, 0, n);
      if (vexaStatus status = writeAt(store, from, zeros, n); status != VEXA_SUCCESS) return status;
      from += n;
    }
  }
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus scrubOldCopies(vexaDr* store, uint32_t tag) {
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  if (store->failure != VEXA_SUCCESS) return store->failure;
  std::vector<Range> freeRuns;
  std::vector<uint32_t> marked;
  if (vexaStatus status = guardAllocation([&] {
        forEachExtent(store->space, [&](const DrExtent& extent) {
          for (const DrPiece* piece = extent.pieces.head; piece != nullptr; piece = piece->next) {
            if (piece->held()) continue;
            freeRuns.push_back({offsetOf(piece->start), offsetOf(piece->end())});
            for (const DrMarker* m = piece->markers.head; m != nullptr; m = m->next)
              marked.push_back(m->block);
          }
        });
      });
      status != VEXA_SUCCESS)
    return status;
  std::vector<OldCopy> copies;
  for (uint32_t block : marked) {
    OldCopy copy{};
    bool found = false;
    if (vexaStatus status = readCopy(store, block, tag, &copy, &found); status != VEXA_SUCCESS)
      return status;
    if (!found) continue;
    if (vexaStatus status = guardAllocation([&] { copies.push_back(copy); });
        status != VEXA_SUCCESS)
      return status;
  }
  if (copies.empty()) return VEXA_SUCCESS;
  for (const OldCopy& copy : copies) {
    const uint64_t start = offsetOf(copy.block);
    if (vexaStatus status =
            zeroFree(store, freeRuns, start + copy.prefix, offsetOf(copy.block + copy.blocks));
        status != VEXA_SUCCESS)
      return status;
  }
  if (vexaStatus status = _vexaDr_Synchronize(store); status != VEXA_SUCCESS) return status;
  for (const OldCopy& copy : copies) {
    const uint64_t start = offsetOf(copy.block);
    if (vexaStatus status = zeroFree(store, freeRuns, start, start + copy.prefix);
        status != VEXA_SUCCESS)
      return status;
  }
  return _vexaDr_Synchronize(store);
}

}  // namespace vexa::dr
