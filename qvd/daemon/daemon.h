// The daemon's process-wide state: the daemon lock and the facts of the
// running daemon. Its start and stop are in daemon_start.h.
//
// The daemon lock guards the shutting-down flag, the priority-listener
// hand-shake, the IO thread load counters and the tables of the later
// parts (services, networks, sockets, sessions). Lock order: the daemon
// lock before a service's, a network's or a session's lock. The library's
// open lock is held around all of daemonInit and daemonShutdown.
#pragma once

#include <cstdint>

#include "os/mutex_hold.h"
#include "vexa_internal.h"

namespace vexa::qvd {

vexaMutex* daemonLock();

class DaemonLock : public MutexHold {
 public:
  DaemonLock() : MutexHold(daemonLock()) {}
};

vexaStatus createPacketBufferPools();
void destroyPacketBufferPools();

// Facts of the running daemon.
bool daemonShuttingDown();
int32_t cachedClock();  // seconds, refreshed every second
int32_t daemonProcessId();
vexaTimeSpec daemonStartTime();
const char* daemonUserName();
vexaQueue daemonQueue();

// The idle timer of "-no-permanent": a stop 60 seconds after the last
// client left. Cancelled when a session starts, armed when the last goes.
inline constexpr double kIdleSeconds = 60.0;
void cancelIdleTimer();
void armIdleTimer();

// Packet buffer pools of the daemon (made by the library's globals).
vexaPool* packetBufferPool();
vexaPool* accumulatorBufferPool();

}  // namespace vexa::qvd
