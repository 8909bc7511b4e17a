// The main thread parses the options, opens the library (which starts the
// daemon), waits for the stop request and closes the library (which stops
// it). It does nothing else while the daemon runs.
#include "daemon_main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_start.h"
#include "options.h"
#include "stop_signal.h"
#include "thread_priority.h"

namespace vexa::qvd {
namespace {

bool keepsTerminal() { return options().foreground != 0 || options().debug != 0; }

// SIGINT and SIGTERM wait while the daemon starts: a stop asked for
// before the hook is installed is then carried out by it, not by the
// default action. The threads started meanwhile keep them blocked, so the
// main thread alone takes them.
void holdStopSignals(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(how, &stops, nullptr);
}

}  // namespace

int daemonMain(int argc, const char* const* argv, const DaemonBuild& build) {
  setDaemonBuild(build);
  options().programName = argc > 0 && argv[0] != nullptr ? argv[0] : "qvd";
  prescanNoMulticast(argc, argv);
  // A peer that goes away must never end the process.
  signal(SIGPIPE, SIG_IGN);
  holdStopSignals(SIG_BLOCK);
  if (raiseThreadPriority() != 0) return 1;
  build.security->loadSslLibraries(argv);
  std::printf("%s", kDaemonBanner);
  std::fflush(stdout);
  if (parseDaemonOptions(argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                         build.security->secure()) != VEXA_SUCCESS)
    return 1;
  if (!keepsTerminal()) closeStandardInput();
  installDaemonEngine();
  if (vexaStatus status = vexa_Open(); status != VEXA_SUCCESS) {
    _vexa_derror("startup aborted: %s.", vexaStatus_GetText(status));
    return 1;
  }
  if (!keepsTerminal() && chdir("/") != 0) _vexa_derror("unable to change to the root directory.");
  // Without the hook no stop could ever be requested: a daemon that
  // cannot be stopped in order does not run.
  vexaStatus installed = sigtermInstall(nullptr);
  if (installed == VEXA_SUCCESS) {
    holdStopSignals(SIG_UNBLOCK);
    sigtermWait();
  } else {
    _vexa_derror("unable to install the stop-signal hook: %s.", vexaStatus_GetText(installed));
  }
  sigtermRemove();
  vexa_Close();
  return installed == VEXA_SUCCESS ? 0 : 1;
}

}  // namespace vexa::qvd
