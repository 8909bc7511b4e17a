// Managed session transitions: the affected-session records, their
// preparation for a port map or a service's subject map, the application
// that binds each session to its new service, the finalization, and the
// undo of a failed update.
#include "qvdm_transitions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "client_advisories.h"
#include "client_subscriptions.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "internal_client.h"
#include "mapped_distribution.h"
#include "network_spec.h"
#include "os/mutex_hold.h"
#include "qvdm_go.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// Moves sessions to another service or other networks in steps that share two pieces of state: the
// affected() records and each session's transition value. qvdmPortMapSessions or
// qvdmServiceSessions makes the records and adds the new subscriptions, qvdmPrepareAffected
// suspends the sessions and starts buffering on their ports, and qvdmApplyTransitions detaches,
// binds and finalizes. When a step fails the records stay, and qvdmUndoTransitions reads each
// transition value to learn how far that session came. Finalize and undo both end by setting the
// transitions to none and dropping the records; the next update needs this, as idleSessions skips
// sessions in another state.
std::atomic<vexaStatus (*)(SessionMoveStep)> moveFailure{nullptr};

vexaStatus injectedFailure(SessionMoveStep step) {
  // Loaded once into a local, so a concurrent store cannot turn the pointer null between the check
  // and the call.
  auto failure = moveFailure.load();
  return failure != nullptr ? failure(step) : vexaStatus{VEXA_SUCCESS};
}

// A record starts as kKindNone and goes back to it when its session becomes defunct; the bind pass
// of qvdmApplyTransitions skips such records.
enum RecordKind { kKindNone = 0, kKindToMapped = 2, kKindToUnmapped = 3 };

// Holds one counted reference per non-null raw pointer. There is no destructor to give them back,
// so records must go through releaseRecord, not just be erased from the vector. In
// qvdmServiceSessions, service and oldService are normally the same object, and each field still
// has its own reference.
struct AffectedSession {
  int kind = kKindNone;
  std::shared_ptr<SubjectMapTable> newMap, previousMap;
  DaemonNetwork* send = nullptr;        // retained
  DaemonNetwork* receive = nullptr;     // retained
  DaemonService* service = nullptr;     // the new service, retained
  DaemonService* oldService = nullptr;  // retained
  DaemonClient* client = nullptr;       // retained
  // The session's subscriptions before the move: data subjects and inboxes.
  std::vector<ClientInterest> interests, inboxes;
};

// Touched only by the daemon-manager thread.
std::vector<AffectedSession>& affected() {
  // Allocated once and not deleted, so no destructor runs over the records at process exit.
  static auto* made = new std::vector<AffectedSession>;
  return *made;
}

void releaseRecord(AffectedSession& record) {
  if (record.send != nullptr) networkRelease(record.send);
  if (record.receive != nullptr) networkRelease(record.receive);
  if (record.service != nullptr) serviceRelease(record.service);
  if (record.oldService != nullptr) serviceRelease(record.oldService);
  if (record.client != nullptr) clientRelease(record.client);
  // Nulls the pointers, so a second release of the same record does nothing, and lets go of the
  // two shared maps.
  record = AffectedSession{};
}

void dropRecords() {
  for (AffectedSession& record : affected()) releaseRecord(record);
  affected().clear();
}

int32_t transitionOf(DaemonClient* client) {
  MutexHold hold(&client->lock);
  return client->transition;
}

void setTransition(DaemonClient* client, int32_t state) {
  MutexHold hold(&client->lock);
  client->transition = state;
}

bool isAlive(DaemonClient* client) {
  MutexHold hold(&client->lock);
  return client->alive;
}

// The alive sessions of every service in transition state none, retained.
std::vector<DaemonClient*> idleSessions(DaemonService* only) {
  // The result carries one reference per session, which the caller must release or hand to a
  // record. A session already in a transition is left out, so it cannot get two records in one
  // update.
  std::vector<DaemonClient*> found;
  std::vector<DaemonService*> services;
  if (only != nullptr) {
    serviceRetain(only);
    services.push_back(only);
  } else {
    services = retainAllServices();
  }
  for (DaemonService* service : services) {
    {
      MutexHold hold(&service->lock);
      for (auto& [id, client] : service->clients) {
        MutexHold clientHold(&client->lock);
        if (!client->alive || client->transition != kTransitionNone) continue;
        try {
          // Pushed before it is retained: if the push fails there is no reference to give back,
          // and that session is just left out.
          found.push_back(client);
        } catch (const std::bad_alloc&) {
          continue;
        }
        clientRetain(client);
      }
    }
    serviceRelease(service);
  }
  return found;
}

