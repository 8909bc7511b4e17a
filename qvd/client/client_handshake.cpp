// Connection records of the hand-shake. The socket's own read buffer is
// sized to what the next step reads (12 bytes, then 64), so its read
// handler runs only once a whole greeting or block is there; a write the
// socket cannot take at once is finished from a write handler.
#include "client_handshake.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "client_listener.h"
#include "daemon_client.h"
#include "event_manager.h"

namespace vexa::qvd {
namespace {

constexpr vexaQueue kHandshakeQueue = vexa::events::kFirstIOQueue;
constexpr uint32_t kGreetingSize = 12;
constexpr uint32_t kBlockSize = sizeof(LinkBlock::bytes);

struct Connection {
  vexaTcpSocket* socket = nullptr;
  vexaEvent timer = 0;
  // A greeting or block not yet completely written.
  LinkBlock pending{};
  uint32_t pendingLength = 0;
  uint32_t pendingSent = 0;
  bool final = false;  // the pending block is the last one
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

// Frees the record and its timer, and the socket when it still has one.
void closeConnection(Connection* connection) {
  forget(connection);
  if (connection->timer != 0) vexaEvent_DestroyEx(connection->timer, nullptr);
  if (connection->socket != nullptr) _vexaTcpSocket_Destroy(connection->socket);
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

// Reads exactly `size` bytes, which the read threshold says are held.
bool readExactly(vexaTcpSocket* socket, void* buffer, uint32_t size) {
  int32_t got = 0;
  return _vexaTcpSocket_Recv(socket, buffer, size, &got) == VEXA_TCP_OK &&
         got == static_cast<int32_t>(size);
}

// The link is built from the final block; the record goes first, with its
// timer, and the socket keeps no hand-shake handler.
void handOver(Connection* connection) {
  vexaTcpSocket* socket = connection->socket;
  const LinkBlock final = connection->pending;
  connection->socket = nullptr;
  closeConnection(connection);
  _vexaTcpSocket_ClearReadHandler(socket, nullptr);
  _vexaTcpSocket_ClearWriteHandler(socket, nullptr);
  IoThreadChoice thread = pickIoThread();
  vexaIpq* link = nullptr;
  if (_vexaIpq_Create(&link, &final, thread.queue, socket) != VEXA_SUCCESS) {
    releaseIoThread(thread.index);  // the stream closed the socket
    return;
  }
  acceptClient(link, thread.index);
}

void onWritable(vexaTcpSocket* socket, void* closure);

// Sends what is left; false when the connection is closed. A complete
// final block hands the connection over.
bool writePending(Connection* connection) {
  while (connection->pendingSent < connection->pendingLength) {
    int32_t sent = 0;
    TcpSocketResult result =
        _vexaTcpSocket_Send(connection->socket, connection->pending.bytes + connection->pendingSent,
                            connection->pendingLength - connection->pendingSent, &sent);
    if (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING) {
      closeConnection(connection);
      return false;
    }
    if (sent > 0) connection->pendingSent += static_cast<uint32_t>(sent);
    if (result == VEXA_TCP_PENDING || sent <= 0) break;
  }
  if (connection->pendingSent < connection->pendingLength) {
    if (_vexaTcpSocket_SetWriteHandler(connection->socket, onWritable, connection) == VEXA_SUCCESS)
      return true;
    closeConnection(connection);
    return false;
  }
  if (connection->final) {
    handOver(connection);
    return false;
  }
  return true;
}

void onWritable(vexaTcpSocket* socket, void* closure) {
  _vexaTcpSocket_ClearWriteHandler(socket, nullptr);
  writePending(static_cast<Connection*>(closure));
}

void setPending(Connection* connection, const LinkBlock& block, uint32_t length, bool final) {
  connection->pending = block;
  connection->pendingLength = length;
  connection->pendingSent = 0;
  connection->final = final;
}

void onBlock(vexaTcpSocket* socket, void* closure);

// The peer speaks only after our greeting or block is whole on its side;
// one that answers while part of ours is still unsent is not followed.
bool stillWriting(const Connection* connection) {
  return connection->pendingSent < connection->pendingLength;
}

// Writes a block that is not the last and waits for the next one.
void writeAndReadNext(Connection* connection, const LinkBlock& block) {
  setPending(connection, block, kBlockSize, false);
  if (!writePending(connection)) return;
  if (_vexaTcpSocket_SetReadHandler(connection->socket, onBlock, connection) != VEXA_SUCCESS)
    closeConnection(connection);
}

void writeFinal(Connection* connection, const LinkBlock& block) {
  _vexaTcpSocket_SetReadBufferSize(connection->socket, 0);
  setPending(connection, block, kBlockSize, true);
  writePending(connection);
}

void onBlock(vexaTcpSocket* socket, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  _vexaTcpSocket_ClearReadHandler(socket, nullptr);
  LinkBlock block{};
  if (stillWriting(connection) || !readExactly(socket, block.bytes, kBlockSize))
    return closeConnection(connection);
  switch (_vexaLinkBlock_GetU32(&block, 0)) {
    case VEXA_LINK_BLOCK_REFUSE:
      return closeConnection(connection);
    case VEXA_LINK_BLOCK_FINAL:  // the client accepts: its block comes back as the
                                 // last
      return writeFinal(connection, block);
    case VEXA_LINK_BLOCK_PROPOSAL:
    case VEXA_LINK_BLOCK_COUNTER:
      break;
    default:  // not answered; the hand-shake timer ends the connection
      return;
  }
  _vexaIpq_AnswerNegotiation(&block);
  switch (_vexaLinkBlock_GetU32(&block, 0)) {
    case VEXA_LINK_BLOCK_REFUSE:
      return closeConnection(connection);
    case VEXA_LINK_BLOCK_FINAL:
      return writeFinal(connection, block);
    default:
      return writeAndReadNext(connection, block);
  }
}

// The daemon's first block: 64 MiB both ways, the u16 at offset 14 set.
LinkBlock firstBlock() {
  LinkBlock block{};
  _vexaIpq_InitNegotiation(&block);
  _vexaLinkBlock_SetU32(&block, 8, 0);
  _vexaLinkBlock_SetU16(&block, 12, 0);
  _vexaLinkBlock_SetU16(&block, 14, 1);
  return block;
}

void onGreeting(vexaTcpSocket* socket, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  _vexaTcpSocket_ClearReadHandler(socket, nullptr);
  unsigned char greeting[kGreetingSize];
  if (stillWriting(connection) || !readExactly(socket, greeting, kGreetingSize) ||
      getU32(greeting) != 0 || getU32(greeting + 4) != kGreetingVersion)
    return closeConnection(connection);
  if (_vexaTcpSocket_SetReadBufferSize(socket, kBlockSize) != VEXA_SUCCESS)
    return closeConnection(connection);
  writeAndReadNext(connection, firstBlock());
}

void onHandshakeTimeout(vexaEvent, vexaMsg, void* closure) {
  closeConnection(static_cast<Connection*>(closure));
}

bool beginGreeting(Connection* connection) {
  if (_vexaTcpSocket_SetReadBufferSize(connection->socket, kGreetingSize) != VEXA_SUCCESS ||
      vexaEvent_CreateTimer(&connection->timer, kHandshakeQueue, onHandshakeTimeout,
                            kHandshakeSeconds, connection) != VEXA_SUCCESS ||
      _vexaTcpSocket_SetReadHandler(connection->socket, onGreeting, connection) != VEXA_SUCCESS) {
    closeConnection(connection);
    return false;
  }
  LinkBlock greeting{};
  putU32(greeting.bytes, 0);
  putU32(greeting.bytes + 4, kGreetingVersion);
  putU32(greeting.bytes + 8, 0);
  setPending(connection, greeting, kGreetingSize, false);
  return writePending(connection);
}

}  // namespace

void startHandshake(vexaTcpSocket* socket) {
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr || !remember(connection)) {
    delete connection;
    _vexa_derror("out of memory finalizing incoming client connection.");
    _vexaTcpSocket_Destroy(socket);
    return;
  }
  connection->socket = socket;
  beginGreeting(connection);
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
