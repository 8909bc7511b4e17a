// Queues: limit policies and their advisory, hooks, names, groups and the
// synchronous queues of polled listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"

namespace {

using vexa::test::drain;
using vexa::test::publish;
using vexa::test::Received;
using vexa::test::recordMessage;

// Checks the queue calls through one fixture. Each test starts with queue_, whose listener records
// messages on DATA.> in received_, and with advisories_, whose listener records the queue warnings
// in limits_. A published message waits on its queue until drain or a dispatch call runs it, so a
// test can publish, read an exact count, and then drain to see what was kept. The warnings wait in
// the same way: limits_ tells nothing until advisories_ is drained. Tests that need groups or
// further queues make their own.
class Queues : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&advisories_), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, recordMessage, VEXA_PROCESS_TRANSPORT,
                                       "DATA.>", &received_),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&adviser_, advisories_, recordMessage,
                                       VEXA_PROCESS_TRANSPORT, "_QV.WARN.SYSTEM.QUEUE.>",
                                       &limits_),
              VEXA_SUCCESS);
  }

  vexaQueue queue_ = 0, advisories_ = 0;
  vexaEvent listener_ = 0, adviser_ = 0;
  Received received_, limits_;
};

// Each row gives a policy, its two numbers and the status expected. VEXA_DISCARD_NONE takes 0 and
// 0 and refuses either number alone, VEXA_DISCARD_NEW takes a discard amount of 1 but not 2, and
// VEXA_DISCARD_FIRST refuses a maximum of 0. The amount may equal the maximum (10 of 10) but not
// pass it (11 of 10).
TEST_F(Queues, LimitPolicyArguments) {
  const struct {
    vexaQueueLimitPolicy policy;
    uint32_t max, discard;
    vexaStatus status;
  } cases[] = {
      {VEXA_DISCARD_NONE, 10, 0, VEXA_ARGUMENTS_CONFLICT},
      {VEXA_DISCARD_NONE, 0, 1, VEXA_ARGUMENTS_CONFLICT},
      {VEXA_DISCARD_NEW, 10, 2, VEXA_ARGUMENTS_CONFLICT},
      {VEXA_DISCARD_FIRST, 10, 11, VEXA_ARGUMENTS_CONFLICT},
      {VEXA_DISCARD_FIRST, 0, 0, VEXA_ARGUMENTS_CONFLICT},
      {VEXA_DISCARD_LAST, 10, 10, VEXA_SUCCESS},
      {VEXA_DISCARD_NEW, 10, 1, VEXA_SUCCESS},
      {VEXA_DISCARD_NONE, 0, 0, VEXA_SUCCESS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vexaQueue_SetLimitPolicy(queue_, c.policy, c.max, c.discard), c.status)
        << c.policy << " " << c.max << " " << c.discard;
  EXPECT_EQ(vexaQueue_SetLimitPolicy(VEXA_DEFAULT_QUEUE, VEXA_DISCARD_FIRST, 10, 1),
            VEXA_NOT_PERMITTED);
  vexaQueueLimitPolicy policy;
  uint32_t max = 0, discard = 0;
  ASSERT_EQ(vexaQueue_GetLimitPolicy(queue_, &policy, &max, &discard), VEXA_SUCCESS);
  // The last row set this policy, and the refused call on the default queue did not touch queue_.
  EXPECT_EQ(policy, VEXA_DISCARD_NONE);
}

TEST_F(Queues, DiscardNewKeepsTheFirstAndReportsEachDrop) {
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, VEXA_DISCARD_NEW, 2, 1), VEXA_SUCCESS);
  // All four calls succeed although the queue holds two: a drop shows in the count and the
  // advisories, not in the status of the publish.
  for (int n = 1; n <= 4; ++n) ASSERT_EQ(publish("DATA.x", n), VEXA_SUCCESS);
  uint32_t count = 0;
  vexaQueue_GetCount(queue_, &count);
  EXPECT_EQ(count, 2u);
  drain(queue_);
  EXPECT_EQ(received_.values, (std::vector<int32_t>{1, 2}));
  drain(advisories_);
  ASSERT_EQ(limits_.size(), 2u) << "one advisory per dropped message";
  EXPECT_EQ(limits_.subjects[0], "_QV.WARN.SYSTEM.QUEUE.LIMIT_EXCEEDED");
}

