// Host status between daemons on test hosts (network namespaces on one
// bridge): an application on one host sees the daemon of another host
// announce itself over the wire with HOST.START, HOST.STATUS and HOST.STOP
// and their exact fields; a host whose traffic is dropped by nftables is
// reported with one local HOST.STOP once the silence period has passed; a
// status round is answered point to point, and another host's daemon
// answers queries.
// The status and silence periods are shortened through
// VEXA_TEST_HOST_PERIODS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/host_transport.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::TestHosts;

// Runs two daemons on two separate hosts and checks which host advisories an application on host 0
// receives about host 1. SetUp starts the daemons before it opens the library, and connect then
// attaches applications to them. onHost records an advisory as its subject and field names in the
// fixture's Seen, but only while a test dispatches the queue, so waits go through dispatchUntil or
// dispatchFor. The tests prove the listener in place before host 1 gets its first session, because
// that session triggers the single HOST.START.
constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7611";
constexpr const char* kGroup = "239.77.0.11";
// Equals the second number of the fixture's periods(), in seconds. Change both together: the waits
// that rule out a second stop are computed from it.
constexpr double kSilenceSeconds = 4;

struct Advisory {
  std::string subject;
  std::vector<std::string> fields;
};

struct Seen {
  std::mutex lock;
  std::vector<Advisory> advisories;
  size_t count(const std::string& subject) {
    std::lock_guard hold(lock);
    size_t n = 0;
    for (const Advisory& each : advisories) n += each.subject == subject;
    return n;
  }
  // Copies the names from the first advisory with this subject, not the latest. With none recorded
  // the empty list fails the tests' comparisons.
  std::vector<std::string> fieldsOf(const std::string& subject) {
    std::lock_guard hold(lock);
    for (const Advisory& each : advisories)
      if (each.subject == subject) return each.fields;
    return {};
  }
};

void onHost(vexaEvent, vexaMsg message, void* closure) {
  auto* seen = static_cast<Seen*>(closure);
  Advisory advisory;
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  advisory.subject = subject != nullptr ? subject : "";
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  // Names are kept in field order, an unnamed field as an empty string, so comparing lists also
  // catches moved or extra fields.
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) break;
    advisory.fields.push_back(field.name != nullptr ? field.name : "");
  }
  std::lock_guard hold(seen->lock);
  seen->advisories.push_back(std::move(advisory));
}

std::string hexOf(int host) {
  char text[16];
  in_addr address{};
  inet_pton(AF_INET, TestHosts::address(host).c_str(), &address);
  std::snprintf(text, sizeof text, "%08X", ntohl(address.s_addr));
  return text;
}

class HostStatusHosts : public ::testing::Test {
 protected:
  virtual const char* periods() const { return "1,4"; }
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
    // Set before the daemons start, so that they inherit it, and removed before this process opens
    // the library.
    setenv("VEXA_TEST_HOST_PERIODS", periods(), 1);
    // Each daemon's administration interface on its host's address, which
    // its advisories announce.
    for (int host = 0; host < 2; ++host)
      ASSERT_TRUE(hosts_.startDaemon(host, VEXA_QVD_PATH, kListenPort,
                                     {"-http", vexa::test::TestHosts::address(host) + ":7580"}))
          << hosts_.daemonLog(host);
    unsetenv("VEXA_TEST_HOST_PERIODS");
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    // Set last: a skipped or failed set-up returns earlier, and TearDown then leaves the handles
    // alone.
    opened_ = true;
  }
  void TearDown() override {
    if (!opened_) return;
    // Taken down in reverse order of creation: the listener before its transport and queue, the
    // library last.
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }
  // Both hosts use the same service and multicast group, which lets their daemons hear each other;
  // only the interface address differs.
  vexaTransport connect(int host) {
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport made = vexa::test::connectOnHost(
        hosts_, host, kService, TestHosts::address(host) + ";" + kGroup, kListenPort, &status);
    EXPECT_EQ(status, VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  void disconnect(vexaTransport transport) {
    vexaTransport_Destroy(transport);
    // Forgotten here, or TearDown would destroy the transport a second time.
    std::erase(transports_, transport);
  }
  // An application on host 0 listening to host advisories; ready once it
  // sees its own daemon's status.
  void listenOnHostZero() {
    vexaTransport transport = connect(0);
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, onHost, transport,
                                       "_QV.INFO.SYSTEM.HOST.>", &seen_),
              VEXA_SUCCESS);
    // Host 1 may connect only after this, since a listener not yet in place would miss its one
    // HOST.START.
    ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STATUS", 0)) > 0; }));
  }
  template <typename Condition>
  bool dispatchUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      vexaQueue_TimedDispatch(queue_, 0.05);
    // Tested once more after the loop, so an advisory brought by the last dispatch before the
    // deadline still counts.
    return condition();
  }
  void dispatchFor(double seconds) {
    // Dispatches instead of sleeping, so that an advisory that ought not to come is recorded if it
    // does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) vexaQueue_TimedDispatch(queue_, 0.05);
  }
  static std::string subject(const char* kind, int host) {
    return std::string("_QV.INFO.SYSTEM.HOST.") + kind + "." + hexOf(host);
  }

  TestHosts hosts_{2};
  vexaQueue queue_ = 0;
  vexaEvent listener_ = 0;
  std::vector<vexaTransport> transports_;
  Seen seen_;
  bool opened_ = false;
};

