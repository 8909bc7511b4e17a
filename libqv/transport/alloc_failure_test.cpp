// Memory that runs out inside an entry point: each call below is run with
// its first, second, third ... allocation failing in turn, and every run
// must end with status 0 or 19 (never an exception, a held lock or a lost
// entry), the library working on as before afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"
#include "fuzz/ptp_exercise.h"
#include "msg_internal.h"
#include "queue_record.h"
#include "session_protocol.h"
#include "support/failing_allocation.h"
#include "support/scripted_daemon.h"

namespace {

using vexa::test::drain;
using vexa::test::FailAllocation;
using vexa::test::publish;

constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

// Runs the call with each of its allocations failing in turn, until a run
// reaches no failing allocation: before each run `prepare`, after it
// (with allocations working again) `check` with the run's status. Returns
// how many runs gave 19.
int failEachAllocation(const std::function<vexaStatus()>& call,
                       const std::function<void()>& prepare = nullptr,
                       const std::function<void(vexaStatus)>& check = nullptr) {
  int refused = 0;
  for (int skip = 0; skip < 2000; ++skip) {
    if (prepare) prepare();
    vexaStatus status;
    bool reached;
    {
      FailAllocation fail(skip);
      status = call();
      reached = fail.failed();
    }
    EXPECT_TRUE(status == VEXA_SUCCESS || status == VEXA_MEMORY_ALLOCATION_FAILED)
        << "allocation " << skip << ": " << status;
    if (check) check(status);
    if (status == VEXA_MEMORY_ALLOCATION_FAILED) ++refused;
    if (!reached) return refused;
  }
  ADD_FAILURE() << "the call never ran without reaching a failing allocation";
  return refused;
}

uint32_t referencesOf(vexaMsg message) { return std::atomic_ref<uint32_t>(message->refs).load(); }

vexaMsg messageOn(const char* subject, int32_t n) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddI32Ex(message, "n", n, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_SetSendSubject(message, subject), VEXA_SUCCESS);
  return message;
}

// Every open of the library, closed: tests of this program that ran
// before may have left one behind (the direct-channel exercise keeps one).
void closeLibrary() {
  while (vexa_Close() == VEXA_SUCCESS) {
  }
}

// The open and the close, with each of their allocations failing in turn:
// an open is whole or leaves the library closed, and a close always
// closes, destroying every object even when the lists of them cannot be
// made.
TEST(LibraryAllocationFailure, OpenIsWholeOrNothingAndCloseAlwaysCloses) {
  closeLibrary();
  // The process's one-time initialisation runs once, before memory fails
  // (it is never run again).
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Close(), VEXA_SUCCESS);
  // Tracing from the environment is part of the open (a pattern too long
  // to be held in place).
  const std::string traceFile =
      (std::filesystem::temp_directory_path() / ("oom-trace-" + std::to_string(getpid()))).string();
  setenv("_QV_TRACING_MODULES", "QUEUE=oom.a.pattern.longer.than.in.place.>", 1);
  setenv("_QV_TRACING_FILE", traceFile.c_str(), 1);
  failEachAllocation(vexa_Open, nullptr, [](vexaStatus status) {
    if (status == VEXA_SUCCESS) {
      EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
    } else {
      EXPECT_EQ(vexa_Close(), VEXA_NOT_INITIALIZED) << "nothing of the open is left";
    }
  });
  unsetenv("_QV_TRACING_MODULES");
  unsetenv("_QV_TRACING_FILE");
  std::filesystem::remove(traceFile);

  vexaQueue queue = 0;
  vexaQueueGroup group = 0;
  int refused = failEachAllocation(
      vexa_Close,
      [&] {
        ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
        ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
        ASSERT_EQ(vexaQueueGroup_Create(&group), VEXA_SUCCESS);
        ASSERT_EQ(vexaQueueGroup_Add(group, queue), VEXA_SUCCESS);
        vexaEvent listener = 0, timer = 0;
        ASSERT_EQ(
            vexaEvent_CreateListener(
                &listener, queue, [](vexaEvent, vexaMsg, void*) {}, kIntra, "oom.close", nullptr),
            VEXA_SUCCESS);
        ASSERT_EQ(vexaEvent_CreateTimer(
                      &timer, queue, [](vexaEvent, vexaMsg, void*) {}, 100.0, nullptr),
                  VEXA_SUCCESS);
      },
      [&](vexaStatus status) {
        EXPECT_EQ(status, VEXA_SUCCESS) << "a close always closes";
        ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
        uint32_t count = 0;
        EXPECT_EQ(vexaQueue_GetCount(queue, &count), VEXA_INVALID_QUEUE) << "the queue went";
        EXPECT_EQ(vexaQueueGroup_Destroy(group), VEXA_INVALID_QUEUE_GROUP) << "the group went";
        EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
      });
  EXPECT_EQ(refused, 0);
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

