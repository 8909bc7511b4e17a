/*
 * Brings the routing tables and the peers' path queues in line with one learned entry, whose state
 * decides the way: new entries go in, installed ones are worked out afresh, withdrawn ones or
 * those of a dead peer come out. A name path is first taken out of the zones' tables, then put
 * back in the form that holds now, and the subscriptions check is scheduled if a table changed. A
 * guid path joins or leaves its source's chain, and the other zones hear of changes at the chain's
 * head. Both ways may destroy the entry, so callers must not use it afterwards.
 */
#include "border_path_checks.h"

#include "border_checks.h"
#include "border_path_messages.h"
#include "border_path_queue.h"
#include "border_path_tables.h"
#include "border_paths.h"
#include "border_zone_paths.h"
#include "options.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

constexpr uint8_t kNew = 0, kInstalled = 1, kWithdrawn = 2;
// The reason a changed table gives the subscriptions check.
constexpr int kTablesChanged = 1;

// The learned path with the zone id appended, as interned.
BorderPath* withZoneHop(const BorderPath* path, const std::string& zoneId) {
  // The fields only point into the path's own strings, so the path must stay alive until the
  // interning is done. The caller owns the reference it gets back.
  PathFields fields;
  fields.subject = path->subject.empty() ? nullptr : path->subject.data();
  fields.guidText = path->hasGuid ? path->guidText.c_str() : nullptr;
  fields.name = path->hasName ? path->name.c_str() : nullptr;
  fields.priority = path->priority;
  fields.flags = path->flags;
  fields.context = path->context.empty() ? nullptr : path->context.c_str();
  fields.hops = path->hops;
  fields.hops.push_back(zoneId);
  return brInternPath(fields, path);
}

BorderPath* retained(BorderPath* path) {
  ++path->refCount;
  return path;
}

// What an installed (or withdrawn) entry had put in the tables.
BorderPath* installedPath(BorderPathEntry* entry) {
  return entry->zoneHop.empty() ? retained(entry->path) : withZoneHop(entry->path, entry->zoneHop);
}

// What the entry should have in the tables now, none when it should not
// be installed.
BorderPath* pathToInstall(BorderPathEntry* entry) {
  // Example: in zone Z, hops {Z} stay as they are, {far} becomes {far, Z}, and {Z, other} would
  // become {Z, other, Z}, a loop, so it yields none. The hop list must not be empty.
  BorderPeer* peer = entry->peer;
  BorderZone* zone = peer->zone;
  const bool own = peer == zone->self;
  if (own && (peer->dead || zone->down || zone->dr != zone->self ||
              !brSubjectExportedByZone(zone, entry->path->subject.data())))
    return nullptr;
  if (entry->path->hops.back() == zone->id) {
    entry->zoneHop.clear();
    return retained(entry->path);
  }
  BorderPath* extended = withZoneHop(entry->path, zone->id);
  if (!brHopListIsLoopFree(extended->hops)) {
    brReleasePath(extended);
    return nullptr;
  }
  entry->zoneHop = zone->id;
  return extended;
}

template <typename Visit>
void forEachLiveZone(Visit visit) {
  // The visitor must not add or remove zones, as that would invalidate this iteration.
  for (const auto& zone : brState()->allZones)
    if (!zone->down) visit(zone.get());
}

bool removeFromZoneTables(BorderPeer* peer, BorderPath* path) {
  bool changed = false;
  // Tries every live zone, not just those the policies allow now, so copies made under earlier
  // policies go too.
  forEachLiveZone([&](BorderZone* zone) {
    const bool removed = brRemoveNamePath(&zone->routes, peer, path, zone);
    if (removed && rmanTracing(kDebugBorderPaths)) brDumpZoneRoutingTable(zone);
    changed |= removed;
  });
  return changed;
}

void release(BorderPath* path) {
  if (path != nullptr) brReleasePath(path);
}

// The zones a guid entry is announced to: every live zone but the one it
// was heard in, unless it is the zone's own.
template <typename Visit>
void forEachOtherZone(const BorderPathEntry* entry, Visit visit) {
  const bool own = entry->peer == entry->peer->zone->self;
  forEachLiveZone([&](BorderZone* zone) {
    if (zone != entry->peer->zone || own) visit(zone);
  });
}

}  // namespace

