// Socket error numbers. The library speaks the classic Windows Sockets
// numbering in its texts and its logic; errno values are turned into it
// here and nowhere else.
#include <cerrno>

#include "vexa_internal.h"

namespace {

// Translates errno values to Windows Sockets codes and those codes to English texts, using two
// constant tables searched from top to bottom. The usual path runs from a failed socket call
// through the last-error function to a code, which the caller can compare or pass on to the text
// lookup. The two tables are independent, so a code that the first can produce need not have a
// text in the second. Nothing here changes at run time, so the lookups need no lock.
struct ErrorText {
  int code;
  const char* text;
};

// Some codes that the errno table yields have no row here, VEXA_WSAEACCES and VEXA_WSAECONNRESET
// among them, and come out as the unknown text.
constexpr ErrorText kTexts[] = {
    {VEXA_WSAEINTR, "The blocking call was cancelled"},
    {VEXA_WSAEFAULT, "Argument is too small"},
    {VEXA_WSAEINVAL, "Invalid parameter"},
    {VEXA_WSAEMFILE, "No more file descriptors are available"},
    {VEXA_WSAEWOULDBLOCK,
     "The socket is marked as non-blocking and the connection can not be completed now."},
    {VEXA_WSAEINPROGRESS, "A blocking Windows Sockets call is in progress"},
    {VEXA_WSAENOTSOCK, "The descriptor is not a socket"},
    {VEXA_WSAEDESTADDRREQ, "A destination address is required"},
    {VEXA_WSAEOPNOTSUPP, "The operation is not supported on this socket."},
    {VEXA_WSAEAFNOSUPPORT, "The specified address family is not supported by this protocol"},
    {VEXA_WSAEADDRINUSE, "Specified address is in use"},
    {VEXA_WSAEADDRNOTAVAIL, "The specified address is not available from the local machine"},
    {VEXA_WSAENETDOWN, "Network subsystem is down"},
    {VEXA_WSAENETUNREACH, "The network can't be reached from this host at this time"},
    {VEXA_WSAENOBUFS, "Not enough buffers available, too many connections"},
    {VEXA_WSAEISCONN, "The socket is already connected"},
    {VEXA_WSAENOTCONN, "The socket is not connected"},
    {VEXA_WSAETIMEDOUT, "Attempt to connect timed out without establishing a connection"},
    {VEXA_WSAECONNREFUSED, "The attempt to connect was forcefully rejected"},
    {VEXA_WSAEHOSTUNREACH, "The host can't be reached from this host at this time"},
    {VEXA_WSANOTINITIALISED, "WINSOCK has not been initialized"},
};

// One errno value and the code it becomes. Several values may share a code, as EPIPE and
// ECONNRESET do, so the mapping can't be turned round. On Linux EWOULDBLOCK is the same number as
// EAGAIN, and one row serves both.
struct ErrnoMapping {
  int error;
  int code;
};

// A non-blocking connect that is under way counts as "would block", as the
// socket layer's logic expects.
constexpr ErrnoMapping kErrnoMap[] = {
    {EINTR, VEXA_WSAEINTR},
    {EBADF, VEXA_WSAENOTSOCK},
    {EACCES, VEXA_WSAEACCES},
    {EPERM, VEXA_WSAEACCES},
    {EFAULT, VEXA_WSAEFAULT},
    {EINVAL, VEXA_WSAEINVAL},
    {EMFILE, VEXA_WSAEMFILE},
    {ENFILE, VEXA_WSAEMFILE},
    {EAGAIN, VEXA_WSAEWOULDBLOCK},
    {EINPROGRESS, VEXA_WSAEWOULDBLOCK},
    {EALREADY, VEXA_WSAEALREADY},
    {ENOTSOCK, VEXA_WSAENOTSOCK},
    {EDESTADDRREQ, VEXA_WSAEDESTADDRREQ},
    {EMSGSIZE, VEXA_WSAEMSGSIZE},
    {EPROTOTYPE, VEXA_WSAEPROTOTYPE},
    {ENOPROTOOPT, VEXA_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, VEXA_WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, VEXA_WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, VEXA_WSAEOPNOTSUPP},
    {EPFNOSUPPORT, VEXA_WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, VEXA_WSAEAFNOSUPPORT},
    {EADDRINUSE, VEXA_WSAEADDRINUSE},
    {EADDRNOTAVAIL, VEXA_WSAEADDRNOTAVAIL},
    {ENETDOWN, VEXA_WSAENETDOWN},
    {ENETUNREACH, VEXA_WSAENETUNREACH},
    {ENETRESET, VEXA_WSAENETRESET},
    {ECONNABORTED, VEXA_WSAECONNABORTED},
    {ECONNRESET, VEXA_WSAECONNRESET},
    {EPIPE, VEXA_WSAECONNRESET},
    {ENOBUFS, VEXA_WSAENOBUFS},
    {ENOMEM, VEXA_WSAENOBUFS},
    {EISCONN, VEXA_WSAEISCONN},
    {ENOTCONN, VEXA_WSAENOTCONN},
    {ESHUTDOWN, VEXA_WSAESHUTDOWN},
    {ETIMEDOUT, VEXA_WSAETIMEDOUT},
    {ECONNREFUSED, VEXA_WSAECONNREFUSED},
    {EHOSTDOWN, VEXA_WSAEHOSTDOWN},
    {EHOSTUNREACH, VEXA_WSAEHOSTUNREACH},
};

}  // namespace

extern "C" {

int _vexa_SocketErrorFromErrno(int error) {
  // Zero means no error and must be caught before the search, which would otherwise turn it into
  // VEXA_WSAEINVAL.
  if (error == 0) return 0;
  for (const ErrnoMapping& mapping : kErrnoMap) {
    if (mapping.error == error) return mapping.code;
  }
  // An errno without a row, such as ENOENT, becomes the invalid-argument code, so callers can't
  // tell it from a real EINVAL.
  return VEXA_WSAEINVAL;
}

// Reads the calling thread's errno, so it must be called right after the failed socket call,
// before another library call can overwrite the value.
int _vexa_SocketLastError(void) { return _vexa_SocketErrorFromErrno(errno); }

// Expects a translated code, not a raw errno. The result points to constant text, which the caller
// must not free or change, and is not null even for an unlisted code.
const char* _vexa_SocketErrorText(int code) {
  for (const ErrorText& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "***Unknown***";
}

}  // extern "C"
