// The routing manager record, the routing lock, entering and leaving an
// instance with the flush of its queued neighbour sends, the instance
// references, and the writing of the configuration's store records.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "daemon.h"
#include "dr_message_record.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "rman_services.h"
#include "store_record.h"

namespace vexa::qvd {
namespace {

// The two defaults fix the ratio of timeout to hello interval that rmanCreateManager applies to
// the configured timeout.
constexpr double kDefaultNeighborTimeout = 65.0;
constexpr double kDefaultHelloInterval = 15.0;
// The reason and link close code of a neighbour whose queued batch its
// link refused.
constexpr uint8_t kFlushFailedReason = 6;
constexpr uint32_t kFlushFailedCloseCode = 24;

// Published with release order and read with acquire order, so a thread that sees the pointer also
// sees the filled record. Many helpers read it without the routing lock.
std::atomic<RoutingManager*> manager{nullptr};
std::atomic<bool> borderMode{false};
std::atomic<bool> replaying{false};
// How often this thread holds the routing lock.
thread_local int32_t heldHere = 0;

// Has no default object, so setRouterServices must have run before routerServices() is called.
std::atomic<RouterServices*> routers{nullptr};
// Default objects, so that the accessors return a valid reference even when no such service was
// set.
SessionManagerServices noSessionManager;
BorderServices noBorder;
std::atomic<SessionManagerServices*> sessionManagers{&noSessionManager};
std::atomic<BorderServices*> border{&noBorder};

// Every hold goes through here, so that heldHere matches the holds of this thread.
// rmanDestroyTransport and rmanCloseLinkUnlocked use that count to decide between acting at once
// and queueing.
void lockManager(RoutingManager* rm) {
  __vexaMutex_Lock(&rm->lock);
  ++heldHere;
}

// When the close is refused, the release callback is called from here, so the closure still gets
// back to its owner.
void closeLink(const RoutingManager::ClosingLink& closing) {
  if (_vexaIpq_CloseEx(closing.link, 0, closing.release) != VEXA_SUCCESS && closing.release)
    closing.release(closing.link, closing.closure);
}

// The last hold of this thread lets go of the lock before the transports
// and links waiting for it are destroyed and closed.
void unlockManager(RoutingManager* rm) {
  // Filled by swapping while the lock is still held. After the unlock another thread may queue new
  // entries, and these locals are then untouched by it.
  std::vector<vexaTransport> transports;
  std::vector<RoutingManager::ClosingLink> links;
  // With two nested holds the inner unlock takes the count from 2 to 1 and leaves both lists
  // queued; the outer one takes it to 0 and empties them.
  if (--heldHere == 0) {
    transports.swap(rm->closingTransports);
    links.swap(rm->closingLinks);
  }
  __vexaMutex_Unlock(&rm->lock);
  for (vexaTransport transport : transports) vexaTransport_Destroy(transport);
  for (const RoutingManager::ClosingLink& closing : links) {
    closeLink(closing);
    // Gives back the reference that rmanCloseLinkUnlocked took when it queued the link.
    _vexaIpq_Release(closing.link);
  }
}

// Gives the manager once rmanSetInitialised has run, else null. Entries use this and so are
// refused during start-up, while routingManager() already returns the record.
RoutingManager* built() {
  RoutingManager* current = manager.load(std::memory_order_acquire);
  if (current == nullptr || std::atomic_ref<uint32_t>(current->initialised).load() == 0)
    return nullptr;
  return current;
}

// A port other than 0 decides alone: when it is unknown the key is not tried. The key counts only
// with port 0, and an empty key finds nothing.
RouterInstance* findInstance(RoutingManager* rm, uint16_t servicePort, const char* key) {
  void* found = nullptr;
  if (servicePort != 0) {
    if (_vexaU32Hash_Get(rm->instancesByServicePort, servicePort, &found) == VEXA_SUCCESS)
      return static_cast<RouterInstance*>(found);
    return nullptr;
  }
  if (key == nullptr || key[0] == '\0') return nullptr;
  return static_cast<RouterInstance*>(_vexaHash_Get(rm->instancesByName, key, 0, 0));
}

// Takes the innermost entry off the stack; the outer entry's instance and
// buffer come back.
void popEntry(RoutingManager* rm) {
  if (rm->entryDepth > 0) --rm->entryDepth;
  // With the last entry gone there is no outer buffer to restore, and currentInstance stays as the
  // caller left it.
  if (rm->entryDepth == 0) {
    rm->errorText = nullptr;
    rm->errorTextSize = 0;
    return;
  }
  const RoutingEntry& outer = rm->entries[rm->entryDepth - 1];
  // The outer entry is still on the stack, so its instance and error buffer are valid again from
  // here on.
  rm->currentInstance = outer.instance;
  rm->errorText = outer.errorText;
  rm->errorTextSize = outer.errorTextSize;
}

// One flush of one instance, repeated while a neighbour's batch was
// refused; true when any queued list was taken.
bool flushInstance(RouterInstance* instance) {
  bool sent = false;
  bool refused = false;
  do {
    refused = false;
    // Neighbours whose batch was refused are disconnected first, before anything more is sent.
    // Interface indexes start at 1 in both loops.
    for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
      if (!bitmapTest(instance->flushFailedBitmap, i)) continue;
      // Cleared before the disconnect, so one refusal leads to one disconnect even when the loop
      // runs again.
      bitmapClear(instance->flushFailedBitmap, i);
      RouterInterface* neighbor = instance->interfaces[i];
      if (!neighbor->isNeighbor) continue;
      // Set before the disconnect call, so the reason is in place while that call runs.
      neighbor->disconnectReason = kFlushFailedReason;
      routerServices().disconnectNeighbor(neighbor, kFlushFailedCloseCode);
    }
    for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
      vexaDpa* list = instance->pendingSends[i];
      if (list == nullptr) continue;
      // The list is detached before it is sent, so anything queued for this interface in the
      // meantime starts a new list and is not lost when this one is destroyed.
      instance->pendingSends[i] = nullptr;
      sent = true;
      vexaIpq* link = instance->links[i];
      // A list whose interface is no neighbour, or has no link, is dropped without sending, yet
      // still counts as taken for the return value.
      if (instance->interfaces[i]->isNeighbor && link != nullptr &&
          _vexaIpq_SendBatch(link, list, 0) != VEXA_SUCCESS) {
        // The bit is handled on the next round. If neighbour 3 refuses its batch, bit 3 is set,
        // refused becomes true, and the second round disconnects it with reason 6 and close code
        // 24.
        bitmapSet(instance->flushFailedBitmap, i);
        refused = true;
      }
      // The queue's message references are given back whether or not the batch was accepted.
      for (int32_t m = 0; m < list->count; ++m)
        _vexaMsg_Release(static_cast<vexaMsg>(list->items[m]));
      _vexaDpa_Destroy(list);
    }
  } while (refused);
  return sent;
}

