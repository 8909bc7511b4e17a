// The priority listener's request handlers and the three receive loops.
#include "receive_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_service.h"
#include "koal.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "packet_loss.h"
#include "priority_listener.h"
#include "profiling.h"
#include "select_set.h"
#include "udp_listen_socket.h"
#include "udp_send_socket.h"
#include "udp_socket.h"

namespace vexa::qvd {
namespace {

// Runs the threads that read KOAL datagrams from listen sockets, send sockets and the unicast
// socket, and passes accepted datagrams to koalReceivePacket through deliver. A start call enters
// its record in a table and then sends a request message; the handler on the priority listener
// looks the record up under the daemon lock and creates the thread. Listen sockets are read in
// batches, the others one datagram at a time through socketThreadLoop and a small handler. A stop
// takes the record out of the table, sets the stop flag, writes a wake-up byte and joins, in that
// order.
constexpr uint32_t kDatagramSize = 1464;
// Seconds slept after a failed allocation or an unexpected socket error, so that a lasting failure
// does not make a receive thread spin.
constexpr double kErrorPause = 0.1;
constexpr uint64_t kDebugUdpPackets = 0x40000000;
constexpr uint32_t kPortOffset = 18;
constexpr uint32_t kKoalHeaderSize = 24;

std::atomic<uint64_t> datagrams{0};

// The receive threads' work on a datagram is profiled under the call that
// hands it to KOAL.
const void* const kReceiveProfileKey = reinterpret_cast<const void*>(&koalReceivePacket);

// A receive thread on a socket that is not a listen socket ("-reuse-port":
// a send socket or the unicast socket).
struct SocketThread {
  vexaMutex lock;
  vexaThread* thread = nullptr;
  vexaSocketHandle wakeRead = VEXA_INVALID_SOCKET;
  vexaSocketHandle wakeWrite = VEXA_INVALID_SOCKET;
  // Atomic because the loops read it without taking the lock.
  std::atomic<bool> stop{false};
  int32_t useCount = 1;  // under the daemon lock
  uint32_t address = 0;
  uint16_t port = 0;
  SocketThread() { __vexaMutex_Create(&lock); }
  // The thread must have been joined, or never created, before this runs, since it still uses the
  // wake-up pair and the record.
  ~SocketThread() {
    closeUdpSocket(wakeRead);
    closeUdpSocket(wakeWrite);
    if (thread != nullptr) _vexaThread_Destroy(thread);
    __vexaMutex_Destroy(&lock);
  }
};

struct SocketThreads {  // under the daemon lock
  std::unordered_map<uint64_t, SocketThread*> sendSockets;
  SocketThread* unicast = nullptr;
};

SocketThreads& socketThreads() {
  // Allocated once and not freed, so static destruction at exit cannot take the tables away from a
  // thread that is still running.
  static auto* made = new SocketThreads;
  return *made;
}

bool debugPackets() { return (options().debug & kDebugUdpPackets) != 0; }

int lastError() { return _vexa_SocketErrorFromErrno(errno); }

// Picks the errors after which the same descriptor is not worth reading again: the callers replace
// the socket or mark it broken, while other errors only lead to a pause and another try.
bool socketGone(int error) { return error == VEXA_WSAENETDOWN || error == VEXA_WSAENOTSOCK; }

// A receive buffer from the packet pool; waits while the pool is empty
// unless the thread is asked to stop.
vexaBuffer* takeBuffer(const std::atomic<bool>& stop) {
  // The flag is tested before each attempt, so null means the thread was asked to stop, and a
  // missing pool is treated like an empty one.
  while (!stop.load()) {
    vexaPool* pool = packetBufferPool();
    vexaBuffer* buffer =
        pool != nullptr ? _vexaBuffer_CreateFromPool(pool, kDatagramSize) : nullptr;
    if (buffer != nullptr) return buffer;
    _vexa_derror("out of memory allocating for incoming message.");
    _vexa_Sleep(kErrorPause);
  }
  return nullptr;
}

enum class Wait { kReadable, kStop, kError };

// Waits for a datagram or the wake-up byte.
Wait waitReadable(vexaSocketHandle socket, vexaSocketHandle wakeRead,
                  const std::atomic<bool>& stop) {
  for (;;) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    // Tested before the poll result, so a stop wins over both an error and a waiting datagram.
    if (stop.load()) return Wait::kStop;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // A wake-up byte without the stop flag is drained and the wait resumes; left in the pair, it
    // would make each later poll return at once.
    if (entries[1].revents != 0) {
      char drained[16];
      if (::read(wakeRead, drained, sizeof drained) <= 0) return Wait::kError;
      continue;
    }
    // poll reports a bad descriptor in revents and does not set errno, so errno is set here for
    // the callers, which take their error from it.
    if (entries[0].revents & POLLNVAL) {
      errno = ENOTSOCK;
      return Wait::kError;
    }
    // POLLERR and POLLHUP also end up here; the read that follows then fetches the socket's
    // pending error.
    return Wait::kReadable;
  }
}

// The packet loss aids; true when the datagram is to be dropped.
bool dropForTest(bool blackout) {
  if (packetLossActive() && simulatePacketLoss() == 1) return true;
  return blackout && blackoutActive() && blackoutCheck() == 1;
}

// The service of a thread's port, looked up once and kept for the life of
// the thread; one received packet is counted on it per datagram.
class CachedService {
 public:
  ~CachedService() { drop(); }
  void count(uint16_t port, uint32_t destinationId) {
    // A new lookup happens when the port changes or the last lookup found nothing. On the unicast
    // socket, datagrams for ports A, A, B cost two lookups, while a thread bound to one port keeps
    // its first hit.
    if (service_ == nullptr || port_ != port) {
      drop();
      service_ = findService(port);
      port_ = port;
    }
    if (service_ == nullptr) return;
    serviceLock(service_);
    // The held reference keeps the record in memory but not in service, so alive is tested under
    // the service lock before counting.
    if (service_->alive)
      countStatistic(service_, destinationId,
                     static_cast<uint32_t>(StatisticIndex::kPacketsReceived), 1);
    serviceUnlock(service_);
  }

