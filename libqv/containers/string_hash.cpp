// vexaStringHash: the chained table keyed by texts, which it always copies.
// Buckets are listed (the list of non-empty buckets), so emptying and the
// one iteration it keeps inside costs time in proportion to the entries.
// Each entry and its key copy share one allocation.
#include <cstdlib>
#include <cstring>

#include "chained_table.h"

namespace {

struct Entry {
  Entry* next;
  void* value;
  char* key;  // the copy, right behind the entry
  // Excludes the terminating zero. Lookups compare it before the bytes, so memcmp stays within
  // both texts.
  uint32_t length;
};

// The entry stores no hash, so a rehash computes it again from the copied key. It must match the
// hash made in measure, or moved entries could no longer be found.
uint32_t hashOf(const Entry& entry) { return vexa::chained::byteKeyHash(entry.key, entry.length); }

using Bucket = vexa::chained::ListedBucket<Entry>;

}  // namespace

struct vexaStringHash {
  uint32_t bucketCount;
  uint32_t entryCount;
  uint32_t mask;
  Bucket* buckets;
  Bucket* first;  // the non-empty buckets, the latest to become non-empty first
  // The table holds a single iteration, so two walks over the same table would share one position.
  vexa::chained::ListedIteration<Entry> iteration;
};

namespace {

using namespace vexa::chained;

// A text key measured once.
struct Key {
  // Borrowed from the caller; only newEntry makes a copy.
  const char* text;
  uint32_t length;
  uint32_t hash;
};

// The length is checked as a size_t before it is narrowed: where size_t has 64 bits, a text of
// 2^32 + 3 bytes would otherwise pass as length 3. On false, key is left unset.
bool measure(const char* text, Key* key) {
  size_t length = std::strlen(text);
  if (length >= kLargestBucketCount) return false;
  *key = {text, static_cast<uint32_t>(length), byteKeyHash(text, static_cast<uint32_t>(length))};
  return true;
}

Bucket* bucketOf(vexaStringHash* table, const Key& key) {
  // The mask keeps the low bits of the hash: with mask 7, hash 29 lands in bucket 5.
  return &table->buckets[key.hash & table->mask];
}

Entry** linkOf(Bucket* bucket, const Key& key) {
  return findLink(&bucket->head, [&key](const Entry& e) {
    return e.length == key.length && std::memcmp(e.key, key.text, key.length) == 0;
  });
}

Entry* newEntry(const Key& key, void* value) {
  // One byte more than the length holds the terminator, so key "abc" takes sizeof(Entry) + 4
  // bytes.
  auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry) + key.length + 1));
  if (entry == nullptr) return nullptr;
  entry->value = value;
  entry->key = reinterpret_cast<char*>(entry + 1);
  std::memcpy(entry->key, key.text, key.length + 1);
  entry->length = key.length;
  return entry;
}

// Releases the key copy too, but leaves the value to the caller.
void freeEntry(Entry* entry) { std::free(entry); }

}  // namespace

extern "C" {

vexaStringHash* _vexaStringHash_Create(uint32_t buckets) {
  return createTable<vexaStringHash>(buckets);
}

vexaStringHash* _vexaStringHash_Destroy(vexaStringHash* table) {
  if (table == nullptr) return nullptr;
  // Entries go first, because they are reached through the bucket array freed next.
  listedClear(*table, freeEntry);
  std::free(table->buckets);
  std::free(table);
  return nullptr;
}

uint32_t _vexaStringHash_Count(const vexaStringHash* table) {
  return table != nullptr ? table->entryCount : 0;
}

vexaStatus _vexaStringHash_Empty(vexaStringHash* table) {
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  listedClear(*table, freeEntry);
  return VEXA_SUCCESS;
}

vexaStatus _vexaStringHash_Get(vexaStringHash* table, const char* text, void** value) {
  Key key;
  if (table == nullptr || text == nullptr || !measure(text, &key)) return VEXA_INVALID_ARGUMENT;
  Entry* entry = *linkOf(bucketOf(table, key), key);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  if (value != nullptr) *value = entry->value;
  return VEXA_SUCCESS;
}

vexaStatus _vexaStringHash_Set(vexaStringHash* table, const char* text, void* value) {
  Key key;
  if (table == nullptr || text == nullptr || !measure(text, &key)) return VEXA_INVALID_ARGUMENT;
  // A known key keeps its entry and key copy; the old value is overwritten without being released,
  // and the table does not grow.
  if (Entry* entry = *linkOf(bucketOf(table, key), key); entry != nullptr) {
    entry->value = value;
    return VEXA_SUCCESS;
  }
  if (isFull(*table) && !doubleListedTable(*table, hashOf)) return VEXA_MEMORY_ALLOCATION_FAILED;
  Entry* entry = newEntry(key, value);
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // The bucket is looked up afresh because growth changes the mask: hash 13 is in bucket 5 under
  // mask 7, but in bucket 13 under mask 15.
  listedPush(*table, bucketOf(table, key), entry);
  ++table->entryCount;
  return VEXA_SUCCESS;
}

vexaStatus _vexaStringHash_Remove(vexaStringHash* table, const char* text) {
  Key key;
  if (table == nullptr || text == nullptr || !measure(text, &key)) return VEXA_INVALID_ARGUMENT;
  Bucket* bucket = bucketOf(table, key);
  Entry** link = linkOf(bucket, key);
  // Removing an absent key counts as success.
  if (*link == nullptr) return VEXA_SUCCESS;
  freeEntry(listedUnlink(*table, bucket, link));
  --table->entryCount;
  return VEXA_SUCCESS;
}

void _vexaStringHash_ResetIterator(vexaStringHash* table) {
  if (table != nullptr) resetIteration(*table);
}

int _vexaStringHash_Next(vexaStringHash* table, const char** key, void** value) {
  if (table == nullptr) return 0;
  Entry* entry = listedNext(*table);
  if (entry == nullptr) return 0;
  // Points into the entry, so it is valid only until that entry is freed.
  if (key != nullptr) *key = entry->key;
  if (value != nullptr) *value = entry->value;
  return 1;
}

// Frees the key text that Next handed out for this entry, so callers must be done with it.
void _vexaStringHash_RemoveCurrent(vexaStringHash* table) {
  if (table == nullptr) return;
  Entry* entry = listedUnlinkCurrent(*table);
  if (entry == nullptr) return;
  freeEntry(entry);
  --table->entryCount;
}

}  // extern "C"
