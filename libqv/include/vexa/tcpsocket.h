/* vexa/tcpsocket.h: the TCP socket layer. A vexaTcpSocket wraps one OS
 * stream socket with a lock, a small state machine, a non-blocking connect
 * with completion, an optional read buffer of its own, byte counters and an
 * optional filter plug-in (TLS, compression) that can take over the
 * handshake, sending and receiving. Readiness reaches the owner through a
 * read handler and a write handler run from IO events on the socket's
 * queue; filters see readiness first through pre-emption handlers and can
 * shunt one direction's readiness to the other direction's handler.
 * Included by vexa_internal.h.
 *
 *  - Socket and filter operations return TcpSocketResult codes; 2 (pending)
 *    is the normal would-block answer and is never logged. Handler
 *    operations return a vexaStatus.
 *  - Any thread may call any operation. The socket lock is recursive; it is
 *    held for state checks and bookkeeping and released around OS sends and
 *    receives, handler calls and connect waits. Pre-emption handlers run
 *    with it held; read and write handlers run without it.
 *  - A holder that may outlive the owner's destroy keeps a reference: a
 *    removed IO event until its destruction completes, a running write
 *    handler, the statistics timer and the compression flush timer. The
 *    record goes with the last reference.
 *  - Addresses and ports are in network byte order. */
#ifndef VEXA_TCPSOCKET_H
#define VEXA_TCPSOCKET_H

#include <stddef.h>

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaTcpSocket vexaTcpSocket;

/* Result codes of socket and filter operations. */
typedef int32_t TcpSocketResult;
enum {
  VEXA_TCP_OK = 0,
  VEXA_TCP_WRONG_STATE = 1,
  VEXA_TCP_PENDING = 2,
  VEXA_TCP_CLOSED = 3,
  VEXA_TCP_FAILED = 4,
  VEXA_TCP_NO_MEMORY = 5,
  VEXA_TCP_TOO_MANY = 6,
  VEXA_TCP_NOT_SOCKET = 7,
  VEXA_TCP_REFUSED = 8
};

/* Kinds and states. */
enum { VEXA_TCP_CLIENT = 1, VEXA_TCP_SERVER = 2, VEXA_TCP_ACCEPTED = 3 };
enum {
  VEXA_TCP_STATE_CLOSED = 0,
  VEXA_TCP_STATE_OPEN = 1,
  VEXA_TCP_STATE_LISTENING = 2,
  VEXA_TCP_STATE_CONNECTING = 3,
  VEXA_TCP_STATE_CONNECTED = 4,
  VEXA_TCP_STATE_FAILED = 5
};

/* Transfer modes: non-blocking; blocking; blocking with whole transfers
 * (receive and send loop until the whole request is done). */
enum { VEXA_TCP_NONBLOCKING = 0, VEXA_TCP_BLOCKING = 1, VEXA_TCP_BLOCKING_WHOLE = 2 };

/* Filter types: 0 plain; by convention 1 HTTPS administration TLS, 2
 * routing neighbour TLS, 3 client-session TLS, 4 compression. */
enum { VEXA_TCP_FILTER_PLAIN = 0, VEXA_TCP_FILTER_COMPRESSION = 4, VEXA_TCP_FILTER_TYPES = 5 };

/* Counters: 0 bytes received by callers, 1 bytes accepted from callers, 2
 * compressed bytes received, 3 compressed bytes sent, 4 receive rate, 5
 * send rate (bytes per second), 6 to 11 the values of 0 to 5 at the last
 * 10-second statistics tick. */
enum {
  VEXA_TCP_BYTES_IN = 0,
  VEXA_TCP_BYTES_OUT = 1,
  VEXA_TCP_COMPRESSED_IN = 2,
  VEXA_TCP_COMPRESSED_OUT = 3,
  VEXA_TCP_RATE_IN = 4,
  VEXA_TCP_RATE_OUT = 5,
  VEXA_TCP_COUNTERS = 12
};

