// Listen and cancel on a network, and the removal of a closing session's
// subscriptions. Lock order: service, network, session.
#include "client_subscriptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "client_advisories.h"
#include "client_delivery.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "message_distribution.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kCloseAdvisories = 1024;

// Call with the network locked. A subject holds at most one entry, since a listen inserts one only
// when this lookup finds none; that is why the first item is enough.
SubscriptionEntry* findEntry(DaemonNetwork* network, const void* subject) {
  vexaDpa* items = _vexaSublist_GetLiteral(network->subscriptions, subject);
  if (items == nullptr || items->count == 0) return nullptr;
  return static_cast<SubscriptionEntry*>(items->items[0]);
}

// Sessions below major version 6 get a START or STOP advisory for every listen and cancel, where
// newer ones raise them by the subject's visible listeners.
bool isOld(const DaemonClient* client) { return client->versionMajor < 6; }

// Only the sign of `by` matters: a positive value adds one listen to each of the network's groups,
// any other takes one away. A group whose count falls below 1 leaves the session's map, and a
// group the map lacks is passed over. Inbox networks are not counted.
void countGroups(DaemonClient* client, DaemonNetwork* network, int32_t by) {
  if (network->isInbox()) return;
  for (uint32_t group : network->addresses) {
    auto found = client->groups.find(group);
    if (by > 0) {
      ++client->groups[group];
    } else if (found != client->groups.end() && --found->second < 1) {
      client->groups.erase(found);
    }
  }
}

// The network's and the session's counts of a new listener.
void countNewListener(DaemonClient* client, DaemonNetwork* network, SubscriptionEntry* entry) {
  // The entry's hidden and old counters count sessions, not listens, so this runs only when a
  // session's count on the subject reaches 1.
  if (client->hideSubscriptions) ++entry->hiddenListeners;
  if (isOld(client)) ++entry->oldListeners;
  ++client->subscriptionCount;
  ++network->perSession[client->clientId];
}

// Undoes countNewListener, so it must run once, when the session's last listen on the subject
// goes. The session's perSession item is erased at zero.
void countGoneListener(DaemonClient* client, DaemonNetwork* network, SubscriptionEntry* entry) {
  if (client->hideSubscriptions) --entry->hiddenListeners;
  if (isOld(client)) --entry->oldListeners;
  --client->subscriptionCount;
  auto found = network->perSession.find(client->clientId);
  if (found != network->perSession.end() && --found->second <= 0) network->perSession.erase(found);
}

// The service's own receive network and inbox networks stay up without subscriptions; other
// networks may be scheduled for shutdown once their tree is empty.
bool noSubscriptionsLeft(DaemonNetwork* network, DaemonService* service) {
  return network != service->dataReceive && !network->isInbox() &&
         _vexaSublist_Count(network->subscriptions) == 0;
}