// The session's receive networks on its service: all of a mapped
// service's, the data receive network of a plain one.
std::vector<DaemonNetwork*> receiveNetworksOf(DaemonClient* client, DaemonService* service) {
  // The lookup hands back retained networks: those taken pass their reference to the caller, the
  // others are released here. For a plain session only dataReceive counts, even if the port has
  // other receive networks.
  std::vector<DaemonNetwork*> found;
  for (DaemonNetwork* network : collectNetworksOfPort(service->port, false)) {
    bool take = false;
    {
      MutexHold hold(&network->lock);
      take = network->kind == NetworkKind::kReceive && network->service == service &&
             (client->mapped || network == service->dataReceive);
    }
    if (take)
      found.push_back(network);
    else
      networkRelease(network);
  }
  return found;
}

// Must run while the session is still subscribed on its old service, because detachFromOld removes
// those interests and the later steps replay them from the record.
void collectInterests(AffectedSession& record) {
  DaemonService* service = record.oldService;
  for (DaemonNetwork* network : receiveNetworksOf(record.client, service)) {
    collectClientInterests(record.client, network, record.interests);
    networkRelease(network);
  }
  DaemonNetwork* inbox = nullptr;
  {
    MutexHold hold(&service->lock);
    inbox = service->inbox;
    // Retained under the service lock, so the inbox network stays valid after the lock is dropped
    // and while the interests are read.
    if (inbox != nullptr) networkRetain(inbox);
  }
  if (inbox != nullptr) {
    collectClientInterests(record.client, inbox, record.inboxes);
    networkRelease(inbox);
  }
}

bool beginsWith(const std::vector<unsigned char>& subject, const char* element) {
  // Compares the whole first element: "_INBOX.A" begins with "_INBOX", "_INBOXES.A" does not. A
  // subject with no first element gives false.
  const char* first = _vexaSubject_GetToken(subject.data(), 1);
  return first != nullptr && std::strcmp(first, element) == 0;
}

// Adds or removes the session's interests on the service: through the
// map when one is given, else on the network; inbox subjects on the
// service's inbox network when the service is not the session's port.
vexaStatus resubscribe(DaemonClient* client, DaemonService* service, DaemonNetwork* network,
                       const std::shared_ptr<SubjectMapTable>& map, bool add,
                       const AffectedSession& record) {
  if (client == nullptr || service == nullptr) return VEXA_INVALID_ARGUMENT;
  // A session that has died needs no subscriptions moved, so this counts as success and does not
  // fail the update.
  if (!isAlive(client)) return VEXA_SUCCESS;
  vexaStatus failure = VEXA_SUCCESS;
  for (const ClientInterest& interest : record.interests) {
    // Inbox subjects are handled separately below from record.inboxes.
    if (beginsWith(interest.subject, "_INBOX")) continue;
    const void* subject = interest.subject.data();
    // Repeats the call once per subscription, so the counts stay balanced: a subject the session
    // subscribed to three times is added three times here and removed three times by the matching
    // removal.
    for (int32_t i = 0; i < interest.count; ++i) {
      vexaStatus status = VEXA_SUCCESS;
      if (map != nullptr)
        status = add ? addMappedInterest(client, service, subject, nullptr, nullptr, map)
                     : removeMappedInterest(client, service, subject, nullptr, map);
      else if (network != nullptr)
        status = add ? addClientInterest(client, service, network, subject, nullptr, nullptr)
                     : removeClientInterest(client, service, network, subject, nullptr);
      // Keeps the first failure but goes on through the rest, so one bad subject does not stop the
      // others from being added or removed.
      if (status != VEXA_SUCCESS && failure == VEXA_SUCCESS) failure = status;
    }
  }
  uint16_t current = 0;
  {
    MutexHold hold(&client->lock);
    current = client->servicePort;
  }
  // A removal goes on past failures (a subject may be gone already).
  const vexaStatus result = add ? failure : vexaStatus{VEXA_SUCCESS};
  // servicePort changes only in bindToNew, so before the bind this tells the new port from the old
  // one. A map change on the same port leaves the inbox subscriptions alone, since the service and
  // its inbox network stay. For the old service of a port move this also returns early, which is
  // why detachFromOld removes those inbox interests itself.
  if (service->port == current || service->inbox == nullptr) return result;
  for (const ClientInterest& interest : record.inboxes) {
    for (int32_t i = 0; i < interest.count; ++i) {
      if (add)
        addClientInterest(client, service, service->inbox, interest.subject.data(), nullptr,
                          nullptr);
      else
        removeClientInterest(client, service, service->inbox, interest.subject.data(), nullptr);
    }
  }
  return result;
}

