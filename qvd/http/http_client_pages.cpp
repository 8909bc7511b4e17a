// The client list, one client, and the host list of a service. Texts that
// come from applications and other daemons are escaped with blanks as
// "&nbsp;"; an application's HTTP address becomes a link only when it is
// a plain "http://" or "https://" address (httpLinkable).
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon.h"
#include "daemon_client.h"
#include "daemon_service.h"
#include "host_records.h"
#include "http_admin.h"
#include "http_info_pages.h"
#include "http_page_text.h"
#include "http_state.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {
namespace {

// The four cells follow the order of the headings in sendClients, and each placeholder must match
// a key that appendClientRows passes to httpFilled.
constexpr const char kClientRow[] =
    "<tr><td>$_DESCRIPTION_$</td><td>$_USERID_$</td><td>$_PORT_$</td><td>$_IDREF_$</td></tr>\n";
constexpr const char kHostRow[] =
    "<tr><td>$_HOSTNAME_$</td><td>$_IPLINK_$</td><td>$_VERSION_$</td><td>$_UPTIME_$</td></tr>\n";

// Reads state that changes with the client's life, so both callers hold the client's lock. A
// client counts as defunct when either condition holds, even if it is still in a table.
bool isDefunct(const DaemonClient* client) {
  return !client->alive || client->transition == kTransitionDefunct;
}

// The description, as a link to the application's own address when that
// is a plain HTTP or HTTPS address.
std::string describedClient(const DaemonClient* client) {
  const std::string text = httpClientText(client->description);
  // Without a linkable address the text is returned bare, so the description still shows but is
  // not clickable.
  if (client->http.empty() || !httpLinkable(client->http)) return text;
  return "<a href=\"" + httpEscaped(client->http.c_str(), 0) + "\">" + text + "</a>";
}

// The rows of the service's listed clients (service locked).
void appendClientRows(DaemonService* service, std::string& rows) {
  // The stored port is in network byte order; it is converted once here for both the link and the
  // Service column.
  const uint16_t port = ntohs(service->port);
  for (const auto& [id, client] : service->clients) {
    MutexHold hold(&client->lock);
    // Clients without a service port, a name or a session name are left out, so rows can stay
    // empty even when the table is not.
    if (isDefunct(client) || client->servicePort == 0 || !client->named ||
        client->sessionName.empty())
      continue;
    // The longest result, with port 65535 and id 4294967295, is 40 characters, so it fits with its
    // terminator. sendClientDetail parses the same port:id pair back from the link.
    char reference[64];
    std::snprintf(reference, sizeof reference, "<a href=/client_detail?%u:%u>", port,
                  client->clientId);
    rows += httpFilled(kClientRow,
                       {{"$_DESCRIPTION_$", describedClient(client)},
                        {"$_USERID_$", httpClientText(client->userId)},
                        {"$_PORT_$", std::to_string(port)},
                        {"$_IDREF_$", reference + httpClientText(client->sessionName) + "</a>"}});
  }
}

// Without arguments this lists the clients of all services; with arguments they must parse as a
// port that has a service, otherwise the reply is not found. Each service in the vector holds a
// reference that is released exactly once, on the normal or the exception path.
void sendClients(vexaMsg request) {
  const char* arguments = httpSessionArgs(request);
  std::vector<DaemonService*> services;
  std::string title = "Clients [All Services]";
  if (arguments != nullptr) {
    std::optional<uint16_t> port = httpParsePort(arguments);
    // The parsed port is in host order, while findService takes network order.
    DaemonService* service = port ? findService(htons(*port)) : nullptr;
    if (service == nullptr) {
      httpSendNotFound(request);
      return;
    }
    services.push_back(service);
    title = "Clients [service " + std::to_string(*port) + "]";
  } else {
    services = retainAllServices();
  }
  std::string rows;
  try {
    for (DaemonService* service : services) {
      MutexHold hold(&service->lock);
      // A reference keeps the service object in memory but does not keep it alive, so the flag is
      // tested under the lock.
      if (service->alive) appendClientRows(service, rows);
    }
  } catch (...) {
    // Building strings can throw. Unwinding has already dropped the service lock when this handler
    // runs, so the references are released unlocked before the exception goes on.
    for (DaemonService* service : services) serviceRelease(service);
    throw;
  }
  for (DaemonService* service : services) serviceRelease(service);
  if (rows.empty()) rows = httpNoInformationRow(4);
  const std::string body = httpDetailBox(
      title, httpPageTable(httpHeaderRow({"Description", "User", "Service", "Identifier"}) + rows));
  httpSendFrame(request, title.c_str(), body.c_str());
}

// Both arguments go into the markup unescaped, so callers must escape outside text first. That
// also lets the Subscriptions row pass a link as its label.
std::string row(const std::string& label, const std::string& value) {
  return "<tr><td width=\"40%\"><b>" + label + "</b></td><td>" + value + "</td></tr>\n";
}

// The rows of one client (client locked); none when it is not initialised.
std::optional<std::string> clientRows(DaemonClient* client, uint16_t port) {
  if (isDefunct(client) || client->servicePort == 0) return std::nullopt;
  std::string host = "unknown", peerPort = "unknown";
  // An internal client gets fixed values instead of a socket lookup. Any other client without a
  // link or socket keeps "unknown" in both fields.
  if (client->internal) {
    host = "127.0.0.1";
    peerPort = "IPC";
  } else if (client->link != nullptr) {
    if (vexaTcpSocket* socket = _vexaIpq_GetSocket(client->link)) {
      uint32_t address = 0;
      uint16_t wirePort = 0;
      _vexaTcpSocket_GetPeer(socket, &address, &wirePort);
      host = httpDottedAddress(address);
      peerPort = std::to_string(ntohs(wirePort));
    }
  }
  char version[48];
  std::snprintf(version, sizeof version, "%d.%d.%d", static_cast<int>(client->versionMajor),
                static_cast<int>(client->versionMinor), static_cast<int>(client->versionUpdate));
  // A client that requested no particular port shows the service port it has.
  const uint16_t original =
      client->requestedPort != 0 ? client->requestedPort : client->servicePort;
  std::string rows;
  rows += row("Description:", httpClientText(client->description));
  rows += row("User:", httpClientText(client->userId));
  rows += row("Service:", std::to_string(port));
  rows += row("Original Service:", std::to_string(ntohs(original)));
  rows += row("Host:", host);
  rows += row("Port:", peerPort);
  rows += row("Pid:", client->processId == 0 ? "unknown" : std::to_string(client->processId));
  rows += row("Identifier:", httpClientText(client->sessionName));
  rows += row("Version:", version);
  rows += row("<a href=/subs?" + std::to_string(port) + ":" + std::to_string(client->clientId) +
                  ">Subscriptions:</a>",
              std::to_string(client->subscriptionCount));
  return rows;
}

void sendClientDetail(vexaMsg request) {
  const char* arguments = httpSessionArgs(request);
  std::optional<PortAndId> parsed =
      arguments != nullptr ? httpParsePortAndClient(arguments) : std::nullopt;
  // The lookup uses only the id; the port from the request serves for display and for the
  // subscriptions link.
  DaemonClient* client = parsed ? findClient(parsed->id) : nullptr;
  if (client == nullptr) {
    httpSendNotFound(request);
    return;
  }
  std::optional<std::string> rows;
  try {
    MutexHold hold(&client->lock);
    rows = clientRows(client, parsed->port);
  } catch (...) {
    clientRelease(client);
    throw;
  }
  // The rows are a finished copy of the text, so the client can be unlocked and released before
  // any reply is sent, including the not found reply for a client that gave no rows.
  clientRelease(client);
  if (!rows) {
    httpSendNotFound(request);
    return;
  }
  const std::string body =
      httpDetailBox("Client Information",
                    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n" +
                        *rows + "</table>\n");
  httpSendFrame(request, "Client Information", body.c_str());
}

// Gives hours, minutes and seconds, with hours running past 24: 93784 seconds become "26:03:04". A
// start time of zero, or one ahead of the cached clock, gives "00:00:00".
std::string uptime(int32_t startTime) {
  int32_t seconds = startTime == 0 ? 0 : cachedClock() - startTime;
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

// One host row (service locked).
std::string hostRow(const HostRecord& host, const std::string& linkArguments) {
  const std::string address = httpDottedAddress(host.address);
  const std::string name = host.name.empty() ? "[unresolved]" : httpEscaped(host.name.c_str());
  std::string nameCell = name, addressCell = address;
  const char* scheme = nullptr;
  uint32_t linkAddress = 0;
  uint16_t linkPort = 0;
  // HTTP wins when the host has both ports. The link uses the address stored with the chosen port,
  // which may differ from the host address shown in the cell.
  if (host.httpPort != 0) {
    scheme = "http";
    linkAddress = host.httpAddress;
    linkPort = host.httpPort;
  } else if (host.httpsPort != 0) {
    scheme = "https";
    linkAddress = host.httpsAddress;
    linkPort = host.httpsPort;
  }
  if (scheme != nullptr) {
    char target[128];
    std::snprintf(target, sizeof target, "<a href=%s://%s:%u/service_detail?%s>", scheme,
                  httpDottedAddress(linkAddress).c_str(), static_cast<unsigned>(ntohs(linkPort)),
                  linkArguments.c_str());
    addressCell = target + address + "</a>";
    // An unresolved host keeps its placeholder as plain text; only its address cell carries the
    // link.
    if (!host.name.empty()) nameCell = target + name + "</a>";
  }
  return httpFilled(kHostRow, {{"$_HOSTNAME_$", nameCell},
                               {"$_IPLINK_$", addressCell},
                               {"$_VERSION_$", httpClientText(host.version)},
                               {"$_UPTIME_$", uptime(host.startTime)}});
}

void sendHosts(vexaMsg request) {
  const char* arguments = httpSessionArgs(request);
  std::optional<PortAndId> parsed =
      arguments != nullptr ? httpParsePortOptionalGroup(arguments) : std::nullopt;
  DaemonService* service = parsed ? findService(htons(parsed->port)) : nullptr;
  if (service == nullptr) {
    httpSendNotFound(request);
    return;
  }
  std::string linkArguments = std::to_string(parsed->port);
  std::string title = "Host List [service " + std::to_string(parsed->port);
  if (parsed->id != 0) {
    linkArguments += ":" + httpDottedAddress(parsed->id);
    title += " MC " + httpDottedAddress(parsed->id);
  }
  title += "]";
  std::string rows;
  try {
    MutexHold hold(&service->lock);
    // The host records are read only under the service lock; each row copies what it needs, so
    // nothing refers to them after the release below.
    for (const auto& [key, host] : service->hosts) rows += hostRow(*host, linkArguments);
  } catch (...) {
    serviceRelease(service);
    throw;
  }
  serviceRelease(service);
  if (rows.empty()) rows = httpNoInformationRow(5);
  const std::string body = httpDetailBox(
      title, httpPageTable(httpHeaderRow({"Hostname", "IP address", "Version", "Uptime"}) + rows));
  httpSendFrame(request, title.c_str(), body.c_str());
}

}  // namespace

void httpClientsPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "clients", sendClients);
}

void httpClientDetailPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "client_detail", sendClientDetail);
}

void httpHostsPage(vexaEvent, vexaMsg request, void*) {
  httpServeInformationPage(request, "hosts", sendHosts);
}

}  // namespace vexa::qvd
