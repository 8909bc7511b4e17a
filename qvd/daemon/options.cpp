// The option table and its parser. Names are compared as whole texts, in
// table order; the first option that recognises an argument decides. The
// checks after the loop run also after an error, whose status is kept.
#include "options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "derror.h"

namespace vexa::qvd {

// Turns the daemon's command line into a DaemonOptions record and writes the manual text from the
// same option table. parseDaemonOptions copies the arguments into the record, matches them against
// the table, then runs the checks and derives the values that depend on several options. Table
// rows hold member pointers, so the matchers store into the record without knowing the single
// options. The range in a row feeds only the manual; the checks are separate functions, and a
// changed limit must reach both, which the shared constants ensure where they are used.
VEXA_OPTIONS_CONSTINIT DaemonOptions daemonOptions{};

namespace {

// Decides how many arguments an option takes and which member pointer of Option is used. Flags
// take none and store through the integer pointer.
enum class Kind { kInteger, kReal, kText, kOptionalText, kFlag, kBits };

// What the checks after the loop do with a value outside an option's range.
enum class Outside { kNothing, kRefused, kClamped, kFallback };

// With the default high of -1 and a low of 0 the range is open upwards, as for -udp-buffer-size,
// which gives only a lower bound.
struct Range {
  Outside outside = Outside::kNothing;
  double low = 0;
  double high = -1;  // below low: no upper bound
  double fallback = 0;
};

// One row of the table. The builder functions below set the one member pointer that fits the kind
// and leave the others null; the matchers choose the pointer by kind alone, so a row with the
// wrong pair would go through a null member pointer.
struct Option {
  const char* name;
  Kind kind;
  int32_t DaemonOptions::*integer = nullptr;  // integers and flags
  double DaemonOptions::*real = nullptr;
  std::string DaemonOptions::*text = nullptr;
  std::optional<std::string> DaemonOptions::*optionalText = nullptr;
  uint64_t DaemonOptions::*bits = nullptr;
  // Options that are opposites share a field and differ only here: -foreground stores 1 and
  // -no-foreground 0, so the later one on the command line wins.
  int32_t flagValue = 0;
  // For the manual page: the argument's name, what the option does, and
  // the range the checks hold it to.
  const char* argument = nullptr;
  const char* help = nullptr;
  Range range{};
};

constexpr Option integer(const char* name, int32_t DaemonOptions::*target, const char* argument,
                         const char* help, Range range = {}) {
  return {.name = name,
          .kind = Kind::kInteger,
          .integer = target,
          .argument = argument,
          .help = help,
          .range = range};
}
constexpr Option real(const char* name, double DaemonOptions::*target, const char* argument,
                      const char* help, Range range = {}) {
  return {.name = name,
          .kind = Kind::kReal,
          .real = target,
          .argument = argument,
          .help = help,
          .range = range};
}
// For texts whose absence means the same as an empty text. The overload below takes an optional
// field, which also records whether the option was given; the type of the target picks between
// them.
constexpr Option text(const char* name, std::string DaemonOptions::*target, const char* argument,
                      const char* help) {
  return {.name = name, .kind = Kind::kText, .text = target, .argument = argument, .help = help};
}
constexpr Option text(const char* name, std::optional<std::string> DaemonOptions::*target,
                      const char* argument, const char* help, Range range = {}) {
  return {.name = name,
          .kind = Kind::kOptionalText,
          .optionalText = target,
          .argument = argument,
          .help = help,
          .range = range};
}
// Has no argument name, by which the manual tells a flag from an option with a value.
constexpr Option flag(const char* name, int32_t DaemonOptions::*target, int32_t value,
                      const char* help) {
  return {.name = name, .kind = Kind::kFlag, .integer = target, .flagValue = value, .help = help};
}
constexpr Option bits(const char* name, uint64_t DaemonOptions::*target, const char* argument,
                      const char* help) {
  return {.name = name, .kind = Kind::kBits, .bits = target, .argument = argument, .help = help};
}

constexpr int32_t kMinLogSizeKiB = 100;
// 2097152 KiB times 1024 is 2147483648 bytes, the 2 GB of the message in checkLogSizes.
constexpr int32_t kMaxLogSizeKiB = 2097152;
constexpr int32_t kMaxLossPercent = 100;
constexpr int32_t kMaxTtl = 255;
// The bounds are real numbers because the option is one; the message casts them to int, so a
// fractional bound would be shown cut.
constexpr double kMinNeighborTimeout = 5;
constexpr double kMaxNeighborTimeout = 65;
constexpr uint32_t kMinPort = 1;
constexpr uint32_t kMaxPort = 65535;

// Endings of the texts of options that the plain daemon accepts for the
// other daemon builds.
#define VEXA_NO_ROUTING \
  " For the routing manager, which qvd does not have: accepted without effect."
// Begins with a blank because the compiler joins it directly to the help text before it. Both
// macros are undefined again after the table.
#define VEXA_NO_TLS " qvd has no TLS: accepted without effect."

using O = DaemonOptions;

// The first 21 are also the options of the in-process module.
constexpr Option kOptions[] = {
    integer("-reliability", &O::reliability, "seconds",
            "How long the daemon keeps the data it sent for retransmission: the upper bound of "
            "each service's reliability, which clients may lower."),
    text("-logfile", &O::logfile, "path",
         "Writes the log to this file instead of the standard error stream."),
    flag("-no-multicast", &O::noMulticast, 1,
         "Sends and receives no UDP traffic at all: messages reach the local clients only."),
    flag("-no-advisory-loopback", &O::noAdvisoryLoopback, 1,
         "Messages on \"_QV.\" subjects pass each local client's group filter like other "
         "messages; without it they skip the filter."),
    integer("-rxc-max-loss", &O::rxcMaxLoss, "percent",
            "Loss tolerance of the excessive-loss control: while traffic is fast, a sender stops "
            "resending to a receiver, and a receiver stops asking a sender, when repeated "
            "requests pass it; 0 switches the control off.",
            {Outside::kRefused, 0, kMaxLossPercent}),
    integer("-rxc-send-threshold", &O::rxcSendThreshold, "count",
            "Send-side threshold of the excessive-loss control."),
    integer("-rxc-recv-threshold", &O::rxcRecvThreshold, "count",
            "Receive-side threshold of the excessive-loss control."),
    integer("-max-consumer-buffer", &O::maxConsumerBuffer, "bytes",
            "Backlog limit of each client link, for clients that read too slowly; 0 sets no "
            "limit."),
    integer("-log-max-size", &O::logMaxSize, "KiB",
            "Size at which the log file rotates (needs -logfile); 0 does not rotate by size.",
            {Outside::kClamped, kMinLogSizeKiB, kMaxLogSizeKiB}),
    integer("-log-max-rotations", &O::logMaxRotations, "count",
            "Number of rotated log files that -log-max-size keeps."),
    real("-loss", &O::loss, "percent", "Test aid: drops this share of the received packets."),
    bits("-debug", &O::debug, "bit ...",
         "Trace switches: the arguments up to the next one that begins with \"-\" are bit "
         "numbers (taken modulo 64). Bit 6: socket-layer and host-lookup lines; 10: client "
         "messages, reliability changes and distributed messages; 11: log time stamps in UTC; "
         "13: messages of mapped services that cannot be distributed; 15: KOAL sequence numbers "
         "start near their wrap-around; 30: received UDP packets; 60: KOAL packing. The routing "
         "builds also read: 1 (0x2) protocol messages sent or received as text; 2 (0x4) "
         "subject-interest states and messages, importer, subject and session-manager lines; 3 "
         "(0x8) routing tables after every change; 4 (0x10) potential-source messages; 6 (0x40) "
         "also neighbour sockets, links, hellos and zone details; 7 (0x80) border subscription "
         "checks; 8 (0x100) designated router, border paths and border tables; 9 (0x200) every "
         "message received from a local network or a neighbour, and the hellos sent; 12 "
         "(0x1000) router instance references and timers; 16 (0x10000) session-removal steps. "
         "Bits 1 and 9 write every routed message, application data included, to the log. Any "
         "bit also keeps the standard input open and the working directory unchanged."),
    text("-qvdm", &O::qvdm, "service:network",
         "Runs the daemon under a daemon manager, which talks to it on this control service and "
         "network. The control network must be trusted: whoever can publish on it can steer the "
         "daemon."),
    flag("-qvdm-reverse-asym", &O::qvdmReverseAsym, 1,
         "Takes the listen and send groups of every subject map of the daemon manager the other "
         "way round."),
    integer("-udp-buffer-size", &O::udpBufferSize, "bytes",
            "The largest socket buffer size the daemon tries for its UDP sockets; 0 keeps the "
            "built-in size.",
            {Outside::kRefused, 0}),
    integer("-udp-ttl", &O::udpTtl, "hops", "Multicast time-to-live of the daemon's UDP sockets.",
            {Outside::kRefused, 0, kMaxTtl}),
    real("-max-nak-backoff", &O::maxNakBackoff, "seconds",
         "Upper bound of the random delay before a KOAL retransmission request; 0 stands for "
         "0.05 seconds."),
    real("-lost-seconds", &O::lostSeconds, "seconds",
         "Test aid: length of the loss bursts of -loss."),
    real("-start-blackout", &O::startBlackout, "seconds",
         "Test aid: receives no packets for this long after the start."),
    flag("-no-ip-multicast-all", &O::ipMulticastAll, 0, "Accepted without effect."),
    text("-reuse-port", &O::reusePort, "port",
         "Sends and receives KOAL traffic through one shared unicast UDP socket on this port; its "
         "number is the daemon's communication id in its advisories.",
         {Outside::kRefused, kMinPort, kMaxPort}),
    flag("-no-permanent", &O::noPermanent, 1,
         "Stops 60 seconds after the last client has left, or after the start when no client "
         "comes."),
    flag("-no-foreground", &O::foreground, 0, "The opposite of -foreground."),
    integer("-log", &O::log, "bits",
            "Routing log switches (1 connections, 2 subject interest, 4 subject data), kept in "
            "the store file."),
    flag("-permanent", &O::noPermanent, 0,
         "Keeps running without clients (the opposite of -no-permanent)."),
    flag("-foreground", &O::foreground, 1,
         "Keeps the standard input open and the working directory unchanged."),
    flag("-batch", &O::batch, 1, "Accepted without effect."),
    text("-listen", &O::listen, "[tcp:][host:]port",
         "Where clients connect: a port number or TCP service name, after an optional host name "
         "or address; without one the daemon listens on all interfaces. A specification that "
         "begins with \"ipc:\" ends the start-up; qvd ignores a leading \"ssl:\"."),
    flag("-no-http", &O::http, 0, "Starts no HTTP administration interface."),
    text("-http", &O::httpSpec, "spec",
         "HTTP listen specification of the administration interface (an optional address and "
         "':' followed by a port); without it port 7580, or one the system chooses when 7580 is "
         "taken."),
    flag("-http-only", &O::httpOnly, 1,
         "HTTP administration without HTTPS; refused together with -https-only. Passwords then "
         "travel unencrypted."),
    text("-https", &O::httpsSpec, "spec",
         "HTTPS listen specification of the administration interface." VEXA_NO_TLS),
    flag("-https-only", &O::httpsOnly, 1,
         "HTTPS administration without HTTP; refused together with -http-only. qvd has no "
         "HTTPS: with this option it does not start."),
    text("-store", &O::store, "path",
         "The daemon's store file, created when missing: it keeps the administration users and "
         "the routing log switches."),
    text("-log-config", &O::logConfig, "path", "Configuration log file, opened for appending."),
    flag("-idle", &O::idle, 1,
         "Keeps the routing configuration but makes no routing connections." VEXA_NO_ROUTING),
    flag("-no-lead-wc", &O::noLeadWildcard, 1,
         "Drops a message that a client publishes on a subject whose first element is \"*\" or "
         "\">\"."),
    flag("-lead-wc", &O::noLeadWildcard, 0, "The opposite of -no-lead-wc."),
    flag("-no-wc", &O::noWildcard, 1,
         "Drops a message that a client publishes on a subject with a wildcard element."),
    integer("-log-rotate", &O::logRotate, "KiB",
            "Total size of the log, split into 10 files of a tenth each (needs -logfile); "
            "ignored with -log-max-size."),
    flag("-lazy-join", &O::lazyJoin, 1, "Accepted without effect."),
    flag("-descriptive", &O::descriptive, 1,
         "Keeps border-routing names readable instead of hashed." VEXA_NO_ROUTING),
    flag("-no-log-config", &O::routingLogConfig, 0,
         "Leaves out the routing manager's configuration log lines." VEXA_NO_ROUTING),
    integer("-compress-level", &O::compressLevel, "level",
            "Compression level of compressed neighbour links." VEXA_NO_ROUTING),
    text("-ha-daemon-spec", &O::haDaemonSpec, "daemon",
         "Daemon specification of the routing manager's local transports." VEXA_NO_ROUTING),
    text("-gp-interface-name", &O::gpInterfaceName, "name", "Accepted without effect."),
    text("-ha-interface-addr", &O::haInterfaceAddr, "address", "Accepted without effect."),
    text("-state-description", &O::stateDescription, "text", "Accepted without effect."),
    real("-neighbor-timeout", &O::neighborTimeout, "seconds",
         "Time-out of routing neighbours." VEXA_NO_ROUTING,
         {Outside::kRefused, kMinNeighborTimeout, kMaxNeighborTimeout}),
    integer("-network-threads", &O::networkThreads, "count",
            "Number of IO threads that serve the client links.",
            {Outside::kFallback, kMinNetworkThreads, kMaxNetworkThreads, kFallbackNetworkThreads}),
    text("-tls-min-proto-version", &O::tlsMinProtoVersion, "version",
         "Lowest TLS protocol version." VEXA_NO_TLS),
    text("-tls-max-proto-version", &O::tlsMaxProtoVersion, "version",
         "Highest TLS protocol version." VEXA_NO_TLS),
    text("-tls-ciphers", &O::tlsCiphers, "list", "TLS cipher list." VEXA_NO_TLS),
    text("-tls-ciphersuite", &O::tlsCiphersuite, "list", "TLS 1.3 cipher suites." VEXA_NO_TLS),
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(std::size(kOptions) == 54);

#undef VEXA_NO_ROUTING
#undef VEXA_NO_TLS

// daemonOptionsManual builds a std::string from each help text, which must not be null; the check
// runs at compile time.
constexpr bool everyOptionHasHelp() {
  for (const Option& option : kOptions) {
    if (option.help == nullptr) return false;
  }
  return true;
}
static_assert(everyOptionHasHelp(), "every option has its text for the manual page");

// Matcher results.
constexpr vexaStatus kMatched = VEXA_SUCCESS;
// Stays inside the parser: parseArguments turns it into VEXA_INVALID_ARGUMENT once no row has
// matched.
constexpr vexaStatus kNotThis = VEXA_NOT_FOUND;
constexpr vexaStatus kMissing = VEXA_INVALID_ARGUMENT;

DaemonOptions& current() { return options(); }

// Refers to the argument list inside the record being filled, so that list must not change while
// the parser runs. The matchers move next past the values they take, and the main loop goes on
// from there.
struct ParserState {
  const std::vector<std::string>& arguments;
  size_t next = 0;  // the argument after the option being matched
  // An argument that begins with "-" is taken as the next option, so "-udp-ttl -1" counts as a
  // missing value. An empty argument is a value, since index 0 of an empty std::string reads as
  // the null character.
  bool hasValue() const { return next < arguments.size() && arguments[next][0] != '-'; }
  // Used for texts, which may begin with "-": in "-logfile -x" the file name is "-x".
  bool hasAny() const { return next < arguments.size(); }
};

const char* program() { return current().programName.c_str(); }

// strtol, with values beyond 32 bits held at the nearest end rather than
// cut to their low bits.
int32_t readInteger(const std::string& text) {
  // Reads the leading decimal digits and ignores what follows, so "12abc" gives 12 and a text
  // without digits gives 0.
  long value = std::strtol(text.c_str(), nullptr, 10);
  // Matters where long has 64 bits: 3000000000 becomes 2147483647.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Takes one argument, for integers and real numbers alike. When none follows, the field keeps its
// value and the result ends the whole parse.
vexaStatus matchNumber(ParserState& in, const Option& option, DaemonOptions& to) {
  if (!in.hasValue()) {
    _vexa_derror("%s: '%s' requires an integer argument.", program(), option.name);
    return kMissing;
  }
  // Moves next past the value, so that the main loop does not read it as an option of its own.
  const std::string& value = in.arguments[in.next++];
  if (option.kind == Kind::kInteger)
    to.*option.integer = readInteger(value);
  else
    to.*option.real = std::strtod(value.c_str(), nullptr);
  return kMatched;
}

// Takes the next argument as it stands, even an empty one, which in an optional field still counts
// as given.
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
  // No number at all is accepted too: the option then changes nothing.
  while (in.hasValue()) {
    long number = std::strtol(in.arguments[in.next++].c_str(), nullptr, 10);
    // In C++ the remainder of a negative number is negative or zero; adding 64 and reducing again
    // gives 0 to 63, the range a 64-bit shift allows. For example, 70 gives 6.
    int bit = static_cast<int>(((number % 64) + 64) % 64);
    // Bits are added to those already set, so several -debug options combine. The one is 64 bits
    // wide, because a plain int could not be shifted up to bit 63.
    to.*option.bits |= uint64_t{1} << bit;
  }
  return kMatched;
}

// Tries one row. kNotThis sends the caller on to the next row; any other result settles the
// argument.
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
      // Stores the row's value and leaves next alone, so the following argument is read as an
      // option.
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
  ParserState in{to.arguments};
  vexaStatus status = VEXA_SUCCESS;
  // The scan starts at the first entry, so the list must hold the options without the program's
  // name, which would be reported as unrecognized. Messages take that name from programName.
  size_t at = 0;
  while (at < to.arguments.size()) {
    const std::string& argument = to.arguments[at];
    // Set before matching, because the matchers look for a value at this position.
    in.next = at + 1;
    vexaStatus result = kNotThis;
    for (const Option& option : kOptions) {
      result = match(in, argument, option, to);
      if (result != kNotThis) break;
    }
    // The loop goes on so that one run reports each unknown argument. A value after an unknown
    // option is reported as well: "-foo 5" gives two messages.
    if (result == kNotThis) {
      _vexa_derror("%s: unrecognized option: '%s'.", program(), log::Escaped(argument).c_str());
      status = VEXA_INVALID_ARGUMENT;
      in.next = at + 1;
    } else if (result == kMissing) {
      // Ends the loop at once, as the option that lacks its value is either the last argument or
      // followed by another option. Fields set by earlier options keep their values.
      return VEXA_INVALID_ARGUMENT;
    }
    // With "-log 3 -batch" the first pass takes two arguments and this moves from 0 to 2.
    at = in.next;
  }
  return status;
}

// Checks the text only when the option was given, and stores the port in network byte order beside
// it. Unlike the integer options, the text must be digits throughout: "80x" is refused.
vexaStatus checkReusePort(DaemonOptions& to) {
  if (!to.reusePort) return VEXA_SUCCESS;
  if (parseUdpPort(to.reusePort->c_str(), &to.reusePortNumber)) return VEXA_SUCCESS;
  _vexa_derror("invalid -reuse-port specification: '%s'", log::Escaped(*to.reusePort).c_str());
  return VEXA_INVALID_ARGUMENT;
}

// The steps build on each other. The conflict between the two rotation options is settled first,
// then the log file is demanded for the one that remains, and only then is the size brought into
// its bounds.
vexaStatus checkLogSizes(DaemonOptions& to) {
  if (to.logRotate != 0 && to.logMaxSize != 0) {
    _vexa_derror("-log-max-size present, ignoring -log-rotate.");
    // Clearing the field is what makes the option ignored: later code sees it as not given.
    to.logRotate = 0;
  }
  if ((to.logRotate != 0 || to.logMaxSize != 0) && !to.logfile) {
    _vexa_derror("-logfile is required for log rotation.");
    return VEXA_INVALID_ARGUMENT;
  }
  // 0 means no rotation by size and must stay 0; 50 would be raised to 100, and 3000000 is lowered
  // to 2097152.
  if (to.logMaxSize > 0 && to.logMaxSize < kMinLogSizeKiB) {
    to.logMaxSize = kMinLogSizeKiB;
    _vexa_derror("setting log file size to the minimum allowed (%dKB).", kMinLogSizeKiB);
  } else if (to.logMaxSize > kMaxLogSizeKiB) {
    to.logMaxSize = kMaxLogSizeKiB;
    _vexa_derror("setting log file size to the maximum allowed (~2GB).");
  }
  return VEXA_SUCCESS;
}

// Both ends are allowed; 0 switches the control off, and deriveValues treats 100 separately.
vexaStatus checkLossTolerance(DaemonOptions& to) {
  if (to.rxcMaxLoss >= 0 && to.rxcMaxLoss <= kMaxLossPercent) return VEXA_SUCCESS;
  _vexa_derror("the loss tolerance must be an integer between %d and %d.", 0, kMaxLossPercent);
  return VEXA_INVALID_ARGUMENT;
}

// Runs after a failed check too, so it must cope with values outside their ranges.
void deriveValues(DaemonOptions& to) {
  to.multicastOn = to.noMulticast == 0;
  // The presence of the text decides, not its content: an empty -qvdm argument also makes the
  // daemon managed.
  to.managed = to.qvdm.has_value();
  to.lossFraction = to.rxcMaxLoss / 100.0;
  // The ratio of lost to delivered packets: 20 percent gives 1 / 0.8 - 1 = 0.25. At 100 percent
  // the divisor would be 0, so from there on the factor is 0.
  to.lossFactor = to.lossFraction < 1 ? 1 / (1 - to.lossFraction) - 1 : 0;
}

// The socket layer refuses a negative size without a word; the operator
// is told why the daemon does not start.
vexaStatus checkUdpBufferSize(const DaemonOptions& to) {
  // Hands the value on to the socket layer, so this check also puts the size into effect.
  vexaStatus status = _vexaSocket_SetMaxBufferSize(to.udpBufferSize);
  if (status != VEXA_SUCCESS) _vexa_derror("-udp-buffer-size must not be negative.");
  return status;
}

vexaStatus checkTtl(DaemonOptions& to) {
  // As unsigned numbers, negative values become very large, so one comparison covers both ends: -1
  // turns into 4294967295.
  if (static_cast<uint32_t>(to.udpTtl) > static_cast<uint32_t>(kMaxTtl)) {
    _vexa_derror("-udp-ttl must be an integer between 0 and %d.", kMaxTtl);
    return VEXA_INVALID_ARGUMENT;
  }
  // Reached only with 0 to 255, which one byte holds without loss.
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

// Only writes a message: the listen text stays as given and no status changes. parseDaemonOptions
// calls it for builds without TLS.
void noteIgnoredSslListen(const DaemonOptions& to) {
  std::string_view listen = to.listen;
  if (listen.find(':') != std::string_view::npos && listen.starts_with("ssl:"))
    _vexa_derror(
        "Non-secure daemon ignores the use of the 'ssl:' protocol "
        "specification for the "
        "daemon's listen parameter.");
}

}  // namespace

// Replaces the whole record, programName and the argument list included, so whatever was set
// before has to be set again.
void resetOptions() { current() = DaemonOptions{}; }

// Looks for this one flag without touching other options or printing anything, so multicastOn is
// right even where the full parse has not run. It skips null entries and does not clear a flag
// that is already set.
void prescanNoMulticast(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-no-multicast") == 0) current().noMulticast = 1;
  }
  current().multicastOn = current().noMulticast == 0;
}

// Accepts decimal digits only, without sign or blanks; leading zeros do no harm, so "0080" is 80.
// The port is written in network byte order, and only on success.
bool parseUdpPort(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Tested after each digit, so the value never passes 65535 * 10 + 9 = 655359 and cannot
    // overflow, however long the text is.
    if (value > kMaxPort) return false;
  }
  // Catches "0" and longer rows of zeros, which pass the loop.
  if (value < kMinPort) return false;
  *port = htons(static_cast<uint16_t>(value));
  return true;
}

