// Shortest paths and link-state convergence on the routing build of the
// engine in this process:
//
// BM_ComputeRoutes: the own routing table computed over a random graph of
// routers and local networks with 1,000 sources in all (routers linked to
// three others on average, networks joining two to six routers; costs 1
// to 10). The instance reaches the graph over three neighbour interfaces.
//
// BM_LineConvergence: eight router instances in a line, each linked to the
// next over a real neighbour link on loopback. One iteration takes the
// link between the first two down and brings it back; the time measured
// runs from each change until the last router's table shows it (the
// first router unreachable, then reachable again at cost 7), the
// reconnection's wait for the next hello tick left out.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rman.h"
#include "router.h"
#include "support/inprocess_router.h"
#include "support/daemon_process.h"

namespace {

using vexa::qvd::LinkUpdate;
using vexa::qvd::RouterInstance;
using Clock = std::chrono::steady_clock;

vexa::test::InProcessRouter* router = nullptr;

// ---- shortest paths over a random graph

constexpr int kRouters = 800, kNetworks = 200;

void buildGraph(const std::string& instance) {
  std::vector<int32_t> interfaces;
  for (int i = 0; i < 3; ++i)
    interfaces.push_back(router->addNeighbor(instance, "own" + std::to_string(i)));
  router->entered(instance, [&](RouterInstance*) {
    using vexa::qvd::routerGetSourceId;
    using vexa::qvd::routerUpdateLink;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> cost(1, 10), routerOf(0, kRouters - 1), joins(2, 6);
    std::vector<int32_t> routers;
    for (int r = 0; r < kRouters; ++r)
      routers.push_back(routerGetSourceId(("g" + std::to_string(r)).c_str()));
    const int64_t now = vexa::qvd::routerNow();
    auto both = [&](int32_t a, int32_t b, uint32_t there, uint32_t back) {
      routerUpdateLink(a, b, LinkUpdate::kReceived, 1, there, now, -1);
      routerUpdateLink(b, a, LinkUpdate::kReceived, 1, back, now, -1);
    };
    for (int r = 0; r < kRouters; ++r) {
      // A chain keeps the graph connected; the rest are random.
      if (r > 0) both(routers[r - 1], routers[r], cost(random), cost(random));
      const int32_t other = routers[routerOf(random)];
      if (other != routers[r]) both(routers[r], other, cost(random), cost(random));
    }
    for (int l = 0; l < kNetworks; ++l) {
      const int32_t node =
          routerGetSourceId(("0A00" + std::to_string(1000 + l) + "/lan" + std::to_string(l)).c_str());
      for (int j = joins(random); j > 0; --j) both(routers[routerOf(random)], node, cost(random), 0);
    }
    for (size_t i = 0; i < interfaces.size(); ++i) {
      const int32_t end = routers[routerOf(random)];
      routerUpdateLink(0, end, LinkUpdate::kOriginate, 0, 1, now, interfaces[i]);
      routerUpdateLink(end, 0, LinkUpdate::kReceived, 1, 1, now, -1);
    }
  });
}

void BM_ComputeRoutes(benchmark::State& state) {
  static bool built = false;
  if (!built) {
    router->addInstance("graph");
    buildGraph("graph");
    built = true;
  }
  int32_t sources = 0, reachable = 0;
  router->entered("graph", [&](RouterInstance* at) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(vexa::qvd::routerComputeRoutes(0, at->routes, at->previousRoutes));
    }
    sources = at->sourceCount;
    for (int32_t id = 0; id < sources; ++id)
      reachable += at->routes[id].cost < vexa::qvd::kLinkDownCost ? 1 : 0;
  });
  state.counters["sources"] = sources;
  state.counters["reachable"] = reachable;
}
BENCHMARK(BM_ComputeRoutes)->Unit(benchmark::kMicrosecond);

// ---- convergence in a line of eight

constexpr int kLine = 8;
uint16_t linePorts[kLine];

std::string lineName(int i) { return "line" + std::to_string(i); }

vexa::qvd::NeighborConfig lineNeighbor(int from, int to) {
  vexa::qvd::NeighborConfig config;
  static std::string names[kLine];
  names[to] = lineName(to);
  config.name = names[to].c_str();
  config.hostText = "127.0.0.1";
  config.remoteAddress = htonl(INADDR_LOOPBACK);
  config.remotePort = htons(linePorts[to]);
  config.localInterfaceAddress = htonl(INADDR_LOOPBACK);
  config.localPort = htons(linePorts[from]);
  return config;
}

// The cost from the last router of the line to the first.
uint32_t lastToFirst() {
  uint32_t cost = vexa::qvd::kLinkDownCost;
  router->entered(lineName(kLine - 1), [&](RouterInstance* at) {
    cost = at->routes[vexa::qvd::routerGetSourceId(lineName(0).c_str())].cost;
  });
  return cost;
}

bool waitFor(bool (*done)(), double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool firstNeighborUp() {
  bool up = false;
  router->entered(lineName(0), [&](RouterInstance* at) {
    const int32_t index = vexa::qvd::routerFindNeighbor(lineName(1).c_str());
    up = index > 0 && at->interfaces[index]->state == vexa::qvd::kInterfaceUp;
  });
  return up;
}

bool buildLine() {
  for (int i = 0; i < kLine; ++i) {
    linePorts[i] = vexa::test::freePort();
    if (router->addInstance(lineName(i)) != VEXA_SUCCESS) return false;
  }
  for (int i = 0; i + 1 < kLine; ++i)
    if (router->addNeighbor(lineName(i), lineNeighbor(i, i + 1)) <= 0 ||
        router->addNeighbor(lineName(i + 1), lineNeighbor(i + 1, i)) <= 0)
      return false;
  return waitFor([] { return lastToFirst() == kLine - 1; }, 60);
}

void BM_LineConvergence(benchmark::State& state) {
  static bool built = false;
  if (!built && !(built = buildLine())) {
    state.SkipWithError("the line did not come up");
    return;
  }
  double downTotal = 0, upTotal = 0;
  for (auto _ : state) {
    const auto down = Clock::now();
    router->removeNeighbor(lineName(0), lineName(1));
    if (!waitFor([] { return lastToFirst() == vexa::qvd::kLinkDownCost; }, 30)) {
      state.SkipWithError("the line did not see the link go");
      return;
    }
    const double wentDown = std::chrono::duration<double>(Clock::now() - down).count();
    router->addNeighbor(lineName(0), lineNeighbor(0, 1));
    if (!waitFor(firstNeighborUp, 30)) {
      state.SkipWithError("the link did not come back");
      return;
    }
    const auto up = Clock::now();
    if (!waitFor([] { return lastToFirst() == kLine - 1; }, 30)) {
      state.SkipWithError("the line did not see the link come back");
      return;
    }
    const double cameUp = std::chrono::duration<double>(Clock::now() - up).count();
    state.SetIterationTime(wentDown + cameUp);
    downTotal += wentDown;
    upTotal += cameUp;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["down_ms"] = runs > 0 ? downTotal * 1000 / runs : 0;
  state.counters["up_ms"] = runs > 0 ? upTotal * 1000 / runs : 0;
}
BENCHMARK(BM_LineConvergence)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  router = new vexa::test::InProcessRouter;
  if (router->start({"-neighbor-timeout", "13"}) != VEXA_SUCCESS) return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete router;
  benchmark::Shutdown();
  return 0;
}
