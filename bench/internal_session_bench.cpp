// Internal sessions of the daemon engine in this process: messages per
// second from an internal transport, through its session's queue thread
// and the daemon's distribution, to the listener of a second internal
// transport, with the delivery batch bound at 0 (57280 bytes) and at the
// built-in 131072, for 128 B and 4 KiB payloads. Counted where the
// subscriber's callback runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal_client.h"
#include "support/inprocess_daemon.h"

namespace {

constexpr int kBurst = 2000;

void countMessage(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

void BM_InternalSession(benchmark::State& state) {
  const auto batchSize = static_cast<uint32_t>(state.range(0));
  const auto payload = static_cast<size_t>(state.range(1));
  vexa::test::InProcessDaemon daemon;
  if (daemon.start() != VEXA_SUCCESS) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::string spec = std::to_string(daemon.port());
  vexaTransport publisher = 0, subscriber = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  std::atomic<uint64_t> received{0};
  _vexaTransport_CreateInternal(&publisher, nullptr, nullptr, spec.c_str());
  _vexaTransport_CreateInternal(&subscriber, nullptr, nullptr, spec.c_str());
  vexaQueue_Create(&queue);
  vexaDispatcher_CreateEx(&dispatcher, queue, -1);
  vexaEvent_CreateListener(&listener, queue, countMessage, subscriber, "bench.data", &received);
  vexa::qvd::setClientBatchSize(publisher, batchSize);
  const std::string text(payload, 'x');
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_SetSendSubject(message, "bench.data");
  vexaMsg_AddStringEx(message, "p", text.c_str(), 0);
  // The subscriber's interest reaches the daemon through its own queue.
  while (received.load() == 0) {
    vexaTransport_Send(publisher, message);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t expected = received.load();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) vexaTransport_Send(publisher, message);
    expected += kBurst;
    while (received.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(payload));
  vexaMsg_Destroy(message);
  vexaEvent_DestroyEx(listener, nullptr);
  vexaDispatcher_Destroy(dispatcher);
  vexaTransport_Destroy(publisher);
  vexaTransport_Destroy(subscriber);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  daemon.stop();
}
BENCHMARK(BM_InternalSession)
    ->ArgNames({"batch", "payload"})
    ->Args({0, 128})
    ->Args({131072, 128})
    ->Args({0, 4096})
    ->Args({131072, 4096})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
