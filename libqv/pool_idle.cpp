// Giving idle memory back at a quiet moment: the calling thread's cached
// chunks go back to their pools, every block whose chunks are all free is
// released at once (the reclaim timers would take two passes, 60 to 120
// seconds, for that), and the allocator returns the free pages it holds to
// the system. Costly enough to be kept for moments when a program knows it
// has been idle (a daemon's sender whose held data has all aged out), never
// for each chunk.
#include <malloc.h>

#include "pool_internal.h"
#include "pool_records.h"

namespace vexa::pool {
namespace {

// Every registered pool, each with a reference, or none when memory fails.
vexaDpa* everyPool(Registry* in) {
  MutexHold hold(&in->lock);
  vexaDpa* pools = _vexaDpa_Create(static_cast<int32_t>(_vexaU32Hash_Count(in->pools)) + 1);
  if (pools == nullptr) return nullptr;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(in->pools, &iterator);
  uint32_t id;
  void* value;
  while (_vexaU32Hash_Next(&iterator, &id, &value)) {
    auto* pool = static_cast<vexaPool*>(value);
    if (!_vexaDpa_Add(pools, pool)) break;
    pool->references.fetch_add(1);
  }
  return pools;
}

}  // namespace

void giveBackIdleMemory() {
  giveBackThreadCache();
  if (Registry* in = registry()) {
    if (vexaDpa* pools = everyPool(in)) {
      for (int32_t i = 0; i < pools->count; ++i) {
        auto* pool = static_cast<vexaPool*>(pools->items[i]);
        // The first pass marks the idle blocks, the second frees them.
        reclaim(pool);
        reclaim(pool);
        release(pool);
      }
      _vexaDpa_Destroy(pools);
    }
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vexa::pool
