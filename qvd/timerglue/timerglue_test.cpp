// Timers bound to a router instance, on the routing build of the engine
// in the test process with the library clock driven by the test: a live
// timer keeps its instance, a timer cancelled by another handler of the
// same instance never runs its handler, the instance goes only once the
// library reports its last timer destroyed (the trace lines of "-debug"
// bit 12), and the hello timer's first firing and jittered interval.
#include "timerglue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "rman.h"
#include "router.h"
#include "support/inprocess_router.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::InProcessRouter;

constexpr vexaQueue kTimerQueue = 2;

// The flag is shared because the destroy completion deletes the barrier, possibly before the
// waiting test has read the flag.
struct Barrier {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
};

void onBarrier(vexaEvent event, vexaMsg, void* closure) {
  static_cast<Barrier*>(closure)->fired->store(true);
  vexaEvent_DestroyEx(event, [](vexaEvent, void* done) { delete static_cast<Barrier*>(done); });
}

// Waits until every timer due before now has been dispatched: a timer due
// now fires after them on the same queue. (Tests advance past a deadline,
// never onto it.)
void settleTimers() {
  auto* barrier = new Barrier;
  // Copied before the timer is made: from then on the callback may fire and the barrier may be
  // deleted at any moment.
  const auto fired = barrier->fired;
  vexaEvent event = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(&event, kTimerQueue, onBarrier, 0.0, barrier), VEXA_SUCCESS);
  ASSERT_TRUE(eventually([&] { return fired->load(); }));
}

// With the clock frozen, timers come due only through this call, and on return those that came due
// have been dispatched, so a test can check counts straight away.
void advance(double seconds) {
  vexa::clock::advance(seconds);
  settleTimers();
}

// Uses the same %p format as the trace line in timerglueDispatch, so the text can be searched for
// in the log.
std::string pointerText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One router and one frozen clock serve all tests of the suite, so each test adds an instance
// under its own name and the time advanced by one test stays advanced for the next.
class InstanceTimers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-debug", "12"}), VEXA_SUCCESS);
    vexa::clock::freezeAt(vexa::clock::now());
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  // The pointer is handed out after the entry has ended and carries no reference, so it may be
  // dereferenced only while something else keeps the instance alive.
  RouterInstance* instanceOf(const std::string& name) {
    RouterInstance* found = nullptr;
    router_->entered(name, [&](RouterInstance* at) { found = at; });
    return found;
  }
  std::string log() { return router_->daemon().logText(); }

  static inline InProcessRouter* router_ = nullptr;
};

struct OwnTimer {
  InstanceTimer* timer = nullptr;
  int runs = 0;
  RouterInstance* current = nullptr;
  int cancelLine = 0;
};

void onOwnTimer(void* closure) {
  auto* own = static_cast<OwnTimer*>(closure);
  ++own->runs;
  own->current = rmanCurrentInstance();
  // The number is stored as well as passed on, so the test can look for exactly this canceller in
  // the trace of the final release.
  own->cancelLine = __LINE__ + 1;
  timerglueCancel(&own->timer, "test", own->cancelLine);
}

TEST_F(InstanceTimers, ALiveTimerKeepsItsInstanceUntilTheLibraryReportsItDestroyed) {
  ASSERT_EQ(router_->addInstance("t1"), VEXA_SUCCESS);
  RouterInstance* instance = instanceOf("t1");
  OwnTimer own;
  router_->entered("t1", [&](RouterInstance*) {
    timerglueCreate(&own.timer, 1.0, onOwnTimer, &own, "test", __LINE__);
  });
  ASSERT_NE(own.timer, nullptr);
  // Removed before the timer's first second has passed, so that from here on only the timer's
  // reference holds the instance.
  ASSERT_EQ(router_->removeInstance("t1"), VEXA_SUCCESS);
  const std::string pointer = pointerText(instance);
  uint32_t references = 0;
  RouterInstance* slot = instance;
  ASSERT_TRUE(rmanEnter(&slot, 0, nullptr, "test", __LINE__)) << "still there by pointer";
  references = instance->refCount;
  rmanLeave("test", __LINE__);
  EXPECT_EQ(references, 2u) << "the timer's and the entry's";
  EXPECT_EQ(occurrences(log(), "Release for instance " + pointer + ": 0,"), 0u);
  // A quarter of a second past the 1.0 s deadline, so the timer fires once; its handler then
  // cancels it.
  advance(1.25);
  EXPECT_EQ(own.runs, 1);
  EXPECT_EQ(own.current, instance) << "the handler runs on its instance, removed or not";
  const std::string text = log();
  const std::string freed =
      "Release for instance " + pointer + ": 0, (test, " + std::to_string(own.cancelLine) + ").";
  const size_t dispatched = text.find("About to dispatch timer for instance " + pointer);
  // The firing enters with the timer's reference held, making two, and its leave drops the count
  // to 1. The unit in the pattern matters, because the test's own leave above went from two to one
  // as well, under "test".
  const size_t left = text.find("Release for instance " + pointer + ": 1, (qvd/timerglue, ");
  ASSERT_NE(dispatched, std::string::npos);
  ASSERT_NE(left, std::string::npos);
  // The completion may come after the barrier has fired, so the log is fetched afresh until the
  // line appears; the snapshot taken above could lack it.
  ASSERT_TRUE(eventually([&] { return log().find(freed) != std::string::npos; })) << freed;
  EXPECT_LT(dispatched, left);
  EXPECT_LT(left, log().find(freed))
      << "the last reference goes with the library's report, after the firing has left";
}

