// The framed stream against a raw peer (see ipq_exercise.h). The library,
// a queue that this thread dispatches and a listening socket are made once
// per process; each input gets a fresh connection and link.
#include "fuzz/ipq_exercise.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vexa_internal.h"

namespace vexa::fuzz {
namespace {

// An input of 64 bytes or fewer has no mode byte and runs in mode 0 with an empty stream.
constexpr size_t kBlockSize = sizeof(LinkBlock::bytes);
// Bounds each wait loop separately: the accept, and the reading of either mode.
constexpr auto kPatience = std::chrono::seconds(20);

struct World {
  vexaQueue queue = 0;
  vexaTcpSocket* listener = nullptr;
  uint16_t port = 0;  // network order
};

// Set up on the first call only. A failed setup is remembered as null, so later inputs return at
// once instead of trying again.
World* world() {
  static World* made = [] {
    auto* w = new World;
    if (vexa_Open() != VEXA_SUCCESS || vexaQueue_Create(&w->queue) != VEXA_SUCCESS ||
        _vexaTcpSocket_CreateServer(&w->listener, VEXA_TCP_FILTER_PLAIN, w->queue, 0) !=
            VEXA_TCP_OK ||
        _vexaTcpSocket_Bind(w->listener, htonl(INADDR_LOOPBACK), 0, 1) != VEXA_TCP_OK ||
        _vexaTcpSocket_Listen(w->listener) != VEXA_TCP_OK)
      return static_cast<World*>(nullptr);
    // The bind asked for port 0, so the system picked the port and it has to be read back before a
    // peer can connect.
    w->port = _vexaTcpSocket_GetBoundPort(w->listener);
    return w;
  }();
  return made;
}

// A raw peer connected to a library socket of the world's queue.
bool connectPeer(World& w, int* peer, vexaTcpSocket** socket) {
  *peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = w.port;
  if (*peer < 0 || connect(*peer, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    if (*peer >= 0) close(*peer);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  *socket = nullptr;
  // The listener may not show the connection yet when connect returns, so a pending accept is
  // retried after at most 10 ms of waiting. Success is judged by the socket alone, whatever status
  // ended the loop.
  while (_vexaTcpSocket_Accept(w.listener, socket, w.queue) == VEXA_TCP_PENDING &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd entry{__vexaTcpSocket_GetSocket(w.listener), POLLIN, 0};
    poll(&entry, 1, 10);
  }
  if (*socket != nullptr) return true;
  close(*peer);
  return false;
}

// Sends at most piece bytes per call and gives up quietly on an error, as when the link has
// already closed its end. MSG_NOSIGNAL keeps that case from raising SIGPIPE. A piece of 0 comes
// only with a size of 0, where the loop never runs.
void writeAll(int fd, const uint8_t* bytes, size_t size, size_t piece) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, bytes + done, std::min(piece, size - done), MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Every field of a message read, its text form made; then it goes.
void consume(vexaMsg message) {
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  const char* text = nullptr;
  vexaMsg_ConvertToString(message, &text);
  _vexaMsg_Release(message);
}

struct Reader {
  bool failed = false;
  static void onMessages(vexaIpq*, vexaDpa* messages, void*) {
    for (int32_t i = 0; i < messages->count; ++i) consume(static_cast<vexaMsg>(messages->items[i]));
  }
  static void onFailure(vexaIpq*, void* closure) { static_cast<Reader*>(closure)->failed = true; }
};

void readDispatched(World& w, vexaIpq* link) {
  Reader reader;
  _vexaIpq_SetCloseCallback(link, Reader::onFailure, &reader);
  _vexaIpq_SetMessageCallback(link, Reader::onMessages, &reader);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Dispatching in slices of 10 ms lets the flag and the deadline be looked at again even when no
  // event arrives.
  while (!reader.failed && std::chrono::steady_clock::now() < deadline)
    vexaQueue_TimedDispatch(w.queue, 0.01);
}

void readSynchronously(vexaIpq* link, vexaTcpSocket* socket) {
  _vexaIpq_SetSynchronous(link, 1);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    vexaMsg message = nullptr;
    // Success with a null message means that no message is ready yet, so the loop waits for more
    // bytes; any other status ends the reading.
    if (_vexaIpq_ReadMessage(link, &message) != VEXA_SUCCESS) return;
    if (message != nullptr) {
      consume(message);
      continue;
    }
    pollfd entry{__vexaTcpSocket_GetSocket(socket), POLLIN, 0};
    poll(&entry, 1, 10);
  }
}

}  // namespace

void exerciseFramedStream(const uint8_t* data, size_t size) {
  World* w = world();
  if (w == nullptr) return;
  LinkBlock block{};
  // A shorter input leaves the rest of the block zero: 10 bytes of input are followed by 54 zero
  // bytes.
  std::memcpy(block.bytes, data, std::min(size, kBlockSize));
  // The answer is written into a copy, so the link below is still created from the block as the
  // peer sent it.
  LinkBlock answer = block;
  _vexaIpq_AnswerNegotiation(&answer);
  const uint8_t mode = size > kBlockSize ? data[kBlockSize] : 0;
  const size_t stream = std::min(size, kBlockSize + 1);
  int peer = -1;
  vexaTcpSocket* socket = nullptr;
  if (!connectPeer(*w, &peer, &socket)) return;
  vexaIpq* link = nullptr;
  if (_vexaIpq_Create(&link, &block, w->queue, socket) != VEXA_SUCCESS) {
    // The socket went with the refused link; the stream still gets read.
    close(peer);
    if (!connectPeer(*w, &peer, &socket)) return;
    if (_vexaIpq_Create(&link, nullptr, w->queue, socket) != VEXA_SUCCESS) {
      close(peer);
      return;
    }
  }
  // Mode 3, for example, sends pieces of 7 bytes and reads synchronously; mode 0 offers the whole
  // stream at once and reads by dispatch.
  writeAll(peer, data + stream, size - stream, (mode & 2) != 0 ? 7 : size);
  // Ends the peer's sending side only: the link meets the end of the stream after the last byte,
  // which lets the read loops finish before their deadline, while the descriptor stays open until
  // the reading is over.
  shutdown(peer, SHUT_WR);
  if ((mode & 1) != 0)
    readSynchronously(link, socket);
  else
    readDispatched(*w, link);
  close(peer);
  _vexaIpq_Close(link, 0);
  // Events of the closed link still queued are run off here.
  for (int i = 0; i < 1000 && vexaQueue_TimedDispatch(w->queue, 0) == VEXA_SUCCESS; ++i) {
  }
}

}  // namespace vexa::fuzz
