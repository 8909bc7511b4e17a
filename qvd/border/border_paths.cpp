/*
 * Keeps path contents as shared, reference-counted objects, ranks them and prints them for the
 * log. brInternPath finds or makes a path through the hash map in the router state, and
 * brReleasePath takes it out with the last reference, so equal contents normally mean equal
 * pointers and other code can compare those. Guid path entries are chained per source, best first,
 * under bestGuidPaths, while brComparePathEntries gives the order for name path tables. Both read
 * hop lists with the source as the first hop.
 */
#include "border_paths.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "border_zones.h"
#include "rman.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

uint32_t textHash(const std::string& text) {
  return _vexaHash_KeyHash(text.data(), static_cast<uint32_t>(text.size()));
}

// A null subject, or one that cannot be turned into text, gives an empty string, which the name
// path dump uses to skip an entry.
std::string subjectText(const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (subject == nullptr || _vexaSubject_ToString(text, sizeof text, subject) == nullptr) return {};
  return text;
}

std::vector<unsigned char> subjectBytes(const void* subject) {
  if (subject == nullptr) return {};
  const auto* bytes = static_cast<const unsigned char*>(subject);
  return {bytes, bytes + _vexaSubject_TotalLength(subject)};
}

// The hash goes first because it settles most mismatches cheaply. Context takes part neither here
// nor in the hash, so paths that differ in context alone share one object with the first context.
bool samePath(const BorderPath& path, const PathFields& fields, uint32_t hash) {
  if (path.hash != hash || path.priority != fields.priority || path.flags != fields.flags ||
      path.hops != fields.hops)
    return false;
  if (fields.subject != nullptr && path.subject != subjectBytes(fields.subject)) return false;
  if (fields.guidText != nullptr && (!path.hasGuid || path.guidText != fields.guidText))
    return false;
  return fields.name == nullptr || (path.hasName && path.name == fields.name);
}

// Higher priority first, then fewer hops: whether a is better than b, and
// whether they are as good.
bool betterGuidPath(const BorderPath* a, const BorderPath* b) {
  if (a->priority != b->priority) return a->priority > b->priority;
  return a->hops.size() < b->hops.size();
}
// True when a is at least as good as b, so it also holds when a is better.
bool asGoodGuidPath(const BorderPath* a, const BorderPath* b) { return !betterGuidPath(b, a); }

// Uses unsigned long long because the log formats print with %llu, and uint64_t may be a different
// type on some platforms.
struct GuidHalves {
  unsigned long long high = 0, low = 0;
};
GuidHalves halvesOf(const std::string& text) {
  uint64_t guid[2] = {};
  brTextToGuid(text, guid);
  return {guid[0], guid[1]};
}

const char* peerName(const BorderPeer* peer) { return peer != nullptr ? peer->name.c_str() : ""; }

// The learned entries of a path list from its shortest to its longest.
template <typename Visit>
void forEachLearned(const BorderPathList& list, Visit visit) {
  // The tail is the entry with the fewest hops, and `longer` leads towards the head.
  for (const BorderPathEntry* at = list.tail; at != nullptr; at = at->longer) visit(at);
}

}  // namespace

// A plain sum that may wrap around. The order of hops does not show in it, so A, B and B, A hash
// alike, as do priority 5 with flags 0 and priority 4 with flags 1. samePath tells such cases
// apart.
uint32_t brPathHash(const PathFields& fields) {
  uint32_t hash = 0;
  if (fields.subject != nullptr) hash += textHash(subjectText(fields.subject));
  if (fields.guidText != nullptr) hash += textHash(fields.guidText);
  if (fields.name != nullptr) hash += textHash(fields.name);
  for (const std::string& hop : fields.hops) hash += textHash(hop);
  return hash + fields.priority + fields.flags;
}

