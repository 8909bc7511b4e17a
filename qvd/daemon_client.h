// DaemonClient: the daemon's record of one client session. The client
// connection listener hands every negotiated TCP link to acceptClient; the
// record then lives through the session's first init (which binds it to a
// service), its second init (which gives it its session name) and its
// close, and is freed when its last reference goes.
//
// Locking and references:
//  - `lock` (recursive) guards every mutable field below. Lock order: the
//    daemon lock, the sessions lock, a service's lock, a network's lock,
//    then a record's lock; code that holds the record's lock and needs an
//    outer one releases it first.
//  - References: the link's (taken by acceptClient, dropped by the link's
//    release callback once it has closed) or the transport's for an
//    internal session (dropped at its close), the session table's, a held
//    init's, a deferred close's, the delayed-client table's, and short
//    ones of handlers. `alive` is cleared once, by the close path; a
//    record that is not alive takes no new work.
//  - `clientId` and `sessionNumber` never change once assigned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "vexa_internal.h"

namespace vexa::library {
struct InternalLink;
}

namespace vexa::qvd {

struct DaemonNetwork;
struct DaemonService;
struct InternalQueue;

// Delivery batch bound of a new internal session, and what a bound of 0
// stands for.
inline constexpr uint32_t kDefaultBatchSize = 131072;
inline constexpr uint32_t kZeroBatchSize = 57280;

struct DaemonClient {
  vexaMutex lock;
  std::atomic<int32_t> references{0};
  uint16_t servicePort = 0;     // network order, 0 until bound
  uint32_t serviceAddress = 0;  // network order
  uint32_t sendAddress = 0;     // network order
  uint32_t clientId = 0;
  int32_t subscriptionCount = 0;
  bool groupsJoined = false;
  bool named = false;  // the second init gave the session name
  std::string sessionName;
  std::string userId;
  std::string description;
  std::string http;
  uint32_t versionMajor = 2, versionMinor = 3, versionUpdate = 2;
  uint32_t processId = 0;
  vexaIpq* link = nullptr;
  DaemonService* service = nullptr;  // one reference while bound
  vexaDpa* outboundData = nullptr;
  vexaDpa* outboundInbox = nullptr;
  std::unordered_map<uint32_t, int32_t> groups;  // group address -> join count
  bool alive = true;
  bool hideSubscriptions = false;
  std::atomic<bool> hideDelivery{false};  // read by delivery without the lock
  uint16_t requestedPort = 0;             // network order
  std::string serviceText, networkText;
  bool readyCheck = true;
  std::atomic<bool> echo{true};  // read by delivery without the lock
  uint64_t sessionNumber = 0;
  bool reliabilitySet = false;
  double reliability = 0;
  bool active = false;
  std::string gob;
  int ioThread = -1;
  // Internal sessions: a transport of this process, reached through its
  // meeting record instead of a link; the transport object is retained
  // until the close. The inbound queue has its own lock (internal_client.h).
  bool internal = false;
  vexa::library::InternalLink* internalLink = nullptr;
  vexaTransport transport = 0;
  void* transportObject = nullptr;
  InternalQueue* queue = nullptr;
  std::atomic<uint32_t> batchSize{kDefaultBatchSize};
  // Managed daemons: the first init while the session is held, and the
  // result of a suspend or resume of a TCP session (-1 while pending).
  vexaMsg heldInit = nullptr;
  bool initRunning = false;  // a first init is between its steps
  std::atomic<int32_t> suspendResult{-1};
  // Mapped services: the session publishes through the send networks of
  // its service's subject map; the networks it published on in the
  // current batch, keyed (address << 32) | port, each retained until the
  // batch is distributed. `transition` is the state of a move by a
  // daemon-manager update (ClientTransition).
  bool mapped = false;
  std::unordered_map<uint64_t, DaemonNetwork*> mappedNetworks;
  std::unordered_map<uint64_t, DaemonNetwork*> mappedClientNetworks;
  int32_t transition = 0;
};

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
