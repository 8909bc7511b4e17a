// Opening a connection to a daemon, client side. The daemon speaks first:
// a 12-byte greeting {0, version, flag} each way, then 64-byte negotiation
// blocks until one of type 1 (final) fixes the two frame-size limits, from
// which the framed message stream is made.
#include "daemon_link.h"

#include <arpa/inet.h>

#include <atomic>

#include "event_manager.h"
#include "library_internal.h"
#include "session_protocol.h"
#include "util/byte_order.h"

namespace vexa::transport::link {
namespace {

// Three big-endian 32-bit words: zero, version and flag. The same size is used for the greeting
// read and the one sent.
constexpr uint32_t kGreetingSize = 12;

std::atomic<vexaLinkValidateCallback> validateCallback{nullptr};

// An OK status with a smaller count is a failure too, so callers never parse a half-filled buffer.
bool readWhole(vexaTcpSocket* socket, void* buffer, uint32_t size) {
  int32_t count = 0;
  return _vexaTcpSocket_Recv(socket, buffer, size, &count) == VEXA_TCP_OK &&
         count == static_cast<int32_t>(size);
}

bool writeWhole(vexaTcpSocket* socket, const void* bytes, uint32_t size) {
  int32_t count = 0;
  return _vexaTcpSocket_Send(socket, bytes, size, &count) == VEXA_TCP_OK &&
         count == static_cast<int32_t>(size);
}

// kNoDaemon means the connect itself did not succeed, and it is the only result after which a
// daemon may be started. kFailed ends the opening with the status that was set.
enum class Attempt { kConnected, kNoDaemon, kFailed };

// One connect, its checks and the daemon's greeting.
Attempt attempt(const Session& session, uint32_t address, vexaTcpSocket** out,
                vexaStatus& status) {
  vexaTcpSocket* socket = nullptr;
  TcpSocketResult made =
      _vexaTcpSocket_CreateClient(&socket, session.filterType, vexa::events::kFirstIOQueue, 0);
  if (made != VEXA_TCP_OK) {
    status = _vexaTcpSocket_ToStatus(made);
    return Attempt::kFailed;
  }
  // A pending connect is waited for up to kConnectSeconds. Running out of time counts as no
  // daemon, just like an immediate refusal.
  TcpSocketResult connecting = _vexaTcpSocket_Connect(socket, address, session.daemonPort);
  bool connected = connecting == VEXA_TCP_OK ||
                   (connecting == VEXA_TCP_PENDING &&
                    _vexaTcpSocket_WaitForConnectionComplete(socket, kConnectSeconds) ==
                        VEXA_SUCCESS);
  if (!connected) {
    _vexaTcpSocket_Destroy(socket);
    return Attempt::kNoDaemon;
  }
  if (session.keepAlive) _vexaTcpSocket_SetKeepAlive(socket, 1);
  _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING_WHOLE);
  // A daemon that stops answering during the hand-shake ends it rather
  // than holding the transport's creation for ever.
  _vexaTcpSocket_SetTimeLimit(socket, kHandshakeSeconds);
  // Loaded once into a local, so a callback replaced meanwhile cannot become null between the test
  // and the call. It runs before any greeting byte is read, and its status goes to the caller
  // unchanged.
  if (vexaLinkValidateCallback validate = validateCallback.load()) {
    if (vexaStatus refused = validate(socket, session.daemonSpec.c_str());
        refused != VEXA_SUCCESS) {
      _vexaTcpSocket_Destroy(socket);
      status = refused;
      return Attempt::kFailed;
    }
  }
  unsigned char greeting[kGreetingSize];
  if (!readWhole(socket, greeting, sizeof greeting) || loadU32BE(greeting) != 0) {
    _vexaTcpSocket_Destroy(socket);
    status = VEXA_NOT_CONNECTED_TO_DAEMON;
    return Attempt::kFailed;
  }
  // The version is the second word. Both 3 and 4 pass, and _vexaLink_Open answers with
  // kGreetingVersion in either case.
  uint32_t version = loadU32BE(greeting + 4);
  if (version != 3 && version != 4) {
    _vexaTcpSocket_Destroy(socket);
    status = VEXA_WRONG_VERSION;
    return Attempt::kFailed;
  }
  *out = socket;
  // The socket is handed over only here; the failing paths above destroy it themselves and leave
  // *out alone.
  return Attempt::kConnected;
}

// Blocks until the final one; the stream is made from it.
vexaStatus negotiate(vexaTcpSocket* socket, vexaIpq** link) {
  // Leaving the loop by break destroys the socket. A final block instead passes the socket to
  // _vexaIpq_Create and returns its status.
  for (;;) {
    LinkBlock block;
    if (!readWhole(socket, block.bytes, sizeof block.bytes)) break;
    uint32_t type = _vexaLinkBlock_GetU32(&block, 0);
    if (type == VEXA_LINK_BLOCK_FINAL)
      return _vexaIpq_Create(link, &block, vexa::events::kFirstIOQueue, socket);
    if (type != VEXA_LINK_BLOCK_PROPOSAL && type != VEXA_LINK_BLOCK_COUNTER) break;
    // The answer is written over the received block, so the type has to be read again. A refusal
    // ends the negotiation without being sent.
    _vexaIpq_AnswerNegotiation(&block);
    if (_vexaLinkBlock_GetU32(&block, 0) == VEXA_LINK_BLOCK_REFUSE) break;
    if (!writeWhole(socket, block.bytes, sizeof block.bytes)) break;
  }
  _vexaTcpSocket_Destroy(socket);
  return VEXA_INITIALIZATION_FAILED;
}

}  // namespace

}  // namespace vexa::transport::link