struct PairedTimer {
  InstanceTimer* timer = nullptr;
  PairedTimer* other = nullptr;
  int runs = 0;
};

// The survivor calls this again at each later firing, when the other slot is already empty and the
// cancel does nothing.
void onPairedTimer(void* closure) {
  auto* own = static_cast<PairedTimer*>(closure);
  ++own->runs;
  timerglueCancel(&own->other->timer, "test", __LINE__);
}

TEST_F(InstanceTimers, ATimerCancelledByAnotherHandlerOfItsInstanceNeverRuns) {
  ASSERT_EQ(router_->addInstance("t2"), VEXA_SUCCESS);
  // Both records live on the stack and are the timers' closures, so the survivor has to be
  // cancelled before the test returns.
  PairedTimer first, second;
  first.other = &second;
  second.other = &first;
  router_->entered("t2", [&](RouterInstance*) {
    timerglueCreate(&first.timer, 1.0, onPairedTimer, &first, "test", __LINE__);
    timerglueCreate(&second.timer, 1.0, onPairedTimer, &second, "test", __LINE__);
  });
  advance(1.25);
  EXPECT_EQ(first.runs + second.runs, 1) << "both were due: the one that ran cancelled the other";
  // The first firing and one for each of these three advances give the survivor its four runs,
  // while the cancelled timer gets three more chances to show a wrong run.
  for (int i = 0; i < 3; ++i) advance(1.0);
  // The test does not depend on which of two timers with equal deadlines is dispatched first.
  PairedTimer& survivor = first.runs > 0 ? first : second;
  PairedTimer& cancelled = first.runs > 0 ? second : first;
  EXPECT_EQ(survivor.runs, 4);
  EXPECT_EQ(cancelled.runs, 0);
  EXPECT_EQ(cancelled.timer, nullptr);
  router_->entered("t2",
                   [&](RouterInstance*) { timerglueCancel(&survivor.timer, "test", __LINE__); });
  EXPECT_EQ(router_->removeInstance("t2"), VEXA_SUCCESS);
}

// The hook takes a function without arguments, so the value chosen by a test reaches it through
// this variable.
int fixedRandom = 0;
int fixedRandomValue() { return fixedRandom; }

// The hello timer: first after 3 s, then every helloInterval - 0.5 + r /
// 32768 s with the random value r, counted from each firing.
void checkHelloInterval(InProcessRouter& router, const std::string& name, double interval) {
  ASSERT_EQ(router.addInstance(name), VEXA_SUCCESS);
  RouterInstance* instance = nullptr;
  router.entered(name, [&](RouterInstance* at) { instance = at; });
  // An instance may take the memory of one freed before: only lines
  // after its creation count.
  const std::string fired = "About to dispatch timer for instance " + pointerText(instance);
  const size_t from = router.daemon().logText().size();
  auto hellos = [&] { return occurrences(router.daemon().logText().substr(from), fired); };
  // Brackets the first deadline: at 2.99 s nothing may have fired, and at 3.01 s exactly one hello
  // must have.
  advance(kFirstHelloSeconds - 0.01);
  EXPECT_EQ(hellos(), 0u) << name;
  advance(0.02);
  EXPECT_EQ(hellos(), 1u) << name << ": the first hello";
  for (size_t tick = 2; tick <= 3; ++tick) {
    // The next deadline counts from the clock at the last firing. With 14.5 s and a firing at 3.01
    // s it is 17.51 s, so the checks fall at 17.49 s and 17.53 s, 0.02 s to either side.
    advance(interval - 0.02);
    EXPECT_EQ(hellos(), tick - 1) << name << ": not before " << interval << " s";
    advance(0.04);
    EXPECT_EQ(hellos(), tick) << name << ": after " << interval << " s";
  }
  EXPECT_EQ(router.removeInstance(name), VEXA_SUCCESS);
}

TEST(HelloTimer, TheIntervalIsJitteredAroundFifteenSeconds) {
  InProcessRouter router;
  ASSERT_EQ(router.start({"-debug", "12"}), VEXA_SUCCESS);
  vexa::clock::freezeAt(vexa::clock::now());
  setHelloRandomForTest(fixedRandomValue);
  struct Case {
    int random;
    double interval;
  };
  // Lowest, middle and highest value: 0 takes off the full half second, 16384 / 32768 cancels it
  // out, and 32767 stays just under 15.5 s.
  const Case cases[] = {{0, 14.5}, {16384, 15.0}, {32767, 15.0 - 0.5 + 32767 / 32768.0}};
  int run = 0;
  for (const Case& c : cases) {
    fixedRandom = c.random;
    checkHelloInterval(router, "h" + std::to_string(run++), c.interval);
  }
  // Cleared so that the fixed value does not carry over into later tests of the process.
  setHelloRandomForTest(nullptr);
}

TEST(HelloTimer, AShorterNeighbourTimeoutShortensTheInterval) {
  InProcessRouter router;
  ASSERT_EQ(router.start({"-debug", "12", "-neighbor-timeout", "13"}), VEXA_SUCCESS);
  vexa::clock::freezeAt(vexa::clock::now());
  setHelloRandomForTest(fixedRandomValue);
  // The middle value makes the jitter -0.5 + 0.5 = 0, so the 3.0 s expected below is the shortened
  // interval itself.
  fixedRandom = 16384;
  checkHelloInterval(router, "short", 3.0);
  setHelloRandomForTest(nullptr);
}

}  // namespace
}  // namespace vexa::qvd
