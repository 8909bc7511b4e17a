// The record store's free-space map: where a new record version or
// tombstone goes, which blocks an old version gives back, how long a
// tombstone must stay, what the end of the file can lose. Rebuilt at every
// open from the recovery scan; never written to the file. One store, no lock.
//
// Every block between block 1 and the end block is live (part of the current
// version of a live record), held (the tombstone of a deleted record that an
// older copy of that record still needs) or free. Free blocks may hold old
// copies, superseded versions whose header is intact; the map marks where
// each one starts and whose it is, so that a tombstone is let go only once no
// old copy of its record is left for the recovery scan to find.
//
// An extent is a maximal run of blocks none of which is live. Its pieces, in
// block order, are free runs (with the old-copy markers inside them) and held
// pieces (one tombstone each). Invariants: the pieces cover the extent
// without gaps; two free runs never touch; two extents never touch. Two
// skip lists index the extents, by start block and by free block count (the
// extent whose count changed last first among equal counts).
//
// Nothing here allocates once the operation's objects are reserved
// (_vexaDrSpace_Reserve), so the map never fails half-way after the file has
// been written.
#pragma once

#include <cstdint>

#include "dr_skiplist.h"
#include "vexa_internal.h"

namespace vexa::dr {

// A doubly linked chain of items with `prev` and `next` fields.
template <typename T>
struct DrChain {
  T* head = nullptr;
  T* tail = nullptr;

  bool empty() const { return head == nullptr; }
  void pushBack(T* item) { insertBefore(nullptr, item); }
  void pushFront(T* item) { insertBefore(head, item); }
  // Inserts before `at` (at the back for none).
  void insertBefore(T* at, T* item) {
    item->next = at;
    item->prev = at != nullptr ? at->prev : tail;
    (item->prev != nullptr ? item->prev->next : head) = item;
    (at != nullptr ? at->prev : tail) = item;
  }
  void remove(T* item) {
    (item->prev != nullptr ? item->prev->next : head) = item->next;
    (item->next != nullptr ? item->next->prev : tail) = item->prev;
    item->prev = item->next = nullptr;
  }
  // Moves every item of `other` to the back (front) of this chain.
  void appendAll(DrChain& other) { splice(tail, nullptr, other); }
  void prependAll(DrChain& other) { splice(nullptr, head, other); }
  // Moves `from` and everything after it into a chain of their own.
  DrChain cutFrom(T* from) {
    DrChain rest;
    if (from == nullptr) return rest;
    rest.head = from;
    rest.tail = tail;
    tail = from->prev;
    (tail != nullptr ? tail->next : head) = nullptr;
    from->prev = nullptr;
    return rest;
  }

 private:
  void splice(T* before, T* after, DrChain& other) {
    if (other.empty()) return;
    other.head->prev = before;
    other.tail->next = after;
    (before != nullptr ? before->next : head) = other.head;
    (after != nullptr ? after->prev : tail) = other.tail;
    other.head = other.tail = nullptr;
  }
};

// An old copy: the block where its header lies and its record.
struct DrMarker {
  DrMarker* prev;
  DrMarker* next;
  uint64_t id;
  uint32_t block;
};

// A free run, or a held piece (the tombstone of record heldId).
struct DrPiece {
  DrPiece* prev;
  DrPiece* next;
  uint32_t start;
  uint32_t length;
  uint64_t heldId;            // 0 for a free run
  DrChain<DrMarker> markers;  // free runs: the old copies inside, in block order

  bool held() const { return heldId != 0; }
  uint32_t end() const { return start + length; }
};

struct DrExtent;

// Size-index key: free block count, then the latest change first.
struct DrSizeKey {
  uint32_t freeCount;
  uint64_t order;
  bool operator<(const DrSizeKey& other) const {
    return freeCount != other.freeCount ? freeCount < other.freeCount : order < other.order;
  }
};

using DrPositionNode = DrSkipNode<uint64_t, DrExtent>;
using DrSizeNode = DrSkipNode<DrSizeKey, DrExtent>;

struct DrExtent {
  uint32_t start;
  uint32_t freeCount;
  uint32_t heldCount;
  DrChain<DrPiece> pieces;
  DrPiece* firstRun;  // the first free run, or none
  DrPositionNode byPosition;
  DrSizeNode bySize;
  bool sized;       // in the size index (it has free blocks)
  DrExtent* spare;  // link while kept for reuse

