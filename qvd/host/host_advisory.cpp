// Building the host advisories and their statistics fields.
#include "host_advisory.h"

#include <arpa/inet.h>

#include <vector>

#include "admin_addresses.h"
#include "client_listener.h"
#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "message_distribution.h"
#include "options.h"

namespace vexa::qvd {
namespace {

// Builds the HOST.START, HOST.STATUS and HOST.STOP messages in stages. createHostAdvisory makes
// the subject and the identity fields, buildHostStatus adds what START and STATUS carry, and
// finishHostAdvisory switches the message to its envelope view and fills in the routing fields, so
// data fields have to be added before that last stage. The message for the daemon manager skips
// the last stage and gets the network statistics instead. A builder that fails destroys its
// message and returns null, which its callers just pass on.
constexpr uint32_t kAdvisorySize = 1024;
constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 in network order

// One statistics field: its name and the counters it sums.
struct StatisticField {
  const char* name;
  // Indexes into ServiceCounters. The fields overlap: counter 9 is a part of "odl" and is also
  // "orrs" by itself, so the fields cannot be added up to a grand total.
  std::vector<int> counters;
};

// The table is built on the first call and shared by later ones; the language runs this
// initialization once even when several threads arrive together.
const std::vector<StatisticField>& statisticFields() {
  static const std::vector<StatisticField> fields = {
      {"ms", {kCounterMessagesSent}},
      {"bs", {kCounterBytesSent}},
      {"mr", {kCounterMessagesReceived}},
      {"br", {kCounterBytesReceived}},
      {"ps", {kCounterPacketsSent}},
      {"pr", {kCounterPacketsReceived}},
      {"rx", {6}},
      {"pm", {7}},
      {"idl", {12, 11, 5, 3, 2}},
      {"odl", {14, 13, 4, 1, 9}},
      {"irrs", {10}},
      {"orrs", {9}},
  };
  return fields;
}

// "httpaddr"/"httpport" or "hsaddr"/"hsport" when the port is set and the
// address is not the loopback address.
vexaStatus addAdminAddress(vexaMsg message, const char* addressName, const char* portName,
                           uint32_t address, uint16_t port) {
  // Leaving the pair out counts as success: the advisory still goes out, and refreshHostRecord on
  // the receiving side does without these fields.
  if (port == 0 || address == kLoopbackAddress) return VEXA_SUCCESS;
  vexaStatus status = vexaMsg_AddIPAddr32Ex(message, addressName, address, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(message, portName, port, 0);
  return status;
}

// The fields that START and STATUS share, after "hostaddr".
vexaStatus addAnnounceFields(DaemonService* service, vexaMsg message) {
  vexaStatus status = vexaMsg_AddU8Ex(message, "os", kHostOsCode, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "ver", kHostVersion, 0);
  const AdminAddresses admin = publishedAdminAddresses();
  if (status == VEXA_SUCCESS)
    status = addAdminAddress(message, "httpaddr", "httpport", admin.httpAddress, admin.httpPort);
  if (status == VEXA_SUCCESS)
    status = addAdminAddress(message, "hsaddr", "hsport", admin.httpsAddress, admin.httpsPort);
  vexaMsgDateTime now{};
  if (status == VEXA_SUCCESS) status = vexaMsg_GetCurrentTime(&now);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddDateTimeEx(message, "time", &now, 0);
  const int32_t up = cachedClock() - service->created;
  // Clamped at 0 because a negative difference would turn into a huge unsigned value (-1 becomes
  // 4294967295). A service created at 100 reports 60 when the clock shows 160; the receiver
  // subtracts this from its own clock to get a start time.
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddU32Ex(message, "up", static_cast<uint32_t>(up > 0 ? up : 0), 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddF64Ex(message, "rli", service->reliability, 0);
  return status;
}

// Left out of START. Like the other adders it stops at the first failure and leaves the
// half-filled message to its caller, which destroys it.
vexaStatus addStatusFields(DaemonService* service, vexaMsg message) {
  vexaStatus status = addServiceStatistics(service, message);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddIPPort16Ex(message, "ipport", listenerPort(listenRecord(0)), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringEx(message, "service", service->serviceText.c_str(), 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringEx(message, "network", service->networkText.c_str(), 0);
  return status;
}

}  // namespace

vexaMsg createHostAdvisory(DaemonService* service, const char* kind, uint32_t address,
                           uint16_t id) {
  char hex[16];
  _vexa_IPAddrToHexString(address, hex, sizeof hex);
  char name[64];
  _vexa_snprintf(name, sizeof name, "HOST.%s.%s", kind, hex);
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_CreateEx(&message, kAdvisorySize);
  if (status == VEXA_SUCCESS)
    status = _vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", name, nullptr);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPAddr32Ex(message, "hostaddr", address, 0);
  // The daemon's own option decides here, not `id`: with the option set, an id of 0 is still sent
  // as "cid" 0. The id is held in network order and sent as a host-order number, which the
  // receiver turns back with htons.
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0) {
    status = vexaMsg_AddU16Ex(message, "cid", ntohs(id), 0);
    if (status == VEXA_SUCCESS)
      status = vexaMsg_AddU16Ex(message, "scid", serviceSendSocketId(service), 0);
  }
  if (status == VEXA_SUCCESS) return message;
  _vexa_derror("failed to send HOST.%s: %s.", kind, vexaStatus_GetText(status));
  // The message is still null when its creation was the step that failed.
  if (message != nullptr) vexaMsg_Destroy(message);
  return nullptr;
}

// On failure the message is gone, so callers must drop their pointer when this returns false. The
// type is set and the message trimmed before the conversion, and the routing fields are written
// after it.
bool finishHostAdvisory(DaemonService* service, vexaMsg message, bool localOnly) {
  vexaStatus status = _vexaMsg_SetMsgType(message, "A");
  if (status == VEXA_SUCCESS) status = _vexaMsg_Trim(message);
  if (status == VEXA_SUCCESS) status = _vexaMsg_ConvertDataToEnvelope(message);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return false;
  }
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.servicePort = service->port;
  routing.sourceAddress = service->interfaceAddress;
  // Without a sending transport the service's configured send address stands in for the
  // transport's first address. A caller that wants a single receiver, as answerStatusRound does,
  // overwrites this afterwards.
  routing.destinationAddress =
      service->dataSend != nullptr ? service->dataSend->firstAddress() : service->sendAddress;
  routing.localOnly = localOnly ? 1 : 0;
  // Set for stops of other daemons too: the source is this daemon's interface even when "hostaddr"
  // names another host.
  routing.ownAdvisory = 1;
  return true;
}

namespace {

// HOST.START or HOST.STATUS with its fields, still in its data view.
vexaMsg buildHostStatus(DaemonService* service, bool start, bool select) {
  const char* kind = start ? "START" : "STATUS";
  vexaMsg message =
      createHostAdvisory(service, kind, service->interfaceAddress, options().reusePortNumber);
  if (message == nullptr) return nullptr;
  vexaStatus status = addAnnounceFields(service, message);
  // A START is the announce fields alone; a STATUS has them and the statistics, in this order.
  if (status == VEXA_SUCCESS && !start) status = addStatusFields(service, message);
  if (status == VEXA_SUCCESS && select) status = vexaMsg_AddU8Ex(message, "slct", 1, 0);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("failed to send HOST.%s: %s.", kind, vexaStatus_GetText(status));
    vexaMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

}  // namespace

vexaMsg createHostStatusMessage(DaemonService* service, bool start, bool select) {
  vexaMsg message = buildHostStatus(service, start, select);
  if (message == nullptr) return nullptr;
  // A false result means that the message was already destroyed, so returning null here leaks
  // nothing.
  return finishHostAdvisory(service, message, false) ? message : nullptr;
}

vexaMsg createManagerHostStatus(DaemonService* service) {
  vexaMsg message = buildHostStatus(service, false, false);
  if (message == nullptr) return nullptr;
  // The statistics go in while the message is still in its data view; it is never passed to
  // finishHostAdvisory and therefore carries none of the routing fields set there.
  if (addNetworkStatistics(service, message) != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

vexaMsg createHostStopMessage(DaemonService* service, uint32_t address, uint16_t id, bool remote) {
  vexaMsg message = createHostAdvisory(service, "STOP", address, id);
  if (message == nullptr) return nullptr;
  return finishHostAdvisory(service, message, remote) ? message : nullptr;
}

vexaStatus addStatisticsFields(vexaMsg message, const ServiceCounters& counters) {
  for (const StatisticField& field : statisticFields()) {
    uint64_t sum = 0;
    // Summed in 64 bits. With counters 12, 11, 5, 3 and 2 at 1, 0, 2, 0 and 4, "idl" is 7. The
    // table goes up to number 14, so the counter set needs at least 15 entries.
    for (int number : field.counters) sum += counters[static_cast<size_t>(number)];
    if (vexaStatus status = vexaMsg_AddU64Ex(message, field.name, sum, 0); status != VEXA_SUCCESS)
      return status;
  }
  return VEXA_SUCCESS;
}

vexaStatus addServiceStatistics(DaemonService* service, vexaMsg message) {
  vexaStatus status = addStatisticsFields(message, serviceTotals(service));
  if (status != VEXA_SUCCESS) return status;
  return vexaMsg_AddU32Ex(message, "cc", static_cast<uint32_t>(service->clients.size()), 0);
}

vexaStatus addNetworkStatistics(DaemonService* service, vexaMsg message) {
  const std::vector<DestinationCounters> records = serviceDestinations(service);
  // No records is a normal state: "na" is left out rather than added as an empty array.
  if (records.empty()) return VEXA_SUCCESS;
  std::vector<vexaMsg> entries;
  vexaStatus status = VEXA_SUCCESS;
  for (const DestinationCounters& record : records) {
    vexaMsg entry = nullptr;
    status = vexaMsg_Create(&entry);
    if (status != VEXA_SUCCESS) {
      _vexa_derror("out of memory populating network statistics (1).");
      break;
    }
    // Stored before it is filled, so that the loop at the end also destroys an entry whose fields
    // could not be added.
    entries.push_back(entry);
    const uint32_t address =
        IN_MULTICAST(ntohl(record.group)) ? record.group : service->interfaceAddress;
    status = vexaMsg_AddIPAddr32Ex(entry, "addr", address, 0);
    if (status == VEXA_SUCCESS) status = addStatisticsFields(entry, record.counters);
    if (status != VEXA_SUCCESS) {
      _vexa_derror("out of memory populating network statistics (1).");
      break;
    }
  }
  if (status == VEXA_SUCCESS) {
    status = vexaMsg_AddMsgArrayEx(message, "na", entries.data(),
                                   static_cast<uint32_t>(entries.size()), 0);
    if (status != VEXA_SUCCESS) _vexa_derror("out of memory populating network statistics (2).");
  }
  // Reached on success and on failure alike, since the loop above leaves by break and not by
  // return.
  for (vexaMsg entry : entries) vexaMsg_Destroy(entry);
  return status;
}

}  // namespace vexa::qvd
