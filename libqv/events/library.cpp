// Library open and close. Opens are counted, so independent components of
// one process may each open and close. The first open builds the
// process-wide machinery (registry tables, pools, the default, timer and
// work queues, the intra-process transport, the timer and IO threads); the
// last close tears the objects down in a fixed order and keeps the
// registry tables and pools for the next open. They go when the process
// lets go of the library image (unload or exit), if it is closed by then.
#include <algorithm>
#include <atomic>
#include <vector>

#include "daemon_engine.h"
#include "event_manager.h"
#include "library_internal.h"
#include "msg_internal.h"
#include "object_id_internal.h"
#include "os/thread_control.h"
#include "pool_internal.h"
#include "trace_internal.h"
#include "util/alloc_guard.h"
#include "vexa_flavour.h"

namespace vexa::queue {
void installRemovalGuard();
}
namespace vexa::events {
void installReclaimTimers();
}

namespace vexa::library {
namespace {

constexpr const char* kVersion = "8.5.2";
constexpr const char* kBanner =
    "\n"
    "vexa subject-based messaging\n"
    "Copyright the vexa developers. All rights reserved.\n"
    "This library is licensed for use with vexa daemons only.\n"
    "\n"
    "Version 8.5.2 (release) built " __DATE__ " " __TIME__;

// Trivially destructible, so that the process-detach step may still read it
// after the program's static objects are gone.
struct State {
  vexaMutex openLock;
  vexaCondition closeCondition;
  bool initialised = false;
  int32_t openCount = 0;
  std::atomic<bool> open{false};
  bool globals = false;
  std::atomic<int32_t> pendingCloses{0};
  vexaDispatcher workDispatcher = 0;
  std::atomic<int32_t> readyCheck{0};
  const DaemonEngine* engine = nullptr;
};

// The ids of one type of object, listed when they are taken; when memory
// for the list runs out, found one at a time (in increasing order) as
// they are visited, so that a close goes through all the same.
class IdsOfType {
 public:
  IdsOfType() = default;
  explicit IdsOfType(int32_t type) : type_(type) {
    listed_ = guardAllocation([&] { ids_ = vexa::registry::idsOfType(type); }) == VEXA_SUCCESS;
  }

  // Listed ids in the order of the list, or its reverse.
  template <typename Visit>
  void forEach(Visit visit, bool reversed = false) const {
    if (listed_) {
      if (reversed)
        std::for_each(ids_.rbegin(), ids_.rend(), visit);
      else
        std::for_each(ids_.begin(), ids_.end(), visit);
      return;
    }
    for (vexaObjectId id = vexa::registry::nextIdOfType(type_, 0); id != 0;
         id = vexa::registry::nextIdOfType(type_, id))
      visit(id);
  }

