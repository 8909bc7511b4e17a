// The framed-stream record, shared by its read side and life cycle
// (ipq.cpp) and its write side (ipq_write.cpp).
//
// The input side (input buffer, held bytes, batch array, read counters) is
// touched only by the read handler, or by the owner's synchronous reads
// while no read handler is installed, without the link's lock, so that the
// message callback runs with no lock held. Everything else is guarded by
// the link's lock. References: one for the creator, plus one per pending
// clear of a handler or timer; the last one frees the record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os/mutex_hold.h"
#include "vexa_internal.h"

namespace vexa::ipq {

// A range of a buffer waiting to be written.
// Entries come from a pool as raw chunks: the type stays trivial.
struct WriteEntry {
  double deadline;     // when it was made or last appended to, plus 0.5 s
  vexaBuffer* buffer;  // owns one reference; none: no entry
  uint32_t start;
  uint32_t end;
  uint32_t messages;
  uint8_t coalescing;  // owns a coalescing buffer that later small writes join
  uint8_t priority;
  void* poolLink;  // the entry pool keeps its block link here

  uint32_t unsent() const { return end - start; }
};

inline constexpr uint32_t kCoalescingSize = 16384;
inline constexpr uint32_t kReadChunk = 131072;
inline constexpr uint32_t kLargestRead = 163840;
inline constexpr uint32_t kFrameHeader = 8;
inline constexpr size_t kSpareReads = 4;

}  // namespace vexa::ipq

struct vexaIpq {
  vexaTcpSocket* socket = nullptr;  // owned
  std::atomic<int32_t> references{1};
  std::atomic<int32_t> open{0};
  uint8_t batchDepth = 0;
  uint8_t batchMode = 0;
  vexaIpqReleaseCallback release = nullptr;

  // Input side.
  vexaBuffer* headerBuffer = nullptr;  // 8 bytes; the input when no frame is under way
  vexaBuffer* input = nullptr;
  uint32_t held = 0;
  uint32_t inputCounted = 0;  // of the input's size, in the process's partial-frame bytes
  uint32_t maxInputFrame = VEXA_IPQ_MAX_FRAME;  // the negotiated limit
  vexaDpa* batch = nullptr;
  // Buffers of one read's room given up as input, each with the link's
  // reference, that messages may still view; one that no message views any
  // more becomes the input again (client flavour).
  vexaBuffer* spareReads[vexa::ipq::kSpareReads] = {};
  uint32_t readAttempts = 0, readFailures = 0, readPartials = 0;
  // Written by the reading side alone, read by any thread for statistics.
  std::atomic<uint64_t> messagesRead{0}, bytesRead{0};
  char readSizeLines[2][1024] = {};
  int32_t readSizeCount = 0;

  // Write side.
  vexa::ipq::WriteEntry piece{};  // the range being written
  vexaDpq* queue = nullptr;       // of WriteEntry*, in order; null slots are skipped
  uint64_t backlogBytes = 0;      // unsent bytes of queued entries (not the piece)
  int32_t backlogMessages = 0;    // messages not yet completely written, piece included
  double maxAge = 0;
  uint32_t sizeLimit = 0;
  uint32_t dropMode = 0;
  vexaIpqBacklogCallback backlogCallback = nullptr;
  void* backlogClosure = nullptr;
  // Drop mode with a size limit drops at enqueue too; those drops wait here
  // for the next backlog timer tick, which reports them outside the lock:
  // the messages waiting before the first of them, and the totals dropped.
  int32_t queuedDropWaiting = 0;
  int32_t queuedDropMessages = 0;
  uint64_t queuedDropBytes = 0;
  // The backlog timer outlives a stop of writing only to report them.
  uint8_t backlogTimerReportsOnly = 0;
  // The largest backlog (piece included) since idle memory was last given
  // back on the link's account.
  uint64_t releaseMark = 0;
  // Idle memory was given back while some of a large backlog was still
  // queued: it is given back once more when the backlog is empty.
  uint8_t releaseWhenEmpty = 0;
  uint32_t writeHandlerSet = 0;
  vexaEvent batchTimer = 0;
  vexaEvent backlogTimer = 0;
  uint32_t senderLimit = 16777216;
  vexaCondition senderCondition{};
  bool senderConditionMade = false;
  int32_t senderBlocked = 0;
  int32_t blockOnBacklog = 0;
  double now = 0;
  int32_t postWrite = 0;
  vexaIoVector* vector = nullptr;
  vexaPool* entryPool = nullptr;
  uint32_t writeAttempts = 0, writeFailures = 0, writePartials = 0, zeroSends = 0;
  uint64_t messagesQueued = 0, bytesQueued = 0, bytesWritten = 0, peakBacklog = 0;
  char writeSizeLine[1024] = {};
  int32_t writeSizeCount = 0;

  int32_t accounting[3] = {};            // "IPQ_ACCOUNTING" bits 0, 1, 2
  std::atomic<int32_t> activity{0};      // set by the reader and the writer
  std::atomic<uint32_t> synchronous{0};  // set by the owner, read by the read handler
  std::atomic<int32_t> received{0};
  vexaIpqMessageCallback messageCallback = nullptr;
  vexaQueue queueId = 0;
  std::atomic<void*> closure{nullptr};  // changed under the lock, read by deliveries
  vexaEvent keepAliveTimer = 0;
  vexaIpqFailureCallback failureCallback = nullptr;
  void* failureClosure = nullptr;
  vexaBuffer* keepAliveFrame = nullptr;
  vexaBuffer* closeNoticeFrame = nullptr;
  vexaMutex lock;

  // Clears of the read and write handlers and timer destructions whose
  // completion is still to come; pause and close wait for them, so that no
  // owner callback runs once they have returned.
  std::mutex clearLock;
  std::condition_variable cleared;
  int32_t clearsPending = 0;
};

namespace vexa::ipq {

// Holds the link's lock for a scope.
class Hold : public MutexHold {
 public:
  explicit Hold(vexaIpq* link) : MutexHold(&link->lock) {}
};

void retain(vexaIpq* link);
void release(vexaIpq* link);
// A clear whose completion is to come: counted, with a link reference.
void beginClear(vexaIpq* link);
void endClear(vexaIpq* link);
// Destroys a timer of the link as a counted clear.
void destroyTimer(vexaIpq* link, vexaEvent& timer);
// Waits until every counted clear has completed, unless the calling thread
// runs one of the link's callbacks right now.
void waitForClears(vexaIpq* link);

// Marks the calling thread as running a callback of the link.
class InCallback {
 public:
  explicit InCallback(vexaIpq* link);
  ~InCallback();
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
  static bool runs(const vexaIpq* link);

 private:
  const vexaIpq* previous_;
};
// A buffer for the stream from its pool (read, continuation, coalescing or
// frame), or from the default pool where no pool exists.
enum class Pool { kRead, kContinuation, kCoalescing, kFrame };
vexaBuffer* takeBuffer(Pool pool, uint32_t size);

// Write side, lock held.
vexaStatus enqueue(vexaIpq* link, vexaBuffer* buffer, uint32_t length, uint32_t offset,
                   uint32_t messages, int32_t priority);
vexaStatus flush(vexaIpq* link);
void stopWriting(vexaIpq* link);
void scheduleWrite(vexaIpq* link, bool viaTimer);
// Drops the piece being written; true when there was one.
bool dropPiece(vexaIpq* link);
// Frees the piece and every queued entry (last release).
void freeWriteSide(vexaIpq* link);
vexaStatus initWriteSide(vexaIpq* link);

}  // namespace vexa::ipq
