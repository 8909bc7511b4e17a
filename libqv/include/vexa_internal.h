/*
 * vexa_internal.h: the exported internal API of the vexa client library,
 * shared by the daemon programs, the certified-messaging and queue libraries,
 * the bridges and the tools.
 *
 *  - `_vexa*` operations check their arguments (3 for a missing one) and
 *    return a vexaStatus unless their comment gives another result.
 *  - `__vexa*` operations are the raw operating-system layer: they work on
 *    storage the caller provides and do not check their arguments.
 *  - IPv4 addresses (u32) and ports (u16) always travel in network byte order.
 *  - Texts the library allocates for the caller (`_vexa_astrcat`,
 *    `_vexa_AbsolutePath`) are freed with free().
 */
#ifndef VEXA_INTERNAL_H
#define VEXA_INTERNAL_H

#include <stdarg.h>
#include <stdio.h>

#include "vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Threads, locks and conditions ------------------------------------- */

/* Bit 0 of an object's flags word: allocated by a checked create. Bit 1: the
 * object lives in a separate allocation whose pointer is the second word. */
#define VEXA_OBJECT_ALLOCATED 1u
#define VEXA_OBJECT_INDIRECT 2u

/* A recursive lock. 48 bytes in place. */
typedef struct vexaMutex {
  uintptr_t flags;
  union {
    unsigned char bytes[40];
    uint64_t align;
  } os;
} vexaMutex;

/* A condition over an auto-reset event: a signal given while nobody waits is
 * kept for the next wait. Callers re-check their predicate after each wait.
 * 24 bytes in place. */
typedef struct vexaCondition {
  uintptr_t flags;
  uint32_t event[2]; /* event state and sleeper count */
  int32_t waiters;
  int32_t broadcast;
} vexaCondition;

/* A thread: handle and OS thread id. 24 bytes in place. */
typedef struct vexaThread {
  uintptr_t flags;
  uint64_t handle;
  uint32_t id;
} vexaThread;

/* A thread-local slot. 8 bytes in place. */
typedef struct vexaThreadLocal {
  int32_t flags;
  int32_t index;
} vexaThreadLocal;

#define VEXA_MUTEX_INPLACE_SIZE 48
#define VEXA_CONDITION_INPLACE_SIZE 24
#define VEXA_THREAD_INPLACE_SIZE 24
#define VEXA_THREADLOCAL_INPLACE_SIZE 8

/* Run-once counter: initialise to VEXA_ONCE_INIT. */
typedef int32_t vexaOnce;
#define VEXA_ONCE_INIT 1
#define VEXA_ONCE_DONE ((int32_t)0xFFFF0000)

typedef void* (*vexaThreadFunction)(void* argument);
/* Runs function(argument) in the new thread; installed process-wide. */
typedef void* (*vexaThreadHook)(vexaThreadFunction function, void* argument);
typedef void (*vexaOnceFunction)(void);
typedef void (*vexaThreadLocalDestructor)(void* value);

