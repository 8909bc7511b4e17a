// KoalPacketRing: the sequence-ordered ring of packet shells a KOAL session
// keeps (retained packets of a sender, received packets and holes of a
// receiver). The shells hold consecutive sequence numbers from head to
// tail, so the shell of a number is found in constant time. The capacity
// is a power of two; it doubles when full and halves, one step per
// shrink(), when the ring has drained to a quarter, but never below twice
// its initial capacity once it has grown.
//
// Packet shells come from the KOAL shell pool (koalInit); a shell holds a
// packet's decoded header and a counted reference to the buffer with its
// payload, or nothing (a hole in a receiver's ring).
//
// Not locked: the session that owns a ring holds its lock.
#pragma once

#include <cstdint>
#include <memory>

#include "koal_packet.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Flags of a shell.
inline constexpr uint8_t kShellHoldOff = 0x01;     // resent, in hold-off
inline constexpr uint8_t kShellAskedAgain = 0x02;  // asked for during hold-off
inline constexpr uint8_t kShellLost = 0x04;        // given up
inline constexpr uint8_t kShellQueued = 0x08;      // point-to-point: not yet sent
inline constexpr uint8_t kShellAckWhenDelivered = 0x10;

struct KoalShell {
  void* poolLink;  // kept by the shell pool
  uint32_t sequence;
  bool hasPacket;
  uint8_t flags;
  uint16_t retries;
  // Outbound broadcast: the hold-off tick at which a resent packet's
  // hold-off ends, and its place in its session's queue of packets in
  // hold-off (ordered by that tick).
  uint32_t holdOffDue;
  KoalShell* holdOffPrevious;
  KoalShell* holdOffNext;
  KoalPacketHeader header;
  vexaBuffer* buffer;  // payload holder, one reference, or none
  uint32_t offset;     // of the payload in buffer
  double stamp;        // first send, 0 until sent
  uint32_t total;      // message length (reassembly)
  uint32_t fragments;  // fragments of the message
  uint32_t gatheredBytes;
  uint32_t gatheredFragments;
  KoalShell* nextFragment;

  uint32_t fragmentLength() const { return hasPacket ? header.fragmentLength : 0; }
  const unsigned char* payload() const { return buffer->data + offset; }
};

// The shell pool (koal_session.cpp makes it in koalInit).
KoalShell* koalShellGet();
// Returns a shell to the pool, releasing its buffer.
void koalShellFree(KoalShell* shell);

class KoalPacketRing {
 public:
  // `capacity` must be a power of two; false when not or memory fails.
  bool create(uint32_t capacity);
  // Frees every shell and the array.
  void destroy();

  // Appends at the tail; the shell must hold tail + 1 (any number when
  // empty). Doubles the capacity when it fills.
  bool append(KoalShell* shell);
  // Index of a sequence number in the array, -1 when outside head..tail.
  int64_t indexOf(uint32_t sequence) const;
  KoalShell* find(uint32_t sequence) const;
  KoalShell* first() const { return count_ == 0 ? nullptr : slots_[head_]; }
  KoalShell* last() const { return count_ == 0 ? nullptr : slots_[tail_]; }
  // Removes the head or the tail (an index inside is refused and logged);
  // the shell goes to the caller.
  KoalShell* removeAt(int64_t index);
  KoalShell* removeFirst() { return count_ == 0 ? nullptr : removeAt(head_); }
  // Frees every shell, from the tail.
  void removeAll();
  // One halving step when the ring has drained.
  void shrink();
  // A shell's packet length changed (attached or dropped).
  void addBytes(int64_t delta) { bytes_ += delta; }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t initialCapacity() const { return initial_; }
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return count_ == 0; }
  // The shell at position i from the head (0 .. count-1).
  KoalShell* at(uint32_t i) const { return slots_[(head_ + i) & mask_]; }

 private:
  bool resize(uint32_t capacity);

  std::unique_ptr<KoalShell*[]> slots_;
  uint32_t count_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t mask_ = 0;
  uint32_t capacity_ = 0;
  uint32_t initial_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace vexa::qvd
