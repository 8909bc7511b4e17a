// Daemon start-up and shutdown inside the library's open and close.
//
// Start: daemonPreInit (daemon lock, priority listener, the opening thread
// back to its normal level) runs before the event machinery; daemonInit
// runs last in the open: log, host address, listen records, the priority
// listener's queue, the daemon queue with its timers, the certificate kit
// and secure store of the build, the IO threads, the routing manager, the
// daemon-manager link when managed, and last the client listener. Stop:
// daemonShutdown undoes the running parts in reverse dependency order;
// daemonCleanup frees what remains.
#include "daemon.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "admin_addresses.h"
#include "admin_users.h"
#include "build_services.h"
#include "client_handshake.h"
#include "client_hold.h"
#include "client_listener.h"
#include "client_services.h"
#include "daemon_client.h"
#include "daemon_engine.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "daemon_state.h"
#include "derror.h"
#include "event_manager.h"
#include "host_address.h"
#include "host_status.h"
#include "host_status_services.h"
#include "inbound_queue.h"
#include "internal_client.h"
#include "koal.h"
#include "koal_services.h"
#include "options.h"
#include "priority_listener.h"
#include "profiling.h"
#include "qvdm_link.h"
#include "qvdm_services.h"
#include "receive_threads.h"
#include "stop_signal.h"
#include "store_record.h"
#include "thread_priority.h"
#include "udp_send_socket.h"
#include "util/alloc_guard.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

constexpr double kInitPause = 0.02;
constexpr double kShutdownPause = 0.05;

using vexa::events::destroyEvent;

// Start-up and shutdown set the daemon's facts.
DaemonState& state = daemonState();

// Steps 2 to 11 of the start, under the daemon lock: the log and the
// daemon's own facts, then the records this daemon keeps.
vexaStatus initRecords() {
  DaemonOptions& given = options();
  _vexa_GetCurrentTime(&state.startClock);
  state.shuttingDown = false;
  state.cachedClock.store(clockSeconds());
  if (given.debug & kDebugUtcTimes) vexa::log::setFlags(VEXA_LOG_UTC);
  if (vexaStatus status = initDaemonLog(); status != VEXA_SUCCESS) return status;
  if (given.debug & kDebugSocketLayer) vexa::log::setFlags(VEXA_LOG_SOCKET_DEBUG);
  state.processId = static_cast<int32_t>(getpid());
  state.userName = _vexa_GetUserName();
  if (vexaStatus status = initHostAddress(true); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = koalInit(); status != VEXA_SUCCESS) return status;
  if (vexaStatus status = createInboundEntryPool(); status != VEXA_SUCCESS) return status;
  initListenRecords(given.listen, given.http != 0);
  resetClientHold();
  return VEXA_SUCCESS;
}

vexaStatus startPriorityQueue(vexaStatus status) {
  if (!options().multicastOn) return status;
  signalPriorityListenerGo();
  if (status != VEXA_SUCCESS) return status;
  return waitPriorityListenerReady();
}

// The daemon queue with its dispatcher and timers.
vexaStatus startDaemonQueue() {
  vexaStatus status = vexaQueue_Create(&state.queue);
  if (status != VEXA_SUCCESS) {
    state.queue = 0;
    return status;
  }
  vexaQueue_SetName(state.queue, "Daemon Queue");
  status = vexaDispatcher_CreateEx(&state.dispatcher, state.queue, -1);
  if (status != VEXA_SUCCESS) {
    state.dispatcher = 0;
    return status;
  }
  if (options().noPermanent) armIdleTimer();
  status =
      vexaEvent_CreateTimer(&state.clockTimer, state.queue, onClockTimer, kClockInterval, nullptr);
  if (status != VEXA_SUCCESS) {
    state.clockTimer = 0;
    return status;
  }
  setProfilingMask(0);
  if (status = startProfileTimer(state.queue); status != VEXA_SUCCESS) return status;
  // The daemon runs without host names on its pages when the listener
  // cannot be made.
  if (vexaStatus lookup = startHostLookupListener(state.queue); lookup != VEXA_SUCCESS)
    _vexa_derror("unable to create host lookup listener: %s.", vexaStatus_GetText(lookup));
  return VEXA_SUCCESS;
}

