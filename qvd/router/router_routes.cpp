// Sources and the tables by source id and interface index: the registry of
// routing names (source ids, from 0, never reused), the instance's own
// names, the local network names of source names, and the growth of the
// per-source and per-interface arrays, which all grow by doubling and keep
// their contents.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

// Must stay above zero: both growth paths reach a larger capacity by doubling, and doubling zero
// would never get there.
constexpr int32_t kInitialSourceCapacity = 2;
constexpr uint32_t kSourceBuckets = 16;
constexpr int kRegistryFullStatus = 19;

// Lengthens the array with realloc and zeroes the new tail, so callers need to set only the
// elements whose empty value is not zero. On failure the old array and its contents stay in place.
// Elements are moved as raw bytes, so T must be a plain type, and `to` must not be below `from`.
template <typename T>
bool grow(T*& array, int32_t from, int32_t to) {
  auto* grown = static_cast<T*>(std::realloc(array, sizeof(T) * static_cast<size_t>(to)));
  if (grown == nullptr) return false;
  std::memset(static_cast<void*>(grown + from), 0, sizeof(T) * static_cast<size_t>(to - from));
  array = grown;
  return true;
}

// The id itself is stored in the pointer, nothing is allocated. Id 0 becomes a null pointer, so a
// lookup has to be judged by its status and not by the value found.
void* idValue(int32_t id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int32_t idOf(void* value) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(value)); }

// Ends the process, because the caller has no id to hand out. The streams are flushed first since
// _Exit runs no exit handlers and need not flush them.
[[noreturn]] void registryFull(int32_t count) {
  rmanLog("out of memory attempting to expand routing capacity beyond %u routing elements.",
          static_cast<unsigned>(count));
  std::fflush(nullptr);
  std::_Exit(kRegistryFullStatus);
}

// The interface bit table covers the larger of the two capacities.
bool growInterfaceBits(RouterInstance* instance, int32_t from, int32_t to) {
  // `from` is where the table already ends, which may lie beyond `to`. With 8 interfaces, growing
  // the sources from 2 to 4 gives from 8 and to 4, and nothing is done.
  if (to <= from) return true;
  if (!grow(instance->interfaceBit, from, to)) return false;
  // The mask within the word that holds the index: index 37 gets 1 << 5, to be used with word 1.
  for (int32_t i = from; i < to; ++i) instance->interfaceBit[i] = uint32_t{1} << (i % 32);
  return true;
}

// Sets only get longer. The word count changes after the memory is there, so a failed attempt can
// be repeated.
bool growInterfaceSet(InterfaceSet& set, int32_t words) {
  if (set.wordCount >= words) return true;
  if (!grow(set.words, set.wordCount, words)) return false;
  set.wordCount = words;
  return true;
}

// Every pending set of the link and source records, those only in a flood
// queue included.
bool growPendingSets(RouterInstance* instance, int32_t words) {
  // A link both in a list and in a queue is met twice; the second visit finds it long enough and
  // leaves it. Ids not yet registered have no set here, routerGetSourceId makes theirs at the
  // interface capacity of that moment.
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    if (!growInterfaceSet(instance->sources[id].pending, words)) return false;
    for (LinkRecord* at = instance->linkLists[id]; at != nullptr; at = at->listNext)
      if (!growInterfaceSet(at->pending, words)) return false;
  }
  for (LinkRecord* queue : {instance->linkQueue, instance->linkQueueNext})
    for (LinkRecord* at = queue; at != nullptr; at = at->queueNext)
      if (!growInterfaceSet(at->pending, words)) return false;
  return true;
}

// Dead routers are included, as their tables are indexed by the same source ids and enterRoutes
// writes to them too.
bool growLanRouterTables(RouterInstance* instance, int32_t from, int32_t to) {
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    RouterInterface* lan = instance->interfaces[i];
    for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
      LanRouter* router = lan->lanRouters[r];
      if (!grow(router->routes, from, to) || !grow(router->previousRoutes, from, to)) return false;
    }
  }
  return true;
}

// Growth leaves entries zeroed, and a zero entry would read as a route over interface 0 at cost 0,
// better than any real one. Hence each new id is marked explicitly.
void setUnreachable(RouteEntry* table, int32_t id) {
  if (table != nullptr) table[id] = RouteEntry{-1, kLinkDownCost};
}

// Every table rooted somewhere gets the new id unreachable.
void enterRoutes(RouterInstance* instance, int32_t id) {
  setUnreachable(instance->routes, id);
  setUnreachable(instance->previousRoutes, id);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    RouterInterface* lan = instance->interfaces[i];
    for (int32_t r = 0; r < lan->lanRouterCount; ++r) {
      setUnreachable(lan->lanRouters[r]->routes, id);
      setUnreachable(lan->lanRouters[r]->previousRoutes, id);
    }
  }
}

