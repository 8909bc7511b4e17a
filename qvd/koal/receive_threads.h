// The receive threads of the KOAL sockets. Each socket has one thread,
// created by the priority listener on a request message so that it runs
// at the listener's raised priority:
//  - "REQUEST.RECEIVE_THREAD" ("port"): the multicast receive thread of a
//    listen socket;
//  - "REQUEST.RETREQ_THREAD" ("ipaddr", "ipport"): with "-reuse-port", the
//    thread on a send socket, where retransmission requests to this
//    daemon's sends arrive;
//  - "REQUEST.UNICAST_THREAD": with "-reuse-port", the thread of the
//    unicast socket.
// Every thread turns each datagram into a received-packet descriptor and
// hands it to KOAL, after the packet loss aids and the KOAL filter. A
// thread waits on its socket and a wake-up socket pair; it is stopped by
// its stop flag and a wake-up byte, then joined; its socket is closed
// after that.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

// Registers the three request handlers with the priority listener.
void installReceiveThreadHandlers();

// "-reuse-port" socket threads (send sockets and the unicast socket).
vexaStatus startSendSocketThread(uint32_t address, uint16_t port);
void stopSendSocketThread(uint32_t address, uint16_t port);
vexaStatus startUnicastThread();
void stopUnicastThread();

// The service port of a unicast datagram, from offset 18 of its KOAL
// header (network order): true with the port for a datagram of 24 bytes
// or more whose field is not 0 (false: dropped); a shorter datagram passes
// with the port the caller set and is left to KOAL's length checks.
bool packetServicePort(const unsigned char* datagram, uint16_t* port, uint32_t length);

// Datagrams read by all receive threads since start (statistics, tests).
uint64_t receivedDatagramCount();

}  // namespace vexa::qvd
