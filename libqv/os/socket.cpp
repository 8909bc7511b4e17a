// Plain helpers over raw socket handles: mode switches, bind, accept,
// connect and the datagram receive that also reports the local destination
// address. Every descriptor the library opens is close-on-exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/ipv4_address.h"
#include "vexa_internal.h"

namespace {

using vexa::os::ipv4;

bool bindTo(vexaSocketHandle handle, uint32_t address, uint16_t port) {
  sockaddr_in where = ipv4(address, port);
  return bind(handle, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

}  // namespace

extern "C" {

// POSIX sockets need no start-up; sends use MSG_NOSIGNAL, so a closed peer
// never raises SIGPIPE.
int _vexa_SocketStartup(void) { return 0; }

int _vexa_IsSocket(vexaSocketHandle handle) {
  int type;
  socklen_t length = sizeof type;
  return getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? 1 : 0;
}

int _vexaSocket_SetBlockingMode(vexaSocketHandle handle, int blocking) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(handle, F_SETFL, flags) == 0 ? 0 : -1;
}

int _vexaSocket_SetKeepAlive(vexaSocketHandle handle, int on) {
  if (std::getenv("VEXA_DISABLE_SO_KEEPALIVE") != nullptr) return 0;
  int value = on ? 1 : 0;
  return setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0 ? 0 : -1;
}

// Binds to the address and port; when that fails and the caller wants the
// bound port back, any port will do.
int _vexaSocket_Bind(vexaSocketHandle handle, uint32_t address, uint16_t port,
                     uint16_t* boundPort) {
  if (port == 0 && boundPort == nullptr) return 0;
  if (!bindTo(handle, address, port)) {
    if (boundPort == nullptr || !bindTo(handle, address, 0)) return 0;
  }
  if (boundPort == nullptr) return 1;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  *boundPort = bound.sin_port;
  return 1;
}

int _vexa_AcceptConnection(vexaSocketHandle listener, vexaSocketHandle* accepted,
                           uint32_t* peerAddress) {
  if (accepted == nullptr) return 0;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int handle = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (handle < 0) return 0;
  *accepted = handle;
  if (peerAddress != nullptr) *peerAddress = peer.sin_addr.s_addr;
  return 1;
}

int _vexa_Connect(vexaSocketHandle handle, uint32_t address, uint16_t port) {
  sockaddr_in where = ipv4(address, port);
  return connect(handle, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 ? 1 : 0;
}

int _vexaSocket_RecvWithDestAddr(vexaSocketHandle handle, void* buffer, size_t size,
                                 struct sockaddr_in* sender, uint32_t* destination) {
  iovec piece{buffer, size};
  alignas(cmsghdr) unsigned char control[64];
  msghdr message{};
  message.msg_name = sender;
  message.msg_namelen = sender != nullptr ? sizeof(sockaddr_in) : 0;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = recvmsg(handle, &message, 0);
  if (got < 0) return -1;
  if (destination != nullptr) {
    *destination = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        *destination = info.ipi_addr.s_addr;
        break;
      }
    }
  }
  return static_cast<int>(got);
}

}  // extern "C"
