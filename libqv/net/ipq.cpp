// vexaIpq: the framed message stream over a connected vexaTcpSocket. This
// unit holds the negotiation of the link's limits, creation and close, the
// read side (the socket's read handler cuts the byte stream into frames and
// hands whole messages to the owner in batches), the synchronous reader
// used during session set-up, keep-alive and close notices, and the
// counters. The write side is in ipq_write.cpp.
//
// Every frame header is checked before anything is allocated for it: a bad
// magic, a size below 8 or a size above the negotiated maximum is a
// protocol error that ends reading and runs the failure callback once.
//
// A frame's buffer grows with the bytes that arrive, not with the size its
// header declares: it doubles (up to that size) each time it fills, so a
// peer that announces a large frame and sends part of it costs at most
// about twice what it sent, and a large frame that does arrive costs a few
// copies whose sizes add up to less than the frame. Buffers grown past one
// read's room are counted over all links of the process; the daemon
// flavours, whose links are their clients' and so any peer's that
// connects, hold them to a ceiling of four maximum frames: four clients
// can each be in the middle of a largest message at once, while no number
// of connections can make the daemon hold more for frames still arriving.
// A frame that would pass the ceiling is refused like one of an invalid
// size.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon_engine.h"
#include "derror.h"
#include "event_manager.h"
#include "ipq_record.h"
#include "msg_internal.h"
#include "util/byte_order.h"
#include "vexa_flavour.h"

