// The interface table from getifaddrs, and the lookups that resolve the
// interface part of a network specification.
#include "netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vexa::qvd {
namespace {

// One slot is held back for the loopback entry that netifGetInterfaceTable appends after
// discovery.
constexpr size_t kMaxDiscovered = kInterfaceTableSize - 1;
constexpr size_t kMaxHostNameLength = 255;

// `owned` tells a table allocated here, which release must free, from one lent by a test, which it
// must not.
struct Kept {
  InterfaceEntry* table = nullptr;
  int count = 0;
  bool owned = false;
};

Kept kept;

InterfaceEntry makeEntry(const char* name, uint32_t address, uint32_t mask) {
  InterfaceEntry entry{};
  _vexa_strncpy(entry.name, name, sizeof entry.name);
  entry.address = address;
  entry.mask = mask;
  entry.network = address & mask;
  entry.broadcast = entry.network | ~mask;
  return entry;
}

// Loopback interfaces are left out because the table gets its own loopback entry later. An
// interface may come without an address, hence the null test first.
bool isUsableIPv4(const ifaddrs* item) {
  return item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET &&
         (item->ifa_flags & IFF_LOOPBACK) == 0;
}

uint32_t ipv4Of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// A failure is logged and counts as no interfaces, so the caller still ends up with a table that
// holds loopback.
int discover(InterfaceEntry* table) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    _vexa_derror("Failed to get the interface list. Error %d", errno);
    return 0;
  }
  int count = 0;
  for (ifaddrs* item = list; item != nullptr && static_cast<size_t>(count) < kMaxDiscovered;
       item = item->ifa_next) {
    if (!isUsableIPv4(item)) continue;
    table[count++] = makeEntry(item->ifa_name, ipv4Of(item->ifa_addr), ipv4Of(item->ifa_netmask));
  }
  freeifaddrs(list);
  return count;
}

std::span<const InterfaceEntry> keptTable() {
  return {kept.table, static_cast<size_t>(kept.table != nullptr ? kept.count : 0)};
}

// The first match in table order wins, and loopback, being last in a discovered table, is matched
// last. `found` may be null when just the existence matters.
template <typename Predicate>
vexaStatus findFirst(Predicate matches, InterfaceMatch* found) {
  for (const InterfaceEntry& entry : keptTable()) {
    if (!matches(entry)) continue;
    if (found != nullptr) *found = {entry.address, entry.broadcast, entry.mask};
    return VEXA_SUCCESS;
  }
  return kNoSuchInterface;
}

// One part of a network number, with the C conventions for its base.
bool readPart(const char*& text, uint32_t* value) {
  // "10" is ten, "010" is eight and "0x10" is sixteen.
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  } else if (text[0] == '0') {
    base = 8;
  }
  uint64_t result = 0;
  const char* start = text;
  while (std::isxdigit(static_cast<unsigned char>(*text))) {
    int digit = std::isdigit(static_cast<unsigned char>(*text))
                    ? *text - '0'
                    : std::tolower(static_cast<unsigned char>(*text)) - 'a' + 10;
    // The loop accepts hex digits in every base, so this rejects "9" in an octal part or "a" in a
    // decimal one.
    if (digit >= base) return false;
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked at each digit, so a long run of digits cannot overflow the result.
    if (result > 255) return false;
    ++text;
  }
  // Refuses an empty part, as in "10..1", and a bare "0x". An octal part has consumed at least its
  // leading zero.
  if (text == start && base != 8) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

vexaStatus resolveHostName(const char* text, InterfaceMatch* found) {
  char own[256];
  const char* name = text;
  // No text means this host's own name, and failing to get that has its own status.
  if (name == nullptr || *name == '\0') {
    if (!_vexa_GetHostName(own, sizeof own)) return kOwnNameUnknown;
    name = own;
  }
  if (std::strlen(name) > kMaxHostNameLength) return kNameNotResolved;
  // An interface name is taken as it is, without asking the name service.
  if (netifFindByName(name, found) == VEXA_SUCCESS) return VEXA_SUCCESS;
  uint32_t address = 0;
  if (!_vexa_HostNameToIPAddr(name, &address)) return kNameNotResolved;
  return netifFindByAddress(address, found);
}

}  // namespace