static_assert(kMaxNetworkThreads <= vexa::events::kMaxIOThreads);

int networkThreadCount() {
  int count = options().networkThreads;
  return count >= kMinNetworkThreads && count <= kMaxNetworkThreads ? count
                                                                    : kFallbackNetworkThreads;
}

// Without the daemon lock: the build's store-backed parts and the IO
// threads.
vexaStatus startServices() {
  const DaemonBuild& build = daemonBuild();
  const DaemonOptions& given = options();
  const char* https = given.httpsSpec ? given.httpsSpec->c_str() : "";
  if (vexaStatus status = openStoreFile(build.security->hasCertificateKit());
      status != VEXA_SUCCESS)
    return status;
  scanStoreFile();
  if (vexaStatus status = build.security->vantikInit(storeFile(), daemonLock(), https);
      status != VEXA_SUCCESS)
    return status;
  if (vexaStatus status = build.security->sdStoreInit(); status != VEXA_SUCCESS) return status;
  int32_t threads = networkThreadCount();
  return _vexaEventManager_StartIOThreads(nullptr, threads, &threads);
}

// The routing manager and, on a managed daemon, the daemon-manager link.
// Both come before the client listener, which also starts the
// administration pages: a session's first init looks up the manager's
// maps, so no session may arrive before the link is set up; and no page
// may write the general record while the routing replay withholds the
// store (the write would be lost).
vexaStatus startManagement() {
  vexaStatus status = daemonBuild().routing->rmanInit();
  if (status == VEXA_SUCCESS && options().managed) {
    status = qvdmCreateControlChannel();
    if (status != VEXA_SUCCESS) qvdmDestroyControlChannel();
  }
  return status;
}

// The TLS library's version line ends every start-up, a failed one too,
// so it follows the routing manager's start, which the client listener
// must follow (startManagement).
void noteStartEnd() {
  if (const char* version = daemonBuild().security->sslVersionText()) _vexa_derror("%s", version);
}

}  // namespace

vexaStatus daemonPreInit() {
  if (!state.lockMade) {
    __vexaMutex_Create(&state.lock);
    state.lockMade = true;
  }
  vexaStatus status = VEXA_SUCCESS;
  installReceiveThreadHandlers();
  if (options().multicastOn) status = startPriorityListener();
  lowerThreadPriority();
  return status;
}

vexaStatus daemonInit() {
  _vexa_Sleep(kInitPause);
  vexaStatus status;
  {
    DaemonLock hold;
    status = initRecords();
    status = startPriorityQueue(status);
    if (status == VEXA_SUCCESS) status = startDaemonQueue();
    if (status == VEXA_SUCCESS) setIoThreadCount(networkThreadCount());
    if (status == VEXA_SUCCESS && options().multicastOn && options().reusePortNumber != 0)
      status = startUnicastThread();
  }
  if (status == VEXA_SUCCESS) status = startServices();
  const bool ipc = options().listen.starts_with("ipc:");
  if (status == VEXA_SUCCESS && !ipc) status = startManagement();
  if (status == VEXA_SUCCESS) status = startClientListener(listenRecord(0), false);
  noteStartEnd();
  if (ipc) {
    _vexa_derror("Local IPC not supported on this platform.");
    status = VEXA_INITIALIZATION_FAILED;
  }
  options().lazyJoin = 0;
  return status;
}

void releasePriorityListener() {
  if (!state.lockMade || !options().multicastOn) return;
  DaemonLock hold;
  signalPriorityListenerGo();
}

