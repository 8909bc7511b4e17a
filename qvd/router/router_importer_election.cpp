// The importer election: for a subject with local interest, a source and a
// local network, whether this router is the one that brings the source's
// data onto that network. The recomputation of subject interest gathers
// the import information of a subject once (importInfo, by interface
// index: slot 0 the sources exporting a subject that covers it, slot L
// the routers of local network L importing it with their weights) and
// then asks for every source and local network.
//
// The router with the lower route cost to the source wins whenever some
// router of the network imports the subject; equal costs go to the larger
// weight, then to the router counted as the better importer (by address
// while routers before 7.6 are on the network). A network with a router
// of version 6.0 to 6.6 decides ties by address alone, and this router
// then imports only what it imports itself.
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kWeightBuckets = 4;

ImportInfo& slotOf(int32_t index) { return rmanCurrentInstance()->importInfo[index]; }

void clearSlot(ImportInfo& slot, int32_t words) {
  std::memset(slot.bitmap, 0, sizeof(uint32_t) * static_cast<size_t>(words));
  _vexaI32Map_Empty(slot.weights);
}

void orInto(ImportInfo& slot, const SubjectEntry* entry, int32_t words) {
  for (int32_t w = 0; w < words; ++w) slot.bitmap[w] |= entry->bitmap[w];
}

uint32_t weightOf(vexaI32Map* weights, int32_t member) {
  int32_t weight = 0;
  if (weights == nullptr ||
      _vexaI32Map_Get(weights, static_cast<uint32_t>(member), &weight) != VEXA_SUCCESS)
    return 0;
  return static_cast<uint32_t>(weight);
}

// The larger of the slot's and the entry's weight for each live router.
void takeWeights(ImportInfo& slot, const RouterInterface* lan, const SubjectEntry* entry) {
  for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
    const LanRouter* router = lan->lanRouters[r];
    if (router->dead) continue;
    const uint32_t weight = weightOf(entry->weights, router->lanSourceId);
    if (weight > weightOf(slot.weights, router->lanSourceId) &&
        _vexaI32Map_Set(slot.weights, static_cast<uint32_t>(router->lanSourceId),
                        static_cast<int32_t>(weight)) != VEXA_SUCCESS)
      rmanAllocationFailed(kRouterUnit, __LINE__);
  }
}

// Every entry of the list that covers every subject the subject stands for.
void matchImports(const void* subject, const RouterInterface* lan, ImportInfo& slot,
                  int32_t words) {
  vexaDpa* entries = _vexaSublist_GetNarrow(lan->importSubjectList, subject);
  bool weighing = true;
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i) {
    const auto* entry = static_cast<const SubjectEntry*>(entries->items[i]);
    orInto(slot, entry, words);
    if (entry->overlapped != 0) {
      _vexaI32Map_Empty(slot.weights);
      weighing = false;
    } else if (weighing) {
      takeWeights(slot, lan, entry);
    }
  }
}

// Subjects of the system's own advisories and protocols are never brought
// onto a network, whatever the import lists say.
bool isReservedSubject(const void* subject) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  return first != nullptr && std::strcmp(first, "_QV") == 0;
}

uint32_t costOf(const RouteEntry* table, int32_t source) {
  return table != nullptr ? table[source].cost : kLinkDownCost;
}

void freeSlot(ImportInfo& slot) {
  std::free(slot.bitmap);
  if (slot.weights != nullptr) _vexaI32Map_Destroy(slot.weights);
  slot = ImportInfo{};
}

}  // namespace

bool routerGrowImportSlots(int32_t from, int32_t to) {
  if (to <= from) return true;
  RouterInstance* instance = rmanCurrentInstance();
  auto* grown = static_cast<ImportInfo*>(
      std::realloc(instance->importInfo, sizeof(ImportInfo) * static_cast<size_t>(to)));
  if (grown == nullptr) return false;
  instance->importInfo = grown;
  for (int32_t i = from; i < to; ++i) {
    ImportInfo& slot = grown[i];
    slot.bitmap = static_cast<uint32_t*>(
        std::calloc(static_cast<size_t>(instance->sourceBitmapWords), sizeof(uint32_t)));
    slot.weights = _vexaI32Map_Create(kWeightBuckets);
    if (slot.bitmap != nullptr && slot.weights != nullptr) continue;
    for (int32_t made = from; made <= i; ++made) freeSlot(grown[made]);
    return false;
  }
  return true;
}

