// DaemonClient: the daemon's record of one client session. The record is
// shared by the services and networks that keep sessions and by the
// client unit, which makes, runs and frees it (daemon_client.h): the
// client connection listener hands every negotiated TCP link to
// acceptClient; the record then lives through the session's first init
// (which binds it to a service), its second init (which gives it its
// session name) and its close, and is freed when its last reference goes.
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

#include "subscription_cursor.h"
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
  // Secure builds: who the session authenticated as (peerIdentity of the
  // security services), and whether its declared session name was first
  // declared by a live session of another identity, in which case it
  // listens to no inbox, its own or foreign. `nameChecked` and
  // `nameDisputed` are set under the sessions lock too, so declarations
  // are checked one after another.
  std::string peerIdentity;
  bool nameChecked = false;
  bool nameDisputed = false;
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
  // The subscription pages' position in the session's own subscriptions
  // (under `lock`).
  SubscriptionCursor subsCursor;
};

// Session transition states (DaemonClient::transition).
enum ClientTransition : int32_t {
  kTransitionNone = 0,
  kTransitionDefunct = 1,
  kTransitionToMapped = 2,
  kTransitionToUnmapped = 3,
  kTransitionDetachedMapped = 5,
  kTransitionDetachedUnmapped = 6,
  kTransitionBoundMapped = 8,
  kTransitionBoundUnmapped = 9,
};

}  // namespace vexa::qvd
