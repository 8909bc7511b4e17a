// The send socket table, its repair timer and the unicast socket.
#include "udp_send_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <unordered_map>

#include "daemon.h"
#include "daemon_network.h"
#include "event_manager.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "udp_socket.h"

namespace vexa::qvd {
namespace {

// Keeps send sockets in a table keyed by interface address and service port, and replaces those
// that senders report as gone. Senders copy a counted reference under the table lock and use it
// after the lock is released, so replacing or clearing an entry never closes a socket still in
// use. A broken send socket is replaced later from a timer under the daemon lock, while the
// unicast socket is replaced at once by the sender that saw the failure. Where both locks are
// needed, the daemon lock comes first.
constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 in network order
constexpr double kRepairDelay = 0.25;

struct SendSocketTable {
  vexaMutex lock;  // innermost; guards the map and the unicast socket
  std::unordered_map<uint64_t, SendSocketRef> sockets;
  SendSocketRef unicast;
  SendSocketTable() { __vexaMutex_Create(&lock); }
};

SendSocketTable& table() {
  // Allocated once and never destroyed, so a thread still sending while static objects are torn
  // down finds a valid lock and map.
  static auto* made = new SendSocketTable;
  return *made;
}

void logOptionFailure(const char* format) {
  // Reads errno before anything else; a call placed between the failing setsockopt and this
  // function could overwrite it. The format must take a %d and then a %s.
  int error = _vexa_SocketErrorFromErrno(errno);
  _vexa_derror(format, error, _vexa_SocketErrorText(error));
}

bool setMulticastIf(vexaSocketHandle socket, uint32_t address) {
  in_addr interface {};
  interface.s_addr = address;
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0;
}

// A new socket record for the pair, or none (logged).
SendSocketRef makeSendSocket(uint32_t address, uint16_t port) {
  // The record owns the socket from here on: an early return destroys it, and its destructor
  // closes whatever was opened.
  SendSocketRef record(new (std::nothrow) SendSocket);
  if (record == nullptr) {
    _vexa_derror("out of memory adding multicast destination.");
    return nullptr;
  }
  record->address = address;
  record->port = port;
  // Port 0 lets the system choose; createUdpSocket writes the chosen port back into `local`.
  uint16_t local = 0;
  record->socket = createUdpSocket(VEXA_INVALID_SOCKET, &local, false);
  if (record->socket == VEXA_INVALID_SOCKET) return nullptr;
  record->localPort = local;
  // A failure of this option or the next is only logged, and the socket is still used.
  if (!setMulticastIf(record->socket, address))
    logOptionFailure("failed: setsockopt(IP_MULTICAST_IF): %d (%s)");
  int on = 1;
  // Without SO_BROADCAST the kernel refuses datagrams to a broadcast address.
  if (setsockopt(record->socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    logOptionFailure("failed: setsockopt(SO_BROADCAST): %d (%s).");
  return record;
}

void onRepairTimer(vexaEvent timer, vexaMsg, void* closure) {
  vexaEvent_DestroyEx(timer, nullptr);
  // Undoes sendSocketKey: with address 0x0500000A and port 0x4C1D the key is 0x0500000A00004C1D,
  // so the upper half gives the address and the low 16 bits the port.
  const auto key = reinterpret_cast<uintptr_t>(closure);
  DaemonLock hold;
  // A timer that fires during shutdown ends here and puts no socket back into the table.
  if (daemonShuttingDown()) return;
  setMulticastInterface(static_cast<uint32_t>(key >> 32), static_cast<uint16_t>(key & 0xFFFF));
}

}  // namespace

SendSocket::~SendSocket() { closeUdpSocket(socket); }

vexaStatus openSendSocket(DaemonNetwork* network) {
  if (network->interfaceAddress == kLoopbackAddress) return VEXA_SUCCESS;
  return addSendSocket(network->interfaceAddress, network->port);
}

vexaStatus addSendSocket(uint32_t address, uint16_t port) {
  if (vexaStatus status = setMulticastInterface(address, port); status != VEXA_SUCCESS)
    return status;
  return sendSocketFor(address, port) != nullptr ? VEXA_SUCCESS : VEXA_SOCKET_LIMIT;
}

vexaStatus setMulticastInterface(uint32_t address, uint16_t port) {
  const uint64_t key = sendSocketKey(address, port);
  {
    MutexHold hold(&table().lock);
    auto found = table().sockets.find(key);
    // A broken record counts as absent, which is how the repair timer gets past this check.
    if (found != table().sockets.end() && !found->second->broken.load()) return VEXA_SUCCESS;
  }
  // Made without the table lock, so senders looking up other sockets do not wait for these system
  // calls. The daemon lock keeps two callers from making the same pair at once.
  SendSocketRef record = makeSendSocket(address, port);
  if (record == nullptr) return VEXA_OS_ERROR;
  MutexHold hold(&table().lock);
  try {
    // Replaces a broken record with one whose flags are both clear, so the new socket can be
    // marked and repaired in turn. The old socket closes when its last sender lets go.
    table().sockets[key] = std::move(record);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory adding multicast destination.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

void releaseSendSocket(uint32_t, uint16_t) {
  // The sockets stay until the daemon's clean-up; only the "-reuse-port"
  // receive thread of a socket is counted per network.
}

SendSocketRef sendSocketFor(uint32_t address, uint16_t port) {
  MutexHold hold(&table().lock);
  auto found = table().sockets.find(sendSocketKey(address, port));
  // The reference is copied while the lock is held, so the record cannot be freed between lookup
  // and use.
  return found != table().sockets.end() ? found->second : nullptr;
}

uint16_t sendSocketLocalPort(uint32_t address, uint16_t port) {
  SendSocketRef record = sendSocketFor(address, port);
  return record != nullptr ? record->localPort : 0;
}

void markSendSocketBroken(const SendSocketRef& record) {
  record->broken.store(true);
  // Of several senders failing on one record, the first gets false from the exchange and arms the
  // timer; the others get true and leave.
  if (record->repairArmed.exchange(true)) return;
  vexaEvent timer = 0;
  // The closure carries the key itself, not a pointer, so nothing has to outlive the timer; it
  // needs 64-bit pointers to hold the address half.
  void* closure =
      reinterpret_cast<void*>(static_cast<uintptr_t>(sendSocketKey(record->address, record->port)));
  if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onRepairTimer, kRepairDelay,
                            closure) != VEXA_SUCCESS) {
    _vexa_derror("unable to set send socket repair timer.");
    record->repairArmed.store(false);
  }
}

void resetMulticastInterface(const SendSocketRef& record) {
  if (!setMulticastIf(record->socket, record->address))
    logOptionFailure("failed: setsockopt(IP_MULTICAST_IF): %d (%s)");
}

vexaStatus startUnicastSocket() {
  SendSocketRef record(new (std::nothrow) SendSocket);
  if (record == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  record->socket = createUnicastSocket();
  if (record->socket == VEXA_INVALID_SOCKET) return VEXA_OS_ERROR;
  record->localPort = options().reusePortNumber;
  MutexHold hold(&table().lock);
  // Installed only once the socket is bound; the earlier failures return without touching the
  // table.
  table().unicast = std::move(record);
  return VEXA_SUCCESS;
}

SendSocketRef unicastSocket() {
  MutexHold hold(&table().lock);
  return table().unicast;
}

void recreateUnicastSocket(const SendSocketRef& record) {
  {
    MutexHold hold(&table().lock);
    // Only the first sender to report this record replaces it. A later one still holding the old
    // record finds another or none in the table and leaves the replacement alone.
    if (table().unicast != record) return;
    table().unicast.reset();
  }
  // Called after the hold has ended, because startUnicastSocket takes the table lock itself.
  startUnicastSocket();
}

void closeUnicastSocket() {
  MutexHold hold(&table().lock);
  table().unicast.reset();
}

void closeAllSendSockets() {
  // Declared outside the locked block, so the records are released, and their sockets closed,
  // after the table lock is free.
  std::unordered_map<uint64_t, SendSocketRef> closing;
  {
    MutexHold hold(&table().lock);
    closing.swap(table().sockets);
  }
}

}  // namespace vexa::qvd
