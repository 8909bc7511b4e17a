// The checks that the routing configuration operations share (names, link
// costs, the kind and interface of a local port that listens already),
// host texts resolved to addresses, and the made-up name of a neighbour
// defined without one.
#include <cctype>
#include <cstring>

#include "daemon.h"
#include "rman.h"
#include "rman_config.h"
#include "store_record.h"

namespace vexa::qvd {
namespace {

// Validates the arguments of routing operations before any state is touched and turns host texts
// into addresses. A failing check puts its sentence out through rmanError and returns false; the
// caller picks the status. The two port checks look the port up in the instance's listening
// sockets, and they need the instance entered because they read its live state.
constexpr size_t kMaxNameLength = 63;
constexpr size_t kMaxAnyHostLength = 511;

// The cast matters, since std::isalnum is undefined for the negative values a plain char can hold.
bool nameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

// The local interface address of what listens on the port already: a
// configured neighbour or the accept-any setting that uses it.
bool listeningAddress(RouterInstance* instance, uint16_t port, uint32_t* address) {
  // Accept-any is looked at first, so its address decides when a neighbour uses the same port.
  if (instance->acceptAny && instance->acceptAnyPort == port) {
    *address = instance->acceptAnyInterfaceAddress;
    return true;
  }
  // Interfaces count from 1. Local networks are skipped, and the first neighbour on the port
  // decides.
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    if (at->isNeighbor && at->localPort == port) {
      *address = at->localInterfaceAddress;
      return true;
    }
  }
  return false;
}

}  // namespace

bool rmanCheckName(const char* name, char* errorText, uint32_t errorTextSize) {
  if (name == nullptr) {
    rmanError(errorText, errorTextSize, "Must supply a name for operation.");
    return false;
  }
  // Reads at most 64 bytes, enough to tell 63 (accepted) from anything longer, even if the text is
  // huge.
  const size_t length = strnlen(name, kMaxNameLength + 1);
  if (length > kMaxNameLength) {
    rmanError(errorText, errorTextSize,
              "Invalid name supplied. Name must not exceed 63 characters.");
    return false;
  }
  // An empty name starts out invalid, and the loop stops at the first bad character.
  bool valid = length > 0;
  for (size_t i = 0; valid && i < length; ++i) valid = nameCharacter(name[i]);
  if (!valid) {
    rmanError(errorText, errorTextSize,
              "Invalid name '%s' supplied. Name must be non-empty and contain only alphanumeric "
              "characters, dashes, or dots.",
              name);
    return false;
  }
  return true;
}

bool rmanCheckLinkCost(uint32_t cost, char* errorText, uint32_t errorTextSize) {
  if (cost >= 1 && cost <= kMaxLinkCost) return true;
  rmanError(errorText, errorTextSize,
            "Invalid link cost of %u specified. Link cost must be in 1 to %u range.", cost,
            kMaxLinkCost);
  return false;
}

bool rmanCheckLocalPortKind(RouterInstance* instance, uint16_t port, int32_t kind, char* errorText,
                            uint32_t errorTextSize) {
  void* listener = nullptr;
  // Port 0 and a port without a listener pass. The order of the tests keeps the cast from seeing a
  // null listener.
  if (port == 0 || _vexaU32Hash_Get(instance->listenSockets, port, &listener) != VEXA_SUCCESS ||
      listener == nullptr ||
      __vexaTcpSocket_GetGuildingType(static_cast<vexaTcpSocket*>(listener)) == kind)
    return true;
  rmanError(errorText, errorTextSize,
            "The local port you specified is already specialized to handle a different type of  "
            "connections. Please select another local port.");
  return false;
}

bool rmanCheckLocalPortInterface(RouterInstance* instance, uint32_t address, uint16_t port,
                                 char* errorText, uint32_t errorTextSize) {
  void* listener = nullptr;
  uint32_t bound = 0;
  // `bound` is compared only after listeningAddress has filled it. A listener with no known user
  // passes.
  if (port == 0 || _vexaU32Hash_Get(instance->listenSockets, port, &listener) != VEXA_SUCCESS ||
      !listeningAddress(instance, port, &bound) || bound == address)
    return true;
  rmanError(errorText, errorTextSize,
            "The local port you specified is already bound to a different interface.");
  return false;
}

uint32_t rmanResolveHost(const char* text, bool* keepText) {
  *keepText = true;
  uint32_t looked = kAllOnesAddress;
  // The lookup runs for a dotted text too, because *keepText depends on both results.
  const bool found = _vexa_HostNameToIPAddr(text, &looked) != 0;
  uint32_t dotted = 0;
  if (_vexa_DottedStringToIPAddr(text, &dotted) != 0) {
    *keepText = !(found && looked == dotted);
    return dotted;
  }
  return found ? looked : kAllOnesAddress;
}

void rmanAnyNeighborName(const char* host, char* name, uint32_t size) {
  // The precision caps the host at 511 characters, and a null host counts as empty.
  _vexa_snprintf(name, size, "Any-name at %.*s", static_cast<int>(kMaxAnyHostLength),
                 host != nullptr ? host : "");
}

}  // namespace vexa::qvd
