// The record store's free-space map (see dr_space.h): extents of non-live
// blocks with their free runs, held tombstones and old-copy markers, indexed
// by position and by free count. Adding blocks joins them to the extents
// they touch; placing a version splits an extent around it, packing the
// tombstones that lie between the free runs it needs in front of it.
// Objects are kept for reuse, and each store operation reserves the few it
// may need before it writes, so that no change of the map fails afterwards.
#include "dr_space.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace vexa::dr {

namespace {

// Objects kept for reuse beyond what one operation needs.
constexpr uint32_t kSpareLimit = 256;
// What one store operation may take: a grow, a version written (splitting
// an extent) and an old version given back.
constexpr uint32_t kReservedExtents = 3;
constexpr uint32_t kReservedPieces = 3;
// Only _vexaDrSpace_AddExtent takes a marker, and at most one per call.
constexpr uint32_t kReservedMarkers = 1;

// ---- Objects ------------------------------------------------------------

DrExtent* makeExtent(DrSpace* space) {
  auto* extent = new (std::nothrow) DrExtent{};
  if (extent == nullptr) return nullptr;
  // Levels are drawn once, at allocation, and stay with the object through every reuse, because
  // the link arrays below are sized for them.
  extent->byPosition.levels = space->byPosition.drawLevel();
  extent->bySize.levels = space->bySize.drawLevel();
  extent->byPosition.next = new (std::nothrow) DrPositionNode*[extent->byPosition.levels]();
  extent->bySize.next = new (std::nothrow) DrSizeNode*[extent->bySize.levels]();
  // delete[] accepts null, so one branch covers the failure of either array or of both.
  if (extent->byPosition.next == nullptr || extent->bySize.next == nullptr) {
    delete[] extent->byPosition.next;
    delete[] extent->bySize.next;
    delete extent;
    return nullptr;
  }
  return extent;
}

// Frees the memory only. The extent must already be out of both indexes and its pieces moved
// elsewhere or freed, or neighbouring nodes would keep links into it.
void destroyExtent(DrExtent* extent) {
  delete[] extent->byPosition.next;
  delete[] extent->bySize.next;
  delete extent;
}

// A spare object, else a new one; none when memory is short.
DrExtent* takeExtent(DrSpace* space) {
  DrExtent* extent = space->spareExtents;
  if (extent != nullptr) {
    space->spareExtents = extent->spare;
    --space->spareExtentCount;
  } else {
    extent = makeExtent(space);
    if (extent == nullptr) return nullptr;
  }
  // A reused extent still carries its old keys and links. The links need no clearing, since the
  // skip list's insert writes every one of them, but the caller must set a key before it inserts
  // the node.
  extent->start = extent->freeCount = extent->heldCount = 0;
  extent->pieces = {};
  extent->firstRun = nullptr;
  extent->sized = false;
  extent->spare = nullptr;
  extent->byPosition.owner = extent->bySize.owner = extent;
  return extent;
}

void giveExtent(DrSpace* space, DrExtent* extent) {
  if (space->spareExtentCount >= kSpareLimit) return destroyExtent(extent);
  extent->spare = space->spareExtents;
  space->spareExtents = extent;
  ++space->spareExtentCount;
}

// The spare list is threaded through `next`, so that link is read before the piece is cleared. The
// caller gets a zeroed piece: a free run of length 0 without markers.
DrPiece* takePiece(DrSpace* space) {
  DrPiece* piece = space->sparePieces;
  if (piece != nullptr) {
    space->sparePieces = piece->next;
    --space->sparePieceCount;
  } else {
    piece = new (std::nothrow) DrPiece{};
    if (piece == nullptr) return nullptr;
  }
  *piece = DrPiece{};
  return piece;
}

DrMarker* takeMarker(DrSpace* space) {
  DrMarker* marker = space->spareMarkers;
  if (marker != nullptr) {
    space->spareMarkers = marker->next;
    --space->spareMarkerCount;
  } else {
    marker = new (std::nothrow) DrMarker{};
    if (marker == nullptr) return nullptr;
  }
  *marker = DrMarker{};
  return marker;
}

void giveMarker(DrSpace* space, DrMarker* marker) {
  if (space->spareMarkerCount >= kSpareLimit) {
    delete marker;
    return;
  }
  marker->next = space->spareMarkers;
  space->spareMarkers = marker;
  ++space->spareMarkerCount;
}

void giveMarkers(DrSpace* space, DrChain<DrMarker>& markers) {
  while (DrMarker* marker = markers.head) {
    markers.remove(marker);
    giveMarker(space, marker);
  }
}

// Markers still in the piece are recycled without telling the listener. A caller that wants them
// kept or reported must move or consume them first, as joinRuns and _vexaDrSpace_Commit do.
void givePiece(DrSpace* space, DrPiece* piece) {
  giveMarkers(space, piece->markers);
  if (space->sparePieceCount >= kSpareLimit) {
    delete piece;
    return;
  }
  piece->next = space->sparePieces;
  space->sparePieces = piece;
  ++space->sparePieceCount;
}

// An object that the operation's reserve guarantees.
template <typename T>
T* reserved(T* object) {
  // Callers are already half-way through a change of the map and have no way to undo it, so a
  // missing object ends the process instead of returning an error.
  if (object == nullptr) {
    reportInconsistency("FIXME !!!!!");
    std::abort();
  }
  return object;
}

// ---- Indexes ------------------------------------------------------------

// The size-index entry is replaced by one with the current free count.
void resize(DrSpace* space, DrExtent* extent) {
  // Removal searches by the key, which still holds the count from the last insertion although
  // callers have already changed freeCount. Writing the new key first would send that search to
  // the wrong place. An extent without free blocks stays out of this index.
  if (extent->sized) space->bySize.remove(&extent->bySize);
  extent->sized = extent->freeCount > 0;
  if (!extent->sized) return;
  // The order value falls with each insertion, which keeps keys unique and puts the latest change
  // first: of two extents with 5 free blocks, the one inserted second gets the smaller order and
  // is found first.
  extent->bySize.key = {extent->freeCount, UINT64_MAX - ++space->sizeOrder};
  space->bySize.insert(&extent->bySize);
}

void unindex(DrSpace* space, DrExtent* extent) {
  if (extent->sized) space->bySize.remove(&extent->bySize);
  extent->sized = false;
  space->byPosition.remove(&extent->byPosition);
}

// ---- Pieces -------------------------------------------------------------

// The first free run at or after a piece.
DrPiece* runFrom(DrPiece* piece) {
  while (piece != nullptr && piece->held()) piece = piece->next;
  return piece;
}

// The free run b, which follows the free run a directly, joins it.
void joinRuns(DrSpace* space, DrExtent* extent, DrPiece* a, DrPiece* b) {
  // All of b's markers lie behind a's, so appending them keeps block order. They must move before
  // givePiece, which would recycle them, and b must not be used afterwards.
  a->length += b->length;
  a->markers.appendAll(b->markers);
  extent->pieces.remove(b);
  if (extent->firstRun == b) extent->firstRun = a;
  givePiece(space, b);
}

// DrExtent::end() is the start plus both counts, so every piece that enters an extent has to be
// counted exactly once.
void count(DrExtent* extent, const DrPiece* piece) {
  (piece->held() ? extent->heldCount : extent->freeCount) += piece->length;
}

// A piece that begins where the extent ends goes to its back.
void appendPiece(DrSpace* space, DrExtent* extent, DrPiece* piece) {
  // Counted first, because a free piece may be merged into the tail and given back. A held piece
  // is never merged: its object stays, so the pointer handed out for the tombstone remains valid.
  count(extent, piece);
  DrPiece* tail = extent->pieces.tail;
  if (tail != nullptr && !tail->held() && !piece->held()) {
    tail->length += piece->length;
    tail->markers.appendAll(piece->markers);
    givePiece(space, piece);
    return;
  }
  extent->pieces.pushBack(piece);
  if (!piece->held() && extent->firstRun == nullptr) extent->firstRun = piece;
}

// A piece that ends where the extent begins goes to its front; the caller
// moves the start.
void prependPiece(DrSpace* space, DrExtent* extent, DrPiece* piece) {
  // If two free runs merge here, the head already was the first run and stays so. A separate free
  // piece at the front becomes the first run; a held one leaves it as it was.
  count(extent, piece);
  DrPiece* head = extent->pieces.head;
  if (head != nullptr && !head->held() && !piece->held()) {
    head->start = piece->start;
    head->length += piece->length;
    head->markers.prependAll(piece->markers);
    givePiece(space, piece);
    return;
  }
  extent->pieces.pushFront(piece);
  if (!piece->held()) extent->firstRun = piece;
}

// The right extent, which begins where the left one ends, joins it.
void absorb(DrSpace* space, DrExtent* left, DrExtent* right) {
  // The right extent leaves the indexes while its keys are still intact. The left one is not
  // resized here, so the caller must call resize once the joining is done.
  unindex(space, right);
  left->freeCount += right->freeCount;
  left->heldCount += right->heldCount;
  DrPiece* rightRun = right->firstRun;
  DrPiece* tail = left->pieces.tail;
  DrPiece* head = right->pieces.head;
  if (tail != nullptr && head != nullptr && !tail->held() && !head->held()) {
    right->pieces.remove(head);
    tail->length += head->length;
    tail->markers.appendAll(head->markers);
    if (rightRun == head) rightRun = tail;
    givePiece(space, head);
  }
  left->pieces.appendAll(right->pieces);
  if (left->firstRun == nullptr) left->firstRun = rightRun;
  giveExtent(space, right);
}

// The old copies of a free run whose header lies below `end` are gone; the
// rest move to `kept`.
void consumeBelow(DrSpace* space, DrPiece* run, uint32_t end, DrChain<DrMarker>& kept) {
  // Only the header's block decides, since a copy without its header can't be found again. With
  // `end` 20, a marker at 18 is reported and recycled, while one at 22 moves to `kept`. Taking
  // markers from the head keeps `kept` in block order, also over several runs.
  while (DrMarker* marker = run->markers.head) {
    run->markers.remove(marker);
    if (marker->block >= end) {
      kept.pushBack(marker);
      continue;
    }
    space->listener.oldCopyGone(space->listener.context, marker->id);
    giveMarker(space, marker);
  }
}

}  // namespace

