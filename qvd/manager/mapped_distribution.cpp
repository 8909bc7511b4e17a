// Mapped publishing and subscribing: the entry lookup, the send and
// receive network of each group, the batch queued per network and handed
// to distributeMessages, and listen and cancel per entry.
#include "mapped_distribution.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "client_advisories.h"
#include "client_subscriptions.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_link.h"
#include "qvdm_maps.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

// Routes published messages and subscriptions by the entries of a port's subject map, where an
// entry names a send group and a listen group. Publishing runs in two stages: each outbound
// message is first queued on the networks of its group, then each network's queue is distributed
// as one batch, to the wire from the send networks and to local sessions from the receive
// networks. The client's two network tables link the stages and hold a reference to each network
// until its batch is done. Subscribing and cancelling resolve a subject to its distinct listen
// groups and act on one receive network per group. The batch, add and remove functions run under
// one process-wide lock.
constexpr uint32_t kDebugDistribution = 1u << 13;
constexpr uint8_t kIncidentWildcardPublish = 8;

// Recursive, so a thread that already holds it can enter another function that takes it. The mutex
// is never deleted, which keeps it usable while static objects are destroyed at exit.
std::recursive_mutex& mappedDistributionLock() {
  static auto* made = new std::recursive_mutex;
  return *made;
}

bool debugging() { return (options().debug & kDebugDistribution) != 0; }

// For log text only: servicePort is in network byte order and the map lookups take it unconverted.
// On a little-endian host, port 7601 would otherwise print as 45341.
unsigned portNumber(const DaemonClient* client) {
  return static_cast<unsigned>(ntohs(client->servicePort));
}

// The entry that carries a published subject; a status other than 0 when
// there is none.
vexaStatus entryForPublish(DaemonClient* client, const void* subject, MapEntry* entry) {
  const uint16_t port = client->servicePort;
  // Tested before the wildcard check, so a subject such as _QV.> takes the system entry and is not
  // refused as a wildcard publish.
  if (firstElementIs(subject, "_QV")) {
    if (qvdmSystemEntry(port, entry)) return VEXA_SUCCESS;
    if (debugging())
      _vexa_derror("unable to distribute system message on service %u, system map not defined.",
                   portNumber(client));
    return VEXA_NOT_INITIALIZED;
  }
  if (_vexaSubject_HasWildCards(subject)) {
    // A wildcard publish is allowed only when the port has a wildcard entry. Otherwise it is
    // recorded as an incident, the client gets an advisory and the message is refused.
    if (qvdmWildcardEntry(port, entry)) return VEXA_SUCCESS;
    qvdmRecordIncident(port, kIncidentWildcardPublish, 1);
    sendIllegalPublishAdvisory(client, subject);
    return VEXA_INVALID_SUBJECT;
  }
  if (qvdmEntryForSubject(port, subject, entry)) return VEXA_SUCCESS;
  if (debugging())
    _vexa_derror("unable to distribute message on service %u, no map defined.", portNumber(client));
  return VEXA_NOT_INITIALIZED;
}

// Remembers a network of the batch, retained once (session locked).
void remember(std::unordered_map<uint64_t, DaemonNetwork*>& table, DaemonNetwork* network) {
  if (network == nullptr || table.count(network->key) != 0) return;
  // Inserted before the retain because the insertion can throw; a failure then leaves no reference
  // behind.
  table.emplace(network->key, network);
  networkRetain(network);
}

bool appendQueued(DaemonNetwork* network, vexaMsg message) {
  MutexHold hold(&network->lock);
  try {
    // The reference is taken only after the push succeeds, so each queued pointer owns exactly one
    // and a failed push owns none.
    network->mappedQueue.push_back(message);
  } catch (const std::bad_alloc&) {
    return false;
  }
  _vexaMsg_Retain(message);
  return true;
}

