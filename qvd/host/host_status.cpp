// Host advisories out and in, the daemon inbox, and the host-lookup
// listener.
#include "host_status.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "build_services.h"
#include "client_advisories.h"
#include "daemon_network.h"
#include "daemon_queries.h"
#include "daemon_service.h"
#include "derror.h"
#include "event_manager.h"
#include "host_advisory.h"
#include "host_records.h"
#include "message_distribution.h"
#include "options.h"
#include "qvdm_link.h"

namespace vexa::qvd {
namespace {

// Runs the exchange of host advisories for a service. A timer publishes HOST.STATUS periodically,
// with an optional START when it is armed and one STOP at the end. Advisories from other daemons
// enter through onHostMessage, which creates, refreshes or removes host records and answers when a
// status round is asked for; a request to the daemon inbox can begin such a round. The lookup
// listener resolves names and addresses on the intra-process transport and writes host names into
// the records. Service state is used under the service lock, while name resolution and calls to
// the managers happen outside it.
constexpr uint64_t kDebugHostLookup = uint64_t{1} << 6;
// Includes the terminating zero, so a host name keeps at most 63 characters.
constexpr int32_t kHostNameSize = 64;
// Counted from 1 in "_QV.INFO.SYSTEM.HOST.STOP.10203040": the kind is element 5 and the address
// element 6. onHostMessage also uses this number as the least length of a subject worth handling.
constexpr uint32_t kHostAddressElement = 6;
constexpr uint32_t kHostKindElement = 5;

vexaEvent lookupListener = 0;
// Null means the regular lookup subject; it is read when the listener is created.
std::atomic<const char*> lookupSubject{nullptr};

void onStatusTimerDone(vexaEvent, void* closure) {
  serviceRelease(static_cast<DaemonService*>(closure));
}

// Does nothing without a timer, so it can be called repeatedly. The handle is cleared first to
// make a waiting run of the old timer stale; the timer's reference on the service goes with the
// completion, or here when the destruction is refused.
void stopStatusTimer(DaemonService* service) {
  vexaEvent timer = service->statusTimer;
  if (timer == 0) return;
  service->statusTimer = 0;
  if (vexaEvent_DestroyEx(timer, onStatusTimerDone) != VEXA_SUCCESS) serviceRelease(service);
}

// Publishes the service's HOST.STATUS; a mapped service also reports it,
// with its per-destination statistics, to the daemon manager, after the
// service lock is let go (the manager's lock is taken before a service's).
void onHostStatusTimer(vexaEvent event, vexaMsg, void* closure) {
  auto* service = static_cast<DaemonService*>(closure);
  vexaMsg toManager = nullptr;
  serviceLock(service);
  // The timer's reference keeps the service in memory, but it may have been shut down or its timer
  // replaced while this run waited for the lock.
  if (service->alive && service->statusTimer == event) {
    if (vexaMsg message = createHostStatusMessage(service, false))
      distributeOnSend(service, message);
    if (service->mapped) toManager = createManagerHostStatus(service);
  }
  serviceUnlock(service);
  if (toManager != nullptr) {
    qvdmSendHostStatus(toManager);
    vexaMsg_Destroy(toManager);
  }
}

// With a reuse-port number several daemons can share one address, so address and number must both
// match. Without one the address alone decides and `id` is ignored.
bool isOwnAdvisory(const DaemonService* service, uint32_t address, uint16_t id) {
  if (options().reusePortNumber != 0)
    return address == service->interfaceAddress && id == options().reusePortNumber;
  return address == service->interfaceAddress;
}

bool envelopeHasText(vexaMsg message, const char* name) {
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) != VEXA_SUCCESS || envelope == nullptr) return false;
  vexaMsgField field{};
  const bool found =
      vexaMsg_GetFieldEx(envelope, name, &field, 0) == VEXA_SUCCESS && field.type == VEXAMSG_STRING;
  // The envelope was handed out with a reference, which is given back whether or not the field was
  // found.
  _vexaMsg_Release(envelope);
  return found;
}

// The routing manager sees host advisories of the inbox network outside
// the service lock: a shell copy goes to it from a timer.
struct LanHandOver {
  // Owned by the hand-over until onLanHandOver takes it out; null afterwards.
  vexaMsg message = nullptr;
  uint16_t port = 0;
};

void onLanHandOverDone(vexaEvent, void* closure) { delete static_cast<LanHandOver*>(closure); }

