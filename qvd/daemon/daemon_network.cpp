// The networks of the services: the three tables (send, receive and inbox
// networks, keyed by port), creation, the delayed shutdown of a network
// nobody uses, and the senders of a send network. Without the wire
// protocol a network opens no socket, joins no group and starts no
// receive thread; the steps where those plug in are marked.
#include "daemon_network.h"

#include <new>
#include <optional>
#include <unordered_map>

#include "daemon.h"
#include "daemon_service.h"
#include "daemon_session.h"
#include "event_manager.h"
#include "manager_services.h"
#include "message_distribution.h"
#include "os/mutex_hold.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

constexpr double kShutdownGraceSeconds = 5.0;
constexpr uint32_t kDeliveredBuckets = 128;

std::atomic<void (*)(DaemonNetwork*)> shutdownObserver{nullptr};

struct NetworkTables {
  std::unordered_map<uint64_t, DaemonNetwork*> byKind[3];  // under the daemon lock
};

NetworkTables& tables() {
  static NetworkTables* made = new NetworkTables;
  return *made;
}

std::unordered_map<uint64_t, DaemonNetwork*>& tableOf(NetworkKind kind) {
  return tables().byKind[static_cast<int>(kind)];
}

void freeNetwork(DaemonNetwork* network) {
  for (vexaMsg message : network->mappedQueue) _vexaMsg_Release(message);
  // Distribution lists are empty between deliveries and hold no references.
  for (auto& [client, list] : network->distributionLists) _vexaDpa_Destroy(list);
  if (network->subscriptions != nullptr) {
    if (vexaDpa* all = _vexaSublist_All(network->subscriptions)) {
      for (int32_t i = 0; i < all->count; ++i)
        delete static_cast<SubscriptionEntry*>(all->items[i]);
    }
    _vexaSublist_Destroy(network->subscriptions);
  }
  if (network->delivered != nullptr) _vexaI32Map_Destroy(network->delivered);
  managerServices().freeNetworkBuffer(network);
  if (network->service != nullptr) serviceRelease(network->service);
  wireServices().freeInboundQueue(network);
  __vexaMutex_Destroy(&network->lock);
  delete network;
}

DaemonNetwork* allocateNetwork(DaemonService* service, NetworkKind kind) {
  auto* network = new (std::nothrow) DaemonNetwork;
  if (network == nullptr) {
    _vexa_derror("out of memory creating network (1).");
    return nullptr;
  }
  __vexaMutex_Create(&network->lock);
  network->subscriptions = _vexaSublist_CreatePooled();
  network->delivered = _vexaI32Map_Create(kDeliveredBuckets);
  if (network->subscriptions == nullptr || network->delivered == nullptr) {
    _vexa_derror("failure creating network.");
    freeNetwork(network);
    return nullptr;
  }
  network->kind = kind;
  network->port = service->port;
  network->interfaceAddress = service->interfaceAddress;
  network->key = service->port;
  return network;
}

// One inbound KOAL session per group (0 on a broadcast network).
void joinKoalGroups(DaemonNetwork* network) {
  if (network->addresses.empty()) {
    wireServices().joinGroup(network, 0);
    return;
  }
  for (uint32_t group : network->addresses) wireServices().joinGroup(network, group);
}

void onShutdownTimerDestroyed(vexaEvent, void* closure) {
  networkRelease(static_cast<DaemonNetwork*>(closure));
}

// Destroys the pending timer (network lock held); its completion drops
// the reference the timer held.
void dropShutdownTimer(DaemonNetwork* network) {
  vexaEvent timer = network->shutdownTimer;
  if (timer == 0) return;
  network->shutdownTimer = 0;
  if (vexaEvent_DestroyEx(timer, onShutdownTimerDestroyed) != VEXA_SUCCESS) networkRelease(network);
}

// Whether the network is one of its service's three while the service
// has sessions (service locked): they are bound to it and use it.
bool servesSessions(const DaemonService* service, const DaemonNetwork* network) {
  return service->alive && !service->clients.empty() &&
         (service->dataSend == network || service->dataReceive == network ||
          service->inbox == network);
}

