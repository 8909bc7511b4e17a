// The records the pool's own units share: the process's pool registry, the
// pool, its blocks, and the locked moves of chunks between a pool's blocks
// and a caller or a thread cache. Other units use vexa/pool.h and
// pool_internal.h; only the pool's own tests look in here.
//
// Locking: registry lock before pool lock, never the other way. The
// registry lock guards the table of pools, the reclaim queue and every
// pool's reclaim timer field; a pool's lock guards its blocks and counters.
// A pool's reference count changes atomically; the creator holds one, each
// reclaim timer one and each lookup in progress one. Once destroyed a pool
// is out of the table, so no lookup finds it again; the last reference
// frees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/mutex_hold.h"
#include "vexa_internal.h"

namespace vexa::pool {
struct Block;
}

struct vexaPool {
  uint32_t id;     // key in the registry
  vexaMutex lock;  // guards the blocks and the counters
  std::atomic<int32_t> references;
  uint32_t reclaimTimer;  // 0 when none; under the registry lock
  uint32_t blockSize;
  uint32_t chunkSize;         // as requested
  uint32_t roundedChunkSize;  // a multiple of 8
  int32_t chunksPerBlock;
  int32_t linkOffset;  // where each chunk holds a pointer to its block
  int32_t minimumBlocks;
  int32_t refreshCount;
  int32_t blockCount;
  vexa::pool::Block* first;
  vexa::pool::Block* last;
  vexaPoolChunkCallback init;
  vexaPoolChunkCallback finalise;
  int32_t available;  // free chunks plus chunks not yet carved
  // From this offset on, the bytes of a free chunk need not be kept, so
  // releasing idle memory may give their pages back; 0: every byte is kept.
  uint32_t discardableFrom;
  uint64_t issued;
  uint64_t returned;
  const char* unit;  // where the pool was created
  int32_t line;
};

namespace vexa::pool {

struct Block {
  vexaPool* pool;  // owner
  Block* next;
  Block* previous;
  vexaDpa* free;   // free chunks, capacity chunks per block
  int32_t carved;  // chunks carved so far, in address order
  unsigned char* memory;
  uint32_t size;       // bytes
  uint32_t mapped;     // always 0: blocks come from the heap
  uint32_t hugeBytes;  // bytes from the start marked for huge pages
  int32_t freeable;    // a reclaim pass found every carved chunk free
};

struct Registry {
  vexaMutex lock;
  vexaThreadLocal cacheKey;  // the calling thread's ThreadCache
  uint64_t serial = 0;       // tells the registries of one process apart, from 1
  std::atomic<int32_t> threadCaches{0};
  uint32_t reclaimQueue = 0;  // 0 while the reclaim timers are off
  vexaU32Hash* pools = nullptr;
  // Raised by every pool destroy; thread caches compare it with the value
  // they saw to find lists of vanished pools without a lock on each take.
  std::atomic<int32_t> poolsDestroyed{0};
};

// The registry, or none before _vexaPool_CreateCC and after
// _vexaPool_DestroyCC.
inline std::atomic<Registry*> theRegistry{nullptr};
inline Registry* registry() { return theRegistry.load(std::memory_order_acquire); }

// The pool of `id` with a reference taken, or none when it is gone.
vexaPool* acquire(Registry* registry, uint32_t id);
// Drops a reference; the last one frees the pool.
void release(vexaPool* pool);

// The block a chunk belongs to, read from the chunk's link bytes.
Block* blockOf(const vexaPool* pool, const void* chunk);

// Under the pool lock: moves free chunks of the pool into `list` until it
// holds at least the refresh count (making blocks as needed).
void refill(vexaPool* pool, vexaDpa* list);
// Under the pool lock: puts every chunk of `list` back on its block (a
// block that had no free chunk moves to the head) and empties the list.
void putBackAll(vexaPool* pool, vexaDpa* list);
// True while the pool is in the registry; the caller holds the registry
// lock.
bool isRegistered(Registry* registry, uint32_t id);
// Takes and returns a chunk under the pool lock, bypassing any thread
// cache.
void* takeLocked(vexaPool* pool);
void returnLocked(vexaPool* pool, Block* block, void* chunk, const char* unit, int32_t line);

// Logs an allocation failure or an internal error with the library's
// source unit and line.
void logNoMemoryAt(const char* what, const char* file, int line);
void logInternalAt(const char* what, const char* file, int line);
#define logNoMemory(what) ::vexa::pool::logNoMemoryAt(what, __FILE__, __LINE__)
#define logInternal(what) ::vexa::pool::logInternalAt(what, __FILE__, __LINE__)

// The thread cache side (pool_cache.cpp).
// The calling thread's cache when thread caches are on, else none.
struct ThreadCache;
ThreadCache* currentCache(Registry* registry);
void* takeCached(Registry* registry, ThreadCache* cache, vexaPool* pool);
void returnCached(Registry* registry, ThreadCache* cache, vexaPool* pool, void* chunk,
                  const char* unit, int32_t line);
// Frees the calling thread's cache after a final flush (DestroyCC).
void unregisterCurrent(Registry* registry);
// Gives the calling thread's returned chunks back to their pools.
void flushCurrentReturns(Registry* registry);

using vexa::MutexHold;

}  // namespace vexa::pool
