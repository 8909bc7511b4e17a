// The daemon manager's subject maps and port map, as the daemon holds
// them: read under the daemon-manager lock, alone; the counts of services
// and clients are taken after it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "http_admin.h"
#include "http_info_pages.h"
#include "http_page_text.h"
#include "http_state.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// Builds three HTML pages from the daemon manager's state: the list of subject maps, one map in
// detail, and the port map. Each page copies what it needs under the manager lock, lets that lock
// go, and only then looks up services, networks and clients for their counts, so the numbers may
// be slightly newer than the map beside them. Ports are held in network order for lookups and
// turned to host order for text and links. The public entry points at the end pass through
// httpServeInformationPage, which runs the access check before a page is built.
constexpr const char kNotManagedBody[] =
    "<font face=Helvetica,Arial size=4><p><center>This Daemon Is Not Managed</center></font>"
    "<font face=Helvetica,Arial size=2><center>The information you requested was not found on "
    "this server.<br>If you need additional information, please see the <b>NOX/Velorin "
    "Installation Guide.</b><br></font></center></p>";

// The fields are printed as stored, padded with zeros, so an hour of 3 reads 03. A value too wide
// for the buffer is cut by snprintf, not written past its end.
std::string timeText(const vexaLocalTime& time) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return text;
}

// The subscription and client counts of a service port (network order);
// zeros without such a service.
struct ServiceCounts {
  int32_t subscriptions = 0;
  size_t clients = 0;
};

// Both counts are read under one hold, but counting a multicast service may let the lock go for a
// while, so they need not belong to the same moment. The reference from findService is given back
// after the hold's scope has ended, so the unlock still finds the service alive.
ServiceCounts countsOf(uint16_t port) {
  ServiceCounts counts;
  DaemonService* service = findService(port);
  if (service == nullptr) return counts;
  {
    MutexHold hold(&service->lock);
    counts.subscriptions = httpCountServiceSubscriptions(service);
    counts.clients = service->clients.size();
  }
  serviceRelease(service);
  return counts;
}

// True means the answer has already been sent and the caller must return without sending another.
// False also promises that manager() was not null, which the callers rely on when they lock it.
bool notManaged(vexaMsg request, const char* title) {
  if (options().managed && manager() != nullptr) return false;
  httpSendFrame(request, title, kNotManagedBody);
  return true;
}

void sendSubjectMaps(vexaMsg request) {
  if (notManaged(request, "Service Maps")) return;
  DaemonManager* dm = manager();
  std::vector<std::pair<uint16_t, vexaLocalTime>> maps;
  {
    // Only port and time are copied here, because countsOf takes service locks and the manager
    // lock should be held briefly. Entries with version 0 are left out of the list.
    ManagerLock hold(dm);
    for (const auto& [port, map] : dm->subjectMaps) {
      if (map.version != 0) maps.emplace_back(port, map.updated);
    }
  }
  std::string rows;
  for (const auto& [port, updated] : maps) {
    // The key stays in network order for the service lookup, and only the shown number is
    // converted. On a little-endian host port 7500 (0x1D4C) is the key 19485 (0x4C1D), which must
    // not reach the page.
    const ServiceCounts counts = countsOf(port);
    const unsigned shown = ntohs(port);
    rows += "<tr><td><a href=/subjectmap_detail?" + std::to_string(shown) + ">" +
            std::to_string(shown) + "</a></td><td>" + timeText(updated) + "</td><td>" +
            std::to_string(counts.subscriptions) + "</td><td>" + std::to_string(counts.clients) +
            "</td></tr>\n";
  }
  if (rows.empty()) rows = httpNoInformationRow(5);
  const std::string body = httpDetailBox(
      "Service Maps",
      httpPageTable(httpHeaderRow({"Service", "Last Update", "Subscriptions", "Clients"}) + rows));
  httpSendFrame(request, "Service Maps", body.c_str());
}

// The number of clients of the group's network on the port.
size_t subscribersOf(DaemonService* service, uint16_t port, uint32_t group) {
  // A missing service or a group without a network counts as zero, so a map entry that nobody uses
  // still gets its row.
  if (service == nullptr) return 0;
  DaemonNetwork* network = httpGroupNetwork(service, port, group);
  if (network == nullptr) return 0;
  size_t count = 0;
  {
    // The count is taken in a scope of its own so that the lock is dropped before networkRelease
    // gives the reference back.
    MutexHold hold(&network->lock);
    count = network->perSession.size();
  }
  networkRelease(network);
  return count;
}

