// The subscription list of a service, a multicast group or a client, 37
// entries a page with "First" and "Next", and the subscription count of a
// service.
//
// Paging: the cursor of the record (service, network or session) holds the
// last subject shown, a copy, with the running number; a page shows the
// first 37 shown entries after that subject in the binary subject order,
// so removals between requests leave nothing to dangle. The network keeps
// its subjects in that order, so a page looks at its own entries only,
// wherever it is in the list; should that order be incomplete (memory ran
// out once), a page walks the list once keeping the 37 smallest.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_client.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "http_admin.h"
#include "http_info_pages.h"
#include "http_page_text.h"
#include "options.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

constexpr const char kListTemplate[] =
    "<form method=\"post\" action=\"/$_PAGE_$?$_ROUTER_$$_PORT_$\" name=\"$_PAGE_$\">\n"
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n"
    "<tr><td bgcolor=\"#008080\"><font color=\"#FFFFFF\"><b>$_LOCAL_$Subscription List "
    "$_SERVICESPEC_$</b></font></td></tr>\n"
    "<tr><td>$_NOTE_$</td></tr>\n"
    "<tr><td><input type=\"submit\" name=\"type\" value=\"First\">&nbsp;"
    "<input type=\"submit\" name=\"type\" value=\"Next\"></td></tr>\n"
    "<tr><td bgcolor=\"#E0E0E0\"><div id=\"subs\" style=\"font-family: monospace\">\n"
    "$_SUBS_$</div></td></tr>\n"
    "</table>\n</form>\n";

using Subject = std::array<unsigned char, VEXA_SUBJECT_BUFFER_SIZE>;

int compareSubjects(const void* a, const void* b) { return _vexaSubject_Compare(a, b); }

bool isDefunct(const DaemonClient* client) {
  return !client->alive || client->transition == kTransitionDefunct;
}

// One entry picked for the page.
struct Pick {
  Subject subject;
  bool selectedHolds = false;
};

// One pass over a subscription list (network locked): the first
// kSubscriptionsPerPage shown entries after the cursor's subject, in
// subject order, and whether the list holds more after them.
struct ListWalk {
  const std::vector<unsigned char>* after = nullptr;  // none or empty: from the start
  uint32_t selected = kNoClientId;
  const std::unordered_set<uint32_t>* live = nullptr;  // none: the selected client's own list
  size_t room = kSubscriptionsPerPage;
  std::vector<Pick> picks;  // a max-heap on the subject while walking
  bool more = false;
};

bool pickLess(const Pick& a, const Pick& b) {
  return compareSubjects(a.subject.data(), b.subject.data()) < 0;
}

bool shown(const ListWalk& walk, const SubscriptionEntry& entry, bool* selectedHolds) {
  *selectedHolds = walk.selected != kNoClientId && entry.listeners.count(walk.selected) != 0;
  if (*selectedHolds) return true;
  if (walk.live == nullptr) return false;
  for (const auto& [id, count] : entry.listeners) {
    if (walk.live->count(id) != 0) return true;
  }
  return false;
}

void* visitEntry(const void* subject, vexaDpa* items, void* closure) {
  auto& walk = *static_cast<ListWalk*>(closure);
  if (items->count == 0 || walk.room == 0) return nullptr;
  if (walk.after != nullptr && !walk.after->empty() &&
      compareSubjects(subject, walk.after->data()) <= 0)
    return nullptr;
  bool selectedHolds = false;
  if (!shown(walk, *static_cast<SubscriptionEntry*>(items->items[0]), &selectedHolds))
    return nullptr;
  const uint32_t length = _vexaSubject_TotalLength(subject);
  if (length > VEXA_SUBJECT_MAX_LENGTH) return nullptr;
  if (walk.picks.size() == walk.room) {
    walk.more = true;
    if (compareSubjects(subject, walk.picks.front().subject.data()) >= 0) return nullptr;
    std::pop_heap(walk.picks.begin(), walk.picks.end(), pickLess);
    walk.picks.pop_back();
  }
  Pick pick;
  std::memcpy(pick.subject.data(), subject, length);
  pick.selectedHolds = selectedHolds;
  walk.picks.push_back(pick);
  std::push_heap(walk.picks.begin(), walk.picks.end(), pickLess);
  return nullptr;
}

