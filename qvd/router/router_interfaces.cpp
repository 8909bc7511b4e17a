// Interfaces of a router instance: the allocation of their indexes, local
// networks and neighbours added and removed, and the destructor of an
// interface.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "daemon_log.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "router_interest.h"
#include "ssl_binding.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr vexaStatus kAlreadyExists = static_cast<vexaStatus>(91);
constexpr int32_t kSubjectListSlots = 10;
constexpr uint32_t kImportWeightBuckets = 16;
// The trace tag of a link still in place when its interface goes.
constexpr uint32_t kDestroyedTag = 30;

// A port is taken if a local network of this instance has it or if rman already serves it. Ports
// are held in network byte order; the log line converts them with ntohs.
bool usedServicePort(RouterInstance* instance, uint16_t port) {
  int32_t index = 0;
  if (_vexaI32Map_Get(instance->lanByServicePort, port, &index) == VEXA_SUCCESS) return true;
  return rmanServesPort(port);
}

void releasePortEntries(RouterInstance* instance, RouterInterface* lan) {
  if (lan->servicePort == 0) return;
  int32_t index = 0;
  // The entry is removed only if it leads to this network. An add that failed before entering its
  // port therefore leaves an entry of another network alone.
  if (_vexaI32Map_Get(instance->lanByServicePort, lan->servicePort, &index) == VEXA_SUCCESS &&
      index == lan->index)
    _vexaI32Map_Remove(instance->lanByServicePort, lan->servicePort);
  rmanRemoveServicePort(lan->servicePort, instance);
}

// The first element of a local network id: the hex address.
char* hostPart(const char* lanId, bool* failed) {
  if (lanId == nullptr) return nullptr;
  const char* dot = std::strchr(lanId, '.');
  // An id of "0A000001.77.x" gives "0A000001", and an id without a dot is copied whole. A null id
  // gives null without setting the failure flag. The caller owns the copy.
  const size_t length = dot != nullptr ? static_cast<size_t>(dot - lanId) : std::strlen(lanId);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, lanId, length);
  copy[length] = '\0';
  return copy;
}

// The list owns its strings, so they are freed with it.
void freeTexts(vexaDpa* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
  _vexaDpa_Destroy(list);
}

// Lowers interfaceCount past every index below it that is neither a local
// network nor a neighbour.
void lowerInterfaceCount(RouterInstance* instance) {
  // If 5 was the highest index and has just been destroyed, 4 is empty and 3 is a neighbour, the
  // count falls from 5 to 3. Empty indexes below a used one stay inside the count, so loops up to
  // it must test what each index holds.
  while (instance->interfaceCount > 0 && !isLocalNetwork(instance, instance->interfaceCount) &&
         !instance->interfaces[instance->interfaceCount]->isNeighbor)
    --instance->interfaceCount;
}

void raiseInterfaceCount(RouterInstance* instance, int32_t index) {
  if (index > instance->interfaceCount) instance->interfaceCount = index;
}

// Takes that index off the free stack (the others keep their order):
// false when it is outside the arrays or not free.
bool takeGivenIndex(RouterInstance* instance, int32_t index) {
  if (index <= 0 || index >= instance->interfaceCapacity) return false;
  int32_t* const stack = instance->freeIndexes;
  int32_t* const end = stack + instance->freeIndexCount;
  int32_t* const found = std::find(stack, end, index);
  if (found == end) return false;
  // Closes the gap by moving the later entries down one place: taking 8 from 9, 8, 7, 6 leaves 9,
  // 7, 6.
  std::copy(found + 1, end, found);
  --instance->freeIndexCount;
  return true;
}

}  // namespace

void routerReleaseAttachment(LocalNetworkAttachment* attachment, bool ha) {
  // With ha set the queue is not the attachment's to destroy; routerDestroyInterface applies the
  // same rule to the interface's queue.
  if (!ha && attachment->queue != 0) vexaQueue_DestroyEx(attachment->queue, nullptr, nullptr);
  rmanDestroyTransport(attachment->dataTransport);
  rmanDestroyTransport(attachment->protocolTransport);
  std::free(attachment->daemonId);
  std::free(attachment->name);
  std::free(attachment->lanId);
  *attachment = LocalNetworkAttachment{};
}

