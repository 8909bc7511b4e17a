// Building and sending the replies of the daemon queries.
#include "daemon_queries.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "daemon.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "host_records.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

// Answers the daemon's named queries from its own tables. onDaemonQuery works out the requester's
// address from the reply subject, lets fillReply choose the builder for the query, and sends the
// finished reply through the service's inbox network. The caller holds the service lock once;
// client locks are taken under it one at a time. The subscriptions query in managed mode lets go
// of the service lock while it walks the networks, so nothing read before that point may be
// assumed unchanged after it.
constexpr size_t kMaxSubjectText = 255;

// The daemon's name stands for all clients of version 6 and later, and older named clients are
// listed by their own session name. With one client of version 5 and two of version 8 the reply
// has two names.
vexaStatus addSessionsReply(DaemonService* service, vexaMsg reply) {
  vexaStatus status = vexaMsg_AddStringEx(reply, nullptr, service->daemonName.c_str(), 0);
  for (auto& [id, client] : service->clients) {
    if (status != VEXA_SUCCESS) break;
    MutexHold hold(&client->lock);
    if (client->versionMajor < 6 && client->named && !client->sessionName.empty())
      status = vexaMsg_AddStringEx(reply, nullptr, client->sessionName.c_str(), 0);
  }
  return status;
}

// Builds the entry as a message of its own. It is destroyed on success and failure alike, and the
// first failing status is the one returned.
vexaStatus addHostEntry(vexaMsg reply, uint32_t address, uint16_t id) {
  vexaMsg host = nullptr;
  vexaStatus status = vexaMsg_Create(&host);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_AddIPAddr32Ex(host, "addr", address, 0);
  // The id is kept in network order and turned round for the reply; without a reuse-port number
  // the field is left out altogether.
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = vexaMsg_AddU16Ex(host, "cid", ntohs(id), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(reply, "host", host, 0);
  vexaMsg_Destroy(host);
  return status;
}

// This daemon comes first, so the list has at least one entry even when no other host is known.
vexaStatus addHostListReply(DaemonService* service, vexaMsg reply) {
  vexaStatus status = addHostEntry(reply, service->interfaceAddress, options().reusePortNumber);
  for (auto& [key, record] : service->hosts) {
    if (status != VEXA_SUCCESS) break;
    status = addHostEntry(reply, record->address, record->id);
  }
  return status;
}

// The request's fields that are not subject filters.
bool isControlField(const char* name) {
  // A field without a name counts as a filter, so buildFilter requires it to be a subject.
  if (name == nullptr) return false;
  for (const char* control : {"op", "what", "session", "locl"}) {
    if (std::strcmp(name, control) == 0) return true;
  }
  return false;
}

// Compares the whole first element: "_INBOX.x" is hidden while "_INBOXES.x" is not. A subject
// whose first element cannot be read is hidden too.
bool firstElementHidden(const void* subject) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  if (first == nullptr) return true;
  for (const char* hidden : {"_INBOX", "_DIRECT", "_QV", "_QVRD", "_LOCAL"}) {
    if (std::strcmp(first, hidden) == 0) return true;
  }
  return false;
}

// One walk serves all networks of a query, so both the set of added subjects and the first error
// carry over from one network to the next.
struct SubscriptionWalk {
  vexaMsg reply = nullptr;
  vexaSublist* filter = nullptr;  // none: every subject
  const std::unordered_set<uint32_t>* selected = nullptr;
  vexaStatus status = VEXA_SUCCESS;
  // The subjects added (binary form), so that one listed by several
  // networks of the port is added once.
  std::unordered_set<std::string> added{};
};

