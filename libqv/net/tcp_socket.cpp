// vexaTcpSocket: the one TCP endpoint object of the system, its life cycle
// (create, bind, listen, connect, accept, close, release), the filter
// plug-in table, the byte counters with their 10-second rate timer, and the
// mapping of OS errors to result codes and of result codes to statuses.
//
// On this platform a non-blocking connect completes through SO_ERROR (see
// the readiness unit), accepted sockets are switched to the listener's
// transfer mode and TCP_NODELAY explicitly, and listeners use SO_REUSEADDR
// only, so that a second live listener on a port still fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "derror.h"
#include "event_manager.h"
#include "os/ipv4_address.h"
#include "tcp_socket_record.h"

namespace vexa::tcp {
namespace {

using vexa::os::ipv4;

// Each socket is a heap record with its own mutex and a reference count. A client goes from create
// through an optional bind to connect; a server must be bound before it listens and must listen
// before it accepts. Each of these steps checks kind, state or binding under the lock and answers
// with a result code. Filter slots, copied from the table at creation, take part when a connection
// starts or ends. Destroy closes the descriptor and drops one reference; the record is freed by
// the release that takes the count to zero. Addresses and ports are kept in network byte order.
constexpr int kListenBacklog = 511;
// Seconds between ticks. onStatisticsTick divides by a literal 10, so both must change together or
// the rates stop being bytes per second.
constexpr double kStatisticsInterval = 10.0;

// Entry 0 is all zeros: type 0 is the plain socket.
std::mutex registryLock;
vexaTcpSocketGuilding registry[VEXA_TCP_FILTER_TYPES] = {};

// Copies the table entry out under the lock, so a later registration for the same type doesn't
// change sockets that already exist.
bool lookupFilter(int32_t type, vexaTcpSocketGuilding& filter) {
  if (type < 0 || type >= VEXA_TCP_FILTER_TYPES) return false;
  std::lock_guard<std::mutex> hold(registryLock);
  // An entry nobody registered still has type 0, so it can't match a non-zero index. Type 0 is
  // exempt and gives an entry with no slots.
  if (type != VEXA_TCP_FILTER_PLAIN && registry[type].type != type) return false;
  filter = registry[type];
  return true;
}

// The result stays in network order, as sockaddr_in holds it; callers use ntohs for logging. 0
// means the OS could not tell.
uint16_t localPortOf(vexaSocketHandle handle) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return bound.sin_port;
}

void setNoDelay(vexaSocketHandle handle) {
  int on = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The four bytes of a network-order address, for "%d.%d.%d.%d".
struct AddressBytes {
  int a, b, c, d;
};
AddressBytes bytesOf(uint32_t address) {
  auto* p = reinterpret_cast<const unsigned char*>(&address);
  return {p[0], p[1], p[2], p[3]};
}

// The text that stands for the socket record in the debug lines.
struct SocketText {
  char text[24];
  // A temporary of this type lives until the end of the full expression, so its text can be passed
  // straight to a log call.
  explicit SocketText(const vexaTcpSocket* socket) {
    _vexa_snprintf(text, sizeof text, "%p", static_cast<const void*>(socket));
  }
};

// Doesn't close the descriptor: closeSocket does that, so it has to run before the last reference
// of an open socket goes.
void freeRecord(vexaTcpSocket* socket) {
  __vexaMutex_Destroy(&socket->lock);
  std::free(socket->readBuffer);
  std::free(socket->localName);
  delete socket;
}

// Gives a record without a descriptor, or null when memory or the mutex can't be had. Used for
// created and accepted sockets alike.
vexaTcpSocket* newRecord(int32_t kind, const vexaTcpSocketGuilding& filter, int32_t filterType,
                         vexaQueue queue, int32_t local) {
  auto* socket = new (std::nothrow) vexaTcpSocket{};
  if (socket == nullptr) return nullptr;
  if (__vexaMutex_Create(&socket->lock) != VEXA_SUCCESS) {
    // A plain delete, because freeRecord would destroy a mutex that was never made.
    delete socket;
    return nullptr;
  }
  socket->kind = kind;
  socket->filterType = filterType;
  socket->filter = filter;
  socket->queue = queue;
  socket->local = local;
  return socket;
}

// Fills in the descriptor and moves the record to the open state. When socket() fails the handle
// is not stored, so the caller has just the record to free.
TcpSocketResult openHandle(vexaTcpSocket* socket) {
  vexaSocketHandle handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return failWithLastError(socket);
  socket->handle = handle;
  setNoDelay(handle);
  // Set before any bind, since the option affects how the OS judges the address at bind time.
  if (socket->kind == VEXA_TCP_SERVER) {
    int on = 1;
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  _vexaSocket_SetBlockingMode(handle, 0);
  _vexaTcpSocket_DebugLog("Created tcp socket %p:%d.", static_cast<void*>(socket), handle);
  socket->state = VEXA_TCP_STATE_OPEN;
  // Must agree with the blocking mode just given to the descriptor; transfers and Accept read this
  // field instead of asking the OS.
  socket->transferMode = VEXA_TCP_NONBLOCKING;
  return VEXA_TCP_OK;
}

// Shared by client and server creation. *out is written on success alone, so after a failure the
// caller's pointer keeps its old value.
TcpSocketResult create(vexaTcpSocket** out, int32_t kind, int32_t filterType, vexaQueue queue,
                       int32_t local) {
  if (out == nullptr) return VEXA_TCP_WRONG_STATE;
  vexaTcpSocketGuilding filter{};
  if (!lookupFilter(filterType, filter)) return VEXA_TCP_WRONG_STATE;
  vexaTcpSocket* socket = newRecord(kind, filter, filterType, queue, local);
  if (socket == nullptr) return VEXA_TCP_NO_MEMORY;
  // The OS error is stored in a record about to be freed, so the mapped code is what survives for
  // the caller.
  if (TcpSocketResult opened = openHandle(socket); opened != VEXA_TCP_OK) {
    _vexaTcpSocket_DebugLog("failed to open %s socket %x: %d.", kindText(socket),
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(socket)), opened);
    freeRecord(socket);
    return opened;
  }
  *out = socket;
  return VEXA_TCP_OK;
}

// Runs when the timer's destruction has completed and drops the reference taken in
// startStatisticsTimer; until then a late tick still finds a live record.
void releaseAfterTimer(vexaEvent, void* closure) {
  __vexaTcpSocket_Release(static_cast<vexaTcpSocket*>(closure));
}

// Destroys a timer that holds a socket reference; the reference goes when
// the destruction completes (at once when it cannot be destroyed).
void destroyTimer(vexaTcpSocket* socket, vexaEvent& timer) {
  if (timer == 0) return;
  if (vexaEvent_DestroyEx(timer, releaseAfterTimer) != VEXA_SUCCESS)
    __vexaTcpSocket_Release(socket);
  // Zero marks that no timer exists, which GetStatistic checks before starting one and which makes
  // a second call here harmless.
  timer = 0;
}

// Slots 6 to 11 hold the values that slots 0 to 5 had at the previous tick, so a difference is the
// traffic of one interval.
void onStatisticsTick(vexaEvent, vexaMsg, void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  Hold hold(socket);
  uint64_t* c = socket->counters;
  // With 25000 bytes in now and 5000 at the last tick, the rate is 20000 / 10 = 2000 bytes per
  // second. The division drops any remainder.
  c[VEXA_TCP_RATE_IN] = (c[VEXA_TCP_BYTES_IN] - c[6]) / 10;
  c[VEXA_TCP_RATE_OUT] = (c[VEXA_TCP_BYTES_OUT] - c[7]) / 10;
  // Comes after both rates, since copying first would make the differences zero.
  for (int i = 0; i < 6; ++i) c[6 + i] = c[i];
}

void startStatisticsTimer(vexaTcpSocket* socket) {
  // The timer's own reference is taken before the timer exists, so a tick can't meet a freed
  // record; a failed creation gives it back.
  __vexaTcpSocket_Retain(socket);
  if (vexaEvent_CreateTimer(&socket->statisticsTimer, vexa::events::kTimerQueue, onStatisticsTick,
                            kStatisticsInterval, socket) != VEXA_SUCCESS) {
    socket->statisticsTimer = 0;
    __vexaTcpSocket_Release(socket);
  }
}

// Safe to repeat: the second call sees the closed state and returns. The record stays valid
// afterwards for anyone still holding a reference.
void closeSocket(vexaTcpSocket* socket) {
  Hold hold(socket);
  if (socket->state == VEXA_TCP_STATE_CLOSED) return;
  // The condition exists only while someone waits. The woken threads need the lock held here, so
  // they see the closed state set further down.
  if (socket->connectWaiters > 0) __vexaCondition_Broadcast(&socket->connectCondition);
  // The filter and the readiness handlers are dealt with while the descriptor is still open; after
  // close() the OS may give the same number to another file.
  if (socket->filter.close != nullptr) socket->filter.close(socket);
  removeAllReadiness(socket);
  destroyTimer(socket, socket->statisticsTimer);
  _vexaTcpSocket_DebugLog("closing %s socket %p:%d.", kindText(socket), static_cast<void*>(socket),
                          socket->handle);
  if (socket->handle != VEXA_INVALID_SOCKET) close(socket->handle);
  socket->handle = VEXA_INVALID_SOCKET;
  socket->state = VEXA_TCP_STATE_CLOSED;
  // Listen tests this flag and not the state, so clearing it is what makes Listen refuse a closed
  // socket.
  socket->bound = 0;
  std::free(socket->readBuffer);
  socket->readBuffer = nullptr;
  socket->readBufferSize = socket->readBufferHeld = 0;
}

bool bindTo(vexaSocketHandle handle, uint32_t address, uint16_t port) {
  sockaddr_in where = ipv4(address, port);
  return bind(handle, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// Binds to "VEXA_BINDADDR" when it holds a dotted address; a failure is
// only noted.
void bindFromEnvironment(vexaTcpSocket* socket) {
  const char* text = std::getenv("VEXA_BINDADDR");
  uint32_t address = 0;
  if (text == nullptr || !_vexa_DottedStringToIPAddr(text, &address)) return;
  if (bindTo(socket->handle, address, 0)) return;
  socket->lastError = _vexa_SocketLastError();
  _vexaTcpSocket_DebugLog("Failed to bind socket %p:%d - %d, VEXA_BINDADDR = %s.\n",
                          static_cast<void*>(socket), socket->handle, socket->lastError.load(),
                          vexa::log::Escaped(text).c_str());
}

// Connect step 5: a connection made at once starts the filter's client side.
TcpSocketResult startClientSide(vexaTcpSocket* socket) {
  if (socket->filter.connected == nullptr) {
    socket->state = VEXA_TCP_STATE_CONNECTED;
    return VEXA_TCP_OK;
  }
  TcpSocketResult started = socket->filter.connected(socket);
  if (started == VEXA_TCP_OK) {
    socket->state = VEXA_TCP_STATE_CONNECTED;
  } else if (started == VEXA_TCP_PENDING) {
    socket->state = VEXA_TCP_STATE_CONNECTING;
  } else {
    socket->state = VEXA_TCP_STATE_FAILED;
  }
  return started;
}

// Connect step 4: completion through the pre-emption handlers.
TcpSocketResult awaitConnect(vexaTcpSocket* socket) {
  socket->state = VEXA_TCP_STATE_CONNECTING;
  vexaStatus watched = __vexaTcpSocket_SetWriteEventPreempt(socket, onConnectReady);
  if (watched == VEXA_SUCCESS)
    watched = __vexaTcpSocket_SetReadEventPreempt(socket, onConnectReady);
  // Each step runs only if the one before succeeded. A failure at any point removes what was
  // installed, so no handler stays on a failed socket.
  if (watched == VEXA_SUCCESS) watched = watch(socket, VEXA_IO_EXCEPTION);
  if (watched == VEXA_SUCCESS) return VEXA_TCP_PENDING;
  removeAllReadiness(socket);
  socket->state = VEXA_TCP_STATE_FAILED;
  return watched == VEXA_MEMORY_ALLOCATION_FAILED ? VEXA_TCP_NO_MEMORY : VEXA_TCP_FAILED;
}

// The new socket is open before the filter's server side runs, so that a
// refusal, which destroys it, also closes its descriptor (and lets the
// filter free what it made).
TcpSocketResult startServerSide(vexaTcpSocket* accepted) {
  Hold hold(accepted);
  accepted->state = VEXA_TCP_STATE_OPEN;
  if (accepted->filter.accepted == nullptr) {
    accepted->state = VEXA_TCP_STATE_CONNECTED;
    return VEXA_TCP_OK;
  }
  TcpSocketResult started = accepted->filter.accepted(accepted);
  if (started == VEXA_TCP_OK) accepted->state = VEXA_TCP_STATE_CONNECTED;
  if (started == VEXA_TCP_PENDING) {
    accepted->state = VEXA_TCP_STATE_CONNECTING;
    started = VEXA_TCP_OK;
  }
  return started;
}

// Called with the listener's lock held, as it reads the listener's name and handle. Local sockets
// take over the name and keep a zero peer address and port.
void noteAccepted(vexaTcpSocket* listener, vexaTcpSocket* accepted, const sockaddr_in& peer) {
  if (listener->local) {
    if (listener->localName != nullptr) accepted->localName = strdup(listener->localName);
    _vexaTcpSocket_DebugLog(
        "local socket %p:%d accepted connection on %s and created local socket %p:%d.",
        static_cast<void*>(listener), listener->handle,
        listener->localName != nullptr ? listener->localName : "", static_cast<void*>(accepted),
        accepted->handle);
    return;
  }
  accepted->peerAddress = peer.sin_addr.s_addr;
  accepted->peerPort = peer.sin_port;
  AddressBytes a = bytesOf(accepted->peerAddress);
  _vexaTcpSocket_DebugLog(
      "tcp socket %p:%d accepted connection from %d.%d.%d.%d:%d and created tcp socket %p:%d.",
      static_cast<void*>(listener), listener->handle, a.a, a.b, a.c, a.d, ntohs(accepted->peerPort),
      static_cast<void*>(accepted), accepted->handle);
}

}  // namespace

// Call it right after the failing OS call, before anything that could overwrite the thread's error
// value.
TcpSocketResult failWithLastError(vexaTcpSocket* socket) {
  socket->lastError = _vexa_SocketLastError();
  return _vexaTcpSocket_MapError(socket->lastError);
}

const char* kindText(const vexaTcpSocket* socket) { return socket->local ? "local" : "tcp"; }

}  // namespace vexa::tcp

using namespace vexa::tcp;

extern "C" {

TcpSocketResult _vexaTcpSocket_CreateClient(vexaTcpSocket** socket, int32_t filterType,
                                            vexaQueue queue, int32_t local) {
  return create(socket, VEXA_TCP_CLIENT, filterType, queue, local);
}

TcpSocketResult _vexaTcpSocket_CreateServer(vexaTcpSocket** socket, int32_t filterType,
                                            vexaQueue queue, int32_t local) {
  return create(socket, VEXA_TCP_SERVER, filterType, queue, local);
}

// Allowed only in the open state, which it leaves unchanged. With the fallback on, a failed bind
// is tried again with port 0, letting the OS choose.
TcpSocketResult _vexaTcpSocket_Bind(vexaTcpSocket* socket, uint32_t address, uint16_t port,
                                    int32_t anyPortFallback) {
  if (socket == nullptr) return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  if (socket->state != VEXA_TCP_STATE_OPEN) return VEXA_TCP_WRONG_STATE;
  bool firstBound = bindTo(socket->handle, address, port);
  if (!firstBound) {
    if (!anyPortFallback || !bindTo(socket->handle, address, 0)) return failWithLastError(socket);
  }
  // The OS is asked for the port when it chose one. A request for 8080 that succeeds records 8080;
  // port 0 or a fallback records what getsockname reports.
  socket->boundPort = firstBound && port != 0 ? port : localPortOf(socket->handle);
  AddressBytes a = bytesOf(address);
  _vexaTcpSocket_DebugLog("invoked bind for tcp socket %s:%d:%d to %d.%d.%d.%d:%d.",
                          SocketText(socket).text, socket->handle, ntohs(socket->boundPort), a.a,
                          a.b, a.c, a.d, ntohs(port));
  socket->boundAddress = address;
  // Keeps what the caller asked for, which after a fallback differs from boundPort.
  socket->requestedPort = port;
  socket->anyPortFallback = anyPortFallback;
  socket->bound = 1;
  return VEXA_TCP_OK;
}

// Needs an earlier successful Bind.
TcpSocketResult _vexaTcpSocket_Listen(vexaTcpSocket* socket) {
  if (socket == nullptr) return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  if (socket->kind != VEXA_TCP_SERVER || !socket->bound) return VEXA_TCP_WRONG_STATE;
  if (listen(socket->handle, kListenBacklog) != 0) return failWithLastError(socket);
  socket->state = VEXA_TCP_STATE_LISTENING;
  return VEXA_TCP_OK;
}

// A result of pending means the connection is still under way; WaitForConnectionComplete can wait
// for it. A refusal at once leaves the state open and the peer fields untouched.
TcpSocketResult _vexaTcpSocket_Connect(vexaTcpSocket* socket, uint32_t address, uint16_t port) {
  if (socket == nullptr) return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  if (socket->kind != VEXA_TCP_CLIENT || socket->state != VEXA_TCP_STATE_OPEN)
    return VEXA_TCP_WRONG_STATE;
  bindFromEnvironment(socket);
  sockaddr_in where = ipv4(address, port);
  int connected = connect(socket->handle, reinterpret_cast<sockaddr*>(&where), sizeof where);
  // Saved before logging, because getsockname and the log calls may change the OS error that the
  // mapping below depends on.
  socket->lastError = connected == 0 ? 0 : _vexa_SocketLastError();
  AddressBytes a = bytesOf(address);
  _vexaTcpSocket_DebugLog("invoked connect for tcp socket %s:%d:%d to %d.%d.%d.%d:%d.",
                          SocketText(socket).text, socket->handle,
                          ntohs(localPortOf(socket->handle)), a.a, a.b, a.c, a.d, ntohs(port));
  TcpSocketResult code = connected == 0 ? VEXA_TCP_OK : _vexaTcpSocket_MapError(socket->lastError);
  if (code != VEXA_TCP_OK && code != VEXA_TCP_PENDING) return code;
  socket->peerAddress = address;
  socket->peerPort = port;
  // The usual path, since new sockets are non-blocking. Completion at once goes to the filter
  // directly, with no handlers installed.
  if (code == VEXA_TCP_PENDING) return awaitConnect(socket);
  return startClientSide(socket);
}

// The new socket takes its filter, local flag and transfer mode from the listener but gets its own
// queue. *accepted is written on success alone.
TcpSocketResult _vexaTcpSocket_Accept(vexaTcpSocket* listener, vexaTcpSocket** accepted,
                                      vexaQueue queue) {
  if (listener == nullptr || accepted == nullptr) return VEXA_TCP_WRONG_STATE;
  __vexaMutex_Lock(&listener->lock);
  if (listener->state != VEXA_TCP_STATE_LISTENING) {
    __vexaMutex_Unlock(&listener->lock);
    return VEXA_TCP_WRONG_STATE;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int handle = accept4(listener->handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (handle < 0) {
    // Reads the error before the unlock, which could disturb it, and stores it while the listener
    // is still locked.
    TcpSocketResult failed = failWithLastError(listener);
    __vexaMutex_Unlock(&listener->lock);
    return failed;
  }
  vexaTcpSocket* socket =
      newRecord(VEXA_TCP_ACCEPTED, listener->filter, listener->filterType, queue, listener->local);
  if (socket == nullptr) {
    // No record owns the descriptor yet, so it has to be closed by hand here.
    close(handle);
    __vexaMutex_Unlock(&listener->lock);
    return VEXA_TCP_NO_MEMORY;
  }
  socket->handle = handle;
  socket->transferMode = listener->transferMode;
  _vexaSocket_SetBlockingMode(handle, socket->transferMode != VEXA_TCP_NONBLOCKING);
  setNoDelay(handle);
  noteAccepted(listener, socket, peer);
  // Released before the filter's server side runs, so a slow filter start doesn't keep other
  // threads from the listener.
  __vexaMutex_Unlock(&listener->lock);
  if (TcpSocketResult started = startServerSide(socket); started != VEXA_TCP_OK) {
    // Closes the descriptor and drops the reference, so a refused connection leaves nothing for
    // the caller to free.
    _vexaTcpSocket_Destroy(socket);
    return started;
  }
  *accepted = socket;
  return VEXA_TCP_OK;
}

// Negative seconds wait without limit and 0 just tests the state. Success means connected, timeout
// means still connecting, and end-of-file stands for every other state, including a socket that
// never began to connect.
vexaStatus _vexaTcpSocket_WaitForConnectionComplete(vexaTcpSocket* socket, double seconds) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  using Clock = std::chrono::steady_clock;
  // Fixed before the lock is taken, so time spent waiting for the lock counts towards the limit.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
  Hold hold(socket);
  if (socket->state == VEXA_TCP_STATE_CONNECTING) {
    // The first waiter makes the condition and the last one destroys it; the count, changed under
    // the lock, decides who does which.
    if (socket->connectWaiters++ == 0) __vexaCondition_Create(&socket->connectCondition);
    while (socket->state == VEXA_TCP_STATE_CONNECTING) {
      if (seconds < 0) {
        __vexaCondition_Wait(&socket->connectCondition, &socket->lock);
        continue;
      }
      // Worked out anew on each pass, so an early wake-up doesn't extend the wait: with a limit of
      // 2 seconds and a wake-up after 0.5, the next wait is 1.5.
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) break;
      __vexaCondition_TimedWait(&socket->connectCondition, &socket->lock, left);
    }
    if (--socket->connectWaiters == 0) __vexaCondition_Destroy(&socket->connectCondition);
  }
  if (socket->state == VEXA_TCP_STATE_CONNECTED) return VEXA_SUCCESS;
  return socket->state == VEXA_TCP_STATE_CONNECTING ? VEXA_TIMEOUT : VEXA_EOF;
}

// The connection ends here even when others hold references; they keep a closed record, not a
// working socket.
void _vexaTcpSocket_Destroy(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  closeSocket(socket);
  __vexaTcpSocket_Release(socket);
}

TcpSocketResult _vexaTcpSocket_SetBlockingMode(vexaTcpSocket* socket, int32_t mode) {
  if (socket == nullptr || mode < VEXA_TCP_NONBLOCKING || mode > VEXA_TCP_BLOCKING_WHOLE)
    return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  socket->transferMode = mode;
  // A closed socket just remembers the mode. Both blocking modes look the same to the OS; the
  // difference between them lies in the transfer loops.
  if (socket->handle != VEXA_INVALID_SOCKET &&
      _vexaSocket_SetBlockingMode(socket->handle, mode != VEXA_TCP_NONBLOCKING) != 0)
    return failWithLastError(socket);
  return VEXA_TCP_OK;
}

int32_t _vexaTcpSocket_GetBlockingMode(vexaTcpSocket* socket) {
  if (socket == nullptr) return VEXA_TCP_NONBLOCKING;
  Hold hold(socket);
  return socket->transferMode;
}

TcpSocketResult _vexaTcpSocket_SetKeepAlive(vexaTcpSocket* socket, int32_t on) {
  if (socket == nullptr) return VEXA_TCP_OK;
  Hold hold(socket);
  _vexaSocket_SetKeepAlive(socket->handle, on);
  return VEXA_TCP_OK;
}

TcpSocketResult _vexaTcpSocket_SetTimeLimit(vexaTcpSocket* socket, double seconds) {
  if (socket == nullptr || seconds < 0) return VEXA_TCP_WRONG_STATE;
  Hold hold(socket);
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes microseconds: 2.5 seconds gives 2 and 500000. Zero in both fields tells
  // the OS to wait without limit.
  limit.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
  if (setsockopt(socket->handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(socket->handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return failWithLastError(socket);
  return VEXA_TCP_OK;
}

// Bits can be added but not cleared: flags 1 with bits 4 gives 5. Passing 0 reads the current
// value.
uint32_t _vexaTcpSocket_SetFlags(vexaTcpSocket* socket, uint32_t bits) {
  if (socket == nullptr) return 0;
  Hold hold(socket);
  socket->flags |= bits;
  return socket->flags;
}

uint32_t _vexaTcpSocket_GetFlags(vexaTcpSocket* socket) {
  if (socket == nullptr) return 0;
  Hold hold(socket);
  return socket->flags;
}

// Needs no lock, because the field is set when the record is made and not changed here afterwards.
int32_t _vexaTcpSocket_IsLocal(vexaTcpSocket* socket) {
  return socket != nullptr ? socket->local : 0;
}

int32_t _vexaTcpSocket_GetState(vexaTcpSocket* socket) {
  if (socket == nullptr) return VEXA_TCP_STATE_CLOSED;
  Hold hold(socket);
  return socket->state;
}

uint16_t _vexaTcpSocket_GetBoundPort(vexaTcpSocket* socket) {
  if (socket == nullptr) return 0;
  Hold hold(socket);
  return socket->boundPort;
}

// Either output may be null. With a null socket neither is written, so callers should set them
// beforehand.
void _vexaTcpSocket_GetPeer(vexaTcpSocket* socket, uint32_t* address, uint16_t* port) {
  if (socket == nullptr) return;
  Hold hold(socket);
  if (address != nullptr) *address = socket->peerAddress;
  if (port != nullptr) *port = socket->peerPort;
}

int32_t _vexaTcpSocket_GetLastError(vexaTcpSocket* socket) {
  if (socket == nullptr) return 0;
  Hold hold(socket);
  return socket->lastError;
}

uint64_t _vexaTcpSocket_GetStatistic(vexaTcpSocket* socket, int32_t index) {
  if (socket == nullptr || index < 0 || index >= VEXA_TCP_COUNTERS) return 0;
  Hold hold(socket);
  // The timer starts with the first query, so sockets nobody asks about cost none. A closed socket
  // must not start one, since closeSocket has already run and would not destroy it.
  if (socket->statisticsTimer == 0 && socket->state != VEXA_TCP_STATE_CLOSED)
    startStatisticsTimer(socket);
  return socket->counters[index];
}

void _vexaTcpSocket_ResetStatistics(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  // Clears the previous-tick copies too. If they stayed, the next tick would subtract a larger old
  // value and the unsigned difference would wrap.
  std::memset(socket->counters, 0, sizeof socket->counters);
}

// Pending is the one result here that isn't a failure; codes not listed become the general
// failure.
TcpSocketResult _vexaTcpSocket_MapError(int32_t osError) {
  switch (osError) {
    case VEXA_WSAEWOULDBLOCK:
    case VEXA_WSAEINPROGRESS:
      return VEXA_TCP_PENDING;
    case 12:
    case 124:
    case VEXA_WSAENOBUFS:
      return VEXA_TCP_NO_MEMORY;
    case 23:  // the system's table is full
    case 24:
    case VEXA_WSAEMFILE:
      return VEXA_TCP_TOO_MANY;
    case VEXA_WSAENOTSOCK:
    case VEXA_WSAENETDOWN:
      return VEXA_TCP_NOT_SOCKET;
    case VEXA_WSAECONNREFUSED:
      return VEXA_TCP_REFUSED;
    default:
      return VEXA_TCP_FAILED;
  }
}

// Pending becomes an I/O failure, so callers that can wait must test for it before converting. A
// refused connection has no case of its own and gets the default.
vexaStatus _vexaTcpSocket_ToStatus(TcpSocketResult code) {
  switch (code) {
    case VEXA_TCP_OK:
      return VEXA_SUCCESS;
    case VEXA_TCP_WRONG_STATE:
      return VEXA_INVALID_ARGUMENT;
    case VEXA_TCP_PENDING:
    case VEXA_TCP_CLOSED:
    case VEXA_TCP_FAILED:
    case VEXA_TCP_NOT_SOCKET:
      return VEXA_IO_FAILED;
    case VEXA_TCP_NO_MEMORY:
      return VEXA_MEMORY_ALLOCATION_FAILED;
    case VEXA_TCP_TOO_MANY:
      return VEXA_SOCKET_LIMIT;
    default:
      return VEXA_OS_ERROR;
  }
}

// Returns 1 when stored and 0 when refused. Type 0 is refused so the plain entry stays empty;
// registering a type again replaces its entry for sockets made later.
int32_t __vexaTcpSocket_RegisterGuilding(const vexaTcpSocketGuilding* registration) {
  if (registration == nullptr || registration->type < 1 ||
      registration->type >= VEXA_TCP_FILTER_TYPES)
    return 0;
  std::lock_guard<std::mutex> hold(registryLock);
  registry[registration->type] = *registration;
  return 1;
}

int32_t __vexaTcpSocket_GetGuildingType(vexaTcpSocket* socket) {
  return socket != nullptr ? socket->filterType : 0;
}

void* __vexaTcpSocket_GetGuildingPrivate(vexaTcpSocket* socket) {
  return socket != nullptr ? socket->filterPrivate : nullptr;
}

// Takes no lock, and the record's release doesn't free the data, so whoever sets it must order
// access and free it.
void __vexaTcpSocket_SetGuildingPrivate(vexaTcpSocket* socket, void* data) {
  if (socket != nullptr) socket->filterPrivate = data;
}

int32_t __vexaTcpSocket_GetSocket(vexaTcpSocket* socket) {
  return socket != nullptr ? socket->handle : VEXA_INVALID_SOCKET;
}

// Unlike most calls here, this pair doesn't accept a null socket.
void __vexaTcpSocket_Lock(vexaTcpSocket* socket) { __vexaMutex_Lock(&socket->lock); }

void __vexaTcpSocket_Unlock(vexaTcpSocket* socket) { __vexaMutex_Unlock(&socket->lock); }

void __vexaTcpSocket_Retain(vexaTcpSocket* socket) {
  if (socket != nullptr) socket->references.fetch_add(1);
}

void __vexaTcpSocket_Release(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  int32_t before = socket->references.load();
  // A failed exchange reloads the count and tries again. The count never drops below zero, and
  // only the thread that moved it from 1 to 0 frees the record.
  while (before > 0 && !socket->references.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 1) freeRecord(socket);
}

void _vexa_EnableSocketDebugLog(void) { vexa::log::setFlags(VEXA_LOG_SOCKET_DEBUG); }

void _vexaTcpSocket_DebugLog(const char* format, ...) {
  // Tested first, so with logging off a call costs no formatting.
  if ((vexa::log::flags() & VEXA_LOG_SOCKET_DEBUG) == 0) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  _vexa_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // Passed as an argument and not as the format, so a percent sign in the finished text is printed
  // as it stands.
  vexa::log::line("%s", text);
}

}  // extern "C"
