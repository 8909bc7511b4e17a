// The daemon's start and stop order. The daemon runs inside the daemon
// flavour of the library: opening the library starts it (daemonPreInit,
// then daemonInit once the event machinery is up) and the last close stops
// it (daemonShutdown first, daemonCleanup once queues and transports are
// gone). The library's open lock is held around all of daemonInit and
// daemonShutdown.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

// Hands the engine's lower units the implementations of their interfaces
// to the higher ones: the wire protocol, the client sessions, the daemon
// manager and the host status. Part of installDaemonEngine; a test that
// drives engine parts without the library's open calls it itself.
void connectEngineUnits();

// Registers the daemon with the library, so that vexa_Open starts it
// (connecting the engine's units first).
void installDaemonEngine();

vexaStatus daemonPreInit();
vexaStatus daemonInit();
void releasePriorityListener();
void daemonShutdown();
void daemonCleanup();

}  // namespace vexa::qvd
