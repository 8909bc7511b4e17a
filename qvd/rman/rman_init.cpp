// The routing manager's start, stop and clean-up, the removal of an
// instance, the certificate of router links, the host lookup replies of
// neighbours, and the routing services the daemon engine calls.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "border_zones.h"
#include "daemon.h"
#include "options.h"
#include "profiling.h"
#include "rman.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "sm.h"
#include "store_record.h"
#include "timerglue.h"
#include "tls_roles.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

constexpr vexaTransport kProcessTransport = 10;
constexpr vexaQueue kHostResponseQueue = 5;
constexpr char kHostResponseSubject[] = "QVD.HOST.RESPONSE";
constexpr size_t kMaxKeyCopy = 256;
constexpr vexaStatus kBorderModeRefusal = VEXA_INVALID_ARGUMENT;
// The trace tag of an unassigned link destroyed with its instance.
constexpr uint32_t kRemovedLinkTag = 5;

// Called under the routing lock; the daemon lock comes after it (rman.h).
bool storeOpen() {
  DaemonLock hold;
  return storeFile() != nullptr;
}

// The keys of every instance, copied under the lock.
std::vector<std::string> instanceKeys() {
  // The keys are copied so that rmanShutdown can remove instances without walking a table that
  // each removal changes. The lock is released on return, and every removal then enters its
  // instance by itself.
  std::vector<std::string> keys;
  RoutingManager* rm = routingManager();
  if (rm == nullptr) return keys;
  RoutingLock hold;
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(rm->instancesByName, &iterator);
  const void* key = nullptr;
  void* value = nullptr;
  while (_vexaHash_Next(&iterator, &key, &value)) {
    const auto* text = static_cast<const char*>(key);
    // At most kMaxKeyCopy characters of a key are read.
    keys.emplace_back(text, strnlen(text, kMaxKeyCopy));
  }
  return keys;
}

// Adapts the free functions of this namespace to the interface the daemon engine calls; it keeps
// no state of its own.
class RoutingDaemon final : public RoutingServices {
 public:
  vexaStatus rmanInit() override {
    // The three registrations come first because the start below already uses what they connect:
    // in border mode it calls borderServices().
    registerRouterServices();
    registerSessionManagerServices();
    registerBorderServices();
    // The qualification is needed: a plain rmanInit() would find this member and call itself
    // without end. The same holds for the other forwarders.
    return qvd::rmanInit();
  }
  void rmanShutdown() override { qvd::rmanShutdown(); }
  void rmanDestroy() override { qvd::rmanDestroy(); }
  // first and second receive what the free function calls held and bytes, in that order.
  void rmanGetLinkStatistics(uint32_t* count, uint32_t* first, uint32_t* second) override {
    qvd::rmanGetLinkStatistics(count, first, second);
  }
  void rmanOnLanData(vexaMsg message, uint16_t servicePort) override {
    qvd::rmanOnLanData(nullptr, message, servicePort);
  }
  void rmanDrainLanQueue(uint16_t servicePort) override { qvd::rmanDrainLanQueue(servicePort); }
  void rmanDump(const char* command) override { qvd::rmanDump(command); }
};

RoutingDaemon routingDaemon;

}  // namespace

