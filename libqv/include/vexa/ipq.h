/* vexa/ipq.h: the framed message stream. A vexaIpq turns a connected
 * vexaTcpSocket into a stream of whole encoded messages in both directions:
 * every frame (IpqFrame) is an encoded message, beginning with its u32
 * big-endian size and the magic 0x9955EEAA; {8, magic} is a keep-alive and
 * eight zero bytes are a close notice. The two ends agree on their limits
 * through 64-byte negotiation blocks (LinkBlock) before the stream starts.
 * Included by vexa_internal.h.
 *
 *  - The link owns its socket from _vexaIpq_Create on, also when creation
 *    fails: the caller never destroys the socket itself.
 *  - Complete messages reach the owner in batches through the message
 *    callback, run on the link's queue without any lock held; the callback
 *    takes over the messages of the array, which is emptied afterwards.
 *  - Senders may call from any thread; the write side keeps the order of
 *    the messages it is given (priority messages go first).
 *  - Protocol errors, a read failure and a close notice run the failure
 *    callback once and stop reading; the link stays open until its owner
 *    closes it. A frame larger than the negotiated maximum is a protocol
 *    error, refused before anything is allocated for it.
 *  - Pause and close return once no callback of the link runs any more
 *    (unless called from inside one), so the owner may free the closures.
 *  - Lock order: the link's lock before its socket's lock. */
#ifndef VEXA_IPQ_H
#define VEXA_IPQ_H

#include "../vexa.h"
#include "buffer.h"
#include "dpa.h"
#include "tcpsocket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaIpq vexaIpq;

/* The frame magic, and the largest frame either limit may allow. */
#define VEXA_IPQ_MAGIC 0x9955EEAAu
#define VEXA_IPQ_MAX_FRAME 67108864u

/* A negotiation block as it travels (64 bytes, big-endian): u32 type (0
 * refuse, 1 final, 2 proposal, 3 counter-proposal), u32 version (2), u32
 * 0, u16 backlog threshold, u16 that must be 1, u32 0, u32 first and u32
 * second maximum frame size, 36 zero bytes. */
typedef struct LinkBlock {
  unsigned char bytes[64];
} LinkBlock;

enum {
  VEXA_LINK_BLOCK_REFUSE = 0,
  VEXA_LINK_BLOCK_FINAL = 1,
  VEXA_LINK_BLOCK_PROPOSAL = 2,
  VEXA_LINK_BLOCK_COUNTER = 3
};

/* Backlog callback reasons: 1 entries grew too old and were dropped, 3 the
 * backlog passed its size limit. */
enum { VEXA_IPQ_BACKLOG_AGED = 1, VEXA_IPQ_BACKLOG_SIZE = 3 };

typedef void (*vexaIpqMessageCallback)(vexaIpq* link, vexaDpa* messages, void* closure);
typedef void (*vexaIpqFailureCallback)(vexaIpq* link, void* closure);
typedef void (*vexaIpqReleaseCallback)(vexaIpq* link, void* closure);
typedef void (*vexaIpqBacklogCallback)(vexaIpq* link, int32_t reason, int32_t messagesBefore,
                                       int32_t messagesDropped, uint64_t bytesDropped,
                                       void* closure);

/* Negotiation blocks. */
VEXA_API uint32_t _vexaLinkBlock_GetU32(const LinkBlock* block, uint32_t offset);
VEXA_API uint16_t _vexaLinkBlock_GetU16(const LinkBlock* block, uint32_t offset);
VEXA_API void _vexaLinkBlock_SetU32(LinkBlock* block, uint32_t offset, uint32_t value);
VEXA_API void _vexaLinkBlock_SetU16(LinkBlock* block, uint32_t offset, uint16_t value);
/* The first block: zeros, type 2, version 2, both maxima 64 MiB (the
 * caller sets the u16 at offset 14 to 1). */
VEXA_API vexaStatus _vexaIpq_InitNegotiation(LinkBlock* block);
/* Rewrites a received block into the answer; always 0. */
VEXA_API vexaStatus _vexaIpq_AnswerNegotiation(LinkBlock* block);

/* Life cycle. Create: 0; 2 when the final block is not acceptable; 19 when
 * memory fails. Without a block both maxima are 64 MiB. */
VEXA_API vexaStatus _vexaIpq_Create(vexaIpq** link, const LinkBlock* block, vexaQueue queue,
                                    vexaTcpSocket* socket);
VEXA_API vexaStatus _vexaIpq_SetMessageCallback(vexaIpq* link, vexaIpqMessageCallback callback,
                                                void* closure);
VEXA_API vexaStatus _vexaIpq_SetCloseCallback(vexaIpq* link, vexaIpqFailureCallback callback,
                                              void* closure);
VEXA_API vexaStatus _vexaIpq_SetClosure(vexaIpq* link, void* closure);
VEXA_API vexaStatus _vexaIpq_GetParameters(vexaIpq* link, vexaQueue* queue,
                                           vexaIpqMessageCallback* callback, void** closure);
/* One message read synchronously: 0 with or without a message, 19, 65, or
 * a socket status. */