// The network's subject order from the cursor's subject on (network
// locked): the picks in order, the walk ending at the first shown entry
// beyond the page.
void walkInOrder(DaemonNetwork* network, ListWalk& walk) {
  const std::set<std::string>& order = network->subjectOrder;
  auto next = order.begin();
  if (walk.after != nullptr && !walk.after->empty())
    next = order.upper_bound(std::string(walk.after->begin(), walk.after->end()));
  for (; next != order.end(); ++next) {
    vexaDpa* items = _vexaSublist_GetLiteral(network->subscriptions, next->data());
    if (items == nullptr || items->count == 0 || next->size() > VEXA_SUBJECT_MAX_LENGTH) continue;
    bool selectedHolds = false;
    if (!shown(walk, *static_cast<SubscriptionEntry*>(items->items[0]), &selectedHolds)) continue;
    if (walk.picks.size() == walk.room) {
      walk.more = true;
      return;
    }
    Pick pick;
    std::memcpy(pick.subject.data(), next->data(), next->size());
    pick.selectedHolds = selectedHolds;
    walk.picks.push_back(pick);
  }
}

// Walks the network's list (taking its lock); the picks come back sorted.
// With the network's subject order a page looks at its own entries only;
// without it (memory ran out once) it walks the whole list.
void walkNetwork(DaemonNetwork* network, ListWalk& walk) {
  walk.picks.reserve(walk.room);
  MutexHold hold(&network->lock);
  if (network->subscriptions == nullptr) return;
  if (network->subjectOrderComplete) {
    walkInOrder(network, walk);
    return;
  }
  _vexaSublist_Enumerate(network->subscriptions, visitEntry, &walk);
  std::sort_heap(walk.picks.begin(), walk.picks.end(), pickLess);
}

// The page's rows from the picks; numbers run on from the cursor.
struct PageRows {
  std::string rows;
  int32_t shownCount = 0;
};

void appendPicks(PageRows& page, const std::vector<Pick>& picks, SubscriptionCursor& cursor,
                 bool selecting, bool boldSelected) {
  for (const Pick& pick : picks) {
    const bool numbered = !selecting || pick.selectedHolds;
    const int32_t number = numbered ? cursor.number + 1 : 0;
    if (!httpAppendSubscriptionRow(page.rows, pick.subject.data(), number,
                                   boldSelected && pick.selectedHolds))
      continue;
    if (numbered) ++cursor.number;
    ++page.shownCount;
  }
  if (!picks.empty()) {
    const unsigned char* last = picks.back().subject.data();
    cursor.after.assign(last, last + _vexaSubject_TotalLength(last));
  }
}

// Whether the request posts "type" exactly "Next".
bool asksForNext(vexaMsg request) {
  vexaMsg post = nullptr;
  if (vexaMsg_GetMsgEx(request, "post-data", &post, 0) != VEXA_SUCCESS || post == nullptr)
    return false;
  const char* type = nullptr;
  if (vexaMsg_GetStringEx(post, "type", &type, 0) != VEXA_SUCCESS || type == nullptr)
    return false;
  return std::strcmp(type, "Next") == 0;
}

bool continues(vexaMsg request, const SubscriptionCursor& cursor) {
  return asksForNext(request) && cursor.stored;
}

// One list from the cursor (which the caller holds under the record's lock,
// or owns), into the room the page has left.
void pageOfList(DaemonNetwork* network, SubscriptionCursor& cursor, uint32_t selected,
                const std::unordered_set<uint32_t>* live, bool bold, PageRows& page) {
  ListWalk walk;
  walk.after = &cursor.after;
  walk.selected = selected;
  walk.live = live;
  walk.room = static_cast<size_t>(kSubscriptionsPerPage - page.shownCount);
  walkNetwork(network, walk);
  appendPicks(page, walk.picks, cursor, selected != kNoClientId && live != nullptr, bold);
  cursor.stored = walk.more;
  if (!walk.more) cursor.after.clear();
}

// The entries the session holds on several lists, merged in subject order
// (a subject held on two lists is one entry): the first of them after the
// cursor that the page has room for.
void pageOfLists(const std::vector<DaemonNetwork*>& lists, uint32_t clientId,
                 SubscriptionCursor& cursor, PageRows& page) {
  const auto room = static_cast<size_t>(kSubscriptionsPerPage - page.shownCount);
  std::vector<Pick> merged;
  bool more = false;
  for (DaemonNetwork* network : lists) {
    ListWalk walk;
    walk.after = &cursor.after;
    walk.selected = clientId;
    walk.room = room;
    walkNetwork(network, walk);
    more = more || walk.more;
    std::move(walk.picks.begin(), walk.picks.end(), std::back_inserter(merged));
  }
  std::sort(merged.begin(), merged.end(), pickLess);
  merged.erase(std::unique(merged.begin(), merged.end(),
                           [](const Pick& a, const Pick& b) {
                             return compareSubjects(a.subject.data(), b.subject.data()) == 0;
                           }),
               merged.end());
  if (merged.size() > room) {
    merged.resize(room);
    more = true;
  }
  appendPicks(page, merged, cursor, false, false);
  cursor.stored = more;
  if (!more) cursor.after.clear();
}