TEST_F(HostStatusHosts, AnotherHostsDaemonIsSeenStartingReportingAndStopping) {
  listenOnHostZero();
  vexaTransport remote = connect(1);
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("START", 1)) == 1; }))
      << hosts_.daemonLog(0) << hosts_.daemonLog(1);
  // The list has "httpaddr" and "httpport" because SetUp gives each daemon an administration
  // interface on its host's address.
  const std::vector<std::string> start = {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr",
                                          "os",        "ver",        "httpaddr", "httpport",
                                          "time",      "up",         "rli"};
  EXPECT_EQ(seen_.fieldsOf(subject("START", 1)), start);
  // A second status shows that the report repeats; the fields compared below are those of the
  // first.
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STATUS", 1)) >= 2; }));
  // The eleven fields of the start come first, in the same order, followed by sixteen that only
  // the status has.
  const std::vector<std::string> status = {
      "ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr", "os",      "ver",    "httpaddr",
      "httpport",  "time",       "up",       "rli",      "ms",      "bs",     "mr",
      "br",        "ps",         "pr",       "rx",       "pm",      "idl",    "odl",
      "irrs",      "orrs",       "cc",       "ipport",   "service", "network"};
  EXPECT_EQ(seen_.fieldsOf(subject("STATUS", 1)), status);
  // This was host 1's only session, so its daemon announces the stop itself, without waiting for
  // silence.
  disconnect(remote);
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STOP", 1)) == 1; }));
  const std::vector<std::string> stop = {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr"};
  EXPECT_EQ(seen_.fieldsOf(subject("STOP", 1)), stop);
  // The stop forgot the host: no second stop when its silence would end.
  dispatchFor(kSilenceSeconds + 2);
  EXPECT_EQ(seen_.count(subject("STOP", 1)), 1u);
}

TEST_F(HostStatusHosts, ASilencedHostGivesOneLocalStop) {
  listenOnHostZero();
  connect(1);
  // Host 0's daemon must have heard host 1 before the traffic is cut, or it would have no host to
  // miss.
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STATUS", 1)) >= 1; }))
      << hosts_.daemonLog(0) << hosts_.daemonLog(1);
  ASSERT_TRUE(hosts_.setLoss(1, 100, false));
  ASSERT_TRUE(hosts_.setLoss(1, 100, true));
  // Host 1's transport is still held, so this stop comes from the silence and not from a session
  // leaving.
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STOP", 1)) == 1; }));
  const std::vector<std::string> stop = {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "hostaddr"};
  EXPECT_EQ(seen_.fieldsOf(subject("STOP", 1)), stop);
  // Nine seconds, more than two further silence periods: a host record that outlived its stop
  // would report again in that time.
  dispatchFor(2 * kSilenceSeconds + 1);
  EXPECT_EQ(seen_.count(subject("STOP", 1)), 1u);
}

