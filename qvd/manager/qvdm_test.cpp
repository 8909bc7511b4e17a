// The daemon-manager link against a scripted manager on the same host:
// the control channel, status requests until the manager's status, the
// hold of new sessions until then, digests, two-phase updates with move,
// cancel, out-of-order and wrongly keyed messages, the protocol timer with
// rollback, the watchdog, incidents, and the rule that a second sender
// cannot take the daemon over while its manager is heard from. Timers of
// tens of seconds run on the driven library clock. A status without a
// service's map moves that service's sessions off the map.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_hold.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_service.h"
#include "event_manager.h"
#include "host_address.h"
#include "qvdm_link.h"
#include "qvdm_maps.h"
#include "qvdm_transitions.h"
#include "support/fake_manager.h"
#include "support/inprocess_daemon.h"
#include "support/raw_session.h"

namespace vexa::qvd {
namespace {

using vexa::test::ControlMessage;
using vexa::test::eventually;
using vexa::test::FakeManager;

// The port stands before the colon and the address after it. FakeManager takes the same two parts
// as separate strings, so a change here has to be made there and in the expected log line too.
constexpr const char* kControl = "7601:127.0.0.1";
// Kept in host order. The qvdm functions that take a port want network order, hence the htons at
// their calls, while digests and services spell the same port as text, as in "7700:3".
constexpr uint16_t kMappedPort = 7700;
// Kinds of message, compared with a message's pmc field. The numbers of the next lines overlap
// with these, so a type means something only together with its kind: 3 is a digest here and a
// ready answer below.
constexpr uint8_t kDigest = 3, kStatus = 4, kActive = 6, kUpdate = 7;
// Types of the daemon's answers, found in the ut field of messages of kind kUpdate.
constexpr uint8_t kReady = 3, kException = 4, kFinished = 7;
// Types the manager sends through sendUpdate. The first two open an update; the others refer to
// one by its key.
constexpr uint8_t kPortMapUpdate = 1, kServiceUpdate = 2, kCancel = 5, kMove = 6, kDone = 100;
// Values of qvdmState(). An update that is prepared but not yet moved shows as 10; after the move
// or a rollback the state is 2 again.
constexpr int kStateReady = 2, kStateRequest = 3, kStateUpdateReady = 10;

// Each test starts with a daemon that asks for its status and one fake manager that has not
// answered yet. Most tests then call bringUp, which makes the daemon ready, and introduce, which
// makes the manager known; the order matters because introduce sends the versions that bringUp
// installed.
class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon has to run before the manager is made, since the manager is given the daemon's
    // spec to connect with.
    ASSERT_EQ(daemon_.start({"-qvdm", kControl}), VEXA_SUCCESS);
    manager_ = std::make_unique<FakeManager>(daemon_.daemonSpec(), "7601", "127.0.0.1", "MGR-A");
    ASSERT_TRUE(manager_->ok());
  }
  void TearDown() override {
    // The driven clock is shared by the whole process, so a test that froze it, or that ended
    // early on a failed assertion, must not leave it frozen for the stop below or for the next
    // test.
    vexa::clock::release();
    // The managers are clients of the daemon and go before it. One test has already reset its
    // manager and stopped the daemon by the time it gets here, so these steps must bear being run
    // twice.
    manager_.reset();
    other_.reset();
    daemon_.stop();
  }
  // Status requests are answered with a status of one subject map
  // (version 3) and a port map (version 2); the daemon becomes ready.
  void bringUp(FakeManager& manager) {
    // Later updates and statuses are addressed to this inbox, so it has to be stored before any
    // helper that sends to it is called.
    inbox_ = manager.daemonInbox();
    // A failed ASSERT in a helper ends the helper and not the test, which then runs on to its own
    // checks.
    ASSERT_FALSE(inbox_.empty()) << "no status request";
    sendFullStatus(manager, 3, 2);
    ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  }
  // Needs inbox_ to be set. Tests pass other versions than 3 and 2 to tell a status that was taken
  // from one that was not.
  void sendFullStatus(FakeManager& manager, uint32_t mapVersion, uint32_t portMapVersion) {
    vexaMsg map = FakeManager::subjectMap(kMappedPort, mapVersion);
    // Service port 7500 is to be served on 7600; portMapUpdate sends 7602 instead, so the mapped
    // port shows which of the two maps is current.
    vexaMsg ports = FakeManager::portMap(portMapVersion, {"7500:7600"});
    ASSERT_EQ(manager.sendStatus(inbox_, {map}, ports), VEXA_SUCCESS);
    // The messages still belong to this helper after the send.
    vexaMsg_Destroy(map);
    vexaMsg_Destroy(ports);
  }
  // The manager's first digest makes it known.
  void introduce(FakeManager& manager) {
    // The versions equal those of bringUp, subject map 3 and port map 2. A digest with newer ones
    // would send the daemon back to asking for the status.
    ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
    ASSERT_TRUE(eventually([&] { return qvdmManagerIdentity() == manager.identity(); }));
  }
  // Builds a predicate for waitFor. The type is captured by value, so the predicate may outlive
  // this call; update(kReady) accepts a message with pmc 7 and ut 3.
  static std::function<bool(const ControlMessage&)> update(uint8_t type) {
    return [=](const ControlMessage& m) { return m.pmc == kUpdate && m.ut == type; };
  }
  // The text is compared whole, so a change of wording in the daemon fails the tests that wait for
  // it. The capture copies the string, which is often a temporary at the call.
  static std::function<bool(const ControlMessage&)> exceptionSaying(const std::string& text) {
    return [=](const ControlMessage& m) {
      return m.pmc == kUpdate && m.ut == kException && m.text == text;
    };
  }
  // Sends only the first phase. The caller waits for kReady and then sends kMove with the same
  // key; until then the daemon keeps its old port map.
  void portMapUpdate(FakeManager& manager, uint32_t key, uint32_t version) {
    ASSERT_EQ(manager.sendUpdate(inbox_, kPortMapUpdate, key,
                                 [=](vexaMsg message) {
                                   // The version is what qvdmPortMapVersion() reports once the
                                   // move is done, so tests pick one that differs from the 2 of
                                   // the status.
                                   vexaMsg_AddU32Ex(message, "v", version, 0);
                                   const char* entries[] = {"7500:7602"};
                                   vexaMsg_AddStringArrayEx(message, "pm", entries, 1, 0);
                                 }),
              VEXA_SUCCESS);
  }