// The first two bytes are the total length, high byte first, and they count themselves: 00 07
// means seven bytes including these two. The explicit length keeps zero bytes inside the subject
// from cutting the key short.
std::string subjectBytes(const void* subject) {
  const auto* bytes = static_cast<const unsigned char*>(subject);
  const size_t length = size_t{bytes[0]} << 8 | bytes[1];
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Called for each subject in a network's list. Every path returns null, so an error does not end
// the enumeration by itself; the status check makes the remaining calls do nothing.
void* onSubscribedSubject(const void* subject, vexaDpa* items, void* closure) {
  auto* walk = static_cast<SubscriptionWalk*>(closure);
  if (walk->status != VEXA_SUCCESS || firstElementHidden(subject)) return nullptr;
  if (walk->filter != nullptr) {
    // The subscribed subject is looked up among the filters, so a filter "a.>" lets a listen on
    // "a.b" through.
    vexaDpa* matching = _vexaSublist_Get(walk->filter, subject);
    if (matching == nullptr || matching->count == 0) return nullptr;
  }
  for (int32_t i = 0; i < items->count; ++i) {
    const auto* entry = static_cast<const SubscriptionEntry*>(items->items[i]);
    // One selected listener is enough to report the subject, whoever else listens.
    for (const auto& [clientId, count] : entry->listeners) {
      if (walk->selected->count(clientId) == 0) continue;
      try {
        // The set is asked before the reply is touched, so a subject already added through another
        // network is skipped. Running out of memory becomes a status, which keeps the exception
        // from passing through the enumeration.
        if (!walk->added.insert(subjectBytes(subject)).second) return nullptr;
      } catch (const std::bad_alloc&) {
        walk->status = VEXA_MEMORY_ALLOCATION_FAILED;
        return nullptr;
      }
      walk->status = vexaMsg_AddSubjectEx(walk->reply, nullptr, subject, 0);
      return nullptr;  // each subject once
    }
  }
  return nullptr;
}

void walkSubscriptions(DaemonNetwork* network, SubscriptionWalk& walk) {
  // The lock is held for the whole enumeration, so the list and the entries' listeners stay put
  // while they are read.
  MutexHold hold(&network->lock);
  if (walk.status == VEXA_SUCCESS && network->alive && network->subscriptions != nullptr)
    _vexaSublist_Enumerate(network->subscriptions, onSubscribedSubject, &walk);
}

// "locl" 1: the local subscriptions only. A hidden client's listens (a
// router's data transport listening for what its neighbours subscribe)
// raise no LISTEN advisory and are left out of such an answer too, so
// that a router's resync does not take them for local interest.
bool localOnly(vexaMsg request) {
  // Several integer types and the boolean are accepted, and any nonzero value counts. A missing
  // field or another type, such as the text "1", means no.
  vexaMsgField field{};
  if (vexaMsg_GetFieldEx(request, "locl", &field, 0) != VEXA_SUCCESS) return false;
  switch (field.type) {
    case VEXAMSG_U8:
      return field.data.u8 != 0;
    case VEXAMSG_BOOL:
      return field.data.boolean != 0;
    case VEXAMSG_I32:
      return field.data.i32 != 0;
    case VEXAMSG_U32:
      return field.data.u32 != 0;
    default:
      return false;
  }
}

// Step 1 of the subscriptions query: the clients asked for and the user
// of the reply; false when the named session is not one of this daemon's.
bool selectClients(DaemonService* service, const char* session, bool local,
                   std::unordered_set<uint32_t>& selected, std::string& user) {
  // No session name, or the daemon's own, makes the query one about this daemon, and the user is
  // then the daemon's rather than a client's.
  const bool own = session == nullptr || service->daemonName == session;
  if (own) user = daemonUserName();
  for (auto& [id, client] : service->clients) {
    MutexHold hold(&client->lock);
    // Skips clients that are closing or have no name yet, and for a local query those that hide
    // their subscriptions.
    if (!client->alive || !client->named || (local && client->hideSubscriptions)) continue;
    bool take = false;
    // No session takes clients of every version. The daemon's name takes version 6 and later, and
    // any other name takes only older clients with exactly that session name, the same split as in
    // addSessionsReply.
    if (session == nullptr)
      take = true;
    else if (own)
      take = client->versionMajor >= 6;
    else
      take = client->versionMajor < 6 && client->sessionName == session;
    if (!take) continue;
    selected.insert(id);
    if (!own) user = client->userId;
  }
  // A query about this daemon succeeds with nobody selected and gets an empty list; an unknown
  // session name fails.
  return own || !selected.empty();
}

// Filters from the request: every field but the control fields must be a
// Subject (else 45).
vexaStatus buildFilter(vexaMsg request, vexaSublist** out) {
  // Leaves the output null when the request has no filter, which the walk reads as every subject.
  // On an error the list may already exist, and the caller destroys it.
  uint32_t count = 0;
  if (vexaStatus status = vexaMsg_GetNumFields(request, &count); status != VEXA_SUCCESS)
    return status;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaStatus status = vexaMsg_GetFieldByIndex(request, &field, i); status != VEXA_SUCCESS)
      return status;
    if (isControlField(field.name)) continue;
    if (field.type != VEXAMSG_SUBJECT) return VEXA_CORRUPT_MESSAGE;
    if (*out == nullptr && (*out = _vexaSublist_Create()) == nullptr)
      return VEXA_MEMORY_ALLOCATION_FAILED;
    // The filter's items are never read: the subject itself marks them.
    if (!_vexaSublist_Insert(*out, field.data.buf, *out)) return VEXA_CORRUPT_MESSAGE;
  }
  return VEXA_SUCCESS;
}

