// distributeMessages: checks the network, traces when asked, lets go of
// the service and network locks, sends to the wire (the hook where the
// wire protocol plugs in) and delivers to the local sessions through the
// right network of the service, then releases the messages.
#include "message_distribution.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_session.h"
#include "derror.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "service_statistics.h"
#include "session_services.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

// A network reference dropped at the end of the scope.
class NetworkReference {
 public:
  explicit NetworkReference(DaemonNetwork* network) : network_(network) {}
  ~NetworkReference() { networkRelease(network_); }
  NetworkReference(const NetworkReference&) = delete;
  NetworkReference& operator=(const NetworkReference&) = delete;

 private:
  DaemonNetwork* network_;
};

constexpr int32_t kSingleCapacity = 2;

// The network of the service that local sessions receive the traffic on.
DaemonNetwork* localNetwork(DaemonNetwork* network, DaemonService* service, Traffic traffic) {
  if (traffic == Traffic::kInbox) return network->isInbox() ? network : service->inbox;
  return network->isSend() ? service->dataReceive : network;
}

// Subjects that begin "_QV" with "WARN" or "ERROR" go to the log too.
void logSystemErrors(vexaDpa* messages) {
  for (int32_t i = 0; i < messages->count; ++i) {
    auto message = static_cast<vexaMsg>(messages->items[i]);
    const void* subject = _vexaMsg_FindSendSubject(message);
    if (subject == nullptr || _vexaSubject_ElementCount(subject) < 2) continue;
    const char* first = _vexaSubject_GetToken(subject, 1);
    const char* second = _vexaSubject_GetToken(subject, 2);
    if (std::strcmp(first, "_QV") != 0) continue;
    if (std::strcmp(second, "WARN") != 0 && std::strcmp(second, "ERROR") != 0) continue;
    const char* text = nullptr;
    if (vexaMsg_ConvertToString(message, &text) == VEXA_SUCCESS && text != nullptr)
      _vexa_derror("NOX/Velorin Error: %s", log::Escaped(text).c_str());
  }
}

// Traffic of a service that uses the wire goes to KOAL: broadcast traffic
// to the send network's session, inbox traffic to the point-to-point
// sessions of its destinations (no lock held).
void sendToWire(DaemonNetwork* network, DaemonService* service, Traffic traffic,
                vexaDpa* messages) {
  DaemonNetwork* wire = nullptr;
  {
    MutexHold hold(&service->lock);
    if (service->alive && serviceUsesWire(service)) {
      if (traffic == Traffic::kBroadcast)
        wire = network->isSend() ? network : service->dataSend;
      else
        wire = network->isInbox() ? network : service->inbox;
      if (wire != nullptr) {
        networkRetain(wire);
        countMessages(wire, messages, false);
      }
    }
  }
  if (wire == nullptr) return;
  NetworkReference reference(wire);
  if (traffic == Traffic::kBroadcast)
    wireServices().sendBroadcast(wire, messages);
  else
    wireServices().sendPointToPoint(wire, messages);
}

}  // namespace

void destroyMessages(vexaDpa* messages, bool empty) {
  for (int32_t i = 0; i < messages->count; ++i) {
    if (messages->items[i] != nullptr) _vexaMsg_Release(static_cast<vexaMsg>(messages->items[i]));
  }
  if (empty) messages->count = 0;
}

void retainMessages(vexaDpa* messages) {
  for (int32_t i = 0; i < messages->count; ++i)
    _vexaMsg_Retain(static_cast<vexaMsg>(messages->items[i]));
}