 private:
  void drop() {
    if (service_ != nullptr) serviceRelease(service_);
    service_ = nullptr;
  }
  DaemonService* service_ = nullptr;
  uint16_t port_ = 0;
};

void deliver(vexaBuffer* buffer, uint32_t length, const sockaddr_in& sender, uint16_t servicePort,
             uint32_t local, uint32_t destinationId) {
  KoalReceivedPacket packet;
  packet.buffer = buffer;
  packet.senderPort = sender.sin_port;
  packet.servicePort = servicePort;
  packet.senderAddress = sender.sin_addr.s_addr;
  packet.localAddress = local;
  packet.destinationId = destinationId;
  packet.length = length;
  // Relaxed order is enough, since the number is only a tally and no other data is published
  // through it.
  datagrams.fetch_add(1, std::memory_order_relaxed);
  // One cache per thread, so it needs no lock of its own; its destructor gives the service back
  // when the thread ends.
  thread_local CachedService service;
  service.count(servicePort, destinationId);
  koalReceivePacket(packet);
}

// Datagrams read with one call while the socket holds several, each into a
// receive buffer of its own.
constexpr int kReceiveBatch = 16;

// The message headers point into this object's own arrays and the slots own their buffers, so a
// copy would leave pointers into the old object and release buffers twice. That is why copying is
// deleted.
struct ReceiveBatch {
  vexaBuffer* buffers[kReceiveBatch] = {};
  sockaddr_in senders[kReceiveBatch];
  iovec pieces[kReceiveBatch];
  // Each row is 64 bytes, a multiple of the header's alignment, so every row is aligned and not
  // just the first. One IP_PKTINFO record takes 32 bytes on 64-bit Linux, 16 of header and 12 of
  // data rounded up.
  alignas(cmsghdr) unsigned char controls[kReceiveBatch][64];
  mmsghdr messages[kReceiveBatch];