// Whether a plain network of the port fits the session's specification.
bool networkFits(const DaemonNetwork* network, const NetworkSpec& spec) {
  // A send network is judged by its first address alone. A receive network must have the same
  // number of groups as the specification, in whatever order: groups {A, B} fit {B, A}, but {A}
  // does not fit {A, B}. The caller holds the network's lock.
  if (network->kind == NetworkKind::kSend) return network->firstAddress() == spec.sendAddress;
  if (network->addresses.size() != spec.groupCount) return false;
  for (uint32_t i = 0; i < spec.groupCount; ++i) {
    if (std::find(network->addresses.begin(), network->addresses.end(), spec.groups[i]) ==
        network->addresses.end())
      return false;
  }
  return true;
}

// The plain network of the kind on the port, found (it must fit) or made.
vexaStatus plainNetwork(DaemonService* service, NetworkKind kind, const NetworkSpec& spec,
                        DaemonNetwork** out) {
  if (DaemonNetwork* found = networkFind(kind, service->port, 0)) {
    bool fits = false;
    {
      MutexHold hold(&found->lock);
      fits = networkFits(found, spec);
    }
    if (!fits) {
      // Gives back the reference networkFind took; on a fit that reference goes to the caller
      // through out instead.
      networkRelease(found);
      return VEXA_ARGUMENTS_CONFLICT;
    }
    *out = found;
    return VEXA_SUCCESS;
  }
  return createNetwork(out, service, kind, spec.sendAddress, spec.groups.data(), spec.groupCount,
                       NetworkKeying::kPlain);
}

// Marks the record defunct: the session is closed when the update is
// applied.
void makeDefunct(AffectedSession& record) {
  // With the kind back at none the session is not bound. It stays on its old service until
  // qvdmFinalizeUpdate closes it.
  record.kind = kKindNone;
  setTransition(record.client, kTransitionDefunct);
}

// A move onto the map: the mapped networks of the system entry (unless
// the record has them already) and the interests through the map.
vexaStatus toMapped(AffectedSession& record, const std::shared_ptr<SubjectMapTable>& map) {
  record.kind = kKindToMapped;
  record.newMap = map;
  // Set before anything is created or subscribed, so that if a later step fails, undo sees this
  // state and removes whatever interests were added.
  setTransition(record.client, kTransitionToMapped);
  vexaStatus status = VEXA_SUCCESS;
  const MapEntry& system = map->systemEntry;
  // A network already in the record came from the new service or from an earlier session's record.
  // One made here belongs to the record and is released with it, even when a later step fails.
  if (record.send == nullptr)
    status = createNetwork(&record.send, record.service, NetworkKind::kSend, system.sendGroup,
                           nullptr, 0, NetworkKeying::kMapped);
  if (status == VEXA_SUCCESS && record.receive == nullptr)
    status = createNetwork(&record.receive, record.service, NetworkKind::kReceive, 0,
                           &system.listenGroup, 1, NetworkKeying::kMapped);
  // The old subscriptions are still in place at this point, so the session is subscribed on both
  // sides until detachFromOld runs.
  if (status == VEXA_SUCCESS)
    status = resubscribe(record.client, record.service, nullptr, map, true, record);
  if (status != VEXA_SUCCESS)
    _vexa_derror("cannot transition to mapped on service %hu: %s", ntohs(record.service->port),
                 vexaStatus_GetText(status));
  return status;
}

