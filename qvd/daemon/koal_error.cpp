// The table of KOAL errors with their advisory class, name and text.
#include "koal_error.h"

namespace vexa::qvd {
namespace {

// The position in the table is the code, so the rows must stay in the order of KoalErrorCode: row
// 6 is kRetransmissionSent and gives "INFO". A new code needs its enum value, its row and a higher
// kKoalErrorCount together, since a missing row would compile and leave null pointers. Names are
// not unique: codes 2, 3, 11, 12 and 16 share "DATALOSS.INBOUND.BCAST" and differ in their text
// alone.
constexpr KoalErrorText kErrors[kKoalErrorCount] = {
    {"ERROR", "DATALOSS.INBOUND", "dataloss: unable to interpret incoming packet"},
    {"ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: remote daemon asking for retransmission after we timed out the data"},
    {"ERROR", "DATALOSS.INBOUND.BCAST", "dataloss: remote daemon already timed out the data"},
    {"ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: remote daemon did not satisfy our retransmission request(s)"},
    {"ERROR", "DATALOSS.OUTBOUND.PTP",
     "dataloss: remote daemon did not acknowledge our transmission"},
    {"ERROR", "DATALOSS.INBOUND.PTP",
     "dataloss: remote daemon did not satisfy our retransmission requests"},
    {"INFO", "RETRANSMISSION.OUTBOUND.SENT", "satisfying packet retransmission request"},
    {"INFO", "RETRANSMISSION.INBOUND.EXPECTED",
     "gap in incoming sequence number stream: expecting retransmission"},
    {"INFO", "DAEMON.RESTARTED", "detected remote daemon restart"},
    {"INFO", "RETRANSMISSION.OUTBOUND.SUPPRESSED",
     "dataloss: ignored retransmission request due to excessive loss."},
    {"INFO", "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT",
     "suppressed: production of retransmission requests suppressed due to excessive loss."},
    {"ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: multicast destination address missing from KOAL packet."},
    {"ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: multicast destination unexpectedly present in KOAL packet."},
    {"ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: multicast destination address missing from retransmission request packet."},
    {"ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: multicast destination unexpectedly present in retransmission request packet."},
    {"ERROR", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
     "dataloss: message was too large for transmission."},
    {"ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: discarding backlogged data older than the reliability."},
};

constexpr KoalErrorText kUnknown = {"ERROR", "UNKNOWN_KOAL_ERROR", "unknown koal error"};

}  // namespace

// The code is unsigned, so one comparison covers the whole range: 16 is the last row, and 17 or a
// negative number converted to uint32_t gives kUnknown. The reference is to a constant and stays
// valid for the whole run.
const KoalErrorText& koalErrorText(uint32_t code) {
  return code < kKoalErrorCount ? kErrors[code] : kUnknown;
}

// Takes its entry from koalErrorText, so an unknown code fills the out-parameters too and the
// result is never null. The strings are literals, which the caller must not free.
const char* koalErrorInfo(uint32_t code, const char** advisoryClass, const char** name,
                          const char** text) {
  const KoalErrorText& entry = koalErrorText(code);
  if (advisoryClass != nullptr) *advisoryClass = entry.advisoryClass;
  if (name != nullptr) *name = entry.name;
  if (text != nullptr) *text = entry.text;
  return entry.advisoryClass;
}

}  // namespace vexa::qvd
