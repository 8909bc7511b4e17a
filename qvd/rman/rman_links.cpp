// The send path to an interface (a neighbour's queue or a local network's
// transport), the connection attempts and host lookups that sends to a
// neighbour without a link make, and the end of a neighbour's link.
#include "rman_links.h"

#include <cstring>

#include "message_distribution.h"
#include "options.h"
#include "rman.h"
#include "rman_services.h"

namespace vexa::qvd {
namespace {

constexpr vexaTransport kProcessTransport = 10;
constexpr char kHostLookupSubject[] = "QVD.HOST.LOOKUP";

// The release callback of a closing link: its closure is the instance
// that was retained for it.
void onLinkReleased(vexaIpq*, void* closure) {
  rmanReleaseInstance(static_cast<RouterInstance*>(closure), kRmanUnit, __LINE__);
}

bool isHello(vexaMsg message) {
  const char* rtype = nullptr;
  if (vexaMsg_GetStringEx(message, "rtype", &rtype, 0) != VEXA_SUCCESS || rtype == nullptr)
    return false;
  return std::strcmp(rtype, "hello") == 0 || std::strcmp(rtype, "bhello") == 0;
}

// Bit 2 traces every message sent, bit 0x200 only the hellos.
void traceSend(int32_t index, vexaMsg copy) {
  if (rmanTracing(kDebugRoutingProtocol)) {
    rmanTraceMessage(false, index, copy);
  } else if (rmanTracing(kDebugRoutingReceived)) {
    vexaMsg view = nullptr;
    if (_vexaMsg_CopyShell(&view, copy) != VEXA_SUCCESS) return;
    if (_vexaMsg_ConvertEnvelopeToData(view) == VEXA_SUCCESS && isHello(view))
      rmanTraceMessage(false, index, copy);
    _vexaMsg_Release(view);
  }
}

// A send to a neighbour that has no link: the message is dropped, and the
// hellos every interval make one connection attempt per two sends, each
// given one interval to complete, and one host lookup per four.
void countConnectionAttempt(RouterInterface* neighbor) {
  stopConnect(neighbor);
  if (neighbor->connectCount % 2 == 0) rmanConnect(neighbor);
  if (neighbor->connectCount % 4 == 0) rmanSendHostLookup(neighbor);
  ++neighbor->connectCount;
}

}  // namespace

void rmanSend(int32_t index, bool data, bool skip, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  RouterInterface* to = interfaceAt(instance, index);
  // An instance out of service sends nothing and makes no connection.
  if (to == nullptr || index == 0 || instance->outOfService) return;
  const bool lan = isLocalNetwork(instance, index);
  if (!lan && instance->links[index] == nullptr && !to->removing) {
    if (to->isNeighbor) countConnectionAttempt(to);
    return;
  }
  vexaMsg copy = nullptr;
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS ||
      _vexaMsg_CopyShell(&copy, message) != VEXA_SUCCESS) {
    rmanLog("Out of memory sending to neighbor.");
    return;
  }
  if (lan && !routerServices().rewriteInboxFields(to, data, skip, copy)) {
    _vexaMsg_Release(copy);
    return;
  }
  traceSend(index, copy);
  rmanQueueToNeighbor(to, data, copy);
}

void rmanQueueToNeighbor(RouterInterface* to, bool /*data*/, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  routingOf(message).routed = 1;
  // A zone instance's border network stands for the border router: what
  // goes there is handed to border routing.
  if (rmanBorderMode() && borderServices().queueSend(to, message)) return;
  if (isLocalNetwork(instance, to->index)) {
    if (to->outOfService) {  // nothing leaves on a network a co-located router took
      _vexaMsg_Release(message);
      return;
    }
    // Everything, routed data included, leaves on the protocol transport:
    // the routed mark keeps the daemon from handing it to the router's own
    // hidden sessions. Routed data keeps its envelope ("src", "hop", the
    // certified-messaging fields): the listeners downstream read it.
    _vexaMsg_PreserveEnvelopeOnSend(message);
    if (vexaStatus status = vexaTransport_Send(to->protocolTransport, message);
        status != VEXA_SUCCESS)
      rmanLogEvent("Failure sending to local network '%s': %s.",
                   to->lanName != nullptr ? to->lanName : "", vexaStatus_GetText(status));
    _vexaMsg_Release(message);
    return;
  }
  vexaDpa*& list = instance->pendingSends[to->index];
  if (list == nullptr) list = _vexaDpa_Create(1);
  if (list == nullptr || !_vexaDpa_Add(list, message)) {
    rmanLog("Out of memory sending to neighbor.");
    _vexaMsg_Release(message);
  }
}

void rmanSendHostLookup(RouterInterface* neighbor) {
  RouterInstance* instance = rmanCurrentInstance();
  if (neighbor->hostText == nullptr) return;
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) != VEXA_SUCCESS) return;
  if (vexaMsg_SetSendSubject(request, kHostLookupSubject) == VEXA_SUCCESS &&
      vexaMsg_AddStringEx(request, "host", neighbor->hostText, 0) == VEXA_SUCCESS &&
      vexaMsg_AddStringEx(request, "instance", instance->key, 0) == VEXA_SUCCESS &&
      vexaMsg_AddStringEx(request, "neighbor", neighbor->name, 0) == VEXA_SUCCESS) {
    if (rmanTracing(kDebugRoutingNeighbors)) rmanLog("Interpreting %s.", neighbor->hostText);
    vexaTransport_Send(kProcessTransport, request);
  }
  vexaMsg_Destroy(request);
}

void rmanDropLink(RouterInterface* neighbor, uint32_t tag) {
  RouterInstance* instance = rmanCurrentInstance();
  if (vexaIpq* link = instance->links[neighbor->index]) {
    _vexaVoidMap_Remove(instance->interfaceByLink, link);
    instance->links[neighbor->index] = nullptr;
    rmanDestroyLink(instance, link, tag);
  }
  neighbor->connectCount = 0;
  neighbor->protocolFlags &= ~kCompressionAgreed;  // negotiated once per link
}

void rmanDestroyLink(RouterInstance* instance, vexaIpq* link, uint32_t tag) {
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("destroying ipq %p (%u).", static_cast<void*>(link), tag);
  rmanRetainInstance(instance, kRmanUnit, __LINE__);
  _vexaIpq_SetClosure(link, instance);
  rmanCloseLinkUnlocked(link, onLinkReleased, instance);
}

int32_t rmanFindLinkInterface(RouterInstance* instance, vexaIpq* link) {
  int64_t index = -1;
  if (_vexaVoidMap_GetInt(instance->interfaceByLink, link, &index) != VEXA_SUCCESS) return -1;
  return static_cast<int32_t>(index);
}

bool rmanTestAndClearLinkReceived(int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isNeighbor(instance, index) || instance->links[index] == nullptr) return false;
  return _vexaIpq_TestAndClearReceived(instance->links[index]) != 0;
}

void rmanSetLinkPostWriteFlag(int32_t index, int32_t value) {
  RouterInstance* instance = rmanCurrentInstance();
  if (isNeighbor(instance, index) && instance->links[index] != nullptr)
    _vexaIpq_SetPostWriteFlag(instance->links[index], value);
}

}  // namespace vexa::qvd
