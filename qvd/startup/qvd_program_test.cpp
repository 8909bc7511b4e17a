// The qvd program as a process: the banner, the log's command line, the
// exact messages and exit code 1 of refused options, the greeting bytes on
// a raw socket, clean stops on SIGINT and SIGTERM with and without
// connections, and the pause and recovery when descriptors run out.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "daemon_log.h"
#include "support/daemon_process.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawClient;

// Besides being the program to launch, this path is the prefix expected in front of refusal
// messages that start with ": ", so it must match the name the daemon prints for itself.
const std::string kProgram = VEXA_QVD_PATH;
// The twelve bytes a client reads before it has sent anything: the version, 4, is in byte 7 and
// the last byte is 0, where greeting() puts 1.
const std::vector<unsigned char> kDaemonGreeting = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};

// Only the low byte of the version is stored, so values above 255 would wrap: 256 would go out as
// 0.
std::vector<unsigned char> greeting(uint32_t version) {
  return {0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(version), 0, 0, 0, 1};
}

struct Running {
  DaemonProcess daemon{kProgram};
  uint16_t port = vexa::test::freePort();
  std::string log() const { return vexa::test::readFile(daemon.path("qvd.log")); }
  // Extra options go after -listen and -logfile, so a plain start always gives the command line
  // the banner test expects. The result is that of waitListening, so tests assert it before they
  // connect.
  bool start(std::vector<std::string> extra = {}, rlim_t descriptors = 0) {
    std::vector<std::string> arguments = {"-listen", std::to_string(port), "-logfile",
                                          daemon.path("qvd.log")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    daemon.start(arguments, descriptors);
    return daemon.waitListening(port);
  }
};

TEST(QvdProgram, BannerCommandLineAndCleanStop) {
  // Each signal needs its own Running, because the process is gone after the first stop.
  for (int number : {SIGTERM, SIGINT}) {
    Running qvd;
    ASSERT_TRUE(qvd.start());
    EXPECT_EQ(qvd.daemon.standardOutput(), vexa::qvd::kDaemonBanner);
    // The closing newline is part of the match, so anything logged after the file path would fail
    // the test.
    EXPECT_NE(qvd.log().find("Command line: -listen " + std::to_string(qvd.port) + " -logfile " +
                             qvd.daemon.path("qvd.log") + "\n"),
              std::string::npos);
    EXPECT_EQ(qvd.daemon.stop(number), 0) << number;
    EXPECT_NE(qvd.log().find("Shutting down."), std::string::npos);
  }
}

TEST(QvdProgram, SendsTheGreetingFirstAndRefusesOtherVersions) {
  Running qvd;
  ASSERT_TRUE(qvd.start());
  // These are the neighbours of the daemon's version 4, plus zero.
  for (uint32_t version : {3u, 5u, 0u}) {
    RawClient client;
    ASSERT_TRUE(client.connectTo(qvd.port));
    EXPECT_EQ(client.readBytes(12), kDaemonGreeting);
    ASSERT_TRUE(client.sendBytes(greeting(version)));
    EXPECT_TRUE(client.closedByPeer()) << version;
  }
  RawClient nonZero;
  ASSERT_TRUE(nonZero.connectTo(qvd.port));
  EXPECT_EQ(nonZero.readBytes(12), kDaemonGreeting);
  // Byte 7 holds the daemon's own version 4, so a version mismatch cannot explain the close; the
  // first four bytes now hold 1 instead of 0.
  ASSERT_TRUE(nonZero.sendBytes({0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_TRUE(nonZero.closedByPeer());
  EXPECT_EQ(qvd.daemon.stop(), 0);
}

TEST(QvdProgram, GreetingInPiecesIsStillRead) {
  Running qvd;
  ASSERT_TRUE(qvd.start());
  RawClient client;
  ASSERT_TRUE(client.connectTo(qvd.port));
  EXPECT_EQ(client.readBytes(12), kDaemonGreeting);
  // Five bytes and then seven make up the twelve. The 3 in the second piece lands at index 5 + 2 =
  // 7, the version byte.
  ASSERT_TRUE(client.sendBytes({0, 0, 0, 0, 0}));
  ASSERT_TRUE(client.sendBytes({0, 0, 3, 0, 0, 0, 0}));
  EXPECT_TRUE(client.closedByPeer()) << "version 3 in two pieces";
  EXPECT_EQ(qvd.daemon.stop(), 0);
}

TEST(QvdProgram, StopsCleanlyUnderConnectionLoad) {
  Running qvd;
  ASSERT_TRUE(qvd.start({"-network-threads", "4"}));
  std::vector<RawClient> clients(300);
  for (RawClient& client : clients) ASSERT_TRUE(client.connectTo(qvd.port));
  // Clients 0, 3, up to 297 send two of the twelve bytes, so the stop meets 100 half-finished
  // greetings and 200 silent connections.
  for (size_t i = 0; i < clients.size(); i += 3) clients[i].sendBytes({0, 0});
  // Client 299 connected last and sent nothing; its greeting shows that the daemon was already
  // serving the end of the queue when the stop begins.
  EXPECT_EQ(clients.back().readBytes(12), kDaemonGreeting);
  EXPECT_EQ(qvd.daemon.stop(), 0);
  for (RawClient& client : clients) EXPECT_TRUE(client.closedByPeer());
}

TEST(QvdProgram, SecondSignalDuringStopChangesNothing) {
  Running qvd;
  ASSERT_TRUE(qvd.start());
  // No wait separates the two signals, so the second can arrive while the first is still being
  // handled.
  qvd.daemon.signal(SIGTERM);
  qvd.daemon.signal(SIGTERM);
  EXPECT_EQ(qvd.daemon.waitExit(), 0);
}

TEST(QvdProgram, RunningOutOfDescriptorsPausesAcceptsThenRecovers) {
  Running qvd;
  // Sixty clients against a limit of 40 descriptors make the daemon run out while connections are
  // still waiting.
  ASSERT_TRUE(qvd.start({}, 40));
  std::vector<RawClient> clients(60);
  size_t greeted = 0;
  for (RawClient& client : clients) {
    ASSERT_TRUE(client.connectTo(qvd.port));
    // Connecting can succeed before the daemon accepts, since the kernel completes it in the
    // listen queue. Reading stops after 20 greetings, because clients beyond the limit may never
    // get one.
    if (greeted < 20 && client.readBytes(12) == kDaemonGreeting) ++greeted;
  }
  // Waits (bounded) until the daemon has hit the limit.
  for (int i = 0; i < 600 && qvd.log().find("too many open files") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(qvd.log().find("accept() failed: too many open files. Please check per-process and "
                           "system-wide limits on the number of open files."),
            std::string::npos);
  // Dropping the clients closes their connections, which lets the daemon free descriptors and
  // accept again.
  clients.clear();
  RawClient later;
  bool recovered = false;
  for (int i = 0; i < 600 && !recovered; ++i) {
    // The greeting is the real proof of recovery, as a connection alone may just sit in the listen
    // queue. The sleeps add up to at most 600 x 50 ms, or 30 seconds.
    recovered = later.connectTo(qvd.port) && later.readBytes(12) == kDaemonGreeting;
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(recovered);
  EXPECT_EQ(qvd.daemon.stop(), 0);
}

struct Refusal {
  // Must not be empty, because the first entry labels a failing case.
  std::vector<std::string> arguments;
  std::string message;  // after the program name when it starts with ": "
};

TEST(QvdProgram, RefusedOptionsGiveTheirMessageAndExitOne) {
  // The same kind of value can fail at different stages: "-5" counts as a missing integer, while "
  // -4" with its leading space gets as far as the range message. "nan" compares false with both
  // bounds, so a check that only looks for values too low or too high would let it through.
  const Refusal cases[] = {
      {{"-bogus"}, ": unrecognized option: '-bogus'."},
      {{"-listen", "7600", "stray"}, ": unrecognized option: 'stray'."},
      {{"-reliability"}, ": '-reliability' requires an integer argument."},
      {{"-reliability", "-5"}, ": '-reliability' requires an integer argument."},
      {{"-loss"}, ": '-loss' requires an integer argument."},
      {{"-listen"}, ": '-listen' requires a string argument."},
      {{"-udp-ttl", "-1"}, ": '-udp-ttl' requires an integer argument."},
      {{"-reuse-port", "0"}, "invalid -reuse-port specification: '0'"},
      {{"-reuse-port", "70000"}, "invalid -reuse-port specification: '70000'"},
      {{"-reuse-port", "75x"}, "invalid -reuse-port specification: '75x'"},
      {{"-log-max-size", "50"}, "-logfile is required for log rotation."},
      {{"-log-rotate", "1000"}, "-logfile is required for log rotation."},
      {{"-rxc-max-loss", "101"}, "the loss tolerance must be an integer between 0 and 100."},
      {{"-udp-ttl", "256"}, "-udp-ttl must be an integer between 0 and 255."},
      {{"-neighbor-timeout", "4.9"}, "-neighbor-timeout must be a value between 5 and 65."},
      {{"-neighbor-timeout", "70"}, "-neighbor-timeout must be a value between 5 and 65."},
      {{"-neighbor-timeout", "nan"}, "-neighbor-timeout must be a value between 5 and 65."},
      {{"-udp-buffer-size", " -4"}, "-udp-buffer-size must not be negative."},
  };
  for (const Refusal& c : cases) {
    DaemonProcess qvd(kProgram);
    qvd.start(c.arguments);
    EXPECT_EQ(qvd.waitExit(), 1) << c.arguments[0];
    // "-bogus" thus expects the program path followed by ": unrecognized option: '-bogus'.", while
    // "-logfile is required for log rotation." is expected as it stands.
    std::string expected = c.message.starts_with(": ") ? kProgram + c.message : c.message;
    EXPECT_NE(qvd.standardError().find(expected + "\n"), std::string::npos)
        << c.arguments[0] << ": " << qvd.standardError();
    EXPECT_EQ(qvd.standardOutput(), vexa::qvd::kDaemonBanner) << "the banner comes first";
  }
}

TEST(QvdProgram, StartUpFailureIsReportedWithExitOne) {
  DaemonProcess qvd(kProgram);
  uint16_t port = vexa::test::freePort();
  // The option itself is well formed, so the failure comes from opening the listener and not from
  // parsing.
  qvd.start({"-listen", "ipc:" + std::to_string(port)});
  EXPECT_EQ(qvd.waitExit(), 1);
  std::string errors = qvd.standardError();
  EXPECT_NE(errors.find("Local IPC not supported on this platform.\n"), std::string::npos);
  // The reason is taken from the library's own status text, so rewording it there does not break
  // this test.
  EXPECT_NE(errors.find(std::string("startup aborted: ") +
                        vexaStatus_GetText(VEXA_INITIALIZATION_FAILED) + ".\n"),
            std::string::npos)
      << errors;
}

}  // namespace
