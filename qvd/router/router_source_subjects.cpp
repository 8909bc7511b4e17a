// The subjects sources export: the instance's exportsBySource, a subject
// list from each subject to one entry whose bitmap holds the ids of the
// sources whose potential-source record lists it in an "esubj" field.
// Received records change it; an entry stays when its last source goes.
#include <cstdlib>
#include <cstring>

#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

// Reads the export subjects out of a source's record and makes the bitmaps agree with them.
// Applying a record marks the entries it lists, then one pass over the list sets or clears the
// source's bit and wipes the marks. The walk over the record reports a malformed field, but
// applying ignores that result, so readability is a separate question asked through
// routerExportListReadable. Bitmaps have to be grown before a source id beyond their current words
// is set or tested.
constexpr char kExportField[] = "esubj";

// Zeroed memory is the valid starting state: no source bits, no mark in `seen`, and no weights
// map. Callers use the result without testing it for null.
SubjectEntry* newEntry(RouterInstance* instance) {
  auto* entry = static_cast<SubjectEntry*>(std::calloc(1, sizeof(SubjectEntry)));
  if (entry != nullptr)
    entry->bitmap = static_cast<uint32_t*>(
        std::calloc(static_cast<size_t>(instance->sourceBitmapWords), sizeof(uint32_t)));
  if (entry == nullptr || entry->bitmap == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  return entry;
}

// The entry of exactly that subject; made when absent and `create`.
SubjectEntry* entryOf(RouterInstance* instance, const void* subject, bool create) {
  // The lookup is literal, so a wildcard subject such as a.> has an entry of its own. An insert
  // happens only when this finds nothing, which keeps one entry per subject.
  vexaDpa* items = _vexaSublist_GetLiteral(instance->exportsBySource, subject);
  if (items != nullptr && items->count > 0) return static_cast<SubjectEntry*>(items->items[0]);
  if (!create) return nullptr;
  SubjectEntry* entry = newEntry(instance);
  if (!_vexaSublist_Insert(instance->exportsBySource, subject, entry))
    rmanAllocationFailed(kRouterUnit, __LINE__);
  return entry;
}

// Calls `visit` with the subject of every "esubj" field of that type;
// false at an "esubj" of another type (the walk stops there).
template <typename Visit>
bool forEachExport(vexaMsg record, Visit visit) {
  uint32_t count = 0;
  // A record whose fields cannot be counted is treated as one that exports nothing, not as a
  // malformed one.
  if (vexaMsg_GetNumFields(record, &count) != VEXA_SUCCESS) return true;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(record, &field, i) != VEXA_SUCCESS || field.name == nullptr ||
        std::strcmp(field.name, kExportField) != 0)
      continue;
    // The empty subject decodes, but no subject list can hold it.
    if (field.type != VEXAMSG_SUBJECT || field.data.buf == nullptr ||
        _vexaSubject_ElementCount(field.data.buf) == 0)
      return false;
    visit(field.data.buf);
  }
  return true;
}

// Every entry of the list; the array is the list's until its next lookup.
vexaDpa* allEntries(RouterInstance* instance) {
  return instance->exportsBySource != nullptr ? _vexaSublist_All(instance->exportsBySource)
                                              : nullptr;
}

SubjectEntry* entryAt(vexaDpa* entries, int32_t i) {
  return static_cast<SubjectEntry*>(entries->items[i]);
}

}  // namespace

void routerInitSourceSubjects() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->exportsBySource = _vexaSublist_Create();
  if (instance->exportsBySource == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
}

void routerFreeSourceSubjects() {
  RouterInstance* instance = rmanCurrentInstance();
  // The list holds bare pointers, so the entries are freed here while its array still exists, and
  // the list itself goes last.
  if (vexaDpa* entries = allEntries(instance)) {
    for (int32_t i = 0; i < entries->count; ++i) {
      SubjectEntry* entry = entryAt(entries, i);
      std::free(entry->bitmap);
      if (entry->weights != nullptr) _vexaI32Map_Destroy(entry->weights);
      std::free(entry);
    }
  }
  if (instance->exportsBySource != nullptr) _vexaSublist_Destroy(instance->exportsBySource);
  // With the pointer null, a further free does nothing and the walks over the entries find none.
  instance->exportsBySource = nullptr;
}

bool routerExportListReadable(vexaMsg record) {
  return forEachExport(record, [](const void*) {});
}

