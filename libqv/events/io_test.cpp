// IO events and the IO threads' waits: readiness on application queues,
// descriptors above 1023, set growth and its limit, sockets closed behind
// the library's back, and the notifier that wakes a waiting thread.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "event_manager.h"
#include "events_test_support.h"
#include "select_set.h"

namespace {

using vexa::test::drain;

struct Pair {
  int read = -1, write = -1;
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pair() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void poke() { ASSERT_EQ(send(write, "x", 1, MSG_NOSIGNAL), 1); }
};

bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return true;
  rlimit raised{wanted, limit.rlim_max >= wanted ? limit.rlim_max : wanted};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

void countCall(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

class IO : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
  }
  // Waits for one callback of the queue in real time.
  bool dispatchOne() { return vexaQueue_TimedDispatch(queue_, 5.0) == VEXA_SUCCESS; }
  vexaQueue queue_ = 0;
  // Counts the callbacks of events on an IO thread's queue. A callback that
  // runs while its event is destroyed may still be running when the test
  // body ends; the count outlives the library's close, which ends the IO
  // threads.
  std::atomic<int> ioCalls_{0};
};

TEST_F(IO, ReadinessIsPostedOncePerArming) {
  Pair pair;
  std::atomic<int> calls{0};
  vexaEvent event;
  ASSERT_EQ(vexaEvent_CreateIO(&event, queue_, countCall, pair.read, VEXA_IO_READ, &calls),
            VEXA_SUCCESS);
  pair.poke();
  ASSERT_TRUE(dispatchOne());
  EXPECT_EQ(calls.load(), 1);
  // Still readable (nothing was read): armed again after the dispatch, so it
  // fires again, once.
  ASSERT_TRUE(dispatchOne());
  uint32_t count = 9;
  vexaQueue_GetCount(queue_, &count);
  EXPECT_LE(count, 1u);
  EXPECT_EQ(vexaEvent_DestroyEx(event, nullptr), VEXA_SUCCESS);

  vexaIOType type;
  int32_t socket;
  ASSERT_EQ(vexaEvent_CreateIO(&event, queue_, countCall, pair.write, VEXA_IO_WRITE, &calls),
            VEXA_SUCCESS);
  EXPECT_EQ(vexaEvent_GetIOType(event, &type), VEXA_SUCCESS);
  EXPECT_EQ(type, VEXA_IO_WRITE);
  EXPECT_EQ(vexaEvent_GetIOSource(event, &socket), VEXA_SUCCESS);
  EXPECT_EQ(socket, pair.write);
  ASSERT_TRUE(dispatchOne()) << "a writable socket";
  EXPECT_EQ(vexaEvent_DestroyEx(event, nullptr), VEXA_SUCCESS);
}

TEST_F(IO, RefusesWhatIsNotASocketOrACondition) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  vexaEvent event;
  std::atomic<int> calls{0};
  EXPECT_EQ(vexaEvent_CreateIO(&event, queue_, countCall, pipeEnds[0], VEXA_IO_READ, &calls),
            VEXA_INVALID_IO_SOURCE);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  Pair pair;
  EXPECT_EQ(
      vexaEvent_CreateIO(&event, queue_, countCall, pair.read, static_cast<vexaIOType>(3), &calls),
      VEXA_INVALID_IO_CONDITION);
  int32_t inOut = 1;
  EXPECT_EQ(_vexaEventManager_StartIOThreads(nullptr, 129, &inOut), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaEventManager_StartIOThreads(nullptr, 0, &inOut), VEXA_SUCCESS);
}

TEST_F(IO, DescriptorsAbove1023AreWatched) {
  if (!raiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot raise the descriptor limit";
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) filler.push_back(dup(STDERR_FILENO));
  Pair pair;
  ASSERT_GT(pair.read, 1023);
  std::atomic<int> calls{0};
  vexaEvent event;
  ASSERT_EQ(vexaEvent_CreateIO(&event, queue_, countCall, pair.read, VEXA_IO_READ, &calls),
            VEXA_SUCCESS);
  pair.poke();
  ASSERT_TRUE(dispatchOne());
  EXPECT_EQ(calls.load(), 1);
  vexaEvent_DestroyEx(event, nullptr);
  for (int fd : filler) close(fd);
}

