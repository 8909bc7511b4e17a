// The inbound queue of a network that receives UDP: received messages go
// from the receive threads (producers, queueInboundBuffer) to the
// network's one inbound processing thread (the consumer), and the two
// accumulator slots in which received bytes are gathered
// (allocInboundBuffer).
//
// Locking and ownership:
//  - `lock` guards head, tail and the counters; it is taken alone and last
//    (after any daemon, service, network or KOAL session lock).
//  - A queued entry belongs to the queue until the consumer takes the
//    whole list under the lock; from then on it belongs to the consumer,
//    which releases it (buffer reference and entry) when it is done.
//  - An entry holds one reference on its buffer: the one the producer
//    handed over.
//  - Entries come from one daemon pool (3000 a block, growth 300), so a
//    received message costs no heap allocation.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

// One received message (or restart notice) on its way to distribution.
struct InboundEntry {
  vexaBuffer* buffer;  // one counted reference
  InboundEntry* next;
  uint32_t senderAddress;  // the sending daemon, network order
  uint32_t group;          // the group (broadcast) or own address
  uint32_t length;         // message bytes at `offset` in the buffer
  uint32_t offset;
  int32_t receiveTime;  // cached clock when queued
  uint16_t port;        // service port, network order
  uint16_t replyPort;   // sender's reuse-port number or port
  bool broadcast;       // broadcast (true) or point-to-point
  bool restartMark;     // a restart notice of a remote daemon
  void* poolLink;       // kept by the pool
};

// The inbound queue of one receiving network.
struct InboundQueue {
  vexaMutex lock;
  vexaCondition ready;  // signalled when the list goes from empty to not
  InboundEntry* head = nullptr;
  InboundEntry* tail = nullptr;
  bool stopping = false;
  vexaThread* thread = nullptr;
  uint64_t entriesQueued = 0, bytesQueued = 0;
  std::atomic<uint64_t> entriesProcessed{0}, bytesProcessed{0};
};

// The two accumulator slots.
inline constexpr int kClientSlot = 0;  // messages read from client links
inline constexpr int kKoalSlot = 1;    // reassembled KOAL messages
inline constexpr uint32_t kAccumulatorSize = 1048576;

// Entry pool of the daemon (daemon start and clean-up).
vexaStatus createInboundEntryPool();
void destroyInboundEntryPool();
// The entry pool (the pool report), or none.
vexaPool* inboundEntryPool();

// Makes and frees the queue of a network (no thread yet).
InboundQueue* createInboundQueue();
// Stops the queue's thread (waking it first, then joining it) and
// releases every entry still queued; later entries are released at once.
void stopInboundQueue(InboundQueue* queue);
// Stops the queue when that was not done and frees it.
void destroyInboundQueue(InboundQueue* queue);

// Hands one received message to the network's inbound processing thread.
// The entry takes over the caller's reference on `buffer`; when the
// message cannot be queued (no queue, no entry) that reference is
// released here, so the caller never keeps it.
void queueInboundBuffer(DaemonNetwork* network, vexaBuffer* buffer, uint16_t port,
                        uint32_t senderAddress, uint32_t group, uint32_t length, uint32_t offset,
                        bool broadcast, bool restartMark, uint16_t replyPort);

// Room for one received message of `length` bytes: a buffer (one new
// reference for the caller) and the offset in it. 0, or 19 when even a
// private buffer cannot be had.
vexaStatus allocInboundBuffer(uint32_t length, int slot, vexaBuffer** buffer, uint32_t* offset);
// Drops the slots' current buffers (daemon clean-up).
void releaseAccumulatorSlots();
// A slot's current buffer (none before its first message) and the bytes
// used in it.
struct AccumulatorSlotUse {
  const vexaBuffer* buffer;
  uint32_t used;
};
AccumulatorSlotUse accumulatorSlotUse(int slot);

// Takes the whole list off the queue (consumer); waits while it is empty
// and the queue is not stopping. None once stopping.
InboundEntry* takeInboundEntries(InboundQueue* queue);
// Releases an entry the consumer is done with (buffer reference, chunk).
void releaseInboundEntry(InboundEntry* entry);

// Entries queued but not yet taken, over every receiving network.
uint64_t inboundBacklogCount();

}  // namespace vexa::qvd
