// The daemon's end of the daemon-manager link: the control channel and
// its listener, the messages the daemon builds (status, active
// transports, host status, exceptions and incidents), the parameters, the
// active-transport reports, the watchdog and the incident reports.
#include "qvdm_link.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <new>
#include <vector>

#include "admin_addresses.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_service.h"
#include "derror.h"
#include "event_manager.h"
#include "host_address.h"
#include "internal_client.h"
#include "network_spec.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_go.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// One firing stands for three minutes of silence, and onWatchdog multiplies by its count: the
// second firing in a row reports 2 * 180 / 60 = 6.000 minutes.
constexpr double kWatchdogSeconds = 180.0;
constexpr int32_t kMessageQueueSize = 32;
constexpr int32_t kHostOs = 130;
// Room for 255 characters and the terminator; qvdmReportError cuts longer texts to fit.
constexpr size_t kExceptionText = 256;
// The shortest active-transport interval a manager may set: the daemon's
// status requests repeat once a second.
constexpr double kLeastActiveIntervalMs = 1000;

// Published once its locks exist; read by any thread (the sessions' first
// inits look up the maps through it).
std::atomic<DaemonManager*> current{nullptr};

using vexa::events::destroyEvent;

// Identities are compared without regard to case, and a null text matches nothing, not even an
// empty string.
bool sameText(const std::string& a, const char* b) {
  return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// "gi": what the manager knows of this host and daemon.
vexaStatus addHostInformation(vexaMsg message) {
  const DaemonOptions& given = options();
  vexaMsg info = nullptr;
  vexaStatus status = vexaMsg_Create(&info);
  if (status != VEXA_SUCCESS) return status;
  // From here on the status carries the chain: after the first failure the remaining adds are
  // skipped and control falls through to the destroy at the end, so info is released on every
  // path.
  status = vexaMsg_AddStringEx(info, "ver", "8.5.2", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(info, "host", hostValues().hostName, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(info, "userid", daemonUserName(), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(info, "os", kHostOs, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(info, "pid", daemonProcessId(), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddIPAddr32Ex(info, "hostaddr", hostValues().defaultAddress, 0);
  if (status == VEXA_SUCCESS && given.http != 0) {
    // The administration interface's published addresses (zero until it
    // listens).
    const AdminAddresses published = publishedAdminAddresses();
    status = vexaMsg_AddIPAddr32Ex(info, "httpaddr", published.httpAddress, 0);
    if (status == VEXA_SUCCESS)
      status = vexaMsg_AddIPPort16Ex(info, "httpport", published.httpPort, 0);
    // The secure address and port are left out altogether, not sent as zero, when the daemon
    // serves plain HTTP only.
    if (status == VEXA_SUCCESS && given.httpOnly == 0) {
      status = vexaMsg_AddIPAddr32Ex(info, "hsaddr", published.httpsAddress, 0);
      if (status == VEXA_SUCCESS)
        status = vexaMsg_AddIPPort16Ex(info, "hsport", published.httpsPort, 0);
    }
  }
  uint16_t listenPort = 0;
  // The port is the text after the last colon: "tcp:7500" gives "7500". Without a colon rfind
  // returns npos, npos + 1 wraps to 0, and the whole text is parsed.
  parseUdpPort(given.listen.substr(given.listen.rfind(':') + 1).c_str(), &listenPort);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(info, "port", listenPort, 0);
  // The reuse port is kept in network order with 0 for unset; "cid" is a plain number, hence the
  // conversion to host order.
  if (status == VEXA_SUCCESS && given.reusePortNumber != 0)
    status = vexaMsg_AddU16Ex(info, "cid", ntohs(given.reusePortNumber), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(message, "gi", info, 0);
  vexaMsg_Destroy(info);
  return status;
}

// "at": per service its port, its TCP sessions and their subscriptions.
vexaStatus addActiveTransports(vexaMsg message) {
  std::vector<vexaMsg> entries;
  vexaStatus status = VEXA_SUCCESS;
  // Each service comes with a reference that this loop must give back, so the loop runs to its end
  // even after a failure.
  for (DaemonService* service : retainAllServices()) {
    uint32_t sessions = 0, subscriptions = 0;
    serviceLock(service);
    for (auto& [id, client] : service->clients) {
      // The client lock is taken inside the service lock; code that needs both must keep this
      // order or risk a deadlock.
      MutexHold hold(&client->lock);
      // Internal clients, such as the control channel's own session, and clients that are no
      // longer alive are not counted.
      if (client->alive && !client->internal) {
        ++sessions;
        subscriptions += static_cast<uint32_t>(client->subscriptionCount);
      }
    }
    // Read before the release below, after which the service may no longer exist.
    const uint16_t port = ntohs(service->port);
    serviceUnlock(service);
    serviceRelease(service);
    vexaMsg entry = nullptr;
    if (status == VEXA_SUCCESS) status = vexaMsg_Create(&entry);
    // Going on instead of breaking out lets the remaining services be released; no more entries
    // are built once the status is bad.
    if (status != VEXA_SUCCESS) continue;
    // Recorded before its fields are added, so that the final loop destroys the entry even when
    // one of the adds fails.
    entries.push_back(entry);
    status = vexaMsg_AddU16Ex(entry, "pn", port, 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(entry, "tc", sessions, 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(entry, "lc", subscriptions, 0);
  }
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddMsgArrayEx(message, "at", entries.data(),
                                   static_cast<uint32_t>(entries.size()), 0);
  for (vexaMsg entry : entries) vexaMsg_Destroy(entry);
  return status;
}

// Builds, fills, sends and destroys one message. The optional fill runs synchronously, so its
// closure may point to the caller's stack. The message is still null when the build failed, which
// is why the destroy is guarded. Callers must not hold the manager lock, because buildQvdmMessage
// takes it.
vexaStatus sendTo(uint8_t pmc, uint8_t type, const std::string& subject,
                  vexaStatus (*fill)(vexaMsg, void*) = nullptr, void* closure = nullptr) {
  vexaMsg message = nullptr;
  vexaStatus status = buildQvdmMessage(&message, pmc, type, subject.c_str());
  if (status == VEXA_SUCCESS && fill != nullptr) status = fill(message, closure);
  if (status == VEXA_SUCCESS) status = qvdmSend(message);
  if (message != nullptr) vexaMsg_Destroy(message);
  return status;
}

// Serves both the repeating report timer and the one-shot timers of scheduleActiveTransportReport,
// told apart by the closure.
void onActiveTransportTimer(vexaEvent event, vexaMsg, void* closure) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  // Done before the inbox check, so the one-shot timer goes even when there is no manager to
  // report to; its handle is stored nowhere else.
  if (closure != nullptr) vexaEvent_DestroyEx(event, nullptr);  // the one-shot report
  std::string inbox;
  {
    // The inbox is copied so that the report is built after the lock is released: building it
    // takes the manager lock again, and the service and client locks as well.
    ManagerLock hold(dm);
    inbox = dm->remoteInbox;
  }
  if (inbox.empty()) return;
  if (vexaStatus status = sendTo(kPmcActiveTransports, 0, inbox); status != VEXA_SUCCESS)
    _vexa_derror("out of memory generating active transport message.");
}

// Counts silent periods and forgets where the manager can be reached. With the remote inbox empty,
// active-transport, host-status and incident messages are no longer sent until a new inbox is
// recorded. The manager's identity stays, so qvdmOnMessage still accepts only that sender as a
// sign of life.
void onWatchdog(vexaEvent event, vexaMsg, void*) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  int32_t count = 0;
  {
    ManagerLock hold(dm);
    // A firing of a timer that a message from the manager has just
    // replaced comes too late: the manager was heard.
    if (event != dm->watchdog) return;
    // The new count is copied so that the log line can be written after the lock is released.
    count = ++dm->watchdogCount;
    dm->managerUrl.clear();
    dm->remoteInbox.clear();
  }
  _vexa_derror("QVDM has not been heard from in %.3f minutes.", count * kWatchdogSeconds / 60.0);
}

// A snapshot of one counter, taken under the lock and sent after it is released. The port is the
// table's key, still in network order.
struct Incident {
  uint16_t port;
  uint8_t type;
  uint32_t count;
};

// Indexed by incident type, 0 to 8. A new type needs its text at the matching index; a type of 9
// or more is reported with an empty text.
constexpr const char* kIncidentTexts[] = {
    "",
    "multicast destination address missing from KOAL packet.",
    "multicast destination unexpectedly present in KOAL packet.",
    "multicast destination address missing from retransmission request packet.",
    "multicast destination unexpectedly present in retransmission request packet.",
    "invalid status message could not be processed.",
    "invalid digest message could not be processed.",
    "failure during update, could not create service.",
    "wildcard publishing not allowed.",
};

// What fillReport needs for an exception message. The text is borrowed and must live until sendTo
// returns.
struct Report {
  uint8_t code;
  const char* text;
  uint16_t port;  // host order
  uint32_t count;
};

// The closure must be a Report. Both the collected incidents and the single errors of
// qvdmReportError are written through here, so they share one layout.
vexaStatus fillReport(vexaMsg message, void* closure) {
  const auto* report = static_cast<const Report*>(closure);
  vexaStatus status = vexaMsg_AddU8Ex(message, "ec", report->code, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "d", report->text, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(message, "s", report->port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(message, "c", report->count, 0);
  return status;
}

// Declared ahead because the timer's callback starts the next timer itself.
void startIncidentTimer(DaemonManager* dm, double seconds);

// Sends what was counted since the last firing and decides whether another is needed. Say an
// incident occurs three times: the first firing reports 3, zeroes the count and starts the longer
// interval. If nothing follows, the next firing finds 0, erases the entry and, with the table
// empty, starts no timer. If two more follow, it reports 2 and the interval repeats.
void onIncidentTimer(vexaEvent, vexaMsg, void*) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  std::vector<Incident> collected;
  std::string inbox;
  bool dropped = false;
  {
    ManagerLock hold(dm);
    try {
      for (auto port = dm->incidents.begin(); port != dm->incidents.end();) {
        for (auto type = port->second.begin(); type != port->second.end();) {
          if (type->second > 0) {
            collected.push_back({port->first, type->first, type->second});
            // Zeroed but kept: the entry's presence tells qvdmRecordIncident that a repeat is not
            // fresh and can wait for the interval timer.
            type->second = 0;
            ++type;
          } else if (!dm->reportPending) {
            // A count still at zero after a whole interval means the incident has stopped. While a
            // fresh report is pending the firing came early, after a short back-off, so quiet
            // entries are kept for another round.
            type = port->second.erase(type);
          } else {
            ++type;
          }
        }
        // A port without any types left is removed too, since the check for an empty table below
        // decides whether the timer goes on.
        port = port->second.empty() ? dm->incidents.erase(port) : std::next(port);
      }
    } catch (const std::bad_alloc&) {
      _vexa_derror("out of memory processing incident reports.");
      dropped = true;
    }
    // The timer that fired may be the short back-off one; it is replaced so that the next firing
    // comes after the full interval.
    destroyEvent(dm->incidentTimer);
    if (!dm->incidents.empty()) {
      // The fresh incidents have been collected, so from now on a new one may again replace the
      // interval timer with a short back-off.
      dm->reportPending = false;
      startIncidentTimer(dm, dm->incidentInterval);
      if (dm->incidentTimer == 0) {
        _vexa_derror("out of memory processing incident reports. (2)");
        dropped = true;
      }
    }
    inbox = dm->remoteInbox;
  }
  if (dropped || inbox.empty()) return;
  for (const Incident& incident : collected) {
    Report report{incident.type,
                  incident.type < std::size(kIncidentTexts) ? kIncidentTexts[incident.type] : "",
                  ntohs(incident.port), incident.count};
    // Sent outside the lock, one message per port and type, because sendTo needs the lock to read
    // the identity.
    if (sendTo(kPmcUpdate, kUtException, inbox, fillReport, &report) != VEXA_SUCCESS)
      _vexa_derror("out of memory sending incident report.");
  }
}

// Under the daemon-manager lock.
void startIncidentTimer(DaemonManager* dm, double seconds) {
  // Overwrites the handle, so the caller must have destroyed the former timer first. On failure
  // the handle is 0, which is how onIncidentTimer notices.
  if (vexaEvent_CreateTimer(&dm->incidentTimer, vexa::events::kTimerQueue, onIncidentTimer, seconds,
                            nullptr) != VEXA_SUCCESS) {
    dm->incidentTimer = 0;
    _vexa_derror("could not start incident report timer.");
  }
}

// Callback of both control-channel listeners. It only filters, feeds the watchdog and hands the
// message over; the protocol work is done on the daemon-manager thread.
void qvdmOnMessage(vexaEvent, vexaMsg message, void*) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  _vexaMsg_ConvertEnvelopeToData(message);
  uint8_t pmc = 0;
  const char* ui = nullptr;
  // A message without a kind or a sender identity is dropped here, before it can touch the
  // watchdog or the queue.
  if (vexaMsg_GetU8Ex(message, "pmc", &pmc, 0) != VEXA_SUCCESS ||
      vexaMsg_GetStringEx(message, "ui", &ui, 0) != VEXA_SUCCESS || ui == nullptr)
    return;
  // The "_QVDM.>" listener also hears what daemons publish, including this one's own status.
  // Messages bearing our identity, and status or active-transport messages from anyone, are of no
  // use to a daemon.
  if (sameText(dm->inbox, ui) || pmc == kPmcStatus || pmc == kPmcActiveTransports) return;
  bool fromManager = false;
  {
    ManagerLock hold(dm);
    fromManager = dm->managerId.empty() || sameText(dm->managerId, ui);
  }
  // Only the known manager (or the first one) keeps the watchdog quiet, so
  // that another sender cannot keep a silent manager's identity alive.
  if (fromManager) startWatchdogTimer();
  // Detaching makes the message ours beyond this callback, which the queue needs because it takes
  // ownership. If it fails, the message stays with the library and is not queued.
  if (vexaMsg_Detach(message) != VEXA_SUCCESS) return;
  qvdmQueueMessage(message);
}

vexaStatus failCreation(vexaStatus status) {
  _vexa_derror("control-channel creation failed [%s].", vexaStatus_GetText(status));
  return status;
}

vexaStatus splitSpec(const std::string& text, std::string* service, std::string* network) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    _vexa_derror("error parsing control-channel spec '%s': %s", log::Escaped(text).c_str(),
                 vexaStatus_GetText(VEXA_INVALID_ARGUMENT));
    return VEXA_INVALID_ARGUMENT;
  }
  *service = text.substr(0, colon);
  *network = text.substr(colon + 1);
  return VEXA_SUCCESS;
}

vexaStatus startThread(DaemonManager* dm) {
  // Held from before the creation until the thread reports that it runs, with the wait giving the
  // lock up in between. The flag is tested in a loop because a condition may wake without cause.
  MutexHold hold(&dm->procLock);
  if (__vexaThread_Create(&dm->thread, qvdmProcThread, dm) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  while (!dm->running) __vexaCondition_Wait(&dm->procCondition, &dm->procLock);
  return VEXA_SUCCESS;
}

// Opens the channel in order of dependence: transport, inbox, queue, dispatcher, listeners. A step
// that fails sets its handle to 0, and qvdmDestroyControlChannel uses the handles to tell what
// there is to destroy.
vexaStatus openChannel(DaemonManager* dm, const std::string& service, const std::string& network) {
  vexaStatus status = _vexaTransport_CreateInternal(&dm->control, service.c_str(), network.c_str(),
                                                    options().listen.c_str());
  if (status != VEXA_SUCCESS) {
    dm->control = 0;
    return status;
  }
  NetworkSpec spec;
  if (status = parseNetworkSpec(service.c_str(), network.c_str(), &spec); status != VEXA_SUCCESS)
    return status;
  char inbox[256];
  if (vexaTransport_CreateInbox(dm->control, inbox, sizeof inbox) != VEXA_SUCCESS) {
    _vexa_derror("unable to create control channel inbox.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  {
    // Must be in place before the listeners exist, since qvdmOnMessage compares senders with it
    // and buildQvdmMessage uses it as identity and reply subject.
    ManagerLock hold(dm);
    dm->inbox = inbox;
  }
  vexaTransport_SetDescription(dm->control, "QVD CC Transport");
  if (vexaQueue_Create(&dm->queue) != VEXA_SUCCESS) {
    dm->queue = 0;
    _vexa_derror("unable to create control-channel queue.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaDispatcher_CreateEx(&dm->dispatcher, dm->queue, -1) != VEXA_SUCCESS) {
    dm->dispatcher = 0;
    _vexa_derror("unable to create control-channel dispatcher..");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaEvent_CreateListener(&dm->protocolListener, dm->queue, qvdmOnMessage, dm->control,
                               "_QVDM.>", nullptr) != VEXA_SUCCESS) {
    dm->protocolListener = 0;
    _vexa_derror("unable to create qvdm protocol listener.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaEvent_CreateListener(&dm->inboxListener, dm->queue, qvdmOnMessage, dm->control, inbox,
                               nullptr) != VEXA_SUCCESS) {
    dm->inboxListener = 0;
    _vexa_derror("unable to create qvdm inbox listener.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

}  // namespace

// The acquire pairs with the release store in qvdmCreateControlChannel: a thread that sees the
// pointer also sees the locks behind it fully created.
DaemonManager* manager() { return current.load(std::memory_order_acquire); }

// Spreads the answers of many daemons over the back-off: a random value of 16384 with a back-off
// of 2 gives 1 second.
double randomDelay(double backoff) { return _vexa_Rand() * backoff / 32768.0; }

// Creates the manager state, then the thread, then the channel. On failure the state stays
// published; taking it down is left to qvdmDestroyControlChannel and qvdmFree.
vexaStatus qvdmCreateControlChannel() {
  if (!options().qvdm) return VEXA_INVALID_ARGUMENT;
  const std::string text = *options().qvdm;
  auto* dm = new (std::nothrow) DaemonManager;
  if (dm == nullptr) return failCreation(VEXA_MEMORY_ALLOCATION_FAILED);
  __vexaMutex_Create(&dm->lock);
  __vexaMutex_Create(&dm->procLock);
  __vexaCondition_Create(&dm->procCondition);
  dm->messages = _vexaDpq_Create(kMessageQueueSize);
  // Published before the thread and the listeners start, because their code finds the state
  // through manager(). The locks must exist by now.
  current.store(dm, std::memory_order_release);
  if (dm->messages == nullptr) return failCreation(VEXA_MEMORY_ALLOCATION_FAILED);
  std::string service, network;
  vexaStatus status = splitSpec(text, &service, &network);
  if (status == VEXA_SUCCESS) status = parseServiceSpec(service.c_str(), &dm->controlPort);
  // Both ports are in network order, so they compare directly; a reuse port of 0 means none was
  // given.
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0 &&
      dm->controlPort == options().reusePortNumber) {
    _vexa_derror(
        "The inbox port specified with the reuse-port option cannot be used in the service "
        "specification of the control channel.");
    status = VEXA_NOT_PERMITTED;
  }
  // The thread comes first so that messages the listeners queue already have a consumer.
  if (status == VEXA_SUCCESS) status = startThread(dm);
  if (status == VEXA_SUCCESS) status = openChannel(dm, service, network);
  if (status == VEXA_SUCCESS) {
    // The service can be looked up once the control transport has opened it. The reference is kept
    // for the manager's lifetime and released in qvdmFree.
    dm->service = findService(dm->controlPort);
    if (dm->service == nullptr) {
      _vexa_derror("internal control-channel transport did not initialized.");
      status = VEXA_NOT_INITIALIZED;
    }
  }
  if (status != VEXA_SUCCESS) return failCreation(status);
  qvdmSendStatus();
  qvdmStartStatusRequests();
  _vexa_derror("control-channel created [%s]", log::Escaped(text).c_str());
  // Started although no manager has been heard yet, so a manager that never appears is reported
  // too.
  startWatchdogTimer();
  return VEXA_SUCCESS;
}

// Takes the link down but leaves the state published, so lookups of maps and parameters keep
// working until qvdmFree. The order matters: say stop, end the thread, then remove timers,
// listeners, dispatcher, queue and finally the transport.
void qvdmDestroyControlChannel() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  std::string inbox;
  {
    ManagerLock hold(dm);
    inbox = dm->remoteInbox;
  }
  // Must come first, while the transport and the remote inbox are still there.
  if (dm->control != 0 && !inbox.empty()) sendTo(kPmcStop, 0, inbox);
  {
    MutexHold hold(&dm->procLock);
    // Changed under procLock and followed by a broadcast, so a thread waiting for messages wakes
    // and sees it.
    dm->running = false;
    __vexaCondition_Broadcast(&dm->procCondition);
  }
  // After the join nobody else touches the protocol state, and no new timers are started from that
  // thread.
  __vexaThread_Join(&dm->thread);
  qvdmResetGoState();  // the GO timer goes with the other timers
  {
    ManagerLock hold(dm);
    destroyEvent(dm->incidentTimer);
    dm->incidents.clear();
    destroyEvent(dm->activeTimer);
    destroyEvent(dm->watchdog);
    destroyEvent(dm->protocolTimer);
    destroyAnswerTimers(dm);
  }
  destroyStatusRequestTimer();
  // Listeners go before the queue and transport they are attached to.
  if (dm->protocolListener != 0) vexaEvent_DestroyEx(dm->protocolListener, nullptr);
  if (dm->inboxListener != 0) vexaEvent_DestroyEx(dm->inboxListener, nullptr);
  dm->protocolListener = dm->inboxListener = 0;
  if (dm->dispatcher != 0) vexaDispatcher_Destroy(dm->dispatcher);
  if (dm->queue != 0) vexaQueue_DestroyEx(dm->queue, nullptr, nullptr);
  dm->dispatcher = 0;
  dm->queue = 0;
  if (dm->control != 0) {
    // What the control session still holds (the stop above) goes out first.
    if (DaemonClient* session = findClientByTransport(dm->control)) {
      // findClientByTransport hands out a reference, given back once the session's pending output
      // is flushed.
      flushInternalClient(session);
      clientRelease(session);
    }
    vexaTransport_Destroy(dm->control);
  }
  // From here qvdmSend answers VEXA_NOT_INITIALIZED instead of using a destroyed transport.
  dm->control = 0;
}

void qvdmFree() {
  // The exchange makes later manager() calls return null and a second call of this function do
  // nothing. The thread must have been joined before, since the queue and locks it uses are
  // destroyed below.
  DaemonManager* dm = current.exchange(nullptr, std::memory_order_acq_rel);
  if (dm == nullptr) return;
  qvdmResetGoState();
  if (dm->service != nullptr) serviceRelease(dm->service);
  // Messages that were queued but not handled belong to the queue and are destroyed with it.
  while (vexaMsg message = static_cast<vexaMsg>(_vexaDpq_Pop(dm->messages)))
    vexaMsg_Destroy(message);
  _vexaDpq_Destroy(dm->messages);
  // Current, saved and pending subject maps each own a message copy and need explicit freeing;
  // port maps hold plain values and go with the delete.
  freeSubjectMaps(dm->subjectMaps);
  freeSubjectMaps(dm->previousSubjectMaps);
  if (dm->pendingSubjectMap) freeSubjectMap(*dm->pendingSubjectMap);
  if (dm->previousSubjectMap) freeSubjectMap(*dm->previousSubjectMap);
  __vexaCondition_Destroy(&dm->procCondition);
  __vexaMutex_Destroy(&dm->procLock);
  __vexaMutex_Destroy(&dm->lock);
  delete dm;
}

// Builds the common head of a control message and the body its kind calls for. On success the
// caller owns the result; on any failure the output is null.
vexaStatus buildQvdmMessage(vexaMsg* out, uint8_t pmc, uint8_t type, const char* subject) {
  DaemonManager* dm = manager();
  *out = nullptr;
  if (dm == nullptr) return VEXA_NOT_INITIALIZED;
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_Create(&message);
  if (status != VEXA_SUCCESS) return status;
  std::string inbox;
  uint32_t key = 0;
  {
    // Held just long enough to copy identity and key, as the bodies below may take service and
    // client locks.
    ManagerLock hold(dm);
    inbox = dm->inbox;
    key = dm->updateKey;
  }
  if (subject != nullptr && subject[0] != '\0') status = vexaMsg_SetSendSubject(message, subject);
  if (status == VEXA_SUCCESS && !inbox.empty())
    status = vexaMsg_SetReplySubject(message, inbox.c_str());
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU8Ex(message, "pv", 1, 0);
  // These two are events for the daemon's own thread: they carry the update key below instead of a
  // sender identity.
  const bool internalEvent = pmc == kPmcUpdate && (type == kUtCancel || type == kUtDone);
  if (status == VEXA_SUCCESS && !internalEvent)
    status = vexaMsg_AddStringEx(message, "ui", inbox.c_str(), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU8Ex(message, "pmc", pmc, 0);
  if (status == VEXA_SUCCESS) {
    // Only kinds a daemon originates are accepted; a digest or a status reply, for instance, ends
    // in VEXA_INVALID_ARGUMENT.
    switch (pmc) {
      case kPmcStatus:
        status = addHostInformation(message);
        break;
      case kPmcHostStatus:
      case kPmcStop:
      case kPmcReady:
        break;
      case kPmcActiveTransports:
        status = addActiveTransports(message);
        if (status == VEXA_SUCCESS) status = addHostInformation(message);
        break;
      case kPmcUpdate:
        if (type != 0) status = vexaMsg_AddU8Ex(message, "ut", type, 0);
        if (status != VEXA_SUCCESS) break;
        if (type == kUtReady) {
          // The GO list: the GO messages this daemon sends on the move.
          vexaMsg list = nullptr;
          status = vexaMsg_Create(&list);
          if (status == VEXA_SUCCESS) status = qvdmAddOutGoList(list);
          if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(message, "gl", list, 0);
          if (list != nullptr) vexaMsg_Destroy(list);
          if (status != VEXA_SUCCESS) _vexa_derror("out of memory creating GO list sub-message.");
        } else if (type == kUtCancel || type == kUtDone) {
          status = vexaMsg_AddU32Ex(message, "uk", key, 0);
        } else if (type != kUtException && type != kUtFinished) {
          // Port map, service and move updates, and a type of 0, are not built here. Exception and
          // finished need nothing beyond the type; an exception's details are added by the
          // caller's fill function.
          status = VEXA_INVALID_ARGUMENT;
        }
        break;
      default:
        status = VEXA_INVALID_ARGUMENT;
    }
  }
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return status;
  }
  *out = message;
  return VEXA_SUCCESS;
}

vexaStatus qvdmSend(vexaMsg message) {
  // The control handle is 0 before the channel is opened and after it is taken down. The message
  // stays with the caller in either case.
  DaemonManager* dm = manager();
  if (dm == nullptr || dm->control == 0) return VEXA_NOT_INITIALIZED;
  return vexaTransport_Send(dm->control, message);
}

vexaStatus qvdmSendStatus() {
  // Goes to a fixed subject, not the manager's inbox, so it works before any manager is known; the
  // answer comes to our inbox, which is the reply subject.
  vexaStatus status = sendTo(kPmcStatus, 0, "_QVDM.STATUS");
  if (status != VEXA_SUCCESS)
    _vexa_derror("unable to send status to QVDM: %s", vexaStatus_GetText(status));
  return status;
}

void qvdmSendHostStatus(vexaMsg hostStatus) {
  DaemonManager* dm = manager();
  if (dm == nullptr || hostStatus == nullptr) return;
  std::string inbox;
  {
    ManagerLock hold(dm);
    inbox = dm->remoteInbox;
  }
  if (inbox.empty()) return;
  // The lambda captures nothing and so converts to the plain function pointer sendTo expects; the
  // host status travels through the closure.
  sendTo(
      kPmcHostStatus, 0, inbox,
      [](vexaMsg message, void* status) {
        return vexaMsg_AddMsgEx(message, "hs", static_cast<vexaMsg>(status), 0);
      },
      hostStatus);
}

void startActiveTransportTimer() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  ManagerLock hold(dm);
  // Replacing a running timer is what brings a new activeInterval into effect: qvdmSetParameters
  // only stores the value.
  destroyEvent(dm->activeTimer);
  vexaStatus status = vexaEvent_CreateTimer(&dm->activeTimer, vexa::events::kTimerQueue,
                                            onActiveTransportTimer, dm->activeInterval, nullptr);
  if (status != VEXA_SUCCESS) {
    dm->activeTimer = 0;
    _vexa_derror("could not start active transport timer: %s", vexaStatus_GetText(status));
  }
}

void stopActiveTransportTimer() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  ManagerLock hold(dm);
  // One-shot reports already scheduled are not affected, since their handles are not kept here.
  destroyEvent(dm->activeTimer);
}

void scheduleActiveTransportReport(double seconds) {
  // The handle is deliberately local: onActiveTransportTimer destroys the timer when it fires.
  vexaEvent once = 0;
  // A non-null closure marks the one-shot report.
  if (vexaEvent_CreateTimer(&once, vexa::events::kTimerQueue, onActiveTransportTimer, seconds,
                            reinterpret_cast<void*>(1)) != VEXA_SUCCESS)
    _vexa_derror("out of memory generating active transport enum on remote inbox update");
}

void startWatchdogTimer() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  ManagerLock hold(dm);
  restartWatchdogLocked(dm);
}

void restartWatchdogLocked(DaemonManager* dm) {
  // Replaces the timer instead of resetting it, so silence is measured from now and onWatchdog can
  // recognise a late firing by its old handle.
  destroyEvent(dm->watchdog);
  dm->watchdogCount = 0;
  if (vexaEvent_CreateTimer(&dm->watchdog, vexa::events::kTimerQueue, onWatchdog, kWatchdogSeconds,
                            nullptr) != VEXA_SUCCESS) {
    dm->watchdog = 0;
    _vexa_derror("unable to start watchdog timer.");
  }
}

// Adds to the counter of a port (network order) and type, and makes sure a timer will report it.
// Does nothing unless the daemon is managed.
void qvdmRecordIncident(uint16_t port, uint8_t type, uint32_t count) {
  DaemonManager* dm = manager();
  if (dm == nullptr || !options().managed) return;
  ManagerLock hold(dm);
  bool fresh = false;
  try {
    auto& types = dm->incidents[port];
    // Looked up before the increment below, which creates the entry and would make every incident
    // look old.
    fresh = types.find(type) == types.end();
    types[type] += count;
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory reporting incident.");
    return;
  }
  // A repeat waits for the timer already running, and a fresh incident joins a back-off already
  // pending. Only a fresh one arriving during the long interval, or with no timer at all, starts a
  // new back-off: with the defaults that shortens a wait of up to 20 seconds to about 2 at most.
  if (!fresh || (dm->incidentTimer != 0 && dm->reportPending)) return;
  destroyEvent(dm->incidentTimer);
  dm->reportPending = true;
  startIncidentTimer(dm, randomDelay(dm->incidentBackoff));
}

void qvdmReportError(uint8_t code, const char* subject, const char* format, ...) {
  char text[kExceptionText];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf cuts an overlong text and still terminates it, so the buffer can be sent and logged
  // as it is.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // A single error has no port and counts once.
  Report report{code, text, 0, 1};
  // Stands when there is no subject to send to, so the log line then names that as the reason. The
  // text reaches the log whether or not it was sent.
  vexaStatus status = VEXA_INVALID_SUBJECT;
  if (subject != nullptr && subject[0] != '\0')
    status = sendTo(kPmcUpdate, kUtException, subject, fillReport, &report);
  if (status != VEXA_SUCCESS)
    _vexa_derror("could not send exception (%s): %s", vexaStatus_GetText(status), text);
  else
    _vexa_derror("%s", text);
}

void qvdmSetParameters(vexaMsg parameters) {
  DaemonManager* dm = manager();
  if (dm == nullptr || parameters == nullptr) return;
  // The least value of each, in milliseconds. The active-transport report
  // repeats for as long as the link exists: below a second its timer would
  // fire without pause, so it is held to the pace of the daemon's own
  // status requests. The others time one-shot timers, where 0 only means
  // at once.
  const struct {
    const char* name;
    double DaemonManager::*value;
    double least;
  } fields[] = {
      {"atti", &DaemonManager::activeInterval, kLeastActiveIntervalMs},
      {"uti", &DaemonManager::updateTimeout, 0},
      {"utbo", &DaemonManager::updateBackoff, 0},
      {"it", &DaemonManager::incidentInterval, 0},
      {"itbo", &DaemonManager::incidentBackoff, 0},
  };
  struct Refused {
    const char* name;
    double milliseconds;
  };
  // One slot per field is enough, as each field is refused at most once. Refusals are gathered
  // under the lock and logged after it is released.
  Refused refused[std::size(fields)];
  size_t refusals = 0;
  {
    ManagerLock hold(dm);
    for (const auto& field : fields) {
      double milliseconds = 0;
      // A parameter the message does not carry keeps its present value. Of those it does, "atti"
      // 5000 becomes 5 seconds, "atti" 500 is refused and the old interval stays, and "it" 0 is
      // accepted.
      if (vexaMsg_GetF64Ex(parameters, field.name, &milliseconds, 0) != VEXA_SUCCESS) continue;
      // Only finite values: an endless or undefined interval makes a timer
      // that never fires or that breaks the timer order.
      if (std::isfinite(milliseconds) && milliseconds >= field.least)
        dm->*field.value = milliseconds / 1000.0;
      else
        refused[refusals++] = {field.name, milliseconds};
    }
  }
  for (size_t i = 0; i < refusals; ++i)
    _vexa_derror("ignoring QVDM parameter %s: %g ms is out of range.", refused[i].name,
                 refused[i].milliseconds);
}

QvdmParameters qvdmParameters() {
  DaemonManager* dm = manager();
  // The same defaults as the member initialisers of DaemonManager, in the same order; change both
  // together.
  if (dm == nullptr) return {5, 20, 2, 20, 2};
  ManagerLock hold(dm);
  return {dm->activeInterval, dm->updateTimeout, dm->updateBackoff, dm->incidentInterval,
          dm->incidentBackoff};
}

std::string qvdmManagerIdentity() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return {};
  ManagerLock hold(dm);
  // Returned as a copy made under the lock, since the daemon-manager code may replace the text at
  // any moment after.
  return dm->managerId;
}

std::string qvdmRemoteInbox() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return {};
  ManagerLock hold(dm);
  // Empty until a manager's inbox is recorded, and again after the watchdog has fired; the senders
  // above treat empty as nobody to send to.
  return dm->remoteInbox;
}

std::string qvdmControlInbox() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return {};
  ManagerLock hold(dm);
  return dm->inbox;
}

uint32_t qvdmPortMapVersion() {
  DaemonManager* dm = manager();
  if (dm == nullptr) return 0;
  ManagerLock hold(dm);
  return dm->portMap.version;
}

uint32_t qvdmSubjectMapVersion(uint16_t port) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return 0;
  ManagerLock hold(dm);
  auto found = dm->subjectMaps.find(port);
  // A port without a recorded map gives 0, the same value a deleted map carries.
  return found == dm->subjectMaps.end() ? 0 : found->second.version;
}

// Answers 0 when the map is empty or does not name the port, unlike servingPort, which then
// returns the requested port itself. Callers can so tell an unmapped port from one mapped to
// itself. Both ports are in network order.
uint16_t qvdmMappedPort(uint16_t port) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return 0;
  ManagerLock hold(dm);
  if (dm->portMap.version == 0) return 0;
  auto found = dm->portMap.ports.find(port);
  return found == dm->portMap.ports.end() ? 0 : found->second;
}

}  // namespace vexa::qvd
