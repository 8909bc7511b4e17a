// The listener's socket is a socket-layer listening socket on IO queue 5;
// accepted sockets inherit its filter and start on the same queue. The
// secure builds listen with filter type 3, the client-link TLS role their
// security services register; the other builds have no such filter and
// listen plain.
#include "client_listener.h"

#include <arpa/inet.h>

#include <string_view>
#include <vector>

#include "build_services.h"
#include "client_handshake.h"
#include "daemon.h"
#include "derror.h"
#include "event_manager.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {

// Listens for client connections on up to two records, passes each accepted socket to
// startHandshake and spreads sessions over the IO threads. initListenRecords stores the spec that
// startClientListener later parses and opens; a failed open can set a timer that starts the
// listener again. The accept handler, the timers and the open and close calls share the records
// under the listener lock, which nested calls take again, so it must be recursive. The per-thread
// session counts are separate and belong to the daemon lock.
struct ListenRecord {
  std::string spec;
  uint32_t address = 0;
  // In network order, as the ntohs in the bind message shows.
  uint16_t port = 0;
  vexaTcpSocket* socket = nullptr;
  // Non-zero while accepting is paused for want of file descriptors.
  vexaEvent acceptPause = 0;
  vexaEvent relisten = 0;
  bool startHttp = false;
  bool local = false;
  // Set by closeClientListener; it keeps a timer or accept handler that runs afterwards from using
  // or reopening the listener.
  bool closed = false;
};

