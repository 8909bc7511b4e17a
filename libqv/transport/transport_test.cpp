// Transports on the intra-process transport: publish and subscribe with
// wildcards and several listeners on several queues, the listener rules,
// inboxes, request and reply, the send family's statuses, inbound batch
// delivery and the unhandled-advisory log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "derror.h"
#include "events_test_support.h"
#include "object_id_internal.h"

namespace {

using vexa::test::drain;
using vexa::test::publish;
using vexa::test::Received;
using vexa::test::recordMessage;

// The tests use this ready-made transport without creating it, and SendStatuses checks that it
// cannot be destroyed.
constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

// Fixture with two queues and no dispatcher on either. Messages for these queues wait until a test
// calls drain, which lets the tests compare exact lists of values without timing.
class Transports : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    // The base class goes first: the queues can only be created in an opened library.
    OpenLibrary::SetUp();
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&other_), VEXA_SUCCESS);
  }

  // The address of received is the listener's closure, so the object must outlive every drain of
  // that queue. A failed creation is reported with its subject and returns the event as it stands.
  vexaEvent listen(vexaQueue queue, const char* subject, Received& received) {
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue, recordMessage, kIntra, subject, &received),
              VEXA_SUCCESS)
        << subject;
    return event;
  }

  // Builds a message whose field "n" identifies it in the received lists. A null subject leaves
  // the send subject unset, which the tests of VEXA_NOT_FOUND rely on. The message is the
  // caller's.
  static vexaMsg message(const char* subject, int32_t n) {
    vexaMsg m = nullptr;
    EXPECT_EQ(vexaMsg_Create(&m), VEXA_SUCCESS);
    vexaMsg_AddI32Ex(m, "n", n, 0);
    if (subject != nullptr) {
      EXPECT_EQ(vexaMsg_SetSendSubject(m, subject), VEXA_SUCCESS);
    }
    return m;
  }

  vexaQueue queue_ = 0, other_ = 0;
};

TEST_F(Transports, WildcardListenersOnSeveralQueuesEachGetTheirCopy) {
  Received star, tail, exact, exactOther, all;
  listen(queue_, "a.*", star);
  listen(queue_, "a.>", tail);
  listen(queue_, "a.b", exact);
  listen(other_, "a.b", exactOther);
  listen(other_, ">", all);
  // "a.b" matches all five listeners, "a.b.c" only "a.>" and ">", and "x" only ">". So "a.*"
  // stands for exactly one element, while "a.>" takes one or more.
  ASSERT_EQ(publish("a.b", 1), VEXA_SUCCESS);
  ASSERT_EQ(publish("a.b.c", 2), VEXA_SUCCESS);
  ASSERT_EQ(publish("x", 3), VEXA_SUCCESS);
  drain(queue_);
  drain(other_);
  EXPECT_EQ(star.values, (std::vector<int32_t>{1}));
  EXPECT_EQ(tail.values, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(exact.values, (std::vector<int32_t>{1}));
  EXPECT_EQ(exactOther.values, (std::vector<int32_t>{1}));
  EXPECT_EQ(all.values, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(all.subjects, (std::vector<std::string>{"a.b", "a.b.c", "x"}));
  EXPECT_EQ(vexaTransport_HasInterest(kIntra, "a.q"), 1);
  // A malformed subject has no interest, although the ">" listener is still there.
  EXPECT_EQ(vexaTransport_HasInterest(kIntra, "not a subject.."), 0);
}

TEST_F(Transports, ListenerSubjectRules) {
  // Two elements whose binary form takes exactly 200 bytes, and one more.
  const std::string longest = std::string(96, 'x') + "." + std::string(97, 'y');
  // One character more in the first element takes the binary form from 200 to 201 bytes, just over
  // the limit.
  const std::string tooLong = std::string(97, 'x') + "." + std::string(97, 'y');
  // The rows change one thing at a time: the inbox forms, an empty element, a null subject, the
  // length limit, then an unknown queue and an unknown transport. The closure can be null because
  // nothing is sent or drained in this test.
  const struct {
    vexaQueue queue;
    vexaTransport transport;
    const char* subject;
    vexaStatus status;
  } cases[] = {
      {queue_, kIntra, "_INBOX.7", VEXA_SUCCESS},
      {queue_, kIntra, "_INBOX.7.8", VEXA_INVALID_SUBJECT},
      {queue_, kIntra, "_INBOX.*", VEXA_INVALID_SUBJECT},
      {queue_, kIntra, "a..b", VEXA_INVALID_SUBJECT},
      {queue_, kIntra, nullptr, VEXA_INVALID_SUBJECT},
      {queue_, kIntra, longest.c_str(), VEXA_SUCCESS},
      {queue_, kIntra, tooLong.c_str(), VEXA_INVALID_SUBJECT},
      {9999, kIntra, "a", VEXA_INVALID_QUEUE},
      {queue_, 9999, "a", VEXA_INVALID_TRANSPORT},
  };
  for (const auto& c : cases) {
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, c.queue, recordMessage, c.transport, c.subject,
                                       nullptr),
              c.status)
        << (c.subject != nullptr ? c.subject : "(null)");
  }
}