// Border mode: every instance is flushed, and the pass repeats while any
// of them sent something.
void flushAllInstances(RoutingManager* rm) {
  for (;;) {
    // The instances are collected before any is flushed, so the hash table is not being iterated
    // while the flush runs other code.
    std::vector<RouterInstance*> instances;
    vexaHashIterator iterator;
    _vexaHash_IteratorInit(rm->instancesByName, &iterator);
    const void* key = nullptr;
    void* value = nullptr;
    while (_vexaHash_Next(&iterator, &key, &value))
      instances.push_back(static_cast<RouterInstance*>(value));
    bool sent = false;
    for (RouterInstance* instance : instances) {
      // rmanRetain and rmanRelease work on the current instance, so it has to be switched before
      // them. The reference keeps the instance alive through its own flush.
      rm->currentInstance = instance;
      rmanRetain(kRmanUnit, __LINE__);
      // The call stands left of the ||, so it runs even when sent is already true. With the
      // operands swapped, the instances after the first sender would be skipped in this pass.
      sent = flushInstance(instance) || sent;
      sent = borderServices().flushSendQueue() || sent;
      rmanRelease(kRmanUnit, __LINE__);
    }
    // The loop ends after a full pass in which no instance had anything queued, because sends for
    // one instance can arise while another is flushed.
    if (!sent) return;
  }
}

// The shared end of an entry, in a fixed order: flush, release the reference, pop the entry,
// unlock. The flush needs the lock and the instance, and the pop needs the entry still on the
// stack.
void leave(const char* unit, int line, bool flush) {
  RoutingManager* rm = manager.load(std::memory_order_acquire);
  if (rm == nullptr || rm->entryDepth == 0) return;
  // Cleared before the flush, so that lines logged by it do not overwrite the text the caller is
  // about to read.
  rm->errorText = nullptr;
  rm->errorTextSize = 0;
  RouterInstance* entered = rm->entries[rm->entryDepth - 1].instance;
  if (flush && rmanBorderMode()) {
    flushAllInstances(rm);
    rm->currentInstance = entered;
  } else if (flush) {
    // Code run since the entry may have switched the current instance; the flush and what it calls
    // need the entered one.
    rm->currentInstance = entered;
    flushInstance(entered);
  }
  // Set again because the flush can change it, and rmanRelease drops the reference of whichever
  // instance is current.
  rm->currentInstance = entered;
  rmanRelease(unit, line);
  // Comes after the release, so that the outer entry's instance is what remains current.
  popEntry(rm);
  unlockManager(rm);
}

}  // namespace

