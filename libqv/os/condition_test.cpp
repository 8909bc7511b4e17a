// Condition semantics over the auto-reset event: kept signals, broadcast
// chains, timed waits, and the placement forms of the checked tier.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vexa_internal.h"

namespace {

class ConditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(__vexaMutex_Create(&mutex_), VEXA_SUCCESS);
    ASSERT_EQ(__vexaCondition_Create(&condition_), VEXA_SUCCESS);
  }
  void TearDown() override {
    __vexaCondition_Destroy(&condition_);
    __vexaMutex_Destroy(&mutex_);
  }

  // The mutex must be held on entry, because the wait unlocks it and locks it again before
  // returning, on a timeout too.
  vexaStatus timedWait(double seconds) {
    __vexaMutex_Lock(&mutex_);
    vexaStatus status = __vexaCondition_TimedWait(&condition_, &mutex_, seconds);
    __vexaMutex_Unlock(&mutex_);
    return status;
  }

  // Read atomically because waiting threads change the count without holding the mutex.
  int32_t waiters() { return std::atomic_ref<int32_t>(condition_.waiters).load(); }
  int32_t broadcastFlag() { return std::atomic_ref<int32_t>(condition_.broadcast).load(); }

  // Blocks until `count` threads are counted as waiting.
  void awaitWaiters(int32_t count) {
    while (waiters() < count) std::this_thread::yield();
  }

  vexaMutex mutex_;
  vexaCondition condition_;
};

TEST_F(ConditionTest, SignalWithNobodyWaitingIsKeptForTheNextWait) {
  __vexaCondition_Signal(&condition_);
  // Zero seconds only polls, so success here can come only from the signal already stored in the
  // event.
  EXPECT_EQ(timedWait(0.0), VEXA_SUCCESS);
  EXPECT_EQ(timedWait(0.0), VEXA_TIMEOUT) << "the kept signal is consumed once";
}

TEST_F(ConditionTest, TimedWaitBelowOneMillisecondPollsAndTimesOut) {
  // 0.0005 s is 0.5 ms, which truncates to 0 and polls; 0.02 s gives 20 ms and really sleeps until
  // its deadline.
  EXPECT_EQ(timedWait(0.0005), VEXA_TIMEOUT);
  EXPECT_EQ(timedWait(0.02), VEXA_TIMEOUT);
  EXPECT_EQ(waiters(), 0);
}

TEST_F(ConditionTest, BroadcastWakesEveryWaiterAndResetsItsState) {
  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      __vexaMutex_Lock(&mutex_);
      // The long limit turns a broken broadcast chain into a failed expectation instead of a join
      // that hangs.
      EXPECT_EQ(__vexaCondition_TimedWait(&condition_, &mutex_, 30.0), VEXA_SUCCESS);
      __vexaMutex_Unlock(&mutex_);
      woken.fetch_add(1);
    });
  }
  // A broadcast sent before all three are counted could be used up by the first waiter alone. Once
  // counted, a thread need not be asleep yet, as the event stays set for it. The count then falls
  // 3, 2, 1, 0: the first two leavers set the event again, the last clears the flag.
  awaitWaiters(kWaiters);
  __vexaCondition_Broadcast(&condition_);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(broadcastFlag(), 0);
  EXPECT_EQ(waiters(), 0);
}

TEST_F(ConditionTest, BroadcastWithNobodyWaitingReleasesTheNextWaitAndClearsTheFlag) {
  __vexaCondition_Broadcast(&condition_);
  EXPECT_EQ(broadcastFlag(), 1);
  // The lone waiter takes the count from 1 back to 0, so it sees itself as the last and clears the
  // flag.
  EXPECT_EQ(timedWait(0.0), VEXA_SUCCESS);
  EXPECT_EQ(broadcastFlag(), 0);
}

TEST_F(ConditionTest, TimedOutWaiterStillPassesABroadcastOn) {
  // Alone, the timed-out waiter is the last one counted: it clears the flag.
  std::atomic_ref<int32_t>(condition_.broadcast).store(1);
  // Only the flag was stored, not the event, so the wait times out, yet it still goes through the
  // broadcast step on its way out.
  EXPECT_EQ(timedWait(0.0), VEXA_TIMEOUT);
  EXPECT_EQ(broadcastFlag(), 0);

  // With another waiter counted it sets the event again for that one.
  std::atomic_ref<int32_t>(condition_.broadcast).store(1);
  // This stands for a second waiter without a thread: the count goes 1, 2, 1, and the 1 left over
  // makes the timed-out wait set the event.
  std::atomic_ref<int32_t>(condition_.waiters).store(1);
  EXPECT_EQ(timedWait(0.0), VEXA_TIMEOUT);
  std::atomic_ref<int32_t>(condition_.waiters).store(0);
  EXPECT_EQ(timedWait(0.0), VEXA_SUCCESS) << "the wake-up was passed on";
}