// Value 1 takes the publish path and value 2 the inbound path. Both reach only the exact inbox
// listener, while the plain message 3 shows that the ">" listener does work.
TEST_F(Transports, WildcardListenersNeverSeeInboxMessages) {
  Received all, inbox;
  listen(queue_, ">", all);
  listen(queue_, "_INBOX.42", inbox);
  ASSERT_EQ(publish("_INBOX.42", 1), VEXA_SUCCESS);
  // Inbound batches follow the same rule through the inbox flag.
  vexaMsg batch[] = {message("_INBOX.42", 2), message("plain", 3)};
  ASSERT_EQ(_vexaTransport_DeliverFromDaemon(nullptr, batch, 2, kIntra), VEXA_SUCCESS);
  drain(queue_);
  EXPECT_EQ(inbox.values, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(all.values, (std::vector<int32_t>{3}));
}

TEST_F(Transports, InboxNamesCountUpAndNeedRoomForTheirTerminator) {
  char name[16];
  ASSERT_EQ(vexaTransport_CreateInbox(kIntra, name, sizeof name), VEXA_SUCCESS);
  EXPECT_STREQ(name, "_INBOX.1");
  ASSERT_EQ(vexaTransport_CreateInbox(kIntra, name, sizeof name), VEXA_SUCCESS);
  EXPECT_STREQ(name, "_INBOX.2");
  // Eight characters need nine bytes with the terminator. The failed call does not use up its
  // number: the next one, with room for 9, still gets "_INBOX.3".
  EXPECT_EQ(vexaTransport_CreateInbox(kIntra, name, 8), VEXA_INSUFFICIENT_BUFFER)
      << "\"_INBOX.3\" is 8 characters";
  EXPECT_EQ(vexaTransport_CreateInbox(kIntra, name, 9), VEXA_SUCCESS);
  EXPECT_STREQ(name, "_INBOX.3");
  EXPECT_EQ(vexaTransport_CreateInbox(kIntra, nullptr, 9), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaTransport_CreateInbox(9999, name, sizeof name), VEXA_INVALID_TRANSPORT);
}

TEST_F(Transports, SendStatuses) {
  EXPECT_EQ(vexaTransport_Send(kIntra, nullptr), VEXA_INVALID_MESSAGE);
  vexaMsg bare = message(nullptr, 1);
  EXPECT_EQ(vexaTransport_Send(kIntra, bare), VEXA_NOT_FOUND) << "no send subject";
  // The send subject is read from the field "sub". With a field of that name but of text type, the
  // status changes from "not found" to "invalid subject".
  vexaMsg_AddStringEx(bare, "sub", "text, not a subject", 0);
  EXPECT_EQ(vexaTransport_Send(kIntra, bare), VEXA_INVALID_SUBJECT);
  // A failed send leaves the message with the caller, which is why bare could be sent twice and
  // must be destroyed here.
  vexaMsg_Destroy(bare);
  vexaMsg reserved = message("_QV.WARN.X", 1);
  EXPECT_EQ(vexaTransport_Send(kIntra, reserved), VEXA_INVALID_SUBJECT)
      << "\"_QV\" subjects are for hidden transports";
  vexaMsg_Destroy(reserved);
  vexaMsg plain = message("a", 1);
  EXPECT_EQ(vexaTransport_Send(9999, plain), VEXA_INVALID_TRANSPORT);
  vexaMsg_Destroy(plain);
  EXPECT_EQ(vexaTransport_Destroy(kIntra), VEXA_NOT_PERMITTED);
  // With both the reply and the request null, the missing reply message decides the status.
  EXPECT_EQ(vexaTransport_SendReply(kIntra, nullptr, nullptr), VEXA_INVALID_MESSAGE);
}

// The second message has no subject, so the batch ends there with that message's status. The first
// is already delivered and stays so, the third is never sent, and all three remain the caller's to
// destroy.
TEST_F(Transports, SendvStopsAtTheFirstFailure) {
  Received got;
  listen(queue_, "v.>", got);
  vexaMsg batch[] = {message("v.1", 1), message(nullptr, 2), message("v.3", 3)};
  EXPECT_EQ(vexaTransport_Sendv(kIntra, nullptr, 3), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaTransport_Sendv(kIntra, batch, 3), VEXA_NOT_FOUND);
  drain(queue_);
  EXPECT_EQ(got.values, (std::vector<int32_t>{1}));
  for (vexaMsg m : batch) vexaMsg_Destroy(m);
}

TEST_F(Transports, SettingsOfNetworkTransportsAreRefusedElsewhere) {
  const char* text = nullptr;
  uint32_t limit = 0;
  EXPECT_EQ(vexaTransport_SetBatchSize(kIntra, 10), VEXA_IN_PROCESS_ONLY);
  EXPECT_EQ(vexaTransport_SetDescription(kIntra, "d"), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_GetDescription(kIntra, &text), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_GetDescription(kIntra, nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaTransport_GetService(kIntra, &text), VEXA_INVALID_TRANSPORT);
  EXPECT_EQ(vexaTransport_SetHidden(kIntra, 1), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_SetBatchMode(kIntra, 1), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_GetSendingWaitLimit(kIntra, &limit), VEXA_NOT_PERMITTED);
  // Zero seconds is refused before the transport's kind is looked at, hence "invalid argument" and
  // not "not permitted" as in the lines above.
  EXPECT_EQ(vexaTransport_RequestReliability(kIntra, 0), VEXA_INVALID_ARGUMENT);
  // Starts at 1 so that the 0 below proves the call wrote it. Success on this transport is the
  // answer outside a daemon, so the expectation holds only for such a build.
  uint16_t port = 1;
  EXPECT_EQ(_vexaTransport_GetSrcPort(kIntra, &port), VEXA_SUCCESS);
  EXPECT_EQ(port, 0);
  vexaTransport created = 0;
  EXPECT_EQ(vexaTransport_Create(nullptr, "", "", ""), VEXA_INVALID_ARGUMENT);
  // Relies on no daemon listening on port 1 of the local host. Only failure is expected, not a
  // particular status.
  EXPECT_NE(vexaTransport_Create(&created, "", "", "tcp:127.0.0.1:1"), VEXA_SUCCESS);
}

// The messages are created inside the calls, so the test keeps no handle to destroy them.
// Ownership passes to Distribute even when the transport is unknown.
TEST_F(Transports, DistributeConsumesTheMessageOnEveryPath) {
  Received got;
  listen(queue_, "d", got);
  ASSERT_EQ(vexaTransport_Distribute(kIntra, message("d", 7)), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_Distribute(9999, message("d", 8)), VEXA_INVALID_TRANSPORT);
  drain(queue_);
  EXPECT_EQ(got.values, (std::vector<int32_t>{7}));
}

TEST_F(Transports, InboundBatchesCopyPerListenerOrStopAtTheFirst) {
  Received first, second;
  listen(queue_, "m.x", first);
  listen(other_, "m.*", second);
  vexaMsg batch[] = {message("m.x", 1), message("m.x", 2), message("m.y", 3)};
  ASSERT_EQ(_vexaTransport_DeliverFromDaemon(nullptr, batch, 3, kIntra), VEXA_SUCCESS);
  drain(queue_);
  drain(other_);
  EXPECT_EQ(first.values, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(second.values, (std::vector<int32_t>{1, 2, 3}));

  // Comes last because it changes how the transport delivers from here on. The two listeners hold
  // 2 + 3 = 5 values so far; one more copy makes 6, whereas a copy for each would make 7. Which
  // listener gets it is left open.
  ASSERT_EQ(vexaTransport_DisableMultipleMatch(kIntra), VEXA_SUCCESS);
  vexaMsg single[] = {message("m.x", 4)};
  ASSERT_EQ(_vexaTransport_DeliverFromDaemon(nullptr, single, 1, kIntra), VEXA_SUCCESS);
  drain(queue_);
  drain(other_);
  EXPECT_EQ(first.size() + second.size(), 6u) << "one listener only";
}

// Collects what the library logs while it lives.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) { vexa::log::setStream(file_); }
  // The library must let go of the stream before it is closed, or later logging would write to a
  // closed file.
  ~CapturedLog() {
    vexa::log::releaseStream(file_);
    std::fclose(file_);
  }
  // Counts over everything logged since construction, so successive results add up and never start
  // again from zero.
  int count(const std::string& text) {
    // Flushing makes buffered log lines readable. The loop then reads to the end of the file,
    // which leaves the position where the library's next line must be appended and allows the
    // stream to switch back to writing.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, file_)) all.append(chunk, n);
    int found = 0;
    // The search resumes one character after each hit, so overlapping matches would count too:
    // "aa" is found twice in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      ++found;
    return found;
  }

 private:
  FILE* file_;
};

TEST_F(Transports, UnhandledWarningsAreLoggedUnlessSuppressed) {
  constexpr const char* kLine = "NOX/Velorin Error Not Handled by Process:";
  CapturedLog log;
  // The WARN advisory has no listener and adds a line; INFO adds none, giving 1. The two inbound
  // ERROR messages bring it to 3, and after the suppression a further one leaves it at 3.
  vexaTransport_SendAdvisory(kIntra, "WARN", "SYSTEM", "NOBODY", nullptr);
  vexaTransport_SendAdvisory(kIntra, "INFO", "SYSTEM", "NOBODY", nullptr);
  EXPECT_EQ(log.count(kLine), 1) << "WARN and ERROR only";
  vexaMsg inbound[] = {message("_QV.ERROR.SYSTEM.X", 1), message("_QV.ERROR.SYSTEM.X", 2)};
  _vexaTransport_DeliverFromDaemon(nullptr, inbound, 2, kIntra);
  EXPECT_EQ(log.count(kLine), 3) << "once per message";
  ASSERT_EQ(_vexaTransport_SuppressUnhandledAdvisories(kIntra), VEXA_SUCCESS);
  vexaMsg quiet[] = {message("_QV.ERROR.SYSTEM.X", 3)};
  _vexaTransport_DeliverFromDaemon(nullptr, quiet, 1, kIntra);
  EXPECT_EQ(log.count(kLine), 3);
}

// ---- request and reply -----------------------------------------------------------

// Answers every request on "svc" with its "n" doubled, once `hold` requests
// are waiting.
struct Replier {
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  size_t hold = 1;
  // Detached requests owned by the replier until they are answered. There is no lock, as answer
  // runs from the single dispatcher on this queue.
  std::vector<vexaMsg> waiting;
};

void answer(vexaEvent, vexaMsg request, void* closure) {
  auto* replier = static_cast<Replier*>(closure);
  // Without detaching, the request would not outlast this callback, yet it may have to wait for
  // later ones. From here on answer must destroy it.
  ASSERT_EQ(vexaMsg_Detach(request), VEXA_SUCCESS);
  replier->waiting.push_back(request);
  // With hold at 5, the first four calls return here and the fifth answers all five.
  if (replier->waiting.size() < replier->hold) return;
  for (vexaMsg waiting : replier->waiting) {
    int32_t n = 0;
    vexaMsg_GetI32Ex(waiting, "n", &n, 0);
    vexaMsg reply = nullptr;
    vexaMsg_Create(&reply);
    vexaMsg_AddI32Ex(reply, "n", n * 2, 0);
    // The request tells where the reply goes, so it is destroyed only after the reply is sent.
    // Sending leaves the reply with the caller, so it is destroyed too.
    EXPECT_EQ(vexaTransport_SendReply(kIntra, reply, waiting), VEXA_SUCCESS);
    vexaMsg_Destroy(reply);
    vexaMsg_Destroy(waiting);
  }
  replier->waiting.clear();
}

class Requests : public Transports {
 protected:
  // The dispatcher comes last: once it runs, answer may be called from its thread, and by then
  // hold and the listener must be in place.
  void startReplier(size_t hold) {
    replier_.hold = hold;
    ASSERT_EQ(vexaQueue_Create(&replier_.queue), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&replier_.listener, replier_.queue, answer, kIntra, "svc",
                                       &replier_),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&replier_.dispatcher, replier_.queue, -1), VEXA_SUCCESS);
  }
  void TearDown() override {
    // The dispatcher has to go before the base class tears down and before replier_ is destroyed,
    // since answer works on that member. It is 0 in tests that never started a replier.
    if (replier_.dispatcher != 0) vexaDispatcher_Destroy(replier_.dispatcher);
    Transports::TearDown();
  }
  Replier replier_;
};

