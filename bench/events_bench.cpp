// Events: post-to-dispatch throughput and latency through dispatcher
// threads, registry lookups from many threads, timer accuracy with many
// timers, and the wake-up latency of an IO thread.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vexa_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

// The benchmarks build one message before the timed loop and send it again each time, so building
// it is not part of the measured cost. The caller destroys it.
vexaMsg newMessage(const char* subject) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", 1, 0);
  vexaMsg_SetSendSubject(message, subject);
  return message;
}

// The release increment pairs with the acquire load in waitFor. The counter is atomic because up
// to four dispatcher threads run this callback at once.
void countCall(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1, std::memory_order_release);
}

// A queue with a listener on "bench.post", dispatched by N threads.
struct Dispatched {
  vexaQueue queue = 0;
  vexaEvent listener = 0;
  std::vector<vexaDispatcher> dispatchers;
  std::atomic<uint64_t> calls{0};

  explicit Dispatched(int threads) {
    vexaQueue_Create(&queue);
    vexaEvent_CreateListener(&listener, queue, countCall, kIntra, "bench.post", &calls);
    dispatchers.resize(threads);
    for (vexaDispatcher& d : dispatchers) vexaDispatcher_CreateEx(&d, queue, -1);
  }
  ~Dispatched() {
    for (vexaDispatcher d : dispatchers) vexaDispatcher_Destroy(d);
  }
  // The target is the running total since construction, not a count for one batch. Yielding
  // instead of sleeping keeps this thread's own wake-up time out of the figures.
  void waitFor(uint64_t target) {
    while (calls.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
};

void BM_PostToDispatchThroughput(benchmark::State& state) {
  vexa_Open();
  {
    // The inner block ends before vexa_Close, so the dispatchers are destroyed while the library
    // is still open.
    Dispatched dispatched(static_cast<int>(state.range(0)));
    vexaMsg message = newMessage("bench.post");
    constexpr int kBatch = 1000;
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) vexaTransport_Send(kIntra, message);
      sent += kBatch;
      // Waiting after each batch bounds the backlog to 1000 messages. After the third batch, for
      // example, the wait is for 3000 calls in all.
      dispatched.waitFor(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    vexaMsg_Destroy(message);
  }
  vexa_Close();
}
// Wall-clock time is used because the callbacks run on other threads, whose work this thread's CPU
// time would not show.
BENCHMARK(BM_PostToDispatchThroughput)->ArgName("dispatchers")->Arg(1)->Arg(4)->UseRealTime();

void BM_PostToDispatchLatency(benchmark::State& state) {
  vexa_Open();
  {
    Dispatched dispatched(static_cast<int>(state.range(0)));
    vexaMsg message = newMessage("bench.post");
    uint64_t sent = 0;
    // One message is in flight at a time, so with four dispatchers there is still work for only
    // one of them.
    for (auto _ : state) {
      vexaTransport_Send(kIntra, message);
      dispatched.waitFor(++sent);
    }
    vexaMsg_Destroy(message);
  }
  vexa_Close();
}
BENCHMARK(BM_PostToDispatchLatency)->ArgName("dispatchers")->Arg(1)->Arg(4)->UseRealTime();

vexaQueue sharedQueue = 0;

// The library holds all threads at the start of the loop until each has arrived, and at its end
// until each has finished. Thread 0 can therefore set up the queue before any lookup and close
// after the last.
void BM_RegistryLookup(benchmark::State& state) {
  if (state.thread_index() == 0) {
    vexa_Open();
    vexaQueue_Create(&sharedQueue);
  }
  for (auto _ : state) {
    void* object = nullptr;
    // A successful lookup must be paired with a release, so the measured time covers both.
    if (_vexaObjectId_GetEx(sharedQueue, VEXA_OBJECT_QUEUE, &object, 0, 0) == VEXA_SUCCESS)
      _vexaObjectId_ReleaseEx(object, 0);
    benchmark::DoNotOptimize(object);
  }
  if (state.thread_index() == 0) vexa_Close();
}
BENCHMARK(BM_RegistryLookup)->Threads(1)->Threads(8)->UseRealTime();

// Lateness of timer callbacks against their due times, with 10,000 timers
// over three seconds: intervals from 1 to 1.99 s (about 7,000 firings a
// second), and from 10 to 109 ms (about 244,000 a second, a load test).
struct TimerState {
  Clock::time_point start;
  double interval;
  uint64_t fired = 0;
  // Shared by all the timers without a lock, since only the benchmark's own thread dispatches
  // their queue.
  std::vector<double>* lateness;
};

void onTimer(vexaEvent, vexaMsg, void* closure) {
  auto* timer = static_cast<TimerState*>(closure);
  ++timer->fired;
  // Due times count from the timer's start, not from the previous firing, so drift adds up. With
  // an interval of 1.5 s the second firing is due at 3.0 s, and one at 3.002 s is 2 ms late.
  const double due = timer->interval * static_cast<double>(timer->fired);
  const double now = std::chrono::duration<double>(Clock::now() - timer->start).count();
  timer->lateness->push_back(now - due);
}

void BM_TimerAccuracy(benchmark::State& state) {
  constexpr int kTimers = 10000;
  vexa_Open();
  vexaQueue queue = 0;
  vexaQueue_Create(&queue);
  std::vector<double> lateness;
  lateness.reserve(200000);
  // Sized once, because each timer's closure points at its element and a reallocation would leave
  // those pointers dangling.
  std::vector<TimerState> timers(kTimers);
  std::vector<vexaEvent> events(kTimers);
  const double base = static_cast<double>(state.range(0)) / 1000.0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kTimers; ++i) {
      // Each timer takes its own start time, or the time spent creating the earlier ones would
      // count as lateness. The factor runs from 1.00 to 1.99, so a base of 1000 ms gives 1 s for i
      // = 0 and 1.99 s for i = 99.
      timers[i] = {Clock::now(), base * (1.0 + 0.01 * (i % 100)), 0, &lateness};
      vexaEvent_CreateTimer(&events[i], queue, onTimer, timers[i].interval, &timers[i]);
    }
    while (Clock::now() - start < std::chrono::seconds(3)) vexaQueue_TimedDispatch(queue, 0.01);
    for (vexaEvent event : events) vexaEvent_DestroyEx(event, nullptr);
  }
  std::sort(lateness.begin(), lateness.end());
  if (!lateness.empty()) {
    state.counters["fired"] = static_cast<double>(lateness.size());
    state.counters["late_p50_ms"] = 1e3 * lateness[lateness.size() / 2];
    // Multiplying before dividing keeps the integer index exact enough and below the size: 7000
    // entries give index 6930, and a single entry gives 0.
    state.counters["late_p99_ms"] = 1e3 * lateness[lateness.size() * 99 / 100];
    state.counters["late_max_ms"] = 1e3 * lateness.back();
  }
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexa_Close();
}
// The single iteration is fixed because each one already lasts three seconds.
BENCHMARK(BM_TimerAccuracy)->ArgName("base_ms")->Arg(1000)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A byte written to one end of a socket pair until the IO thread's read
// callback has run on its queue, dispatched by one thread.
void BM_IOWakeUpLatency(benchmark::State& state) {
  vexa_Open();
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::atomic<uint64_t> reads{0};
  struct Reader {
    int socket;
    std::atomic<uint64_t>* reads;
  } reader{pair[0], &reads};
  vexaQueue queue = 0;
  vexaQueue_Create(&queue);
  vexaEvent io = 0;
  vexaEvent_CreateIO(
      &io, queue,
      [](vexaEvent, vexaMsg, void* closure) {
        auto* r = static_cast<Reader*>(closure);
        char byte;
        // Only a byte really taken is counted, so reads cannot run ahead of written and end a wait
        // early.
        if (read(r->socket, &byte, 1) == 1) r->reads->fetch_add(1, std::memory_order_release);
      },
      pair[0], VEXA_IO_READ, &reader);
  vexaDispatcher dispatcher = 0;
  vexaDispatcher_CreateEx(&dispatcher, queue, -1);
  uint64_t written = 0;
  for (auto _ : state) {
    char byte = 1;
    if (write(pair[1], &byte, 1) != 1) break;
    ++written;
    while (reads.load(std::memory_order_acquire) < written) std::this_thread::yield();
  }
  vexaDispatcher_Destroy(dispatcher);
  // The event watches pair[0], so it goes before the sockets are closed; a closed descriptor's
  // number can be reused.
  vexaEvent_DestroyEx(io, nullptr);
  close(pair[0]);
  close(pair[1]);
  vexa_Close();
}
BENCHMARK(BM_IOWakeUpLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
