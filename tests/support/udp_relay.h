// A small UDP relay on loopback for direct-channel tests and benchmarks:
// it stands between two channels, each of which sends to the relay's port
// for the other, and forwards every datagram on its own thread. It can
// drop a share of the datagrams at random and swap neighbours to make
// reordering; a datagram held back for a swap goes out with the next one,
// or after 2 ms when no next one comes, so a swap never loses anything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace vexa::test {

class UdpRelay {
 public:
  struct Faults {
    int dropPercent = 0;  // of the datagrams in each direction
    int swapEvery = 0;    // every n-th datagram waits for the next one; 0: never
  };

  // Relays between the loopback ports a and b (network order).
  UdpRelay(uint16_t a, uint16_t b, Faults faults) : faults_(faults), random_(20261215) {
    sides_[0].target = b;  // what arrives from a goes to b
    sides_[1].target = a;
    for (Side& side : sides_) side.socket = openSocket(&side.port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stopping_ = true;
    thread_.join();
    for (Side& side : sides_) ::close(side.socket);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The port that a sends to (standing for b), and the one b sends to.
  uint16_t portForA() const { return sides_[0].port; }
  uint16_t portForB() const { return sides_[1].port; }
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t swapped() const { return swapped_.load(); }

 private:
  struct Side {
    int socket = -1;
    uint16_t port = 0;    // where the relay receives
    uint16_t target = 0;  // where it forwards to (from the other side's socket)
    std::vector<unsigned char> held;
    bool holding = false;
    uint64_t count = 0;
  };

  static int openSocket(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t length = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    *port = where.sin_port;
    return fd;
  }

  void forward(int from, const Side& side, const std::vector<unsigned char>& bytes) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = side.target;
    ::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&where),
             sizeof where);
  }

  // One datagram that arrived on side i, forwarded from the other side.
  void take(int i, std::vector<unsigned char> bytes) {
    Side& side = sides_[i];
    const int out = sides_[1 - i].socket;
    if (faults_.dropPercent > 0 && static_cast<int>(random_() % 100) < faults_.dropPercent) {
      ++dropped_;
      return;
    }
    ++side.count;
    if (side.holding) {
      forward(out, side, bytes);
      forward(out, side, side.held);
      side.holding = false;
      ++swapped_;
      return;
    }
    if (faults_.swapEvery > 0 && side.count % static_cast<uint64_t>(faults_.swapEvery) == 0) {
      side.held = std::move(bytes);
      side.holding = true;
      return;
    }
    forward(out, side, bytes);
  }

  void run() {
    std::vector<unsigned char> buffer(65536);
    while (!stopping_) {
      pollfd entries[2] = {{sides_[0].socket, POLLIN, 0}, {sides_[1].socket, POLLIN, 0}};
      const int ready = ::poll(entries, 2, 2);
      for (int i = 0; i < 2; ++i) {
        if (ready <= 0 && sides_[i].holding) {  // nothing came to swap with
          forward(sides_[1 - i].socket, sides_[i], sides_[i].held);
          sides_[i].holding = false;
        }
        if (ready <= 0 || !(entries[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = ::recvfrom(sides_[i].socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
        if (got >= 0) take(i, {buffer.begin(), buffer.begin() + got});
      }
    }
  }

  Faults faults_;
  std::minstd_rand random_;
  Side sides_[2];
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> swapped_{0};
  std::thread thread_;
};

}  // namespace vexa::test