  // Declared first and therefore destroyed last, so the managers never outlive the daemon they are
  // connected to.
  vexa::test::InProcessDaemon daemon_;
  std::unique_ptr<FakeManager> manager_, other_;
  // The daemon's control inbox, taken from its status request. Empty until bringUp or the test
  // itself fills it.
  std::string inbox_;
};

// The text is logged as given, its control bytes escaped so that it keeps
// to its line.
TEST(ManagedStart, ControlChannelTextWithoutAColonFailsWithStatus3) {
  // The second text holds a line feed and an escape character, which must come out as \x0A and
  // \x1B. Written raw, its "qvd 00" would begin a line of its own in the log.
  const struct {
    const char* spec;
    const char* logged;
  } cases[] = {{"7600", "'7600'"}, {"76\nqvd 00\x1b", "'76\\x0Aqvd 00\\x1B'"}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.logged);
    vexa::test::InProcessDaemon daemon;
    // The bad text fails the start itself, and the log can still be read afterwards.
    EXPECT_EQ(daemon.start({"-qvdm", each.spec}), VEXA_INVALID_ARGUMENT);
    const std::string log = daemon.logText();
    EXPECT_NE(log.find(std::string("error parsing control-channel spec ") + each.logged + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("control-channel creation failed ["), std::string::npos);
    // Looks for the raw line feed followed by the rest of the text, which would be there if the
    // escaping were skipped in any place that logs the spec.
    EXPECT_EQ(log.find("\nqvd 00"), std::string::npos);
  }
}

