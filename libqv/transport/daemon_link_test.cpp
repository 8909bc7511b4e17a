// Network transports against a scripted daemon on loopback: the exact
// hand-shake bytes, the two inits and their fields, refusals, listen and
// cancel order, data both ways, settings, link loss with its advisory and
// the reconnect under the same name, a send failing while batches arrive,
// the bound of an unanswered init, settings and listeners changing while
// the IO thread delivers, the automatic daemon start, and the reconnect
// back-off on a driven clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events_test_support.h"
#include "object_id_internal.h"
#include "scripted_daemon.h"
#include "session_record.h"
#include "tcp_socket_record.h"
#include "transport_record.h"
#include "transport_session.h"
#include "util/clock.h"

namespace {

using vexa::test::drain;
using vexa::test::fieldNames;
using vexa::test::Received;
using vexa::test::recordMessage;
using vexa::test::ScriptedDaemon;
using vexa::test::unusedPort;

// Reads a field of the envelope, not of the body. A missing field gives "(none)", so a comparison
// fails with readable text, and the value is copied before the envelope is destroyed.
std::string text(vexaMsg message, const char* name) {
  vexaMsg envelope = nullptr;
  vexaMsg_GetEnvelope(message, &envelope);
  const char* value = nullptr;
  std::string out =
      vexaMsg_GetStringEx(envelope, name, &value, 0) == VEXA_SUCCESS && value ? value : "(none)";
  vexaMsg_Destroy(envelope);
  return out;
}

// The widening to uint32_t comes before the shift, since a byte of 0x80 or more shifted by 24 as
// an int would reach the sign bit. The bytes 0, 0, 0, 4 give 4.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Holds the one transport that most tests use. A test that destroys it itself, or expects its
// creation to fail, sets the id back to 0 so that TearDown does not destroy it.
class DaemonLink : public vexa::test::OpenLibrary {
 protected:
  void TearDown() override {
    // The transport goes before the base class's TearDown runs.
    if (transport_ != 0) vexaTransport_Destroy(transport_);
    OpenLibrary::TearDown();
  }
  vexaStatus create(const std::string& spec) {
    return vexaTransport_Create(&transport_, "7500", "", spec.c_str());
  }
  vexaTransport transport_ = 0;
};

TEST_F(DaemonLink, HandshakeBytesAndTheTwoInits) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  // Three words: zero, version 4 and flag 0, because the specification names the host.
  const auto greeting = daemon.clientGreeting();
  EXPECT_EQ(std::vector<unsigned char>(greeting.begin(), greeting.end()),
            (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}))
      << "the specification names a host: flag 0";
  const auto block = daemon.clientBlock();
  EXPECT_EQ(be32(&block[0]), 3u) << "a proposal is answered with a counter-proposal";
  EXPECT_EQ(be32(&block[4]), 2u);
  // A 16-bit big-endian field put together by hand, as be32 would read four bytes.
  EXPECT_EQ(block[14] << 8 | block[15], 1);
  // 67108864 is 64 MiB, and both limits of the answer carry it.
  EXPECT_EQ(be32(&block[20]), 67108864u);
  EXPECT_EQ(be32(&block[24]), 67108864u);

  // Three frames complete the opening: the init without a session name, the init with it and the
  // interest in the session's own inboxes.
  ASSERT_TRUE(daemon.waitForFrames(3));
  const auto frames = daemon.frames();
  ASSERT_EQ(frames[0].mtype, "I");
  EXPECT_EQ(fieldNames(frames[0].message),
            (std::vector<std::string>{"mtype", "userid", "service", "network", "vmaj", "vmin",
                                      "vupd", "pid", "rc", "ipaddr"}))
      << "no session name in the first init";
  ASSERT_EQ(frames[1].mtype, "I");
  EXPECT_EQ(text(frames[1].message, "session"), "7F000001.5C1PT");
  EXPECT_EQ(frames[2].mtype + " " + frames[2].subject, "L _INBOX.7F000001.5C1PT.>");
  char inbox[64];
  ASSERT_EQ(vexaTransport_CreateInbox(transport_, inbox, sizeof inbox), VEXA_SUCCESS);
  // The first inbox of a transport ends in 1.
  EXPECT_STREQ(inbox, "_INBOX.7F000001.5C1PT.1");
  const char* service = nullptr;
  ASSERT_EQ(vexaTransport_GetService(transport_, &service), VEXA_SUCCESS);
  EXPECT_STREQ(service, "7500");
}

TEST_F(DaemonLink, GreetingFlagWhenNoHostIsNamed) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(":" + std::to_string(daemon.port())), VEXA_SUCCESS);
  // Byte 11 is the low byte of the big-endian flag word at offset 8, so 1 here means the whole
  // flag is 1 as long as the bytes before it are zero.
  EXPECT_EQ(daemon.clientGreeting()[11], 1);
}

TEST_F(DaemonLink, GreetingVersionsBlocksAndRefusals) {
  // Each script changes a single setting from the default, so a wrong status points at that one
  // step of the opening.
  const struct {
    ScriptedDaemon::Script script;
    vexaStatus status;
    const char* what;
  } cases[] = {
      {{.greetingVersion = 3}, VEXA_SUCCESS, "version 3 is accepted like 4"},
      {{.greetingVersion = 5}, VEXA_WRONG_VERSION, "version 5"},
      {{.proposalOne = 0}, VEXA_INITIALIZATION_FAILED, "a block without its 1 is refused"},
      {{.refusal = VEXA_NOT_PERMITTED}, VEXA_NOT_PERMITTED, "the daemon's refusal"},
      {{.sendPort = false}, VEXA_SERVICE_NOT_RESOLVED, "a reply without ipport"},
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(c.script);
    // A local id rather than transport_, since several transports are made in turn and each
    // success is destroyed within its own round.
    vexaTransport transport = 0;
    vexaStatus status = vexaTransport_Create(&transport, "7500", "", daemon.spec().c_str());
    EXPECT_EQ(status, c.status) << c.what;
    if (status == VEXA_SUCCESS) vexaTransport_Destroy(transport);
  }
}

