// The qvsd program as a process: it binds the system's TLS libraries
// through the links beside it without a word, starts its certificate kit
// from its store file, logs the bound library's version text as the last
// line of its start-up and stops on SIGTERM with exit code 0; qvd, which
// carries no TLS, logs no such line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"

namespace {

using vexa::test::DaemonProcess;

// The version text of the system's library, as the probe program binds
// it.
std::string boundVersionText() {
  DaemonProcess probe(VEXA_SSL_PROBE_PATH);
  probe.start({"version"});
  if (probe.waitExit() != 0) return "";
  std::string text = probe.standardOutput();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The texts of the log lines, after the program's name and ": ".
std::vector<std::string> logTexts(const std::string& log, const std::string& program) {
  std::vector<std::string> texts;
  const std::string marker = program + ": ";
  for (const std::string& line : lines(log)) {
    const size_t at = line.find(marker);
    texts.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
  }
  return texts;
}

struct DaemonRun {
  int exitCode = -1;
  std::string out;
  std::vector<std::string> log;
};

// Starts the program in the foreground on a free port, waits until its
// start-up has ended (its listener accepts and the log has settled on the
// expected last line, when one is given) and stops it with SIGTERM.
DaemonRun startAndStop(const std::string& program, const std::string& lastLine,
                       const std::string& store) {
  DaemonProcess daemon(program);
  const uint16_t port = vexa::test::freePort();
  daemon.start({"-listen", std::to_string(port), "-foreground", "-no-multicast", "-store", store});
  DaemonRun run;
  if (!daemon.waitListening(port)) return run;
  if (!lastLine.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (daemon.standardError().find(lastLine + "\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.exitCode = daemon.stop();
  run.out = daemon.standardOutput();
  run.log = logTexts(daemon.standardError(), program);
  return run;
}

TEST(QvsdProgram, LogsTheBoundLibrarysVersionAtTheEndOfItsStartAndStopsOnSigterm) {
  const std::string version = boundVersionText();
  ASSERT_FALSE(version.empty());
  ASSERT_NE(version.find("OpenSSL 3."), std::string::npos) << version;
  vexa::test::TempDirectory directory;
  const DaemonRun qvsd = startAndStop(VEXA_QVSD_PATH, version, directory.path("qvsd.store"));
  EXPECT_EQ(qvsd.exitCode, 0);
  ASSERT_FALSE(qvsd.log.empty());
  EXPECT_EQ(qvsd.log.front().rfind("Command line: ", 0), 0u) << "the loader wrote nothing";
  EXPECT_EQ(qvsd.log.back(), version) << "the last line of the start-up";
  EXPECT_EQ(std::count(qvsd.log.begin(), qvsd.log.end(), version), 1);

  const DaemonRun qvd = startAndStop(VEXA_QVD_PATH, "", directory.path("qvd.store"));
  EXPECT_EQ(qvd.exitCode, 0);
  EXPECT_EQ(qvd.out, qvsd.out) << "the same banner, nothing more";
  EXPECT_EQ(std::count(qvd.log.begin(), qvd.log.end(), version), 0);
  ASSERT_FALSE(qvd.log.empty());
  EXPECT_EQ(std::count(qvsd.log.begin(), qvsd.log.end(), "Initializing random pool..."), 1)
      << "the certificate kit started";
  EXPECT_EQ(qvd.log.size() + 3, qvsd.log.size())
      << "the version line, the kit's line and the HTTPS interface's line are the only "
         "difference";
}

}  // namespace
