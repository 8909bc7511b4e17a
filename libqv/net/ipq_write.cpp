// The write side of vexaIpq. Senders hand it whole frames; it keeps them in
// order behind the piece being written, copies small ones together into
// 16 KiB coalescing buffers, writes with vectored sends of at most 128 KiB,
// defers writing while a batch is open or, in batch mode, for up to 25 ms,
// and watches the backlog: senders may be made to wait while more than
// 16 MiB is queued, and a 0.5-second timer reports (and in drop mode
// discards) entries when the backlog passes a size limit or grows old. A
// post-write value sets bits of the socket's flag word exactly when the
// piece being written is complete.
//
// Order: whenever no piece is being written the queue is empty, so a new
// range can only become the piece when nothing waits before it.
//
// Everything here runs under the link's lock; only the blocking wait and
// the backlog callback run without it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "event_manager.h"
#include "ipq_record.h"
#include "library_internal.h"
#include "msg_internal.h"
#include "pool_internal.h"
#include "util/byte_order.h"
#include "util/clock.h"

namespace vexa::ipq {
namespace {

constexpr uint32_t kMaxWrite = 131072;
constexpr uint32_t kReducedWrite = 4096;
constexpr uint32_t kMaxPieces = 1024;
constexpr uint32_t kSmallWrite = 2048;
constexpr double kEntryDeadline = 0.5;
constexpr double kBatchInterval = 0.025;
constexpr double kBacklogInterval = 0.5;
constexpr double kSenderWait = 1.0;
constexpr int kAccountingWrites = 100;
// A backlog this large that is let go (written, dropped or freed with the
// link) leaves much memory idle at once, which the pools and the allocator
// are then asked to give back.
constexpr uint64_t kLargeBacklog = uint64_t{16} << 20;

WriteEntry* newEntry(vexaIpq* link) {
  auto* entry = static_cast<WriteEntry*>(_vexaPool_Get(link->entryPool));
  return entry;
}

void freeEntry(vexaIpq* link, WriteEntry* entry) { _vexaPool_Return(link->entryPool, entry); }

// Copies an entry's fields, leaving the pool link alone.
void assign(WriteEntry& to, const WriteEntry& from) {
  to.deadline = from.deadline;
  to.buffer = from.buffer;
  to.start = from.start;
  to.end = from.end;
  to.messages = from.messages;
  to.coalescing = from.coalescing;
  to.priority = from.priority;
}

WriteEntry rangeOf(vexaIpq* link, vexaBuffer* buffer, uint32_t offset, uint32_t length,
                   uint32_t messages, int32_t priority) {
  WriteEntry range{};
  range.deadline = link->now + kEntryDeadline;
  range.buffer = buffer;
  range.start = offset;
  range.end = offset + length;
  range.messages = messages;
  range.priority = priority ? 1 : 0;
  return range;
}

WriteEntry* entryAt(vexaIpq* link, uint32_t index) {
  vexaDpq* queue = link->queue;
  return static_cast<WriteEntry*>(queue->items[(queue->head + index) & queue->mask]);
}

// The first queued entry, dropping null slots before it.
WriteEntry* popHead(vexaIpq* link) {
  while (link->queue->count > 0) {
    if (auto* entry = static_cast<WriteEntry*>(_vexaDpq_Pop(link->queue))) return entry;
  }
  return nullptr;
}

// The last queued entry, dropping null slots behind it.
WriteEntry* lastEntry(vexaIpq* link) {
  vexaDpq* queue = link->queue;
  while (queue->count > 0) {
    if (auto* entry = static_cast<WriteEntry*>(queue->items[queue->tail])) return entry;
    _vexaDpq_PopLast(queue);
  }
  return nullptr;
}

// Makes the first queued entry the piece being written.
void promoteHead(vexaIpq* link) {
  WriteEntry* head = popHead(link);
  if (head == nullptr) return;
  link->backlogBytes -= head->unsent();
  assign(link->piece, *head);
  freeEntry(link, head);
}

uint64_t backlogNow(const vexaIpq* link) {
  return link->backlogBytes + (link->piece.buffer != nullptr ? link->piece.unsent() : 0);
}

void noteBacklog(vexaIpq* link) {
  link->releaseMark = std::max(link->releaseMark, backlogNow(link));
}

// True once a large backlog is down to a sixteenth of its height, the
// height then starting again from what is left; and once more when what
// was left then is gone, however small it was.
bool backlogLetGo(vexaIpq* link) {
  const uint64_t left = backlogNow(link);
  if (link->releaseMark < kLargeBacklog) {
    if (!link->releaseWhenEmpty || left > 0) return false;
    link->releaseWhenEmpty = 0;
    return true;
  }
  if (left > link->releaseMark / 16) return false;
  link->releaseMark = left;
  link->releaseWhenEmpty = left > 0 ? 1 : 0;
  return true;
}

void applyPostWriteFlag(vexaIpq* link) {
  if (link->postWrite == 0) return;
  _vexaTcpSocket_SetFlags(link->socket, static_cast<uint32_t>(link->postWrite));
  link->postWrite = 0;
}

void completePiece(vexaIpq* link) {
  _vexaBuffer_Release(link->piece.buffer);
  link->backlogMessages -= static_cast<int32_t>(link->piece.messages);
  assign(link->piece, WriteEntry{});
  applyPostWriteFlag(link);
}

// Takes `sent` bytes off the piece and then off the queued entries in
// order; an entry sent in part becomes the piece.
void consumeSent(vexaIpq* link, uint32_t sent) {
  WriteEntry& piece = link->piece;
  uint32_t ofPiece = std::min(sent, piece.unsent());
  piece.start += ofPiece;
  sent -= ofPiece;
  if (piece.unsent() == 0) completePiece(link);
  while (sent > 0) {
    WriteEntry* entry = popHead(link);
    if (entry == nullptr) break;
    link->backlogBytes -= entry->unsent();
    if (sent < entry->unsent()) {
      entry->start += sent;
      assign(piece, *entry);
      freeEntry(link, entry);
      ++link->writePartials;
      return;
    }
    sent -= entry->unsent();
    _vexaBuffer_Release(entry->buffer);
    link->backlogMessages -= static_cast<int32_t>(entry->messages);
    freeEntry(link, entry);
  }
}

// The piece, cut to the limit, and (unless a post-write value waits for the
// piece's end) queued entries up to 1024 pieces and the limit.
void fillVector(vexaIpq* link, uint32_t limit) {
  vexaIoVector* vector = link->vector;
  vector->count = 0;
  vector->bytes = 0;
  const WriteEntry& piece = link->piece;
  _vexaIoVector_Push(vector, piece.buffer->data + piece.start, std::min(piece.unsent(), limit));
  if (link->postWrite != 0) return;
  for (uint32_t i = 0; i < link->queue->count; ++i) {
    if (vector->count >= kMaxPieces || vector->bytes >= limit) break;
    WriteEntry* entry = entryAt(link, i);
    if (entry == nullptr) continue;
    uint32_t length = std::min(entry->unsent(), limit - vector->bytes);
    if (!_vexaIoVector_Push(vector, entry->buffer->data + entry->start, length)) break;
  }
}

void noteWriteSize(vexaIpq* link, int32_t sent) {
  size_t used = std::strlen(link->writeSizeLine);
  if (used + 8 < sizeof link->writeSizeLine)
    _vexa_snprintf(link->writeSizeLine + used, sizeof link->writeSizeLine - used, "%7d", sent);
  if (++link->writeSizeCount < kAccountingWrites) return;
  std::printf("%s\n", link->writeSizeLine);
  link->writeSizeLine[0] = '\0';
  link->writeSizeCount = 0;
}

// One write pass; in synchronous mode it repeats until the piece is
// written or the socket would block.
vexaStatus writePass(vexaIpq* link) {
  uint32_t limit = kMaxWrite;
  while (link->piece.buffer != nullptr) {
    fillVector(link, limit);
    const uint32_t offered = link->vector->bytes;
    int32_t sent = 0;
    TcpSocketResult result = _vexaTcpSocket_Sendv(link->socket, link->vector, &sent);
    ++link->writeAttempts;
    link->activity = 1;
    link->peakBacklog = std::max(link->peakBacklog, link->backlogBytes);
    if (link->accounting[2]) noteWriteSize(link, sent);
    if (result == VEXA_TCP_PENDING) {
      ++link->writeFailures;
      scheduleWrite(link, false);
      return VEXA_SUCCESS;
    }
    if (result == VEXA_TCP_NO_MEMORY) {
      ++link->writeFailures;
      if (offered > kReducedWrite) {
        ++link->zeroSends;
        limit = kReducedWrite;
        if (link->synchronous) continue;
      } else if (link->synchronous) {
        dropPiece(link);
        return VEXA_INVALID_IO_SOURCE;
      }
      scheduleWrite(link, false);
      return VEXA_SUCCESS;
    }
    if (result != VEXA_TCP_OK) {
      dropPiece(link);
      return VEXA_INVALID_IO_SOURCE;
    }
    link->bytesWritten += static_cast<uint32_t>(sent);
    if (sent == 0) ++link->zeroSends;
    consumeSent(link, static_cast<uint32_t>(sent));
    if (link->piece.buffer == nullptr) promoteHead(link);
    if (link->piece.buffer == nullptr) {
      stopWriting(link);
      return VEXA_SUCCESS;
    }
    if (!link->synchronous) {
      scheduleWrite(link, false);
      return VEXA_SUCCESS;
    }
  }
  return VEXA_SUCCESS;
}

// Step 2 of an enqueue: the range just became the piece.
vexaStatus writeOrDefer(vexaIpq* link, uint32_t length) {
  if (link->synchronous) return writePass(link);
  if (link->batchDepth > 0 && !link->batchMode) return VEXA_SUCCESS;
  if (link->batchMode && length < kMaxWrite) {
    scheduleWrite(link, true);
    return VEXA_SUCCESS;
  }
  return writePass(link);
}

// Waits while the backlog is over the sender limit; false when the link
// closed meanwhile.
bool waitForBacklog(vexaIpq* link) {
  while (vexa::library::isOpen() && link->backlogBytes > link->senderLimit) {
    scheduleWrite(link, link->batchMode != 0);
    link->senderBlocked = 1;
    __vexaCondition_TimedWait(&link->senderCondition, &link->lock, kSenderWait);
    link->senderBlocked = 0;
    if (!link->open.load()) return false;
  }
  return true;
}

bool needsOwnEntry(const WriteEntry& last, uint32_t length, int32_t priority) {
  if (priority || length > kSmallWrite) return true;
  if (!last.coalescing) return last.unsent() > kSmallWrite;
  return last.buffer->size - last.end < length;
}

vexaStatus queueOwnEntry(vexaIpq* link, const WriteEntry& range) {
  WriteEntry* entry = newEntry(link);
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  assign(*entry, range);
  int pushed =
      range.priority ? _vexaDpq_PushFirst(link->queue, entry) : _vexaDpq_Push(link->queue, entry);
  if (!pushed) {
    freeEntry(link, entry);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  link->backlogBytes += range.unsent();
  return VEXA_SUCCESS;
}

// Copies the range behind the last entry's bytes, first moving that
// entry's unsent bytes into a coalescing buffer of its own.
vexaStatus appendToEntry(vexaIpq* link, WriteEntry& last, bool queued, const WriteEntry& range) {
  if (!last.coalescing) {
    vexaBuffer* joined = takeBuffer(Pool::kCoalescing, kCoalescingSize);
    if (joined == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    uint32_t unsent = last.unsent();
    std::memcpy(joined->data, last.buffer->data + last.start, unsent);
    _vexaBuffer_Release(last.buffer);
    last.buffer = joined;
    last.start = 0;
    last.end = unsent;
    last.coalescing = 1;
  }
  uint32_t length = range.unsent();
  std::memcpy(last.buffer->data + last.end, range.buffer->data + range.start, length);
  _vexaBuffer_Release(range.buffer);
  last.messages += range.messages;
  last.end += length;
  last.deadline = link->now + kEntryDeadline;
  if (queued) link->backlogBytes += length;
  return VEXA_SUCCESS;
}

// Behind a piece being written: an own entry or an append (step 3).
vexaStatus queueBehindPiece(vexaIpq* link, const WriteEntry& range, int32_t priority) {
  if (link->batchDepth > 0 && link->queue->count == 0) link->now = vexa::clock::now();
  WriteEntry* queued = lastEntry(link);
  WriteEntry& last = queued != nullptr ? *queued : link->piece;
  vexaStatus status = needsOwnEntry(last, range.unsent(), priority)
                          ? queueOwnEntry(link, range)
                          : appendToEntry(link, last, queued != nullptr, range);
  if (status != VEXA_SUCCESS) return status;
  if (link->synchronous || (link->batchDepth == 0 && !link->batchMode && !link->writeHandlerSet))
    return writePass(link);
  return VEXA_SUCCESS;
}

void onWritable(vexaIpq* link) {
  InCallback inside(link);
  bool letGo = false;
  {
    Hold hold(link);
    if (!link->open.load()) {
      stopWriting(link);
      return;
    }
    flush(link);
    if (link->senderBlocked && link->backlogBytes <= link->senderLimit)
      __vexaCondition_Signal(&link->senderCondition);
    if (link->piece.buffer == nullptr) {
      stopWriting(link);
      letGo = backlogLetGo(link);
    }
  }
  // A large backlog written out: without the link's lock.
  if (letGo) vexa::pool::releaseIdleMemory();
}

void onWritableHandler(vexaTcpSocket*, void* closure) {
  onWritable(static_cast<vexaIpq*>(closure));
}

void onBatchTimer(vexaEvent, vexaMsg, void* closure) { onWritable(static_cast<vexaIpq*>(closure)); }

void endWriteClear(vexaTcpSocket*, void* closure) { endClear(static_cast<vexaIpq*>(closure)); }

struct Dropped {
  int32_t messages = 0;
  uint64_t bytes = 0;
  int32_t entries = 0;
};

void dropEntry(vexaIpq* link, uint32_t index, Dropped& dropped) {
  vexaDpq* queue = link->queue;
  WriteEntry* entry = entryAt(link, index);
  _vexaDpq_Remove(queue, (queue->head + index) & queue->mask);
  link->backlogMessages -= static_cast<int32_t>(entry->messages);
  link->backlogBytes -= entry->unsent();
  dropped.messages += static_cast<int32_t>(entry->messages);
  dropped.bytes += entry->unsent();
  ++dropped.entries;
  _vexaBuffer_Release(entry->buffer);
  freeEntry(link, entry);
}

// Drop mode: from the head, entries whose time is up (priority entries
// that are not are passed over), or, over the size limit, entries until
// the backlog is below it.
void dropFromHead(vexaIpq* link, int32_t reason, Dropped& dropped) {
  vexaDpq* queue = link->queue;
  for (uint32_t i = 0; i < queue->count;) {
    WriteEntry* entry = entryAt(link, i);
    if (entry == nullptr) {
      _vexaDpq_Remove(queue, (queue->head + i) & queue->mask);
      continue;
    }
    if (reason == VEXA_IPQ_BACKLOG_SIZE) {
      if (link->backlogBytes < link->sizeLimit) return;
    } else if (link->now < link->maxAge + entry->deadline) {
      if (!entry->priority) return;
      ++i;
      continue;
    }
    dropEntry(link, i, dropped);
  }
}

// Whether drops made at enqueue are counted and not yet reported.
bool dropsCounted(int32_t messages, uint64_t bytes) { return messages > 0 || bytes > 0; }

bool queuedDropsPending(const vexaIpq* link) {
  return dropsCounted(link->queuedDropMessages, link->queuedDropBytes);
}

// The drops made at enqueue since the last tick, taken off the link.
struct QueuedDrops {
  int32_t waiting = 0;
  int32_t messages = 0;
  uint64_t bytes = 0;
  bool any() const { return dropsCounted(messages, bytes); }
};

QueuedDrops takeQueuedDrops(vexaIpq* link) {
  QueuedDrops taken{link->queuedDropWaiting, link->queuedDropMessages, link->queuedDropBytes};
  link->queuedDropWaiting = 0;
  link->queuedDropMessages = 0;
  link->queuedDropBytes = 0;
  return taken;
}

void onBacklogTimer(vexaEvent, vexaMsg, void* closure) {
  auto* link = static_cast<vexaIpq*>(closure);
  InCallback inside(link);
  vexaIpqBacklogCallback callback;
  void* callbackClosure;
  int32_t reason = 0, before = 0;
  Dropped dropped;
  QueuedDrops queued;
  bool letGo = false;
  {
    Hold hold(link);
    link->now = vexa::clock::now();
    queued = takeQueuedDrops(link);
    if (link->backlogTimerReportsOnly) {
      // Writing stopped since the drops: this tick only reports them.
      link->backlogTimerReportsOnly = 0;
      destroyTimer(link, link->backlogTimer);
    }
    callback = link->backlogCallback;
    callbackClosure = link->backlogClosure;
    if (link->open.load() && (link->maxAge > 0 || link->sizeLimit != 0)) {
      reason =
          link->sizeLimit != 0 && link->backlogBytes > link->sizeLimit ? VEXA_IPQ_BACKLOG_SIZE : 0;
      before = link->backlogMessages;
      if (link->dropMode && (reason != 0 || link->maxAge > 0)) dropFromHead(link, reason, dropped);
      if (reason == 0 && dropped.messages > 0) reason = VEXA_IPQ_BACKLOG_AGED;
    }
    letGo = backlogLetGo(link);
  }
  if (letGo) vexa::pool::releaseIdleMemory();
  if (callback == nullptr) return;
  if (queued.any()) {
    // Size-limit drops of this tick join those made at enqueue.
    if (reason == VEXA_IPQ_BACKLOG_SIZE) {
      queued.messages += dropped.messages;
      queued.bytes += dropped.bytes;
      reason = 0;
    }
    callback(link, VEXA_IPQ_BACKLOG_SIZE, queued.waiting, queued.messages, queued.bytes,
             callbackClosure);
  }
  if (reason != 0) callback(link, reason, before, dropped.messages, dropped.bytes, callbackClosure);
}

vexaEvent startTimer(vexaIpq* link, vexaEventCallback callback, double interval) {
  vexaEvent timer = 0;
  if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, callback, interval, link) !=
      VEXA_SUCCESS)
    return 0;
  return timer;
}

// Drop mode with a size limit: the limit holds as data is queued, not only
// at the timer's tick, so that a stopped reader never holds more than the
// limit and the entry being added. The next tick reports what went.
void holdSizeLimit(vexaIpq* link) {
  if (!link->dropMode || link->sizeLimit == 0 || link->backlogBytes <= link->sizeLimit) return;
  const int32_t before = link->backlogMessages;
  Dropped dropped;
  dropFromHead(link, VEXA_IPQ_BACKLOG_SIZE, dropped);
  if (dropped.entries == 0) return;
  if (!queuedDropsPending(link)) link->queuedDropWaiting = before;
  link->queuedDropMessages += dropped.messages;
  link->queuedDropBytes += dropped.bytes;
  if (link->backlogTimer == 0) {
    link->backlogTimer = startTimer(link, onBacklogTimer, kBacklogInterval);
    link->backlogTimerReportsOnly = link->piece.buffer == nullptr ? 1 : 0;
  }
}

void beginBatch(vexaIpq* link) { ++link->batchDepth; }

void endBatch(vexaIpq* link) {
  if (--link->batchDepth > 0 || link->piece.buffer == nullptr || link->writeHandlerSet) return;
  flush(link);
  if (link->piece.buffer != nullptr) scheduleWrite(link, false);
}

// The frame of a message: its bytes from its offset, as long as the size
// in its header says.
bool frameOf(vexaMsg message, vexaBuffer*& buffer, uint32_t& offset, uint32_t& length) {
  buffer = _vexaMsg_GetBuffer(message);
  if (buffer == nullptr) return false;
  offset = message->offset;
  if (offset > buffer->size || buffer->size - offset < kFrameHeader) return false;
  length = vexa::loadU32BE(buffer->data + offset);
  return length >= kFrameHeader && length <= buffer->size - offset;
}

// A sender's hold on the link: a reference, so that a close while the
// sender waits on the backlog never frees the link under it, and the lock.
class Use {
 public:
  explicit Use(vexaIpq* link) : link_(link) {
    retain(link_);
    __vexaMutex_Lock(&link_->lock);
  }
  ~Use() {
    __vexaMutex_Unlock(&link_->lock);
    release(link_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  vexaIpq* link_;
};

}  // namespace

vexaStatus enqueue(vexaIpq* link, vexaBuffer* buffer, uint32_t length, uint32_t offset,
                   uint32_t messages, int32_t priority) {
  _vexaBuffer_Retain(buffer);
  link->messagesQueued += messages;
  link->backlogMessages += static_cast<int32_t>(messages);
  link->bytesQueued += length;
  WriteEntry range = rangeOf(link, buffer, offset, length, messages, priority);
  if (link->piece.buffer == nullptr) {
    assign(link->piece, range);
    return writeOrDefer(link, length);
  }
  if (link->blockOnBacklog && !waitForBacklog(link)) {
    _vexaBuffer_Release(buffer);
    link->backlogMessages -= static_cast<int32_t>(messages);
    return VEXA_NOT_CONNECTED_TO_DAEMON;
  }
  if (link->batchMode && !link->writeHandlerSet &&
      link->backlogBytes + link->piece.unsent() + length > kMaxWrite) {
    if (vexaStatus written = writePass(link); written != VEXA_SUCCESS) {
      _vexaBuffer_Release(buffer);
      link->backlogMessages -= static_cast<int32_t>(messages);
      return written;
    }
  }
  if (link->piece.buffer == nullptr) {
    assign(link->piece, range);
    return writeOrDefer(link, length);
  }
  vexaStatus status = queueBehindPiece(link, range, priority);
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    _vexaBuffer_Release(buffer);
    link->backlogMessages -= static_cast<int32_t>(messages);
    return status;
  }
  noteBacklog(link);
  holdSizeLimit(link);
  return status;
}

vexaStatus flush(vexaIpq* link) {
  for (;;) {
    if (link->piece.buffer == nullptr) promoteHead(link);
    if (link->piece.buffer == nullptr) return VEXA_SUCCESS;
    if (vexaStatus status = writePass(link); status != VEXA_SUCCESS) return status;
    if (link->piece.buffer != nullptr || link->queue->count == 0) return VEXA_SUCCESS;
  }
}

void stopWriting(vexaIpq* link) {
  if (link->writeHandlerSet) {
    beginClear(link);
    if (_vexaTcpSocket_ClearWriteHandler(link->socket, endWriteClear) != VEXA_SUCCESS)
      endClear(link);
    link->writeHandlerSet = 0;
  }
  destroyTimer(link, link->batchTimer);
  // Drops made at enqueue and not yet reported keep the backlog timer for
  // one more tick while the link is open.
  if (link->open.load() && link->backlogTimer != 0 && queuedDropsPending(link)) {
    link->backlogTimerReportsOnly = 1;
    return;
  }
  destroyTimer(link, link->backlogTimer);
  link->backlogTimerReportsOnly = 0;
}

void scheduleWrite(vexaIpq* link, bool viaTimer) {
  if (!link->open.load() || link->writeHandlerSet) return;
  if (!viaTimer) {
    if (_vexaTcpSocket_SetWriteHandler(link->socket, onWritableHandler, link) == VEXA_SUCCESS) {
      link->writeHandlerSet = 1;
      destroyTimer(link, link->batchTimer);
    }
  } else if (link->batchTimer == 0) {
    link->batchTimer = startTimer(link, onBatchTimer, kBatchInterval);
  }
  if (link->backlogTimer == 0)
    link->backlogTimer = startTimer(link, onBacklogTimer, kBacklogInterval);
  link->backlogTimerReportsOnly = 0;
  link->now = vexa::clock::now();
}

bool dropPiece(vexaIpq* link) {
  if (link->piece.buffer == nullptr) return false;
  _vexaBuffer_Release(link->piece.buffer);
  link->backlogMessages -= static_cast<int32_t>(link->piece.messages);
  assign(link->piece, WriteEntry{});
  promoteHead(link);
  return true;
}

vexaStatus initWriteSide(vexaIpq* link) {
  if (__vexaCondition_Create(&link->senderCondition) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  link->senderConditionMade = true;
  link->entryPool = _vexaPool_Create(1024, sizeof(WriteEntry), offsetof(WriteEntry, poolLink),
                                     nullptr, nullptr, 1, 102);
  link->vector = _vexaIoVector_Create(kMaxPieces);
  link->queue = _vexaDpq_Create(64);
  link->now = vexa::clock::now();
  bool made = link->entryPool != nullptr && link->vector != nullptr && link->queue != nullptr;
  return made ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

void freeWriteSide(vexaIpq* link) {
  const bool large = std::max(link->releaseMark, backlogNow(link)) >= kLargeBacklog;
  if (link->piece.buffer != nullptr) _vexaBuffer_Release(link->piece.buffer);
  link->piece.buffer = nullptr;
  if (link->queue != nullptr) {
    while (link->queue->count > 0) {
      auto* entry = static_cast<WriteEntry*>(_vexaDpq_Pop(link->queue));
      if (entry == nullptr) continue;
      _vexaBuffer_Release(entry->buffer);
      freeEntry(link, entry);
    }
    _vexaDpq_Destroy(link->queue);
  }
  if (link->entryPool != nullptr) _vexaPool_Destroy(link->entryPool);
  _vexaIoVector_Destroy(link->vector);
  if (link->senderConditionMade) __vexaCondition_Destroy(&link->senderCondition);
  if (large) vexa::pool::releaseIdleMemory();
}

}  // namespace vexa::ipq

using namespace vexa::ipq;

extern "C" {

vexaStatus _vexaIpq_Enqueue(vexaIpq* link, vexaBuffer* buffer, uint32_t length, uint32_t offset,
                            uint32_t messages, int32_t priority) {
  if (link == nullptr || buffer == nullptr) return VEXA_INVALID_MESSAGE;
  if (offset > buffer->size || length > buffer->size - offset) return VEXA_INVALID_ARGUMENT;
  Use use(link);
  if (!link->open.load()) return VEXA_NOT_CONNECTED_TO_DAEMON;
  return enqueue(link, buffer, length, offset, messages, priority);
}

vexaStatus _vexaIpq_SendMessage(vexaIpq* link, vexaMsg message, int32_t priority) {
  vexaBuffer* buffer;
  uint32_t offset, length;
  if (link == nullptr || !frameOf(message, buffer, offset, length)) return VEXA_INVALID_MESSAGE;
  return _vexaIpq_Enqueue(link, buffer, length, offset, 1, priority);
}

// Messages stored back to back in one buffer go as one range.
vexaStatus _vexaIpq_SendBatch(vexaIpq* link, vexaDpa* messages, int32_t priority) {
  if (link == nullptr || messages == nullptr) return VEXA_INVALID_MESSAGE;
  Use use(link);
  if (!link->open.load()) return VEXA_NOT_CONNECTED_TO_DAEMON;
  beginBatch(link);
  vexaStatus status = VEXA_SUCCESS;
  for (int32_t i = 0; i < messages->count && status == VEXA_SUCCESS;) {
    vexaBuffer* buffer;
    uint32_t offset, length;
    if (!frameOf(static_cast<vexaMsg>(messages->items[i]), buffer, offset, length)) {
      status = VEXA_INVALID_MESSAGE;
      break;
    }
    uint32_t count = 1;
    for (++i; i < messages->count; ++i, ++count) {
      vexaBuffer* next;
      uint32_t nextOffset, nextLength;
      if (!frameOf(static_cast<vexaMsg>(messages->items[i]), next, nextOffset, nextLength) ||
          next != buffer || nextOffset != offset + length)
        break;
      length += nextLength;
    }
    status = enqueue(link, buffer, length, offset, count, priority);
  }
  endBatch(link);
  return status;
}

vexaStatus _vexaIpq_SetBatchMode(vexaIpq* link, int32_t mode) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  if (mode == 1) {
    link->batchMode = 1;
    return VEXA_SUCCESS;
  }
  return mode == 0 && !link->batchMode ? VEXA_SUCCESS : VEXA_NOT_PERMITTED;
}

int32_t _vexaIpq_SetSynchronous(vexaIpq* link, int32_t on) {
  if (link == nullptr) return 0;
  Hold hold(link);
  int32_t previous = static_cast<int32_t>(link->synchronous);
  uint32_t wanted = on ? 1 : 0;
  if (wanted == link->synchronous) return previous;
  _vexaTcpSocket_SetBlockingMode(link->socket, on ? VEXA_TCP_BLOCKING : VEXA_TCP_NONBLOCKING);
  if (on)
    stopWriting(link);
  else if (link->piece.buffer != nullptr)
    scheduleWrite(link, true);
  link->synchronous = wanted;
  return previous;
}

vexaStatus _vexaIpq_SetBlockingOnBacklog(vexaIpq* link, int32_t on) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->blockOnBacklog = on ? 1 : 0;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_SetBacklogCallback(vexaIpq* link, uint32_t dropMode, uint32_t maxAgeSeconds,
                                       uint32_t sizeLimit, vexaIpqBacklogCallback callback,
                                       void* closure) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->dropMode = dropMode;
  link->maxAge = static_cast<double>(maxAgeSeconds);
  link->sizeLimit = sizeLimit;
  link->backlogCallback = callback;
  link->backlogClosure = closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_SetPostWriteFlag(vexaIpq* link, int32_t value) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->postWrite = value;
  // Nothing being written: the last piece is complete already.
  if (link->piece.buffer == nullptr) applyPostWriteFlag(link);
  return VEXA_SUCCESS;
}

uint64_t _vexaIpq_GetBacklog(vexaIpq* link) {
  if (link == nullptr) return 0;
  Hold hold(link);
  return link->backlogBytes + (link->piece.buffer != nullptr ? link->piece.unsent() : 0);
}

uint64_t _vexaIpq_GetPendingWrites(vexaIpq* link, uint32_t* entries, uint64_t* bytes) {
  if (link == nullptr || !link->open.load()) return 0;
  Hold hold(link);
  uint64_t held = 0;
  auto count = [&](const WriteEntry& entry) {
    if (entries != nullptr) ++*entries;
    if (bytes != nullptr) *bytes += entry.unsent();
    held += entry.buffer->size;
  };
  if (link->piece.buffer != nullptr) count(link->piece);
  for (uint32_t i = 0; i < link->queue->count; ++i)
    if (WriteEntry* entry = entryAt(link, i)) count(*entry);
  return held;
}

}  // extern "C"
