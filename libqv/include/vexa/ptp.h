/* vexa/ptp.h: the direct channel: messages point to point over UDP between
 * a transport and its peers, reliably and in order, without a daemon.
 * Included by vexa_internal.h.
 *
 *  - One UDP socket per channel; a connection per peer (address, port),
 *    opened by the first send or by the peer's connect packet.
 *  - Addresses and ports are in network byte order.
 *  - The data callback runs on the channel's IO thread, once per received
 *    batch, with the messages of one peer in order; it owns the messages
 *    (each is released with _vexaMsg_Release or handed on). The data-loss
 *    callback runs on the IO thread (inbound loss), the timer thread or
 *    the sending thread (outbound loss). No channel lock is held during
 *    either; they must not wait for the channel's own threads.
 *  - After _vexaPtp_Destroy returns no callback runs any more and the
 *    channel pointer may not be used again. A send that races with the
 *    destroy is refused with 2; the library's own callers hold a reference
 *    on the channel across each send for that.
 */
#ifndef VEXA_PTP_H
#define VEXA_PTP_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaPtpChannel vexaPtpChannel;

typedef void (*vexaPtpDataCallback)(uint32_t address, uint16_t port, vexaMsg* messages,
                                    uint32_t count, void* userData);
/* inbound: 1 for data from the peer that could not be received, 0 for
 * data to the peer that it never acknowledged. */
typedef void (*vexaPtpDataLossCallback)(int inbound, uint32_t address, uint16_t port,
                                        uint32_t bytes, void* userData);

/* Opens a channel bound to the address and port (0: any free port); 67
 * without a socket, 100 when the bind fails, 19 on memory, 4 when the
 * library is not open. */
VEXA_API vexaStatus _vexaPtp_Create(vexaPtpChannel** channel, uint32_t address, uint16_t port,
                                    vexaPtpDataCallback onData, vexaPtpDataLossCallback onDataLoss,
                                    void* userData);
/* The bound local port. */
VEXA_API uint16_t _vexaPtp_GetPort(vexaPtpChannel* channel);
/* The value handed to both callbacks (the owner transport's id). */
VEXA_API void _vexaPtp_SetUserData(vexaPtpChannel* channel, void* userData);
/* Queues the messages for the peer and sends what its windows allow; the
 * caller keeps the messages. Mode 1 holds small packets for the 0.2 s send
 * timer, mode 0 sends at once. 2 when the channel is not open, 3 for a
 * missing array, 42 for a missing or invalid message (nothing is sent),
 * 19 when no peer can be made, 101 when the peer was closed or dropped
 * the data while the sender waited for room (the client flavour waits
 * while about 4,000,000 bytes are queued for the peer). */
VEXA_API vexaStatus _vexaPtp_Send(vexaPtpChannel* channel, uint32_t address, uint16_t port,
                                  vexaMsg* messages, uint32_t count, int mode);
/* Closes every connection and frees the channel: 1 when there is no usable
 * channel, else 0. A graceful destroy first lets each peer take what is
 * queued for it (until it is acknowledged, or the peer stays silent for
 * about 11 seconds). */
VEXA_API int _vexaPtp_Destroy(vexaPtpChannel* channel, int graceful);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_PTP_H */