// Signals sent close together merge into one set event, so the consumer must trust the item count
// under the mutex, not the number of wake-ups. A wake-up that finds no item just waits again.
TEST_F(ConditionTest, ProducerAndConsumerLoseNoWakeUp) {
  constexpr int kItems = 20000;
  int available = 0;
  int consumed = 0;
  std::thread consumer([&] {
    __vexaMutex_Lock(&mutex_);
    while (consumed < kItems) {
      while (available == 0) __vexaCondition_TimedWait(&condition_, &mutex_, 10.0);
      --available;
      ++consumed;
    }
    __vexaMutex_Unlock(&mutex_);
  });
  for (int i = 0; i < kItems; ++i) {
    __vexaMutex_Lock(&mutex_);
    ++available;
    __vexaMutex_Unlock(&mutex_);
    // Signalling after the unlock loses nothing: if the consumer has released the mutex but is not
    // yet asleep, the event stays set and its wait returns at once.
    __vexaCondition_Signal(&condition_);
  }
  consumer.join();
  EXPECT_EQ(consumed, kItems);
}

TEST(ConditionPlacement, BufferLengthChoosesInPlaceOrIndirect) {
  struct Case {
    size_t length;
    vexaStatus status;
    bool indirect;
  };
  // With 8-byte pointers the indirect form needs 16 bytes and the whole object 24. So 15 is
  // refused, 16 and 23 get a separate allocation, and 24 or more is used in place.
  const Case cases[] = {{15, VEXA_INVALID_ARGUMENT, false},
                        {16, VEXA_SUCCESS, true},
                        {23, VEXA_SUCCESS, true},
                        {24, VEXA_SUCCESS, false},
                        {64, VEXA_SUCCESS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    alignas(8) unsigned char buffer[64];
    // 0xAB has bits 0 and 1 set, so flags left uncleared by the create would read as both
    // allocated and indirect.
    std::memset(buffer, 0xAB, sizeof buffer);
    ASSERT_EQ(_vexaCondition_CreateInBuffer(buffer, c.length), c.status);
    if (c.status != VEXA_SUCCESS) continue;
    auto* condition = reinterpret_cast<vexaCondition*>(buffer);
    EXPECT_EQ((condition->flags & VEXA_OBJECT_INDIRECT) != 0, c.indirect);
    // In the indirect form the allocated bit sits on the separate object, not in the buffer, so
    // destroy frees that object and leaves the buffer alone.
    EXPECT_EQ(condition->flags & VEXA_OBJECT_ALLOCATED, 0u);
    EXPECT_EQ(_vexaCondition_Signal(condition), VEXA_SUCCESS);
    vexaMutex* mutex = nullptr;
    ASSERT_EQ(_vexaMutex_Create(&mutex), VEXA_SUCCESS);
    _vexaMutex_Lock(mutex);
    // Succeeds only if signal and wait resolve the buffer to the same object, since the wait
    // merely polls for the kept signal.
    EXPECT_EQ(_vexaCondition_TimedWait(condition, mutex, 0.0), VEXA_SUCCESS);
    _vexaMutex_Unlock(mutex);
    EXPECT_EQ(_vexaMutex_Destroy(mutex), VEXA_SUCCESS);
    EXPECT_EQ(_vexaCondition_Destroy(condition), VEXA_SUCCESS);
  }
}

TEST(ConditionChecked, MissingArgumentsAreRefused) {
  vexaMutex* mutex = nullptr;
  ASSERT_EQ(_vexaMutex_Create(&mutex), VEXA_SUCCESS);
  vexaCondition* condition = nullptr;
  ASSERT_EQ(_vexaCondition_Create(&condition), VEXA_SUCCESS);
  EXPECT_EQ(_vexaCondition_Wait(nullptr, mutex), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaCondition_TimedWait(condition, nullptr, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaCondition_Signal(nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaCondition_Create(nullptr), VEXA_INVALID_ARGUMENT);
  // 24 bytes would be enough, so the null buffer is the only ground for refusal.
  EXPECT_EQ(_vexaCondition_CreateInBuffer(nullptr, 24), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaCondition_Destroy(condition), VEXA_SUCCESS);
  EXPECT_EQ(_vexaMutex_Destroy(mutex), VEXA_SUCCESS);
}

}  // namespace