TEST_F(DaemonLink, LargeProposalsAreAnsweredWithTheCeiling) {
  // 134217728 is twice the 67108864 the client is expected to answer with, so a client that merely
  // echoed the proposal would fail here.
  ScriptedDaemon daemon({.proposalLimit = 134217728});
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  const auto block = daemon.clientBlock();
  EXPECT_EQ(be32(&block[0]), 3u);
  EXPECT_EQ(be32(&block[20]), 67108864u);
  EXPECT_EQ(be32(&block[24]), 67108864u);
}

TEST_F(DaemonLink, SpecificationErrors) {
  // No daemon is scripted: each of these specifications has to fail on its own.
  EXPECT_EQ(create("ipc:7500"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(create("-x"), VEXA_NOT_PERMITTED);
  EXPECT_EQ(create("tcp:127.0.0.1:notaport"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(create("ssl:127.0.0.1:1"), VEXA_INVALID_ARGUMENT) << "no TLS layer is registered";
  // Nothing was created, so TearDown must find no id to destroy.
  transport_ = 0;
}

TEST_F(DaemonLink, ListenAndCancelOrder) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  vexaEvent first = 0, second = 0, own = 0, foreign = 0;
  // Two listeners on one subject: the daemon should see a single "L a.b" for both.
  ASSERT_EQ(vexaEvent_CreateListener(&first, queue, recordMessage, transport_, "a.b", nullptr),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateListener(&second, queue, recordMessage, transport_, "a.b", nullptr),
            VEXA_SUCCESS);
  // This inbox lies under the session's own "_INBOX.7F000001.5C1PT.>", which was announced at the
  // opening, so neither an "L" nor a "C" is expected for it.
  ASSERT_EQ(vexaEvent_CreateListener(&own, queue, recordMessage, transport_,
                                     "_INBOX.7F000001.5C1PT.9", nullptr),
            VEXA_SUCCESS);
  EXPECT_EQ(vexaEvent_CreateListener(&foreign, queue, recordMessage, transport_,
                                     "_INBOX.0A000001.other.9", nullptr),
            VEXA_INVALID_SUBJECT)
      << "another session's inbox";
  // An inbox of another host's DAEMON is accepted, unlike the other session's inbox above, and is
  // announced by its full subject.
  ASSERT_EQ(vexaEvent_CreateListener(&foreign, queue, recordMessage, transport_,
                                     "_INBOX.0A000001.DAEMON.x", nullptr),
            VEXA_SUCCESS);
  // Destroying the first of the two "a.b" listeners must send nothing, as the second still needs
  // the subject.
  vexaEvent_DestroyEx(first, nullptr);
  vexaEvent_DestroyEx(own, nullptr);
  vexaEvent_DestroyEx(foreign, nullptr);
  // The last listener on "a.b" goes last, so its "C" marks the end of the traffic and the wait
  // below can key on it.
  vexaEvent_DestroyEx(second, nullptr);
  ASSERT_TRUE(daemon.waitFor(
      [](const auto& frames) { return !frames.empty() && frames.back().mtype == "C"; }));
  // The list is compared whole, so an extra cancel for the first listener, the own inbox or the
  // DAEMON inbox would show up here.
  EXPECT_EQ(daemon.lines("LC"), (std::vector<std::string>{"L _INBOX.7F000001.5C1PT.>", "L a.b",
                                                          "L _INBOX.0A000001.DAEMON.x", "C a.b"}));
}

TEST_F(DaemonLink, DataBothWays) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  Received got;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&listener, queue, recordMessage, transport_, "in.>", &got),
            VEXA_SUCCESS);
  vexaMsg out = nullptr;
  vexaMsg_Create(&out);
  vexaMsg_AddI32Ex(out, "n", 7, 0);
  vexaMsg_SetSendSubject(out, "out.x");
  ASSERT_EQ(vexaTransport_Send(transport_, out), VEXA_SUCCESS);
  vexaMsg_Destroy(out);
  // Sending does not wait for the daemon to read, so the test waits until the newest frame is the
  // data frame before it looks.
  ASSERT_TRUE(daemon.waitFor(
      [](const auto& frames) { return !frames.empty() && frames.back().mtype == "D"; }));
  const auto frames = daemon.frames();
  EXPECT_EQ(frames.back().subject, "out.x");

  // The daemon's direction is built by hand: an envelope with the subject, the type "D" and the
  // body nested under "data".
  vexaMsg data = nullptr;
  vexaMsg_Create(&data);
  vexaMsg_AddI32Ex(data, "n", 5, 0);
  vexaMsg envelope = nullptr;
  vexaMsg_Create(&envelope);
  vexaMsg_AddStringAsSubjectEx(envelope, "sub", "in.y", 0);
  vexaMsg_AddStringEx(envelope, "mtype", "D", 0);
  vexaMsg_AddMsgEx(envelope, "data", data, 0);
  ASSERT_TRUE(daemon.push(envelope));
  vexaMsg_Destroy(data);
  vexaMsg_Destroy(envelope);
  // No dispatcher serves this queue, so the test thread dispatches it itself, for up to 500 turns
  // of 0.02 s, about 10 s.
  for (int i = 0; i < 500 && got.size() == 0; ++i) vexaQueue_TimedDispatch(queue, 0.02);
  EXPECT_EQ(got.values, (std::vector<int32_t>{5}));
  EXPECT_EQ(got.subjects, (std::vector<std::string>{"in.y"}));
}

