// Timers on a driven clock: expiry, catching up after a stall, re-basing
// after a long one, batches of expiries, interval changes, and timers made
// right after the clock is let go again, and the settling of the timer
// queue that tests of a driven clock rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>

#include "event_manager.h"
#include "events_test_support.h"
#include "support/ptp_hand_peer.h"
#include "util/clock.h"

namespace {

constexpr double kStart = 1.8e9;

struct Ticks {
  std::vector<double> at;  // the driven clock at each callback
  double newInterval = 0;
  vexaEvent timer = 0;
};

void recordTick(vexaEvent, vexaMsg, void* closure) {
  auto* ticks = static_cast<Ticks*>(closure);
  ticks->at.push_back(vexa::clock::now());
  if (ticks->newInterval > 0) {
    vexaEvent_ResetTimerInterval(ticks->timer, ticks->newInterval);
    ticks->newInterval = 0;
  }
}

class Timers : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    vexa::clock::freezeAt(kStart);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
  }
  void TearDown() override {
    vexa::clock::release();
    OpenLibrary::TearDown();
  }

  // Dispatches one occurrence, waiting (in real time) for the timer thread.
  bool fireOnce() { return vexaQueue_TimedDispatch(queue_, 2.0) == VEXA_SUCCESS; }
  // Dispatches whatever is due now, returning how many occurrences ran.
  int fireAllDue() {
    int fired = 0;
    while (vexaQueue_TimedDispatch(queue_, 0.2) == VEXA_SUCCESS) ++fired;
    return fired;
  }

  vexaQueue queue_ = 0;
};

TEST_F(Timers, FiresEveryIntervalOfTheClock) {
  Ticks ticks;
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 1.0, &ticks), VEXA_SUCCESS);
  EXPECT_EQ(fireAllDue(), 0) << "nothing before the interval";
  for (int i = 1; i <= 3; ++i) {
    vexa::clock::advance(1.0);
    ASSERT_TRUE(fireOnce()) << i;
  }
  EXPECT_EQ(ticks.at, (std::vector<double>{kStart + 1, kStart + 2, kStart + 3}));
}

TEST_F(Timers, AShortStallCatchesUpInItsOldPhase) {
  Ticks ticks;
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 1.0, &ticks), VEXA_SUCCESS);
  vexa::clock::advance(50.0);  // dispatches held back for 50 intervals
  EXPECT_EQ(fireAllDue(), 50) << "one occurrence at a time until caught up";
  vexa::clock::advance(1.0);
  EXPECT_EQ(fireAllDue(), 1);
}

TEST_F(Timers, ALongStallIsRebasedOnTheClock) {
  Ticks ticks;
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 1.0, &ticks), VEXA_SUCCESS);
  vexa::clock::advance(150.0);  // more than 100 intervals late
  EXPECT_EQ(fireAllDue(), 1) << "fires once, then every second from now";
  vexa::clock::advance(1.0);
  EXPECT_EQ(fireAllDue(), 1);
}

TEST_F(Timers, ManyTimersDueTogetherAllFire) {
  std::atomic<int> fired{0};
  std::vector<vexaEvent> timers(40);
  for (vexaEvent& timer : timers)
    ASSERT_EQ(
        vexaEvent_CreateTimer(
            &timer, queue_,
            [](vexaEvent, vexaMsg, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
            5.0, &fired),
        VEXA_SUCCESS);
  vexa::clock::advance(5.0);
  for (int i = 0; i < 100 && fired.load() < 40; ++i) fireAllDue();
  EXPECT_EQ(fired.load(), 40);
  for (vexaEvent timer : timers) EXPECT_EQ(vexaEvent_DestroyEx(timer, nullptr), VEXA_SUCCESS);
}

TEST_F(Timers, ResetIntervalInsideTheCallbackCountsFromThatMoment) {
  Ticks ticks;
  ticks.newInterval = 10.0;
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 1.0, &ticks), VEXA_SUCCESS);
  vexa::clock::advance(1.0);
  ASSERT_TRUE(fireOnce());
  vexa::clock::advance(9.0);
  EXPECT_EQ(fireAllDue(), 0);
  vexa::clock::advance(1.0);
  EXPECT_EQ(fireAllDue(), 1);
  EXPECT_EQ(ticks.at.back(), kStart + 11);
  double interval = 0;
  ASSERT_EQ(vexaEvent_GetTimerInterval(ticks.timer, &interval), VEXA_SUCCESS);
  EXPECT_EQ(interval, 10.0);
}

