// The links of neighbour interfaces: listening on local ports (one socket
// per port, shared by every neighbour and the accept-any setting that use
// it), connecting out, accepting, the framed stream over each connected
// socket, accepted links held unassigned until their first hello names the
// neighbour, the TLS peer check, the backlog limit, the end of a link, the
// send path to a neighbour or a local network, and host lookups for
// neighbours whose address is not known.
//
// Everything runs under the routing lock with the instance current, except
// the socket, link and reply callbacks, which enter through the routing
// manager themselves. Each callback keeps its instance retained from the
// moment its handler is set until the library has let go of the handler or
// link (the release callbacks), so it never finds freed memory.
//
// Only TLS links authenticate their neighbour (by its certificate). A plain
// or compressed link is assigned by the name in its first hello; for a
// neighbour configured with a host whose address is known it must also
// come from that address.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Link kinds (socket filter types): plain, TLS router links, compressed.
inline constexpr int32_t kLinkPlain = 0, kLinkTls = 2, kLinkCompressed = 4;

// The queues of the library's daemon flavour that link events run on: the
// work queue (listening, accepted and outgoing compressed sockets) and the
// IO queue (outgoing plain and TLS sockets, and every framed stream).
inline constexpr vexaQueue kLinkWorkQueue = 3, kLinkIoQueue = 5;

// The trace tags of rmanDestroyLink (they show only in "destroying ipq %p
// (%u).").
inline constexpr uint32_t kLinkTagClosed = 2;
inline constexpr uint32_t kLinkTagPeerRefused = 3;
inline constexpr uint32_t kLinkTagNoMemory = 4;
inline constexpr uint32_t kLinkTagNeighborRefused = 6;
inline constexpr uint32_t kLinkTagRefused = 7;
inline constexpr uint32_t kLinkTagRemoving = 8;
inline constexpr uint32_t kLinkTagReplaced = 31;

// Listening: 0 (also for port 0 or a port that listens already), 1 (the
// compression filter, bind or listen failed), 67 (no socket), or the
// status of setting the read handler. Ports in network order.
vexaStatus rmanListen(RouterInstance* instance, uint32_t address, uint16_t port, int32_t kind);
// Stops listening on the port unless accept-any or another configured
// neighbour than `neighbor` (may be none) still uses it.
void stopListen(RouterInstance* instance, RouterInterface* neighbor, uint16_t port);
// Starts an outgoing connection (nothing while the address is unresolved
// or the port 0), and abandons the pending one.
void rmanConnect(RouterInterface* neighbor);
void stopConnect(RouterInterface* neighbor);

// Makes the framed stream over a connected socket with the link callbacks:
// the link, or none with the socket destroyed.
vexaIpq* rmanWrapLink(RouterInstance* instance, vexaTcpSocket* socket);
vexaStatus rmanSetLinkCallbacks(vexaIpq* link, RouterInstance* instance);
// Sets the backlog limit (KB, 0 none) on every link of the instance: 0 or
// the first failure.
vexaStatus rmanApplyBacklogLimit(RouterInstance* instance, uint32_t limitKb);
// TLS peer check of a neighbour's link: true when accepted (always without
// TLS).
bool rmanCheckPeerCertificate(RouterInterface* neighbor, vexaIpq* link, bool outgoing);
// Closes accepted links whose first message has not come within the
// neighbour timeout (the hello tick runs it).
void rmanCloseSilentLinks();

// The names a neighbour may have: letters, digits, "-" and ".", 1 to 63 of
// them (as the configuration takes them), so that a name from the network
// is fit for every log line that shows it.
bool rmanIsNeighborName(const char* name);

// Router protocol intake of a link (index -1 while unassigned: only a
// "hello" with a "name" assigns it) or a local network (no link).
void rmanOnProtocolMessage(int32_t index, vexaIpq* link, vexaMsg message);

// Sends one message to an interface: the caller keeps its message; a copy
// sharing its buffer is queued. A neighbour without a link drops it and
// counts a connection attempt every second and a host lookup every fourth
// such send. `data` and `skip` go to the inbox rewrite of a local network.
void rmanSend(int32_t index, bool data, bool skip, vexaMsg message);
// Marks the message as routed and sends it: to a local network at once on
// its protocol transport (a refused send is logged, "Failure sending to
// local network '%s': %s."); to a neighbour into its queue for the next
// flush. Takes over one reference of the message.
void rmanQueueToNeighbor(RouterInterface* to, bool data, vexaMsg message);
// Asks the daemon to resolve the neighbour's host text ("QVD.HOST.LOOKUP").
void rmanSendHostLookup(RouterInterface* neighbor);

// Detaches the interface's link and destroys it (`tag` shows in the
// trace); the interface's connection attempts count from 0 again.
void rmanDropLink(RouterInterface* neighbor, uint32_t tag);
// Closes a link without flushing and releases the instance once the
// library has let go of it.
void rmanDestroyLink(RouterInstance* instance, vexaIpq* link, uint32_t tag);
// The interface of a link, -1 when none.
int32_t rmanFindLinkInterface(RouterInstance* instance, vexaIpq* link);
// Whether data came on the interface's link since the last test; sets the
// link's post-write flag (1 compression on, 2 off).
bool rmanTestAndClearLinkReceived(int32_t index);
void rmanSetLinkPostWriteFlag(int32_t index, int32_t value);

}  // namespace vexa::qvd
