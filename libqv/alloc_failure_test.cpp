// Memory that runs out inside an entry point: each call below is run with
// its first, second, third ... allocation failing in turn, and every run
// must end with status 0 or 19 (never an exception, a held lock or a lost
// entry), the library working on as before afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "events_test_support.h"
#include "support/failing_allocation.h"

namespace {

using vexa::test::drain;
using vexa::test::FailAllocation;
using vexa::test::publish;

constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

// Runs the call with each of its allocations failing in turn, until a run
// reaches no failing allocation. Returns how many runs gave 19.
int failEachAllocation(const std::function<vexaStatus()>& call) {
  int refused = 0;
  for (int skip = 0; skip < 2000; ++skip) {
    vexaStatus status;
    bool reached;
    {
      FailAllocation fail(skip);
      status = call();
      reached = fail.failed();
    }
    EXPECT_TRUE(status == VEXA_SUCCESS || status == VEXA_MEMORY_ALLOCATION_FAILED)
        << "allocation " << skip << ": " << status;
    if (status == VEXA_MEMORY_ALLOCATION_FAILED) ++refused;
    if (!reached) return refused;
  }
  ADD_FAILURE() << "the call never ran without reaching a failing allocation";
  return refused;
}

vexaStatus countHook(vexaTransport, vexaMsg*, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
  return VEXA_SUCCESS;
}

void countCall(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

class AllocationFailure : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, countCall, kIntra, "oom.>", &calls_),
              VEXA_SUCCESS);
  }
  // A send and a dispatch of what it queued: the status of the first that
  // failed.
  vexaStatus sendAndDispatch(const char* subject) {
    vexaStatus sent = publish(subject, 1);
    vexaStatus dispatched = vexaQueue_TimedDispatch(queue_, 0);
    if (sent != VEXA_SUCCESS) return sent;
    // A time-out: the entry was dropped on the way.
    return dispatched == VEXA_TIMEOUT ? vexaStatus{VEXA_SUCCESS} : dispatched;
  }

  vexaQueue queue_ = 0;
  vexaEvent listener_ = 0;
  std::atomic<int> calls_{0};
};

// The send and delivery hook lists are copied for each run of the hooks;
// a copy that cannot be made refuses the send (19) and the delivery, and
// leaves the transport usable.
TEST_F(AllocationFailure, HookListsThatCannotBeCopiedGiveStatus19) {
  std::atomic<int> sends{0}, deliveries{0};
  vexaTransportHook send = nullptr, delivery = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&send, kIntra, countHook, nullptr, &sends),
            VEXA_SUCCESS);
  ASSERT_EQ(
      vexaTransportHook_CreateDeliveryHook(&delivery, kIntra, countHook, nullptr, &deliveries),
      VEXA_SUCCESS);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "oom.send"), VEXA_SUCCESS);
  EXPECT_GT(failEachAllocation([&] { return vexaTransport_Send(kIntra, message); }), 0)
      << "the send hooks' copy fails at least once";
  vexaMsg_Destroy(message);
  // Each dispatch runs the delivery hooks; one whose copy fails drops its
  // message.
  failEachAllocation([&] { return sendAndDispatch("oom.deliver"); });
  drain(queue_);

  const int sendsBefore = sends.load(), deliveriesBefore = deliveries.load(),
            callsBefore = calls_.load();
  ASSERT_EQ(publish("oom.after", 2), VEXA_SUCCESS);
  drain(queue_);
  EXPECT_EQ(sends.load(), sendsBefore + 1);
  EXPECT_EQ(deliveries.load(), deliveriesBefore + 1);
  EXPECT_EQ(calls_.load(), callsBefore + 1);
  EXPECT_EQ(vexaTransportHook_Destroy(send), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransportHook_Destroy(delivery), VEXA_SUCCESS);
}

// Calls of the queues, timers, advisories and message texts that allocate
// on the way.
TEST_F(AllocationFailure, QueueTimerAdvisoryAndTextCallsGiveStatus19) {
  // More groups than the post copies in place.
  std::vector<vexaQueueGroup> groups(40);
  for (vexaQueueGroup& group : groups) {
    ASSERT_EQ(vexaQueueGroup_Create(&group), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueueGroup_Add(group, queue_), VEXA_SUCCESS);
  }
  vexaEvent timer = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(&timer, queue_, countCall, 1000.0, &calls_), VEXA_SUCCESS);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "text", "value", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 7, 0), VEXA_SUCCESS);
  const struct {
    const char* name;
    std::function<vexaStatus()> call;
  } calls[] = {
      {"post to a queue in 40 groups", [&] { return publish("oom.groups", 1); }},
      {"dispatch", [&] { return sendAndDispatch("oom.dispatch"); }},
      {"priority in 40 groups", [&] { return vexaQueue_SetPriority(queue_, 3); }},
      {"timer interval", [&] { return vexaEvent_ResetTimerInterval(timer, 500.0); }},
      {"advisory",
       [&] { return vexaTransport_SendAdvisory(kIntra, "INFO", "SYSTEM", "OOM.TEST", "x"); }},
      {"text form",
       [&] {
         const char* text = nullptr;
         return vexaMsg_ConvertToString(message, &text);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    failEachAllocation(c.call);
  }
  drain(queue_);
  // Everything still works.
  const int before = calls_.load();
  ASSERT_EQ(publish("oom.groups", 2), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueueGroup_TimedDispatch(groups[0], 1.0), VEXA_SUCCESS);
  EXPECT_EQ(calls_.load(), before + 1);
  EXPECT_EQ(vexaEvent_ResetTimerInterval(timer, 0.0), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueue_TimedDispatch(queue_, 5.0), VEXA_SUCCESS) << "the timer is listed";
  vexaEvent_DestroyEx(timer, nullptr);
  vexaMsg_Destroy(message);
  for (vexaQueueGroup group : groups) vexaQueueGroup_Destroy(group);
}

}  // namespace