TEST_F(IO, SetsGrowByDoublingUpToTheirLimit) {
  constexpr size_t kLimit = 32768;
  raiseDescriptorLimit(kLimit + 1024);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Without descriptors for the whole limit, the sets still grow through
  // several doublings (64 to 8192 and more).
  const bool reachesLimit = limit.rlim_cur >= kLimit + 1024;
  const size_t wanted = reachesLimit ? kLimit + 2 : static_cast<size_t>(limit.rlim_cur) - 256;
  if (wanted < 1000) GTEST_SKIP() << "too few descriptors";
  Pair pair;
  std::vector<int> sockets;
  std::vector<vexaEvent> events;
  vexaStatus status = VEXA_SUCCESS;
  while (status == VEXA_SUCCESS && sockets.size() < wanted) {
    int fd = dup(pair.read);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    vexaEvent event = 0;
    status = vexaEvent_CreateIO(&event, 5, countCall, fd, VEXA_IO_READ, &ioCalls_);
    if (status == VEXA_SUCCESS) events.push_back(event);
  }
  if (reachesLimit) {
    EXPECT_EQ(status, VEXA_SOCKET_LIMIT);
    EXPECT_GE(events.size(), kLimit - 2) << "the IO thread's notifier takes one place";
    EXPECT_LE(events.size(), kLimit);
    int fd = dup(pair.read);
    vexaEvent again;
    EXPECT_EQ(vexaEvent_CreateIO(&again, 5, countCall, fd, VEXA_IO_READ, &ioCalls_),
              VEXA_SOCKET_LIMIT)
        << "every later add that needs growth is refused";
    close(fd);
  } else {
    EXPECT_EQ(status, VEXA_SUCCESS);
    EXPECT_EQ(events.size(), wanted);
  }
  // The last socket added is watched: data on the pair reaches it. A
  // select over tens of thousands of descriptors is slow under the
  // sanitizers, so the wait is generous.
  pair.poke();
  for (int i = 0; i < 6000 && ioCalls_.load() == 0; ++i) _vexa_Sleep(0.01);
  EXPECT_GT(ioCalls_.load(), 0);
  for (vexaEvent event : events) vexaEvent_DestroyEx(event, nullptr);
  for (int socket : sockets) close(socket);
}

TEST_F(IO, ASocketClosedBehindTheLibrarysBackIsPostedOnce) {
  auto* pair = new Pair;
  std::atomic<int> calls{0};
  vexaEvent event;
  ASSERT_EQ(vexaEvent_CreateIO(&event, queue_, countCall, pair->read, VEXA_IO_READ, &calls),
            VEXA_SUCCESS);
  _vexa_Sleep(0.05);
  close(pair->read);
  pair->read = -1;
  _vexaEventManager_WakeIOThreads();
  ASSERT_TRUE(dispatchOne());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(vexaQueue_TimedDispatch(queue_, 0.3), VEXA_TIMEOUT) << "not armed again";
  vexaEvent_DestroyEx(event, nullptr);
  delete pair;
}

TEST_F(IO, NotifierWakesAndRebuildsItsPair) {
  std::atomic<int> wakes{0};
  vexaNotifier* notifier = nullptr;
  ASSERT_EQ(_vexaNotifier_Create(
                &notifier, queue_, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                nullptr, &wakes),
            VEXA_SUCCESS);
  _vexaNotifier_Signal(notifier);
  ASSERT_TRUE(dispatchOne());
  EXPECT_EQ(wakes.load(), 1);
  // Breaking the pair: the read callback rebuilds it and it works again.
  close(_vexaNotifier_WriteEnd(notifier));
  ASSERT_TRUE(dispatchOne());
  for (int i = 0; i < 50 && !_vexaNotifier_HasReadEvent(notifier); ++i) _vexa_Sleep(0.01);
  _vexaNotifier_Signal(notifier);
  int before = wakes.load();
  for (int i = 0; i < 5 && wakes.load() == before; ++i) vexaQueue_TimedDispatch(queue_, 1.0);
  EXPECT_GT(wakes.load(), before);
  _vexaNotifier_Destroy(notifier);
}

