// Client session messages against the daemon (see session_exercise.h).
#include "fuzz/session_exercise.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "client_messages.h"
#include "daemon_client.h"
#include "fuzz/daemon_world.h"
#include "os/mutex_hold.h"

namespace vexa::qvd::fuzz {
namespace {

struct World {
  vexaQueue queue = 0;
  vexaTcpSocket* listener = nullptr;
  uint16_t port = 0;  // network order
};

World* world() {
  static World* made = [] {
    if (!startDaemonWorld({})) return static_cast<World*>(nullptr);
    auto* w = new World;
    if (vexaQueue_Create(&w->queue) != VEXA_SUCCESS ||
        _vexaTcpSocket_CreateServer(&w->listener, VEXA_TCP_FILTER_PLAIN, w->queue, 0) !=
            VEXA_TCP_OK ||
        _vexaTcpSocket_Bind(w->listener, htonl(INADDR_LOOPBACK), 0, 1) != VEXA_TCP_OK ||
        _vexaTcpSocket_Listen(w->listener) != VEXA_TCP_OK)
      return static_cast<World*>(nullptr);
    w->port = _vexaTcpSocket_GetBoundPort(w->listener);
    return w;
  }();
  return made;
}

// A framed stream whose far end is a raw socket of this thread.
vexaIpq* openLink(World& w, int* peer) {
  *peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = w.port;
  if (*peer < 0 || connect(*peer, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    if (*peer >= 0) close(*peer);
    return nullptr;
  }
  vexaTcpSocket* socket = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (_vexaTcpSocket_Accept(w.listener, &socket, w.queue) == VEXA_TCP_PENDING &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd entry{__vexaTcpSocket_GetSocket(w.listener), POLLIN, 0};
    poll(&entry, 1, 10);
  }
  vexaIpq* link = nullptr;
  if (socket == nullptr || _vexaIpq_Create(&link, nullptr, w.queue, socket) != VEXA_SUCCESS) {
    close(*peer);
    return nullptr;
  }
  return link;
}

// Whether the message is a second init that asks for the session name.
bool wantsSessionName(vexaMsg message) {
  const char* mtype = nullptr;
  const char* session = nullptr;
  return vexaMsg_GetStringEx(message, "mtype", &mtype, 0) == VEXA_SUCCESS && mtype != nullptr &&
         std::strcmp(mtype, "I") == 0 &&
         vexaMsg_GetStringEx(message, "session", &session, 0) == VEXA_SUCCESS &&
         session != nullptr && std::strcmp(session, "@") == 0;
}

// The name a client makes from the init reply: the service address in
// eight hex digits, a dot and the reply's "gob".
std::string sessionName(DaemonClient* client) {
  MutexHold hold(&client->lock);
  char name[160];
  std::snprintf(name, sizeof name, "%08X.%s", ntohl(client->serviceAddress), client->gob.c_str());
  return name;
}

void drain(int peer) {
  unsigned char sink[65536];
  while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

bool exerciseClientSession(const uint8_t* data, size_t size) {
  World* w = world();
  if (w == nullptr) return false;
  if (size == 0) return true;
  const int32_t batchSize = 1 + data[0] % 8;
  int peer = -1;
  vexaIpq* link = openLink(*w, &peer);
  if (link == nullptr) return true;
  DaemonClient* client = createDaemonClient(link, -1);
  if (client == nullptr) {
    _vexaIpq_Close(link, 0);
    close(peer);
    return true;
  }
  // As the client listener hands a link over: the link's reference, which
  // its release at the close drops, with the session as the link's closure.
  // The link is not read: the input stands for what it would read.
  clientRetain(client);
  _vexaIpq_SetClosure(link, client);
  clientRetain(client);  // this target's
  vexaDpa* batch = _vexaDpa_Create(8);
  auto flush = [&] {
    if (batch != nullptr && batch->count > 0) dispatchClientMessages(batch, client);
    drain(peer);
  };
  forEachMessage(data + 1, size - 1, [&](const unsigned char* bytes, size_t length) {
    if (batch == nullptr || length == 0) return;  // a link never cuts an empty frame
    vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(length));
    if (buffer == nullptr) return;
    std::memcpy(buffer->data, bytes, length);
    vexaMsg message = nullptr;
    vexaStatus made = _vexaMsg_CreateFromBuffer(&message, buffer, 0);
    _vexaBuffer_Release(buffer);
    if (made != VEXA_SUCCESS || message == nullptr) return;
    if (wantsSessionName(message)) {
      flush();
      vexaMsg_UpdateStringEx(message, "session", sessionName(client).c_str(), 0);
    }
    if (!_vexaDpa_Add(batch, message)) {
      _vexaMsg_Release(message);
      return;
    }
    if (batch->count >= batchSize) flush();
  });
  flush();
  onClientClose(nullptr, client);
  clientRelease(client);
  _vexaDpa_Destroy(batch);
  drain(peer);
  close(peer);
  for (int i = 0; i < 1000 && vexaQueue_TimedDispatch(w->queue, 0) == VEXA_SUCCESS; ++i) {
  }
  return true;
}

}  // namespace vexa::qvd::fuzz
