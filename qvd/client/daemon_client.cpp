// Client sessions: creation for a negotiated link, the client-id and
// session tables (under the sessions lock), the first init (which binds
// the session to a service and answers with QVD.INITRESP or
// QVD.INITREFUSED), the second init (the session name, QVD.CONNECTED),
// and the close path, which takes the session out of its service's
// subscriptions and tables and closes its link.
#include "daemon_client.h"

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "build_services.h"
#include "client_advisories.h"
#include "client_hold.h"
#include "client_listener.h"
#include "client_messages.h"
#include "client_subscriptions.h"
#include "daemon.h"
#include "daemon_engine.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "internal_client.h"
#include "message_distribution.h"
#include "netif.h"
#include "network_spec.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kOutboundCapacity = 16;
constexpr uint32_t kBacklogAgeSeconds = 60;
constexpr uint64_t kLastSessionNumber = 0xFFFFFFFE;
constexpr uint32_t kReplySize = 1024;
constexpr int32_t kVersionMajor = 8, kVersionMinor = 5, kVersionUpdate = 2;

struct SessionTables {
  vexaMutex lock;
  std::unordered_map<uint32_t, DaemonClient*> byId;      // no reference
  std::unordered_map<uint64_t, DaemonClient*> byNumber;  // one reference each
  std::unordered_set<DaemonClient*> open;                // sessions with an open link
  uint32_t nextId = 0;
  uint64_t nextNumber = 0;
  int32_t activeClients = 0;  // under the daemon lock
  SessionTables() { __vexaMutex_Create(&lock); }
};

SessionTables& sessions() {
  static auto* made = new SessionTables;
  return *made;
}

std::atomic<size_t> liveClients{0};

void freeClient(DaemonClient* client) {
  if (client->service != nullptr) serviceRelease(client->service);
  if (client->heldInit != nullptr) _vexaMsg_Release(client->heldInit);
  freeClientQueue(client);
  if (client->outboundData != nullptr) {
    destroyMessages(client->outboundData, true);
    _vexaDpa_Destroy(client->outboundData);
  }
  if (client->outboundInbox != nullptr) {
    destroyMessages(client->outboundInbox, true);
    _vexaDpa_Destroy(client->outboundInbox);
  }
  __vexaMutex_Destroy(&client->lock);
  delete client;
  liveClients.fetch_sub(1);
}

void onLinkReleased(vexaIpq*, void* closure) { clientRelease(static_cast<DaemonClient*>(closure)); }

void onLinkFailed(vexaIpq* link, void* closure) {
  onClientClose(link, static_cast<DaemonClient*>(closure));
}

}  // namespace