VEXA_API vexaStatus __vexaMutex_Create(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Destroy(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Lock(vexaMutex* mutex);
VEXA_API vexaStatus __vexaMutex_Unlock(vexaMutex* mutex);

VEXA_API vexaStatus __vexaCondition_Create(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Destroy(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Signal(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Broadcast(vexaCondition* condition);
VEXA_API vexaStatus __vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex);
VEXA_API vexaStatus __vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                              double seconds);

VEXA_API vexaStatus __vexaThread_Create(vexaThread* thread, vexaThreadFunction function,
                                        void* argument);
VEXA_API vexaStatus __vexaThread_Destroy(vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Detach(vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Join(vexaThread* thread);
VEXA_API int __vexaThread_IsCurrentThread(vexaThread* thread);
VEXA_API uint32_t __vexaThread_GetId(const vexaThread* thread);
VEXA_API vexaStatus __vexaThread_Once(vexaOnce* counter, vexaOnceFunction init);

VEXA_API vexaStatus __vexaThreadLocal_Create(vexaThreadLocal* local);
VEXA_API vexaStatus __vexaThreadLocal_CreateEx(vexaThreadLocal* local,
                                               vexaThreadLocalDestructor destructor);
VEXA_API vexaStatus __vexaThreadLocal_Destroy(vexaThreadLocal* local);
VEXA_API vexaStatus __vexaThreadLocal_Get(vexaThreadLocal* local, void** value);
VEXA_API vexaStatus __vexaThreadLocal_Set(vexaThreadLocal* local, void* value);

VEXA_API vexaStatus _vexaThread_CreateKey(int32_t* index);
VEXA_API vexaStatus _vexaThread_DestroyKey(int32_t index);
VEXA_API vexaStatus _vexaThread_Get(int32_t index, void** value);
VEXA_API vexaStatus _vexaThread_Set(int32_t index, void* value);
VEXA_API uint32_t _vexaThread_Current(void);

VEXA_API vexaStatus _vexaMutex_Create(vexaMutex** mutex);
VEXA_API vexaStatus _vexaMutex_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaMutex_Destroy(vexaMutex* mutex);
VEXA_API vexaStatus _vexaMutex_Lock(vexaMutex* mutex);
VEXA_API vexaStatus _vexaMutex_Unlock(vexaMutex* mutex);

VEXA_API vexaStatus _vexaCondition_Create(vexaCondition** condition);
VEXA_API vexaStatus _vexaCondition_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaCondition_Destroy(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Signal(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Broadcast(vexaCondition* condition);
VEXA_API vexaStatus _vexaCondition_Wait(vexaCondition* condition, vexaMutex* mutex);
VEXA_API vexaStatus _vexaCondition_TimedWait(vexaCondition* condition, vexaMutex* mutex,
                                             double seconds);

VEXA_API vexaStatus _vexaThread_Create(vexaThread** thread, vexaThreadFunction function,
                                       void* argument);
VEXA_API vexaStatus _vexaThread_CreateInBuffer(void* buffer, size_t length,
                                               vexaThreadFunction function, void* argument);
VEXA_API vexaStatus _vexaThread_Destroy(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Join(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Detach(vexaThread* thread);
VEXA_API int _vexaThread_IsCurrentThread(vexaThread* thread);
VEXA_API vexaStatus _vexaThread_Once(vexaOnce* counter, vexaOnceFunction init);
VEXA_API void _vexaThread_SetGlobalHook(vexaThreadHook hook);

VEXA_API vexaStatus _vexaThreadLocal_Create(vexaThreadLocal** local);
VEXA_API vexaStatus _vexaThreadLocal_CreateEx(vexaThreadLocal** local,
                                              vexaThreadLocalDestructor destructor);
VEXA_API vexaStatus _vexaThreadLocal_CreateInBuffer(void* buffer, size_t length);
VEXA_API vexaStatus _vexaThreadLocal_Clear(vexaThreadLocal* local);
VEXA_API vexaStatus _vexaThreadLocal_Destroy(vexaThreadLocal* local);
VEXA_API vexaStatus _vexaThreadLocal_Get(vexaThreadLocal* local, void** value);
VEXA_API vexaStatus _vexaThreadLocal_Set(vexaThreadLocal* local, void* value);

/* The next pseudo-random number, 0 to 32767; 0 when the source could not be
 * set up. */
VEXA_API int _vexa_Rand(void);
VEXA_API void _vexa_SeedRandom(void);

/* ---- Time, processes, files and strings -------------------------------- */

typedef struct vexaTimeSpec {
  uint32_t seconds;     /* since 1970-01-01 00:00:00 UTC */
  uint32_t nanoseconds;
} vexaTimeSpec;

typedef struct vexaLocalTime {
  int32_t year; /* full year, e.g. 2024 */
  uint8_t month; /* 1 to 12 */
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
} vexaLocalTime;

/* Open flags of _vexaFile_Open. */
#define VEXA_FILE_CREATE 0x02
#define VEXA_FILE_WRITE_THROUGH 0x04
#define VEXA_FILE_SHARE_READ 0x08
#define VEXA_FILE_SHARE_NONE 0x10

typedef struct vexaFile vexaFile;
typedef void (*vexaSignalHandler)(int signal);

VEXA_API void _vexa_GetCurrentTime(vexaTimeSpec* now);
VEXA_API void _vexa_GetCurrentTimeAsDouble(double* now);
VEXA_API void _vexa_GetCurrentLocalTime(vexaLocalTime* local);
VEXA_API void _vexa_SplitLocalTime(int64_t seconds, vexaLocalTime* local);
VEXA_API int _vexa_GetCurrentLocalTimeStr(char* buffer, size_t size);
VEXA_API void _vexa_GetCurrentDateTimeStr(char* date, size_t dateSize, char* time,
                                          size_t timeSize);
VEXA_API void _vexa_Sleep(double seconds);
VEXA_API int _vexa_GetOSKind(void);
VEXA_API const char* _vexa_GetUserName(void);
VEXA_API int _vexa_GetHostName(char* buffer, size_t size);
/* Starts "program -listen spec -no-permanent" detached; 1 when started. */
VEXA_API int _vexa_StartDaemonProcess(const char* program, const char* daemonSpec);
VEXA_API int _vexa_NoOperation(void);
VEXA_API vexaSignalHandler _vexa_SetSignalHandler(int signal, vexaSignalHandler handler,
                                                  vexaSignalHandler* previous);
VEXA_API int _vexa_Signal(int signal, vexaSignalHandler* handler);
VEXA_API int _vexa_HandlerEquals(vexaSignalHandler handler, vexaSignalHandler* variable);
VEXA_API void _vexa_ExitFailure(void);

VEXA_API vexaStatus _vexaFile_Open(vexaFile** file, const char* path, uint32_t flags);
VEXA_API vexaStatus _vexaFile_Close(vexaFile* file);
VEXA_API vexaStatus _vexaFile_ReadAt(vexaFile* file, uint64_t offset, void* buffer, size_t n);
VEXA_API vexaStatus _vexaFile_WriteAt(vexaFile* file, uint64_t offset, const void* bytes,
                                      size_t n);
VEXA_API vexaStatus _vexaFile_Truncate(vexaFile* file, uint64_t length);
VEXA_API vexaStatus _vexaFile_Sync(vexaFile* file);
VEXA_API int64_t _vexa_FileSize(const char* path);
VEXA_API char* _vexa_AbsolutePath(const char* path);

VEXA_API char* _vexa_astrcat(const char* a, const char* b);
VEXA_API char* _vexa_astrcat3(const char* a, const char* b, const char* c);
VEXA_API int _vexa_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VEXA_API int _vexa_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
VEXA_API void _vexa_strncpy(char* destination, const char* source, size_t size);
VEXA_API void _vexa_strcat(char* destination, const char* source, size_t size);

/* ---- Socket helpers and address parsing -------------------------------- */

typedef int vexaSocketHandle;
#define VEXA_INVALID_SOCKET (-1)

/* Socket error numbers keep the classic Windows Sockets numbering. */
#define VEXA_WSAEINTR 10004
#define VEXA_WSAEBADF 10009
#define VEXA_WSAEACCES 10013
#define VEXA_WSAEFAULT 10014
#define VEXA_WSAEINVAL 10022
#define VEXA_WSAEMFILE 10024
#define VEXA_WSAEWOULDBLOCK 10035
#define VEXA_WSAEINPROGRESS 10036
#define VEXA_WSAEALREADY 10037
#define VEXA_WSAENOTSOCK 10038
#define VEXA_WSAEDESTADDRREQ 10039
#define VEXA_WSAEMSGSIZE 10040
#define VEXA_WSAEPROTOTYPE 10041
#define VEXA_WSAENOPROTOOPT 10042
#define VEXA_WSAEPROTONOSUPPORT 10043
#define VEXA_WSAESOCKTNOSUPPORT 10044
#define VEXA_WSAEOPNOTSUPP 10045
#define VEXA_WSAEPFNOSUPPORT 10046
#define VEXA_WSAEAFNOSUPPORT 10047
#define VEXA_WSAEADDRINUSE 10048
#define VEXA_WSAEADDRNOTAVAIL 10049
#define VEXA_WSAENETDOWN 10050
#define VEXA_WSAENETUNREACH 10051
#define VEXA_WSAENETRESET 10052
#define VEXA_WSAECONNABORTED 10053
#define VEXA_WSAECONNRESET 10054
#define VEXA_WSAENOBUFS 10055
#define VEXA_WSAEISCONN 10056
#define VEXA_WSAENOTCONN 10057
#define VEXA_WSAESHUTDOWN 10058
#define VEXA_WSAETIMEDOUT 10060
#define VEXA_WSAECONNREFUSED 10061
#define VEXA_WSAEHOSTDOWN 10064
#define VEXA_WSAEHOSTUNREACH 10065
#define VEXA_WSANOTINITIALISED 10093

struct sockaddr_in;

/* The socket error of the calling thread's last socket call, in the
 * numbering above. */
VEXA_API int _vexa_SocketLastError(void);
/* Translates an errno value into that numbering. */
VEXA_API int _vexa_SocketErrorFromErrno(int error);

VEXA_API int _vexa_SocketStartup(void);
VEXA_API const char* _vexa_SocketErrorText(int code);
VEXA_API int _vexa_IsSocket(vexaSocketHandle handle);
VEXA_API int _vexaSocket_SetBlockingMode(vexaSocketHandle handle, int blocking);
VEXA_API int _vexaSocket_SetKeepAlive(vexaSocketHandle handle, int on);
VEXA_API vexaStatus _vexaSocket_SetMaxBufferSize(int size);
VEXA_API int _vexaSocket_MaximizeBuffer(vexaSocketHandle handle, int direction);
VEXA_API int _vexaSocket_GetDefaultBufferSize(vexaSocketHandle handle, int direction);
VEXA_API int _vexaSocket_GetMaxBufferSize(vexaSocketHandle handle, int direction);
VEXA_API int _vexaSocket_Bind(vexaSocketHandle handle, uint32_t address, uint16_t port,
                              uint16_t* boundPort);
VEXA_API int _vexa_AcceptConnection(vexaSocketHandle listener, vexaSocketHandle* accepted,
                                    uint32_t* peerAddress);
VEXA_API int _vexa_Connect(vexaSocketHandle handle, uint32_t address, uint16_t port);
/* Receives one datagram; the socket must have IP_PKTINFO switched on for the
 * destination address to be known (else it is set to 0). */
VEXA_API int _vexaSocket_RecvWithDestAddr(vexaSocketHandle handle, void* buffer, size_t size,
                                          struct sockaddr_in* sender, uint32_t* destination);
VEXA_API int _vexa_HostNameToIPAddr(const char* name, uint32_t* address);
VEXA_API int _vexa_IPAddrToHostName(uint32_t address, char* buffer, size_t size);
VEXA_API int _vexa_ServiceNameToPort(const char* service, const char* protocol, uint16_t* port);
VEXA_API int _vexa_DottedStringToIPAddr(const char* text, uint32_t* address);
VEXA_API int _vexa_DecimalStringToPort(const char* text, uint16_t* port);
VEXA_API int _vexa_ParseHostPort(const char* text, uint32_t* address, uint16_t* port,
                                 const char* protocol);
VEXA_API uint32_t _vexa_HexStringToIPAddr(const char* text);
VEXA_API int _vexa_HexStringToIPPort(const char* text, uint16_t* port);
VEXA_API char* _vexa_IPAddrToHexString(uint32_t address, char* buffer, size_t size);
VEXA_API char* _vexa_IPPortToHexString(uint16_t port, char* buffer, size_t size);

/* ---- Error log ---------------------------------------------------------- */

/* Log flag bits. */
#define VEXA_LOG_SOCKET_DEBUG 0x1u
#define VEXA_LOG_UTC 0x2u

/* Opens the log: a file (appended, size-rotated) or standard error; 0, or 1
 * when the file cannot be opened. */
VEXA_API int _vexaDerror_Create(const char* path, int32_t sizeLimit, int32_t fileCount,
                                const char* banner);
VEXA_API void _vexaDerror_Destroy(void);
VEXA_API FILE* _vexaDerror_GetFile(void);
VEXA_API void _vexaDerror_PrintTimestamp(FILE* stream, char* buffer, size_t size);
/* Appends text to the in-memory ring of recent log output. */
VEXA_API void _vexaDerror_RecordText(const char* text);
/* Rotates the log file when it has reached its size limit. */
VEXA_API void _vexaDerror_Rotate(void);
VEXA_API void _vexa_SetDerrorProcess(const char* name);
VEXA_API void _vexa_derror(const char* format, ...) __attribute__((format(printf, 1, 2)));
VEXA_API void _vexa_vderror(const char* tag, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
VEXA_API void _vexa_derror_fatal(const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_INTERNAL_H */
