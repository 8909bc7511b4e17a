// The replay of a stored routing configuration at start: a store of 100
// router instances, 1,000 local networks (10 per instance) and 1,000
// neighbours (10 per instance, passive, so that they open no socket),
// read back by the routing engine of this process as it starts. Timed is
// the start (its replay dominates); the stop is not. With range(0) = 1 the
// daemon runs with -idle (the configuration alone, no transports); with 0
// every local network is attached with its two internal transports.
// Figures of one run (RelWithDebInfo, 8 CPUs): idle, the start takes
// 158 ms against 97 ms on an empty store (the replay about 60 ms); with
// transports 12.3 s against 67 ms, nearly all of it the attachment of the
// 1,000 local networks (about 12 ms each).
#include <benchmark/benchmark.h>

#include <string>

#include "support/inprocess_router.h"

namespace {

constexpr int kInstances = 100;
constexpr int kPerInstance = 10;
constexpr int kFirstService = 21000;

uint64_t append(vexaDr* store, vexaMsg message, int32_t kind) {
  const void* bytes = nullptr;
  uint32_t size = 0;
  uint64_t id = 0;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &size);
  _vexaDr_Append(store, &id, bytes, static_cast<int32_t>(size), kind);
  vexaMsg_Destroy(message);
  return id;
}

vexaMsg record() {
  vexaMsg message = nullptr;
  vexaMsg_CreateEx(&message, 1024);
  return message;
}

bool writeStore(const std::string& path) {
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE) != VEXA_SUCCESS) return false;
  for (int i = 0; i < kInstances; ++i) {
    const std::string instance = "bench" + std::to_string(i);
    vexaMsg router = record();
    vexaMsg_AddStringEx(router, "inst", instance.c_str(), 0);
    vexaMsg_AddU32Ex(router, "blvl", 0, 0);
    append(store, router, 1000);
    for (int n = 0; n < kPerInstance; ++n) {
      const std::string name = "n" + std::to_string(n);
      const std::string service = std::to_string(kFirstService + i * kPerInstance + n);
      vexaMsg lan = record();
      vexaMsg_AddStringEx(lan, "inst", instance.c_str(), 0);
      vexaMsg_AddStringEx(lan, "lan", name.c_str(), 0);
      vexaMsg_AddStringEx(lan, "serv", service.c_str(), 0);
      vexaMsg_AddU32Ex(lan, "cost", 1, 0);
      append(store, lan, 1001);
      vexaMsg neighbor = record();
      vexaMsg_AddStringEx(neighbor, "inst", instance.c_str(), 0);
      vexaMsg_AddStringEx(neighbor, "nnam", name.c_str(), 0);
      vexaMsg_AddIPPort16Ex(neighbor, "lprt", 0, 0);
      vexaMsg_AddU32Ex(neighbor, "cost", 1, 0);
      vexaMsg_AddBoolEx(neighbor, "ssl", 0, 0);
      vexaMsg_AddU32Ex(neighbor, "compr", 0, 0);
      append(store, neighbor, 1002);
    }
  }
  _vexaDr_Close(store);
  return true;
}

// range(1) = 0 starts on an empty store: the start without a replay, to
// set the replay's figure against.
void BM_ReplayAtStart(benchmark::State& state) {
  vexa::test::TempDirectory directory;
  const std::string path = directory.path("routing.store");
  if (state.range(1) == 1 && !writeStore(path)) {
    state.SkipWithError("cannot write the store");
    return;
  }
  std::vector<std::string> arguments{"-store", path};
  if (state.range(0) == 1) arguments.push_back("-idle");
  for (auto _ : state) {
    vexa::test::InProcessRouter router;
    if (router.start(arguments) != VEXA_SUCCESS) {
      state.SkipWithError("the daemon did not start");
      break;
    }
    state.PauseTiming();
    router.stop();
    state.ResumeTiming();
  }
  state.counters["records"] = state.range(1) == 1 ? kInstances * (1 + 2 * kPerInstance) : 0;
}
BENCHMARK(BM_ReplayAtStart)
    ->ArgNames({"idle", "records"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
