// The option parser in-process: defaults, each kind of option, the "-debug"
// bit list, the post-checks that adjust values with a message, and the
// values derived after parsing, and the manual page written from the
// option table. The refusals with their exact messages are
// checked against the real program in qvd_program_test.
#include "options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "daemon_manual.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

// What one run of the parser gives back: its answer and the messages it logged, in text form. The
// parsed values themselves stay in the global record.
struct Parsed {
  vexaStatus status;
  std::vector<std::string> log;
};

// Every call starts from the defaults, so options() afterwards shows this command line alone and
// the tests don't depend on their order. The arguments carry no program name, as the parser
// expects. argv points into the strings of `arguments`, which is taken by value and so outlives
// the parse.
Parsed parse(std::vector<std::string> arguments, bool secure = false) {
  resetOptions();
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  test::LogCapture capture;
  vexaStatus status = parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), secure);
  return {status, capture.texts()};
}

TEST(DaemonOptions, DefaultsWithoutArguments) {
  Parsed parsed = parse({});
  ASSERT_EQ(parsed.status, VEXA_SUCCESS);
  EXPECT_TRUE(parsed.log.empty());
  const DaemonOptions& o = options();
  EXPECT_EQ(o.reliability, 60);
  EXPECT_FALSE(o.logfile.has_value());
  EXPECT_EQ(o.logMaxRotations, 10);
  EXPECT_EQ(o.udpTtl, 16);
  // The TTL is held twice: the number as given and the byte derived from it, which has to agree
  // even when no argument was parsed.
  EXPECT_EQ(o.udpTtlByte, 16);
  EXPECT_EQ(o.listen, "7500");
  EXPECT_EQ(o.http, 1);
  EXPECT_EQ(o.ipMulticastAll, 1);
  EXPECT_EQ(o.routingLogConfig, 1);
  EXPECT_EQ(o.haInterfaceAddr, "");
  EXPECT_EQ(o.stateDescription, "Active");
  EXPECT_EQ(o.neighborTimeout, 65);
  EXPECT_EQ(o.networkThreads, 1);
  EXPECT_EQ(o.tlsMinProtoVersion, "TLS1_2_VERSION");
  EXPECT_TRUE(o.multicastOn);
  EXPECT_FALSE(o.managed);
  EXPECT_EQ(o.debug, 0u);
}

TEST(DaemonOptions, EachKindStoresItsValue) {
  ASSERT_EQ(parse({"-reliability", "30", "-loss", "2.5", "-logfile", "/tmp/x.log", "-no-multicast",
                   "-no-ip-multicast-all", "-qvdm", "spec", "-no-http", "-network-threads", "4"})
                .status,
            VEXA_SUCCESS);
  const DaemonOptions& o = options();
  EXPECT_EQ(o.reliability, 30);
  EXPECT_DOUBLE_EQ(o.loss, 2.5);
  EXPECT_EQ(o.logfile.value_or(""), "/tmp/x.log");
  EXPECT_EQ(o.noMulticast, 1);
  // One switch shows in two fields, the raw count set to 1 and the derived flag turned off.
  EXPECT_FALSE(o.multicastOn);
  EXPECT_EQ(o.ipMulticastAll, 0);
  EXPECT_TRUE(o.managed);
  EXPECT_EQ(o.http, 0);
  EXPECT_EQ(o.networkThreads, 4);
  // Option names and their values are both copied: five options with a value make 10 strings and
  // three bare switches bring them to 13.
  EXPECT_EQ(o.arguments.size(), 13u);
}

struct DebugCase {
  std::vector<std::string> arguments;
  uint64_t mask;
};

