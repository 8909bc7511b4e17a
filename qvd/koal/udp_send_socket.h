// The send sockets of the daemon, one per (interface address, service
// port), shared by every send network of that pair, and the "-reuse-port"
// unicast socket. A send socket is bound to a port the system chooses
// (its "scid"), sends to the interface's groups (IP_MULTICAST_IF) and may
// broadcast.
//
// Locking: the table is changed under the daemon lock and, innermost,
// under its own table lock; sendUdpPacket, which runs under KOAL session
// locks, only reads it under the table lock. A record is held by counted
// reference, so a sender keeps using a socket safely while the table
// replaces it; the socket closes with the last reference.
//
// Repair: a sender that finds its socket gone (not a socket, network
// down) only marks the record broken and arms a 0.25 s timer; the timer,
// under the daemon lock, makes a new socket under the same key. Sends to
// a broken record are skipped until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

struct SendSocket {
  uint32_t address = 0;    // interface, network order
  uint16_t port = 0;       // service port, network order
  uint16_t localPort = 0;  // the bound ephemeral port, network order
  vexaSocketHandle socket = VEXA_INVALID_SOCKET;
  std::atomic<bool> broken{false};
  std::atomic<bool> repairArmed{false};

  ~SendSocket();
};
using SendSocketRef = std::shared_ptr<SendSocket>;

inline uint64_t sendSocketKey(uint32_t address, uint16_t port) {
  return uint64_t{address} << 32 | port;
}

// Nothing for interface 127.0.0.1; else addSendSocket for the network's
// interface and port (daemon lock held).
vexaStatus openSendSocket(DaemonNetwork* network);
// Makes the socket of (address, port) unless it exists: 0, 19, 68, 67
// (daemon lock held).
vexaStatus addSendSocket(uint32_t address, uint16_t port);
// Makes the socket of the pair unless the table holds a sound one (the
// repair path too): 0 or 68.
vexaStatus setMulticastInterface(uint32_t address, uint16_t port);
void releaseSendSocket(uint32_t address, uint16_t port);
// The record of the pair, or none; takes only the table lock.
SendSocketRef sendSocketFor(uint32_t address, uint16_t port);
// The bound port of the pair's socket, 0 when none.
uint16_t sendSocketLocalPort(uint32_t address, uint16_t port);
// Marks the record broken and arms its repair timer (any thread).
void markSendSocketBroken(const SendSocketRef& record);
// Sets IP_MULTICAST_IF again after "host unreachable".
void resetMulticastInterface(const SendSocketRef& record);

// The "-reuse-port" unicast socket.
vexaStatus startUnicastSocket();
SendSocketRef unicastSocket();
// Closes the unicast socket and makes a new one at once.
void recreateUnicastSocket(const SendSocketRef& record);
void closeUnicastSocket();

// Daemon clean-up: every send socket closes (daemon lock held).
void closeAllSendSockets();

}  // namespace vexa::qvd
