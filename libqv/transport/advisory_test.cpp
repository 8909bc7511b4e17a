// System advisories: the builder's subject and fields, its limits, and the
// library's own advisories as a listener on "_QV.>" sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events_test_support.h"

namespace {

using vexa::test::drain;
using vexa::test::publish;

// "name=value" for each String field, in order.
std::vector<std::string> stringFields(vexaMsg message) {
  std::vector<std::string> fields;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    // A field that cannot be read is left out, which shortens the list and makes the comparisons
    // in the tests fail.
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) continue;
    // Fields of other types keep their place and name but not their value, so a numeric status
    // shows up as "status=(other)".
    std::string value = field.type == VEXAMSG_STRING ? field.data.str : "(other)";
    fields.push_back(std::string(field.name) + "=" + value);
  }
  return fields;
}

TEST(AdvisoryBuilder, SubjectAndFieldsInOrder) {
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTransport_BuildAdvisory(message, "WARN", "SYSTEM", "A.B.C", "what happened"),
            VEXA_SUCCESS);
  const char* subject = nullptr;
  ASSERT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_SUCCESS);
  // The dots inside the name are kept, so "A.B.C" adds three elements to the subject while
  // ADV_NAME holds it as one string.
  EXPECT_STREQ(subject, "_QV.WARN.SYSTEM.A.B.C");
  EXPECT_EQ(stringFields(message),
            (std::vector<std::string>{"ADV_CLASS=WARN", "ADV_SOURCE=SYSTEM", "ADV_NAME=A.B.C",
                                      "ADV_DESC=what happened"}));
  vexaMsg_Destroy(message);

  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", "X", nullptr), VEXA_SUCCESS);
  EXPECT_EQ(stringFields(message).size(), 3u) << "no ADV_DESC without a description";
  vexaMsg_Destroy(message);
}

TEST(AdvisoryBuilder, RefusedArguments) {
  const struct {
    const char* advClass;
    const char* source;
    // A std::string, unlike the two pointers before it, so that long names can be built by
    // repeating a character. The table therefore has no null name.
    std::string name;
    vexaStatus status;
  } cases[] = {
      {"WA.RN", "SYSTEM", "X", VEXA_INVALID_ARGUMENT},
      {nullptr, "SYSTEM", "X", VEXA_INVALID_ARGUMENT},
      {"WARN", nullptr, "X", VEXA_INVALID_ARGUMENT},
      // class 4 + source 6 + name: 245 in all is refused by the builder;
      // 244 passes it and meets the send subject's own 200-byte limit
      // (an advisory subject is a plain send subject; 244 characters would
      // not even fit the 255 bytes of a binary subject).
      {"WARN", "SYSTEM", std::string(235, 'n'), VEXA_INVALID_ARGUMENT},
      {"WARN", "SYSTEM", std::string(117, 'n') + "." + std::string(116, 'm'),
       VEXA_INVALID_SUBJECT},
      {"WARN", "SYSTEM", std::string(80, 'n') + "." + std::string(80, 'm'), VEXA_SUCCESS},
      // "_QV.WARN.SYSTEM.<a>.<b>" takes 26 + a + b bytes in binary form:
      // 200 bytes are the largest advisory subject.
      {"WARN", "SYSTEM", std::string(87, 'n') + "." + std::string(87, 'm'), VEXA_SUCCESS},
      {"WARN", "SYSTEM", std::string(88, 'n') + "." + std::string(87, 'm'),
       VEXA_INVALID_SUBJECT},
  };
  // Each case gets a new message, because a build that fails partway may already have changed the
  // one it was given. The builder adds 11 to the three lengths and refuses 256 or more: 4 + 6 +
  // 235 + 11 is 256, while a name of 234 gives 255 and passes on to the subject check.
  for (const auto& c : cases) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    EXPECT_EQ(_vexaTransport_BuildAdvisory(message, c.advClass, c.source, c.name.c_str(), nullptr),
              c.status)
        << c.name.size();
    vexaMsg_Destroy(message);
  }
  // A null message cannot be a row of the table, since the loop creates a message for every row.
  EXPECT_EQ(_vexaTransport_BuildAdvisory(nullptr, "WARN", "SYSTEM", "X", nullptr),
            VEXA_INVALID_ARGUMENT);
}

