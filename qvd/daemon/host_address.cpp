/*
 * Works out once which address and UDP port stand for this host and keeps them in one file-wide
 * record. Initialisation first secures the kept interface table, then finds a candidate address,
 * and walks the table to see whether an interface has it and which entry could replace it. The
 * record is written without a lock, so initialisation and release must not overlap with readers.
 * Release drops the table and the record together.
 */
#include "host_address.h"

#include <arpa/inet.h>

#include <span>

#include "daemon_log.h"
#include "netif.h"

namespace vexa::qvd {
namespace {

HostValues values;

constexpr uint32_t loopbackAddress() { return 0x0100007Fu; }  // 127.0.0.1 in network order

bool resolveHostName(bool log, uint32_t* address) {
  if (values.hostName[0] == '\0') return false;
  if (!_vexa_HostNameToIPAddr(values.hostName, address)) {
    if (log) _vexa_derror("Unable to resolve my own hostname!");
    return false;
  }
  if (log) _vexa_derror("Hostname IP address: %s", ipAddressText(*address));
  return true;
}

// Leaves a matched candidate alone. A resolved address that no interface has is logged even when
// `log` is false, then replaced like an unresolved one.
void chooseDefaultAddress(bool log, bool resolved, bool matched, uint32_t firstOther) {
  if (resolved && matched) return;
  if (resolved) {
    _vexa_derror(
        "IP configuration error: The hostname IP address does not "
        "match any interface in the "
        "system.");
  }
  values.defaultAddress = firstOther != 0 ? firstOther : loopbackAddress();
  if (log)
    _vexa_derror("Using address %s as the default interface", ipAddressText(values.defaultAddress));
}

uint16_t lookUpServicePort() {
  uint16_t port;
  if (_vexa_ServiceNameToPort("velorin", "udp", &port)) return port;
  // Converted to network order, as defaultServicePort is kept that way.
  return htons(kFallbackServicePort);
}

}  // namespace

const HostValues& hostValues() { return values; }

vexaStatus initHostAddress(bool log) {
  if (netifKeepInterfaceTable() != 0) return VEXA_OS_ERROR;
  std::span<const InterfaceEntry> table;
  netifKeptTable(&table);
  values.interfaceCount = static_cast<int>(table.size());

  if (!_vexa_GetHostName(values.hostName, sizeof values.hostName)) {
    values.hostName[0] = '\0';
    _vexa_derror("Unable to determine my own hostname!");
  } else if (log) {
    _vexa_derror("Hostname: %s", values.hostName);
  }
  // A non-zero address already in the record becomes the candidate and skips name resolution. It
  // must still match an interface, or the first other one takes its place.
  uint32_t named = values.defaultAddress;
  bool resolved = named != 0 || resolveHostName(log, &named);

  uint32_t firstOther = 0;
  bool matched = false;
  for (const InterfaceEntry& entry : table) {
    if (log)
      _vexa_derror("Detected IP interface: %s (%s)", ipAddressText(entry.address), entry.name);
    if (firstOther == 0 && entry.address != loopbackAddress()) firstOther = entry.address;
    if (resolved && entry.address == named) matched = true;
  }
  if (resolved && matched) values.defaultAddress = named;
  chooseDefaultAddress(log, resolved, matched, firstOther);
  values.defaultServicePort = lookUpServicePort();
  return VEXA_SUCCESS;
}

void setHostValuesForTest(const HostValues& given) { values = given; }

void releaseHostAddress() {
  netifReleaseKeptTable();
  values = HostValues{};
}

}  // namespace vexa::qvd