bool routerGrowImportBitmaps(int32_t fromWords, int32_t toWords) {
  if (toWords <= fromWords) return true;
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t i = 0; instance->importInfo != nullptr && i < instance->interfaceCapacity; ++i) {
    ImportInfo& slot = instance->importInfo[i];
    auto* grown = static_cast<uint32_t*>(
        std::realloc(slot.bitmap, sizeof(uint32_t) * static_cast<size_t>(toWords)));
    if (grown == nullptr) return false;
    std::memset(grown + fromWords, 0, sizeof(uint32_t) * static_cast<size_t>(toWords - fromWords));
    slot.bitmap = grown;
  }
  return true;
}

void routerFreeImportInfo() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->importInfo == nullptr) return;
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i) freeSlot(instance->importInfo[i]);
  std::free(instance->importInfo);
  instance->importInfo = nullptr;
}

void routerGatherImports(const void* subject) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t words = instance->sourceBitmapWords;
  for (int32_t i = 0; i <= instance->interfaceCount; ++i) clearSlot(instance->importInfo[i], words);
  vexaDpa* exporters = _vexaSublist_GetNarrow(instance->exportsBySource, subject);
  for (int32_t i = 0; exporters != nullptr && i < exporters->count; ++i)
    orInto(instance->importInfo[0], static_cast<const SubjectEntry*>(exporters->items[i]), words);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (isLocalNetwork(instance, i))
      matchImports(subject, instance->interfaces[i], instance->importInfo[i], words);
}

bool routerIsBetterImporterTie(const RouterInterface* lan, uint32_t myWeight, const LanRouter* r) {
  if (lan->routersV6 != 0) return r->hasGreaterAddress != 0;
  const uint32_t rWeight = weightOf(slotOf(lan->index).weights, r->lanSourceId);
  if (rWeight != myWeight) return rWeight > myWeight;
  return (lan->peersBefore76 != 0 ? r->hasGreaterAddress : r->isBetter) != 0;
}

bool routerElectImporter(const void* subject, const InterestNode* node, int32_t lanIndex,
                         int32_t source) {
  RouterInstance* instance = rmanCurrentInstance();
  if (node == nullptr || !isLocalNetwork(instance, lanIndex) || source < 0 ||
      source >= instance->sourceCount || isReservedSubject(subject))
    return false;
  const RouterInterface* lan = instance->interfaces[lanIndex];
  const ImportInfo& info = instance->importInfo[lanIndex];
  const LanRouter* self = lan->lanRouters[0];
  const uint32_t myWeight = weightOf(info.weights, self->lanSourceId);
  const bool selfImports = bitmapTest(info.bitmap, self->lanSourceId);
  const uint32_t myCost = costOf(instance->routes, source);
  bool someoneImports = selfImports, betterExists = false, betterImports = false;
  bool requested = false;
  for (int32_t k = 1; k < lan->lanRouterCount; ++k) {
    const LanRouter* r = lan->lanRouters[k];
    if (r->dead) continue;
    const bool rImports = bitmapTest(info.bitmap, r->lanSourceId);
    someoneImports = someoneImports || rImports;
    if (r->slot > 0 && routerSetHas(node->localInterest, source, r->slot)) requested = true;
    const uint32_t rCost = costOf(r->routes, source);
    if (rCost > myCost || (rCost == myCost && !routerIsBetterImporterTie(lan, myWeight, r)))
      continue;
    betterExists = true;
    betterImports = betterImports || rImports;
    if (rmanTracing(kDebugRoutingInterest))
      rmanLog("%s is better importer for source %s.", r->routerName, instance->sourceNames[source]);
  }
  if (requested && !betterExists) return true;
  if (!bitmapTest(instance->importInfo[0].bitmap, source) ||
      !routerSetHas(node->localInterest, lanIndex, 0) || !someoneImports)
    return false;
  if (lan->routersV6 == 0) return !betterExists;
  return selfImports && !betterImports;
}

}  // namespace vexa::qvd
