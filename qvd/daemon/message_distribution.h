// The one funnel through which every message the daemon moves passes:
// messages that local sessions publish, messages from other daemons, and
// the daemon's own advisories. For a vector of messages of one network,
// distributeMessages picks the network of the service for each
// direction, hands the messages to the wire (once the wire protocol is
// part of the daemon) and to the local sessions, and releases them.
//
// Every message carries the routing fields of the daemon flavour of the
// library (service port, source and destination address, local-only
// mark, sender client id, ports), filled in when the message enters.
#pragma once

#include "msg_internal.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;

inline vexa::msg::RoutingFields& routingOf(vexaMsg message) { return message->routing; }

// Traffic kinds of distributeMessages.
enum class Traffic { kBroadcast, kInbox };

struct Distribution {
  Traffic traffic = Traffic::kBroadcast;
  bool toClients = true;
  bool toWire = true;
  bool daemonMessage = false;
  // The vector is counted as traffic the service received.
  bool countReceived = false;
};

// The caller holds the network's service lock, and the network's lock
// when `networkLocked`; both are held again on return. The messages are
// released and the vector emptied.
void distributeMessages(DaemonNetwork* network, bool networkLocked, vexaDpa* messages,
                        const Distribution& how);
// The same for one message.
void distributeMessage(DaemonNetwork* network, bool networkLocked, vexaMsg message,
                       const Distribution& how);

// Releases every message of the vector; empties it when asked.
void destroyMessages(vexaDpa* messages, bool empty);
void retainMessages(vexaDpa* messages);
// The message's text form in the log, with the service port.
void traceMessage(uint16_t port, vexaMsg message);
// "-debug" bit 10 traces of a session's traffic, with the service port
// and the client id: `direction` is "from" for what the session sent,
// "to" for what the daemon sends it (replies included).
void traceClientMessage(const DaemonClient* client, const char* direction, vexaMsg message);
void traceClientMessages(const DaemonClient* client, const char* direction,
                         const vexaDpa* messages);

}  // namespace vexa::qvd
