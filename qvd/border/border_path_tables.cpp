/*
 * Files name paths in tables keyed by first hop and subject, with each list chained best first.
 * brApplyPathPolicies walks from the peer's zone over its interfaces and their policies to the
 * destination zones, and insertNamePath places a copy in each table it reaches. A change at the
 * head of a zone's list is what makes work for the path queues; changes further down stay local.
 * Entries hold their own path references, so callers keep and release theirs separately.
 */
#include "border_path_tables.h"

#include <algorithm>

#include "border_path_messages.h"
#include "border_path_queue.h"
#include "border_zones.h"
#include "options.h"
#include "rman.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

bool tracing() { return rmanTracing(kDebugBorderPaths); }

std::vector<unsigned char> bytesOf(const void* subject) {
  const auto* bytes = static_cast<const unsigned char*>(subject);
  return {bytes, bytes + _vexaSubject_TotalLength(subject)};
}

// Takes a new reference on the path, which brDestroyPathEntry returns. The subject copy is the one
// the entry is filed under, which may be narrower than what a policy allows.
BorderPathEntry* newTableEntry(BorderPeer* peer, BorderPath* path,
                               const std::vector<unsigned char>& subject, bool inPeerTable) {
  auto* entry = new BorderPathEntry;
  entry->peer = peer;
  entry->uses = 1;
  entry->inPeerTable = inPeerTable ? 1 : 0;
  entry->path = path;
  ++path->refCount;
  entry->subjectCopy = subject;
  return entry;
}

// Mends the neighbours only. When the entry is the head, the caller must move the list's head
// itself, using a next pointer saved beforehand because both links are cleared here.
void unlink(BorderPathEntry* entry) {
  if (entry->chainPrevious != nullptr) entry->chainPrevious->chainNext = entry->chainNext;
  if (entry->chainNext != nullptr) entry->chainNext->chainPrevious = entry->chainPrevious;
  entry->chainPrevious = entry->chainNext = nullptr;
}

}  // namespace

// The walk passes entries that rank above the new one and stops at the first that ranks below. A
// result of 0 means the same entry is already there, and nothing changes.
bool insertNamePath(PathTable* table, BorderPeer* peer, BorderPath* path, BorderZone* zone,
                    const std::vector<unsigned char>& subject, const void* policySubject,
                    int check) {
  if (tracing()) brLogNamePath("Inserting", path, peer, zone, policySubject, nullptr, check);
  if (path->hops.empty()) return false;
  // Keeps a path from being sent back into a zone it has crossed. A path with a single hop is let
  // through even if that hop is the zone itself.
  if (zone != nullptr && path->hops.size() > 1 &&
      std::find(path->hops.begin(), path->hops.end(), zone->id) != path->hops.end())
    return false;
  PathSource& source = table->sources[path->hops.front()];
  source.name = path->hops.front();
  BorderPathEntry*& head = source.lists[subject];
  BorderPathEntry* before = nullptr;  // the entry the new one follows
  for (BorderPathEntry* at = head; at != nullptr; at = at->chainNext) {
    const int order = brComparePathEntries(at, path, peer, subject.data());
    if (order == 0) return false;
    if (order < 0) break;
    before = at;
  }
  BorderPathEntry* entry = newTableEntry(peer, path, subject, zone == nullptr);
  if (before != nullptr) {
    entry->chainPrevious = before;
    entry->chainNext = before->chainNext;
    if (before->chainNext != nullptr) before->chainNext->chainPrevious = entry;
    before->chainNext = entry;
    // Filed behind a better entry: the zone's peers hear nothing, as the best path is unchanged.
    return false;
  }
  BorderPathEntry* displaced = head;
  entry->chainNext = displaced;
  if (displaced != nullptr) displaced->chainPrevious = entry;
  head = entry;
  if (zone != nullptr) {
    // The withdrawal must come first. If the same path was displaced, now learned from another
    // peer, the announcement cancels the pending withdrawal and the peers keep the path. In the
    // other order the announcement would be skipped as already made and the withdrawal would
    // stand.
    if (displaced != nullptr)
      brQueuePath(displaced->path, zone, PathDirection::kWithdraw, PathKind::kName);
    brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName);
  }
  return true;
}