TEST_F(Requests, ARequestGetsItsReply) {
  startReplier(1);
  vexaMsg request = message("svc", 21);
  vexaMsg reply = nullptr;
  // The ten seconds are only an upper limit; the call returns when the reply is there.
  ASSERT_EQ(vexaTransport_SendRequest(kIntra, request, &reply, 10.0), VEXA_SUCCESS);
  int32_t n = 0;
  ASSERT_EQ(vexaMsg_GetI32Ex(reply, "n", &n, 0), VEXA_SUCCESS);
  EXPECT_EQ(n, 42);
  // SendRequest leaves the inbox it made as the request's reply subject. The text is read from the
  // request, which is therefore destroyed only at the end.
  const char* inbox = nullptr;
  ASSERT_EQ(vexaMsg_GetReplySubject(request, &inbox), VEXA_SUCCESS);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(inbox).rfind("_INBOX.", 0), 0u);
  EXPECT_EQ(vexaTransport_HasInterest(kIntra, inbox), 0) << "the reply listener is gone";
  vexaMsg_Destroy(reply);
  vexaMsg_Destroy(request);
}

TEST_F(Requests, NoReplierTimesOutAndLeavesNoListener) {
  vexaMsg request = message("nobody", 1);
  vexaMsg reply = nullptr;
  // Nobody listens on "nobody", so the call waits its full 0.05 seconds. The reply pointer stays
  // null, and the temporary inbox listener is removed on this path as well.
  EXPECT_EQ(vexaTransport_SendRequest(kIntra, request, &reply, 0.05), VEXA_TIMEOUT);
  EXPECT_EQ(reply, nullptr);
  const char* inbox = nullptr;
  ASSERT_EQ(vexaMsg_GetReplySubject(request, &inbox), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_HasInterest(kIntra, inbox), 0);
  vexaMsg_Destroy(request);
  vexaMsg noSubject = message(nullptr, 1);
  EXPECT_EQ(vexaTransport_SendRequest(kIntra, noSubject, &reply, 0.05), VEXA_NOT_FOUND);
  vexaMsg_Destroy(noSubject);
}

