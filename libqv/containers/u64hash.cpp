// vexaU64Hash: the chained table keyed by 64-bit integers (record ids of the
// record store, daemon tables). A key's low 32 bits are its hash; setting an
// existing key replaces its value. Heap only.
#include <cstdlib>

#include "chained_table.h"

namespace {

// Keeps each entry in a chain chosen by the low half of its 64-bit key, while matching compares
// the whole key. Setting a key first searches its chain and overwrites in place, so growth and
// allocation happen only for new keys. Removal relinks the chain through the same search. Walks
// use an iterator held by the caller, and emptying the table is such a walk that removes each
// entry it reaches.
struct Entry {
  Entry* next;
  void* value;
  uint64_t key;
};

uint32_t hashOf(uint64_t key) { return static_cast<uint32_t>(key); }
// Used when the table doubles; it goes through the key overload so that both always give the same
// hash.
uint32_t hashOf(const Entry& entry) { return hashOf(entry.key); }

}  // namespace

struct vexaU64Hash {
  uint32_t bucketCount;
  uint32_t entryCount;
  uint32_t mask;
  Entry** buckets;
};

namespace {

using namespace vexa::chained;

// Keys 0x5 and 0x100000005 have the same low 32 bits and always share a chain; the full comparison
// in linkOf tells them apart.
Entry** chainOf(vexaU64Hash* table, uint64_t key) {
  return &table->buckets[hashOf(key) & table->mask];
}

Entry** linkOf(vexaU64Hash* table, uint64_t key) {
  return findLink(chainOf(table, key), [key](const Entry& e) { return e.key == key; });
}

}  // namespace

extern "C" {

vexaU64Hash* _vexaU64Hash_Create(uint32_t buckets) { return createTable<vexaU64Hash>(buckets); }

// Frees entries but not the values they point to; an owner of the values must free them first.
vexaU64Hash* _vexaU64Hash_Destroy(vexaU64Hash* table) {
  if (table == nullptr) return nullptr;
  forEachEntry(*table, [](Entry* entry) { std::free(entry); });
  std::free(table->buckets);
  std::free(table);
  return nullptr;
}

uint32_t _vexaU64Hash_Count(const vexaU64Hash* table) {
  return table != nullptr ? table->entryCount : 0;
}

vexaStatus _vexaU64Hash_Get(vexaU64Hash* table, uint64_t key, void** value) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  Entry* entry = *linkOf(table, key);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  if (value != nullptr) *value = entry->value;
  return VEXA_SUCCESS;
}

vexaStatus _vexaU64Hash_Set(vexaU64Hash* table, uint64_t key, void* value) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  // The old value is dropped without being returned, and the count stays as it was.
  if (Entry* entry = *linkOf(table, key); entry != nullptr) {
    entry->value = value;
    return VEXA_SUCCESS;
  }
  // The lambda picks one hashOf, since the bare name is overloaded.
  if (isFull(*table) && !doubleTable(*table, [](const Entry& e) { return hashOf(e); }))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry)));
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  entry->value = value;
  entry->key = key;
  pushHead(chainOf(table, key), entry);
  ++table->entryCount;
  return VEXA_SUCCESS;
}

// A missing key is silently ignored, and the value is not handed back.
void _vexaU64Hash_Remove(vexaU64Hash* table, uint64_t key) {
  if (table == nullptr) return;
  Entry** link = linkOf(table, key);
  Entry* entry = *link;
  if (entry == nullptr) return;
  *link = entry->next;
  std::free(entry);
  --table->entryCount;
}

// Removing the current entry between two steps is allowed, which this loop depends on. The table
// stays usable afterwards.
void _vexaU64Hash_Empty(vexaU64Hash* table) {
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(table, &iterator);
  while (_vexaU64Hash_Next(&iterator, nullptr, nullptr)) _vexaU64Hash_RemoveCurrent(&iterator);
}

void _vexaU64Hash_IteratorInit(vexaU64Hash* table, vexaU64HashIterator* iterator) {
  if (iterator != nullptr) initIterator(iterator, table);
}

int _vexaU64Hash_Next(vexaU64HashIterator* iterator, uint64_t* key, void** value) {
  if (iterator == nullptr || iterator->table == nullptr) return 0;
  vexaU64Hash* table = iterator->table;
  Entry* entry = iteratorNext(iterator, table->buckets, table->bucketCount);
  if (entry == nullptr) return 0;
  if (key != nullptr) *key = entry->key;
  if (value != nullptr) *value = entry->value;
  return 1;
}

void _vexaU64Hash_RemoveCurrent(vexaU64HashIterator* iterator) {
  if (iterator == nullptr || iterator->table == nullptr) return;
  Entry* entry = iteratorUnlink<Entry>(iterator);
  if (entry == nullptr) return;
  std::free(entry);
  --iterator->table->entryCount;
}

}  // extern "C"
