// The subject lists of a local network: for each subject, the routers of
// the network (their lanSourceId bits) that export it, and those that
// import it with their weights, as the routers' "tlst" messages announce
// them (this router's own included). A list message makes one member's
// entries equal to what it lists; a lost router's bits go out of both
// lists; the network node exports what its live routers export.
//
// Each subject holds exactly one SubjectEntry. An entry that loses its
// last member is freed, so that what the network's routers no longer
// announce takes no room.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr char kExportField[] = "esubj";
constexpr char kImportField[] = "isubj";
constexpr char kWeightField[] = "iw8";
constexpr uint32_t kWeightBuckets = 4;

SubjectEntry* newEntry(bool isImport) {
  RouterInstance* instance = rmanCurrentInstance();
  auto* entry = static_cast<SubjectEntry*>(std::calloc(1, sizeof(SubjectEntry)));
  if (entry != nullptr)
    entry->bitmap = static_cast<uint32_t*>(
        std::calloc(static_cast<size_t>(instance->sourceBitmapWords), sizeof(uint32_t)));
  if (entry != nullptr && isImport) entry->weights = _vexaI32Map_Create(kWeightBuckets);
  if (entry == nullptr || entry->bitmap == nullptr || (isImport && entry->weights == nullptr))
    rmanAllocationFailed(kRouterUnit, __LINE__);
  return entry;
}

void freeEntry(SubjectEntry* entry) {
  std::free(entry->bitmap);
  if (entry->weights != nullptr) _vexaI32Map_Destroy(entry->weights);
  std::free(entry);
}

// The entry of exactly that subject, made when absent.
SubjectEntry* entryOf(vexaSublist* list, const void* subject, bool isImport) {
  vexaDpa* items = _vexaSublist_GetLiteral(list, subject);
  if (items != nullptr && items->count > 0) return static_cast<SubjectEntry*>(items->items[0]);
  SubjectEntry* entry = newEntry(isImport);
  if (!_vexaSublist_Insert(list, subject, entry)) rmanAllocationFailed(kRouterUnit, __LINE__);
  return entry;
}

// Calls `visit(subject, entry)` for every entry of the list; an entry for
// which it returns true is taken out of the list (the caller frees it).
template <typename Visit>
void forEachEntry(vexaSublist* list, Visit visit) {
  if (list == nullptr) return;
  _vexaSublist_Enumerate(
      list,
      [](const void* subject, vexaDpa* items, void* closure) -> void* {
        auto& call = *static_cast<Visit*>(closure);
        for (int32_t i = 0; i < items->count; ++i) {
          auto* entry = static_cast<SubjectEntry*>(items->items[i]);
          if (call(subject, entry)) return entry;
        }
        return nullptr;
      },
      &visit);
}

// A subject field a list can hold: a well-formed subject of at least one
// element (the empty subject decodes, but no list can hold it).
vexaStatus listSubjectStatus(const vexaMsgField& field) {
  if (field.type != VEXAMSG_SUBJECT) return VEXA_INVALID_TYPE;
  if (field.data.buf == nullptr || _vexaSubject_IsValidWithin(field.data.buf, field.size) == 0 ||
      _vexaSubject_ElementCount(field.data.buf) == 0)
    return VEXA_INVALID_SUBJECT;
  return VEXA_SUCCESS;
}

bool named(const vexaMsgField& field, const char* name) {
  return field.name != nullptr && std::strcmp(field.name, name) == 0;
}

void setWeight(SubjectEntry* entry, int32_t member, uint32_t weight, bool* changed) {
  int32_t held = 0;
  if (_vexaI32Map_Get(entry->weights, static_cast<uint32_t>(member), &held) == VEXA_SUCCESS &&
      static_cast<uint32_t>(held) == weight)
    return;
  if (_vexaI32Map_Set(entry->weights, static_cast<uint32_t>(member),
                      static_cast<int32_t>(weight)) != VEXA_SUCCESS)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  *changed = true;
}

// Marks `seen` the entry of every subject the message lists (made when
// absent) and takes in the member's weights.
void markListed(vexaMsg message, vexaSublist* list, bool isImport, int32_t member, bool* changed) {
  const char* fieldName = isImport ? kImportField : kExportField;
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS || !named(field, fieldName) ||
        listSubjectStatus(field) != VEXA_SUCCESS)
      continue;
    SubjectEntry* entry = entryOf(list, field.data.buf, isImport);
    entry->seen = 1;
    if (!isImport || i + 1 >= count) continue;
    vexaMsgField next{};
    if (vexaMsg_GetFieldByIndex(message, &next, i + 1) == VEXA_SUCCESS &&
        next.type == VEXAMSG_U32 && named(next, kWeightField)) {
      setWeight(entry, member, next.data.u32, changed);
      ++i;
    }
  }
}

void clearMember(SubjectEntry* entry, int32_t member) {
  bitmapClear(entry->bitmap, member);
  if (entry->weights != nullptr) _vexaI32Map_Remove(entry->weights, static_cast<uint32_t>(member));
  --entry->count;
}

// Gives the member exactly the `seen` entries, frees the entries left
// without members: whether a membership changed.
bool settleMembers(vexaSublist* list, int32_t member) {
  bool changed = false;
  std::vector<SubjectEntry*> emptied;
  forEachEntry(list, [&](const void*, SubjectEntry* entry) {
    const bool held = bitmapTest(entry->bitmap, member);
    if (held && entry->seen == 0) {
      clearMember(entry, member);
      changed = true;
    } else if (!held && entry->seen != 0) {
      bitmapSet(entry->bitmap, member);
      ++entry->count;
      changed = true;
    }
    entry->seen = 0;
    if (entry->count > 0) return false;
    emptied.push_back(entry);
    return true;
  });
  for (SubjectEntry* entry : emptied) freeEntry(entry);
  return changed;
}