TEST_F(DaemonLink, SettingsTravelAsControlMessages) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaMsg reserved = nullptr;
  vexaMsg_Create(&reserved);
  vexaMsg_SetSendSubject(reserved, "_QV.INFO.X");
  // The same message is refused here and accepted once the transport is hidden, so only the hidden
  // flag can make the difference.
  EXPECT_EQ(vexaTransport_Send(transport_, reserved), VEXA_INVALID_SUBJECT);
  ASSERT_EQ(vexaTransport_SetDescription(transport_, "desk"), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_SetHidden(transport_, 1), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_Send(transport_, reserved), VEXA_SUCCESS) << "hidden transports may";
  vexaMsg_Destroy(reserved);
  ASSERT_EQ(vexaTransport_RequestReliability(transport_, 12.5), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_SetBatchSize(transport_, 1), VEXA_IN_PROCESS_ONLY);
  // Mode 0 is accepted while it is still in force. After the change to 1, going back to 0 is
  // refused, so batch mode can only be switched on.
  EXPECT_EQ(vexaTransport_SetBatchMode(transport_, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_SetBatchMode(transport_, 1), VEXA_SUCCESS);
  EXPECT_EQ(vexaTransport_SetBatchMode(transport_, 0), VEXA_NOT_PERMITTED);
  const char* description = nullptr;
  ASSERT_EQ(vexaTransport_GetDescription(transport_, &description), VEXA_SUCCESS);
  EXPECT_STREQ(description, "desk");
  // Three control messages are expected, one each for the description, the hidden flag and the
  // reliability; the batch calls add none.
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    int controls = 0;
    for (const auto& f : frames) controls += f.mtype == "S";
    return controls == 3;
  }));
  std::vector<std::string> controls;
  for (const auto& frame : daemon.frames())
    if (frame.mtype == "S") controls.push_back(text(frame.message, "control"));
  // The order is that of the calls above: description, hidden, reliability.
  EXPECT_EQ(controls, (std::vector<std::string>{"D", "C", "R"}));
}

// The closure must be a std::atomic<int> that outlives the hook, because the hook can run on
// another thread than the one reading the count.
vexaStatus countHook(vexaTransport, vexaMsg*, void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
  return VEXA_SUCCESS;
}

TEST_F(DaemonLink, LinkLossRaisesTheAdvisoryAndReconnectsUnderTheSameName) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  Received advisories;
  vexaEvent watch = 0, keep = 0;
  ASSERT_EQ(
      vexaEvent_CreateListener(&watch, queue, recordMessage, transport_, "_QV.>", &advisories),
      VEXA_SUCCESS);
  ASSERT_EQ(vexaEvent_CreateListener(&keep, queue, recordMessage, transport_, "keep.me", nullptr),
            VEXA_SUCCESS);
  std::atomic<int> disconnects{0}, reconnects{0};
  vexaTransportHook down = nullptr, up = nullptr;
  vexaTransportHook_CreateDisconnectHook(&down, transport_, countHook, &disconnects);
  vexaTransportHook_CreateReconnectHook(&up, transport_, countHook, &reconnects);
  // Four frames cover the two inits, the inbox interest and one listener, so the session is fully
  // open before the connection is dropped.
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) { return frames.size() >= 4; }));

  daemon.dropConnection();
  for (int i = 0; i < 500 && advisories.size() == 0; ++i) vexaQueue_TimedDispatch(queue, 0.02);
  ASSERT_EQ(advisories.subjects, (std::vector<std::string>{"_QV.WARN.SYSTEM.QVD.DISCONNECTED"}));
  // Read without waiting: the disconnect hook has to have run by the time the advisory is
  // dispatched.
  EXPECT_EQ(disconnects.load(), 1);

  // Every plain listener subject is announced again, after the inboxes.
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    int announced = 0;
    for (const auto& f : frames) announced += f.connection == 2 && f.mtype == "L";
    return announced == 3;
  }));
  std::vector<std::string> second;
  for (const auto& frame : daemon.frames()) {
    if (frame.connection != 2) continue;
    // An init is listed with its session name and other frames with their subject, so one list
    // checks both the order and the name.
    second.push_back(frame.mtype + " " +
                     (frame.mtype == "I" ? text(frame.message, "session") : frame.subject));
  }
  ASSERT_EQ(second.size(), 5u);
  // The two inits and the inbox interest must come first and in order. The listeners after them
  // may come in any order, so only that tail is sorted.
  std::sort(second.begin() + 3, second.end());
  // Both inits of a reconnect carry the session name, whereas the very first init of a transport
  // has none.
  EXPECT_EQ(second,
            (std::vector<std::string>{"I 7F000001.5C1PT", "I 7F000001.5C1PT",
                                      "L _INBOX.7F000001.5C1PT.>", "L _QV.>", "L keep.me"}));
  // The reconnect hook may run after the announcements reached the daemon, so the count is polled
  // for up to 5 s instead of being read at once.
  for (int i = 0; i < 500 && reconnects.load() == 0; ++i) _vexa_Sleep(0.01);
  EXPECT_EQ(reconnects.load(), 1);
  char inbox[64];
  ASSERT_EQ(vexaTransport_CreateInbox(transport_, inbox, sizeof inbox), VEXA_SUCCESS);
  EXPECT_STREQ(inbox, "_INBOX.7F000001.5C1PT.1") << "the same prefix after the reconnect";
  vexaTransportHook_Destroy(down);
  vexaTransportHook_Destroy(up);
}

