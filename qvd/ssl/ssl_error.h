// The error codes of the TLS library's error queue (ERR_get_error and its
// kin), taken apart once for every reader: the TLS roles, the socket
// filter and the secure store.
//
// A code of the library of major version 3 is packed as: bit 31 set for a
// system error (library 2, the reason is the errno value in the low 31
// bits); otherwise the library number in bits 23 to 30 and the reason in
// the low 23 bits. Reasons common to every library carry a flag in the
// reason's bits 18 to 22, so "passed a null parameter" and "malloc
// failure" can come under any library number.
#pragma once

#include <cstdint>

namespace vexa::ssl {

// What a code means, where that does not depend on its library.
enum class SslErrorMeaning {
  kOther,          // the library's own reason
  kSystem,         // a system error: the reason is the errno value
  kNullParameter,  // a function was passed a null parameter
  kMallocFailure,  // the library ran out of memory
};

struct SslErrorCode {
  int library = 0;  // ERR_LIB_* (2 for a system error)
  int reason = 0;   // the whole reason, flags included
  SslErrorMeaning meaning = SslErrorMeaning::kOther;
};

SslErrorCode sslDecodeErrorCode(unsigned long code);

}  // namespace vexa::ssl
