// The daemon engine as the library's open and close see it. In the daemon
// flavours the same two entry points start and stop a daemon: the program
// registers its engine before the first open, and the open and close run
// its steps at fixed points. Without a registered engine (library tests
// of the daemon flavour) open and close behave as in the client flavour,
// except that they start no IO thread.
#pragma once

#include "vexa_internal.h"

namespace vexa::library {

struct DaemonEngine {
  // Inside the one-time globals step, and undone on its failure path.
  vexaStatus (*createPacketBufferPools)();
  void (*destroyPacketBufferPools)();
  // Before the event manager opens.
  vexaStatus (*preInit)();
  // Releases whatever preInit left waiting when a later open step fails.
  void (*releasePriorityListener)();
  // Last step of the open, with the open lock held.
  vexaStatus (*init)();
  // First step of the last close.
  void (*shutdown)();
  // After queues, groups and transports are gone, with the open lock held.
  void (*cleanup)();
};

// Registers the engine (none: back to the plain open); not while open.
void setDaemonEngine(const DaemonEngine* engine);

// The daemon's callback profiler: while one is set, the dispatching
// threads of the daemon flavours call it with a callback's address and
// closure before the callback and with none after it. Any thread may set
// or clear it; a dispatch that began with a profiler ends with the same.
using ProfileMark = void (*)(const void* callback, const void* closure);
void setProfileMark(ProfileMark mark);

}  // namespace vexa::library