// The stop closes the control channel's own session and frees it before
// the library goes, even when the timer thread is busy until the event
// manager stops: a stalled timer callback keeps any close timer of the
// stop from firing in time.
void stallTimerThread(vexaEvent event, vexaMsg, void*) {
  // The timer is destroyed from its own callback, so the stall happens once.
  vexaEvent_DestroyEx(event, nullptr);
  // Both waits share this one deadline, which bounds the whole stall. It uses the steady clock so
  // that the driven clock has no influence on it.
  auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
  // The first loop holds the thread until the stop has begun, the second until the event manager
  // has ended. The timer thread is thus busy for the whole part of the stop in which a close timer
  // could have fired.
  while (!daemonShuttingDown() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (vexa::events::running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// No fake manager is connected here, so the control channel's session is the one live client, and
// a count of 0 after the stop means that it was freed.
TEST(ManagedStart, StoppingTheDaemonFreesTheControlSessionWhileTheTimerThreadIsBusy) {
  vexa::test::InProcessDaemon daemon;
  ASSERT_EQ(daemon.start({"-qvdm", kControl}), VEXA_SUCCESS);
  EXPECT_EQ(liveClientCount(), 1u) << "the control channel's session";
  vexaEvent stall = 0;
  // An interval of 0 makes the timer due at once, so the callback takes the timer thread before or
  // during the stop.
  ASSERT_EQ(
      vexaEvent_CreateTimer(&stall, vexa::events::kTimerQueue, stallTimerThread, 0.0, nullptr),
      VEXA_SUCCESS);
  daemon.stop();
  // Read once, without waiting: the session has to be gone when stop() returns, not some time
  // later.
  EXPECT_EQ(liveClientCount(), 0u);
}

TEST_F(Managed, ControlChannelAsksForTheStatusUntilTheManagerAnswers) {
  EXPECT_NE(daemon_.logText().find("control-channel created [7601:127.0.0.1]"), std::string::npos);
  EXPECT_EQ(qvdmState(), kStateRequest);
  // The first request is examined field by field, so this test answers by hand instead of calling
  // bringUp.
  auto first = manager_->waitForKind(kStatus);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->subject, "_QVDM.STATUS");
  EXPECT_EQ(first->ui, first->reply) << "the daemon's identity is its control inbox";
  vexaMsg info = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(first->message, "gi", &info, 0), VEXA_SUCCESS);
  const char* version = nullptr;
  int32_t os = 0, pid = 0;
  ASSERT_EQ(vexaMsg_GetStringEx(info, "ver", &version, 0), VEXA_SUCCESS);
  EXPECT_STREQ(version, "8.5.2");
  ASSERT_EQ(vexaMsg_GetI32Ex(info, "os", &os, 0), VEXA_SUCCESS);
  EXPECT_EQ(os, 130);
  ASSERT_EQ(vexaMsg_GetI32Ex(info, "pid", &pid, 0), VEXA_SUCCESS);
  // The daemon runs inside the test process, so its process id is the test's own.
  EXPECT_EQ(pid, getpid());
  // waitForKind moves on past the message it returned, so a second success means a second request.
  ASSERT_TRUE(manager_->waitForKind(kStatus)) << "requests repeat while unanswered";
  inbox_ = first->reply;
  sendFullStatus(*manager_, 3, 2);
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  EXPECT_TRUE(daemon_.waitForLog("update completed."));
  EXPECT_NE(daemon_.logText().find("adding new subject map for service 7700."), std::string::npos);
  EXPECT_NE(daemon_.logText().find("enabling port map."), std::string::npos);
  EXPECT_EQ(qvdmSubjectMapVersion(htons(kMappedPort)), 3u);
  EXPECT_EQ(qvdmPortMapVersion(), 2u);
  // The status's port map entry "7500:7600" seen through the lookup, with both ports in network
  // order.
  EXPECT_EQ(qvdmMappedPort(htons(7500)), htons(7600));
  EXPECT_EQ(qvdmParameters().updateBackoff, 0.0) << "the status's parameters";
}

// Parameters that are not finite numbers would make timers that never fire
// or that break the timer order; they are ignored, the others are taken.
TEST_F(Managed, ParametersThatAreNotFiniteAreIgnored) {
  bringUp(*manager_);
  // The values in force after the status, which the refused ones must leave as they are.
  const QvdmParameters before = qvdmParameters();
  const double inf = std::numeric_limits<double>::infinity();
  // In the order of the struct: active-transport interval, update time-out, update back-off,
  // incident interval, incident back-off. Only the last is finite, and 3000 ms becomes 3.0
  // seconds.
  manager_->parameters() = {inf, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 3000};
  ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
  // The one good value doubles as the sign that the digest has been handled; comparing the others
  // before that would prove nothing.
  ASSERT_TRUE(eventually([] { return qvdmParameters().incidentBackoff == 3.0; }));
  const QvdmParameters after = qvdmParameters();
  EXPECT_EQ(after.activeTransportInterval, before.activeTransportInterval);
  EXPECT_EQ(after.updateTimeout, before.updateTimeout);
  EXPECT_EQ(after.updateBackoff, before.updateBackoff);
  EXPECT_EQ(after.incidentInterval, before.incidentInterval);
  EXPECT_TRUE(daemon_.waitForLog("ignoring QVDM parameter uti: nan ms is out of range."));
  EXPECT_TRUE(daemon_.waitForLog("ignoring QVDM parameter it: -inf ms is out of range."));
}

// An active-transport interval below a second would make the report timer
// fire without pause; it is refused like any bad parameter, the interval
// stays, and over a step of the driven clock the reports keep their pace.
TEST_F(Managed, AnActiveTransportIntervalBelowASecondIsRefused) {
  bringUp(*manager_);
  introduce(*manager_);
  // Taking the first report here keeps it out of the count made further down.
  ASSERT_TRUE(manager_->waitForKind(kActive)) << "the report for the new manager";
  // From here on the report timer moves only when the test advances the clock, which makes the
  // number of reports exact.
  vexa::clock::freezeAt(vexa::clock::now());
  // The first digest brings the parameters, the second restarts the
  // report timer with them; "itbo" tells when each was taken.
  manager_->parameters().activeInterval = 0;
  for (double marker : {3000.0, 4000.0}) {
    manager_->parameters().incidentBackoff = marker;
    ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
    // Sent in milliseconds and kept in seconds: the marker 3000 shows up as 3.0, then 4000 as 4.0.
    ASSERT_TRUE(eventually([=] { return qvdmParameters().incidentBackoff == marker / 1000; }));
  }
  EXPECT_EQ(qvdmParameters().activeTransportInterval, 5.0);
  EXPECT_TRUE(daemon_.waitForLog("ignoring QVDM parameter atti: 0 ms is out of range."));
  const size_t before = manager_->countKind(kActive);
  // One step of exactly the interval that was kept, so one report is due. Had the 0 been taken,
  // the timer would have fired again and again within the step.
  vexa::clock::advance(5.0);
  ASSERT_TRUE(eventually([&] { return manager_->countKind(kActive) >= before + 1; }));
  // Once more through the daemon-manager thread: no report came meanwhile.
  manager_->parameters().incidentBackoff = 5000;
  ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
  ASSERT_TRUE(eventually([] { return qvdmParameters().incidentBackoff == 5.0; }));
  // The count must be exactly one higher. The wait above stops at the first report, so the round
  // trip through the digest gives surplus ones time to show.
  EXPECT_EQ(manager_->countKind(kActive), before + 1);
}

TEST_F(Managed, NewSessionsAreHeldUntilTheManagerReleasesThem) {
  // The hold is on from the start of a managed daemon, before any manager has spoken.
  EXPECT_TRUE(clientHoldOn());
  // Creating a transport blocks until the daemon answers the init, so it runs on a thread of its
  // own while the test releases the hold.
  auto held = std::async(std::launch::async, [&] {
    vexaTransport transport = 0;
    vexaStatus status =
        vexaTransport_Create(&transport, nullptr, nullptr, daemon_.daemonSpec().c_str());
    if (status == VEXA_SUCCESS) vexaTransport_Destroy(transport);
    return status;
  });
  ASSERT_TRUE(eventually([] { return delayedClientCount() == 1; }));
  // The table count shows that the daemon holds the session; this shows that the client, too, is
  // still waiting.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bringUp(*manager_);
  EXPECT_EQ(held.get(), VEXA_SUCCESS) << "the held init was answered";
  EXPECT_TRUE(eventually([] { return !clientHoldOn() && delayedClientCount() == 0; }));
}

// A raw session whose first init the daemon holds.
std::unique_ptr<vexa::test::RawSession> heldSession(uint16_t port) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. The
  // caller owns the session, and destroying it closes the link.
  auto session = std::make_unique<vexa::test::RawSession>();
  EXPECT_TRUE(session->handshake(port));
  EXPECT_TRUE(session->sendMessage(session->init(false)));
  return session;
}

// Reads the error out of the reply's "data" submessage. It returns 0 when either is missing, so a
// malformed refusal fails a comparison with a real status.
int32_t refusal(vexaMsg reply) {
  vexaMsg data = nullptr;
  int32_t error = 0;
  if (vexaMsg_GetMsgEx(reply, "data", &data, 0) == VEXA_SUCCESS)
    vexaMsg_GetI32Ex(data, "error", &error, 0);
  return error;
}

TEST_F(Managed, HeldSessionsAreReleasedByTheirPortOrRefusedWithTheReason) {
  auto first = heldSession(daemon_.port());
  ASSERT_TRUE(eventually([] { return delayedClientCount() == 1; }));
  // Already in network order. It is turned to host order to add one and back again; with 7500 as
  // the default, the call below releases 7501.
  const uint16_t port = hostValues().defaultServicePort;
  resumeDelayedClients(htons(ntohs(port) + 1), 0);
  // Releasing any port ends the hold for new sessions, yet sessions already held wait for their
  // own port.
  ASSERT_TRUE(eventually([] { return !clientHoldOn(); }));
  EXPECT_EQ(delayedClientCount(), 1u) << "a session of another port stays held";
  // Status 0 admits the session, so its init is now handled as usual and gets the normal answer.
  resumeDelayedClients(port, 0);
  vexaMsg reply = first->readMessage();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(vexa::test::sendSubject(reply), "QVD.INITRESP");
  EXPECT_EQ(delayedClientCount(), 0u);

  // The first release turned the hold off; without this the second session would be let in at
  // once.
  beginClientHold();  // as an update does
  auto second = heldSession(daemon_.port());
  ASSERT_TRUE(eventually([] { return delayedClientCount() == 1; }));
  // Port 0 stands for all ports, and a status other than 0 refuses the held sessions with that
  // status as the reason.
  resumeDelayedClients(0, VEXA_NOT_PERMITTED);
  reply = second->readMessage();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(vexa::test::sendSubject(reply), "QVD.INITREFUSED");
  EXPECT_EQ(refusal(reply), VEXA_NOT_PERMITTED);
}