// Listens on "_QV.>" through a queue of its own and records what arrives. Nothing is recorded
// until a test drains queue_. The three vectors grow together, so one index means the same
// advisory in each.
class LibraryAdvisories : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(
                  &listener_, queue_,
                  [](vexaEvent, vexaMsg message, void* closure) {
                    // The lambda captures nothing so that it can be passed as a plain function
                    // pointer; the fixture reaches it through the closure argument.
                    auto* self = static_cast<LibraryAdvisories*>(closure);
                    const char* subject = nullptr;
                    vexaMsg_GetSendSubject(message, &subject);
                    self->subjects_.push_back(subject);
                    self->fields_.push_back(stringFields(message));
                    // Advisories without a status field record 0, which keeps statuses_ in step
                    // with the other two vectors.
                    uint32_t status = 0;
                    vexaMsg_GetU32Ex(message, "status", &status, 0);
                    self->statuses_.push_back(status);
                  },
                  VEXA_PROCESS_TRANSPORT, "_QV.>", this),
              VEXA_SUCCESS);
  }
  vexaQueue queue_ = 0;
  vexaEvent listener_ = 0;
  std::vector<std::string> subjects_;
  std::vector<std::vector<std::string>> fields_;
  std::vector<uint32_t> statuses_;
};

TEST_F(LibraryAdvisories, QueueLimitExceeded) {
  vexaQueue full = 0;
  ASSERT_EQ(vexaQueue_Create(&full), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_SetName(full, "orders"), VEXA_SUCCESS);
  // One message is all the queue may hold. Nothing dispatches from it here, so the first message
  // stays and the second goes over the limit and raises the advisory.
  ASSERT_EQ(vexaQueue_SetLimitPolicy(full, VEXA_DISCARD_NEW, 1, 1), VEXA_SUCCESS);
  vexaEvent data = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&data, full, vexa::test::recordMessage,
                                     VEXA_PROCESS_TRANSPORT, "orders.x", nullptr),
            VEXA_SUCCESS);
  publish("orders.x", 1);
  publish("orders.x", 2);
  // Only the advisory queue is drained. "orders.x" does not match "_QV.>", so the single entry
  // expected below can come only from the library.
  drain(queue_);
  // An ASSERT, because the lines below index element 0 and must not run on an empty vector.
  ASSERT_EQ(subjects_.size(), 1u);
  EXPECT_EQ(subjects_[0], "_QV.WARN.SYSTEM.QUEUE.LIMIT_EXCEEDED");
  EXPECT_EQ(fields_[0],
            (std::vector<std::string>{"ADV_CLASS=WARN", "ADV_SOURCE=SYSTEM",
                                      "ADV_NAME=QUEUE.LIMIT_EXCEEDED", "ADV_DESC=orders"}));
  vexaQueue_DestroyEx(full, nullptr, nullptr);
}

TEST_F(LibraryAdvisories, DispatcherThreadExited) {
  vexaQueue idle = 0;
  ASSERT_EQ(vexaQueue_Create(&idle), VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  // No event is ever sent to this queue, so the dispatcher's wait of 0.05 runs out and its thread
  // ends by itself.
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, idle, 0.05), VEXA_SUCCESS);
  // The name has to be set before that wait runs out, because the expected subject ends in it.
  ASSERT_EQ(vexaDispatcher_SetName(dispatcher, "pump"), VEXA_SUCCESS);
  // Waiting for the thread to end comes before the drain, which could otherwise find the queue
  // still empty.
  ASSERT_EQ(vexaDispatcher_Join(dispatcher), VEXA_SUCCESS);
  drain(queue_);
  ASSERT_EQ(subjects_.size(), 1u);
  EXPECT_EQ(subjects_[0], "_QV.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.pump");
  // This advisory carries its own "status" and "description" fields in place of ADV_DESC. The
  // number appears as "(other)" here, so its value is checked through statuses_.
  EXPECT_EQ(fields_[0], (std::vector<std::string>{
                            "ADV_CLASS=INFO", "ADV_SOURCE=SYSTEM",
                            "ADV_NAME=DISPATCHER.THREAD_EXITED.pump", "status=(other)",
                            "description=Operation timed out"}));
  EXPECT_EQ(statuses_[0], VEXA_TIMEOUT);
  vexaDispatcher_Destroy(dispatcher);
}

TEST_F(LibraryAdvisories, SendAdvisoryReachesOnlyThisTransportsListeners) {
  EXPECT_EQ(vexaTransport_SendAdvisory(VEXA_PROCESS_TRANSPORT, "ERROR", "SYSTEM", "X.Y", "bad"),
            VEXA_SUCCESS);
  // The advisory is built in full here and fails only when it is distributed, because 9999 names
  // no transport.
  EXPECT_EQ(vexaTransport_SendAdvisory(9999, "ERROR", "SYSTEM", "X.Y", "bad"),
            VEXA_INVALID_TRANSPORT);
  // The dot in the class makes the builder refuse, so nothing is distributed.
  EXPECT_EQ(vexaTransport_SendAdvisory(VEXA_PROCESS_TRANSPORT, "E.R", "SYSTEM", "X", nullptr),
            VEXA_INVALID_ARGUMENT);
  drain(queue_);
  // Comparing the whole vector also shows that neither failed call delivered anything.
  EXPECT_EQ(subjects_, (std::vector<std::string>{"_QV.ERROR.SYSTEM.X.Y"}));
}

}  // namespace
