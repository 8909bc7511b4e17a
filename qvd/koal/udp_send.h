// The daemon's one UDP send primitive. KOAL hands every datagram to
// sendUdpPacket, from whatever thread sends (often holding a KOAL session
// lock), so it takes no daemon lock: it finds the socket through the send
// socket table's own innermost lock and sends outside any lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace vexa::qvd {

// The largest datagram sendUdpPacket builds: header and payload together.
inline constexpr uint32_t kUdpDatagramLimit = 1472;

// Sends one datagram of `header` followed by `payload` to `destination`
// from the send socket of (address, port), or, with "-reuse-port" and
// without `ownSocket`, from the unicast socket. Failures are logged and
// the datagram is lost (KOAL repairs it); a socket that is gone is marked
// broken and repaired by a timer.
void sendUdpPacket(uint32_t address, uint16_t port, const void* header, uint32_t headerLength,
                   const void* payload, uint32_t payloadLength, const sockaddr_in* destination,
                   bool ownSocket);

// While one lives on a thread, the datagrams that thread hands to
// sendUdpPacket are copied and gathered, and go out together, in the order
// given, with one system call for up to 32 of them: when it ends, when 32
// are gathered, or before a datagram from another socket. Failures are
// handled as for a single send. Nested batches join the outermost one.
class UdpSendBatch {
 public:
  UdpSendBatch();
  ~UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;
};

// The datagrams handed to the kernel since start, retries included
// (statistics, tests).
uint64_t udpSendAttempts();

}  // namespace vexa::qvd