// A held session whose init is refused once the manager releases it (its
// service cannot be resolved) is freed after its link closes, like any
// refused session.
TEST_F(Managed, AHeldSessionRefusedAtItsReleaseIsFreed) {
  // The control session and the fake manager are live already, so the test compares with this
  // count and not with 0.
  const size_t before = liveClientCount();
  {
    vexa::test::RawSession session;
    ASSERT_TRUE(session.handshake(daemon_.port()));
    // Built by hand because the init needs a service name that does not resolve. The rest is an
    // ordinary init with version 8.5.2.
    vexaMsg init = session.make();
    vexaMsg_AddStringEx(init, "mtype", "I", 0);
    vexaMsg_AddStringEx(init, "service", "no-such-service", 0);
    vexaMsg_AddStringEx(init, "network", "", 0);
    vexaMsg_AddI32Ex(init, "vmaj", 8, 0);
    vexaMsg_AddI32Ex(init, "vmin", 5, 0);
    vexaMsg_AddI32Ex(init, "vupd", 2, 0);
    ASSERT_TRUE(session.sendMessage(init));
    ASSERT_TRUE(eventually([] { return delayedClientCount() == 1; }));
    // The release itself is positive; the refusal comes from the init's own handling, which starts
    // only now. The block then ends and closes the link, after which the session must go.
    resumeDelayedClients(0, 0);
    vexaMsg reply = session.readMessage();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(vexa::test::sendSubject(reply), "QVD.INITREFUSED");
  }
  EXPECT_TRUE(eventually([&] { return liveClientCount() == before; }))
      << liveClientCount() - before << " session(s) left";
}

TEST_F(Managed, HeldSessionThatClosesLeavesTheTable) {
  auto held = heldSession(daemon_.port());
  ASSERT_TRUE(eventually([] { return delayedClientCount() == 1; }));
  // Destroying the raw session closes its link while the daemon still holds its init, with no
  // release in between.
  held.reset();
  EXPECT_TRUE(eventually([] { return delayedClientCount() == 0; }));
}

// Each digest leaves the daemon ready or sends it back to asking for the
// status (answered each time so that the next case starts ready).
struct DigestCase {
  const char* name;
  // Each entry is a port and its version, as "7700:3".
  std::vector<std::string> maps;
  // No value leaves the port map version out of the digest.
  std::optional<uint32_t> portMap;
  // The state the digest should lead to, before any status answers it.
  int state;
};

TEST_F(Managed, DigestsKeepTheDaemonReadyOrSendItBackForTheStatus) {
  bringUp(*manager_);
  introduce(*manager_);
  // The report goes to the manager's own inbox, which the daemon has learned from the digest just
  // sent.
  auto active = manager_->waitForKind(kActive);
  ASSERT_TRUE(active) << "a manager that becomes known gets the active transports";
  EXPECT_EQ(active->subject, manager_->inbox());
  const vexaMsg* services = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(vexaMsg_GetMsgArrayEx(active->message, "at", &services, &count, 0), VEXA_SUCCESS);
  EXPECT_GE(count, 1u) << "the control service at least";
  // The daemon holds subject map 3 for port 7700 and port map 2. It asks again when the digest
  // shows something newer, something it lacks, or nothing where it holds a map; an older version,
  // as 7700:2 against 3, leaves it ready.
  const DigestCase cases[] = {
      {"same versions", {"7700:3"}, 2u, kStateReady},
      {"older manager map", {"7700:2"}, 2u, kStateReady},
      {"newer subject map", {"7700:4"}, 2u, kStateRequest},
      {"a map the daemon lacks", {"7700:3", "7701:1"}, 2u, kStateRequest},
      {"no maps listed", {}, 2u, kStateRequest},
      {"newer port map", {"7700:3"}, 3u, kStateRequest},
      {"no port map version", {"7700:3"}, std::nullopt, kStateRequest},
  };
  for (const DigestCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Drops status requests left from the case before, which would otherwise satisfy the waits
    // below.
    manager_->skipReceived();
    ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", each.maps, each.portMap), VEXA_SUCCESS);
    ASSERT_EQ(manager_->sendDigest(inbox_, {"7700:3"}, 2u), VEXA_SUCCESS) << "a marker";
    if (each.state == kStateRequest) {
      ASSERT_TRUE(manager_->waitForKind(kStatus)) << "the status is asked for again";
      ASSERT_TRUE(manager_->waitForKind(kStatus)) << "every second until answered";
      EXPECT_EQ(qvdmState(), kStateRequest);
      // Always the same versions, so that every case is compared with maps 3 and 2.
      sendFullStatus(*manager_, 3, 2);
    }
    ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  }
  EXPECT_EQ(qvdmSubjectMapVersion(htons(kMappedPort)), 3u);
}

TEST_F(Managed, AStatusThatArrivesWhenReadyIsDiscarded) {
  bringUp(*manager_);
  introduce(*manager_);
  sendFullStatus(*manager_, 9, 9);
  // A digest with a newer map, sent the same way and so handled after the
  // status, sends the daemon back to asking: the status changed nothing.
  ASSERT_EQ(manager_->sendDigest(inbox_, {"7700:4"}, 2u), VEXA_SUCCESS);
  // The digest's 7700:4 lies between the versions in play: newer than the 3 the daemon holds,
  // older than the 9 of the late status. Had that status been taken, the daemon would have stayed
  // ready and this wait would fail.
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateRequest; }));
  EXPECT_EQ(qvdmSubjectMapVersion(htons(kMappedPort)), 3u);
  EXPECT_EQ(qvdmPortMapVersion(), 2u);
}