VEXA_API vexaStatus _vexaIpq_ReadMessage(vexaIpq* link, vexaMsg* message);
VEXA_API vexaStatus _vexaIpq_Pause(vexaIpq* link);
VEXA_API vexaStatus _vexaIpq_Resume(vexaIpq* link);
/* The previous mode. */
VEXA_API int32_t _vexaIpq_SetSynchronous(vexaIpq* link, int32_t on);
/* 3 for no link or a link already closed. A graceful close flushes, sends
 * the close notice and reads what the peer still sends for a short time. */
VEXA_API vexaStatus _vexaIpq_Close(vexaIpq* link, int32_t graceful);
VEXA_API vexaStatus _vexaIpq_CloseEx(vexaIpq* link, int32_t graceful,
                                     vexaIpqReleaseCallback release);
VEXA_API int32_t _vexaIpq_IsOpen(vexaIpq* link);
/* A reference of the caller's, so that a close elsewhere never frees the
 * link under it. */
VEXA_API void _vexaIpq_Retain(vexaIpq* link);
VEXA_API void _vexaIpq_Release(vexaIpq* link);
/* The backlog in bytes above which senders wait when blocking on the
 * backlog is on (16 MiB by default). */
VEXA_API vexaStatus _vexaIpq_SetSenderLimit(vexaIpq* link, uint32_t bytes);
VEXA_API uint32_t _vexaIpq_GetSenderLimit(vexaIpq* link);
VEXA_API int32_t _vexaIpq_TestAndClearReceived(vexaIpq* link);
VEXA_API vexaTcpSocket* _vexaIpq_GetSocket(vexaIpq* link);

/* Counters; 0 for no link or a closed one. */
VEXA_API uint64_t _vexaIpq_GetMessagesIn(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetBytesIn(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetMessagesOut(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetBytesOut(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetPeakBacklog(vexaIpq* link);
/* Write calls (vectored sends) made so far. */
VEXA_API uint64_t _vexaIpq_GetWriteCalls(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetSocketStatistic(vexaIpq* link, int32_t index);
VEXA_API void _vexaIpq_ResetStatistics(vexaIpq* link);
/* Chunk counts of the four stream buffer pools (read, continuation,
 * coalescing, frame: capacity then available); the bytes they hold. */
VEXA_API uint64_t _vexaIpq_GetPoolStatistics(uint32_t* readCapacity, uint32_t* readAvailable,
                                             uint32_t* continuationCapacity,
                                             uint32_t* continuationAvailable,
                                             uint32_t* coalescingCapacity,
                                             uint32_t* coalescingAvailable, uint32_t* frameCapacity,
                                             uint32_t* frameAvailable);
/* Bytes of the input buffers that the links of this process have grown
 * past one read's room for frames still arriving, and the ceiling the
 * daemon flavours hold them to (0: none, the client flavour); a link whose
 * frame would pass it is refused as one of an invalid size. */
VEXA_API uint64_t _vexaIpq_GetPartialFrameBytes(void);
VEXA_API uint64_t _vexaIpq_GetPartialFrameCeiling(void);
/* "1.500 K", "1 M", "3 G"; 3 when the text does not fit. */
VEXA_API vexaStatus _vexaIpq_FormatByteCount(uint64_t count, char* text, size_t size);

/* The write side. */
VEXA_API vexaStatus _vexaIpq_SendMessage(vexaIpq* link, vexaMsg message, int32_t priority);
VEXA_API vexaStatus _vexaIpq_SendBatch(vexaIpq* link, vexaDpa* messages, int32_t priority);
/* Queues `length` bytes of the buffer from `offset` (whole frames holding
 * `messages` messages); the link takes its own buffer reference. 0; 42 for
 * no buffer; 21 when closed; 19; or 65 when the write failed. */
VEXA_API vexaStatus _vexaIpq_Enqueue(vexaIpq* link, vexaBuffer* buffer, uint32_t length,
                                     uint32_t offset, uint32_t messages, int32_t priority);
/* 1 switches batch mode on; 0 while it is off is 0; anything else is 27. */
VEXA_API vexaStatus _vexaIpq_SetBatchMode(vexaIpq* link, int32_t mode);
VEXA_API vexaStatus _vexaIpq_SetBlockingOnBacklog(vexaIpq* link, int32_t on);
VEXA_API vexaStatus _vexaIpq_SetBacklogCallback(vexaIpq* link, uint32_t dropMode,
                                                uint32_t maxAgeSeconds, uint32_t sizeLimit,
                                                vexaIpqBacklogCallback callback, void* closure);
/* 1 or 2, ORed into the socket's flag word when the piece being written is
 * completely written (at once when nothing is being written). */
VEXA_API vexaStatus _vexaIpq_SetPostWriteFlag(vexaIpq* link, int32_t value);
VEXA_API uint64_t _vexaIpq_GetBacklog(vexaIpq* link);
VEXA_API uint64_t _vexaIpq_GetPendingWrites(vexaIpq* link, uint32_t* entries, uint64_t* bytes);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_IPQ_H */