  ReceiveBatch() = default;
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch() {
    for (vexaBuffer* buffer : buffers)
      if (buffer != nullptr) _vexaBuffer_Release(buffer);
  }
  // Gives every slot a buffer and readies it for the next read; false when
  // the thread is asked to stop first.
  bool ready(const std::atomic<bool>& stop) {
    for (int i = 0; i < kReceiveBatch; ++i) {
      // Only emptied slots get a new buffer. If 3 datagrams arrive and the second is dropped,
      // slots 0 and 2 are refilled and slot 1 is read into again.
      if (buffers[i] == nullptr && (buffers[i] = takeBuffer(stop)) == nullptr) return false;
      senders[i] = {};
      pieces[i] = {buffers[i]->data, kDatagramSize};
      // The headers are rebuilt for each read because the kernel overwrites the name length,
      // control length and flags; a shortened control length left in place could cut off the next
      // datagram's address record.
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    return true;
  }
};

// The local address a datagram was sent to ("-reuse-port" sockets report
// it), or 0.
uint32_t localAddressOf(msghdr& header) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out rather than read through a cast, since control data is not guaranteed to be
      // aligned for the structure.
      std::memcpy(&info, CMSG_DATA(control), sizeof info);
      return info.ipi_addr.s_addr;
    }
  }
  return 0;
}

// One datagram of a listen socket; true when it went to KOAL (which then
// holds what it keeps of the buffer).
bool receiveDatagram(ListenSocket* slot, bool reusePort, vexaBuffer* buffer, uint32_t length,
                     const sockaddr_in& sender, uint32_t local) {
  ProfileScope mark(kReceiveProfileKey);
  // The loss aids come first, so a datagram they drop never reaches the filter, the statistics or
  // the datagram count.
  if (dropForTest(true)) return false;
  uint32_t destinationId = 0;
  if (!koalFilterPacket(buffer->data, sender.sin_addr.s_addr, &destinationId, length,
                        slot->interfaceAddress))
    return false;
  if (debugPackets())
    _vexa_derror("udp [recv skt]: received packet from %s:%hu to %s",
                 std::string(ipAddressText(sender.sin_addr.s_addr)).c_str(), ntohs(sender.sin_port),
                 ipAddressText(local));
  // A match needs both the interface address and the local port of the send socket for this
  // service port. A datagram from another program on the same host has a different source port and
  // passes.
  if (reusePort && sender.sin_addr.s_addr == slot->interfaceAddress &&
      sender.sin_port == sendSocketLocalPort(slot->interfaceAddress, slot->port))
    return false;  // our own multicast looped back
  deliver(buffer, length, sender, slot->port, local, destinationId);
  return true;
}

void* multicastReceiveThread(void* argument) {
  auto* slot = static_cast<ListenSocket*>(argument);
  const bool reusePort = options().reusePortNumber != 0;
  ReceiveBatch batch;
  while (batch.ready(slot->stopping)) {
    // Read without waiting while datagrams are queued; wait on the socket
    // and the wake-up pair only when it is empty.
    int got = recvmmsg(slot->socket, batch.messages, kReceiveBatch, 0, nullptr);
    Wait waited = Wait::kReadable;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waited = waitReadable(slot->socket, slot->wakeRead, slot->stopping);
      if (waited == Wait::kStop) break;
      if (waited == Wait::kReadable) continue;
    }
    if (slot->stopping.load()) break;
    // Covers a failed read and a failed wait alike: after Wait::kError, got is still negative and
    // errno comes from waitReadable.
    if (got < 0) {
      int error = _vexa_SocketErrorFromErrno(errno);
      if (error == VEXA_WSAEINTR) continue;
      _vexa_derror("_vexaSocket_RecvMsg() %d (%s)", error, _vexa_SocketErrorText(error));
      if (socketGone(error)) {
        // Recreation retries until it succeeds and returns false only when the thread is being
        // stopped, so breaking here leaves through the normal shutdown below.
        if (!recreateListenSocket(slot)) break;
      } else {
        _vexa_Sleep(kErrorPause);
      }
      continue;
    }
    for (int i = 0; i < got; ++i) {
      msghdr& header = batch.messages[i].msg_hdr;
      const uint32_t local = localAddressOf(header);
      if (receiveDatagram(slot, reusePort, batch.buffers[i], batch.messages[i].msg_len,
                          batch.senders[i], local)) {
        // Gives up this thread's reference and empties the slot so that the next read cannot write
        // over data KOAL may have kept. A dropped datagram leaves its buffer in the slot for
        // reuse.
        _vexaBuffer_Release(batch.buffers[i]);
        batch.buffers[i] = nullptr;
      }
    }
  }
  slot->stopped.store(true);
  // Drops the reference taken by onReceiveThreadRequest; the slot may be freed here, so nothing
  // after this may touch it.
  listenSocketRelease(slot);
  releaseThreadProfile();
  return nullptr;
}