vexaStatus assignClientId(DaemonClient* client) {
  if (client->clientId != 0) return VEXA_SUCCESS;
  MutexHold hold(&sessions().lock);
  uint32_t id = 0;
  do {
    id = ++sessions().nextId;
  } while (id == 0 || sessions().byId.count(id) != 0);
  try {
    sessions().byId.emplace(id, client);
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  client->clientId = id;
  return VEXA_SUCCESS;
}

namespace {

uint64_t drawSessionNumber() {
  SessionTables& tables = sessions();
  for (;;) {
    uint64_t number = ++tables.nextNumber;
    if (number == 0) continue;
    if (number > kLastSessionNumber) number = tables.nextNumber = 1;
    if (tables.byNumber.count(number) == 0) return number;
  }
}

// The session number and the "gob" text made from the daemon's start
// time and the number.
vexaStatus assignClientSession(DaemonClient* client, std::string* gob) {
  uint64_t number = 0;
  {
    MutexHold hold(&sessions().lock);
    number = drawSessionNumber();
    try {
      sessions().byNumber.emplace(number, client);
    } catch (const std::bad_alloc&) {
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    clientRetain(client);
  }
  const vexaTimeSpec start = daemonStartTime();
  char text[25];
  _vexa_snprintf(text, sizeof text, "%lX%.2X%llX", static_cast<unsigned long>(start.seconds),
                 static_cast<unsigned>((start.nanoseconds >> 24) & 0xFF),
                 static_cast<unsigned long long>(number));
  MutexHold hold(&client->lock);
  client->sessionNumber = number;
  client->gob = text;
  *gob = text;
  return VEXA_SUCCESS;
}

// An R message on the subject with the reply's fields in its data.
vexaMsg createReply(const char* subject) {
  vexaMsg reply = nullptr;
  if (vexaMsg_CreateEx(&reply, kReplySize) != VEXA_SUCCESS) return nullptr;
  if (vexaMsg_SetSendSubject(reply, subject) != VEXA_SUCCESS ||
      _vexaMsg_SetMsgType(reply, "R") != VEXA_SUCCESS) {
    vexaMsg_Destroy(reply);
    return nullptr;
  }
  return reply;
}

// A TCP session gets the reply on its link; an internal one finds it in
// its transport's reply slot.
void sendReply(DaemonClient* client, vexaMsg reply) {
  if (options().debug & kDebugClientMessages) traceClientMessage(client, "to", reply);
  if (_vexaMsg_ConvertDataToEnvelope(reply) == VEXA_SUCCESS) {
    MutexHold hold(&client->lock);
    if (client->alive && client->link != nullptr) _vexaIpq_SendMessage(client->link, reply, 0);
    if (client->alive && client->internalLink != nullptr) {
      vexa::library::InternalLink* link = client->internalLink;
      MutexHold slot(&link->lock);
      vexaMsg kept = nullptr;
      if (_vexaMsg_CopyShell(&kept, reply) == VEXA_SUCCESS) {
        if (link->initReply != nullptr) _vexaMsg_Release(link->initReply);
        link->initReply = kept;
      }
    }
  }
  vexaMsg_Destroy(reply);
}

void sendInitResponse(DaemonClient* client) {
  vexaMsg reply = createReply("QVD.INITRESP");
  if (reply == nullptr) {
    _vexa_derror("out of memory creating init response message");
    return;
  }
  std::string gob;
  vexaStatus status = vexaMsg_AddIPAddr32Ex(reply, "ipaddr", client->serviceAddress, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddIPPort16Ex(reply, "ipport", client->servicePort, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(reply, "vmaj", kVersionMajor, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(reply, "vmin", kVersionMinor, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(reply, "vupd", kVersionUpdate, 0);
  if (status == VEXA_SUCCESS) status = assignClientSession(client, &gob);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(reply, "gob", gob.c_str(), 0);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("out of memory populating init response message.");
    vexaMsg_Destroy(reply);
    return;
  }
  if (options().reusePortNumber != 0 &&
      vexaMsg_AddIPPort16Ex(reply, "cid", options().reusePortNumber, 0) != VEXA_SUCCESS) {
    _vexa_derror("out of memory populating init response message (2).");
    vexaMsg_Destroy(reply);
    return;
  }
  sendReply(client, reply);
}

}  // namespace

void sendInitRefused(DaemonClient* client, vexaStatus refusal) {
  vexaMsg reply = createReply("QVD.INITREFUSED");
  if (reply == nullptr) {
    _vexa_derror("out of memory creating init response message");
    return;
  }
  if (vexaMsg_AddI32Ex(reply, "error", static_cast<int32_t>(refusal), 0) != VEXA_SUCCESS) {
    _vexa_derror("out of memory populating init response message.");
    vexaMsg_Destroy(reply);
    return;
  }
  sendReply(client, reply);
}

namespace {

std::string optionalText(vexaMsg message, const char* name, bool* present = nullptr) {
  const char* value = nullptr;
  bool found = vexaMsg_GetStringEx(message, name, &value, 0) == VEXA_SUCCESS && value != nullptr;
  if (present != nullptr) *present = found;
  return found ? value : "";
}

// Step 4 of the first init: the optional fields (session locked).
void readInitFields(DaemonClient* client, vexaMsg init) {
  int32_t number = 0;
  if (vexaMsg_GetI32Ex(init, "vmaj", &number, 0) == VEXA_SUCCESS) client->versionMajor = number;
  if (vexaMsg_GetI32Ex(init, "vmin", &number, 0) == VEXA_SUCCESS) client->versionMinor = number;
  if (vexaMsg_GetI32Ex(init, "vupd", &number, 0) == VEXA_SUCCESS) client->versionUpdate = number;
  if (vexaMsg_GetI32Ex(init, "pid", &number, 0) == VEXA_SUCCESS)
    client->processId = static_cast<uint32_t>(number);
  bool present = false;
  std::string text = optionalText(init, "descr", &present);
  if (present) client->description = text;
  text = optionalText(init, "http", &present);
  if (present) client->http = text;
  client->networkText = optionalText(init, "network");
  client->serviceText = optionalText(init, "service");
  vexaBool flag = 1;
  if (vexaMsg_GetBoolEx(init, "echo", &flag, 0) != VEXA_SUCCESS) flag = 1;
  client->echo = flag != 0;
  flag = 0;
  if (vexaMsg_GetBoolEx(init, "hide", &flag, 0) != VEXA_SUCCESS) flag = 0;
  client->hideSubscriptions = client->hideDelivery = flag != 0;
  double seconds = 0;
  if (vexaMsg_GetF64Ex(init, "rli", &seconds, 0) == VEXA_SUCCESS && std::isfinite(seconds) &&
      seconds > 0 && seconds <= options().reliability) {
    client->reliability = std::ceil(seconds);
    client->reliabilitySet = true;
  }
}

// The network/service pair of a session of the secure builds, from the
// requested texts and the store's defaults (a text is set when it has
// characters). True with the granted pair in `network` and `service`;
// false refuses, and they hold the pair last considered.
bool grantNetworkService(SecurityServices* security, std::string& network, std::string& service,
                         const std::string& defaultNetwork, const std::string& defaultService) {
  auto authorized = [security](const std::string& n, const std::string& s) {
    return security->sdIsNetworkServiceAuthorized(n.c_str(), s.c_str()) != 0;
  };
  if (network.empty() && service.empty()) {
    if (!defaultNetwork.empty() && !defaultService.empty()) {
      network = defaultNetwork;
      service = defaultService;
      return true;
    }
    if (defaultNetwork.empty() && defaultService.empty()) return false;
  } else if (service.empty()) {
    if (defaultService.empty()) return false;
    const bool alone = authorized(network, "");
    service = defaultService;
    if (alone) return true;
  } else if (network.empty()) {
    if (defaultNetwork.empty()) return false;
    const bool alone = authorized("", service);
    network = defaultNetwork;
    if (alone) return true;
  }
  if (authorized(network, service)) return true;
  return !defaultService.empty() && service == defaultService && !defaultNetwork.empty() &&
         network == defaultNetwork;
}

// Step 5 of the first init in the secure builds, for a TCP session
// (session locked): the peer's credentials or certificate must satisfy
// the secure store, and the session gets the network/service pair that
// the store grants; the pair replaces the requested texts, also when the
// session is refused. 0, or 27 for a refusal.
vexaStatus admitSecureClient(DaemonClient* client) {
  SecurityServices* security = daemonBuild().security;
  vexaTcpSocket* socket = _vexaIpq_GetSocket(client->link);
  if (socket == nullptr) return VEXA_NOT_PERMITTED;  // closed meanwhile
  const char* user = nullptr;
  const char* password = nullptr;
  vexaStatus status = security->tlsGetPeerCredentials(socket, &user, &password);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Getting username and password failed with: %s - %d", vexaStatus_GetText(status),
                 _vexaTcpSocket_GetLastError(socket));
    user = password = nullptr;
  }
  void* certificate = nullptr;
  status = security->tlsGetPeerCertificate(socket, &certificate);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Getting certificate failed with: %s - %d", vexaStatus_GetText(status),
                 _vexaTcpSocket_GetLastError(socket));
    _vexa_derror("Guilding type check failed while processing connection request.");
    return VEXA_NOT_PERMITTED;
  }
  const int accepted = security->sdAuthenticate(user, password, certificate);
  std::string identity;
  try {
    if (accepted != 0) identity = security->peerIdentity(user, certificate);
  } catch (const std::bad_alloc&) {
    if (certificate != nullptr) security->tlsReleasePeerCertificate(certificate);
    throw;
  }
  if (certificate != nullptr) security->tlsReleasePeerCertificate(certificate);
  if (accepted == 0) return VEXA_NOT_PERMITTED;
  client->peerIdentity = std::move(identity);
  std::string defaultNetwork, defaultService;
  security->sdDefaultNetworkService(&defaultNetwork, &defaultService);
  std::string network = client->networkText, service = client->serviceText;
  const bool granted =
      grantNetworkService(security, network, service, defaultNetwork, defaultService);
  client->networkText = network;
  client->serviceText = service;
  return granted ? VEXA_SUCCESS : VEXA_NOT_PERMITTED;
}

// Steps 7 and 8: parse the service, then bind (session lock released).
vexaStatus bindClient(DaemonClient* client) {
  uint16_t port = 0;
  if (parseServiceSpec(client->serviceText.c_str(), &port) != VEXA_SUCCESS)
    return VEXA_SERVICE_NOT_RESOLVED;
  client->requestedPort = port;
  client->groupsJoined = true;  // the lazy join ends with the start-up
  if (options().reusePortNumber != 0 && port == options().reusePortNumber) {
    _vexa_derror(
        "The inbox port specified with the reuse-port option cannot be used in a service "
        "specification.");
    return VEXA_NOT_PERMITTED;
  }
  if (vexaStatus status = assignClientId(client); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = clientJoinService(client); status != VEXA_SUCCESS) return status;
  {
    DaemonLock hold;
    ++sessions().activeClients;
  }
  cancelIdleTimer();
  return VEXA_SUCCESS;
}

int handleFirstInit(DaemonClient* client, vexaMsg init) {
  bool ready = true;
  vexaBool flag = 1;
  if (vexaMsg_GetBoolEx(init, "rc", &flag, 0) == VEXA_SUCCESS) ready = flag != 0;
  client->readyCheck = ready;
  // A managed daemon may hold the init: the session keeps it, with a
  // reference, until its daemon manager releases the session.
  clientRetain(client);
  _vexaMsg_Retain(init);
  client->heldInit = init;
  if (holdClientInit(client) == 0) return 1;
  client->heldInit = nullptr;
  _vexaMsg_Release(init);
  clientRelease(client);
  client->initRunning = true;
  vexaStatus status = VEXA_SUCCESS;
  try {
    readInitFields(client, init);
    if (daemonBuild().security->secure() && !client->internal) status = admitSecureClient(client);
    if (status == VEXA_SUCCESS) {
      MutexRelease released(&client->lock);
      status = bindClient(client);
    }
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory processing client initialization.");
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  client->initRunning = false;
  if (client->alive && status == VEXA_SUCCESS) {
    MutexRelease released(&client->lock);
    try {
      sendInitResponse(client);
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory populating init response message.");
    }
    endClientInit(ready);
    return 1;
  }
  if (client->alive) sendInitRefused(client, status);
  const bool alive = client->alive;
  MutexRelease released(&client->lock);
  if (alive) onClientClose(nullptr, client);
  endClientInit(ready);
  return 0;
}

// Whether the address in the session name is one of this host's.
bool validateClientSession(DaemonClient* client) {
  char head[128] = {};
  const std::string& name = client->sessionName;
  size_t length = std::min(name.find('.'), sizeof head - 1);
  std::memcpy(head, name.data(), std::min(length, name.size()));
  bool found = false;
  uint32_t value = static_cast<uint32_t>(std::strtoul(head, nullptr, 16));
  InterfaceMatch match;
  if (netifFindByAddress(htonl(value), &match) == VEXA_SUCCESS) found = true;
  if (!found) {
    // The text conversion takes host order; the service address is kept
    // in network order, the session's was read in host order.
    char own[32], theirs[32];
    _vexa_IPAddrToString(ntohl(client->serviceAddress), own, sizeof own);
    _vexa_IPAddrToString(value, theirs, sizeof theirs);
    _vexa_derror(
        "A severe error has been detected: a client has connected to this daemon at %s, having "
        "previously been connected to a daemon at %s. Point-to-point message delivery, and all "
        "features relying on point-to-point communication, will not work for this client.",
        own, theirs);
  }
  return found;
}

// Secure builds: a TCP session's declared name is its own only when no
// live session of another identity declared it first (an application
// that reconnects may arrive before its old link is seen to close, under
// the same identity). Declarations are checked one at a time under the
// sessions lock, so of two the later one is the disputed one; a disputed
// session owns no inbox and disputes nobody, so that a stranger who took
// the name cannot lock its owner's reconnection out.
void checkDeclaredName(DaemonClient* client) {
  if (client->internal || !daemonBuild().security->secure()) return;
  const std::string name = client->sessionName;
  const std::string identity = client->peerIdentity;
  MutexRelease released(&client->lock);
  MutexHold hold(&sessions().lock);
  bool disputed = false;
  for (DaemonClient* other : sessions().open) {
    if (other == client) continue;
    MutexHold otherHold(&other->lock);
    if (other->alive && other->nameChecked && !other->nameDisputed && other->sessionName == name &&
        (identity.empty() || other->peerIdentity != identity)) {
      disputed = true;
      break;
    }
  }
  MutexHold own(&client->lock);
  client->nameChecked = true;
  client->nameDisputed = disputed;
}

int handleSecondInit(DaemonClient* client, vexaMsg init) {
  bool present = false;
  std::string name = optionalText(init, "session", &present);
  if (!present) {
    _vexa_derror("bad client initialization message.");
    return 1;
  }
  client->sessionName = name;
  client->named = true;
  checkDeclaredName(client);
  sendConnectedAdvisory(client);
  bool hasUser = false;
  std::string user = optionalText(init, "userid", &hasUser);
  if (hasUser) client->userId = user;
  if (client->versionMajor < 6 && client->service != nullptr) {
    DaemonService* service = client->service;
    MutexRelease released(&client->lock);
    MutexHold hold(&service->lock);
    sendSessionAdvisory(client, service, "START");
  }
  if (!validateClientSession(client)) sendIpMismatchAdvisory(client);
  return 1;
}

// The networks a mapped session's unfinished batch still names.
void releaseMappedNetworks(DaemonClient* client) {
  std::unordered_map<uint64_t, DaemonNetwork*> sends, receives;
  {
    MutexHold hold(&client->lock);
    sends.swap(client->mappedNetworks);
    receives.swap(client->mappedClientNetworks);
  }
  for (auto* table : {&sends, &receives}) {
    for (auto& [key, network] : *table) networkRelease(network);
  }
}

// Step 6 of the close: the session leaves its service.
void leaveService(DaemonClient* client, DaemonService* service) {
  bool idle = false;
  {
    DaemonLock hold;
    idle = --sessions().activeClients == 0;
  }
  if (idle) armIdleTimer();
  // A mapped service's sessions listen on the networks of its map's
  // groups too (collected before the service lock: the daemon lock ranks
  // above it).
  std::vector<DaemonNetwork*> networks;
  try {
    networks = collectNetworksOfPort(service->port, false);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory collecting the networks of a closing client.");
  }
  {
    MutexHold hold(&service->lock);
    const bool last = service->clients.size() <= 1;
    // The session leaves the service's table whatever runs out before.
    try {
      closeClientSubscriptions(client, service, last);
      for (DaemonNetwork* network : networks) {
        bool ofService = false;
        {
          MutexHold networkHold(&network->lock);
          ofService = network->service == service;
        }
        if (ofService) closeClientSubscriptionsOn(client, service, network, last);
      }
      if (client->named) {
        if (client->versionMajor < 6)
          sendSessionAdvisory(client, service, "STOP");
        else
          sendUnreachableAdvisory(client, service);
      }
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory closing client subscriptions.");
    }
    serviceRemoveClient(service, client);
  }
  try {
    raiseServiceReliability(service);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory recomputing service reliability.");
  }
  serviceDestroy(service, true);
  for (DaemonNetwork* network : networks) {
    if (network->isSend()) removeNetworkSender(network, client);
    networkRelease(network);
  }
  releaseMappedNetworks(client);
}

// Close of an internal session: its queue thread ends, its transport
// forgets it, and the transport's object and reference go.
void detachInternal(DaemonClient* client) {
  stopClientQueue(client);
  vexa::library::InternalLink* link = nullptr;
  void* object = nullptr;
  {
    MutexHold hold(&client->lock);
    link = std::exchange(client->internalLink, nullptr);
    object = std::exchange(client->transportObject, nullptr);
  }
  if (link == nullptr) return;
  {
    MutexHold hold(&link->lock);
    link->client = nullptr;
  }
  if (object != nullptr) _vexaObjectId_ReleaseEx(object, 0);
  clientRelease(client);  // the transport's
}

}  // namespace

DaemonClient* createDaemonClient(vexaIpq* link, int ioThread) {
  auto* client = new (std::nothrow) DaemonClient;
  if (client == nullptr) return nullptr;
  liveClients.fetch_add(1);
  __vexaMutex_Create(&client->lock);
  client->outboundData = _vexaDpa_Create(kOutboundCapacity);
  client->outboundInbox = _vexaDpa_Create(kOutboundCapacity);
  if (client->outboundData == nullptr || client->outboundInbox == nullptr) {
    freeClient(client);
    return nullptr;
  }
  client->link = link;
  client->ioThread = ioThread;
  client->reliability = options().reliability;
  MutexHold hold(&sessions().lock);
  try {
    sessions().open.insert(client);
  } catch (const std::bad_alloc&) {
    freeClient(client);
    return nullptr;
  }
  return client;
}

void acceptClient(vexaIpq* link, int ioThread) {
  DaemonClient* client = createDaemonClient(link, ioThread);
  if (client == nullptr) {
    _vexa_derror("out of memory creating client.");
    _vexaIpq_Close(link, 0);
    releaseIoThread(ioThread);
    return;
  }
  clientRetain(client);  // the link's, dropped once the link has closed
  _vexaIpq_SetCloseCallback(link, onLinkFailed, client);
  _vexaIpq_SetBacklogCallback(link, 1, kBacklogAgeSeconds,
                              static_cast<uint32_t>(options().maxConsumerBuffer), onSlowConsumer,
                              client);
  if (_vexaIpq_SetMessageCallback(link, onClientData, client) != VEXA_SUCCESS)
    onClientClose(link, client);
}

size_t liveClientCount() { return liveClients.load(); }

void clientRetain(DaemonClient* client) { client->references.fetch_add(1); }

void clientRelease(DaemonClient* client) {
  if (client->references.fetch_sub(1) == 1) freeClient(client);
}

int handleClientInit(DaemonClient* client, vexaMsg init) {
  if (client->service == nullptr && !client->initRunning && client->heldInit == nullptr)
    return handleFirstInit(client, init);
  if (client->service == nullptr) return 1;  // a first init that is still in progress
  return handleSecondInit(client, init);
}

void onClientClose(vexaIpq* closing, DaemonClient* client) {
  vexaIpq* link = nullptr;
  DaemonService* service = nullptr;
  int ioThread = -1;
  {
    DaemonLock hold;
    if (deferClientClose(closing, client)) return;
    MutexHold clientHold(&client->lock);
    if (!client->alive) return;
    clientRetain(client);
    client->alive = false;
    link = std::exchange(client->link, nullptr);
    service = client->service;
    if (service != nullptr) serviceRetain(service);
    ioThread = std::exchange(client->ioThread, -1);
  }
  if (link != nullptr) {
    _vexaIpq_CloseEx(link, 0, onLinkReleased);
    releaseIoThread(ioThread);
  }
  if (client->internal) detachInternal(client);
  DaemonClient* numbered = nullptr;
  {
    MutexHold hold(&sessions().lock);
    sessions().open.erase(client);
    if (client->clientId != 0) sessions().byId.erase(client->clientId);
    auto found = sessions().byNumber.find(client->sessionNumber);
    if (client->sessionNumber != 0 && found != sessions().byNumber.end() &&
        found->second == client) {
      sessions().byNumber.erase(found);
      numbered = client;
    }
  }
  if (numbered != nullptr) clientRelease(numbered);
  if (service != nullptr) {
    leaveService(client, service);
    serviceRelease(service);
  }
  clientRelease(client);
}

DaemonClient* findClient(uint32_t clientId) {
  MutexHold hold(&sessions().lock);
  auto found = sessions().byId.find(clientId);
  if (found == sessions().byId.end()) return nullptr;
  clientRetain(found->second);
  return found->second;
}

void closeAllClients() {
  std::vector<DaemonClient*> all;
  {
    MutexHold hold(&sessions().lock);
    for (DaemonClient* client : sessions().open) {
      clientRetain(client);
      all.push_back(client);
    }
  }
  for (DaemonClient* client : all) {
    onClientClose(nullptr, client);
    clientRelease(client);
  }
}

DaemonClient* findClientByTransport(vexaTransport transport) {
  MutexHold hold(&sessions().lock);
  for (DaemonClient* client : sessions().open) {
    if (client->internal && client->transport == transport) {
      clientRetain(client);
      return client;
    }
  }
  return nullptr;
}

vexaStatus copyDaemonId(uint16_t port, char** text) {
  DaemonService* service = findService(port);
  if (service == nullptr) return VEXA_NOT_FOUND;
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  {
    MutexHold hold(&service->lock);
    const std::string& name = service->daemonName;
    if (auto* copy = static_cast<char*>(std::malloc(name.size() + 1))) {
      std::memcpy(copy, name.c_str(), name.size() + 1);
      *text = copy;
      status = VEXA_SUCCESS;
    }
  }
  serviceRelease(service);
  return status;
}

size_t clientCount() {
  MutexHold hold(&sessions().lock);
  return sessions().open.size();
}

}  // namespace vexa::qvd
