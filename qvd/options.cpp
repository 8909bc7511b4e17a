// The option table and its parser. Names are compared as whole texts, in
// table order; the first option that recognises an argument decides. The
// checks after the loop run also after an error, whose status is kept.
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "derror.h"

namespace vexa::qvd {
namespace {

// Turns the daemon's argument list into the one DaemonOptions value that the functions here share,
// then validates it. The table ties each option name to a member pointer, so parseArguments can
// find a row, let a matcher store the value and move past what the matcher consumed.
// parseDaemonOptions then runs the range checks and fills the derived fields, which are stale
// until it has done so. Nothing clears the shared value before a parse, so settings from an
// earlier one stay in force unless resetOptions comes first.
enum class Kind { kInteger, kReal, kText, kOptionalText, kFlag, kBits };

// One table row. The kind says which member pointer is set; the others stay null and must not be
// followed, so a row should be built with the helpers below rather than by hand.
struct Option {
  const char* name;
  Kind kind;
  int32_t DaemonOptions::*integer = nullptr;  // integers and flags
  double DaemonOptions::*real = nullptr;
  std::string DaemonOptions::*text = nullptr;
  std::optional<std::string> DaemonOptions::*optionalText = nullptr;
  uint64_t DaemonOptions::*bits = nullptr;
  // What a flag stores when it is seen. Opposite options share a field with different values, as
  // -foreground (1) and -no-foreground (0) do, so the later one on the command line wins.
  int32_t flagValue = 0;
};

constexpr Option integer(const char* name, int32_t DaemonOptions::*target) {
  return {.name = name, .kind = Kind::kInteger, .integer = target};
}
constexpr Option real(const char* name, double DaemonOptions::*target) {
  return {.name = name, .kind = Kind::kReal, .real = target};
}
constexpr Option text(const char* name, std::string DaemonOptions::*target) {
  return {.name = name, .kind = Kind::kText, .text = target};
}
// The overload is picked by the type of the target field. An optional field lets later checks tell
// an option that was never given from one given as an empty text.
constexpr Option text(const char* name, std::optional<std::string> DaemonOptions::*target) {
  return {.name = name, .kind = Kind::kOptionalText, .optionalText = target};
}
constexpr Option flag(const char* name, int32_t DaemonOptions::*target, int32_t value) {
  return {.name = name, .kind = Kind::kFlag, .integer = target, .flagValue = value};
}
constexpr Option bits(const char* name, uint64_t DaemonOptions::*target) {
  return {.name = name, .kind = Kind::kBits, .bits = target};
}

using O = DaemonOptions;

// The first 21 are also the options of the in-process module.
const Option kOptions[] = {
    integer("-reliability", &O::reliability),
    text("-logfile", &O::logfile),
    flag("-no-multicast", &O::noMulticast, 1),
    flag("-no-advisory-loopback", &O::noAdvisoryLoopback, 1),
    integer("-rxc-max-loss", &O::rxcMaxLoss),
    integer("-rxc-send-threshold", &O::rxcSendThreshold),
    integer("-rxc-recv-threshold", &O::rxcRecvThreshold),
    integer("-max-consumer-buffer", &O::maxConsumerBuffer),
    integer("-log-max-size", &O::logMaxSize),
    integer("-log-max-rotations", &O::logMaxRotations),
    real("-loss", &O::loss),
    bits("-debug", &O::debug),
    text("-qvdm", &O::qvdm),
    flag("-qvdm-reverse-asym", &O::qvdmReverseAsym, 1),
    integer("-udp-buffer-size", &O::udpBufferSize),
    integer("-udp-ttl", &O::udpTtl),
    real("-max-nak-backoff", &O::maxNakBackoff),
    real("-lost-seconds", &O::lostSeconds),
    real("-start-blackout", &O::startBlackout),
    flag("-no-ip-multicast-all", &O::ipMulticastAll, 0),
    text("-reuse-port", &O::reusePort),
    flag("-no-permanent", &O::noPermanent, 1),
    flag("-no-foreground", &O::foreground, 0),
    integer("-log", &O::log),
    flag("-permanent", &O::noPermanent, 0),
    flag("-foreground", &O::foreground, 1),
    flag("-batch", &O::batch, 1),
    text("-listen", &O::listen),
    flag("-no-http", &O::http, 0),
    text("-http", &O::httpSpec),
    flag("-http-only", &O::httpOnly, 1),
    text("-https", &O::httpsSpec),
    flag("-https-only", &O::httpsOnly, 1),
    text("-store", &O::store),
    text("-log-config", &O::logConfig),
    flag("-idle", &O::idle, 1),
    flag("-no-lead-wc", &O::noLeadWildcard, 1),
    flag("-lead-wc", &O::noLeadWildcard, 0),
    flag("-no-wc", &O::noWildcard, 1),
    integer("-log-rotate", &O::logRotate),
    flag("-lazy-join", &O::lazyJoin, 1),
    flag("-descriptive", &O::descriptive, 1),
    flag("-no-log-config", &O::routingLogConfig, 0),
    integer("-compress-level", &O::compressLevel),
    text("-ha-daemon-spec", &O::haDaemonSpec),
    text("-gp-interface-name", &O::gpInterfaceName),
    text("-ha-interface-addr", &O::haInterfaceAddr),
    text("-state-description", &O::stateDescription),
    real("-neighbor-timeout", &O::neighborTimeout),
    integer("-network-threads", &O::networkThreads),
    text("-tls-min-proto-version", &O::tlsMinProtoVersion),
    text("-tls-max-proto-version", &O::tlsMaxProtoVersion),
    text("-tls-ciphers", &O::tlsCiphers),
    text("-tls-ciphersuite", &O::tlsCiphersuite),
};
static_assert(std::size(kOptions) == 54);

constexpr int32_t kMinLogSizeKiB = 100;
// 2097152 KiB is 2048 * 1024 KiB, that is 2 GiB.
constexpr int32_t kMaxLogSizeKiB = 2097152;
constexpr int32_t kMaxLossPercent = 100;
constexpr int32_t kMaxTtl = 255;
constexpr double kMinNeighborTimeout = 5;
constexpr double kMaxNeighborTimeout = 65;

// Matcher results.
constexpr vexaStatus kMatched = VEXA_SUCCESS;
// Keeps the search going to the next row, whereas kMissing means the row was the right one but its
// value is absent, which ends the whole parse.
constexpr vexaStatus kNotThis = VEXA_NOT_FOUND;
constexpr vexaStatus kMissing = VEXA_INVALID_ARGUMENT;

// Built on first use, so it can be called at any point of start-up, even from the initialisers of
// other globals.
DaemonOptions& current() {
  static DaemonOptions values;
  return values;
}

// The cursor shared by the matchers. parseArguments sets next before each search, and a matcher
// advances it once for every value it takes.
struct ParserState {
  const std::vector<std::string>& arguments;
  size_t next = 0;  // the argument after the option being matched
  // An argument that begins with "-" is never taken as a number, so "-udp-ttl -1" counts as a
  // missing value. An empty argument does count as a value, because index 0 of an empty
  // std::string is the terminating zero.
  bool hasValue() const { return next < arguments.size() && arguments[next][0] != '-'; }
  // Looser than hasValue: a text may begin with "-", so "-logfile -batch" names a log file called
  // "-batch" and leaves batch mode unset.
  bool hasAny() const { return next < arguments.size(); }
};

const char* program() { return current().programName.c_str(); }

// strtol, with values beyond 32 bits held at the nearest end rather than
// cut to their low bits.
int32_t readInteger(const std::string& text) {
  // Reading stops at the first character that is no digit, so "12abc" gives 12 and a text without
  // digits gives 0. Where long has 64 bits, "3000000000" is read in full and then held at
  // 2147483647.
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

vexaStatus matchNumber(ParserState& in, const Option& option, DaemonOptions& to) {
  if (!in.hasValue()) {
    _vexa_derror("%s: '%s' requires an integer argument.", program(), option.name);
    return kMissing;
  }
  // Advancing next consumes the value; otherwise parseArguments would examine it again as an
  // option.
  const std::string& value = in.arguments[in.next++];
  if (option.kind == Kind::kInteger)
    to.*option.integer = readInteger(value);
  else
    to.*option.real = std::strtod(value.c_str(), nullptr);
  return kMatched;
}

vexaStatus matchText(ParserState& in, const Option& option, DaemonOptions& to) {
  if (!in.hasAny()) {
    _vexa_derror("%s: '%s' requires a string argument.", program(), option.name);
    return kMissing;
  }
  const std::string& value = in.arguments[in.next++];
  if (option.kind == Kind::kText)
    to.*option.text = value;
  else
    to.*option.optionalText = value;
  return kMatched;
}

// Bit numbers up to the next argument that begins with "-"; each sets bit
// (number modulo 64).
vexaStatus matchBits(ParserState& in, const Option& option, DaemonOptions& to) {
  // With no number after it the option still matches and sets nothing. The bits are added to those
  // already set, so repeated options accumulate: "-debug 1 3 65" sets bits 1, 3 and again 1,
  // giving 0xA.
  while (in.hasValue()) {
    long number = std::strtol(in.arguments[in.next++].c_str(), nullptr, 10);
    // The remainder takes the sign of the number, and a negative shift count is undefined. A
    // number can still be negative when blanks precede its sign: " -1" gives -1, then 63, and 63
    // is the bit.
    int bit = static_cast<int>(((number % 64) + 64) % 64);
    // The one must be 64 bits wide, since shifting a plain int cannot reach bits 32 to 63.
    to.*option.bits |= uint64_t{1} << bit;
  }
  return kMatched;
}

vexaStatus match(ParserState& in, const std::string& argument, const Option& option,
                 DaemonOptions& to) {
  if (argument != option.name) return kNotThis;
  switch (option.kind) {
    case Kind::kInteger:
    case Kind::kReal:
      return matchNumber(in, option, to);
    case Kind::kText:
    case Kind::kOptionalText:
      return matchText(in, option, to);
    case Kind::kFlag:
      // Takes no value, so next keeps pointing at the argument right after the flag.
      to.*option.integer = option.flagValue;
      return kMatched;
    case Kind::kBits:
      return matchBits(in, option, to);
  }
  return kNotThis;
}

// Runs the table over the arguments; 3 after an unrecognised argument (the
// loop goes on) or a missing value (the loop ends).
vexaStatus parseArguments(DaemonOptions& to) {
  // The state refers to the stored list instead of copying it, so the matchers may write the other
  // fields of the options but must leave arguments alone.
  ParserState in{to.arguments};
  vexaStatus status = VEXA_SUCCESS;
  size_t at = 0;
  // Element 0 is parsed like the rest, so the list must not begin with the program name, which
  // would be reported as unrecognised.
  while (at < to.arguments.size()) {
    const std::string& argument = to.arguments[at];
    in.next = at + 1;
    vexaStatus result = kNotThis;
    for (const Option& option : kOptions) {
      result = match(in, argument, option, to);
      if (result != kNotThis) break;
    }
    if (result == kNotThis) {
      _vexa_derror("%s: unrecognized option: '%s'.", program(), log::Escaped(argument).c_str());
      status = VEXA_INVALID_ARGUMENT;
      // Skips just the unknown argument. Its intended value is then judged on its own, so "-bogus
      // 5" gives two messages.
      in.next = at + 1;
    } else if (result == kMissing) {
      return VEXA_INVALID_ARGUMENT;
    }
    at = in.next;
  }
  return status;
}

// An absent option passes, but one given as an empty text fails, because parseUdpPort refuses
// empty input. On success the number is stored in network byte order.
vexaStatus checkReusePort(DaemonOptions& to) {
  if (!to.reusePort) return VEXA_SUCCESS;
  if (parseUdpPort(to.reusePort->c_str(), &to.reusePortNumber)) return VEXA_SUCCESS;
  _vexa_derror("invalid -reuse-port specification: '%s'", log::Escaped(*to.reusePort).c_str());
  return VEXA_INVALID_ARGUMENT;
}

vexaStatus checkLogSizes(DaemonOptions& to) {
  // The size limit wins over rotation by time, and this is settled first so that the test below
  // sees the final pair.
  if (to.logRotate != 0 && to.logMaxSize != 0) {
    _vexa_derror("-log-max-size present, ignoring -log-rotate.");
    to.logRotate = 0;
  }
  if ((to.logRotate != 0 || to.logMaxSize != 0) && !to.logfile) {
    _vexa_derror("-logfile is required for log rotation.");
    return VEXA_INVALID_ARGUMENT;
  }
  // Sizes out of range are corrected and reported, not refused: 50 becomes 100 and 3000000 becomes
  // 2097152. Zero stands for no limit given and is left as it is.
  if (to.logMaxSize > 0 && to.logMaxSize < kMinLogSizeKiB) {
    to.logMaxSize = kMinLogSizeKiB;
    _vexa_derror("setting log file size to the minimum allowed (%dKB).", kMinLogSizeKiB);
  } else if (to.logMaxSize > kMaxLogSizeKiB) {
    to.logMaxSize = kMaxLogSizeKiB;
    _vexa_derror("setting log file size to the maximum allowed (~2GB).");
  }
  return VEXA_SUCCESS;
}

vexaStatus checkLossTolerance(DaemonOptions& to) {
  if (to.rxcMaxLoss >= 0 && to.rxcMaxLoss <= kMaxLossPercent) return VEXA_SUCCESS;
  _vexa_derror("the loss tolerance must be an integer between %d and %d.", 0, kMaxLossPercent);
  return VEXA_INVALID_ARGUMENT;
}

void deriveValues(DaemonOptions& to) {
  to.multicastOn = to.noMulticast == 0;
  to.managed = to.qvdm.has_value();
  to.lossFraction = to.rxcMaxLoss / 100.0;
  // The factor is the extra share of traffic needed to make up for the loss: at 20 percent the
  // fraction is 0.2 and the factor 1 / 0.8 - 1 = 0.25. At 100 percent the division would be by
  // zero, so the factor is 0. The guard matters for refused values too, since this also runs after
  // a failed check.
  to.lossFactor = to.lossFraction < 1 ? 1 / (1 - to.lossFraction) - 1 : 0;
}

// The socket layer refuses a negative size without a word; the operator
// is told why the daemon does not start.
vexaStatus checkUdpBufferSize(const DaemonOptions& to) {
  vexaStatus status = _vexaSocket_SetMaxBufferSize(to.udpBufferSize);
  if (status != VEXA_SUCCESS) _vexa_derror("-udp-buffer-size must not be negative.");
  return status;
}

vexaStatus checkTtl(DaemonOptions& to) {
  // As an unsigned number a negative value becomes huge, -1 turning into 4294967295, so one
  // comparison refuses both ends.
  if (static_cast<uint32_t>(to.udpTtl) > static_cast<uint32_t>(kMaxTtl)) {
    _vexa_derror("-udp-ttl must be an integer between 0 and %d.", kMaxTtl);
    return VEXA_INVALID_ARGUMENT;
  }
  // The narrowing loses nothing after the check above. On failure the byte keeps its former value.
  to.udpTtlByte = static_cast<uint8_t>(to.udpTtl);
  return VEXA_SUCCESS;
}

// Written so that a value that is not a number (nan) is outside the bounds.
vexaStatus checkNeighborTimeout(const DaemonOptions& to) {
  if (to.neighborTimeout >= kMinNeighborTimeout && to.neighborTimeout <= kMaxNeighborTimeout)
    return VEXA_SUCCESS;
  _vexa_derror("-neighbor-timeout must be a value between %d and %d.",
               static_cast<int>(kMinNeighborTimeout), static_cast<int>(kMaxNeighborTimeout));
  return VEXA_INVALID_ARGUMENT;
}

// A notice only: it yields no status and leaves the listen text unchanged, so parsing can still
// succeed.
void noteIgnoredSslListen(const DaemonOptions& to) {
  std::string_view listen = to.listen;
  if (listen.find(':') != std::string_view::npos && listen.starts_with("ssl:"))
    _vexa_derror(
        "Non-secure daemon ignores the use of the 'ssl:' protocol "
        "specification for the "
        "daemon's listen parameter.");
}

}  // namespace

DaemonOptions& options() { return current(); }

// Clears every field, including programName and the stored arguments. References from options()
// stay valid and see the defaults, but pointers into the old texts do not.
void resetOptions() { current() = DaemonOptions{}; }

// Makes multicastOn readable before the full parse. It looks at every element without regard to
// position, so a text that the parser would take as the value of another option counts as well.
void prescanNoMulticast(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-no-multicast") == 0) current().noMulticast = 1;
  }
  current().multicastOn = current().noMulticast == 0;
}

// Accepts decimal digits only, with no sign or blank, for ports 1 to 65535. The port is written in
// network byte order, and only on success.
bool parseUdpPort(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Testing after every digit keeps the value small enough that the next multiplication cannot
    // overflow, however long the text is. "65536" fails at its last digit, as 6553 * 10 + 6.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  *port = htons(static_cast<uint16_t>(value));
  return true;
}

vexaStatus parseDaemonOptions(int argc, const char* const* argv, bool secureBuild) {
  DaemonOptions& to = current();
  try {
    // Copies the texts, so argv need not outlive the call. A count of zero or less gives an empty
    // list, and the checks then run on the values already stored.
    to.arguments.assign(argv, argv + (argc > 0 ? argc : 0));
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = parseArguments(to);
  // Each check is evaluated before keep is entered, so each one runs and prints its own message,
  // while the first failure becomes the result.
  auto keep = [&status](vexaStatus step) {
    if (status == VEXA_SUCCESS) status = step;
  };
  keep(checkReusePort(to));
  if (!secureBuild) noteIgnoredSslListen(to);
  keep(checkLogSizes(to));
  keep(checkLossTolerance(to));
  deriveValues(to);
  // Zero means that no size was asked for, and the setting of the socket layer is then left
  // untouched.
  if (to.udpBufferSize != 0) keep(checkUdpBufferSize(to));
  keep(checkTtl(to));
  keep(checkNeighborTimeout(to));
  return status;
}

}  // namespace vexa::qvd
