// distributeToClients and deliverToClient. Under the service's and the
// network's locks every message is matched once against the network's
// subscription list; a session appears once per message however many of
// its subjects match (the delivered map), and the batch for each session
// is collected in its distribution list, which lives as long as the
// session's subscriptions on the network, so that no list is made per
// batch. A list borrows the caller's references: it is filled and emptied
// within one distributeToClients, while the caller's batch holds every
// message, and no session keeps the messages it is given (a link queues
// their buffers, an internal session makes shells of them).
#include "client_delivery.h"

#include <cstring>
#include <new>
#include <span>

#include "build_services.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "host_services.h"
#include "internal_client.h"
#include "manager_services.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kListCapacity = 32;

bool isDaemonInbox(const void* subject, const SubjectElements& elements) {
  return _vexaSubject_ElementCount(subject) == 3 && elements.is(1, "_INBOX") &&
         elements.is(3, "DAEMON");
}

bool isDaemonInbox(const void* subject) { return isDaemonInbox(subject, SubjectElements(subject)); }

bool isHostMessage(const void* subject, const SubjectElements& elements) {
  return _vexaSubject_ElementCount(subject) >= 4 && elements.is(1, "_QV") &&
         elements.is(2, "INFO") && elements.is(4, "HOST");
}

bool isWarningOrError(const void* subject, const SubjectElements& elements) {
  return _vexaSubject_ElementCount(subject) >= 4 && elements.is(1, "_QV") &&
         (elements.is(2, "WARN") || elements.is(2, "ERROR"));
}

vexaDpa* distributionList(DaemonNetwork* network, DaemonClient* client) {
  auto found = network->distributionLists.find(client);
  if (found != network->distributionLists.end()) return found->second;
  vexaDpa* list = _vexaDpa_Create(kListCapacity);
  if (list == nullptr) {
    _vexa_derror("out of memory creating per-client distribution list");
    return nullptr;
  }
  try {
    network->distributionLists.emplace(client, list);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory creating per-client distribution list");
    _vexaDpa_Destroy(list);
    return nullptr;
  }
  return list;
}

bool clientAcceptsGroup(uint32_t destination, DaemonClient* client, DaemonNetwork* network) {
  if (network->isInbox()) return destination == network->firstAddress();
  return client->groups.find(destination) != client->groups.end();
}

