// The stop-signal hook with real signals: SIGINT and SIGTERM wake the
// waiting thread once, a stop asked for by code counts the same, and a
// stop asked for before the install runs the callback during it.
#include "stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "event_manager.h"
#include "support/daemon_process.h"

namespace vexa::qvd {
namespace {

std::atomic<int> callbacks{0};
void countStop() { callbacks.fetch_add(1); }

class StopHook : public ::testing::Test {
 protected:
  void SetUp() override {
    sigtermResetForTest();
    callbacks = 0;
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    int32_t threads = 1;
    ASSERT_EQ(_vexaEventManager_StartIOThreads(nullptr, 1, &threads), VEXA_SUCCESS);
  }
  void TearDown() override {
    sigtermRemove();
    vexa_Close();
    sigtermResetForTest();
  }
  // Runs sigtermWait in another thread; true once it has returned.
  static bool waitReturns() {
    auto waiting = std::async(std::launch::async, [] { sigtermWait(); });
    return waiting.wait_for(test::kPatience) == std::future_status::ready;
  }
  // The callback runs on the IO thread that takes the signal's wake-up,
  // which may come after the wait returned: waits until it has run `count`
  // times or patience runs out.
  static void awaitCallbacks(int count) {
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (callbacks.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The count once the callback has run and a later wake-up would have had
  // time to run it again.
  static int callbacksOnceRun() {
    awaitCallbacks(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return callbacks.load();
  }
};

TEST_F(StopHook, EachSignalStopsTheWait) {
  int expected = 0;
  for (int number : {SIGINT, SIGTERM}) {
    sigtermResetForTest();
    ASSERT_EQ(sigtermInstall(countStop), VEXA_SUCCESS);
    raise(number);
    EXPECT_TRUE(waitReturns()) << number;
    awaitCallbacks(++expected);
    sigtermRemove();
  }
  EXPECT_EQ(callbacks.load(), 2);
}

TEST_F(StopHook, TwoQuickSignalsMakeOneStop) {
  ASSERT_EQ(sigtermInstall(countStop), VEXA_SUCCESS);
  raise(SIGTERM);
  raise(SIGTERM);
  EXPECT_TRUE(waitReturns());
  sigtermRequestStop();
  EXPECT_EQ(callbacksOnceRun(), 1);
}

TEST_F(StopHook, RequestAndSignalTogetherMakeOneStop) {
  ASSERT_EQ(sigtermInstall(countStop), VEXA_SUCCESS);
  std::thread requester([] { sigtermRequestStop(); });
  raise(SIGINT);
  requester.join();
  EXPECT_TRUE(waitReturns());
  EXPECT_EQ(callbacksOnceRun(), 1);
}

TEST_F(StopHook, StopBeforeInstallRunsTheCallbackDuringIt) {
  sigtermRequestStop();
  EXPECT_EQ(callbacks.load(), 0);
  ASSERT_EQ(sigtermInstall(countStop), VEXA_SUCCESS);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(waitReturns());
}

TEST_F(StopHook, RemovedHookNoLongerWaits) {
  ASSERT_EQ(sigtermInstall(nullptr), VEXA_SUCCESS);
  sigtermRemove();
  EXPECT_TRUE(waitReturns());
  raise(SIGTERM);  // caught and ignored: the process goes on
  EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
}  // namespace vexa::qvd