// Returns whether a bit changed. If source 5 held A and B and its record now lists B and C, the
// first step marks B and C; the pass then clears bit 5 in A, leaves B alone and sets it in C.
bool routerApplySourceSubjects(int32_t sourceId, vexaMsg record) {
  RouterInstance* instance = rmanCurrentInstance();
  forEachExport(record,
                [instance](const void* subject) { entryOf(instance, subject, true)->seen = 1; });
  bool changed = false;
  // Fetched after the lookups and inserts above, because the array lasts only until the list's
  // next lookup.
  vexaDpa* entries = allEntries(instance);
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i) {
    SubjectEntry* entry = entryAt(entries, i);
    const bool member = bitmapTest(entry->bitmap, sourceId);
    if (member != (entry->seen != 0)) {
      if (member)
        bitmapClear(entry->bitmap, sourceId);
      else
        bitmapSet(entry->bitmap, sourceId);
      changed = true;
    }
    // Wiped on unchanged entries too; a mark left behind would give this subject to the next
    // source whose record is applied.
    entry->seen = 0;
  }
  return changed;
}

bool routerExportsChanged(int32_t sourceId, vexaMsg record) {
  RouterInstance* instance = rmanCurrentInstance();
  bool differs = false;
  int32_t listed = 0;
  // The lookup does not create entries, so asking about a record leaves the list as it is.
  forEachExport(record, [&](const void* subject) {
    ++listed;
    const SubjectEntry* entry = entryOf(instance, subject, false);
    if (entry == nullptr || !bitmapTest(entry->bitmap, sourceId)) differs = true;
  });
  if (differs) return true;
  // The listed subjects are all held by now, so only a dropped one can still differ, and the
  // counts show it. With A and B held and only A listed, held is 2 and listed is 1.
  int32_t held = 0;
  vexaDpa* entries = allEntries(instance);
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i)
    held += bitmapTest(entryAt(entries, i)->bitmap, sourceId) ? 1 : 0;
  return held != listed;
}

bool routerClearSourceSubjects(int32_t sourceId) {
  bool changed = false;
  vexaDpa* entries = allEntries(rmanCurrentInstance());
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i) {
    SubjectEntry* entry = entryAt(entries, i);
    if (!bitmapTest(entry->bitmap, sourceId)) continue;
    bitmapClear(entry->bitmap, sourceId);
    changed = true;
  }
  return changed;
}

void routerForEachSourceSubject(int32_t sourceId, void (*visit)(const void* subject, void* closure),
                                void* closure) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->exportsBySource == nullptr) return;
  // Bundles the arguments because the enumerator takes a plain function pointer, which a capturing
  // lambda cannot become; `walk` lives on this stack frame for the whole enumeration.
  struct Walk {
    int32_t sourceId;
    void (*visit)(const void*, void*);
    void* closure;
  } walk{sourceId, visit, closure};
  _vexaSublist_Enumerate(
      instance->exportsBySource,
      [](const void* subject, vexaDpa* items, void* context) -> void* {
        auto* at = static_cast<Walk*>(context);
        for (int32_t i = 0; i < items->count; ++i)
          if (bitmapTest(static_cast<SubjectEntry*>(items->items[i])->bitmap, at->sourceId))
            at->visit(subject, at->closure);
        return nullptr;
      },
      &walk);
}

// True only when the bit was newly set. The entry is made if the subject was unknown.
bool routerAddSourceSubject(int32_t sourceId, const void* subject) {
  SubjectEntry* entry = entryOf(rmanCurrentInstance(), subject, true);
  if (bitmapTest(entry->bitmap, sourceId)) return false;
  bitmapSet(entry->bitmap, sourceId);
  return true;
}

bool routerRemoveSourceSubject(int32_t sourceId, const void* subject) {
  SubjectEntry* entry = entryOf(rmanCurrentInstance(), subject, false);
  if (entry == nullptr || !bitmapTest(entry->bitmap, sourceId)) return false;
  bitmapClear(entry->bitmap, sourceId);
  return true;
}

// Needs toWords to be at least fromWords, since the difference becomes an unsigned size. Growing
// from 2 to 4 words zeroes words 2 and 3, so new source ids start as non-members.
bool routerGrowSubjectEntries(vexaSublist* list, int32_t fromWords, int32_t toWords) {
  vexaDpa* entries = list != nullptr ? _vexaSublist_All(list) : nullptr;
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i) {
    auto* entry = static_cast<SubjectEntry*>(entries->items[i]);
    auto* grown = static_cast<uint32_t*>(
        std::realloc(entry->bitmap, sizeof(uint32_t) * static_cast<size_t>(toWords)));
    // A failed realloc leaves the old block valid, and the entry still points to it; entries
    // earlier in the list already have the new size.
    if (grown == nullptr) return false;
    std::memset(grown + fromWords, 0, sizeof(uint32_t) * static_cast<size_t>(toWords - fromWords));
    entry->bitmap = grown;
  }
  return true;
}

bool routerGrowSourceSubjects(int32_t fromWords, int32_t toWords) {
  return toWords <= fromWords ||
         routerGrowSubjectEntries(rmanCurrentInstance()->exportsBySource, fromWords, toWords);
}

}  // namespace vexa::qvd
