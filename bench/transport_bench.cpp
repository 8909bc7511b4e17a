// Intra-process transport: publish-to-callback throughput (publish a
// batch, then dispatch it, in one thread) and round-trip latency (a ping
// answered by a dispatcher thread), with 1 and 10 listeners on the
// published subject.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "vexa_internal.h"

namespace {

// Each benchmark builds its messages before the timing loop and sends them again and again, so
// creating them is not measured. The counting listeners share one callback, which adds to
// whichever counter its closure points to. In the first benchmark the timing thread sends and
// dispatches by itself; in the second a dispatcher thread serves the pings while the timing thread
// drains the queue of answers.
constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

vexaMsg newMessage(const char* subject) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", 1, 0);
  vexaMsg_AddStringEx(message, "text", "a small payload of some forty bytes....", 0);
  vexaMsg_SetSendSubject(message, subject);
  return message;
}

void count(vexaEvent, vexaMsg, void* closure) { ++*static_cast<uint64_t*>(closure); }

void BM_PublishToCallbacks(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  constexpr int kBatch = 256;
  vexa_Open();
  vexaQueue queue = 0;
  vexaQueue_Create(&queue);
  uint64_t calls = 0;
  std::vector<vexaEvent> events(listeners);
  for (vexaEvent& event : events)
    vexaEvent_CreateListener(&event, queue, count, kIntra, "bench.data", &calls);
  vexaMsg message = newMessage("bench.data");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) vexaTransport_Send(kIntra, message);
    // The timeout of 0 keeps the loop from waiting; it ends at the first dispatch that reports no
    // success. With 10 listeners a batch of 256 sends means 2,560 callbacks.
    while (vexaQueue_TimedDispatch(queue, 0) == VEXA_SUCCESS) {
    }
  }
  benchmark::DoNotOptimize(calls);
  // Items are sends, not callbacks, so the separate counter shows how the work grows with the
  // listeners.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["callbacks"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  vexaMsg_Destroy(message);
  vexa_Close();
}
BENCHMARK(BM_PublishToCallbacks)->Arg(1)->Arg(10);

struct Pong {
  vexaMsg reply;
};

void answerPing(vexaEvent, vexaMsg, void* closure) {
  vexaTransport_Send(kIntra, static_cast<Pong*>(closure)->reply);
}

void BM_PingPongRoundTrip(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  vexa_Open();
  vexaQueue serving = 0, back = 0;
  vexaQueue_Create(&serving);
  vexaQueue_Create(&back);
  Pong pong{newMessage("bench.pong")};
  uint64_t ignored = 0, pongs = 0;
  std::vector<vexaEvent> events(listeners);
  vexaEvent_CreateListener(&events[0], serving, answerPing, kIntra, "bench.ping", &pong);
  // Listener 0 alone answers, so a ping brings one pong however many listeners there are; the
  // others add load to the serving queue.
  for (int i = 1; i < listeners; ++i)
    vexaEvent_CreateListener(&events[i], serving, count, kIntra, "bench.ping", &ignored);
  vexaEvent backListener = 0;
  vexaEvent_CreateListener(&backListener, back, count, kIntra, "bench.pong", &pongs);
  vexaDispatcher dispatcher = 0;
  vexaDispatcher_CreateEx(&dispatcher, serving, -1);
  vexaMsg ping = newMessage("bench.ping");
  for (auto _ : state) {
    // This thread dispatches the queue that counts pongs, so a plain integer is enough here.
    const uint64_t before = pongs;
    vexaTransport_Send(kIntra, ping);
    while (pongs == before) vexaQueue_TimedDispatch(back, 1.0);
  }
  vexaDispatcher_Destroy(dispatcher);
  vexaMsg_Destroy(ping);
  vexaMsg_Destroy(pong.reply);
  vexa_Close();
}
BENCHMARK(BM_PingPongRoundTrip)->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
