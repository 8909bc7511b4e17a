// The daemon's half of the connection hand-shake on an accepted client
// socket: the daemon's 12-byte greeting {0, 4, 0}, the client's greeting
// (first word 0, version 4), then the exchange of 64-byte negotiation
// blocks. Once the final block is written the framed message stream of
// the session is built on the socket and handed to the client sessions.
// A 30-second timer bounds the whole hand-shake; every failure closes the
// connection without a log line.
//
// Connections in hand-shake live on IO queue 5: their socket handlers and
// their timers are all dispatched by that one IO thread, so a connection
// record needs no lock. releaseHandshakes runs once the IO threads have
// stopped.
#pragma once

#include <cstddef>

#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr double kHandshakeSeconds = 30.0;
inline constexpr uint32_t kGreetingVersion = 4;

// Takes over an accepted socket (destroyed on any failure).
void startHandshake(vexaTcpSocket* socket);
// Closes the connections still in hand-shake.
void releaseHandshakes();
// The number of connections in hand-shake.
size_t handshakesInProgress();

}  // namespace vexa::qvd