// Creates the manager, replays the stored configuration, then opens the host response listener. A
// failed scan skips the steps that depend on status, but the store is still released and border
// mode still starts, and the caller gets the first failure.
vexaStatus rmanInit() {
  vantikRegisterUse(kVantikUseRoutersToRouters, kVantikRoutersToRoutersLabel,
                    rmanRegisterRouterLinkCertificate, nullptr);
  // Whatever the manager's creation returns, the caller sees a memory failure, and nothing after
  // this line has been done.
  if (rmanCreateManager() != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  setProfileTimerDispatcher(reinterpret_cast<const void*>(&timerglueDispatch));
  // The replay writes no record: the store is withheld while it is read.
  vexaDr* store = holdStoreFile();
  rmanSetInitialised();
  vexaStatus status = VEXA_SUCCESS;
  // Without a store there is nothing to replay, and the status stays a success.
  if (store != nullptr) {
    rmanSetReplaying(true);
    status = _vexaDr_Scan(store, rmanReadInstanceRecord, nullptr);
    // The second pass needs the instances that the first one read, so it waits for the whole first
    // scan and is left out when that fails. The replaying flag is cleared in either case.
    if (status == VEXA_SUCCESS) status = _vexaDr_Scan(store, rmanReadConfigRecord, nullptr);
    rmanSetReplaying(false);
  }
  releaseStoreFile();
  // This write has to follow the release, because the store is withheld until then.
  if (store != nullptr && !hasGeneralRecord()) storeAdminRecord(nullptr, 0);
  if (status == VEXA_SUCCESS) {
    RoutingManager* rm = routingManager();
    status =
        vexaEvent_CreateListener(&rm->hostResponseListener, kHostResponseQueue, rmanOnHostResponse,
                                 kProcessTransport, kHostResponseSubject, nullptr);
    // rmanShutdown takes a value other than 0 for a listener it must destroy.
    if (status != VEXA_SUCCESS) rm->hostResponseListener = 0;
  }
  if (rmanBorderMode()) {
    RoutingLock hold;
    borderServices().start();
  }
  return status;
}

void rmanShutdown() {
  RoutingManager* rm = routingManager();
  if (rm == nullptr) return;
  {
    // The store closes (under the daemon lock, which comes after the
    // routing lock) before the instances go: their removal writes nothing.
    RoutingLock hold;
    closeStoreFile();
  }
  // In border mode rmanRemoveInstance refuses each key, so the walk is left out.
  if (!rmanBorderMode()) {
    std::vector<std::string> keys = instanceKeys();
    // The keys are taken from last to first, in the reverse of the order the table gave them.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) rmanRemoveInstance(key->c_str());
  }
  vexaEvent listener = 0;
  {
    RoutingLock hold;
    // The handle is taken and zeroed in one step under the lock, so a repeated call finds 0 and
    // the listener is destroyed once, after the lock is released.
    listener = std::exchange(rm->hostResponseListener, 0);
  }
  if (listener != 0) vexaEvent_DestroyEx(listener, nullptr);
}

void rmanDestroy() {
  rmanFreeManager();
  setProfileTimerDispatcher(nullptr);
}

// Takes the instance apart while it is entered: first its routing, then its store record, its
// place in the table and its unassigned links. The pointer must not be used after the final leave.
vexaStatus rmanRemoveInstance(const char* key) {
  if (rmanBorderMode()) return kBorderModeRefusal;
  RouterInstance* instance = nullptr;
  if (!rmanEnter(&instance, 0, key, kRmanUnit, __LINE__)) return VEXA_NOT_FOUND;
  routerRemoveInstance();
  rmanDeleteStoreRecord(instance->configRecordId);
  // With the id at 0, the deleted record is no longer tied to this instance.
  instance->configRecordId = 0;
  RoutingManager* rm = routingManager();
  // The entry is cleared only if it still leads to this instance; otherwise a different instance
  // under the same key would drop out of the table.
  if (_vexaHash_Get(rm->instancesByName, instance->key, 0, 0) == instance)
    _vexaHash_Set(rm->instancesByName, instance->key, 0, 0, 0, nullptr);
  rmanRelease(kRmanUnit, __LINE__);
  // During rmanShutdown the store is already closed, so the removals made there do not log this
  // text.
  if (storeOpen()) rmanLogConfig("Removed.");
  vexaDpa* unassigned = instance->unassignedLinks;
  for (int32_t i = 0; i < unassigned->count; ++i)
    rmanDestroyLink(instance, static_cast<vexaIpq*>(unassigned->items[i]), kRemovedLinkTag);
  // The links are destroyed but their pointers are still in the array; a count of 0 keeps a later
  // walk from reaching them.
  unassigned->count = 0;
  rmanLeaveWithoutFlush(kRmanUnit, __LINE__);
  return VEXA_SUCCESS;
}

void rmanRegisterRouterLinkCertificate(const char* text, uint32_t length, const char* passphrase,
                                       void* /*closure*/) {
  const DaemonOptions& given = options();
  int32_t minimum = 0, maximum = 0;
  int32_t status = tls::tlsResolveVersionBounds(
      given.tlsMinProtoVersion.c_str(),
      given.tlsMaxProtoVersion ? given.tlsMaxProtoVersion->c_str() : nullptr, &minimum, &maximum);
  // The router links are configured only with version bounds that could be resolved. An option
  // that was not given is passed as a null pointer. The callback returns nothing, so the log text
  // is the only sign of a failure.
  if (status == VEXA_SUCCESS)
    status = tls::tlsConfigureRouterLinks(
        text, length, passphrase, given.tlsCiphers ? given.tlsCiphers->c_str() : nullptr,
        given.tlsCiphersuite ? given.tlsCiphersuite->c_str() : nullptr, minimum, maximum);
  if (status != VEXA_SUCCESS) _vexa_derror("Unable to register certificate [%d].", status);
}

// A reply counts only for the host text the neighbour still has, and only
// with an address that can be connected to.
void rmanOnHostResponse(vexaEvent, vexaMsg message, void*) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  const char* host = nullptr;
  const char* instanceName = nullptr;
  const char* neighborName = nullptr;
  uint32_t address = 0;
  if (vexaMsg_GetStringEx(message, "host", &host, 0) != VEXA_SUCCESS ||
      vexaMsg_GetStringEx(message, "instance", &instanceName, 0) != VEXA_SUCCESS ||
      vexaMsg_GetStringEx(message, "neighbor", &neighborName, 0) != VEXA_SUCCESS ||
      vexaMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0) != VEXA_SUCCESS || host == nullptr ||
      instanceName == nullptr || neighborName == nullptr || address == 0 ||
      address == 0xFFFFFFFF)
    return;
  RouterInstance* instance = nullptr;
  // An instance removed while the lookup was under way is no longer found by name, and its reply
  // is dropped here.
  if (!rmanEnter(&instance, 0, instanceName, kRmanUnit, __LINE__)) return;
  const int32_t index = routerFindNeighbor(neighborName);
  RouterInterface* neighbor = index > 0 ? instance->interfaces[index] : nullptr;
  // The neighbour may have been given another host since the question was asked; the exact
  // comparison keeps an old answer from overwriting the address of the new host.
  if (neighbor != nullptr && neighbor->hostText != nullptr &&
      std::strcmp(neighbor->hostText, host) == 0)
    neighbor->remoteAddress = address;
  rmanLeave(kRmanUnit, __LINE__);
}

RoutingServices* routingDaemonServices() { return &routingDaemon; }

}  // namespace vexa::qvd
