// The routing manager's entry in this process, on the routing build of the
// engine: one entry and leave of an instance (by its pointer, as socket,
// link and timer callbacks enter, and by its key, as pages do), alone and
// with 4 threads entering the same instance; and an entry that queues
// messages for two neighbour links, with the write calls each link made
// per entry (the leave sends each link's queue as one batch).
#include <benchmark/benchmark.h>

#include <string>

#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "support/inprocess_router.h"

namespace {

using vexa::qvd::RouterInstance;

vexa::test::InProcessRouter* router = nullptr;
RouterInstance* instance = nullptr;
int32_t neighbors[2] = {0, 0};
vexa::test::NeighborLink* links[2] = {nullptr, nullptr};

void BM_EnterLeaveByPointer(benchmark::State& state) {
  for (auto _ : state) {
    RouterInstance* slot = instance;
    if (!vexa::qvd::rmanEnter(&slot, 0, nullptr, "bench", __LINE__)) {
      state.SkipWithError("no entry");
      break;
    }
    vexa::qvd::rmanLeave("bench", __LINE__);
  }
}
BENCHMARK(BM_EnterLeaveByPointer);
BENCHMARK(BM_EnterLeaveByPointer)->Threads(4)->UseRealTime();

void BM_EnterLeaveByKey(benchmark::State& state) {
  for (auto _ : state) {
    RouterInstance* slot = nullptr;
    if (!vexa::qvd::rmanEnter(&slot, 0, "bench", "bench", __LINE__)) {
      state.SkipWithError("no entry");
      break;
    }
    vexa::qvd::rmanLeave("bench", __LINE__);
  }
}
BENCHMARK(BM_EnterLeaveByKey);
BENCHMARK(BM_EnterLeaveByKey)->Threads(4)->UseRealTime();

vexaMsg envelope() {
  vexaMsg made = nullptr;
  vexaMsg_Create(&made);
  vexaMsg_SetSendSubject(made, "bench.routed");
  vexaMsg_AddStringEx(made, "p", "0123456789abcdef0123456789abcdef", 0);
  _vexaMsg_ConvertDataToEnvelope(made);
  return made;
}

// Each entry queues range(0) messages for each of the two links.
void BM_EntryQueuingForTwoLinks(benchmark::State& state) {
  const auto perLink = static_cast<int>(state.range(0));
  vexaMsg message = envelope();
  const uint64_t writesBefore =
      _vexaIpq_GetWriteCalls(links[0]->near()) + _vexaIpq_GetWriteCalls(links[1]->near());
  const int arrivedBefore = links[0]->arrived() + links[1]->arrived();
  int64_t entries = 0;
  for (auto _ : state) {
    RouterInstance* slot = instance;
    if (!vexa::qvd::rmanEnter(&slot, 0, nullptr, "bench", __LINE__)) {
      state.SkipWithError("no entry");
      break;
    }
    for (int32_t index : neighbors) {
      for (int m = 0; m < perLink; ++m) {
        _vexaMsg_Retain(message);
        vexa::qvd::rmanQueueToNeighbor(slot->interfaces[index], true, message);
      }
    }
    vexa::qvd::rmanLeave("bench", __LINE__);
    ++entries;
  }
  // What was queued has left before the writes are counted.
  const int wanted = arrivedBefore + static_cast<int>(entries) * perLink * 2;
  vexa::test::eventually([&] { return links[0]->arrived() + links[1]->arrived() >= wanted; });
  const uint64_t writes = _vexaIpq_GetWriteCalls(links[0]->near()) +
                          _vexaIpq_GetWriteCalls(links[1]->near()) - writesBefore;
  state.counters["writes_per_link_per_entry"] =
      entries > 0 ? static_cast<double>(writes) / static_cast<double>(entries * 2) : 0;
  state.SetItemsProcessed(entries * perLink * 2);
  vexaMsg_Destroy(message);
}
BENCHMARK(BM_EntryQueuingForTwoLinks)->Arg(1)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  router = new vexa::test::InProcessRouter;
  if (router->start() != VEXA_SUCCESS || router->addInstance("bench") != VEXA_SUCCESS) return 1;
  router->entered("bench", [](RouterInstance* at) { instance = at; });
  for (int i = 0; i < 2; ++i) {
    neighbors[i] = router->addNeighbor("bench", "n" + std::to_string(i));
    links[i] = new vexa::test::NeighborLink;
    if (!router->installLink("bench", neighbors[i], *links[i])) return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  router->removeInstance("bench");
  for (auto* link : links) delete link;
  delete router;
  benchmark::Shutdown();
  return 0;
}
