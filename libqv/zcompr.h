// The compression filter: the socket filter plug-in of type 4, which
// deflates what a socket's owner sends and inflates what it receives, so
// that the framed message stream above it is unchanged. Outbound data is a
// sequence of complete zlib streams, each finished when enough input has
// gathered, when 16 KiB of compressed output wait, or 25 ms after the last
// send. The daemon flavour starts plain and switches at the marker byte
// 0xCC, sent at a frame boundary in place of a frame header.
//
// Not exported from the shared library: the routing daemon, which links
// the library in, registers it.
#pragma once

#include "vexa_internal.h"

// 1 when registered; 0 for a level of 11 or more (level 0 keeps the
// current one, 10 by default) or a zlib whose version does not start "1".
int32_t zcompr_register(int32_t level);
// The flush threshold: 64 << level uncompressed bytes.
uint32_t zcompr_flushThreshold();
// Creates the socket's filter state; 0, 5 (memory) or 4 (notifier).
TcpSocketResult zcompr_attach(vexaTcpSocket* socket);
TcpSocketResult zcompr_close(vexaTcpSocket* socket);
TcpSocketResult zcompr_send(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                            int32_t* count);
TcpSocketResult zcompr_sendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count);
TcpSocketResult zcompr_recv(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count);