// Moves each remembered network's queue into the list and distributes it
// the given way; the table is emptied and its references dropped.
void distributeQueued(std::unordered_map<uint64_t, DaemonNetwork*> taken, vexaDpa* list,
                      const Distribution& how, const char* failure) {
  for (auto& [key, network] : taken) {
    DaemonService* service = nullptr;
    {
      // The service pointer is read under the network lock, but the locks below are taken service
      // first, then network. So this hold ends before the service lock is taken, and the retain
      // keeps the service alive in between.
      MutexHold hold(&network->lock);
      service = network->service;
      if (service != nullptr) serviceRetain(service);
    }
    if (service != nullptr) {
      MutexHold serviceHold(&service->lock);
      MutexHold networkHold(&network->lock);
      std::vector<vexaMsg> queued = std::move(network->mappedQueue);
      network->mappedQueue.clear();
      bool listed = true;
      for (vexaMsg message : queued) {
        // A successful add hands the queue's reference to the list. After the first failure
        // nothing more is added, so the batch stays an unbroken prefix: if the second of three
        // messages fails, the first goes out, the second and third are released, and the error is
        // logged once.
        if (listed && _vexaDpa_Add(list, message)) continue;
        if (listed) _vexa_derror("%s", failure);
        listed = false;
        _vexaMsg_Release(message);
      }
      if (list->count > 0) {
        // The wire pass counts what the sessions published, against the
        // entry's send group.
        try {
          if (how.toWire) countPublished(service, list);
        } catch (const std::bad_alloc&) {
          // A failed count is only logged; the messages are still distributed.
          _vexa_derror("out of memory counting published messages.");
        }
        distributeMessages(network, true, list, how);
      }
    }
    // Released after the block above has unlocked the service, since dropping the last reference
    // while its mutex is held would be an error.
    if (service != nullptr) serviceRelease(service);
    networkRelease(network);
  }
}

