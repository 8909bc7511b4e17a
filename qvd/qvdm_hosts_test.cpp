// Managed daemons on test hosts, each steered by a scripted manager of
// this process: a subject map's entries choose the group each published
// subject travels on (seen in a capture of the wire), a subscription on
// another host listens on the groups of the entries it needs, and a
// published wildcard subject without a wildcard entry is refused with
// CLIENT.ILLEGAL_PUBLISH and an incident.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_manager.h"
#include "support/host_transport.h"
#include "support/packet_capture.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::FakeManager;
using vexa::test::PacketCapture;
using vexa::test::TestHosts;

// Runs two managed daemons on separate test hosts and checks where published subjects go on the
// wire. The fixture starts each daemon, gives it a fake manager that supplies the same subject
// map, and waits until it reports itself active. The tests then connect applications through the
// mapped port and compare what listeners heard, what the capture saw and what the manager
// received. Listener callbacks record subjects in Heard, which the test thread polls with
// within().
constexpr uint16_t kListenPort = 7500;
constexpr uint16_t kMappedPort = 7700;
constexpr uint8_t kActive = 6, kUpdate = 7, kException = 4;
constexpr const char* kGroupAB = "239.77.5.1";
constexpr const char* kGroupA = "239.77.5.5";
constexpr const char* kGroupDefault = "239.77.5.9";
constexpr const char* kGroupSystem = "239.77.5.10";

// The result is in network byte order, the same form as the destinations kept by groupsSent, so
// the two can be compared directly.
uint32_t group(const char* text) { return inet_addr(text); }

// The map of the mapped port: A.B (rank 1) and A.> (rank 5) on their own
// groups, the default and system groups, no wildcard entry.
vexaMsg subjectMap() {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  // The port travels in host byte order; the daemon's map parser converts it.
  vexaMsg_AddU16Ex(map, "pn", kMappedPort, 0);
  // The version must agree with the "7700:3" of the digest that SetUp sends, and must not be 0,
  // since the map parser drops maps of that version.
  vexaMsg_AddU32Ex(map, "v", 3, 0);
  vexaMsg_AddStringEx(map, "dulg", kGroupDefault, 0);
  vexaMsg_AddStringEx(map, "dslg", kGroupSystem, 0);
  struct {
    const char* subject;
    // A.B matches both entries. The broader one is listed first but has the higher rank number, so
    // the expected group for A.B shows that list order does not decide.
    const char* group;
    int32_t rank;
  } entries[] = {{"A.>", kGroupA, 5}, {"A.B", kGroupAB, 1}};
  std::vector<vexaMsg> elements;
  for (auto& each : entries) {
    vexaMsg element = nullptr;
    vexaMsg_Create(&element);
    vexaMsg_AddStringEx(element, "s", each.subject, 0);
    vexaMsg_AddStringEx(element, "lg", each.group, 0);
    vexaMsg_AddI32Ex(element, "r", each.rank, 0);
    elements.push_back(element);
  }
  vexaMsg_AddMsgArrayEx(map, "sm", elements.data(), static_cast<uint32_t>(elements.size()), 0);
  for (vexaMsg element : elements) vexaMsg_Destroy(element);
  // The caller owns the map and has to destroy it.
  return map;
}

// What an application heard: subjects of data and advisories.
struct Heard {
  // Guards the subjects, because callbacks insert while the test thread counts.
  std::mutex lock;
  std::multiset<std::string> subjects;
  size_t count(const std::string& subject) {
    std::lock_guard hold(lock);
    return subjects.count(subject);
  }
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    const char* subject = nullptr;
    // A message without a send subject cannot be counted and is skipped.
    if (vexaMsg_GetSendSubject(message, &subject) != VEXA_SUCCESS || subject == nullptr) return;
    auto* heard = static_cast<Heard*>(closure);
    std::lock_guard hold(heard->lock);
    heard->subjects.insert(subject);
  }
};

// Polls about every 50 ms. The condition may have effects of its own, such as publishing, and
// these are repeated with each poll.
template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts, and even a limit of zero tests it once.
  return condition();
}

class ManagedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, yet TearDown still runs, which is why the members start as zero
    // or empty and are tested there.
    if (getuid() != 0) GTEST_SKIP() << "test hosts need root";
    hosts_ = std::make_unique<TestHosts>(2);
    if (!hosts_->ready()) GTEST_SKIP() << hosts_->skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    // Recorded only after a successful open, so that TearDown does not close a library that was
    // never opened.
    opened_ = true;
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
    for (int host = 0; host < 2; ++host) {
      // Each daemon has a control port of its own, so that neither hears
      // the other's manager.
      const std::string control = std::to_string(7650 + host);
      ASSERT_TRUE(
          hosts_->startDaemon(host, VEXA_QVD_PATH, kListenPort,
                              {"-no-http", "-qvdm", control + ":" + TestHosts::address(host)}))
          << hosts_->daemonLog(host);
      // The manager is created inside the host's own surroundings so that it connects to the
      // daemon there.
      hosts_->within(host, [&] {
        managers_.push_back(std::make_unique<FakeManager>("tcp:" + std::to_string(kListenPort),
                                                          control, TestHosts::address(host),
                                                          "MGR-" + std::to_string(host)));
      });
      // Confirms that the step above really added a manager before back() is used.
      ASSERT_EQ(managers_.size(), static_cast<size_t>(host + 1));
      FakeManager& manager = *managers_.back();
      ASSERT_TRUE(manager.ok());
      const std::string inbox = manager.daemonInbox();
      ASSERT_FALSE(inbox.empty()) << "no status request from host " << host;
      vexaMsg map = subjectMap();
      vexaMsg ports = FakeManager::portMap(2, {});
      ASSERT_EQ(manager.sendStatus(inbox, {map}, ports), VEXA_SUCCESS);
      vexaMsg_Destroy(map);
      vexaMsg_Destroy(ports);
      // The digest repeats the numbers just sent: version 3 for the map of port 7700 and 2 for the
      // port map.
      ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
      // Without this wait a test could publish before the daemon has taken up its maps.
      ASSERT_TRUE(manager.waitForKind(kActive)) << "host " << host << " never became ready";
    }
  }
  // Takes things down in reverse order of use: listeners before their transports, the dispatcher
  // before the queue it serves, managers while the library is still open, and the hosts last.
  void TearDown() override {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    if (dispatcher_ != 0) vexaDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    managers_.clear();
    if (opened_) vexa_Close();
    hosts_.reset();
  }
  vexaTransport connect(int host) {
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport transport =
        vexa::test::connectOnHost(*hosts_, host, std::to_string(kMappedPort).c_str(),
                                  TestHosts::address(host), kListenPort, &status);
    // A fatal assertion is not possible in a function that returns a value, so callers test the
    // transport for 0 themselves.
    EXPECT_EQ(status, VEXA_SUCCESS);
    if (transport != 0) transports_.push_back(transport);
    return transport;
  }
  // A fatal failure here returns from this helper only; the calling test goes on.
  void listen(vexaTransport transport, const char* subject, Heard& heard) {
    vexaEvent event = 0;
    ASSERT_EQ(
        vexaEvent_CreateListener(&event, queue_, Heard::onMessage, transport, subject, &heard),
        VEXA_SUCCESS);
    events_.push_back(event);
  }
  static void publish(vexaTransport transport, const char* subject) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "text", subject, 0);
    vexaMsg_SetSendSubject(message, subject);
    EXPECT_EQ(vexaTransport_Send(transport, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // The multicast groups this host's datagrams went to.
  static std::set<uint32_t> groupsSent(PacketCapture& capture) {
    std::set<uint32_t> groups;
    for (const PacketCapture::Packet& packet : capture.packets()) {
      if (packet.outgoing && (ntohl(packet.destination) >> 28) == 0xE)
        groups.insert(packet.destination);
    }
    return groups;
  }

  std::unique_ptr<TestHosts> hosts_;
  bool opened_ = false;
  std::vector<std::unique_ptr<FakeManager>> managers_;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
};

TEST_F(ManagedHosts, EachSubjectTravelsOnItsEntrysSendGroup) {
  Heard heard;
  vexaTransport receiver = connect(1);
  ASSERT_NE(receiver, 0u);
  listen(receiver, "A.*", heard);
  listen(receiver, "B.>", heard);
  vexaTransport publisher = connect(0);
  ASSERT_NE(publisher, 0u);
  PacketCapture capture(*hosts_, 0);
  struct Step {
    const char* subject;
    const char* group;
  } steps[] = {{"A.B", kGroupAB}, {"A.C", kGroupA}, {"B.C", kGroupDefault}};
  std::set<uint32_t> expected{group(kGroupSystem)};
  for (const Step& step : steps) {
    expected.insert(group(step.group));
    // Publishes again on each poll, so a message sent before the other host is listening does not
    // fail the step.
    ASSERT_TRUE(within(std::chrono::seconds(20),
                       [&] {
                         publish(publisher, step.subject);
                         return heard.count(step.subject) > 0;
                       }))
        << step.subject << " never reached the other host";
    std::set<uint32_t> sent = groupsSent(capture);
    EXPECT_TRUE(sent.count(group(step.group)) == 1)
        << step.subject << " not sent on " << step.group;
    for (uint32_t each : sent)
      EXPECT_TRUE(expected.count(each) == 1)
          << "after " << step.subject << " a datagram went to an unexpected group";
  }
}

TEST_F(ManagedHosts, WildcardPublishIsRefusedWithAdvisoryAndIncident) {
  Heard heard;
  vexaTransport publisher = connect(0);
  ASSERT_NE(publisher, 0u);
  // Both listeners exist before the publish, so neither the advisory nor a wrongly delivered
  // message can be missed for want of a subscription.
  listen(publisher, "_QV.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH", heard);
  listen(publisher, "A.*", heard);
  publish(publisher, "A.*");
  // Waiting for the advisory first gives the refusal time to happen; checking at once that A.* is
  // absent would prove little.
  ASSERT_TRUE(within(std::chrono::seconds(20),
                     [&] { return heard.count("_QV.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH") > 0; }));
  EXPECT_EQ(heard.count("A.*"), 0u) << "the refused message was delivered";
  auto incident = managers_[0]->waitFor([](const vexa::test::ControlMessage& m) {
    return m.pmc == kUpdate && m.ut == kException && m.code == 8;
  });
  ASSERT_TRUE(incident) << "no incident reached the manager";
  EXPECT_EQ(incident->text, "wildcard publishing not allowed.");
  EXPECT_EQ(incident->port, kMappedPort);
}

}  // namespace
