// The ring of packet shells: append at the tail, constant-time lookup by
// sequence number, removal at either end, growth and shrinking by powers
// of two.
#include "koal_ring.h"

#include <new>

namespace vexa::qvd {

// Keeps shells in a circular array whose positions wrap by masking, which is why create() accepts
// only a power of two: at capacity 8 the mask is 7, and slot 7 is followed by slot 0. append()
// grows the array and shrink() reduces it, both through resize(), which lays the shells out again
// from slot 0, so an index from indexOf() does not outlast either call.
bool KoalPacketRing::create(uint32_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) return false;
  slots_.reset(new (std::nothrow) KoalShell*[capacity]);
  if (!slots_) return false;
  capacity_ = initial_ = capacity;
  mask_ = capacity - 1;
  count_ = head_ = tail_ = 0;
  bytes_ = 0;
  return true;
}

void KoalPacketRing::destroy() {
  if (slots_) removeAll();
  slots_.reset();
  capacity_ = mask_ = 0;
}

// The old array is replaced only after the new one is filled, so a failed allocation leaves the
// ring as it was. The new capacity must hold count_ shells.
bool KoalPacketRing::resize(uint32_t capacity) {
  std::unique_ptr<KoalShell*[]> grown(new (std::nothrow) KoalShell*[capacity]);
  if (!grown) return false;
  for (uint32_t i = 0; i < count_; ++i) grown[i] = at(i);
  slots_ = std::move(grown);
  capacity_ = capacity;
  mask_ = capacity - 1;
  head_ = 0;
  tail_ = count_ == 0 ? 0 : count_ - 1;
  return true;
}

bool KoalPacketRing::append(KoalShell* shell) {
  if (!slots_) return false;
  if (count_ > 0 && shell->sequence != last()->sequence + 1) {
    _vexa_derror("koal: attempting insertion other than on end of queue.");
    return false;
  }
  // Grows one shell early: at capacity 8, the append that finds 7 shells moves to 16 first.
  if (count_ + 1 >= capacity_ && !resize(capacity_ * 2)) return false;
  if (count_ == 0) {
    head_ = tail_ = 0;
  } else {
    tail_ = (tail_ + 1) & mask_;
  }
  slots_[tail_] = shell;
  ++count_;
  bytes_ += shell->fragmentLength();
  return true;
}

int64_t KoalPacketRing::indexOf(uint32_t sequence) const {
  if (count_ == 0) return -1;
  // The unsigned difference also rejects numbers before the head: with head 1000, 999 gives
  // 4294967295, which is not below count_.
  uint32_t offset = sequence - slots_[head_]->sequence;
  if (offset >= count_) return -1;
  return (head_ + offset) & mask_;
}

KoalShell* KoalPacketRing::find(uint32_t sequence) const {
  int64_t index = indexOf(sequence);
  return index < 0 ? nullptr : slots_[index];
}

KoalShell* KoalPacketRing::removeAt(int64_t index) {
  if (count_ == 0 || index < 0) return nullptr;
  auto position = static_cast<uint32_t>(index);
  KoalShell* shell = slots_[position];
  if (position == head_) {
    head_ = (head_ + 1) & mask_;
  } else if (position == tail_) {
    tail_ = (tail_ - 1) & mask_;
  } else {
    _vexa_derror("koal: removal inside queue refused!");
    return nullptr;
  }
  if (--count_ == 0) head_ = tail_ = 0;
  bytes_ -= shell->fragmentLength();
  return shell;
}

void KoalPacketRing::removeAll() {
  while (count_ > 0) koalShellFree(removeAt(tail_));
}

void KoalPacketRing::shrink() {
  if (!slots_) return;
  // With initial_ 32, capacity 128 halves at 32 shells or fewer; 64 stays, as 32 exceeds 16.
  if (count_ > capacity_ / 4 || initial_ > capacity_ / 4) return;
  resize(capacity_ / 2);
}

}  // namespace vexa::qvd