// Runs once: the timer is destroyed by its first run, and its completion
// frees the hand-over.
void onLanHandOver(vexaEvent event, vexaMsg, void* closure) {
  auto* handOver = static_cast<LanHandOver*>(closure);
  vexaMsg message = handOver->message;
  // Taken out first, so a further run of the timer before its destruction takes effect finds null
  // and returns.
  handOver->message = nullptr;
  if (message == nullptr) return;
  daemonBuild().routing->rmanOnLanData(message, handOver->port);
  _vexaMsg_Release(message);
  // The completion frees the hand-over; if the destruction is refused it is freed here, so exactly
  // one of the two does it.
  if (vexaEvent_DestroyEx(event, onLanHandOverDone) != VEXA_SUCCESS) delete handOver;
}

// Best effort: when memory or the timer fails, the routing manager misses this advisory and the
// caller goes on with its own handling.
void handToRouting(DaemonService* service, vexaMsg message) {
  auto* handOver = new (std::nothrow) LanHandOver;
  if (handOver == nullptr) return;
  handOver->port = service->port;
  vexaEvent timer = 0;
  if (_vexaMsg_CopyShell(&handOver->message, message) != VEXA_SUCCESS ||
      vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onLanHandOver, 0.0, handOver) !=
          VEXA_SUCCESS) {
    // Null when the copy failed and set when the timer failed, since the timer is not tried
    // without a copy.
    if (handOver->message != nullptr) _vexaMsg_Release(handOver->message);
    delete handOver;
  }
}

// Step 8: the daemon's own status, point to point to the daemon that
// asked for a round.
void answerStatusRound(DaemonService* service, uint32_t address, uint16_t id) {
  // A service without clients stays silent in a round, and so does one that has no inbox transport
  // to answer through.
  if (service->clients.empty() || service->inbox == nullptr) return;
  vexaMsg message = createHostStatusMessage(service, false);
  if (message == nullptr) return;
  vexa::msg::RoutingFields& routing = routingOf(message);
  // Replaces the destination that finishHostAdvisory filled in. A daemon with a reuse-port number
  // is reached on that number as the port; with id 0 the service port is used.
  routing.destinationAddress = address;
  routing.destinationPort = id != 0 ? id : service->port;
  Distribution how;
  how.traffic = Traffic::kInbox;
  how.toClients = false;
  how.daemonMessage = true;
  distributeMessage(service->inbox, false, message, how);
}

// Steps 3 to 8 for an advisory that is not this daemon's own.
vexaStatus handleHostAdvisory(DaemonService* service, vexaMsg message, const void* subject) {
  const char* hex = _vexaSubject_GetToken(subject, kHostAddressElement);
  // Length and character set are both checked: "1020304" is too short and "1020304G" has a wrong
  // digit. Such advisories are ignored without an error.
  if (hex == nullptr || std::strlen(hex) != 8 || std::strspn(hex, "0123456789abcdefABCDEF") != 8)
    return VEXA_SUCCESS;
  const uint32_t address = _vexa_HexStringToIPAddr(hex);
  uint16_t cid = 0;
  // A sender without a reuse-port number sends no "cid" and is recorded under id 0.
  if (vexaMsg_GetU16Ex(message, "cid", &cid, 0) != VEXA_SUCCESS) cid = 0;
  const uint16_t id = htons(cid);
  if (isOwnAdvisory(service, address, id)) return VEXA_SUCCESS;
  HostRecord* record = findHostRecord(service, address, id);
  const char* kind = _vexaSubject_GetToken(subject, kHostKindElement);
  // Handled before the "ro" check below, so a STOP removes the record even when its envelope has
  // that field. A stop for an unknown host changes nothing.
  if (std::strcmp(kind, "STOP") == 0) {
    if (record != nullptr) destroyHostRecord(record, true);
    return VEXA_SUCCESS;
  }
  if (std::strcmp(kind, "START") != 0 && std::strcmp(kind, "STATUS") != 0) return VEXA_SUCCESS;
  if (envelopeHasText(message, "ro")) return VEXA_SUCCESS;
  if (record == nullptr) {
    if (vexaStatus status = createHostRecord(service, address, id, message, &record);
        status != VEXA_SUCCESS)
      return status;
  } else {
    refreshHostRecord(record, message);
  }
  // Done for new and known records alike: a fresh record has no timer until this call, and a known
  // one starts its silence period again.
  if (vexaStatus status = armHostSilence(record); status != VEXA_SUCCESS) return status;
  uint8_t select = 0;
  // The presence of the field counts, not its value. The answer goes to the asking daemon alone
  // and carries no "slct", so it does not set off another round.
  if (vexaMsg_GetU8Ex(message, "slct", &select, 0) == VEXA_SUCCESS)
    answerStatusRound(service, address, id);
  return VEXA_SUCCESS;
}

