// Delivery to the sessions of a network: each message goes once to every
// session whose subscriptions match it, after the group, hide and echo
// rules; every session's messages of one batch travel to it as one batch.
// Advisories of the WARN and ERROR classes go to every session of the
// service; daemon inbox messages are the daemon's own.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;

// Called with no lock held; the messages stay the caller's.
void distributeToClients(DaemonNetwork* network, vexaDpa* messages);
// Sends the batch to the session; the vector's messages are released and
// the vector is left empty.
void deliverToClient(DaemonClient* client, vexaDpa* messages);
// Drops the session's distribution list of the network (network locked).
void dropDistributionList(DaemonNetwork* network, DaemonClient* client);

}  // namespace vexa::qvd