/* Flag-word bits read by the daemon build of the compression filter: 1 the
 * sender compresses from now on, 2 the peer will not compress. */
#define VEXA_TCP_FLAG_COMPRESS_OUT 1u
#define VEXA_TCP_FLAG_PLAIN_IN 2u

/* A growable list of buffer entries in the OS's scatter/gather layout, so
 * that a vectored send hands the entries to the OS as they are. One entry
 * is always kept free. */
typedef struct vexaIoVectorEntry {
  void* pointer;
  size_t length;
} vexaIoVectorEntry;

typedef struct vexaIoVector {
  uint32_t capacity;
  uint32_t count;
  uint32_t bytes;
  vexaIoVectorEntry* entries;
} vexaIoVector;

/* A filter plug-in: six operations in slot order. An absent slot means the
 * plain behaviour: nothing for [0] to [2], the OS call for [3] to [5].
 * [0] and [1] return 0 done (connected), 2 pending (the filter calls
 * __vexaTcpSocket_ConnectionComplete when finished), anything else failed.
 * Counts are signed; a filter sets -1 on failure. */
typedef TcpSocketResult (*vexaTcpSocketStartFunction)(vexaTcpSocket* socket);
typedef TcpSocketResult (*vexaTcpSocketCloseFunction)(vexaTcpSocket* socket);
typedef TcpSocketResult (*vexaTcpSocketSendFunction)(vexaTcpSocket* socket, const void* bytes,
                                                     uint32_t length, int32_t* count);
typedef TcpSocketResult (*vexaTcpSocketSendvFunction)(vexaTcpSocket* socket, vexaIoVector* vector,
                                                      int32_t* count);
typedef TcpSocketResult (*vexaTcpSocketRecvFunction)(vexaTcpSocket* socket, void* buffer,
                                                     uint32_t size, int32_t* count);

typedef struct vexaTcpSocketGuilding {
  int32_t type;                         /* 1 to 4 */
  vexaTcpSocketStartFunction connected; /* [0] start the client side */
  vexaTcpSocketStartFunction accepted;  /* [1] start the server side */
  vexaTcpSocketCloseFunction close;     /* [2] free the filter's state */
  vexaTcpSocketSendFunction send;       /* [3] */
  vexaTcpSocketSendvFunction sendv;     /* [4] */
  vexaTcpSocketRecvFunction recv;       /* [5] */
} vexaTcpSocketGuilding;

/* Readiness handlers run without the socket lock; completions tell the
 * owner that no call of a cleared handler runs any more; pre-emption
 * handlers run with the lock held. */
typedef void (*vexaTcpSocketHandler)(vexaTcpSocket* socket, void* closure);
typedef void (*vexaTcpSocketCompletion)(vexaTcpSocket* socket, void* closure);
typedef void (*vexaTcpSocketPreempt)(vexaTcpSocket* socket);

/* Creation and life cycle. */
VEXA_API TcpSocketResult _vexaTcpSocket_CreateClient(vexaTcpSocket** socket, int32_t filterType,
                                                     vexaQueue queue, int32_t local);
VEXA_API TcpSocketResult _vexaTcpSocket_CreateServer(vexaTcpSocket** socket, int32_t filterType,
                                                     vexaQueue queue, int32_t local);
VEXA_API TcpSocketResult _vexaTcpSocket_Bind(vexaTcpSocket* socket, uint32_t address, uint16_t port,
                                             int32_t anyPortFallback);
VEXA_API TcpSocketResult _vexaTcpSocket_Listen(vexaTcpSocket* socket);
VEXA_API TcpSocketResult _vexaTcpSocket_Connect(vexaTcpSocket* socket, uint32_t address,
                                                uint16_t port);
VEXA_API TcpSocketResult _vexaTcpSocket_Accept(vexaTcpSocket* listener, vexaTcpSocket** accepted,
                                               vexaQueue queue);
