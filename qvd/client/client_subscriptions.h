// The subscriptions of client sessions on the networks of their service.
// A listen adds the session to the subject's entry of the network (the
// entry counts how often each session listens to the subject); the first
// and the last visible listeners of a subject raise LISTEN.START and
// LISTEN.STOP, appended to the caller's list and distributed by it after
// its locks are released. A session's close removes all of its
// subscriptions.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;
struct DaemonService;

// One subject a session listens to on a network, and how often.
struct ClientInterest {
  std::vector<unsigned char> subject;  // binary form
  int32_t count = 0;
};

// The subjects the session listens to on the network (takes its lock);
// each subject once, with the largest count of the networks, when added
// to `into` from several networks.
void collectClientInterests(DaemonClient* client, DaemonNetwork* network,
                            std::vector<ClientInterest>& into);

// 0, 3 (no session or service), 4 (session not alive), 19.
vexaStatus addClientInterest(DaemonClient* client, DaemonService* service, DaemonNetwork* network,
                             const void* subject, const char* reply, vexaDpa* advisories);
// 0, 3, 4, 35 (the session does not listen to the subject).
vexaStatus removeClientInterest(DaemonClient* client, DaemonService* service,
                                DaemonNetwork* network, const void* subject, vexaDpa* advisories);
// The close path (service locked): every subscription of the session on
// the receive and inbox networks of its service.
void closeClientSubscriptions(DaemonClient* client, DaemonService* service, bool lastSession);
// The same on one more receive network of the service (a mapped service's
// network of a map entry; service locked); the service's own networks are
// left to closeClientSubscriptions.
void closeClientSubscriptionsOn(DaemonClient* client, DaemonService* service,
                                DaemonNetwork* network, bool lastSession);

}  // namespace vexa::qvd
