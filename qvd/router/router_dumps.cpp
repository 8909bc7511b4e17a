// The dumps of the routing state to the routing log: the link records, the
// potential sources with their subjects, and the routing tables (the own,
// one per other live router of the local networks, the routes to local
// network names), each table sorted by source name.
#include <algorithm>
#include <cstring>

#include "daemon_log.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

// Shared by the routing tables and the local-network routes. The widths are minimums, so a name
// longer than 30 characters is printed whole and only shifts its columns.
constexpr char kRouteLine[] = "%30s: through %-30s:\tcost = %u.";

const char* interfaceName(RouterInstance* instance, int32_t index) {
  // The sign is tested before the lookup because a table entry may hold a negative interface. The
  // result is never null, so callers can pass it straight to "%s".
  const RouterInterface* at = index >= 0 ? interfaceAt(instance, index) : nullptr;
  return at != nullptr && at->name != nullptr ? at->name : "unknown";
}

// The age as the dumps print it ("%d").
int ageOf(int32_t originTime) {
  // Clamped while still 64 bits wide, so an age of 3000000000 prints as 2147483647 instead of
  // wrapping to a negative number.
  return static_cast<int>(std::clamp<int64_t>(routerAgeOf(originTime), INT32_MIN, INT32_MAX));
}

// Callback for routerForEachSourceSubject, which passes a context that is not needed here. A
// subject that has no text form is left out.
void logSubject(const void* subject, void*) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) != nullptr) rmanLogEvent("\t\t%s", text);
}

}  // namespace

// Source id 0 is this router itself. The table is indexed by source id and must hold at least
// sourceCount entries.
void routerDumpRouteTable(int32_t rootId, const RouteEntry* table) {
  RouterInstance* instance = rmanCurrentInstance();
  if (rootId == 0)
    rmanLogEvent("0: Routing Table for %s:", instance->name);
  else
    rmanLogEvent("0: Routing Table for %s by %s:", instance->sourceNames[rootId], instance->name);
  // One scratch array per instance, overwritten by every call, so nothing may keep its lines after
  // the table is printed.
  RouteDumpLine* lines = instance->dumpScratch;
  const int32_t count = instance->sourceCount;
  // The id is copied into each line because sorting loses the position that identified it; the
  // table itself stays in id order.
  for (int32_t id = 0; id < count; ++id) lines[id] = {id, table[id].interface, table[id].cost};
  char** names = instance->sourceNames;
  // Byte order, not numeric: "net10" comes before "net9".
  std::sort(lines, lines + count, [names](const RouteDumpLine& a, const RouteDumpLine& b) {
    return std::strcmp(names[a.sourceId], names[b.sourceId]) < 0;
  });
  for (int32_t i = 0; i < count; ++i)
    rmanLogEvent(kRouteLine, names[lines[i].sourceId], interfaceName(instance, lines[i].interface),
                 lines[i].cost);
}

void routerDumpLanRoutes() {
  RouterInstance* instance = rmanCurrentInstance();
  rmanLogEvent("%s", "");
  for (int32_t i = 0; i < instance->lanNameCount; ++i) {
    const LanRouteEntry& entry = instance->lanRoutes[i];
    // A negative interface means no route. Without a next router's address the interface is named,
    // otherwise that address is shown.
    const char* through = entry.interface < 0 ? "unknown"
                          : entry.routerAddress == kNoRouterAddress
                              ? interfaceName(instance, entry.interface)
                              : ipAddressText(entry.routerAddress);
    rmanLogEvent(kRouteLine, instance->lanNames[i], through, entry.cost);
  }
}

void routerDumpRoutingTable() {
  RouterInstance* instance = rmanCurrentInstance();
  routerDumpRouteTable(0, instance->routes);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    const RouterInterface* lan = instance->interfaces[i];
    // Starts at 1 because entry 0 is this router, whose table was printed first.
    for (int32_t r = 1; r < lan->lanRouterCount; ++r) {
      const LanRouter* router = lan->lanRouters[r];
      if (router->dead) continue;
      rmanLogEvent(
          "0: Local Neighbor %s (%s): instance = %d, sourceId = %s, hasGreaterAddress = %d, "
          "wantsToBeDesignated = %d, isBetter = %d.",
          router->routerName, router->lanSourceName, static_cast<int>(router->incarnation),
          ipAddressText(router->address), router->hasGreaterAddress, router->wantsToBeDesignated,
          router->isBetter);
      routerDumpRouteTable(router->routerId, router->routes);
    }
  }
  routerDumpLanRoutes();
}

void routerDumpLinkState() {
  RouterInstance* instance = rmanCurrentInstance();
  rmanLogEvent("Link state:");
  // Records are not filtered by cost, so links marked down are listed too.
  for (int32_t id = 0; id < instance->sourceCount; ++id)
    for (const LinkRecord* at = instance->linkLists[id]; at != nullptr; at = at->listNext)
      rmanLogEvent("[%s, %s]: seqno = %d, age = %d, cost = %d.", instance->sourceNames[at->startId],
                   instance->sourceNames[at->endId], static_cast<int>(at->seqno),
                   ageOf(at->originTime), static_cast<int>(at->cost));
}

void routerDumpPotentialSources() {
  RouterInstance* instance = rmanCurrentInstance();
  rmanLogEvent("Potential Sources:");
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    const SourceRecord& record = instance->sources[id];
    // An id can have a name and routes without a potential-source record.
    if (!record.present) continue;
    rmanLogEvent("%s: seqno = %d, age = %d.", instance->sourceNames[id],
                 static_cast<int>(record.seqno), ageOf(record.originTime));
    routerForEachSourceSubject(id, logSubject, nullptr);
  }
}

}  // namespace vexa::qvd