// The index of the text after the first '/', registered when new; -1 for
// a name without '/'.
int32_t lanNameIndexOf(RouterInstance* instance, const char* name) {
  // Only the first '/' divides: "a/b/c" belongs to the network name "b/c". A source adds at most
  // one network name, so lanNames and lanRoutes have room enough at the source capacity.
  const char* slash = std::strchr(name, '/');
  if (slash == nullptr) return -1;
  const char* lanName = slash + 1;
  void* found = nullptr;
  if (_vexaStringHash_Get(instance->lanNameIndex, lanName, &found) == VEXA_SUCCESS)
    return idOf(found);
  const int32_t index = instance->lanNameCount;
  instance->lanNames[index] = routerCopyText(lanName);
  if (instance->lanNames[index] == nullptr ||
      _vexaStringHash_Set(instance->lanNameIndex, lanName, idValue(index)) != VEXA_SUCCESS)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  // The zeroed entry would look like a free route until the next routerBuildLanRoutes, so it is
  // set to unreachable at once.
  instance->lanRoutes[index] = LanRouteEntry{-1, kLinkDownCost, kNoRouterAddress};
  ++instance->lanNameCount;
  return index;
}

// The interface records made by a growth that did not complete.
void dropNewInterfaces(RouterInstance* instance, int32_t from, int32_t to) {
  // `to` is exclusive. The pointers are cleared because the array keeps its longer size while
  // interfaceCapacity stays at `from`, and a later growth starts over from there.
  for (int32_t made = from; made < to; ++made) {
    std::free(instance->interfaces[made]);
    instance->interfaces[made] = nullptr;
  }
}

// A record may be held by a list and a queue together, and each holder releases it once. It is
// unlinked before the release, since its next pointer may be gone afterwards.
void freeLinkLists(RouterInstance* instance) {
  // The queues' references first, then the lists'.
  for (LinkRecord** queue : {&instance->linkQueue, &instance->linkQueueNext}) {
    while (LinkRecord* at = *queue) {
      *queue = at->queueNext;
      routerReleaseLink(at);
    }
  }
  for (int32_t id = 0; instance->linkLists != nullptr && id < instance->sourceCount; ++id) {
    while (LinkRecord* at = instance->linkLists[id]) {
      instance->linkLists[id] = at->listNext;
      routerReleaseLink(at);
    }
  }
}

// Puts the numbers from..capacity - 1 (0 excluded) under those already on
// the stack, so that free numbers are reused first and new ones are taken
// lowest first.
void pushNewNumbers(int32_t* stack, int32_t& count, int32_t from, int32_t capacity) {
  // The top of the stack is its end. From 0 to 4 on an empty stack gives 3, 2, 1 with 1 on top. If
  // only 3 is still free when growing from 4 to 8, the result is 7, 6, 5, 4, 3, so 3 goes first
  // and then 4. The array must already have room for count + added entries.
  const int32_t first = from == 0 ? 1 : from;
  const int32_t added = capacity - first;
  std::memmove(stack + added, stack, sizeof(int32_t) * static_cast<size_t>(count));
  int32_t at = 0;
  for (int32_t i = capacity - 1; i >= first; --i) stack[at++] = i;
  count += added;
}

}  // namespace

// The order matters: the maps must exist before a name is registered, the arrays before an id is
// entered, and the own name must be the first one registered so that it gets id 0.
void routerInitSourceTables() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->sourceIdsByName = _vexaStringHash_Create(kSourceBuckets);
  // Used as a set: only the presence of a key counts, the stored 1 is not read.
  instance->ownSourceIds = _vexaI32Map_Create(1);
  instance->lanNameIndex = _vexaStringHash_Create(kSourceBuckets);
  if (instance->sourceIdsByName == nullptr || instance->ownSourceIds == nullptr ||
      instance->lanNameIndex == nullptr)
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot size the source tables");
  routerInitSourceSubjects();
  if (!routerGrowSources(kInitialSourceCapacity))
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot size the source tables");
  // The queues are chained by source id, and 0 is a valid id, so -1 marks the empty queue.
  instance->sourceQueue = instance->sourceQueueNext = -1;
  instance->linkCycle = instance->sourceCycle = 1;
  // Id 0 stands for this router throughout: routerRecomputeRoutes roots the own table there, and
  // own links are originated from it.
  if (routerGetSourceId(instance->name) != 0 ||
      _vexaI32Map_Set(instance->ownSourceIds, 0, 1) != VEXA_SUCCESS)
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot register the own source id");
  _vexa_GetCurrentTimeAsDouble(&instance->selfStartTime);
}