TEST_F(Timers, ZeroIntervalFiresOncePerDispatch) {
  Ticks ticks;
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 0.0, &ticks), VEXA_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fireOnce());
  uint32_t count = 0;
  vexaQueue_GetCount(queue_, &count);
  EXPECT_LE(count, 1u) << "never more than one occurrence queued";
  ASSERT_EQ(vexaEvent_DestroyEx(ticks.timer, nullptr), VEXA_SUCCESS);
}

// Runs the queue's occurrences until one of a fresh zero-interval timer
// has run: every occurrence posted before that timer was made has run too.
bool runUntilAFreshTimerFired(vexaQueue queue) {
  std::atomic<bool> fired{false};
  vexaEvent marker = 0;
  if (vexaEvent_CreateTimer(
          &marker, queue,
          [](vexaEvent, vexaMsg, void* c) { static_cast<std::atomic<bool>*>(c)->store(true); }, 0.0,
          &fired) != VEXA_SUCCESS)
    return false;
  for (int i = 0; i < 20 && !fired.load(); ++i) vexaQueue_TimedDispatch(queue, 0.25);
  vexaEvent_DestroyEx(marker, nullptr);
  while (vexaQueue_TimedDispatch(queue, 0) == VEXA_SUCCESS) {
  }
  return fired.load();
}

// The driven clock stands far ahead of the running one. A timer made just
// after the release counts from the running clock: the timer thread, woken
// from its wait on the driven clock, takes the time anew instead of the
// driven time it read before. Several rounds, as the timer thread must
// still be asleep when the timer is made.
TEST_F(Timers, ATimerMadeJustAfterTheReleaseWaitsItsInterval) {
  for (int round = 0; round < 10; ++round) {
    vexa::clock::freezeAt(kStart);
    ASSERT_TRUE(runUntilAFreshTimerFired(queue_));  // the timer thread waits on the driven clock
    vexa::clock::release();
    Ticks ticks;
    ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 100.0, &ticks), VEXA_SUCCESS);
    ASSERT_TRUE(runUntilAFreshTimerFired(queue_));
    ASSERT_TRUE(runUntilAFreshTimerFired(queue_));
    EXPECT_TRUE(ticks.at.empty()) << "round " << round << ": fired at once";
    ASSERT_EQ(vexaEvent_DestroyEx(ticks.timer, nullptr), VEXA_SUCCESS);
  }
}

void countTick(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

// More timers of the timer queue due at one time than a pass of the timer
// thread takes out: a settle after each move of the clock has run every
// one of them, wherever the order of equal due times (by identity) puts
// its barriers. Timers made before them and destroyed leave room that the
// barriers are likely to take, ordering them ahead.
TEST_F(Timers, SettlingRunsEveryTimerDueTogetherBeyondOnePass) {
  constexpr int kTimers = 100;
  static std::atomic<int> fired;  // outlives a timer left by a failed creation
  fired = 0;
  std::vector<vexaEvent> room(kTimers), timers(kTimers);
  for (vexaEvent& timer : room)
    ASSERT_EQ(vexaEvent_CreateTimer(&timer, queue_, countTick, 1000.0, &fired), VEXA_SUCCESS);
  for (vexaEvent& timer : timers)
    ASSERT_EQ(vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, countTick, 1.0, &fired),
              VEXA_SUCCESS);
  for (vexaEvent timer : room) EXPECT_EQ(vexaEvent_DestroyEx(timer, nullptr), VEXA_SUCCESS);
  for (int second = 1; second <= 20; ++second) {
    vexa::test::advanceClock(1.0);
    EXPECT_EQ(fired.load(), second * kTimers) << "second " << second;
  }
  for (vexaEvent timer : timers) EXPECT_EQ(vexaEvent_DestroyEx(timer, nullptr), VEXA_SUCCESS);
}

// An interval that is not a number would put a due time in the timer set
// that orders against nothing, so it is refused like a negative one; so is
// a reset to it.
TEST_F(Timers, AnIntervalThatIsNotANumberIsRefused) {
  Ticks ticks;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, nan, &ticks),
            VEXA_INVALID_TIME_INTERVAL);
  ASSERT_EQ(vexaEvent_CreateTimer(&ticks.timer, queue_, recordTick, 1.0, &ticks), VEXA_SUCCESS);
  EXPECT_EQ(vexaEvent_ResetTimerInterval(ticks.timer, nan), VEXA_INVALID_TIME_INTERVAL);
  double interval = 0;
  ASSERT_EQ(vexaEvent_GetTimerInterval(ticks.timer, &interval), VEXA_SUCCESS);
  EXPECT_EQ(interval, 1.0);
  vexa::clock::advance(1.0);
  EXPECT_TRUE(fireOnce()) << "the timer keeps its interval";
  ASSERT_EQ(vexaEvent_DestroyEx(ticks.timer, nullptr), VEXA_SUCCESS);
}

}  // namespace
