// UDP sockets for the direct channel: a non-blocking, close-on-exec socket
// with its buffer sizes, bound to an address and port, and the two
// datagram calls. Addresses and ports are in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::os {

// Result of opening a datagram socket.
enum class DatagramOpen { kOpened, kNoSocket, kBindFailed };

// Opens a UDP socket, asks for `bufferSize` bytes of send and receive
// buffer (halved on refusal down to `smallestBuffer`), makes it
// non-blocking and binds it (port 0: any free port). *port receives the
// bound port.
DatagramOpen openDatagramSocket(uint32_t address, uint16_t* port, int bufferSize,
                                int smallestBuffer, vexaSocketHandle* handle);
void closeDatagramSocket(vexaSocketHandle handle);

// Sends one datagram; false on any failure (the socket error is kept for
// _vexa_SocketLastError).
bool sendDatagram(vexaSocketHandle handle, const void* bytes, size_t size, uint32_t address,
                  uint16_t port);

// Receives one datagram into the buffer. Returns its full length (which
// may exceed `size` when it was cut), or -1 when none is waiting or the
// read failed.
long receiveDatagram(vexaSocketHandle handle, void* buffer, size_t size, uint32_t* address,
                     uint16_t* port);

}  // namespace vexa::os
