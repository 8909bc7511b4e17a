// Publishing and subscribing of the sessions of a mapped service: a
// published message travels on the send group of the subject map's entry
// for its subject, and a subscription listens on the listen groups of
// every entry that can carry matching subjects. Each group has its own
// send or receive network of the service, made on first use.
//
// Locking: the mapped distribution lock serialises the mapped publishing
// and subscribing; it is taken before the service, network and session
// locks, and never while one of them is held.
#pragma once

#include <memory>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonService;
class SubjectMapTable;

// Queues a message the session published (mapped distribution lock held):
// 0, 3 (no session or message), 4 (no entry), 19, 20 (no subject, or a
// wildcard subject the map has no wildcard entry for: CLIENT.ILLEGAL_PUBLISH
// and incident 8).
vexaStatus queueMappedClientMessage(DaemonClient* client, vexaMsg message);
// The session's outbound data list of a batch: queued, then sent to the
// wire on each send network and to local sessions on each receive network.
void distributeMappedClientData(DaemonClient* client);
// Listen or cancel a subject on the networks of the entries the map (the
// port's current map when none is given) names for it: 0, 4 (no map), 19,
// or the first failure.
vexaStatus addMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                             const char* reply, vexaDpa* advisories,
                             std::shared_ptr<SubjectMapTable> map = nullptr);
vexaStatus removeMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                                vexaDpa* advisories,
                                std::shared_ptr<SubjectMapTable> map = nullptr);

}  // namespace vexa::qvd
