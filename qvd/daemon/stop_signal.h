// The stop-signal hook: SIGINT and SIGTERM, or the daemon's idle timer,
// become one orderly stop. The signal handler only records the signal and
// writes one byte into a wake-up socket pair watched on IO queue 5; the
// stop itself is decided on that IO thread, which signals the condition
// the main thread waits on and then runs the optional stop callback. A
// stop is requested at most once per process.
//
// The hook lock guards the flags, the notifier and the restart timer; the
// signal handler takes no lock (it reads atomic flags, and removal waits
// until no handler is inside the notifier). The callback always runs
// without the hook lock.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

using StopCallback = void (*)();

// Installs the handlers for SIGINT and SIGTERM; the callback runs at once
// when a stop was requested before. Needs the library open (queues 2, 5).
vexaStatus sigtermInstall(StopCallback callback);
// Blocks while the hook is installed and no stop has been requested.
void sigtermWait();
// Requests the stop from normal code; only the first request counts.
void sigtermRequestStop();
void sigtermRemove();
// Puts /dev/null in place of standard input.
void closeStandardInput();

// Tests: forget an earlier stop so that another daemon can run in the
// process.
void sigtermResetForTest();

}  // namespace vexa::qvd
