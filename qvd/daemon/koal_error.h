// The KOAL errors 0 to 16: each has an advisory class ("ERROR" or "INFO"),
// an advisory name and a text. Sessions count them while they hold their
// lock and report them to the service after unlocking (koal_session.h).
#pragma once

#include <cstdint>

namespace vexa::qvd {

enum class KoalErrorCode : uint32_t {
  kInboundUnreadable = 0,
  kOutboundTimedOut = 1,
  kInboundTimedOut = 2,
  kInboundNotSatisfied = 3,
  kPointNotAcknowledged = 4,
  kPointNotSatisfied = 5,
  kRetransmissionSent = 6,
  kRetransmissionExpected = 7,
  kDaemonRestarted = 8,
  kRetransmissionSuppressed = 9,
  kRequestNotSent = 10,
  kGroupMissing = 11,
  kGroupUnexpected = 12,
  kRequestGroupMissing = 13,
  kRequestGroupUnexpected = 14,
  kMessageTooLarge = 15,
  kBacklogDiscarded = 16,
};

inline constexpr uint32_t kKoalErrorCount = 17;

struct KoalErrorText {
  const char* advisoryClass;
  const char* name;
  const char* text;
};

// The class, name and text of a code; any code above 16 gives "ERROR",
// "UNKNOWN_KOAL_ERROR", "unknown koal error".
const KoalErrorText& koalErrorText(uint32_t code);
// The form with out-parameters (any may be null); returns the class.
const char* koalErrorInfo(uint32_t code, const char** advisoryClass, const char** name,
                          const char** text);

}  // namespace vexa::qvd
