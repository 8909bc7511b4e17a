// Seeding of the TLS library's random generator against the system's
// library, bound through the links beside the test program. RAND_seed and
// RAND_add are recorded on their way to the library; the seams make the
// generator answer "not seeded" and the jitter thread fail to start; a
// thread hook sees the threads the seeding starts (and can hold the jitter
// thread back); the library clock is driven by hand, so the 0.005 s and
// 0.25 s timers fire without waiting.
#include "vantik_seed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"
#include "util/clock.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

using ssl::SslSlots;
using ssl::sslSlots;

using test::eventually;
using test::kPatience;

// One call of RAND_seed (no entropy) or RAND_add.
struct Mix {
  bool add = false;
  std::vector<unsigned char> bytes;
  double entropy = 0;
};

std::mutex mixLock;
std::vector<Mix> mixes;
decltype(SslSlots::RAND_seed) librarySeed = nullptr;
decltype(SslSlots::RAND_add) libraryAdd = nullptr;

void note(bool add, const void* bytes, int size, double entropy) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  std::lock_guard hold(mixLock);
  mixes.push_back({add, std::vector<unsigned char>(first, first + size), entropy});
}
void recordSeed(const void* bytes, int size) {
  note(false, bytes, size, 0);
  librarySeed(bytes, size);
}
void recordAdd(const void* bytes, int size, double entropy) {
  note(true, bytes, size, entropy);
  libraryAdd(bytes, size, entropy);
}
std::vector<Mix> mixed() {
  std::lock_guard hold(mixLock);
  return mixes;
}
size_t mixCount() { return mixed().size(); }

// The threads started through the library while watched; the jitter
// thread may be held until released. It is told by its function: threads
// enter the hook in the order the system runs them, not the order they
// were made in.
struct ThreadWatch {
  std::mutex lock;
  std::condition_variable changed;
  bool watching = false;
  bool holdJitter = false;
  bool released = false;
  int started = 0;
  int ended = 0;
};
ThreadWatch watch;

void* watchingHook(vexaThreadFunction function, void* argument) {
  bool watched = false;
  {
    std::unique_lock hold(watch.lock);
    if (watch.watching) {
      watched = true;
      const bool held = watch.holdJitter && function == vantikJitterThreadFunction();
      ++watch.started;
      watch.changed.notify_all();
      if (held) watch.changed.wait_for(hold, kPatience, [] { return watch.released; });
    }
  }
  void* result = _vexaPool_ThreadHook(function, argument);
  if (watched) {
    std::lock_guard hold(watch.lock);
    ++watch.ended;
    watch.changed.notify_all();
  }
  return result;
}

void watchThreads(bool holdJitter) {
  std::lock_guard hold(watch.lock);
  watch.watching = true;
  watch.holdJitter = holdJitter;
  watch.released = false;
  watch.started = watch.ended = 0;
}
void releaseHeldThread() {
  std::lock_guard hold(watch.lock);
  watch.released = true;
  watch.changed.notify_all();
}
std::pair<int, int> threadsStartedAndEnded() {
  std::lock_guard hold(watch.lock);
  return {watch.started, watch.ended};
}

class Seeding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ssl::loadSslLibraries(nullptr); }

  void SetUp() override {
    ASSERT_TRUE(ssl::sslIsBound<&SslSlots::RAND_status>());
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    librarySeed = sslSlots.RAND_seed;
    libraryAdd = sslSlots.RAND_add;
    sslSlots.RAND_seed = recordSeed;
    sslSlots.RAND_add = recordAdd;
    {
      std::lock_guard hold(mixLock);
      mixes.clear();
    }
    _vexaThread_SetGlobalHook(watchingHook);
  }
  void TearDown() override {
    releaseHeldThread();
    {
      std::lock_guard hold(watch.lock);
      watch.watching = false;
    }
    _vexaThread_SetGlobalHook(_vexaPool_ThreadHook);
    sslSlots.RAND_seed = librarySeed;
    sslSlots.RAND_add = libraryAdd;
    vantikReportUnseeded(0);
    vantikFailJitterThreadStart(false);
    vexa::clock::release();
    vexa_Close();
  }
};

struct SeedCase {
  const char* label;
  bool pool;
  int unseeded;               // queries answered "not seeded"
  std::vector<size_t> seeds;  // the sizes given to RAND_seed, in order
};