// The distinct listen groups of the map's entries for the subject.
vexaStatus listenGroupsFor(SubjectMapTable& map, const void* subject,
                           std::vector<uint32_t>* groups) {
  std::vector<MapEntry> entries;
  if (vexaStatus status = qvdmMapListForSubject(map, subject, &entries); status != VEXA_SUCCESS)
    return status;
  try {
    for (const MapEntry& entry : entries) {
      // Several entries may share a listen group. Entries with groups G1, G2, G1 yield G1, G2, so
      // the callers handle each network once.
      bool seen = false;
      for (uint32_t group : *groups) seen = seen || group == entry.listenGroup;
      if (!seen) groups->push_back(entry.listenGroup);
    }
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory building qvdm map list.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// The listen groups of the subject in the given map, or else in the
// service port's current one (mapped-distribution lock held).
vexaStatus mappedListenGroups(DaemonService* service, const void* subject,
                              std::shared_ptr<SubjectMapTable> map, std::vector<uint32_t>* groups) {
  // A map passed by the caller wins over the port's current one, and the by-value pointer keeps
  // the table alive during the lookup.
  if (map == nullptr) map = qvdmCurrentMap(service->port);
  if (map == nullptr) return VEXA_NOT_INITIALIZED;
  return listenGroupsFor(*map, subject, groups);
}

}  // namespace

// Queues one message without distributing it; distributeMappedClientData sends the batch later.
// The message goes on the send network's queue and, if one is found, on the receive network's
// queue for the same group, with a separate reference for each.
vexaStatus queueMappedClientMessage(DaemonClient* client, vexaMsg message) {
  if (client == nullptr || message == nullptr) {
    _vexa_derror("unable to distribute message, invalid args.");
    return VEXA_INVALID_ARGUMENT;
  }
  DaemonService* service = client->service;
  const void* subject = _vexaMsg_FindSendSubject(message);
  if (subject == nullptr || service == nullptr) {
    if (debugging())
      _vexa_derror("unable to distribute message on service %u, subject not defined.",
                   portNumber(client));
    return VEXA_INVALID_SUBJECT;
  }
  MapEntry entry;
  if (vexaStatus status = entryForPublish(client, subject, &entry); status != VEXA_SUCCESS)
    return status;
  DaemonNetwork* send = nullptr;
  if (createNetwork(&send, service, NetworkKind::kSend, entry.sendGroup, nullptr, 0,
                    NetworkKeying::kMapped) != VEXA_SUCCESS ||
      send == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  // Stamped before queueing; both queues share this one message, so both passes see the same
  // addresses.
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.destinationAddress = send->firstAddress();
  routing.sourceAddress = send->interfaceAddress;
  // Local sessions hear the message on the receive network of its group,
  // when this daemon listens there; finding it keeps a pending shutdown.
  DaemonNetwork* receive =
      networkFind(NetworkKind::kReceive, service->port, entry.sendGroup, false);
  vexaStatus status = VEXA_SUCCESS;
  try {
    // The same lock guards the swap of these tables in distributeMappedClientData.
    MutexHold hold(&client->lock);
    remember(client->mappedNetworks, send);
    remember(client->mappedClientNetworks, receive);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status == VEXA_SUCCESS && appendQueued(send, message) &&
      (receive == nullptr || appendQueued(receive, message))) {
    addNetworkSender(send, client);
  } else {
    if (debugging()) _vexa_derror("unable to batch client data: %s", "out of memory");
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Drops only this function's own references; those taken by remember() last until
  // distributeQueued is done.
  if (receive != nullptr) networkRelease(receive);
  networkRelease(send);
  return status;
}

void distributeMappedClientData(DaemonClient* client) {
  std::lock_guard hold(mappedDistributionLock());
  vexaDpa* list = client->outboundData;
  // The status is ignored on purpose of the loop: a refused message is not queued, and the ones
  // after it still are.
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->items[i] != nullptr)
      queueMappedClientMessage(client, static_cast<vexaMsg>(list->items[i]));
  }
  // The list is reused by both passes below, so the original contents go first. Queued messages
  // survive through the references appendQueued took.
  destroyMessages(list, true);
  std::unordered_map<uint64_t, DaemonNetwork*> sends, receives;
  {
    // Swapping the tables out lets the passes run without the client lock, and later messages
    // start with empty tables.
    MutexHold clientHold(&client->lock);
    sends.swap(client->mappedNetworks);
    receives.swap(client->mappedClientNetworks);
  }
  Distribution wire;
  wire.toClients = false;
  distributeQueued(std::move(sends), list, wire,
                   "out of memory distributing client data to network.");
  Distribution local;
  // The wire pass has already covered the send networks, so a message queued on both networks is
  // not sent to the wire again here.
  local.toWire = false;
  distributeQueued(std::move(receives), list, local,
                   "out of memory distributing client data to clients.");
  destroyMessages(list, true);
}

vexaStatus addMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                             const char* reply, vexaDpa* advisories,
                             std::shared_ptr<SubjectMapTable> map) {
  if (client == nullptr || service == nullptr) return VEXA_INVALID_ARGUMENT;
  std::lock_guard hold(mappedDistributionLock());
  std::vector<uint32_t> groups;
  if (vexaStatus status = mappedListenGroups(service, subject, std::move(map), &groups);
      status != VEXA_SUCCESS)
    return status;
  // One subscription can span several groups, and each gets its own receive network. The first
  // failing status ends the loop and is returned.
  for (uint32_t group : groups) {
    DaemonNetwork* network = nullptr;
    vexaStatus status = createNetwork(&network, service, NetworkKind::kReceive, 0, &group, 1,
                                      NetworkKeying::kMapped);
    if (status == VEXA_SUCCESS)
      status = addClientInterest(client, service, network, subject, reply, advisories);
    // The local reference is dropped whether or not the interest was added.
    if (network != nullptr) networkRelease(network);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

vexaStatus removeMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                                vexaDpa* advisories, std::shared_ptr<SubjectMapTable> map) {
  if (client == nullptr || service == nullptr) return VEXA_INVALID_ARGUMENT;
  std::lock_guard hold(mappedDistributionLock());
  std::vector<uint32_t> groups;
  if (vexaStatus status = mappedListenGroups(service, subject, std::move(map), &groups);
      status != VEXA_SUCCESS)
    return status;
  for (uint32_t group : groups) {
    DaemonNetwork* network = networkFind(NetworkKind::kReceive, service->port, group);
    // Networks are looked up here, not created, so a group without a receive network has no
    // interest to remove and is skipped.
    if (network == nullptr) continue;
    vexaStatus status = removeClientInterest(client, service, network, subject, advisories);
    networkRelease(network);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

}  // namespace vexa::qvd