// A move onto plain networks: they must fit the session's texts; a
// conflict makes the session defunct (not a failure of the update).
vexaStatus toUnmapped(AffectedSession& record) {
  record.kind = kKindToUnmapped;
  setTransition(record.client, kTransitionToUnmapped);
  std::string network;
  {
    MutexHold hold(&record.client->lock);
    network = record.client->networkText;
  }
  NetworkSpec spec;
  vexaStatus status =
      parseNetworkSpec(servicePortText(record.service->port).c_str(), network.c_str(), &spec);
  // Networks taken from the service or shared from another session were not chosen for this one,
  // so both are checked against this session's own text. Two sessions on one port with different
  // groups can thus end differently: one moves and the other becomes defunct.
  if (status == VEXA_SUCCESS && record.send != nullptr && record.receive != nullptr) {
    MutexHold sendHold(&record.send->lock);
    MutexHold receiveHold(&record.receive->lock);
    if (!networkFits(record.send, spec) || !networkFits(record.receive, spec))
      status = VEXA_ARGUMENTS_CONFLICT;
  } else if (status == VEXA_SUCCESS) {
    // Only the side that is missing is found or made; plainNetwork checks the fit of one it finds.
    if (record.send == nullptr)
      status = plainNetwork(record.service, NetworkKind::kSend, spec, &record.send);
    if (status == VEXA_SUCCESS && record.receive == nullptr)
      status = plainNetwork(record.service, NetworkKind::kReceive, spec, &record.receive);
  }
  if (status == VEXA_ARGUMENTS_CONFLICT) {
    makeDefunct(record);
    // Success here lets the preparation go on to the next session; the conflict costs this session
    // alone.
    return VEXA_SUCCESS;
  }
  if (status != VEXA_SUCCESS) return status;
  return resubscribe(record.client, record.service, record.receive, nullptr, true, record);
}

// A new record for the session, with its current service and interests.
AffectedSession& newRecord(DaemonClient* client) {
  // May reallocate the vector, so a reference or pointer to a record from an earlier call must not
  // be used after this one. The callers finish with one record before they ask for the next.
  affected().emplace_back();
  AffectedSession& record = affected().back();
  record.client = client;  // takes the caller's reference
  {
    MutexHold hold(&client->lock);
    record.oldService = client->service;
  }
  if (record.oldService != nullptr) {
    serviceRetain(record.oldService);
    // Kept now because, by the time the old interests are removed or restored, the port may have
    // another map or none.
    if (client->mapped) record.previousMap = qvdmCurrentMap(record.oldService->port);
    collectInterests(record);
  }
  return record;
}

// A new record for the session; none when memory fails (the session's
// reference is dropped then).
AffectedSession* recordFor(DaemonClient* client) {
  try {
    return &newRecord(client);
  } catch (const std::bad_alloc&) {
    clientRelease(client);
    return nullptr;
  }
}

// The service of the session's new port: mapped when the port has a
// subject map; 5 when its texts conflict with the port's service.
vexaStatus serviceOfPort(DaemonClient* client, uint16_t port, DaemonService** out, bool* mapped) {
  *mapped = qvdmIsPortMapped(port) != 0;
  uint32_t interfaceAddress = 0;
  std::string network;
  {
    MutexHold hold(&client->lock);
    interfaceAddress = client->serviceAddress;
    network = client->networkText;
  }
  // A mapped service is looked up by interface and port alone. The session's network text counts
  // only for a plain service, where it can cause the conflict status.
  if (*mapped) return createMappedService(out, interfaceAddress, port);
  return serviceForClient(out, servicePortText(port).c_str(), network.c_str(), false);
}

}  // namespace

void qvdmResetTransitions() {
  // Dropping the records does not touch the sessions' transition values, so the loop below resets
  // them as well.
  dropRecords();
  for (DaemonService* service : retainAllServices()) {
    {
      MutexHold hold(&service->lock);
      for (auto& [id, client] : service->clients) {
        MutexHold clientHold(&client->lock);
        client->transition = kTransitionNone;
      }
    }
    serviceRelease(service);
  }
}