  uint32_t end() const { return start + freeCount + heldCount; }
};

// Told when an old copy is overwritten or cut off, and when a tombstone
// moves to another block.
struct DrSpaceListener {
  void (*oldCopyGone)(void* context, uint64_t id);
  void (*tombstoneMoved)(void* context, uint64_t id, uint32_t block);
  void* context;
};

struct DrSpace {
  DrSpace(uint64_t capacity, DrSpaceListener listener)
      : byPosition(capacity), bySize(capacity), listener(listener) {}

  DrSkipList<uint64_t, DrExtent> byPosition;
  DrSkipList<DrSizeKey, DrExtent> bySize;
  DrSpaceListener listener;
  uint64_t sizeOrder = 0;  // counts size-index insertions
  // Objects kept for reuse.
  DrExtent* spareExtents = nullptr;
  DrPiece* sparePieces = nullptr;
  DrMarker* spareMarkers = nullptr;
  uint32_t spareExtentCount = 0;
  uint32_t sparePieceCount = 0;
  uint32_t spareMarkerCount = 0;
};

// Where a version of n blocks goes in an extent: the write starts at the
// first free run, with `moved` tombstones (the held pieces between the first
// and the last run needed) packed in front of the version.
struct DrPlacement {
  DrPiece* firstRun;
  DrPiece* lastRun;
  uint32_t start;       // first block written
  uint32_t moved;       // tombstones rewritten in front of the version
  uint32_t blockCount;  // blocks of the version
  uint32_t versionBlock() const { return start + moved; }
  uint32_t writeEnd() const { return start + moved + blockCount; }
};

// C linkage: exported from the shared library like every other _vexa name.
extern "C" {

// The map for a capacity of N blocks (the skip lists' level cap), or none.
VEXA_API DrSpace* _vexaDrSpace_Create(uint64_t capacity, DrSpaceListener listener);
VEXA_API void _vexaDrSpace_Destroy(DrSpace* space);
// Keeps at hand the objects one store operation may need; 0 or 19.
VEXA_API vexaStatus _vexaDrSpace_Reserve(DrSpace* space);
// Adds blocks first .. first + count - 1: free (an old copy of record `id`
// starting at `first` when id is not 0) or held (the tombstone of `id`,
// handed out through `held`). 0; 5 when they overlap the map; 19.
VEXA_API vexaStatus _vexaDrSpace_AddExtent(DrSpace* space, uint64_t id, uint32_t first,
                                           uint32_t count, bool isHeld, DrPiece** held);
// The extent with the fewest free blocks that has at least n, or none.
VEXA_API DrExtent* _vexaDrSpace_FindFit(DrSpace* space, uint32_t n);
// The first block of the extent's first free run becomes the tombstone of
// `id` (an old copy that began there is gone); the held piece, or none when
// the extent has no free run.
VEXA_API DrPiece* _vexaDrSpace_Hold(DrSpace* space, DrExtent* extent, uint64_t id);
// The held piece at `block` becomes free; 0, or 35 when no extent holds it.
VEXA_API vexaStatus _vexaDrSpace_Release(DrSpace* space, uint32_t block, DrPiece* held);
// Plans a version of n blocks in the extent; false when its free runs do not
// hold n blocks.
VEXA_API bool _vexaDrSpace_Plan(DrExtent* extent, uint32_t n, DrPlacement* placement);
// After the planned write reached the file: the moved tombstones take their
// new blocks, the old copies written over are gone, the extent splits around
// the version.
VEXA_API void _vexaDrSpace_Commit(DrSpace* space, DrExtent* extent, const DrPlacement& placement);
// The extent with the highest start, or none.
VEXA_API DrExtent* _vexaDrSpace_Last(DrSpace* space);
// After the end of the file was cut back behind the extent's tombstones
// (rewritten one after the other from its start when `repack`): the old
// copies in it are gone, its free runs leave the map, the extent goes when
// nothing is left.
VEXA_API void _vexaDrSpace_CutTail(DrSpace* space, DrExtent* extent, bool repack);
// Internal consistency of the map, for tests: none when it holds, else the
// first fault found.
VEXA_API const char* _vexaDrSpace_Check(const DrSpace* space);

}  // extern "C"

// Calls fn(extent) for each extent in block order.
template <typename Fn>
void forEachExtent(const DrSpace* space, Fn fn) {
  for (const DrPositionNode* node = space->byPosition.first(); node != nullptr;
       node = space->byPosition.nextOf(node))
    fn(*node->owner);
}

// Prints an inconsistency of the map on standard output: "\nDEBUG: ", the
// text, "\n", flushed at once.
void reportInconsistency(const char* text);

}  // namespace vexa::dr
