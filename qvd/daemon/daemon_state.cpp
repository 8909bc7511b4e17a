// The daemon's process-wide facts, its idle timer and its packet buffer
// pools.
#include "daemon_state.h"

#include "daemon.h"
#include "event_manager.h"
#include "options.h"
#include "stop_signal.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kPacketBuffers = 3000;
constexpr uint32_t kPacketBufferSize = 1464;
constexpr int32_t kAccumulatorBuffers = 4;
constexpr uint32_t kAccumulatorBufferSize = 1048576;

DaemonState state;

// An expired idle timer ends in sigtermRequestStop, so this callback tears nothing down and
// touches no daemon state itself.
void onIdleTimer(vexaEvent, vexaMsg, void*) { sigtermRequestStop(); }

using vexa::events::destroyEvent;

}  // namespace

DaemonState& daemonState() { return state; }

int32_t clockSeconds() { return static_cast<int32_t>(vexa::clock::now()); }

// Refreshes the cached seconds through an atomic store, so cachedClock() can be called from other
// threads without the daemon lock. Between two ticks those readers see the value of the last one.
void onClockTimer(vexaEvent, vexaMsg, void*) { state.cachedClock.store(clockSeconds()); }

vexaMutex* daemonLock() { return &state.lock; }

// Read without the daemon lock: callers may hold a service or network
// lock, which ranks below it.
bool daemonShuttingDown() { return state.shuttingDown.load(); }

int32_t cachedClock() { return state.cachedClock.load(); }
int32_t daemonProcessId() { return state.processId; }
vexaTimeSpec daemonStartTime() { return state.startClock; }
const char* daemonUserName() { return state.userName.c_str(); }
vexaQueue daemonQueue() { return state.queue; }
vexaPool* packetBufferPool() { return state.packetBuffers; }
vexaPool* accumulatorBufferPool() { return state.accumulatorBuffers; }

void cancelIdleTimer() {
  DaemonLock hold;
  destroyEvent(state.idleTimer);
}

// Replaces the current idle timer with a new one, so each call starts the kIdleSeconds wait again.
// The daemon lock is held throughout, which keeps a concurrent cancelIdleTimer from acting on a
// half-replaced handle.
void armIdleTimer() {
  DaemonLock hold;
  // Without the noPermanent option the daemon never gets an idle timer. The other two tests keep a
  // timer from being created before the queue exists or once shutdown has begun.
  if (!options().noPermanent || state.queue == 0 || state.shuttingDown) return;
  destroyEvent(state.idleTimer);
  // A failed creation leaves the handle 0 and is not reported; the daemon then runs on without an
  // idle stop.
  if (vexaEvent_CreateTimer(&state.idleTimer, state.queue, onIdleTimer, kIdleSeconds, nullptr) !=
      VEXA_SUCCESS)
    state.idleTimer = 0;
}

// Creates just the pools that are still null, so a repeated call is harmless. When the second pool
// fails the first one stays, and a later call retries the missing one alone.
vexaStatus createPacketBufferPools() {
  if (state.packetBuffers == nullptr && _vexaBuffer_CreatePool(&state.packetBuffers, kPacketBuffers,
                                                               kPacketBufferSize) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  if (state.accumulatorBuffers == nullptr &&
      _vexaBuffer_CreatePool(&state.accumulatorBuffers, kAccumulatorBuffers,
                             kAccumulatorBufferSize) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  return VEXA_SUCCESS;
}

void destroyPacketBufferPools() {
  if (state.packetBuffers != nullptr) _vexaPool_Destroy(state.packetBuffers);
  if (state.accumulatorBuffers != nullptr) _vexaPool_Destroy(state.accumulatorBuffers);
  // Null pointers let createPacketBufferPools build both pools again and make a second destroy do
  // nothing.
  state.packetBuffers = state.accumulatorBuffers = nullptr;
}

}  // namespace vexa::qvd