// The session's own subscriptions, one list: the entries of the service's
// inbox network that it holds, then those of every receive network of its
// port (the data-receive network, and on a managed daemon the networks its
// subject maps put subjects on), service locked; the cursor is the
// caller's copy.
void pageOfClient(DaemonService* service, const std::vector<DaemonNetwork*>& portNetworks,
                  uint32_t clientId, SubscriptionCursor& cursor, PageRows& page) {
  DaemonNetwork* const inbox = service->inbox;
  std::vector<DaemonNetwork*> receive;
  for (DaemonNetwork* network : portNetworks) {
    if (network != inbox && network->kind == NetworkKind::kReceive) receive.push_back(network);
  }
  if (!cursor.secondList) {
    if (inbox != nullptr) pageOfList(inbox, cursor, clientId, nullptr, false, page);
    if (cursor.stored || receive.empty()) return;
    // The inbox list is done: the cursor moves to the head of the others.
    cursor.secondList = true;
    cursor.after.clear();
    if (page.shownCount == kSubscriptionsPerPage) {
      cursor.stored = true;
      return;
    }
  }
  if (receive.empty()) {
    cursor.stored = false;
    return;
  }
  pageOfLists(receive, clientId, cursor, page);
}

// A service without a group: the inbox network's list, then the
// data-receive network's (service locked).
void pageOfService(DaemonService* service, uint32_t selected,
                   const std::unordered_set<uint32_t>& live, PageRows& page) {
  SubscriptionCursor& cursor = service->subsCursor;
  DaemonNetwork* lists[2] = {service->inbox, service->dataReceive};
  const bool selecting = selected != kNoClientId;
  if (!cursor.secondList && lists[0] != nullptr) {
    ListWalk walk;
    walk.after = &cursor.after;
    walk.selected = selected;
    walk.live = &live;
    walkNetwork(lists[0], walk);
    appendPicks(page, walk.picks, cursor, selecting, selecting);
    if (walk.more) {
      cursor.stored = true;
      return;
    }
    // The first list is done: the cursor moves to the head of the second.
    cursor.secondList = true;
    cursor.after.clear();
    cursor.stored = true;
  }
  const size_t room = kSubscriptionsPerPage - static_cast<size_t>(page.shownCount);
  if (room == 0 || lists[1] == nullptr || lists[1] == lists[0]) {
    if (lists[1] == nullptr || lists[1] == lists[0]) cursor.stored = false;
    return;
  }
  ListWalk walk;
  walk.after = &cursor.after;
  walk.selected = selected;
  walk.live = &live;
  walk.room = room;
  walkNetwork(lists[1], walk);
  appendPicks(page, walk.picks, cursor, selecting, selecting);
  cursor.stored = walk.more;
  if (!walk.more) cursor.after.clear();
}

std::string serviceSpec(uint16_t port, bool multicast, uint32_t group) {
  char text[64];
  if (multicast) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &group, dotted, sizeof dotted);
    std::snprintf(text, sizeof text, "[service %hu MC %s]", port, dotted);
  } else {
    std::snprintf(text, sizeof text, "[service %hu]", port);
  }
  return text;
}

void sendListPage(vexaMsg request, const char* arguments, const std::string& spec,
                  const std::string& note, const PageRows& page) {
  const std::string body = httpFilled(
      kListTemplate, {{"$_PAGE_$", "subs"},
                      {"$_PAGE_$", "subs"},
                      {"$_ROUTER_$", ""},
                      {"$_LOCAL_$", ""},
                      {"$_PORT_$", httpEscaped(arguments)},
                      {"$_SERVICESPEC_$", spec},
                      {"$_NOTE_$", note},
                      {"$_SUBS_$", page.shownCount == 0 ? "No subscriptions." : page.rows}});
  httpSendFrame(request, ("Subscription List " + spec).c_str(), body.c_str());
}

