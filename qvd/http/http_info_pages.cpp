// The general information page, the service list, one service's
// statistics and alerts, and one multicast group's statistics.
#include "http_info_pages.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "client_listener.h"
#include "daemon.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "host_address.h"
#include "http_admin.h"
#include "http_page_text.h"
#include "http_state.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "qvdm_internal.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// At most 50 alerts are listed, and those less than 300 seconds old are set in bold.
constexpr size_t kAlertsShown = 50;
constexpr double kRecentAlertSeconds = 300;
// A store name is shortened only when it is longer than 64 characters; "..." and the last 60 then
// make 63, so the shortened form stays within the limit.
constexpr size_t kStoreNameShown = 64, kStoreTailShown = 60;

// The alert's code is the index into this table, so the order is fixed and a new text belongs at
// the end. The 15 entries serve codes 0 to 14; alertsBody() handles larger ones.
const char* const kAlertTexts[] = {
    "Corrupt message detected.",
    "Rejected retransmission requests from remote daemon.",
    "Inbound data loss, sequence falls outside window.",
    "Inbound data loss has occurred.",
    "Outbound point to point data loss has occurred.",
    "Inbound point to point data loss has occurred.",
    "Outbound retransmission sent.",
    "Inbound data packets missed.",
    "Detected a remote daemon restart.",
    "Ignored retransmission request due to excessive loss.",
    "Suppressed retransmission request due to excessive loss.",
    "Multicast destination address missing from KOAL packet.",
    "Multicast destination unexpectedly present in KOAL packet.",
    "Multicast destination address missing from retransmission request packet.",
    "Multicast destination unexpectedly present in retransmission request packet.",
};

std::string number(uint64_t value) { return std::to_string(value); }

// The format must take exactly one double. Text beyond 63 characters is cut off.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Label and value go into the markup as they are, because several callers pass links. Text that
// comes from outside must be escaped by the caller.
std::string row(const std::string& label, const std::string& value) {
  return "<tr><td width=\"40%\"><b>" + label + "</b></td><td>" + value + "</td></tr>\n";
}

std::string localTime(int64_t seconds, bool withDate) {
  vexaLocalTime local{};
  _vexa_SplitLocalTime(seconds, &local);
  char text[48];
  if (withDate)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d  (%02d:%02d:%02d)", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.hour, local.minute, local.second);
  return text;
}

// ---- index.html -------------------------------------------------------------

std::string storeText() {
  const std::optional<std::string>& store = options().store;
  if (!store || store->empty()) return "<i>none</i>";
  // The end of the path is kept because it holds the file's own name. Cutting comes before
  // escaping, so an entity such as "&amp;" cannot be split in the middle.
  if (store->size() > kStoreNameShown)
    return "..." + httpEscaped(store->substr(store->size() - kStoreTailShown).c_str());
  return httpEscaped(store->c_str());
}

// The managed and control channel rows' values.
void managerRows(std::string* managed, std::string* control) {
  *managed = "<!-- managed -->no<!-- /managed -->";
  *control = "disabled";
  // An unmanaged daemon keeps the values "no" and "disabled" set above. From here on the later
  // steps only refine "yes" and "unavailable", so an early return still leaves both rows filled.
  if (!options().managed) return;
  *managed = "<!-- managed -->yes<!-- /managed -->";
  *control = "unavailable";
  DaemonManager* dm = manager();
  if (dm == nullptr) return;
  std::string name, url;
  uint16_t controlPort = 0;
  uint32_t first = 0, second = 0;
  bool linked = false;
  {
    // Everything needed is copied out while the lock is held, and the texts are built afterwards.
    // The manager's service pointer is followed only inside this block.
    ManagerLock hold(dm);
    name = dm->managerName;
    url = dm->managerUrl;
    // Without a service the control channel stays "unavailable", even though the manager exists.
    if (dm->service != nullptr) {
      linked = true;
      controlPort = dm->controlPort;
      first = dm->service->interfaceAddress;
      second = dm->service->sendAddress;
    }
  }
  if (!name.empty()) {
    const std::string shownName = httpEscaped(name.c_str(), kEscapeBlanksAsEntity);
    // A name becomes a link only when its URL passes httpLinkable(); otherwise it is shown as
    // plain text. Both parts are escaped, as the manager supplies them.
    if (httpLinkable(url))
      *managed += " (<a href=\"" + httpEscaped(url.c_str(), 0) + "\">" + shownName + "</a>)";
    else
      *managed += " (" + shownName + ")";
  }
  if (linked) {
    char text[64];
    std::snprintf(text, sizeof text, "%u:%s;%s", static_cast<unsigned>(ntohs(controlPort)),
                  httpDottedAddress(first).c_str(), httpDottedAddress(second).c_str());
    *control = text;
  }
}