TEST_F(Seeding, ThePoolAndTheSystemsBytesAreMixedInAsTheGeneratorNeeds) {
  const SeedCase cases[] = {
      {"a pool, seeded", true, 0, {40}},
      {"no pool, seeded", false, 0, {}},
      {"no pool, not seeded", false, 1, {20}},
      {"a pool, not seeded", true, 1, {40, 20}},
  };
  unsigned char pool[40];
  for (size_t i = 0; i < sizeof pool; ++i) pool[i] = static_cast<unsigned char>(i * 7);
  watchThreads(false);
  for (const SeedCase& c : cases) {
    {
      std::lock_guard hold(mixLock);
      mixes.clear();
    }
    vantikReportUnseeded(c.unseeded);
    vantikSeedRandom(c.pool ? pool : nullptr, c.pool ? sizeof pool : 0);
    const std::vector<Mix> calls = mixed();
    ASSERT_EQ(calls.size(), c.seeds.size()) << c.label;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_FALSE(calls[i].add) << c.label;
      EXPECT_EQ(calls[i].bytes.size(), c.seeds[i]) << c.label;
    }
    if (c.pool) {
      EXPECT_EQ(calls[0].bytes, std::vector<unsigned char>(pool, pool + sizeof pool)) << c.label;
    }
  }
  EXPECT_EQ(threadsStartedAndEnded(), std::make_pair(0, 0)) << "no jitter seeding";
}

TEST_F(Seeding, JitterSeedingRunsOnTheLibraryClockUntilSeededAndEnds) {
  vexa::clock::freezeAt(1.0e9);
  watchThreads(true);
  // Seeded at the fifth query: the system's bytes, then two mixes.
  vantikReportUnseeded(4);
  std::future<void> seeding = std::async(std::launch::async, [] { vantikSeedRandom(nullptr, 0); });
  // Whatever fails below, the seeding ends before its future goes.
  struct Unblock {
    ~Unblock() {
      vantikReportUnseeded(0);
      releaseHeldThread();
      vexa::clock::release();
    }
  } unblock;
  // The jitter thread (held) and the private queue's dispatcher: both
  // timers exist once the second has started.
  ASSERT_TRUE(eventually([] { return threadsStartedAndEnded().first == 2; }));
  EXPECT_EQ(vantikJitterCount(), 0u);
  for (uint32_t tick = 1; tick <= 2; ++tick) {
    vexa::clock::advance(0.005);
    ASSERT_TRUE(eventually([tick] { return vantikJitterCount() == 0u - 500u * tick; }))
        << "the timer takes 500 every 0.005 s; at " << vantikJitterCount();
  }
  EXPECT_EQ(mixCount(), 1u) << "the system's bytes only";
  vexa::clock::advance(0.24);
  ASSERT_TRUE(eventually([] { return mixCount() == 2; })) << "mixed at 0.25 s";
  releaseHeldThread();
  const uint32_t before = vantikJitterCount();
  ASSERT_TRUE(eventually([before] { return vantikJitterCount() != before; }))
      << "the jitter thread counts";
  vexa::clock::advance(0.25);
  ASSERT_EQ(seeding.wait_for(kPatience), std::future_status::ready);
  const std::vector<Mix> calls = mixed();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].add);
  EXPECT_EQ(calls[0].bytes.size(), 20u);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].add);
    EXPECT_EQ(calls[i].bytes.size(), 4u);
    EXPECT_EQ(calls[i].entropy, 1.0);
  }
  EXPECT_EQ(threadsStartedAndEnded(), std::make_pair(2, 2)) << "every thread it started has ended";
}

TEST_F(Seeding, AJitterThreadThatCannotStartIsLoggedAndNothingIsMixed) {
  test::LogCapture log;
  watchThreads(false);
  vantikReportUnseeded(2);
  vantikFailJitterThreadStart(true);
  vantikSeedRandom(nullptr, 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Unable to launch jitter thread.  Generated keys are INSECURE "
                                     "due to lack of entropy."});
  const std::vector<Mix> calls = mixed();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].add) << "the system's bytes only";
  EXPECT_EQ(threadsStartedAndEnded(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vexa::qvd
