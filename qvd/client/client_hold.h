// The hold of new sessions on a managed daemon ("-qvdm"). Until its
// daemon manager first releases them, and again while an update runs,
// sessions that open with the ready check are held: a TCP session's first
// init waits in the delayed-client table, a transport of this process
// waits before its init. An update begins only when no init is in
// progress (the pending-init count), and ends by resuming the held
// sessions of a port (or of all ports) on the first IO queue.
//
// All of this state lives under the daemon lock; the hold flag starts on.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;

// At daemon start: an empty table and the hold flag on.
void resetClientHold();
// The first init's hold step (record locked; released and retaken
// around the daemon lock): 1 when the init may proceed, 0 when held.
int holdClientInit(DaemonClient* client);
// After an init has ended, for a ready-checked session.
void endClientInit(bool readyCheck);
// Before an update or a status is applied: waits until no init is in
// progress, then holds new sessions.
void beginClientHold();
// Releases the held sessions of the port (network order; 0: all); a
// non-zero reason refuses them with that status.
void resumeDelayedClients(uint16_t port, uint32_t reason);
// Transports of this process: waits (polling every 0.1 s) while new
// sessions are held, then counts the caller as a pending init.
void waitClientHold();
// Close path, daemon lock held: true when the close is put off (an update
// is running); otherwise a held session leaves the table.
bool deferClientClose(vexaIpq* link, DaemonClient* client);
// What tests look at.
bool clientHoldOn();
size_t delayedClientCount();
int32_t pendingInitCount();

}  // namespace vexa::qvd