/* 0 connected, 50 still pending when the time ran out, 71 failed or
 * closed; a negative time waits without limit. */
VEXA_API vexaStatus _vexaTcpSocket_WaitForConnectionComplete(vexaTcpSocket* socket, double seconds);
VEXA_API void _vexaTcpSocket_Destroy(vexaTcpSocket* socket);
VEXA_API TcpSocketResult _vexaTcpSocket_SetBlockingMode(vexaTcpSocket* socket, int32_t mode);
VEXA_API int32_t _vexaTcpSocket_GetBlockingMode(vexaTcpSocket* socket);
VEXA_API TcpSocketResult _vexaTcpSocket_SetKeepAlive(vexaTcpSocket* socket, int32_t on);
/* Bounds every blocking receive and send of the socket to this many
 * seconds (0: no bound); a call that runs out answers 2. */
VEXA_API TcpSocketResult _vexaTcpSocket_SetTimeLimit(vexaTcpSocket* socket, double seconds);
/* ORs the bits into the flag word; returns the new word. */
VEXA_API uint32_t _vexaTcpSocket_SetFlags(vexaTcpSocket* socket, uint32_t bits);
VEXA_API uint32_t _vexaTcpSocket_GetFlags(vexaTcpSocket* socket);
VEXA_API int32_t _vexaTcpSocket_IsLocal(vexaTcpSocket* socket);
VEXA_API int32_t _vexaTcpSocket_GetState(vexaTcpSocket* socket);
/* The bound port, and the peer's address and port (network order). */
VEXA_API uint16_t _vexaTcpSocket_GetBoundPort(vexaTcpSocket* socket);
VEXA_API void _vexaTcpSocket_GetPeer(vexaTcpSocket* socket, uint32_t* address, uint16_t* port);
/* The OS error code of the last failed call. */
VEXA_API int32_t _vexaTcpSocket_GetLastError(vexaTcpSocket* socket);
/* A counter, 0 for no socket; the first read starts the statistics timer. */
VEXA_API uint64_t _vexaTcpSocket_GetStatistic(vexaTcpSocket* socket, int32_t index);
VEXA_API void _vexaTcpSocket_ResetStatistics(vexaTcpSocket* socket);
/* An OS socket error (in the Windows Sockets numbering) as a result code,
 * and a result code as a library status. */
VEXA_API TcpSocketResult _vexaTcpSocket_MapError(int32_t osError);
VEXA_API vexaStatus _vexaTcpSocket_ToStatus(TcpSocketResult code);

/* Data transfer. */
VEXA_API TcpSocketResult _vexaTcpSocket_Recv(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                             int32_t* count);
VEXA_API TcpSocketResult _vexaTcpSocket_Peek(vexaTcpSocket* socket, void* buffer, uint32_t size,
                                             int32_t* count);
VEXA_API TcpSocketResult _vexaTcpSocket_Send(vexaTcpSocket* socket, const void* bytes,
                                             uint32_t length, int32_t* count);
VEXA_API TcpSocketResult _vexaTcpSocket_Sendv(vexaTcpSocket* socket, vexaIoVector* vector,
                                              int32_t* count);
/* One plain receive, and one plain send of at most 131072 bytes, for
 * filters; errors are stored and mapped, a send error sets the count -1. */
VEXA_API TcpSocketResult _vexaTcpSocket_RecvChunk(vexaTcpSocket* socket, void* buffer,
                                                  uint32_t size, int32_t* count);
VEXA_API TcpSocketResult _vexaTcpSocket_SendChunk(vexaTcpSocket* socket, const void* bytes,
                                                  uint32_t length, int32_t* count);

/* Filter plug-in support. */
/* 1 when registered (replacing an earlier registration of the type); 0
 * for a type outside 1 to 4. */