// Fills the shared record and returns the first error, but runs the later checks all the same, so
// the operator sees their messages in one go. After an error the record is partly filled with what
// was read.
vexaStatus parseDaemonOptions(int argc, const char* const* argv, bool secureBuild) {
  DaemonOptions& to = current();
  try {
    // Copies the texts, so the record does not depend on argv afterwards. A count of zero or less
    // gives an empty list; each entry counted must be a text, since a std::string cannot be made
    // from null.
    to.arguments.assign(argv, argv + (argc > 0 ? argc : 0));
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = parseArguments(to);
  // The check passed in has already run when this is called; after an earlier error only its
  // status is dropped.
  auto keep = [&status](vexaStatus step) {
    if (status == VEXA_SUCCESS) status = step;
  };
  keep(checkReusePort(to));
  if (!secureBuild) noteIgnoredSslListen(to);
  // Changes the rotation fields as well as checking them, so code that reads them must run after
  // the parse.
  keep(checkLogSizes(to));
  keep(checkLossTolerance(to));
  // Comes after the loop because it depends on the final values, whatever the order of the options
  // was.
  deriveValues(to);
  // 0 skips the call and leaves the socket layer at its own size.
  if (to.udpBufferSize != 0) keep(checkUdpBufferSize(to));
  keep(checkTtl(to));
  keep(checkNeighborTimeout(to));
  return status;
}

namespace {

// Roff text: backslashes escaped, the hyphens of a word that begins with
// one (an option name) as minus signs, and a line that would begin with a
// control character made safe.
std::string roff(std::string_view text) {
  std::string out;
  bool optionWord = false;
  for (char c : text) {
    // Looks at the last character written: a hyphen after a letter or digit is inside a word, any
    // other one starts a word.
    const bool wordStart = out.empty() || !std::isalnum(static_cast<unsigned char>(out.back()));
    // In "-no-http" the first hyphen sets this and the letters keep it, so both hyphens become
    // minus signs; in "built-in" it is never set and the hyphen stays plain.
    if (c == '-' && wordStart) optionWord = true;
    // A blank, quote or other sign ends the option name, so the next word is judged afresh.
    if (c != '-' && !std::isalnum(static_cast<unsigned char>(c))) optionWord = false;
    if (c == '\\') {
      // Roff prints a backslash for this sequence; a bare one would start an escape.
      out += "\\e";
    } else if (c == '-' && optionWord) {
      out += "\\-";
    } else {
      // Roff takes a line that begins with a dot or an apostrophe as a request; the zero-width
      // sequence in front makes it ordinary text.
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

// A number as the manual shows it: whole numbers without a fraction.
std::string number(double value) {
  char text[64];
  // 5 is shown as "5" and 0.05, by the other branch, as "0.05". The limit keeps the digits well
  // within the buffer.
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The sentences begin with a blank because they are appended to the help text. Only the refused
// form copes with an open upper end; rows that clamp or fall back need both bounds.
std::string rangeText(const Range& range) {
  const std::string low = number(range.low), high = number(range.high);
  // False for the default high of -1 with a low of 0, which leads to the "At least" wording.
  const bool bounded = range.high >= range.low;
  switch (range.outside) {
    case Outside::kNothing:
      return "";
    case Outside::kRefused:
      return bounded ? " From " + low + " to " + high + "; a value outside is refused."
                     : " At least " + low + "; a smaller value is refused.";
    case Outside::kClamped:
      return " From " + low + " to " + high + ": a smaller value other than 0 is raised to " + low +
             ", a larger one lowered to " + high + ", with a message.";
    case Outside::kFallback:
      return " From " + low + " to " + high + "; another value gives " + number(range.fallback) +
             ".";
  }
  return "";
}

// The default, from a record that holds the defaults; empty when the
// option has none worth telling.
std::string defaultText(const Option& option, const DaemonOptions& defaults) {
  switch (option.kind) {
    case Kind::kInteger:
      return " Default: " + number(defaults.*option.integer) + ".";
    case Kind::kReal:
      return " Default: " + number(defaults.*option.real) + ".";
    case Kind::kText: {
      const std::string& value = defaults.*option.text;
      // An empty default tells the reader nothing, so it is left out.
      return value.empty() ? "" : " Default: \"" + value + "\".";
    }
    case Kind::kFlag:
      // Compares the field's default with the value this flag would store. Of two opposites such
      // as -foreground and -no-foreground only one can match, so just one is marked as the
      // default.
      return defaults.*option.integer == option.flagValue ? " This is the default." : "";
    case Kind::kOptionalText:
    case Kind::kBits:
      return "";
  }
  return "";
}

}  // namespace

// Writes one tagged paragraph for each option, in table order: the name with its argument, then
// the help, range and default as one text.
std::string daemonOptionsManual() {
  // A fresh record, not the shared one, so the options of the running process do not show up as
  // defaults.
  const DaemonOptions defaults;
  std::string out;
  for (const Option& option : kOptions) {
    out += ".TP\n";
    // The .BI request sets its arguments in bold and italics by turns and joins them without a
    // space, hence the blank inside the first pair of quotes.
    if (option.argument != nullptr)
      out += ".BI \"" + roff(option.name) + " \" \"" + roff(option.argument) + "\"\n";
    else
      out += ".B " + roff(option.name) + "\n";
    // The three texts are joined before the escaping, so that roff sees the paragraph as a whole
    // and does not take the start of the range or default text for the start of a line.
    out +=
        roff(std::string(option.help) + rangeText(option.range) + defaultText(option, defaults)) +
        "\n";
  }
  return out;
}

}  // namespace vexa::qvd
