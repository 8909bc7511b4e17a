// The listen socket of a service port: one UDP socket bound to the port,
// shared by every receiving network of that port, with its membership
// table (group -> number of networks that joined it) and its receive
// thread.
//
// Locking and references:
//  - The listen table, a record's use count and its thread link change
//    under the daemon lock. `lock` guards the socket handle and the
//    memberships (the receive thread replaces the socket when the network
//    went down and joins the groups again on the new one).
//  - The table holds one reference and the receive thread one; the last
//    release frees the record.
//  - Stop order: the stop flag, a wake-up byte, join the thread, then
//    close the socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct ListenSocket {
  vexaMutex lock;
  uint16_t port = 0;              // network order
  uint32_t interfaceAddress = 0;  // network order; the daemon's own address there
  std::atomic<int32_t> references{1};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  vexaSocketHandle socket = VEXA_INVALID_SOCKET;  // under `lock`
  vexaSocketHandle wakeRead = VEXA_INVALID_SOCKET;
  vexaSocketHandle wakeWrite = VEXA_INVALID_SOCKET;
  vexaI32Map* memberships = nullptr;  // under `lock`
  vexaThread* thread = nullptr;       // under the daemon lock
  int32_t useCount = 1;               // under the daemon lock
};

// Opens the listen socket of the port and asks for its receive thread
// (daemon lock held): 0 or 1 (logged).
vexaStatus startNetworkListen(ListenSocket** out, uint32_t interfaceAddress, uint16_t port);
// The port's record (daemon lock held), not retained; none when absent.
ListenSocket* findListenSocket(uint16_t port);
// Drops one use; the last closes the socket after its thread ended. Takes
// the daemon lock itself (call without it).
void releaseListenSocket(uint16_t port);
// 0, 1 (no listen socket for the port) or 68 (the join failed). Daemon
// lock held.
vexaStatus joinListenGroup(uint16_t port, uint32_t group, uint32_t interfaceAddress);
vexaStatus leaveListenGroup(uint16_t port, uint32_t interfaceAddress, uint32_t group);

void listenSocketRetain(ListenSocket* record);
void listenSocketRelease(ListenSocket* record);

// The receive thread's re-creation of the socket after the network went
// down: a new socket on the port with every group joined again, every
// 0.25 s until it works or the record stops. False once stopping.
bool recreateListenSocket(ListenSocket* record);

}  // namespace vexa::qvd