// The wait-receive loop of the "-reuse-port" socket threads; `handle`
// gives the datagram to its owner.
template <typename Socket, typename Handle>
void socketThreadLoop(SocketThread* self, Socket currentSocket, Handle handle) {
  vexaBuffer* buffer = nullptr;
  // A buffer left from a pass that delivered nothing is used again; a new one is taken only after
  // a datagram was handed to the handler.
  while ((buffer = buffer != nullptr ? buffer : takeBuffer(self->stop)) != nullptr) {
    // Asked for on each pass, so that a socket replaced after an error is picked up without
    // restarting the thread.
    SendSocketRef record = currentSocket();
    if (record == nullptr) {
      _vexa_Sleep(kErrorPause);
      continue;
    }
    Wait waited = waitReadable(record->socket, self->wakeRead, self->stop);
    if (waited == Wait::kStop) break;
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    ssize_t got = waited == Wait::kReadable
                      ? ::recvfrom(record->socket, buffer->data, kDatagramSize, 0,
                                   reinterpret_cast<sockaddr*>(&sender), &size)
                      : -1;
    // Tested again after the read: a datagram that arrives while the thread is being stopped is
    // discarded with its buffer.
    if (self->stop.load()) break;
    // An empty datagram is skipped and its buffer kept; it is not an error and does not reach the
    // handler.
    if (got == 0) continue;
    if (got < 0) {
      int error = lastError();
      if (error == VEXA_WSAEINTR) continue;
      if (!handle.onError(record, error)) break;
      continue;
    }
    {
      ProfileScope mark(kReceiveProfileKey);
      handle.onDatagram(buffer, static_cast<uint32_t>(got), sender);
    }
    // Released whether the handler delivered or dropped the datagram, so KOAL must hold its own
    // reference to anything it keeps after the call.
    _vexaBuffer_Release(buffer);
    buffer = nullptr;
  }
  if (buffer != nullptr) _vexaBuffer_Release(buffer);
  releaseThreadProfile();
}

struct SendSocketHandler {
  SocketThread* self;
  bool onError(const SendSocketRef& record, int error) {
    if (socketGone(error)) {
      // Only marks the record; the next pass of the loop asks sendSocketFor again, so no pause is
      // made here.
      markSendSocketBroken(record);
      return true;
    }
    _vexa_derror("recvfrom() %d (%s)", error, _vexa_SocketErrorText(error));
    _vexa_Sleep(kErrorPause);
    return true;
  }
  void onDatagram(vexaBuffer* buffer, uint32_t length, const sockaddr_in& sender) {
    uint32_t destinationId = 0;
    if (!koalFilterPacket(buffer->data, sender.sin_addr.s_addr, &destinationId, length,
                          self->address))
      return;
    if (debugPackets())
      _vexa_derror("udp [send skt]: received packet from %s:%hu to %s",
                   std::string(ipAddressText(sender.sin_addr.s_addr)).c_str(),
                   ntohs(sender.sin_port), ipAddressText(destinationId));
    deliver(buffer, length, sender, self->port, 0, destinationId);
  }
};

void* sendSocketReceiveThread(void* argument) {
  auto* self = static_cast<SocketThread*>(argument);
  socketThreadLoop(
      self, [self] { return sendSocketFor(self->address, self->port); }, SendSocketHandler{self});
  return nullptr;
}