// Network locked; takes the session's lock.
vexaStatus clientListenOnNetwork(DaemonClient* client, DaemonService* service,
                                 DaemonNetwork* network, const void* subject, const char* reply,
                                 vexaDpa* advisories) {
  // The close path clears `alive` under this same lock. A listen is therefore either refused here
  // or entered before the session is marked closed, and the close's later walk of the network then
  // finds it.
  MutexHold hold(&client->lock);
  if (!client->alive) {
    _vexa_derror("unable to listen for invalid client.");
    return VEXA_NOT_INITIALIZED;
  }
  SubscriptionEntry* entry = findEntry(network, subject);
  bool created = false;
  if (entry == nullptr) {
    entry = new (std::nothrow) SubscriptionEntry;
    if (entry == nullptr || !_vexaSublist_Insert(network->subscriptions, subject, entry)) {
      delete entry;
      _vexa_derror("out of memory processing client subscription.");
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    networkNoteSubject(network, subject);
    created = true;
  }
  int32_t count = 0;
  bool due = isOld(client);
  try {
    // A session new to the subject starts from 0, so its first listen gives 1 and is counted as a
    // listener. A second listen to the same subject gives 2 and changes only this count and the
    // group counts.
    count = ++entry->listeners[client->clientId];
    if (count == 1) countNewListener(client, network, entry);
    countGroups(client, network, 1);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory processing client subscription.");
    if (created) {
      _vexaSublist_Remove(network->subscriptions, subject, entry);
      networkForgetSubject(network, subject);
      delete entry;
    }
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // START is due when this listen makes the session the subject's only visible listener. The test
  // for a count of 1 matters: if that session listens again, visible() is still 1 but the count is
  // 2, and no second START goes out.
  if (count == 1 && !client->hideSubscriptions && entry->visible() == 1) due = true;
  if (due && advisories != nullptr)
    sendListenAdvisory(client, service, subject, "START", count, advisories, reply);
  return VEXA_SUCCESS;
}

// Takes back one listen, so a session that listened three times needs three cancels before it
// leaves the entry.
vexaStatus clientCancelOnNetwork(DaemonClient* client, DaemonService* service,
                                 DaemonNetwork* network, const void* subject, vexaDpa* advisories) {
  MutexHold hold(&client->lock);
  if (!client->alive) {
    _vexa_derror("cannot remove subscription from invalid client.");
    return VEXA_NOT_INITIALIZED;
  }
  SubscriptionEntry* entry = findEntry(network, subject);
  if (entry == nullptr || entry->listeners.count(client->clientId) == 0) {
    _vexa_derror("unable to remove listener on service %u, no subscription.",
                 static_cast<unsigned>(ntohs(service->port)));
    return VEXA_NOT_FOUND;
  }
  auto found = entry->listeners.find(client->clientId);
  int32_t left = --found->second;
  if (left == 0) {
    entry->listeners.erase(found);
    countGoneListener(client, network, entry);
  }
  // This has to be read after the listener is taken out and before the entry may be deleted below.
  const bool due = isOld(client) || entry->visible() == 0;
  // Runs for every cancel, not just the last, because each listen added one to the groups.
  countGroups(client, network, -1);
  if (entry->listeners.empty()) {
    // The tree lets go of the entry before it is freed, and the check for remaining subscriptions
    // comes after the removal so that it sees the new count.
    _vexaSublist_Remove(network->subscriptions, subject, entry);
    networkForgetSubject(network, subject);
    delete entry;
    if (noSubscriptionsLeft(network, service)) scheduleNetworkShutdown(network);
  }
  if (due && advisories != nullptr)
    sendListenAdvisory(client, service, subject, "STOP", left, advisories, nullptr);
  return VEXA_SUCCESS;
}

// What the tree's walk needs while it removes one closing session from one network. `advisories`
// may be null, and then the removal goes on without them.
struct CloseWalk {
  DaemonClient* client;
  DaemonService* service;
  DaemonNetwork* network;
  bool suppressed;
  vexaDpa* advisories;
  std::vector<SubscriptionEntry*> emptied;
};

// Called for each subject of the tree. The session's whole count goes at once, however often it
// listened. A returned entry is one for the tree to drop; null leaves the subject in place.
void* removeFromSubject(const void* subject, vexaDpa* items, void* closure) {
  auto& walk = *static_cast<CloseWalk*>(closure);
  if (items->count == 0) return nullptr;
  auto* entry = static_cast<SubscriptionEntry*>(items->items[0]);
  auto found = entry->listeners.find(walk.client->clientId);
  if (found == entry->listeners.end()) return nullptr;
  entry->listeners.erase(found);
  if (walk.client->hideSubscriptions) --entry->hiddenListeners;
  if (isOld(walk.client)) --entry->oldListeners;
  if (!walk.suppressed && walk.advisories != nullptr && entry->visible() == 0)
    sendListenAdvisory(walk.client, walk.service, subject, "STOP", 0, walk.advisories, nullptr);
  if (!entry->listeners.empty()) return nullptr;
  try {
    // Recorded before the subject is forgotten, so that a failed push leaves both the entry and
    // the network's note of its subject in place.
    walk.emptied.push_back(entry);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the entry stays, empty, and is reused by the next listen
  }
  networkForgetSubject(walk.network, subject);
  return entry;
}

// Every subscription of the session on the network (service locked).
void removeClientFromNetwork(DaemonNetwork* network, DaemonClient* client, DaemonService* service,
                             bool lastSession) {
  CloseWalk walk{client, service, network, false, nullptr, {}};
  // No STOP is raised for an old session, for the last session of the service or while the daemon
  // shuts down.
  walk.suppressed = daemonShuttingDown() || isOld(client) || lastSession;
  walk.advisories = _vexaDpa_Create(kCloseAdvisories);
  if (walk.advisories == nullptr) _vexa_derror("out of memory handling client termination.");
  {
    MutexHold hold(&network->lock);
    _vexaSublist_Enumerate(network->subscriptions, removeFromSubject, &walk);
    // Emptied entries are freed only now, when the walk no longer uses them.
    for (SubscriptionEntry* entry : walk.emptied) delete entry;
    network->perSession.erase(client->clientId);
    dropDistributionList(network, client);
    if (noSubscriptionsLeft(network, service)) scheduleNetworkShutdown(network);
  }
  // The advisories go out in one vector once the walk is over: distribution
  // lets the network lock go, which the subject tree's walk must keep.
  if (walk.advisories == nullptr) return;
  if (walk.advisories->count > 0) {
    Distribution how;
    how.daemonMessage = true;
    distributeMessages(network, false, walk.advisories, how);
  }
  _vexaDpa_Destroy(walk.advisories);
}

struct InterestWalk {
  uint32_t clientId;
  std::vector<ClientInterest>* into;
};

// Always returns null, so the walk removes nothing. Subjects are compared as bytes over their full
// binary length. If one network gave a count of 2 and another gives 3, the result holds 3, not 5.
void* collectSubject(const void* subject, vexaDpa* items, void* closure) {
  auto& walk = *static_cast<InterestWalk*>(closure);
  if (items->count == 0) return nullptr;
  auto* entry = static_cast<SubscriptionEntry*>(items->items[0]);
  auto found = entry->listeners.find(walk.clientId);
  if (found == entry->listeners.end()) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(subject);
  const size_t length = _vexaSubject_TotalLength(subject);
  try {
    for (ClientInterest& known : *walk.into) {
      if (known.subject.size() == length && std::memcmp(known.subject.data(), bytes, length) == 0) {
        known.count = std::max(known.count, found->second);
        return nullptr;
      }
    }
    walk.into->push_back({std::vector<unsigned char>(bytes, bytes + length), found->second});
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory updating interests.");
  }
  return nullptr;
}

}  // namespace

// Adds to what `into` already holds, so one vector can be passed for several networks in turn.
void collectClientInterests(DaemonClient* client, DaemonNetwork* network,
                            std::vector<ClientInterest>& into) {
  InterestWalk walk{client->clientId, &into};
  MutexHold hold(&network->lock);
  _vexaSublist_Enumerate(network->subscriptions, collectSubject, &walk);
}

vexaStatus addClientInterest(DaemonClient* client, DaemonService* service, DaemonNetwork* network,
                             const void* subject, const char* reply, vexaDpa* advisories) {
  if (client == nullptr || service == nullptr || network == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!networkLock(network)) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = clientListenOnNetwork(client, service, network, subject, reply, advisories);
  // Running out of memory has already been logged where it happened.
  if (status != VEXA_SUCCESS && status != VEXA_MEMORY_ALLOCATION_FAILED)
    _vexa_derror("failure building subscriptions: %s", vexaStatus_GetText(status));
  // The network may have been scheduled for shutdown when its last subscription went; a successful
  // listen calls that off while the network is still locked.
  if (status == VEXA_SUCCESS) cancelNetworkShutdown(network);
  networkUnlock(network);
  return status;
}

vexaStatus removeClientInterest(DaemonClient* client, DaemonService* service,
                                DaemonNetwork* network, const void* subject, vexaDpa* advisories) {
  if (client == nullptr || service == nullptr || network == nullptr) return VEXA_INVALID_ARGUMENT;
  // The service lock comes before the network's, as the lock order demands.
  MutexHold serviceHold(&service->lock);
  if (!networkLock(network)) return VEXA_INVALID_ARGUMENT;
  vexaStatus status = clientCancelOnNetwork(client, service, network, subject, advisories);
  networkUnlock(network);
  return status;
}

void closeClientSubscriptionsOn(DaemonClient* client, DaemonService* service,
                                DaemonNetwork* network, bool lastSession) {
  // The service's own two networks are walked by closeClientSubscriptions, and send networks are
  // passed over.
  if (network == service->inbox || network == service->dataReceive || network->isSend()) return;
  removeClientFromNetwork(network, client, service, lastSession);
}

void closeClientSubscriptions(DaemonClient* client, DaemonService* service, bool lastSession) {
  DaemonNetwork* networks[2] = {service->inbox, service->dataReceive};
  for (DaemonNetwork* network : networks) {
    if (network == nullptr) continue;
    // The reference keeps the network alive through the removal, which may schedule its shutdown
    // and still distributes advisories on it after letting its lock go.
    networkRetain(network);
    removeClientFromNetwork(network, client, service, lastSession);
    networkRelease(network);
  }
}

}  // namespace vexa::qvd
