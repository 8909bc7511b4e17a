// Router instances: creation, the start with its tables and timers, the
// removal of everything an instance runs, and the destructor that its last
// release runs.
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "router_interest.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

// Text forms only: routerInitInstanceTables parses both prefixes into subject buffers kept in the
// instance.
constexpr char kDataPrefix[] = "_QV.QVRD.D";
constexpr char kShortDataPrefix[] = "_QVRD.D";
// The work pool's chunks keep the pool's link in their last word.

void unregister(RouterInstance* instance) {
  RoutingManager* rm = routingManager();
  // The key is null when copying it failed during creation. Such an instance was never entered in
  // the table.
  if (rm == nullptr || instance->key == nullptr) return;
  // The entry goes only if it still points at this instance. A creation that failed before
  // registering would otherwise drop another instance held under the same key.
  if (_vexaHash_Get(rm->instancesByName, instance->key, 0, 0) == instance)
    _vexaHash_Set(rm->instancesByName, instance->key, 0, 0, 0, nullptr);
}

// Frees the records and the arrays indexed beside them, but nothing the records point to, so owned
// contents such as the name in slot 0 must be freed first.
void freeInterfaceRecords(RouterInstance* instance) {
  if (instance->interfaces != nullptr) {
    // Runs to the capacity, not the count. Unused slots hold null, which free ignores.
    for (int32_t i = 0; i < instance->interfaceCapacity; ++i) std::free(instance->interfaces[i]);
  }
  std::free(instance->interfaces);
  std::free(instance->links);
  std::free(instance->pendingSends);
  std::free(instance->interfaceBit);
  std::free(instance->lanBitmap);
  std::free(instance->flushFailedBitmap);
  std::free(instance->freeIndexes);
  std::free(instance->lanSlots);
}

}  // namespace

// The caller owns the copy. A null text gives null without touching the flag, so callers that need
// a text must also test the result. The flag is only ever set, so one flag can collect the outcome
// of several copies.
char* routerCopyText(const char* text, bool* failed) {
  if (text == nullptr) return nullptr;
  // The terminator is counted: "abc" takes 4 bytes.
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(length));
  if (copy == nullptr) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  std::memcpy(copy, text, length);
  return copy;
}

// Makes the new instance the current one and leaves it so on success, since the start and the
// later calls find it there. The previous current instance is not restored, so a caller that needs
// it must set it again.
vexaStatus routerCreateInstance(const char* name, const char* key, uint64_t recordId, bool quiet) {
  RoutingManager* rm = routingManager();
  // The zero fill lets routerFreeInstance take a half-built instance, because whatever was not
  // reached reads as null.
  auto* instance = static_cast<RouterInstance*>(std::calloc(1, sizeof(RouterInstance)));
  bool failed = instance == nullptr || rm == nullptr;
  if (!failed) {
    rm->currentInstance = instance;
    instance->refCount = 1;
    instance->name = routerCopyText(name, &failed);
    instance->key = routerCopyText(key, &failed);
    instance->listenSockets = _vexaU32Hash_Create(1);
    instance->lanByServicePort = _vexaI32Map_Create(4);
    instance->interfaceByLink = _vexaVoidMap_Create(4);
    instance->unassignedLinks = _vexaDpa_Create(1);
    instance->unassignedSince = _vexaVoidMap_Create(4);
    // Registration stands last in the chain, so the table receives the instance only once every
    // part exists.
    failed = failed || instance->name == nullptr || instance->key == nullptr ||
             instance->listenSockets == nullptr || instance->lanByServicePort == nullptr ||
             instance->interfaceByLink == nullptr || instance->unassignedLinks == nullptr ||
             instance->unassignedSince == nullptr ||
             !_vexaHash_Set(rm->instancesByName, instance->key, 0, 0, 1, instance);
  }
  if (failed) {
    if (instance != nullptr && rm != nullptr) {
      // routerFreeInstance takes no argument and works on the current instance, which is cleared
      // afterwards so that it does not point at freed memory.
      rm->currentInstance = instance;
      routerFreeInstance();
      rm->currentInstance = nullptr;
    } else {
      std::free(instance);
    }
    rmanError(nullptr, 0, "Out of memory adding instance.");
    // The stored record goes too, so a failed creation leaves neither an instance nor its record
    // behind.
    rmanDeleteStoreRecord(recordId);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  instance->configRecordId = recordId;
  routerStartInstance();
  if (!quiet) rmanLogConfig("Defined.");
  if (rmanTracing(kDebugRoutingReferences)) rmanLog("Created instance %s (%s).", name, key);
  return VEXA_SUCCESS;
}

void routerStartInstance() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->createdAt = static_cast<uint32_t>(cachedClock());
  // Tables come before timers, so no tick can find the instance without them.
  routerInitInstanceTables();
  timerglueCreate(&instance->helloTimer, kFirstHelloSeconds, routerHelloTick, nullptr, kRouterUnit,
                  __LINE__);
  timerglueCreate(&instance->refreshTimer, kRefreshSeconds, routerRefreshTick, nullptr, kRouterUnit,
                  __LINE__);
  timerglueCreate(&instance->dailyTimer, kDailySeconds, routerDailyTick, nullptr, kRouterUnit,
                  __LINE__);
}