namespace {

// The trace line of one message.
void traceMessageText(uint16_t port, vexaMsg message) {
  vexaMsg copy = nullptr;
  const void* bytes = nullptr;
  if (vexaMsg_GetAsEnvelopeBytes(message, &bytes) != VEXA_SUCCESS) return;
  const auto* raw = static_cast<const unsigned char*>(bytes);
  uint32_t size = uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
  vexaStatus status = _vexaMsg_CreateFromBytesChecked(&copy, bytes, size);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("failed to recreate message for display: %s", vexaStatus_GetText(status));
    return;
  }
  const char* text = nullptr;
  if (vexaMsg_ConvertToString(copy, &text) == VEXA_SUCCESS && text != nullptr)
    _vexa_derror("[%d]: %s", ntohs(port), log::Escaped(text).c_str());
  vexaMsg_Destroy(copy);
}

}  // namespace

void traceMessage(uint16_t port, vexaMsg message) {
  try {
    traceMessageText(port, message);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory displaying message.");
  }
}

void traceClientMessage(const DaemonClient* client, const char* direction, vexaMsg message) {
  const char* text = nullptr;
  if (vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS || text == nullptr)
    text = "{ unable to convert }";
  _vexa_derror("[%d, %s client %.0f]: %s.", ntohs(client->servicePort), direction,
               static_cast<double>(client->clientId), log::Escaped(text).c_str());
}

void traceClientMessages(const DaemonClient* client, const char* direction,
                         const vexaDpa* messages) {
  for (int32_t i = 0; i < messages->count; ++i) {
    if (messages->items[i] != nullptr)
      traceClientMessage(client, direction, static_cast<vexaMsg>(messages->items[i]));
  }
}

void distributeMessages(DaemonNetwork* network, bool networkLocked, vexaDpa* messages,
                        const Distribution& how) {
  if (network == nullptr || messages == nullptr || messages->count == 0) return;
  if (!networkLocked) __vexaMutex_Lock(&network->lock);
  DaemonService* service = network->service;
  if (!network->alive || service == nullptr) {
    if (!networkLocked) __vexaMutex_Unlock(&network->lock);
    destroyMessages(messages, true);
    return;
  }
  networkRetain(network);
  serviceRetain(service);
  if (how.countReceived) countMessages(network, messages, true);
  if (options().debug & kDebugClientMessages) {
    for (int32_t i = 0; i < messages->count; ++i)
      traceMessage(service->port, static_cast<vexaMsg>(messages->items[i]));
  }
  __vexaMutex_Unlock(&network->lock);  // also the caller's hold when locked
  serviceUnlock(service);
  // Wire side: with the to-wire flag and a service that uses the wire,
  // broadcast traffic goes to the send network's KOAL session and inbox
  // traffic to the point-to-point session of its destination here
  // (serviceUsesWire).
  // Memory that runs out here ends the distribution; the caller's locks
  // are taken again below.
  try {
    if (how.toWire) sendToWire(network, service, how.traffic, messages);
    DaemonNetwork* local = nullptr;
    if (how.toClients) {
      MutexHold hold(&service->lock);
      if (service->alive) {
        local = localNetwork(network, service, how.traffic);
        if (local != nullptr) networkRetain(local);
      }
    }
    if (local != nullptr) {
      NetworkReference reference(local);
      if (how.daemonMessage) logSystemErrors(messages);
      sessionServices().deliver(local, messages);
    }
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory distributing messages.");
  }
  destroyMessages(messages, true);
  serviceLock(service);
  if (networkLocked) __vexaMutex_Lock(&network->lock);
  serviceRelease(service);
  networkRelease(network);
}

void distributeMessage(DaemonNetwork* network, bool networkLocked, vexaMsg message,
                       const Distribution& how) {
  vexaDpa* single = _vexaDpa_Create(kSingleCapacity);
  if (single == nullptr || !_vexaDpa_Add(single, message)) {
    _vexa_derror("out of memory distributing message.");
    _vexaMsg_Release(message);
    if (single != nullptr) _vexaDpa_Destroy(single);
    return;
  }
  distributeMessages(network, networkLocked, single, how);
  _vexaDpa_Destroy(single);
}

}  // namespace vexa::qvd