// The flush matters because reserved() aborts right after the call, and an abort need not write
// out buffered text.
void reportInconsistency(const char* text) {
  std::fputs("\nDEBUG: ", stdout);
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

DrSpace* _vexaDrSpace_Create(uint64_t capacity, DrSpaceListener listener) {
  return new (std::nothrow) DrSpace(capacity, listener);
}

void _vexaDrSpace_Destroy(DrSpace* space) {
  if (space == nullptr) return;
  // Extents go before the spares, because giveMarkers below can add to the spare marker list,
  // which is emptied last. Each extent is unindexed before it is freed, as the removal still reads
  // its nodes.
  while (DrPositionNode* node = space->byPosition.first()) {
    DrExtent* extent = node->owner;
    unindex(space, extent);
    while (DrPiece* piece = extent->pieces.head) {
      extent->pieces.remove(piece);
      giveMarkers(space, piece->markers);
      delete piece;
    }
    destroyExtent(extent);
  }
  while (DrExtent* extent = space->spareExtents) {
    space->spareExtents = extent->spare;
    destroyExtent(extent);
  }
  while (DrPiece* piece = space->sparePieces) {
    space->sparePieces = piece->next;
    delete piece;
  }
  while (DrMarker* marker = space->spareMarkers) {
    space->spareMarkers = marker->next;
    delete marker;
  }
  delete space;
}

vexaStatus _vexaDrSpace_Reserve(DrSpace* space) {
  // Call this before the file is written. A failure leaves the extents and their pieces untouched,
  // and the spares gained so far are kept. The loops end because the reserved counts lie below
  // kSpareLimit, so every object given is really stored.
  while (space->spareExtentCount < kReservedExtents) {
    DrExtent* extent = makeExtent(space);
    if (extent == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    giveExtent(space, extent);
  }
  while (space->sparePieceCount < kReservedPieces) {
    auto* piece = new (std::nothrow) DrPiece{};
    if (piece == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    givePiece(space, piece);
  }
  while (space->spareMarkerCount < kReservedMarkers) {
    auto* marker = new (std::nothrow) DrMarker{};
    if (marker == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    giveMarker(space, marker);
  }
  return VEXA_SUCCESS;
}

vexaStatus _vexaDrSpace_AddExtent(DrSpace* space, uint64_t id, uint32_t first, uint32_t count,
                                  bool isHeld, DrPiece** held) {
  if (held != nullptr) *held = nullptr;
  // A held piece needs an id, since heldId 0 means a free run.
  if (count == 0 || (isHeld && id == 0)) return VEXA_INVALID_ARGUMENT;
  // The sum is taken in 64 bits so that it can't wrap: first 4294967290 with count 10 gives
  // 4294967300 and is refused, where 32 bits would give 4. It also keeps every block number below
  // UINT32_MAX, which _vexaDrSpace_CutTail relies on.
  uint64_t last = uint64_t{first} + count;
  if (last > UINT32_MAX) return VEXA_ARGUMENTS_CONFLICT;
  // Extents are disjoint and sorted, so only the last one starting at or before `first` and its
  // successor can overlap or touch the new blocks. With extents 10-19 and 30-39, adding 20-29
  // touches both, and all three become one.
  DrPositionNode* leftNode = space->byPosition.floor(first);
  DrPositionNode* rightNode =
      leftNode != nullptr ? space->byPosition.nextOf(leftNode) : space->byPosition.first();
  DrExtent* left = leftNode != nullptr ? leftNode->owner : nullptr;
  DrExtent* right = rightNode != nullptr ? rightNode->owner : nullptr;
  if (left != nullptr && left->end() > first) return VEXA_ARGUMENTS_CONFLICT;
  if (right != nullptr && right->start < last) return VEXA_ARGUMENTS_CONFLICT;
  bool leftAdjacent = left != nullptr && left->end() == first;
  bool rightAdjacent = right != nullptr && right->start == last;

  // Everything that can fail is taken before the map changes, so a shortage only has to give the
  // objects back.
  DrPiece* piece = takePiece(space);
  DrMarker* marker = !isHeld && id != 0 ? takeMarker(space) : nullptr;
  DrExtent* fresh = !leftAdjacent && !rightAdjacent ? takeExtent(space) : nullptr;
  if (piece == nullptr || (marker == nullptr && !isHeld && id != 0) ||
      (fresh == nullptr && !leftAdjacent && !rightAdjacent)) {
    if (piece != nullptr) givePiece(space, piece);
    if (marker != nullptr) giveMarker(space, marker);
    if (fresh != nullptr) giveExtent(space, fresh);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  piece->start = first;
  piece->length = count;
  piece->heldId = isHeld ? id : 0;
  if (marker != nullptr) {
    marker->id = id;
    marker->block = first;
    piece->markers.pushBack(marker);
  }
  if (held != nullptr && isHeld) *held = piece;

  DrExtent* target;
  // When both sides touch, the new piece must join the left extent first: only then does the left
  // one end where the right one begins, as absorb requires.
  if (leftAdjacent) {
    appendPiece(space, left, piece);
    if (rightAdjacent) absorb(space, left, right);
    target = left;
  } else if (rightAdjacent) {
    prependPiece(space, right, piece);
    right->start = first;
    right->byPosition.key = first;  // no extent lies between: the order holds
    target = right;
  } else {
    fresh->start = first;
    fresh->byPosition.key = first;
    appendPiece(space, fresh, piece);
    space->byPosition.insert(&fresh->byPosition);
    target = fresh;
  }
  resize(space, target);
  return VEXA_SUCCESS;
}

DrExtent* _vexaDrSpace_FindFit(DrSpace* space, uint32_t n) {
  // Real order values count down from UINT64_MAX, so order 0 finds the first entry with at least n
  // free blocks. These need not be contiguous; _vexaDrSpace_Plan gathers them across tombstones.
  DrSizeNode* node = space->bySize.lowerBound({n, 0});
  return node != nullptr ? node->owner : nullptr;
}

DrPiece* _vexaDrSpace_Hold(DrSpace* space, DrExtent* extent, uint64_t id) {
  DrPiece* run = extent->firstRun;
  if (run == nullptr || id == 0) return nullptr;
  // Just one block is overwritten, so only a copy whose header lies in that block is lost. Markers
  // are in block order, so looking at the head is enough.
  if (DrMarker* marker = run->markers.head; marker != nullptr && marker->block == run->start) {
    run->markers.remove(marker);
    space->listener.oldCopyGone(space->listener.context, marker->id);
    giveMarker(space, marker);
  }
  DrPiece* held;
  // A run of one block turns into the held piece itself; the step above has removed the only
  // marker it could have. A longer run gives up its first block: 7-9 becomes held 7 and free 8-9,
  // and stays the first run.
  if (run->length == 1) {
    run->heldId = id;
    held = run;
    extent->firstRun = runFrom(run->next);
  } else {
    held = reserved(takePiece(space));
    held->start = run->start;
    held->length = 1;
    held->heldId = id;
    extent->pieces.insertBefore(run, held);
    ++run->start;
    --run->length;
  }
  --extent->freeCount;
  ++extent->heldCount;
  resize(space, extent);
  return held;
}

vexaStatus _vexaDrSpace_Release(DrSpace* space, uint32_t block, DrPiece* held) {
  DrPositionNode* node = space->byPosition.floor(block);
  if (node == nullptr || node->owner->end() <= block) return VEXA_NOT_FOUND;
  // The check reads through `held`, so the pointer must still belong to a piece of the map. After
  // a successful release it must not be used again, because the piece may be merged away.
  if (held == nullptr || !held->held() || held->start != block) return VEXA_NOT_FOUND;
  DrExtent* extent = node->owner;
  held->heldId = 0;
  extent->heldCount -= held->length;
  extent->freeCount += held->length;
  DrPiece* run = held;
  // Joining restores the rule that free runs never touch: free 5-6, held 7 and free 8-9 become one
  // run 5-9. The earlier piece survives each join, so `run` has to follow it.
  if (run->prev != nullptr && !run->prev->held()) {
    DrPiece* before = run->prev;
    joinRuns(space, extent, before, run);
    run = before;
  }
  if (run->next != nullptr && !run->next->held()) joinRuns(space, extent, run, run->next);
  if (extent->firstRun == nullptr || run->start < extent->firstRun->start) extent->firstRun = run;
  resize(space, extent);
  return VEXA_SUCCESS;
}

bool _vexaDrSpace_Plan(DrExtent* extent, uint32_t n, DrPlacement* placement) {
  // Only reads the map. For n = 4 with free 10-11, held 12 and free 13-16, the first run gives 2
  // blocks, one tombstone is counted and the second run brings the sum to 6. The tombstone goes to
  // 10, the version to 11-14, and writeEnd is 15.
  DrPiece* first = extent->firstRun;
  if (first == nullptr) {
    reportInconsistency("Fatal Error !!");
    return false;
  }
  *placement = {first, first, first->start, 0, n};
  uint64_t sum = first->length;
  for (DrPiece* piece = first->next; sum < n; piece = piece->next) {
    if (piece == nullptr) {
      reportInconsistency("Fatal Error");
      return false;
    }
    if (piece->held()) {
      ++placement->moved;
      continue;
    }
    sum += piece->length;
    placement->lastRun = piece;
  }
  return true;
}

void _vexaDrSpace_Commit(DrSpace* space, DrExtent* extent, const DrPlacement& placement) {
  // These values are read before the loop below changes the pieces. All blocks in front of the
  // first free run are held, so their count is the distance from the extent's start.
  uint32_t writeEnd = placement.writeEnd();
  uint32_t leadingHeld = placement.start - extent->start;
  uint32_t lastEnd = placement.lastRun->end();
  DrPiece* last = placement.lastRun;

  // The extent keeps the held pieces in front of the first run; the moved
  // tombstones join them; the runs written over give up their old copies.
  DrChain<DrPiece> covered = extent->pieces.cutFrom(placement.firstRun);
  DrChain<DrPiece> after = covered.cutFrom(last->next);
  uint32_t coveredFree = 0;
  uint32_t coveredHeld = 0;
  // Tombstones are packed from the first written block in their old order, so the version begins
  // right behind them. The piece objects are kept, which keeps pointers to them valid; the
  // listener learns each new block.
  uint32_t moveTo = placement.start;
  DrChain<DrMarker> kept;
  while (DrPiece* piece = covered.head) {
    covered.remove(piece);
    if (piece->held()) {
      coveredHeld += piece->length;
      piece->start = moveTo++;
      piece->length = 1;
      extent->pieces.pushBack(piece);
      space->listener.tombstoneMoved(space->listener.context, piece->heldId, piece->start);
      continue;
    }
    coveredFree += piece->length;
    consumeBelow(space, piece, writeEnd, kept);
    // The last run is spared because it may still carry the blocks left over behind the version.
    if (piece != last) givePiece(space, piece);
  }

  // Behind the version: what is left of the covered range, then the rest.
  DrChain<DrPiece> back;
  // In the example of _vexaDrSpace_Plan, lastEnd is 17 and writeEnd 15, so 15-16 stay free.
  // consumeBelow has emptied this run's marker chain, and `kept` holds the surviving markers of
  // all covered runs in block order.
  if (lastEnd > writeEnd) {
    last->start = writeEnd;
    last->length = lastEnd - writeEnd;
    last->markers.appendAll(kept);
    back.pushBack(last);
  } else {
    givePiece(space, last);
  }
  back.appendAll(after);
  // With 6 free blocks in that extent, all in the covered runs, this gives 6 - 6 + 2 = 2. The
  // subtraction can't go below zero, because the covered runs hold at least blockCount blocks and
  // the tombstones fit in the rest.
  uint32_t backFree = extent->freeCount - coveredFree + (lastEnd - writeEnd);
  uint32_t backHeld = extent->heldCount - leadingHeld - coveredHeld;

  auto fill = [&](DrExtent* target) {
    target->start = writeEnd;
    target->pieces = back;
    target->freeCount = backFree;
    target->heldCount = backHeld;
    target->firstRun = runFrom(back.head);
  };
  // Only tombstones remain in front of the version, so this extent keeps its start and position
  // key but leaves the size index. Whatever lies behind the version needs an extent of its own,
  // since the version's live blocks now separate the two.
  if (!extent->pieces.empty()) {
    extent->freeCount = 0;
    extent->heldCount = leadingHeld + placement.moved;
    extent->firstRun = nullptr;
    resize(space, extent);
    if (back.empty()) return;
    DrExtent* behind = reserved(takeExtent(space));
    fill(behind);
    behind->byPosition.key = writeEnd;
    space->byPosition.insert(&behind->byPosition);
    resize(space, behind);
  } else if (!back.empty()) {
    fill(extent);
    extent->byPosition.key = writeEnd;  // within its own range: the order holds
    resize(space, extent);
  } else {
    unindex(space, extent);
    giveExtent(space, extent);
  }
}

DrExtent* _vexaDrSpace_Last(DrSpace* space) {
  DrPositionNode* node = space->byPosition.last();
  return node != nullptr ? node->owner : nullptr;
}

void _vexaDrSpace_CutTail(DrSpace* space, DrExtent* extent, bool repack) {
  // The pieces are taken out and the extent is rebuilt from its held ones. Without `repack` these
  // must already follow one another from the start, because end() adds up counts and would be
  // wrong over a gap.
  DrChain<DrPiece> pieces = extent->pieces;
  extent->pieces = {};
  extent->freeCount = extent->heldCount = 0;
  extent->firstRun = nullptr;
  uint32_t next = extent->start;
  DrChain<DrMarker> none;
  while (DrPiece* piece = pieces.head) {
    pieces.remove(piece);
    if (!piece->held()) {
      // Every block number is below UINT32_MAX, so all markers are reported and `none` stays
      // empty.
      consumeBelow(space, piece, UINT32_MAX, none);
      givePiece(space, piece);
      continue;
    }
    // With start 50, held 50, free 51-53 and held 54, the second tombstone moves to 51 and the
    // extent then ends at 52.
    if (repack && piece->start != next) {
      piece->start = next;
      piece->length = 1;
      space->listener.tombstoneMoved(space->listener.context, piece->heldId, piece->start);
    }
    next = piece->end();
    extent->heldCount += piece->length;
    extent->pieces.pushBack(piece);
  }
  if (extent->pieces.empty()) {
    // `sized` and the size key still describe the state before the cut, so the removal from the
    // size index finds its entry.
    unindex(space, extent);
    giveExtent(space, extent);
    return;
  }
  resize(space, extent);
}

const char* _vexaDrSpace_Check(const DrSpace* space) {
  const DrExtent* previous = nullptr;
  size_t sized = 0;
  for (const DrPositionNode* node = space->byPosition.first(); node != nullptr;
       node = space->byPosition.nextOf(node)) {
    const DrExtent& extent = *node->owner;
    if (node->key != extent.start) return "position key differs from the start";
    // Equality is a fault too: extents that touch should have been joined.
    if (previous != nullptr && previous->end() >= extent.start) return "extents touch";
    if (extent.pieces.empty()) return "empty extent";
    uint32_t at = extent.start;
    uint32_t freeCount = 0;
    uint32_t heldCount = 0;
    const DrPiece* firstRun = nullptr;
    const DrPiece* before = nullptr;
    for (const DrPiece* piece = extent.pieces.head; piece != nullptr; piece = piece->next) {
      if (piece->prev != before) return "broken piece chain";
      if (piece->start != at || piece->length == 0) return "pieces leave a gap";
      if (!piece->held()) {
        if (before != nullptr && !before->held()) return "free runs touch";
        if (firstRun == nullptr) firstRun = piece;
        freeCount += piece->length;
        uint32_t markerAt = piece->start;
        for (const DrMarker* m = piece->markers.head; m != nullptr; m = m->next) {
          // Markers must rise strictly, so two copies can't start in the same block.
          if (m->block < markerAt || m->block >= piece->end()) return "marker outside its run";
          markerAt = m->block + 1;
        }
      } else {
        if (!piece->markers.empty()) return "marker on a held piece";
        heldCount += piece->length;
      }
      at = piece->end();
      before = piece;
    }
    if (extent.pieces.tail != before) return "broken piece chain";
    if (freeCount != extent.freeCount || heldCount != extent.heldCount) return "wrong counts";
    if (firstRun != extent.firstRun) return "wrong first run";
    if (extent.sized != (extent.freeCount > 0)) return "size index membership";
    if (extent.sized && extent.bySize.key.freeCount != extent.freeCount) return "wrong size key";
    sized += extent.sized ? 1 : 0;
    previous = &extent;
  }
  // The loop only sees extents in the position index; comparing the totals also reveals entries
  // left behind in the size index.
  if (sized != space->bySize.count()) return "size index count";
  return nullptr;
}

}  // namespace vexa::dr
