// The TLS socket filter: per-socket TLS state, the handshake state machine
// (connect or accept, then on role-3 links the credential block), reads and
// writes mapped to the socket layer's codes, and the peer accessors.
//
// Locks: every operation holds the socket's lock (recursive) while it
// touches the TLS state. A handshake step that runs as a pre-emption
// handler is entered with the lock held once by the socket layer, which is
// what completion reporting needs; the first step runs inside the start
// operation, which holds the lock across the step and the pending flag, so
// that a pre-emption handler cannot run in between. The TLS state is
// detached and freed before a failure is reported, and never touched after
// a completion is reported, because the handlers that completion runs may
// close the socket.
//
// TLS may hold decrypted bytes that the OS no longer reports readable
// (a record larger than the reader's buffer). After such a read a notifier
// on the socket's own queue is signalled; its wake runs the socket's read
// readiness after the running handler has returned, on the same queue, so
// that the reader is called again without recursion and never races its
// own handler on another thread.
#include "tls_filter.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tcp_socket_record.h"
#include "tls_roles.h"

namespace vexa::tls {
namespace {

using ssl::sslSlots;

enum : int32_t {
  kConnecting = 0,
  kAccepting = 1,
  kSendingCredentials = 2,
  kReadingCredentials = 3,
  kDone = 4
};

// A credentials read that could not get its buffer.
constexpr int kNoMemoryStep = -1000;

constexpr int kSslLibrary = 20;

struct tlsSocketState {
  tlsRoleContext* role = nullptr;
  int32_t handshake = kConnecting;
  SSL* connection = nullptr;
  // The announced length's bytes, then one 0 byte of the buffer's own.
  uint8_t* credentials = nullptr;
  uint8_t count = 0;
  uint8_t announced = 0;
  int32_t lengthReceived = 0;
  int32_t pending = 0;
  // Taken from the role under the TLS lock when the state is made.
  int32_t credentialsExchange = 0;
  uint8_t* block = nullptr;
  uint8_t blockLength = 0;
  vexaNotifier* notifier = nullptr;
};

// The socket BIO writes with write(2), which raises SIGPIPE when the peer
// has gone; an application process may not ignore that signal. While the
// library runs, SIGPIPE is blocked in the calling thread, and one that it
// raised is taken before the mask is restored. A read or write that moved
// bytes had no failed write inside it, so it is spared the look at the
// pending signals; a handshake step always looks, since the library reports
// success when the tickets it writes after an accept meet a closed peer.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    // Only a thread that blocked the signal itself can hold one pending
    // from before, which must stay for its owner.
    if (sigismember(&saved_, SIGPIPE) == 1) {
      sigset_t pending;
      sigpending(&pending);
      wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  void succeeded() { mayHaveRaised_ = false; }
  ~SigpipeBlock() {
    const int error = errno;
    sigset_t pending;
    if (mayHaveRaised_ && !wasPending_ && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    errno = error;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
  bool mayHaveRaised_ = true;
};

tlsSocketState* stateOf(vexaTcpSocket* socket) {
  return static_cast<tlsSocketState*>(__vexaTcpSocket_GetGuildingPrivate(socket));
}

void releaseSocket(void* closure) { __vexaTcpSocket_Release(static_cast<vexaTcpSocket*>(closure)); }

// Keeps the operating system's error of a failed call as the socket's last
// error, which its owner reads for its texts.
void keepOsError(vexaTcpSocket* socket, int kind, int osError) {
  if (kind == SSL_ERROR_SYSCALL && osError != 0)
    socket->lastError = _vexa_SocketErrorFromErrno(osError);
}

// The credentials received and the block to send hold passwords: both are
// wiped before they are freed.
void freeState(tlsSocketState* state) {
  if (state == nullptr) return;
  if (state->connection != nullptr) sslSlots.SSL_free(state->connection);
  if (state->credentials != nullptr) explicit_bzero(state->credentials, state->announced + 1u);
  std::free(state->credentials);
  if (state->block != nullptr) explicit_bzero(state->block, state->blockLength);
  std::free(state->block);
  if (state->notifier != nullptr) _vexaNotifier_Destroy(state->notifier);
  delete state;
}

// The TLS state of a socket whose handshake starts: a connection of the
// role's context presenting the role's certificate and key, over a socket
// BIO that leaves the socket open. None when anything is missing.
tlsSocketState* tlsCreateSocketState(vexaTcpSocket* socket) {
  tlsRoleContext* role = tlsRoleEntry(__vexaTcpSocket_GetGuildingType(socket));
  if (role == nullptr) return nullptr;
  auto* state = new (std::nothrow) tlsSocketState;
  if (state == nullptr) return nullptr;
  state->role = role;
  bool made = false;
  tlsLock();
  state->connection = tlsNewRoleConnection(role);
  if (state->connection != nullptr) {
    made = true;
    state->credentialsExchange = role->credentialsExchange;
    if (made && role->credentialBlock != nullptr && role->credentialLength > 0) {
      state->block = static_cast<uint8_t*>(std::malloc(role->credentialLength));
      if (state->block == nullptr) {
        made = false;
      } else {
        std::memcpy(state->block, role->credentialBlock, role->credentialLength);
        state->blockLength = role->credentialLength;
      }
    }
  }
  tlsUnlock();
  if (made) {
    BIO* bio = sslSlots.BIO_new_socket(__vexaTcpSocket_GetSocket(socket), BIO_NOCLOSE);
    if (bio == nullptr) {
      made = false;
    } else {
      sslSlots.SSL_set_bio(state->connection, bio, bio);
    }
  }
  if (!made) {
    tlsDrainErrors();
    freeState(state);
    return nullptr;
  }
  return state;
}

// Maps a failed call: 8 when the library reports a refused certificate
// (an unknown-CA alert received, or the verification failed), 3 at the
// end of the stream, else 4. The library of major version 3 reports a
// peer that closed without a close-notify (which these contexts never
// send) as an unexpected end of the stream: that is a close too.
TcpSocketResult tlsMapIoError(int result, int kind) {
  bool refused = false, closed = false;
  int library = 0, reason = 0;
  while (tlsLogError(&library, &reason) != 0) {
    if (library != kSslLibrary) continue;
    if (reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
      refused = true;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) closed = true;
  }
  if (kind == SSL_ERROR_SYSCALL && result == 0) return VEXA_TCP_CLOSED;
  if (refused) return VEXA_TCP_REFUSED;
  return closed ? VEXA_TCP_CLOSED : VEXA_TCP_FAILED;
}

// Writes the rest of the block; a non-positive write result is the step's.
int tlsSendCredentials(tlsSocketState* state) {
  while (state->count < state->blockLength) {
    const int written = sslSlots.SSL_write(state->connection, state->block + state->count,
                                           state->blockLength - state->count);
    if (written <= 0) return written;
    state->count = static_cast<uint8_t>(state->count + written);
  }
  return 1;
}

// Reads the length byte, then the announced bytes, as they come.
int tlsReadCredentials(tlsSocketState* state) {
  if (!state->lengthReceived) {
    uint8_t length = 0;
    const int read = sslSlots.SSL_read(state->connection, &length, 1);
    if (read <= 0) return read;
    state->announced = length;
    state->lengthReceived = 1;
    state->count = 0;
    if (length != 0) {
      state->credentials = static_cast<uint8_t*>(std::calloc(length + 1u, 1));
      if (state->credentials == nullptr) return kNoMemoryStep;
    }
  }
  while (state->count < state->announced) {
    const int read = sslSlots.SSL_read(state->connection, state->credentials + state->count,
                                       state->announced - state->count);
    if (read <= 0) return read;
    state->count = static_cast<uint8_t>(state->count + read);
  }
  return 1;
}

bool peerPresentedCertificate(SSL* connection) {
  X509* certificate = sslSlots.SSL_get1_peer_certificate(connection);
  if (certificate == nullptr) return false;
  sslSlots.X509_free(certificate);
  return true;
}

// The state after a successful step.
void tlsAdvanceHandshake(tlsSocketState* state) {
  switch (state->handshake) {
    case kConnecting:
      state->handshake =
          state->credentialsExchange && state->block != nullptr ? kSendingCredentials : kDone;
      break;
    case kAccepting:
      if (!state->credentialsExchange) {
        state->handshake = kDone;
      } else {
        state->handshake =
            peerPresentedCertificate(state->connection) ? kDone : kReadingCredentials;
      }
      break;
    default:
      state->handshake = kDone;
      break;
  }
}

void tlsHandshakePreempt(vexaTcpSocket* socket);
void announcePending(vexaTcpSocket* socket, tlsSocketState* state);

// One handshake step (socket lock held): runs the state machine until it
// is done, would block or fails.
TcpSocketResult tlsHandshakeStep(vexaTcpSocket* socket) {
  for (;;) {
    tlsSocketState* state = stateOf(socket);
    if (state == nullptr) return VEXA_TCP_CLOSED;
    sslSlots.ERR_clear_error();
    if (state->handshake == kDone) return VEXA_TCP_OK;
    int result = 1;
    int osError = 0;
    {
      SigpipeBlock quiet;
      switch (state->handshake) {
        case kConnecting:
          result = sslSlots.SSL_connect(state->connection);
          break;
        case kAccepting:
          result = sslSlots.SSL_accept(state->connection);
          break;
        case kSendingCredentials:
          result = tlsSendCredentials(state);
          break;
        default:
          result = tlsReadCredentials(state);
          break;
      }
      osError = errno;
    }
    TcpSocketResult outcome = VEXA_TCP_OK;
    if (result > 0) {
      tlsAdvanceHandshake(state);
      if (state->handshake != kDone) continue;
      __vexaTcpSocket_ClearReadEventPreempt(socket);
      __vexaTcpSocket_ClearWriteEventPreempt(socket);
      // Bytes the peer sent behind its credential block in the same record
      // are inside TLS already, and the socket no longer reads as ready.
      if (sslSlots.SSL_pending(state->connection) > 0) announcePending(socket, state);
      if (state->pending) __vexaTcpSocket_ConnectionComplete(socket, 1);
      return VEXA_TCP_OK;
    }
    if (result == kNoMemoryStep) {
      outcome = VEXA_TCP_NO_MEMORY;
    } else {
      const int kind = sslSlots.SSL_get_error(state->connection, result);
      switch (kind) {
        case SSL_ERROR_WANT_READ:
          __vexaTcpSocket_ClearWriteEventPreempt(socket);
          __vexaTcpSocket_SetReadEventPreempt(socket, tlsHandshakePreempt);
          return VEXA_TCP_PENDING;
        case SSL_ERROR_WANT_WRITE:
          __vexaTcpSocket_ClearReadEventPreempt(socket);
          __vexaTcpSocket_SetWriteEventPreempt(socket, tlsHandshakePreempt);
          return VEXA_TCP_PENDING;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
          _vexaTcpSocket_DebugLog("TLS handshake of socket %p failed (OS error %d).",
                                  static_cast<void*>(socket), osError);
          keepOsError(socket, kind, osError);
          outcome = tlsMapIoError(result, kind);
          break;
        case SSL_ERROR_WANT_X509_LOOKUP:
          outcome = VEXA_TCP_FAILED;
          break;
        case SSL_ERROR_NONE:
        case SSL_ERROR_ZERO_RETURN:
        case SSL_ERROR_WANT_CONNECT:
          outcome = VEXA_TCP_CLOSED;
          break;
        default:
          continue;
      }
    }
    tlsDrainErrors();
    __vexaTcpSocket_ClearReadEventPreempt(socket);
    __vexaTcpSocket_ClearWriteEventPreempt(socket);
    const bool pending = state->pending != 0;
    __vexaTcpSocket_SetGuildingPrivate(socket, nullptr);
    freeState(state);
    if (pending) __vexaTcpSocket_ConnectionComplete(socket, 0);
    return outcome;
  }
}

void tlsHandshakePreempt(vexaTcpSocket* socket) { tlsHandshakeStep(socket); }

TcpSocketResult startHandshake(vexaTcpSocket* socket, int32_t first) {
  if (socket == nullptr) return VEXA_TCP_CLOSED;
  vexa::tcp::Hold hold(socket);
  if (stateOf(socket) != nullptr) return VEXA_TCP_WRONG_STATE;
  tlsSocketState* state = tlsCreateSocketState(socket);
  if (state == nullptr) return VEXA_TCP_NO_MEMORY;
  state->handshake = first;
  __vexaTcpSocket_SetGuildingPrivate(socket, state);
  const TcpSocketResult result = tlsHandshakeStep(socket);
  if (result == VEXA_TCP_PENDING) state->pending = 1;
  return result;
}

// The wake of a read that left decrypted bytes inside TLS.
void onPendingWake(void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  bool run = false;
  {
    vexa::tcp::Hold hold(socket);
    tlsSocketState* state = stateOf(socket);
    run = state != nullptr && state->handshake == kDone &&
          socket->state == VEXA_TCP_STATE_CONNECTED && sslSlots.SSL_pending(state->connection) > 0;
  }
  if (run) __vexaTcpSocket_RunReadReadiness(socket);
}

// Signals the wake (lock held), making the notifier at its first use.
void announcePending(vexaTcpSocket* socket, tlsSocketState* state) {
  if (state->notifier == nullptr) {
    if (_vexaNotifier_Create(&state->notifier, socket->queue, onPendingWake, nullptr, socket) !=
        VEXA_SUCCESS) {
      state->notifier = nullptr;
      return;
    }
    __vexaTcpSocket_Retain(socket);
    _vexaNotifier_SetRelease(state->notifier, releaseSocket);
  }
  _vexaNotifier_Signal(state->notifier);
}

}  // namespace

vexaTcpSocketGuilding tlsFilterRecord(int32_t role) {
  return vexaTcpSocketGuilding{role,
                               tlsStartClientHandshake,
                               tlsStartServerHandshake,
                               tlsFreeSocketState,
                               tlsWrite,
                               tlsWriteVector,
                               tlsRead};
}

TcpSocketResult tlsStartClientHandshake(vexaTcpSocket* socket) {
  return startHandshake(socket, kConnecting);
}

TcpSocketResult tlsStartServerHandshake(vexaTcpSocket* socket) {
  return startHandshake(socket, kAccepting);
}

TcpSocketResult tlsFreeSocketState(vexaTcpSocket* socket) {
  if (socket == nullptr) return VEXA_TCP_OK;
  vexa::tcp::Hold hold(socket);
  tlsSocketState* state = stateOf(socket);
  if (state == nullptr) return VEXA_TCP_OK;
  __vexaTcpSocket_SetGuildingPrivate(socket, nullptr);
  freeState(state);
  return VEXA_TCP_OK;
}

TcpSocketResult tlsWrite(vexaTcpSocket* socket, const void* bytes, uint32_t length,
                         int32_t* count) {
  if (socket == nullptr || count == nullptr) return VEXA_TCP_CLOSED;
  vexa::tcp::Hold hold(socket);
  tlsSocketState* state = stateOf(socket);
  if (state == nullptr) {
    *count = -1;
    return VEXA_TCP_CLOSED;
  }
  if (length == 0) {
    *count = 0;
    return VEXA_TCP_OK;
  }
  sslSlots.ERR_clear_error();
  int written = 0;
  {
    SigpipeBlock quiet;
    written = sslSlots.SSL_write(state->connection, bytes,
                                 static_cast<int>(std::min(length, 0x7FFFFFFFu)));
    if (written > 0) quiet.succeeded();
  }
  const int osError = errno;
  if (written > 0) {
    *count = written;
    __vexaTcpSocket_RemoveShunt(socket);
    return VEXA_TCP_OK;
  }
  *count = -1;
  const int kind = sslSlots.SSL_get_error(state->connection, written);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      __vexaTcpSocket_ShuntReadToWrite(socket);
      return VEXA_TCP_PENDING;
    case SSL_ERROR_WANT_WRITE:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_PENDING;
    case SSL_ERROR_WANT_X509_LOOKUP:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_FAILED;
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_CLOSED;
    default:
      __vexaTcpSocket_RemoveShunt(socket);
      keepOsError(socket, kind, osError);
      return tlsMapIoError(written, kind);
  }
}

TcpSocketResult tlsWriteVector(vexaTcpSocket* socket, vexaIoVector* vector, int32_t* count) {
  if (socket == nullptr || vector == nullptr || count == nullptr) return VEXA_TCP_CLOSED;
  int64_t total = 0;
  for (uint32_t i = 0; i < vector->count; ++i) {
    const vexaIoVectorEntry& entry = vector->entries[i];
    if (entry.length == 0) break;
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(entry.length, 0x40000000u));
    int32_t written = 0;
    const TcpSocketResult result = tlsWrite(socket, entry.pointer, length, &written);
    if (result != VEXA_TCP_OK) {
      if (total == 0) {
        *count = -1;
        return result;
      }
      break;
    }
    total += written;
    if (static_cast<uint32_t>(written) < entry.length || total >= 0x40000000) break;
  }
  *count = static_cast<int32_t>(total);
  return VEXA_TCP_OK;
}

TcpSocketResult tlsRead(vexaTcpSocket* socket, void* buffer, uint32_t size, int32_t* count) {
  if (socket == nullptr || count == nullptr) return VEXA_TCP_CLOSED;
  vexa::tcp::Hold hold(socket);
  tlsSocketState* state = stateOf(socket);
  if (state == nullptr) {
    *count = -1;
    return VEXA_TCP_CLOSED;
  }
  if (size == 0) {
    *count = 0;
    return VEXA_TCP_OK;
  }
  sslSlots.ERR_clear_error();
  int read = 0;
  {
    SigpipeBlock quiet;
    read =
        sslSlots.SSL_read(state->connection, buffer, static_cast<int>(std::min(size, 0x7FFFFFFFu)));
    if (read > 0) quiet.succeeded();
  }
  const int osError = errno;
  if (read > 0) {
    *count = read;
    __vexaTcpSocket_RemoveShunt(socket);
    if (sslSlots.SSL_pending(state->connection) > 0) announcePending(socket, state);
    return VEXA_TCP_OK;
  }
  *count = -1;
  const int kind = sslSlots.SSL_get_error(state->connection, read);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_PENDING;
    case SSL_ERROR_WANT_WRITE:
      __vexaTcpSocket_ShuntWriteToRead(socket);
      return VEXA_TCP_PENDING;
    case SSL_ERROR_WANT_X509_LOOKUP:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_FAILED;
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
      __vexaTcpSocket_RemoveShunt(socket);
      return VEXA_TCP_CLOSED;
    default:
      __vexaTcpSocket_RemoveShunt(socket);
      keepOsError(socket, kind, osError);
      return tlsMapIoError(read, kind);
  }
}

