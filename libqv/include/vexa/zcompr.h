/* vexa/zcompr.h: the compression filter, the socket filter plug-in of type
 * 4 (vexaTcpSocketGuilding), which deflates what a socket's owner sends and
 * inflates what it receives, so that the framed message stream above it is
 * unchanged. Outbound data is a sequence of complete zlib streams, each
 * finished when enough input has gathered, when 16 KiB of compressed output
 * wait, or 25 ms after the last send. The daemon flavour starts plain and
 * switches at the marker byte 0xCC, sent at a frame boundary in place of a
 * frame header. Part of the library in every flavour; the routing daemon
 * registers it. Included by vexa_internal.h.
 *
 *  - The filter operations take the socket lock (recursive); the flush
 *    timer runs on the work queue and the wake-up on the socket's queue,
 *    both holding socket references. */
#ifndef VEXA_ZCOMPR_H
#define VEXA_ZCOMPR_H

#include "../vexa.h"
#include "tcpsocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when registered; 0 for a level of 11 or more (level 0 keeps the
 * current one, 10 by default) or a zlib whose version does not start "1". */
VEXA_API int32_t zcompr_register(int32_t level);
/* The flush threshold: 64 << level uncompressed bytes. */
VEXA_API uint32_t zcompr_flushThreshold(void);
/* Creates the socket's filter state; 0, 5 (memory) or 4 (notifier). */
VEXA_API TcpSocketResult zcompr_attach(vexaTcpSocket* socket);
/* The filter's slots [2] to [5]. */
VEXA_API TcpSocketResult zcompr_close(vexaTcpSocket* socket);
VEXA_API TcpSocketResult zcompr_send(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                                     int32_t* count);
VEXA_API TcpSocketResult zcompr_sendv(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count);
VEXA_API TcpSocketResult zcompr_recv(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                     int32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_ZCOMPR_H */