VEXA_API int32_t __vexaTcpSocket_RegisterGuilding(const vexaTcpSocketGuilding* registration);
VEXA_API int32_t __vexaTcpSocket_GetGuildingType(vexaTcpSocket* socket);
VEXA_API void* __vexaTcpSocket_GetGuildingPrivate(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_SetGuildingPrivate(vexaTcpSocket* socket, void* data);
VEXA_API int32_t __vexaTcpSocket_GetSocket(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_Lock(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_Unlock(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_Retain(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_Release(vexaTcpSocket* socket);

/* Readiness handlers. Setting: 0, 65 (closed or only open; a write handler
 * on a listening socket), or the status of watching. Clearing: 0, 60 when
 * none is set. */
VEXA_API vexaStatus _vexaTcpSocket_SetReadHandler(vexaTcpSocket* socket,
                                                  vexaTcpSocketHandler handler, void* closure);
VEXA_API vexaStatus _vexaTcpSocket_SetWriteHandler(vexaTcpSocket* socket,
                                                   vexaTcpSocketHandler handler, void* closure);
VEXA_API vexaStatus _vexaTcpSocket_ClearReadHandler(vexaTcpSocket* socket,
                                                    vexaTcpSocketCompletion completion);
VEXA_API vexaStatus _vexaTcpSocket_ClearWriteHandler(vexaTcpSocket* socket,
                                                     vexaTcpSocketCompletion completion);
/* Sizes the socket's own read buffer and makes the size the read
 * threshold: the read handler runs only once that many bytes are held. */
VEXA_API vexaStatus _vexaTcpSocket_SetReadBufferSize(vexaTcpSocket* socket, uint32_t size);
VEXA_API vexaStatus _vexaTcpSocket_SetQueue(vexaTcpSocket* socket, vexaQueue queue);
VEXA_API vexaStatus __vexaTcpSocket_SetReadEventPreempt(vexaTcpSocket* socket,
                                                        vexaTcpSocketPreempt handler);
VEXA_API vexaStatus __vexaTcpSocket_SetWriteEventPreempt(vexaTcpSocket* socket,
                                                         vexaTcpSocketPreempt handler);
VEXA_API void __vexaTcpSocket_ClearReadEventPreempt(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_ClearWriteEventPreempt(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_ShuntReadToWrite(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_ShuntWriteToRead(vexaTcpSocket* socket);
VEXA_API void __vexaTcpSocket_RemoveShunt(vexaTcpSocket* socket);
/* Ends a pending connect or handshake (1 success, 0 failure). Success runs
 * the write handler; a failure runs the read handler and then the write
 * handler, each when set, and leaves the socket watched for nothing. Called
 * with the socket lock held once; returns with it held once. */
VEXA_API void __vexaTcpSocket_ConnectionComplete(vexaTcpSocket* socket, int32_t success);
/* Runs the socket's read readiness as an IO event would (pre-emption,
 * shunt, handler), for filters that hold input the OS no longer reports. */
VEXA_API void __vexaTcpSocket_RunReadReadiness(vexaTcpSocket* socket);
/* The same for write readiness; entered with the lock held once, returns
 * with it released. */
VEXA_API void __vexaTcpSocket_RunWriteHandler(vexaTcpSocket* socket);

/* Buffer vectors. */
VEXA_API vexaIoVector* _vexaIoVector_Create(uint32_t entries);
VEXA_API void _vexaIoVector_Destroy(vexaIoVector* vector);
/* 1, or 0 when the vector cannot grow. */
VEXA_API int32_t _vexaIoVector_Push(vexaIoVector* vector, const void* pointer, uint32_t length);
/* Drops n bytes from the front; the number of whole entries dropped. */
VEXA_API uint32_t _vexaIoVector_Consume(vexaIoVector* vector, uint32_t n);
VEXA_API void _vexaIoVector_RemoveEntries(vexaIoVector* vector, uint32_t n);

/* Socket-layer debug lines go to the error log only once switched on. */
VEXA_API void _vexa_EnableSocketDebugLog(void);
VEXA_API void _vexaTcpSocket_DebugLog(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TCPSOCKET_H */
