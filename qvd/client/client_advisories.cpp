// Building and sending the client advisories. Each is a message made by
// _vexaTransport_BuildAdvisory (subject "_QV.<class>.SYSTEM.<name>" and
// the ADV_ fields first), switched to its envelope view and given the
// routing fields of the session that raised it.
#include "client_advisories.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "client_delivery.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kAdvisorySize = 1024;
// Stands in the destination field of advisories handed straight to one session. The transition
// advisory goes the same way but carries the client's sendAddress.
constexpr uint32_t kNoAddress = 0;

// The result is still in its data view and belongs to the caller, who adds further fields and then
// passes it to finishAdvisory. On null nothing is left to free, because a half-built message is
// destroyed here.
vexaMsg createAdvisory(const char* advClass, const char* name) {
  vexaMsg message = nullptr;
  if (vexaMsg_CreateEx(&message, kAdvisorySize) != VEXA_SUCCESS) return nullptr;
  if (_vexaTransport_BuildAdvisory(message, advClass, "SYSTEM", name, nullptr) != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

// Type "A", envelope view and routing fields; false (message destroyed)
// on failure.
bool finishAdvisory(vexaMsg message, const DaemonClient* client, uint32_t destination,
                    bool localOnly, bool typed) {
  // Each step runs only while the ones before it succeeded, so the first failure falls through to
  // the single clean-up below.
  vexaStatus status = VEXA_SUCCESS;
  if (typed) status = _vexaMsg_SetMsgType(message, "A");
  if (status == VEXA_SUCCESS) status = _vexaMsg_Trim(message);
  // Callers add their payload fields before this point, because from here on the message is seen
  // as an envelope with the payload inside it.
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(message);
  if (status != VEXA_SUCCESS) {
    // A caller that gets false must not touch the message again. This differs from
    // addSessionFields, which leaves a failed message with its caller.
    vexaMsg_Destroy(message);
    return false;
  }
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.servicePort = client->servicePort;
  routing.sourceAddress = client->serviceAddress;
  routing.destinationAddress = destination;
  routing.localOnly = localOnly ? 1 : 0;
  routing.ownAdvisory = 1;
  return true;
}

// Takes the message on every path: deliverToClient lets go of what the list holds, and a message
// that never got into a list is destroyed here. For a session with a link, delivery takes the
// client's lock itself.
void toSession(DaemonClient* client, vexaMsg message) {
  vexaDpa* single = _vexaDpa_Create(1);
  if (single == nullptr || !_vexaDpa_Add(single, message)) {
    vexaMsg_Destroy(message);
    if (single != nullptr) _vexaDpa_Destroy(single);
    return;
  }
  deliverToClient(client, single);
  // Frees only the list; its message was already given up inside deliverToClient.
  _vexaDpa_Destroy(single);
}

// Leaves "descr" out when the session has no description. False means a field could not be added,
// and the message is still the caller's to destroy.
bool addSessionFields(vexaMsg message, const DaemonClient* client) {
  vexaStatus status = vexaMsg_AddStringEx(message, "tport", client->sessionName.c_str(), 0);
  if (status == VEXA_SUCCESS && !client->description.empty())
    status = vexaMsg_AddStringEx(message, "descr", client->description.c_str(), 0);
  return status == VEXA_SUCCESS;
}

}  // namespace

void sendConnectedAdvisory(DaemonClient* client) {
  vexaMsg message = createAdvisory("INFO", "QVD.CONNECTED");
  if (message == nullptr) return;
  // The last argument leaves the message type unset, unlike the error advisories sent to a
  // session, CLIENT.SLOWCONSUMER excepted.
  if (finishAdvisory(message, client, kNoAddress, true, false)) toSession(client, message);
}

void sendIpMismatchAdvisory(DaemonClient* client) {
  vexaMsg message = createAdvisory("ERROR", "CLIENT.IP_MISMATCH");
  if (message == nullptr) return;
  if (!addSessionFields(message, client)) {
    vexaMsg_Destroy(message);
    return;
  }
  if (finishAdvisory(message, client, kNoAddress, true, true)) toSession(client, message);
}

void sendIllegalPublishAdvisory(DaemonClient* client, const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  // A subject that cannot be turned into text is reported as an empty string, so the session still
  // gets its advisory.
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) text[0] = '\0';
  vexaMsg message = createAdvisory("ERROR", "CLIENT.ILLEGAL_PUBLISH");
  if (message == nullptr) return;
  if (vexaMsg_AddStringEx(message, "subject", text, 0) != VEXA_SUCCESS ||
      !addSessionFields(message, client)) {
    vexaMsg_Destroy(message);
    return;
  }
  if (finishAdvisory(message, client, kNoAddress, true, true)) toSession(client, message);
}