// Reverse lookup of a host the service heard; the name goes into its
// record.
void resolveHostName(vexaMsg request, uint32_t address, uint16_t port) {
  uint16_t cid = 0;
  if (vexaMsg_GetU16Ex(request, "cid", &cid, 0) != VEXA_SUCCESS) cid = 0;
  const bool debug = (options().debug & kDebugHostLookup) != 0;
  char dotted[32];
  // This call gets host order, while the lookup below takes the address in network order as it
  // came.
  _vexa_IPAddrToString(ntohl(address), dotted, sizeof dotted);
  if (debug) _vexa_derror("Reverse lookup %s.", dotted);
  char name[kHostNameSize] = {};
  // The lookup runs before the service is locked because it can take long. A result of 0 means no
  // name, which is stored as an empty text.
  if (_vexa_IPAddrToHostName(address, name, sizeof name) == 0) name[0] = '\0';
  name[sizeof name - 1] = '\0';
  if (debug) _vexa_derror("Reverse lookup of %s yields %s.", dotted, log::Escaped(name).c_str());
  DaemonService* service = findService(port);
  if (service == nullptr) return;
  serviceLock(service);
  const uint64_t key = hostKey(address, htons(cid));
  // Removed even when no name was found, otherwise the host would count as being looked up for
  // good.
  service->pendingLookups.erase(key);
  // Looked up again by key, because the record may have been forgotten or replaced during the
  // resolution; then the name is dropped.
  if (HostRecord* record = findHostRecord(service, address, htons(cid))) {
    try {
      record->name = name;
    } catch (const std::bad_alloc&) {
    }
  }
  serviceUnlock(service);
  serviceRelease(service);
}

void resolveHostAddress(vexaMsg request, const char* host) {
  const bool debug = (options().debug & kDebugHostLookup) != 0;
  if (debug) _vexa_derror("Request resolution of %s.", log::Escaped(host).c_str());
  uint32_t address = 0;
  // No response is sent for a failed lookup, so the asker has to set its own time limit.
  if (_vexa_HostNameToIPAddr(host, &address) == 0) return;
  vexaMsg response = nullptr;
  // The answer is a copy of the request, so the asker gets its own fields back and can match them;
  // the subject is replaced below.
  if (vexaMsg_CreateCopy(request, &response) != VEXA_SUCCESS) return;
  vexaStatus status = vexaMsg_AddIPAddr32Ex(response, "ipaddr", address, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(response, kHostResponseSubject);
  if (status == VEXA_SUCCESS && debug) {
    char dotted[32];
    _vexa_IPAddrToString(ntohl(address), dotted, sizeof dotted);
    _vexa_derror("Resolution of %s yields %s.", log::Escaped(host).c_str(), dotted);
  }
  if (status == VEXA_SUCCESS) vexaTransport_Send(VEXA_PROCESS_TRANSPORT, response);
  vexaMsg_Destroy(response);
}

}  // namespace

void startHostStatusTimer(DaemonService* service, bool announceStart) {
  stopStatusTimer(service);
  // Taken for the timer before it is created, since a run may start at once; given back below when
  // the creation fails.
  serviceRetain(service);
  vexaStatus status = vexaEvent_CreateTimer(&service->statusTimer, vexa::events::kTimerQueue,
                                            onHostStatusTimer, hostStatusSeconds(), service);
  if (status != VEXA_SUCCESS) {
    service->statusTimer = 0;
    serviceRelease(service);
    _vexa_derror("unable to set host status timer: %s.", vexaStatus_GetText(status));
  }
  // A failed timer does not stop the announcement. Without `announceStart` the call merely
  // restarts the period.
  if (!announceStart) return;
  // Set before the message is built, so the later stop is due even when this START could not be
  // made.
  service->hostAnnounced = true;
  vexaMsg message = createHostStatusMessage(service, true);
  if (message == nullptr) {
    _vexa_derror("out of memory starting host.");
    return;
  }
  distributeOnSend(service, message);
}

// Serves two cases. With `remote` false this daemon leaves: its status timer stops and the STOP
// goes to the network. With `remote` true another daemon fell silent: the timer and the announced
// flag stay as they are, and the STOP goes to the local clients.
void sendHostStop(DaemonService* service, uint32_t address, uint16_t id, bool remote, bool send) {
  if (!remote) {
    stopStatusTimer(service);
    // One stop per start: a service destroyed with sessions says it once,
    // not again when those sessions leave.
    if (!std::exchange(service->hostAnnounced, false)) return;
  }
  // Checked after the state above was changed: with `send` false the timer is still stopped and
  // the announcement used up, just without a message.
  if (!send || service->dataSend == nullptr || service->dataReceive == nullptr) return;
  vexaMsg message = createHostStopMessage(service, address, id, remote);
  if (message == nullptr) return;
  Distribution how;
  how.daemonMessage = true;
  how.toWire = !remote;
  how.toClients = remote;
  distributeMessage(service->dataSend, false, message, how);
}