TEST_F(Managed, UpdatesAnswerReadyThenFinishedAfterTheMove) {
  bringUp(*manager_);
  introduce(*manager_);
  // The key 41 ties the move to this update; another key would cancel it.
  portMapUpdate(*manager_, 41, 5);
  auto ready = manager_->waitFor(update(kReady));
  ASSERT_TRUE(ready);
  vexaMsg goList = nullptr;
  EXPECT_EQ(vexaMsg_GetMsgEx(ready->message, "gl", &goList, 0), VEXA_SUCCESS);
  // Ready means prepared and waiting: the new map is kept aside until the move arrives.
  EXPECT_EQ(qvdmState(), kStateUpdateReady);
  EXPECT_EQ(qvdmPortMapVersion(), 2u) << "not applied before the move";
  ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, 41), VEXA_SUCCESS);
  ASSERT_TRUE(manager_->waitFor(update(kFinished)));
  EXPECT_EQ(qvdmPortMapVersion(), 5u);
  EXPECT_EQ(qvdmMappedPort(htons(7500)), htons(7602));
  EXPECT_TRUE(daemon_.waitForLog("port map update completed."));

  // A subject map, then its deletion.
  for (uint32_t version : {6u, 0u}) {
    // Version 6 installs a map and version 0 deletes it, each as an update of its own with keys 56
    // and 50.
    ASSERT_EQ(manager_->sendUpdate(inbox_, kServiceUpdate, 50 + version,
                                   [=](vexaMsg message) {
                                     // The port travels as a host-order number, with no htons,
                                     // unlike in the lookups.
                                     vexaMsg_AddU16Ex(message, "pn", kMappedPort, 0);
                                     vexaMsg_AddU32Ex(message, "v", version, 0);
                                     vexaMsg_AddStringEx(message, "dulg", "239.1.1.1", 0);
                                     vexaMsg_AddStringEx(message, "dslg", "239.1.1.2", 0);
                                   }),
              VEXA_SUCCESS);
    ASSERT_TRUE(manager_->waitFor(update(kReady)));
    ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, 50 + version), VEXA_SUCCESS);
    ASSERT_TRUE(manager_->waitFor(update(kFinished)));
    // A port without a map reports version 0, so the same check serves for the deletion.
    EXPECT_EQ(qvdmSubjectMapVersion(htons(kMappedPort)), version);
  }
  EXPECT_TRUE(daemon_.waitForLog("update of subject map for service 7700 completed."));
  EXPECT_TRUE(daemon_.waitForLog("deletion of subject map for service 7700 completed."));
}

TEST_F(Managed, OutOfOrderAndWronglyKeyedMessagesAreRefused) {
  bringUp(*manager_);
  introduce(*manager_);
  struct Case {
    uint8_t type;
    const char* text;
  };
  // No update is open, so no key could match; the answers still complain of the order, because the
  // state is checked before the key.
  const Case inReady[] = {
      {kMove, "out-of-order move message received, state was (ready)"},
      {kCancel, "out-of-order update cancel message received, state was (ready)"},
      {kDone, "out-of-order update done message received, state was (ready)"},
  };
  for (const Case& each : inReady) {
    ASSERT_EQ(manager_->sendUpdate(inbox_, each.type, 1), VEXA_SUCCESS);
    auto refused = manager_->waitFor(exceptionSaying(each.text));
    ASSERT_TRUE(refused) << each.text;
    // Code 1 marks a message that was refused and changed nothing; a rollback, further down,
    // reports code 2.
    EXPECT_EQ(refused->code, 1);
    EXPECT_EQ(refused->count, 1u);
    EXPECT_EQ(qvdmState(), kStateReady);
  }
  portMapUpdate(*manager_, 77, 9);
  ASSERT_TRUE(manager_->waitFor(update(kReady)));
  // A second update while the first waits for its move is refused whatever its key, and the first
  // stays open under key 77.
  portMapUpdate(*manager_, 78, 10);
  ASSERT_TRUE(manager_->waitFor(
      exceptionSaying("out-of-order update port map message received, state was (update-ready)")));
  // A cancel with a foreign key must not end someone's update, so the daemon answers and keeps
  // waiting.
  ASSERT_EQ(manager_->sendUpdate(inbox_, kCancel, 99), VEXA_SUCCESS);
  ASSERT_TRUE(manager_->waitFor(exceptionSaying("update key is invalid, aborting update.")));
  EXPECT_EQ(qvdmState(), kStateUpdateReady) << "a wrongly keyed cancel is only refused";
  // A wrongly keyed move cancels the update: rollback and finished.
  ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, 99), VEXA_SUCCESS);
  ASSERT_TRUE(manager_->waitFor(exceptionSaying("update key is invalid, aborting update.")));
  // The wrongly keyed move gives three answers in turn: the key error, the rollback with code 2,
  // and finished.
  auto rolledBack = manager_->waitFor(exceptionSaying("update failed, rolling back any changes."));
  ASSERT_TRUE(rolledBack);
  EXPECT_EQ(rolledBack->code, 2);
  ASSERT_TRUE(manager_->waitFor(update(kFinished)));
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  // Neither version 9 of the cancelled update nor version 10 of the refused one has been taken.
  EXPECT_EQ(qvdmPortMapVersion(), 2u) << "the cancelled map was dropped";
  EXPECT_TRUE(daemon_.waitForLog("rollback completed successfully."));
}