void routerFreeSourceTables() {
  RouterInstance* instance = rmanCurrentInstance();
  // Goes first, because it walks linkLists up to sourceCount. Likewise the names and pending sets
  // below are freed before the arrays that point to them.
  freeLinkLists(instance);
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    std::free(instance->sourceNames[id]);
    std::free(instance->sources[id].pending.words);
  }
  for (int32_t i = 0; i < instance->lanNameCount; ++i) std::free(instance->lanNames[i]);
  routerFreeSourceSubjects();
  // free accepts null, so arrays that were never grown need no test, unlike the maps after them.
  for (void* table :
       {static_cast<void*>(instance->sourceNames), static_cast<void*>(instance->linkLists),
        static_cast<void*>(instance->sources), static_cast<void*>(instance->routes),
        static_cast<void*>(instance->previousRoutes), static_cast<void*>(instance->lanRoutes),
        static_cast<void*>(instance->lanNames), static_cast<void*>(instance->lanNameOfSource),
        static_cast<void*>(instance->settled), static_cast<void*>(instance->dumpScratch),
        static_cast<void*>(instance->batchMessages)})
    std::free(table);
  if (instance->sourceIdsByName != nullptr) _vexaStringHash_Destroy(instance->sourceIdsByName);
  if (instance->lanNameIndex != nullptr) _vexaStringHash_Destroy(instance->lanNameIndex);
  if (instance->ownSourceIds != nullptr) _vexaI32Map_Destroy(instance->ownSourceIds);
}

int32_t routerFindLanName(const char* name) {
  void* found = nullptr;
  if (name == nullptr ||
      _vexaStringHash_Get(rmanCurrentInstance()->lanNameIndex, name, &found) != VEXA_SUCCESS)
    return -1;
  return idOf(found);
}

// Looks up without registering, so asking for an unknown name uses up no id. Gives -1 for an
// unknown or null name.
int32_t routerFindSourceId(const char* name) {
  void* found = nullptr;
  if (name == nullptr ||
      _vexaStringHash_Get(rmanCurrentInstance()->sourceIdsByName, name, &found) != VEXA_SUCCESS)
    return -1;
  return idOf(found);
}

// Registers the name when it is new. That may move every per-source array, so pointers and
// references into them must not be kept across this call. The name must not be null.
int32_t routerGetSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  void* found = nullptr;
  if (_vexaStringHash_Get(instance->sourceIdsByName, name, &found) == VEXA_SUCCESS)
    return idOf(found);
  const int32_t id = instance->sourceCount;
  // Ids are dense, so the next one equals the count. With capacity 2 the third name gets id 2,
  // which first doubles the arrays to 4.
  if (id == instance->sourceCapacity && !routerGrowSources(instance->sourceCapacity * 2))
    registryFull(id);
  const vexaStatus entered = _vexaStringHash_Set(instance->sourceIdsByName, name, idValue(id));
  if (entered != VEXA_SUCCESS)
    rmanLog("%s:%d: %s.", kRouterUnit, __LINE__, vexaStatus_GetText(entered));
  instance->sourceNames[id] = routerCopyText(name);
  // Taken only after the growth above, which may have moved the array.
  SourceRecord& record = instance->sources[id];
  record.queueNext = -1;
  // Before any interface capacity exists this is zero words and nothing is allocated, which must
  // not count as a failure; growPendingSets supplies the words later.
  record.pending.wordCount = bitmapWords(instance->interfaceCapacity);
  if (record.pending.wordCount > 0)
    record.pending.words = static_cast<uint32_t*>(
        std::calloc(static_cast<size_t>(record.pending.wordCount), sizeof(uint32_t)));
  if (instance->sourceNames[id] == nullptr ||
      (record.pending.wordCount > 0 && record.pending.words == nullptr))
    rmanAllocationFailed(kRouterUnit, __LINE__);
  enterRoutes(instance, id);
  instance->lanNameOfSource[id] = lanNameIndexOf(instance, name);
  // Counted last, so loops up to sourceCount do not meet a half-filled record.
  ++instance->sourceCount;
  return id;
}

// All arrays grow before the capacity is changed. If one fails, some are longer than the capacity
// says, which is harmless: their old contents remain and a new attempt starts from the same
// `from`.
bool routerGrowSources(int32_t capacity) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t from = instance->sourceCapacity;
  if (capacity <= from) return true;
  const int32_t fromWords = bitmapWords(from), toWords = bitmapWords(capacity);
  const bool grown =
      grow(instance->linkLists, from, capacity) && grow(instance->sourceNames, from, capacity) &&
      growInterfaceBits(instance, std::max(from, instance->interfaceCapacity), capacity) &&
      grow(instance->routes, from, capacity) && grow(instance->previousRoutes, from, capacity) &&
      grow(instance->lanRoutes, from, capacity) &&
      grow(instance->lanNameOfSource, from, capacity) && grow(instance->lanNames, from, capacity) &&
      grow(instance->sources, from, capacity) && grow(instance->dumpScratch, from, capacity) &&
      grow(instance->settled, from, capacity) && routerGrowSourceSubjects(fromWords, toWords) &&
      routerGrowInterestSources(fromWords, toWords) && routerGrowLanSubjects(fromWords, toWords) &&
      routerGrowImportBitmaps(fromWords, toWords) && growLanRouterTables(instance, from, capacity);
  if (!grown) return false;
  instance->sourceCapacity = capacity;
  instance->sourceBitmapWords = toWords;
  instance->sourceBitmapBytes = toWords * static_cast<int32_t>(sizeof(uint32_t));
  return true;
}

