// Data transfer of vexaTcpSocket: receive, peek, send and vectored send,
// through the filter's slots when it has them, else with the OS calls.
// The lock covers state checks and the socket's own read buffer; the OS
// calls and filter slots [3] to [5] run without it (peek and read-threshold
// fills excepted, which run under it). One OS call moves at most 131072
// bytes; a vectored send hands at most 1024 pieces to sendmsg.
//
// A receive never loses a byte: when bytes were already moved to the caller
// (from the read buffer, or by an earlier read of a whole-transfer receive)
// and the next read fails, the call returns those bytes and the failure is
// reported by the next receive. A send does the same: a whole-transfer send
// that fails after part of the data went out reports the bytes sent, and
// the next send (or vectored send) reports the failure.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tcp_socket_record.h"

namespace vexa::tcp {
namespace {

static_assert(sizeof(vexaIoVectorEntry) == sizeof(iovec) &&
                  offsetof(vexaIoVectorEntry, pointer) == offsetof(iovec, iov_base) &&
                  offsetof(vexaIoVectorEntry, length) == offsetof(iovec, iov_len),
              "buffer vector entries have the OS's scatter/gather layout");

void logFailure(const char* operation, vexaTcpSocket* socket, TcpSocketResult code) {
  if (code == VEXA_TCP_PENDING) return;
  _vexaTcpSocket_DebugLog("%s: socket %p:%d error %d (Os error %d)\n", operation,
                          static_cast<void*>(socket), socket->handle, code,
                          socket->lastError.load());
}

// State handling of every transfer (lock held on entry and on return): in
// state 3 a non-blocking socket answers 2 and a blocking one waits for the
// connection; any state but 4 is 3.
TcpSocketResult awaitConnected(vexaTcpSocket* socket) {
  if (socket->state == VEXA_TCP_STATE_CONNECTING) {
    if (socket->transferMode == VEXA_TCP_NONBLOCKING) return VEXA_TCP_PENDING;
    __vexaMutex_Unlock(&socket->lock);
    _vexaTcpSocket_WaitForConnectionComplete(socket, -1);
    __vexaMutex_Lock(&socket->lock);
  }
  return socket->state == VEXA_TCP_STATE_CONNECTED ? VEXA_TCP_OK : VEXA_TCP_CLOSED;
}

// One plain receive; 0 bytes for a non-empty request is the peer's close.
TcpSocketResult recvPlain(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count) {
  ssize_t got;
  do {
    got = recv(socket->handle, buffer, size, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *count = 0;
    return failWithLastError(socket);
  }
  *count = static_cast<int32_t>(got);
  return got == 0 && size > 0 ? VEXA_TCP_CLOSED : VEXA_TCP_OK;
}

TcpSocketResult sendPlain(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                          int32_t* count) {
  ssize_t sent;
  do {
    sent = send(socket->handle, bytes, std::min(length, kMaxTransfer), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *count = -1;
    return failWithLastError(socket);
  }
  *count = static_cast<int32_t>(sent);
  return VEXA_TCP_OK;
}

// One read through slot [5] or recv.
TcpSocketResult readOnce(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count) {
  if (socket->filter.recv != nullptr) return socket->filter.recv(socket, buffer, size, count);
  TcpSocketResult read = recvPlain(socket, buffer, size, count);
  if (read == VEXA_TCP_CLOSED)
    _vexaTcpSocket_DebugLog("_vexaTcpSocket_Recv: socket %p:%d disconnect due to 0 read.\n",
                            static_cast<void*>(socket), socket->handle);
  return read;
}

// Moves up to `size` held bytes of the read buffer to the caller and
// shifts the rest to the front (lock held).
uint32_t takeFromReadBuffer(vexaTcpSocket* socket, unsigned char* buffer, uint32_t size) {
  uint32_t moved = std::min(size, socket->readBufferHeld);
  if (moved == 0) return 0;
  std::memcpy(buffer, socket->readBuffer, moved);
  socket->readBufferHeld -= moved;
  std::memmove(socket->readBuffer, socket->readBuffer + moved, socket->readBufferHeld);
  if (socket->readBufferHeld == 0 && socket->readThreshold == 0) {
    std::free(socket->readBuffer);
    socket->readBuffer = nullptr;
    socket->readBufferSize = 0;
  }
  return moved;
}

// The pieces of one vectored send: at most 1024 entries and 131072 bytes;
// the entry that would cross the limit is cut for the call.
struct Cut {
  uint32_t entries = 0;
  uint32_t bytes = 0;
  size_t cutEntryLength = 0;  // the cut entry's full length, 0 when none was cut
};

Cut cutVector(vexaIoVector* vector) {
  Cut cut;
  while (cut.entries < vector->count && cut.entries < kMaxPieces && cut.bytes < kMaxTransfer) {
    vexaIoVectorEntry& entry = vector->entries[cut.entries++];
    uint32_t room = kMaxTransfer - cut.bytes;
    if (entry.length > room) {
      cut.cutEntryLength = entry.length;
      entry.length = room;
    }
    cut.bytes += static_cast<uint32_t>(entry.length);
  }
  return cut;
}

void restoreCut(vexaIoVector* vector, const Cut& cut) {
  if (cut.cutEntryLength != 0) vector->entries[cut.entries - 1].length = cut.cutEntryLength;
}

// The failure a whole-transfer send left for the next call (lock held).
TcpSocketResult takePendingSend(vexaTcpSocket* socket) {
  return std::exchange(socket->pendingSendResult, VEXA_TCP_OK);
}

TcpSocketResult sendvPlain(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  Cut cut = cutVector(vector);
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(vector->entries);
  message.msg_iovlen = cut.entries;
  ssize_t sent;
  do {
    sent = sendmsg(socket->handle, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  restoreCut(vector, cut);
  if (sent < 0) {
    *count = -1;
    return failWithLastError(socket);
  }
  *count = static_cast<int32_t>(sent);
  return VEXA_TCP_OK;
}

}  // namespace

TcpSocketResult fillReadBuffer(vexaTcpSocket* socket, uint32_t wanted) {
  if (socket->readBufferSize < wanted) {
    auto* grown = static_cast<unsigned char*>(std::realloc(socket->readBuffer, wanted));
    if (grown == nullptr) return VEXA_TCP_NO_MEMORY;
    socket->readBuffer = grown;
    socket->readBufferSize = wanted;
  }
  if (socket->readBufferHeld >= wanted) return VEXA_TCP_OK;
  int32_t got = 0;
  TcpSocketResult read = readOnce(socket, socket->readBuffer + socket->readBufferHeld,
                                  wanted - socket->readBufferHeld, &got);
  if (read != VEXA_TCP_OK) return read;
  if (got == 0 && socket->filter.recv == nullptr) return VEXA_TCP_CLOSED;
  if (got > 0) socket->readBufferHeld += static_cast<uint32_t>(got);
  return VEXA_TCP_OK;
}

}  // namespace vexa::tcp

using namespace vexa::tcp;

extern "C" {

TcpSocketResult _vexaTcpSocket_Recv(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                    int32_t* count) {
  if (socket == nullptr || count == nullptr || (buffer == nullptr && size > 0))
    return VEXA_TCP_WRONG_STATE;
  auto* bytes = static_cast<unsigned char*>(buffer);
  __vexaMutex_Lock(&socket->lock);
  TcpSocketResult ready = awaitConnected(socket);
  if (ready != VEXA_TCP_OK) {
    __vexaMutex_Unlock(&socket->lock);
    return ready;
  }
  uint32_t moved = takeFromReadBuffer(socket, bytes, size);
  TcpSocketResult pending = socket->pendingRecvResult;
  if (pending != VEXA_TCP_OK && moved == 0) socket->pendingRecvResult = VEXA_TCP_OK;
  const int32_t mode = socket->transferMode;
  __vexaMutex_Unlock(&socket->lock);
  if (pending != VEXA_TCP_OK && moved == 0) return pending;

  TcpSocketResult failed = VEXA_TCP_OK;
  while (moved < size && pending == VEXA_TCP_OK) {
    int32_t got = 0;
    TcpSocketResult read = readOnce(socket, bytes + moved, size - moved, &got);
    if (read != VEXA_TCP_OK) {
      logFailure("_vexaTcpSocket_Recv", socket, read);
      failed = read;
      break;
    }
    if (got > 0) moved += static_cast<uint32_t>(got);
    if (mode != VEXA_TCP_BLOCKING_WHOLE || got <= 0) break;
  }
  Hold hold(socket);
  if (failed != VEXA_TCP_OK && moved == 0) return failed;
  if (failed != VEXA_TCP_OK && failed != VEXA_TCP_PENDING) socket->pendingRecvResult = failed;
  socket->counters[VEXA_TCP_BYTES_IN] += moved;
  *count = static_cast<int32_t>(moved);
  return VEXA_TCP_OK;
}

TcpSocketResult _vexaTcpSocket_Peek(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                    int32_t* count) {
  if (socket == nullptr || count == nullptr || (buffer == nullptr && size > 0))
    return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  if (TcpSocketResult ready = awaitConnected(socket); ready != VEXA_TCP_OK) return ready;
  while (socket->readBufferHeld < size) {
    TcpSocketResult filled = fillReadBuffer(socket, size);
    if (filled == VEXA_TCP_PENDING) break;
    if (filled != VEXA_TCP_OK) {
      _vexaTcpSocket_DebugLog("_vexaTcpSocket_Peek: socket %p:%d error %d (Os error %d)\n",
                              static_cast<void*>(socket), socket->handle, filled,
                              socket->lastError.load());
      return filled;
    }
    if (socket->transferMode != VEXA_TCP_BLOCKING_WHOLE) break;
  }
  uint32_t copied = std::min(size, socket->readBufferHeld);
  if (copied > 0) std::memcpy(buffer, socket->readBuffer, copied);
  *count = static_cast<int32_t>(copied);
  return VEXA_TCP_OK;
}

TcpSocketResult _vexaTcpSocket_Send(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                                    int32_t* count) {
  if (socket == nullptr || count == nullptr || (bytes == nullptr && length > 0))
    return VEXA_TCP_WRONG_STATE;
  __vexaMutex_Lock(&socket->lock);
  TcpSocketResult ready = awaitConnected(socket);
  TcpSocketResult left = ready == VEXA_TCP_OK ? takePendingSend(socket) : VEXA_TCP_OK;
  const int32_t mode = socket->transferMode;
  __vexaMutex_Unlock(&socket->lock);
  if (ready != VEXA_TCP_OK) return ready;
  if (left != VEXA_TCP_OK) {
    *count = -1;
    return left;
  }
  auto* from = static_cast<const unsigned char*>(bytes);
  uint32_t total = 0;
  TcpSocketResult result = VEXA_TCP_OK;
  do {
    int32_t sent = 0;
    result = socket->filter.send != nullptr
                 ? socket->filter.send(socket, from + total, length - total, &sent)
                 : sendPlain(socket, from + total, length - total, &sent);
    if (result != VEXA_TCP_OK) {
      logFailure("_vexaTcpSocket_Send", socket, result);
      break;
    }
    if (sent > 0) total += static_cast<uint32_t>(sent);
  } while (mode == VEXA_TCP_BLOCKING_WHOLE && total < length);
  Hold hold(socket);
  socket->counters[VEXA_TCP_BYTES_OUT] += total;
  if (result != VEXA_TCP_OK && total > 0) {
    if (result != VEXA_TCP_PENDING) socket->pendingSendResult = result;
    result = VEXA_TCP_OK;
  }
  *count = result == VEXA_TCP_OK ? static_cast<int32_t>(total) : -1;
  return result;
}

TcpSocketResult _vexaTcpSocket_Sendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  if (socket == nullptr || vector == nullptr || count == nullptr) return VEXA_TCP_WRONG_STATE;
  __vexaMutex_Lock(&socket->lock);
  TcpSocketResult ready = socket->transferMode == VEXA_TCP_BLOCKING_WHOLE ? VEXA_TCP_WRONG_STATE
                                                                          : awaitConnected(socket);
  TcpSocketResult left = ready == VEXA_TCP_OK ? takePendingSend(socket) : VEXA_TCP_OK;
  __vexaMutex_Unlock(&socket->lock);
  if (ready != VEXA_TCP_OK) return ready;
  if (left != VEXA_TCP_OK) {
    *count = -1;
    return left;
  }
  int32_t sent = 0;
  TcpSocketResult result = socket->filter.sendv != nullptr
                               ? socket->filter.sendv(socket, vector, &sent)
                               : sendvPlain(socket, vector, &sent);
  if (result != VEXA_TCP_OK) {
    logFailure("_vexaTcpSocket_Sendv", socket, result);
    *count = -1;
    return result;
  }
  Hold hold(socket);
  socket->counters[VEXA_TCP_BYTES_OUT] += static_cast<uint32_t>(sent);
  *count = sent;
  return VEXA_TCP_OK;
}

TcpSocketResult _vexaTcpSocket_RecvChunk(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                         int32_t* count) {
  if (socket == nullptr || count == nullptr) return VEXA_TCP_WRONG_STATE;
  return recvPlain(socket, buffer, size, count);
}

TcpSocketResult _vexaTcpSocket_SendChunk(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                                         int32_t* count) {
  if (socket == nullptr || count == nullptr) return VEXA_TCP_WRONG_STATE;
  return sendPlain(socket, bytes, length, count);
}

}  // extern "C"
