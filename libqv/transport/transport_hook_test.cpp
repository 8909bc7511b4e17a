// Transport hooks (send, delivery, destroy) and the inbox monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "events_test_support.h"
#include "msg_internal.h"

namespace {

using vexa::test::drain;
using vexa::test::publish;
using vexa::test::Received;
using vexa::test::recordMessage;

// Checks the callbacks that can be hung on a transport's sends, deliveries and destruction, then
// the monitors that watch for the loss of an inbox's owner. The fixture keeps one plain listener
// for "h.>" on the intra-process transport, and what it receives gathers in got_. Callbacks report
// through their closure, usually a struct or counter on the test's stack. Send and destroy hooks
// run inside the call that triggers them, while listeners and monitors see nothing until drain()
// dispatches the queue, so the tests publish, drain and only then compare.
constexpr vexaTransport kIntra = VEXA_PROCESS_TRANSPORT;

class Hooks : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    // A fatal assertion in SetUp keeps the test body from running, so the tests may use queue_ and
    // listener_ without checking them again.
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    // The address of got_ is the closure, so the fixture has to outlive each dispatch of the
    // queue.
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, recordMessage, kIntra, "h.>", &got_),
              VEXA_SUCCESS);
  }
  vexaQueue queue_ = 0;
  vexaEvent listener_ = 0;
  Received got_;
};

// Replaces every outbound message with one whose "n" is 100.
vexaStatus replaceWithHundred(vexaTransport, vexaMsg* message, void* closure) {
  // The subject pointer belongs to the outgoing message, so it is used while that message is still
  // in place.
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(*message, &subject);
  vexaMsg replacement = nullptr;
  vexaMsg_Create(&replacement);
  vexaMsg_AddI32Ex(replacement, "n", 100, 0);
  // The new message starts without a send subject; without this copy the transport would have
  // nothing to route it by and the "h.>" listener would not be reached.
  vexaMsg_SetSendSubject(replacement, subject);
  *message = replacement;
  *static_cast<vexaMsg*>(closure) = replacement;
  // Neither message is destroyed here: the code that runs the hooks releases the one that was
  // replaced.
  return VEXA_SUCCESS;
}

TEST_F(Hooks, ASendHookMayReplaceTheMessage) {
  vexaMsg replacement = nullptr;
  vexaTransportHook hook = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&hook, kIntra, replaceWithHundred, nullptr,
                                             &replacement),
            VEXA_SUCCESS);
  ASSERT_EQ(publish("h.1", 1), VEXA_SUCCESS);
  drain(queue_);
  // The message was published with n = 1, so a value of 100 can only come from the replacement.
  EXPECT_EQ(got_.values, (std::vector<int32_t>{100}));
  // Only the pointer is compared, as proof that the hook ran; the test holds no reference that
  // would let it read the message.
  ASSERT_NE(replacement, nullptr);
  ASSERT_EQ(vexaTransportHook_Destroy(hook), VEXA_SUCCESS);
  ASSERT_EQ(publish("h.2", 2), VEXA_SUCCESS);
  drain(queue_);
  // Values accumulate over both rounds: 100 from the hooked send, then 2 unchanged because the
  // hook is gone.
  EXPECT_EQ(got_.values, (std::vector<int32_t>{100, 2}));
}

vexaStatus refuse(vexaTransport, vexaMsg*, void* closure) {
  // Counted before refusing, so the test can tell a hook that refused from one that was not
  // called.
  ++*static_cast<std::atomic<int>*>(closure);
  return VEXA_NOT_PERMITTED;
}

vexaStatus pass(vexaTransport, vexaMsg*, void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
  return VEXA_SUCCESS;
}

TEST_F(Hooks, ARefusingSendHookStopsTheSendAndTheHooksAfterIt) {
  std::atomic<int> refused{0}, later{0};
  vexaTransportHook first = nullptr, second = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&first, kIntra, refuse, nullptr, &refused),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&second, kIntra, pass, nullptr, &later),
            VEXA_SUCCESS);
  // The status returned by the hook comes back to the sender unchanged. Hooks run in the order of
  // their creation, so the refusal by the first leaves the second uncalled.
  EXPECT_EQ(publish("h.1", 1), VEXA_NOT_PERMITTED);
  drain(queue_);
  // Checked after a drain, so an empty result means that nothing was queued, not that dispatch is
  // still to come.
  EXPECT_EQ(got_.size(), 0u);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(later.load(), 0);
  vexaTransportHook_Destroy(first);
  vexaTransportHook_Destroy(second);
}