// Signals from other threads while the notifier's pair is rebuilt again and
// again: each signal writes to the notifier's own pair, never to a
// descriptor that reused the number of a closed end.
TEST_F(IO, SignalsWhileThePairIsRebuiltReachOnlyTheNotifier) {
  vexaNotifier* notifier = nullptr;
  ASSERT_EQ(_vexaNotifier_Create(&notifier, queue_, nullptr, nullptr, nullptr), VEXA_SUCCESS);
  std::atomic<bool> running{true};
  std::atomic<int> strayBytes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (running.load()) {
        _vexaNotifier_Signal(notifier);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  // Takes the lowest free descriptor numbers, as any other part of the
  // process would, and looks for bytes that were not sent to it.
  threads.emplace_back([&] {
    while (running.load()) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) continue;
      char byte;
      for (int end : ends)
        if (recv(end, &byte, 1, MSG_DONTWAIT) > 0) strayBytes.fetch_add(1);
      close(ends[0]);
      close(ends[1]);
    }
  });
  constexpr int kRebuilds = 30;
  int rebuilt = 0;
  for (int round = 0; round < kRebuilds; ++round) {
    // An end of stream on the read end: the read callback rebuilds the pair
    // in this thread, which dispatches the notifier's queue.
    ASSERT_EQ(shutdown(_vexaNotifier_WriteEnd(notifier), SHUT_WR), 0);
    for (int pass = 0; pass < 2000; ++pass) {
      vexaQueue_TimedDispatch(queue_, 1.0);
      if (send(_vexaNotifier_WriteEnd(notifier), "*", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++rebuilt;
        break;
      }
    }
  }
  running = false;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rebuilt, kRebuilds);
  EXPECT_EQ(strayBytes.load(), 0);
  _vexaNotifier_Destroy(notifier);
  drain(queue_);
}

// Thread 1 cannot start while the process is out of descriptors (its
// wake-up pair cannot be made). The failed start leaves nothing that an IO
// event could be given to, so a later start makes the thread and the
// events of its queue are served.
TEST_F(IO, AFailedIOThreadStartLeavesNoThreadBehind) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  int lowestFree = dup(STDERR_FILENO);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit exhausted = limit;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  int32_t count = 2;
  vexaStatus failed = _vexaEventManager_StartIOThreads(nullptr, 2, &count);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(failed, VEXA_SOCKET_LIMIT);

  ASSERT_EQ(_vexaEventManager_StartIOThreads(nullptr, 2, &count), VEXA_SUCCESS);
  Pair pair;
  vexaEvent event;
  ASSERT_EQ(vexaEvent_CreateIO(&event, vexa::events::kFirstIOQueue + 1, countCall, pair.read,
                               VEXA_IO_READ, &ioCalls_),
            VEXA_SUCCESS);
  pair.poke();
  for (int i = 0; i < 500 && ioCalls_.load() == 0; ++i) _vexa_Sleep(0.01);
  EXPECT_GT(ioCalls_.load(), 0) << "thread 1 serves its queue";
  vexaEvent_DestroyEx(event, nullptr);
}

// Threads that start the IO threads at the same moment: every call
// succeeds, each thread is started once, and every IO queue is served by
// its thread. A few library lifetimes make the starts meet more than once.
TEST(IOThreads, ConcurrentStartsLeaveEveryIOQueueServed) {
  constexpr int kThreads = 6;
  constexpr int kCallers = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Outlive the library's close, which ends the IO threads.
    std::array<Pair, kThreads> pairs;
    std::array<std::atomic<int>, kThreads> calls{};
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<vexaStatus> results(kCallers, VEXA_SUCCESS);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        results[i] = _vexaEventManager_StartIOThreads(nullptr, kThreads, nullptr);
      });
    }
    while (ready.load() < kCallers) std::this_thread::yield();
    go = true;
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], VEXA_SUCCESS) << "caller " << i;

    for (int i = 0; i < kThreads; ++i) {
      const vexaQueue queue = vexa::events::kFirstIOQueue + i;
      vexaEvent event = 0;
      EXPECT_EQ(
          vexaEvent_CreateIO(&event, queue, countCall, pairs[i].read, VEXA_IO_READ, &calls[i]),
          VEXA_SUCCESS)
          << "queue " << queue;
      if (event == 0) continue;
      pairs[i].poke();
      for (int wait = 0; wait < 500 && calls[i].load() == 0; ++wait) _vexa_Sleep(0.01);
      EXPECT_GT(calls[i].load(), 0) << "queue " << queue << " is served";
      vexaEvent_DestroyEx(event, nullptr);
    }
    EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  }
}

}  // namespace