void daemonShutdown() {
  const DaemonBuild& build = daemonBuild();
  if (!logIsStandardError()) _vexa_derror("Shutting down.");
  {
    DaemonLock hold;
    state.shuttingDown = true;
    destroyEvent(state.idleTimer);
  }
  cancelScheduledCloses();
  build.routing->rmanShutdown();
  build.security->vantikFreePages();
  build.administration->httpAdminStop();
  closeClientListener(listenRecord(0));
  closeClientListener(listenRecord(1));
  _vexa_Sleep(kShutdownPause);
  if (options().managed) qvdmDestroyControlChannel();
  // Sessions, services and networks close while the IO threads still run,
  // so that what their closes leave to those threads completes.
  destroyAllServices();
  shutdownNetworks();
  closeAllClients();
  _vexaEventManager_StopIOThreads();
  // Connections still in hand-shake belong to the IO thread that served
  // them; a hand-shake that completed after the sessions closed left a
  // session of its own.
  releaseHandshakes();
  closeAllClients();
  build.security->sdStoreClear();
  stopPriorityListener();
  stopHostLookupListener();
  stopUnicastThread();
  stopProfileTimer();
  setProfilingMask(0);
  DaemonLock hold;
  destroyEvent(state.clockTimer);
}

void daemonCleanup() {
  const DaemonBuild& build = daemonBuild();
  build.routing->rmanDestroy();
  build.security->sdStoreDestroy();
  build.security->vantikDestroy();
  qvdmFree();
  closeStoreFile();
  clearAdminUsers();
  clearAdminAddresses();
  releaseThreadProfile();
  releaseHostAddress();
  koalTerm();
  closeDaemonLogs();
  DaemonLock hold;
  state.userName.clear();
  closeAllSendSockets();
  releaseAccumulatorSlots();
  destroyInboundEntryPool();
  releaseListenRecords();
  setIoThreadCount(0);
  state.queue = 0;
  state.dispatcher = 0;
}

namespace {

// The library calls the daemon through these: memory that runs out inside
// gives status 19 (or no session), never an exception into the library.
vexaStatus engineCreatePacketBufferPools() { return guardAllocation(createPacketBufferPools); }
vexaStatus enginePreInit() { return guardAllocation(daemonPreInit); }
vexaStatus engineInit() { return guardAllocation(daemonInit); }

void* engineCreateInternalClient(vexa::library::InternalLink* link) {
  return guardAllocation([&]() -> void* { return createInternalClient(link); });
}

vexaStatus engineInternalClientSend(void* client, vexaDpa* messages) {
  return guardAllocation(
      [&] { return internalClientSend(static_cast<DaemonClient*>(client), messages); });
}

vexaStatus engineCopyDaemonId(uint16_t port, char** text) {
  return guardAllocation([&] { return copyDaemonId(port, text); });
}

void engineScheduleClientClose(void* client) {
  scheduleClientClose(static_cast<DaemonClient*>(client));
}

bool engineManaged() { return options().managed; }

vexaStatus engineAllocClientInboundBuffer(uint32_t length, vexaBuffer** buffer, uint32_t* offset) {
  return guardAllocation([&] { return allocInboundBuffer(length, kClientSlot, buffer, offset); });
}

void engineDumpPoolStatistics() { guardAllocation(dumpPoolStatistics); }

}  // namespace

void connectEngineUnits() {
  registerKoalServices();
  registerClientServices();
  registerManagerServices();
  registerHostServices();
}

void installDaemonEngine() {
  connectEngineUnits();
  static const vexa::library::DaemonEngine engine = {
      .createPacketBufferPools = engineCreatePacketBufferPools,
      .destroyPacketBufferPools = destroyPacketBufferPools,
      .preInit = enginePreInit,
      .releasePriorityListener = releasePriorityListener,
      .init = engineInit,
      .shutdown = daemonShutdown,
      .cleanup = daemonCleanup,
      .createInternalClient = engineCreateInternalClient,
      .internalClientSend = engineInternalClientSend,
      .scheduleClientClose = engineScheduleClientClose,
      .managed = engineManaged,
      .waitClientHold = waitClientHold,
      .copyDaemonId = engineCopyDaemonId,
      .allocClientInboundBuffer = engineAllocClientInboundBuffer,
      .dumpPoolStatistics = engineDumpPoolStatistics,
  };
  vexa::library::setDaemonEngine(&engine);
}

}  // namespace vexa::qvd
