// Connection records of the hand-shake. The greeting is read into the
// record until all 12 bytes are there; a write the socket cannot take at
// once is finished from a write event.
//
// The negotiation blocks and the framed stream they open come with the
// stream layer; until it is part of this build, a connection whose
// greeting is accepted is closed at that point.
#include "client_handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "event_manager.h"

namespace vexa::qvd {
namespace {

constexpr vexaQueue kHandshakeQueue = vexa::events::kFirstIOQueue;
constexpr size_t kGreetingSize = 12;
constexpr size_t kBlockSize = 64;

struct Connection {
  vexaSocketHandle socket = VEXA_INVALID_SOCKET;
  vexaEvent readEvent = 0;
  vexaEvent writeEvent = 0;
  vexaEvent timer = 0;
  // Bytes read towards the greeting.
  unsigned char received[kGreetingSize] = {};
  size_t receivedLength = 0;
  // A greeting or block not yet completely written.
  unsigned char pending[kBlockSize] = {};
  size_t pendingLength = 0;
  size_t pendingSent = 0;
};

// The live records, for the release at shutdown. Changed on the IO thread
// of queue 5, read by other threads for the count.
struct Registry {
  std::mutex lock;
  std::unordered_set<Connection*> live;
};

Registry& registry() {
  static Registry* made = new Registry;
  return *made;
}

void forget(Connection* connection) {
  std::lock_guard hold(registry().lock);
  registry().live.erase(connection);
}

bool remember(Connection* connection) {
  try {
    std::lock_guard hold(registry().lock);
    registry().live.insert(connection);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void destroyEvent(vexaEvent& event) {
  if (event != 0) vexaEvent_DestroyEx(event, nullptr);
  event = 0;
}

void closeConnection(Connection* connection) {
  forget(connection);
  destroyEvent(connection->readEvent);
  destroyEvent(connection->writeEvent);
  destroyEvent(connection->timer);
  if (connection->socket != VEXA_INVALID_SOCKET) close(connection->socket);
  delete connection;
}

void putU32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

uint32_t getU32(const unsigned char* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

enum class Progress { kDone, kWaiting, kFailed };

Progress sendPending(Connection* connection) {
  while (connection->pendingSent < connection->pendingLength) {
    ssize_t sent =
        send(connection->socket, connection->pending + connection->pendingSent,
             connection->pendingLength - connection->pendingSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      connection->pendingSent += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kWaiting;
    return Progress::kFailed;
  }
  return Progress::kDone;
}

void onWritable(vexaEvent, vexaMsg, void* closure);

// Writes the pending bytes, finishing later from a write event when the
// socket cannot take them all now.
bool writePending(Connection* connection) {
  Progress progress = sendPending(connection);
  if (progress == Progress::kFailed) return false;
  if (progress == Progress::kDone) {
    destroyEvent(connection->writeEvent);
    return true;
  }
  if (connection->writeEvent != 0) return true;
  return vexaEvent_CreateIO(&connection->writeEvent, kHandshakeQueue, onWritable,
                            connection->socket, VEXA_IO_WRITE, connection) == VEXA_SUCCESS;
}

void onWritable(vexaEvent, vexaMsg, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  if (!writePending(connection)) closeConnection(connection);
}

// What follows an accepted greeting: the first negotiation block. It is
// built by the framed stream layer, which this build does not have yet.
void continueAfterGreeting(Connection* connection) { closeConnection(connection); }

// Reads what is there towards the 12 bytes; false when the peer closed or
// the read failed.
bool readGreetingBytes(Connection* connection) {
  while (connection->receivedLength < kGreetingSize) {
    ssize_t got = recv(connection->socket, connection->received + connection->receivedLength,
                       kGreetingSize - connection->receivedLength, MSG_DONTWAIT);
    if (got > 0) {
      connection->receivedLength += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void onGreetingReadable(vexaEvent, vexaMsg, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  if (!readGreetingBytes(connection)) return closeConnection(connection);
  if (connection->receivedLength < kGreetingSize) return;
  destroyEvent(connection->readEvent);
  if (getU32(connection->received) != 0 || getU32(connection->received + 4) != kGreetingVersion)
    return closeConnection(connection);
  continueAfterGreeting(connection);
}

void onHandshakeTimeout(vexaEvent, vexaMsg, void* closure) {
  closeConnection(static_cast<Connection*>(closure));
}

bool beginGreeting(Connection* connection) {
  if (vexaEvent_CreateTimer(&connection->timer, kHandshakeQueue, onHandshakeTimeout,
                            kHandshakeSeconds, connection) != VEXA_SUCCESS)
    return false;
  if (vexaEvent_CreateIO(&connection->readEvent, kHandshakeQueue, onGreetingReadable,
                         connection->socket, VEXA_IO_READ, connection) != VEXA_SUCCESS)
    return false;
  putU32(connection->pending, 0);
  putU32(connection->pending + 4, kGreetingVersion);
  putU32(connection->pending + 8, 0);
  connection->pendingLength = kGreetingSize;
  return writePending(connection);
}

}  // namespace

void startHandshake(vexaSocketHandle socket) {
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) {
    _vexa_derror("out of memory finalizing incoming client connection.");
    close(socket);
    return;
  }
  connection->socket = socket;
  if (!remember(connection)) {
    connection->socket = VEXA_INVALID_SOCKET;
    delete connection;
    _vexa_derror("out of memory finalizing incoming client connection.");
    close(socket);
    return;
  }
  if (!beginGreeting(connection)) closeConnection(connection);
}

void releaseHandshakes() {
  std::unordered_set<Connection*> live;
  {
    std::lock_guard hold(registry().lock);
    live.swap(registry().live);
  }
  for (Connection* connection : live) closeConnection(connection);
}

size_t handshakesInProgress() {
  std::lock_guard hold(registry().lock);
  return registry().live.size();
}

}  // namespace vexa::qvd