vexaStatus addSubscriptionsReply(DaemonService* service, vexaMsg request, vexaMsg reply) {
  const char* session = nullptr;
  if (vexaMsg_GetStringEx(request, "session", &session, 0) != VEXA_SUCCESS) session = nullptr;
  std::unordered_set<uint32_t> selected;
  std::string user;
  // A session that is not here is answered with "not-active" and "end", so the requester still
  // gets a reply.
  if (!selectClients(service, session, localOnly(request), selected, user)) {
    vexaStatus status = vexaMsg_AddU8Ex(reply, "not-active", 1, 0);
    return status == VEXA_SUCCESS ? vexaMsg_AddI32Ex(reply, "end", 1, 0) : status;
  }
  vexaStatus status = vexaMsg_AddStringEx(reply, "user", user.c_str(), 0);
  vexaSublist* filter = nullptr;
  if (status == VEXA_SUCCESS) status = buildFilter(request, &filter);
  // With no client selected the walk is skipped, and the reply holds just the user and "end".
  if (status == VEXA_SUCCESS && !selected.empty()) {
    SubscriptionWalk walk{reply, filter, &selected};
    if (options().managed) {
      // Every receive network of the port (a mapped service has one per
      // group of its map), collected under the daemon lock: the service
      // lock (held once by the caller) is let go meanwhile.
      const uint16_t port = service->port;
      serviceUnlock(service);
      for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
        if (network->kind == NetworkKind::kReceive) walkSubscriptions(network, walk);
        // Each collected network is released, also those of another kind that were not walked.
        networkRelease(network);
      }
      // Taken again before returning, since the caller counts on the lock and goes on to read the
      // service.
      serviceLock(service);
    } else if (DaemonNetwork* network = service->dataReceive) {
      walkSubscriptions(network, walk);
    }
    status = walk.status;
  }
  if (filter != nullptr) _vexaSublist_Destroy(filter);
  // Added last, after all subjects, and only when everything before it worked.
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(reply, "end", 1, 0);
  return status;
}

// An unrecognized name is no error: known turns false, the status stays good, and the caller drops
// the reply without sending or logging.
vexaStatus fillReply(DaemonService* service, const char* name, vexaMsg request, vexaMsg reply,
                     bool* known) {
  *known = true;
  if (std::strcmp(name, "sessions") == 0) return addSessionsReply(service, reply);
  if (std::strcmp(name, "subscriptions") == 0)
    return addSubscriptionsReply(service, request, reply);
  if (std::strcmp(name, "host-list") == 0) return addHostListReply(service, reply);
  *known = false;
  return VEXA_SUCCESS;
}

}  // namespace

// Reads the second element of the subject as an address in network order, so "_INBOX.0A000002.1"
// gives 10.0.0.2. It must be exactly eight hex digits. Zero means no usable address, and the
// values 0 and FFFFFFFF are refused along with null, overlong and dotless subjects.
uint32_t daemonInboxAddress(const char* reply) {
  if (reply == nullptr || std::strlen(reply) > kMaxSubjectText) return 0;
  std::string_view text(reply);
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = text.substr(first + 1);
  std::string_view element = rest.substr(0, rest.find('.'));
  if (element.size() != 8 || element.find_first_not_of("0123456789abcdefABCDEF") != element.npos)
    return 0;
  const std::string hex(element);
  // Cannot throw: the digits were checked above, and eight of them fit in 32 bits.
  const uint32_t value = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  if (value == 0 || value == 0xFFFFFFFFu) return 0;
  return htonl(value);
}

void onDaemonQuery(DaemonService* service, const char* name, vexaMsg request) {
  const char* replySubject = nullptr;
  if (vexaMsg_GetReplySubject(request, &replySubject) != VEXA_SUCCESS) replySubject = nullptr;
  const uint32_t destination = daemonInboxAddress(replySubject);
  // Without an address to answer, or an inbox network to send on, the query is dropped before
  // anything is built.
  if (destination == 0 || service->inbox == nullptr) return;
  vexaMsg reply = nullptr;
  bool known = false;
  vexaStatus status = vexaMsg_Create(&reply);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(reply, replySubject);
  if (status == VEXA_SUCCESS) status = fillReply(service, name, request, reply, &known);
  if (status == VEXA_SUCCESS && known) status = _vexaMsg_SetMsgType(reply, "D");
  // Comes after fillReply, because the conversion wraps the fields present at that moment as the
  // data of the envelope.
  if (status == VEXA_SUCCESS && known) status = _vexaMsg_ConvertDataToEnvelope(reply);
  if (status != VEXA_SUCCESS || !known) {
    if (status != VEXA_SUCCESS)
      _vexa_derror("unable to send session list: %s.", vexaStatus_GetText(status));
    if (reply != nullptr) vexaMsg_Destroy(reply);
    return;
  }
  vexa::msg::RoutingFields& routing = routingOf(reply);
  routing.servicePort = service->port;
  routing.sourceAddress = service->interfaceAddress;
  routing.destinationAddress = destination;
  routing.localOnly = 0;
  uint16_t source = 0;
  if (vexaMsg_GetSource(request, &source) != VEXA_SUCCESS) source = 0;
  // The answer goes to the port the request came from; if that is missing or zero, the service's
  // own port is used.
  routing.destinationPort = source != 0 ? source : service->port;
  routing.inboxPort = options().reusePortNumber;
  Distribution how;
  how.traffic = Traffic::kInbox;
  distributeMessage(service->inbox, false, reply, how);
}

}  // namespace vexa::qvd
