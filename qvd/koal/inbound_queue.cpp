// The inbound queue operations and the entry pool.
#include "inbound_queue.h"

#include <cstddef>
#include <new>
#include <utility>

#include "daemon.h"
#include "daemon_network.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

// Moves received messages from producers to one consumer as a linked list of pooled entries. A
// producer fills its entry before taking the queue's lock and appends it at the tail; the consumer
// detaches the whole list in one step, which keeps the lock short. The stopping flag, once set,
// turns new entries away and ends the consumer's wait, and what is left is then released. The pool
// must exist before the first message and outlast the last entry.
constexpr int32_t kEntriesPerBlock = 3000;
constexpr int32_t kEntryRefresh = 300;

std::atomic<vexaPool*> entryPool{nullptr};

InboundEntry* takeEntry() {
  vexaPool* pool = entryPool.load();
  if (pool == nullptr) return nullptr;
  return static_cast<InboundEntry*>(_vexaPool_Get(pool));
}

void releaseList(InboundEntry* entry) {
  while (entry != nullptr) {
    // The link is read first, because a released entry is back in the pool and another thread may
    // already be refilling it.
    InboundEntry* next = entry->next;
    releaseInboundEntry(entry);
    entry = next;
  }
}

}  // namespace

vexaStatus createInboundEntryPool() {
  if (entryPool.load() != nullptr) return VEXA_SUCCESS;
  vexaPool* pool =
      _vexaPool_Create(kEntriesPerBlock, sizeof(InboundEntry), offsetof(InboundEntry, poolLink),
                       nullptr, nullptr, 1, kEntryRefresh);
  if (pool == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  entryPool.store(pool);
  return VEXA_SUCCESS;
}

vexaPool* inboundEntryPool() { return entryPool.load(); }

void destroyInboundEntryPool() {
  if (vexaPool* pool = entryPool.exchange(nullptr)) _vexaPool_Destroy(pool);
}

InboundQueue* createInboundQueue() {
  auto* queue = new (std::nothrow) InboundQueue;
  if (queue == nullptr) return nullptr;
  __vexaMutex_Create(&queue->lock);
  __vexaCondition_Create(&queue->ready);
  return queue;
}

void stopInboundQueue(InboundQueue* queue) {
  if (queue == nullptr) return;
  vexaThread* thread = nullptr;
  {
    MutexHold hold(&queue->lock);
    queue->stopping = true;
    __vexaCondition_Broadcast(&queue->ready);
    // Taking the pointer out under the lock leaves one caller to join and destroy the thread; a
    // later call, such as the one from destroyInboundQueue, finds null. The join waits until the
    // lock is dropped, since the woken consumer needs it to leave its wait.
    thread = std::exchange(queue->thread, nullptr);
  }
  if (thread != nullptr) {
    // The thread itself may hold the network's last reference.
    if (_vexaThread_IsCurrentThread(thread))
      _vexaThread_Detach(thread);
    else
      _vexaThread_Join(thread);
    _vexaThread_Destroy(thread);
  }
  InboundEntry* left = nullptr;
  {
    MutexHold hold(&queue->lock);
    left = queue->head;
    queue->head = queue->tail = nullptr;
  }
  releaseList(left);
}

void destroyInboundQueue(InboundQueue* queue) {
  if (queue == nullptr) return;
  stopInboundQueue(queue);
  __vexaCondition_Destroy(&queue->ready);
  __vexaMutex_Destroy(&queue->lock);
  delete queue;
}

void queueInboundBuffer(DaemonNetwork* network, vexaBuffer* buffer, uint16_t port,
                        uint32_t senderAddress, uint32_t group, uint32_t length, uint32_t offset,
                        bool broadcast, bool restartMark, uint16_t replyPort) {
  InboundQueue* queue = network != nullptr ? network->inbound : nullptr;
  if (queue == nullptr) {
    if (buffer != nullptr) _vexaBuffer_Release(buffer);
    return;
  }
  InboundEntry* entry = takeEntry();
  if (entry == nullptr) {
    _vexa_derror("out of memory queuing buffer.");
    if (buffer != nullptr) _vexaBuffer_Release(buffer);
    return;
  }
  entry->buffer = buffer;
  entry->next = nullptr;
  entry->senderAddress = senderAddress;
  entry->group = group;
  entry->length = length;
  entry->offset = offset;
  entry->receiveTime = cachedClock();
  entry->port = port;
  entry->replyPort = replyPort;
  entry->broadcast = broadcast;
  entry->restartMark = restartMark;
  MutexHold hold(&queue->lock);
  // Checked under the lock that stopInboundQueue takes to detach the leftovers, so no entry can
  // slip in behind that sweep.
  if (queue->stopping) {
    releaseInboundEntry(entry);
    return;
  }
  queue->bytesQueued += length;
  ++queue->entriesQueued;
  if (queue->tail != nullptr) {
    queue->tail->next = entry;
  } else {
    queue->head = entry;
    // Of three messages queued before the consumer wakes, only the first signals; the others
    // extend the list it will take whole.
    __vexaCondition_Signal(&queue->ready);
  }
  queue->tail = entry;
}

InboundEntry* takeInboundEntries(InboundQueue* queue) {
  MutexHold hold(&queue->lock);
  while (queue->head == nullptr && !queue->stopping)
    __vexaCondition_Wait(&queue->ready, &queue->lock);
  // Stopping wins over a filled list, whose entries stay for stopInboundQueue to release.
  if (queue->stopping) return nullptr;
  InboundEntry* list = queue->head;
  queue->head = queue->tail = nullptr;
  return list;
}

void releaseInboundEntry(InboundEntry* entry) {
  if (entry->buffer != nullptr) _vexaBuffer_Release(entry->buffer);
  entry->buffer = nullptr;
  if (vexaPool* pool = entryPool.load()) _vexaPool_Return(pool, entry);
}

}  // namespace vexa::qvd
