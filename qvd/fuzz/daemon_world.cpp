// The fuzz targets' daemon engine in a network namespace of its own (see
// daemon_world.h).
#include "fuzz/daemon_world.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "build_services.h"
#include "daemon.h"
#include "daemon_start.h"
#include "options.h"
#include "stop_signal.h"
#include "vexa_internal.h"

namespace vexa::qvd::fuzz {
namespace {

// A new network namespace starts with its loopback interface down. The current flags are read
// first so that setting them adds the two bits and keeps the others; if that read fails, the write
// is not tried.
bool loopbackUp() {
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(probe, SIOCSIFFLAGS, &request) == 0;
  close(probe);
  return up;
}

// True only between a successful vexa_Open and the next stop, so that a stop without a running
// engine, or a second stop, does not call vexa_Close.
bool started = false;

}  // namespace

bool startDaemonWorld(const std::vector<std::string>& extra) {
  return startDaemonWorld(extra, plainDaemonBuild());
}

bool startDaemonWorld(const std::vector<std::string>& extra, const DaemonBuild& build) {
  // The first call alone runs this block: later calls get its answer and their options and build
  // are ignored, even after stopDaemonWorld.
  static const bool ready = [&] {
    if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return false;
    sigtermResetForTest();
    installDaemonEngine();
    resetOptions();
    options().programName = "qvd";
    // VEXA_FUZZ_LOG names a file for the daemon's log when a run is to be
    // looked into.
    const char* log = std::getenv("VEXA_FUZZ_LOG");
    std::vector<std::string> arguments = {
        "-listen",     "7500",          "-logfile", log != nullptr ? log : "/dev/null",
        "-foreground", "-no-multicast", "-no-http"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of the arguments vector, so the extra options are
    // appended before and the vector must not change afterwards.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    if (parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false) != VEXA_SUCCESS)
      return false;
    // Set only once the options have parsed, so refused options leave the build as it was.
    setDaemonBuild(build);
    started = vexa_Open() == VEXA_SUCCESS;
    return started;
  }();
  return ready;
}

void stopDaemonWorld() {
  if (started) vexa_Close();
  started = false;
  setDaemonBuild(plainDaemonBuild());
  sigtermResetForTest();
}

}  // namespace vexa::qvd::fuzz
