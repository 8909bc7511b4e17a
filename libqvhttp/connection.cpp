// One HTTP connection from accept to close, in the order a connection
// meets its callbacks: the accept, the reads of the head (and of a POST
// body), the request published to the page subject on the intra-process
// transport, the page's reply on the request's inbox, the one vectored
// write of head and body, and the deadlines. The server never keeps a
// connection: it closes after the response or on any failure, the client
// then sees the close without a response. Everything runs on the
// interface's queue "HTTP" (http_internal.h).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_internal.h"

namespace qvhttp {
namespace {

constexpr const char kVersion[] = "8.5.2";
constexpr const char kErrorPage[] = "_error.404";
constexpr const char kOkHead[] =
    "HTTP/1.0 200 OK\r\nServer: NOX/Velorin HTTP Server %s\r\n%sContent-Length: %u\r\n"
    "Content-Type: %s\r\nConnection: close\r\nX-Frame-Options: deny\r\n"
    "X-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1\r\n"
    "Cache-Control: no-cache,no-store,must-revalidate\r\nPragma: no-cache\r\n\r\n";
constexpr const char kLastModified[] = "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n";
constexpr const char kAuthorizationHead[] =
    "HTTP/1.0 401 Authorization Required\r\nServer: NOX/Velorin HTTP Server %s\r\n"
    "WWW-Authenticate: %s realm=\"%s\"\r\nContent-Type: text/html\r\nConnection: close\r\n"
    "X-Frame-Options: deny\r\nX-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1\r\n"
    "Cache-Control: no-cache,no-store,must-revalidate\r\nPragma: no-cache\r\n\r\n";
// Accepts taken in one call of the accept handler; the rest wait for the
// next readiness.
constexpr int kAcceptsPerCall = 64;

void onReadable(vexaTcpSocket* socket, void* closure);
void onTimeout(vexaEvent event, vexaMsg, void* closure);

// Whether the first bytes can still begin a GET or POST request; anything
// else is closed at once instead of waiting for a head that cannot parse.
bool mayBeRequest(const char* bytes, uint32_t used) {
  auto begins = [&](const char* method) {
    size_t n = std::strlen(method);
    return std::memcmp(bytes, method, used < n ? used : n) == 0;
  };
  return begins("GET ") || begins("POST ");
}

void logPeer(const char* text, uint32_t address, uint16_t port) {
  char dotted[16];
  _vexa_IPAddrToString(ntohl(address), dotted, sizeof dotted);
  _vexa_derror("%s from %s:%u", text, dotted, static_cast<unsigned>(ntohs(port)));
}

void closeConnection(Connection* connection) {
  Interface* owner = connection->owner;
  _vexaDpa_Remove(owner->connections, connection);
  if (connection->counted) std::atomic_ref<uint32_t>(owner->openCount).fetch_sub(1);
  _vexaTcpSocket_Destroy(connection->socket);
  if (connection->timer != 0) vexaEvent_DestroyEx(connection->timer, nullptr);
  if (connection->replyListener != 0) vexaEvent_DestroyEx(connection->replyListener, nullptr);
  if (connection->message != nullptr) vexaMsg_Destroy(connection->message);
  _vexaIoVector_Destroy(connection->output);
  std::free(connection->buffer);
  std::free(connection);
}

// Drops the connection with a line in the log.
void failConnection(Connection* connection, const char* text) {
  logPeer(text, connection->peerAddress, connection->peerPort);
  closeConnection(connection);
}

// The deadline of the next stage in place of the current one.
bool startTimer(Connection* connection, double seconds) {
  if (connection->timer != 0) vexaEvent_DestroyEx(connection->timer, nullptr);
  connection->timer = 0;
  return vexaEvent_CreateTimer(&connection->timer, connection->owner->queue, onTimeout, seconds,
                               connection) == VEXA_SUCCESS;
}

Connection* newConnection(Interface* owner, vexaTcpSocket* socket) {
  auto* connection = static_cast<Connection*>(std::calloc(1, sizeof(Connection)));
  if (connection == nullptr) return nullptr;
  connection->buffer = static_cast<char*>(std::calloc(1, kBufferSize));
  connection->output = _vexaIoVector_Create(2);
  vexaStatus status = vexaMsg_Create(&connection->message);
  if (connection->buffer == nullptr || connection->output == nullptr || status != VEXA_SUCCESS ||
      !_vexaDpa_Add(owner->connections, connection)) {
    if (connection->message != nullptr) vexaMsg_Destroy(connection->message);
    _vexaIoVector_Destroy(connection->output);
    std::free(connection->buffer);
    std::free(connection);
    return nullptr;
  }
  connection->socket = socket;
  connection->owner = owner;
  connection->capacity = kBufferSize;
  _vexaTcpSocket_GetPeer(socket, &connection->peerAddress, &connection->peerPort);
  return connection;
}

void acceptOne(Interface* owner, vexaTcpSocket* listener, vexaTcpSocket* socket) {
  if (owner->connections->count >= kMaxConnections) {
    uint32_t address = 0;
    uint16_t port = 0;
    _vexaTcpSocket_GetPeer(socket, &address, &port);
    logPeer("Too many open http connections", address, port);
    _vexaTcpSocket_Destroy(socket);
    return;
  }
  Connection* connection = newConnection(owner, socket);
  if (connection == nullptr) {
    _vexa_derror("Out of memory accepting http connection");
    _vexaTcpSocket_Destroy(socket);
    return;
  }
  connection->https = listener == owner->httpsSocket ? 1 : 0;
  if (_vexaTcpSocket_SetReadHandler(socket, onReadable, connection) != VEXA_SUCCESS) {
    failConnection(connection, "Unable to complete read of http request");
    return;
  }
  if (!startTimer(connection, kReadSeconds)) {
    _vexa_derror("Out of memory accepting http connection");
    closeConnection(connection);
    return;
  }
  // Counted once its deadline runs, so that a test that sees it open may
  // move the clock past that deadline.
  connection->counted = true;
  std::atomic_ref<uint32_t>(owner->openCount).fetch_add(1);
}

// The meta sub-message: whether the request came over HTTPS, and its peer.
vexaStatus addMeta(Connection* connection) {
  vexaMsg meta = nullptr;
  vexaStatus status = vexaMsg_Create(&meta);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_AddBoolEx(meta, "ssl", connection->https, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddIPAddr32Ex(meta, "addr", connection->peerAddress, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(meta, "port", connection->peerPort, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(connection->message, "qv-meta", meta, 0);
  vexaMsg_Destroy(meta);
  return status;
}

// The head, parsed once: the request's fields, its page subject and the
// Origin check. False when the connection was closed.
bool parseHead(Connection* connection) {
  Interface* owner = connection->owner;
  const char* page = nullptr;
  if (qvhttp_ParseRequestHead(connection->buffer, connection->used, connection->message, &page,
                              &connection->bodyOffset) != VEXA_SUCCESS) {
    closeConnection(connection);
    return false;
  }
  vexaStatus subject = qvhttp_PageSubject(owner->pattern, page, connection->pageSubject,
                                          sizeof connection->pageSubject);
  if (subject == VEXA_INSUFFICIENT_BUFFER) {
    closeConnection(connection);
    return false;
  }
  connection->pageValid = subject == VEXA_SUCCESS;
  connection->headParsed = true;
  if (!qvhttp_CheckOrigin(connection->message, owner->httpHost,
                          owner->httpsSocket != nullptr ? owner->httpsHost : nullptr)) {
    closeConnection(connection);
    return false;
  }
  return true;
}

// A POST: true once the whole body is there and parsed; false when the
// connection waits for more of it or was closed.
bool takeBody(Connection* connection) {
  uint32_t length = 0;
  if (qvhttp_ContentLength(connection->message, &length) != VEXA_SUCCESS) {
    failConnection(connection, "Unable to complete read of http post request");
    return false;
  }
  uint32_t needed = connection->bodyOffset + length;
  if (connection->capacity < needed + 1) {
    auto* grown = static_cast<char*>(std::realloc(connection->buffer, needed + 1));
    if (grown == nullptr) {
      failConnection(connection, "Insufficient memory at server");
      return false;
    }
    connection->buffer = grown;
    connection->capacity = needed + 1;
  }
  if (connection->used < needed) {
    connection->expected = needed;
    if (_vexaTcpSocket_SetReadHandler(connection->socket, onReadable, connection) != VEXA_SUCCESS)
      failConnection(connection, "Unable to complete read of http post request");
    return false;
  }
  // Bytes beyond the announced length are not part of the body.
  connection->buffer[needed] = '\0';
  if (qvhttp_ParseFormBody(connection->message, connection->buffer + connection->bodyOffset,
                           length) != VEXA_SUCCESS) {
    closeConnection(connection);
    return false;
  }
  return true;
}

// The subject the request goes to: its page's when someone serves it,
// else the "_error.404" page's; none when nobody serves either.
bool chooseSubject(Connection* connection) {
  if (connection->pageValid &&
      vexaTransport_HasInterest(VEXA_PROCESS_TRANSPORT, connection->pageSubject))
    return true;
  if (qvhttp_PageSubject(connection->owner->pattern, kErrorPage, connection->pageSubject,
                         sizeof connection->pageSubject) != VEXA_SUCCESS)
    return false;
  return vexaTransport_HasInterest(VEXA_PROCESS_TRANSPORT, connection->pageSubject) != 0;
}

void onReply(vexaEvent, vexaMsg reply, void* closure);

void dispatchRequest(Connection* connection) {
  if (!connection->headParsed && !parseHead(connection)) return;
  const char* method = nullptr;
  vexaMsg_GetStringEx(connection->message, "method", &method, 0);
  if (method != nullptr && std::strcmp(method, "POST") == 0 && !takeBody(connection)) return;
  if (addMeta(connection) != VEXA_SUCCESS) {
    closeConnection(connection);
    return;
  }
  char inbox[VEXA_SUBJECT_BUFFER_SIZE];
  if (vexaTransport_CreateInbox(VEXA_PROCESS_TRANSPORT, inbox, sizeof inbox) != VEXA_SUCCESS ||
      vexaEvent_CreateListener(&connection->replyListener, connection->owner->queue, onReply,
                               VEXA_PROCESS_TRANSPORT, inbox, connection) != VEXA_SUCCESS) {
    connection->replyListener = 0;
    failConnection(connection, "Unable to process http request");
    return;
  }
  if (!chooseSubject(connection) ||
      vexaMsg_SetSendSubject(connection->message, connection->pageSubject) != VEXA_SUCCESS ||
      vexaMsg_SetReplySubject(connection->message, inbox) != VEXA_SUCCESS) {
    closeConnection(connection);
    return;
  }
  // A page that never replies does not hold the connection for ever.
  if (!startTimer(connection, kWriteSeconds) ||
      vexaTransport_Send(VEXA_PROCESS_TRANSPORT, connection->message) != VEXA_SUCCESS)
    closeConnection(connection);
}

void onReadable(vexaTcpSocket* socket, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  bool body = connection->expected != 0;
  uint32_t limit = body ? connection->expected : connection->capacity - 1;
  if (connection->used >= limit) {
    failConnection(connection, "Unable to complete read of http request.");
    return;
  }
  int32_t count = 0;
  TcpSocketResult result = _vexaTcpSocket_Recv(socket, connection->buffer + connection->used,
                                               limit - connection->used, &count);
  if (result == VEXA_TCP_PENDING) return;
  if (result != VEXA_TCP_OK || count <= 0) {
    closeConnection(connection);
    return;
  }
  connection->used += static_cast<uint32_t>(count);
  connection->buffer[connection->used] = '\0';
  std::atomic_ref<uint64_t>(connection->owner->receivedBytes).fetch_add(count);
  if (!body && !mayBeRequest(connection->buffer, connection->used)) {
    closeConnection(connection);
    return;
  }
  bool complete = body ? connection->used == connection->expected
                       : qvhttp_FindHeadEnd(connection->buffer, connection->used) != 0;
  if (!complete) {
    // A head that fills the buffer without ending is too long.
    if (!body && connection->used == limit)
      failConnection(connection, "Unable to complete read of http request.");
    return;
  }
  _vexaTcpSocket_ClearReadHandler(socket, nullptr);
  dispatchRequest(connection);
}

void writePending(vexaTcpSocket* socket, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  int32_t written = 0;
  TcpSocketResult result = _vexaTcpSocket_Sendv(socket, connection->output, &written);
  if (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING) {
    closeConnection(connection);
    return;
  }
  if (written > 0) _vexaIoVector_Consume(connection->output, static_cast<uint32_t>(written));
  if (connection->output->bytes == 0) {
    closeConnection(connection);
    return;
  }
  if (!connection->writing) {
    if (_vexaTcpSocket_SetWriteHandler(socket, writePending, connection) != VEXA_SUCCESS) {
      closeConnection(connection);
      return;
    }
    connection->writing = true;
  }
}

// Formats the response head into the connection's buffer, growing it when
// the page's texts make the head larger; its length, or 0.
template <typename... Arguments>
uint32_t formatHead(Connection* connection, const char* format, Arguments... arguments) {
  int needed = std::snprintf(nullptr, 0, format, arguments...);
  if (needed <= 0) return 0;
  if (static_cast<uint32_t>(needed) + 1 > connection->capacity) {
    auto* grown = static_cast<char*>(std::realloc(connection->buffer, needed + 1));
    if (grown == nullptr) return 0;
    connection->buffer = grown;
    connection->capacity = static_cast<uint32_t>(needed) + 1;
  }
  std::snprintf(connection->buffer, connection->capacity, format, arguments...);
  return static_cast<uint32_t>(needed);
}

void onReply(vexaEvent, vexaMsg reply, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  vexaEvent_DestroyEx(connection->replyListener, nullptr);
  connection->replyListener = 0;
  vexaMsg_Destroy(connection->message);
  connection->message = nullptr;
  if (vexaMsg_Detach(reply) != VEXA_SUCCESS) {
    closeConnection(connection);
    return;
  }
  // Kept until the close: the body is written from the reply's own bytes.
  connection->message = reply;
  const void* data = nullptr;
  uint32_t size = 0;
  const char* type = nullptr;
  const char* authType = nullptr;
  const char* realm = nullptr;
  uint32_t head = 0;
  bool withBody = false;
  if (vexaMsg_GetOpaqueEx(reply, "data", &data, &size, 0) == VEXA_SUCCESS &&
      vexaMsg_GetStringEx(reply, "content-type", &type, 0) == VEXA_SUCCESS && type != nullptr) {
    const char* modified = std::strstr(type, "text") != nullptr ? "" : kLastModified;
    head = formatHead(connection, kOkHead, kVersion, modified, size, type);
    withBody = true;
  } else if (vexaMsg_GetStringEx(reply, "auth-type", &authType, 0) == VEXA_SUCCESS &&
             vexaMsg_GetStringEx(reply, "realm", &realm, 0) == VEXA_SUCCESS &&
             authType != nullptr && realm != nullptr) {
    head = formatHead(connection, kAuthorizationHead, kVersion, authType, realm);
  }
  if (head == 0 || !_vexaIoVector_Push(connection->output, connection->buffer, head) ||
      (withBody && size > 0 && !_vexaIoVector_Push(connection->output, data, size)) ||
      !startTimer(connection, kWriteSeconds)) {
    closeConnection(connection);
    return;
  }
  writePending(connection->socket, connection);
}

void onTimeout(vexaEvent, vexaMsg, void* closure) {
  closeConnection(static_cast<Connection*>(closure));
}

}  // namespace

void onAccept(vexaTcpSocket* listener, void* closure) {
  auto* owner = static_cast<Interface*>(closure);
  for (int i = 0; i < kAcceptsPerCall; ++i) {
    vexaTcpSocket* socket = nullptr;
    if (_vexaTcpSocket_Accept(listener, &socket, owner->queue) != VEXA_TCP_OK) return;
    acceptOne(owner, listener, socket);
  }
}

void closeAllConnections(Interface* owner) {
  while (owner->connections != nullptr && owner->connections->count > 0)
    closeConnection(static_cast<Connection*>(owner->connections->items[0]));
}

}  // namespace qvhttp
