// The TCP socket record, shared by the units of the socket layer: life
// cycle (tcp_socket.cpp), data transfer (tcp_socket_io.cpp) and readiness
// (tcp_socket_readiness.cpp). Every field is guarded by the record's lock
// except the reference count and the last error (atomic) and the filter's
// private pointer, which the filter owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "os/mutex_hold.h"
#include "vexa_internal.h"

struct vexaTcpSocket {
  vexaMutex lock;  // recursive: filter operations and handlers take it again
  std::atomic<int32_t> references{1};
  int32_t kind = 0;
  int32_t state = VEXA_TCP_STATE_CLOSED;
  vexaSocketHandle handle = VEXA_INVALID_SOCKET;
  std::atomic<int32_t> lastError{0};  // failed transfers run without the lock
  int32_t bound = 0;
  uint32_t boundAddress = 0;
  uint16_t requestedPort = 0;
  uint16_t boundPort = 0;
  int32_t anyPortFallback = 0;
  int32_t local = 0;
  char* localName = nullptr;
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  vexaQueue queue = 0;
  int32_t transferMode = VEXA_TCP_NONBLOCKING;
  // The socket's own read buffer (peek and read thresholds).
  unsigned char* readBuffer = nullptr;
  uint32_t readBufferSize = 0;
  uint32_t readBufferHeld = 0;
  // A receive failure met after bytes were already handed to the caller,
  // reported by the next receive.
  TcpSocketResult pendingRecvResult = VEXA_TCP_OK;
  // A whole-transfer send failure met after bytes went out, reported by the
  // next send or vectored send.
  TcpSocketResult pendingSendResult = VEXA_TCP_OK;

  // Readiness: IO events of the read, exception and write conditions (0
  // when not watched), handlers, their running depths and pending clear
  // completions, pre-emption handlers and the shunt mode.
  vexaEvent readEvent = 0;
  vexaEvent exceptionEvent = 0;
  vexaEvent writeEvent = 0;
  uint32_t readThreshold = 0;
  vexaTcpSocketHandler readHandler = nullptr;
  void* readClosure = nullptr;
  int32_t readDepth = 0;
  std::thread::id readRunner;  // the thread running the read handler
  bool readAgain = false;      // readiness came while it ran elsewhere
  vexaTcpSocketCompletion readClear = nullptr;
  void* readClearClosure = nullptr;  // the closure of the handler it cleared
  int32_t readClearCount = 0;
  vexaTcpSocketPreempt readPreempt = nullptr;
  vexaTcpSocketHandler writeHandler = nullptr;
  void* writeClosure = nullptr;
  int32_t writeDepth = 0;
  std::thread::id writeRunner;
  bool writeAgain = false;
  vexaTcpSocketCompletion writeClear = nullptr;
  void* writeClearClosure = nullptr;
  vexaTcpSocketPreempt writePreempt = nullptr;
  int32_t shunt = 0;  // kShuntNone, kShuntReadToWrite, kShuntWriteToRead

  vexaCondition connectCondition{};  // made by the first connect waiter
  int32_t connectWaiters = 0;
  uint32_t flags = 0;
  uint64_t counters[VEXA_TCP_COUNTERS] = {};
  vexaEvent statisticsTimer = 0;

  int32_t filterType = VEXA_TCP_FILTER_PLAIN;
  vexaTcpSocketGuilding filter{};  // the registration's slots, copied at creation
  void* filterPrivate = nullptr;
};

namespace vexa::tcp {

inline constexpr int32_t kShuntNone = 0;
inline constexpr int32_t kShuntReadToWrite = 1;
inline constexpr int32_t kShuntWriteToRead = 2;

// One OS call moves at most this many bytes, in at most this many pieces.
inline constexpr uint32_t kMaxTransfer = 131072;
inline constexpr uint32_t kMaxPieces = 1024;

// Holds the socket lock for a scope.
class Hold : public MutexHold {
 public:
  explicit Hold(vexaTcpSocket* socket) : MutexHold(&socket->lock) {}
};

// Stores errno's socket error in the record and maps it (lock held).
TcpSocketResult failWithLastError(vexaTcpSocket* socket);
// "local" or "tcp", for the debug lines.
const char* kindText(const vexaTcpSocket* socket);

// Watching a condition (1 read, 2 write, 4 exception) with an IO event on
// the socket's queue, and removing that event (lock held).
vexaStatus watch(vexaTcpSocket* socket, int32_t condition);
void unwatch(vexaTcpSocket* socket, int32_t condition);
// The connect completion, installed as both pre-emption handlers while a
// connect is pending.
void onConnectReady(vexaTcpSocket* socket);
// Removes pre-emptions, handlers (without completions) and the exception
// event (close, lock held).
void removeAllReadiness(vexaTcpSocket* socket);
// One read into the socket's own read buffer after the bytes it holds,
// enlarging it to at least `wanted` bytes (lock held).
TcpSocketResult fillReadBuffer(vexaTcpSocket* socket, uint32_t wanted);

}  // namespace vexa::tcp
