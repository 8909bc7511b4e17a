// vexaHash: the chained table keyed by byte strings, the most complete of
// the six (the subject tree's children maps, the profiler's callback table).
// A key is a pointer and a length (0: a NUL-terminated text); the table
// keeps the caller's pointer or, when asked, its own copy. Each entry keeps
// the hash it was made with, so the caller may supply its own hash; growth
// re-buckets by it. Pooled tables take header, entries, key copies and the
// one-bucket array from chunk pools, so that the many small tables of the
// subject tree allocate nothing from the heap in steady state.
#include <cstdlib>
#include <cstring>

#include "chained_table.h"

namespace {

constexpr uint32_t kOwnedKey = 0x80000000u;  // the entry owns a copy of its key
constexpr uint32_t kLengthMask = ~kOwnedKey;

struct Entry {
  Entry* next;
  void* value;
  const void* key;
  uint32_t length;  // with kOwnedKey
  uint32_t hash;    // as computed or given when the entry was made
};

uint32_t lengthOf(const Entry& entry) { return entry.length & kLengthMask; }
bool ownsKey(const Entry& entry) { return (entry.length & kOwnedKey) != 0; }
uint32_t hashOf(const Entry& entry) { return entry.hash; }

}  // namespace

struct vexaHash {
  uint32_t bucketCount;
  uint32_t entryCount;
  uint32_t mask;
  uint32_t keyChunkRoom;  // key bytes a key chunk holds; 0 without a key pool
  Entry** buckets;
  vexaPool* headerPool;  // any of the four may be none: the heap
  vexaPool* entryPool;
  vexaPool* keyPool;
  vexaPool* oneBucketPool;
};

namespace {

using namespace vexa::chained;

constexpr uint32_t kHeaderChunkSize = 64;
constexpr uint32_t kEntryChunkSize = 40;
constexpr uint32_t kOneBucketChunkSize = 16;
static_assert(fitsChunk<vexaHash>(kHeaderChunkSize));
static_assert(fitsChunk<Entry>(kEntryChunkSize));
static_assert(fitsChunk<Entry*>(kOneBucketChunkSize));

// A key as the operations take it: the length measured, the hash known.
struct Key {
  const void* bytes;
  uint32_t length;
  uint32_t hash;
};

bool resolve(const void* bytes, uint32_t length, uint32_t hash, Key* key) {
  if (bytes == nullptr) return false;
  size_t measured = length != 0 ? length : std::strlen(static_cast<const char*>(bytes));
  if (measured > kLengthMask) return false;
  *key = {bytes, static_cast<uint32_t>(measured), hash};
  if (key->hash == 0) key->hash = byteKeyHash(bytes, key->length);
  return true;
}

bool equalBytes(const Entry& entry, const Key& key) {
  return lengthOf(entry) == key.length && std::memcmp(entry.key, key.bytes, key.length) == 0;
}

Entry** chainOf(vexaHash* table, uint32_t hash) { return &table->buckets[hash & table->mask]; }

Entry** linkOf(vexaHash* table, const Key& key) {
  return findLink(chainOf(table, key.hash), [&key](const Entry& e) { return equalBytes(e, key); });
}

bool keyFitsChunk(const vexaHash* table, uint32_t length) {
  return table->keyPool != nullptr && length <= table->keyChunkRoom;
}

// A copy of the key, ending in a NUL where its storage has room (always on
// the heap), so that text keys stay texts.
void* copyKey(vexaHash* table, const Key& key) {
  bool pooled = keyFitsChunk(table, key.length);
  void* copy = pooled ? takePiece(table->keyPool, key.length) : std::malloc(size_t{key.length} + 1);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, key.bytes, key.length);
  if (!pooled || key.length < table->keyChunkRoom) static_cast<char*>(copy)[key.length] = '\0';
  return copy;
}

void freeKey(vexaHash* table, const Entry& entry) {
  if (!ownsKey(entry)) return;
  void* key = const_cast<void*>(entry.key);
  if (keyFitsChunk(table, lengthOf(entry)))
    givePiece(table->keyPool, key);
  else
    std::free(key);
}

void freeEntry(vexaHash* table, Entry* entry) {
  freeKey(table, *entry);
  givePiece(table->entryPool, entry);
}

// Stores the caller's key, or a copy of it when asked; false when the copy
// cannot be made (the entry is unchanged then).
bool storeKey(vexaHash* table, Entry* entry, const Key& key, bool copy) {
  const void* stored = key.bytes;
  if (copy && (stored = copyKey(table, key)) == nullptr) return false;
  entry->key = stored;
  entry->length = key.length | (copy ? kOwnedKey : 0);
  return true;
}

int insert(vexaHash* table, const Key& key, bool copy, void* value) {
  if (isFull(*table) && !doublePooledTable(*table, hashOf, [](Entry*) { return true; })) return 0;
  auto* entry = static_cast<Entry*>(takePiece(table->entryPool, sizeof(Entry)));
  if (entry == nullptr) return 0;
  if (!storeKey(table, entry, key, copy)) {
    givePiece(table->entryPool, entry);
    return 0;
  }
  entry->value = value;
  entry->hash = key.hash;
  pushHead(chainOf(table, key.hash), entry);
  ++table->entryCount;
  return 1;
}

// An existing key: a stored key that is not owned becomes the caller's
// pointer or an owned copy; an owned key stays.
int replace(vexaHash* table, Entry* entry, const Key& key, bool copy, void* value) {
  if (!ownsKey(*entry) && !storeKey(table, entry, key, copy)) return 0;
  entry->value = value;
  return 1;
}

Entry* currentOf(vexaHashIterator* iterator) {
  if (iterator == nullptr || iterator->table == nullptr) return nullptr;
  return iteratorCurrent<Entry>(iterator);
}

}  // namespace