// The transport object of an id, with a reference of the caller's.
vexaTransportRecord* recordOf(vexaTransport id) {
  // Callers give the reference back with _vexaObjectId_ReleaseEx. Null means that the id is not
  // that of a transport.
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS) return nullptr;
  return static_cast<vexaTransportRecord*>(object);
}

// Interest goes out for a binary subject as "L" or "C"; no other kind.
TEST_F(DaemonLink, InterestIsSentForABinarySubjectInEitherKindOnly) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  // The three opening frames are awaited first, so that the five counted below are these and the
  // two valid interests.
  ASSERT_TRUE(daemon.waitForFrames(3));
  vexaTransportRecord* record = recordOf(transport_);
  ASSERT_NE(record, nullptr);
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  ASSERT_GT(_vexaSubject_InitFromString(subject, 200, "a.b"), 0);
  EXPECT_EQ(_vexaTransport_SendInterest(record, subject, "L"), VEXA_SUCCESS);
  EXPECT_EQ(_vexaTransport_SendInterest(record, subject, "C"), VEXA_SUCCESS);
  // "D" is a real message type but not an interest kind, and "LC" shows that the kind is compared
  // as a whole and not by its first letter.
  EXPECT_EQ(_vexaTransport_SendInterest(record, subject, "D"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaTransport_SendInterest(record, subject, "LC"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaTransport_SendInterest(record, nullptr, "L"), VEXA_INVALID_SUBJECT);
  _vexaObjectId_ReleaseEx(record, 0);
  ASSERT_TRUE(daemon.waitForFrames(5));
  EXPECT_EQ(daemon.lines("LC"),
            (std::vector<std::string>{"L _INBOX.7F000001.5C1PT.>", "L a.b", "C a.b"}));
}

// A link lost without the advisory (as after a send that ran out of
// memory) still runs the disconnect hooks and reconnects.
TEST_F(DaemonLink, ALinkLostWithoutTheAdvisoryReconnectsSilently) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  Received advisories;
  vexaEvent watch = 0;
  ASSERT_EQ(
      vexaEvent_CreateListener(&watch, queue, recordMessage, transport_, "_QV.>", &advisories),
      VEXA_SUCCESS);
  std::atomic<int> disconnects{0};
  vexaTransportHook down = nullptr;
  vexaTransportHook_CreateDisconnectHook(&down, transport_, countHook, &disconnects);
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) { return frames.size() >= 4; }));

  vexaTransportRecord* record = recordOf(transport_);
  ASSERT_NE(record, nullptr);
  // The loss is reported directly on the test's thread, with 0 as the last argument to ask for no
  // advisory. The daemon did not drop anything.
  _vexaTransport_LinkLost(nullptr, record, 0);
  _vexaObjectId_ReleaseEx(record, 0);
  // Checked straight after the call, so the disconnect hooks must have run before
  // _vexaTransport_LinkLost returned.
  EXPECT_EQ(disconnects.load(), 1);
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const auto& f) { return f.connection == 2 && f.mtype == "L"; });
  })) << "the reconnect opened the session again";
  // Events still waiting in the queue are dispatched first; otherwise a count of zero could just
  // mean that an advisory had not been delivered yet.
  drain(queue);
  EXPECT_EQ(advisories.size(), 0u) << "no QVD.DISCONNECTED";
  vexaTransportHook_Destroy(down);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// What a daemon sends after the hand-shake that is no frame ends the link
// cleanly: the transport raises its advisory and connects again.
TEST_F(DaemonLink, GarbageFromTheDaemonEndsTheLinkWithTheAdvisory) {
  const std::vector<std::vector<unsigned char>> inputs = {
      {0, 0, 0, 16, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8},  // bad magic
      {0x7f, 0xff, 0xff, 0xff, 0x99, 0x55, 0xee, 0xaa},               // above the limit
      {0, 0, 0, 3, 0x99, 0x55, 0xee, 0xaa},                           // shorter than a header
  };
  // Every input gets a new daemon, transport and queue, so each one meets a fresh first
  // connection.
  for (const auto& bytes : inputs) {
    ScriptedDaemon daemon;
    ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
    vexaQueue queue = 0;
    ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
    Received advisories;
    vexaEvent watch = 0;
    ASSERT_EQ(
        vexaEvent_CreateListener(&watch, queue, recordMessage, transport_, "_QV.>", &advisories),
        VEXA_SUCCESS);
    // The bytes may go out only when the opening is over; sent earlier, they would be read as part
    // of the hand-shake.
    ASSERT_TRUE(daemon.waitFor([](const auto& frames) { return frames.size() >= 4; }));
    ASSERT_TRUE(daemon.pushRaw(bytes));
    for (int i = 0; i < 500 && advisories.size() == 0; ++i) vexaQueue_TimedDispatch(queue, 0.02);
    EXPECT_EQ(advisories.subjects, (std::vector<std::string>{"_QV.WARN.SYSTEM.QVD.DISCONNECTED"}))
        << int{bytes[3]};
    // Destroyed within the round, as the next create overwrites transport_. The zero keeps
    // TearDown from destroying the last one again.
    vexaTransport_Destroy(transport_);
    transport_ = 0;
    vexaQueue_DestroyEx(queue, nullptr, nullptr);
  }
}

