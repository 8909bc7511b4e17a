// vexaPool: pools of fixed-size chunks carved from large blocks, for the
// messages, buffers, subject-list nodes and other small records that many
// threads allocate at high rates.
//
// A pool keeps a doubly linked list of blocks, those with free chunks at the
// head so that a take finds one at once. A block is carved lazily: all its
// chunks at creation of the pool, the refresh count at a time later. Every
// chunk keeps a pointer to its block at the pool's link offset, which is how
// a returned chunk finds its free list. Idle blocks go back to the system
// after two reclaim passes in a row found them idle, never below the pool's
// minimum. The per-thread caches that spare most takes and returns the lock
// live in pool_cache.cpp; this unit holds the registry, the pools and their
// blocks, the locked takes and returns, reclaim and its timers, and the dump.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pool_internal.h"
#include "pool_records.h"

namespace vexa::pool {
namespace {

// Pool ids count up for the whole process, across registries, so that a
// thread's list of a pool of an earlier registry never matches a new pool.
std::atomic<uint32_t> nextPoolId{0};
std::atomic<const ReclaimTimers*> timerMaker{nullptr};
std::atomic<bool> releasingIdle{false};

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// ---- blocks -----------------------------------------------------------------

unsigned char* chunkAt(const vexaPool* pool, const Block* block, int32_t index) {
  return block->memory + static_cast<size_t>(index) * pool->roundedChunkSize;
}

void storeLink(const vexaPool* pool, unsigned char* chunk, Block* block) {
  std::memcpy(chunk + pool->linkOffset, &block, sizeof block);
}

// Carves up to n further chunks in address order onto the free list.
void carve(vexaPool* pool, Block* block, int32_t n) {
  int32_t count = std::min(n, pool->chunksPerBlock - block->carved);
  for (int32_t i = 0; i < count; ++i) {
    unsigned char* chunk = chunkAt(pool, block, block->carved);
    if (pool->init != nullptr) pool->init(chunk);
    storeLink(pool, chunk, block);
    // The free list was made with room for every chunk of the block.
    block->free->items[block->free->count++] = chunk;
    ++block->carved;
  }
}

// Carves the refresh count more into a partly carved block that runs short.
void carveIfShort(vexaPool* pool, Block* block) {
  if (block->carved < pool->chunksPerBlock && block->free->count < pool->refreshCount)
    carve(pool, block, pool->refreshCount);
}

void linkAtHead(vexaPool* pool, Block* block) {
  block->previous = nullptr;
  block->next = pool->first;
  if (pool->first != nullptr)
    pool->first->previous = block;
  else
    pool->last = block;
  pool->first = block;
}

void unlink(vexaPool* pool, Block* block) {
  if (block->previous != nullptr)
    block->previous->next = block->next;
  else
    pool->first = block->next;
  if (block->next != nullptr)
    block->next->previous = block->previous;
  else
    pool->last = block->previous;
  block->next = block->previous = nullptr;
}

// Memory for a block from the heap. A block that a pool grows by, of a
// huge page or more, is aligned to one and marked for huge pages: a pool
// that grows fast then takes one page fault per 2 MiB it first touches, not
// one per 4 KiB. The blocks made with the pool stay in small pages, so that
// an idle pool keeps only what it touched.
constexpr size_t kHugePage = size_t{2} << 20;

void* blockMemory(size_t size, bool growth, uint32_t& hugeBytes) {
  hugeBytes = 0;
  if (!growth || size < kHugePage) return std::malloc(size);
  void* memory = nullptr;
  if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
  if (madvise(memory, size & ~(kHugePage - 1), MADV_HUGEPAGE) == 0)
    hugeBytes = static_cast<uint32_t>(size & ~(kHugePage - 1));
  return memory;
}

// Makes a block, links it at the head and carves `carveCount` chunks; a
// block carved only in part is one the pool grows by.
Block* makeBlock(vexaPool* pool, int32_t carveCount) {
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (block == nullptr) return nullptr;
  block->free = _vexaDpa_Create(pool->chunksPerBlock);
  block->memory = static_cast<unsigned char*>(
      blockMemory(pool->blockSize, carveCount < pool->chunksPerBlock, block->hugeBytes));
  if (block->free == nullptr || block->memory == nullptr ||
      block->free->capacity < pool->chunksPerBlock) {
    _vexaDpa_Destroy(block->free);
    std::free(block->memory);
    std::free(block);
    return nullptr;
  }
  block->pool = pool;
  block->size = pool->blockSize;
  linkAtHead(pool, block);
  ++pool->blockCount;
  pool->available += pool->chunksPerBlock;
  carve(pool, block, carveCount);
  return block;
}

// Gives a block's memory back, finalising every chunk carved from it.
void disposeBlock(vexaPool* pool, Block* block) {
  block->pool = nullptr;
  if (pool->finalise != nullptr)
    for (int32_t i = 0; i < block->carved; ++i) pool->finalise(chunkAt(pool, block, i));
  _vexaDpa_Destroy(block->free);
  std::free(block->memory);
  std::free(block);
}

void freeBlock(vexaPool* pool, Block* block) {
  pool->available -= pool->chunksPerBlock;
  --pool->blockCount;
  unlink(pool, block);
  disposeBlock(pool, block);
}

void freePool(vexaPool* pool) {
  for (Block* block = pool->first; block != nullptr;) {
    Block* next = block->next;
    disposeBlock(pool, block);
    block = next;
  }
  __vexaMutex_Destroy(&pool->lock);
  delete pool;
}

// After a refill that stopped at `stop`: the emptied blocks from the head on
// move behind the last block when the block after them still has chunks to
// give, so that the next take finds free chunks at the head.
void keepFreeBlocksAtHead(vexaPool* pool, Block* stop) {
  Block* end = stop->carved == pool->chunksPerBlock ? stop : stop->previous;
  if (end == nullptr || end == pool->last) return;
  Block* after = end->next;
  if (after->free->count == 0 && after->carved == pool->chunksPerBlock) return;
  Block* head = pool->first;
  pool->first = after;
  after->previous = nullptr;
  pool->last->next = head;
  head->previous = pool->last;
  end->next = nullptr;
  pool->last = end;
}

void reportChunk(const char* problem, const vexaPool* pool, const void* chunk, const char* unit,
                 int32_t line) {
  char text[256];
  _vexa_snprintf(text, sizeof text, "%s: chunk %p of pool %u returned at %s:%d", problem, chunk,
                 pool->id, unit != nullptr ? unit : "?", line);
  logInternal(text);
}

// The chunk's position in its block, or -1 when it is not a chunk the block
// carved.
int32_t indexInBlock(const vexaPool* pool, const Block* block, const void* chunk) {
  auto at = reinterpret_cast<uintptr_t>(chunk);
  auto start = reinterpret_cast<uintptr_t>(block->memory);
  if (at < start || (at - start) % pool->roundedChunkSize != 0) return -1;
  uintptr_t index = (at - start) / pool->roundedChunkSize;
  return index < static_cast<uintptr_t>(block->carved) ? static_cast<int32_t>(index) : -1;
}

// Puts a chunk back on its block's free list, under the pool lock. A chunk
// that is no chunk of the block, or that would give the block more free
// chunks than it carved (a chunk returned twice), is refused and reported.
void putBack(vexaPool* pool, Block* block, void* chunk, bool toHead, const char* unit,
             int32_t line) {
  if (indexInBlock(pool, block, chunk) < 0) {
    reportChunk("not a chunk of its block", pool, chunk, unit, line);
    return;
  }
  if (block->free->count >= block->carved) {
    reportChunk("chunk returned twice", pool, chunk, unit, line);
    return;
  }
  bool wasEmpty = block->free->count == 0;
  block->free->items[block->free->count++] = chunk;
  if (toHead && wasEmpty && block != pool->first) {
    unlink(pool, block);
    linkAtHead(pool, block);
  }
  ++pool->available;
  ++pool->returned;
}

// ---- registry -----------------------------------------------------------------

Registry* makeRegistry(int32_t threadCaches) {
  static std::atomic<uint64_t> serials{0};
  auto* made = new (std::nothrow) Registry;
  if (made == nullptr) return nullptr;
  made->serial = serials.fetch_add(1) + 1;
  made->threadCaches.store(threadCaches != 0 ? 1 : 0);
  if (__vexaMutex_Create(&made->lock) != VEXA_SUCCESS) {
    delete made;
    return nullptr;
  }
  made->pools = _vexaU32Hash_Create(kRegistrySize);
  if (made->pools == nullptr || __vexaThreadLocal_Create(&made->cacheKey) != VEXA_SUCCESS) {
    _vexaU32Hash_Destroy(made->pools);
    __vexaMutex_Destroy(&made->lock);
    delete made;
    return nullptr;
  }
  return made;
}

void freeRegistry(Registry* old) {
  _vexaU32Hash_Destroy(old->pools);
  __vexaThreadLocal_Destroy(&old->cacheKey);
  __vexaMutex_Destroy(&old->lock);
  delete old;
}

// The registry, made with thread caches off for a pool made before the
// library opened.
Registry* ensureRegistry() {
  if (Registry* current = registry()) return current;
  if (_vexaPool_CreateCC(0) != VEXA_SUCCESS) return nullptr;
  return registry();
}

// Any registered pool for which `wanted` holds, with a reference, or none.
template <typename Wanted>
vexaPool* findPool(Registry* in, Wanted wanted) {
  MutexHold hold(&in->lock);
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(in->pools, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) {
    auto* pool = static_cast<vexaPool*>(value);
    if (wanted(pool)) {
      pool->references.fetch_add(1);
      return pool;
    }
  }
  return nullptr;
}

// Every registered pool for which `wanted` holds, each with a reference, in
// a new array; none when memory fails. The caller holds the registry lock.
template <typename Wanted>
vexaDpa* collectPools(Registry* in, Wanted wanted) {
  vexaDpa* work = _vexaDpa_Create(static_cast<int32_t>(_vexaU32Hash_Count(in->pools)));
  if (work == nullptr) return nullptr;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(in->pools, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) {
    auto* pool = static_cast<vexaPool*>(value);
    if (!wanted(pool)) continue;
    if (!_vexaDpa_Add(work, pool)) {
      for (int32_t i = 0; i < work->count; ++i) release(static_cast<vexaPool*>(work->items[i]));
      _vexaDpa_Destroy(work);
      return nullptr;
    }
    pool->references.fetch_add(1);
  }
  return work;
}

void releaseAll(vexaDpa* work) {
  for (int32_t i = 0; i < work->count; ++i) release(static_cast<vexaPool*>(work->items[i]));
  _vexaDpa_Destroy(work);
}

// ---- reclaim timers ---------------------------------------------------------

void reclaimTick(void* closure) { reclaim(static_cast<vexaPool*>(closure)); }
void timerDone(void* closure) { release(static_cast<vexaPool*>(closure)); }

// Destroys a reclaim timer; its pool reference goes when the timer can no
// longer tick, or at once when the timer cannot be destroyed.
void destroyTimer(vexaPool* pool, uint32_t timer) {
  const ReclaimTimers* maker = timerMaker.load();
  if (maker == nullptr || !maker->destroy(timer, timerDone, pool)) release(pool);
}

// Takes the pool's timer away under the registry lock and destroys it.
void stopTimer(Registry* in, vexaPool* pool) {
  uint32_t timer;
  {
    MutexHold hold(&in->lock);
    timer = pool->reclaimTimer;
    pool->reclaimTimer = 0;
  }
  if (timer != 0) destroyTimer(pool, timer);
}

// Makes the pool's reclaim timer on `queue`. The timer is made without the
// registry lock (the timer layer takes its own locks, which a thread that
// flushes its cache may hold); a pool destroyed, or timers stopped, in the
// meantime gets its new timer destroyed again.
void startTimer(Registry* in, vexaPool* pool, uint32_t queue) {
  const ReclaimTimers* maker = timerMaker.load();
  if (maker == nullptr) return;
  pool->references.fetch_add(1);  // the timer's
  uint32_t timer = maker->create(queue, kReclaimSeconds, reclaimTick, pool);
  if (timer == 0) {
    release(pool);
    char text[96];
    _vexa_snprintf(text, sizeof text, "no reclaim timer for pool %u", pool->id);
    logInternal(text);
    return;
  }
  bool kept = false;
  {
    MutexHold hold(&in->lock);
    if (isRegistered(in, pool->id) && pool->reclaimTimer == 0 && in->reclaimQueue == queue) {
      pool->reclaimTimer = timer;
      kept = true;
    }
  }
  if (!kept) destroyTimer(pool, timer);
}

// ---- idle memory ------------------------------------------------------------

uintptr_t pageSize() {
  static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Gives back the whole pages that lie between `from` and `to`; they read
// as zeros when next touched.
void discardPages(unsigned char* from, unsigned char* to) {
  const uintptr_t page = pageSize();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// Under the pool lock, for a block that stays: the pages of its free
// chunks past their kept bytes, and those of the chunks not yet carved, go
// back to the system. The pages holding any chunk's kept bytes stay, so a
// chunk in use, or a free one's header and link, are never touched. Its
// huge-page mark goes first, or the kernel would gather the few pages left
// into whole huge pages again.
void discardFreePages(vexaPool* pool, Block* block) {
  if (pool->discardableFrom == 0) return;
  if (block->hugeBytes != 0) {
    madvise(block->memory, block->hugeBytes, MADV_NOHUGEPAGE);
    block->hugeBytes = 0;
  }
  for (int32_t i = 0; i < block->free->count; ++i) {
    auto* chunk = static_cast<unsigned char*>(block->free->items[i]);
    discardPages(chunk + pool->discardableFrom, chunk + pool->roundedChunkSize);
  }
  discardPages(chunkAt(pool, block, block->carved), block->memory + block->size);
}

// Under the pool lock: frees every block whose carved chunks are all free
// while the pool has more blocks than its minimum, keeping the first such
// block as a spare for the next take; the blocks that stay give back the
// pages of their free chunks.
void releaseIdleBlocks(vexaPool* pool) {
  MutexHold hold(&pool->lock);
  bool spareKept = false;
  for (Block* block = pool->first; block != nullptr;) {
    Block* next = block->next;
    if (block->free->count == block->carved && spareKept &&
        pool->blockCount > pool->minimumBlocks) {
      freeBlock(pool, block);
    } else {
      if (block->free->count == block->carved) spareKept = true;
      discardFreePages(pool, block);
    }
    block = next;
  }
}

// ---- dump -------------------------------------------------------------------

constexpr int32_t kMapLineWidth = 50;

// "x" not yet carved, "f" free, blank in use; 50 positions a line.
void dumpBlockMap(const vexaPool* pool, const Block* block) {
  auto* map = static_cast<char*>(std::malloc(static_cast<size_t>(pool->chunksPerBlock)));
  if (map == nullptr) {
    logNoMemory("dumping a pool");
    return;
  }
  for (int32_t i = 0; i < pool->chunksPerBlock; ++i) map[i] = i < block->carved ? ' ' : 'x';
  for (int32_t i = 0; i < block->free->count; ++i) {
    int32_t index = indexInBlock(pool, block, block->free->items[i]);
    if (index >= 0) map[index] = 'f';
  }
  for (int32_t start = 0; start < pool->chunksPerBlock; start += kMapLineWidth) {
    char line[kMapLineWidth + 1];
    int32_t width = std::min(kMapLineWidth, pool->chunksPerBlock - start);
    std::memcpy(line, map + start, static_cast<size_t>(width));
    line[width] = '\0';
    _vexa_derror("\t\t\t|%s|", line);
  }
  std::free(map);
}

void dumpBlock(const vexaPool* pool, const Block* block, uint32_t number) {
  _vexa_derror("\tBlock %u:", number);
  _vexa_derror("\t\tblock:\t\t%p", static_cast<const void*>(block));
  _vexa_derror("\t\tsize:\t\t%u", block->size);
  _vexa_derror("\t\tmmaped:\t\t%u", block->mapped);
  _vexa_derror("\t\tfreeable:\t%u", static_cast<uint32_t>(block->freeable));
  _vexa_derror("\t\tchunks:\t\t%p", static_cast<const void*>(block->memory));
  _vexa_derror("\t\tinitCount:\t%u", static_cast<uint32_t>(block->carved));
  _vexa_derror("\t\tchunksAvailable:%u", static_cast<uint32_t>(block->free->count));
  _vexa_derror("\t\tFree Chunks:");
  dumpBlockMap(pool, block);
}

void dumpPool(vexaPool* pool) {
  MutexHold hold(&pool->lock);
  _vexa_derror("Pool:");
  _vexa_derror("\tid:\t\t%u", pool->id);
  _vexa_derror("\trefCount:\t%u", static_cast<uint32_t>(pool->references.load()));
  _vexa_derror("\tblockSize:\t%u", pool->blockSize);
  _vexa_derror("\tchunkSize:\t%u", pool->chunkSize);
  _vexa_derror("\tchunksPerBlock:\t%u", static_cast<uint32_t>(pool->chunksPerBlock));
  _vexa_derror("\toffset:\t\t%u", static_cast<uint32_t>(pool->linkOffset));
  _vexa_derror("\tminBlockCount:\t%u", static_cast<uint32_t>(pool->minimumBlocks));
  _vexa_derror("\tblockCount:\t%u", static_cast<uint32_t>(pool->blockCount));
  _vexa_derror("\trefreshCount:\t%u", static_cast<uint32_t>(pool->refreshCount));
  _vexa_derror("\tchunksAvailable:%u", static_cast<uint32_t>(pool->available));
  _vexa_derror("\tchunksIssued:\t%llu", static_cast<unsigned long long>(pool->issued));
  _vexa_derror("\tchunksReturned:\t%llu", static_cast<unsigned long long>(pool->returned));
  uint32_t number = 0;
  for (const Block* block = pool->first; block != nullptr; block = block->next)
    dumpBlock(pool, block, number++);
}

// ---- creation ---------------------------------------------------------------

bool validSizes(int32_t chunksPerBlock, uint32_t chunkSize, int32_t linkOffset,
                int32_t minimumBlocks) {
  if (chunksPerBlock <= 0 || chunkSize == 0 || chunkSize > UINT32_MAX - 7) return false;
  if (linkOffset < 0 || minimumBlocks < 0) return false;
  uint64_t rounded = (uint64_t{chunkSize} + 7) & ~uint64_t{7};
  if (uint64_t(linkOffset) + sizeof(void*) > rounded) return false;
  return rounded * uint64_t(chunksPerBlock) <= UINT32_MAX;
}

vexaPool* makePool(int32_t chunksPerBlock, uint32_t chunkSize, int32_t linkOffset,
                   vexaPoolChunkCallback init, vexaPoolChunkCallback finalise,
                   int32_t minimumBlocks, int32_t refreshCount, const char* unit, int32_t line) {
  auto* pool = new (std::nothrow) vexaPool{};
  if (pool == nullptr) return nullptr;
  if (__vexaMutex_Create(&pool->lock) != VEXA_SUCCESS) {
    delete pool;
    return nullptr;
  }
  pool->id = nextPoolId.fetch_add(1);
  pool->references.store(1);
  pool->chunkSize = chunkSize;
  pool->roundedChunkSize = (chunkSize + 7) & ~uint32_t{7};
  pool->chunksPerBlock = chunksPerBlock;
  pool->blockSize = pool->roundedChunkSize * static_cast<uint32_t>(chunksPerBlock);
  pool->linkOffset = linkOffset;
  pool->minimumBlocks = minimumBlocks;
  pool->refreshCount = refreshCount > 0 ? refreshCount : 1;
  pool->init = init;
  pool->finalise = finalise;
  pool->unit = unit;
  pool->line = line;
  for (int32_t i = 0; i < minimumBlocks; ++i) {
    if (makeBlock(pool, chunksPerBlock) == nullptr) {
      freePool(pool);
      return nullptr;
    }
  }
  return pool;
}

}  // namespace

// ---- shared with pool_cache.cpp and the library -----------------------------

void logNoMemoryAt(const char* what, const char* file, int line) {
  _vexa_derror("Out of memory %s (%s:%d)", what, baseName(file), line);
}

void logInternalAt(const char* what, const char* file, int line) {
  _vexa_derror("Internal error: %s (%s:%d)", what, baseName(file), line);
}

bool isRegistered(Registry* in, uint32_t id) {
  void* value = nullptr;
  return _vexaU32Hash_Get(in->pools, id, &value) == VEXA_SUCCESS;
}

vexaPool* acquire(Registry* in, uint32_t id) {
  MutexHold hold(&in->lock);
  void* value = nullptr;
  if (_vexaU32Hash_Get(in->pools, id, &value) != VEXA_SUCCESS) return nullptr;
  auto* pool = static_cast<vexaPool*>(value);
  pool->references.fetch_add(1);
  return pool;
}

void release(vexaPool* pool) {
  if (pool->references.fetch_sub(1, std::memory_order_acq_rel) == 1) freePool(pool);
}

Block* blockOf(const vexaPool* pool, const void* chunk) {
  Block* block;
  std::memcpy(&block, static_cast<const unsigned char*>(chunk) + pool->linkOffset, sizeof block);
  return block;
}

void* takeLocked(vexaPool* pool) {
  MutexHold hold(&pool->lock);
  if (pool->available <= 0 && makeBlock(pool, pool->refreshCount) == nullptr) {
    logNoMemory("making a pool block");
    return nullptr;
  }
  for (Block* block = pool->first; block != nullptr; block = block->next) {
    carveIfShort(pool, block);
    if (block->free->count == 0) continue;
    void* chunk = block->free->items[--block->free->count];
    block->freeable = 0;
    --pool->available;
    ++pool->issued;
    return chunk;
  }
  logInternal("pool counts chunks available that no block has");
  return nullptr;
}

void refill(vexaPool* pool, vexaDpa* list) {
  MutexHold hold(&pool->lock);
  while (pool->available < pool->refreshCount) {
    if (makeBlock(pool, pool->refreshCount) == nullptr) {
      logNoMemory("making a pool block");
      break;
    }
  }
  for (Block* block = pool->first; block != nullptr; block = block->next) {
    carveIfShort(pool, block);
    int32_t moved = block->free->count;
    if (moved > 0) {
      if (!_vexaDpa_AddDpa(list, block->free)) {
        logNoMemory("filling a thread's pool list");
        return;
      }
      block->free->count = 0;
      block->freeable = 0;
      pool->available -= moved;
      pool->issued += static_cast<uint64_t>(moved);
    }
    if (list->count >= pool->refreshCount) {
      keepFreeBlocksAtHead(pool, block);
      return;
    }
  }
}

void putBackAll(vexaPool* pool, vexaDpa* list) {
  MutexHold hold(&pool->lock);
  for (int32_t i = 0; i < list->count; ++i) {
    void* chunk = list->items[i];
    putBack(pool, blockOf(pool, chunk), chunk, true, pool->unit, pool->line);
  }
  list->count = 0;
}

void returnLocked(vexaPool* pool, Block* block, void* chunk, const char* unit, int32_t line) {
  MutexHold hold(&pool->lock);
  putBack(pool, block, chunk, false, unit, line);
}

void reclaim(vexaPool* pool) {
  if (pool == nullptr) return;
  MutexHold hold(&pool->lock);
  for (Block* block = pool->first; block != nullptr;) {
    Block* next = block->next;
    if (block->free->count == block->carved) {
      if (!block->freeable)
        block->freeable = 1;
      else if (pool->blockCount > pool->minimumBlocks)
        freeBlock(pool, block);
    }
    block = next;
  }
}

uint32_t chunkSizeOf(const vexaPool* pool) { return pool->chunkSize; }

void setDiscardableFrom(vexaPool* pool, uint32_t offset) {
  if (pool == nullptr || offset < uint64_t(pool->linkOffset) + sizeof(void*) ||
      offset > pool->chunkSize)
    return;
  MutexHold hold(&pool->lock);
  pool->discardableFrom = offset;
}

void releaseIdleMemory() {
  if (releasingIdle.exchange(true)) return;
  if (Registry* in = registry()) {
    flushCurrentReturns(in);
    vexaDpa* work;
    {
      MutexHold hold(&in->lock);
      work = collectPools(in, [](vexaPool*) { return true; });
    }
    if (work != nullptr) {
      for (int32_t i = 0; i < work->count; ++i)
        releaseIdleBlocks(static_cast<vexaPool*>(work->items[i]));
      releaseAll(work);
    }
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  releasingIdle.store(false);
}

void installReclaimTimers(const ReclaimTimers* timers) { timerMaker.store(timers); }

uint32_t reclaimQueue() {
  Registry* current = registry();
  if (current == nullptr) return 0;
  MutexHold hold(&current->lock);
  return current->reclaimQueue;
}

}  // namespace vexa::pool

using namespace vexa::pool;

extern "C" {

vexaStatus _vexaPool_CreateCC(int32_t threadCaches) {
  if (Registry* current = registry()) {
    // Caches may be turned on later (a pool made before the library opened
    // made the registry without them); they are never turned off.
    if (threadCaches != 0) current->threadCaches.store(1);
    return VEXA_SUCCESS;
  }
  Registry* made = makeRegistry(threadCaches);
  if (made == nullptr) {
    logNoMemory("making the pool registry");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  Registry* expected = nullptr;
  if (!theRegistry.compare_exchange_strong(expected, made)) {
    freeRegistry(made);
    if (threadCaches != 0) expected->threadCaches.store(1);
  }
  return VEXA_SUCCESS;
}

void _vexaPool_DestroyCC(void) {
  Registry* current = registry();
  if (current == nullptr) return;
  unregisterCurrent(current);
  while (vexaPool* pool = findPool(current, [](vexaPool*) { return true; })) {
    release(pool);  // the lookup's; the destroy below drops the creator's
    _vexaPool_DestroyReal(pool, __FILE__, __LINE__);
  }
  theRegistry.store(nullptr);
  freeRegistry(current);
}

vexaPool* _vexaPool_CreateReal(int32_t chunksPerBlock, uint32_t chunkSize, int32_t linkOffset,
                               vexaPoolChunkCallback init, vexaPoolChunkCallback finalise,
                               int32_t minimumBlocks, int32_t refreshCount, const char* unit,
                               int32_t line) {
  if (!validSizes(chunksPerBlock, chunkSize, linkOffset, minimumBlocks)) {
    char text[160];
    _vexa_snprintf(text, sizeof text, "pool of %d chunks of %u bytes, link at %d, made at %s:%d",
                   chunksPerBlock, chunkSize, linkOffset, unit != nullptr ? unit : "?", line);
    logInternal(text);
    return nullptr;
  }
  Registry* in = ensureRegistry();
  if (in == nullptr) return nullptr;
  vexaPool* pool = makePool(chunksPerBlock, chunkSize, linkOffset, init, finalise, minimumBlocks,
                            refreshCount, unit, line);
  if (pool == nullptr) {
    logNoMemory("making a pool");
    return nullptr;
  }
  uint32_t queue;
  {
    MutexHold hold(&in->lock);
    if (_vexaU32Hash_Set(in->pools, pool->id, pool) != VEXA_SUCCESS) {
      freePool(pool);
      logNoMemory("registering a pool");
      return nullptr;
    }
    queue = in->reclaimQueue;
  }
  if (queue != 0) startTimer(in, pool, queue);
  return pool;
}

void _vexaPool_DestroyReal(vexaPool* pool, const char* unit, int32_t line) {
  if (pool == nullptr) return;
  Registry* in = registry();
  uint32_t timer = 0;
  if (in != nullptr) {
    MutexHold hold(&in->lock);
    if (_vexaU32Hash_Remove(in->pools, pool->id, nullptr) != VEXA_SUCCESS) {
      char text[128];
      _vexa_snprintf(text, sizeof text, "pool %u destroyed again at %s:%d", pool->id,
                     unit != nullptr ? unit : "?", line);
      logInternal(text);
      return;
    }
    in->poolsDestroyed.fetch_add(1);
    timer = pool->reclaimTimer;
    pool->reclaimTimer = 0;
  }
  if (timer != 0) destroyTimer(pool, timer);
  release(pool);
}

void* _vexaPool_GetReal(vexaPool* pool, const char*, int32_t) {
  if (pool == nullptr) return nullptr;
  if (Registry* in = registry())
    if (ThreadCache* cache = currentCache(in)) return takeCached(in, cache, pool);
  return takeLocked(pool);
}

void _vexaPool_ReturnReal(vexaPool* pool, void* chunk, const char* unit, int32_t line) {
  if (pool == nullptr || chunk == nullptr) return;
  Block* block = blockOf(pool, chunk);
  if (block == nullptr) {
    // Not carved from a block: a chunk allocated on its own.
    if (pool->finalise != nullptr) pool->finalise(chunk);
    std::free(chunk);
    return;
  }
  if (block->pool != pool) {
    // Given back to the wrong pool: it goes to the pool it came from, which
    // lives as long as one of its chunks is in use.
    reportChunk("chunk of another pool", pool, chunk, unit, line);
    pool = block->pool;
    if (pool == nullptr) return;
  }
  if (Registry* in = registry()) {
    if (ThreadCache* cache = currentCache(in)) {
      returnCached(in, cache, pool, chunk, unit, line);
      return;
    }
  }
  returnLocked(pool, block, chunk, unit, line);
}

uint64_t _vexaPool_GetStats(vexaPool* pool, uint32_t* capacity, uint32_t* available) {
  if (pool == nullptr) {
    if (capacity != nullptr) *capacity = 0;
    if (available != nullptr) *available = 0;
    return 0;
  }
  MutexHold hold(&pool->lock);
  uint32_t blocks = static_cast<uint32_t>(pool->blockCount);
  if (capacity != nullptr) *capacity = static_cast<uint32_t>(pool->chunksPerBlock) * blocks;
  if (available != nullptr) *available = static_cast<uint32_t>(pool->available);
  return uint64_t{pool->blockSize} * blocks;
}

vexaStatus _vexaPool_StartReclaimTimers(uint32_t queue) {
  if (queue == 0) return VEXA_INVALID_ARGUMENT;
  Registry* in = registry();
  if (in == nullptr) return VEXA_NOT_INITIALIZED;
  vexaDpa* work;
  {
    MutexHold hold(&in->lock);
    if (in->reclaimQueue != 0) return VEXA_NOT_PERMITTED;
    work = collectPools(in, [](vexaPool* pool) { return pool->reclaimTimer == 0; });
    if (work == nullptr) {
      logNoMemory("starting reclaim timers");
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    in->reclaimQueue = queue;
  }
  for (int32_t i = 0; i < work->count; ++i)
    startTimer(in, static_cast<vexaPool*>(work->items[i]), queue);
  releaseAll(work);
  return VEXA_SUCCESS;
}

void _vexaPool_StopReclaimTimers(void) {
  Registry* in = registry();
  if (in == nullptr) return;
  vexaDpa* work;
  {
    MutexHold hold(&in->lock);
    in->reclaimQueue = 0;
    work = collectPools(in, [](vexaPool* pool) { return pool->reclaimTimer != 0; });
  }
  if (work != nullptr) {
    for (int32_t i = 0; i < work->count; ++i) stopTimer(in, static_cast<vexaPool*>(work->items[i]));
    releaseAll(work);
    return;
  }
  // Without a work list the timers still go, one lookup at a time.
  _vexa_derror("Failed to allocate memory - stop reclaim timers");
  while (vexaPool* pool = findPool(in, [](vexaPool* p) { return p->reclaimTimer != 0; })) {
    stopTimer(in, pool);
    release(pool);
  }
}

void _vexaPool_DumpAll(void) {
  Registry* in = registry();
  if (in == nullptr) return;
  MutexHold hold(&in->lock);
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(in->pools, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) dumpPool(static_cast<vexaPool*>(value));
}

}  // extern "C"