TEST_F(Managed, UpdateWithoutMoveTimesOutAfter20SecondsAndRollsBack) {
  // Set before bringUp, because the daemon learns the parameters from the manager's messages.
  // 20000 ms become 20.0 seconds.
  manager_->parameters().updateTimeout = 20000;
  bringUp(*manager_);
  introduce(*manager_);
  EXPECT_EQ(qvdmParameters().updateTimeout, 20.0);
  // Frozen before the update is sent, so that the protocol timer starts on a clock that stands
  // still.
  vexa::clock::freezeAt(vexa::clock::now());
  portMapUpdate(*manager_, 5, 8);
  ASSERT_TRUE(manager_->waitFor(update(kReady)));
  vexa::clock::advance(19.5);
  // A real pause, which lets a timer that fired too early do its work before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(qvdmState(), kStateUpdateReady) << "still waiting for the move";
  // The clock now stands at 20.5 seconds after the update, past the limit of 20.
  vexa::clock::advance(1.0);
  auto rolledBack = manager_->waitFor(exceptionSaying("update failed, rolling back any changes."));
  ASSERT_TRUE(rolledBack);
  EXPECT_EQ(rolledBack->code, 2);
  ASSERT_TRUE(manager_->waitFor(update(kFinished))) << "the manager learns the update ended";
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  EXPECT_EQ(qvdmPortMapVersion(), 2u);
  // A move after the time-out is out of order.
  ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, 5), VEXA_SUCCESS);
  // Key 5 was the right one, but the time-out has closed the update, so the complaint is about the
  // order.
  ASSERT_TRUE(
      manager_->waitFor(exceptionSaying("out-of-order move message received, state was (ready)")));
}

// A move that fails when it is applied is rolled back: the manager hears
// of the failure, the daemon keeps its port map and is ready again, and
// the log tells whether the undo put every session back. Nothing real
// fails either step while the sessions live, so the test makes them fail.
vexaStatus bindFails(SessionMoveStep step) {
  // Lets the undo step succeed, which gives a rollback that completes.
  return step == SessionMoveStep::kBind ? VEXA_NOT_INITIALIZED : VEXA_SUCCESS;
}
// Fails whichever step asks, so the move fails and the undo after it fails as well.
vexaStatus bindAndUndoFail(SessionMoveStep) { return VEXA_NOT_INITIALIZED; }

// The failure hook is global. The destructor clears it even when an ASSERT leaves the loop early,
// so that later tests move their sessions normally.
struct MoveFailure {
  explicit MoveFailure(vexaStatus (*failure)(SessionMoveStep)) {
    setSessionMoveFailureForTest(failure);
  }
  ~MoveFailure() { setSessionMoveFailureForTest(nullptr); }
};

// Searches on from one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

TEST_F(Managed, AMoveThatFailsIsRolledBackAndAnUndoThatFailsIsReported) {
  bringUp(*manager_);
  introduce(*manager_);
  // A session of 7500, served on 7600 by the port map; the update moves it
  // to 7602.
  vexaTransport session = 0;
  ASSERT_EQ(vexaTransport_Create(&session, nullptr, nullptr, daemon_.daemonSpec().c_str()),
            VEXA_SUCCESS);
  // The log is never emptied between the cases, so the counts add up: after the second case there
  // are two moves, one good rollback from the first case and one failed rollback.
  const struct {
    const char* what;
    vexaStatus (*failure)(SessionMoveStep);
    uint32_t key;
    size_t moves, succeeded, failed;  // lines in the log so far
  } cases[] = {{"the undo works", bindFails, 61, 1, 1, 0},
               {"the undo fails", bindAndUndoFail, 62, 2, 1, 1}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    MoveFailure failing(each.failure);
    // Both cases can send version 5, since the first one ends with version 2 current again.
    portMapUpdate(*manager_, each.key, 5);
    ASSERT_TRUE(manager_->waitFor(update(kReady)));
    ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, each.key), VEXA_SUCCESS);
    auto rolledBack =
        manager_->waitFor(exceptionSaying("update failed, rolling back any changes."));
    ASSERT_TRUE(rolledBack);
    EXPECT_EQ(rolledBack->code, 2);
    ASSERT_TRUE(manager_->waitFor(update(kFinished)));
    ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
    EXPECT_EQ(qvdmPortMapVersion(), 2u) << "the previous port map is current again";
    EXPECT_EQ(qvdmMappedPort(htons(7500)), htons(7600));
    // Waits for the rollback's line first, because the counts below are taken from a single
    // reading of the log.
    ASSERT_TRUE(daemon_.waitForLog(each.failed > 0 ? "rollback was not successful."
                                                   : "rollback completed successfully."));
    const std::string log = daemon_.logText();
    EXPECT_EQ(occurrences(log, "1 clients affected by update to port map."), each.moves) << log;
    EXPECT_EQ(occurrences(log, "rollback completed successfully."), each.succeeded) << log;
    EXPECT_EQ(occurrences(log, "rollback was not successful."), each.failed) << log;
  }
  vexaTransport_Destroy(session);
}

// An answer waits on a timer for its random back-off; when the daemon
// stops first, the answer goes with the timer.
TEST_F(Managed, AnAnswerWaitingForItsBackoffIsFreedWhenTheDaemonStops) {
  // A back-off of up to an hour, in milliseconds, so the drawn delay practically never ends within
  // the test.
  manager_->parameters().updateBackoff = 3600.0 * 1000;
  bringUp(*manager_);
  introduce(*manager_);
  // With the clock standing still, the answer's timer cannot come due, and the answer is still
  // held when the daemon stops.
  vexa::clock::freezeAt(vexa::clock::now());
  portMapUpdate(*manager_, 31, 7);
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateUpdateReady; }));
  // Waiting, unless the back-off drawn was 0.
  ASSERT_TRUE(eventually(
      [&] { return qvdmAnswersHeld() == 1 || manager_->countKind(kUpdate, kReady) == 1; }));
  manager_.reset();
  daemon_.stop();
  // Read after the stop, when no timer is left that could free the answer later.
  EXPECT_EQ(qvdmAnswersHeld(), 0);
}

TEST_F(Managed, WatchdogForgetsASilentManager) {
  bringUp(*manager_);
  introduce(*manager_);
  EXPECT_EQ(qvdmRemoteInbox(), manager_->inbox());
  vexa::clock::freezeAt(vexa::clock::now());
  // Half a second past the three-minute limit.
  vexa::clock::advance(180.5);
  ASSERT_TRUE(daemon_.waitForLog("QVDM has not been heard from in 3.000 minutes."));
  EXPECT_EQ(qvdmRemoteInbox(), "") << "reports stop until the next digest";
  // The watchdog goes on after its first report: at 360.5 seconds of silence in all it reports six
  // minutes.
  vexa::clock::advance(180.0);
  ASSERT_TRUE(daemon_.waitForLog("QVDM has not been heard from in 6.000 minutes."));
  vexa::clock::release();
  introduce(*manager_);
  // Introduce waits for the identity, so the return of the inbox is awaited on its own.
  EXPECT_TRUE(eventually([&] { return qvdmRemoteInbox() == manager_->inbox(); }))
      << daemon_.logText();
}

