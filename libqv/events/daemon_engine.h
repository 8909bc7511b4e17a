// The daemon engine as the library's open and close see it. In the daemon
// flavours the same two entry points start and stop a daemon: the program
// registers its engine before the first open, and the open and close run
// its steps at fixed points. Without a registered engine (library tests
// of the daemon flavour) open and close behave as in the client flavour,
// except that they start no IO thread.
#pragma once

#include "vexa_internal.h"

namespace vexa::library {

// The meeting point of a transport made inside the daemon's process and
// the daemon's internal client session for it. The transport's session
// owns the record; the daemon keeps a pointer to it from
// createInternalClient until the session's close clears `client`, and
// holds a reference on the transport object for that time, so the record
// outlives every use the daemon makes of it. `lock` guards `client` and
// `initReply`.
struct InternalLink {
  vexaTransport transport = 0;
  vexaMutex lock{};
  void* client = nullptr;       // the daemon's session record; none once closed
  vexaMsg initReply = nullptr;  // the daemon's "R" reply, taken by the init step
};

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

  // Internal client sessions of the daemon's own transports. Optional:
  // an engine without them leaves such transports on TCP.
  // The session for the link's transport, or none (no memory).
  void* (*createInternalClient)(InternalLink* link);
  // Hands a batch of envelopes to the session; the vector's messages stay
  // the caller's.
  vexaStatus (*internalClientSend)(void* client, vexaDpa* messages);
  // Closes the session outside the caller's thread.
  void (*scheduleClientClose)(void* client);
  // Whether the daemon runs managed ("-qvdm").
  bool (*managed)();
  // Managed daemons: waits while new sessions are held back, then counts
  // the caller's session as a pending init.
  void (*waitClientHold)();
  // The daemon's own id text for the service of the port (network order),
  // in a new block the caller frees; 35 when the service is gone, 19.
  vexaStatus (*copyDaemonId)(uint16_t port, char** text);

  // The framed streams of the daemon's client links. Optional: without
  // them a stream keeps to the client flavour's read path.
  // Room for `length` received bytes in the daemon's shared accumulator
  // of client-link messages (a buffer of their own when it has none): the
  // buffer, with one reference for the caller, and the offset of the room
  // in it; 19 when no buffer can be had.
  vexaStatus (*allocClientInboundBuffer)(uint32_t length, vexaBuffer** buffer, uint32_t* offset);
  // Writes the pool and traffic statistics to the log (a stream could not
  // get a read buffer).
  void (*dumpPoolStatistics)();
};

// The registered engine of a daemon flavour, or none.
const DaemonEngine* registeredEngine();

// Registers the engine (none: back to the plain open); not while open.
void setDaemonEngine(const DaemonEngine* engine);

// The daemon's callback profiler: while one is set, the dispatching
// threads of the daemon flavours call it with a callback's address and
// closure before the callback and with none after it. Any thread may set
// or clear it; a dispatch that began with a profiler ends with the same.
using ProfileMark = void (*)(const void* callback, const void* closure);
void setProfileMark(ProfileMark mark);

}  // namespace vexa::library