// With a maximum of 3 and a discard amount of 2, the queue holds message 1, a timer entry and
// message 2 when message 3 arrives. The two oldest listener entries go, the timer entry between
// them is passed over, and the timer entry and message 3 remain.
TEST_F(Queues, DiscardFirstDropsTheOldestListenerEntriesAndKeepsTimers) {
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, VEXA_DISCARD_FIRST, 3, 2), VEXA_SUCCESS);
  ASSERT_EQ(publish("DATA.x", 1), VEXA_SUCCESS);
  // A timer occurrence among the entries: a timer that fires at once.
  std::atomic<int> ticks{0};
  vexaEvent timer;
  ASSERT_EQ(vexaEvent_CreateTimer(
                &timer, queue_,
                [](vexaEvent, vexaMsg, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                0, &ticks),
            VEXA_SUCCESS);
  uint32_t count = 0;
  // Waits up to about a second (500 times 2 ms) for the timer's entry to join message 1. Message 2
  // must come after it, or the timer would not stand between the two entries to be dropped.
  for (int i = 0; i < 500 && count < 2; ++i) {
    vexaQueue_GetCount(queue_, &count);
    if (count < 2) _vexa_Sleep(0.002);
  }
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(publish("DATA.x", 2), VEXA_SUCCESS);
  ASSERT_EQ(publish("DATA.x", 3), VEXA_SUCCESS);  // full: drops 1 and 2, keeps the timer
  // Destroyed before the drain, so that the dispatch meets an entry whose event no longer exists
  // and must not run its callback.
  vexaEvent_DestroyEx(timer, nullptr);
  drain(queue_);
  EXPECT_EQ(received_.values, (std::vector<int32_t>{3}));
  EXPECT_EQ(ticks.load(), 0) << "the timer entry was kept but its event is gone";
  drain(advisories_);
  // One advisory for the one limit hit, though it dropped two entries.
  EXPECT_EQ(limits_.size(), 1u);
}

// A policy above 3 reports each limit hit and drops nothing, whether an
// entry comes as one posted occurrence or in a transport's batch.
TEST_F(Queues, APolicyAboveThreeReportsTheLimitAndDiscardsNothing) {
  const auto policy = static_cast<vexaQueueLimitPolicy>(5);
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, policy, 2, 1), VEXA_SUCCESS);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch add" : "posted occurrence");
    received_.values.clear();
    limits_.values.clear();
    for (int n = 1; n <= 4; ++n) {
      if (!batch) {
        ASSERT_EQ(publish("DATA.x", n), VEXA_SUCCESS);
        continue;
      }
      vexaMsg message = nullptr;
      ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
      vexaMsg_AddI32Ex(message, "n", n, 0);
      vexaListenerMessage pair{listener_, message};
      _vexaQueue_AddMessages(queue_, &pair, 1);
    }
    uint32_t count = 0;
    vexaQueue_GetCount(queue_, &count);
    // Entries 3 and 4 find 2 and 3 entries waiting; both are reported and still added, which makes
    // 4.
    EXPECT_EQ(count, 4u);
    drain(queue_);
    EXPECT_EQ(received_.values, (std::vector<int32_t>{1, 2, 3, 4}));
    drain(advisories_);
    EXPECT_EQ(limits_.size(), 2u) << "the third and the fourth entry found the queue full";
  }
  // A new limit below the count trims nothing either.
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(publish("DATA.x", n), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, policy, 1, 1), VEXA_SUCCESS);
  uint32_t count = 0;
  vexaQueue_GetCount(queue_, &count);
  EXPECT_EQ(count, 3u);
}