vexaStatus qvdmPortMapSessions(const PortMap& pending) {
  size_t count = 0;
  vexaStatus failure = VEXA_SUCCESS;
  for (DaemonClient* client : idleSessions(nullptr)) {
    // After a failure the loop still runs to the end, only to release the references idleSessions
    // took.
    if (failure != VEXA_SUCCESS) {
      clientRelease(client);
      continue;
    }
    uint16_t requested = 0, current = 0;
    {
      MutexHold hold(&client->lock);
      requested = client->requestedPort;
      current = client->servicePort;
    }
    const uint16_t serving = servingPort(pending, requested);
    // Compares where the pending map would serve the session with where it is now. A session now
    // on port 7500 gets a record if its requested port would be served on 7600, and none if it
    // would still be served on 7500.
    if (serving == current) {
      clientRelease(client);
      continue;
    }
    AffectedSession* record = recordFor(client);
    if (record == nullptr) {
      failure = VEXA_MEMORY_ALLOCATION_FAILED;
      continue;
    }
    ++count;
    DaemonService* service = nullptr;
    bool mapped = false;
    vexaStatus status = serviceOfPort(client, serving, &service, &mapped);
    if (status == VEXA_ARGUMENTS_CONFLICT) {
      // No service was handed back, so the record's service stays null and leaveEnrolled has
      // nothing to leave. The failure is not set, and the other sessions are still prepared.
      makeDefunct(*record);
      continue;
    }
    if (status != VEXA_SUCCESS) {
      failure = status;
      continue;
    }
    // Enrolled at once: the new service keeps the session through the
    // update; it leaves the old one when the update is applied.
    status = serviceAddClient(service, client);
    // Stored even when the enrolment failed, so that the reference is released with the record.
    // The service comes back from the lookup locked, which lets its networks be read and retained
    // here before serviceUnlock; toMapped and toUnmapped run after that, as they take further
    // locks.
    record->service = service;  // the reference the lookup took
    record->send = service->dataSend;
    record->receive = service->dataReceive;
    if (record->send != nullptr) networkRetain(record->send);
    if (record->receive != nullptr) networkRetain(record->receive);
    serviceUnlock(service);
    if (status == VEXA_SUCCESS) {
      if (mapped) {
        std::shared_ptr<SubjectMapTable> map = qvdmCurrentMap(serving);
        // The port counted as mapped a moment ago, but its map may still come back null; that ends
        // the preparation with a failure.
        status = map != nullptr ? toMapped(*record, map) : vexaStatus{VEXA_NOT_INITIALIZED};
      } else {
        status = toUnmapped(*record);
      }
    }
    if (status != VEXA_SUCCESS) failure = status;
  }
  if (count > 0) _vexa_derror("%u clients affected by update to port map.", unsigned(count));
  return failure;
}

vexaStatus qvdmServiceSessions(uint16_t port, std::shared_ptr<SubjectMapTable> next,
                               std::shared_ptr<SubjectMapTable> previous) {
  DaemonService* service = findService(port);
  // No service on the port means no sessions to move, so the change succeeds with no records.
  if (service == nullptr) return VEXA_SUCCESS;
  size_t count = 0;
  vexaStatus failure = VEXA_SUCCESS;
  DaemonNetwork* send = nullptr;
  DaemonNetwork* receive = nullptr;
  for (DaemonClient* client : idleSessions(service)) {
    if (failure != VEXA_SUCCESS) {
      clientRelease(client);
      continue;
    }
    AffectedSession* record = recordFor(client);
    if (record == nullptr) {
      failure = VEXA_MEMORY_ALLOCATION_FAILED;
      continue;
    }
    ++count;
    // One reference for each record, apart from the one findService gave, which is released at the
    // end.
    serviceRetain(service);
    record->service = service;
    record->previousMap = previous;
    // The records share the networks found for the first session.
    record->send = send;
    record->receive = receive;
    if (send != nullptr) networkRetain(send);
    if (receive != nullptr) networkRetain(receive);
    vexaStatus status = next != nullptr ? toMapped(*record, next) : toUnmapped(*record);
    if (status != VEXA_SUCCESS) failure = status;
    // A record that became defunct does not pass its networks on, since they were found or made
    // for a session that will not move. The next session then finds its own.
    if (send == nullptr && record->send != nullptr && record->kind != kKindNone) {
      send = record->send;
      networkRetain(send);
    }
    if (receive == nullptr && record->receive != nullptr && record->kind != kKindNone) {
      receive = record->receive;
      networkRetain(receive);
    }
  }
  if (send != nullptr) networkRelease(send);
  if (receive != nullptr) networkRelease(receive);
  if (count > 0)
    _vexa_derror("%u clients affected by the update to service %hu", unsigned(count), ntohs(port));
  serviceRelease(service);
  return failure;
}