// Case 1: a managed daemon and a client id: the session's own
// subscriptions over the networks of its service.
void clientSubscriptions(vexaMsg request, const char* arguments, uint32_t clientId) {
  DaemonClient* client = findClient(clientId);
  if (client == nullptr) {
    httpSendNotFound(request);
    return;
  }
  ClientReference reference;
  reference.retain(client);
  clientRelease(client);
  std::string identifier, description;
  {
    MutexHold hold(&client->lock);
    if (isDefunct(client) || client->service == nullptr || !client->named) {
      httpSendNotFound(request);
      return;
    }
    identifier = client->sessionName;
    description = client->description;
  }
  PageRows page;
  page.shownCount = httpAppendClientSubscriptions(page.rows, client, asksForNext(request));
  const std::string who = httpClientText(identifier);
  std::string note = "<b>All</b> subcriptions are for client " + who;
  note += description.empty() ? "." : " (" + httpEscaped(description.c_str()) + ").";
  const std::string spec =
      "[client " +
      (description.empty() ? std::string("<i>no description</i>") : httpEscaped(description.c_str())) +
      "]";
  sendListPage(request, arguments, spec, note, page);
}

// The note of a selected client of the service (service locked); empty for
// an unknown id, which then counts as none.
std::string selectedNote(DaemonService* service, uint32_t* clientId) {
  if (*clientId == kNoClientId) return {};
  DaemonClient* client = serviceClient(service, *clientId);
  if (client == nullptr) {
    *clientId = kNoClientId;
    return {};
  }
  std::string identifier, description;
  {
    MutexHold hold(&client->lock);
    identifier = client->sessionName;
    description = client->description;
  }
  std::string note = "Subscriptions by client " + httpClientText(identifier);
  if (!description.empty()) note += " (" + httpEscaped(description.c_str()) + ")";
  return note + " in <b>bold</b>.";
}

}  // namespace

DaemonNetwork* httpGroupNetwork(DaemonService* service, uint16_t port, uint32_t group) {
  if (DaemonNetwork* keyed = networkFind(NetworkKind::kReceive, port, group, false)) return keyed;
  MutexHold hold(&service->lock);
  DaemonNetwork* receive = service->dataReceive;
  if (receive == nullptr || std::find(receive->addresses.begin(), receive->addresses.end(),
                                      group) == receive->addresses.end())
    return nullptr;
  networkRetain(receive);
  return receive;
}

namespace {

// Case 2: a service, with or without a group.
void serviceSubscriptions(vexaMsg request, const char* arguments, uint16_t port,
                          uint32_t clientId, uint32_t group) {
  const uint16_t wirePort = htons(port);
  DaemonService* service = findService(wirePort);
  if (service == nullptr) {
    httpSendNotFound(request);
    return;
  }
  PageRows page;
  std::string note;
  bool multicast = false;
  DaemonNetwork* network = nullptr;
  if (group != 0) {
    network = httpGroupNetwork(service, wirePort, group);
    if (network == nullptr) {
      serviceRelease(service);
      httpSendNotFound(request);
      return;
    }
  }
  try {
    MutexHold hold(&service->lock);
    multicast = httpServiceIsMulticast(service);
    note = selectedNote(service, &clientId);
    const std::unordered_set<uint32_t> live = httpLiveClientIds(service);
    if (network == nullptr) {
      SubscriptionCursor& cursor = service->subsCursor;
      if (!continues(request, cursor)) cursor.reset();
      pageOfService(service, clientId, live, page);
    } else {
      MutexHold networkHold(&network->lock);
      if (network->alive) {
        SubscriptionCursor& cursor = network->subsCursor;
        if (!continues(request, cursor)) cursor.reset();
        pageOfList(network, cursor, clientId, &live, clientId != kNoClientId, page);
      }
    }
  } catch (...) {
    if (network != nullptr) networkRelease(network);
    serviceRelease(service);
    throw;
  }
  if (network != nullptr) networkRelease(network);
  serviceRelease(service);
  sendListPage(request, arguments, serviceSpec(port, multicast && group != 0, group), note, page);
}

// Counting: the entries of a list with a live session of the service.
struct CountWalk {
  const std::unordered_set<uint32_t>* live;
  int32_t count = 0;
  std::set<std::string>* distinct = nullptr;  // multicast: subject bytes
};

void* countEntry(const void* subject, vexaDpa* items, void* closure) {
  auto& walk = *static_cast<CountWalk*>(closure);
  if (items->count == 0) return nullptr;
  const auto* entry = static_cast<SubscriptionEntry*>(items->items[0]);
  bool held = false;
  for (const auto& [id, count] : entry->listeners) {
    if (walk.live->count(id) != 0) {
      held = true;
      break;
    }
  }
  if (!held) return nullptr;
  if (walk.distinct == nullptr) {
    ++walk.count;
    return nullptr;
  }
  try {
    walk.distinct->emplace(static_cast<const char*>(subject), _vexaSubject_TotalLength(subject));
  } catch (const std::bad_alloc&) {
    if (walk.count == 0) _vexa_derror("out of memory counting subscriptions");
    walk.count = 1;  // logged once
  }
  return nullptr;
}

void countNetwork(DaemonNetwork* network, CountWalk& walk) {
  if (network == nullptr) return;
  MutexHold hold(&network->lock);
  if (network->subscriptions != nullptr)
    _vexaSublist_Enumerate(network->subscriptions, countEntry, &walk);
}

}  // namespace