// Takes the network out of its table; `timer` is the delayed shutdown's
// timer that fired, or 0 for a shutdown at once. A fired timer acts only
// while it is still the network's pending one, checked under the same
// hold of the daemon and network locks as the shutdown itself: a session
// that found the network before that hold has cancelled the timer and
// keeps the network, and none can find it after. The hold includes the
// service lock, under which a session that found its service joins it,
// and a fired timer leaves a network that the service's sessions use.
void shutdownNetwork(DaemonNetwork* network, vexaEvent timer) {
  if (auto observer = shutdownObserver.load()) observer(network);
  DaemonService* service = nullptr;
  int32_t droppedReferences = 0;
  {
    DaemonLock hold;
    {
      std::optional<MutexHold> serviceHold;
      if (timer != 0 && network->service != nullptr) serviceHold.emplace(&network->service->lock);
      MutexHold networkHold(&network->lock);
      if (!network->alive || (timer != 0 && network->shutdownTimer != timer)) return;
      dropShutdownTimer(network);
      if (timer != 0 && network->service != nullptr && servesSessions(network->service, network))
        return;
      network->alive = false;
      service = network->service;
      network->service = nullptr;
    }
    auto& table = tableOf(network->kind);
    if (auto found = table.find(network->key); found != table.end() && found->second == network) {
      table.erase(found);
      ++droppedReferences;  // the table's reference, dropped below
    }
    // Wire side: the KOAL sessions of the network end and its groups are
    // left here.
    wireServices().networkClosing(network);
    wireServices().leaveNetworkGroups(network);
    if (service != nullptr) droppedReferences += serviceDetachNetwork(service, network);
  }
  wireServices().closeNetworkSockets(network);
  for (int32_t i = 0; i < droppedReferences; ++i) networkRelease(network);
  if (service != nullptr) serviceRelease(service);
}

void onShutdownTimer(vexaEvent timer, vexaMsg, void* closure) {
  shutdownNetwork(static_cast<DaemonNetwork*>(closure), timer);
}

}  // namespace