std::string indexBody() {
  size_t services = 0;
  // The list comes with a reference on each service, so every one is released, including those not
  // alive and therefore not counted.
  for (DaemonService* service : retainAllServices()) {
    if (service->alive) ++services;
    serviceRelease(service);
  }
  const HostValues& host = hostValues();
  // The port shown is that of the first listen record; 0 is shown as "N/A".
  const uint16_t clientPort = ntohs(listenerPort(listenRecord(0)));
  const HttpBuildKind kind = httpState().build.kind;
  std::string rows;
  rows += row("component:", httpProgramName(kind));
  rows += row("version:", httpVersionText());
  rows += row("host name:", httpEscaped(host.hostName));
  rows += row("user name:", httpClientText(daemonUserName() != nullptr ? daemonUserName() : ""));
  rows += row("IP address:", httpDottedAddress(host.defaultAddress));
  rows += row("client port:", clientPort == 0 ? "N/A" : std::to_string(clientPort));
  rows += row("IPC pathname:", "<!-- pathname -->N/A<!-- /pathname -->");
  rows += row("network services:", std::to_string(services));
  // The kQvd build gets no store row at all; the other kinds show one even when no store is set.
  if (kind != HttpBuildKind::kQvd) rows += row("store file:", storeText());
  rows += row("process ID:", std::to_string(daemonProcessId()));
  std::string managed, control;
  managerRows(&managed, &control);
  rows += row("managed:", managed);
  rows += row("control channel:", control);
  rows += row("inbox port:", std::to_string(ntohs(options().reusePortNumber)));
  return httpDetailBox("General Information", httpPageTable(rows));
}

// ---- services -------------------------------------------------------------

const char kServiceRow[] =
    "<tr><td>$_PORTREF_$</td><td>$_IPADDR_$</td><td>$_HOSTCOUNT_$</td>"
    "<td>$_CLIENTCOUNT_$</td></tr>\n";

// The network addresses text of a service (service locked); none when it
// cannot be made.
std::optional<std::string> networkAddresses(DaemonService* service) {
  // The text is handed over to this function and must be given back with std::free, so it is
  // copied into a string first.
  char* text = formatNetworkAddresses(service->dataSend, service->dataReceive);
  if (text == nullptr) return std::nullopt;
  std::string copy = text;
  std::free(text);
  return copy;
}

// The rows of the services page, or none when memory runs out (logged).
std::optional<std::string> serviceRows() {
  std::vector<DaemonService*> services = retainAllServices();
  std::string rows;
  bool failed = false;
  // Services are listed from the last to the first. After a failure the loop keeps going but does
  // no more work, and the references are given back in one place below.
  for (auto each = services.rbegin(); each != services.rend(); ++each) {
    DaemonService* service = *each;
    if (failed || !service->alive) continue;
    const uint16_t port = ntohs(service->port);
    // The mapping lookup takes the port in network order, as the service stores it; the converted
    // value serves for the texts and links.
    const bool mapped = qvdmIsPortMapped(service->port) != 0;
    // Each service is locked only for its own row, which keeps its addresses and its host and
    // client counts consistent with one another. The hold ends with the iteration, also on
    // continue.
    MutexHold hold(&service->lock);
    std::string portRef, addresses;
    // A mapped port links to its subject map and shows its number as plain text. Other ports link
    // to the detail page and show their network addresses.
    if (mapped) {
      portRef = std::to_string(port);
      addresses = "<a href=/subjectmap_detail?" + std::to_string(port) + "><i>Subject Map</i></a>";
    } else {
      portRef =
          "<a href=/service_detail?" + std::to_string(port) + ">" + std::to_string(port) + "</a>";
      std::optional<std::string> text = networkAddresses(service);
      if (!text) {
        _vexa_derror("out of memory generating services page (3).");
        failed = true;
        continue;
      }
      addresses = *text;
    }
    rows += httpFilled(kServiceRow, {{"$_PORTREF_$", portRef},
                                     {"$_IPADDR_$", addresses},
                                     {"$_HOSTCOUNT_$", number(service->hosts.size())},
                                     {"$_CLIENTCOUNT_$", number(service->clients.size())}});
  }
  // The references are given back after the loop, when no service lock is held any more.
  for (DaemonService* service : services) serviceRelease(service);
  // None means failure; an empty string means there was no live service to list.
  // sendServicesPage() treats the two differently.
  if (failed) return std::nullopt;
  return rows;
}

