// Sources and the tables by interface index: the registry of routing names
// (source ids, from 0, never reused), the instance's own names, the growth
// of the per-interface arrays, and the dumps of the routing state.
#include <cstdlib>
#include <cstring>

#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kInitialSourceCapacity = 2;
constexpr uint32_t kSourceBuckets = 16;

template <typename T>
bool grow(T*& array, int32_t from, int32_t to) {
  auto* grown = static_cast<T*>(std::realloc(array, sizeof(T) * static_cast<size_t>(to)));
  if (grown == nullptr) return false;
  std::memset(static_cast<void*>(grown + from), 0, sizeof(T) * static_cast<size_t>(to - from));
  array = grown;
  return true;
}

}  // namespace

void routerInitSourceTables() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->sourceIdsByName = _vexaStringHash_Create(kSourceBuckets);
  instance->ownSourceIds = _vexaI32Map_Create(1);
  instance->sourceNames = static_cast<char**>(std::calloc(kInitialSourceCapacity, sizeof(char*)));
  if (instance->sourceIdsByName == nullptr || instance->ownSourceIds == nullptr ||
      instance->sourceNames == nullptr)
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot size the source tables");
  instance->sourceCapacity = kInitialSourceCapacity;
  if (routerGetSourceId(instance->name) != 0 ||
      _vexaI32Map_Set(instance->ownSourceIds, 0, 1) != VEXA_SUCCESS)
    rmanInternalFailure(kRouterUnit, __LINE__, "cannot register the own source id");
  _vexa_GetCurrentTimeAsDouble(&instance->selfStartTime);
}

int32_t routerGetSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  void* found = nullptr;
  if (_vexaStringHash_Get(instance->sourceIdsByName, name, &found) == VEXA_SUCCESS)
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(found));
  const int32_t id = instance->sourceCount;
  if (id == instance->sourceCapacity) {
    if (!grow(instance->sourceNames, instance->sourceCapacity, instance->sourceCapacity * 2))
      rmanAllocationFailed(kRouterUnit, __LINE__);
    instance->sourceCapacity *= 2;
  }
  instance->sourceNames[id] = routerCopyText(name);
  if (instance->sourceNames[id] == nullptr ||
      _vexaStringHash_Set(instance->sourceIdsByName, name,
                          reinterpret_cast<void*>(static_cast<intptr_t>(id))) != VEXA_SUCCESS)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  ++instance->sourceCount;
  return id;
}

void routerAddOwnSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  if (name == nullptr) return;
  if (_vexaI32Map_Set(instance->ownSourceIds, static_cast<uint32_t>(routerGetSourceId(name)), 1) !=
      VEXA_SUCCESS)
    rmanAllocationFailed(kRouterUnit, __LINE__);
}

void routerRemoveOwnSourceId(const char* name) {
  RouterInstance* instance = rmanCurrentInstance();
  void* found = nullptr;
  if (name == nullptr ||
      _vexaStringHash_Get(instance->sourceIdsByName, name, &found) != VEXA_SUCCESS)
    return;
  _vexaI32Map_Remove(instance->ownSourceIds,
                     static_cast<uint32_t>(reinterpret_cast<intptr_t>(found)));
}

// New indexes go under those already on the free stack, the lowest new
// one on top; index 0 is the instance itself and never free.
bool routerGrowInterfaces(int32_t capacity) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t from = instance->interfaceCapacity;
  if (capacity <= from) return true;
  const int32_t words = bitmapWords(capacity), oldWords = bitmapWords(from);
  if (!grow(instance->links, from, capacity) || !grow(instance->pendingSends, from, capacity) ||
      !grow(instance->interfaces, from, capacity) ||
      !grow(instance->interfaceBit, from, capacity) ||
      !grow(instance->freeIndexes, from, capacity) || !grow(instance->lanBitmap, oldWords, words) ||
      !grow(instance->flushFailedBitmap, oldWords, words))
    return false;
  for (int32_t i = from; i < capacity; ++i) {
    instance->interfaces[i] =
        static_cast<RouterInterface*>(std::calloc(1, sizeof(RouterInterface)));
    if (instance->interfaces[i] == nullptr) {
      for (int32_t made = from; made < i; ++made) {
        std::free(instance->interfaces[made]);
        instance->interfaces[made] = nullptr;
      }
      return false;
    }
    instance->interfaceBit[i] = uint32_t{1} << (i % 32);
  }
  const int32_t added = from == 0 ? capacity - 1 : capacity - from;
  std::memmove(instance->freeIndexes + added, instance->freeIndexes,
               sizeof(int32_t) * static_cast<size_t>(instance->freeIndexCount));
  int32_t slot = 0;
  for (int32_t i = capacity - 1; i >= (from == 0 ? 1 : from); --i)
    instance->freeIndexes[slot++] = i;
  instance->freeIndexCount += added;
  instance->interfaceCapacity = capacity;
  return true;
}

bool routerRecomputeRoutes() { return false; }

void routerDumpRoutingTable() {}

void routerDumpLinkState() {}

void routerDumpPotentialSources() {}

}  // namespace vexa::qvd
