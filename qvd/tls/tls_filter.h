// The TLS socket filter: every TCP socket created with the filter type of
// a TLS role (tls_roles.h) runs TLS underneath. The socket layer calls the
// six operations below, in the slot order of vexaTcpSocketGuilding, to
// finish a connect or an accept, to write, to read and to close. On role-3
// links the server also learns who the application is: the certificate it
// presented in the handshake, or the user name and password of the
// credential block it sends inside TLS right after the handshake:
//
//   offset   size  content
//   0        1     N, the number of bytes that follow (N = L1 + L2 + 2)
//   1        L1    user name
//   1+L1     1     0
//   2+L1     L2    password
//   2+L1+L2  1     0
//
// Reads, writes and the accessors run under the socket's own lock;
// handshake steps run in the thread that starts the connect or accept,
// then as the socket's pre-emption handlers (lock held) on readiness.
#pragma once

#include <cstdint>

#include "ssl_binding.h"
#include "vexa_internal.h"

namespace vexa::tls {

// Start TLS on a connected (client) or accepted (server) socket: 0 done, 1
// already started, 2 pending (completion is reported to the socket layer),
// 3 closed, 4 failed, 5 no memory, 8 the peer's certificate was refused.
TcpSocketResult tlsStartClientHandshake(vexaTcpSocket* socket);
TcpSocketResult tlsStartServerHandshake(vexaTcpSocket* socket);
// Frees the socket's TLS state; nothing is sent to the peer. Always 0.
TcpSocketResult tlsFreeSocketState(vexaTcpSocket* socket);
TcpSocketResult tlsWrite(vexaTcpSocket* socket, const void* bytes, uint32_t length, int32_t* count);
// Writes the entries in order; stops at an entry of length 0, a short
// write or an error. An error after some bytes ends with success and the
// count written.
TcpSocketResult tlsWriteVector(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count);
TcpSocketResult tlsRead(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count);

// The peer's certificate (a new reference the caller frees, or none when
// the peer presented none): 0, 3 (filter type not 1 to 3, or no TLS
// state), 35 (handshake not finished on a non-blocking socket; a blocking
// socket waits for it without limit).
vexaStatus tlsGetPeerCertificate(vexaTcpSocket* socket, X509** certificate);
// The user name and password the peer sent (both none when it sent none,
// an empty user name, or presented a certificate); they point into the
// socket's TLS state and live as long as the socket. 0, 3 or 35 as above.
vexaStatus tlsGetPeerCredentials(vexaTcpSocket* socket, const char** user, const char** password);

// The user name and password of received credential bytes (`bytes` holds
// `length` received bytes followed by one 0 byte of the buffer's own):
// both none unless the bytes begin with a non-empty user name whose NUL
// lies within them; the password is what follows that NUL, ended by its own
// NUL or by the end of the bytes.
void tlsParseCredentials(const uint8_t* bytes, uint32_t length, const char** user,
                         const char** password);

// The filter's registration record for a role number.
vexaTcpSocketGuilding tlsFilterRecord(int32_t role);

}  // namespace vexa::tls