void sendServicesPage(vexaMsg request) {
  std::optional<std::string> rows;
  try {
    // Both ways of running out of memory, the exception and the logged none, end in the same
    // not-found answer below.
    rows = serviceRows();
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory generating services page.");
  }
  if (!rows) {
    httpSendNotFound(request);
    return;
  }
  if (rows->empty()) *rows = httpNoInformationRow(5);
  const std::string body = httpDetailBox(
      "Services", httpPageTable(httpHeaderRow({"Service", "Network", "Hosts", "Clients"}) + *rows));
  httpSendFrame(request, "Services", body.c_str());
}

// ---- statistics -----------------------------------------------------------

struct Statistics {
  // Copied or computed before the page is formatted; whatever the caller does not fill in stays
  // zero and is shown as zero.
  uint64_t counters[kStatisticCount] = {};
  double rates[kRateCount] = {};  // counters 17 to 22, per second
};

double rateOf(const Statistics& statistics, StatisticIndex index) {
  // Rates are stored from position 0, so counter 17 finds its rate in rates[0] and counter 22 in
  // rates[5]. An index outside that range would read beyond the array.
  return statistics.rates[static_cast<uint32_t>(index) - kFirstRateIndex];
}

// Shared by the service page and the group page. The two flags only choose which counters stand
// for the bad packets and bad retransmission requests; all other rows are the same.
std::string statisticsBody(const Statistics& s, bool multicast, bool group) {
  using I = StatisticIndex;
  auto count = [&](uint32_t index) { return number(s.counters[index]); };
  auto counter = [&](I index) { return count(static_cast<uint32_t>(index)); };
  auto rate = [&](I index) { return formatted("%.01f", rateOf(s, index)); };
  std::string rows;
  rows += row("Inbound Rates (per second)", "");
  rows += row("msgs", rate(I::kMessagesReceived));
  rows += row("bytes", rate(I::kBytesReceived));
  rows += row("pkts", rate(I::kPacketsReceived));
  rows += row("Outbound Rates (per second)", "");
  rows += row("msgs", rate(I::kMessagesSent));
  rows += row("bytes", rate(I::kBytesSent));
  rows += row("pkts", rate(I::kPacketsSent));
  rows += row("Inbound Counts", "");
  rows += row("msgs", counter(I::kMessagesReceived));
  rows += row("bytes", counter(I::kBytesReceived));
  rows += row("Outbound Counts", "");
  rows += row("msgs", counter(I::kMessagesSent));
  rows += row("bytes", counter(I::kBytesSent));
  rows += row("Inbound Packet Totals", "");
  rows += row("pkts", counter(I::kPacketsReceived));
  rows += row("missed", count(7));
  // Two separate loss counters are shown as one figure: 3 in one and 4 in the other appear as 7.
  rows += row("lost MC", number(s.counters[2] + s.counters[3]));
  rows += row("lost PTP", count(5));
  rows += row("suppressed MC", count(10));
  // A multicast service or a group shows counter 11 here, other services counter 12. The "bad
  // retreqs" row makes the same choice between 13 and 14.
  rows += row("bad pkts", count(group || multicast ? 11 : 12));
  rows += row("Outbound Packet Totals", "");
  rows += row("pkts", counter(I::kPacketsSent));
  rows += row("retrans", count(6));
  rows += row("lost MC", count(1));
  rows += row("lost PTP", count(4));
  rows += row("shed MC", count(9));
  rows += row("bad retreqs", count(group || multicast ? 13 : 14));
  return httpDetailBox("Statistics", httpPageTable(rows));
}