// The transport's current daemon link with a reference of the caller's,
// or none while it is disconnected.
vexaIpq* currentLink(vexaTransport id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS) return nullptr;
  vexa::transport::Session* session =
      static_cast<vexa::transport::TransportRecord*>(object)->session;
  // The link is read and retained under the session lock, so it cannot be replaced and released
  // between the two steps.
  __vexaMutex_Lock(&session->lock);
  vexaIpq* link = session->link;
  if (link != nullptr) _vexaIpq_Retain(link);
  __vexaMutex_Unlock(&session->lock);
  // The transport's reference is held until after the unlock, because the session is reached
  // through that object.
  _vexaObjectId_ReleaseEx(object, 0);
  // A link that is not null has to be given back with _vexaIpq_Release.
  return link;
}

// Waits (10 s at most) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    _vexa_Sleep(0.01);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return condition();
}

// For listeners whose messages only have to arrive, not be recorded.
void ignoreMessage(vexaEvent, vexaMsg, void*) {}

// Holds the IO thread inside the delivery of one batch, as a flood keeps it
// there at any moment: once armed, the next batch added to the queue waits
// in its hook until the link is closing, then finds out whether the
// transport lock can be had meanwhile, which the delivery of the next
// batch needs before the read handler can end.
struct DeliveryPin {
  // Set before the hook is installed, since the probe thread uses this id to ask for the transport
  // lock.
  vexaTransport transport = 0;
  vexaIpq* link = nullptr;
  // Atomic because it is counted before the lock is taken and read by the test without it.
  std::atomic<uint64_t> batches{0};
  std::mutex lock;
  std::condition_variable changed;
  // All five flags are guarded by lock, and changed is notified when the hook or the probe sets
  // one.
  bool armed = false, inside = false, probed = false, done = false, lockTaken = false;
  std::thread probe;

  ~DeliveryPin() { joinProbe(); }
  // A std::thread that is destroyed or assigned to while joinable ends the process, so both the
  // destructor and arm come through here first.
  void joinProbe() {
    if (probe.joinable()) probe.join();
  }
  // Prepares the pin for one more batch. The link is only borrowed: the caller keeps its reference
  // until done is set, as the hook goes on asking whether that link is open.
  void arm(vexaIpq* pinned) {
    joinProbe();
    std::lock_guard<std::mutex> hold(lock);
    link = pinned;
    armed = true;
    inside = probed = done = lockTaken = false;
  }
  // The flag is chosen by a member pointer, for example &DeliveryPin::done. 20 s covers the two
  // waits of about 10 s each that the hook can go through; false means the flag never came.
  bool waitUntil(bool DeliveryPin::*flag) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(20), [&] { return this->*flag; });
  }

  // The queue's hook. It counts every batch but holds only the first one after arm, and it clears
  // armed at once so that later batches pass straight through.
  static void onAdded(vexaQueue, void* closure) {
    auto* pin = static_cast<DeliveryPin*>(closure);
    pin->batches.fetch_add(1);
    std::unique_lock<std::mutex> hold(pin->lock);
    if (!pin->armed) return;
    pin->armed = false;
    pin->inside = true;
    pin->changed.notify_all();
    // The lock is let go before the long wait, or the test thread could not see inside and go on
    // to the send that closes the link.
    hold.unlock();
    eventually([pin] { return _vexaIpq_IsOpen(pin->link) == 0; });
    // The transport lock is tried on a thread of its own. If the sender holds it, only the probe
    // blocks, and the hook can still time out and report the failure instead of hanging.
    pin->probe = std::thread([pin] {
      vexaTransport_HasInterest(pin->transport, "flood.x");  // takes the transport lock
      std::lock_guard<std::mutex> held(pin->lock);
      pin->probed = true;
      pin->changed.notify_all();
    });
    hold.lock();
    // wait_for gives up the lock while it waits, which the probe needs to set probed. After 10 s
    // without it, lockTaken stays false and the test reports that.
    pin->lockTaken =
        pin->changed.wait_for(hold, std::chrono::seconds(10), [pin] { return pin->probed; });
    pin->done = true;
    pin->changed.notify_all();
  }
};