// Gives the caller one reference, on a found path or a new one, to be returned through
// brReleasePath. `except` is passed over even when it is equal, so the result is then a different
// object with the same contents.
BorderPath* brInternPath(const PathFields& fields, const BorderPath* except) {
  BorderRouterState* border = brState();
  const uint32_t hash = brPathHash(fields);
  std::vector<BorderPath*>& same = border->paths[hash];
  for (BorderPath* path : same) {
    if (path == except || !samePath(*path, fields, hash)) continue;
    ++path->refCount;
    return path;
  }
  auto* path = new BorderPath;
  path->hash = hash;
  path->hops = fields.hops;
  path->subject = subjectBytes(fields.subject);
  path->hasGuid = fields.guidText != nullptr;
  if (path->hasGuid) path->guidText = fields.guidText;
  path->hasName = fields.name != nullptr;
  if (path->hasName) path->name = fields.name;
  path->priority = fields.priority;
  path->flags = fields.flags;
  if (fields.context != nullptr) path->context = fields.context;
  same.push_back(path);
  return path;
}

// Null is accepted. The path leaves its bucket before it is deleted, and an emptied bucket is
// erased, so the map holds no dangling pointers.
void brReleasePath(BorderPath* path) {
  if (path == nullptr || --path->refCount > 0) return;
  BorderRouterState* border = brState();
  if (auto same = border->paths.find(path->hash); same != border->paths.end()) {
    // Erased by pointer, so an equal twin made through `except` stays.
    std::erase(same->second, path);
    if (same->second.empty()) border->paths.erase(same);
  }
  delete path;
}

// Returns 1 when the held entry ranks first, -1 when the new path does and 0 when nothing
// separates them. The ranks are tried in turn: higher priority, fewer hops, greater guid text,
// greater peer name, greater flags, then the subject that compares lower. Example: with equal
// priority, a held path of 3 hops against a new one of 2 gives -1, while a higher held priority
// gives 1 whatever the hops are.
int brComparePathEntries(const BorderPathEntry* entry, const BorderPath* path,
                         const BorderPeer* peer, const void* subject) {
  const BorderPath* held = entry->path;
  // An interned path equals itself, so for the same pointer the comparison moves straight on to
  // peer and subject.
  if (held != path) {
    if (held->priority != path->priority) return held->priority > path->priority ? 1 : -1;
    if (held->hops.size() != path->hops.size())
      return held->hops.size() < path->hops.size() ? 1 : -1;
    if (held->guidText != path->guidText) return held->guidText > path->guidText ? 1 : -1;
  }
  if (entry->peer != peer) return entry->peer->name > peer->name ? 1 : -1;
  if (held != path && held->flags != path->flags) return held->flags > path->flags ? 1 : -1;
  const int order = _vexaSubject_Compare(entry->subjectCopy.data(), subject);
  if (order == 0) return 0;
  return order < 0 ? 1 : -1;
}

// Tests the last hop only: A, B, C passes and A, B, A fails, while A, A, B passes because repeats
// among the earlier hops are not looked at. For received guid paths the last hop is this router's
// own, added by brOnGuidPath.
bool brHopListIsLoopFree(const std::vector<std::string>& hops) {
  if (hops.size() < 2) return true;
  return std::find(hops.begin(), hops.end() - 1, hops.back()) == hops.end() - 1;
}

// The path needs at least one hop, as the first one selects the chain, and the entry must not be
// chained already.
void brChainGuidPath(BorderPathEntry* entry) {
  BorderRouterState* border = brState();
  const std::string& source = entry->path->hops.front();
  BorderPathEntry*& head = border->bestGuidPaths[source];
  entry->chained = true;
  // The head gives way only to a strictly better path, so an equally good newcomer does not change
  // the route in use.
  if (head == nullptr || betterGuidPath(entry->path, head->path)) {
    entry->chainPrevious = nullptr;
    entry->chainNext = head;
    if (head != nullptr) head->chainPrevious = entry;
    head = entry;
    return;
  }
  BorderPathEntry* before = head;
  // Stops before the first later entry that is no better than the new one. With priorities 5, 4, 3
  // and equal hops, a new 4 lands right after 5 and ahead of the old 4.
  while (before->chainNext != nullptr && !asGoodGuidPath(entry->path, before->chainNext->path))
    before = before->chainNext;
  entry->chainPrevious = before;
  entry->chainNext = before->chainNext;
  if (before->chainNext != nullptr) before->chainNext->chainPrevious = entry;
  before->chainNext = entry;
}

