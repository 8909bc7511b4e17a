// The per-thread caches of the pools: each registered thread keeps, per pool,
// a list of chunks moved from the pool in advance (taken) and a list of the
// chunks it gave back (returned). A take or a return served from these
// lists takes no lock; chunks move between a pool and a thread in groups of
// the pool's refresh count, and a thread gives its returned chunks back in
// groups of 256.
//
// The lists are keyed by pool id, never by pointer: a pool destroyed by
// another thread is noticed through the registry's pools-destroyed counter
// and its lists are dropped without touching their chunks, whose memory
// went with the pool. The record sits in the registry's thread-local slot; a
// thread that ends without unregistering still gives its chunks back, from
// the destructor of a thread-local guard.
#include <algorithm>
#include <cstdlib>

#include "pool_internal.h"
#include "pool_records.h"

namespace vexa::pool {

namespace {

// The lists of the pools a thread used last, so that a take or a return
// rarely needs a table lookup; slot = pool id modulo the memo size.
constexpr uint32_t kMemoSize = 8;

struct PoolLists {
  uint32_t id;
  bool known;
  vexaDpa* taken;
  vexaDpa* returned;
};

}  // namespace

struct ThreadCache {
  vexaU32Hash* taken;      // pool id -> vexaDpa of chunks moved in advance
  vexaU32Hash* returned;   // pool id -> vexaDpa of chunks given back
  int32_t seenDestroyed;   // the pools-destroyed counter at the last look
  int32_t returnedHeld;    // chunks in the returned lists
  uint64_t returnedBytes;  // their chunk sizes (at most; lists of vanished pools leave it high)
  PoolLists memo[kMemoSize];
};

namespace {

// Forgotten whenever a list is dropped.
void forgetMemo(ThreadCache* cache) {
  for (PoolLists& lists : cache->memo) lists.known = false;
}

void freeCache(ThreadCache* cache) {
  _vexaU32Hash_Destroy(cache->taken);
  _vexaU32Hash_Destroy(cache->returned);
  std::free(cache);
}

ThreadCache* makeCache(Registry* in) {
  auto* cache = static_cast<ThreadCache*>(std::calloc(1, sizeof(ThreadCache)));
  if (cache == nullptr) return nullptr;
  cache->taken = _vexaU32Hash_Create(kThreadListsSize);
  cache->returned = _vexaU32Hash_Create(kThreadListsSize);
  if (cache->taken == nullptr || cache->returned == nullptr) {
    freeCache(cache);
    return nullptr;
  }
  cache->seenDestroyed = in->poolsDestroyed.load();
  return cache;
}

vexaDpa* listOf(vexaU32Hash* lists, uint32_t id) {
  void* value = nullptr;
  return _vexaU32Hash_Get(lists, id, &value) == VEXA_SUCCESS ? static_cast<vexaDpa*>(value)
                                                             : nullptr;
}

vexaDpa* makeList(vexaU32Hash* lists, uint32_t id, int32_t capacity) {
  vexaDpa* list = _vexaDpa_Create(capacity);
  if (list == nullptr) return nullptr;
  if (_vexaU32Hash_Set(lists, id, list) != VEXA_SUCCESS) return _vexaDpa_Destroy(list);
  return list;
}

PoolLists& listsOf(ThreadCache* cache, uint32_t id) {
  PoolLists& lists = cache->memo[id % kMemoSize];
  if (!lists.known || lists.id != id)
    lists = PoolLists{id, true, listOf(cache->taken, id), listOf(cache->returned, id)};
  return lists;
}

// Appends without a call while the list has room.
bool push(vexaDpa* list, void* chunk) {
  if (list->count < list->capacity) {
    list->items[list->count++] = chunk;
    return true;
  }
  return _vexaDpa_Add(list, chunk) != 0;
}

// Drops every list of a pool no longer registered; returns the chunks the
// dropped lists held.
int32_t dropVanished(Registry* in, vexaU32Hash* lists) {
  int32_t dropped = 0;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(lists, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) {
    if (in != nullptr && isRegistered(in, id)) continue;
    auto* list = static_cast<vexaDpa*>(value);
    dropped += list->count;
    _vexaDpa_Destroy(list);
    _vexaU32Hash_RemoveCurrent(&iterator);
  }
  return dropped;
}

// When a pool was destroyed since the thread last looked, forgets the lists
// of every pool that is gone.
void forgetVanishedPools(Registry* in, ThreadCache* cache) {
  int32_t destroyed = in->poolsDestroyed.load();
  if (destroyed == cache->seenDestroyed) return;
  MutexHold hold(&in->lock);
  cache->seenDestroyed = destroyed;
  forgetMemo(cache);
  dropVanished(in, cache->taken);
  cache->returnedHeld -= dropVanished(in, cache->returned);
}

// Puts the chunks of every list back into its pool; lists of vanished
// pools are dropped, and so is every list when `dropAll`.
void giveBack(Registry* in, ThreadCache* cache, vexaU32Hash* lists, bool dropAll) {
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(lists, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) {
    auto* list = static_cast<vexaDpa*>(value);
    if (list->count == 0 && !dropAll) continue;
    vexaPool* pool = in != nullptr ? acquire(in, id) : nullptr;
    if (pool != nullptr) {
      putBackAll(pool, list);
      release(pool);
    }
    if (pool == nullptr || dropAll) {
      forgetMemo(cache);
      _vexaDpa_Destroy(list);
      _vexaU32Hash_RemoveCurrent(&iterator);
    }
  }
}

// Non-final flush: the returned chunks go back to their pools, the lists
// stay for reuse, lists of vanished pools go.
void flush(Registry* in, ThreadCache* cache) {
  forgetVanishedPools(in, cache);
  giveBack(in, cache, cache->returned, false);
  cache->returnedHeld = 0;
  cache->returnedBytes = 0;
}

// Final flush: everything the thread holds goes back and every list goes.
void flushFinal(Registry* in, ThreadCache* cache) {
  giveBack(in, cache, cache->returned, true);
  giveBack(in, cache, cache->taken, true);
  cache->returnedHeld = 0;
  cache->returnedBytes = 0;
}

// The cache in the registry's slot for this thread, kept beside it in a
// plain thread-local for the takes and returns: set and cleared with the
// slot, and trusted only for the registry it was set for.
struct CurrentCache {
  uint64_t serial;
  ThreadCache* cache;
};
thread_local CurrentCache currentOfThread{0, nullptr};

void forgetCurrent() { currentOfThread = CurrentCache{0, nullptr}; }

// Frees the thread's cache if the thread ends while registered.
struct ExitGuard {
  ThreadCache* cache = nullptr;
  ~ExitGuard() {
    if (cache == nullptr) return;
    forgetCurrent();
    Registry* in = registry();
    if (in != nullptr) {
      void* current = nullptr;
      __vexaThreadLocal_Get(&in->cacheKey, &current);
      if (current == cache) __vexaThreadLocal_Set(&in->cacheKey, nullptr);
    }
    flushFinal(in, cache);
    freeCache(cache);
  }
};

thread_local ExitGuard exitGuard;

}  // namespace

ThreadCache* currentCache(Registry* in) {
  if (in->threadCaches.load(std::memory_order_relaxed) == 0) return nullptr;
  if (currentOfThread.serial == in->serial) return currentOfThread.cache;
  void* cache = nullptr;
  __vexaThreadLocal_Get(&in->cacheKey, &cache);
  return static_cast<ThreadCache*>(cache);
}

void* takeCached(Registry* in, ThreadCache* cache, vexaPool* pool) {
  PoolLists* lists = &listsOf(cache, pool->id);
  if (cache->returnedHeld > 0 && lists->returned != nullptr && lists->returned->count > 0) {
    --cache->returnedHeld;
    cache->returnedBytes -= std::min<uint64_t>(cache->returnedBytes, pool->roundedChunkSize);
    return lists->returned->items[--lists->returned->count];
  }
  if (lists->taken == nullptr) {
    forgetVanishedPools(in, cache);
    if (makeList(cache->taken, pool->id, pool->refreshCount) == nullptr) {
      logNoMemory("making a thread's pool list");
      return takeLocked(pool);
    }
    cache->memo[pool->id % kMemoSize].known = false;
    lists = &listsOf(cache, pool->id);
  }
  vexaDpa* taken = lists->taken;
  if (taken->count == 0) refill(pool, taken);
  if (taken->count == 0) return nullptr;
  return taken->items[--taken->count];
}

// The thread's returned list of the pool, made on first use.
vexaDpa* returnedListOf(ThreadCache* cache, vexaPool* pool) {
  PoolLists& lists = listsOf(cache, pool->id);
  if (lists.returned == nullptr)
    lists.returned = makeList(cache->returned, pool->id, pool->refreshCount);
  return lists.returned;
}

void returnCached(Registry* in, ThreadCache* cache, vexaPool* pool, void* chunk, const char* unit,
                  int32_t line) {
  vexaDpa* list = returnedListOf(cache, pool);
  if (list == nullptr || !push(list, chunk)) {
    flush(in, cache);
    list = returnedListOf(cache, pool);
    if (list == nullptr || !push(list, chunk)) {
      logNoMemory("keeping a returned chunk");
      returnLocked(pool, blockOf(pool, chunk), chunk, unit, line);
      return;
    }
  }
  cache->returnedBytes += pool->roundedChunkSize;
  if (++cache->returnedHeld >= kReturnedFlushCount || cache->returnedBytes >= kReturnedFlushBytes)
    flush(in, cache);
}

void unregisterCurrent(Registry* in) {
  ThreadCache* cache = exitGuard.cache;
  if (cache == nullptr) return;
  exitGuard.cache = nullptr;
  forgetCurrent();
  if (in != nullptr) {
    void* current = nullptr;
    __vexaThreadLocal_Get(&in->cacheKey, &current);
    if (current == cache) __vexaThreadLocal_Set(&in->cacheKey, nullptr);
  }
  flushFinal(in, cache);
  freeCache(cache);
}

void flushCurrentReturns(Registry* in) {
  if (ThreadCache* cache = currentCache(in)) flush(in, cache);
}

bool threadCacheCounts(ThreadCacheCounts* counts) {
  Registry* in = registry();
  ThreadCache* cache = in != nullptr ? currentCache(in) : nullptr;
  if (cache == nullptr) return false;
  counts->takenLists = static_cast<int32_t>(_vexaU32Hash_Count(cache->taken));
  counts->returnedLists = static_cast<int32_t>(_vexaU32Hash_Count(cache->returned));
  counts->returnedHeld = cache->returnedHeld;
  return true;
}

}  // namespace vexa::pool

using namespace vexa::pool;

extern "C" {

void _vexaPool_RegisterThread(void) {
  Registry* in = registry();
  if (in == nullptr || in->threadCaches.load() == 0 || currentCache(in) != nullptr) return;
  // A cache left from a registry destroyed since holds only lists of pools
  // that are gone.
  unregisterCurrent(in);
  ThreadCache* cache = makeCache(in);
  if (cache == nullptr) {
    logNoMemory("making a thread's pool cache");
    return;
  }
  if (__vexaThreadLocal_Set(&in->cacheKey, cache) != VEXA_SUCCESS) {
    freeCache(cache);
    return;
  }
  exitGuard.cache = cache;
  currentOfThread = CurrentCache{in->serial, cache};
}

void _vexaPool_UnregisterThread(void) { unregisterCurrent(registry()); }

void* _vexaPool_ThreadHook(vexaThreadFunction function, void* argument) {
  if (function == nullptr) return nullptr;
  _vexaPool_RegisterThread();
  void* result = function(argument);
  _vexaPool_UnregisterThread();
  return result;
}

}  // extern "C"