namespace {

constexpr vexaQueue kListenQueue = vexa::events::kFirstIOQueue;
constexpr int32_t kClientLinkFilter = 3;

int32_t listenFilter() {
  return daemonBuild().security->secure() ? kClientLinkFilter : VEXA_TCP_FILTER_PLAIN;
}
constexpr int kAcceptsPerReadiness = 32;

struct Listener {
  vexaMutex lock;
  ListenRecord records[2];
  std::vector<int32_t> clientsPerThread;  // under the daemon lock
};

Listener& listener() {
  static Listener* made = [] {
    auto* fresh = new Listener;
    // Done inside the static's initializer, so no thread can see the listener before its lock
    // exists.
    __vexaMutex_Create(&fresh->lock);
    return fresh;
  }();
  return *made;
}

// "tcp:", "ssl:" or "ipc:" first is skipped; then an optional host and
// ":", then a port number or TCP service name.
bool parseListenAddress(const std::string& spec, uint32_t* address, uint16_t* port) {
  std::string_view text = spec;
  // At most one prefix is removed: "tcp:7500" leaves "7500", while "tcp:ssl:7500" leaves
  // "ssl:7500".
  for (std::string_view prefix : {"tcp:", "ssl:", "ipc:"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::string rest(text);
  return _vexa_ParseHostPort(rest.c_str(), address, port, "tcp") != 0;
}

void onAccept(vexaTcpSocket* socket, void* closure);
void onRelisten(vexaEvent, vexaMsg, void* closure);

using vexa::events::destroyEvent;

void destroySocket(ListenRecord* record) {
  if (record->socket != nullptr) _vexaTcpSocket_Destroy(record->socket);
  record->socket = nullptr;
}

int lastError(ListenRecord* record) { return _vexaTcpSocket_GetLastError(record->socket); }

vexaStatus watchAccepts(ListenRecord* record) {
  return _vexaTcpSocket_SetReadHandler(record->socket, onAccept, record);
}

// Socket, bind, listen; 1 with the failure logged.
vexaStatus openSocket(ListenRecord* record) {
  TcpSocketResult made = _vexaTcpSocket_CreateServer(&record->socket, listenFilter(), kListenQueue,
                                                     record->local ? 1 : 0);
  if (made != VEXA_TCP_OK) {
    record->socket = nullptr;
    // No socket exists to ask, so the error comes from the socket layer; for bind and listen it
    // comes from the record's socket, which openClientListenSocket destroys afterwards.
    int error = _vexa_SocketLastError();
    if (made != VEXA_TCP_NOT_SOCKET)
      _vexa_derror("unable to open socket for listening: %d (%s).", error,
                   _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  if (_vexaTcpSocket_Bind(record->socket, record->address, record->port, 0) != VEXA_TCP_OK) {
    int error = lastError(record);
    _vexa_derror("binding connection listen socket to TCP port %d failed: %d (%s).",
                 ntohs(record->port), error, _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  if (_vexaTcpSocket_Listen(record->socket) != VEXA_TCP_OK) {
    int error = lastError(record);
    _vexa_derror("unable to listen for connections: %d (%s).", error, _vexa_SocketErrorText(error));
    return VEXA_INITIALIZATION_FAILED;
  }
  return VEXA_SUCCESS;
}

vexaStatus openClientListenSocket(ListenRecord* record, bool retry) {
  vexaStatus status = openSocket(record);
  if (status == VEXA_SUCCESS) status = watchAccepts(record);
  if (status == VEXA_SUCCESS && record->startHttp)
    status = daemonBuild().administration->httpAdminStart();
  if (status == VEXA_SUCCESS) return VEXA_SUCCESS;
  // Any failed step, the HTTP start included, gives up the socket, so a retry begins from nothing.
  // The failure is returned even when a retry timer was set, and a timer already waiting is not
  // doubled.
  destroySocket(record);
  if (retry && record->relisten == 0 &&
      vexaEvent_CreateTimer(&record->relisten, vexa::events::kTimerQueue, onRelisten,
                            kListenerRetrySeconds, record) != VEXA_SUCCESS)
    record->relisten = 0;
  return status;
}

void onRelisten(vexaEvent, vexaMsg, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  MutexHold hold(&listener().lock);
  destroyEvent(record->relisten);
  // startClientListener clears the closed flag, so without this test a late timer would reopen a
  // closed listener. The fired timer goes first because a new one is made only while relisten is
  // 0.
  if (!record->closed) startClientListener(record, true);
}

void onAcceptPauseOver(vexaEvent, vexaMsg, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  MutexHold hold(&listener().lock);
  destroyEvent(record->acceptPause);
  // The socket may have been lost or replaced during the pause, so the handler is set on whichever
  // one the record has now.
  if (!record->closed && record->socket != nullptr) watchAccepts(record);
}

void pauseAccepts(ListenRecord* record) {
  _vexa_derror(
      "accept() failed: too many open files. Please check per-process "
      "and system-wide limits on "
      "the number of open files.");
  if (record->acceptPause != 0) return;
  // The timer comes before the handler is cleared: without a timer nothing would set the handler
  // again, so accepting then simply goes on.
  if (vexaEvent_CreateTimer(&record->acceptPause, vexa::events::kTimerQueue, onAcceptPauseOver,
                            kListenerRetrySeconds, record) != VEXA_SUCCESS) {
    record->acceptPause = 0;
    return;
  }
  _vexaTcpSocket_ClearReadHandler(record->socket, nullptr);
}

void restartAfterFailure(ListenRecord* record) {
  destroySocket(record);
  // Stopped here because openClientListenSocket starts it again once the new socket listens.
  if (record->startHttp) daemonBuild().administration->httpAdminStop();
  startClientListener(record, true);
}

// One accept under the listener lock; none when there is nothing (more)
// to take now or the listener changed.
vexaTcpSocket* acceptOne(ListenRecord* record, vexaTcpSocket* from) {
  MutexHold hold(&listener().lock);
  // Checked for every accept, as the lock is free between two of them and the listener may have
  // been closed, paused or given another socket meanwhile.
  if (record->closed || record->socket != from || record->acceptPause != 0) return nullptr;
  vexaTcpSocket* accepted = nullptr;
  TcpSocketResult result = _vexaTcpSocket_Accept(record->socket, &accepted, kListenQueue);
  switch (result) {
    case VEXA_TCP_OK:
      return accepted;
    case VEXA_TCP_PENDING:
      break;
    case VEXA_TCP_TOO_MANY:
      pauseAccepts(record);
      break;
    case VEXA_TCP_NOT_SOCKET:
      restartAfterFailure(record);
      break;
    default: {
      int error = lastError(record);
      _vexa_derror("accept() failed: %d %d (%s)", result, error, _vexa_SocketErrorText(error));
    }
  }
  return nullptr;
}

// Takes the connections that are waiting, a bounded number per readiness
// so that a burst of clients empties the backlog quickly without starving
// the thread's other sockets.
void onAccept(vexaTcpSocket* socket, void* closure) {
  auto* record = static_cast<ListenRecord*>(closure);
  // With 40 connections waiting, one call takes 32 and leaves 8 for the next. startHandshake runs
  // without the listener lock.
  for (int taken = 0; taken < kAcceptsPerReadiness; ++taken) {
    vexaTcpSocket* accepted = acceptOne(record, socket);
    if (accepted == nullptr) return;
    startHandshake(accepted);
  }
}

}  // namespace

void initListenRecords(const std::string& spec, bool startHttp) {
  MutexHold hold(&listener().lock);
  for (ListenRecord& record : listener().records) {
    // Overwrites the socket and timer handles without destroying them, so the record must have
    // none open by now. Both records get the same spec, but only the first starts HTTP.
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
                 log::Escaped(record->spec).c_str());
    // No retry timer here, whatever the caller asked: the same text would fail again.
    return VEXA_INVALID_ARGUMENT;
  }
  return openClientListenSocket(record, retry);
}

void closeClientListener(ListenRecord* record) {
  MutexHold hold(&listener().lock);
  record->closed = true;
  destroyEvent(record->acceptPause);
  if (record->socket != nullptr) {
    destroyEvent(record->relisten);
    destroySocket(record);
  }
}

uint16_t listenerPort(ListenRecord* record) {
  MutexHold hold(&listener().lock);
  // Asks the socket for its port instead of giving the one from the spec; 0 means not listening.
  return record->socket != nullptr ? _vexaTcpSocket_GetBoundPort(record->socket) : 0;
}

void setIoThreadCount(int count) {
  DaemonLock hold;
  // A count of 4 gives four zero counters; 1 or less leaves the list empty, and pickIoThread then
  // answers with the listen queue and index 0.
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
  // Thread indexes map to consecutive queues from the listen queue on. The session is already
  // counted, so a caller that fails to build it must call releaseIoThread, as handOver does.
  return {kListenQueue + static_cast<vexaQueue>(best), static_cast<int>(best)};
}

void releaseIoThread(int index) {
  DaemonLock hold;
  std::vector<int32_t>& counts = listener().clientsPerThread;
  // Ignores index 0 from a single-thread daemon, whose list is empty, and an index beyond a list
  // that has since been made shorter; a count never drops below 0.
  if (index >= 0 && static_cast<size_t>(index) < counts.size() && counts[index] > 0)
    --counts[index];
}

}  // namespace vexa::qvd
