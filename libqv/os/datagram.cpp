// UDP socket calls of the direct channel over POSIX sockets.
#include "os/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/ipv4_address.h"

namespace vexa::os {
namespace {

// Asks for the size, halving it on refusal; the system may grant less.
void setBuffer(vexaSocketHandle handle, int option, int size, int smallest) {
  // Asked for 65536 with a smallest of 16384, the tries are 65536, 32768 and 16384. If all are
  // refused the socket keeps its old size and no error is reported. The smallest must be above 0,
  // since halving ends at 0 and stays there.
  for (; size >= smallest; size /= 2) {
    if (setsockopt(handle, SOL_SOCKET, option, &size, sizeof size) == 0) return;
  }
}

}  // namespace

DatagramOpen openDatagramSocket(uint32_t address, uint16_t* port, int bufferSize,
                                int smallestBuffer, vexaSocketHandle* handle) {
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  vexaSocketHandle made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made < 0) return DatagramOpen::kNoSocket;
  setBuffer(made, SO_RCVBUF, bufferSize, smallestBuffer);
  setBuffer(made, SO_SNDBUF, bufferSize, smallestBuffer);
  sockaddr_in where = ipv4(address, *port);
  socklen_t length = sizeof where;
  // For port 0 the system picks the port during bind, so getsockname must follow to overwrite the
  // 0 in the address.
  if (bind(made, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      getsockname(made, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    // On failure the caller's port and handle stay unwritten, so the socket has to be closed here.
    close(made);
    return DatagramOpen::kBindFailed;
  }
  *port = where.sin_port;
  *handle = made;
  return DatagramOpen::kOpened;
}

void closeDatagramSocket(vexaSocketHandle handle) {
  if (handle >= 0) close(handle);
}

bool sendDatagram(vexaSocketHandle handle, const void* bytes, size_t size, uint32_t address,
                  uint16_t port) {
  sockaddr_in where = ipv4(address, port);
  ssize_t sent =
      sendto(handle, bytes, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&where), sizeof where);
  // An empty datagram succeeds, as 0 equals 0; an error gives -1, which doesn't match.
  return sent == static_cast<ssize_t>(size);
}

long receiveDatagram(vexaSocketHandle handle, void* buffer, size_t size, uint32_t* address,
                     uint16_t* port) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // MSG_TRUNC makes the call return the real length: 1500 bytes arriving in a 1200-byte buffer
  // give 1500, with 1200 stored.
  ssize_t got =
      recvfrom(handle, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  // Zero is not a failure but an empty datagram, and its sender is still reported.
  if (got < 0) return -1;
  *address = from.sin_addr.s_addr;
  *port = from.sin_port;
  return static_cast<long>(got);
}

}  // namespace vexa::os