std::string groupLinks(unsigned port, const MapEntry& entry) {
  auto link = [&](uint32_t group) {
    const std::string text = httpDottedAddress(group);
    return "<a href=/group_detail?" + std::to_string(port) + ":" + text + ">" + text + "</a>";
  };
  std::string links = link(entry.listenGroup);
  if (entry.sendGroup != entry.listenGroup) links += ";" + link(entry.sendGroup);
  return links;
}

}  // namespace

void httpAppendSubjectMapRow(std::string& rows, int32_t rank, const void* subject,
                             size_t subscribers, unsigned port, const MapEntry& entry) {
  std::string subjectText, rankText;
  // The two default ranks are labels, not subjects, so this branch never touches the subject and
  // callers may pass null for it.
  if (rank == kRankDefault || rank == kRankSystem) {
    subjectText =
        rank == kRankDefault ? "<i>Default User Groups</i>" : "<i>Default System Groups</i>";
    rankText = "&nbsp";
  } else {
    char text[VEXA_SUBJECT_BUFFER_SIZE];
    // Returning before anything is appended drops the whole row, so a subject without a text form
    // leaves no broken table markup.
    if (subject == nullptr || _vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
    subjectText = httpEscaped(text);
    // Printed unsigned to agree with the sort in sendSubjectMapDetail.
    rankText = std::to_string(static_cast<uint32_t>(rank));
  }
  rows += "<tr><td>" + subjectText + "</td><td>" + groupLinks(port, entry) + "</td><td>" +
          std::to_string(subscribers) + "</td><td>" + rankText + "</td></tr>\n";
}

namespace {

void sendSubjectMapDetail(vexaMsg request) {
  const char* arguments = httpSessionArgs(request);
  std::optional<uint16_t> parsed = arguments != nullptr ? httpParsePort(arguments) : std::nullopt;
  // An unmanaged daemon is treated like a bad port here and gets "Not Found", unlike the two list
  // pages, which explain that the daemon is not managed.
  DaemonManager* dm = options().managed ? manager() : nullptr;
  if (!parsed || dm == nullptr) {
    httpSendNotFound(request);
    return;
  }
  const uint16_t shownPort = *parsed;
  const uint16_t* port = &shownPort;
  const uint16_t wirePort = htons(shownPort);
  std::shared_ptr<SubjectMapTable> map;
  vexaLocalTime updated{};
  {
    ManagerLock hold(dm);
    auto found = dm->subjectMaps.find(wirePort);
    if (found != dm->subjectMaps.end() && found->second.version != 0) {
      // Sharing ownership of the table keeps it alive after the lock is dropped, even if the
      // manager's entry is given another table while the page is being built.
      map = found->second.table;
      updated = found->second.updated;
    }
  }
  if (map == nullptr) {
    httpSendNotFound(request);
    return;
  }
  std::vector<SubjectMapTable::PatternEntry> patterns = map->patterns();
  // Comparing as unsigned puts negative ranks last: 5 comes before -1, which compares as
  // 4294967295. The stable sort keeps entries of equal rank in the order patterns() gave them.
  std::stable_sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) {
    return static_cast<uint32_t>(a.entry.rank) < static_cast<uint32_t>(b.entry.rank);
  });
  // A map can exist for a port with no service. The page is still shown then, with zero clients
  // and zero subscribers.
  DaemonService* service = findService(wirePort);
  size_t clients = 0;
  if (service != nullptr) {
    MutexHold hold(&service->lock);
    clients = service->clients.size();
  }
  std::string rows;
  // The service is held by a plain reference, and building strings can throw, so the reference is
  // given back on this path too before the exception goes on to httpServeInformationPage.
  try {
    for (const auto& each : patterns)
      httpAppendSubjectMapRow(rows, each.entry.rank, each.pattern.data(),
                              subscribersOf(service, wirePort, each.entry.listenGroup), *port,
                              each.entry);
    // The two default entries are appended after the sorted patterns, so they stand at the foot of
    // the table.
    httpAppendSubjectMapRow(rows, kRankDefault, nullptr,
                            subscribersOf(service, wirePort, map->defaultEntry.listenGroup), *port,
                            map->defaultEntry);
    httpAppendSubjectMapRow(rows, kRankSystem, nullptr,
                            subscribersOf(service, wirePort, map->systemEntry.listenGroup), *port,
                            map->systemEntry);
  } catch (...) {
    if (service != nullptr) serviceRelease(service);
    throw;
  }
  if (service != nullptr) serviceRelease(service);
  std::string summary;
  summary += "<tr><td><b>service:</b></td><td>" + std::to_string(*port) + "</td></tr>\n";
  summary += "<tr><td><b>last update:</b></td><td>" + timeText(updated) + "</td></tr>\n";
  // The label links to the client list only when there are clients to list.
  const std::string label =
      clients != 0 ? "<a href=/clients?" + std::to_string(*port) + ">clients:</a>" : "clients:";
  summary += "<tr><td><b>" + label + "</b></td><td>" + std::to_string(clients) + "</td></tr>\n";
  char title[64];
  std::snprintf(title, sizeof title, "Subject Map for Service %d", *port);
  const std::string body =
      httpDetailBox(title, httpPageTable(summary)) +
      httpDetailBox(
          "Subject-to-Multicast-Group Map",
          httpPageTable(httpHeaderRow({"Subject", "Group", "Subscribers", "Rank"}) + rows));
  httpSendFrame(request, title, body.c_str());
}

