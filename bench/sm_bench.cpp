// The removal of a session with 100,000 subjects by the session manager of
// a local network, on the routing build of the engine in this process.
// The session belongs to the network's own daemon (resynced when the
// network is added); its subjects are taken in as its LISTEN advisories
// would bring them, each one the network's own interest.
//
// BM_RemoveSessionRounds: the rounds of the REMOVE_SESSION walk (100
// interest nodes each) run one after the other under the routing lock:
// their total, the longest, the mean and the last round (each is one
// hold of the routing lock when the work list runs them), and the rounds.
//
// BM_RemoveSessionOnTimers: the wall time from the session's removal to
// the walk's end with the rounds on the work list's own timers (a pause
// after every 50 rounds), the routing lock let go between rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "sm.h"
#include "support/daemon_process.h"
#include "support/inprocess_router.h"

namespace {

using vexa::qvd::RouterInstance;
using vexa::qvd::RouterInterface;
using Clock = std::chrono::steady_clock;

constexpr int kSubjects = 100000;
constexpr char kInstance[] = "sm";

vexa::test::InProcessRouter* router = nullptr;
int32_t lanIndex = -1;
int sessions = 0;

RouterInterface* lanOf(RouterInstance* at) { return at->interfaces[lanIndex]; }

template <typename Done>
bool waitFor(Done done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool resynced() {
  bool done = false;
  router->entered(kInstance, [&](RouterInstance* at) {
    const RouterInterface* lan = lanOf(at);
    const vexa::qvd::SessionManager* sm = lan->sessionManager;
    done = sm != nullptr && sm->resyncState == vexa::qvd::kSmIdle &&
           vexa::qvd::smIsSynced(sm, vexa::qvd::smHostKey(lan->lanAddress, lan->lanSourcePort));
  });
  return done;
}

bool setUp() {
  if (lanIndex > 0) return true;
  if (router->addInstance(kInstance) != VEXA_SUCCESS) return false;
  const std::string service = std::to_string(vexa::test::freePort());
  if (router->addLocalNetwork(kInstance, "lan1", service, nullptr, &lanIndex) != VEXA_SUCCESS)
    return false;
  return waitFor(resynced, 30);
}

void textToSubject(const std::string& text, unsigned char* subject) {
  _vexaSubject_InitFromString(subject, VEXA_SUBJECT_BUFFER_SIZE, text.c_str());
}

// A session of the network's own daemon with the 100,000 subjects, taken
// in under one entry of the lock; the session, or none.
vexa::qvd::SmSession* loadSession(RouterInstance* at) {
  using namespace vexa::qvd;
  RouterInterface* lan = lanOf(at);
  unsigned char id[VEXA_SUBJECT_BUFFER_SIZE];
  char hex[16];
  _vexa_snprintf(hex, sizeof hex, "%08X", ntohl(lan->lanAddress));
  textToSubject(std::string(hex) + ".bench" + std::to_string(++sessions), id);
  SmSession* session =
      smFindOrCreateSession(lan, id, smHostKey(lan->lanAddress, lan->lanSourcePort));
  if (session == nullptr) return nullptr;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  for (int i = 0; i < kSubjects; ++i) {
    textToSubject("MARKET.EQUITY.QUOTE." + std::to_string(100000 + i), subject);
    smAddAndReport(lan, subject, session);
  }
  return session;
}

void BM_RemoveSessionRounds(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("no local network");
    return;
  }
  double total = 0, longest = 0, start = 0, last = 0;
  int rounds = 0, nodes = 0, left = -1;
  for (auto _ : state) {
    state.PauseTiming();
    bool loaded = false;
    router->entered(kInstance, [&](RouterInstance* at) {
      vexa::qvd::SmSession* session = loadSession(at);
      loaded = session != nullptr;
      nodes = at->nodeCount;
      if (!loaded) return;
      state.ResumeTiming();
      const auto began = Clock::now();
      vexa::qvd::smRemoveSession(lanOf(at), session);
      start = std::chrono::duration<double>(Clock::now() - began).count();
      vexa::qvd::WorkItem* item = lanOf(at)->removeSessionWork;
      total = start;
      while (item->active) {
        const auto round = Clock::now();
        vexa::qvd::routerProcessWorkList(item);
        const double seconds = std::chrono::duration<double>(Clock::now() - round).count();
        longest = std::max(longest, seconds);
        last = seconds;
        total += seconds;
        ++rounds;
      }
      left = at->nodeCount;
    });
    if (!loaded) {
      state.SkipWithError("the session was not made");
      return;
    }
  }
  state.counters["subjects"] = kSubjects;
  state.counters["nodes"] = nodes;
  state.counters["nodes_left"] = left;
  state.counters["rounds"] = rounds;
  state.counters["total_ms"] = total * 1e3;
  state.counters["start_us"] = start * 1e6;
  state.counters["round_max_us"] = longest * 1e6;
  state.counters["round_mean_us"] = rounds > 0 ? (total - start) * 1e6 / rounds : 0;
  // The last round also frees the session and its subject records.
  state.counters["last_round_us"] = last * 1e6;
}
BENCHMARK(BM_RemoveSessionRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

bool walkDone() {
  bool done = false;
  router->entered(kInstance, [&](RouterInstance* at) {
    const vexa::qvd::WorkItem* item = lanOf(at)->removeSessionWork;
    done = item == nullptr || !item->active;
  });
  return done;
}

void BM_RemoveSessionOnTimers(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("no local network");
    return;
  }
  double wall = 0;
  uint32_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vexa::qvd::SmSession* session = nullptr;
    Clock::time_point began;
    router->entered(kInstance, [&](RouterInstance* at) {
      session = loadSession(at);
      if (session == nullptr) return;
      began = Clock::now();
      vexa::qvd::smRemoveSession(lanOf(at), session);
    });
    if (session == nullptr) {
      state.SkipWithError("the session was not made");
      return;
    }
    state.ResumeTiming();
    if (!waitFor(walkDone, 600)) {
      state.SkipWithError("the walk did not end");
      return;
    }
    wall = std::chrono::duration<double>(Clock::now() - began).count();
    router->entered(kInstance,
                    [&](RouterInstance* at) { rounds = lanOf(at)->removeSessionWork->rounds; });
  }
  state.counters["wall_s"] = wall;
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_RemoveSessionOnTimers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  router = new vexa::test::InProcessRouter;
  if (router->start() != VEXA_SUCCESS) return 1;
  benchmark::RunSpecifiedBenchmarks();
  router->removeInstance(kInstance);
  delete router;
  benchmark::Shutdown();
  return 0;
}