void routerInitInstanceTables() {
  RouterInstance* instance = rmanCurrentInstance();
  routerInitSourceTables();
  if (!routerGrowInterfaces(kInitialInterfaceCapacity))
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot size the interface tables");
  instance->lanPriority = kLanPriority;
  // Slot 0 stands for this router itself, which is why the loops over networks and neighbours
  // start at 1.
  RouterInterface* self = instance->interfaces[0];
  self->name = routerCopyText(instance->name);
  if (self->name == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  self->state = kInterfaceUp;
  routerInitInterestTables();
  if (_vexaSubject_InitFromString(instance->dataPrefix, sizeof instance->dataPrefix, kDataPrefix) <=
          0 ||
      _vexaSubject_InitFromString(instance->shortDataPrefix, sizeof instance->shortDataPrefix,
                                  kShortDataPrefix) <= 0)
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot form the data subject prefixes");
  routerInitNameCheckTables();
}

// Takes down what the instance runs but keeps the instance and its tables, which stay until
// routerFreeInstance. It needs a started instance, because slot 0 is used unchecked.
void routerRemoveInstance() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->acceptAny) routerDisableAnyNeighbor();
  // This pass begins the removals and skips interfaces already marked as removing. The second pass
  // destroys those as well.
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    RouterInterface* at = instance->interfaces[i];
    if (isLocalNetwork(instance, i) && !at->removing)
      routerRemoveLocalNetwork(at);
    else if (at->isNeighbor && !at->removing)
      routerRemoveNeighbor(at);
  }
  // Stands between the passes: the removals above may still queue work, and the work items name
  // interfaces by index, so they must go before the records do.
  routerCancelWork();
  // The count is read once and the walk goes downward, so a count that changes during the
  // destruction does not disturb it.
  for (int32_t i = instance->interfaceCount; i >= 1; --i) {
    if (isLocalNetwork(instance, i) || instance->interfaces[i]->isNeighbor)
      routerDestroyInterface(instance->interfaces[i]);
  }
  std::free(instance->interfaces[0]->name);
  // Cleared because routerFreeInstance frees this name again; it then frees null, which does
  // nothing.
  instance->interfaces[0]->name = nullptr;
  timerglueCancel(&instance->helloTimer, kRouterUnit, __LINE__);
  timerglueCancel(&instance->refreshTimer, kRouterUnit, __LINE__);
  routerStopFlooding();
  timerglueCancel(&instance->dailyTimer, kRouterUnit, __LINE__);
  timerglueCancel(&instance->nameCheckTimer, kRouterUnit, __LINE__);
}

void routerFreeInstance() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance == nullptr) return;
  // Must come while the key still exists, since the table is searched by it.
  unregister(instance);
  // Null when creation failed before the tables were sized; there are then no queues and no slot 0
  // to empty.
  if (instance->interfaces != nullptr) {
    for (int32_t i = 0; i < instance->interfaceCapacity; ++i) {
      if (instance->pendingSends[i] == nullptr) continue;
      vexaDpa* list = instance->pendingSends[i];
      // The list holds plain pointers, so each message is released before the list itself is
      // destroyed.
      for (int32_t m = 0; m < list->count; ++m)
        _vexaMsg_Release(static_cast<vexaMsg>(list->items[m]));
      _vexaDpa_Destroy(list);
    }
    std::free(instance->interfaces[0]->name);
  }
  routerFreeInterestTables();
  routerFreeSourceTables();
  routerFreeImportInfo();
  // Comes after the loop and the name above, which still read these arrays.
  freeInterfaceRecords(instance);
  routerFreeNameCheckTables();
  if (instance->listenSockets != nullptr) _vexaU32Hash_Destroy(instance->listenSockets);
  if (instance->lanByServicePort != nullptr) _vexaI32Map_Destroy(instance->lanByServicePort);
  if (instance->interfaceByLink != nullptr) _vexaVoidMap_Destroy(instance->interfaceByLink);
  if (instance->unassignedLinks != nullptr) _vexaDpa_Destroy(instance->unassignedLinks);
  if (instance->unassignedSince != nullptr) _vexaVoidMap_Destroy(instance->unassignedSince);
  std::free(instance->acceptAnyInterfaceText);
  std::free(instance->name);
  std::free(instance->key);
  std::free(instance);
}

}  // namespace vexa::qvd
