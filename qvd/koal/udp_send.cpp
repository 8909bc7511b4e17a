// sendUdpPacket: one datagram of a header and a payload, which the kernel
// gathers, with bounded retries for passing failures; while a thread has a
// send batch open, its datagrams are gathered and go out together.
#include "udp_send.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "daemon_log.h"
#include "options.h"
#include "udp_send_socket.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

constexpr int kRetries = 100;
constexpr double kRetryPause = 0.0001;

std::atomic<uint64_t> attempts{0};

bool unreachable(int error) {
  return error == VEXA_WSAEHOSTUNREACH || error == VEXA_WSAENETUNREACH;
}

bool socketGone(int error) {
  return error == VEXA_WSAENOTSOCK || error == VEXA_WSAEBADF || error == VEXA_WSAENETDOWN;
}

// One send of the datagram's pieces, which the kernel gathers; 0 on
// success, else the socket error.
int sendOnce(vexaSocketHandle socket, const msghdr& datagram) {
  attempts.fetch_add(1, std::memory_order_relaxed);
  if (sendmsg(socket, &datagram, 0) >= 0) return 0;
  return _vexa_SocketErrorFromErrno(errno);
}

void logFailure(int error, const sockaddr_in* destination) {
  const char* where = ipAddressText(destination->sin_addr.s_addr);
  if (error == VEXA_WSAEWOULDBLOCK || error == VEXA_WSAEINPROGRESS)
    _vexa_derror(
        "System call sendto() failed: Kernel resources exceeded while attempting to send UDP "
        "packet to %s.",
        where);
  else
    _vexa_derror("System call sendto() failed: %d (%s) while attempting to send UDP packet to %s.",
                 error, _vexa_SocketErrorText(error), where);
}

// After a first attempt that ended with `error`: passing failures are
// retried, a failure that stays is logged and a socket that is gone is
// marked for repair.
void finishSend(const SendSocketRef& record, bool fromSendSocket, const msghdr& datagram,
                int error) {
  for (int retry = 0; error != 0 && !unreachable(error) && retry < kRetries; ++retry) {
    _vexa_Sleep(kRetryPause);
    error = sendOnce(record->socket, datagram);
  }
  if (error == 0) return;
  const auto* destination = static_cast<const sockaddr_in*>(datagram.msg_name);
  logFailure(error, destination);
  if (socketGone(error)) {
    if (fromSendSocket)
      markSendSocketBroken(record);
    else
      recreateUnicastSocket(record);
  } else if (error == VEXA_WSAEHOSTUNREACH) {
    resetMulticastInterface(record);
  }
}

// The datagrams a thread gathers while a batch is open: copies, since
// their payloads may be released as soon as sendUdpPacket returns.
constexpr int kBatchDatagrams = 32;

struct Batch {
  int depth = 0;
  int count = 0;
  SendSocketRef record;
  bool fromSendSocket = true;
  mmsghdr messages[kBatchDatagrams];
  iovec pieces[kBatchDatagrams];
  sockaddr_in destinations[kBatchDatagrams];
  unsigned char bytes[kBatchDatagrams][kUdpDatagramLimit];
};

thread_local std::unique_ptr<Batch> threadBatch;

// Sends what the batch holds, in order, with one call for as many as the
// kernel takes; a datagram it refuses goes on as a single send would after
// its first attempt.
void flushBatch(Batch& batch) {
  for (int next = 0; next < batch.count;) {
    int sent = sendmmsg(batch.record->socket, batch.messages + next,
                        static_cast<unsigned>(batch.count - next), 0);
    if (sent > 0) {
      attempts.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
      next += sent;
      continue;
    }
    attempts.fetch_add(1, std::memory_order_relaxed);
    finishSend(batch.record, batch.fromSendSocket, batch.messages[next].msg_hdr,
               _vexa_SocketErrorFromErrno(errno));
    ++next;
  }
  batch.count = 0;
  batch.record.reset();
}

// Copies the datagram into the thread's open batch.
void gather(Batch& batch, SendSocketRef record, bool fromSendSocket, const void* header,
            uint32_t headerLength, const void* payload, uint32_t payloadLength,
            const sockaddr_in* destination) {
  if (batch.count > 0 && batch.record != record) flushBatch(batch);
  const int at = batch.count;
  unsigned char* bytes = batch.bytes[at];
  std::memcpy(bytes, header, headerLength);
  if (payloadLength > 0) std::memcpy(bytes + headerLength, payload, payloadLength);
  batch.destinations[at] = *destination;
  batch.pieces[at] = {bytes, size_t{headerLength} + payloadLength};
  batch.messages[at] = {};
  batch.messages[at].msg_hdr.msg_name = &batch.destinations[at];
  batch.messages[at].msg_hdr.msg_namelen = sizeof batch.destinations[at];
  batch.messages[at].msg_hdr.msg_iov = &batch.pieces[at];
  batch.messages[at].msg_hdr.msg_iovlen = 1;
  batch.record = std::move(record);
  batch.fromSendSocket = fromSendSocket;
  if (++batch.count == kBatchDatagrams) flushBatch(batch);
}

}  // namespace

void sendUdpPacket(uint32_t address, uint16_t port, const void* header, uint32_t headerLength,
                   const void* payload, uint32_t payloadLength, const sockaddr_in* destination,
                   bool ownSocket) {
  if (destination == nullptr || header == nullptr) return;
  const bool fromSendSocket = ownSocket || options().reusePortNumber == 0;
  SendSocketRef record = fromSendSocket ? sendSocketFor(address, port) : unicastSocket();
  if (record == nullptr || record->broken.load()) return;
  if (headerLength > kUdpDatagramLimit || payloadLength > kUdpDatagramLimit - headerLength) {
    _vexa_derror("UDP packet of %u bytes exceeds the datagram limit.",
                 headerLength + payloadLength);
    return;
  }
  const uint32_t payloadBytes = payload != nullptr ? payloadLength : 0;
  if (Batch* batch = threadBatch.get(); batch != nullptr && batch->depth > 0) {
    gather(*batch, std::move(record), fromSendSocket, header, headerLength, payload, payloadBytes,
           destination);
    return;
  }
  // Header and payload go as two pieces, without a copy into one buffer.
  iovec pieces[2] = {{const_cast<void*>(header), headerLength},
                     {const_cast<void*>(payload), payloadBytes}};
  msghdr datagram{};
  datagram.msg_name = const_cast<sockaddr_in*>(destination);
  datagram.msg_namelen = sizeof *destination;
  datagram.msg_iov = pieces;
  datagram.msg_iovlen = payloadBytes > 0 ? 2 : 1;
  finishSend(record, fromSendSocket, datagram, sendOnce(record->socket, datagram));
}

UdpSendBatch::UdpSendBatch() {
  if (threadBatch == nullptr) threadBatch.reset(new (std::nothrow) Batch);
  if (threadBatch != nullptr) ++threadBatch->depth;
}

UdpSendBatch::~UdpSendBatch() {
  Batch* batch = threadBatch.get();
  if (batch == nullptr || batch->depth == 0) return;
  if (--batch->depth == 0 && batch->count > 0) flushBatch(*batch);
}

uint64_t udpSendAttempts() { return attempts.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