 private:
  int32_t type_ = 0;
  bool listed_ = true;
  std::vector<vexaObjectId> ids_;
};

State state;
vexaOnce initOnce = VEXA_ONCE_INIT;
// The events the last close collected, under the open lock; process detach
// never touches it.
IdsOfType closeEvents;

// The daemon engine of a daemon flavour, when its program registered one.
const DaemonEngine* engine() { return kHasDaemonEngine ? state.engine : nullptr; }
thread_local const uint32_t* threadStopMarker = nullptr;

void initialiseOnce() {
  __vexaMutex_Create(&state.openLock);
  __vexaCondition_Create(&state.closeCondition);
  if (_vexaPool_CreateCC(1) != VEXA_SUCCESS) return;
  _vexaThread_SetGlobalHook(_vexaPool_ThreadHook);
  _vexaPool_RegisterThread();
  vexa::registry::setCounter(1000, false);
  vexa::queue::installRemovalGuard();
  vexa::events::installReclaimTimers();
  state.initialised = true;
}

vexaStatus buildGlobals() {
  if (state.globals) return VEXA_SUCCESS;
  if (vexaStatus status = vexa::registry::buildTables(); status != VEXA_SUCCESS) return status;
  if (_vexa_SocketStartup() != 0) return VEXA_INITIALIZATION_FAILED;
  if (_vexaBuffer_InitDefaultPool() != VEXA_SUCCESS || _vexaMsg_InitPool() != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  if (const DaemonEngine* daemon = engine()) {
    if (vexaStatus status = daemon->createPacketBufferPools(); status != VEXA_SUCCESS) {
      daemon->destroyPacketBufferPools();
      return status;
    }
  }
  state.globals = true;
  state.readyCheck.store(1);
  return VEXA_SUCCESS;
}

// Destroys every object of a type, newest last collected first.
template <typename Destroy>
void destroyAllOf(int32_t type, Destroy destroy) {
  IdsOfType(type).forEach(destroy);
}

void destroyCloseEvents() {
  IdsOfType events;
  __vexaMutex_Lock(&state.openLock);
  std::swap(events, closeEvents);
  __vexaMutex_Unlock(&state.openLock);
  events.forEach([](vexaEvent event) { vexaEvent_DestroyEx(event, nullptr); }, true);
}

void onQueueClosed(vexaQueue, void*) {
  if (state.pendingCloses.fetch_sub(1) == 1) destroyCloseEvents();
}

void undoOpen() {
  vexaQueue_DestroyEx(VEXA_DEFAULT_QUEUE, nullptr, nullptr);
  vexaTransport_Destroy(VEXA_PROCESS_TRANSPORT);
  vexaQueue_DestroyEx(kWorkQueue, nullptr, nullptr);
  _vexaEventManager_Close();
  if (const DaemonEngine* daemon = engine()) daemon->releasePriorityListener();
}

// The machinery after the intra-process transport: the daemon's
// pre-initialisation, the event manager, the work queue and its dispatcher.
vexaStatus openEventMachinery() {
  vexaStatus status = VEXA_SUCCESS;
  if (const DaemonEngine* daemon = engine()) status = daemon->preInit();
  if (status == VEXA_SUCCESS) status = _vexaEventManager_Open();
  vexaQueue queue;
  if (status == VEXA_SUCCESS) status = _vexaQueue_CreateWithId(&queue, kWorkQueue, "Work Queue");
  if (status == VEXA_SUCCESS)
    status = vexaDispatcher_CreateEx(&state.workDispatcher, kWorkQueue, -1);
  return status;
}

}  // namespace

bool isOpen() { return state.open.load(std::memory_order_acquire); }

bool readyCheck() { return state.readyCheck.load() != 0; }

const uint32_t* stopMarker() { return threadStopMarker; }
void setStopMarker(const uint32_t* marker) { threadStopMarker = marker; }

const DaemonEngine* registeredEngine() { return engine(); }

void waitForClose() {
  if (__vexaThread_Once(&initOnce, initialiseOnce) != VEXA_SUCCESS || !state.initialised) return;
  __vexaMutex_Lock(&state.openLock);
  while (state.open.load()) __vexaCondition_Wait(&state.closeCondition, &state.openLock);
  __vexaMutex_Unlock(&state.openLock);
}

void detach() {
  if (!state.initialised) return;
  __vexaMutex_Lock(&state.openLock);
  // A library thread still on its way out (a dispatcher that was detached
  // from its own callback) may yet use the pools: leave everything then.
  bool idle = state.globals && !state.open.load() && state.pendingCloses.load() == 0 &&
              vexa::os::runningThreadCount() == 0;
  if (idle) {
    _vexaMsg_DestroyPool();
    vexa::buffer::destroyDefaultPool();
    vexa::registry::destroyTables();
    state.globals = false;
  }
  __vexaMutex_Unlock(&state.openLock);
  if (!idle) return;
  // The one-time objects. The pool registry takes every remaining pool with
  // it, the daemon's packet buffer pools among them.
  _vexaPool_DestroyCC();
  __vexaCondition_Destroy(&state.closeCondition);
  __vexaMutex_Destroy(&state.openLock);
  state.initialised = false;
  // An image loaded again, or an open after this in the same image, starts
  // with the one-time initialisation.
  std::atomic_ref<vexaOnce>(initOnce).store(VEXA_ONCE_INIT);
}

void setDaemonEngine(const DaemonEngine* daemon) {
  __vexaThread_Once(&initOnce, initialiseOnce);
  __vexaMutex_Lock(&state.openLock);
  if (!state.open.load()) state.engine = daemon;
  __vexaMutex_Unlock(&state.openLock);
}

}  // namespace vexa::library

namespace {

// The process lets go of the library image: at unload, and at exit after the
// program's static objects are gone.
__attribute__((destructor)) void onProcessDetach() { vexa::library::detach(); }

}  // namespace

using namespace vexa::library;

extern "C" {

vexaStatus vexa_Open(void) {
  if (vexaStatus status = __vexaThread_Once(&initOnce, initialiseOnce); status != VEXA_SUCCESS)
    return status;
  if (!state.initialised) return VEXA_INITIALIZATION_FAILED;
  __vexaMutex_Lock(&state.openLock);
  if (state.open.load()) {
    VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Open()");
    ++state.openCount;
    __vexaMutex_Unlock(&state.openLock);
    return VEXA_SUCCESS;
  }
  auto fail = [](vexaStatus status) {
    __vexaMutex_Unlock(&state.openLock);
    return status;
  };
  if (vexaStatus status = buildGlobals(); status != VEXA_SUCCESS) return fail(status);
  _vexaPool_RegisterThread();
  vexaQueue queue;
  if (vexaStatus status = _vexaQueue_CreateWithId(&queue, VEXA_DEFAULT_QUEUE, "Default Queue");
      status != VEXA_SUCCESS)
    return fail(status);
  if (vexaStatus status = _vexaTransport_CreateIntraProcess(); status != VEXA_SUCCESS) {
    vexaQueue_DestroyEx(VEXA_DEFAULT_QUEUE, nullptr, nullptr);
    return fail(status);
  }
  if (vexaStatus status = openEventMachinery(); status != VEXA_SUCCESS) {
    undoOpen();
    return fail(status);
  }
  const DaemonEngine* daemon = engine();
  // The daemon programs trace nothing of their own start.
  if (daemon == nullptr) vexa::trace::startFromEnvironment(kBanner);
  VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Open()");
  ++state.openCount;
  state.open.store(true, std::memory_order_release);
  if constexpr (vexa::kFlavour == vexa::Flavour::kClient) {
    int32_t threads = 1;
    _vexaEventManager_StartIOThreads(nullptr, 1, &threads);
  }
  vexaStatus status = VEXA_SUCCESS;
  if (daemon != nullptr) status = daemon->init();
  __vexaMutex_Unlock(&state.openLock);
  if (status == VEXA_SUCCESS) {
    // 27: the reclaim timers already run.
    status = _vexaPool_StartReclaimTimers(vexa::events::kTimerQueue);
    if (status == VEXA_NOT_PERMITTED) status = VEXA_SUCCESS;
  }
  if (status != VEXA_SUCCESS) vexa_Close();
  return status;
}

vexaStatus vexa_Close(void) {
  if (!isOpen()) return VEXA_NOT_INITIALIZED;
  __vexaMutex_Lock(&state.openLock);
  if (!isOpen()) {
    __vexaMutex_Unlock(&state.openLock);
    return VEXA_NOT_INITIALIZED;
  }
  VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Close()");
  if (--state.openCount > 0) {
    __vexaMutex_Unlock(&state.openLock);
    return VEXA_SUCCESS;
  }
  const DaemonEngine* daemon = engine();
  if (daemon != nullptr) daemon->shutdown();
  _vexaPool_StopReclaimTimers();
  state.open.store(false, std::memory_order_release);
  _vexaEventManager_Close();

  closeEvents = IdsOfType(VEXA_OBJECT_EVENT);
  destroyAllOf(VEXA_OBJECT_QUEUE_GROUP, [](vexaObjectId id) { vexaQueueGroup_Destroy(id); });
  const IdsOfType queues(VEXA_OBJECT_QUEUE);
  // The close's own count holds the events back until every queue is
  // asked to close.
  state.pendingCloses.store(1);
  __vexaMutex_Unlock(&state.openLock);
  queues.forEach([](vexaQueue queue) {
    state.pendingCloses.fetch_add(1);
    if (vexaQueue_DestroyEx(queue, onQueueClosed, nullptr) != VEXA_SUCCESS)
      onQueueClosed(queue, nullptr);
  });
  onQueueClosed(0, nullptr);
  __vexaMutex_Lock(&state.openLock);

  destroyAllOf(VEXA_OBJECT_TRANSPORT, [](vexaObjectId id) { vexaTransport_Destroy(id); });
  if (daemon != nullptr) daemon->cleanup();
  const IdsOfType dispatchers(VEXA_OBJECT_DISPATCHER);
  state.workDispatcher = 0;
  _vexaPool_UnregisterThread();
  vexa::trace::stop();
  __vexaMutex_Unlock(&state.openLock);
  dispatchers.forEach([](vexaDispatcher dispatcher) { vexaDispatcher_Destroy(dispatcher); });
  __vexaCondition_Broadcast(&state.closeCondition);
  return VEXA_SUCCESS;
}

const char* vexa_Version(void) {
  VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Version()");
  return kVersion;
}

int vexa_IsEMBD(void) { return 0; }

vexaStatus vexa_OpenEx(const char*) { return VEXA_IN_PROCESS_ONLY; }

vexaStatus vexa_SetQVParameters(int, const char**) { return VEXA_IN_PROCESS_ONLY; }

vexaStatus vexa_SetCodePages(const char*, const char*) { return VEXA_SUCCESS; }

void vexa_EnableQVDMReadyCheck(void) { state.readyCheck.store(1); }

void vexa_DisableQVDMReadyCheck(void) { state.readyCheck.store(0); }

}  // extern "C"