TEST_F(Requests, AtMostFourPrivateQueuesAreKept) {
  // Taken before the replier starts, so it includes the fixture's two queues but not the replier's
  // own.
  const size_t queuesBefore = vexa::registry::idsOfType(VEXA_OBJECT_QUEUE).size();
  constexpr int kRequests = 5;
  startReplier(kRequests);  // answers once all five wait, so five queues are in use
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, i] {
      vexaMsg request = message("svc", i);
      vexaMsg reply = nullptr;
      // If fewer than five requests arrived, none would be answered; the limit of 30 seconds turns
      // that into a failed count instead of a hang.
      if (vexaTransport_SendRequest(kIntra, request, &reply, 30.0) == VEXA_SUCCESS) {
        // Starts at -1, not 0, so that a failed read cannot pass for the right answer to request
        // 0.
        int32_t n = -1;
        vexaMsg_GetI32Ex(reply, "n", &n, 0);
        if (n == 2 * i) ++answered;
        vexaMsg_Destroy(reply);
      }
      vexaMsg_Destroy(request);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kRequests);
  // All five requests were open at once and each needed a queue. After the joins only four of
  // those remain, so the fifth was not kept.
  EXPECT_EQ(vexa::registry::idsOfType(VEXA_OBJECT_QUEUE).size(), queuesBefore + 1 + 4)
      << "the replier's queue and four kept request queues";
}

}  // namespace