// Doubles the interface arrays when no index is free, then takes the top of the stack. Destroyed
// interfaces push their index there, so the one freed last is given out first.
vexaStatus routerTakeIndex(int32_t* index) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->freeIndexCount == 0 && !routerGrowInterfaces(instance->interfaceCapacity * 2))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  *index = instance->freeIndexes[--instance->freeIndexCount];
  return VEXA_SUCCESS;
}

// Takes over the attachment and the store record whatever the outcome: on success they belong to
// the interface, on failure they are released and deleted here or by routerDestroyInterface. The
// caller finds the attachment emptied either way. The index is written on success only, and its
// pointer may be null.
vexaStatus routerAddLocalNetwork(const LocalNetworkConfig& config,
                                 LocalNetworkAttachment* attachment, uint64_t recordId,
                                 bool internal, int32_t* index) {
  RouterInstance* instance = rmanCurrentInstance();
  const bool idle = rmanIdle();
  const uint16_t port = attachment->servicePort;
  // A null network name matches nothing and so is never a duplicate. Ports are checked only when
  // rman is not idle, because an idle one enters none further down.
  if (routerFindLocalNetwork(config.lanName) >= 0 ||
      (!idle && port != 0 && usedServicePort(instance, port))) {
    routerReleaseAttachment(attachment, config.ha != 0);
    rmanDeleteStoreRecord(recordId);
    return kAlreadyExists;
  }
  // A given index is taken off the free stack like any other, so that it
  // is handed out once and given back once.
  int32_t at = config.givenIndex;
  if (at != 0 && !takeGivenIndex(instance, at)) {
    rmanLog("Local network %s refused: interface index %d is not free.",
            config.lanName != nullptr ? config.lanName : "", static_cast<int>(at));
    routerReleaseAttachment(attachment, config.ha != 0);
    rmanDeleteStoreRecord(recordId);
    return VEXA_INVALID_ARGUMENT;
  }
  if (at == 0 && routerTakeIndex(&at) != VEXA_SUCCESS) {
    rmanLog("Out of memory adding local.");
    routerReleaseAttachment(attachment, config.ha != 0);
    rmanDeleteStoreRecord(recordId);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  RouterInterface* lan = instance->interfaces[at];
  bool failed = false;
  // Set before anything can fail, because routerDestroyInterface finds its way by this index and
  // does nothing without it.
  lan->index = at;
  // The copies share one failure flag that is tested once, after all fields are filled, so a
  // single clean-up serves every failed allocation.
  lan->name = routerCopyText(attachment->name, &failed);
  lan->sourceName = routerCopyText(attachment->name, &failed);
  lan->lanName = routerCopyText(config.lanName, &failed);
  lan->serviceText = routerCopyText(config.serviceText, &failed);
  lan->networkText = routerCopyText(config.networkText, &failed);
  lan->ha = config.ha;
  lan->cost = config.cost;
  lan->dataTransport = attachment->dataTransport;
  lan->dataIntake = attachment->dataIntake;
  lan->lanSourcePort = attachment->sourcePort;
  lan->protocolTransport = attachment->protocolTransport;
  lan->queue = attachment->queue;
  lan->servicePort = port;
  lan->lanAddress = attachment->lanAddress;
  lan->daemonId = attachment->daemonId;
  lan->configRecordId = recordId;
  lan->lanId = routerCopyText(attachment->lanId, &failed);
  lan->lanHostId = hostPart(attachment->lanId, &failed);
  // The interface owns the transports, the queue and the daemon id now.
  attachment->dataTransport = attachment->protocolTransport = 0;
  attachment->queue = 0;
  attachment->daemonId = nullptr;
  // Those fields were cleared first so that this call frees what was copied, such as the name and
  // the network id, and not what the interface now holds.
  routerReleaseAttachment(attachment, true);
  lan->importSubjects = _vexaDpa_Create(kSubjectListSlots);
  lan->exportSubjects = _vexaDpa_Create(kSubjectListSlots);
  lan->importWeights = _vexaStringHash_Create(kImportWeightBuckets);
  lan->exportSubjectList = _vexaSublist_Create();
  lan->importSubjectList = _vexaSublist_Create();
  lan->state = kInterfaceUp;
  lan->incarnation = static_cast<uint32_t>(cachedClock()) + 1;
  // Matches no source, so until a designated one is set a resend walk leaves none out on that
  // account.
  lan->designatedSourceId = -1;
  lan->interestBudget = kInterestBudget;
  bitmapSet(instance->lanBitmap, at);
  // The name and the network id are required, so a missing one fails here as well and is reported
  // as out of memory. The network name, service and network texts may be null.
  failed = failed || lan->name == nullptr || lan->lanId == nullptr ||
           lan->importSubjects == nullptr || lan->exportSubjects == nullptr ||
           lan->importWeights == nullptr || lan->exportSubjectList == nullptr ||
           lan->importSubjectList == nullptr;
  // These two flags record how far the set-up came, so that the failure branch undoes only the
  // steps that were reached.
  bool ownSource = false;
  bool portsEntered = false;
  if (!failed) {
    routerAddOwnSourceId(lan->sourceName);
    ownSource = true;
    // Enters this router as the first router of the network; its priority and interface index are
    // set through lanRouters[0] below.
    routerFindLanRouter(lan, lan->sourceName, instance->name, lan->lanAddress);
    if (!idle && port != 0) {
      // The chain stops at the first failure, so the port may be only partly entered. The flag is
      // set regardless, and releasePortEntries checks whose map entry it finds.
      failed = lan->daemonId == nullptr ||
               _vexaI32Map_Set(instance->lanByServicePort, port, at) != VEXA_SUCCESS ||
               rmanAddServicePort(port, instance) != VEXA_SUCCESS;
      portsEntered = true;
      failed = failed || !sessionManagerServices().create(lan);
    }
  }
  if (failed) {
    rmanLog("Out of memory adding local.");
    if (portsEntered) releasePortEntries(instance, lan);
    // Must come before the interface is destroyed, which frees sourceName.
    if (ownSource) routerRemoveOwnSourceId(lan->sourceName);
    routerDestroyInterface(lan);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Taken only once nothing can fail any more; routerRemoveLocalNetwork gives it back.
  rmanRetain(kRouterUnit, __LINE__);
  lan->lanRouters[0]->priority = instance->lanPriority;
  lan->lanRouters[0]->interfaceIndex = at;
  raiseInterfaceCount(instance, at);
  // The timer carries the index instead of a pointer to the interface. routerDestroyInterface
  // cancels it, so it does not fire for whatever gets the index next.
  timerglueCreate(&lan->drSettleTimer, kLanSettleSeconds, routerOnLanSettled,
                  reinterpret_cast<void*>(static_cast<intptr_t>(at)), kRouterUnit, __LINE__);
  if (index != nullptr) *index = at;
  // An internal network is complete here: it sends no hello and its definition is not logged.
  if (internal) return VEXA_SUCCESS;
  if (!idle) routerSendHello(at);
  rmanLogConfig(
      "Local network %s defined. Interface: %s. Service %s port: %u, Service spec: %s, Network "
      "spec: %s. Link cost: %u.",
      lan->lanName, ipAddressText(lan->lanAddress), "UDP", static_cast<unsigned>(ntohs(port)),
      lan->serviceText != nullptr ? lan->serviceText : "",
      lan->networkText != nullptr ? lan->networkText : "default", lan->cost);
  return VEXA_SUCCESS;
}

// When rman is not idle the withdrawal walk raises pendingWorkCount, so the interface outlives
// this call and the last walk to finish destroys it, which needs the removing mark. When idle and
// with no walk pending it is destroyed at the end of this call. Callers must not use the pointer
// afterwards.
void routerRemoveLocalNetwork(RouterInterface* lan) {
  RouterInstance* instance = rmanCurrentInstance();
  lan->removing = 1;
  if (!rmanIdle()) {
    routerScheduleLanWithdrawal(lan);
    routerOnLocalNetworkDown(lan);
  }
  releasePortEntries(instance, lan);
  rmanRelease(kRouterUnit, __LINE__);
  // Done here and not at the end of the walk, while sourceName still exists.
  routerRemoveOwnSourceId(lan->sourceName);
  if (lan->pendingWorkCount == 0) routerDestroyInterface(lan);
}

int32_t routerFindLocalNetwork(const char* lanName) {
  RouterInstance* instance = rmanCurrentInstance();
  if (lanName == nullptr) return -1;
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    if (isLocalNetwork(instance, i) && at->lanName != nullptr &&
        std::strcmp(at->lanName, lanName) == 0)
      return i;
  }
  return -1;
}

// Takes over the peer certificate whatever the outcome: it ends up in the interface or is freed on
// failure. The texts are copied, so the caller keeps its own.
vexaStatus routerAddNeighbor(const NeighborConfig& config, int32_t* index) {
  RouterInstance* instance = rmanCurrentInstance();
  int32_t at = 0;
  if (routerTakeIndex(&at) != VEXA_SUCCESS) {
    if (config.peerCertificate != nullptr) routerFreePeerCertificate(config.peerCertificate);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  RouterInterface* neighbor = instance->interfaces[at];
  bool failed = false;
  neighbor->index = at;
  neighbor->isNeighbor = 1;
  neighbor->name = routerCopyText(config.name, &failed);
  neighbor->anyName = config.anyName ? 1 : 0;
  neighbor->hostText = routerCopyText(config.hostText, &failed);
  neighbor->remoteAddress = config.remoteAddress;
  neighbor->remotePort = config.remotePort;
  neighbor->localInterfaceText = routerCopyText(config.localInterfaceText, &failed);
  neighbor->localInterfaceAddress = config.localInterfaceAddress;
  neighbor->localPort = config.localPort;
  neighbor->cost = config.cost;
  neighbor->tlsRequired = config.tls ? 1 : 0;
  neighbor->peerCertificate = config.peerCertificate;
  neighbor->compression = config.compression ? 1 : 0;
  neighbor->configured = config.configured ? 1 : 0;
  neighbor->state = kInterfaceConnecting;
  neighbor->incarnation = static_cast<uint32_t>(cachedClock()) + 1;
  neighbor->interestBudget = kInterestBudget;
  // A name is required even with anyName set, and a null one is reported as out of memory.
  if (failed || neighbor->name == nullptr) {
    rmanLog("Out of memory adding neighbor.");
    routerDestroyInterface(neighbor);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (!rmanIdle() && !config.noSockets) {
    // TLS wins when both are asked for: the listener is then of the TLS kind, though the neighbour
    // still keeps its compression mark.
    const int32_t kind = config.tls ? kLinkTls : config.compression ? kLinkCompressed : kLinkPlain;
    vexaStatus status =
        rmanListen(instance, neighbor->localInterfaceAddress, neighbor->localPort, kind);
    // Without its listener the neighbour is not kept. Causes other than memory are not logged
    // here, only returned.
    if (status != VEXA_SUCCESS) {
      if (status == VEXA_MEMORY_ALLOCATION_FAILED) rmanLog("Out of memory adding neighbor.");
      routerDestroyInterface(neighbor);
      return status;
    }
    rmanConnect(neighbor);
  }
  // Raised once the neighbour is sure to stay, so a failed add leaves the count alone.
  raiseInterfaceCount(instance, at);
  if (index != nullptr) *index = at;
  return VEXA_SUCCESS;
}

void routerRemoveNeighbor(RouterInterface* neighbor) {
  RouterInstance* instance = rmanCurrentInstance();
  stopListen(instance, neighbor, neighbor->localPort);
  stopConnect(neighbor);
  // Cleared before the disconnect, because an interface still configured is kept when the
  // recompute walk ends; this one is meant to be destroyed there.
  neighbor->configured = 0;
  neighbor->disconnectReason = kNeighborTakenAwayReason;
  routerDisconnectNeighbor(neighbor, kNeighborTakenAwayCloseCode);
}

int32_t routerFindNeighbor(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  if (name == nullptr) return -1;
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    if (at->isNeighbor && at->name != nullptr && std::strcmp(at->name, name) == 0) return i;
  }
  return -1;
}

// The peer takes its local address, port, cost and compression from the settings for accepting any
// neighbour. Not being configured, it is destroyed after its removal instead of being kept for
// another connection.
vexaStatus routerAddAcceptedNeighbor(const char* name, int32_t* index) {
  RouterInstance* instance = rmanCurrentInstance();
  NeighborConfig config;
  config.name = name;
  config.localInterfaceText = instance->acceptAnyInterfaceText;
  config.localInterfaceAddress = instance->acceptAnyInterfaceAddress;
  config.localPort = instance->acceptAnyPort;
  config.cost = instance->acceptAnyCost;
  config.compression = instance->acceptAnyCompression != 0;
  config.configured = false;
  return routerAddNeighbor(config, index);
}

vexaStatus routerDisableAnyNeighbor() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->acceptAny = 0;
  // The port must be read here before the next line clears it.
  stopListen(instance, nullptr, instance->acceptAnyPort);
  instance->acceptAnyPort = 0;
  return VEXA_SUCCESS;
}

void routerDestroyInterface(RouterInterface* at) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t index = at->index;
  // Destroying zeroes the interface, index included, so a second call on the same pointer ends
  // here and cannot push the index onto the free stack twice.
  if (index <= 0 || index >= instance->interfaceCapacity || instance->interfaces[index] != at)
    return;
  rmanDeleteStoreRecord(at->configRecordId);
  timerglueCancel(&at->heartbeatTimer, kRouterUnit, __LINE__);
  timerglueCancel(&at->drSettleTimer, kRouterUnit, __LINE__);
  // Must precede the freeing of the LAN routers below, since a lost routers item may still list
  // them.
  routerFreeInterfaceInterest(at);
  if (instance->links[index] != nullptr) rmanDropLink(at, kDestroyedTag);
  if (at->isNeighbor) stopConnect(at);
  std::free(at->name);
  std::free(at->sourceName);
  std::free(at->lanName);
  std::free(at->hostText);
  std::free(at->serviceText);
  std::free(at->networkText);
  std::free(at->lanId);
  std::free(at->lanHostId);
  std::free(at->daemonId);
  std::free(at->localInterfaceText);
  std::free(at->peerAdminHost);
  std::free(at->peerAdminTlsHost);
  std::free(at->savedName);
  if (at->peerCertificate != nullptr) routerFreePeerCertificate(at->peerCertificate);
  freeTexts(at->importSubjects);
  freeTexts(at->exportSubjects);
  if (at->importWeights != nullptr) _vexaStringHash_Destroy(at->importWeights);
  routerFreeLanSubjectLists(at);
  if (!at->ha && at->queue != 0) vexaQueue_DestroyEx(at->queue, nullptr, nullptr);
  rmanDestroyTransport(at->dataTransport);
  rmanDestroyTransport(at->protocolTransport);
  while (at->lanRouterCount > 0) routerFreeLanRouter(at, at->lanRouters[at->lanRouterCount - 1]);
  // The loop above takes routers from the end until the count is 0 and so relies on
  // routerFreeLanRouter lowering it. The array itself can go only then.
  std::free(at->lanRouters);
  std::free(at->designatedSourceName);
  if (at->sessionManager != nullptr) sessionManagerServices().destroy(at);
  // Messages still waiting for this interface are released one by one, as the list holds a
  // reference to each. The slot is then nulled so the next user of the index does not inherit
  // them.
  if (vexaDpa* list = instance->pendingSends[index]) {
    for (int32_t m = 0; m < list->count; ++m)
      _vexaMsg_Release(static_cast<vexaMsg>(list->items[m]));
    _vexaDpa_Destroy(list);
    instance->pendingSends[index] = nullptr;
  }
  // An index given out again starts with nothing pending for it.
  routerClearInterfacePending(index);
  bitmapClear(instance->flushFailedBitmap, index);
  bitmapClear(instance->lanBitmap, index);
  // The structure is not freed but zeroed for reuse. Loops over the indexes then no longer take it
  // for a neighbour, and the functions that add interfaces count on unset fields being 0.
  std::memset(at, 0, sizeof *at);
  // Given back last, when nothing is left under this index.
  instance->freeIndexes[instance->freeIndexCount++] = index;
  if (index == instance->interfaceCount) lowerInterfaceCount(instance);
}

void routerFreePeerCertificate(void* certificate) {
  ssl::sslSlots.X509_free(static_cast<X509*>(certificate));
}

bool routerAnyFlushFailed() {
  RouterInstance* instance = rmanCurrentInstance();
  // A whole word is tested at a time, 32 interfaces at once if words are 32 bits wide as in the
  // source bitmaps. Destroying an interface clears its bit, so one that is gone does not keep this
  // true.
  for (int32_t w = 0; w < bitmapWords(instance->interfaceCapacity); ++w)
    if (instance->flushFailedBitmap[w] != 0) return true;
  return false;
}

}  // namespace vexa::qvd