void brSettleNamePathEntry(BorderPathEntry* entry) {
  BorderPeer* peer = entry->peer;
  BorderZone* zone = peer->zone;
  if (entry->state == kInstalled && peer->dead) entry->state = kWithdrawn;
  // Must come before pathToInstall, which overwrites zoneHop: after the zone's id changes from Z1
  // to Z2, {far, Z1} has to be removed and {far, Z2} inserted.
  BorderPath* before = entry->state != kNew ? installedPath(entry) : nullptr;
  BorderPath* now = nullptr;
  if (entry->state != kWithdrawn) {
    now = pathToInstall(entry);
    if (now == nullptr && entry->state == kInstalled) entry->state = kWithdrawn;
  }
  bool changed = before != nullptr && removeFromZoneTables(peer, before);
  if (now == nullptr) {
    // Withdrawn, or never to be installed: the entry goes.
    if (before != nullptr) changed |= brRemoveNamePath(&peer->ownPaths, peer, before, nullptr);
    brRemovePathEntry(PathKind::kName, entry);
  } else {
    const std::vector<unsigned char>& subject = entry->path->subject;
    // Paths are interned, so comparing pointers is enough to tell whether the form changed.
    if (before != now) {
      // A new entry, or one whose zone took another id since.
      if (before != nullptr) brRemoveNamePath(&peer->ownPaths, peer, before, nullptr);
      changed |= insertNamePath(&peer->ownPaths, peer, now, nullptr, subject, nullptr, 0);
    }
    // Only the zone's own announcement enters its routes here; learned paths reach zone tables
    // through the policies alone.
    if (peer == zone->self)
      changed |= insertNamePath(&zone->routes, peer, now, zone, subject, subject.data(), 0);
    changed |= brApplyPathPolicies(peer, now, 0);
    entry->state = kInstalled;
    brUnlinkPending(false, entry);
  }
  // Each holds its own reference, even when both are the same path.
  release(before);
  release(now);
  if (changed) brScheduleAllSubscriptions(kTablesChanged);
}

void brSettleGuidPathEntry(BorderPathEntry* entry) {
  // Keeps the path alive for the queueing and past the entry's removal.
  BorderPath* path = retained(entry->path);
  const std::string source = path->hops.front();
  if (entry->state == kWithdrawn || (entry->state == kInstalled && entry->peer->dead)) {
    // Only the head was announced, so an entry further down the chain leaves silently. Otherwise
    // its successor, looked up after the unchaining, takes its place.
    const bool wasHead = brUnchainGuidPath(entry);
    BorderPathEntry* next = brBestGuidPath(source);
    if (wasHead) {
      forEachOtherZone(entry, [&](BorderZone* zone) {
        brQueuePath(path, zone, PathDirection::kWithdraw, PathKind::kGuid);
        if (next != nullptr)
          brQueuePath(next->path, zone, PathDirection::kAnnounce, PathKind::kGuid);
      });
    }
    brRemovePathEntry(PathKind::kGuid, entry);
  } else if (entry->state == kInstalled) {
    // The order matters: the announcement takes back a withdrawal still queued, while the reverse
    // would leave the path withdrawn.
    forEachOtherZone(entry, [&](BorderZone* zone) {
      brQueuePath(path, zone, PathDirection::kWithdraw, PathKind::kGuid);
      brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kGuid);
    });
    brUnlinkPending(true, entry);
  } else {
    // Read before chaining, since afterwards the new entry itself may be the best. If it is not,
    // it waits in the chain unannounced.
    BorderPathEntry* displaced = brBestGuidPath(source);
    brChainGuidPath(entry);
    entry->state = kInstalled;
    if (brBestGuidPath(source) == entry) {
      forEachOtherZone(entry, [&](BorderZone* zone) {
        if (displaced != nullptr)
          brQueuePath(displaced->path, zone, PathDirection::kWithdraw, PathKind::kGuid);
        brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kGuid);
      });
    }
    brUnlinkPending(true, entry);
  }
  brReleasePath(path);
}

}  // namespace vexa::qvd
