// vexaVoidMap: the chained map keyed by pointer values. The low 32 bits of
// a pointer, rotated right by 4, are its hash, so that the always-zero low
// bits of aligned addresses do not crowd a few buckets. Values are pointers
// or 64-bit integers. Buckets are listed, and the one iteration lives inside
// the map. Entries may come from a pool of 32-byte chunks.
#include <bit>
#include <cstdlib>

#include "chained_table.h"

namespace {

// Maps addresses to values through chained buckets, with the non-empty buckets also linked into a
// list that starts in the map. Pointer and integer calls share the same set, get and next helpers
// and differ only in converting the value. Adding and unlinking go through the listed helpers,
// which take the bucket as well as the entry. Entries are taken from and given back to the map's
// pool or the heap, so the pool must stay the same while entries exist.
struct Entry {
  Entry* next;
  void* value;
  const void* key;
};

constexpr uint32_t kEntryChunkSize = 32;
// Three pointers take 24 bytes on a 64-bit platform; the build stops if an entry outgrows its
// chunk.
static_assert(vexa::chained::fitsChunk<Entry>(kEntryChunkSize));

uint32_t hashOf(const void* key) {
  // Address 0x1230 becomes 0x123 and 0x1240 becomes 0x124, which mask 7 sends to buckets 3 and 4;
  // unrotated, both would fall into bucket 0. Rotation moves the low four bits to the top instead
  // of losing them.
  return std::rotr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)), 4);
}
uint32_t hashOf(const Entry& entry) { return hashOf(entry.key); }

using Bucket = vexa::chained::ListedBucket<Entry>;

}  // namespace

struct vexaVoidMap {
  uint32_t bucketCount;
  uint32_t entryCount;
  uint32_t mask;
  Bucket* buckets;
  Bucket* first;  // the non-empty buckets, the latest to become non-empty first
  // There is one position per map, so two walks over the same map cannot be interleaved.
  vexa::chained::ListedIteration<Entry> iteration;
  vexaPool* entryPool;  // none: entries from the heap
};

namespace {

using namespace vexa::chained;

Bucket* bucketOf(vexaVoidMap* map, const void* key) {
  return &map->buckets[hashOf(key) & map->mask];
}

// Takes the bucket rather than the map, because a caller that unlinks needs both the bucket and
// the link.
Entry** linkOf(Bucket* bucket, const void* key) {
  return findLink(&bucket->head, [key](const Entry& e) { return e.key == key; });
}

Entry* lookup(vexaVoidMap* map, const void* key) { return *linkOf(bucketOf(map, key), key); }

// The integer travels in the pointer's bits and is never dereferenced: -1 sets all bits and
// asInteger gives -1 again.
void* asValue(int64_t n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
int64_t asInteger(void* value) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(value)); }

// Replaces the value of a known key without allocating. For a new key it grows first, so a failed
// allocation afterwards leaves the existing entries and the count intact.
vexaStatus set(vexaVoidMap* map, const void* key, void* value) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  if (Entry* entry = lookup(map, key); entry != nullptr) {
    entry->value = value;
    return VEXA_SUCCESS;
  }
  if (isFull(*map) && !doubleListedTable(*map, [](const Entry& e) { return hashOf(e); }))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* entry = static_cast<Entry*>(takePiece(map->entryPool, sizeof(Entry)));
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  entry->value = value;
  entry->key = key;
  // The bucket is looked up after the possible doubling, since a bucket found earlier may no
  // longer be the right one.
  listedPush(*map, bucketOf(map, key), entry);
  ++map->entryCount;
  return VEXA_SUCCESS;
}

// Needs a non-null value pointer; the public callers pass a local, which lets them accept null and
// convert the type only on success.
vexaStatus get(vexaVoidMap* map, const void* key, void** value) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry* entry = lookup(map, key);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  *value = entry->value;
  return VEXA_SUCCESS;
}

int next(vexaVoidMap* map, const void** key, void** value) {
  if (map == nullptr) return 0;
  Entry* entry = listedNext(*map);
  if (entry == nullptr) return 0;
  if (key != nullptr) *key = entry->key;
  *value = entry->value;
  return 1;
}

// Each entry goes back to where set took it from, the pool or the heap.
void clear(vexaVoidMap* map) {
  listedClear(*map, [map](Entry* entry) { givePiece(map->entryPool, entry); });
}

}  // namespace

