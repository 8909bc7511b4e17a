// The compression filter (socket filter type 4) over zlib. Sends feed a
// deflate stream whose output gathers in a 256 KiB buffer; the stream is
// finished and its bytes written when more than 64 << level bytes were
// taken, when more than 16 KiB of compressed output wait, or by a 25 ms
// flush timer on the work queue after a send that did not finish it.
// Compressed bytes that would block wait in the buffer for the socket's
// write pre-emption, which sends them and then runs the owner's write
// handler. Receives inflate into the caller's buffer; input left over (a
// second stream, or output that did not fit) is announced through a
// notifier, whose wake runs the socket's read readiness.
//
// The daemon flavour sends plainly until the owner sets flag bit 1 (after
// the last plain frame), then sends the marker 0xCC and compresses; it
// receives plainly, walking the frames, until it meets the marker at a
// frame boundary, and plainly for good once flag bit 2 says the peer will
// not compress. A frame header split across two plain reads is carried
// over to the next read.
//
// All operations take the socket lock (recursive); the flush timer and the
// notifier hold socket references.
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "derror.h"
#include "select_set.h"
#include "tcp_socket_record.h"
#include "util/byte_order.h"
#include "vexa_flavour.h"
#include "vexa_internal.h"

namespace {

constexpr uint32_t kBufferSize = 262144;
constexpr uint32_t kFlushOutput = 16384;
constexpr double kFlushDelay = 0.025;
constexpr vexaQueue kWorkQueue = 3;
constexpr unsigned char kMarker = 0xCC;
constexpr uint32_t kFrameHeader = 8;
constexpr int32_t kDefaultLevel = 10;
constexpr int32_t kLargestLevel = 10;

enum State { kFine = 0, kWouldBlock = 1, kNoDeflate = 2, kCompressionError = 3, kNoMemory = 5 };

struct Link {
  z_stream inflater{};
  z_stream deflater{};
  int inflateReady = 0;
  int deflateReady = 0;
  int waitingForWritable = 0;
  vexaEvent flushTimer = 0;
  vexaNotifier* notifier = nullptr;
  unsigned char* output = nullptr;  // compressed bytes waiting to be sent
  uint32_t produced = 0;            // bytes of the output written by deflate
  uint32_t sent = 0;                // bytes of those already sent
  unsigned char* input = nullptr;   // compressed bytes received, not yet inflated
  uint32_t inputSize = 0;
  uint32_t inputStart = 0;
  uint32_t inputHeld = 0;
  uint32_t takenSinceFlush = 0;
  int streamFinished = 0;
  int state = kFine;
  uint32_t bufferErrors = 0;
  uint32_t wouldBlocks = 0;
  // Daemon flavour: the plain-phase frame walk.
  uint64_t scanOffset = 0;  // where the next frame header starts in the next read
  int switched = 0;
  int markerSent = 0;
  unsigned char partialHeader[kFrameHeader] = {};
  uint32_t partialHeld = 0;
};

int32_t compressionLevel = kDefaultLevel;

Link* linkOf(vexaTcpSocket* socket) {
  return static_cast<Link*>(__vexaTcpSocket_GetGuildingPrivate(socket));
}

void logZlib(const char* format, int code, const z_stream& stream) {
  _vexa_derror(format, zError(code));
  if (stream.msg != nullptr) _vexa_derror("Compression error: %s", stream.msg);
}

void releaseSocket(void* closure) { __vexaTcpSocket_Release(static_cast<vexaTcpSocket*>(closure)); }

void releaseAfterTimer(vexaEvent, void* closure) { releaseSocket(closure); }

void destroyFlushTimer(vexaTcpSocket* socket, Link* z) {
  if (z->flushTimer == 0) return;
  if (vexaEvent_DestroyEx(z->flushTimer, releaseAfterTimer) != VEXA_SUCCESS)
    __vexaTcpSocket_Release(socket);
  z->flushTimer = 0;
}

// ---- sending ----------------------------------------------------------------

void onWritable(vexaTcpSocket* socket);

void resetOutput(Link* z) {
  z->produced = z->sent = 0;
  z->deflater.next_out = z->output;
  z->deflater.avail_out = kBufferSize;
}

void noteProduced(Link* z) { z->produced = kBufferSize - z->deflater.avail_out; }

// Sends the compressed bytes not yet sent. A send that would block leaves
// them for the write pre-emption.
TcpSocketResult sendPending(vexaTcpSocket* socket, Link* z) {
  while (z->sent < z->produced) {
    ssize_t n;
    do {
      n = send(socket->handle, z->output + z->sent, z->produced - z->sent, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      TcpSocketResult code = vexa::tcp::failWithLastError(socket);
      if (code == VEXA_TCP_PENDING || code == VEXA_TCP_NO_MEMORY) {
        ++z->wouldBlocks;
        __vexaTcpSocket_SetWriteEventPreempt(socket, onWritable);
        z->waitingForWritable = 1;
      }
      z->state = kWouldBlock;
      return VEXA_TCP_FAILED;
    }
    socket->counters[VEXA_TCP_COMPRESSED_OUT] += static_cast<uint64_t>(n);
    z->sent += static_cast<uint32_t>(n);
  }
  resetOutput(z);
  if (z->state == kWouldBlock) z->state = kFine;
  return VEXA_TCP_OK;
}

// Finishes the deflate stream and writes its bytes.
TcpSocketResult finishStream(vexaTcpSocket* socket, Link* z) {
  while (!z->streamFinished) {
    int result = deflate(&z->deflater, Z_FINISH);
    noteProduced(z);
    if (result == Z_STREAM_END) {
      int ended = deflateEnd(&z->deflater);
      z->deflateReady = 0;
      z->streamFinished = 1;
      if (ended != Z_OK) {
        z->state = kCompressionError;
        logZlib("DeflateEnd failed: %s", ended, z->deflater);
        return VEXA_TCP_FAILED;
      }
    } else if (result == Z_BUF_ERROR && z->produced > z->sent) {
      ++z->bufferErrors;  // no room: the bytes below make some
    } else if (result != Z_OK) {
      z->state = kCompressionError;
      logZlib("Deflate failed: %s", result, z->deflater);
      return VEXA_TCP_FAILED;
    }
    if (z->produced > z->sent && sendPending(socket, z) != VEXA_TCP_OK) return VEXA_TCP_FAILED;
  }
  if (z->produced > z->sent && sendPending(socket, z) != VEXA_TCP_OK) return VEXA_TCP_FAILED;
  z->takenSinceFlush = 0;
  return VEXA_TCP_OK;
}

void onFlushTimer(vexaEvent, vexaMsg, void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  vexa::tcp::Hold hold(socket);
  Link* z = linkOf(socket);
  if (socket->state != VEXA_TCP_STATE_CONNECTED || z == nullptr) return;
  destroyFlushTimer(socket, z);
  if (!z->waitingForWritable && z->deflateReady) finishStream(socket, z);
}

// The write pre-emption while compressed bytes wait (lock held).
void onWritable(vexaTcpSocket* socket) {
  Link* z = linkOf(socket);
  if (z == nullptr || socket->state != VEXA_TCP_STATE_CONNECTED) return;
  if (sendPending(socket, z) != VEXA_TCP_OK) return;
  if (z->deflateReady && !z->streamFinished && finishStream(socket, z) != VEXA_TCP_OK) return;
  __vexaTcpSocket_ClearWriteEventPreempt(socket);
  z->waitingForWritable = 0;
  __vexaTcpSocket_RunWriteHandler(socket);
  __vexaMutex_Lock(&socket->lock);
}

TcpSocketResult failedSend(vexaTcpSocket* socket, Link* z, int32_t* count) {
  *count = -1;
  if (z->state == kWouldBlock) return _vexaTcpSocket_MapError(socket->lastError);
  return z->state == kNoMemory ? VEXA_TCP_NO_MEMORY : VEXA_TCP_FAILED;
}

TcpSocketResult startDeflate(Link* z) {
  int result =
      deflateInit2(&z->deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    z->state = kNoDeflate;
    logZlib("Deflate initialization failed: %s", result, z->deflater);
    return VEXA_TCP_FAILED;
  }
  z->deflateReady = 1;
  z->streamFinished = 0;
  resetOutput(z);
  return VEXA_TCP_OK;
}

// Daemon flavour: plain until flag bit 1, then the marker once.
bool sendsPlainly(vexaTcpSocket* socket) {
  return vexa::kHasDaemonEngine && (socket->flags & VEXA_TCP_FLAG_COMPRESS_OUT) == 0;
}

TcpSocketResult sendMarker(vexaTcpSocket* socket, Link* z, int32_t* count) {
  int32_t sent = 0;
  TcpSocketResult result = _vexaTcpSocket_SendChunk(socket, &kMarker, 1, &sent);
  if (result != VEXA_TCP_OK || sent != 1) {
    *count = result == VEXA_TCP_OK ? 0 : sent;
    return result;
  }
  z->markerSent = 1;
  return VEXA_TCP_OK;
}

TcpSocketResult scheduleFlush(vexaTcpSocket* socket, Link* z) {
  if (z->flushTimer != 0) return VEXA_TCP_OK;
  __vexaTcpSocket_Retain(socket);
  if (vexaEvent_CreateTimer(&z->flushTimer, kWorkQueue, onFlushTimer, kFlushDelay, socket) !=
      VEXA_SUCCESS) {
    z->flushTimer = 0;
    __vexaTcpSocket_Release(socket);
    return VEXA_TCP_NO_MEMORY;
  }
  return VEXA_TCP_OK;
}

// ---- receiving ------------------------------------------------------------------

void onWake(void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  {
    vexa::tcp::Hold hold(socket);
    if (socket->state != VEXA_TCP_STATE_CONNECTED || linkOf(socket) == nullptr) return;
  }
  __vexaTcpSocket_RunReadReadiness(socket);
}

bool ensureInputRoom(Link* z, uint32_t size) {
  if (z->inputSize >= size) return true;
  auto* grown = static_cast<unsigned char*>(std::realloc(z->input, size));
  if (grown == nullptr) return false;
  z->input = grown;
  z->inputSize = size;
  return true;
}

TcpSocketResult startInflate(Link* z) {
  z->inflater = z_stream{};
  int result = inflateInit(&z->inflater);
  if (result != Z_OK) {
    logZlib("Inflate initialization failed: %s", result, z->inflater);
    return VEXA_TCP_FAILED;
  }
  z->inflateReady = 1;
  return VEXA_TCP_OK;
}

// Inflates buffered input into out; at a stream's end the inflater is ended
// so that the next call starts the next stream from the input left over.
TcpSocketResult inflateInto(vexaTcpSocket* socket, Link* z, unsigned char* out, uint32_t room,
                            int32_t* produced) {
  if (!z->inflateReady && startInflate(z) != VEXA_TCP_OK) return VEXA_TCP_FAILED;
  z_stream& stream = z->inflater;
  stream.next_in = z->input + z->inputStart;
  stream.avail_in = z->inputHeld;
  stream.next_out = out;
  stream.avail_out = room;
  int result;
  do {
    result = inflate(&stream, Z_SYNC_FLUSH);
  } while (result == Z_OK && stream.avail_out > 0);
  uint32_t consumed = z->inputHeld - stream.avail_in;
  z->inputStart += consumed;
  z->inputHeld = stream.avail_in;
  if (z->inputHeld == 0) z->inputStart = 0;
  socket->counters[VEXA_TCP_COMPRESSED_IN] += consumed;
  if (result == Z_STREAM_END) {
    z->inflateReady = 0;
    if (int ended = inflateEnd(&stream); ended != Z_OK) {
      logZlib("InflateEnd error: %s", ended, stream);
      return VEXA_TCP_FAILED;
    }
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    _vexa_derror("Inflate stream error: %s", zError(result));
    *produced = -1;
    return VEXA_TCP_FAILED;
  }
  *produced = static_cast<int32_t>(room - stream.avail_out);
  // Input left, or output that may not have fitted: read on without new
  // data on the socket.
  bool more = z->inputHeld > 0 || (z->inflateReady && stream.avail_out == 0);
  if (more && z->notifier != nullptr) _vexaNotifier_Signal(z->notifier);
  return VEXA_TCP_OK;
}

TcpSocketResult recvCompressed(vexaTcpSocket* socket, Link* z, void* buffer, uint32_t size,
                               int32_t* count) {
  if (z->inputHeld == 0) {
    int32_t got = 0;
    TcpSocketResult read = _vexaTcpSocket_RecvChunk(socket, z->input, z->inputSize, &got);
    if (read != VEXA_TCP_OK) return read;
    z->inputStart = 0;
    z->inputHeld = static_cast<uint32_t>(got);
  }
  return inflateInto(socket, z, static_cast<unsigned char*>(buffer), size, count);
}

// The plain phase of the daemon flavour: the caller gets the plain bytes as
// they come, and the frames are walked to find the marker at a boundary.
enum class Walk { kOn, kDone, kBad };

Walk checkPlainHeader(const unsigned char* header, uint64_t& size) {
  size = vexa::loadU32BE(header);
  uint32_t magic = vexa::loadU32BE(header + 4);
  if (magic == 0) return Walk::kDone;  // a close notice: the link ends
  if (size < kFrameHeader) {
    _vexa_derror("bad size in zcompr_recv.");
    return Walk::kBad;
  }
  if (magic != VEXA_IPQ_MAGIC) {
    _vexa_derror("bad magic in zcompr_recv.");
    return Walk::kBad;
  }
  return Walk::kOn;
}

// Completes a header carried over from the previous read; the position of
// the next header in this read, or a verdict.
Walk completeCarriedHeader(Link* z, const unsigned char* bytes, uint32_t got, uint64_t& next) {
  uint32_t need = kFrameHeader - z->partialHeld;
  uint32_t take = std::min(need, got);
  std::memcpy(z->partialHeader + z->partialHeld, bytes, take);
  z->partialHeld += take;
  if (z->partialHeld < kFrameHeader) {
    next = got;
    return Walk::kOn;
  }
  uint64_t size = 0;
  Walk verdict = checkPlainHeader(z->partialHeader, size);
  next = size - (kFrameHeader - need);
  z->partialHeld = 0;
  return verdict;
}

TcpSocketResult switchAtMarker(vexaTcpSocket* socket, Link* z, unsigned char* bytes, uint32_t size,
                               uint32_t got, uint32_t marker, int32_t* count) {
  z->switched = 1;
  z->scanOffset = 0;
  uint32_t after = got - marker - 1;
  *count = static_cast<int32_t>(marker);
  if (after == 0) return VEXA_TCP_OK;
  if (!ensureInputRoom(z, std::max(after, kBufferSize))) return VEXA_TCP_NO_MEMORY;
  std::memmove(z->input, bytes + marker + 1, after);
  z->inputStart = 0;
  z->inputHeld = after;
  int32_t inflated = 0;
  TcpSocketResult result = inflateInto(socket, z, bytes + marker, size - marker, &inflated);
  if (result != VEXA_TCP_OK) return result;
  *count = static_cast<int32_t>(marker) + inflated;
  return VEXA_TCP_OK;
}

TcpSocketResult recvPlainPhase(vexaTcpSocket* socket, Link* z, void* buffer, uint32_t size,
                               int32_t* count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  int32_t received = 0;
  TcpSocketResult read = _vexaTcpSocket_RecvChunk(socket, buffer, size, &received);
  if (read != VEXA_TCP_OK) return read;
  const auto got = static_cast<uint32_t>(received);
  *count = received;
  uint64_t at = z->scanOffset;
  if (z->partialHeld > 0) {
    Walk verdict = completeCarriedHeader(z, bytes, got, at);
    if (verdict == Walk::kBad) return VEXA_TCP_FAILED;
    if (verdict == Walk::kDone) {
      z->scanOffset = 0;
      return VEXA_TCP_OK;
    }
  }
  while (at < got) {
    auto position = static_cast<uint32_t>(at);
    if (bytes[position] == kMarker)
      return switchAtMarker(socket, z, bytes, size, got, position, count);
    if (got - position < kFrameHeader) {
      z->partialHeld = got - position;
      std::memcpy(z->partialHeader, bytes + position, z->partialHeld);
      at = got;
      break;
    }
    uint64_t frame = 0;
    Walk verdict = checkPlainHeader(bytes + position, frame);
    if (verdict == Walk::kBad) return VEXA_TCP_FAILED;
    if (verdict == Walk::kDone) {
      z->scanOffset = 0;
      return VEXA_TCP_OK;
    }
    at += frame;
  }
  z->scanOffset = at - got;
  return VEXA_TCP_OK;
}

bool receivesPlainly(vexaTcpSocket* socket, const Link* z) {
  if constexpr (!vexa::kHasDaemonEngine) return false;
  return (socket->flags & VEXA_TCP_FLAG_PLAIN_IN) != 0 || !z->switched;
}

// ---- state -----------------------------------------------------------------------

void freeLink(Link* z) {
  if (z->deflateReady) deflateEnd(&z->deflater);
  if (z->inflateReady) inflateEnd(&z->inflater);
  std::free(z->output);
  std::free(z->input);
  delete z;
}

Link* attached(vexaTcpSocket* socket, TcpSocketResult& result) {
  Link* z = linkOf(socket);
  result = z != nullptr ? VEXA_TCP_OK : zcompr_attach(socket);
  return result == VEXA_TCP_OK ? linkOf(socket) : nullptr;
}

}  // namespace

int32_t zcompr_register(int32_t level) {
  if (level < 0 || level > kLargestLevel) {
    _vexa_derror("compression level must be between 1 and 10.");
    return 0;
  }
  const char* version = zlibVersion();
  if (version == nullptr || version[0] != '1') {
    _vexa_derror("Incompatible zlib version");
    return 0;
  }
  if (std::strcmp(version, ZLIB_VERSION) != 0) _vexa_derror("Warning: different zlib version");
  if (level != 0) compressionLevel = level;
  vexaTcpSocketGuilding registration{VEXA_TCP_FILTER_COMPRESSION,
                                     nullptr,
                                     nullptr,
                                     zcompr_close,
                                     zcompr_send,
                                     zcompr_sendv,
                                     zcompr_recv};
  return __vexaTcpSocket_RegisterGuilding(&registration);
}

uint32_t zcompr_flushThreshold() { return 64u << compressionLevel; }

TcpSocketResult zcompr_attach(vexaTcpSocket* socket) {
  if (socket == nullptr) return VEXA_TCP_WRONG_STATE;
  vexa::tcp::Hold hold(socket);
  if (linkOf(socket) != nullptr) return VEXA_TCP_OK;
  auto* z = new (std::nothrow) Link{};
  if (z == nullptr) return VEXA_TCP_NO_MEMORY;
  z->output = static_cast<unsigned char*>(std::malloc(kBufferSize));
  z->input = static_cast<unsigned char*>(std::malloc(kBufferSize));
  z->inputSize = kBufferSize;
  if (z->output == nullptr || z->input == nullptr) {
    freeLink(z);
    return VEXA_TCP_NO_MEMORY;
  }
  // The wake runs on the socket's own queue, so that it never races the
  // socket's read handler on another thread.
  if (_vexaNotifier_Create(&z->notifier, socket->queue, onWake, nullptr, socket) != VEXA_SUCCESS) {
    z->notifier = nullptr;
    freeLink(z);
    return VEXA_TCP_FAILED;
  }
  __vexaTcpSocket_Retain(socket);
  _vexaNotifier_SetRelease(z->notifier, releaseSocket);
  __vexaTcpSocket_SetGuildingPrivate(socket, z);
  return VEXA_TCP_OK;
}

TcpSocketResult zcompr_close(vexaTcpSocket* socket) {
  vexa::tcp::Hold hold(socket);
  Link* z = linkOf(socket);
  if (z == nullptr) return VEXA_TCP_OK;
  destroyFlushTimer(socket, z);
  if (z->notifier != nullptr) _vexaNotifier_Destroy(z->notifier);
  __vexaTcpSocket_SetGuildingPrivate(socket, nullptr);
  freeLink(z);
  return VEXA_TCP_OK;
}

TcpSocketResult zcompr_send(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                            int32_t* count) {
  vexa::tcp::Hold hold(socket);
  TcpSocketResult result;
  Link* z = attached(socket, result);
  if (z == nullptr) return result;
  if (z->state != kFine) return failedSend(socket, z, count);
  if (sendsPlainly(socket)) return _vexaTcpSocket_SendChunk(socket, bytes, length, count);
  if (vexa::kHasDaemonEngine && !z->markerSent &&
      (result = sendMarker(socket, z, count)) != VEXA_TCP_OK)
    return result;
  if (vexa::kHasDaemonEngine && !z->markerSent) return VEXA_TCP_OK;
  if (!z->deflateReady && startDeflate(z) != VEXA_TCP_OK) return VEXA_TCP_FAILED;
  z_stream& stream = z->deflater;
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = length;
  *count = static_cast<int32_t>(length);
  z->takenSinceFlush += length;
  int deflated;
  do {
    deflated = deflate(&stream, Z_NO_FLUSH);
  } while (deflated == Z_OK && stream.avail_in > 0 && stream.avail_out > 0);
  noteProduced(z);
  if (deflated != Z_OK && deflated != Z_BUF_ERROR) {
    z->state = kCompressionError;
    logZlib("Deflate NF failed: %s", deflated, stream);
    *count = -1;
    return VEXA_TCP_FAILED;
  }
  if (z->takenSinceFlush > zcompr_flushThreshold() || z->produced - z->sent > kFlushOutput) {
    destroyFlushTimer(socket, z);
    finishStream(socket, z);
    uint32_t unconsumed = stream.avail_in;
    *count -= static_cast<int32_t>(unconsumed);
    z->takenSinceFlush -= std::min(z->takenSinceFlush, unconsumed);
    stream.avail_in = 0;
    stream.next_in = nullptr;
    return VEXA_TCP_OK;
  }
  stream.next_in = nullptr;
  return scheduleFlush(socket, z);
}

TcpSocketResult zcompr_sendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  uint32_t bytes = 0;
  int32_t total = 0;
  for (uint32_t i = 0; i < vector->count && i < vexa::tcp::kMaxPieces; ++i) {
    const vexaIoVectorEntry& entry = vector->entries[i];
    if (entry.length == 0 || bytes >= vexa::tcp::kMaxTransfer) break;
    auto length =
        static_cast<uint32_t>(std::min<size_t>(entry.length, vexa::tcp::kMaxTransfer - bytes));
    int32_t taken = 0;
    TcpSocketResult result = zcompr_send(socket, entry.pointer, length, &taken);
    if (result != VEXA_TCP_OK) {
      if (i == 0) {
        *count = taken;
        return result;
      }
      break;
    }
    total += taken;
    bytes += length;
    if (taken < static_cast<int32_t>(entry.length)) break;
  }
  *count = total;
  return VEXA_TCP_OK;
}

TcpSocketResult zcompr_recv(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count) {
  vexa::tcp::Hold hold(socket);
  TcpSocketResult result;
  Link* z = attached(socket, result);
  if (z == nullptr) return result;
  if (receivesPlainly(socket, z)) {
    if ((socket->flags & VEXA_TCP_FLAG_PLAIN_IN) != 0)
      return _vexaTcpSocket_RecvChunk(socket, buffer, size, count);
    return recvPlainPhase(socket, z, buffer, size, count);
  }
  return recvCompressed(socket, z, buffer, size, count);
}
