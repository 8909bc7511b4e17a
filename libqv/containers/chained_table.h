// The machinery of the library's six chained hash tables, written once.
//
// Every table is a power-of-two array of buckets, each the head of a singly
// linked chain; an entry's bucket is (hash & mask); a new entry goes to the
// head of its chain; the table doubles before an insert that finds as many
// entries as buckets. Doubling walks the old buckets in order and each chain
// from its head, pushing every entry onto the head of its new chain, so
// entries that stay together end up in reverse order: stored orders depend
// on that, so every table doubles through doubleTable or doubleListedTable.
//
// Two bucket shapes:
//  - plain: the bucket is the chain head (Entry*); iteration runs over the
//    buckets in index order with the caller's iterator record.
//  - listed: the bucket also links the doubly linked list of non-empty
//    buckets (a bucket joins its front with its first entry, leaves with its
//    last); iteration state lives in the table and runs over that list, so
//    emptying and iterating cost time in proportion to the entries.
//
// A table type is any struct with the fields bucketCount, entryCount, mask
// and buckets (and, when listed, first and iteration); an entry type is any
// struct whose first field is `Entry* next`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "pool_internal.h"
#include "vexa_internal.h"

namespace vexa::chained {

inline constexpr uint32_t kLargestBucketCount = 1u << 31;

// A pooled piece uses the front of its chunk and leaves the last 8 bytes to
// the pool, which keeps its block link there: pools made for the tables have
// link offset = chunk size - 8, and so must pools that callers hand in.
inline constexpr uint32_t kPoolLinkSize = 8;
template <typename Piece>
inline constexpr bool fitsChunk(uint32_t chunkSize) {
  return sizeof(Piece) <= chunkSize - kPoolLinkSize;
}

// The pools that the tables make: 100 chunks per block, one block made at
// creation, refresh count 10.
inline constexpr int32_t kChunksPerBlock = 100;
inline constexpr int32_t kMinimumBlocks = 1;
inline constexpr int32_t kRefreshCount = 10;
inline vexaPool* createPiecePool(uint32_t chunkSize, const char* unit, int32_t line) {
  return _vexaPool_CreateReal(kChunksPerBlock, chunkSize,
                              static_cast<int32_t>(chunkSize - kPoolLinkSize), nullptr, nullptr,
                              kMinimumBlocks, kRefreshCount, unit, line);
}
inline void destroyPiecePool(vexaPool*& pool) {
  if (pool != nullptr) _vexaPool_Destroy(pool);
  pool = nullptr;
}

// The bucket count of a new table: the request rounded up to a power of two;
// 0 (no table) for 0 and for requests beyond 2^31.
constexpr uint32_t roundBucketCount(uint32_t requested) {
  if (requested == 0 || requested > kLargestBucketCount) return 0;
  return std::bit_ceil(requested);
}

// The hash of a byte-string key: h = h * 39 + each big-endian 16-bit pair,
// an odd last byte alone; a result of 0 becomes 0xFFFFFFFF. Modulo 2^32.
inline uint32_t byteKeyHash(const void* key, uint32_t length) {
  const auto* bytes = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) h = h * 39 + (static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1]);
  if (i < length) h = h * 39 + bytes[i];
  return h != 0 ? h : 0xFFFFFFFFu;
}

// A zeroed array of `count` buckets from the heap.
template <typename Bucket>
Bucket* newBuckets(uint32_t count) {
  return static_cast<Bucket*>(std::calloc(count, sizeof(Bucket)));
}

// A piece of a table (header, entry, key copy, bucket array) from its pool
// when it has one, else from the heap, and back to where it came from.
inline void* takePiece(vexaPool* pool, size_t size) {
  return pool != nullptr ? _vexaPool_Get(pool) : std::malloc(size);
}
inline void givePiece(vexaPool* pool, void* piece) {
  if (pool != nullptr)
    _vexaPool_Return(pool, piece);
  else
    std::free(piece);
}

// The bytes of a chunk of the pool that a piece may use.
inline uint32_t chunkRoom(const vexaPool* pool) {
  uint32_t size = vexa::pool::chunkSizeOf(pool);
  return size > kPoolLinkSize ? size - kPoolLinkSize : 0;
}

// No pool, or one whose chunks hold the piece.
template <typename Piece>
bool holds(const vexaPool* pool) {
  return pool == nullptr || chunkRoom(pool) >= sizeof(Piece);
}

template <typename Table>
using BucketOf = std::remove_pointer_t<decltype(std::declval<Table&>().buckets)>;

