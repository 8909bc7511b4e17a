// The listener's socket work on plain non-blocking sockets, watched by an
// IO event on queue 5.
#include "client_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "build_services.h"
#include "client_handshake.h"
#include "daemon.h"
#include "event_manager.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {

// Keeps up to two TCP listening sockets open and passes accepted connections to the hand-shake.
// initListenRecords fills the records, then startClientListener parses the address, opens the
// socket, watches it and, for a record with startHttp, starts HTTP administration. Failures lead
// to timers: one reopens the socket, the other resumes accepting after descriptors ran out. Timer
// and accept callbacks take the listener lock and check the closed flag before acting. Separately,
// under the daemon lock, a table of client counts spreads connections over the IO threads.
struct ListenRecord {
  std::string spec;
  uint32_t address = 0;
  uint16_t port = 0;
  vexaSocketHandle socket = VEXA_INVALID_SOCKET;
  vexaEvent readEvent = 0;
  vexaEvent acceptPause = 0;
  vexaEvent relisten = 0;
  bool startHttp = false;
  bool local = false;
  bool closed = false;
};

namespace {

constexpr vexaQueue kListenQueue = vexa::events::kFirstIOQueue;
constexpr int kBacklog = 511;
// Socket-layer result of an accept that failed otherwise.
constexpr int kAcceptFailed = 4;
constexpr int kAcceptsPerReadiness = 32;

// The lock must be recursive: onRelisten and acceptOne hold it while they reach
// startClientListener, which takes it again.
struct Listener {
  vexaMutex lock;
  ListenRecord records[2];
  std::vector<int32_t> clientsPerThread;  // under the daemon lock
};

// Built once on first use and not freed, so record pointers held as event closures stay valid
// until the process ends.
Listener& listener() {
  static Listener* made = [] {
    auto* fresh = new Listener;
    __vexaMutex_Create(&fresh->lock);
    return fresh;
  }();
  return *made;
}

// "tcp:", "ssl:" or "ipc:" first is skipped; then an optional host and
// ":", then a port number or TCP service name.
bool parseListenAddress(const std::string& spec, uint32_t* address, uint16_t* port) {
  std::string_view text = spec;
  // At most one prefix is removed: "tcp:7500" becomes "7500", while "tcp:ssl:7500" keeps
  // "ssl:7500".
  for (std::string_view prefix : {"tcp:", "ssl:", "ipc:"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // The parser takes a C string, so the remaining view is copied to get a terminating null.
  std::string rest(text);
  return _vexa_ParseHostPort(rest.c_str(), address, port, "tcp") != 0;
}

void onAccept(vexaEvent, vexaMsg, void* closure);
void onRelisten(vexaEvent, vexaMsg, void* closure);

void destroyEvent(vexaEvent& event) {
  if (event != 0) vexaEvent_DestroyEx(event, nullptr);
  event = 0;
}

// The event goes before the descriptor, so no watch is left on a closed number that the system may
// hand out again.
void destroySocket(ListenRecord* record) {
  destroyEvent(record->readEvent);
  if (record->socket != VEXA_INVALID_SOCKET) close(record->socket);
  record->socket = VEXA_INVALID_SOCKET;
}

// Must be called right after the failed call, before anything else can change errno.
int lastError() { return _vexa_SocketErrorFromErrno(errno); }

bool networkGone(int error) { return error == VEXA_WSAENOTSOCK || error == VEXA_WSAENETDOWN; }

vexaStatus watchAccepts(ListenRecord* record) {
  return vexaEvent_CreateIO(&record->readEvent, kListenQueue, onAccept, record->socket,
                            VEXA_IO_READ, record);
}

// Socket, bind, listen; 1 with the failure logged.
vexaStatus openSocket(ListenRecord* record) {
  record->socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (record->socket < 0) {
    int error = lastError();
    record->socket = VEXA_INVALID_SOCKET;
    if (!networkGone(error))
      _vexa_derror("unable to open socket for listening: %d (%s).", error,
                   _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  int on = 1;
  // Lets a restarted daemon bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(record->socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = record->address;
  where.sin_port = record->port;
  if (bind(record->socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    int error = lastError();
    _vexa_derror("binding connection listen socket to TCP port %d failed: %d (%s).",
                 ntohs(record->port), error, _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  if (listen(record->socket, kBacklog) != 0) {
    int error = lastError();
    _vexa_derror("unable to listen for connections: %d (%s).", error, _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// All or nothing: if the watch or the HTTP start fails, the socket is closed again too. The
// failure is returned even when a retry timer was set, so an error status does not mean that the
// record has given up.
vexaStatus openClientListenSocket(ListenRecord* record, bool retry) {
  vexaStatus status = openSocket(record);
  if (status == VEXA_SUCCESS) status = watchAccepts(record);
  if (status == VEXA_SUCCESS && record->startHttp)
    status = daemonBuild().administration->httpAdminStart();
  if (status == VEXA_SUCCESS) return VEXA_SUCCESS;
  destroySocket(record);
  // A timer already pending is kept, so repeated failures don't stack up retries.
  if (retry && record->relisten == 0 &&
      vexaEvent_CreateTimer(&record->relisten, vexa::events::kTimerQueue, onRelisten,
                            kListenerRetrySeconds, record) != VEXA_SUCCESS)
    record->relisten = 0;
  return status;
}

void onRelisten(vexaEvent, vexaMsg, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  MutexHold hold(&listener().lock);
  // Cleared before the restart, since openClientListenSocket sets a new timer only when this field
  // is 0.
  destroyEvent(record->relisten);
  if (!record->closed) startClientListener(record, true);
}

void onAcceptPauseOver(vexaEvent, vexaMsg, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  MutexHold hold(&listener().lock);
  destroyEvent(record->acceptPause);
  // The record may have been closed or reopened during the pause; an existing read event means
  // accepts are already watched.
  if (!record->closed && record->socket != VEXA_INVALID_SOCKET && record->readEvent == 0 &&
      watchAccepts(record) != VEXA_SUCCESS)
    record->readEvent = 0;
}

void pauseAccepts(ListenRecord* record) {
  _vexa_derror(
      "accept() failed: too many open files. Please check per-process and system-wide limits on "
      "the number of open files.");
  if (record->acceptPause != 0) return;
  // The timer comes first: if it can't be made, the read event stays, as without both nothing
  // would resume accepting. Dropping the event stops the waiting connection, which keeps the
  // socket readable, from triggering accept over and over.
  if (vexaEvent_CreateTimer(&record->acceptPause, vexa::events::kTimerQueue, onAcceptPauseOver,
                            kListenerRetrySeconds, record) != VEXA_SUCCESS) {
    record->acceptPause = 0;
    return;
  }
  destroyEvent(record->readEvent);
}

void restartAfterFailure(ListenRecord* record) {
  destroySocket(record);
  // Stopped here because a successful reopening starts it again.
  if (record->startHttp) daemonBuild().administration->httpAdminStop();
  startClientListener(record, true);
}

// One accept under the listener lock; the invalid socket when there is
// nothing (more) to take now.
vexaSocketHandle acceptOne(ListenRecord* record, vexaEvent event) {
  MutexHold hold(&listener().lock);
  // An earlier pass of the loop in onAccept, or another thread, may have closed, paused or
  // reopened the record; the event then no longer matches and its readiness is stale.
  if (record->closed || event != record->readEvent) return VEXA_INVALID_SOCKET;
  vexaSocketHandle accepted =
      accept4(record->socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted >= 0) return accepted;
  int error = lastError();
  if (error == VEXA_WSAEWOULDBLOCK || error == VEXA_WSAEINTR) return VEXA_INVALID_SOCKET;
  if (error == VEXA_WSAEMFILE) {
    pauseAccepts(record);
  } else if (networkGone(error)) {
    restartAfterFailure(record);
  } else {
    _vexa_derror("accept() failed: %d %d (%s)", kAcceptFailed, error, _vexa_SocketErrorText(error));
  }
  return VEXA_INVALID_SOCKET;
}

// Takes the connections that are waiting, a bounded number per readiness
// so that a burst of clients empties the backlog quickly without starving
// the thread's other sockets.
void onAccept(vexaEvent event, vexaMsg, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  for (int taken = 0; taken < kAcceptsPerReadiness; ++taken) {
    vexaSocketHandle accepted = acceptOne(record, event);
    if (accepted == VEXA_INVALID_SOCKET) return;
    // Runs without the listener lock, which acceptOne released on returning; the hand-shake now
    // owns the socket.
    startHandshake(accepted);
  }
}

}  // namespace

// Both records get the same specification, but only the first starts HTTP administration.
// Assigning a fresh record overwrites handles without closing them, so sockets and events must be
// gone beforehand.
void initListenRecords(const std::string& spec, bool startHttp) {
  MutexHold hold(&listener().lock);
  for (ListenRecord& record : listener().records) {
    record = ListenRecord{};
    record.spec = spec;
  }
  listener().records[0].startHttp = startHttp;
}

void releaseListenRecords() {
  MutexHold hold(&listener().lock);
  for (ListenRecord& record : listener().records) record = ListenRecord{};
}

ListenRecord* listenRecord(int index) {
  return index == 0 || index == 1 ? &listener().records[index] : nullptr;
}

vexaStatus startClientListener(ListenRecord* record, bool retry) {
  MutexHold hold(&listener().lock);
  record->closed = false;
  if (!parseListenAddress(record->spec, &record->address, &record->port)) {
    _vexa_derror("invalid TCP daemon connection listen specification: '%s'.\n",
                 record->spec.c_str());
    return VEXA_INVALID_ARGUMENT;
  }
  return openClientListenSocket(record, retry);
}

void closeClientListener(ListenRecord* record) {
  MutexHold hold(&listener().lock);
  // Set first, so that a callback waiting for the lock finds the record closed and does not reopen
  // it.
  record->closed = true;
  destroyEvent(record->acceptPause);
  if (record->socket != VEXA_INVALID_SOCKET) {
    destroyEvent(record->relisten);
    destroySocket(record);
  }
}

// The port is in network byte order, and 0 means not listening. Asking the socket also gives the
// real port when port 0 was requested.
uint16_t listenerPort(ListenRecord* record) {
  MutexHold hold(&listener().lock);
  if (record->socket == VEXA_INVALID_SOCKET) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(record->socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return bound.sin_port;
}

void setIoThreadCount(int count) {
  DaemonLock hold;
  // With one thread or fewer the table stays empty, and pickIoThread then returns the listen queue
  // without counting.
  listener().clientsPerThread.assign(count > 1 ? static_cast<size_t>(count) : 0, 0);
}

IoThreadChoice pickIoThread() {
  DaemonLock hold;
  std::vector<int32_t>& counts = listener().clientsPerThread;
  if (counts.empty()) return {kListenQueue, 0};
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i] < counts[best]) best = i;
  ++counts[best];
  return {kListenQueue + static_cast<vexaQueue>(best), static_cast<int>(best)};
}

void releaseIoThread(int index) {
  DaemonLock hold;
  std::vector<int32_t>& counts = listener().clientsPerThread;
  // Ignores an index outside the table, such as the 0 handed out while it is empty, and keeps
  // counts from going below zero.
  if (index >= 0 && static_cast<size_t>(index) < counts.size() && counts[index] > 0)
    --counts[index];
}

}  // namespace vexa::qvd
