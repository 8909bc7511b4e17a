// Helpers for the event, queue and dispatch tests: a fixture that opens
// the library, messages published on the intra-process transport, and
// listeners that record what reaches them.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::test {

class OpenLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vexa_Open(), VEXA_SUCCESS); }
  void TearDown() override { EXPECT_EQ(vexa_Close(), VEXA_SUCCESS); }
};

// The names of a message's fields in order.
inline std::vector<std::string> fieldNames(vexaMsg message) {
  std::vector<std::string> names;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS) names.push_back(field.name);
  }
  return names;
}

// Publishes a message with one I32 field "n" on the subject.
inline vexaStatus publish(const char* subject, int32_t n) {
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_Create(&message);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddI32Ex(message, "n", n, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(message, subject);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, message);
  vexaMsg_Destroy(message);
  return status;
}

// What a listener received: the "n" field of each message, in order, and
// the vector sizes of vector callbacks.
struct Received {
  std::mutex lock;
  std::vector<int32_t> values;
  std::vector<std::string> subjects;
  std::vector<uint32_t> vectors;

  void add(vexaMsg message) {
    int32_t n = -1;
    vexaMsg_GetI32Ex(message, "n", &n, 0);
    const char* subject = nullptr;
    vexaMsg_GetSendSubject(message, &subject);
    std::lock_guard<std::mutex> hold(lock);
    values.push_back(n);
    subjects.push_back(subject != nullptr ? subject : "");
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return values.size();
  }
};

inline void recordMessage(vexaEvent, vexaMsg message, void* closure) {
  static_cast<Received*>(closure)->add(message);
}

// Dispatches the queue until it reports a time-out (every entry present).
inline int drain(vexaQueue queue) {
  int passes = 0;
  while (vexaQueue_TimedDispatch(queue, 0) == VEXA_SUCCESS) ++passes;
  return passes;
}

// The nice value of the thread that dispatches the queue, as a timer on it
// reports it; fails the test and gives INT32_MIN when no report comes in
// time.
inline int levelOfDispatchingThread(vexaQueue queue) {
  struct Report {
    std::atomic<bool> given{false};
    std::promise<int> level;
    std::promise<void> gone;
  } report;
  auto onTimer = [](vexaEvent, vexaMsg, void* closure) {
    auto* into = static_cast<Report*>(closure);
    if (into->given.exchange(true)) return;
    into->level.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  };
  auto onGone = [](vexaEvent, void* closure) { static_cast<Report*>(closure)->gone.set_value(); };
  std::future<int> level = report.level.get_future();
  std::future<void> gone = report.gone.get_future();
  vexaEvent timer = 0;
  EXPECT_EQ(vexaEvent_CreateTimer(&timer, queue, onTimer, 0, &report), VEXA_SUCCESS);
  int result = INT32_MIN;
  if (level.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
    result = level.get();
  else
    ADD_FAILURE() << "no dispatch of queue " << queue;
  // The report may go once no occurrence of the timer runs any more.
  EXPECT_EQ(vexaEvent_DestroyEx(timer, onGone), VEXA_SUCCESS);
  if (gone.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
  return result;
}

}  // namespace vexa::test