// A zeroed table header and bucket array from the heap, the requested count
// rounded; null for a count of 0 or when memory is short.
template <typename Table>
Table* createTable(uint32_t requested) {
  uint32_t count = roundBucketCount(requested);
  if (count == 0) return nullptr;
  auto* table = static_cast<Table*>(std::calloc(1, sizeof(Table)));
  if (table == nullptr) return nullptr;
  table->buckets = newBuckets<BucketOf<Table>>(count);
  if (table->buckets == nullptr) {
    std::free(table);
    return nullptr;
  }
  table->bucketCount = count;
  table->mask = count - 1;
  return table;
}

// A zeroed bucket array; a one-bucket array from the one-bucket pool when
// the table has one.
template <typename Bucket>
Bucket* newBuckets(uint32_t count, vexaPool* oneBucketPool) {
  if (count != 1 || oneBucketPool == nullptr) return newBuckets<Bucket>(count);
  auto* bucket = static_cast<Bucket*>(takePiece(oneBucketPool, sizeof(Bucket)));
  if (bucket != nullptr) *bucket = Bucket{};
  return bucket;
}

template <typename Bucket>
void freeBuckets(Bucket* buckets, uint32_t count, vexaPool* oneBucketPool) {
  if (count == 1 && oneBucketPool != nullptr)
    givePiece(oneBucketPool, buckets);
  else
    std::free(buckets);
}

// A table whose header may come from a header pool and whose one-bucket
// array may come from a one-bucket pool (fields headerPool, oneBucketPool);
// null also for a pool whose chunks are too small for their piece.
template <typename Table>
Table* createPooledTable(uint32_t requested, vexaPool* headerPool, vexaPool* oneBucketPool) {
  uint32_t count = roundBucketCount(requested);
  if (count == 0 || !holds<Table>(headerPool) || !holds<BucketOf<Table>>(oneBucketPool))
    return nullptr;
  auto* table = static_cast<Table*>(takePiece(headerPool, sizeof(Table)));
  if (table == nullptr) return nullptr;
  *table = Table{};
  table->buckets = newBuckets<BucketOf<Table>>(count, oneBucketPool);
  if (table->buckets == nullptr) {
    givePiece(headerPool, table);
    return nullptr;
  }
  table->bucketCount = count;
  table->mask = count - 1;
  table->headerPool = headerPool;
  table->oneBucketPool = oneBucketPool;
  return table;
}

// Gives back the bucket array and the header of such a table; its entries
// are the caller's.
template <typename Table>
void freePooledTable(Table* table) {
  freeBuckets(table->buckets, table->bucketCount, table->oneBucketPool);
  givePiece(table->headerPool, table);
}

// ---- Chains ------------------------------------------------------------

template <typename Entry>
void pushHead(Entry** head, Entry* entry) {
  entry->next = *head;
  *head = entry;
}

// The link that points at the first entry of the chain that matches, or at
// the chain's terminating null.
template <typename Entry, typename Matches>
Entry** findLink(Entry** head, Matches matches) {
  Entry** link = head;
  while (*link != nullptr && !matches(**link)) link = &(*link)->next;
  return link;
}

// ---- Plain tables --------------------------------------------------------

template <typename Table>
using EntryOf = std::remove_pointer_t<std::remove_pointer_t<decltype(Table::buckets)>>;

template <typename Table>
bool isFull(const Table& table) {
  return table.entryCount >= table.bucketCount;
}

template <typename Table, typename Visit>
void forEachEntry(Table& table, Visit visit) {
  for (uint32_t i = 0; i < table.bucketCount; ++i) {
    for (auto* entry = table.buckets[i]; entry != nullptr;) {
      auto* next = entry->next;
      visit(entry);
      entry = next;
    }
  }
}

// Moves every entry that keep(entry) accepts into `buckets` (count buckets,
// zeroed) in the doubling order; keep disposes of the entries it refuses.
template <typename Table, typename HashOf, typename Keep>
void rehash(Table& table, EntryOf<Table>** buckets, uint32_t count, HashOf hashOf, Keep keep) {
  uint32_t mask = count - 1;
  forEachEntry(table, [&](EntryOf<Table>* entry) {
    if (keep(entry)) pushHead(&buckets[hashOf(*entry) & mask], entry);
  });
}

