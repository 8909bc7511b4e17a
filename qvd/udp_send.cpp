// sendUdpPacket: one datagram of a header and a payload, which the kernel
// gathers, with bounded retries for passing failures.
#include "udp_send.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "daemon_log.h"
#include "options.h"
#include "udp_send_socket.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

// Retries come on top of the first send, so one datagram makes at most 101 sendmsg calls.
constexpr int kRetries = 100;
constexpr double kRetryPause = 0.0001;

// Counts sendmsg calls, not datagrams: a packet that gets through on its third try adds 3. Relaxed
// order is enough, since no other data depends on the count.
std::atomic<uint64_t> attempts{0};

// Either error ends the retry loop at once.
bool unreachable(int error) {
  return error == VEXA_WSAEHOSTUNREACH || error == VEXA_WSAENETUNREACH;
}

// Consulted only after the retries are used up; these errors are retried like other failures
// first.
bool socketGone(int error) {
  return error == VEXA_WSAENOTSOCK || error == VEXA_WSAEBADF || error == VEXA_WSAENETDOWN;
}

// One send of the datagram's pieces, which the kernel gathers; 0 on
// success, else the socket error.
int sendOnce(vexaSocketHandle socket, const msghdr& datagram) {
  attempts.fetch_add(1, std::memory_order_relaxed);
  if (sendmsg(socket, &datagram, 0) >= 0) return 0;
  return _vexa_SocketErrorFromErrno(errno);
}

void logFailure(int error, const sockaddr_in* destination) {
  const char* where = ipAddressText(destination->sin_addr.s_addr);
  if (error == VEXA_WSAEWOULDBLOCK || error == VEXA_WSAEINPROGRESS)
    _vexa_derror(
        "System call sendto() failed: Kernel resources exceeded while attempting to send UDP "
        "packet to %s.",
        where);
  else
    _vexa_derror("System call sendto() failed: %d (%s) while attempting to send UDP packet to %s.",
                 error, _vexa_SocketErrorText(error), where);
}

}  // namespace

// The caller learns nothing of the outcome: a missing argument or an unusable socket returns
// silently, other failures are logged, and the packet is dropped.
void sendUdpPacket(uint32_t address, uint16_t port, const void* header, uint32_t headerLength,
                   const void* payload, uint32_t payloadLength, const sockaddr_in* destination,
                   bool ownSocket) {
  if (destination == nullptr || header == nullptr) return;
  // Also decides the recovery below, which must match the kind of socket used.
  const bool fromSendSocket = ownSocket || options().reusePortNumber == 0;
  SendSocketRef record = fromSendSocket ? sendSocketFor(address, port) : unicastSocket();
  if (record == nullptr || record->broken.load()) return;
  // Subtracting avoids 32-bit wraparound: a header of 100 and a payload of 0xFFFFFFFF would add up
  // to 99 and pass. The first test keeps the subtraction from going below zero.
  if (headerLength > kUdpDatagramLimit || payloadLength > kUdpDatagramLimit - headerLength) {
    _vexa_derror("UDP packet of %u bytes exceeds the datagram limit.",
                 headerLength + payloadLength);
    return;
  }
  // Header and payload go as two pieces, without a copy into one buffer.
  iovec pieces[2] = {{const_cast<void*>(header), headerLength},
                     {const_cast<void*>(payload), payload != nullptr ? payloadLength : 0}};
  msghdr datagram{};
  datagram.msg_name = const_cast<sockaddr_in*>(destination);
  datagram.msg_namelen = sizeof *destination;
  datagram.msg_iov = pieces;
  // A null or empty payload sends the header alone.
  datagram.msg_iovlen = pieces[1].iov_len > 0 ? 2 : 1;
  int error = sendOnce(record->socket, datagram);
  for (int retry = 0; error != 0 && !unreachable(error) && retry < kRetries; ++retry) {
    _vexa_Sleep(kRetryPause);
    error = sendOnce(record->socket, datagram);
  }
  if (error == 0) return;
  logFailure(error, destination);
  if (socketGone(error)) {
    if (fromSendSocket)
      markSendSocketBroken(record);
    else
      recreateUnicastSocket(record);
  } else if (error == VEXA_WSAEHOSTUNREACH) {
    // Only an unreachable host gets here; an unreachable network is just logged.
    resetMulticastInterface(record);
  }
}

uint64_t udpSendAttempts() { return attempts.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