// True means the best path of the source has changed or is gone, and brBestGuidPath then gives the
// successor or null. An entry that is not chained is left alone, so a repeated call does no harm.
bool brUnchainGuidPath(BorderPathEntry* entry) {
  if (!entry->chained) return false;
  BorderRouterState* border = brState();
  const std::string& source = entry->path->hops.front();
  bool wasHead = false;
  if (entry->chainPrevious != nullptr) {
    entry->chainPrevious->chainNext = entry->chainNext;
  } else if (auto head = border->bestGuidPaths.find(source); head != border->bestGuidPaths.end()) {
    wasHead = true;
    if (entry->chainNext != nullptr)
      head->second = entry->chainNext;
    else
      border->bestGuidPaths.erase(head);
  }
  if (entry->chainNext != nullptr) entry->chainNext->chainPrevious = entry->chainPrevious;
  entry->chainPrevious = entry->chainNext = nullptr;
  entry->chained = false;
  return wasHead;
}

BorderPathEntry* brBestGuidPath(const std::string& sourceGuid) {
  BorderRouterState* border = brState();
  auto found = border->bestGuidPaths.find(sourceGuid);
  return found != border->bestGuidPaths.end() ? found->second : nullptr;
}

// Writes 32 upper-case hex digits with leading zeros. The fixed width makes text order the same as
// number order, which brComparePathEntries relies on when it compares guid texts.
std::string brGuidToText(const uint64_t* guid) {
  char text[2 * 16 + 1];
  std::snprintf(text, sizeof text, "%016" PRIX64 "%016" PRIX64, guid[0], guid[1]);
  return text;
}

void brTextToGuid(const std::string& text, uint64_t* guid) {
  // Shorter text is filled with zeros on the left and longer text is cut after 32 characters, so
  // both halves have 16 digits. "1F" gives 0 and 31.
  std::string padded =
      text.size() >= 32 ? text.substr(0, 32) : std::string(32 - text.size(), '0') + text;
  guid[0] = std::strtoull(padded.substr(0, 16).c_str(), nullptr, 16);
  guid[1] = std::strtoull(padded.substr(16, 16).c_str(), nullptr, 16);
}

void brLogNamePath(const char* verb, const BorderPath* path, const BorderPeer* peer,
                   const BorderZone* zone, const void* policySubject, const void* secondSubject,
                   int reason) {
  const GuidHalves guid = halvesOf(path->guidText);
  const bool context = !path->context.empty();
  const std::string source = path->hops.empty() ? std::string() : path->hops.front();
  const std::string subject = subjectText(path->subject.empty() ? nullptr : path->subject.data());
  if (zone != nullptr) {
    const std::string second = subjectText(secondSubject);
    rmanLog(
        "%s name path: source %s%s%s%s: [%s]: {[%llu %llu], %d}: from %s into %s due to "
        "[%s]%s%s%s (%d):",
        verb, source.c_str(), context ? "(" : "", path->context.c_str(), context ? ")" : "",
        subject.c_str(), guid.high, guid.low, static_cast<int>(path->priority), peerName(peer),
        zone->id.c_str(), subjectText(policySubject).c_str(),
        secondSubject != nullptr ? " and to [" : "", second.c_str(),
        secondSubject != nullptr ? "]" : "", reason);
  } else {
    rmanLog("%s name path: source %s%s%s%s: [%s]: {[%llu %llu], %d}: from %s (%d):", verb,
            source.c_str(), context ? "(" : "", path->context.c_str(), context ? ")" : "",
            subject.c_str(), guid.high, guid.low, static_cast<int>(path->priority), peerName(peer),
            reason);
  }
  // Starts at 1 because the heading line already shows the first hop as the source.
  for (size_t hop = 1; hop < path->hops.size(); ++hop) rmanLog("\t%s.", path->hops[hop].c_str());
}

