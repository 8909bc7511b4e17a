// Costs of the chunk pools and buffers: a take and a return on 1 and 8
// threads, from the thread's own lists (thread caches) and under the pool
// lock (no cache); bursts that move chunks between a thread and the pool in
// groups; buffer create and release; malloc and free for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "pool_internal.h"

namespace {

vexaPool* sharedPool = nullptr;

// One pool for every thread of a run, made by thread 0. Google Benchmark
// holds every thread at a barrier before and after the timed loop, so the
// pool exists before any thread takes and outlives the last return.
void setUpPool(benchmark::State& state) {
  if (state.thread_index() == 0) {
    _vexaPool_CreateCC(1);
    sharedPool = _vexaPool_Create(100, 64, 56, nullptr, nullptr, 1, 10);
  }
}

void tearDownPool(benchmark::State& state) {
  if (state.thread_index() == 0) {
    _vexaPool_Destroy(sharedPool);
    sharedPool = nullptr;
  }
}

// Takes and returns one chunk; state.range(0) says whether the thread has a
// cache.
void BM_PoolTakeReturn(benchmark::State& state) {
  bool cached = state.range(0) != 0;
  setUpPool(state);
  if (cached) _vexaPool_RegisterThread();
  for (auto _ : state) {
    void* chunk = _vexaPool_Get(sharedPool);
    benchmark::DoNotOptimize(chunk);
    _vexaPool_Return(sharedPool, chunk);
  }
  if (cached) _vexaPool_UnregisterThread();
  state.SetItemsProcessed(state.iterations());
  tearDownPool(state);
}
BENCHMARK(BM_PoolTakeReturn)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Takes 500 chunks, then returns them: the thread's lists refill from the
// pool and flush back to it in groups.
void BM_PoolBurst(benchmark::State& state) {
  constexpr int kBurst = 500;
  bool cached = state.range(0) != 0;
  setUpPool(state);
  if (cached) _vexaPool_RegisterThread();
  std::vector<void*> chunks(kBurst);
  for (auto _ : state) {
    for (void*& chunk : chunks) chunk = _vexaPool_Get(sharedPool);
    for (void* chunk : chunks) _vexaPool_Return(sharedPool, chunk);
  }
  if (cached) _vexaPool_UnregisterThread();
  state.SetItemsProcessed(state.iterations() * kBurst);
  tearDownPool(state);
}
BENCHMARK(BM_PoolBurst)->ArgName("cached")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* chunk = std::malloc(64);
    benchmark::DoNotOptimize(chunk);
    std::free(chunk);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

// A buffer with separate data of state.range(0) bytes from the default
// header pool, on a thread with a cache.
void BM_BufferCreateRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    _vexaPool_CreateCC(1);
    _vexaBuffer_InitDefaultPool();
  }
  _vexaPool_RegisterThread();
  uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    vexaBuffer* buffer = _vexaBuffer_Create(size);
    benchmark::DoNotOptimize(buffer);
    _vexaBuffer_Release(buffer);
  }
  _vexaPool_UnregisterThread();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferCreateRelease)->Arg(100)->Arg(2000)->Threads(1)->Threads(8)->UseRealTime();

// A buffer with 256 inline bytes from a buffer pool, on a thread with a
// cache.
vexaPool* inlinePool = nullptr;
void BM_BufferInlineCreateRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    _vexaPool_CreateCC(1);
    _vexaBuffer_CreatePool(&inlinePool, 100, 256);
  }
  _vexaPool_RegisterThread();
  for (auto _ : state) {
    vexaBuffer* buffer = _vexaBuffer_CreateFromPool(inlinePool, 256);
    benchmark::DoNotOptimize(buffer);
    _vexaBuffer_Release(buffer);
  }
  _vexaPool_UnregisterThread();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    _vexaPool_Destroy(inlinePool);
    inlinePool = nullptr;
  }
}
BENCHMARK(BM_BufferInlineCreateRelease)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