namespace {

vexaStatus createNetworkLocked(DaemonNetwork** out, DaemonService* service, NetworkKind kind,
                               uint32_t sendAddress, const uint32_t* groups, uint32_t groupCount,
                               NetworkKeying keyed) {
  auto& table = tableOf(kind);
  const bool mapped =
      keyed == NetworkKeying::kMapped || (keyed == NetworkKeying::kByService && service->mapped);
  uint32_t keyAddress = 0;
  if (mapped && kind == NetworkKind::kSend) keyAddress = sendAddress;
  if (mapped && kind == NetworkKind::kReceive && groupCount > 0) keyAddress = groups[0];
  const uint64_t key = networkKey(service->port, keyAddress);
  if (auto found = table.find(key); found != table.end()) {
    DaemonNetwork* network = found->second;
    if (network->service != service) return VEXA_INVALID_ARGUMENT;
    MutexHold networkHold(&network->lock);
    dropShutdownTimer(network);
    networkRetain(network);
    *out = network;
    return VEXA_SUCCESS;
  }
  DaemonNetwork* network = allocateNetwork(service, kind);
  if (network == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  network->key = key;
  if (kind == NetworkKind::kSend)
    network->addresses.push_back(sendAddress);
  else if (kind == NetworkKind::kReceive)
    network->addresses.assign(groups, groups + groupCount);
  else
    network->addresses.push_back(service->interfaceAddress);
  try {
    table.emplace(network->key, network);
  } catch (const std::bad_alloc&) {
    _vexa_derror("failure creating network.");
    freeNetwork(network);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  serviceRetain(service);
  {
    MutexHold serviceHold(&service->lock);
    ++service->networkCount;
    addServiceGroups(service, network->addresses);
  }
  network->service = service;
  *out = network;
  // A receiving network of a service that uses the wire opens the port's
  // listen socket and starts its inbound thread; a send network opens its
  // send socket. The groups are joined on the socket once their KOAL
  // sessions exist.
  if (vexaStatus status = wireServices().openNetworkSockets(network); status != VEXA_SUCCESS)
    return status;
  if (network->kind == NetworkKind::kReceive && serviceUsesWire(service)) joinKoalGroups(network);
  if (network->isInbox() && serviceUsesWire(service)) wireServices().openPtpReceive(network);
  wireServices().joinNetworkGroups(
      network);  // a refused join is logged; the network works without it
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus createNetwork(DaemonNetwork** out, DaemonService* service, NetworkKind kind,
                         uint32_t sendAddress, const uint32_t* groups, uint32_t groupCount,
                         NetworkKeying keyed) {
  DaemonNetwork* made = nullptr;
  vexaStatus status;
  {
    DaemonLock hold;
    status = createNetworkLocked(&made, service, kind, sendAddress, groups, groupCount, keyed);
  }
  if (status != VEXA_SUCCESS && made != nullptr) {
    // Undone without the daemon lock: a receive thread may be joined.
    networkShutdown(made);
    networkRelease(made);
    made = nullptr;
  }
  *out = made;
  return status;
}

uint64_t networkKey(uint16_t port, uint32_t address) {
  return static_cast<uint64_t>(address) << 32 | port;
}

DaemonNetwork* networkFind(NetworkKind kind, uint16_t port, uint32_t address, bool keep) {
  DaemonLock hold;
  auto& table = tableOf(kind);
  auto found = table.find(networkKey(port, address));
  if (found == table.end()) return nullptr;
  DaemonNetwork* network = found->second;
  MutexHold networkHold(&network->lock);
  if (!network->alive) return nullptr;
  if (keep) dropShutdownTimer(network);
  networkRetain(network);
  return network;
}

bool networkLock(DaemonNetwork* network) {
  __vexaMutex_Lock(&network->lock);
  if (!network->alive) {
    __vexaMutex_Unlock(&network->lock);
    return false;
  }
  networkRetain(network);
  return true;
}

void networkUnlock(DaemonNetwork* network) {
  __vexaMutex_Unlock(&network->lock);
  networkRelease(network);
}

void networkRetain(DaemonNetwork* network) { network->references.fetch_add(1); }

namespace {

std::string subjectBytes(const void* subject) {
  return std::string(static_cast<const char*>(subject), _vexaSubject_TotalLength(subject));
}

}  // namespace

void networkNoteSubject(DaemonNetwork* network, const void* subject) {
  if (!network->subjectOrderComplete) return;
  try {
    network->subjectOrder.insert(subjectBytes(subject));
  } catch (const std::bad_alloc&) {
    network->subjectOrderComplete = false;
    network->subjectOrder.clear();
  }
}

void networkForgetSubject(DaemonNetwork* network, const void* subject) {
  if (!network->subjectOrderComplete) return;
  try {
    network->subjectOrder.erase(subjectBytes(subject));
  } catch (const std::bad_alloc&) {
    network->subjectOrderComplete = false;
    network->subjectOrder.clear();
  }
}

void networkRelease(DaemonNetwork* network) {
  if (network->references.fetch_sub(1) == 1) freeNetwork(network);
}

void scheduleNetworkShutdown(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  if (network->shutdownTimer != 0 || !network->alive) return;
  double delay = kShutdownGraceSeconds;
  if (network->service != nullptr) delay += network->service->reliability;
  networkRetain(network);
  if (vexaEvent_CreateTimer(&network->shutdownTimer, vexa::events::kTimerQueue, onShutdownTimer,
                            delay, network) != VEXA_SUCCESS) {
    network->shutdownTimer = 0;
    _vexa_derror("out of memory shutting down a network.");
    networkRelease(network);
  }
}

void cancelNetworkShutdown(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  dropShutdownTimer(network);
}

void setNetworkShutdownObserverForTest(void (*observer)(DaemonNetwork* network)) {
  shutdownObserver = observer;
}

void networkShutdown(DaemonNetwork* network) { shutdownNetwork(network, 0); }

void shutdownNetworks() {
  std::vector<DaemonNetwork*> networks;
  {
    DaemonLock hold;
    const NetworkKind kinds[] = {NetworkKind::kReceive, NetworkKind::kSend, NetworkKind::kInbox};
    size_t count = 0;
    for (NetworkKind kind : kinds) count += tableOf(kind).size();
    try {
      networks.reserve(count);
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory shutting down networks (1).");
      return;
    }
    for (NetworkKind kind : kinds) {
      for (auto& [key, network] : tableOf(kind)) {
        MutexHold networkHold(&network->lock);
        dropShutdownTimer(network);
        networkRetain(network);
        networks.push_back(network);
      }
    }
  }
  for (auto at = networks.rbegin(); at != networks.rend(); ++at) {
    networkShutdown(*at);
    networkRelease(*at);
  }
}

void addNetworkSender(DaemonNetwork* network, DaemonClient* client) {
  MutexHold hold(&network->lock);
  dropShutdownTimer(network);
  try {
    network->senders[client->clientId] = 1;
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory adding network sender.");
  }
}

void removeNetworkSender(DaemonNetwork* network, DaemonClient* client) {
  bool last = false;
  {
    MutexHold hold(&network->lock);
    last = network->senders.erase(client->clientId) == 1 && network->senders.empty();
  }
  if (last) scheduleNetworkShutdown(network);
}

std::vector<DaemonNetwork*> collectNetworksOfPort(uint16_t port, bool all) {
  std::vector<DaemonNetwork*> found;
  DaemonLock hold;
  // The room first: memory that runs out leaves no reference taken.
  size_t count = 0;
  for (auto& table : tables().byKind) {
    for (auto& [key, network] : table) count += all || network->port == port ? 1 : 0;
  }
  found.reserve(count);
  for (auto& table : tables().byKind) {
    for (auto& [key, network] : table) {
      if (!all && network->port != port) continue;
      networkRetain(network);
      found.push_back(network);
    }
  }
  return found;
}

}  // namespace vexa::qvd