// Doubles a plain table, keeping what keep(entry) accepts. freeBuckets gives
// the old array back. False when no larger array can be had: the table is
// unchanged then.
template <typename Table, typename HashOf, typename Keep, typename FreeBuckets>
bool doubleTable(Table& table, HashOf hashOf, Keep keep, FreeBuckets freeBuckets) {
  if (table.bucketCount >= kLargestBucketCount) return false;
  uint32_t count = table.bucketCount * 2;
  auto** buckets = newBuckets<EntryOf<Table>*>(count);
  if (buckets == nullptr) return false;
  rehash(table, buckets, count, hashOf, keep);
  freeBuckets(table.buckets, table.bucketCount);
  table.buckets = buckets;
  table.bucketCount = count;
  table.mask = count - 1;
  return true;
}

template <typename Table, typename HashOf>
bool doubleTable(Table& table, HashOf hashOf) {
  return doubleTable(
      table, hashOf, [](auto*) { return true; },
      [](auto* buckets, uint32_t) { std::free(buckets); });
}

// Doubles a table that may keep its one-bucket array in a pool.
template <typename Table, typename HashOf, typename Keep>
bool doublePooledTable(Table& table, HashOf hashOf, Keep keep) {
  return doubleTable(table, hashOf, keep, [&table](auto* buckets, uint32_t count) {
    freeBuckets(buckets, count, table.oneBucketPool);
  });
}

// ---- Iterator records ------------------------------------------------------
// The caller's record (nextBucket, entry, link, table, removed) of a plain
// table: buckets in index order, each chain from its head. live(entry) ends a
// chain early (the stale entries of the I32 map).

template <typename Iterator>
void initIterator(Iterator* iterator, decltype(Iterator::table) table) {
  iterator->nextBucket = 0;
  iterator->entry = nullptr;
  iterator->link = nullptr;
  iterator->table = table;
  iterator->removed = 0;
}

// The next entry, or null at the end. After a removal the record already
// holds the successor.
template <typename Entry, typename Iterator, typename Live>
Entry* iteratorNext(Iterator* iterator, Entry** buckets, uint32_t bucketCount, Live live) {
  auto* entry = static_cast<Entry*>(iterator->entry);
  if (entry != nullptr && !iterator->removed) {
    iterator->link = reinterpret_cast<void**>(&entry->next);
    entry = entry->next;
  }
  iterator->removed = 0;
  while (entry == nullptr || !live(*entry)) {
    if (iterator->nextBucket >= bucketCount) {
      iterator->entry = nullptr;
      return nullptr;
    }
    Entry** head = &buckets[iterator->nextBucket++];
    iterator->link = reinterpret_cast<void**>(head);
    entry = *head;
  }
  iterator->entry = entry;
  return entry;
}

template <typename Entry, typename Iterator>
Entry* iteratorNext(Iterator* iterator, Entry** buckets, uint32_t bucketCount) {
  return iteratorNext(iterator, buckets, bucketCount, [](const Entry&) { return true; });
}

// The current entry, or null when there is none (not started, ended, or
// just removed).
template <typename Entry, typename Iterator>
Entry* iteratorCurrent(const Iterator* iterator) {
  return iterator->removed ? nullptr : static_cast<Entry*>(iterator->entry);
}

// Unlinks the current entry through the recorded link and moves the record
// to its successor; the caller frees the entry and lowers the count. Null
// when there is no current entry.
template <typename Entry, typename Iterator>
Entry* iteratorUnlink(Iterator* iterator) {
  Entry* entry = iteratorCurrent<Entry>(iterator);
  if (entry == nullptr) return nullptr;
  *reinterpret_cast<Entry**>(iterator->link) = entry->next;
  iterator->entry = entry->next;
  iterator->removed = 1;
  return entry;
}

// ---- Listed tables
// -----------------------------------------------------------

template <typename Entry>
struct ListedBucket {
  Entry* head;
  ListedBucket* previous;  // the list of non-empty buckets
  ListedBucket* next;
};

// The one iteration of a listed table. A null bucket means "before the first
// bucket of the list".
template <typename Entry>
struct ListedIteration {
  ListedBucket<Entry>* bucket;
  Entry* entry;
  Entry** link;  // the link that points at the current entry
  int32_t removed;
};

template <typename Table>
using ListedEntryOf = std::remove_pointer_t<decltype(std::declval<Table&>().iteration.entry)>;

template <typename Table>
void resetIteration(Table& table) {
  table.iteration = {};
}

template <typename Table, typename Bucket>
void joinList(Table& table, Bucket* bucket) {
  bucket->previous = nullptr;
  bucket->next = table.first;
  if (table.first != nullptr) table.first->previous = bucket;
  table.first = bucket;
}

