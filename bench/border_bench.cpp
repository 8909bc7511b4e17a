// Border mode's zones on the routing build of the engine in this process:
// the time and the resident memory of one neighbour zone (a zone instance
// with its border network, the neighbour at interface 2 and the zone
// record), made as the border router's neighbour comes up, and of a
// border router with 100 neighbour zones. The neighbours have no link:
// what is measured is the zone, not a connection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "border_zones.h"
#include "rman.h"
#include "rman_config.h"
#include "router.h"
#include "ssl_binding.h"
#include "support/inprocess_router.h"

namespace {

using vexa::qvd::RouterInstance;

constexpr char kBorder[] = "BR1";
vexa::test::InProcessRouter* router = nullptr;
int made = 0;

long residentKb() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A neighbour of the border router whose hello brought it up: its zone.
std::string addNeighborZone() {
  const std::string name = "n" + std::to_string(made++);
  const int32_t index = router->addNeighbor(kBorder, name);
  router->entered(kBorder, [&](RouterInstance* at) {
    vexa::qvd::brOnNeighborConnected(at->interfaces[index], 1, 8, 5, 2);
  });
  return name;
}

void removeNeighbor(const std::string& name) { router->removeNeighbor(kBorder, name); }

void BM_NeighborZone(benchmark::State& state) {
  long grown = 0;
  for (auto _ : state) {
    const long before = residentKb();
    const std::string name = addNeighborZone();
    grown += residentKb() - before;
    state.PauseTiming();
    removeNeighbor(name);
    state.ResumeTiming();
  }
  state.counters["kb_per_zone"] = benchmark::Counter(
      static_cast<double>(grown), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NeighborZone)->Iterations(200);

void BM_HundredNeighborZones(benchmark::State& state) {
  long grown = 0;
  for (auto _ : state) {
    const long before = residentKb();
    std::string names[100];
    for (std::string& name : names) name = addNeighborZone();
    grown += residentKb() - before;
    state.PauseTiming();
    for (const std::string& name : names) removeNeighbor(name);
    state.ResumeTiming();
  }
  state.counters["kb_for_100"] = benchmark::Counter(
      static_cast<double>(grown), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HundredNeighborZones)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vexa::ssl::loadSslLibraries(nullptr);
  router = new vexa::test::InProcessRouter;
  char error[512] = {};
  if (router->start() != VEXA_SUCCESS ||
      vexa::qvd::rmanAddInstance(kBorder, 1, error, sizeof error) != VEXA_SUCCESS)
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete router;
  benchmark::Shutdown();
  return 0;
}