struct UnicastHandler {
  bool onError(const SendSocketRef& record, int error) {
    if (socketGone(error)) {
      recreateUnicastSocket(record);
      return true;
    }
    _vexa_derror("recvfrom() %d (%s)", error, _vexa_SocketErrorText(error));
    _vexa_Sleep(kErrorPause);
    return true;
  }
  void onDatagram(vexaBuffer* buffer, uint32_t length, const sockaddr_in& sender) {
    if (packetLossActive() && simulatePacketLoss() == 1) return;
    // This socket serves all ports, so the service port comes from the datagram itself. It starts
    // at 0, the value a datagram shorter than the header is delivered with.
    uint16_t port = 0;
    if (!packetServicePort(buffer->data, &port, length)) {
      if (debugPackets()) _vexa_derror("rejecting unicast packet");
      return;
    }
    if (debugPackets())
      _vexa_derror("udp [unicast skt]: received packet from %s:%hu to %s:%hu",
                   ipAddressText(sender.sin_addr.s_addr), ntohs(sender.sin_port), "0.0.0.0",
                   ntohs(port));
    deliver(buffer, length, sender, port, 0, 0);
  }
};

void* unicastReceiveThread(void* argument) {
  auto* self = static_cast<SocketThread*>(argument);
  socketThreadLoop(
      self, [] { return unicastSocket(); }, UnicastHandler{});
  return nullptr;
}

void onReceiveThreadRequest(vexaMsg request) {
  uint16_t port = 0;
  if (vexaMsg_GetIPPort16Ex(request, "port", &port, 0) != VEXA_SUCCESS) return;
  DaemonLock hold;
  ListenSocket* slot = findListenSocket(port);
  // Ignores a request whose socket has been released since it was sent, and a repeated one, so a
  // listen socket gets at most one thread.
  if (slot == nullptr || slot->thread != nullptr || slot->stopping.load()) return;
  // The thread's own reference, taken before creation because the thread may run to its end and
  // release it before the create call returns.
  listenSocketRetain(slot);
  vexaStatus status = _vexaThread_Create(&slot->thread, multicastReceiveThread, slot);
  if (status != VEXA_SUCCESS) {
    slot->thread = nullptr;
    listenSocketRelease(slot);
    _vexa_derror("error creating new receive thread: %s.", vexaStatus_GetText(status));
  }
}

SocketThread* makeSocketThread(uint32_t address, uint16_t port) {
  auto* self = new (std::nothrow) SocketThread;
  if (self == nullptr) return nullptr;
  self->address = address;
  self->port = port;
  if (_vexaSocketPair_Create(&self->wakeRead, &self->wakeWrite) != VEXA_SUCCESS) {
    delete self;
    return nullptr;
  }
  return self;
}

void onRetransRequestThreadRequest(vexaMsg request) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (vexaMsg_GetIPAddr32Ex(request, "ipaddr", &address, 0) != VEXA_SUCCESS ||
      vexaMsg_GetIPPort16Ex(request, "ipport", &port, 0) != VEXA_SUCCESS)
    return;
  DaemonLock hold;
  auto found = socketThreads().sendSockets.find(sendSocketKey(address, port));
  // No reference is taken for the thread: stopSocketThread joins it before deleting the record, so
  // the record outlives it.
  if (found == socketThreads().sendSockets.end() || found->second->thread != nullptr) return;
  SocketThread* self = found->second;
  vexaStatus status = _vexaThread_Create(&self->thread, sendSocketReceiveThread, self);
  if (status != VEXA_SUCCESS) {
    self->thread = nullptr;
    _vexa_derror("error creating new ret req thread: %s.", vexaStatus_GetText(status));
  }
}

void onUnicastThreadRequest(vexaMsg) {
  DaemonLock hold;
  SocketThread* self = socketThreads().unicast;
  if (self == nullptr || self->thread != nullptr || unicastSocket() == nullptr) return;
  vexaStatus status = _vexaThread_Create(&self->thread, unicastReceiveThread, self);
  if (status != VEXA_SUCCESS) {
    // Null tells stopSocketThread that there is nothing to join, and lets a later request try
    // again.
    self->thread = nullptr;
    _vexa_derror("error creating new unicast receive thread: %s.", vexaStatus_GetText(status));
  }
}

vexaStatus sendThreadRequest(const char* subject, uint32_t address, uint16_t port) {
  vexaMsg request = nullptr;
  vexaStatus status = vexaMsg_Create(&request);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_AddIPAddr32Ex(request, "ipaddr", address, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(request, "ipport", port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, subject);
  // Success means the request was sent, not that the thread runs; the handler creates the thread
  // later and only logs a failure to do so.
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request);
  vexaMsg_Destroy(request);
  return status;
}