// Refuses the messages whose "n" is odd.
vexaStatus dropOdd(vexaTransport, vexaMsg* message, void*) {
  int32_t n = 0;
  vexaMsg_GetI32Ex(*message, "n", &n, 0);
  // Comparing with 0 rather than 1 also catches negative odd numbers, since -3 % 2 is -1 in C++.
  return n % 2 == 0 ? VEXA_SUCCESS : VEXA_NOT_PERMITTED;
}

TEST_F(Hooks, ADeliveryHookDropsMessagesForPlainAndVectorListeners) {
  vexaTransportHook hook = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateDeliveryHook(&hook, kIntra, dropOdd, nullptr, nullptr),
            VEXA_SUCCESS);
  // A vector callback receives no closure, and a lambda with captures does not convert to a
  // function pointer, so the results need static storage.
  static Received vectorGot;
  // Static storage keeps its values when the test is repeated in one process, hence the reset.
  vectorGot.values.clear();
  vexaEvent vector = 0;
  ASSERT_EQ(vexaEvent_CreateVectorListener(
                &vector, queue_,
                [](vexaMsg messages[], uint32_t count) {
                  // One call may carry several messages, so the whole array is walked and its
                  // order kept.
                  for (uint32_t i = 0; i < count; ++i) vectorGot.add(messages[i]);
                },
                kIntra, "h.>", nullptr),
            VEXA_SUCCESS);
  // Sends of 1 and 3 succeed as well: a refusal by a delivery hook drops the message at the
  // listener's side and is not reported to the sender.
  for (int n = 1; n <= 4; ++n) ASSERT_EQ(publish("h.x", n), VEXA_SUCCESS);
  drain(queue_);
  EXPECT_EQ(got_.values, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(vectorGot.values, (std::vector<int32_t>{2, 4}));
  vexaTransportHook_Destroy(hook);
}

// What a send hook saw of the message the transport sends.
struct SentMarks {
  vexaMsg original = nullptr;
  bool copied = false;
  uint8_t routed = 0;
  uint8_t ownAdvisory = 0;
};

vexaStatus noteMarks(vexaTransport, vexaMsg* message, void* closure) {
  auto* seen = static_cast<SentMarks*>(closure);
  // Identity is judged by address: a pointer other than the one handed to the send means that the
  // transport made its own copy.
  seen->copied = *message != seen->original;
  seen->routed = (*message)->routing.routed;
  seen->ownAdvisory = (*message)->routing.ownAdvisory;
  return VEXA_SUCCESS;
}

// A message with fields of other layers goes out as a copy of its data
// and subjects; the routing marks of the daemon flavour go with it, so a
// router's sends stay marked as routed and the daemon's own advisories as
// its own.
TEST_F(Hooks, RoutedAndOwnAdvisoryMarksSurviveTheStrippedCopy) {
  SentMarks seen;
  vexaTransportHook hook = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&hook, kIntra, noteMarks, nullptr, &seen),
            VEXA_SUCCESS);
  // All four combinations are tried. {1, 0} and {0, 1} would expose swapped marks, {1, 1} a lost
  // one and {0, 0} one that is set regardless.
  const struct { uint8_t routed, ownAdvisory; } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
  for (const auto& each : cases) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 1, 0), VEXA_SUCCESS);
    ASSERT_EQ(vexaMsg_SetSendSubject(message, "h.marked"), VEXA_SUCCESS);
    _vexaMsg_SetEnvelopeCheck(message);
    message->routing.routed = each.routed;
    message->routing.ownAdvisory = each.ownAdvisory;
    // Reset for each round with copied false, so a hook that is not called fails the check below
    // instead of passing on the previous round's result.
    seen = SentMarks{message};
    EXPECT_EQ(vexaTransport_Send(kIntra, message), VEXA_SUCCESS);
    EXPECT_TRUE(seen.copied) << "fields of other layers are stripped";
    EXPECT_EQ(seen.routed, each.routed);
    EXPECT_EQ(seen.ownAdvisory, each.ownAdvisory);
    // The send leaves the caller's message with the caller, who destroys it in each round.
    vexaMsg_Destroy(message);
  }
  drain(queue_);
  EXPECT_EQ(got_.size(), 4u);
  vexaTransportHook_Destroy(hook);
}