// Sized by capacity, not by count, so ids registered later fit until the next growth. The caller
// owns the table and gets null when memory is short.
RouteEntry* routerNewRouteTable() {
  RouterInstance* instance = rmanCurrentInstance();
  auto* table = static_cast<RouteEntry*>(
      std::malloc(sizeof(RouteEntry) * static_cast<size_t>(instance->sourceCapacity)));
  if (table == nullptr) return nullptr;
  for (int32_t id = 0; id < instance->sourceCapacity; ++id) table[id] = {-1, kLinkDownCost};
  return table;
}

// Registers the name if needed; adding it twice changes nothing.
void routerAddOwnSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  if (name == nullptr) return;
  if (_vexaI32Map_Set(instance->ownSourceIds, static_cast<uint32_t>(routerGetSourceId(name)), 1) !=
      VEXA_SUCCESS)
    rmanAllocationFailed(kRouterUnit, __LINE__);
}

// Looks the name up instead of calling routerGetSourceId, which would register an unknown one. The
// name keeps its source id, it only stops being an own one.
void routerRemoveOwnSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  void* found = nullptr;
  if (name == nullptr ||
      _vexaStringHash_Get(instance->sourceIdsByName, name, &found) != VEXA_SUCCESS)
    return;
  _vexaI32Map_Remove(instance->ownSourceIds, static_cast<uint32_t>(idOf(found)));
}

// The sign is tested before the cast, which would turn -1 into 4294967295. The result of
// routerFindSourceId can thus be passed directly.
bool routerIsOwnSource(int32_t sourceId) {
  int32_t value = 0;
  return sourceId >= 0 && _vexaI32Map_Get(rmanCurrentInstance()->ownSourceIds,
                                          static_cast<uint32_t>(sourceId), &value) == VEXA_SUCCESS;
}

// New indexes go under those already on the free stack, the lowest new
// one on top; index 0 is the instance itself and never free.
bool routerGrowInterfaces(int32_t capacity) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t from = instance->interfaceCapacity;
  if (capacity <= from) return true;
  // The source capacity is kept at least as large as the interface capacity: for 8 interfaces and
  // 2 sources it goes 2, 4, 8. It must not be zero here, so routerInitSourceTables has to run
  // first.
  int32_t sources = instance->sourceCapacity;
  while (sources < capacity) sources *= 2;
  if (!routerGrowSources(sources)) return false;
  const int32_t words = bitmapWords(capacity), oldWords = bitmapWords(from);
  if (!grow(instance->links, from, capacity) || !grow(instance->pendingSends, from, capacity) ||
      !grow(instance->interfaces, from, capacity) ||
      !growInterfaceBits(instance, std::max(from, instance->sourceCapacity), capacity) ||
      !grow(instance->freeIndexes, from, capacity) || !grow(instance->lanSlots, from, capacity) ||
      !grow(instance->lanBitmap, oldWords, words) ||
      !grow(instance->flushFailedBitmap, oldWords, words) ||
      !grow(instance->batchMessages, from, capacity) || !growPendingSets(instance, words) ||
      !routerGrowInterestInterfaces(from, capacity))
    return false;
  for (int32_t i = from; i < capacity; ++i) {
    // Every index gets a zeroed record now, used or not, index 0 included.
    instance->interfaces[i] =
        static_cast<RouterInterface*>(std::calloc(1, sizeof(RouterInterface)));
    if (instance->interfaces[i] == nullptr) {
      dropNewInterfaces(instance, from, i);
      return false;
    }
  }
  if (!routerGrowImportSlots(from, capacity)) {
    dropNewInterfaces(instance, from, capacity);
    return false;
  }
  // Numbers are offered only once everything else has succeeded; otherwise a failed growth would
  // hand out indexes without a record. Interface indexes and LAN slots are separate stacks over
  // the same range.
  pushNewNumbers(instance->freeIndexes, instance->freeIndexCount, from, capacity);
  pushNewNumbers(instance->lanSlots, instance->lanSlotCount, from, capacity);
  instance->interfaceCapacity = capacity;
  return true;
}

}  // namespace vexa::qvd