// An iteration standing on the bucket steps back to its predecessor, so that
// it goes on with the bucket's successor whatever happens to the bucket.
template <typename Table, typename Bucket>
void leaveList(Table& table, Bucket* bucket) {
  if (table.iteration.bucket == bucket) table.iteration.bucket = bucket->previous;
  if (bucket->previous != nullptr)
    bucket->previous->next = bucket->next;
  else
    table.first = bucket->next;
  if (bucket->next != nullptr) bucket->next->previous = bucket->previous;
  bucket->previous = bucket->next = nullptr;
}

template <typename Table, typename Bucket, typename Entry>
void listedPush(Table& table, Bucket* bucket, Entry* entry) {
  if (bucket->head == nullptr) joinList(table, bucket);
  pushHead(&bucket->head, entry);
}

// Unlinks the entry *link of the bucket; the caller frees it and lowers the
// count. Any removal keeps the table's iteration valid: removing its current
// entry counts as removing the current entry, removing the entry before it
// moves its link.
template <typename Table, typename Bucket, typename Entry>
Entry* listedUnlink(Table& table, Bucket* bucket, Entry** link) {
  Entry* entry = *link;
  auto& iteration = table.iteration;
  if (iteration.entry == entry) {
    iteration.entry = entry->next;
    iteration.removed = 1;
  } else if (iteration.link == &entry->next) {
    iteration.link = link;
  }
  *link = entry->next;
  if (bucket->head == nullptr) leaveList(table, bucket);
  return entry;
}

template <typename Table>
ListedEntryOf<Table>* listedNext(Table& table) {
  auto& iteration = table.iteration;
  auto* entry = iteration.entry;
  if (entry != nullptr && !iteration.removed) {
    iteration.link = &entry->next;
    entry = entry->next;
  }
  iteration.removed = 0;
  while (entry == nullptr) {
    auto* bucket = iteration.bucket != nullptr ? iteration.bucket->next : table.first;
    if (bucket == nullptr) {
      iteration.entry = nullptr;
      return nullptr;
    }
    iteration.bucket = bucket;
    iteration.link = &bucket->head;
    entry = bucket->head;
  }
  iteration.entry = entry;
  return entry;
}

template <typename Table>
ListedEntryOf<Table>* listedCurrent(const Table& table) {
  return table.iteration.removed ? nullptr : table.iteration.entry;
}

template <typename Table>
ListedEntryOf<Table>* listedUnlinkCurrent(Table& table) {
  if (listedCurrent(table) == nullptr) return nullptr;
  return listedUnlink(table, table.iteration.bucket, table.iteration.link);
}

// Frees every entry through dispose(entry), walking only the non-empty
// buckets, and leaves the table empty with its iteration reset.
template <typename Table, typename Dispose>
void listedClear(Table& table, Dispose dispose) {
  for (auto* bucket = table.first; bucket != nullptr;) {
    auto* nextBucket = bucket->next;
    for (auto* entry = bucket->head; entry != nullptr;) {
      auto* next = entry->next;
      dispose(entry);
      entry = next;
    }
    bucket->head = nullptr;
    bucket->previous = bucket->next = nullptr;
    bucket = nextBucket;
  }
  table.first = nullptr;
  table.entryCount = 0;
  resetIteration(table);
}

// Doubles a listed table: the old buckets in list order, each chain from its
// head, the list rebuilt as new buckets receive their first entry. The
// iteration starts over. False when no larger array can be had.
template <typename Table, typename HashOf>
bool doubleListedTable(Table& table, HashOf hashOf) {
  if (table.bucketCount >= kLargestBucketCount) return false;
  using Bucket = std::remove_pointer_t<decltype(table.buckets)>;
  uint32_t count = table.bucketCount * 2;
  auto* buckets = newBuckets<Bucket>(count);
  if (buckets == nullptr) return false;
  uint32_t mask = count - 1;
  auto* oldFirst = table.first;
  table.first = nullptr;
  for (auto* bucket = oldFirst; bucket != nullptr; bucket = bucket->next) {
    for (auto* entry = bucket->head; entry != nullptr;) {
      auto* next = entry->next;
      listedPush(table, &buckets[hashOf(*entry) & mask], entry);
      entry = next;
    }
  }
  std::free(table.buckets);
  table.buckets = buckets;
  table.bucketCount = count;
  table.mask = mask;
  resetIteration(table);
  return true;
}

}  // namespace vexa::chained