TEST_F(Hooks, CreationArguments) {
  vexaTransportHook hook = nullptr;
  EXPECT_EQ(vexaTransportHook_CreateSendHook(nullptr, kIntra, pass, nullptr, nullptr),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaTransportHook_CreateSendHook(&hook, kIntra, nullptr, nullptr, nullptr),
            VEXA_INVALID_ARGUMENT);
  // Output pointer and callback are valid here, which leaves the unknown transport id as the only
  // reason to fail.
  EXPECT_EQ(vexaTransportHook_CreateDisconnectHook(&hook, 9999, pass, nullptr),
            VEXA_INVALID_TRANSPORT);
  EXPECT_EQ(vexaTransportHook_Destroy(nullptr), VEXA_INVALID_ARGUMENT);
}

TEST_F(Hooks, DestroyHooksRunAroundTheDestroyOfACircuit) {
  const char* connect = nullptr;
  vexaTransport circuit = 0;
  // A circuit is created for this test because the transport has to be destroyed, which would not
  // do for the shared intra-process one.
  ASSERT_EQ(vexaTransport_CreateAcceptVc(&circuit, &connect, kIntra), VEXA_SUCCESS);
  struct Seen {
    std::atomic<int> before{0}, after{0};
    vexaTransport circuit = 0;
    vexaStatus sendDuringBefore = 0;
  } seen;
  seen.circuit = circuit;
  vexaTransportHook before = nullptr, after = nullptr;
  ASSERT_EQ(vexaTransportHook_CreateBeforeDestroyHook(
                &before, circuit,
                [](vexaTransport id, vexaMsg*, void* c) -> vexaStatus {
                  auto* s = static_cast<Seen*>(c);
                  ++s->before;
                  // Marked destroyed already: its id is refused.
                  char inbox[64];
                  // Creating an inbox needs a lookup of the id, so its status shows whether the
                  // transport can still be found while the hook runs.
                  s->sendDuringBefore = vexaTransport_CreateInbox(id, inbox, sizeof inbox);
                  return VEXA_SUCCESS;
                },
                &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaTransportHook_CreateAfterDestroyHook(
                &after, circuit,
                [](vexaTransport, vexaMsg*, void* c) -> vexaStatus {
                  ++static_cast<Seen*>(c)->after;
                  return VEXA_SUCCESS;
                },
                &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_Destroy(circuit), VEXA_SUCCESS);
  // Read without a drain: both hooks have finished by the time the destroy call returns.
  EXPECT_EQ(seen.before.load(), 1);
  EXPECT_EQ(seen.after.load(), 1);
  EXPECT_EQ(seen.sendDuringBefore, VEXA_INVALID_TRANSPORT);
  EXPECT_EQ(vexaTransport_Destroy(circuit), VEXA_INVALID_TRANSPORT);
  // Hooks outlive their transport until their creator destroys them.
  EXPECT_EQ(vexaTransportHook_Destroy(before), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransportHook_Destroy(after), VEXA_SUCCESS);
}

// ---- inbox monitor -----------------------------------------------------------------

struct Watch {
  std::atomic<int> fired{0};
  std::atomic<int> completed{0};
};

void onGone(vexaInboxMonitor, void* closure) { ++static_cast<Watch*>(closure)->fired; }
// The destroy call takes no closure of its own; the completion callback gets the one given when
// the monitor was created, so both counters can live in one Watch.
void onComplete(vexaInboxMonitor, void* closure) { ++static_cast<Watch*>(closure)->completed; }

// Raises a daemon advisory on the intra-process transport with one extra
// field.
void advise(const char* name, const char* field, const char* text, uint16_t cid = 0) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  // A fatal assertion in a helper returns from the helper only; the calling test goes on and fails
  // at its own checks.
  ASSERT_EQ(_vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", name, nullptr), VEXA_SUCCESS);
  if (text != nullptr) vexaMsg_AddStringEx(message, field, text, 0);
  // A cid of 0 stands for "no field", which makes the advisory concern the whole host.
  if (cid != 0) vexaMsg_AddIPPort16Ex(message, "cid", cid, 0);
  ASSERT_EQ(vexaTransport_Distribute(kIntra, message), VEXA_SUCCESS);
}

class InboxMonitors : public Hooks {};

TEST_F(InboxMonitors, InboxNamesAreParsed) {
  // The first two names are the accepted forms, without and with a "U" element. The next four fail
  // on the first element, an empty element, non-hex digits after "U", and missing elements after
  // "U12". The last has a 25-character second element and is reported with the memory status, not
  // the subject one.
  const struct {
    const char* inbox;
    vexaStatus status;
  } cases[] = {
      {"_INBOX.C0A80001.3F2.1", VEXA_SUCCESS},
      {"_INBOX.C0A80001.U1A2B.3F2.1", VEXA_SUCCESS},
      {"OTHER.C0A80001.1", VEXA_INVALID_SUBJECT},
      {"_INBOX..1", VEXA_INVALID_SUBJECT},
      {"_INBOX.C0A80001.Uzz.1", VEXA_INVALID_SUBJECT},
      {"_INBOX.C0A80001.U12", VEXA_INVALID_SUBJECT},
      {"_INBOX.0123456789012345678901234.1", VEXA_MEMORY_ALLOCATION_FAILED},
  };
  Watch watch;
  for (const auto& c : cases) {
    vexaInboxMonitor monitor = nullptr;
    vexaStatus status =
        vexaInboxMonitor_Create(&monitor, queue_, onGone, kIntra, c.inbox, &watch);
    EXPECT_EQ(status, c.status) << c.inbox;
    if (status == VEXA_SUCCESS) vexaInboxMonitor_Destroy(monitor);
  }
  drain(queue_);
}

TEST_F(InboxMonitors, FiresOnceForTheAdvisoriesThatConcernTheInbox) {
  Watch watch;
  vexaInboxMonitor monitor = nullptr;
  ASSERT_EQ(vexaInboxMonitor_Create(&monitor, queue_, onGone, kIntra,
                                    "_INBOX.C0A80001.U00FF.77.3", &watch),
            VEXA_SUCCESS);
  // Same host as the inbox, but client 0x0100 (256) is not the inbox's U00FF (255), so the field
  // alone has to rule it out.
  advise("HOST.STOP.C0A80001", "", nullptr, 0x0100);                    // another client
  advise("SESSION.STOP.C0A80001", "id", "C0A80001.U00FF.78");            // another session
  // The advisory's name fits the inbox; only the "tport" text differs, so the field decides and
  // not the name.
  advise("UNREACHABLE.TRANSPORT.C0A80001.U00FF.77", "tport", "other");  // another transport
  drain(queue_);
  EXPECT_EQ(watch.fired.load(), 0);
  advise("HOST.STOP.C0A80001", "", nullptr, 0x00FF);
  // This would fire a fresh monitor too, since its id is the inbox name without "_INBOX" and the
  // final "3".
  advise("SESSION.STOP.C0A80001", "id", "C0A80001.U00FF.77");
  drain(queue_);
  EXPECT_EQ(watch.fired.load(), 1) << "the second matching advisory calls nothing";
  // Having fired does not end the monitor: it still has to be destroyed, and that still yields one
  // completion.
  ASSERT_EQ(vexaInboxMonitor_DestroyEx(monitor, onComplete), VEXA_SUCCESS);
  drain(queue_);
  EXPECT_EQ(watch.completed.load(), 1);
}

TEST_F(InboxMonitors, AWholeHostStopAndAnUnreachableTransportFireToo) {
  for (int which = 0; which < 2; ++which) {
    // A fresh Watch and monitor for each round, because a monitor fires only once.
    Watch watch;
    vexaInboxMonitor monitor = nullptr;
    ASSERT_EQ(vexaInboxMonitor_Create(&monitor, queue_, onGone, kIntra, "_INBOX.0A000001.12.5",
                                      &watch),
              VEXA_SUCCESS);
    if (which == 0)
      advise("HOST.STOP.0A000001", "", nullptr);  // no "cid": the whole host
    else
      advise("UNREACHABLE.TRANSPORT.0A000001.12", "tport", "0A000001.12");
    drain(queue_);
    EXPECT_EQ(watch.fired.load(), 1) << which;
    vexaInboxMonitor_Destroy(monitor);
    // Drained before the Watch leaves scope at the end of the round, so that nothing still queued
    // can refer to it.
    drain(queue_);
  }
}

TEST_F(InboxMonitors, ADestroyedMonitorCompletesOnceAndNeverFires) {
  Watch watch;
  vexaInboxMonitor monitor = nullptr;
  ASSERT_EQ(vexaInboxMonitor_Create(&monitor, queue_, onGone, kIntra, "_INBOX.0A000002.9.1",
                                    &watch),
            VEXA_SUCCESS);
  advise("HOST.STOP.0A000002", "", nullptr);  // queued, not yet dispatched
  // The matching advisory is already in the queue here, so the drain that follows must skip the
  // firing callback and still run the completion.
  ASSERT_EQ(vexaInboxMonitor_DestroyEx(monitor, onComplete), VEXA_SUCCESS);
  drain(queue_);
  EXPECT_EQ(watch.fired.load(), 0);
  EXPECT_EQ(watch.completed.load(), 1);
  EXPECT_EQ(vexaInboxMonitor_DestroyEx(nullptr, nullptr), VEXA_INVALID_ARGUMENT);
}

}  // namespace