int netifGetInterfaceTable(InterfaceEntry** table, int* count) {
  auto* entries =
      static_cast<InterfaceEntry*>(std::calloc(kInterfaceTableSize, sizeof(InterfaceEntry)));
  if (entries == nullptr) {
    _vexa_derror("out of memory initializing addressing");
    return 1;
  }
  int found = discover(entries);
  InterfaceEntry& loopback = entries[found++];
  loopback = makeEntry("loopback", htonl(INADDR_LOOPBACK), htonl(0xFF000000u));
  loopback.broadcast = htonl(INADDR_LOOPBACK);  // sends on loopback go to this host only
  *table = entries;
  *count = found;
  return 0;
}

void netifFreeInterfaceTable(InterfaceEntry* table) { std::free(table); }

// Does nothing when a table is already kept, a test's included, so start-up code can run against a
// lent table.
int netifKeepInterfaceTable() {
  if (kept.table != nullptr) return 0;
  if (netifGetInterfaceTable(&kept.table, &kept.count) != 0) return 1;
  kept.owned = true;
  return 0;
}

int netifKeptTable(std::span<const InterfaceEntry>* table) {
  if (kept.table == nullptr) return 1;
  *table = keptTable();
  return 0;
}

void netifReleaseKeptTable() {
  if (kept.owned) netifFreeInterfaceTable(kept.table);
  kept = Kept{};
}

// The table is borrowed: the caller must keep it alive until it is released or replaced.
void netifUseTableForTest(std::span<const InterfaceEntry> table) {
  netifReleaseKeptTable();
  kept.table = const_cast<InterfaceEntry*>(table.data());
  kept.count = static_cast<int>(table.size());
}

vexaStatus netifFindByAddress(uint32_t address, InterfaceMatch* found) {
  return findFirst([address](const InterfaceEntry& e) { return e.address == address; }, found);
}

vexaStatus netifFindByName(const char* name, InterfaceMatch* found) {
  if (name == nullptr) return kNoSuchInterface;
  return findFirst([name](const InterfaceEntry& e) { return std::strcmp(e.name, name) == 0; },
                   found);
}

vexaStatus netifFindByNetwork(uint32_t address, uint32_t mask, InterfaceMatch* found) {
  if (mask != 0)
    return findFirst(
        [=](const InterfaceEntry& e) { return (e.address & mask) == (address & mask); }, found);
  return findFirst([=](const InterfaceEntry& e) { return e.network == (address & e.mask); }, found);
}

// Takes one to four parts and fills missing ones on the right: "10.1" becomes 0x0A01, is shifted
// up to 0x0A010000 and so means 10.1.0.0.
bool parseNetworkNumber(const char* text, uint32_t* network) {
  if (text == nullptr) return false;
  uint32_t host = 0;
  int parts = 0;
  while (true) {
    uint32_t part;
    if (parts == 4 || !readPart(text, &part)) return false;
    host = host << 8 | part;
    ++parts;
    if (*text != '.') break;
    ++text;
  }
  while (*text == ' ' || *text == '\t') ++text;
  // Zero must be refused here, as the shift loop below would never end on it.
  if (*text != '\0' || host == 0) return false;
  while (host < 0x1000000u) host <<= 8;
  *network = htonl(host);
  return true;
}

vexaStatus netifResolve(const char* text, InterfaceMatch* found) {
  in_addr dotted{};
  if (text != nullptr && *text != '\0' && inet_aton(text, &dotted) != 0) {
    if (netifFindByAddress(dotted.s_addr, found) == VEXA_SUCCESS) return VEXA_SUCCESS;
    uint32_t network;
    if (!parseNetworkNumber(text, &network)) return kNoSuchInterface;
    return netifFindByNetwork(network, 0, found);
  }
  return resolveHostName(text, found);
}

}  // namespace vexa::qvd