RoutingManager* routingManager() { return manager.load(std::memory_order_acquire); }

// Each failure undoes what was made before it, and the record is published only when complete, so
// no reader meets a half-built one.
vexaStatus rmanCreateManager() {
  auto* made = new (std::nothrow) RoutingManager{};
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (__vexaMutex_Create(&made->lock) != VEXA_SUCCESS) {
    delete made;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  made->instancesByServicePort = _vexaU32Hash_Create(1);
  made->instancesByName = _vexaHash_Create(1);
  if (made->instancesByServicePort == nullptr || made->instancesByName == nullptr) {
    if (made->instancesByServicePort != nullptr) _vexaU32Hash_Destroy(made->instancesByServicePort);
    if (made->instancesByName != nullptr) _vexaHash_Destroy(made->instancesByName);
    __vexaMutex_Destroy(&made->lock);
    delete made;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  _vexa_GetCurrentTimeAsDouble(&made->startTime);
  // Keeps the hello interval in proportion to the timeout: 65 seconds give 15, and 130 give 130 /
  // 65 * 15 = 30.
  made->helloInterval = options().neighborTimeout / kDefaultNeighborTimeout * kDefaultHelloInterval;
  manager.store(made, std::memory_order_release);
  return VEXA_SUCCESS;
}

// From here on built() returns the manager and rmanEnter can succeed.
void rmanSetInitialised() {
  if (RoutingManager* rm = routingManager()) std::atomic_ref<uint32_t>(rm->initialised).store(1);
}

// Withdraws the record under the lock, then destroys it. The local pointer is used after the
// global one is cleared.
void rmanFreeManager() {
  RoutingManager* rm = manager.load(std::memory_order_acquire);
  if (rm == nullptr) return;
  lockManager(rm);
  std::atomic_ref<uint32_t>(rm->initialised).store(0);
  manager.store(nullptr, std::memory_order_release);
  // If this is the thread's last hold, it also destroys the queued transports and closes the
  // queued links, which has to happen before the record holding those lists is deleted.
  unlockManager(rm);
  _vexaHash_Destroy(rm->instancesByName);
  _vexaU32Hash_Destroy(rm->instancesByServicePort);
  __vexaMutex_Destroy(&rm->lock);
  delete rm;
}

// The manager found here is remembered, so the destructor unlocks the same one even if the global
// pointer has changed. Without a manager the object holds nothing.
RoutingLock::RoutingLock() : manager_(routingManager()) {
  if (manager_ != nullptr) lockManager(manager_);
}

RoutingLock::~RoutingLock() {
  if (manager_ != nullptr) unlockManager(manager_);
}

int rmanEnter(RouterInstance** slot, uint16_t servicePort, const char* key, const char* unit,
              int line) {
  return rmanEnterEx(slot, servicePort, key, nullptr, 0, unit, line);
}

// Returns 1 with the routing lock held, the instance current and one reference taken; the caller
// must then leave exactly once. Returns 0 with nothing held, so a failed entry must not be left.
int rmanEnterEx(RouterInstance** slot, uint16_t servicePort, const char* key, char* errorText,
                uint32_t errorTextSize, const char* unit, int line) {
  RoutingManager* rm = built();
  // A filled slot wins over port and key and skips the lookup.
  const bool bySlot = slot != nullptr && *slot != nullptr;
  if (rm == nullptr || (!bySlot && servicePort == 0 && (key == nullptr || key[0] == '\0')))
    return 0;
  // Every delivery of the daemon drains by its port. The first deliveries
  // of a local network's own transports come while the library holds the
  // transport's meeting lock, which sends under the routing lock take
  // after it; their port is not served until the network is added, so
  // they never wait for the routing lock.
  if (!bySlot && servicePort != 0 && !rmanServesPort(servicePort)) return 0;
  lockManager(rm);
  RouterInstance* instance = bySlot ? *slot : findInstance(rm, servicePort, key);
  if (instance == nullptr || rm->entryDepth >= kMaxEntryDepth) {
    // Noted before the unlock, since an unknown instance is an ordinary refusal while excessive
    // nesting ends the process.
    const bool tooDeep = instance != nullptr;
    unlockManager(rm);
    if (tooDeep) rmanInternalFailure(unit, line, "routing entries nested too deep");
    return 0;
  }
  // Stored for the caller, whose next entry with the same slot needs no lookup.
  if (slot != nullptr) *slot = instance;
  rm->entries[rm->entryDepth++] = {instance, errorText, errorTextSize};
  rm->currentInstance = instance;
  rm->errorText = errorText;
  rm->errorTextSize = errorTextSize;
  // Matches the release in leave(). It has to follow the switch of currentInstance, which it
  // counts on.
  rmanRetain(unit, line);
  return 1;
}

void rmanLeave(const char* unit, int line) { leave(unit, line, true); }

// Queued sends stay in the instance's lists until a later flush takes them.
void rmanLeaveWithoutFlush(const char* unit, int line) { leave(unit, line, false); }

// Counts a reference on the current instance; without a manager or a current instance it does
// nothing.
void rmanRetain(const char* unit, int line) {
  RoutingManager* rm = routingManager();
  if (rm == nullptr || rm->currentInstance == nullptr) return;
  RouterInstance* instance = rm->currentInstance;
  ++instance->refCount;
  if (rmanTracing(kDebugRoutingReferences))
    rmanLog("Retain for instance %p: %d, (%s, %d).", static_cast<void*>(instance),
            static_cast<int>(instance->refCount), unit, line);
}

// Makes the instance current for the length of the call, because rmanRetain takes no instance. The
// caller is expected to hold the routing lock, as none is taken here.
void rmanRetainInstance(RouterInstance* instance, const char* unit, int line) {
  RoutingManager* rm = routingManager();
  if (rm == nullptr || instance == nullptr) return;
  RouterInstance* previous = rm->currentInstance;
  rm->currentInstance = instance;
  rmanRetain(unit, line);
  rm->currentInstance = previous;
}

void rmanRelease(const char* unit, int line) {
  RoutingManager* rm = routingManager();
  if (rm == nullptr || rm->currentInstance == nullptr) return;
  RouterInstance* instance = rm->currentInstance;
  // Tested before the decrement, so the count cannot pass below 0.
  if (instance->refCount == 0) rmanInternalFailure(unit, line, "instance released too often");
  --instance->refCount;
  if (rmanTracing(kDebugRoutingReferences))
    rmanLog("Release for instance %p: %d, (%s, %d).", static_cast<void*>(instance),
            static_cast<int>(instance->refCount), unit, line);
  if (instance->refCount != 0) return;
  // Takes no argument, so the instance must still be current when its last reference goes.
  routerServices().freeInstance();
  // The instance is freed by now, and a pointer left here would dangle.
  if (rm->currentInstance == instance) rm->currentInstance = nullptr;
}

void rmanReleaseInstance(RouterInstance* instance, const char* unit, int line) {
  RoutingManager* rm = routingManager();
  if (rm == nullptr || instance == nullptr) return;
  // Taken here, so the function can be called without an entry; under an existing hold it adds one
  // more.
  lockManager(rm);
  RouterInstance* previous = rm->currentInstance;
  rm->currentInstance = instance;
  // Read before the release, since the instance may be gone after it.
  const bool last = instance->refCount == 1;
  rmanRelease(unit, line);
  // If the freed instance was also the previous one, null is restored in place of a dangling
  // pointer.
  rm->currentInstance = last && previous == instance ? nullptr : previous;
  unlockManager(rm);
}

RouterInstance* rmanCurrentInstance() {
  RoutingManager* rm = routingManager();
  return rm != nullptr ? rm->currentInstance : nullptr;
}

void rmanFlushPendingSends() {
  if (RouterInstance* instance = rmanCurrentInstance()) flushInstance(instance);
}

// Destroys at once when this thread does not hold the routing lock. Otherwise the transport is
// queued, and unlockManager destroys it after the thread's last hold ends.
void rmanDestroyTransport(vexaTransport transport) {
  if (transport == 0) return;
  RoutingManager* rm = routingManager();
  if (rm == nullptr || heldHere == 0) {
    vexaTransport_Destroy(transport);
    return;
  }
  try {
    rm->closingTransports.push_back(transport);
  } catch (const std::bad_alloc&) {
    rmanAllocationFailed(kRmanUnit, __LINE__);
  }
}

// Closes at once without a hold, else queues the link together with its callback and closure for
// unlockManager.
void rmanCloseLinkUnlocked(vexaIpq* link, vexaIpqReleaseCallback release, void* closure) {
  RoutingManager* rm = routingManager();
  if (rm == nullptr || heldHere == 0) {
    closeLink({link, release, closure});
    return;
  }
  _vexaIpq_Retain(link);  // the link stays until it is closed
  try {
    rm->closingLinks.push_back({link, release, closure});
  } catch (const std::bad_alloc&) {
    rmanAllocationFailed(kRmanUnit, __LINE__);
  }
}

// Fills the table before it sets the bit, so a port that reads as served already has its instance.
// The port value 7500 lands in word 7500 / 64 = 117, bit 7500 % 64 = 12.
vexaStatus rmanAddServicePort(uint16_t port, RouterInstance* instance) {
  RoutingManager* rm = routingManager();
  if (_vexaU32Hash_Set(rm->instancesByServicePort, port, instance) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  rm->servedPorts[port / 64].fetch_or(uint64_t{1} << (port % 64), std::memory_order_release);
  return VEXA_SUCCESS;
}

void rmanRemoveServicePort(uint16_t port, RouterInstance* instance) {
  RoutingManager* rm = routingManager();
  void* owner = nullptr;
  // The port is given up only by the instance that owns it; a port now registered for another
  // instance stays served.
  if (rm == nullptr ||
      _vexaU32Hash_Get(rm->instancesByServicePort, port, &owner) != VEXA_SUCCESS ||
      owner != instance)
    return;
  _vexaU32Hash_Remove(rm->instancesByServicePort, port, nullptr);
  rm->servedPorts[port / 64].fetch_and(~(uint64_t{1} << (port % 64)), std::memory_order_release);
}

// Reads the bitmap without the routing lock, which lets rmanEnterEx turn away unserved ports
// without waiting. The answer can be outdated by then, so the entry still looks the port up under
// the lock.
bool rmanServesPort(uint16_t port) {
  RoutingManager* rm = routingManager();
  return rm != nullptr && (rm->servedPorts[port / 64].load(std::memory_order_acquire) &
                           (uint64_t{1} << (port % 64))) != 0;
}

void rmanDeleteStoreRecord(uint64_t recordId) {
  // An id of 0 stands for no record, so callers can pass their id on without a test.
  if (recordId == 0) return;
  // Mostly called under the routing lock: the daemon lock comes after it
  // (rman.h), and no holder of the daemon lock enters routing.
  DaemonLock hold;
  if (vexaDr* store = storeFile()) _vexaDr_Delete(store, recordId);
}

bool rmanStoreOpen() {
  DaemonLock hold;
  return storeFile() != nullptr;
}

vexaStatus rmanWriteRecord(vexaMsg message, int32_t kind, uint64_t* id) {
  DaemonLock hold;
  vexaDr* store = storeFile();
  // Without a store this succeeds and leaves *id as it was, so callers set it before the call.
  if (store == nullptr) return VEXA_SUCCESS;
  return dr::writeMessageRecord(store, nullptr, message, kind, id);
}

vexaStatus rmanNewRecordMessage(vexaMsg* message) {
  *message = nullptr;
  // On failure *message ends as null, which lets callers decide by it whether there is a message
  // to destroy.
  if (vexaMsg_CreateEx(message, dr::kMessageRecordStartSize) == VEXA_SUCCESS) return VEXA_SUCCESS;
  *message = nullptr;
  return VEXA_MEMORY_ALLOCATION_FAILED;
}

double rmanHelloInterval() {
  RoutingManager* rm = routingManager();
  return rm != nullptr ? rm->helloInterval : kDefaultHelloInterval;
}

double rmanStartTime() {
  RoutingManager* rm = routingManager();
  return rm != nullptr ? rm->startTime : 0;
}

bool rmanIdle() { return options().idle != 0; }

// True when at least one of the given bits is set.
bool rmanTracing(uint64_t debugBits) { return (options().debug & debugBits) != 0; }

bool rmanBorderMode() { return borderMode.load(std::memory_order_acquire); }

void rmanSetBorderMode(bool on) { borderMode.store(on, std::memory_order_release); }

bool rmanReplaying() { return replaying.load(std::memory_order_acquire); }

void rmanSetReplaying(bool on) { replaying.store(on, std::memory_order_release); }

void setRouterServices(RouterServices* services) { routers.store(services); }

RouterServices& routerServices() { return *routers.load(); }

void setSessionManagerServices(SessionManagerServices* services) {
  // Null brings the default object back, so the accessor keeps returning a valid reference.
  sessionManagers.store(services != nullptr ? services : &noSessionManager);
}

SessionManagerServices& sessionManagerServices() { return *sessionManagers.load(); }

void setBorderServices(BorderServices* services) {
  border.store(services != nullptr ? services : &noBorder);
}

BorderServices& borderServices() { return *border.load(); }

// Tells a service that was set from the default object, which borderServices() alone cannot show.
bool borderServicesSet() { return border.load() != &noBorder; }

}  // namespace vexa::qvd
