// Parsing of service and network specifications. Each part of a network
// text is copied into a bounded buffer before it is read, so a long text
// is cut, never overrun.
#include "network_spec.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "daemon_log.h"
#include "derror.h"
#include "host_address.h"
#include "netif.h"
#include "options.h"

namespace vexa::qvd {
namespace {

// Turns a service text and a network text into a NetworkSpec. parseNetworkSpec settles the port
// first, splits the network text at its semicolons, resolves the first part to an interface, reads
// the second as groups and the third as the send address. The send address starts as the
// interface's broadcast address, gives way to the first group and last to the third part, so these
// steps depend on their order. The first step that fails ends the parse with its status.
constexpr size_t kPartSize = 1024;

struct Part {
  char text[kPartSize] = {};
  bool present = false;
  bool empty() const { return text[0] == '\0'; }
};

// Splits "interface;groups;send" into its three parts.
void splitNetwork(const char* network, Part (&parts)[3]) {
  std::string_view rest = network != nullptr ? network : "";
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && network == nullptr) break;
    // The third part takes all that is left, later semicolons included: "a;b;c;d" gives "a", "b"
    // and "c;d".
    size_t end = i < 2 ? rest.find(';') : std::string_view::npos;
    std::string_view piece = rest.substr(0, end);
    // At most 1023 bytes are copied, so the last byte of the zeroed buffer stays as the
    // terminator.
    size_t length = piece.size() < kPartSize - 1 ? piece.size() : kPartSize - 1;
    std::memcpy(parts[i].text, piece.data(), length);
    parts[i].present = true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

bool readAddress(const char* text, uint32_t* address) {
  return _vexa_DottedStringToIPAddr(text, address) || _vexa_HostNameToIPAddr(text, address);
}

bool isClassD(uint32_t address) { return (ntohl(address) & 0xF0000000u) == 0xE0000000u; }

bool isServicePortText(const char* text, uint16_t* port) { return parseUdpPort(text, port); }

vexaStatus resolveInterface(const char* network, const Part& part, NetworkSpec* result,
                            uint32_t* broadcast) {
  InterfaceMatch found;
  vexaStatus status;
  result->defaultInterface = !part.present || part.empty();
  if (result->defaultInterface)
    status = netifFindByAddress(hostValues().defaultAddress, &found);
  else
    status = netifResolve(part.text, &found);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("unable to resolve network specification ('%s')", log::Escaped(network).c_str());
    return VEXA_NETWORK_NOT_RESOLVED;
  }
  result->interfaceAddress = found.address;
  *broadcast = found.broadcast;
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus parseServiceSpec(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') {
    *port = hostValues().defaultServicePort != 0 ? hostValues().defaultServicePort
                                                 : htons(kFallbackServicePort);
    return VEXA_SUCCESS;
  }
  // Digits are tried first, so "7500" needs no service lookup; "0" or "65536" fails as a port and
  // is then tried as a name.
  if (isServicePortText(text, port) || _vexa_ServiceNameToPort(text, "udp", port))
    return VEXA_SUCCESS;
  return VEXA_SERVICE_NOT_RESOLVED;
}

vexaStatus parseMulticastGroups(const char* network, const char* groups, uint32_t* sendAddress,
                                uint32_t* count, uint32_t* addresses) {
  *count = 0;
  std::string_view rest = groups;
  // Reading stops once the array is full; the text after group 63 is not even checked.
  while (!rest.empty() && *count < kMaxGroups) {
    size_t end = rest.find_first_of(", ");
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (item.empty()) continue;
    char text[kPartSize];
    size_t length = item.size() < kPartSize - 1 ? item.size() : kPartSize - 1;
    std::memcpy(text, item.data(), length);
    text[length] = '\0';
    uint32_t address = 0;
    // The send address changes only after the loop, so each group is compared with the same
    // broadcast address.
    if (!readAddress(text, &address) || !(isClassD(address) || address == *sendAddress)) {
      _vexa_derror("illegal multicast address %s in network specification '%s'",
                   log::Escaped(text).c_str(), log::Escaped(network).c_str());
      return VEXA_NETWORK_NOT_RESOLVED;
    }
    addresses[(*count)++] = address;
  }
  if (*count > 0) *sendAddress = addresses[0];
  return VEXA_SUCCESS;
}

vexaStatus parseNetworkSpec(const char* service, const char* network, NetworkSpec* result) {
  *result = NetworkSpec{};
  if (vexaStatus status = parseServiceSpec(service, &result->port); status != VEXA_SUCCESS)
    return status;
  Part parts[3];
  splitNetwork(network, parts);
  uint32_t broadcast = 0;
  if (vexaStatus status = resolveInterface(network, parts[0], result, &broadcast);
      status != VEXA_SUCCESS)
    return status;
  // Must precede the group parsing, which accepts this address as a group although it is not class
  // D.
  result->sendAddress = broadcast;
  if (parts[1].present && !parts[1].empty()) {
    vexaStatus status = parseMulticastGroups(network, parts[1].text, &result->sendAddress,
                                             &result->groupCount, result->groups.data());
    if (status != VEXA_SUCCESS) return status;
  }
  // Also reached when the group part holds nothing but separators.
  if (result->groupCount == 0) {
    result->groups[0] = broadcast;
    result->groupCount = 1;
    result->sendAddress = broadcast;
  }
  if (parts[2].present && !parts[2].empty() && !readAddress(parts[2].text, &result->sendAddress)) {
    _vexa_derror("illegal send address %s in network specification '%s'",
                 log::Escaped(parts[2].text).c_str(), log::Escaped(network).c_str());
    return VEXA_NETWORK_NOT_RESOLVED;
  }
  return VEXA_SUCCESS;
}

}  // namespace vexa::qvd