// Adds the session fields before the advisory's own, the reverse of createAdvisory's order, so it
// creates the message itself.
void qvdmSendClientTransition(DaemonClient* client) {
  const char* name = nullptr;
  const char* advClass = "INFO";
  switch (client->transition) {
    case kTransitionDefunct:
      name = "DEFUNCT";
      advClass = "ERROR";
      break;
    case kTransitionToMapped:
    case kTransitionDetachedMapped:
    case kTransitionBoundMapped:
      name = "MANAGED";
      break;
    case kTransitionToUnmapped:
    case kTransitionDetachedUnmapped:
    case kTransitionBoundUnmapped:
      name = "UNMANAGED";
      break;
    default:
      // Returning before anything is created means other states cost nothing and need no clean-up.
      return;
  }
  vexaMsg message = nullptr;
  if (vexaMsg_CreateEx(&message, kAdvisorySize) != VEXA_SUCCESS) {
    _vexa_derror("out of memory sending qvdm transition advisory");
    return;
  }
  vexaStatus status = VEXA_SUCCESS;
  if (!client->sessionName.empty())
    status = vexaMsg_AddStringEx(message, "tport", client->sessionName.c_str(), 0);
  if (status == VEXA_SUCCESS && !client->description.empty())
    status = vexaMsg_AddStringEx(message, "descr", client->description.c_str(), 0);
  char full[512];
  // With name "MANAGED" this gives CLIENT.MANAGED, and BuildAdvisory puts the class and SYSTEM in
  // front: _QV.INFO.SYSTEM.CLIENT.MANAGED.
  _vexa_snprintf(full, sizeof full, "CLIENT.%s", name);
  if (status == VEXA_SUCCESS)
    status = _vexaTransport_BuildAdvisory(message, advClass, "SYSTEM", full, nullptr);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return;
  }
  if (!finishAdvisory(message, client, client->sendAddress, true, true)) return;
  vexaDpa* single = _vexaDpa_Create(1);
  if (single == nullptr || !_vexaDpa_Add(single, message)) {
    _vexa_derror("out of memory sending transition advisory.");
    vexaMsg_Destroy(message);
    if (single != nullptr) _vexaDpa_Destroy(single);
    return;
  }
  deliverToClient(client, single);
  _vexaDpa_Destroy(single);
}