namespace vexa::ipq {
namespace {

constexpr double kKeepAliveInterval = 60.0;
constexpr double kGracefulCloseSeconds = 1.0;
constexpr uint32_t kDrainChunk = 1024;
constexpr uint32_t kBlockVersion = 2;
constexpr int kAccountingLines = 100;
// The room of a continuation buffer before it grows.
constexpr uint32_t kContinuationSize = std::min(kReadChunk + kReadChunk / 4, kLargestRead);
constexpr uint64_t kPartialFrameCeiling =
    vexa::kHasDaemonEngine ? 4 * uint64_t{VEXA_IPQ_MAX_FRAME} : 0;
std::atomic<uint64_t> partialFrameBytes{0};

// The daemon flavour pools every stream buffer; the client flavour takes
// them from the default buffer pool.
struct Pools {
  vexaPool* read = nullptr;
  vexaPool* continuation = nullptr;
  vexaPool* coalescing = nullptr;
  vexaPool* frame = nullptr;
};
Pools pools;
std::once_flag poolsMade;

void makePools() {
  if constexpr (!vexa::kHasDaemonEngine) return;
  _vexaBuffer_CreatePool(&pools.read, 32, kReadChunk);
  _vexaBuffer_CreatePool(&pools.continuation, 25, kLargestRead);
  _vexaBuffer_CreatePool(&pools.coalescing, 256, kCoalescingSize);
  _vexaBuffer_CreatePool(&pools.frame, 12, kFrameHeader);
}

vexaBuffer* frameOf(uint32_t size, uint32_t magic) {
  vexaBuffer* frame = takeBuffer(Pool::kFrame, kFrameHeader);
  if (frame == nullptr) return nullptr;
  frame->size = kFrameHeader;
  storeU32BE(frame->data, size);
  storeU32BE(frame->data + 4, magic);
  return frame;
}

void releaseBuffer(vexaBuffer*& buffer) {
  _vexaBuffer_Release(buffer);
  buffer = nullptr;
}

// ---- spare read buffers ----------------------------------------------------
//
// A read buffer stays alive while the messages that view it wait on their
// queues. Instead of freeing it once they are gone and allocating the next
// (whose pages the kernel then maps afresh as the read fills them), a
// client's link keeps the read and continuation buffers it gave up and
// reads into one of them once no message views it. The daemon flavours
// take their read buffers from pools instead.
constexpr bool kKeepsSpareReads = !vexa::kHasDaemonEngine;

[[maybe_unused]] bool isSpareSize(uint32_t size) { return size == kReadChunk || size == kContinuationSize; }

// Gives up the link's reference to a buffer that held its input; a read
// or continuation buffer is kept as a spare while there is room.
void retireInput(vexaIpq* link, vexaBuffer* buffer) {
  if constexpr (kKeepsSpareReads) {
    if (isSpareSize(buffer->size)) {
      for (vexaBuffer*& spare : link->spareReads) {
        if (spare != nullptr) continue;
        spare = buffer;
        return;
      }
    }
  }
  _vexaBuffer_Release(buffer);
}

// A spare of `size` bytes that only the link still references, taken out
// of the spares; the acquiring read of the count orders the readers' last
// use of its bytes before the next read writes them.
vexaBuffer* takeSpare(vexaIpq* link, uint32_t size) {
  for (vexaBuffer*& spare : link->spareReads) {
    if (spare == nullptr || spare->size != size ||
        std::atomic_ref<int32_t>(spare->references).load(std::memory_order_acquire) != 1)
      continue;
    vexaBuffer* buffer = spare;
    spare = nullptr;
    return buffer;
  }
  return nullptr;
}

void releaseSpares(vexaIpq* link) {
  for (vexaBuffer*& spare : link->spareReads) {
    if (spare != nullptr) releaseBuffer(spare);
  }
}

// A buffer of `size` bytes for the input: a spare, or one from the pool.
vexaBuffer* takeInputBuffer(vexaIpq* link, Pool pool, uint32_t size) {
  vexaBuffer* spare = takeSpare(link, size);
  return spare != nullptr ? spare : takeBuffer(pool, size);
}

// ---- negotiation ---------------------------------------------------------

uint32_t limitOf(uint32_t value) { return value == 0 ? VEXA_IPQ_MAX_FRAME : value; }

// Checks a final block and takes the link's limits from it; false when it
// is not acceptable.
bool acceptFinalBlock(const LinkBlock* block, uint32_t& inputLimit, uint32_t& sizeLimit) {
  inputLimit = VEXA_IPQ_MAX_FRAME;
  sizeLimit = 0;
  if (block == nullptr) return true;
  if (_vexaLinkBlock_GetU32(block, 4) != kBlockVersion) return false;
  uint32_t first = limitOf(_vexaLinkBlock_GetU32(block, 20));
  uint32_t second = limitOf(_vexaLinkBlock_GetU32(block, 24));
  if (first != VEXA_IPQ_MAX_FRAME || second > VEXA_IPQ_MAX_FRAME) return false;
  inputLimit = second;
  sizeLimit = _vexaLinkBlock_GetU16(block, 12);
  return true;
}

// ---- life cycle ------------------------------------------------------------

void uncountInput(vexaIpq* link) {
  partialFrameBytes.fetch_sub(link->inputCounted);
  link->inputCounted = 0;
}

void freeLink(vexaIpq* link) {
  uncountInput(link);
  // The input is the header buffer between frames: compared before that
  // buffer is released (and its pointer cleared), so it is released once.
  if (link->input != nullptr && link->input != link->headerBuffer) _vexaBuffer_Release(link->input);
  link->input = nullptr;
  releaseSpares(link);
  releaseBuffer(link->headerBuffer);
  releaseBuffer(link->keepAliveFrame);
  releaseBuffer(link->closeNoticeFrame);
  freeWriteSide(link);
  if (link->batch != nullptr) {
    for (int32_t i = 0; i < link->batch->count; ++i)
      _vexaMsg_Release(static_cast<vexaMsg>(link->batch->items[i]));
    _vexaDpa_Destroy(link->batch);
  }
  _vexaTcpSocket_Destroy(link->socket);
  __vexaMutex_Destroy(&link->lock);
  if (link->release != nullptr) link->release(link, link->closure);
  delete link;
}

void readAccountingSwitches(vexaIpq* link) {
  const char* text = std::getenv("IPQ_ACCOUNTING");
  if (text == nullptr) return;
  long bits = std::strtol(text, nullptr, 10);
  for (int bit = 0; bit < 3; ++bit) link->accounting[bit] = (bits >> bit) & 1;
}

vexaStatus buildLink(vexaIpq* link) {
  link->headerBuffer = frameOf(kFrameHeader, VEXA_IPQ_MAGIC);
  link->closeNoticeFrame = frameOf(0, 0);
  link->keepAliveFrame = frameOf(kFrameHeader, VEXA_IPQ_MAGIC);
  if (link->headerBuffer == nullptr || link->closeNoticeFrame == nullptr ||
      link->keepAliveFrame == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  link->input = link->headerBuffer;
  if (initWriteSide(link) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (_vexaTcpSocket_SetBlockingMode(link->socket, VEXA_TCP_NONBLOCKING) != VEXA_TCP_OK)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  link->batch = _vexaDpa_Create(32);
  if (link->batch == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  return VEXA_SUCCESS;
}

void onKeepAlive(vexaEvent, vexaMsg, void* closure);

vexaStatus startKeepAlive(vexaIpq* link) {
  if (link->keepAliveTimer != 0) return VEXA_SUCCESS;
  vexaStatus status = vexaEvent_CreateTimer(&link->keepAliveTimer, vexa::events::kTimerQueue,
                                            onKeepAlive, kKeepAliveInterval, link);
  if (status != VEXA_SUCCESS) link->keepAliveTimer = 0;
  return status;
}

// ---- read side
// ---------------------------------------------------------------

void logPeer(vexaIpq* link, const char* format) {
  uint32_t address = 0;
  uint16_t port = 0;
  _vexaTcpSocket_GetPeer(link->socket, &address, &port);
  auto* a = reinterpret_cast<const unsigned char*>(&address);
  vexa::log::line(format, a[0], a[1], a[2], a[3], static_cast<unsigned>(ntohs(port)));
}

vexaStatus onCloseNotice(vexaIpq* link) {
  Hold hold(link);
  if (dropPiece(link)) return VEXA_INVALID_ARGUMENT;
  return enqueue(link, link->closeNoticeFrame, kFrameHeader, 0, 1, 0);
}

enum class Header { kMessage, kKeepAlive, kBad };

// Checks a frame header; a close notice is answered with the link's own.
Header checkHeader(vexaIpq* link, const unsigned char* header, uint32_t& size) {
  size = loadU32BE(header);
  uint32_t magic = loadU32BE(header + 4);
  if (magic != VEXA_IPQ_MAGIC) {
    if (magic != 0)
      logPeer(link, "bad magic from %u.%u.%u.%u:%u\n");
    else
      onCloseNotice(link);
    return Header::kBad;
  }
  if (size < kFrameHeader || size > link->maxInputFrame) {
    logPeer(link, "message with invalid size from %u.%u.%u.%u:%u\n");
    return Header::kBad;
  }
  return size == kFrameHeader ? Header::kKeepAlive : Header::kMessage;
}

void resetInput(vexaIpq* link) {
  if (link->input != link->headerBuffer) retireInput(link, link->input);
  uncountInput(link);
  link->input = link->headerBuffer;
  link->held = 0;
}

enum class Growth { kDone, kRefused, kNoMemory };

// Moves the `tail` bytes at `from` of the input into an input buffer of
// `size` bytes: the same buffer grown when it holds nothing else (and no
// message views it), else a new one. A size past one read's room is
// counted, and refused when it would pass the ceiling.
Growth moveInput(vexaIpq* link, uint32_t from, uint32_t tail, uint32_t size, bool inPlace) {
  const uint64_t counted = size > kLargestRead ? size : 0;
  const uint64_t before = partialFrameBytes.fetch_add(counted);
  if (kPartialFrameCeiling != 0 && counted > link->inputCounted &&
      before + counted - link->inputCounted > kPartialFrameCeiling) {
    partialFrameBytes.fetch_sub(counted);
    return Growth::kRefused;
  }
  vexaBuffer* input = link->input;
  if (inPlace && input != link->headerBuffer && from == 0) {
    if (size > input->size && _vexaBuffer_Expand(input, size - input->size) != VEXA_SUCCESS) {
      partialFrameBytes.fetch_sub(counted);
      return Growth::kNoMemory;
    }
  } else {
    vexaBuffer* next = takeInputBuffer(link, Pool::kContinuation, size);
    if (next == nullptr) {
      partialFrameBytes.fetch_sub(counted);
      return Growth::kNoMemory;
    }
    std::memcpy(next->data, input->data + from, tail);
    if (input != link->headerBuffer) retireInput(link, input);
    link->input = next;
  }
  partialFrameBytes.fetch_sub(link->inputCounted);
  link->inputCounted = static_cast<uint32_t>(counted);
  link->held = tail;
  return Growth::kDone;
}

// The size the input grows to for a frame of `frame` bytes of which
// `tail` are held: doubled, at most the frame, at least a continuation's
// room.
uint32_t grownSize(uint32_t tail, uint32_t frame) {
  return static_cast<uint32_t>(
      std::max<uint64_t>(kContinuationSize, std::min<uint64_t>(frame, 2 * uint64_t{tail})));
}

void refuseGrowth(vexaIpq* link) {
  logPeer(link, "message with invalid size from %u.%u.%u.%u:%u\n");
}

// A protocol error or a broken socket: stop reading, so that the failure
// callback runs once rather than at every readiness of a dead socket.
void failInput(vexaIpq* link) {
  _vexaTcpSocket_ClearReadHandler(link->socket, nullptr);
  if (link->failureCallback != nullptr) link->failureCallback(link, link->failureClosure);
}

void deliverBatch(vexaIpq* link) {
  vexaDpa* batch = link->batch;
  if (batch->count == 0) return;
  if (link->messageCallback != nullptr) {
    link->messageCallback(link, batch, link->closure);
  } else {
    for (int32_t i = 0; i < batch->count; ++i)
      _vexaMsg_Release(static_cast<vexaMsg>(batch->items[i]));
  }
  batch->count = 0;
}

void noteReadSize(vexaIpq* link, uint32_t room, int32_t got) {
  auto append = [](char* line, int32_t value) {
    size_t used = std::strlen(line);
    if (used + 8 < 1024) _vexa_snprintf(line + used, 1024 - used, "%7d", value);
  };
  append(link->readSizeLines[0], static_cast<int32_t>(room));
  append(link->readSizeLines[1], got);
  if (++link->readSizeCount < kAccountingLines) return;
  std::printf("%s\n%s\n", link->readSizeLines[0], link->readSizeLines[1]);
  link->readSizeLines[0][0] = link->readSizeLines[1][0] = '\0';
  link->readSizeCount = 0;
}

// Keeps the unconsumed tail of the input buffer for the next read: moved
// to the front while the buffer has room left after it and no message
// views it; otherwise in a buffer grown for the incomplete frame (or, when
// messages view this one, in a new buffer).
bool keepTail(vexaIpq* link, uint32_t consumed, bool messagesOverInput) {
  vexaBuffer* input = link->input;
  uint32_t tail = link->held - consumed;
  uint32_t frame = tail >= kFrameHeader ? loadU32BE(input->data + consumed) : 0;
  if (link->held < input->size) ++link->readPartials;
  if (!messagesOverInput && tail < input->size) {
    if (consumed > 0) std::memmove(input->data, input->data + consumed, tail);
    link->held = tail;
    return true;
  }
  switch (moveInput(link, consumed, tail, grownSize(tail, frame), !messagesOverInput)) {
    case Growth::kDone:
      return true;
    case Growth::kRefused:
      refuseGrowth(link);
      return false;
    case Growth::kNoMemory:
      return false;
  }
  return false;
}

// The daemon engine of a daemon flavour, when its program registered one.
const vexa::library::DaemonEngine* daemonEngine() {
  if constexpr (vexa::kHasDaemonEngine)
    return vexa::library::registeredEngine();
  else
    return nullptr;
}

// A copy of the held bytes, for messages that would otherwise keep a
// mostly empty read buffer alive; `at` is where the bytes begin in it. A
// daemon gathers them in its shared accumulator of client-link messages,
// so that most small reads cost no allocation; otherwise, or when the
// accumulator has no room, the copy is a buffer of exactly the held size.
vexaBuffer* copyHeld(vexaIpq* link, uint32_t& at) {
  at = 0;
  const vexa::library::DaemonEngine* daemon = daemonEngine();
  if (daemon != nullptr && daemon->allocClientInboundBuffer != nullptr) {
    vexaBuffer* room = nullptr;
    uint32_t offset = 0;
    if (daemon->allocClientInboundBuffer(link->held, &room, &offset) == VEXA_SUCCESS &&
        room != nullptr) {
      std::memcpy(room->data + offset, link->input->data, link->held);
      at = offset;
      return room;
    }
  }
  return _vexaBuffer_Copy(link->input, 0, link->held, link->held);
}

// References to the buffer that the messages of a parse view, taken this
// many at a time: one atomic change for a run of messages, not one each.
constexpr int32_t kReferencesAhead = 64;

// One message read: the reading side is the counters' only writer, so a
// plain load and store do (no locked add per message).
void countRead(vexaIpq* link, uint32_t size) {
  link->messagesRead.store(link->messagesRead.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  link->bytesRead.store(link->bytesRead.load(std::memory_order_relaxed) + size,
                        std::memory_order_relaxed);
}

void changeReferences(vexaBuffer* buffer, int32_t by) {
  std::atomic_ref<int32_t>(buffer->references).fetch_add(by);
}

// Cuts the held bytes into frames; false on a protocol error.
bool parseInput(vexaIpq* link) {
  vexaBuffer* input = link->input;
  vexaBuffer* base = nullptr;  // what the messages view: the input or a copy
  uint32_t baseOffset = 0;     // where the held bytes begin in it
  int32_t spare = 0;           // references to the base taken ahead for messages
  bool ok = true;
  uint32_t offset = 0;
  while (link->held - offset >= kFrameHeader) {
    uint32_t size = 0;
    Header kind = checkHeader(link, input->data + offset, size);
    if (kind == Header::kBad) {
      ok = false;
      break;
    }
    if (kind == Header::kKeepAlive) {
      offset += kFrameHeader;
      continue;
    }
    if (link->held - offset < size) break;
    if (base == nullptr) {
      base = input->size < 4 * link->held ? input : copyHeld(link, baseOffset);
      if (base == nullptr) {
        ok = false;
        break;
      }
    }
    if (spare == 0) {
      changeReferences(base, kReferencesAhead);
      spare = kReferencesAhead;
    }
    vexaMsg message = nullptr;
    if (vexa::msg::createFromBuffer(&message, base, baseOffset + offset, true) == VEXA_SUCCESS)
      --spare;
    if (message == nullptr || !_vexaDpa_Add(link->batch, message)) {
      if (message != nullptr) _vexaMsg_Release(message);
      ok = false;
      break;
    }
    countRead(link, size);
    offset += size;
  }
  bool messagesOverInput = base == input;
  // The parse still holds the base (the input, or the copy it made), so
  // giving back the spare references never frees it.
  if (spare > 0) changeReferences(base, -spare);
  if (base != nullptr && base != input) _vexaBuffer_Release(base);
  deliverBatch(link);
  if (!ok) return false;
  if (offset == link->held) {
    resetInput(link);
    return true;
  }
  return keepTail(link, offset, messagesOverInput);
}

// The socket's read handler: one receive, then the frames it completed.
void drainQueue(vexaTcpSocket*, void* closure);

vexaStatus readMessage(vexaIpq* link, vexaMsg* message);

void readSynchronously(vexaIpq* link) {
  vexaMsg message = nullptr;
  if (readMessage(link, &message) != VEXA_SUCCESS || message == nullptr) return;
  if (!_vexaDpa_Add(link->batch, message)) {
    _vexaMsg_Release(message);
    return;
  }
  deliverBatch(link);
}

void readOnce(vexaIpq* link) {
  if (link->input == link->headerBuffer) {
    // A synchronous read may have left the start of a header here.
    vexaBuffer* header = link->headerBuffer;
    link->input = takeInputBuffer(link, Pool::kRead, std::min(kReadChunk, kLargestRead));
    if (link->input == nullptr) {
      link->input = header;
      link->held = 0;
      vexa::log::line("DrainQueue: out of memory.\n");
      if (const vexa::library::DaemonEngine* daemon = daemonEngine();
          daemon != nullptr && daemon->dumpPoolStatistics != nullptr)
        daemon->dumpPoolStatistics();
      failInput(link);
      return;
    }
    std::memcpy(link->input->data, header->data, link->held);
  }
  uint32_t room = std::min(link->input->size - link->held, kLargestRead);
  int32_t got = 0;
  TcpSocketResult read =
      _vexaTcpSocket_Recv(link->socket, link->input->data + link->held, room, &got);
  if (read == VEXA_TCP_PENDING || read == VEXA_TCP_NO_MEMORY) return;
  if (read != VEXA_TCP_OK) {
    failInput(link);
    return;
  }
  link->held += static_cast<uint32_t>(got);
  ++link->readAttempts;
  link->activity = 1;
  link->received.store(1);
  if (link->accounting[1]) noteReadSize(link, room, got);
  if (!parseInput(link)) {
    resetInput(link);
    failInput(link);
  }
}

void drainQueue(vexaTcpSocket*, void* closure) {
  auto* link = static_cast<vexaIpq*>(closure);
  retain(link);
  {
    InCallback inside(link);
    if (link->open.load()) {
      if (link->synchronous)
        readSynchronously(link);
      else
        readOnce(link);
    }
  }
  release(link);
}

void endReadClear(vexaTcpSocket*, void* closure) { endClear(static_cast<vexaIpq*>(closure)); }

void stopReading(vexaIpq* link) {
  beginClear(link);
  if (_vexaTcpSocket_ClearReadHandler(link->socket, endReadClear) != VEXA_SUCCESS) endClear(link);
}

// ---- synchronous reading
// ------------------------------------------------------

// Hands over the first frame of the input, which holds `size` bytes or more.
vexaStatus takeFirstFrame(vexaIpq* link, uint32_t size, vexaMsg* message) {
  vexaBuffer* input = link->input;
  countRead(link, size);
  if (link->held == size && input->size == size) {
    uncountInput(link);
    link->input = link->headerBuffer;
    link->held = 0;
    vexaStatus status = _vexaMsg_CreateFromBuffer(message, input, 0);
    _vexaBuffer_Release(input);
    return status;
  }
  vexaStatus status = _vexaMsg_CreateFromBytesChecked(message, input->data, size);
  link->held -= size;
  std::memmove(input->data, input->data + size, link->held);
  if (link->held == 0) resetInput(link);
  return status;
}

// Makes room in the input for more of a frame of `size` bytes: the
// buffer grows when it is full.
Growth roomForFrame(vexaIpq* link, uint32_t size) {
  if (link->input != link->headerBuffer && link->held < link->input->size) return Growth::kDone;
  return moveInput(link, 0, link->held, grownSize(link->held, size), true);
}

void consumeKeepAlive(vexaIpq* link) {
  link->held -= kFrameHeader;
  std::memmove(link->input->data, link->input->data + kFrameHeader, link->held);
  if (link->held == 0) resetInput(link);
}

TcpSocketResult receiveInto(vexaIpq* link, uint32_t want) {
  int32_t got = 0;
  TcpSocketResult read = _vexaTcpSocket_Recv(link->socket, link->input->data + link->held,
                                             std::min(want, kLargestRead), &got);
  if (read != VEXA_TCP_OK) return read;
  link->held += static_cast<uint32_t>(got);
  link->activity = 1;
  link->received.store(1);
  return got > 0 ? VEXA_TCP_OK : VEXA_TCP_PENDING;
}

// Up to two receives: the rest of a header, and when that completed it,
// the body. A frame that is already held whole is handed over at once.
vexaStatus readMessage(vexaIpq* link, vexaMsg* message) {
  *message = nullptr;
  for (bool another = true;;) {
    uint32_t size = 0;
    if (link->held >= kFrameHeader) {
      Header kind = checkHeader(link, link->input->data, size);
      if (kind == Header::kBad) {
        resetInput(link);
        return VEXA_INVALID_IO_SOURCE;
      }
      if (kind == Header::kKeepAlive) {
        consumeKeepAlive(link);
        return VEXA_SUCCESS;
      }
      if (link->held >= size) return takeFirstFrame(link, size, message);
      switch (roomForFrame(link, size)) {
        case Growth::kDone:
          break;
        case Growth::kRefused:
          refuseGrowth(link);
          resetInput(link);
          return VEXA_INVALID_IO_SOURCE;
        case Growth::kNoMemory:
          resetInput(link);
          return VEXA_MEMORY_ALLOCATION_FAILED;
      }
    }
    if (!another) return VEXA_SUCCESS;
    bool headerWasHeld = link->held >= kFrameHeader;
    uint32_t want =
        headerWasHeld ? std::min(size, link->input->size) - link->held : kFrameHeader - link->held;
    TcpSocketResult read = receiveInto(link, want);
    if (read == VEXA_TCP_PENDING) return VEXA_SUCCESS;
    if (read == VEXA_TCP_NO_MEMORY)
      return link->synchronous ? VEXA_MEMORY_ALLOCATION_FAILED : VEXA_SUCCESS;
    if (read != VEXA_TCP_OK) return VEXA_INVALID_IO_SOURCE;
    another = !headerWasHeld && link->held >= kFrameHeader;
  }
}

// ---- keep-alive
// --------------------------------------------------------------

void onKeepAlive(vexaEvent, vexaMsg, void* closure) {
  auto* link = static_cast<vexaIpq*>(closure);
  InCallback inside(link);
  vexaStatus status = VEXA_SUCCESS;
  {
    Hold hold(link);
    if (!link->open.load()) return;
    if (link->activity.exchange(0) != 0) return;
    status = link->piece.buffer != nullptr
                 ? flush(link)
                 : enqueue(link, link->keepAliveFrame, kFrameHeader, 0, 1, 0);
  }
  if (status != VEXA_SUCCESS && link->failureCallback != nullptr)
    link->failureCallback(link, link->failureClosure);
}

// ---- close
// -----------------------------------------------------------------------

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// One side's totals: the processed, attempts, averaged and rate lines.
struct Totals {
  uint64_t messages, bytes;
  uint32_t attempts, failures, partials;
};

void printTotals(const char* title, const Totals& t, const char* extra, double extraValue) {
  double attempts = t.attempts;
  std::printf("%s", title);
  std::printf("  Processed %llu messages totalling %.0f bytes\n",
              static_cast<unsigned long long>(t.messages), static_cast<double>(t.bytes));
  std::printf("  Used %d attempts with %d failures and %d partials\n", t.attempts, t.failures,
              t.partials);
  std::printf("  Averaged %.2f bytes and %.2f messages per attempt\n",
              ratio(static_cast<double>(t.bytes), attempts),
              ratio(static_cast<double>(t.messages), attempts));
  if (extra != nullptr) std::printf(extra, extraValue);
  std::printf("  %.1f%% failure rate, %.1f%% partial rate\n", 100 * ratio(t.failures, attempts),
              100 * ratio(t.partials, attempts));
}

void printAccounting(vexaIpq* link) {
  printTotals("\nIPQ - WRITE:\n",
              {link->messagesQueued, link->bytesQueued, link->writeAttempts, link->writeFailures,
               link->writePartials},
              "  Averaged %.2f bytes per write\n",
              ratio(static_cast<double>(link->bytesWritten), link->writeAttempts));
  std::printf("  %d zero sends.\n", link->zeroSends);
  printTotals("\nIPQ - READ:\n",
              {link->messagesRead.load(), link->bytesRead.load(), link->readAttempts, link->readFailures,
               link->readPartials},
              nullptr, 0);
  std::fflush(stdout);
}

// Flushes, sends the close notice and reads what the peer still sends (its
// own notice) until the receive fails or a short deadline passes; blocking
// sends are bounded by the same deadline, so a silent or stalled peer never
// holds a close up for long.
void closeGracefully(vexaIpq* link) {
  vexaTcpSocket* socket = link->socket;
  _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING);
  _vexaTcpSocket_SetTimeLimit(socket, kGracefulCloseSeconds);
  vexaStatus sent;
  {
    Hold hold(link);
    link->synchronous = 1;
    flush(link);
    sent = enqueue(link, link->closeNoticeFrame, kFrameHeader, 0, 1, 0);
  }
  if (sent != VEXA_SUCCESS) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(kGracefulCloseSeconds);
  unsigned char discard[kDrainChunk];
  for (;;) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) break;
    _vexaTcpSocket_SetTimeLimit(socket, left);
    int32_t got = 0;
    if (_vexaTcpSocket_Recv(socket, discard, sizeof discard, &got) != VEXA_TCP_OK) break;
  }
}

}  // namespace

void retain(vexaIpq* link) { link->references.fetch_add(1); }

void release(vexaIpq* link) {
  if (link->references.fetch_sub(1) == 1) freeLink(link);
}

namespace {
thread_local const vexaIpq* callbackLink = nullptr;

void endTimerClear(vexaEvent, void* closure) { endClear(static_cast<vexaIpq*>(closure)); }
}  // namespace

InCallback::InCallback(vexaIpq* link) : previous_(callbackLink) { callbackLink = link; }
InCallback::~InCallback() { callbackLink = previous_; }
bool InCallback::runs(const vexaIpq* link) { return callbackLink == link; }

void beginClear(vexaIpq* link) {
  retain(link);
  std::lock_guard<std::mutex> hold(link->clearLock);
  ++link->clearsPending;
}

void endClear(vexaIpq* link) {
  {
    std::lock_guard<std::mutex> hold(link->clearLock);
    --link->clearsPending;
  }
  link->cleared.notify_all();
  release(link);
}

void waitForClears(vexaIpq* link) {
  if (InCallback::runs(link)) return;
  std::unique_lock<std::mutex> hold(link->clearLock);
  link->cleared.wait(hold, [link] { return link->clearsPending == 0; });
}

void destroyTimer(vexaIpq* link, vexaEvent& timer) {
  if (timer == 0) return;
  beginClear(link);
  if (vexaEvent_DestroyEx(timer, endTimerClear) != VEXA_SUCCESS) endClear(link);
  timer = 0;
}

vexaBuffer* takeBuffer(Pool pool, uint32_t size) {
  vexaPool* from = nullptr;
  switch (pool) {
    case Pool::kRead:
      from = pools.read;
      break;
    case Pool::kContinuation:
      from = pools.continuation;
      break;
    case Pool::kCoalescing:
      from = pools.coalescing;
      break;
    case Pool::kFrame:
      from = pools.frame;
      break;
  }
  return _vexaBuffer_CreateFromPool(from, size);
}

}  // namespace vexa::ipq

using namespace vexa::ipq;

extern "C" {

uint32_t _vexaLinkBlock_GetU32(const LinkBlock* block, uint32_t offset) {
  if (block == nullptr || offset > sizeof block->bytes - 4) return 0;
  return vexa::loadU32BE(block->bytes + offset);
}

uint16_t _vexaLinkBlock_GetU16(const LinkBlock* block, uint32_t offset) {
  if (block == nullptr || offset > sizeof block->bytes - 2) return 0;
  return vexa::loadU16BE(block->bytes + offset);
}

void _vexaLinkBlock_SetU32(LinkBlock* block, uint32_t offset, uint32_t value) {
  if (block != nullptr && offset <= sizeof block->bytes - 4)
    vexa::storeU32BE(block->bytes + offset, value);
}

void _vexaLinkBlock_SetU16(LinkBlock* block, uint32_t offset, uint16_t value) {
  if (block != nullptr && offset <= sizeof block->bytes - 2)
    vexa::storeU16BE(block->bytes + offset, value);
}

vexaStatus _vexaIpq_InitNegotiation(LinkBlock* block) {
  if (block == nullptr) return VEXA_INVALID_ARGUMENT;
  std::memset(block->bytes, 0, sizeof block->bytes);
  _vexaLinkBlock_SetU32(block, 0, VEXA_LINK_BLOCK_PROPOSAL);
  _vexaLinkBlock_SetU32(block, 4, kBlockVersion);
  _vexaLinkBlock_SetU32(block, 20, VEXA_IPQ_MAX_FRAME);
  _vexaLinkBlock_SetU32(block, 24, VEXA_IPQ_MAX_FRAME);
  return VEXA_SUCCESS;
}

// Proposals and counters of version 2 are answered with the two limits
// swapped and lowered to 64 MiB: a counter when the block was a proposal or
// a limit had to be lowered, else the final block. Anything else is
// refused.
vexaStatus _vexaIpq_AnswerNegotiation(LinkBlock* block) {
  if (block == nullptr) return VEXA_SUCCESS;
  uint32_t type = _vexaLinkBlock_GetU32(block, 0);
  bool answerable = (type == VEXA_LINK_BLOCK_PROPOSAL || type == VEXA_LINK_BLOCK_COUNTER) &&
                    _vexaLinkBlock_GetU32(block, 4) == kBlockVersion &&
                    _vexaLinkBlock_GetU16(block, 14) == 1;
  if (!answerable) {
    _vexaLinkBlock_SetU32(block, 0, VEXA_LINK_BLOCK_REFUSE);
    return VEXA_SUCCESS;
  }
  uint32_t first = _vexaLinkBlock_GetU32(block, 20);
  uint32_t second = _vexaLinkBlock_GetU32(block, 24);
  bool lowered = first > VEXA_IPQ_MAX_FRAME || second > VEXA_IPQ_MAX_FRAME;
  _vexaLinkBlock_SetU32(block, 20, std::min(second, VEXA_IPQ_MAX_FRAME));
  _vexaLinkBlock_SetU32(block, 24, std::min(first, VEXA_IPQ_MAX_FRAME));
  bool counter = type == VEXA_LINK_BLOCK_PROPOSAL || lowered;
  _vexaLinkBlock_SetU32(block, 0, counter ? VEXA_LINK_BLOCK_COUNTER : VEXA_LINK_BLOCK_FINAL);
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_Create(vexaIpq** out, const LinkBlock* block, vexaQueue queue,
                           vexaTcpSocket* socket) {
  if (out == nullptr || socket == nullptr) {
    _vexaTcpSocket_Destroy(socket);
    return VEXA_INVALID_ARGUMENT;
  }
  uint32_t inputLimit, sizeLimit;
  if (!acceptFinalBlock(block, inputLimit, sizeLimit)) {
    _vexaTcpSocket_Destroy(socket);
    return VEXA_INVALID_TRANSPORT;
  }
  std::call_once(poolsMade, makePools);
  auto* link = new (std::nothrow) vexaIpq{};
  if (link == nullptr || __vexaMutex_Create(&link->lock) != VEXA_SUCCESS) {
    delete link;
    _vexaTcpSocket_Destroy(socket);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  link->socket = socket;
  link->queueId = queue;
  link->maxInputFrame = inputLimit;
  link->sizeLimit = sizeLimit;
  vexaStatus status = buildLink(link);
  if (status == VEXA_SUCCESS) status = startKeepAlive(link);
  if (status != VEXA_SUCCESS) {
    destroyTimer(link, link->keepAliveTimer);
    release(link);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  readAccountingSwitches(link);
  link->open.store(1);
  *out = link;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_SetMessageCallback(vexaIpq* link, vexaIpqMessageCallback callback,
                                       void* closure) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  {
    Hold hold(link);
    link->messageCallback = callback;
    link->closure = closure;
  }
  vexaStatus status = _vexaTcpSocket_SetQueue(link->socket, link->queueId);
  if (status == VEXA_SUCCESS)
    status = _vexaTcpSocket_SetReadHandler(link->socket, drainQueue, link);
  return status;
}

vexaStatus _vexaIpq_SetCloseCallback(vexaIpq* link, vexaIpqFailureCallback callback,
                                     void* closure) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->failureCallback = callback;
  link->failureClosure = closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_SetClosure(vexaIpq* link, void* closure) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->closure = closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_GetParameters(vexaIpq* link, vexaQueue* queue, vexaIpqMessageCallback* callback,
                                  void** closure) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  if (queue != nullptr) *queue = link->queueId;
  if (callback != nullptr) *callback = link->messageCallback;
  if (closure != nullptr) *closure = link->closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_ReadMessage(vexaIpq* link, vexaMsg* message) {
  if (link == nullptr || message == nullptr) return VEXA_INVALID_ARGUMENT;
  return readMessage(link, message);
}

vexaStatus _vexaIpq_Pause(vexaIpq* link) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  stopReading(link);
  {
    Hold hold(link);
    destroyTimer(link, link->keepAliveTimer);
  }
  waitForClears(link);
  return VEXA_SUCCESS;
}

vexaStatus _vexaIpq_Resume(vexaIpq* link) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = _vexaTcpSocket_SetReadHandler(link->socket, drainQueue, link);
  Hold hold(link);
  if (link->open.load()) startKeepAlive(link);
  return status;
}

vexaStatus _vexaIpq_Close(vexaIpq* link, int32_t graceful) {
  return _vexaIpq_CloseEx(link, graceful, nullptr);
}

vexaStatus _vexaIpq_CloseEx(vexaIpq* link, int32_t graceful, vexaIpqReleaseCallback release) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  {
    Hold hold(link);
    if (!link->open.load()) return VEXA_INVALID_ARGUMENT;
    link->release = release;
    link->open.store(0);
    destroyTimer(link, link->keepAliveTimer);
    stopWriting(link);
    link->backlogCallback = nullptr;
    link->maxAge = 0;
    link->sizeLimit = 0;
    __vexaCondition_Broadcast(&link->senderCondition);
  }
  stopReading(link);
  waitForClears(link);
  if (graceful) closeGracefully(link);
  if (link->accounting[0]) printAccounting(link);
  vexa::ipq::release(link);
  return VEXA_SUCCESS;
}

int32_t _vexaIpq_IsOpen(vexaIpq* link) { return link != nullptr ? link->open.load() : 0; }

void _vexaIpq_Retain(vexaIpq* link) {
  if (link != nullptr) retain(link);
}

void _vexaIpq_Release(vexaIpq* link) {
  if (link != nullptr) release(link);
}

vexaStatus _vexaIpq_SetSenderLimit(vexaIpq* link, uint32_t bytes) {
  if (link == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(link);
  link->senderLimit = bytes;
  return VEXA_SUCCESS;
}

uint32_t _vexaIpq_GetSenderLimit(vexaIpq* link) {
  if (link == nullptr) return 0;
  Hold hold(link);
  return link->senderLimit;
}

int32_t _vexaIpq_TestAndClearReceived(vexaIpq* link) {
  return link != nullptr ? link->received.exchange(0) : 0;
}

vexaTcpSocket* _vexaIpq_GetSocket(vexaIpq* link) {
  return link != nullptr ? link->socket : nullptr;
}

#define VEXA_IPQ_COUNTER(name, field)                    \
  uint64_t name(vexaIpq* link) {                         \
    if (link == nullptr || !link->open.load()) return 0; \
    Hold hold(link);                                     \
    return link->field;                                  \
  }
VEXA_IPQ_COUNTER(_vexaIpq_GetMessagesIn, messagesRead)
VEXA_IPQ_COUNTER(_vexaIpq_GetBytesIn, bytesRead)
VEXA_IPQ_COUNTER(_vexaIpq_GetMessagesOut, messagesQueued)
VEXA_IPQ_COUNTER(_vexaIpq_GetBytesOut, bytesWritten)
VEXA_IPQ_COUNTER(_vexaIpq_GetPeakBacklog, peakBacklog)
VEXA_IPQ_COUNTER(_vexaIpq_GetWriteCalls, writeAttempts)
#undef VEXA_IPQ_COUNTER

uint64_t _vexaIpq_GetSocketStatistic(vexaIpq* link, int32_t index) {
  if (link == nullptr || !link->open.load()) return 0;
  return _vexaTcpSocket_GetStatistic(link->socket, index);
}

void _vexaIpq_ResetStatistics(vexaIpq* link) {
  if (link == nullptr || !link->open.load()) return;
  Hold hold(link);
  link->messagesRead = 0;
  link->messagesQueued = 0;
  link->peakBacklog = 0;
  _vexaTcpSocket_ResetStatistics(link->socket);
}

uint64_t _vexaIpq_GetPoolStatistics(uint32_t* readCapacity, uint32_t* readAvailable,
                                    uint32_t* continuationCapacity, uint32_t* continuationAvailable,
                                    uint32_t* coalescingCapacity, uint32_t* coalescingAvailable,
                                    uint32_t* frameCapacity, uint32_t* frameAvailable) {
  uint64_t bytes = 0;
  auto one = [&bytes](vexaPool* pool, uint32_t* capacity, uint32_t* available) {
    uint32_t c = 0, a = 0;
    if (pool != nullptr) bytes += _vexaPool_GetStats(pool, &c, &a);
    if (capacity != nullptr) *capacity = c;
    if (available != nullptr) *available = a;
  };
  one(pools.read, readCapacity, readAvailable);
  one(pools.continuation, continuationCapacity, continuationAvailable);
  one(pools.coalescing, coalescingCapacity, coalescingAvailable);
  one(pools.frame, frameCapacity, frameAvailable);
  return bytes;
}

uint64_t _vexaIpq_GetPartialFrameBytes(void) { return partialFrameBytes.load(); }

uint64_t _vexaIpq_GetPartialFrameCeiling(void) { return kPartialFrameCeiling; }

vexaStatus _vexaIpq_FormatByteCount(uint64_t count, char* text, size_t size) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  char formed[128];
  if (count == 0) {
    _vexa_snprintf(formed, sizeof formed, "0");
  } else {
    uint64_t unit = count >= (uint64_t{1} << 30)   ? uint64_t{1} << 30
                    : count >= (uint64_t{1} << 20) ? uint64_t{1} << 20
                                                   : 1024;
    const char* name = unit == (uint64_t{1} << 30) ? "G" : unit == (uint64_t{1} << 20) ? "M" : "K";
    double value = static_cast<double>(count) / static_cast<double>(unit);
    _vexa_snprintf(formed, sizeof formed, count % unit == 0 ? "%.0f %s" : "%.3f %s", value, name);
  }
  size_t length = std::strlen(formed);
  if (size < length + 1) return VEXA_INVALID_ARGUMENT;
  std::memcpy(text, formed, length + 1);
  return VEXA_SUCCESS;
}

}  // extern "C"
