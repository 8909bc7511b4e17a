// vexaU32Hash: the chained table keyed by 32-bit integers behind the object
// registry and the pool registry. A key is its own hash; a key that is
// already present is refused (27) and keeps its value, so a registry never
// replaces a live object by mistake. Heap only.
#include <cstdlib>

#include "chained_table.h"

namespace {

// Stores entries in singly linked chains and picks a chain by masking the key's low bits. Lookup,
// duplicate check and removal share one search, which yields the link leading to an entry, so
// unlinking needs no second walk. Insertion refuses a duplicate first, grows the bucket array if
// needed, then allocates and pushes the entry. The caller holds the iterator, and an entry can be
// removed through it during the walk. Insertion and removal both adjust the shared entry count.
struct Entry {
  Entry* next;
  void* value;
  uint32_t key;
};

// Passed to doubleTable to place entries again; it must agree with the key that chainOf masks, or
// lookups would miss moved entries.
uint32_t hashOf(const Entry& entry) { return entry.key; }

}  // namespace

struct vexaU32Hash {
  uint32_t bucketCount;
  uint32_t entryCount;
  // With mask 7, keys 13 and 21 both land in bucket 5.
  uint32_t mask;
  Entry** buckets;
};

namespace {

using namespace vexa::chained;

Entry** chainOf(vexaU32Hash* table, uint32_t key) { return &table->buckets[key & table->mask]; }

// Gives the address of the pointer that leads to the entry; it holds null when the key is absent.
Entry** linkOf(vexaU32Hash* table, uint32_t key) {
  return findLink(chainOf(table, key), [key](const Entry& e) { return e.key == key; });
}

}  // namespace

extern "C" {

vexaU32Hash* _vexaU32Hash_Create(uint32_t buckets) { return createTable<vexaU32Hash>(buckets); }

// Values are not freed; they stay the caller's. The null result lets a caller clear its pointer by
// assignment.
vexaU32Hash* _vexaU32Hash_Destroy(vexaU32Hash* table) {
  if (table == nullptr) return nullptr;
  forEachEntry(*table, [](Entry* entry) { std::free(entry); });
  std::free(table->buckets);
  std::free(table);
  return nullptr;
}

uint32_t _vexaU32Hash_Count(const vexaU32Hash* table) {
  return table != nullptr ? table->entryCount : 0;
}

vexaStatus _vexaU32Hash_Get(vexaU32Hash* table, uint32_t key, void** value) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry* entry = *linkOf(table, key);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  if (value != nullptr) *value = entry->value;
  return VEXA_SUCCESS;
}

vexaStatus _vexaU32Hash_Set(vexaU32Hash* table, uint32_t key, void* value) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  if (*linkOf(table, key) != nullptr) return VEXA_NOT_PERMITTED;
  if (isFull(*table) && !doubleTable(*table, hashOf)) return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry)));
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  entry->value = value;
  entry->key = key;
  // The chain is computed only now, because doubling may have changed the buckets and the mask.
  pushHead(chainOf(table, key), entry);
  ++table->entryCount;
  return VEXA_SUCCESS;
}

// A missing key is VEXA_INVALID_ARGUMENT here, while Get answers VEXA_NOT_FOUND.
vexaStatus _vexaU32Hash_Remove(vexaU32Hash* table, uint32_t key, void** oldValue) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry** link = linkOf(table, key);
  Entry* entry = *link;
  if (entry == nullptr) return VEXA_INVALID_ARGUMENT;
  *link = entry->next;
  if (oldValue != nullptr) *oldValue = entry->value;
  std::free(entry);
  --table->entryCount;
  return VEXA_SUCCESS;
}

void _vexaU32Hash_IteratorInit(vexaU32Hash* table, vexaU32HashIterator* iterator) {
  if (iterator != nullptr) initIterator(iterator, table);
}

int _vexaU32Hash_Next(vexaU32HashIterator* iterator, uint32_t* key, void** value) {
  if (iterator == nullptr || iterator->table == nullptr) return 0;
  vexaU32Hash* table = iterator->table;
  Entry* entry = iteratorNext(iterator, table->buckets, table->bucketCount);
  if (entry == nullptr) return 0;
  if (key != nullptr) *key = entry->key;
  if (value != nullptr) *value = entry->value;
  return 1;
}

void _vexaU32Hash_RemoveCurrent(vexaU32HashIterator* iterator) {
  if (iterator == nullptr || iterator->table == nullptr) return;
  Entry* entry = iteratorUnlink<Entry>(iterator);
  if (entry == nullptr) return;
  std::free(entry);
  --iterator->table->entryCount;
}

}  // extern "C"