void tlsParseCredentials(const uint8_t* bytes, uint32_t length, const char** user,
                         const char** password) {
  *user = nullptr;
  *password = nullptr;
  if (bytes == nullptr || length == 0 || bytes[0] == 0) return;
  const void* end = std::memchr(bytes, 0, length);
  if (end == nullptr) return;
  *user = reinterpret_cast<const char*>(bytes);
  *password = static_cast<const char*>(end) + 1;
}

namespace {

// The socket's TLS state once its handshake is done (lock held): 0, 3 or
// 35; a blocking socket waits for the handshake without limit.
vexaStatus awaitHandshake(vexaTcpSocket* socket, tlsSocketState** state) {
  const int32_t type = __vexaTcpSocket_GetGuildingType(socket);
  if (type < kTlsRoleHttps || type > kTlsRoleClientLinks) return VEXA_INVALID_ARGUMENT;
  *state = stateOf(socket);
  if (*state == nullptr) return VEXA_INVALID_ARGUMENT;
  if ((*state)->handshake == kDone) return VEXA_SUCCESS;
  if (!_vexaTcpSocket_GetBlockingMode(socket)) return VEXA_NOT_FOUND;
  __vexaTcpSocket_Unlock(socket);
  _vexaTcpSocket_WaitForConnectionComplete(socket, -1);
  __vexaTcpSocket_Lock(socket);
  *state = stateOf(socket);
  if (*state == nullptr || (*state)->handshake != kDone) return VEXA_INVALID_ARGUMENT;
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus tlsGetPeerCertificate(vexaTcpSocket* socket, X509** certificate) {
  if (certificate != nullptr) *certificate = nullptr;
  if (socket == nullptr || certificate == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaTcpSocket_Lock(socket);
  tlsSocketState* state = nullptr;
  const vexaStatus status = awaitHandshake(socket, &state);
  if (status == VEXA_SUCCESS) *certificate = sslSlots.SSL_get1_peer_certificate(state->connection);
  __vexaTcpSocket_Unlock(socket);
  return status;
}

vexaStatus tlsGetPeerCredentials(vexaTcpSocket* socket, const char** user, const char** password) {
  if (user != nullptr) *user = nullptr;
  if (password != nullptr) *password = nullptr;
  if (socket == nullptr || user == nullptr || password == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaTcpSocket_Lock(socket);
  tlsSocketState* state = nullptr;
  const vexaStatus status = awaitHandshake(socket, &state);
  if (status == VEXA_SUCCESS && state->credentials != nullptr)
    tlsParseCredentials(state->credentials, state->count, user, password);
  __vexaTcpSocket_Unlock(socket);
  return status;
}

}  // namespace vexa::tls
