// The host's IPv4 interfaces, read once at start-up from the kernel's
// interface list: one entry per address (named by the kernel's interface
// name), at most 31 of them, and always a last entry "loopback" for
// 127.0.0.1. Networks, broadcast addresses and masks come with each entry.
// The table is built before the daemon's threads run and read-only after,
// so lookups take no lock. All addresses are in network byte order.
#pragma once

#include <cstdint>
#include <span>

#include "vexa_internal.h"

namespace vexa::qvd {

struct InterfaceEntry {
  char name[18];
  uint32_t network;
  uint32_t address;
  uint32_t broadcast;
  uint32_t mask;
};

inline constexpr size_t kInterfaceTableSize = 32;

// Results of the lookups besides 0.
inline constexpr vexaStatus kNoSuchInterface = 4;
inline constexpr vexaStatus kOwnNameUnknown = 5;
inline constexpr vexaStatus kNameNotResolved = 6;

struct InterfaceMatch {
  uint32_t address = 0;
  uint32_t broadcast = 0;
  uint32_t mask = 0;
};

// Builds the table: 0, or 1 when it cannot be allocated.
int netifGetInterfaceTable(InterfaceEntry** table, int* count);
void netifFreeInterfaceTable(InterfaceEntry* table);

// The kept table of the daemon (built by initHostAddress): 0, or 1 when
// none; its release.
int netifKeepInterfaceTable();
int netifKeptTable(std::span<const InterfaceEntry>* table);
void netifReleaseKeptTable();
// Tests: use this table as the kept one (not freed by the release).
void netifUseTableForTest(std::span<const InterfaceEntry> table);

// Lookups in the kept table: 0, or 4 when nothing matches.
vexaStatus netifFindByAddress(uint32_t address, InterfaceMatch* found);
vexaStatus netifFindByName(const char* name, InterfaceMatch* found);
// With a mask: the first entry whose address and mask equal address and
// mask; without (0): the first whose network equals the address under the
// entry's own mask.
vexaStatus netifFindByNetwork(uint32_t address, uint32_t mask, InterfaceMatch* found);

// The entry named by a text: a dotted address, a network number ("10"
// means 10.0.0.0), an interface name, or a host name (the own host when
// null or empty). 0; 4 none; 5 the own host name unknown; 6 a name of 256
// characters or more, or one that does not resolve.
vexaStatus netifResolve(const char* text, InterfaceMatch* found);

// A network number: up to four parts joined by "." (decimal, octal after a
// leading 0, hexadecimal after 0x or 0X), trailing blanks allowed, shifted
// up a byte at a time until it is at least 0x1000000; false when invalid
// or 0. The result is in network byte order.
bool parseNetworkNumber(const char* text, uint32_t* network);

}  // namespace vexa::qvd
