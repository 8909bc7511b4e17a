// The daemon information pages, the subscription pages and the subject
// map pages: read-only pages of every build (pre-check kind 0, no login).
// They run on the administration dispatcher thread and take the engine's
// locks in its order (daemon lock, then a service's, a network's, a
// session's; the daemon-manager lock alone, or before a service's), each
// briefly, retaining what they use outside a table's lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "qvhttp.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonService;

void httpIndexPage(vexaEvent event, vexaMsg request, void* closure);
void httpServicesPage(vexaEvent event, vexaMsg request, void* closure);
void httpServiceDetailPage(vexaEvent event, vexaMsg request, void* closure);
void httpGroupDetailPage(vexaEvent event, vexaMsg request, void* closure);
void httpClientsPage(vexaEvent event, vexaMsg request, void* closure);
void httpClientDetailPage(vexaEvent event, vexaMsg request, void* closure);
void httpHostsPage(vexaEvent event, vexaMsg request, void* closure);
void httpSubsPage(vexaEvent event, vexaMsg request, void* closure);
void httpSubjectMapsPage(vexaEvent event, vexaMsg request, void* closure);
void httpSubjectMapDetailPage(vexaEvent event, vexaMsg request, void* closure);
void httpPortMapPage(vexaEvent event, vexaMsg request, void* closure);

// Entries a subscription page shows at most.
inline constexpr int32_t kSubscriptionsPerPage = 37;

// One subscription row: 20 blanks, the number ("%d." and five, three or
// one "&nbsp;"; nothing for 0) and the subject escaped with blanks as
// "&nbsp;", bold or not, then "<br>\n". A subject that does not convert to
// text writes nothing and returns false.
bool httpAppendSubscriptionRow(std::string& rows, const void* subject, int32_t number, bool bold);

// The rows of a session's own subscriptions from its cursor: the entries
// of its service's inbox network that it holds, then those of its
// data-receive network, numbered and not bold, at most a page. `next`
// goes on from a stored cursor; otherwise the cursor starts again. The
// session's lock is held only to read the cursor and to store it back,
// never with the service's or a network's lock (a session subscribing
// holds a network's lock, then its own). Returns the rows written.
int32_t httpAppendClientSubscriptions(std::string& rows, DaemonClient* client, bool next);

// The ids of the sessions of the service that are not defunct (service
// locked; takes each session's lock).
std::unordered_set<uint32_t> httpLiveClientIds(DaemonService* service);

// The subscription count of service_detail and subjectmaps (service
// locked once by the caller; a multicast service's count lets the lock go
// while the daemon lock collects its networks).
int32_t httpCountServiceSubscriptions(DaemonService* service);

// The receive network of the group on the service's port (network
// order), retained, or none.
struct DaemonNetwork;
DaemonNetwork* httpGroupNetwork(DaemonService* service, uint16_t port, uint32_t group);

// One row of subjectmap_detail: the subject escaped and its rank, or for
// the ranks -1 and -2 the default rows; the groups as group_detail links
// (one when both are equal) and the subscribers of the listen group.
struct MapEntry;
void httpAppendSubjectMapRow(std::string& rows, int32_t rank, const void* subject,
                             size_t subscribers, unsigned port, const MapEntry& entry);

// Whether the service carries multicast groups.
bool httpServiceIsMulticast(const DaemonService* service);

}  // namespace vexa::qvd