// The limit advisory carries the queue's name while another thread renames
// the queue: the advisory reads a name that stays valid.
TEST_F(Queues, RenamingAQueueWhileItsLimitIsReportedIsSafe) {
  // Message 0 fills the queue and nothing drains it, so each of the 2000 publishes below is
  // dropped and raises one advisory while the names change.
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, VEXA_DISCARD_NEW, 1, 1), VEXA_SUCCESS);
  ASSERT_EQ(publish("DATA.x", 0), VEXA_SUCCESS);
  // The names differ in length and letter, so a text cut short or mixed from both matches neither.
  const std::string names[2] = {std::string(40, 'a'), std::string(90, 'b')};
  std::vector<std::string> descriptions;
  vexaEvent described = 0;
  ASSERT_EQ(vexaEvent_CreateListener(
                &described, advisories_,
                [](vexaEvent, vexaMsg message, void* closure) {
                  const char* text = nullptr;
                  vexaMsg_GetStringEx(message, "ADV_DESC", &text, 0);
                  static_cast<std::vector<std::string>*>(closure)->push_back(text ? text : "");
                },
                VEXA_PROCESS_TRANSPORT, "_QV.WARN.SYSTEM.QUEUE.LIMIT_EXCEEDED", &descriptions),
            VEXA_SUCCESS);
  constexpr int kRounds = 2000;
  std::atomic<bool> renaming{true};
  std::thread renamer([&] {
    for (int i = 0; renaming.load(); ++i) vexaQueue_SetName(queue_, names[i % 2].c_str());
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(publish("DATA.x", i), VEXA_SUCCESS);
  renaming = false;
  renamer.join();
  drain(advisories_);
  ASSERT_EQ(descriptions.size(), static_cast<size_t>(kRounds));
  // The default name is allowed too, since the first drops can be reported before the renamer has
  // run once.
  for (const std::string& description : descriptions)
    ASSERT_TRUE(description == names[0] || description == names[1] || description == "vexaQueue")
        << description;
}

// Both queues hold one entry. The first message stays in queue_, the next four are dropped, and
// the first warning fills advisories_. If later warnings raised warnings of their own about
// advisories_, each would meet the same full queue and raise another without end.
TEST_F(Queues, ALimitAdvisoryOnAFullQueueRaisesNoFurtherAdvisory) {
  ASSERT_EQ(vexaQueue_SetLimitPolicy(advisories_, VEXA_DISCARD_NEW, 1, 1), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_SetLimitPolicy(queue_, VEXA_DISCARD_NEW, 1, 1), VEXA_SUCCESS);
  for (int n = 0; n < 5; ++n) publish("DATA.x", n);
  drain(advisories_);
  EXPECT_LE(limits_.size(), 1u);
  drain(queue_);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(Queues, HooksNamesAndPriorities) {
  struct HookCount {
    std::atomic<int> calls{0};
    vexaQueue queue = 0;
  } hooked;
  ASSERT_EQ(vexaQueue_SetHook(
                queue_,
                [](vexaQueue q, void* c) {
                  auto* h = static_cast<HookCount*>(c);
                  h->queue = q;
                  h->calls.fetch_add(1);
                },
                &hooked),
            VEXA_SUCCESS);
  publish("DATA.a", 1);
  publish("DATA.b", 2);
  // Nothing has been drained yet: the hook runs as an entry is added, once for each, not at
  // dispatch.
  EXPECT_EQ(hooked.calls.load(), 2);
  EXPECT_EQ(hooked.queue, queue_);
  const char* name = nullptr;
  ASSERT_EQ(vexaQueue_GetName(queue_, &name), VEXA_SUCCESS);
  EXPECT_STREQ(name, "vexaQueue");
  ASSERT_EQ(vexaQueue_SetName(queue_, "orders"), VEXA_SUCCESS);
  vexaQueue_GetName(queue_, &name);
  EXPECT_STREQ(name, "orders");
  EXPECT_EQ(vexaQueue_SetName(queue_, nullptr), VEXA_INVALID_ARGUMENT);
  uint32_t priority = 0;
  vexaQueue_SetPriority(queue_, 7);
  vexaQueue_GetPriority(queue_, &priority);
  EXPECT_EQ(priority, 7u);
  EXPECT_EQ(vexaQueue_GetCount(999999, &priority), VEXA_INVALID_QUEUE);
}

// Queue c has priority 5, while a and b share the default. Messages are published in the order a,
// b, c, twice, yet both of c's come out first; a and b then alternate, so a queue that was just
// served goes behind its equal.
TEST_F(Queues, GroupsServeHigherPriorityFirstThenTakeTurns) {
  vexaQueue a, b, c;
  ASSERT_EQ(vexaQueue_Create(&a), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_Create(&b), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_Create(&c), VEXA_SUCCESS);
  vexaQueue_SetPriority(c, 5);
  vexaQueueGroup group;
  ASSERT_EQ(vexaQueueGroup_Create(&group), VEXA_SUCCESS);
  for (vexaQueue q : {a, b, c}) ASSERT_EQ(vexaQueueGroup_Add(group, q), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueueGroup_Add(group, 999999), VEXA_INVALID_QUEUE);
  EXPECT_EQ(vexaQueueGroup_Add(999999, a), VEXA_INVALID_QUEUE_GROUP);

  std::vector<std::string> order;
  auto onA = [](vexaEvent, vexaMsg, void* c) { static_cast<std::vector<std::string>*>(c)->push_back("A"); };
  auto onB = [](vexaEvent, vexaMsg, void* c) { static_cast<std::vector<std::string>*>(c)->push_back("B"); };
  auto onC = [](vexaEvent, vexaMsg, void* c) { static_cast<std::vector<std::string>*>(c)->push_back("C"); };
  vexaEvent la, lb, lc;
  vexaEvent_CreateListener(&la, a, onA, VEXA_PROCESS_TRANSPORT, "G.a", &order);
  vexaEvent_CreateListener(&lb, b, onB, VEXA_PROCESS_TRANSPORT, "G.b", &order);
  vexaEvent_CreateListener(&lc, c, onC, VEXA_PROCESS_TRANSPORT, "G.c", &order);
  for (int i = 0; i < 2; ++i) {
    publish("G.a", i);
    publish("G.b", i);
    publish("G.c", i);
  }
  // A timeout of 0 makes a call return at once when nothing is ready, so the loop ends when the
  // group is empty. The A, B, A, B result also shows that a queue is not emptied in one go.
  while (vexaQueueGroup_TimedDispatch(group, 0) == VEXA_SUCCESS) {
  }
  EXPECT_EQ(order, (std::vector<std::string>{"C", "C", "A", "B", "A", "B"}));
  EXPECT_EQ(vexaQueueGroup_TimedDispatch(group, 0), VEXA_TIMEOUT);
  EXPECT_EQ(vexaQueueGroup_Remove(group, queue_), VEXA_INVALID_QUEUE) << "not in the group";
  EXPECT_EQ(vexaQueueGroup_Remove(group, a), VEXA_SUCCESS);
  // Queues b and c are still members here: a group can be destroyed without removing them first.
  EXPECT_EQ(vexaQueueGroup_Destroy(group), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueueGroup_TimedDispatch(group, 0), VEXA_INVALID_QUEUE_GROUP);
}

// A synchronous queue is read by asking for messages, not through callbacks. The two kinds do not
// mix: an ordinary queue refuses the polling call, and a polled queue refuses a hook.
TEST_F(Queues, PolledListenersOnSynchronousQueues) {
  vexaQueue polled;
  ASSERT_EQ(_vexaPollQueue_Create(&polled), VEXA_SUCCESS);
  vexaMsg message = nullptr;
  EXPECT_EQ(_vexaPollQueue_GetOneMessage(queue_, &message, 0), VEXA_NOT_PERMITTED);
  EXPECT_EQ(_vexaPollQueue_GetOneMessage(polled, &message, 0), VEXA_TIMEOUT);
  EXPECT_EQ(vexaQueue_SetHook(polled, nullptr, nullptr), VEXA_NOT_PERMITTED);
  vexaEvent listener;
  ASSERT_EQ(_vexaPollEvent_CreateListener(&listener, polled, VEXA_PROCESS_TRANSPORT, "P.>"),
            VEXA_SUCCESS);
  for (int n = 1; n <= 3; ++n) publish("P.x", n);
  ASSERT_EQ(_vexaPollQueue_GetOneMessage(polled, &message, 0), VEXA_SUCCESS);
  int32_t n = 0;
  vexaMsg_GetI32Ex(message, "n", &n, 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_SUCCESS) << "the caller owns it";
  vexaMsg messages[4];
  uint32_t count = 0;
  // There is room for four with two waiting: the call returns the two rather than failing for want
  // of more, and each is then the caller's to destroy.
  ASSERT_EQ(_vexaPollQueue_GetNMessages(polled, messages, 4, &count, 0), VEXA_SUCCESS);
  ASSERT_EQ(count, 2u);
  for (uint32_t i = 0; i < count; ++i) vexaMsg_Destroy(messages[i]);
  const char* subject = nullptr;
  EXPECT_EQ(_vexaPollEvent_GetListenerSubject(listener, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "P.>");
  EXPECT_EQ(_vexaPollEvent_Destroy(listener), VEXA_SUCCESS);
  EXPECT_EQ(_vexaPollQueue_Destroy(polled), VEXA_SUCCESS);
}

// The waiter blocks with no time limit (-1) on an empty queue, so the destroy has to bring it
// back; a missed wake would hang the join below instead of failing a check.
TEST_F(Queues, DestroyWakesWaitersAndRunsTheCompletionOnce) {
  std::atomic<vexaStatus> waited{0};
  std::thread waiter([&] { waited = vexaQueue_TimedDispatch(queue_, -1); });
  // Gives the thread time to get into the wait; otherwise the destroy could come first and no
  // waiter would be woken.
  _vexa_Sleep(0.05);
  std::atomic<int> completions{0};
  ASSERT_EQ(vexaQueue_DestroyEx(
                queue_, [](vexaQueue, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                &completions),
            VEXA_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited.load(), VEXA_INVALID_QUEUE);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(vexaQueue_DestroyEx(queue_, nullptr, nullptr), VEXA_INVALID_QUEUE);
}

}  // namespace