// A send that finds the link's write side failed ends the link while the
// IO thread is delivering a batch from the daemon: the link is closed with
// the transport lock let go, the send returns and the transport connects
// again, for single sends, batches and the interest of a new listener.
TEST_F(DaemonLink, ASendFailingWhileBatchesArriveReturnsAndReconnects) {
  ScriptedDaemon daemon;
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  _vexaTransport_SuppressUnhandledAdvisories(transport_);  // the losses' advisories go unheard
  // Declared before endFirst, and locals are destroyed in reverse order, so the transport is gone
  // before the pin its hook points to.
  DeliveryPin pin;
  pin.transport = transport_;
  struct EndFirst {  // no batch reaches the pin once the transport is gone
    vexaTransport& id;
    ~EndFirst() {
      if (id != 0) vexaTransport_Destroy(id);
      id = 0;
    }
  } endFirst{transport_};
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_SetHook(queue, DeliveryPin::onAdded, &pin), VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  // Waits for ever: a dispatcher with a finite timeout ends at its first
  // idle spell, which a loaded machine gives before the flood arrives.
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  vexaEvent flood = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&flood, queue, ignoreMessage, transport_, "flood.>", nullptr),
            VEXA_SUCCESS);
  daemon.startFlood("flood.x");

  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", 1, 0);
  vexaMsg_SetSendSubject(message, "out.x");
  // In batch mode a batch writes a message longer than one write at once,
  // so that the batch meets the failure itself.
  vexaMsg large = nullptr;
  vexaMsg_Create(&large);
  const std::vector<unsigned char> bytes(200000, 7);
  vexaMsg_AddOpaqueEx(large, "bytes", bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  vexaMsg_SetSendSubject(large, "out.large");
  vexaEvent fresh = 0;
  // The two sends report the broken link to their caller. Creating a listener succeeds all the
  // same, because the listener exists locally and is announced on the next connection.
  const struct {
    const char* what;
    std::function<vexaStatus()> act;
    vexaStatus status;
  } cases[] = {
      {"a send", [&] { return vexaTransport_Send(transport_, message); }, VEXA_INVALID_IO_SOURCE},
      {"a batch",
       [&] {
         // Batch mode stays on from here, so the case after this one runs in it too. The large
         // message comes first so that the write happens inside the batch call.
         vexaMsg two[] = {large, message};
         EXPECT_EQ(vexaTransport_SetBatchMode(transport_, 1), VEXA_SUCCESS);
         return vexaTransport_Sendv(transport_, two, 2);
       },
       VEXA_INVALID_IO_SOURCE},
      {"a listener's interest",
       [&] {
         return vexaEvent_CreateListener(&fresh, queue, ignoreMessage, transport_, "fresh.x",
                                         nullptr);
       },
       VEXA_SUCCESS},
  };
  int connection = 1;
  for (const auto& c : cases) {
    vexaIpq* link = nullptr;
    const uint64_t before = pin.batches.load();
    // The link is null while the transport is disconnected, so it is fetched until there is one. A
    // batch beyond the earlier count shows that the flood is arriving before the pin is armed.
    ASSERT_TRUE(eventually([&] {
      if (link == nullptr) link = currentLink(transport_);
      return link != nullptr && pin.batches.load() > before;
    })) << c.what
        << ": the flood arrives on connection " << connection;
    pin.arm(link);
    // From here the IO thread is held inside a delivery, so it cannot be the one that notices the
    // broken link.
    ASSERT_TRUE(pin.waitUntil(&DeliveryPin::inside)) << c.what;
    // Only the sending half is shut down. The next write fails while the reading half stays open,
    // which leaves the discovery of the loss to the send under test.
    ASSERT_EQ(::shutdown(_vexaIpq_GetSocket(link)->handle, SHUT_WR), 0);
    // This call has to return while the IO thread is still held or just being let go; a deadlock
    // between the two would show here.
    EXPECT_EQ(c.act(), c.status) << c.what;
    ASSERT_TRUE(pin.waitUntil(&DeliveryPin::done)) << c.what;
    pin.joinProbe();
    EXPECT_TRUE(pin.lockTaken) << c.what << ": the transport lock was held while the link closed";
    // Given back only after done, when the hook no longer looks at the link.
    _vexaIpq_Release(link);
    // Each case costs one connection, so the three cases end on connection 4.
    ++connection;
    ASSERT_TRUE(daemon.waitFor([connection](const auto& frames) {
      for (const auto& f : frames)
        if (f.connection == connection && f.mtype == "L" && f.subject == "flood.>") return true;
      return false;
    })) << c.what
        << ": the transport connects again";
  }
  // "fresh.x" was created while connection 3 was failing, so its announcement is looked for on
  // connection 4.
  EXPECT_TRUE(daemon.waitFor([connection](const auto& frames) {
    for (const auto& f : frames)
      if (f.connection == connection && f.mtype == "L" && f.subject == "fresh.x") return true;
    return false;
  })) << "the new listener is announced on the new connection";
  // A new count is taken so that only batches delivered after the last reconnect satisfy the
  // check.
  const uint64_t before = pin.batches.load();
  EXPECT_TRUE(eventually([&] { return pin.batches.load() > before; })) << "the flood goes on";
  daemon.stopFlood();
  vexaMsg_Destroy(message);
  vexaMsg_Destroy(large);
  // The transport ends before the dispatcher. With the id set to 0, neither endFirst nor TearDown
  // destroys it a second time.
  vexaTransport_Destroy(transport_);
  transport_ = 0;
  vexaDispatcher_Destroy(dispatcher);
}

// A daemon that completes the hand-shake but never answers the init: the
// whole init exchange ends at its bound (driven on the library clock) and
// the create fails, leaving no transport behind.
TEST_F(DaemonLink, AnUnansweredInitFailsTheCreateAtItsBound) {
  ScriptedDaemon daemon({.answerInit = false});
  // The library clock stands still from here, so the time limit can pass only through the advance
  // below, however slow the machine is.
  vexa::clock::freezeAt(vexa::clock::now());
  std::promise<vexaStatus> created;
  std::future<vexaStatus> result = created.get_future();
  // The create blocks until the limit, so it runs on its own thread and passes its status back
  // through the promise.
  std::thread creating([&] {
    vexaTransport transport = 0;
    created.set_value(vexaTransport_Create(&transport, "7500", "", daemon.spec().c_str()));
  });
  // The init must have arrived before the clock moves, so that the create is already waiting for
  // the answer when the limit passes. The result is only kept here and checked after the join.
  const bool initSeen = daemon.waitForFrames(1);
  vexa::clock::advance(vexa::transport::kHandshakeSeconds + 1);
  // Real time, not the library clock: once the limit has passed, the create has 10 s to come back.
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) daemon.dropConnection();  // lets a create that would wait for ever end
  // Joined, and the clock released, before any assertion: an ASSERT that returned earlier would
  // destroy a running thread and leave the clock frozen for later tests.
  creating.join();
  vexa::clock::release();
  EXPECT_TRUE(initSeen);
  ASSERT_TRUE(ended) << "the create waits on after the bound";
  EXPECT_EQ(result.get(), VEXA_NOT_CONNECTED_TO_DAEMON);
  // Only the built-in process transport may remain; a leftover id would mean that the failed
  // create did not undo its registration.
  EXPECT_EQ(vexa::registry::idsOfType(VEXA_OBJECT_TRANSPORT),
            (std::vector<vexaObjectId>{VEXA_PROCESS_TRANSPORT}))
      << "no transport id is left registered";
  EXPECT_TRUE(eventually([&] { return !daemon.connected(); })) << "the connection is closed";
}