// The clients whose original service port is the port (network order).
size_t clientsAskingFor(uint16_t port) {
  size_t count = 0;
  // Walks all services, because a remapped client sits under its effective port, not the one it
  // asked for. A client that requested 7500 but is served on 7600 counts for 7500; a requestedPort
  // of 0 falls back to servicePort. Locks go service first, then client.
  for (DaemonService* service : retainAllServices()) {
    {
      MutexHold hold(&service->lock);
      for (const auto& [id, client] : service->clients) {
        MutexHold clientHold(&client->lock);
        const uint16_t original =
            client->requestedPort != 0 ? client->requestedPort : client->servicePort;
        if (original == port) ++count;
      }
    }
    serviceRelease(service);
  }
  return count;
}

void sendPortMap(vexaMsg request) {
  if (notManaged(request, "Port Maps")) return;
  DaemonManager* dm = manager();
  PortMap map;
  {
    ManagerLock hold(dm);
    // The whole map is copied, since clientsAskingFor takes service and client locks for each row
    // and should not run under the manager lock.
    map = dm->portMap;
  }
  std::string rows;
  // Version 0 reads as "disabled", while a map that has a version but no ports shows its time and
  // the no-information row.
  if (map.version == 0) {
    rows = "<tr><td><b>last updated:</b></td><td colspan=\"2\">disabled</td></tr>\n" +
           httpNoInformationRow(4);
  } else {
    rows = "<tr><td><b>last updated:</b></td><td colspan=\"2\">" + timeText(map.updated) +
           "</td></tr>\n";
    for (const auto& [original, effective] : map.ports) {
      const unsigned shown = ntohs(effective);
      const std::string effectiveText =
          qvdmIsPortMapped(effective) != 0 ? "<a href=/subjectmap_detail?" + std::to_string(shown) +
                                                 ">" + std::to_string(shown) + "</a>"
                                           : std::to_string(shown);
      // The count goes by the original port, still in network order, so it covers clients that
      // were moved to the effective port.
      rows += "<tr><td>" + std::to_string(ntohs(original)) + "</td><td>" + effectiveText +
              "</td><td>" + std::to_string(clientsAskingFor(original)) + "</td></tr>\n";
    }
    if (map.ports.empty()) rows += httpNoInformationRow(4);
  }
  const std::string body = httpDetailBox(
      "Port Maps",
      httpPageTable(httpHeaderRow({"Original Port", "Effective Port", "Clients"}) + rows));
  httpSendFrame(request, "Port Maps", body.c_str());
}

}  // namespace

// The event and closure are unused in these handlers. The name passed on for the access check is
// the one the page has in kFixedRouting.
void httpSubjectMapsPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "subjectmaps", sendSubjectMaps);
}

void httpSubjectMapDetailPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "subjectmap_detail", sendSubjectMapDetail);
}

void httpPortMapPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "portmap", sendPortMap);
}

}  // namespace vexa::qvd