void brLogGuidPath(const char* verb, const BorderPath* path, const BorderPeer* peer, int reason) {
  const GuidHalves source = halvesOf(path->hops.empty() ? std::string() : path->hops.front());
  const bool context = !path->context.empty();
  rmanLog("%s guid path: source [%llu %llu]: [%s%s%s%s, %d]: from %s (%d):", verb, source.high,
          source.low, path->name.c_str(), context ? "(" : "", path->context.c_str(),
          context ? ")" : "", static_cast<int>(path->priority), peerName(peer), reason);
  for (size_t hop = 1; hop < path->hops.size(); ++hop) {
    const GuidHalves guid = halvesOf(path->hops[hop]);
    rmanLog("\t[%llu %llu].", guid.high, guid.low);
  }
}

void brDumpNamePaths() {
  BorderRouterState* border = brState();
  if (border == nullptr) return;
  rmanLog("Name Path State:");
  forEachLearned(border->namePaths, [](const BorderPathEntry* entry) {
    const BorderPath* path = entry->path;
    const std::string subject = subjectText(path->subject.empty() ? nullptr : path->subject.data());
    // Entries without a readable subject are left out of the dump.
    if (subject.empty()) return;
    const GuidHalves guid = halvesOf(path->guidText);
    rmanLog(
        "Received name path: source = %s, subject = [%s], guid = [%llu %llu], priority = %d "
        "from %s:",
        path->hops.front().c_str(), subject.c_str(), guid.high, guid.low,
        static_cast<int>(path->priority), peerName(entry->peer));
    for (size_t hop = 1; hop < path->hops.size(); ++hop) rmanLog("\t%s", path->hops[hop].c_str());
  });
}

void brDumpGuidPaths() {
  BorderRouterState* border = brState();
  if (border == nullptr) return;
  rmanLog("Guid Path State:");
  forEachLearned(border->guidPaths, [](const BorderPathEntry* entry) {
    const BorderPath* path = entry->path;
    const GuidHalves source = halvesOf(path->hops.front());
    rmanLog(
        "Received guid path: source = [%llu %llu], name = %s, context = %s, priority = %d "
        "from %s:",
        source.high, source.low, path->name.c_str(), path->context.c_str(),
        static_cast<int>(path->priority), peerName(entry->peer));
    for (size_t hop = 1; hop < path->hops.size(); ++hop) {
      const GuidHalves guid = halvesOf(path->hops[hop]);
      rmanLog("\t[%llu %llu]", guid.high, guid.low);
    }
  });
}

void brDumpZoneRoutingTable(BorderZone* zone) {
  rmanLog("1: Routing Table for zone %s:", zone->id.c_str());
  std::vector<std::tuple<std::string, std::string, const BorderPathEntry*>> lines;
  for (const auto& [name, source] : zone->routes.sources)
    for (const auto& [subject, first] : source.lists)
      if (first != nullptr) lines.emplace_back(subjectText(subject.data()), name, first);
  // The table is grouped by first hop, so the lines are sorted by subject and then by source. The
  // entry pointer stays out of the comparison, as its value would make the order vary between
  // runs.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (const auto& [subject, source, best] : lines)
    rmanLog("\t[%s]: %20s: through %-20s: count %3d: priority %5d.", subject.c_str(),
            source.c_str(), best->peer != nullptr ? best->peer->name.c_str() : "",
            static_cast<int>(best->path->hops.size()), static_cast<int>(best->path->priority));
}

void brDumpRoutingTables() {
  BorderRouterState* border = brState();
  if (border == nullptr) return;
  for (const auto& zone : border->allZones)
    if (!zone->down) brDumpZoneRoutingTable(zone.get());
}

// Searches whole chains, not just the best entries, for a path that carries the zone's name but
// starts at a guid other than the given one.
bool brGuidPathClaims(const std::string& zoneId, const std::string& selfGuid) {
  BorderRouterState* border = brState();
  for (const auto& [source, head] : border->bestGuidPaths)
    for (const BorderPathEntry* at = head; at != nullptr; at = at->chainNext)
      if (at->path->hasName && at->path->name == zoneId && source != selfGuid) return true;
  return false;
}

}  // namespace vexa::qvd