// With the normal status period nothing but a status round makes a
// daemon send HOST.STATUS within the test.
class HostStatusRounds : public HostStatusHosts {
 protected:
  // The silence period grows with the status period: with 4 seconds of silence, a host reporting
  // every 90 would be given up between two reports.
  const char* periods() const override { return "90,300"; }
  // "op" "status" to host 0's daemon inbox, from the application there.
  void askForRound(vexaTransport from) {
    vexaMsg request = nullptr;
    ASSERT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
    // The address in the subject picks the daemon, as in _INBOX.0A000001.DAEMON. No reply subject
    // is set, because the result arrives as HOST.STATUS advisories.
    vexaMsg_SetSendSubject(request, ("_INBOX." + hexOf(0) + ".DAEMON").c_str());
    vexaMsg_AddStringEx(request, "op", "status", 0);
    EXPECT_EQ(vexaTransport_Send(from, request), VEXA_SUCCESS);
    vexaMsg_Destroy(request);
  }
  // A query to host 1's daemon, answered point to point.
  vexaMsg ask(vexaTransport from, const char* what) {
    // The reply stays null when the request fails, so callers check it before use; they also
    // destroy it.
    vexaMsg request = nullptr, reply = nullptr;
    EXPECT_EQ(vexaMsg_Create(&request), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(request, ("_INBOX." + hexOf(1) + ".DAEMON").c_str());
    vexaMsg_AddStringEx(request, "op", "get", 0);
    vexaMsg_AddStringEx(request, "what", what, 0);
    EXPECT_EQ(vexaTransport_SendRequest(from, request, &reply, 30), VEXA_SUCCESS);
    vexaMsg_Destroy(request);
    return reply;
  }
};

TEST_F(HostStatusRounds, AStatusRoundIsAnsweredPointToPointAndQueriesCrossHosts) {
  // listenOnHostZero would not do here: it waits for a periodic status, which is 90 seconds away.
  vexaTransport local = connect(0);
  ASSERT_EQ(
      vexaEvent_CreateListener(&listener_, queue_, onHost, local, "_QV.INFO.SYSTEM.HOST.>", &seen_),
      VEXA_SUCCESS);
  // The round's own status shows the listener in place.
  ASSERT_TRUE(dispatchUntil([&] {
    // Asked again on each pass, since a round answered before the listener is in place goes
    // unseen.
    askForRound(local);
    dispatchFor(0.2);
    return seen_.count(subject("STATUS", 0)) > 0;
  }));
  // Host 1 joins only after those repeated rounds. Otherwise it could answer several, and the
  // exact count of one below would prove nothing.
  connect(1);
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("START", 1)) == 1; }))
      << hosts_.daemonLog(0) << hosts_.daemonLog(1);
  EXPECT_EQ(seen_.count(subject("STATUS", 1)), 0u);
  askForRound(local);
  ASSERT_TRUE(dispatchUntil([&] { return seen_.count(subject("STATUS", 1)) == 1; }))
      << hosts_.daemonLog(0) << hosts_.daemonLog(1);
  std::vector<std::string> answer = seen_.fieldsOf(subject("STATUS", 1));
  // Stops the test on an empty list, on which back() is undefined.
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), "network");  // the answer itself asks for no round

  // Host 1's daemon heard host 0's in the round.
  vexaMsg hosts = ask(local, "host-list");
  ASSERT_NE(hosts, nullptr) << hosts_.daemonLog(1);
  std::vector<std::string> listed;
  // Instances count from 1, and the first one not found ends the list.
  for (uint32_t i = 1;; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldInstance(hosts, "host", &field, i) != VEXA_SUCCESS) break;
    // Stays zero for a field that is no message, which then lists as 00000000 and fails the
    // comparison.
    uint32_t address = 0;
    if (field.type == VEXAMSG_MSG) vexaMsg_GetIPAddr32Ex(field.data.msg, "addr", &address, 0);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", ntohl(address));
    listed.emplace_back(text);
  }
  // Order matters: the daemon asked lists itself first, then the host it heard.
  EXPECT_EQ(listed, (std::vector<std::string>{hexOf(1), hexOf(0)}));
  vexaMsg_Destroy(hosts);
  vexaMsg sessions = ask(local, "sessions");
  ASSERT_NE(sessions, nullptr);
  const char* first = nullptr;
  vexaMsgField field{};
  ASSERT_EQ(vexaMsg_GetFieldByIndex(sessions, &field, 0), VEXA_SUCCESS);
  first = field.type == VEXAMSG_STRING ? field.data.str : "";
  // rfind from position 0 tests for a prefix; what follows ".DAEMON." is left open. The text
  // belongs to the reply, which is therefore destroyed afterwards.
  EXPECT_EQ(std::string(first).rfind(hexOf(1) + ".DAEMON.", 0), 0u) << first;
  vexaMsg_Destroy(sessions);
}

}  // namespace