TEST_F(Managed, ASecondSenderCannotTakeOverWhileTheManagerIsHeard) {
  bringUp(*manager_);
  introduce(*manager_);
  // The second manager uses the same control port and address and differs only in its identity.
  other_ = std::make_unique<FakeManager>(daemon_.daemonSpec(), "7601", "127.0.0.1", "MGR-B");
  ASSERT_TRUE(other_->ok());
  ASSERT_EQ(other_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
  ASSERT_TRUE(daemon_.waitForLog("status digest from MGR-B ignored"));
  EXPECT_EQ(qvdmManagerIdentity(), "MGR-A");
  EXPECT_EQ(qvdmRemoteInbox(), manager_->inbox());
  // Its updates are dropped unanswered; the manager's own still work.
  portMapUpdate(*other_, 11, 20);
  // Sent after the other's update. Had that one been opened, this would be refused as out of
  // order, so the ready answer shows that the other was dropped.
  portMapUpdate(*manager_, 12, 3);
  ASSERT_TRUE(manager_->waitFor(update(kReady)));
  ASSERT_EQ(manager_->sendUpdate(inbox_, kMove, 12), VEXA_SUCCESS);
  ASSERT_TRUE(manager_->waitFor(update(kFinished)));
  EXPECT_EQ(qvdmPortMapVersion(), 3u);
  // Not even an exception goes back to the second sender.
  EXPECT_EQ(other_->countKind(kUpdate), 0u);

  // Once the watchdog has found the manager silent, a new one is taken.
  vexa::clock::freezeAt(vexa::clock::now());
  vexa::clock::advance(180.5);
  ASSERT_TRUE(daemon_.waitForLog("QVDM has not been heard from in 3.000 minutes."));
  vexa::clock::release();
  // Names port map 3, the version the first manager's update has just installed.
  ASSERT_EQ(other_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 3u), VEXA_SUCCESS);
  ASSERT_TRUE(eventually([] { return qvdmManagerIdentity() == "MGR-B"; }));
  portMapUpdate(*other_, 13, 4);
  ASSERT_TRUE(other_->waitFor(update(kReady)));
}

TEST_F(Managed, OwnMessagesInOtherLetterCaseAreDropped) {
  bringUp(*manager_);
  std::string mine = inbox_;
  // Swaps the case of each letter. The parameter is unsigned char because the cctype functions are
  // undefined for negative values.
  std::transform(mine.begin(), mine.end(), mine.begin(), [](unsigned char c) {
    return static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  });
  ASSERT_NE(mine, inbox_);
  // The last argument replaces the sender's identity with the daemon's own inbox in swapped case,
  // so the daemon has to compare without regard to case to know it as its own.
  ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u, mine), VEXA_SUCCESS);
  introduce(*manager_);  // handled after the first, in order
  EXPECT_EQ(qvdmManagerIdentity(), "MGR-A") << "the daemon's own identity was never taken";
}

TEST_F(Managed, IncidentsWithinTheBackoffMakeOneReport) {
  manager_->parameters().incidentBackoff = 2000;
  bringUp(*manager_);
  introduce(*manager_);
  // On a frozen clock both incidents fall into the same two-second window.
  vexa::clock::freezeAt(vexa::clock::now());
  qvdmRecordIncident(htons(kMappedPort), 8, 1);
  qvdmRecordIncident(htons(kMappedPort), 8, 1);
  // Past the back-off of 2.0 seconds, so the collected report is due.
  vexa::clock::advance(2.5);
  auto report = manager_->waitFor(exceptionSaying("wildcard publishing not allowed."));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 8);
  // Two equal incidents on the same port are added up in one report.
  EXPECT_EQ(report->count, 2u);
  EXPECT_EQ(report->port, kMappedPort) << "the port as a host-order number";
  EXPECT_EQ(report->subject, manager_->inbox());
}

// Advisory subjects heard by a session of the test.
struct Advisories {
  // The listener callback runs on the dispatcher's thread while the test counts on its own, so
  // both take this lock.
  std::mutex lock;
  std::vector<std::string> subjects;
  size_t count(const std::string& subject) {
    std::lock_guard hold(lock);
    return static_cast<size_t>(std::count(subjects.begin(), subjects.end(), subject));
  }
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    const char* subject = nullptr;
    if (vexaMsg_GetSendSubject(message, &subject) != VEXA_SUCCESS || subject == nullptr) return;
    // The closure is the test's local object, which has to outlive every callback; the test
    // therefore destroys the dispatcher before that object goes.
    auto* heard = static_cast<Advisories*>(closure);
    std::lock_guard hold(heard->lock);
    heard->subjects.push_back(subject);
  }
};

