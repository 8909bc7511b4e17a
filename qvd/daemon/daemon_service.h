// DaemonService: one UDP service port of the daemon, with the
// specifications that created it, its sessions and its three networks.
// The first session of a port creates its service; a later one must name
// the same interface, send address and groups (the specification check,
// status 5). A service whose interface is 127.0.0.1, or any service of a
// daemon run with "-no-multicast", never touches UDP: its traffic stays
// with the sessions of this daemon. The hooks where the wire side plugs in
// are marked in distributeMessages.
//
// Locking and references:
//  - The service table lives under the daemon lock; `lock` (recursive)
//    guards the client table and the fields that change (reliability,
//    network links). Lock order: the daemon lock, then a service's, then a
//    network's, then a session's.
//  - The table holds one reference; `alive` is cleared by serviceDestroy;
//    the record is freed on its last reference, after its networks have
//    let it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "network_spec.h"
#include "service_statistics.h"
#include "subscription_cursor.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;
struct HostRecord;

struct DaemonService {
  vexaMutex lock;
  uint16_t port = 0;  // network order
  bool loopback = false;
  uint32_t interfaceAddress = 0;
  uint16_t sendSocketId = 0;  // "-reuse-port": local port of the send socket ("scid")
  uint32_t sendAddress = 0;
  int32_t created = 0;
  std::string daemonInbox;  // "_INBOX.<interface>.DAEMON"
  std::string daemonName;   // the daemon's own session name on the service
  std::string serviceText, networkText;
  std::vector<uint32_t> groups;
  std::unordered_map<uint32_t, DaemonClient*> clients;  // client id -> session
  std::atomic<int32_t> references{0};
  // Written under `lock`; the service table reads it under the daemon lock.
  std::atomic<bool> alive{false};
  DaemonNetwork* dataSend = nullptr;
  DaemonNetwork* dataReceive = nullptr;
  DaemonNetwork* inbox = nullptr;
  // Written under `lock`; read anywhere (a network reads it under its own
  // lock, which ranks below the service's).
  std::atomic<double> reliability{0};
  // The lower-reliability-bound timer: a lower reliability is taken only
  // when it fires, one reliability interval after the last recomputation.
  vexaEvent reliabilityTimer = 0;
  int32_t networkCount = 0;
  // Served through a subject map of the daemon manager: its traffic uses
  // the send and receive networks of the map's entries.
  bool mapped = false;
  // Host status (under `lock`): the status timer while the service has
  // sessions, the records of the other daemons heard, keyed
  // (address << 32) | reuse-port number, and the keys of the hosts whose
  // names were asked of the host-lookup listener.
  vexaEvent statusTimer = 0;
  bool hostAnnounced = false;  // HOST.START went out, HOST.STOP has not
  std::unordered_map<uint64_t, HostRecord*> hosts;
  std::unordered_set<uint64_t> pendingLookups;
  ServiceStatistics statistics;  // counters, alerts and KOAL error reports
  // The subscription pages' position in the inbox and data-receive lists
  // (under `lock`, administration thread).
  SubscriptionCursor subsCursor;
};

// The service text of a port (network order): its number in decimal.
std::string servicePortText(uint16_t port);
// Finds or creates the service of the client's port and network texts;
// returns it retained and locked. 0, 5 (specification conflict), 16 or 17
// (texts do not resolve), 18 (shutting down or no map for a mapped port),
// 19. A mapped port takes its groups and reliability from its subject map.
vexaStatus serviceForClient(DaemonService** out, const char* serviceText, const char* networkText,
                            bool mapped = false);
// The service of a port (network order) that the daemon manager's subject
// map serves, on the interface: its send network on the system entry's
// send group, its receive network on the system entry's listen group.
vexaStatus createMappedService(DaemonService** out, uint32_t interfaceAddress, uint16_t port);
// 0 when the texts agree with the service's, else 5 (logged).
vexaStatus checkServiceSpec(DaemonService* service, const char* serviceText,
                            const char* networkText);
// Every service in the table, each retained.
std::vector<DaemonService*> retainAllServices();
// Enters the session in the service's client table (nothing when it is
// there already); the first session starts the host status. The caller
// holds the service lock once. 0 or 19.
vexaStatus serviceAddClient(DaemonService* service, DaemonClient* client);
// Binds an initialised session to the service of its port.
vexaStatus clientJoinService(DaemonClient* client);
// Test seam: called as a session that found its service (retained and
// locked) is about to join it (none: no call).
void setServiceJoinObserverForTest(void (*observer)(DaemonService* service));

void serviceLock(DaemonService* service);
void serviceUnlock(DaemonService* service);
void serviceRetain(DaemonService* service);
void serviceRelease(DaemonService* service);
// Leaves the service table and schedules the shutdown of its networks;
// with `ifUnused` a service that still has sessions is kept.
void serviceDestroy(DaemonService* service, bool ifUnused);
// Removes a session; true when it was the last.
bool serviceRemoveClient(DaemonService* service, DaemonClient* client);
// A network shutting down leaves its service (daemon lock held): the
// number of the service's network references it dropped from the
// service's links (the caller releases them); the last network takes the
// service out of the service table.
int32_t serviceDetachNetwork(DaemonService* service, DaemonNetwork* network);
// The session with this id (service locked), not retained.
DaemonClient* serviceClient(DaemonService* service, uint32_t clientId);
// The largest reliability asked by its sessions, else "-reliability" (a
// mapped service: its map's). A higher value is taken at once; a lower
// one only when the lower-reliability-bound timer fires, one interval of
// the reliability in force later, so that a session asking for a short
// reliability does not shrink the retention of the others at once.
void raiseServiceReliability(DaemonService* service);

// Whether messages of this service may go to the wire (not for a loopback
// service, nor for any service of a daemon without multicast).
bool serviceUsesWire(const DaemonService* service);

// The live service of the port (network order), retained, or none.
DaemonService* findService(uint16_t port);
// Daemon stop: takes every service out of the service table and destroys
// it (its sessions close, its networks are scheduled for shutdown).
void destroyAllServices();

}  // namespace vexa::qvd