// Stops a socket thread: stop flag and wake-up byte under its lock, then
// the join (without the daemon lock).
void stopSocketThread(SocketThread* self) {
  {
    MutexHold hold(&self->lock);
    // The flag must be set before the byte is written. Otherwise the thread could drain the byte,
    // find no stop, and go back to a poll without a timeout, leaving the join to hang.
    self->stop.store(true);
    const char byte = '*';
    while (::write(self->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (self->thread != nullptr) _vexaThread_Join(self->thread);
  delete self;
}

}  // namespace

void installReceiveThreadHandlers() {
  setPriorityRequestHandler(PriorityRequest::kReceiveThread, onReceiveThreadRequest);
  setPriorityRequestHandler(PriorityRequest::kRetransmissionThread, onRetransRequestThreadRequest);
  setPriorityRequestHandler(PriorityRequest::kUnicastThread, onUnicastThreadRequest);
}

// Takes no lock itself, so the caller must hold the daemon lock. Uses are counted: after two
// starts for one address and port, the first stop only lowers the count to 1 and the second ends
// the thread.
vexaStatus startSendSocketThread(uint32_t address, uint16_t port) {
  const uint64_t key = sendSocketKey(address, port);
  auto& table = socketThreads().sendSockets;
  if (auto found = table.find(key); found != table.end()) {
    ++found->second->useCount;
    return VEXA_SUCCESS;
  }
  SocketThread* self = makeSocketThread(address, port);
  if (self == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  try {
    // Entered before the request is sent, because the handler finds the record by this key and
    // ignores a request without one.
    table.emplace(key, self);
  } catch (const std::bad_alloc&) {
    delete self;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return sendThreadRequest("REQUEST.RETREQ_THREAD", address, port);
}

void stopSendSocketThread(uint32_t address, uint16_t port) {
  SocketThread* self = nullptr;
  {
    DaemonLock hold;
    auto& table = socketThreads().sendSockets;
    auto found = table.find(sendSocketKey(address, port));
    // An unknown key is ignored. The entry leaves the table under the lock, so a request still on
    // its way can no longer start a thread on a record about to be deleted.
    if (found == table.end() || --found->second->useCount > 0) return;
    self = found->second;
    table.erase(found);
  }
  stopSocketThread(self);
}

// Unlike the send socket threads, starts are not counted: a repeated start succeeds without effect
// and a single stop ends the thread. The caller must hold the daemon lock.
vexaStatus startUnicastThread() {
  if (socketThreads().unicast != nullptr) return VEXA_SUCCESS;
  // The socket comes first, since the request handler does nothing while unicastSocket() is null.
  vexaStatus status = startUnicastSocket();
  if (status != VEXA_SUCCESS) return VEXA_OS_ERROR;
  SocketThread* self = makeSocketThread(0, 0);
  if (self == nullptr) {
    closeUnicastSocket();
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  socketThreads().unicast = self;
  status = sendThreadRequest("REQUEST.UNICAST_THREAD", 0, 0);
  if (status != VEXA_SUCCESS) {
    socketThreads().unicast = nullptr;
    // Plain deletion is enough here: the request was not sent, so no thread was created for this
    // record.
    delete self;
    closeUnicastSocket();
  }
  return status;
}

void stopUnicastThread() {
  SocketThread* self = nullptr;
  {
    DaemonLock hold;
    // Taking the pointer out under the lock gives the record to one caller, so two stops cannot
    // both join and delete it.
    self = std::exchange(socketThreads().unicast, nullptr);
  }
  if (self != nullptr) stopSocketThread(self);
  closeUnicastSocket();
}

bool packetServicePort(const unsigned char* datagram, uint16_t* port, uint32_t length) {
  if (length < kKoalHeaderSize) return true;
  uint16_t field;
  // Copied bytewise because the field may be unaligned; the length test ensures that bytes 18 and
  // 19 exist. A length of 23 returns true with the port untouched, while 24 with a zero field
  // returns false.
  std::memcpy(&field, datagram + kPortOffset, sizeof field);
  *port = field;
  return field != 0;
}

// Counts what deliver passed on; datagrams dropped by the loss aids, the filter, the loopback test
// or a zero port are not included.
uint64_t receivedDatagramCount() { return datagrams.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