extern "C" {

vexaVoidMap* _vexaVoidMap_Create(uint32_t buckets) { return createTable<vexaVoidMap>(buckets); }

vexaPool* _vexaVoidMap_CreatePool(void) {
  return createPiecePool(kEntryChunkSize, __FILE__, __LINE__);
}

// The header and the buckets come from the heap; entries from the pool.
vexaVoidMap* _vexaVoidMap_CreatePooled(uint32_t buckets, vexaPool* entryPool) {
  // Refuses a pool that does not suit Entry before anything is allocated.
  if (!holds<Entry>(entryPool)) return nullptr;
  vexaVoidMap* map = createTable<vexaVoidMap>(buckets);
  // Must happen before the first insertion, or heap entries would later be given back to the pool.
  if (map != nullptr) map->entryPool = entryPool;
  return map;
}

// The entries go first, while the map still knows their pool; the pool itself is not destroyed.
vexaVoidMap* _vexaVoidMap_Destroy(vexaVoidMap* map) {
  if (map == nullptr) return nullptr;
  clear(map);
  std::free(map->buckets);
  std::free(map);
  return nullptr;
}

uint32_t _vexaVoidMap_Count(const vexaVoidMap* map) { return map != nullptr ? map->entryCount : 0; }

vexaStatus _vexaVoidMap_Empty(vexaVoidMap* map) {
  if (map == nullptr) return VEXA_INVALID_ARGUMENT;
  clear(map);
  return VEXA_SUCCESS;
}

vexaStatus _vexaVoidMap_Get(vexaVoidMap* map, const void* key, void** value) {
  void* found = nullptr;
  vexaStatus status = get(map, key, &found);
  if (status == VEXA_SUCCESS && value != nullptr) *value = found;
  return status;
}

// The map does not record which kind of value was stored, so a pointer set with Set reads back
// here as its address.
vexaStatus _vexaVoidMap_GetInt(vexaVoidMap* map, const void* key, int64_t* value) {
  void* found = nullptr;
  vexaStatus status = get(map, key, &found);
  if (status == VEXA_SUCCESS && value != nullptr) *value = asInteger(found);
  return status;
}

vexaStatus _vexaVoidMap_Set(vexaVoidMap* map, const void* key, void* value) {
  return set(map, key, value);
}

vexaStatus _vexaVoidMap_SetInt(vexaVoidMap* map, const void* key, int64_t value) {
  return set(map, key, asValue(value));
}

void _vexaVoidMap_Remove(vexaVoidMap* map, const void* key) {
  if (map == nullptr) return;
  Bucket* bucket = bucketOf(map, key);
  Entry** link = linkOf(bucket, key);
  if (*link == nullptr) return;
  givePiece(map->entryPool, listedUnlink(*map, bucket, link));
  --map->entryCount;
}

// Restarts the map's only iteration, abandoning a walk in progress.
void _vexaVoidMap_IteratorInit(vexaVoidMap* map) {
  if (map != nullptr) resetIteration(*map);
}

int _vexaVoidMap_Next(vexaVoidMap* map, const void** key, void** value) {
  void* found = nullptr;
  if (!next(map, key, &found)) return 0;
  if (value != nullptr) *value = found;
  return 1;
}

int _vexaVoidMap_NextInt(vexaVoidMap* map, const void** key, int64_t* value) {
  void* found = nullptr;
  if (!next(map, key, &found)) return 0;
  if (value != nullptr) *value = asInteger(found);
  return 1;
}

// Does nothing, and leaves the count alone, when the iteration has no current entry.
void _vexaVoidMap_RemoveCurrent(vexaVoidMap* map) {
  if (map == nullptr) return;
  Entry* entry = listedUnlinkCurrent(*map);
  if (entry == nullptr) return;
  givePiece(map->entryPool, entry);
  --map->entryCount;
}

// Changes only the value, so the entry keeps its place in the chain and the walk can go on.
void _vexaVoidMap_SetCurrent(vexaVoidMap* map, void* value) {
  if (map == nullptr) return;
  if (Entry* entry = listedCurrent(*map); entry != nullptr) entry->value = value;
}

void _vexaVoidMap_SetCurrentInt(vexaVoidMap* map, int64_t value) {
  _vexaVoidMap_SetCurrent(map, asValue(value));
}

}  // extern "C"
