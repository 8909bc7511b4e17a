/* vexa/socket.h: Socket helpers and address parsing. Included by vexa_internal.h. */
#ifndef VEXA_SOCKET_H
#define VEXA_SOCKET_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int vexaSocketHandle;
/* POSIX socket and accept return -1 on failure, while 0 is a valid descriptor, so compare with
   this value and never test a handle for zero. */
#define VEXA_INVALID_SOCKET (-1)

/* Socket error numbers keep the classic Windows Sockets numbering. */
#define VEXA_WSAEINTR 10004
/* Most of these numbers are 10000 plus the BSD errno, which Linux shares only for low values:
   EBADF is 9 and gives 10009, but EWOULDBLOCK is 11 on Linux and 10035 here. Adding 10000 to an
   errno is therefore no substitute for _vexa_SocketErrorFromErrno. */
#define VEXA_WSAEBADF 10009
#define VEXA_WSAEACCES 10013
#define VEXA_WSAEFAULT 10014
#define VEXA_WSAEINVAL 10022
#define VEXA_WSAEMFILE 10024
#define VEXA_WSAEWOULDBLOCK 10035
/* POSIX reports a non-blocking connect still under way as EINPROGRESS, where Winsock uses
   WSAEWOULDBLOCK. */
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
/* The numbering has gaps (10058 to 10060, 10061 to 10064), so a table indexed by code must allow
   for them. */
#define VEXA_WSAETIMEDOUT 10060
#define VEXA_WSAECONNREFUSED 10061
#define VEXA_WSAEHOSTDOWN 10064
#define VEXA_WSAEHOSTUNREACH 10065
#define VEXA_WSANOTINITIALISED 10093

/* Declared only for the pointer parameter below; a caller that defines one needs netinet/in.h. */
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
/* Takes no handle, so it cannot address one particular socket as the calls around it do. */
VEXA_API vexaStatus _vexaSocket_SetMaxBufferSize(int size);
VEXA_API int _vexaSocket_MaximizeBuffer(vexaSocketHandle handle, int direction);
VEXA_API int _vexaSocket_GetDefaultBufferSize(vexaSocketHandle handle, int direction);
VEXA_API int _vexaSocket_GetMaxBufferSize(vexaSocketHandle handle, int direction);
/* Binding to port 0 makes the system pick a free port, which is known only after the bind;
   boundPort carries it out. */
VEXA_API int _vexaSocket_Bind(vexaSocketHandle handle, uint32_t address, uint16_t port,
                              uint16_t* boundPort);
VEXA_API int _vexa_AcceptConnection(vexaSocketHandle listener, vexaSocketHandle* accepted,
                                    uint32_t* peerAddress);
VEXA_API int _vexa_Connect(vexaSocketHandle handle, uint32_t address, uint16_t port);
/* Receives one datagram; the socket must have IP_PKTINFO switched on for the
 * destination address to be known (else it is set to 0). */
VEXA_API int _vexaSocket_RecvWithDestAddr(vexaSocketHandle handle, void* buffer, size_t size,
                                          struct sockaddr_in* sender, uint32_t* destination);
/* The result has 32 bits, so only an IPv4 address can be returned. */
VEXA_API int _vexa_HostNameToIPAddr(const char* name, uint32_t* address);
VEXA_API int _vexa_IPAddrToHostName(uint32_t address, char* buffer, size_t size);
/* One service name may have different ports for tcp and udp, hence the protocol argument. */
VEXA_API int _vexa_ServiceNameToPort(const char* service, const char* protocol, uint16_t* port);
VEXA_API int _vexa_DottedStringToIPAddr(const char* text, uint32_t* address);
VEXA_API int _vexa_DecimalStringToPort(const char* text, uint16_t* port);
VEXA_API int _vexa_ParseHostPort(const char* text, uint32_t* address, uint16_t* port,
                                 const char* protocol);
/* The address is itself the result, with no separate failure indication, unlike the port form
   below. */
VEXA_API uint32_t _vexa_HexStringToIPAddr(const char* text);
VEXA_API int _vexa_HexStringToIPPort(const char* text, uint16_t* port);
/* A 32-bit address needs up to 8 hex digits, 9 bytes with the NUL; a port needs 4, so 5 bytes. */
VEXA_API char* _vexa_IPAddrToHexString(uint32_t address, char* buffer, size_t size);
VEXA_API char* _vexa_IPPortToHexString(uint16_t port, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SOCKET_H */
