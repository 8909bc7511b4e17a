// Subject interest at scale on the routing build of the engine in this
// process. A neighbour "west" asks for 100,000 subjects from the source
// "far", which is reached through the neighbour "east"; east is up on a
// link of the benchmark's (NeighborLink), whose far end counts what the
// router sends. Neighbours time out after the longest allowed 65 s: neither sends
// heartbeats.
//
// BM_IdenticalInterestMemory: the heap 100,000 subjects with identical
// interest cost in an instance of their own (its neighbours up without
// links, so what it sends is dropped) once their subscriptions have gone,
// beside the node pool's share and a subject tree of the same subjects
// alone; the interned sets and bitmaps they share are counted.
//
// BM_PushSubscriptions: the time from the interest being taken in until
// east has received all 100,000 "rsub" (the sender's budget allows 8192
// bytes per 20 ms when saturated).
//
// BM_LongestLockHold: with the 100,000 nodes in place, the longest and the
// mean time of one sender round (a resend towards east queues every
// subscription again) and of one round of the recomputation's walk, each
// called under the routing lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "support/heap_in_use.h"
#include "support/inprocess_router.h"

namespace {

using vexa::qvd::RouterInstance;
using Clock = std::chrono::steady_clock;

constexpr int kSubjects = 100000;
constexpr char kInstance[] = "interest";

vexa::test::InProcessRouter* router = nullptr;
vexa::test::NeighborLink* eastLink = nullptr;
int32_t west = -1, east = -1;

int32_t id(const std::string& name) { return vexa::qvd::routerGetSourceId(name.c_str()); }

// West and east up, "far" behind east; east on the benchmark's link when
// one is given.
bool setUp(const char* instance, vexa::test::NeighborLink* link) {
  if (router->addInstance(instance) != VEXA_SUCCESS) return false;
  west = router->addNeighbor(instance, "west");
  east = router->addNeighbor(instance, "east");
  if (west <= 0 || east <= 0) return false;
  if (link != nullptr && !router->installLink(instance, east, *link)) return false;
  router->entered(instance, [](RouterInstance* at) {
    using namespace vexa::qvd;
    at->interfaces[west]->state = kInterfaceUp;
    at->interfaces[east]->state = kInterfaceUp;
    for (int32_t index : {west, east}) {
      at->interfaces[index]->peerVmaj = kProtocolVersionMajor;
      at->interfaces[index]->peerVmin = kProtocolVersionMinor;
      routerOnNeighborUp(index);
    }
    const int64_t now = routerNow();
    routerUpdateLink(id("east"), 0, LinkUpdate::kReceived, 1, 1, now - 1, -1);
    routerUpdateLink(id("east"), id("far"), LinkUpdate::kReceived, 1, 1, now - 1, -1);
    routerUpdateLink(id("far"), id("east"), LinkUpdate::kReceived, 1, 1, now - 1, -1);
    routerRecomputeRoutes();
  });
  return true;
}

size_t subscriptionsArrived() {
  size_t count = 0;
  for (const auto& arrival : eastLink->arrivals()) {
    const char* rtype = nullptr;
    if (vexaMsg_GetStringEx(arrival.message, "rtype", &rtype, 0) == VEXA_SUCCESS &&
        rtype != nullptr && std::string(rtype) == "rsub")
      ++count;
  }
  return count;
}

template <typename Done>
bool waitFor(Done done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void subjectOf(int i, unsigned char* subject) {
  const std::string text = "MARKET.EQUITY.QUOTE." + std::to_string(100000 + i);
  _vexaSubject_InitFromString(subject, VEXA_SUBJECT_BUFFER_SIZE, text.c_str());
}

// The 100,000 subjects' interest taken in, in one entry of the lock.
void takeInInterest(const char* instance) {
  router->entered(instance, [](RouterInstance*) {
    unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
    const int32_t far = id("far");
    for (int i = 0; i < kSubjects; ++i) {
      subjectOf(i, subject);
      vexa::qvd::routerOnRemoteInterest(subject, true, far, west);
    }
  });
}

bool drained(const char* instance) {
  bool idle = false;
  router->entered(instance, [&](RouterInstance* at) {
    idle = at->interfaces[east]->pendingSubscribeSets == nullptr &&
           at->interfaces[east]->pendingCancelSets == nullptr;
  });
  return idle;
}

double pushSeconds = 0;
bool loaded = false;

// Loads the subjects once for the push and the lock holds.
bool load() {
  if (loaded) return true;
  eastLink = new vexa::test::NeighborLink;
  if (!setUp(kInstance, eastLink)) return false;
  const auto start = Clock::now();
  takeInInterest(kInstance);
  if (!waitFor([] { return subscriptionsArrived() >= static_cast<size_t>(kSubjects); }, 600))
    return false;
  pushSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!waitFor([] { return drained(kInstance); }, 60)) return false;
  loaded = true;
  return true;
}

// The heap a subject tree of the same subjects takes alone.
size_t treeAlone() {
  const size_t before = vexa::test::heapInUse();
  vexaSublist* tree = _vexaSublist_CreatePooled();
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  static int value;
  for (int i = 0; i < kSubjects; ++i) {
    subjectOf(i, subject);
    _vexaSublist_Insert(tree, subject, &value);
  }
  const size_t after = vexa::test::heapInUse();
  _vexaSublist_Destroy(tree);
  return after - before;
}

void BM_IdenticalInterestMemory(benchmark::State& state) {
  constexpr char kMemory[] = "memory";
  size_t cost = 0;
  for (auto _ : state) {
    if (!setUp(kMemory, nullptr)) {
      state.SkipWithError("no instance");
      return;
    }
    const size_t before = vexa::test::heapInUse();
    takeInInterest(kMemory);
    if (!waitFor([&] { return drained(kMemory); }, 600)) {
      state.SkipWithError("the interest did not go out");
      return;
    }
    cost = vexa::test::heapInUse() - before;
  }
  uint32_t sets = 0, bitmaps = 0;
  int32_t nodes = 0;
  router->entered(kMemory, [&](RouterInstance* at) {
    sets = vexa::qvd::routerInternedSetCount();
    bitmaps = vexa::qvd::routerInternedBitmapCount();
    nodes = at->nodeCount;
  });
  router->removeInstance(kMemory);
  const double tree = static_cast<double>(treeAlone()) / kSubjects;
  const double pool = sizeof(vexa::qvd::InterestNode) + 8;
  const double total = static_cast<double>(cost) / kSubjects;
  state.counters["nodes"] = nodes;
  state.counters["heap_bytes_per_subject"] = total;
  state.counters["tree_bytes_per_subject"] = tree;
  state.counters["pool_bytes_per_subject"] = pool;
  state.counters["beyond_tree_and_pool"] = total - tree - pool;
  state.counters["interned_sets"] = sets;
  state.counters["interned_bitmaps"] = bitmaps;
}
BENCHMARK(BM_IdenticalInterestMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PushSubscriptions(benchmark::State& state) {
  for (auto _ : state) {
    if (!load()) {
      state.SkipWithError("the interest did not go out");
      return;
    }
  }
  size_t bytes = 0;
  for (const auto& arrival : eastLink->arrivals()) {
    uint32_t size = 0;
    vexaMsg_GetByteSize(arrival.message, &size);
    bytes += size;
  }
  state.counters["push_s"] = pushSeconds;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_s"] = static_cast<double>(bytes) / pushSeconds;
  state.counters["budget_bytes_per_s"] = vexa::qvd::kInterestBudget / 0.02;
}
BENCHMARK(BM_PushSubscriptions)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Holds {
  double longest = 0, total = 0;
  int rounds = 0;
  void add(double seconds) {
    longest = std::max(longest, seconds);
    total += seconds;
    ++rounds;
  }
};

void BM_LongestLockHold(benchmark::State& state) {
  Holds sender, walk;
  for (auto _ : state) {
    if (!load()) {
      state.SkipWithError("the interest did not go out");
      return;
    }
    router->entered(kInstance, [&](RouterInstance* at) {
      using namespace vexa::qvd;
      RouterInterface* to = at->interfaces[east];
      // Every subscription queued again: a full sender load.
      routerStartInterfaceWork(kWorkResend, to, nullptr);
      while (to->resendWork->active) routerProcessWorkList(to->resendWork);
      void* index = reinterpret_cast<void*>(static_cast<intptr_t>(east));
      for (int round = 0; round < 2000 && to->pendingSubscribeSets != nullptr; ++round) {
        to->interestBudget = kInterestBudget;
        const auto start = Clock::now();
        routerSendInterest(index);
        sender.add(std::chrono::duration<double>(Clock::now() - start).count());
      }
      routerScheduleRecompute(false);
      for (int round = 0; round < 2000 && at->recomputeWork->active; ++round) {
        const auto start = Clock::now();
        routerProcessWorkList(at->recomputeWork);
        walk.add(std::chrono::duration<double>(Clock::now() - start).count());
      }
    });
  }
  state.counters["sender_round_max_us"] = sender.longest * 1e6;
  state.counters["sender_round_mean_us"] =
      sender.rounds > 0 ? sender.total * 1e6 / sender.rounds : 0;
  state.counters["work_round_max_us"] = walk.longest * 1e6;
  state.counters["work_round_mean_us"] = walk.rounds > 0 ? walk.total * 1e6 / walk.rounds : 0;
}
BENCHMARK(BM_LongestLockHold)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  router = new vexa::test::InProcessRouter;
  if (router->start({"-neighbor-timeout", "65"}) != VEXA_SUCCESS) return 1;
  benchmark::RunSpecifiedBenchmarks();
  router->removeInstance(kInstance);
  delete router;
  delete eastLink;
  benchmark::Shutdown();
  return 0;
}
