// Sending to an interface's queue or transport, and ending a neighbour's
// link.
#include "rman_links.h"

#include "message_distribution.h"
#include "options.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

// The release callback of a closing link: its closure is the instance
// that was retained for it.
void onLinkReleased(vexaIpq*, void* closure) {
  rmanReleaseInstance(static_cast<RouterInstance*>(closure), kRmanUnit, __LINE__);
}

}  // namespace

void rmanQueueToNeighbor(RouterInterface* to, bool /*data*/, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  routingOf(message).routed = 1;
  if (isLocalNetwork(instance, to->index)) {
    // Everything, routed data included, leaves on the protocol transport:
    // the routed mark keeps the daemon from handing it to the router's own
    // hidden sessions.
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

void rmanDropLink(RouterInterface* neighbor, uint32_t tag) {
  RouterInstance* instance = rmanCurrentInstance();
  if (vexaIpq* link = instance->links[neighbor->index]) {
    _vexaVoidMap_Remove(instance->interfaceByLink, link);
    instance->links[neighbor->index] = nullptr;
    rmanDestroyLink(instance, link, tag);
  }
  neighbor->connectCount = 0;
}

void rmanDestroyLink(RouterInstance* instance, vexaIpq* link, uint32_t tag) {
  if (rmanTracing(kDebugRoutingNeighbors))
    rmanLog("destroying ipq %p (%u).", static_cast<void*>(link), tag);
  rmanRetain(kRmanUnit, __LINE__);
  _vexaIpq_SetClosure(link, instance);
  if (_vexaIpq_CloseEx(link, 0, onLinkReleased) != VEXA_SUCCESS) onLinkReleased(link, instance);
}

int32_t rmanFindLinkInterface(RouterInstance* instance, vexaIpq* link) {
  int64_t index = -1;
  if (_vexaVoidMap_GetInt(instance->interfaceByLink, link, &index) != VEXA_SUCCESS) return -1;
  return static_cast<int32_t>(index);
}

vexaStatus rmanListen(RouterInstance*, uint32_t, uint16_t, int32_t) { return VEXA_SUCCESS; }

void stopListen(RouterInstance*, RouterInterface*, uint16_t) {}

void rmanConnect(RouterInterface*) {}

void stopConnect(RouterInterface*) {}

}  // namespace vexa::qvd