// Application threads change the transport's flags and settings, read
// them back, create and destroy listeners and send, while the IO thread
// delivers a flood and the reconnect repeats the settings in its inits;
// the last init carries the last values. The description one thread reads
// stays whole while another sets it.
TEST_F(DaemonLink, SettingsAndListenersChangeWhileBatchesArrive) {
  ScriptedDaemon daemon({.keepData = false});
  ASSERT_EQ(create(daemon.spec()), VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  Received flooded;
  vexaEvent kept = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&kept, queue, recordMessage, transport_, "flood.>", &flooded),
            VEXA_SUCCESS);
  char inbox[64];
  ASSERT_EQ(vexaTransport_CreateInbox(transport_, inbox, sizeof inbox), VEXA_SUCCESS);
  // Replaces the last part of the inbox name, so "_INBOX.7F000001.5C1PT.1" becomes
  // "_INBOX.7F000001.5C1PT.*".
  const std::string wildcardInbox = std::string(inbox, std::strrchr(inbox, '.') - inbox) + ".*";
  daemon.startFlood("flood.x");
  // The flood must already be arriving, so that the threads below really compete with deliveries
  // from their first turn.
  ASSERT_TRUE(eventually([&] { return flooded.size() > 0; }));

  std::atomic<bool> stop{false};
  std::thread listeners([&] {
    // The count only limits the loop should stop never be set.
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      vexaEvent first = 0, second = 0, wildcard = 0;
      // Two listeners on one subject come and go together, so its entry gains a second listener
      // and loses its last one again while batches for that subject are being delivered.
      vexaEvent_CreateListener(&first, queue, ignoreMessage, transport_, "flood.x", nullptr);
      vexaEvent_CreateListener(&second, queue, ignoreMessage, transport_, "flood.x", nullptr);
      // Allowed only while the transport is hidden.
      if (vexaEvent_CreateListener(&wildcard, queue, ignoreMessage, transport_,
                                   wildcardInbox.c_str(), nullptr) == VEXA_SUCCESS)
        vexaEvent_DestroyEx(wildcard, nullptr);
      vexaEvent_DestroyEx(first, nullptr);
      vexaEvent_DestroyEx(second, nullptr);
    }
  });
  // Plain variables, written only by the settings thread and read by the test only after joining
  // it, which makes the last values visible.
  std::string description;
  bool hidden = false;
  std::thread settings([&] {
    vexaMsg plain = nullptr, reserved = nullptr;
    vexaMsg_Create(&plain);
    vexaMsg_SetSendSubject(plain, "out.x");
    vexaMsg_Create(&reserved);
    vexaMsg_SetSendSubject(reserved, "_QV.INFO.X");
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      // Even turns hide the transport and odd turns show it again: turn 0 gives hidden with "desk
      // 0", turn 1 gives visible with "desk 1".
      hidden = i % 2 == 0;
      description = "desk " + std::to_string(i);
      vexaTransport_SetHidden(transport_, hidden);
      vexaTransport_SetDescription(transport_, description.c_str());
      vexaTransport_SetEcho(transport_, i % 3 != 0);
      // The requested value runs through 1 to 7, so it changes from one turn to the next.
      vexaTransport_RequestReliability(transport_, 1 + i % 7);
      vexaTransport_DisableMultipleMatch(transport_);
      _vexaTransport_SuppressUnhandledAdvisories(transport_);
      vexaTransport_Send(transport_, plain);
      vexaTransport_Send(transport_, reserved);  // refused unless hidden
      uint32_t address = 0;
      _vexaTransport_GetDaemonAddress(transport_, &address);
    }
    vexaMsg_Destroy(plain);
    vexaMsg_Destroy(reserved);
  });
  std::atomic<int> tornDescriptions{0};
  std::thread readers([&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      const char* shown = nullptr;
      // An empty description is accepted, as the reader may come before the first set. After that,
      // a whole one starts with "desk "; other text, null or an error counts as torn.
      if (vexaTransport_GetDescription(transport_, &shown) != VEXA_SUCCESS || shown == nullptr) {
        tornDescriptions++;
      } else if (shown[0] != '\0' && std::strncmp(shown, "desk ", 5) != 0) {
        tornDescriptions++;
      }
      uint32_t address = 0;
      _vexaTransport_GetDaemonAddress(transport_, &address);
    }
  });
  // Two link losses while they run: each reconnect sends its inits.
  for (int connection = 2; connection <= 3; ++connection) {
    daemon.dropConnection();
    // EXPECT and not ASSERT, because returning from the test here would destroy three threads that
    // are still running.
    EXPECT_TRUE(daemon.waitFor([connection](const auto& frames) {
      for (const auto& f : frames)
        if (f.connection == connection && f.mtype == "L") return true;
      return false;
    })) << "connection "
        << connection;
  }
  stop = true;
  listeners.join();
  settings.join();
  readers.join();
  EXPECT_EQ(tornDescriptions.load(), 0);

  // This drop comes after the threads have been joined, so the inits of connection 4 must repeat
  // the final settings.
  daemon.dropConnection();
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    for (const auto& f : frames)
      if (f.connection == 4 && f.mtype == "I") return true;
    return false;
  }));
  for (const auto& frame : daemon.frames()) {
    // Only the first init of connection 4 is checked; the break below ends the search there.
    if (frame.connection != 4 || frame.mtype != "I") continue;
    EXPECT_EQ(text(frame.message, "descr"), description);
    const auto names = fieldNames(frame.message);
    // The "hide" field is present only for a hidden transport, so its count is either 1 or 0.
    EXPECT_EQ(std::count(names.begin(), names.end(), "hide"), hidden ? 1 : 0);
    break;
  }
  daemon.stopFlood();
  // The transport goes first, so that it delivers nothing more to the queue when the dispatcher is
  // destroyed.
  vexaTransport_Destroy(transport_);
  transport_ = 0;
  vexaDispatcher_Destroy(dispatcher);
}

