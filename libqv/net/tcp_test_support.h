// Helpers for the socket-layer, framed-stream and compression tests: real
// sockets on loopback, a raw peer for writing hostile bytes, waits bounded
// by a generous limit (never asserted on), and messages that carry a
// sequence number.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "vexa_internal.h"

namespace vexa::test {

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Waits until the condition holds; false after a limit far beyond any
// normal run, so that a broken build fails instead of hanging.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 30.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A listening socket on 127.0.0.1 and a port the system chose.
struct Listener {
  vexaTcpSocket* socket = nullptr;
  uint16_t port = 0;

  explicit Listener(int32_t filter = VEXA_TCP_FILTER_PLAIN, vexaQueue queue = 5) {
    EXPECT_EQ(_vexaTcpSocket_CreateServer(&socket, filter, queue, 0), VEXA_TCP_OK);
    EXPECT_EQ(_vexaTcpSocket_Bind(socket, kLoopback, 0, 1), VEXA_TCP_OK);
    EXPECT_EQ(_vexaTcpSocket_Listen(socket), VEXA_TCP_OK);
    port = _vexaTcpSocket_GetBoundPort(socket);
  }
  ~Listener() { _vexaTcpSocket_Destroy(socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts one connection, waiting for it to arrive.
  vexaTcpSocket* accept(vexaQueue queue = 5) {
    vexaTcpSocket* accepted = nullptr;
    waitUntil([&] { return _vexaTcpSocket_Accept(socket, &accepted, queue) != VEXA_TCP_PENDING; });
    return accepted;
  }
};

// Two connected sockets of the library on loopback.
struct SocketPair {
  vexaTcpSocket* client = nullptr;
  vexaTcpSocket* server = nullptr;

  explicit SocketPair(int32_t filter = VEXA_TCP_FILTER_PLAIN, vexaQueue queue = 5) {
    Listener listener(filter, queue);
    EXPECT_EQ(_vexaTcpSocket_CreateClient(&client, filter, queue, 0), VEXA_TCP_OK);
    TcpSocketResult connected = _vexaTcpSocket_Connect(client, kLoopback, listener.port);
    EXPECT_TRUE(connected == VEXA_TCP_OK || connected == VEXA_TCP_PENDING);
    server = listener.accept(queue);
    EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(client, 30.0), VEXA_SUCCESS);
  }
  ~SocketPair() {
    _vexaTcpSocket_Destroy(client);
    _vexaTcpSocket_Destroy(server);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  // Hands a socket over to a new owner (a framed stream).
  vexaTcpSocket* takeClient() { return std::exchange(client, nullptr); }
  vexaTcpSocket* takeServer() { return std::exchange(server, nullptr); }
};

// A plain OS socket connected to a library socket: the peer that writes
// exactly the bytes a test wants (hostile ones included) and reads raw.
struct RawPeer {
  int fd = -1;
  vexaTcpSocket* socket = nullptr;  // the library's end

  explicit RawPeer(int32_t filter = VEXA_TCP_FILTER_PLAIN, vexaQueue queue = 5) {
    Listener listener(filter, queue);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = kLoopback;
    where.sin_port = listener.port;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    socket = listener.accept(queue);
  }
  ~RawPeer() {
    if (fd >= 0) close(fd);
    _vexaTcpSocket_Destroy(socket);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  vexaTcpSocket* take() { return std::exchange(socket, nullptr); }

  void write(const std::vector<unsigned char>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // Reads until `count` bytes arrived (or the peer closed).
  std::vector<unsigned char> read(size_t count) const {
    std::vector<unsigned char> bytes(count);
    size_t done = 0;
    while (done < count) {
      ssize_t n = recv(fd, bytes.data() + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }
  void shrinkBuffers() const {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void closeNow() {
    close(fd);
    fd = -1;
  }
};

// A frame header: big-endian size and magic.
inline std::vector<unsigned char> header(uint32_t size, uint32_t magic = VEXA_IPQ_MAGIC) {
  return {static_cast<unsigned char>(size >> 24),  static_cast<unsigned char>(size >> 16),
          static_cast<unsigned char>(size >> 8),   static_cast<unsigned char>(size),
          static_cast<unsigned char>(magic >> 24), static_cast<unsigned char>(magic >> 16),
          static_cast<unsigned char>(magic >> 8),  static_cast<unsigned char>(magic)};
}

// A message with a sequence number "n" and `padding` bytes of payload.
inline vexaMsg numbered(int32_t n, uint32_t padding = 0) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddI32Ex(message, "n", n, 0), VEXA_SUCCESS);
  if (padding > 0) {
    std::vector<unsigned char> bytes(padding, static_cast<unsigned char>(n));
    EXPECT_EQ(vexaMsg_AddOpaqueEx(message, "pad", bytes.data(), padding, 0), VEXA_SUCCESS);
  }
  return message;
}

inline int32_t numberOf(vexaMsg message) {
  int32_t n = -1;
  vexaMsg_GetI32Ex(message, "n", &n, 0);
  return n;
}

// The wire bytes of a message.
inline std::vector<unsigned char> wireOf(vexaMsg message) {
  const void* bytes = nullptr;
  uint32_t size = 0;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &size);
  auto* p = static_cast<const unsigned char*>(bytes);
  return std::vector<unsigned char>(p, p + size);
}

// A port on which nothing listens any more.
inline uint16_t closedPort() {
  Listener gone;
  return gone.port;
}

// What one end of a framed stream received: the "n" numbers in order, the
// size of each batch, and the failure callbacks.
struct Inbox {
  std::mutex lock;
  std::vector<int32_t> numbers;
  std::vector<size_t> batchSizes;
  std::atomic<int> failures{0};

  static void onMessages(vexaIpq*, vexaDpa* messages, void* closure) {
    auto* inbox = static_cast<Inbox*>(closure);
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->batchSizes.push_back(static_cast<size_t>(messages->count));
    for (int32_t i = 0; i < messages->count; ++i) {
      auto* message = static_cast<vexaMsg>(messages->items[i]);
      inbox->numbers.push_back(numberOf(message));
      _vexaMsg_Release(message);
    }
  }
  static void onFailure(vexaIpq*, void* closure) { static_cast<Inbox*>(closure)->failures++; }

  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return numbers.size();
  }
  std::vector<int32_t> received() {
    std::lock_guard<std::mutex> hold(lock);
    return numbers;
  }
};

// A framed stream over the socket on IO queue 5 that reports to the inbox.
inline vexaIpq* openLink(vexaTcpSocket* socket, Inbox& inbox, const LinkBlock* block = nullptr) {
  vexaIpq* link = nullptr;
  EXPECT_EQ(_vexaIpq_Create(&link, block, 5, socket), VEXA_SUCCESS);
  if (link == nullptr) return nullptr;
  EXPECT_EQ(_vexaIpq_SetCloseCallback(link, Inbox::onFailure, &inbox), VEXA_SUCCESS);
  EXPECT_EQ(_vexaIpq_SetMessageCallback(link, Inbox::onMessages, &inbox), VEXA_SUCCESS);
  return link;
}

inline void sendNumbered(vexaIpq* link, int32_t first, int32_t count, uint32_t padding = 0) {
  for (int32_t n = first; n < first + count; ++n) {
    vexaMsg message = numbered(n, padding);
    ASSERT_EQ(_vexaIpq_SendMessage(link, message, 0), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
}

// A fixture whose library clock stands still from SetUp on; tests move it
// with vexa::clock::advance.
template <typename Base>
class WithFrozenClock : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    vexa::clock::freezeAt(1.0e9);
  }
  void TearDown() override {
    vexa::clock::release();
    Base::TearDown();
  }
};

}  // namespace vexa::test