void qvdmPrepareAffected() {
  std::set<uint16_t> ports;
  for (AffectedSession& record : affected()) {
    // Every recorded session is suspended, the defunct ones too, before the second loop starts
    // buffering on a port. Finalize, bind or undo resumes them.
    suspendClient(record.client);
    if (!isAlive(record.client) || transitionOf(record.client) == kTransitionDefunct) continue;
    try {
      // The set keeps each port once: two sessions moving from 7500 to 7600 give {7500, 7600}, and
      // each port is prepared a single time.
      if (record.oldService != nullptr) ports.insert(record.oldService->port);
      if (record.service != nullptr) ports.insert(record.service->port);
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory updating affected port list.");
    }
  }
  for (uint16_t port : ports) {
    qvdmBuildOutGoList(port);
    startBufferingPort(port);
  }
}

namespace {

// Pass 1: the session leaves its old networks as a sender and listener.
vexaStatus detachFromOld(AffectedSession& record) {
  DaemonClient* client = record.client;
  const int32_t state = transitionOf(client);
  // Passes over dead and defunct sessions, as well as those whose preparation did not get as far
  // as a move.
  if (!isAlive(client) || (state != kTransitionToMapped && state != kTransitionToUnmapped))
    return VEXA_SUCCESS;
  DaemonService* old = record.oldService;
  if (old == nullptr) return VEXA_INVALID_ARGUMENT;
  std::vector<DaemonNetwork*> networks;
  try {
    networks = collectNetworksOfPort(old->port, false);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory collecting the networks of a moving client.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  for (DaemonNetwork* network : networks) {
    // The record's own send network is spared, as the session will send on it after the bind.
    if (network->isSend() && network != record.send) removeNetworkSender(network, client);
    networkRelease(network);
  }
  DaemonNetwork* receive = nullptr;
  {
    MutexHold hold(&old->lock);
    receive = old->dataReceive;
    if (receive != nullptr) networkRetain(receive);
  }
  // Uses the map the session was subscribed through, or the old receive network when it had none,
  // so the removal goes the same way as the original subscription.
  vexaStatus status = resubscribe(client, old, receive, record.previousMap, false, record);
  if (receive != nullptr) networkRelease(receive);
  if (old != record.service && old->inbox != nullptr) {
    for (const ClientInterest& interest : record.inboxes) {
      for (int32_t i = 0; i < interest.count; ++i)
        removeClientInterest(client, old, old->inbox, interest.subject.data(), nullptr);
    }
  }
  // From here undo must put the old subscriptions and the sender back, not just remove the new
  // ones.
  setTransition(client, state == kTransitionToMapped ? kTransitionDetachedMapped
                                                     : kTransitionDetachedUnmapped);
  return status;
}

// The service's networks become the record's (service locked); the
// replaced ones are handed back for their shutdown.
void takeNetworks(DaemonService* service, AffectedSession& record,
                  std::vector<DaemonNetwork*>& replaced) {
  struct Link {
    DaemonNetwork** link;
    DaemonNetwork* to;
  } links[] = {{&service->dataSend, record.send}, {&service->dataReceive, record.receive}};
  for (Link& each : links) {
    // When several records share the networks, the first bind swaps them in and the later ones
    // find them in place, so a replaced network is handed back only once.
    if (each.to == nullptr || *each.link == each.to) continue;
    networkRetain(each.to);
    // The service's reference to the old network moves to this list, and the caller must release
    // it.
    if (*each.link != nullptr) replaced.push_back(*each.link);
    *each.link = each.to;
  }
  service->mapped = record.kind == kKindToMapped;
}

// Pass 2: the session is bound to its new service and resumed; 4 when the
// service is gone.
vexaStatus bindToNew(AffectedSession& record) {
  DaemonService* service = record.service;
  DaemonClient* client = record.client;
  if (vexaStatus failed = injectedFailure(SessionMoveStep::kBind); failed != VEXA_SUCCESS)
    return failed;
  std::vector<DaemonNetwork*> replaced;
  {
    MutexHold hold(&service->lock);
    // Checked under the same lock hold that swaps the networks, and before the session is changed,
    // so a failure here leaves the session in its detached state.
    if (!service->alive) return VEXA_NOT_INITIALIZED;
    takeNetworks(service, record, replaced);
  }
  // Done after the service lock is dropped; the references taken over in takeNetworks keep the
  // networks valid until then.
  for (DaemonNetwork* network : replaced) {
    scheduleNetworkShutdown(network);
    networkRelease(network);
  }
  DaemonService* left = nullptr;
  {
    MutexHold hold(&client->lock);
    client->transition =
        record.kind == kKindToMapped ? kTransitionBoundMapped : kTransitionBoundUnmapped;
    client->servicePort = service->port;
    client->serviceAddress = service->interfaceAddress;
    client->mapped = service->mapped;
    client->sendAddress = service->sendAddress;
    if (client->service != service) {
      // Takes over the session's own reference to the old service. The record holds another in
      // oldService, so undo can still compare against it.
      left = client->service;
      serviceRetain(service);
      client->service = service;
    }
  }
  if (left != nullptr) {
    // The session lock is already released here, because a service lock must be taken before a
    // session lock.
    serviceLock(left);
    const bool last = serviceRemoveClient(left, client);
    serviceUnlock(left);
    // Destroyed after the unlock, when the last session has left; the reference still held in left
    // keeps the object valid through the call.
    if (last) serviceDestroy(left, true);
    serviceRelease(left);  // the session's
  }
  if (record.send != nullptr) addNetworkSender(record.send, client);
  // The notice goes out while the session is still suspended, ahead of the resume.
  qvdmSendClientTransition(client);
  resumeClient(client);
  return VEXA_SUCCESS;
}

// The session leaves a service it was enrolled in for the move.
void leaveEnrolled(AffectedSession& record) {
  DaemonService* service = record.service;
  if (service == nullptr) return;
  DaemonService* current = nullptr;
  {
    MutexHold hold(&record.client->lock);
    current = record.client->service;
  }
  // Nothing to leave when the session was already bound to the service, or when the update never
  // changed its service. Only a session enrolled ahead of a bind that did not happen goes on.
  if (service == current) return;
  serviceLock(service);
  const bool last = serviceRemoveClient(service, record.client);
  serviceUnlock(service);
  // Removes a service that this move alone kept in use. The record's reference outlives the call.
  if (last) serviceDestroy(service, true);
}

}  // namespace

void setSessionMoveFailureForTest(vexaStatus (*failure)(SessionMoveStep step)) {
  moveFailure.store(failure);
}

vexaStatus qvdmApplyTransitions() {
  vexaStatus failure = VEXA_SUCCESS;
  // All sessions are detached before the first one is bound, as a bind can swap the networks of a
  // service that other sessions share.
  for (AffectedSession& record : affected()) {
    failure = detachFromOld(record);
    if (failure != VEXA_SUCCESS) break;
  }
  for (AffectedSession& record : affected()) {
    if (record.kind != kKindToMapped && record.kind != kKindToUnmapped) continue;
    // Stops with earlier sessions bound and later ones still detached. The records stay, and undo
    // treats each by its own state.
    if (vexaStatus status = bindToNew(record); status != VEXA_SUCCESS) return status;
  }
  if (failure != VEXA_SUCCESS) return failure;
  return qvdmFinalizeUpdate();
}

vexaStatus qvdmFinalizeUpdate() {
  std::set<DaemonService*> services;
  vexaStatus status = VEXA_SUCCESS;
  for (AffectedSession& record : affected()) {
    if (transitionOf(record.client) == kTransitionDefunct) {
      qvdmSendClientTransition(record.client);
      resumeClient(record.client);
      // A session can turn defunct after it was enrolled in the new service while its own service
      // pointer still names the old one, so that enrolment is ended here, before the close.
      leaveEnrolled(record);
      onClientClose(nullptr, record.client);
      continue;
    }
    try {
      if (record.service != nullptr) services.insert(record.service);
    } catch (const std::bad_alloc&) {
      _vexa_derror("Out of memory finalizing update.");
      status = VEXA_MEMORY_ALLOCATION_FAILED;
    }
  }
  // The set holds bare pointers that are valid only through the records' references, so this must
  // come before dropRecords. Sessions that share a service cause a single recalculation.
  for (DaemonService* service : services) raiseServiceReliability(service);
  for (AffectedSession& record : affected()) setTransition(record.client, kTransitionNone);
  dropRecords();
  return status;
}

vexaStatus qvdmUndoTransitions() {
  vexaStatus failure = VEXA_SUCCESS;
  auto note = [&failure](vexaStatus status) {
    // Keeps the first failure only; later sessions are still undone.
    if (status != VEXA_SUCCESS && failure == VEXA_SUCCESS) failure = status;
  };
  for (AffectedSession& record : affected()) {
    DaemonClient* client = record.client;
    const int32_t state = transitionOf(client);
    switch (state) {
      case kTransitionToMapped:
        // The session was not detached yet, so its old subscriptions are intact and only the new
        // ones have to go.
        resubscribe(client, record.service, nullptr, record.newMap, false, record);
        break;
      case kTransitionToUnmapped:
        resubscribe(client, record.service, record.receive, nullptr, false, record);
        break;
      case kTransitionDetachedMapped:
      case kTransitionBoundMapped:
      case kTransitionDetachedUnmapped:
      case kTransitionBoundUnmapped: {
        const bool mapped = state == kTransitionDetachedMapped || state == kTransitionBoundMapped;
        resubscribe(client, record.service, mapped ? nullptr : record.receive,
                    mapped ? record.newMap : nullptr, false, record);
        // Back on the session's current service: its map or its receive
        // network, and its send network.
        DaemonService* current = nullptr;
        {
          MutexHold hold(&client->lock);
          // For a detached session this is still the old service; for a bound one it is already
          // the new service, where it stays.
          current = client->service;
          if (current != nullptr) serviceRetain(current);
        }
        if (current != nullptr) {
          std::shared_ptr<SubjectMapTable> map =
              current == record.oldService ? record.previousMap : nullptr;
          DaemonNetwork* receive = nullptr;
          DaemonNetwork* send = nullptr;
          {
            MutexHold hold(&current->lock);
            // The previous map belongs to the old service only. On another mapped service the
            // port's current map is looked up instead.
            if (current->mapped && map == nullptr) map = qvdmCurrentMap(current->port);
            receive = current->dataReceive;
            send = current->dataSend;
            if (receive != nullptr) networkRetain(receive);
            if (send != nullptr) networkRetain(send);
          }
          vexaStatus again =
              resubscribe(client, current, map != nullptr ? nullptr : receive, map, true, record);
          if (again == VEXA_SUCCESS) again = injectedFailure(SessionMoveStep::kUndo);
          note(again);
          // Restores the sender that detachFromOld took off, even when subscribing again failed.
          if (send != nullptr) addNetworkSender(send, client);
          if (receive != nullptr) networkRelease(receive);
          if (send != nullptr) networkRelease(send);
          serviceRelease(current);
        }
        break;
      }
      default:
        break;
    }
    leaveEnrolled(record);
    setTransition(client, kTransitionNone);
    // bindToNew has already resumed a bound session, so it must not be resumed a second time.
    if (state != kTransitionBoundMapped && state != kTransitionBoundUnmapped) resumeClient(client);
  }
  dropRecords();
  // Ends the buffering that qvdmPrepareAffected started, after the sessions are back in place.
  flushAllBuffers();
  return failure;
}

}  // namespace vexa::qvd
