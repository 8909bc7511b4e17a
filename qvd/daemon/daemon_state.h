// The daemon's process-wide facts as start-up and shutdown (daemon.cpp)
// set them; everything else reads them through daemon.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonState {
  vexaMutex lock;
  bool lockMade = false;
  std::atomic<bool> shuttingDown{false};  // also read without the lock
  vexaTimeSpec startClock{};
  std::atomic<int32_t> cachedClock{0};
  int32_t processId = 0;
  std::string userName;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent idleTimer = 0;
  vexaEvent clockTimer = 0;
  vexaPool* packetBuffers = nullptr;
  vexaPool* accumulatorBuffers = nullptr;
};

DaemonState& daemonState();

// The clock in whole seconds, and the daemon queue's timer that keeps
// cachedClock() with it.
int32_t clockSeconds();
inline constexpr double kClockInterval = 1.0;
void onClockTimer(vexaEvent, vexaMsg, void*);

}  // namespace vexa::qvd