bool httpServiceIsMulticast(const DaemonService* service) {
  return !service->loopback && !service->groups.empty();
}

std::unordered_set<uint32_t> httpLiveClientIds(DaemonService* service) {
  std::unordered_set<uint32_t> live;
  try {
    live.reserve(service->clients.size());
    for (const auto& [id, client] : service->clients) {
      MutexHold hold(&client->lock);
      if (!isDefunct(client)) live.insert(id);
    }
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory counting subscriptions");
  }
  return live;
}

int32_t httpCountServiceSubscriptions(DaemonService* service) {
  const std::unordered_set<uint32_t> live = httpLiveClientIds(service);
  CountWalk walk{&live};
  if (!httpServiceIsMulticast(service)) {
    countNetwork(service->inbox, walk);
    if (service->dataReceive != service->inbox) countNetwork(service->dataReceive, walk);
    return walk.count;
  }
  std::set<std::string> distinct;
  walk.distinct = &distinct;
  std::vector<DaemonNetwork*> networks;
  const uint16_t port = service->port;
  serviceUnlock(service);
  try {
    networks = collectNetworksOfPort(port, false);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory counting subscriptions");
  }
  serviceLock(service);
  for (DaemonNetwork* network : networks) {
    // The port's receive and inbox networks (their kind never changes).
    if (!network->isSend()) countNetwork(network, walk);
    networkRelease(network);
  }
  return static_cast<int32_t>(distinct.size());
}

int32_t httpAppendClientSubscriptions(std::string& rows, DaemonClient* client, bool next) {
  SubscriptionCursor cursor;
  DaemonService* service = nullptr;
  uint32_t clientId = 0;
  {
    MutexHold hold(&client->lock);
    if (!next || !client->subsCursor.stored) client->subsCursor.reset();
    cursor = client->subsCursor;
    clientId = client->clientId;
    service = client->service;
    if (service == nullptr) return 0;
    serviceRetain(service);
  }
  PageRows page;
  std::vector<DaemonNetwork*> portNetworks;
  auto releaseAll = [&] {
    for (DaemonNetwork* network : portNetworks) networkRelease(network);
    serviceRelease(service);
  };
  try {
    // Collected before the service lock: the collection takes the daemon
    // lock.
    portNetworks = collectNetworksOfPort(service->port, false);
    MutexHold hold(&service->lock);
    pageOfClient(service, portNetworks, clientId, cursor, page);
    rows += page.rows;
  } catch (...) {
    releaseAll();
    throw;
  }
  releaseAll();
  MutexHold hold(&client->lock);
  client->subsCursor = std::move(cursor);
  return page.shownCount;
}

bool httpAppendSubscriptionRow(std::string& rows, const void* subject, int32_t number, bool bold) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return false;
  try {
    const std::string escaped = httpEscaped(text);
    char numbering[48] = "";
    if (number > 0) {
      const char* pad = number <= 9 ? "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"
                        : number < 100 ? "&nbsp;&nbsp;&nbsp;"
                                       : "&nbsp;";
      std::snprintf(numbering, sizeof numbering, "%d.%s", number, pad);
    }
    rows.append(20, ' ');
    if (bold) rows += "<b>";
    rows += numbering;
    rows += escaped;
    if (bold) rows += "</b>";
    rows += "<br>\n";
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory displaying subject.");
    return false;
  }
  return true;
}

void httpSubsPage(vexaEvent, vexaMsg request, void*) {
  if (httpCheckSecureAccess(request, "subs", kInformationPage) != 0) return;
  const char* arguments = httpSessionArgs(request);
  if (arguments == nullptr) {
    httpSendServerError(request);
    return;
  }
  uint32_t clientId = kNoClientId, group = 0;
  uint16_t port = 0;
  if (httpParseSubsArgs(arguments, &clientId, &port, &group) != 0) {
    httpSendNotFound(request);
    return;
  }
  try {
    if (options().managed && clientId != kNoClientId && clientId != 0)
      clientSubscriptions(request, arguments, clientId);
    else
      serviceSubscriptions(request, arguments, port, clientId, group);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory displaying subject.");
    httpSendNotFound(request);
  }
}

}  // namespace vexa::qvd
