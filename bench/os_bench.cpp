// Lock and condition costs of the OS layer: uncontended lock/unlock, and
// the latency from a signal to the wake-up of a waiting thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "vexa_internal.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  vexaMutex mutex;
  __vexaMutex_Create(&mutex);
  for (auto _ : state) {
    __vexaMutex_Lock(&mutex);
    __vexaMutex_Unlock(&mutex);
  }
  __vexaMutex_Destroy(&mutex);
}
BENCHMARK(BM_MutexLockUnlock);

void BM_CheckedMutexLockUnlock(benchmark::State& state) {
  vexaMutex* mutex = nullptr;
  _vexaMutex_Create(&mutex);
  for (auto _ : state) {
    _vexaMutex_Lock(mutex);
    _vexaMutex_Unlock(mutex);
  }
  _vexaMutex_Destroy(mutex);
}
BENCHMARK(BM_CheckedMutexLockUnlock);

// Contended: every benchmark thread locks the same mutex.
vexaMutex sharedMutex;
void BM_MutexContended(benchmark::State& state) {
  if (state.thread_index() == 0) __vexaMutex_Create(&sharedMutex);
  for (auto _ : state) {
    __vexaMutex_Lock(&sharedMutex);
    benchmark::ClobberMemory();
    __vexaMutex_Unlock(&sharedMutex);
  }
}
BENCHMARK(BM_MutexContended)->Threads(2)->Threads(4);

// One round trip: this thread signals, a partner thread wakes and signals
// back. Half the time per iteration is the signal-to-wake latency.
void BM_SignalToWakeRoundTrip(benchmark::State& state) {
  vexaMutex mutex;
  vexaCondition ping, pong;
  __vexaMutex_Create(&mutex);
  __vexaCondition_Create(&ping);
  __vexaCondition_Create(&pong);
  int turn = 0;  // 1: partner's turn, 0: ours
  bool stop = false;
  std::thread partner([&] {
    __vexaMutex_Lock(&mutex);
    while (!stop) {
      while (turn != 1 && !stop) __vexaCondition_Wait(&ping, &mutex);
      turn = 0;
      __vexaCondition_Signal(&pong);
    }
    __vexaMutex_Unlock(&mutex);
  });
  for (auto _ : state) {
    __vexaMutex_Lock(&mutex);
    turn = 1;
    __vexaCondition_Signal(&ping);
    while (turn != 0) __vexaCondition_Wait(&pong, &mutex);
    __vexaMutex_Unlock(&mutex);
  }
  __vexaMutex_Lock(&mutex);
  stop = true;
  __vexaCondition_Signal(&ping);
  __vexaMutex_Unlock(&mutex);
  partner.join();
  state.SetLabel("two signal-to-wake hand-overs per iteration");
}
BENCHMARK(BM_SignalToWakeRoundTrip)->UseRealTime();

void BM_SignalWithNobodyWaiting(benchmark::State& state) {
  vexaCondition condition;
  __vexaCondition_Create(&condition);
  for (auto _ : state) __vexaCondition_Signal(&condition);
}
BENCHMARK(BM_SignalWithNobodyWaiting);

}  // namespace

BENCHMARK_MAIN();
