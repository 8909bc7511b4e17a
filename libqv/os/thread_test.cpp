// Threads, locks, run-once, thread-local slots, the global hook and the
// random source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "vexa_internal.h"

namespace {

// Exercises the thread layer through its exported calls, using std::thread where an independent
// second thread is wanted. Placement tests walk buffer lengths across the limits between refusal,
// indirect and in-place objects. Concurrency tests order their threads with atomics and joins, and
// use short sleeps only to widen a window. The hook record and the run-once counters are globals
// that worker threads write; the hook itself is process-wide, so the test that sets it must also
// clear it.
TEST(MutexPlacement, BufferLengthChoosesInPlaceOrIndirect) {
  struct Case {
    size_t length;
    vexaStatus status;
    bool indirect;
  };
  // The lengths sit on both sides of each limit: below 16 nothing fits, 16 to 47 hold the indirect
  // form, and from 48 the mutex lies in the buffer.
  const Case cases[] = {{0, VEXA_INVALID_ARGUMENT, false},  {15, VEXA_INVALID_ARGUMENT, false},
                        {16, VEXA_SUCCESS, true},           {47, VEXA_SUCCESS, true},
                        {48, VEXA_SUCCESS, false},          {96, VEXA_SUCCESS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    alignas(16) unsigned char buffer[96];
    // Non-zero filler shows that creation sets the flags itself and does not rely on a cleared
    // buffer.
    std::memset(buffer, 0xCD, sizeof buffer);
    ASSERT_EQ(_vexaMutex_CreateInBuffer(buffer, c.length), c.status);
    if (c.status != VEXA_SUCCESS) continue;
    auto* mutex = reinterpret_cast<vexaMutex*>(buffer);
    EXPECT_EQ((mutex->flags & VEXA_OBJECT_INDIRECT) != 0, c.indirect);
    EXPECT_EQ(_vexaMutex_Lock(mutex), VEXA_SUCCESS);
    EXPECT_EQ(_vexaMutex_Unlock(mutex), VEXA_SUCCESS);
    // Destroy frees the separate allocation of the indirect form (the leak
    // checker sees it otherwise) and never the caller's buffer.
    EXPECT_EQ(_vexaMutex_Destroy(mutex), VEXA_SUCCESS);
  }
}

TEST(Mutex, IsRecursiveForItsOwnerAndExcludesOthers) {
  vexaMutex* mutex = nullptr;
  ASSERT_EQ(_vexaMutex_Create(&mutex), VEXA_SUCCESS);
  EXPECT_EQ(mutex->flags & VEXA_OBJECT_ALLOCATED, VEXA_OBJECT_ALLOCATED);
  _vexaMutex_Lock(mutex);
  // Without recursion the owner would block here on its own lock.
  _vexaMutex_Lock(mutex);
  std::atomic<bool> otherHasIt{false};
  std::thread other([&] {
    _vexaMutex_Lock(mutex);
    otherHasIt = true;
    _vexaMutex_Unlock(mutex);
  });
  _vexaMutex_Unlock(mutex);
  // Gives the other thread time to take the lock wrongly. If it is scheduled late the check still
  // passes, so the sleep cannot cause a false failure.
  usleep(20000);
  EXPECT_FALSE(otherHasIt.load()) << "still held once by the owner";
  // This second unlock has to come before the join, or the other thread would wait for the lock
  // forever.
  _vexaMutex_Unlock(mutex);
  other.join();
  EXPECT_TRUE(otherHasIt.load());
  EXPECT_EQ(_vexaMutex_Destroy(mutex), VEXA_SUCCESS);
}

TEST(ThreadLocalPlacement, HasNoIndirectForm) {
  alignas(8) unsigned char buffer[8];
  EXPECT_EQ(_vexaThreadLocal_CreateInBuffer(buffer, 7), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(_vexaThreadLocal_CreateInBuffer(buffer, 8), VEXA_SUCCESS);
  auto* local = reinterpret_cast<vexaThreadLocal*>(buffer);
  int value = 7;
  EXPECT_EQ(_vexaThreadLocal_Set(local, &value), VEXA_SUCCESS);
  void* seen = nullptr;
  EXPECT_EQ(_vexaThreadLocal_Get(local, &seen), VEXA_SUCCESS);
  EXPECT_EQ(seen, &value);
  // The flags were zeroed at creation, so this deletes the key without freeing the stack buffer.
  EXPECT_EQ(_vexaThreadLocal_Destroy(local), VEXA_SUCCESS);
}

TEST(ThreadLocal, EachThreadSeesItsOwnValue) {
  vexaThreadLocal* local = nullptr;
  ASSERT_EQ(_vexaThreadLocal_CreateEx(&local, [](void*) { FAIL() << "never called"; }),
            VEXA_SUCCESS);
  int mine = 1, theirs = 2;
  _vexaThreadLocal_Set(local, &mine);
  std::thread other([&] {
    // Starts non-null so that the null seen below must have been written by the call.
    void* seen = &mine;
    EXPECT_EQ(_vexaThreadLocal_Get(local, &seen), VEXA_SUCCESS);
    EXPECT_EQ(seen, nullptr) << "a new thread starts with none";
    // Leaves a value in the slot when the thread ends, the moment at which a registered pthread
    // destructor would run.
    _vexaThreadLocal_Set(local, &theirs);
  });
  other.join();
  void* seen = nullptr;
  _vexaThreadLocal_Get(local, &seen);
  EXPECT_EQ(seen, &mine);
  EXPECT_EQ(_vexaThreadLocal_Get(local, nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaThreadLocal_Destroy(local), VEXA_SUCCESS);

  int32_t index = -1;
  ASSERT_EQ(_vexaThread_CreateKey(&index), VEXA_SUCCESS);
  EXPECT_EQ(_vexaThread_Set(index, &theirs), VEXA_SUCCESS);
  EXPECT_EQ(_vexaThread_Get(index, &seen), VEXA_SUCCESS);
  EXPECT_EQ(seen, &theirs);
  EXPECT_EQ(_vexaThread_DestroyKey(index), VEXA_SUCCESS);
  EXPECT_EQ(_vexaThread_CreateKey(nullptr), VEXA_INVALID_ARGUMENT);
}

// Shared by the test and its probe thread; -1 in isCurrent means that the probe has not answered
// yet.
struct ThreadProbe {
  std::atomic<uint32_t> ownId{0};
  std::atomic<int> isCurrent{-1};
  vexaThread* thread = nullptr;
  // Guards the plain pointer above: Create fills it in on the test's thread, while the new thread
  // may already be running.
  std::atomic<bool> mayRead{false};
};

void* probeThread(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->ownId = _vexaThread_Current();
  while (!probe->mayRead) std::this_thread::yield();
  probe->isCurrent = _vexaThread_IsCurrentThread(probe->thread);
  return nullptr;
}

TEST(Thread, IdIsKnownWhenCreateReturns) {
  ThreadProbe probe;
  ASSERT_EQ(_vexaThread_Create(&probe.thread, probeThread, &probe), VEXA_SUCCESS);
  uint32_t id = __vexaThread_GetId(probe.thread);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(_vexaThread_IsCurrentThread(probe.thread), 0);
  // Must precede the join, since the probe spins until it sees this.
  probe.mayRead = true;
  EXPECT_EQ(_vexaThread_Join(probe.thread), VEXA_SUCCESS);
  // The id read right after Create equals the one the thread found for itself.
  EXPECT_EQ(probe.ownId.load(), id);
  EXPECT_EQ(probe.isCurrent.load(), 1);
  EXPECT_EQ(_vexaThread_Destroy(probe.thread), VEXA_SUCCESS);
  EXPECT_EQ(__vexaThread_GetId(nullptr), 0u);
  EXPECT_EQ(_vexaThread_IsCurrentThread(nullptr), 0);
}

TEST(ThreadPlacement, IndirectAndInPlaceThreadsRun) {
  // The two lengths are meant to reach both forms, the shorter one indirect and the longer in
  // place; only the running of the thread is asserted, not the form.
  for (size_t length : {size_t{16}, size_t{24}}) {
    SCOPED_TRACE(length);
    alignas(8) unsigned char buffer[24];
    std::atomic<int> ran{0};
    ASSERT_EQ(_vexaThread_CreateInBuffer(
                  buffer, length,
                  [](void* counter) -> void* {
                    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
                    return nullptr;
                  },
                  &ran),
              VEXA_SUCCESS);
    auto* thread = reinterpret_cast<vexaThread*>(buffer);
    EXPECT_EQ(_vexaThread_Join(thread), VEXA_SUCCESS);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(_vexaThread_Destroy(thread), VEXA_SUCCESS);
  }
  alignas(8) unsigned char small[15];
  // Refused before any thread starts, so probeThread never sees the null argument.
  EXPECT_EQ(_vexaThread_CreateInBuffer(small, sizeof small, probeThread, nullptr),
            VEXA_INVALID_ARGUMENT);
}

// Atomic because the hook writes these on the new thread.
struct HookRecord {
  std::atomic<vexaThreadFunction> function{nullptr};
  std::atomic<void*> argument{nullptr};
};
HookRecord hookSeen;

void* recordingHook(vexaThreadFunction function, void* argument) {
  hookSeen.function = function;
  hookSeen.argument = argument;
  // The hook stands in for the thread's body: unless it makes this call, the requested function
  // does not run.
  return function(argument);
}

void* countRun(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return nullptr;
}

TEST(Thread, GlobalHookRunsEveryCheckedStart) {
  std::atomic<int> runs{0};
  _vexaThread_SetGlobalHook(recordingHook);
  vexaThread* thread = nullptr;
  ASSERT_EQ(_vexaThread_Create(&thread, countRun, &runs), VEXA_SUCCESS);
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  // The hook is read when a thread is started, so clearing it here affects later starts only.
  _vexaThread_SetGlobalHook(nullptr);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(hookSeen.function.load(), &countRun);
  EXPECT_EQ(hookSeen.argument.load(), &runs);

  // Wipes the earlier record, so a null afterwards shows that the hook was not called.
  hookSeen.function = nullptr;
  ASSERT_EQ(_vexaThread_Create(&thread, countRun, &runs), VEXA_SUCCESS);
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(hookSeen.function.load(), nullptr) << "no hook, direct start";
}

std::atomic<int> onceRuns{0};
std::atomic<bool> onceFinished{false};

void slowInit() {
  onceRuns.fetch_add(1);
  // Holds the init open long enough for the second caller to arrive while it is still running;
  // waiters look again every 50 ms.
  usleep(150000);
  onceFinished = true;
}

TEST(Once, ConcurrentFirstCallersRunTheInitOnce) {
  vexaOnce counter = VEXA_ONCE_INIT;
  std::atomic<int> sawUnfinished{0};
  std::thread first([&] { EXPECT_EQ(_vexaThread_Once(&counter, slowInit), VEXA_SUCCESS); });
  while (onceRuns.load() == 0) std::this_thread::yield();
  // Started only after the init has been entered, so this call cannot win the race to run it.
  std::thread second([&] {
    EXPECT_EQ(_vexaThread_Once(&counter, slowInit), VEXA_SUCCESS);
    // Any return before the init's last statement is counted here.
    if (!onceFinished) sawUnfinished.fetch_add(1);
  });
  first.join();
  second.join();
  EXPECT_EQ(onceRuns.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0) << "a later caller returns only after the init";
  EXPECT_EQ(counter, VEXA_ONCE_DONE);
  EXPECT_EQ(_vexaThread_Once(&counter, slowInit), VEXA_SUCCESS);
  EXPECT_EQ(onceRuns.load(), 1);
  EXPECT_EQ(_vexaThread_Once(nullptr, slowInit), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaThread_Once(&counter, nullptr), VEXA_INVALID_ARGUMENT);
}

TEST(Once, WaiterGivesUpWhenTheInitNeverFinishes) {
  vexaOnce counter = 0;  // an init that started and never ends
  // Zero counts as neither fresh nor done, so slowInit is not run; the caller polls 100 times, 50
  // ms apart, and gives up after about five seconds.
  EXPECT_EQ(__vexaThread_Once(&counter, slowInit), VEXA_OS_ERROR);
}

TEST(Random, DrawsFifteenBitValues) {
  std::set<int> seen;
  int maximum = 0;
  for (int i = 0; i < 5000; ++i) {
    int value = _vexa_Rand();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32767);
    seen.insert(value);
    maximum = std::max(maximum, value);
  }
  // 5000 even draws from 32768 values give about 4640 distinct ones, so 4000 leaves ample margin
  // while still catching a short cycle.
  EXPECT_GT(seen.size(), 4000u);
  EXPECT_GT(maximum, 30000);
  _vexa_SeedRandom();
  EXPECT_LE(_vexa_Rand(), 32767);
}

}  // namespace