extern "C" {

vexaHash* _vexaHash_Create(uint32_t buckets) {
  return createPooledTable<vexaHash>(buckets, nullptr, nullptr);
}

vexaHash* _vexaHash_CreatePooled(uint32_t buckets, vexaPool* header, vexaPool* entry, vexaPool* key,
                                 vexaPool* oneBucket) {
  if (!holds<Entry>(entry)) return nullptr;
  vexaHash* table = createPooledTable<vexaHash>(buckets, header, oneBucket);
  if (table == nullptr) return nullptr;
  table->entryPool = entry;
  table->keyPool = key;
  table->keyChunkRoom = key != nullptr ? chunkRoom(key) : 0;
  return table;
}

// The key chunk size 0 makes no key pool: every key copy then comes from the
// heap.
vexaStatus _vexaHash_CreatePools(vexaHashPools* pools, uint32_t keyChunkSize) {
  if (pools == nullptr || (keyChunkSize != 0 && keyChunkSize <= kPoolLinkSize))
    return VEXA_INVALID_ARGUMENT;
  *pools = {createPiecePool(kHeaderChunkSize, __FILE__, __LINE__),
            createPiecePool(kEntryChunkSize, __FILE__, __LINE__),
            keyChunkSize != 0 ? createPiecePool(keyChunkSize, __FILE__, __LINE__) : nullptr,
            createPiecePool(kOneBucketChunkSize, __FILE__, __LINE__)};
  if (pools->header == nullptr || pools->entry == nullptr ||
      (keyChunkSize != 0 && pools->key == nullptr) || pools->oneBucket == nullptr) {
    _vexaHash_DestroyPools(pools);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

void _vexaHash_DestroyPools(vexaHashPools* pools) {
  if (pools == nullptr) return;
  destroyPiecePool(pools->header);
  destroyPiecePool(pools->entry);
  destroyPiecePool(pools->key);
  destroyPiecePool(pools->oneBucket);
}

vexaHash* _vexaHash_Destroy(vexaHash* table) {
  if (table == nullptr) return nullptr;
  forEachEntry(*table, [table](Entry* entry) { freeEntry(table, entry); });
  freePooledTable(table);
  return nullptr;
}

uint32_t _vexaHash_Count(const vexaHash* table) { return table != nullptr ? table->entryCount : 0; }

uint32_t _vexaHash_KeyHash(const void* key, uint32_t length) {
  return byteKeyHash(key, key != nullptr ? length : 0);
}

void* _vexaHash_Get(vexaHash* table, const void* bytes, uint32_t length, uint32_t hash) {
  Key key;
  if (table == nullptr || !resolve(bytes, length, hash, &key)) return nullptr;
  Entry* entry = *linkOf(table, key);
  return entry != nullptr ? entry->value : nullptr;
}

void* _vexaHash_GetOther(vexaHash* table, const void* bytes, uint32_t length, uint32_t hash) {
  Key key;
  if (table == nullptr || !resolve(bytes, length, hash, &key)) return nullptr;
  Entry* entry = *findLink(chainOf(table, key.hash), [&key](const Entry& e) {
    return e.key != key.bytes && equalBytes(e, key);
  });
  return entry != nullptr ? entry->value : nullptr;
}

int _vexaHash_Set(vexaHash* table, const void* bytes, uint32_t length, uint32_t hash, int copyKey,
                  void* value) {
  Key key;
  if (table == nullptr || !resolve(bytes, length, hash, &key)) return 0;
  Entry** link = linkOf(table, key);
  Entry* entry = *link;
  if (entry == nullptr) return value != nullptr ? insert(table, key, copyKey != 0, value) : 0;
  if (value != nullptr) return replace(table, entry, key, copyKey != 0, value);
  *link = entry->next;
  freeEntry(table, entry);
  --table->entryCount;
  return 1;
}

void _vexaHash_IteratorInit(vexaHash* table, vexaHashIterator* iterator) {
  if (iterator != nullptr) initIterator(iterator, table);
}

int _vexaHash_NextWithLength(vexaHashIterator* iterator, const void** key, uint32_t* length,
                             void** value) {
  if (iterator == nullptr || iterator->table == nullptr) return 0;
  vexaHash* table = iterator->table;
  Entry* entry = iteratorNext(iterator, table->buckets, table->bucketCount);
  if (entry == nullptr) return 0;
  if (key != nullptr) *key = entry->key;
  if (length != nullptr) *length = lengthOf(*entry);
  if (value != nullptr) *value = entry->value;
  return 1;
}

int _vexaHash_Next(vexaHashIterator* iterator, const void** key, void** value) {
  return _vexaHash_NextWithLength(iterator, key, nullptr, value);
}

void _vexaHash_RemoveCurrent(vexaHashIterator* iterator) {
  if (currentOf(iterator) == nullptr) return;
  freeEntry(iterator->table, iteratorUnlink<Entry>(iterator));
  --iterator->table->entryCount;
}

// The entry keeps its bucket and stored hash. Handing back the entry's own
// owned key (as Next gave it) keeps that key instead of freeing it.
int _vexaHash_SetCurrent(vexaHashIterator* iterator, const void* bytes, uint32_t length,
                         int copyKey, void* value) {
  Entry* entry = currentOf(iterator);
  Key key;
  // The hash given is a stand-in: the entry keeps its stored hash.
  if (entry == nullptr || !resolve(bytes, length, 1, &key)) return 0;
  if (bytes == entry->key && ownsKey(*entry)) {
    entry->value = value;
    return 1;
  }
  Entry previous = *entry;
  if (!storeKey(iterator->table, entry, key, copyKey != 0)) return 0;
  freeKey(iterator->table, previous);
  entry->value = value;
  return 1;
}

}  // extern "C"
