// One network transport into a scripted daemon over loopback: the publish
// rate of 100-byte messages with and without batch mode (counted when the
// daemon has read them), and the time from a lost link to the reconnect
// hook of a transport that lost its first link.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_daemon.h"

namespace {

using vexa::test::ScriptedDaemon;

struct Library {
  Library() { vexa_Open(); }
  ~Library() { vexa_Close(); }
};

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 200000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

vexaMsg hundredBytes() {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  std::vector<unsigned char> payload(100, 'x');
  vexaMsg_AddOpaqueEx(message, "data", payload.data(), static_cast<uint32_t>(payload.size()), 0);
  vexaMsg_SetSendSubject(message, "bench.data");
  return message;
}

void publish(benchmark::State& state, uint32_t batchMode) {
  Library library;
  ScriptedDaemon daemon({.keepData = false});
  vexaTransport transport = 0;
  if (vexaTransport_Create(&transport, "7500", "", daemon.spec().c_str()) != VEXA_SUCCESS)
    return state.SkipWithError("no session");
  if (batchMode != 0) vexaTransport_SetBatchMode(transport, batchMode);
  vexaMsg message = hundredBytes();
  constexpr int kBurst = 1000;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) vexaTransport_Send(transport, message);
    sent += kBurst;
  }
  if (!waitUntil([&] { return daemon.dataFrames() >= sent; }))
    state.SkipWithError("the daemon did not read every message");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  vexaMsg_Destroy(message);
  vexaTransport_Destroy(transport);
}

void BM_PublishPlain(benchmark::State& state) { publish(state, 0); }
void BM_PublishBatch(benchmark::State& state) { publish(state, 1); }
BENCHMARK(BM_PublishPlain)->UseRealTime();
BENCHMARK(BM_PublishBatch)->UseRealTime();

vexaStatus countReconnect(vexaTransport, vexaMsg*, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
  return VEXA_SUCCESS;
}

// The first loss of a transport is retried after at most 100 ms of
// random delay; the figure is that delay plus the hand-shake and inits.
void BM_ReconnectAfterLoss(benchmark::State& state) {
  Library library;
  ScriptedDaemon daemon;
  for (auto _ : state) {
    state.PauseTiming();
    vexaTransport transport = 0;
    if (vexaTransport_Create(&transport, "7500", "", daemon.spec().c_str()) != VEXA_SUCCESS)
      return state.SkipWithError("no session");
    std::atomic<int> reconnects{0};
    vexaTransportHook hook = nullptr;
    vexaTransportHook_CreateReconnectHook(&hook, transport, countReconnect, &reconnects);
    state.ResumeTiming();
    daemon.dropConnection();
    if (!waitUntil([&] { return reconnects.load() > 0; }))
      return state.SkipWithError("no reconnect");
    state.PauseTiming();
    vexaTransportHook_Destroy(hook);
    vexaTransport_Destroy(transport);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReconnectAfterLoss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