// An inbound batch hands every message on to its listeners or releases
// it, whichever allocation fails: a single receiver, the match kept from
// the previous subject, several receivers (shells), an inbox and a
// subject nobody listens to. Each message keeps a reference of the
// test's, which is all that is left once the queues are dispatched.
TEST_F(AllocationFailure, InboundBatchesHandOnOrReleaseEveryMessage) {
  vexaQueue other = 0;
  ASSERT_EQ(vexaQueue_Create(&other), VEXA_SUCCESS);
  vexaEvent many = 0, inbox = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&many, other, countCall, kIntra, "oom.many", &calls_),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateListener(&inbox, other, countCall, kIntra, "_INBOX.42", &calls_),
            VEXA_SUCCESS);
  constexpr const char* kSubjects[] = {"oom.one", "oom.one",   "oom.many",
                                       "oom.two", "_INBOX.42", "nobody.here"};
  constexpr uint32_t kCount = std::size(kSubjects);
  vexaMsg batch[kCount] = {};
  vexaMsg held[kCount] = {};
  int refused = failEachAllocation(
      [&] { return _vexaTransport_DeliverFromDaemon(nullptr, batch, kCount, kIntra); },
      [&] {
        for (uint32_t i = 0; i < kCount; ++i) {
          batch[i] = held[i] = messageOn(kSubjects[i], static_cast<int32_t>(i));
          _vexaMsg_Retain(held[i]);
        }
      },
      [&](vexaStatus) {
        drain(queue_);
        drain(other);
        for (uint32_t i = 0; i < kCount; ++i) {
          EXPECT_EQ(referencesOf(held[i]), 1u) << kSubjects[i] << " was kept";
          _vexaMsg_Release(held[i]);
        }
      });
  EXPECT_GT(refused, 0);
  const int before = calls_.load();
  vexaMsg after[] = {messageOn("oom.many", 1)};
  ASSERT_EQ(_vexaTransport_DeliverFromDaemon(nullptr, after, 1, kIntra), VEXA_SUCCESS);
  drain(queue_);
  drain(other);
  EXPECT_EQ(calls_.load(), before + 2);
  vexaQueue_DestroyEx(other, nullptr, nullptr);
}

// A queue's priority changes in the queue and in the order of its groups
// together, or not at all.
TEST_F(AllocationFailure, PriorityChangesEverywhereOrNowhere) {
  vexaQueue high = 0;
  ASSERT_EQ(vexaQueue_Create(&high), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_SetPriority(high, 2), VEXA_SUCCESS);
  vexaQueueGroup group = 0;
  ASSERT_EQ(vexaQueueGroup_Create(&group), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueueGroup_Add(group, queue_), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueueGroup_Add(group, high), VEXA_SUCCESS);
  std::atomic<int> highCalls{0};
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, high, countCall, kIntra, "high", &highCalls),
            VEXA_SUCCESS);
  // Which queue the group serves first, with an entry in each.
  auto servedFirst = [&]() -> vexaQueue {
    const int before = highCalls.load();
    EXPECT_EQ(publish("oom.low", 1), VEXA_SUCCESS);
    EXPECT_EQ(publish("high", 1), VEXA_SUCCESS);
    EXPECT_EQ(vexaQueueGroup_TimedDispatch(group, 1.0), VEXA_SUCCESS);
    const vexaQueue first = highCalls.load() > before ? high : queue_;
    drain(queue_);
    drain(high);
    return first;
  };
  int refused =
      failEachAllocation([&] { return vexaQueue_SetPriority(queue_, 3); },
                         [&] { ASSERT_EQ(vexaQueue_SetPriority(queue_, 1), VEXA_SUCCESS); },
                         [&](vexaStatus status) {
                           uint32_t priority = 0;
                           ASSERT_EQ(vexaQueue_GetPriority(queue_, &priority), VEXA_SUCCESS);
                           EXPECT_EQ(priority, status == VEXA_SUCCESS ? 3u : 1u);
                           EXPECT_EQ(servedFirst(), status == VEXA_SUCCESS ? queue_ : high);
                         });
  EXPECT_GT(refused, 0);
  EXPECT_EQ(vexaQueue_SetPriority(9999, 1), VEXA_INVALID_QUEUE);
  vexaQueueGroup_Destroy(group);
  vexaQueue_DestroyEx(high, nullptr, nullptr);
}