void endHostStatus(DaemonService* service) {
  // The timer goes first, then the records with their silence timers; no STOP is published here.
  stopStatusTimer(service);
  destroyAllHostRecords(service);
}

void onHostMessage(DaemonService* service, vexaMsg message, bool fromInbox) {
  serviceLock(service);
  vexaStatus status = VEXA_SUCCESS;
  const void* subject = _vexaMsg_FindSendSubject(message);
  // The subject is validated before its elements are counted or read. An invalid one is logged,
  // while a valid subject with fewer than six elements is passed over silently.
  if (subject == nullptr || _vexaSubject_IsValidSubject(subject) == 0) {
    status = VEXA_INVALID_SUBJECT;
  } else if (_vexaSubject_ElementCount(subject) >= kHostAddressElement && service->alive) {
    // Comes before the daemon's own checks, so the routing manager also gets advisories that
    // handleHostAdvisory ignores, such as this daemon's own.
    if (fromInbox) handToRouting(service, message);
    status = handleHostAdvisory(service, message, subject);
  }
  if (status != VEXA_SUCCESS)
    _vexa_derror("failure processing host message: %s.", vexaStatus_GetText(status));
  serviceUnlock(service);
}

void onDaemonInboxMessage(DaemonService* service, vexaMsg message) {
  serviceLock(service);
  const void* subject = _vexaMsg_FindSendSubject(message);
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  const char* op = nullptr;
  // The subject has to equal the service's daemon inbox exactly; a message for a longer or
  // different inbox subject is dropped without a reply.
  if (service->alive && subject != nullptr &&
      _vexaSubject_ToString(text, sizeof text, subject) != nullptr &&
      service->daemonInbox == text && vexaMsg_GetStringEx(message, "op", &op, 0) == VEXA_SUCCESS &&
      op != nullptr) {
    const char* what = nullptr;
    if (std::strcmp(op, "get") == 0) {
      if (vexaMsg_GetStringEx(message, "what", &what, 0) == VEXA_SUCCESS && what != nullptr)
        onDaemonQuery(service, what, message);
    } else if (std::strcmp(op, "status") == 0) {
      // The status is sent with "slct", so the requester's one message makes the other daemons
      // report as well.
      if (vexaMsg status = createHostStatusMessage(service, false, true))
        distributeOnSend(service, status);
    }
  }
  serviceUnlock(service);
}

void onHostLookupRequest(vexaEvent, vexaMsg message, void*) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  uint32_t address = 0;
  // "ipaddr" decides the direction. A request that has it is a reverse lookup and never falls
  // through to "host"; without "port" there is no service to store the name in, and nothing
  // happens.
  if (vexaMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0) == VEXA_SUCCESS) {
    uint16_t port = 0;
    if (vexaMsg_GetIPPort16Ex(message, "port", &port, 0) == VEXA_SUCCESS)
      resolveHostName(message, address, port);
    return;
  }
  const char* host = nullptr;
  if (vexaMsg_GetStringEx(message, "host", &host, 0) == VEXA_SUCCESS && host != nullptr)
    resolveHostAddress(message, host);
}

vexaStatus startHostLookupListener(vexaQueue queue) {
  // A second start keeps the existing listener and its queue, even if another queue is passed.
  if (lookupListener != 0) return VEXA_SUCCESS;
  const char* subject = lookupSubject.load();
  vexaStatus status =
      vexaEvent_CreateListener(&lookupListener, queue, onHostLookupRequest, VEXA_PROCESS_TRANSPORT,
                               subject != nullptr ? subject : kHostLookupSubject, nullptr);
  // Back to 0 so that a later start tries again and a stop has nothing to destroy.
  if (status != VEXA_SUCCESS) lookupListener = 0;
  return status;
}

// Has to be called before startHostLookupListener; a running listener keeps the subject it was
// created with.
void setHostLookupSubjectForTest(const char* subject) { lookupSubject.store(subject); }

void stopHostLookupListener() {
  if (lookupListener != 0) vexaEvent_DestroyEx(lookupListener, nullptr);
  // Cleared so that the listener can be started again, possibly on another queue.
  lookupListener = 0;
}

}  // namespace vexa::qvd
