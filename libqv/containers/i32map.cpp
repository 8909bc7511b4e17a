// vexaI32Map: the chained map from 32-bit keys to 32-bit values that is
// emptied in constant time, for tables cleared once per message. Every
// entry carries the generation in which it was set; emptying raises the
// map's generation, which makes every entry stale at once. A stale entry is
// reused by the next insert into its chain. Only when the generation wraps
// to 0 (after 2^32 empties) are all entries taken off the chains and kept
// as spares, so that no stale entry can look current again.
#include "i32map.h"

#include <cstdlib>

#include "chained_table.h"

namespace {

using namespace vexa::chained;
using vexa::i32map::Entry;

constexpr uint32_t kHeaderChunkSize = 64;
constexpr uint32_t kEntryChunkSize = 32;
constexpr uint32_t kOneBucketChunkSize = 16;
static_assert(fitsChunk<vexaI32Map>(kHeaderChunkSize));
static_assert(fitsChunk<Entry>(kEntryChunkSize));
static_assert(fitsChunk<Entry*>(kOneBucketChunkSize));

uint32_t hashOf(const Entry& entry) { return entry.key; }

bool isCurrent(const vexaI32Map* map, const Entry& entry) {
  return entry.generation == map->generation;
}

Entry** chainOf(vexaI32Map* map, uint32_t key) { return &map->buckets[key & map->mask]; }

// The link to the current entry with the key, or to the first stale entry
// or the chain's end.
Entry** linkOf(vexaI32Map* map, uint32_t key) {
  return findLink(chainOf(map, key),
                  [map, key](const Entry& e) { return !isCurrent(map, e) || e.key == key; });
}

Entry* currentWithKey(vexaI32Map* map, uint32_t key) {
  Entry* entry = *linkOf(map, key);
  return entry != nullptr && isCurrent(map, *entry) ? entry : nullptr;
}

void freeEntry(vexaI32Map* map, Entry* entry) { givePiece(map->entryPool, entry); }

Entry* takeEntry(vexaI32Map* map) {
  if (map->spare != nullptr && map->spare->count > 0)
    return static_cast<Entry*>(map->spare->items[--map->spare->count]);
  return static_cast<Entry*>(takePiece(map->entryPool, sizeof(Entry)));
}

// Keeps an entry as a spare, or frees it when it cannot be kept.
void keepSpare(vexaI32Map* map, Entry* entry) {
  if (map->spare == nullptr) map->spare = _vexaDpa_Create(1);
  if (!_vexaDpa_Add(map->spare, entry)) freeEntry(map, entry);
}

// The rehash keeps only current entries.
bool grow(vexaI32Map* map) {
  return doublePooledTable(*map, hashOf, [map](Entry* entry) {
    if (isCurrent(map, *entry)) return true;
    freeEntry(map, entry);
    return false;
  });
}

void takeAllOffTheChains(vexaI32Map* map) {
  forEachEntry(*map, [map](Entry* entry) { keepSpare(map, entry); });
  for (uint32_t i = 0; i < map->bucketCount; ++i) map->buckets[i] = nullptr;
}

}  // namespace