// A post to a queue in more groups than their ids fit in place wakes a
// waiter of each group even when memory for the copy of the ids runs out.
TEST_F(AllocationFailure, PostWakesGroupWaitersWhenTheGroupIdsCannotBeCopied) {
  std::vector<vexaQueueGroup> groups(40);
  for (vexaQueueGroup& group : groups) {
    ASSERT_EQ(vexaQueueGroup_Create(&group), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueueGroup_Add(group, queue_), VEXA_SUCCESS);
  }
  const vexaQueueGroup watched = groups.back();
  vexa::queue::GroupRecord* record = vexa::queue::lookupGroup(watched);
  ASSERT_NE(record, nullptr);
  std::future<vexaStatus> waiter;
  auto waiting = [&] { return std::atomic_ref<int32_t>(record->waiters).load() > 0; };
  failEachAllocation(
      [&] { return publish("oom.wake", 1); },
      [&] {
        waiter = std::async(std::launch::async,
                            [&] { return vexaQueueGroup_TimedDispatch(watched, 10.0); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(waiting());
        // The waiter holds the group's lock until it waits on its condition.
        _vexaObjectId_Lock(record);
        _vexaObjectId_Unlock(record);
      },
      [&](vexaStatus status) {
        if (status != VEXA_SUCCESS) {
          EXPECT_EQ(publish("oom.wake", 2), VEXA_SUCCESS);
        }
        EXPECT_EQ(waiter.get(), VEXA_SUCCESS) << "the waiter woke to the entry";
        drain(queue_);
      });
  vexa::queue::release(record);
  for (vexaQueueGroup group : groups) vexaQueueGroup_Destroy(group);
}

// A callback whose allocations fail: each call counts, then asks for
// memory that is not there.
void countAndRunOutOfMemory(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<int>*>(closure)->fetch_add(1);
  FailAllocation fail;
  std::vector<int> wanted(64);
  ADD_FAILURE() << "the allocation of " << wanted.size() << " went through";
}

// A timer or IO callback that runs out of memory ends the callback, not the
// dispatch: the dispatch gives 0, the event fires again and its queue goes
// as usual.
TEST_F(AllocationFailure, TimerAndIOCallbacksRunningOutOfMemoryEndThere) {
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(write(ends[1], "x", 1), 1);  // readable until destroyed
  std::atomic<int> timerCalls{0}, ioCalls{0};
  vexaEvent timer = 0, io = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(&timer, queue, countAndRunOutOfMemory, 0.001, &timerCalls),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateIO(&io, queue, countAndRunOutOfMemory, ends[0], VEXA_IO_READ, &ioCalls),
            VEXA_SUCCESS);
  for (int i = 0; i < 1000 && (timerCalls.load() < 2 || ioCalls.load() < 2); ++i) {
    vexaStatus status = VEXA_SUCCESS;
    EXPECT_NO_THROW(status = vexaQueue_TimedDispatch(queue, 5.0));
    ASSERT_EQ(status, VEXA_SUCCESS);
  }
  EXPECT_GE(timerCalls.load(), 2) << "the timer fires again";
  EXPECT_GE(ioCalls.load(), 2) << "the IO event is armed again";
  EXPECT_EQ(vexaEvent_DestroyEx(timer, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(vexaEvent_DestroyEx(io, nullptr), VEXA_SUCCESS);
  drain(queue);
  EXPECT_EQ(vexaQueue_DestroyEx(queue, nullptr, nullptr), VEXA_SUCCESS);
  close(ends[0]);
  close(ends[1]);
}

void onMonitor(vexaInboxMonitor, void*) {}

// The inbox monitor and virtual circuits: creation, the connect, and a
// send on a connected circuit.
TEST_F(AllocationFailure, MonitorAndCircuitCallsGiveStatus19) {
  vexaTransport accepting = 0, connecting = 0;
  const char* connectSubject = nullptr;
  ASSERT_EQ(vexaTransport_CreateAcceptVc(&accepting, &connectSubject, kIntra), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_CreateConnectVc(&connecting, connectSubject, kIntra), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_WaitForVcConnection(connecting, 20.0), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_WaitForVcConnection(accepting, 20.0), VEXA_SUCCESS);
  vexaMsg message = messageOn("oom.circuit.with.a.longer.subject", 1);

  vexaTransport made = 0;
  const char* madeSubject = nullptr;
  vexaInboxMonitor monitor = nullptr;
  const struct {
    const char* name;
    std::function<vexaStatus()> call;
    std::function<void()> undo;  // after a run that succeeded
  } calls[] = {
      {"inbox monitor",
       [&] {
         return vexaInboxMonitor_Create(&monitor, queue_, onMonitor, kIntra,
                                        "_INBOX.C0A80001.U0002.A1B2C3D4E5F60718293A4B5C.9",
                                        nullptr);
       },
       [&] { EXPECT_EQ(vexaInboxMonitor_Destroy(monitor), VEXA_SUCCESS); }},
      {"accepting circuit",
       [&] { return vexaTransport_CreateAcceptVc(&made, &madeSubject, kIntra); },
       [&] { EXPECT_EQ(vexaTransport_Destroy(made), VEXA_SUCCESS); }},
      {"connecting circuit",
       [&] { return vexaTransport_CreateConnectVc(&made, connectSubject, kIntra); },
       [&] { EXPECT_EQ(vexaTransport_Destroy(made), VEXA_SUCCESS); }},
      {"send on a circuit", [&] { return vexaTransport_Send(connecting, message); }, [] {}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    failEachAllocation(c.call, nullptr, [&](vexaStatus status) {
      if (status == VEXA_SUCCESS) c.undo();
    });
  }
  vexaMsg_Destroy(message);
  EXPECT_EQ(vexaTransport_Destroy(connecting), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_Destroy(accepting), VEXA_SUCCESS);
}

// The text of every kind of field, made by its converter, in the text
// form of a message and field by field.
TEST_F(AllocationFailure, FieldTextsGiveStatus19) {
  vexaMsg message = nullptr, inner = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_Create(&inner), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(inner, "inner", "a text of some length, not in place", 0),
            VEXA_SUCCESS);
  const int32_t numbers[] = {-1234567, 2345678, -3456789, 4567890};
  const double reals[] = {1.5e300, -2.25, 3.125e-300};
  const char* strings[] = {"first of the strings", "second of the strings"};
  const vexaMsg messages[] = {inner, inner};
  const unsigned char bytes[40] = {1, 2, 3};
  vexaMsgDateTime when{1700000000, 5000000};
  ASSERT_EQ(vexaMsg_AddI64Ex(message, "i64", -1234567890123456789, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddU64Ex(message, "u64", 12345678901234567890u, 7), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "f64", -1.0e-300, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddIPPort16Ex(message, "port", htons(7500), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddIPAddr32Ex(message, "addr", htonl(0xC0A80001), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddDateTimeEx(message, "when", &when, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringAsSubjectEx(message, "sub", "oom.subject.of.some.length", 0),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddOpaqueEx(message, "opaque", bytes, sizeof bytes, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddXmlEx(message, "xml", bytes, sizeof bytes, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32ArrayEx(message, "i32s", numbers, 4, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64ArrayEx(message, "f64s", reals, 3, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringArrayEx(message, "strings", strings, 2, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddMsgEx(message, "msg", inner, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddMsgArrayEx(message, "msgs", messages, 2, 0), VEXA_SUCCESS);
  failEachAllocation([&] {
    const char* text = nullptr;
    return vexaMsg_ConvertToString(message, &text);
  });
  uint32_t count = 0;
  ASSERT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_SUCCESS);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    ASSERT_EQ(vexaMsg_GetFieldByIndex(message, &field, i), VEXA_SUCCESS);
    SCOPED_TRACE(field.name);
    failEachAllocation([&] {
      const char* text = nullptr;
      return _vexaMsg_ConvertFieldToString(message, &field, &text);
    });
  }
  vexaMsg_Destroy(message);
  vexaMsg_Destroy(inner);
}

// The session's texts from the daemon's reply and the session name: each
// is whole, or the session keeps what it had.
TEST_F(AllocationFailure, SessionTextsAreWholeOrAsTheyWere) {
  namespace protocol = vexa::transport::protocol;
  vexaMsg data = nullptr, reply = nullptr;
  ASSERT_EQ(vexaMsg_Create(&data), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddIPAddr32Ex(data, "ipaddr", htonl(0xC0A80001), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddIPPort16Ex(data, "ipport", htons(7500), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(data, "gob", "GOB0123456789ABCDEFGHIJK", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_Create(&reply), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringAsSubjectEx(reply, "sub", "QVD.INITRESP", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(reply, "mtype", "R", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddMsgEx(reply, "data", data, 0), VEXA_SUCCESS);
  vexa::transport::Session session;
  failEachAllocation(
      [&] { return protocol::handleInitReply(session, reply); }, [&] { session.gob.clear(); },
      [&](vexaStatus status) {
        EXPECT_EQ(session.gob, status == VEXA_SUCCESS ? "GOB0123456789ABCDEFGHIJK" : "");
      });
  failEachAllocation(
      [&] { return protocol::nameSession(session, 0x2000); },
      [&] { session.sessionName = "before"; },
      [&](vexaStatus status) {
        EXPECT_EQ(session.sessionName,
                  status == VEXA_SUCCESS ? "C0A80001.P2000.GOB0123456789ABCDEFGHIJK" : "before");
      });
  vexaMsg_Destroy(reply);
  vexaMsg_Destroy(data);
}

// Starting a daemon makes its path and arguments before it forks; memory
// running out there gives up the start.
TEST_F(AllocationFailure, DaemonStartGivesUpWithoutMemory) {
  const std::string program = "/nonexistent/directory/of/a/daemon/program/that/is/not/there";
  failEachAllocation([&] {
    return _vexa_StartDaemonProcess(program.c_str(), "tcp:127.0.0.1:7500") == 0
               ? vexaStatus{VEXA_SUCCESS}
               : vexaStatus{VEXA_INVALID_ARGUMENT};
  });
}

// A network transport with a scripted daemon: its creation (session,
// init exchange, session name, interest, direct channel), a setting and a
// batch of sends.
TEST_F(AllocationFailure, NetworkTransportCallsGiveStatus19) {
  vexa::test::ScriptedDaemon daemon;
  const std::string spec = daemon.spec();
  const std::string service = "7500:0";  // with a direct channel on any port
  vexaTransport transport = 0;
  failEachAllocation(
      [&] { return vexaTransport_Create(&transport, service.c_str(), "", spec.c_str()); }, nullptr,
      [&](vexaStatus status) {
        if (status == VEXA_SUCCESS) {
          EXPECT_EQ(vexaTransport_Destroy(transport), VEXA_SUCCESS);
        }
      });
  ASSERT_EQ(vexaTransport_Create(&transport, service.c_str(), "", spec.c_str()), VEXA_SUCCESS);
  const std::string description = "a description longer than any text kept in place";
  failEachAllocation(
      [&] { return vexaTransport_SetDescription(transport, description.c_str()); },
      [&] { ASSERT_EQ(vexaTransport_SetDescription(transport, "old"), VEXA_SUCCESS); },
      [&](vexaStatus status) {
        const char* now = nullptr;
        ASSERT_EQ(vexaTransport_GetDescription(transport, &now), VEXA_SUCCESS);
        EXPECT_STREQ(now, status == VEXA_SUCCESS ? description.c_str() : "old");
      });
  vexaMsg batch[] = {messageOn("oom.net.1", 1), messageOn("oom.net.2", 2),
                     messageOn("oom.net.3", 3)};
  failEachAllocation([&] { return vexaTransport_Sendv(transport, batch, 3); });
  for (vexaMsg message : batch) vexaMsg_Destroy(message);
  EXPECT_EQ(vexaTransport_Destroy(transport), VEXA_SUCCESS);
}

// The kept direct-channel inputs, each replayed with its allocations
// failing in turn: the datagram handler, sends, reassembly and the
// channel's destruction hold what they can and drop the rest.
TEST_F(AllocationFailure, DirectChannelInputsWithMemoryRunningOut) {
  // The exercise's peer socket is made once, before any allocation fails.
  vexa::fuzz::exerciseDirectChannel(nullptr, 0);
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXA_PTP_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    failEachAllocation([&] {
      vexa::fuzz::exerciseDirectChannel(bytes.data(), bytes.size());
      return vexaStatus{VEXA_SUCCESS};
    });
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
