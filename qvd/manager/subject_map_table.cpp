// SubjectMapTable: the entries of one subject map in a subject tree, and
// the two questions the daemon asks of it: on which group a published
// subject travels, and on which groups a subscription listens.
#include <algorithm>
#include <cstring>
#include <new>

#include "qvdm_maps.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

// Keeps subject patterns with their map entries in a subject tree and picks entries for a subject
// by rank, the lowest first. items_ owns the items, while the tree holds bare pointers to them.
// Both entryForSubject and listForSubject go through matching, which copies the hits out under
// lock_, and then rank them without the lock. Where no pattern decides, subjects that begin with
// an underscore fall back to systemEntry and the others to defaultEntry.
bool beginsWithUnderscore(const void* subject) {
  const char* element = _vexaSubject_GetToken(subject, 1);
  return element != nullptr && element[0] == '_';
}

}  // namespace

SubjectMapTable::SubjectMapTable() : tree_(_vexaSublist_Create()) {}

SubjectMapTable::~SubjectMapTable() {
  // Runs before items_ is destroyed, so the tree goes while the items it points to still exist.
  if (tree_ != nullptr) _vexaSublist_Destroy(tree_);
}

bool SubjectMapTable::insert(const void* pattern, const MapEntry& entry) {
  if (tree_ == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(pattern);
  const size_t length = _vexaSubject_TotalLength(pattern);
  std::unique_ptr<Item> item(new (std::nothrow) Item);
  if (item == nullptr) return false;
  try {
    item->entry = entry;
    item->pattern.assign(bytes, bytes + length);
    // Room for the push below, made here where a failure can still be
    // refused; grown geometrically, as push_back would.
    if (items_.size() == items_.capacity()) items_.reserve(items_.size() * 2 + 8);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // With room already reserved (8 slots for an empty list, 24 when 8 are full) the push cannot
  // throw, so an item that the tree accepted also gets its owner.
  std::lock_guard hold(lock_);
  if (!_vexaSublist_Insert(tree_, item->pattern.data(), item.get())) return false;
  items_.push_back(std::move(item));
  return true;
}

bool SubjectMapTable::contains(const void* pattern) {
  if (tree_ == nullptr) return false;
  std::lock_guard hold(lock_);
  vexaDpa* found = _vexaSublist_GetLiteral(tree_, pattern);
  return found != nullptr && found->count > 0;
}

std::vector<const SubjectMapTable::Item*> SubjectMapTable::matching(const void* subject) {
  std::vector<const Item*> found;
  if (tree_ == nullptr) return found;
  std::lock_guard hold(lock_);
  vexaDpa* items = _vexaSublist_Get(tree_, subject);
  if (items == nullptr) return found;
  found.reserve(static_cast<size_t>(items->count));
  for (int32_t i = 0; i < items->count; ++i)
    found.push_back(static_cast<const Item*>(items->items[i]));
  return found;
}

MapEntry SubjectMapTable::entryForSubject(const void* subject) {
  const Item* best = nullptr;
  try {
    for (const Item* item : matching(subject)) {
      // With ranks 3 and 1 the entry of rank 1 wins; equal ranks keep the first found. Rank 0
      // cannot be beaten, so the search ends there.
      if (best == nullptr || item->entry.rank < best->entry.rank) best = item;
      if (best->entry.rank == 0) break;
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the matches, the subject gets its fallback entry.
    best = nullptr;
  }
  if (best != nullptr) return best->entry;
  return beginsWithUnderscore(subject) ? systemEntry : defaultEntry;
}

vexaStatus SubjectMapTable::listForSubject(const void* subject, std::vector<MapEntry>* out) {
  try {
    out->clear();
    bool covered = false;
    if (!firstElementIs(subject, "_QV")) {
      std::vector<const Item*> candidates = matching(subject);
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Item* a, const Item* b) { return a->entry.rank < b->entry.rank; });
      const bool wildcard = _vexaSubject_HasWildCards(subject) != 0;
      std::vector<const Item*> chosen;
      unsigned char common[VEXA_SUBJECT_BUFFER_SIZE];
      for (const Item* item : candidates) {
        if (!_vexaSubject_Intersect(subject, item->pattern.data(), common, sizeof common)) continue;
        // Skips a pattern whose share of the subscription is already covered by one chosen pattern
        // of lower or equal rank.
        const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Item* taken) {
          return _vexaSubject_Matches(common, taken->pattern.data()) != 0;
        });
        if (overlaps) continue;
        chosen.push_back(item);
        out->push_back(item->entry);
        // For "A.*" with candidates "A.B" (rank 0) and "A.>" (rank 1), both entries are listed:
        // "A.B" covers only part, then "A.>" covers the whole and ends the search, so no default
        // is added.
        if (!wildcard || _vexaSubject_Matches(subject, item->pattern.data())) {
          covered = true;
          break;
        }
      }
      if (!covered) {
        if (chosen.empty() && beginsWithUnderscore(subject))
          out->push_back(systemEntry);
        else
          out->push_back(defaultEntry);
      }
      // A leading wildcard also matches subjects that begin with an underscore, so the system
      // group is needed too.
      if (firstElementIs(subject, "*") || firstElementIs(subject, ">")) out->push_back(systemEntry);
    } else {
      out->push_back(systemEntry);
    }
    if (wildcardEntry) out->push_back(*wildcardEntry);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory building qvdm map list.");
    // The caller gets an empty list, not a partial one.
    out->clear();
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

std::vector<SubjectMapTable::PatternEntry> SubjectMapTable::patterns() const {
  std::vector<PatternEntry> all;
  all.reserve(items_.size());
  for (const auto& item : items_) all.push_back({item->pattern, item->entry});
  return all;
}

}  // namespace vexa::qvd