std::string alertsBody(const std::deque<ServiceAlert>& alerts, double now) {
  if (alerts.empty()) return httpDetailBox("Information Alerts", "<center>none</center>");
  std::string text;
  size_t shown = 0;
  // Runs from the back of the queue to the front and stops after 50, so a longer queue shows only
  // its last 50 entries.
  for (auto each = alerts.rbegin(); each != alerts.rend() && shown < kAlertsShown;
       ++each, ++shown) {
    const ServiceAlert& alert = *each;
    // At a time of 1000 an alert from 701 is 299 seconds old and bold; one from 700 is exactly 300
    // and not.
    const bool bold = now - static_cast<double>(alert.time) < kRecentAlertSeconds;
    text += "<font color=#000000>";
    if (bold) text += "<b>";
    text += localTime(alert.time, false) + " : ";
    const uint32_t type = alert.code;
    // These four codes are shown in dark red. The same test closes the tag after the text, so both
    // lists must be changed together or the markup becomes unbalanced.
    if (type == 0 || type == 2 || type == 3 || type == 5) text += "<font color=#A00000>";
    // The bound is checked before the table is read: code 14 gives the last text, code 15 "Invalid
    // alert type."
    text += type < std::size(kAlertTexts) ? kAlertTexts[type] : "Invalid alert type.";
    if (type == 0 || type == 2 || type == 3 || type == 5) text += "</font>";
    if (!alert.hosts.empty()) {
      text += " (";
      for (size_t i = 0; i < alert.hosts.size(); ++i) {
        if (i > 0) text += ", ";
        text += httpDottedAddress(alert.hosts[i]);
      }
      text += ")";
    }
    if (bold) text += "</b>";
    text += "</font><br>\n";
  }
  return httpDetailBox("Information Alerts", text);
}

// ---- service_detail ---------------------------------------------------------

std::string serviceSummary(DaemonService* service, uint16_t port, uint32_t group,
                           int32_t subscriptions) {
  // The service must be locked by the caller, because its addresses, clients and hosts are read
  // here. When no address text can be made, the row falls back to the interface address.
  std::optional<std::string> addresses = networkAddresses(service);
  const bool multicast = httpServiceIsMulticast(service);
  std::string linkArguments = std::to_string(port), subsArguments = std::to_string(port);
  if (multicast && group != 0) {
    linkArguments += ":" + httpDottedAddress(group);
    subsArguments += ":0:" + httpDottedAddress(group);
  }
  std::string rows;
  rows += row("service:", std::to_string(port));
  rows += row("network:", addresses ? *addresses : httpDottedAddress(service->interfaceAddress));
  rows += row("reliability:", formatted("%g", service->reliability.load()) + " seconds");
  rows += row("creation:", localTime(service->created, true));
  rows += row("<a href=/clients?" + std::to_string(port) + ">clients:</a>",
              number(service->clients.size()));
  rows += row("<a href=/hosts?" + linkArguments + ">hosts:</a>", number(service->hosts.size()));
  rows +=
      row("<a href=/subs?" + subsArguments + ">subscriptions:</a>", std::to_string(subscriptions));
  rows += row("communication ID:", std::to_string(ntohs(service->sendSocketId)));
  return httpPageTable(rows);
}

}  // namespace

void httpIndexPage(vexaEvent, vexaMsg request, void*) {
  if (httpCheckSecureAccess(request, "index.html", kInformationPage) != 0) return;
  std::string body;
  // The whole body is made before anything is sent, so running out of memory can still be answered
  // with a single error page.
  try {
    body = indexBody();
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory generating main page.");
    httpSendNotFound(request);
    return;
  }
  httpSendFrame(request, "General Information", body.c_str());
}

void httpServicesPage(vexaEvent, vexaMsg request, void*) {
  if (httpCheckSecureAccess(request, "services", kInformationPage) != 0) return;
  sendServicesPage(request);
}

