/*
 * Takes a packed error code apart with masks and shifts alone. A system code returns early; any
 * other gets its library and reason, and a special meaning only if the common flag is set.
 */
#include "ssl_error.h"

#include <openssl/err.h>

namespace vexa::ssl {
namespace {

// The reason number without the flags of bits 18 to 22.
constexpr unsigned long kReasonNumberMask = (1ul << ERR_RFLAGS_OFFSET) - 1;

}  // namespace

SslErrorCode sslDecodeErrorCode(unsigned long code) {
  SslErrorCode decoded;
  if ((code & ERR_SYSTEM_FLAG) != 0) {
    decoded.library = ERR_LIB_SYS;
    decoded.reason = static_cast<int>(code & ERR_SYSTEM_MASK);
    decoded.meaning = SslErrorMeaning::kSystem;
    return decoded;
  }
  decoded.library = static_cast<int>((code >> ERR_LIB_OFFSET) & ERR_LIB_MASK);
  const unsigned long reason = code & ERR_REASON_MASK;
  decoded.reason = static_cast<int>(reason);
  if ((reason & ERR_RFLAG_COMMON) != 0) {
    // For 0x10080102 the reason is 0x80102 and the number 0x102; masking both sides lets it match
    // although the fatal flag is absent.
    const unsigned long number = reason & kReasonNumberMask;
    if (number == (ERR_R_PASSED_NULL_PARAMETER & kReasonNumberMask))
      decoded.meaning = SslErrorMeaning::kNullParameter;
    else if (number == (ERR_R_MALLOC_FAILURE & kReasonNumberMask))
      decoded.meaning = SslErrorMeaning::kMallocFailure;
  }
  return decoded;
}

}  // namespace vexa::ssl