// An import entry is overlapped when another entry of the list also covers
// its subject: an import decided through it is decided without weights.
// (A lookup does not change the tree the walk goes through.)
void markOverlaps(vexaSublist* list) {
  forEachEntry(list, [list](const void* subject, SubjectEntry* entry) {
    vexaDpa* covering = _vexaSublist_GetNarrow(list, subject);
    entry->overlapped = covering != nullptr && covering->count > 1 ? 1 : 0;
    return false;
  });
}

const char* subjectText(const void* subject, char (&text)[VEXA_SUBJECT_BUFFER_SIZE]) {
  return _vexaSubject_ToString(text, sizeof text, subject) != nullptr ? text : "";
}

void freeList(vexaSublist*& list) {
  if (list == nullptr) return;
  vexaDpa* entries = _vexaSublist_All(list);
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i)
    freeEntry(static_cast<SubjectEntry*>(entries->items[i]));
  _vexaSublist_Destroy(list);
  list = nullptr;
}

}  // namespace

vexaStatus routerCheckSubjectList(vexaMsg message) {
  uint32_t count = 0;
  if (vexaStatus status = vexaMsg_GetNumFields(message, &count); status != VEXA_SUCCESS)
    return status;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaStatus status = vexaMsg_GetFieldByIndex(message, &field, i); status != VEXA_SUCCESS)
      return status;
    if (!named(field, kExportField) && !named(field, kImportField)) continue;
    if (vexaStatus status = listSubjectStatus(field); status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

bool routerApplySubjectList(vexaMsg message, vexaSublist* list, bool isImport, int32_t member) {
  bool changed = false;
  markListed(message, list, isImport, member, &changed);
  if (settleMembers(list, member)) changed = true;
  if (isImport && changed) markOverlaps(list);
  return changed;
}

void routerRemoveLanRouterSubjects(RouterInterface* lan, LanRouter* router, bool ownDesignated) {
  const int32_t member = router->lanSourceId;
  std::vector<SubjectEntry*> emptied;
  bool importsChanged = false;
  forEachEntry(lan->importSubjectList, [&](const void*, SubjectEntry* entry) {
    if (!bitmapTest(entry->bitmap, member)) return false;
    clearMember(entry, member);
    importsChanged = true;
    if (entry->count > 0) return false;
    emptied.push_back(entry);
    return true;
  });
  if (importsChanged) markOverlaps(lan->importSubjectList);
  const int32_t node = lan->designatedSourceId;
  forEachEntry(lan->exportSubjectList, [&](const void* subject, SubjectEntry* entry) {
    if (!bitmapTest(entry->bitmap, member)) return false;
    clearMember(entry, member);
    if (ownDesignated && node >= 0 && !routerHeldByLiveRouter(lan, entry))
      routerRemoveSourceSubject(node, subject);
    if (entry->count > 0) return false;
    emptied.push_back(entry);
    return true;
  });
  for (SubjectEntry* entry : emptied) freeEntry(entry);
}

void routerAddLanExports(RouterInterface* lan) {
  const int32_t node = lan->designatedSourceId;
  if (node < 0) return;
  forEachEntry(lan->exportSubjectList, [&](const void* subject, SubjectEntry* entry) {
    if (routerHeldByLiveRouter(lan, entry)) routerAddSourceSubject(node, subject);
    return false;
  });
}

void routerDumpLanSubjects(RouterInterface* lan) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  rmanLogEvent("Local imports:");
  forEachEntry(lan->importSubjectList, [&](const void* subject, SubjectEntry* entry) {
    for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
      const LanRouter* router = lan->lanRouters[r];
      if (router->dead || !bitmapTest(entry->bitmap, router->lanSourceId)) continue;
      int32_t weight = 0;
      _vexaI32Map_Get(entry->weights, static_cast<uint32_t>(router->lanSourceId), &weight);
      rmanLogEvent("\t[%s] by %s with weight %u.", subjectText(subject, text), router->routerName,
                   static_cast<unsigned>(weight));
    }
    return false;
  });
  rmanLogEvent("Local exports:");
  forEachEntry(lan->exportSubjectList, [&](const void* subject, SubjectEntry* entry) {
    for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
      const LanRouter* router = lan->lanRouters[r];
      if (!router->dead && bitmapTest(entry->bitmap, router->lanSourceId))
        rmanLogEvent("\t[%s] by %s.", subjectText(subject, text), router->routerName);
    }
    return false;
  });
}

void routerFreeLanSubjectLists(RouterInterface* lan) {
  freeList(lan->exportSubjectList);
  freeList(lan->importSubjectList);
}

bool routerGrowLanSubjects(int32_t fromWords, int32_t toWords) {
  if (toWords <= fromWords) return true;
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    RouterInterface* lan = instance->interfaces[i];
    if (!routerGrowSubjectEntries(lan->exportSubjectList, fromWords, toWords) ||
        !routerGrowSubjectEntries(lan->importSubjectList, fromWords, toWords))
      return false;
  }
  return true;
}

bool routerHeldByLiveRouter(const RouterInterface* lan, const SubjectEntry* entry) {
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    const LanRouter* router = lan->lanRouters[r];
    if (!router->dead && bitmapTest(entry->bitmap, router->lanSourceId)) return true;
  }
  return false;
}

}  // namespace vexa::qvd