TEST(DaemonOptions, DebugBitLists) {
  // Each number sets one bit of the mask. 10 and 14 give 0x400 + 0x4000 = 0x4400, and 60 with 0
  // sets the top and bottom bits of 0x1000000000000001. A number past 63 wraps by 64, so 70 sets
  // bit 6, 0x40. With no number after it, "-debug" leaves the mask 0.
  const DebugCase cases[] = {
      {{"-debug", "10", "14"}, 0x4400}, {{"-debug", "-foreground"}, 0},
      {{"-debug", "70"}, 0x40},         {{"-debug", "60", "0"}, 0x1000000000000001ull},
      {{"-debug", "abc"}, 0x1},  // no digits reads as bit 0
  };
  for (const DebugCase& c : cases) {
    // The second argument labels a failing case, so a new case needs at least two arguments.
    ASSERT_EQ(parse(c.arguments).status, VEXA_SUCCESS) << c.arguments[1];
    EXPECT_EQ(options().debug, c.mask) << c.arguments[1];
  }
  ASSERT_EQ(parse({"-debug", "11", "-foreground"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().foreground, 1) << "the list ends at the next option";
}

// A text option takes the next argument as it stands, unlike the "-debug" list, which stops at an
// option.
TEST(DaemonOptions, TextArgumentsMayBeginWithADash) {
  ASSERT_EQ(parse({"-listen", "-odd"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().listen, "-odd");
}

// The two spellings of a switch write the same field, so the later one decides. The third line
// also shows that the lead-wildcard and wildcard switches are separate: clearing the first leaves
// the second free to be set.
TEST(DaemonOptions, LastFlagWins) {
  ASSERT_EQ(parse({"-no-permanent", "-permanent"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().noPermanent, 0);
  ASSERT_EQ(parse({"-foreground", "-no-foreground"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().foreground, 0);
  ASSERT_EQ(parse({"-no-lead-wc", "-lead-wc", "-no-wc"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().noLeadWildcard, 0);
  EXPECT_EQ(options().noWildcard, 1);
}

// A command line that is accepted but corrected, with the message it logs and the two sizes, in
// KiB, left in the record.
struct AdjustCase {
  std::vector<std::string> arguments;
  const char* message;
  int32_t logMaxSize;
  int32_t logRotate;
};

TEST(DaemonOptions, LogSizesAreAdjustedWithAMessage) {
  // 50 is below the floor and becomes 100; 3000000 is above the ceiling and becomes 2097152 KiB,
  // which is 2 GiB. With both sizes given the maximum size is kept at 500 and the rotation size
  // goes back to 0.
  const AdjustCase cases[] = {
      {{"-log-max-size", "50", "-logfile", "f"},
       "setting log file size to the minimum allowed (100KB).",
       100,
       0},
      {{"-log-max-size", "3000000", "-logfile", "f"},
       "setting log file size to the maximum allowed (~2GB).",
       2097152,
       0},
      {{"-log-max-size", "500", "-log-rotate", "1000", "-logfile", "f"},
       "-log-max-size present, ignoring -log-rotate.",
       500,
       0},
  };
  for (const AdjustCase& c : cases) {
    Parsed parsed = parse(c.arguments);
    ASSERT_EQ(parsed.status, VEXA_SUCCESS) << c.message;
    // Exactly one message is expected, and the check has to stop the test here because the next
    // line indexes the first one.
    ASSERT_EQ(parsed.log.size(), 1u) << c.message;
    EXPECT_EQ(parsed.log[0], c.message);
    EXPECT_EQ(options().logMaxSize, c.logMaxSize);
    EXPECT_EQ(options().logRotate, c.logRotate);
  }
}

// Both ends of each range are accepted. A TTL of 255 is also the largest value the derived byte
// can hold.
TEST(DaemonOptions, AcceptedBoundaryValues) {
  ASSERT_EQ(parse({"-udp-ttl", "0", "-rxc-max-loss", "100", "-neighbor-timeout", "5"}).status,
            VEXA_SUCCESS);
  EXPECT_EQ(options().udpTtlByte, 0);
  ASSERT_EQ(parse({"-udp-ttl", "255", "-rxc-max-loss", "0", "-neighbor-timeout", "65"}).status,
            VEXA_SUCCESS);
  EXPECT_EQ(options().udpTtlByte, 255);
}

// A number too large for 32 bits is held at INT32_MAX instead of losing its high bits. 4294967312
// is 2^32 + 16, so cutting it would give a valid TTL of 16; held at the maximum, it falls outside
// 0 to 255 and is refused.
TEST(DaemonOptions, IntegersBeyondThirtyTwoBitsHoldAtTheEnd) {
  ASSERT_EQ(parse({"-reliability", "99999999999"}).status, VEXA_SUCCESS);
  EXPECT_EQ(options().reliability, INT32_MAX);
  ASSERT_EQ(parse({"-udp-ttl", "4294967312"}).status, VEXA_INVALID_ARGUMENT) << "not cut to 16";
}

TEST(DaemonOptions, DerivedValues) {
  ASSERT_EQ(parse({"-rxc-max-loss", "50", "-reuse-port", "7600"}).status, VEXA_SUCCESS);
  EXPECT_DOUBLE_EQ(options().lossFraction, 0.5);
  EXPECT_DOUBLE_EQ(options().lossFactor, 1.0);
  // The port is kept in network order, ready for a socket address, so a comparison with plain 7600
  // would fail on a little-endian host.
  EXPECT_EQ(options().reusePortNumber, htons(7600));
}

// An "ssl:" specification never fails the parse here: the plain build accepts it and logs one
// note, and the secure build logs nothing.
TEST(DaemonOptions, SslListenIsNotedByNonSecureBuildsOnly) {
  const char* note =
      "Non-secure daemon ignores the use of the 'ssl:' protocol specification for the daemon's "
      "listen parameter.";
  Parsed plain = parse({"-listen", "ssl:7500"});
  ASSERT_EQ(plain.status, VEXA_SUCCESS);
  ASSERT_EQ(plain.log.size(), 1u);
  EXPECT_EQ(plain.log[0], note);
  EXPECT_TRUE(parse({"-listen", "ssl:7500"}, true).log.empty());
  EXPECT_TRUE(parse({"-listen", "tcp:7500"}).log.empty());
}

TEST(DaemonOptions, UdpPortTexts) {
  uint16_t port = 0;
  EXPECT_TRUE(parseUdpPort("1", &port));
  EXPECT_EQ(port, htons(1));
  EXPECT_TRUE(parseUdpPort("65535", &port));
  // The text must be digits from end to end. Conversions in the manner of strtol would skip the
  // space in " 80" and take the sign in "+80", so these cases hold the parser to the stricter
  // rule.
  for (const char* bad : {"0", "65536", "70000", "12ab", "", " 80", "+80", "-1"})
    EXPECT_FALSE(parseUdpPort(bad, &port)) << bad;
}

TEST(DaemonOptions, PrescanFindsNoMulticastAnywhere) {
  resetOptions();
  // This argv includes the program name, unlike the one parse() builds. The switch stands last,
  // behind an option and its value, and is found without the parser having run.
  const char* argv[] = {"qvd", "-listen", "7600", "-no-multicast"};
  prescanNoMulticast(4, argv);
  EXPECT_FALSE(options().multicastOn);
}

// The option names of the manual's entries, as the parser knows them,
// each with whether it takes an argument.
std::vector<std::pair<std::string, bool>> manualOptions(const std::string& manual) {
  std::vector<std::pair<std::string, bool>> names;
  size_t at = 0;
  while ((at = manual.find(".TP\n", at)) != std::string::npos) {
    at += 4;
    // An entry with an argument begins with .BI and a quoted name, five characters before the
    // name; a bare switch begins with .B and a space, three characters.
    const bool argument = manual.compare(at, 5, ".BI \"") == 0;
    const size_t begin = at + (argument ? 5 : 3);
    // The quoted name ends at the space before its closing quote, a bare one at the end of its
    // line.
    const size_t end = manual.find_first_of(argument ? " " : "\n", begin);
    std::string name;
    for (size_t i = begin; i < end; ++i) {
      // The page escapes each dash as "\-", so dropping the backslashes turns "\-udp\-ttl" back
      // into "-udp-ttl".
      if (manual[i] != '\\') name += manual[i];
    }
    names.emplace_back(name, argument);
  }
  return names;
}

TEST(DaemonOptions, ManualListsEveryOptionOfTheParser) {
  const std::string manual = daemonOptionsManual();
  const auto names = manualOptions(manual);
  // Adding an option to the table or removing one means changing this count.
  EXPECT_EQ(names.size(), 54u);
  for (const auto& [name, argument] : names) {
    std::vector<std::string> arguments{name};
    if (argument) arguments.push_back("1");
    // The status is left unchecked, since "1" need not be a valid value for every option; only a
    // name the parser doesn't know fails the test.
    for (const std::string& line : parse(arguments).log)
      EXPECT_EQ(line.find("unrecognized"), std::string::npos) << name << ": " << line;
  }
  EXPECT_EQ(names.front().first, "-reliability") << "in the parser's order";
  EXPECT_EQ(names.back().first, "-tls-ciphersuite");
  const std::string page = daemonManualPage("9.9.9");
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(page.rfind(".TH QVD 1 \"\" \"vexa 9.9.9\"", 0), 0u);
  EXPECT_NE(page.find(manual), std::string::npos);
}

struct ManualEntryCase {
  const char* option;
  const char* text;  // the entry's closing words: range and default
};

TEST(DaemonOptions, ManualGivesRangesAndDefaultsOfTheChecks) {
  const std::string manual = daemonOptionsManual();
  const ManualEntryCase cases[] = {
      {".BI \"\\-udp\\-ttl \" \"hops\"\n",
       "From 0 to 255; a value outside is refused. Default: 16.\n"},
      {".BI \"\\-rxc\\-max\\-loss \" \"percent\"\n",
       "From 0 to 100; a value outside is refused. Default: 0.\n"},
      {".BI \"\\-neighbor\\-timeout \" \"seconds\"\n",
       "From 5 to 65; a value outside is refused. Default: 65.\n"},
      {".BI \"\\-network\\-threads \" \"count\"\n",
       "From 1 to 128; another value gives 3. Default: 1.\n"},
      {".BI \"\\-log\\-max\\-size \" \"KiB\"\n",
       "From 100 to 2097152: a smaller value other than 0 is raised to 100, a larger one lowered "
       "to 2097152, with a message. Default: 0.\n"},
      {".BI \"\\-udp\\-buffer\\-size \" \"bytes\"\n",
       "At least 0; a smaller value is refused. Default: 0.\n"},
      {".BI \"\\-reuse\\-port \" \"port\"\n", "From 1 to 65535; a value outside is refused.\n"},
      {".BI \"\\-listen \" \"[tcp:][host:]port\"\n", "Default: \"7500\".\n"},
      {".B \\-permanent\n", "This is the default.\n"},
      {".B \\-no\\-permanent\n", "comes.\n"},
  };
  for (const ManualEntryCase& entry : cases) {
    const size_t at = manual.find(entry.option);
    ASSERT_NE(at, std::string::npos) << entry.option;
    // For the last entry the search finds nothing, and substr then cuts the oversized length at
    // the end of the text.
    const size_t end = manual.find(".TP\n", at);
    const std::string body = manual.substr(at, end - at);
    const std::string tail = entry.text;
    // Without this check a body shorter than the tail would make the subtraction below wrap
    // around.
    ASSERT_GE(body.size(), tail.size()) << body;
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
  }
}

}  // namespace
}  // namespace vexa::qvd
