// DaemonClient: the daemon's record of one client session. The client
// connection listener hands every negotiated TCP link to acceptClient; the
// record then lives through the session's first init (which binds it to a
// service), its second init (which gives it its session name) and its
// close, and is freed when its last reference goes. The record and its
// locking are in daemon_session.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon_session.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Takes over a negotiated TCP link: the record, its callbacks and the
// link's reference. On failure the link is closed.
void acceptClient(vexaIpq* link, int ioThread);

// A new record with its defaults, entered in the open-session set; none
// when memory runs out. The caller takes the first reference.
DaemonClient* createDaemonClient(vexaIpq* link, int ioThread);

// Gives the session a client id once (sessions lock).
vexaStatus assignClientId(DaemonClient* client);
// QVD.INITREFUSED with the status.
void sendInitRefused(DaemonClient* client, vexaStatus refusal);

void clientRetain(DaemonClient* client);
void clientRelease(DaemonClient* client);

// One reference to a session, dropped at the end of the holder's scope
// (an exception included).
class ClientReference {
 public:
  ClientReference() = default;
  ClientReference(const ClientReference&) = delete;
  ClientReference& operator=(const ClientReference&) = delete;
  ~ClientReference() {
    if (client_ != nullptr) clientRelease(client_);
  }
  // Takes a reference of its own.
  void retain(DaemonClient* client) {
    clientRetain(client);
    client_ = client;
  }
  bool held() const { return client_ != nullptr; }

 private:
  DaemonClient* client_ = nullptr;
};

// The first and second init of a session; called with the record's lock
// held, which it holds again on return. 1 to go on with the batch, 0 when
// the session was refused and closed. Memory that runs out inside refuses
// the first init with 19.
int handleClientInit(DaemonClient* client, vexaMsg init);

// The close path; a second close does nothing.
void onClientClose(vexaIpq* link, DaemonClient* client);

// The session with this client id, retained, or none.
DaemonClient* findClient(uint32_t clientId);

// The retained internal session of a transport of this process, or none.
DaemonClient* findClientByTransport(vexaTransport transport);
// The daemon's own session name on the service of the port (network
// order), in a new block the caller frees; 35 without such a service.
vexaStatus copyDaemonId(uint16_t port, char** text);

// Closes every session (daemon stop).
void closeAllClients();
// Sessions whose link is open.
size_t clientCount();
// Sessions not yet freed, open or not (what tests look at).
size_t liveClientCount();

}  // namespace vexa::qvd