extern "C" {

vexaI32Map* _vexaI32Map_Create(uint32_t buckets) {
  return createPooledTable<vexaI32Map>(buckets, nullptr, nullptr);
}

vexaI32Map* _vexaI32Map_CreatePooled(uint32_t buckets, vexaPool* header, vexaPool* entry,
                                     vexaPool* oneBucket) {
  if (!holds<Entry>(entry)) return nullptr;
  vexaI32Map* map = createPooledTable<vexaI32Map>(buckets, header, oneBucket);
  if (map != nullptr) map->entryPool = entry;
  return map;
}

vexaStatus _vexaI32Map_CreatePools(vexaI32MapPools* pools) {
  if (pools == nullptr) return VEXA_INVALID_ARGUMENT;
  *pools = {createPiecePool(kHeaderChunkSize, __FILE__, __LINE__),
            createPiecePool(kEntryChunkSize, __FILE__, __LINE__),
            createPiecePool(kOneBucketChunkSize, __FILE__, __LINE__)};
  if (pools->header == nullptr || pools->entry == nullptr || pools->oneBucket == nullptr) {
    _vexaI32Map_DestroyPools(pools);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

void _vexaI32Map_DestroyPools(vexaI32MapPools* pools) {
  if (pools == nullptr) return;
  destroyPiecePool(pools->header);
  destroyPiecePool(pools->entry);
  destroyPiecePool(pools->oneBucket);
}

vexaI32Map* _vexaI32Map_Destroy(vexaI32Map* map) {
  if (map == nullptr) return nullptr;
  forEachEntry(*map, [map](Entry* entry) { freeEntry(map, entry); });
  if (map->spare != nullptr) {
    for (int32_t i = 0; i < map->spare->count; ++i)
      freeEntry(map, static_cast<Entry*>(map->spare->items[i]));
    _vexaDpa_Destroy(map->spare);
  }
  freePooledTable(map);
  return nullptr;
}

uint32_t _vexaI32Map_Count(const vexaI32Map* map) { return map != nullptr ? map->entryCount : 0; }

vexaStatus _vexaI32Map_Empty(vexaI32Map* map) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  map->generation = static_cast<int32_t>(static_cast<uint32_t>(map->generation) + 1);
  map->entryCount = 0;
  if (map->generation == 0) takeAllOffTheChains(map);
  return VEXA_SUCCESS;
}

vexaStatus _vexaI32Map_Get(vexaI32Map* map, uint32_t key, int32_t* value) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry* entry = currentWithKey(map, key);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  if (value != nullptr) *value = entry->value;
  return VEXA_SUCCESS;
}

// A current entry with the key takes the value; else the chain's first stale
// entry is reused; else a new entry goes to the head of the chain.
vexaStatus _vexaI32Map_Set(vexaI32Map* map, uint32_t key, int32_t value) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry* entry = *linkOf(map, key);
  if (entry != nullptr && isCurrent(map, *entry)) {
    entry->value = value;
    return VEXA_SUCCESS;
  }
  if (entry == nullptr) {
    if (isFull(*map) && !grow(map)) return VEXA_MEMORY_ALLOCATION_FAILED;
    if ((entry = takeEntry(map)) == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    pushHead(chainOf(map, key), entry);
  }
  entry->key = key;
  entry->value = value;
  entry->generation = map->generation;
  ++map->entryCount;
  return VEXA_SUCCESS;
}

void _vexaI32Map_Remove(vexaI32Map* map, uint32_t key) {
  if (map == nullptr) return;
  Entry** link = linkOf(map, key);
  Entry* entry = *link;
  if (entry == nullptr || !isCurrent(map, *entry)) return;
  *link = entry->next;
  freeEntry(map, entry);
  --map->entryCount;
}

void _vexaI32Map_IteratorInit(vexaI32Map* map, vexaI32MapIterator* iterator) {
  if (iterator != nullptr) initIterator(iterator, map);
}

// A chain ends for the iteration at its first stale entry.
int _vexaI32Map_Next(vexaI32MapIterator* iterator, uint32_t* key, int32_t* value) {
  if (iterator == nullptr || iterator->table == nullptr) return 0;
  vexaI32Map* map = iterator->table;
  Entry* entry = iteratorNext(iterator, map->buckets, map->bucketCount,
                              [map](const Entry& e) { return isCurrent(map, e); });
  if (entry == nullptr) return 0;
  if (key != nullptr) *key = entry->key;
  if (value != nullptr) *value = entry->value;
  return 1;
}

void _vexaI32Map_RemoveCurrent(vexaI32MapIterator* iterator) {
  if (iterator == nullptr || iterator->table == nullptr) return;
  vexaI32Map* map = iterator->table;
  Entry* entry = iteratorUnlink<Entry>(iterator);
  if (entry == nullptr) return;
  if (isCurrent(map, *entry)) --map->entryCount;
  freeEntry(map, entry);
}

}  // extern "C"
