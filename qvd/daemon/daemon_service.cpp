// The services of the daemon: the service table (one service per UDP
// port, under the daemon lock), creation and revival for the first
// session of a port, the specification check against later sessions,
// the binding of a session to its service, reliability, and destruction.
#include "daemon_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_session.h"
#include "derror.h"
#include "event_manager.h"
#include "host_services.h"
#include "manager_services.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "session_services.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 in network order

// Atomic, so a test can set or clear it while other threads join services. clientJoinService calls
// it with the service locked.
std::atomic<void (*)(DaemonService*)> joinObserver{nullptr};

// Keyed by the port in network order; callers hold the daemon lock. The map is allocated once and
// not deleted, so it stays usable for threads that still run while static objects are destroyed at
// exit.
std::unordered_map<uint16_t, DaemonService*>& serviceTable() {
  static auto* made = new std::unordered_map<uint16_t, DaemonService*>;
  return *made;
}

std::string hex8(uint32_t address) {
  char text[16];
  _vexa_IPAddrToHexString(address, text, sizeof text);
  return text;
}

// Copies the text out of the thread's one buffer. The messages below print two addresses in one
// call, and without the copy both would show the same one.
std::string dotted(uint32_t address) { return ipAddressText(address); }

// For a service whose last reference is gone, or one that never got into the table. Its lock must
// not be held, as it is destroyed here.
void freeService(DaemonService* service) {
  __vexaMutex_Destroy(&service->lock);
  delete service;
}

// The daemon's own session name on the service: interface, process id,
// time and a text unique within the process.
std::string daemonSessionName(const DaemonService* service) {
  char name[256];
  _vexa_snprintf(name, sizeof name, "%s.DAEMON.%X%lX%lX", hex8(service->interfaceAddress).c_str(),
                 static_cast<unsigned>(daemonProcessId()),
                 static_cast<unsigned long>(cachedClock()),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(service)));
  return name;
}

// Fills a new record from the parsed parameters but neither enters it into the table nor makes its
// networks. Null texts become empty strings. Returns null when memory runs out.
DaemonService* allocateService(const NetworkSpec& spec, const char* serviceText,
                               const char* networkText) {
  auto* service = new (std::nothrow) DaemonService;
  if (service == nullptr) {
    _vexa_derror("out memory allocating new service.");
    return nullptr;
  }
  __vexaMutex_Create(&service->lock);
  service->port = spec.port;
  service->interfaceAddress = spec.interfaceAddress;
  service->loopback = spec.interfaceAddress == kLoopbackAddress;
  service->sendAddress = spec.sendAddress;
  // Takes the first groupCount entries of the array; the rest of it is not part of the request.
  service->groups.assign(spec.groups.begin(), spec.groups.begin() + spec.groupCount);
  service->created = cachedClock();
  service->daemonInbox = "_INBOX." + hex8(spec.interfaceAddress) + ".DAEMON";
  service->daemonName = daemonSessionName(service);
  service->serviceText = serviceText != nullptr ? serviceText : "";
  service->networkText = networkText != nullptr ? networkText : "";
  service->reliability = options().reliability;
  // createService adds the caller's reference separately, so a new service leaves it with a count
  // of 2 before any network takes its own.
  service->references.store(1);  // the table's
  return service;
}

// Step 6 of the creation: the three networks (daemon and service locks
// held). A network the service still has is kept: its pending shutdown
// ends here, before the daemon lock goes and its timer could act.
vexaStatus createServiceNetworks(DaemonService* service) {
  // Pairs each link of the service with the kind of network it holds, so that createNetwork writes
  // the result straight into the service.
  struct Made {
    DaemonNetwork** link;
    NetworkKind kind;
  } made[] = {{&service->dataSend, NetworkKind::kSend},
              {&service->dataReceive, NetworkKind::kReceive},
              {&service->inbox, NetworkKind::kInbox}};
  for (const Made& each : made) {
    if (*each.link != nullptr) {
      cancelNetworkShutdown(*each.link);
      continue;
    }
    // For a service revived within the grace period, the link is empty but the network is still in
    // its table. createNetwork then finds it by its key, cancels its shutdown and retains it for
    // this link instead of making another.
    vexaStatus status =
        createNetwork(each.link, service, each.kind, service->sendAddress, service->groups.data(),
                      static_cast<uint32_t>(service->groups.size()));
    if (status != VEXA_SUCCESS) {
      *each.link = nullptr;
      // Networks made in earlier rounds stay linked; createService hands them to serviceDestroy.
      return status;
    }
  }
  return VEXA_SUCCESS;
}

