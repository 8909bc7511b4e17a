// Socket creation and multicast membership for the KOAL sockets.
#include "udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "options.h"

namespace vexa::qvd {
namespace {

// Creates, binds and configures the UDP sockets and counts group memberships, so that the kernel
// sees one join and one drop per group however many networks share it. A socket is made in a fixed
// order: open, enlarge buffers, allow address reuse where needed, bind, then set the remaining
// options. Only a failed open or bind loses the socket; a failed option is logged and the socket
// is still returned. The membership functions take no lock, so the caller must guard the map and
// the socket. Addresses and ports are in network order throughout.
constexpr const char* kSetupFailure = "failure setting up UDP socket";
constexpr int kSendDirection = 0;
constexpr int kReceiveDirection = 1;

int lastError() { return _vexa_SocketErrorFromErrno(errno); }

void logOptionFailure(const char* format) {
  // Takes errno first, since the logging calls may change it.
  int error = lastError();
  _vexa_derror(format, error, _vexa_SocketErrorText(error));
}

bool setInt(vexaSocketHandle socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

void maximizeBuffer(vexaSocketHandle socket, int direction) {
  if (_vexaSocket_MaximizeBuffer(socket, direction) != 0) return;
  int error = lastError();
  _vexa_derror("failed: set maximum buffer size (%s): %d (%s)",
               direction == kReceiveDirection ? "SO_RECVBUF" : "SO_SENDBUF", error,
               _vexa_SocketErrorText(error));
}

vexaSocketHandle openSocket() {
  // SOCK_CLOEXEC keeps the handle from being inherited by a program the daemon executes.
  vexaSocketHandle made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (made < 0) {
    int error = lastError();
    _vexa_derror("%s: socket(): %d (%s).", kSetupFailure, error, _vexa_SocketErrorText(error));
    return VEXA_INVALID_SOCKET;
  }
  return made;
}

bool bindWildcard(vexaSocketHandle socket, uint16_t* port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = INADDR_ANY;
  where.sin_port = *port;
  if (bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return false;
  socklen_t length = sizeof where;
  // With a requested port of 0 this is how the caller learns the port the system chose. If the
  // query fails, `*port` keeps the requested value.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&where), &length) == 0)
    *port = where.sin_port;
  return true;
}

// Joins or drops depending on `name`; the kernel picks the interface by its address, so a drop
// must name the same interface as the join.
bool membership(vexaSocketHandle socket, int name, uint32_t interfaceAddress, uint32_t group) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interfaceAddress;
  return setsockopt(socket, IPPROTO_IP, name, &request, sizeof request) == 0;
}

}  // namespace

vexaSocketHandle createUdpSocket(vexaSocketHandle existing, uint16_t* port, bool receive) {
  const DaemonOptions& given = options();
  // An `existing` handle is taken over: if the bind fails it is closed here like a new one, and
  // the caller must not use it again.
  vexaSocketHandle made = existing != VEXA_INVALID_SOCKET ? existing : openSocket();
  if (made == VEXA_INVALID_SOCKET) return made;
  maximizeBuffer(made, receive ? kReceiveDirection : kSendDirection);
  const bool reusePort = given.reusePortNumber != 0;
  // Must precede the bind to have an effect on it. A port of 0 needs no sharing, since the system
  // picks a free one.
  if (reusePort && *port != 0 && !setInt(made, SOL_SOCKET, SO_REUSEADDR, 1))
    logOptionFailure("failed: setsockopt(SO_REUSEADDR): %d (%s)");
  if (!bindWildcard(made, port)) {
    // Saved before the log call and the close, either of which could overwrite errno.
    int error = lastError();
    _vexa_derror("%s: bind: %d (%s) on port %hu.", kSetupFailure, error,
                 _vexa_SocketErrorText(error), ntohs(*port));
    ::close(made);
    return VEXA_INVALID_SOCKET;
  }
  // On Linux this option acts on the sending socket and is on by default: it is turned off so the
  // host does not get its own multicast back, but stays on in reuse-port mode.
  if (!reusePort && !setInt(made, IPPROTO_IP, IP_MULTICAST_LOOP, 0))
    logOptionFailure("failed: setsockopt(IP_MULTICAST_LOOP): %d (%s).");
  if (receive) {
    // The receive thread reads until the socket is empty, then waits.
    _vexaSocket_SetBlockingMode(made, 0);
    // Memberships stay with the socket that made them.
    if (!setInt(made, IPPROTO_IP, IP_MULTICAST_ALL, 0))
      logOptionFailure("failed: setsockopt(IP_MULTICAST_ALL): %d (%s).");
    // Makes the kernel attach each datagram's destination address and arrival interface as control
    // data.
    if (reusePort && !setInt(made, IPPROTO_IP, IP_PKTINFO, 1))
      logOptionFailure("failed: setsockopt(IP_PKTINFO): %d (%s).");
  } else {
    // The system default is 1, which would keep multicast within the local subnet.
    if (!setInt(made, IPPROTO_IP, IP_MULTICAST_TTL, given.udpTtlByte))
      logOptionFailure("failed: setsockopt(IP_MULTICAST_TTL): %d (%s)");
    _vexaSocket_SetBlockingMode(made, 1);
  }
  return made;
}

vexaSocketHandle createUnicastSocket() {
  vexaSocketHandle made = openSocket();
  if (made == VEXA_INVALID_SOCKET) return made;
  // Both directions are enlarged here, where createUdpSocket enlarges only the one it was asked
  // for.
  maximizeBuffer(made, kReceiveDirection);
  maximizeBuffer(made, kSendDirection);
  // A re-created socket binds the port while a sender may still hold the
  // old one.
  if (!setInt(made, SOL_SOCKET, SO_REUSEADDR, 1))
    logOptionFailure("failed: setsockopt(SO_REUSEADDR): %d (%s)");
  // Bound as it stands, so the option must already be in network order. The local copy takes what
  // bindWildcard writes back.
  uint16_t port = options().reusePortNumber;
  if (!bindWildcard(made, &port)) {
    int error = lastError();
    _vexa_derror("%s: bind: %d (%s).", kSetupFailure, error, _vexa_SocketErrorText(error));
    ::close(made);
    return VEXA_INVALID_SOCKET;
  }
  _vexaSocket_SetBlockingMode(made, 1);
  return made;
}

void closeUdpSocket(vexaSocketHandle socket) {
  // An invalid handle is accepted because a SendSocket whose creation failed is destroyed without
  // ever having a socket.
  if (socket != VEXA_INVALID_SOCKET) ::close(socket);
}

int joinMulticastGroup(vexaI32Map* memberships, vexaSocketHandle socket, uint32_t interfaceAddress,
                       uint32_t group) {
  int32_t count = 0;
  // Returns 1 on success and 0 on failure, unlike the status codes elsewhere. For a group already
  // in the map only the count rises: two joins give 1 and then 2, with one kernel join.
  if (_vexaI32Map_Get(memberships, group, &count) == VEXA_SUCCESS) {
    if (_vexaI32Map_Set(memberships, group, count + 1) != VEXA_SUCCESS) {
      _vexa_derror("out of memory performing add membership. (1)");
      return 0;
    }
    return 1;
  }
  // Entered before the kernel join, so running out of memory cannot leave a membership that the
  // map does not know.
  if (_vexaI32Map_Set(memberships, group, 1) != VEXA_SUCCESS) {
    _vexa_derror("out of memory performing add membership. (2)");
    return 0;
  }
  // Other addresses, such as broadcast, are counted too but need no kernel membership.
  if (isMulticastAddress(group) &&
      !membership(socket, IP_ADD_MEMBERSHIP, interfaceAddress, group)) {
    logOptionFailure("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)");
    // Takes the entry back, so the next join tries the kernel again instead of just raising a
    // count.
    _vexaI32Map_Remove(memberships, group);
    return 0;
  }
  return 1;
}

int leaveMulticastGroup(vexaI32Map* memberships, vexaSocketHandle socket, uint32_t interfaceAddress,
                        uint32_t group) {
  int32_t count = 0;
  // Leaving a group that was never joined, or whose join failed, counts as success.
  if (_vexaI32Map_Get(memberships, group, &count) != VEXA_SUCCESS) return 1;
  // With a count of 2 the first leave stores 1 and keeps the membership; the second passes this
  // test and drops it.
  if (count > 1) {
    if (_vexaI32Map_Set(memberships, group, count - 1) != VEXA_SUCCESS) {
      _vexa_derror("out of memory performing drop membership.");
      return 0;
    }
    return 1;
  }
  // The entry goes even if the kernel drop then fails, so a later join starts again at 1.
  _vexaI32Map_Remove(memberships, group);
  if (isMulticastAddress(group) &&
      !membership(socket, IP_DROP_MEMBERSHIP, interfaceAddress, group)) {
    logOptionFailure("failed: setsockopt(IP_DROP_MEMBERSHIP): %d (%s)");
    return 0;
  }
  return 1;
}

void rejoinMulticastGroups(vexaI32Map* memberships, vexaSocketHandle socket,
                           uint32_t interfaceAddress) {
  vexaI32MapIterator each;
  _vexaI32Map_IteratorInit(memberships, &each);
  uint32_t group = 0;
  int32_t count = 0;
  // Joins each group once, whatever its count, and leaves the counts alone, so later leaves still
  // balance the earlier joins. A group that fails is logged, keeps its entry and does not stop the
  // rest.
  while (_vexaI32Map_Next(&each, &group, &count)) {
    if (isMulticastAddress(group) &&
        !membership(socket, IP_ADD_MEMBERSHIP, interfaceAddress, group))
      logOptionFailure("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)");
  }
}

}  // namespace vexa::qvd
