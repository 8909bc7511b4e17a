// Test helper: the daemon engine inside the test process, started through
// the library's open with the given options (a log file in a temporary
// directory, in the foreground, without multicast) and stopped through its
// close. Transports made by the test with vexaTransport_Create reach it
// over TCP like any client; those made with _vexaTransport_CreateInternal
// become its internal sessions. The library clock may be driven by the
// test (util/clock.h); the helper's own waits use the steady clock.
//
// Given a daemon build, the daemon runs with its services (and its
// administration interface, which the test then sets up with "-http" and
// the like), its options parsed as that build parses them; without one it
// runs the engine's own services and "-no-http". The routing build's calls
// under the routing lock are in inprocess_router.h.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "build_services.h"
#include "daemon.h"
#include "daemon_start.h"
#include "options.h"
#include "stop_signal.h"
#include "support/daemon_process.h"
#include "util/clock.h"

namespace vexa::test {

class InProcessDaemon {
 public:
  explicit InProcessDaemon(const qvd::DaemonBuild* build = nullptr) : build_(build) {
    qvd::sigtermResetForTest();
    qvd::installDaemonEngine();
  }
  ~InProcessDaemon() { stop(); }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  vexaStatus start(std::vector<std::string> arguments = {}) {
    port_ = freePort();
    qvd::resetOptions();
    qvd::options().programName = "qvd";
    arguments.insert(arguments.begin(), {"-listen", std::to_string(port_)});
    arguments.insert(arguments.end(), {"-logfile", logPath(), "-foreground", "-no-multicast"});
    if (build_ == nullptr) arguments.push_back("-no-http");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    qvd::prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    const bool secure = build_ != nullptr && build_->security->secure();
    vexaStatus status = qvd::parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), secure);
    if (status != VEXA_SUCCESS) return status;
    if (build_ != nullptr) qvd::setDaemonBuild(*build_);
    status = vexa_Open();
    open_ = status == VEXA_SUCCESS;
    if (!open_) std::fprintf(stderr, "daemon start failed:\n%s", logText().c_str());
    return status;
  }
  void stop() {
    if (open_) vexa_Close();
    open_ = false;
    if (build_ != nullptr) qvd::setDaemonBuild(qvd::plainDaemonBuild());
    qvd::sigtermResetForTest();
    vexa::clock::release();
  }
  uint16_t port() const { return port_; }
  std::string daemonSpec() const { return "tcp:" + std::to_string(port_); }
  std::string logPath() const { return directory_.path("qvd.log"); }
  std::string logText() const { return readFile(logPath()); }
  // Waits (steady clock) until the log holds the text.
  bool waitForLog(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (logText().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  TempDirectory directory_;
  const qvd::DaemonBuild* build_ = nullptr;
  uint16_t port_ = 0;
  bool open_ = false;
};

}  // namespace vexa::test