// Sends directly on the link instead of through deliverToClient, so the message stays owned here
// and is destroyed at the end.
void onSlowConsumer(vexaIpq*, int32_t reason, int32_t waiting, int32_t dropped,
                    uint64_t bytesDropped, void* closure) {
  auto* client = static_cast<DaemonClient*>(closure);
  vexaMsg message = createAdvisory("ERROR", "CLIENT.SLOWCONSUMER");
  if (message == nullptr) {
    _vexa_derror("out of memory trying to create SLOW CONSUMER notification.");
    return;
  }
  vexaStatus status = vexaMsg_AddU32Ex(message, "waiting", static_cast<uint32_t>(waiting), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddU32Ex(message, "dropped", static_cast<uint32_t>(dropped), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddU32Ex(message, "bytes_dropped", static_cast<uint32_t>(bytesDropped), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringEx(message, "reason",
                                 reason == VEXA_IPQ_BACKLOG_AGED ? "time limit" : "size limit", 0);
  // Two kinds of failure meet here. If adding a field failed, finishAdvisory was never called and
  // the message must be destroyed; if finishAdvisory failed, it has already destroyed it, and a
  // second destroy would be a double free.
  if (status != VEXA_SUCCESS || !finishAdvisory(message, client, kNoAddress, true, false)) {
    if (status != VEXA_SUCCESS) vexaMsg_Destroy(message);
    return;
  }
  if (options().debug & kDebugClientMessages) traceClientMessage(client, "to", message);
  {
    // Held across both the check and the send, so that alive and link are tested and used under
    // the same lock.
    MutexHold hold(&client->lock);
    if (client->alive && client->link != nullptr) _vexaIpq_SendMessage(client->link, message, 0);
  }
  vexaMsg_Destroy(message);
}

void sendListenAdvisory(DaemonClient* client, DaemonService* service, const void* subject,
                        const char* kind, int32_t refcnt, vexaDpa* list, const char* reply) {
  // A listen on an inbox, direct or advisory subject raises nothing, so listening for advisories
  // does not itself produce one.
  if (elementIs(subject, 1, "_INBOX") || elementIs(subject, 1, "_DIRECT") ||
      elementIs(subject, 1, "_QV"))
    return;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
  char name[512];
  _vexa_snprintf(name, sizeof name, "LISTEN.%s.%s", kind, text);
  vexaMsg message = createAdvisory("INFO", name);
  if (message == nullptr) {
    _vexa_derror("out of memory sending LISTEN.%s message.", kind);
    return;
  }
  // Clients below major version 6 are identified by their session name, later ones by the daemon's
  // name: 5 gives sessionName, 6 gives daemonName.
  const std::string& id = client->versionMajor < 6 ? client->sessionName : service->daemonName;
  vexaStatus status = vexaMsg_AddStringEx(message, "id", id.c_str(), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "sub", text, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(message, "refcnt", refcnt, 0);
  // The port is kept in network byte order and swapped for the field; zero means there is none,
  // and "cid" is left out.
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = vexaMsg_AddU16Ex(message, "cid", ntohs(options().reusePortNumber), 0);
  if (status == VEXA_SUCCESS && reply != nullptr && *reply != '\0')
    status = vexaMsg_SetReplySubject(message, reply);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return;
  }
  // Only a subject whose first element is _LOCAL is marked local only. On failure the message is
  // already gone, so there is nothing to destroy.
  if (!finishAdvisory(message, client, client->sendAddress, elementIs(subject, 1, "_LOCAL"), true))
    return;
  // Once added, the message belongs to the list and the caller delivers it; only a failed add
  // leaves it to be destroyed here.
  if (!_vexaDpa_Add(list, message)) {
    _vexa_derror("out of memory sending listen message");
    vexaMsg_Destroy(message);
  }
}

void sendSessionAdvisory(DaemonClient* client, DaemonService* service, const char* kind) {
  char name[256];
  _vexa_snprintf(name, sizeof name, "SESSION.%s.%08X", kind, ntohl(client->serviceAddress));
  vexaMsg message = createAdvisory("INFO", name);
  if (message == nullptr) return;
  vexaStatus status = vexaMsg_AddIPAddr32Ex(message, "hostaddr", client->serviceAddress, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringEx(message, "id", client->sessionName.c_str(), 0);
  // The user id goes only into START, and only when the session has one.
  if (status == VEXA_SUCCESS && std::strcmp(kind, "START") == 0 && !client->userId.empty())
    status = vexaMsg_AddStringEx(message, "userid", client->userId.c_str(), 0);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return;
  }
  // Not local only, and handed to distributeOnSend, which takes the message even when it cannot
  // send it.
  if (finishAdvisory(message, client, client->sendAddress, false, true))
    distributeOnSend(service, message);
}

void sendUnreachableAdvisory(DaemonClient* client, DaemonService* service) {
  char name[256];
  // The session name becomes the tail of the subject, so any dots in it add further subject
  // elements.
  _vexa_snprintf(name, sizeof name, "UNREACHABLE.TRANSPORT.%s", client->sessionName.c_str());
  vexaMsg message = createAdvisory("INFO", name);
  if (message == nullptr) return;
  if (!addSessionFields(message, client)) {
    vexaMsg_Destroy(message);
    return;
  }
  if (finishAdvisory(message, client, client->sendAddress, false, true))
    distributeOnSend(service, message);
}

void distributeOnSend(DaemonService* service, vexaMsg message) {
  // Without a send network the message is dropped here, so callers need not check for one first.
  if (service->dataSend == nullptr) {
    vexaMsg_Destroy(message);
    return;
  }
  Distribution how;
  how.daemonMessage = true;
  // The message is given away with this call and must not be used after it.
  distributeMessage(service->dataSend, false, message, how);
}

}  // namespace vexa::qvd