TEST_F(DaemonLink, ADaemonClosingInTheHandshakeFailsTheCreate) {
  ScriptedDaemon daemon({.closeInHandshake = true});
  // The greeting has been accepted at that point, so the status is that of a failed opening and
  // not VEXA_NOT_CONNECTED_TO_DAEMON.
  EXPECT_EQ(create(daemon.spec()), VEXA_INITIALIZATION_FAILED);
  transport_ = 0;
}

// A directory holding a stand-in "qvd" first on the search path.
class StandInDaemonProgram {
 public:
  StandInDaemonProgram() {
    char pattern[] = "/tmp/vexa-qvd-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern has to be a writable array and not a
    // string literal.
    directory_ = mkdtemp(pattern);
    // The link carries the name in kDaemonProgram, which is what the library asks to have started.
    std::filesystem::create_symlink(VEXA_FAKE_QVD_PATH, directory_ + "/qvd");
    record_ = directory_ + "/record";
    // Copied into a string before setenv changes the variable, since the pointer from getenv may
    // not survive that.
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (directory_ + ":" + oldPath_).c_str(), 1);
    // The started process inherits this variable and learns from it where to write its arguments.
    setenv("VEXA_FAKE_QVD_RECORD", record_.c_str(), 1);
  }
  ~StandInDaemonProgram() {
    // The environment is shared by the whole test process, so later tests need the old path back
    // before the directory disappears.
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("VEXA_FAKE_QVD_RECORD");
    std::filesystem::remove_all(directory_);
  }
  // The first line the stand-in wrote: its arguments, or "" when it never ran.
  std::string arguments() {
    std::ifstream in(record_);
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  std::string directory_, record_, oldPath_;
};

TEST_F(DaemonLink, StartsADaemonOnceWhenNoneAnswersOnThisHost) {
  StandInDaemonProgram program;
  // Nothing listens on this port, so the connect fails and _vexaLink_ConnectDaemon reaches the
  // decision whether to start a daemon.
  const std::string port = std::to_string(unusedPort());
  EXPECT_EQ(create("127.0.0.1:" + port), VEXA_NOT_CONNECTED_TO_DAEMON);
  EXPECT_EQ(program.arguments(), "") << "a named host never starts a daemon";
  EXPECT_EQ(create("tcp:" + port), VEXA_NOT_CONNECTED_TO_DAEMON) << "the stand-in never listens";
  // The specification is handed to the program as it was given, following "-listen".
  EXPECT_EQ(program.arguments(), "-listen tcp:" + port + " -no-permanent");
  transport_ = 0;
}

TEST(ReconnectDelay, GrowsFromTheThirdLossInAMinute) {
  // With the clock frozen, the time between two losses is exactly what the advance calls add.
  vexa::clock::freezeAt(2.0e9);
  vexa::transport::TransportRecord transport{};
  // A count is preset although no loss has been timed yet, which shows that the first call starts
  // over and does not go on from this value.
  transport.lossesInRow = 1;
  const double kFirst = vexa::transport::session::nextReconnectDelay(&transport);
  EXPECT_LT(kFirst, 0.1);  // the first loss ever: the count restarts at 1
  vexa::clock::advance(1);
  EXPECT_LT(vexa::transport::session::nextReconnectDelay(&transport), 0.1);
  // The third loss, 2 s after the first, is the earliest to wait a full second. The upper limits
  // here leave room for up to 0.1 s on top of the whole seconds.
  vexa::clock::advance(1);
  double third = vexa::transport::session::nextReconnectDelay(&transport);
  EXPECT_GE(third, 1.0);
  EXPECT_LT(third, 1.1);
  vexa::clock::advance(1);
  // The fourth loss doubles the wait from 1 s to 2 s.
  double fourth = vexa::transport::session::nextReconnectDelay(&transport);
  EXPECT_GE(fourth, 2.0);
  EXPECT_LT(fourth, 2.1);
  // 60 s after the fourth loss is already enough for the next one to count as a first loss.
  vexa::clock::advance(60);
  EXPECT_LT(vexa::transport::session::nextReconnectDelay(&transport), 0.1)
      << "a minute later the count restarts";
  // Twenty more losses, 1 s apart, follow the restart. Had the wait gone on doubling as it did
  // from 1 s to 2 s, it would be far beyond the 64 s checked below.
  for (int i = 0; i < 20; ++i)
    vexa::clock::advance(1), vexa::transport::session::nextReconnectDelay(&transport);
  EXPECT_LT(vexa::transport::session::nextReconnectDelay(&transport), 64.1) << "bounded";
  // The clock is shared by the whole process, so it has to run again for the tests that follow.
  vexa::clock::release();
}

}  // namespace
