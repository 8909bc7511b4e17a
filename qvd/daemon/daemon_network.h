// DaemonNetwork: one of the three networks of a service (data send, data
// receive, inbox). A network keeps the subscriptions of the sessions of
// its service (one entry per subject, with the sessions that listen to it
// and how often) and the scratch state of delivery to them.
//
// Locking and references:
//  - The network tables live under the daemon lock; `lock` (recursive)
//    guards the subscription list, the entries, the per-session counts and
//    the delivery scratch. A service's lock is taken before a network's.
//  - The reference count starts at 2 (table and creator); networkRelease
//    frees the record on the last reference. `alive` is cleared once by
//    networkShutdown; a network that is not alive delivers nothing.
//  - A network without users is shut down only after its service's
//    reliability + 5 seconds, so that a session that comes back within
//    that time finds it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "subscription_cursor.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;
struct DaemonClient;
struct InboundQueue;
struct NetworkBuffer;

enum class NetworkKind { kSend, kReceive, kInbox };

// One subject that sessions of the network listen to.
struct SubscriptionEntry {
  std::unordered_map<uint32_t, int32_t> listeners;  // client id -> listen count
  int32_t hiddenListeners = 0;
  int32_t oldListeners = 0;  // sessions of client version below 6
  int32_t visible() const {
    return static_cast<int32_t>(listeners.size()) - hiddenListeners - oldListeners;
  }
};

struct DaemonNetwork {
  vexaMutex lock;
  std::atomic<int32_t> references{2};
  bool alive = true;
  NetworkKind kind = NetworkKind::kReceive;
  uint16_t port = 0;                                 // network order
  uint32_t interfaceAddress = 0;                     // network order
  std::vector<uint32_t> addresses;                   // groups; a send network's send address first
  DaemonService* service = nullptr;                  // one reference while attached
  vexaSublist* subscriptions = nullptr;              // subject -> SubscriptionEntry*
  std::unordered_map<uint32_t, int32_t> perSession;  // client id -> subjects
  std::unordered_map<uint32_t, int32_t> senders;     // client id -> 1
  // Delivery scratch: the sessions that already have the current message
  // and each session's list of the batch.
  vexaI32Map* delivered = nullptr;
  std::unordered_map<DaemonClient*, vexaDpa*> distributionLists;
  std::vector<DaemonClient*> pendingClients;  // lists that filled in this batch
  vexaEvent shutdownTimer = 0;
  uint64_t key = 0;
  // Receiving networks that use UDP: the queue their receive threads
  // fill and their inbound processing thread empties.
  InboundQueue* inbound = nullptr;
  bool listening = false;  // holds a use of the port's listen socket
  // Messages held back while the daemon manager moves senders (receive
  // networks of an update's ports; see network_buffering.h).
  NetworkBuffer* held = nullptr;
  // Mapped services: the messages sessions published for this network in
  // the current batch (retained), under the mapped distribution lock.
  std::vector<vexaMsg> mappedQueue;
  // The subscription pages' position in the list (under `lock`).
  SubscriptionCursor subsCursor;
  // The subjects of `subscriptions` in binary order (their bytes), so that
  // a page finds its entries after the cursor's subject without walking
  // the list (under `lock`). Once an insertion runs out of memory the
  // order is incomplete for good and the pages walk the whole list.
  std::set<std::string> subjectOrder;
  bool subjectOrderComplete = true;

  bool isInbox() const { return kind == NetworkKind::kInbox; }
  bool isSend() const { return kind == NetworkKind::kSend; }
  uint32_t firstAddress() const { return addresses.empty() ? 0 : addresses.front(); }
};

// The network of the service with this kind, found or made (retained):
// 0, 3 when the key belongs to another service, 19. A mapped service's
// send and receive networks are keyed by their address, so one port may
// carry many of them (one per group of its subject map).
// `keyed` chooses the key: by the service's mapped flag, or as a mapped
// or plain network whatever the flag (a service that an update is moving
// between the two).
enum class NetworkKeying { kByService, kMapped, kPlain };
vexaStatus createNetwork(DaemonNetwork** out, DaemonService* service, NetworkKind kind,
                         uint32_t sendAddress, const uint32_t* groups, uint32_t groupCount,
                         NetworkKeying keyed = NetworkKeying::kByService);
// The table key of a network: (address << 32) | port, where the address
// is the send address (send) or first group (receive) of a mapped
// service's network and 0 otherwise.
uint64_t networkKey(uint16_t port, uint32_t address);
// The alive network of the kind under the key's parts, retained, with a
// pending shutdown cancelled when `keep`; none when there is none.
DaemonNetwork* networkFind(NetworkKind kind, uint16_t port, uint32_t address, bool keep = true);
// Locks an alive network: true with the lock held and a reference taken.
bool networkLock(DaemonNetwork* network);
void networkUnlock(DaemonNetwork* network);
void networkRetain(DaemonNetwork* network);
void networkRelease(DaemonNetwork* network);

void scheduleNetworkShutdown(DaemonNetwork* network);
void cancelNetworkShutdown(DaemonNetwork* network);
// Takes the network out of its table at once (daemon stop, a failed
// creation). The delayed shutdown's timer does the same only while it is
// still the network's pending timer and no session of its service uses
// it, checked under the same hold.
void networkShutdown(DaemonNetwork* network);
// Daemon stop: every network of the receive, send and inbox tables, its
// pending shutdown cancelled, shut down at once (the last collected
// first).
void shutdownNetworks();
// Test seam: called as a network's shutdown begins, before it takes any
// lock (none: no call).
void setNetworkShutdownObserverForTest(void (*observer)(DaemonNetwork* network));

// A subject entered into or taken out of the network's subscription list
// (network locked): kept in the network's subject order.
void networkNoteSubject(DaemonNetwork* network, const void* subject);
void networkForgetSubject(DaemonNetwork* network, const void* subject);

void addNetworkSender(DaemonNetwork* network, DaemonClient* client);
void removeNetworkSender(DaemonNetwork* network, DaemonClient* client);

// Every network still in the tables, retained (daemon stop, close path).
// Throws std::bad_alloc with no reference taken.
std::vector<DaemonNetwork*> collectNetworksOfPort(uint16_t port, bool all);

}  // namespace vexa::qvd