bool appendTo(DaemonNetwork* network, DaemonClient* client, vexaDpa* list, vexaMsg message) {
  if (list->count == 0) {
    try {
      network->pendingClients.push_back(client);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return _vexaDpa_Add(list, message) != 0;
}

bool appendFor(DaemonNetwork* network, DaemonClient* client, vexaMsg message) {
  vexaDpa* list = distributionList(network, client);
  return list != nullptr && appendTo(network, client, list, message);
}

// Every session of the service gets the warning or error.
void deliverToAll(DaemonNetwork* network, DaemonService* service, vexaMsg message) {
  for (auto& [id, client] : service->clients) {
    if (!appendFor(network, client, message))
      _vexa_derror("out of memory distributing warning or error message to clients.");
  }
}

// What the rules of a delivery read from the message's subject, once per
// message.
struct SubjectRules {
  bool advisory;  // first element "_QV"
  bool inbox;     // first element "_INBOX"
};

// Steps a to g for one session of a matching entry. With a single matching
// entry no session can come twice (an entry lists each session once), so
// the delivered map is not needed.
void deliverBySubscription(DaemonNetwork* network, DaemonService* service, vexaMsg message,
                           SubjectRules rules, uint32_t clientId, bool singleEntry) {
  int32_t seen = 0;
  if (!singleEntry && _vexaI32Map_Get(network->delivered, clientId, &seen) == VEXA_SUCCESS) return;
  DaemonClient* client = serviceClient(service, clientId);
  if (client == nullptr) return;
  const vexa::msg::RoutingFields& routing = routingOf(message);
  if ((!rules.advisory || options().noAdvisoryLoopback) &&
      !clientAcceptsGroup(routing.destinationAddress, client, network))
    return;
  if (client->hideDelivery && routing.routed) return;
  if (!client->echo && !rules.inbox && routing.senderClientId == clientId) return;
  if (singleEntry) {
    if (!appendFor(network, client, message))
      _vexa_derror("out of memory distributing message to clients.");
    return;
  }
  if (_vexaI32Map_Set(network->delivered, clientId, 1) != VEXA_SUCCESS ||
      !appendFor(network, client, message)) {
    _vexa_derror("out of memory distributing message to clients.");
    _vexaI32Map_Remove(network->delivered, clientId);
  }
}

// A session of a kept match, looked up once for the run of messages with
// that subject: its record, its distribution list once a message went to
// it, and whether it takes the destination group last asked about.
struct Target {
  uint32_t clientId;
  DaemonClient* client;
  vexaDpa* list;
  uint32_t group;
  bool groupKnown;
  bool groupAccepted;
};

// The entries of the network's subscription list that the last subject
// matched. Messages of one batch mostly share their subject, and the list
// does not change while the network is locked, so a repeated subject is
// not matched again. A match of more entries than fit is not kept. Nor do
// the service's sessions and their lists change while the service and the
// network are locked, so the sessions of a kept match are looked up once
// (each once, in the order the entries give them) while its subject
// repeats.
class MatchCache {
 public:
  // The entries that match the subject; false when none does.
  bool match(DaemonNetwork* network, const void* subject) {
    const auto length = static_cast<uint32_t>(_vexaSubject_TotalLength(subject));
    if (valid_ && length == length_ && std::memcmp(subject_, subject, length) == 0)
      return count_ > 0;
    valid_ = false;
    targetsState_ = TargetsState::kUnknown;
    entries_ = _vexaSublist_Get(network->subscriptions, subject);
    count_ = entries_ != nullptr ? entries_->count : 0;
    if (count_ <= kKept && length <= sizeof subject_) {
      for (int32_t i = 0; i < count_; ++i) kept_[i] = entries_->items[i];
      std::memcpy(subject_, subject, length);
      length_ = length;
      valid_ = true;
    }
    return count_ > 0;
  }
  int32_t count() const { return count_; }
  SubscriptionEntry* entry(int32_t i) const {
    return static_cast<SubscriptionEntry*>(valid_ ? kept_[i] : entries_->items[i]);
  }

  // The sessions of the kept match, or none when the match is not kept or
  // they are more than fit: the caller then goes entry by entry.
  std::span<Target> targets(DaemonService* service) {
    if (targetsState_ == TargetsState::kUnknown) resolveTargets(service);
    if (targetsState_ != TargetsState::kKept) return {};
    return std::span<Target>(targets_, static_cast<size_t>(targetCount_));
  }

 private:
  enum class TargetsState { kUnknown, kKept, kNotKept };
  static constexpr int32_t kKept = 16;
  static constexpr int32_t kKeptTargets = 64;

  bool hasTarget(uint32_t clientId) const {
    for (int32_t i = 0; i < targetCount_; ++i) {
      if (targets_[i].clientId == clientId) return true;
    }
    return false;
  }

  void resolveTargets(DaemonService* service) {
    targetsState_ = TargetsState::kNotKept;
    targetCount_ = 0;
    if (!valid_) return;
    for (int32_t i = 0; i < count_; ++i) {
      for (auto& [clientId, listens] : entry(i)->listeners) {
        if (count_ > 1 && hasTarget(clientId)) continue;
        DaemonClient* client = serviceClient(service, clientId);
        if (client == nullptr) continue;
        if (targetCount_ == kKeptTargets) return;
        targets_[targetCount_++] = Target{clientId, client, nullptr, 0, false, false};
      }
    }
    targetsState_ = TargetsState::kKept;
  }

  TargetsState targetsState_ = TargetsState::kUnknown;
  Target targets_[kKeptTargets];
  int32_t targetCount_ = 0;
  bool valid_ = false;
  uint32_t length_ = 0;
  unsigned char subject_[VEXA_SUBJECT_BUFFER_SIZE];
  void* kept_[kKept];
  vexaDpa* entries_ = nullptr;  // the list's own answer, valid until its next match
  int32_t count_ = 0;
};

bool targetAcceptsGroup(Target& target, uint32_t destination, DaemonNetwork* network) {
  if (!target.groupKnown || target.group != destination) {
    target.group = destination;
    target.groupAccepted = clientAcceptsGroup(destination, target.client, network);
    target.groupKnown = true;
  }
  return target.groupAccepted;
}

// Steps a to g for one session of the kept match, as deliverBySubscription
// does them.
void deliverToTarget(DaemonNetwork* network, vexaMsg message, SubjectRules rules, Target& target) {
  const vexa::msg::RoutingFields& routing = routingOf(message);
  DaemonClient* client = target.client;
  if ((!rules.advisory || options().noAdvisoryLoopback) &&
      !targetAcceptsGroup(target, routing.destinationAddress, network))
    return;
  if (client->hideDelivery && routing.routed) return;
  if (!client->echo && !rules.inbox && routing.senderClientId == target.clientId) return;
  if (target.list == nullptr) target.list = distributionList(network, client);
  if (target.list == nullptr || !appendTo(network, client, target.list, message))
    _vexa_derror("out of memory distributing message to clients.");
}

void deliverMatching(DaemonNetwork* network, DaemonService* service, vexaMsg message,
                     const void* subject, const SubjectElements& elements, MatchCache& matches) {
  if (!matches.match(network, subject)) return;
  if (managerServices().holdForSender(network, message))
    return;  // a sender move holds its source back
  const SubjectRules rules{elements.is(1, "_QV"), elements.is(1, "_INBOX")};
  if (std::span<Target> targets = matches.targets(service); !targets.empty()) {
    for (Target& target : targets) deliverToTarget(network, message, rules, target);
    return;
  }
  const int32_t count = matches.count();
  if (count > 1) _vexaI32Map_Empty(network->delivered);
  for (int32_t i = 0; i < count; ++i) {
    for (auto& [clientId, listens] : matches.entry(i)->listeners)
      deliverBySubscription(network, service, message, rules, clientId, count == 1);
  }
}

void sortMessage(DaemonNetwork* network, DaemonService* service, vexaMsg message,
                 vexaDpa* daemonMessages, MatchCache& matches) {
  const void* subject = _vexaMsg_FindSendSubject(message);
  if (subject == nullptr) return;
  const SubjectElements elements(subject);
  if (elements.is(1, "_GO")) {
    // The end of a moved sender's old stream: kept in place among the
    // source's held messages and handed to the daemon manager; never
    // delivered, and dropped when the network holds nothing of the source.
    if (managerServices().holdForSender(network, message)) {
      _vexaMsg_Retain(message);
      if (!_vexaDpa_Add(daemonMessages, message)) {
        _vexa_derror("out of memory distributing go message.");
        _vexaMsg_Release(message);
      }
    }
    return;
  }
  if (isDaemonInbox(subject, elements)) {
    _vexaMsg_Retain(message);
    if (!_vexaDpa_Add(daemonMessages, message)) {
      _vexa_derror("out of memory distributing daemon inbox message.");
      _vexaMsg_Release(message);
    }
    return;
  }
  if (isWarningOrError(subject, elements)) {
    deliverToAll(network, service, message);
    return;
  }
  if (isHostMessage(subject, elements)) {
    _vexaMsg_Retain(message);
    if (!_vexaDpa_Add(daemonMessages, message)) {
      _vexa_derror("out of memory distributing host status message.");
      _vexaMsg_Release(message);
    }
  }
  deliverMatching(network, service, message, subject, elements, matches);
}

// Step 5: the daemon's own handlers, with no lock held. A host advisory
// was also delivered to sessions, whose links may still be writing it, so
// its handler reads a copy; a daemon inbox message is the daemon's alone.
void handleDaemonMessages(DaemonNetwork* network, DaemonService* service, vexaDpa* messages) {
  for (int32_t i = 0; i < messages->count; ++i) {
    auto message = static_cast<vexaMsg>(messages->items[i]);
    const void* subject = _vexaMsg_FindSendSubject(message);
    if (subject == nullptr) continue;
    if (isDaemonInbox(subject)) {
      if (_vexaMsg_ConvertEnvelopeToData(message) == VEXA_SUCCESS)
        hostServices().onDaemonInboxMessage(service, message);
      continue;
    }
    vexaMsg copy = nullptr;
    if (vexaMsg_CreateCopy(message, &copy) != VEXA_SUCCESS) continue;
    if (elementIs(subject, 1, "_GO")) {
      // The held original marks the GO's place in its source's queue; the
      // manager's side reads a copy with the same routing fields.
      routingOf(copy) = routingOf(message);
      if (_vexaMsg_ConvertEnvelopeToData(copy) == VEXA_SUCCESS) managerServices().onGoMessage(copy);
      _vexaMsg_Release(copy);  // qvdmOnGoMessage retains what it keeps
      continue;
    }
    if (_vexaMsg_ConvertEnvelopeToData(copy) == VEXA_SUCCESS)
      hostServices().onHostMessage(service, copy, network->isInbox());
    vexaMsg_Destroy(copy);
  }
}

// Empties the lists filled in this batch when the delivery ends, however
// it ends, so that no list keeps a message its caller lets go of.
class PendingLists {
 public:
  explicit PendingLists(DaemonNetwork* network) : network_(network) {}
  ~PendingLists() {
    for (DaemonClient* client : network_->pendingClients) {
      auto found = network_->distributionLists.find(client);
      if (found != network_->distributionLists.end()) found->second->count = 0;
    }
    network_->pendingClients.clear();
  }
  PendingLists(const PendingLists&) = delete;
  PendingLists& operator=(const PendingLists&) = delete;

 private:
  DaemonNetwork* network_;
};

void sendToSession(DaemonClient* client, vexaDpa* messages) {
  if (options().debug & kDebugClientMessages) traceClientMessages(client, "to", messages);
  if (client->internal) {
    deliverToInternalClient(client, messages);
  } else {
    MutexHold hold(&client->lock);
    if (client->alive && client->link != nullptr) _vexaIpq_SendBatch(client->link, messages, 0);
  }
}

}  // namespace

void distributeToClients(DaemonNetwork* network, vexaDpa* messages) {
  DaemonService* service = network->service;
  if (service == nullptr) return;
  serviceRetain(service);
  vexaDpa* daemonMessages = nullptr;
  {
    MutexHold serviceHold(&service->lock);
    MutexHold networkHold(&network->lock);
    daemonMessages = network->alive ? _vexaDpa_Create(4) : nullptr;
    if (daemonMessages != nullptr) {
      PendingLists pending(network);
      MatchCache matches;
      for (int32_t i = 0; i < messages->count; ++i) {
        if (messages->items[i] != nullptr)
          sortMessage(network, service, static_cast<vexaMsg>(messages->items[i]), daemonMessages,
                      matches);
      }
      for (DaemonClient* client : network->pendingClients) {
        vexaDpa* list = distributionList(network, client);
        if (list == nullptr || list->count == 0) continue;
        if (!client->internal) countDelivered(service, network->firstAddress(), list);
        sendToSession(client, list);
        list->count = 0;
      }
    } else if (network->alive) {
      _vexa_derror("out of memory distributing messages to clients.");
    }
  }
  if (daemonMessages != nullptr) {
    // With the locks let go, the routing manager moves on what its
    // routers on this port were just given.
    daemonBuild().routing->rmanDrainLanQueue(network->port);
    handleDaemonMessages(network, service, daemonMessages);
    destroyMessages(daemonMessages, true);
    _vexaDpa_Destroy(daemonMessages);
  }
  serviceRelease(service);
}

void deliverToClient(DaemonClient* client, vexaDpa* messages) {
  sendToSession(client, messages);
  destroyMessages(messages, true);
}

void dropDistributionList(DaemonNetwork* network, DaemonClient* client) {
  auto found = network->distributionLists.find(client);
  if (found == network->distributionLists.end()) return;
  _vexaDpa_Destroy(found->second);  // empty, and it holds no references
  network->distributionLists.erase(found);
}

}  // namespace vexa::qvd