// Finds, revives or makes the service of a port. On success it is returned locked and with one
// reference, both of which the caller must give back; on failure the caller holds neither. The
// daemon lock is taken before the service lock and is held throughout, so two first sessions of
// one port cannot both make a service.
vexaStatus createService(DaemonService** out, const NetworkSpec& spec, const char* serviceText,
                         const char* networkText, bool mapped, double reliability) {
  DaemonLock hold;
  if (daemonShuttingDown()) return VEXA_DAEMON_NOT_RESOLVED;
  DaemonService* service = nullptr;
  if (auto found = serviceTable().find(spec.port); found != serviceTable().end()) {
    // An existing service keeps its mapped flag and its reliability: the arguments for these apply
    // to a new service only.
    service = found->second;
    serviceLock(service);
    if (vexaStatus status = checkServiceSpec(service, serviceText, networkText);
        status != VEXA_SUCCESS) {
      serviceUnlock(service);
      return status;
    }
  } else {
    service = allocateService(spec, serviceText, networkText);
    if (service == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    // Must be set before createServiceNetworks, because createNetwork chooses the networks' table
    // keys by this flag.
    service->mapped = mapped;
    service->reliability = reliability;
    try {
      serviceTable().emplace(spec.port, service);
    } catch (const std::bad_alloc&) {
      // Freed directly instead of released: the service is in no table and no one else has seen
      // it.
      freeService(service);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    serviceLock(service);
  }
  // The caller's reference, next to the table's.
  serviceRetain(service);
  // Also revives a service that serviceDestroy has marked dead. Such a record stays in the table
  // until the last of its networks is shut down, and a session that arrives before that takes it
  // up again.
  service->alive = true;
  startServiceStatistics(service);
  if (vexaStatus status = createServiceNetworks(service); status != VEXA_SUCCESS) {
    _vexa_derror("failure creating new service: %s", vexaStatus_GetText(status));
    // serviceDestroy closes sessions without the service lock, so this hold has to end first. The
    // release after it drops the caller's reference taken above.
    serviceUnlock(service);
    serviceDestroy(service, false);
    serviceRelease(service);
    return status;
  }
  *out = service;
  return VEXA_SUCCESS;
}

bool groupsDiffer(const DaemonService* service, const NetworkSpec& wanted,
                  const char* networkText) {
  // Looks in one direction, for wanted groups the service lacks, and ignores order: a request for
  // B, A matches a service with A, B. The caller has already compared the counts. The first group
  // not found is logged and ends the search.
  for (uint32_t i = 0; i < wanted.groupCount; ++i) {
    if (std::find(service->groups.begin(), service->groups.end(), wanted.groups[i]) !=
        service->groups.end())
      continue;
    _vexa_derror(
        "Unable to create transport on UDP port %d. Current transport by specifying network as "
        "'%s' requests daemon to join multicast group %s, while transport previously created on "
        "this port by specifying network as '%s' did not express an interest in receiving data "
        "from that multicast group. You cannot associate the same service parameter with two "
        "different network parameters.",
        ntohs(service->port), log::Escaped(networkText).c_str(), dotted(wanted.groups[i]).c_str(),
        log::Escaped(service->networkText).c_str());
    return true;
  }
  return false;
}

void onReliabilityTimerDestroyed(vexaEvent, void* closure) {
  serviceRelease(static_cast<DaemonService*>(closure));
}

// Destroys the lower-reliability-bound timer (service locked); its
// completion drops the service reference the timer held.
void stopReliabilityTimer(DaemonService* service) {
  // The field is cleared before the timer is destroyed, so a second call finds 0 and the timer's
  // reference is dropped once.
  vexaEvent timer = std::exchange(service->reliabilityTimer, 0);
  // When the destruction is refused its completion will not run, so the reference is dropped here
  // instead.
  if (timer != 0 && vexaEvent_DestroyEx(timer, onReliabilityTimerDestroyed) != VEXA_SUCCESS)
    serviceRelease(service);
}

// The reliability of the service's map when the service is mapped and the
// map gives one (looked up before the service lock: the daemon-manager
// lock ranks above it).
bool mapReliabilityOf(DaemonService* service, double* seconds) {
  // Reads the flag under the lock but asks the manager after letting go of it. A mapped service
  // whose map gives no value returns false and is then treated like a plain one.
  bool mapped = false;
  {
    MutexHold hold(&service->lock);
    mapped = service->mapped;
  }
  return mapped && managerServices().mapReliability(service->port, seconds);
}

// The reliability the service's sessions ask for (service locked).
double wantedReliability(DaemonService* service, bool mapped, double mapReliability) {
  // The map's value stands alone; what the sessions ask for does not count then.
  if (mapped) return mapReliability;
  // The largest value among the alive sessions that set one: 10 and 20 give 20. If none set one,
  // or the largest is not above 0, the daemon's own reliability applies.
  double wanted = -1;
  for (auto& [id, client] : service->clients) {
    // A session's lock is taken inside the service's, the same order as in clientJoinService.
    MutexHold clientHold(&client->lock);
    if (client->alive && client->reliabilitySet) wanted = std::max(wanted, client->reliability);
  }
  return wanted > 0 ? wanted : options().reliability;
}

// A value the service may take: above -1 and, unless the reliability
// comes from a map, not above the daemon's.
bool takeableReliability(double seconds, bool mapped) {
  // With a daemon value of 60, a wish for 90 is refused for a plain service and taken for a mapped
  // one. Values must lie above -1 because the callers use -1 for "nothing taken".
  return seconds > -1 && (mapped || seconds <= options().reliability);
}

// The KOAL sessions of the port follow a change (no lock held: the daemon
// lock ranks above the service's).
void updateServiceReliability(DaemonService* service, double reliability) {
  if (options().debug & kDebugClientMessages)
    _vexa_derror("Updating reliability for service %hu to %.2f", ntohs(service->port), reliability);
  // The value is passed along and not read from the service again, since the lock that guards it
  // is no longer held.
  if (serviceUsesWire(service)) wireServices().reliabilityChanged(service->port, reliability);
}

// Applies the sessions' current wish after the waiting time that raiseServiceReliability set.
// Example: a service at 60 whose sessions ask for at most 20 stays at 60 until the timer fires 60
// seconds later, then goes to 20.
void onReliabilityTimer(vexaEvent timer, vexaMsg, void* closure) {
  auto* service = static_cast<DaemonService*>(closure);
  double mapReliability = 0;
  const bool mapped = mapReliabilityOf(service, &mapReliability);
  double taken = -1, old = 0;
  {
    MutexHold hold(&service->lock);
    // A timer that fired while a newer join replaced it does nothing. stopReliabilityTimer has
    // already arranged for its reference to be dropped.
    if (service->reliabilityTimer != timer) return;
    stopReliabilityTimer(service);  // its reference goes once this call returns
    // Checked after the timer is disposed of, so that the timer's reference goes for a dead
    // service too.
    if (!service->alive) return;
    const double wanted = wantedReliability(service, mapped, mapReliability);
    old = service->reliability;
    if (wanted != old && takeableReliability(wanted, mapped)) {
      service->reliability = wanted;
      taken = wanted;
    }
  }
  // Still -1 when nothing changed or the value was refused; the KOAL sessions are then left alone.
  if (taken <= -1) return;
  if (options().debug & kDebugClientMessages)
    _vexa_derror("Updating reliability (delayed) update new=%.2f, old=%.2f on %hu", taken, old,
                 ntohs(service->port));
  updateServiceReliability(service, taken);
}

// Called with the daemon lock held. The entry must be this very service: after destroyAllServices
// has emptied the table, the table's reference belongs to its list, and dropping it here as well
// would free the record too early.
void leaveServiceTable(DaemonService* service) {
  auto found = serviceTable().find(service->port);
  if (found == serviceTable().end() || found->second != service) return;
  serviceTable().erase(found);
  serviceRelease(service);
}

// The sessions of the service, retained, and the client table emptied of
// them (service locked).
std::vector<DaemonClient*> takeClients(DaemonService* service) {
  std::vector<DaemonClient*> taken;
  for (auto& [id, client] : service->clients) {
    // Retained under the lock, so that each pointer stays valid when serviceDestroy closes the
    // sessions after letting go of it.
    sessionServices().retain(client);
    taken.push_back(client);
  }
  return taken;
}

}  // namespace

// Turns a session's two texts into a service, returned locked and referenced as by createService.
// Texts that cannot be parsed give the parser's status and touch no service.
vexaStatus serviceForClient(DaemonService** out, const char* serviceText, const char* networkText,
                            bool mapped) {
  NetworkSpec spec;
  if (vexaStatus status = parseNetworkSpec(serviceText, networkText, &spec); status != VEXA_SUCCESS)
    return status;
  // Only the interface and port of the texts matter for a mapped service; its groups come from the
  // daemon manager's map.
  if (mapped) return createMappedService(out, spec.interfaceAddress, spec.port);
  return createService(out, spec, serviceText, networkText, false, options().reliability);
}

vexaStatus createMappedService(DaemonService** out, uint32_t interfaceAddress, uint16_t port) {
  uint32_t listenGroup = 0, sendGroup = 0;
  // Without a system entry there are no groups to listen or send on, so no service is made.
  if (!managerServices().systemEntryGroups(port, &listenGroup, &sendGroup)) {
    _vexa_derror("map not found for mapped service.");
    return VEXA_DAEMON_NOT_RESOLVED;
  }
  // The starting value, in force unless the map's lookup replaces it.
  double reliability = options().reliability;
  managerServices().mapReliability(port, &reliability);
  NetworkSpec spec;
  spec.port = port;
  spec.interfaceAddress = interfaceAddress;
  spec.sendAddress = sendGroup;
  spec.groupCount = 1;
  spec.groups[0] = listenGroup;
  // The texts a later session's are checked against: the interface and
  // the system entry's listen group.
  std::string network = ipAddressText(interfaceAddress);
  // The interface text is already copied into `network`, so the next ipAddressText call may reuse
  // the thread's buffer. When the port has a service, checkServiceSpec parses the finished text
  // again, so it must stay a valid network parameter.
  network += ";";
  network += ipAddressText(listenGroup);
  return createService(out, spec, servicePortText(port).c_str(), network.c_str(), true,
                       reliability);
}

std::string servicePortText(uint16_t port) {
  // Takes the port in network order and writes it in decimal; the longest is 65535, well within
  // the buffer.
  char text[16];
  _vexa_snprintf(text, sizeof text, "%hu", ntohs(port));
  return text;
}

// Compares what the texts mean, not their spelling: two different texts that name the same
// interface, send address and groups agree. The first difference found is logged with both sides'
// parameters and returned as VEXA_ARGUMENTS_CONFLICT, and the service is left unchanged.
vexaStatus checkServiceSpec(DaemonService* service, const char* serviceText,
                            const char* networkText) {
  NetworkSpec wanted;
  if (vexaStatus status = parseNetworkSpec(serviceText, networkText, &wanted);
      status != VEXA_SUCCESS)
    return status;
  const char* network = networkText != nullptr ? networkText : "";
  const int port = ntohs(service->port);
  if (wanted.interfaceAddress != service->interfaceAddress) {
    _vexa_derror(
        "Unable to create transport on UDP port %d. The transport creation call which failed "
        "specified '%s' for the service parameter and '%s' for the network parameter, which "
        "requests the port to be bound to interface with IP address %s. Meanwhile, a previously "
        "created transport specified '%s' for the service parameter and '%s' for the network "
        "parameter which caused  UDP port %d to be bound to the interface with IP address %s. "
        "You cannot associate the same service parameter with two different network parameters.",
        port, log::Escaped(serviceText).c_str(), log::Escaped(network).c_str(),
        dotted(wanted.interfaceAddress).c_str(), log::Escaped(service->serviceText).c_str(),
        log::Escaped(service->networkText).c_str(), port,
        dotted(service->interfaceAddress).c_str());
    return VEXA_ARGUMENTS_CONFLICT;
  }
  // A mapped service's groups come from its subject map, not from the
  // sessions' texts.
  if (service->mapped) return VEXA_SUCCESS;
  if (wanted.sendAddress != service->sendAddress) {
    _vexa_derror(
        "Unable to create transport on UDP port %d. Previously created transport specified "
        "network as '%s' which caused the send address for the port to be bound to %s, while "
        "current transport specifies network as '%s' which requests the send address to be "
        "bound to %s. You cannot associate the same service parameter with two different "
        "network parameters.",
        port, log::Escaped(service->networkText).c_str(), dotted(service->sendAddress).c_str(),
        log::Escaped(network).c_str(), dotted(wanted.sendAddress).c_str());
    return VEXA_ARGUMENTS_CONFLICT;
  }
  // Has to come before groupsDiffer, which would accept a request for just one of the service's
  // two groups.
  if (wanted.groupCount != service->groups.size()) {
    _vexa_derror(
        "Unable to create transport on UDP port %d. Previously created transport specified "
        "network as '%s', meaning that it wishes to listen to %d multicast groups, while current "
        "transport specifies network as '%s', which requests daemon to join %d multicast "
        "group(s). You cannot associate the same service parameter with two different network "
        "parameters.",
        port, log::Escaped(service->networkText).c_str(), static_cast<int>(service->groups.size()),
        log::Escaped(network).c_str(), static_cast<int>(wanted.groupCount));
    return VEXA_ARGUMENTS_CONFLICT;
  }
  return groupsDiffer(service, wanted, network) ? VEXA_ARGUMENTS_CONFLICT : VEXA_SUCCESS;
}

vexaStatus serviceAddClient(DaemonService* service, DaemonClient* client) {
  // The caller's one hold of the service lock: the HOST.START of a first
  // session lets go of it while it goes to the wire.
  if (service->clients.find(client->clientId) != service->clients.end()) return VEXA_SUCCESS;
  try {
    // Inserted before the session is retained, so a failed insertion leaves no reference behind.
    service->clients.emplace(client->clientId, client);
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  sessionServices().retain(client);
  // Runs for the first session only; later ones join a service whose host status is already under
  // way.
  if (service->clients.size() == 1) hostServices().startHostStatusTimer(service, true);
  return VEXA_SUCCESS;
}

// Binds a session to the service of its port: settles the port, gets the service locked, enters
// the session, copies the service's settings into it and, with the lock gone, adjusts the
// reliability. The reference from serviceForClient passes to client->service.
vexaStatus clientJoinService(DaemonClient* client) {
  DaemonService* service = nullptr;
  std::string serviceText = client->serviceText;
  bool mapped = false;
  if (options().managed) {
    uint16_t port = client->requestedPort;
    uint16_t serving = 0;
    // A managed daemon may serve the requested port on another one. Whether it is mapped is asked
    // for the port that results, not for the one requested.
    if (managerServices().mapPort(port, &serving)) port = serving;
    mapped = managerServices().isPortMapped(port) != 0;
    // serviceForClient reads the port from the text, so a changed port must be written back into
    // it. A mapped port is also put in its plain decimal form.
    if (port != client->requestedPort || mapped) serviceText = servicePortText(port);
  }
  if (vexaStatus status =
          serviceForClient(&service, serviceText.c_str(), client->networkText.c_str(), mapped);
      status != VEXA_SUCCESS)
    return status;
  // The service is locked and retained here but does not list the session yet, which lets a test
  // run a network's delayed shutdown against the join.
  if (auto observer = joinObserver.load()) observer(service);
  if (vexaStatus status = serviceAddClient(service, client); status != VEXA_SUCCESS) {
    // Gives back both things serviceForClient handed over, the lock and the reference.
    serviceUnlock(service);
    serviceRelease(service);
    return status;
  }
  {
    MutexHold clientHold(&client->lock);
    client->servicePort = service->port;
    client->serviceAddress = service->interfaceAddress;
    client->sendAddress = service->sendAddress;
    client->mapped = service->mapped;
    client->service = service;  // the reference serviceForClient took
    try {
      if (service->dataReceive != nullptr) {
        // Counted, not just marked, so that a group the session already uses gets one more use.
        for (uint32_t group : service->dataReceive->addresses) ++client->groups[group];
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory here is logged and does not fail the join.
      _vexa_derror("out of memory counting the groups of a client.");
    }
  }
  // Also ends a pending shutdown of the send network, which has a user again.
  if (service->dataSend != nullptr) addNetworkSender(service->dataSend, client);
  serviceUnlock(service);
  // After the unlock, because the lookup of the map's reliability takes the daemon manager's lock,
  // which must come before the service's. The session's reference keeps the service valid
  // meanwhile.
  raiseServiceReliability(service);
  return VEXA_SUCCESS;
}

void setServiceJoinObserverForTest(void (*observer)(DaemonService* service)) {
  joinObserver = observer;
}

std::vector<DaemonService*> retainAllServices() {
  std::vector<DaemonService*> services;
  DaemonLock hold;
  try {
    // Room is made before any reference is taken, so push_back cannot run out of memory halfway.
    // An empty list means no services or no memory.
    services.reserve(serviceTable().size());
  } catch (const std::bad_alloc&) {
    return services;
  }
  // Includes services that are no longer alive but still wait in the table for their networks to
  // go. The caller releases each one.
  for (auto& [port, service] : serviceTable()) {
    serviceRetain(service);
    services.push_back(service);
  }
  return services;
}

void serviceLock(DaemonService* service) { __vexaMutex_Lock(&service->lock); }
void serviceUnlock(DaemonService* service) { __vexaMutex_Unlock(&service->lock); }
void serviceRetain(DaemonService* service) { service->references.fetch_add(1); }

void serviceRelease(DaemonService* service) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Nobody may hold the service's lock then, as the record and its lock are freed.
  if (service->references.fetch_sub(1) == 1) freeService(service);
}

// Ends a service in steps: mark it dead under its lock, close its sessions without the lock,
// unhook its networks under the daemon and service locks, then schedule their shutdown. The record
// stays in the table until the last network has gone, which allows a revival. With `ifUnused` a
// service that has sessions is left alone.
void serviceDestroy(DaemonService* service, bool ifUnused) {
  std::vector<DaemonClient*> sessions;
  {
    MutexHold hold(&service->lock);
    if (ifUnused && !service->clients.empty()) return;
    // Makes a second call for a service that is already dead do nothing.
    if (!service->alive) return;
    if (!service->clients.empty())
      hostServices().sendHostStop(service, service->interfaceAddress, options().reusePortNumber,
                                  false, true);
    service->alive = false;
    sessions = takeClients(service);
    stopServiceStatistics(service);
    stopReliabilityTimer(service);
  }
  for (DaemonClient* client : sessions) {
    // Closed with the service lock released; the reference from takeClients is dropped only after
    // the close has returned.
    sessionServices().close(client);
    sessionServices().release(client);
  }
  DaemonNetwork* networks[3];
  {
    // The daemon lock first, then the service's, as in createService.
    DaemonLock hold;
    MutexHold serviceHold(&service->lock);
    hostServices().endHostStatus(service);
    // The exchange moves the link's reference into the array, where the loop below drops it.
    networks[0] = std::exchange(service->dataSend, nullptr);
    networks[1] = std::exchange(service->dataReceive, nullptr);
    networks[2] = std::exchange(service->inbox, nullptr);
  }
  for (DaemonNetwork* network : networks) {
    if (network == nullptr) continue;
    // Delayed, not immediate: with a reliability of 60 the network stays in its table for 65
    // seconds, and a session that comes within that time finds it again.
    scheduleNetworkShutdown(network);
    networkRelease(network);
  }
}

// Called by a network's shutdown with the daemon lock held. Returns how many links were cleared,
// each standing for one reference that the caller drops after the locks are gone; 0 when
// serviceDestroy has already unhooked the network.
int32_t serviceDetachNetwork(DaemonService* service, DaemonNetwork* network) {
  int32_t dropped = 0;
  MutexHold hold(&service->lock);
  for (DaemonNetwork** link : {&service->dataSend, &service->dataReceive, &service->inbox}) {
    if (*link != network) continue;
    *link = nullptr;
    ++dropped;
  }
  // The last network takes the service out of the table. The record outlives this hold because the
  // caller still has the network's own reference to the service.
  if (--service->networkCount == 0) leaveServiceTable(service);
  return dropped;
}

// True only when the last session has just left. An unknown session, or one that leaves others
// behind, gives false.
bool serviceRemoveClient(DaemonService* service, DaemonClient* client) {
  {
    MutexHold hold(&service->lock);
    auto found = service->clients.find(client->clientId);
    // The pointer is compared too, so another session listed under the same id is not removed by
    // mistake.
    if (found == service->clients.end() || found->second != client) return false;
    service->clients.erase(found);
    sessionServices().release(client);
    if (!service->clients.empty()) return false;
  }
  // The caller holds the service lock once (the leaving session's close
  // path); the stop's distribution lets go of it while it sends.
  hostServices().sendHostStop(service, service->interfaceAddress, options().reusePortNumber, false,
                              true);
  return true;
}

// The caller holds the service lock. The result is not retained, so it may be used only while that
// hold lasts.
DaemonClient* serviceClient(DaemonService* service, uint32_t clientId) {
  auto found = service->clients.find(clientId);
  return found != service->clients.end() ? found->second : nullptr;
}

// Takes a higher wish at once and puts off a lower one. Each call replaces the pending timer, so
// the wait for a lower value starts again with every join.
void raiseServiceReliability(DaemonService* service) {
  double mapReliability = 0;
  const bool mapped = mapReliabilityOf(service, &mapReliability);
  double taken = -1;
  {
    MutexHold hold(&service->lock);
    const double wanted = wantedReliability(service, mapped, mapReliability);
    if (wanted > service->reliability && takeableReliability(wanted, mapped)) {
      service->reliability = wanted;
      taken = wanted;
    }
    // A lower value waits one full interval of the reliability in force.
    stopReliabilityTimer(service);
    const double interval = service->reliability;
    // A dead service, or an interval of 0, gets no timer.
    if (service->alive && interval > 0) {
      // The timer's reference, taken before the timer exists so that its callback cannot find a
      // freed service. The failure branch gives it back.
      serviceRetain(service);
      if (vexaEvent_CreateTimer(&service->reliabilityTimer, vexa::events::kTimerQueue,
                                onReliabilityTimer, interval, service) != VEXA_SUCCESS) {
        service->reliabilityTimer = 0;
        serviceRelease(service);
        _vexa_derror("out of memory creating lower reliability bound timer.");
      }
    }
  }
  // Outside the hold, because the daemon lock, which must come before the service's, is needed for
  // the change.
  if (taken > -1) updateServiceReliability(service, taken);
}

bool serviceUsesWire(const DaemonService* service) {
  // A loopback service, and every service of a daemon without multicast,
  // keeps its traffic with the sessions of this daemon.
  return !service->loopback && options().multicastOn;
}

DaemonService* findService(uint16_t port) {
  DaemonLock hold;
  auto found = serviceTable().find(port);
  // A dead service still in the table counts as absent here; only createService revives one. The
  // result is retained but not locked.
  if (found == serviceTable().end() || !found->second->alive) return nullptr;
  serviceRetain(found->second);
  return found->second;
}

// Empties the table first, then destroys the services without the daemon lock. If the list cannot
// get its memory, nothing is destroyed and the table stays as it was.
void destroyAllServices() {
  std::vector<DaemonService*> services;
  {
    // The list takes over the table's references.
    DaemonLock hold;
    try {
      services.reserve(serviceTable().size());
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory destroying service.");
      return;
    }
    for (auto& [port, service] : serviceTable()) services.push_back(service);
    // Cleared without releasing anything, since the references now belong to the list.
    // leaveServiceTable later finds no entry and so does not drop them a second time.
    serviceTable().clear();
  }
  for (DaemonService* service : services) {
    serviceDestroy(service, false);
    // Drops the reference taken over from the table. Networks still attached keep the record until
    // their own shutdown.
    serviceRelease(service);
  }
}

}  // namespace vexa::qvd
