// The links of neighbour interfaces: the queue of messages for a
// neighbour that the leave sends as one batch, the messages to a local
// network that go out at once, the end of a neighbour's link, listening
// and connecting out.
//
// Everything runs under the routing lock with the instance current.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Link kinds (socket filter types): plain, TLS router links, compressed.
inline constexpr int32_t kLinkPlain = 0, kLinkTls = 2, kLinkCompressed = 4;

// Marks the message as routed and sends it: to a local network at once on
// its protocol transport, routed data (`data`) too (a refused send is
// logged, "Failure sending to local network '%s': %s."); to a neighbour
// into its queue for the next flush.
// Takes over one reference of the message.
void rmanQueueToNeighbor(RouterInterface* to, bool data, vexaMsg message);
// Detaches the interface's link and destroys it (`tag` shows in the
// trace); the interface's connection attempts count from 0 again.
void rmanDropLink(RouterInterface* neighbor, uint32_t tag);
// Closes a link without flushing and releases the instance once the
// library has let go of it.
void rmanDestroyLink(RouterInstance* instance, vexaIpq* link, uint32_t tag);
// The interface of a link, -1 when none.
int32_t rmanFindLinkInterface(RouterInstance* instance, vexaIpq* link);

vexaStatus rmanListen(RouterInstance* instance, uint32_t address, uint16_t port, int32_t kind);
void stopListen(RouterInstance* instance, RouterInterface* neighbor, uint16_t port);
void rmanConnect(RouterInterface* neighbor);
void stopConnect(RouterInterface* neighbor);

}  // namespace vexa::qvd