void httpServiceDetailPage(vexaEvent, vexaMsg request, void*) {
  if (httpCheckSecureAccess(request, "service_detail", kInformationPage) != 0) return;
  const char* arguments = httpSessionArgs(request);
  std::optional<PortAndId> parsed =
      arguments != nullptr ? httpParsePortOptionalGroup(arguments) : std::nullopt;
  // Services are looked up by the port in network order, while the parsed port is in host order. A
  // service found here carries a reference that both exits below give back.
  DaemonService* service = parsed ? findService(htons(parsed->port)) : nullptr;
  // Missing arguments, arguments that do not parse and an unknown port all end in the service
  // list. Past this point the parsed value is known to exist.
  if (service == nullptr) {
    sendServicesPage(request);
    return;
  }
  std::string body;
  char title[64];
  std::snprintf(title, sizeof title, "Service Information [%d]", parsed->port);
  try {
    // The hold belongs to the try block, so the lock is released before the service is, both on
    // the normal path and when the exception unwinds into the handler.
    MutexHold hold(&service->lock);
    const int32_t subscriptions = httpCountServiceSubscriptions(service);
    Statistics statistics;
    // The counters and rates are copied under the same lock as the counts and alerts, so the page
    // shows one moment of the service.
    std::copy(std::begin(service->statistics.counters), std::end(service->statistics.counters),
              statistics.counters);
    std::copy(std::begin(service->statistics.rates), std::end(service->statistics.rates),
              statistics.rates);
    body =
        httpDetailBox("Summary", serviceSummary(service, parsed->port, parsed->id, subscriptions));
    body += statisticsBody(statistics, httpServiceIsMulticast(service), false);
    body += alertsBody(service->statistics.alerts, vexa::clock::now());
  } catch (const std::bad_alloc&) {
    serviceRelease(service);
    httpSendNotFound(request);
    return;
  }
  serviceRelease(service);
  // Sending comes after the lock and the reference are gone; the page needs only the finished
  // text.
  httpSendFrame(request, title, body.c_str(), HttpRefresh::kTenSeconds);
}

void sendGroupDetail(vexaMsg request);

void httpGroupDetailPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "group_detail", sendGroupDetail);
}

void sendGroupDetail(vexaMsg request) {
  const char* arguments = httpSessionArgs(request);
  std::optional<PortAndId> parsed =
      arguments != nullptr ? httpParsePortAndGroup(arguments) : std::nullopt;
  if (!parsed) {
    httpSendNotFound(request);
    return;
  }
  const uint16_t port = parsed->port;
  const uint32_t group = parsed->id;
  Statistics statistics;
  size_t subscribers = 0;
  int64_t subscriptions = 0;
  // An unknown service is not an error here: the page still appears, with zero subscribers,
  // subscriptions and statistics.
  if (DaemonService* service = findService(htons(port))) {
    GroupStatistics record;
    bool known = false;
    {
      MutexHold hold(&service->lock);
      // Only the copy is made under the service lock; the rates are worked out afterwards from the
      // record.
      known = copyGroupStatistics(service, group, &record);
    }
    if (known) {
      std::copy(record.counters.begin(), record.counters.end(), statistics.counters);
      const double elapsed = vexa::clock::now() - record.sampled;
      // The loop condition also guards the division: with no sampling time yet, or no time passed
      // since it, the rates stay 0.
      for (uint32_t i = 0; i < kRateCount && record.sampled > 0 && elapsed > 0; ++i) {
        const uint32_t index = kFirstRateIndex + i;
        // The rate is the growth since the sampling divided by the seconds since then: a counter
        // that went from 1000 to 1200 in 4 seconds gives 50 per second.
        statistics.rates[i] =
            static_cast<double>(record.counters[index] - record.atSampling[index]) / elapsed;
      }
    }
    // The network comes with its own reference and is locked after the service lock has been given
    // up. None means nobody is counted for the group.
    if (DaemonNetwork* network = httpGroupNetwork(service, htons(port), group)) {
      {
        MutexHold hold(&network->lock);
        subscribers = network->perSession.size();
        // Each entry is one session with its number of subscriptions. Two sessions holding 3 and 1
        // make 2 subscribers and 4 subscriptions.
        for (const auto& [id, count] : network->perSession) subscriptions += count;
      }
      networkRelease(network);
    }
    serviceRelease(service);
  }
  const std::string groupText = httpDottedAddress(group);
  std::string rows;
  rows += row("service:", std::to_string(port));
  rows += row("group:", groupText);
  rows += row("subscribers:", number(subscribers));
  // The label becomes a link only when there are subscriptions to list. Its arguments have the
  // same port, 0 and group form as on the service page.
  const std::string label = subscriptions != 0 ? "<a href=/subs?" + std::to_string(port) +
                                                     ":0:" + groupText + ">subscriptions:</a>"
                                               : "subscriptions:";
  rows += row(label, std::to_string(subscriptions));
  std::string body =
      httpDetailBox("Summary", httpPageTable(rows)) + statisticsBody(statistics, true, true);
  char title[80];
  std::snprintf(title, sizeof title, "Group Information [%d MC %s]", port, groupText.c_str());
  httpSendFrame(request, title, body.c_str(), HttpRefresh::kTenSeconds);
}

}  // namespace vexa::qvd
