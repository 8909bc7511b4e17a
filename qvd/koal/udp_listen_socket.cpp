// The listen socket table and the listen socket operations.
#include "udp_listen_socket.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_map>

#include "daemon.h"
#include "os/mutex_hold.h"
#include "select_set.h"
#include "udp_socket.h"

namespace vexa::qvd {
namespace {

// Keeps one listen socket per port and handles its start, group membership, replacement and
// shutdown. Starting builds a record, enters it in the table and asks the priority listener for a
// receive thread. The table and useCount belong to the daemon lock, while the record's own lock
// covers its socket and memberships. useCount decides when listening ends, and the separate
// reference count decides when the memory goes, so a running thread keeps its record.
constexpr uint32_t kMembershipBuckets = 16;
constexpr double kRecreatePause = 0.25;

std::unordered_map<uint16_t, ListenSocket*>& listenTable() {  // under the daemon lock
  static auto* made = new std::unordered_map<uint16_t, ListenSocket*>;
  return *made;
}

// Runs for the last reference or a failed start, when no receive thread can still be using the
// record.
void freeListenSocket(ListenSocket* record) {
  closeUdpSocket(record->socket);
  closeUdpSocket(record->wakeRead);
  closeUdpSocket(record->wakeWrite);
  if (record->memberships != nullptr) _vexaI32Map_Destroy(record->memberships);
  if (record->thread != nullptr) _vexaThread_Destroy(record->thread);
  __vexaMutex_Destroy(&record->lock);
  delete record;
}

// The receive-thread request for the port over the intra-process
// transport; the priority listener starts the thread.
vexaStatus requestReceiveThread(uint16_t port) {
  vexaMsg request = nullptr;
  vexaStatus status = vexaMsg_Create(&request);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_AddIPPort16Ex(request, "port", port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, "REQUEST.RECEIVE_THREAD");
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request);
  vexaMsg_Destroy(request);
  return status;
}

void wake(ListenSocket* record) {
  const char byte = '*';
  while (::write(record->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The caller must hold the daemon lock, since the table is used here without taking it. The log
// names the exact cause of a failure, and out is written only on success.
vexaStatus startNetworkListen(ListenSocket** out, uint32_t interfaceAddress, uint16_t port) {
  auto* record = new (std::nothrow) ListenSocket;
  if (record == nullptr) {
    _vexa_derror("unable to start network listen: %s.",
                 vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED));
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  __vexaMutex_Create(&record->lock);
  record->port = port;
  record->interfaceAddress = interfaceAddress;
  record->memberships = _vexaI32Map_Create(kMembershipBuckets);
  vexaStatus status = record->memberships != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
  if (status == VEXA_SUCCESS)
    status = _vexaSocketPair_Create(&record->wakeRead, &record->wakeWrite);
  if (status == VEXA_SUCCESS) {
    uint16_t bound = port;
    record->socket = createUdpSocket(VEXA_INVALID_SOCKET, &bound, true);
    if (record->socket == VEXA_INVALID_SOCKET) status = VEXA_INITIALIZATION_FAILED;
  }
  bool entered = false;
  if (status == VEXA_SUCCESS) {
    try {
      // Must come before the request, whose handler looks the port up. For a port already listed
      // nothing is inserted, entered stays false and the cleanup leaves the existing entry alone.
      entered = listenTable().emplace(port, record).second;
    } catch (const std::bad_alloc&) {
    }
    if (!entered) status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status == VEXA_SUCCESS) status = requestReceiveThread(port);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("unable to start network listen: %s.", vexaStatus_GetText(status));
    if (entered) listenTable().erase(port);
    freeListenSocket(record);
    return VEXA_INITIALIZATION_FAILED;
  }
  *out = record;
  return VEXA_SUCCESS;
}

// Call with the daemon lock held; the pointer stays good after unlocking only for a caller that
// holds a reference.
ListenSocket* findListenSocket(uint16_t port) {
  auto found = listenTable().find(port);
  return found != listenTable().end() ? found->second : nullptr;
}

void releaseListenSocket(uint16_t port) {
  ListenSocket* record = nullptr;
  vexaThread* thread = nullptr;
  {
    DaemonLock hold;
    record = findListenSocket(port);
    if (record == nullptr || --record->useCount > 0) return;
    listenTable().erase(port);
    // Set before the wake-up byte, so that the thread sees the stop as soon as its poll returns.
    record->stopping.store(true);
    wake(record);
    // Null when the thread request has not been handled yet; with the entry gone, that request
    // will find nothing to start.
    thread = record->thread;
    record->thread = nullptr;
  }
  if (thread != nullptr) {
    // Joined outside the daemon lock, so other users of that lock need not wait while the thread
    // finishes.
    _vexaThread_Join(thread);
    _vexaThread_Destroy(thread);
  }
  {
    MutexHold hold(&record->lock);
    closeUdpSocket(record->socket);
    // Cleared so that the final free does not close the same descriptor number again after it may
    // have been reused.
    record->socket = VEXA_INVALID_SOCKET;
  }
  listenSocketRelease(record);
}

vexaStatus joinListenGroup(uint16_t port, uint32_t group, uint32_t interfaceAddress) {
  ListenSocket* record = findListenSocket(port);
  if (record == nullptr) return VEXA_INITIALIZATION_FAILED;
  // Keeps the receive thread from swapping the socket during the join, so the group is added to
  // the current one.
  MutexHold hold(&record->lock);
  return joinMulticastGroup(record->memberships, record->socket, interfaceAddress, group) == 1
             ? VEXA_SUCCESS
             : VEXA_OS_ERROR;
}

// The interface comes before the group here, the reverse of joinListenGroup; both are plain
// integers, so swapped arguments would still compile.
vexaStatus leaveListenGroup(uint16_t port, uint32_t interfaceAddress, uint32_t group) {
  ListenSocket* record = findListenSocket(port);
  if (record == nullptr) return VEXA_INITIALIZATION_FAILED;
  MutexHold hold(&record->lock);
  return leaveMulticastGroup(record->memberships, record->socket, interfaceAddress, group) == 1
             ? VEXA_SUCCESS
             : VEXA_OS_ERROR;
}

void listenSocketRetain(ListenSocket* record) { record->references.fetch_add(1); }

void listenSocketRelease(ListenSocket* record) {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder. With two
  // references, the first release sees 2 and the second frees.
  if (record->references.fetch_sub(1) == 1) freeListenSocket(record);
}

bool recreateListenSocket(ListenSocket* record) {
  {
    MutexHold hold(&record->lock);
    closeUdpSocket(record->socket);
    record->socket = VEXA_INVALID_SOCKET;
  }
  // Retries without a limit until a socket is made or the record is stopping; the lock is not held
  // during the pause, so join and leave calls are not blocked by it.
  while (!record->stopping.load()) {
    uint16_t port = record->port;
    vexaSocketHandle made = createUdpSocket(VEXA_INVALID_SOCKET, &port, true);
    if (made != VEXA_INVALID_SOCKET) {
      MutexHold hold(&record->lock);
      record->socket = made;
      // Done under the same lock hold as the swap, so no join or leave can come between the new
      // socket and the restoring of its groups.
      rejoinMulticastGroups(record->memberships, made, record->interfaceAddress);
      return true;
    }
    _vexa_Sleep(kRecreatePause);
  }
  return false;
}

}  // namespace vexa::qvd