using namespace vexa;
using namespace vexa::transport;
using namespace vexa::transport::link;

extern "C" {

vexaStatus _vexaLink_ConnectDaemon(const TransportSession* session, vexaTcpSocket** socket,
                                   int32_t autoStart) {
  if (session == nullptr || socket == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!vexa::library::isOpen()) return VEXA_NOT_CONNECTED_TO_DAEMON;
  // Zero stands for this host; htonl gives the loopback address in network byte order.
  const uint32_t address =
      session->daemonAddress != 0 ? session->daemonAddress : htonl(INADDR_LOOPBACK);
  bool mayStart = autoStart != 0 && session->filterType == kFilterPlain;
  // At most two rounds: with nothing answering, the first starts the daemon and sleeps 3.5 s, and
  // the second returns because mayStart is then false.
  for (;;) {
    vexaStatus status = VEXA_NOT_CONNECTED_TO_DAEMON;
    switch (attempt(*session, address, socket, status)) {
      case Attempt::kConnected:
        return VEXA_SUCCESS;
      case Attempt::kFailed:
        return status;
      case Attempt::kNoDaemon:
        break;
    }
    if (!mayStart) return VEXA_NOT_CONNECTED_TO_DAEMON;
    mayStart = false;  // one start, one more try
    if (!_vexa_StartDaemonProcess(kDaemonProgram, session->daemonSpec.c_str()))
      return VEXA_NOT_CONNECTED_TO_DAEMON;
    _vexa_Sleep(kDaemonStartSeconds);
  }
}

vexaStatus _vexaLink_Open(const TransportSession* session, vexaIpq** link, int32_t autoStart) {
  if (session == nullptr || link == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaTcpSocket* socket = nullptr;
  if (vexaStatus status = _vexaLink_ConnectDaemon(session, &socket, autoStart);
      status != VEXA_SUCCESS)
    return status;
  unsigned char greeting[kGreetingSize];
  storeU32BE(greeting, 0);
  storeU32BE(greeting + 4, kGreetingVersion);
  storeU32BE(greeting + 8, protocol::namesHost(session->daemonSpec) ? 0 : 1);
  // From the successful connect until negotiate takes over, this function owns the socket and must
  // destroy it on failure.
  if (!writeWhole(socket, greeting, sizeof greeting)) {
    _vexaTcpSocket_Destroy(socket);
    return VEXA_INITIALIZATION_FAILED;
  }
  return negotiate(socket, link);
}

// One callback serves the whole process. Null turns the check off, and a change affects connects
// that have not yet reached the check.
void _vexaLink_SetValidateCallback(vexaLinkValidateCallback callback) {
  validateCallback.store(callback);
}

}  // extern "C"