// One path can sit in several lists, so each list whose subject matches is searched, and one entry
// at most is taken from each. Entries are recognised by path pointer and peer. The caller needs
// its own reference on the path: destroying an entry drops one, and the loop goes on reading the
// path.
bool brRemoveNamePath(PathTable* table, BorderPeer* peer, BorderPath* path, BorderZone* zone) {
  if (path->hops.empty()) return false;
  auto source = table->sources.find(path->hops.front());
  if (source == table->sources.end()) return false;
  bool removedFirst = false;
  auto& lists = source->second.lists;
  for (auto list = lists.begin(); list != lists.end();) {
    BorderPathEntry* head = list->second;
    BorderPathEntry* found = nullptr;
    if (!path->subject.empty() && _vexaSubject_Matches(list->first.data(), path->subject.data()))
      for (BorderPathEntry* at = head; at != nullptr && found == nullptr; at = at->chainNext)
        if (at->path == path && at->peer == peer) found = at;
    if (found == nullptr) {
      ++list;
      continue;
    }
    BorderPathEntry* next = found->chainNext;
    if (found == head) {
      removedFirst = true;
      // Only a head in a zone's table was announced, so only its removal is passed on. The next
      // entry, if there is one, takes its place, again with the withdrawal first.
      if (!found->inPeerTable && zone != nullptr) {
        brQueuePath(found->path, zone, PathDirection::kWithdraw, PathKind::kName);
        if (next != nullptr)
          brQueuePath(next->path, zone, PathDirection::kAnnounce, PathKind::kName);
      }
      list->second = next;
    }
    unlink(found);
    if (--found->uses <= 0) brDestroyPathEntry(found);
    // Empty lists are erased at once, and below a source without lists goes too, so lookups do not
    // meet leftovers of removed paths.
    list = list->second == nullptr ? lists.erase(list) : std::next(list);
  }
  if (lists.empty()) table->sources.erase(source);
  return removedFirst;
}

bool brApplyPathPolicies(BorderPeer* peer, BorderPath* path, int check) {
  BorderRouterState* border = brState();
  if (path->subject.empty() || border->policies.empty()) return false;
  // The sets collect the zones reached per shared subject during this run. Emptying them first
  // keeps an earlier path's zones from blocking this one.
  for (auto& [subject, zones] : border->subjectZones) zones.clear();
  bool changed = false;
  for (RouterInstance* instance : peer->zone->instances) {
    auto from = border->interfaceOfInstance.find(instance);
    if (from == border->interfaceOfInstance.end()) continue;
    auto policies = border->policies.find(from->second);
    if (policies == border->policies.end()) continue;
    for (const BorderPolicy& policy : policies->second) {
      // The policy's subject and the path's are cut down to what both cover; without overlap the
      // policy does not apply.
      unsigned char shared[VEXA_SUBJECT_BUFFER_SIZE];
      if (!_vexaSubject_Intersect(policy.subject.data(), path->subject.data(), shared,
                                  sizeof shared))
        continue;
      const std::vector<unsigned char> sharedSubject = bytesOf(shared);
      PathFields fields;
      fields.subject = sharedSubject.data();
      fields.guidText = path->hasGuid ? path->guidText.c_str() : nullptr;
      fields.name = path->hasName ? path->name.c_str() : nullptr;
      fields.priority = path->priority;
      fields.flags = path->flags;
      fields.context = path->context.empty() ? nullptr : path->context.c_str();
      fields.hops = path->hops;
      // The copy differs from the path in its subject. This reference covers the loop over the
      // destinations; table entries take their own, so it is released after them whether or not
      // one was made.
      BorderPath* copy = brInternPath(fields);
      std::set<BorderZone*>& reached =
          border->subjectZones[std::string(sharedSubject.begin(), sharedSubject.end())];
      for (size_t i = 0; i < policy.destinations.size(); ++i) {
        auto to = border->instanceOfInterface.find(policy.destinations[i]);
        if (to == border->instanceOfInterface.end()) continue;
        BorderZone* zone = brZoneOf(to->second);
        // A zone is served once per shared subject, though several policies or interfaces may lead
        // to it. The peer's own zone is left out, since the path was heard there.
        if (zone == nullptr || zone == peer->zone || reached.count(zone) != 0) continue;
        // This policy entry admits paths of one hop only. The zone is not marked as reached, so
        // another policy may still bring the path in.
        if (policy.firstBorderOnly.count(i) != 0 && path->hops.size() > 1) continue;
        const bool inserted = insertNamePath(&zone->routes, peer, copy, zone, sharedSubject,
                                             policy.subject.data(), check);
        // Marked even if the insert returned false, because the path was already there or ranks
        // behind a better one, and a second try would end the same way.
        reached.insert(zone);
        if (inserted && tracing()) brDumpZoneRoutingTable(zone);
        changed |= inserted;
      }
      brReleasePath(copy);
    }
  }
  return changed;
}

bool brHasNamePath(const std::string& firstHop, const void* subject, const BorderPeer* peer,
                   const BorderZone* zone) {
  auto source = zone->routes.sources.find(firstHop);
  if (source == zone->routes.sources.end()) return false;
  // Looks at list heads only: an entry from the peer that waits behind a better one does not
  // count.
  for (const auto& [listSubject, head] : source->second.lists)
    if (head != nullptr && head->peer == peer && _vexaSubject_Matches(listSubject.data(), subject))
      return true;
  return false;
}

}  // namespace vexa::qvd
