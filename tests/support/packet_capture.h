// A capture of the KOAL datagrams that pass a test host's interface: a
// packet socket in the host's namespace, read on a thread of its own, that
// keeps the UDP payloads which start with the KOAL magic, with the time
// they were seen, whether the host sent them and where they went.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_hosts.h"
#include "util/byte_order.h"

namespace vexa::test {

class PacketCapture {
 public:
  static constexpr uint32_t kKoalMagic = 0x88FA6923u;

  struct Packet {
    std::chrono::steady_clock::time_point at;
    bool outgoing;
    std::vector<unsigned char> koal;
    uint32_t destination = 0;  // the datagram's destination address, network order
  };

  PacketCapture(const TestHosts& hosts, int host) {
    hosts.within(host, [&] {
      socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
      int room = 64 << 20;  // a burst of large messages must not overflow it
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
      sockaddr_ll where{};
      where.sll_family = AF_PACKET;
      where.sll_protocol = htons(ETH_P_ALL);
      where.sll_ifindex = static_cast<int>(if_nametoindex(TestHosts::kInterface));
      bind(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    });
    reader_ = std::thread([this] { read(); });
  }
  ~PacketCapture() {
    stop_.store(true);
    reader_.join();
    ::close(socket_);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  std::vector<Packet> packets() {
    std::lock_guard hold(lock_);
    return packets_;
  }
  // Waits (10 s at most) until the packets seen so far satisfy the
  // condition: the reader thread may take a moment after a datagram has
  // already reached its receiver.
  bool waitFor(const std::function<bool(const std::vector<Packet>&)>& condition) {
    std::unique_lock hold(lock_);
    return seen_.wait_for(hold, std::chrono::seconds(10), [&] { return condition(packets_); });
  }

 private:
  void read() {
    unsigned char frame[65536];
    while (!stop_.load()) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t size = sizeof from;
      ssize_t got =
          recvfrom(socket_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (from.sll_protocol != htons(ETH_P_IP)) continue;
      if (got < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(frame);
      if (ip->protocol != IPPROTO_UDP) continue;
      const size_t header = ip->ihl * 4u;
      const unsigned char* payload = frame + header + sizeof(udphdr);
      const size_t length = static_cast<size_t>(got) - header - sizeof(udphdr);
      if (length < 24 || vexa::loadU32BE(payload) != kKoalMagic) continue;
      {
        std::lock_guard hold(lock_);
        packets_.push_back({std::chrono::steady_clock::now(), from.sll_pkttype == PACKET_OUTGOING,
                            std::vector<unsigned char>(payload, payload + length), ip->daddr});
      }
      seen_.notify_all();
    }
  }

  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable seen_;
  std::vector<Packet> packets_;
};

}  // namespace vexa::test