TEST_F(Managed, AStatusWithoutTheServicesMapMovesItsSessionsOffTheMap) {
  bringUp(*manager_);
  introduce(*manager_);
  Advisories heard;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaTransport session = 0;
  std::vector<vexaEvent> events;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  // The session's service is 7700, the port the status has a subject map for, so it begins on the
  // map.
  ASSERT_EQ(
      vexaTransport_Create(&session, "7700", "127.0.0.1;239.1.1.1", daemon_.daemonSpec().c_str()),
      VEXA_SUCCESS);
  for (const char* subject :
       {"_QV.INFO.SYSTEM.CLIENT.UNMANAGED", "_QV.INFO.SYSTEM.CLIENT.MANAGED"}) {
    vexaEvent event = 0;
    ASSERT_EQ(
        vexaEvent_CreateListener(&event, queue, Advisories::onMessage, session, subject, &heard),
        VEXA_SUCCESS);
    events.push_back(event);
  }
  // The listeners are in place and the port is known to be mapped before the map is taken away, so
  // the advisory cannot be missed.
  ASSERT_TRUE(eventually([] { return qvdmIsPortMapped(htons(kMappedPort)) == 1; }));
  // A newer digest sends the daemon back for the status; the status has
  // no map of the port.
  manager_->skipReceived();
  ASSERT_EQ(manager_->sendDigest("_QVDM.DIGEST", {"7700:4"}, 2u), VEXA_SUCCESS);
  ASSERT_TRUE(manager_->waitForKind(kStatus));
  vexaMsg ports = FakeManager::portMap(2, {"7500:7600"});
  // No subject maps, but the same port map as before, so the loss of the service's map is the one
  // change.
  ASSERT_EQ(manager_->sendStatus(inbox_, {}, ports), VEXA_SUCCESS);
  vexaMsg_Destroy(ports);
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));
  EXPECT_TRUE(eventually([&] { return heard.count("_QV.INFO.SYSTEM.CLIENT.UNMANAGED") == 1; }));
  EXPECT_TRUE(daemon_.waitForLog("1 clients affected by the update to service 7700"));
  // The session is moved in one direction only; a managed advisory would mean that it had been put
  // back on a map.
  EXPECT_EQ(heard.count("_QV.INFO.SYSTEM.CLIENT.MANAGED"), 0u);
  EXPECT_EQ(qvdmIsPortMapped(htons(kMappedPort)), 0);
  // The dispatcher goes first so that no callback runs while the rest is taken down; then the
  // events, the session they listen on, and the queue.
  vexaDispatcher_Destroy(dispatcher);
  for (vexaEvent event : events) vexaEvent_DestroyEx(event, nullptr);
  vexaTransport_Destroy(session);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// A subscriptions query on a mapped service lists what its sessions listen
// to on every receive network of the port (one per group of the map), not
// only on the service's own receive network.
TEST_F(Managed, TheSubscriptionsQueryOfAMappedServiceWalksEveryReceiveNetworkOfThePort) {
  // Done by hand instead of with bringUp, because the map needs entries of its own before the
  // status is sent.
  inbox_ = manager_->daemonInbox();
  ASSERT_FALSE(inbox_.empty()) << "no status request";
  vexaMsg map = FakeManager::subjectMap(kMappedPort, 3);
  std::vector<vexaMsg> elements;
  // Two wildcard entries, each with its own multicast group, give the port two receive networks
  // besides the default one.
  for (auto [subject, group] : {std::pair{"A.>", "239.2.2.1"}, std::pair{"B.>", "239.2.2.2"}}) {
    vexaMsg element = nullptr;
    ASSERT_EQ(vexaMsg_Create(&element), VEXA_SUCCESS);
    vexaMsg_AddStringEx(element, "s", subject, 0);
    vexaMsg_AddStringEx(element, "lg", group, 0);
    vexaMsg_AddI32Ex(element, "r", 1, 0);
    elements.push_back(element);
  }
  vexaMsg_AddMsgArrayEx(map, "sm", elements.data(), static_cast<uint32_t>(elements.size()), 0);
  for (vexaMsg element : elements) vexaMsg_Destroy(element);
  vexaMsg ports = FakeManager::portMap(2, {"7500:7600"});
  ASSERT_EQ(manager_->sendStatus(inbox_, {map}, ports), VEXA_SUCCESS);
  vexaMsg_Destroy(map);
  vexaMsg_Destroy(ports);
  ASSERT_TRUE(eventually([] { return qvdmState() == kStateReady; }));

  vexaQueue queue = 0;
  vexaTransport session = 0;
  std::vector<vexaEvent> events;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  ASSERT_EQ(
      vexaTransport_Create(&session, "7700", "127.0.0.1;239.1.1.1", daemon_.daemonSpec().c_str()),
      VEXA_SUCCESS);
  // A.x matches the first entry and B.y the second, while C.z matches neither and falls to the
  // service's default network.
  for (const char* subject : {"A.x", "B.y", "C.z"}) {
    vexaEvent event = 0;
    // The callback is empty and no dispatcher is made: the listeners exist to be listed, not to
    // receive.
    ASSERT_EQ(vexaEvent_CreateListener(
                  &event, queue, [](vexaEvent, vexaMsg, void*) {}, session, subject, nullptr),
              VEXA_SUCCESS);
    events.push_back(event);
  }
  std::string daemonInbox;
  // findService hands out a reference that must be given back, so the inbox is copied before the
  // release.
  if (DaemonService* service = findService(htons(kMappedPort))) {
    daemonInbox = service->daemonInbox;
    serviceRelease(service);
  }
  ASSERT_FALSE(daemonInbox.empty());
  vexaMsg request = nullptr;
  ASSERT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
  vexaMsg_SetSendSubject(request, daemonInbox.c_str());
  vexaMsg_AddStringEx(request, "op", "get", 0);
  vexaMsg_AddStringEx(request, "what", "subscriptions", 0);
  vexaMsg reply = nullptr;
  // Blocks for the reply for at most 10 seconds. The request goes to the inbox of the daemon's
  // service, not to the control inbox.
  ASSERT_EQ(vexaTransport_SendRequest(session, request, &reply, 10), VEXA_SUCCESS);
  vexaMsg_Destroy(request);
  std::vector<std::string> subjects;
  uint32_t count = 0;
  vexaMsg_GetNumFields(reply, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(reply, &field, i) != VEXA_SUCCESS) break;
    char text[VEXA_SUBJECT_BUFFER_SIZE];
    // Fields of other types are passed over, so the list holds just the subjects.
    if (field.type == VEXAMSG_SUBJECT && _vexaSubject_ToString(text, sizeof text, field.data.buf))
      subjects.emplace_back(text);
  }
  vexaMsg_Destroy(reply);
  // The order in which the networks are walked is not part of what is tested.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"A.x", "B.y", "C.z"}))
      << "A.x and B.y are on the networks of their map entries, C.z on the default one";
  for (vexaEvent event : events) vexaEvent_DestroyEx(event, nullptr);
  vexaTransport_Destroy(session);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

}  // namespace
}  // namespace vexa::qvd
