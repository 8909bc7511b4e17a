// Managed daemons on test hosts, each steered by a scripted manager of
// this process: a subject map's entries choose the group each published
// subject travels on (seen in a capture of the wire), a subscription on
// another host listens on the groups of the entries it needs, a
// published wildcard subject without a wildcard entry is refused with
// CLIENT.ILLEGAL_PUBLISH and an incident; port map updates move sessions
// onto a mapped service and back (CLIENT.MANAGED, CLIENT.UNMANAGED), a
// cancelled update leaves them where they were, and a session whose
// network conflicts with its new port becomes defunct.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

constexpr uint16_t kListenPort = 7500;
constexpr uint16_t kMappedPort = 7700;
constexpr uint8_t kActive = 6, kUpdate = 7, kException = 4, kHostStatus = 8;
constexpr uint8_t kPortMapUpdate = 1, kServiceUpdate = 2, kReady = 3, kCancel = 5, kMove = 6,
                  kFinished = 7;
constexpr const char* kPlainService = "7600";
constexpr const char* kPlainGroup = "239.77.8.1";
constexpr const char* kManaged = "_QV.INFO.SYSTEM.CLIENT.MANAGED";
constexpr const char* kUnmanaged = "_QV.INFO.SYSTEM.CLIENT.UNMANAGED";
constexpr const char* kDefunct = "_QV.ERROR.SYSTEM.CLIENT.DEFUNCT";
constexpr const char* kGroupAB = "239.77.5.1";
constexpr const char* kGroupA = "239.77.5.5";
constexpr const char* kGroupDefault = "239.77.5.9";
constexpr const char* kGroupSystem = "239.77.5.10";

uint32_t group(const char* text) { return inet_addr(text); }

// The map of the mapped port: A.B (rank 1) and A.> (rank 5) on their own
// groups, the default and system groups, no wildcard entry.
vexaMsg subjectMap(uint32_t version = 3) {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU16Ex(map, "pn", kMappedPort, 0);
  vexaMsg_AddU32Ex(map, "v", version, 0);
  vexaMsg_AddStringEx(map, "dulg", kGroupDefault, 0);
  vexaMsg_AddStringEx(map, "dslg", kGroupSystem, 0);
  struct {
    const char* subject;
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
  return map;
}

// What an application heard: subjects of data and advisories.
struct Heard {
  std::mutex lock;
  std::multiset<std::string> subjects;
  size_t count(const std::string& subject) {
    std::lock_guard hold(lock);
    return subjects.count(subject);
  }
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    const char* subject = nullptr;
    if (vexaMsg_GetSendSubject(message, &subject) != VEXA_SUCCESS || subject == nullptr) return;
    auto* heard = static_cast<Heard*>(closure);
    std::lock_guard hold(heard->lock);
    heard->subjects.insert(subject);
  }
};

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class ManagedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = std::make_unique<TestHosts>(2);
    if (!hosts_->ready()) GTEST_SKIP() << hosts_->skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    opened_ = true;
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
    if (const char* periods = hostPeriods()) setenv("VEXA_TEST_HOST_PERIODS", periods, 1);
    for (int host = 0; host < 2; ++host) {
      // Each daemon has a control port of its own, so that neither hears
      // the other's manager.
      const std::string control = std::to_string(7650 + host);
      ASSERT_TRUE(
          hosts_->startDaemon(host, VEXA_QVD_PATH, kListenPort,
                              {"-no-http", "-qvdm", control + ":" + TestHosts::address(host)}))
          << hosts_->daemonLog(host);
      // The manager is a session of the control service, which the daemon
      // opens once it is running.
      ASSERT_TRUE(within(std::chrono::seconds(30),
                         [&] {
                           return hosts_->daemonLog(host).find("control-channel created") !=
                                  std::string::npos;
                         }))
          << hosts_->daemonLog(host) << hosts_->daemon(host)->standardError();
      hosts_->within(host, [&] {
        managers_.push_back(std::make_unique<FakeManager>("tcp:" + std::to_string(kListenPort),
                                                          control, TestHosts::address(host),
                                                          "MGR-" + std::to_string(host)));
      });
      ASSERT_EQ(managers_.size(), static_cast<size_t>(host + 1));
      FakeManager& manager = *managers_.back();
      ASSERT_TRUE(manager.ok()) << hosts_->daemonLog(host);
      const std::string inbox = manager.daemonInbox();
      ASSERT_FALSE(inbox.empty()) << "no status request from host " << host;
      inboxes_.push_back(inbox);
      vexaMsg map = subjectMap();
      vexaMsg ports = FakeManager::portMap(2, {});
      ASSERT_EQ(manager.sendStatus(inbox, {map}, ports), VEXA_SUCCESS);
      vexaMsg_Destroy(map);
      vexaMsg_Destroy(ports);
      ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
      ASSERT_TRUE(manager.waitForKind(kActive)) << "host " << host << " never became ready";
    }
    unsetenv("VEXA_TEST_HOST_PERIODS");
  }
  // "<status>,<silence>" seconds of the daemons' host status, or none.
  virtual const char* hostPeriods() const { return nullptr; }
  void TearDown() override {
    // The dispatcher stops before the listeners and what they fill go.
    if (dispatcher_ != 0) vexaDispatcher_Destroy(dispatcher_);
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    managers_.clear();
    if (opened_) vexa_Close();
    hosts_.reset();
  }
  // A session of the host's daemon on the service (the mapped one unless
  // told), on the host's address unless another network is given.
  static std::string plainNetwork(int host) { return TestHosts::address(host) + ";" + kPlainGroup; }
  vexaTransport connect(int host, const char* service = "7700", const std::string& network = {}) {
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport transport = vexa::test::connectOnHost(
        *hosts_, host, service, network.empty() ? TestHosts::address(host) : network, kListenPort,
        &status);
    EXPECT_EQ(status, VEXA_SUCCESS);
    if (transport != 0) transports_.push_back(transport);
    return transport;
  }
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
  Heard& makeHeard() { return *heard_.emplace_back(std::make_unique<Heard>()); }
  // A port map update of the host's daemon with the entries; ready is
  // awaited, then the manager moves (or cancels) and finished is awaited.
  void portMapUpdate(int host, uint32_t key, uint32_t version,
                     const std::vector<const char*>& entries, bool cancel = false) {
    FakeManager& manager = *managers_[host];
    ASSERT_EQ(manager.sendUpdate(inboxes_[host], kPortMapUpdate, key,
                                 [&](vexaMsg message) {
                                   vexaMsg_AddU32Ex(message, "v", version, 0);
                                   if (!entries.empty())
                                     vexaMsg_AddStringArrayEx(
                                         message, "pm", const_cast<const char**>(entries.data()),
                                         static_cast<uint32_t>(entries.size()), 0);
                                 }),
              VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kUpdate, kReady)) << "no update-ready answer";
    ASSERT_EQ(manager.sendUpdate(inboxes_[host], cancel ? kCancel : kMove, key), VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kUpdate, kFinished)) << "no update-finished answer";
  }
  // A service update of the mapped port: the map of the version (0
  // deletes it).
  void serviceUpdate(int host, uint32_t key, uint32_t version) {
    FakeManager& manager = *managers_[host];
    ASSERT_EQ(manager.sendUpdate(inboxes_[host], kServiceUpdate, key,
                                 [&](vexaMsg message) {
                                   vexaMsg map = subjectMap(version);
                                   uint32_t count = 0;
                                   vexaMsg_GetNumFields(map, &count);
                                   for (uint32_t i = 0; i < count; ++i) {
                                     vexaMsgField field;
                                     if (vexaMsg_GetFieldByIndex(map, &field, i) == VEXA_SUCCESS)
                                       vexaMsg_AddField(message, &field);
                                   }
                                   vexaMsg_Destroy(map);
                                 }),
              VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kUpdate, kReady)) << "no update-ready answer";
    ASSERT_EQ(manager.sendUpdate(inboxes_[host], kMove, key), VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kUpdate, kFinished)) << "no update-finished answer";
  }
  // Publishes until the subject is heard (or 20 seconds pass).
  static bool publishUntilHeard(vexaTransport transport, const char* subject, Heard& heard) {
    const size_t before = heard.count(subject);
    return within(std::chrono::seconds(20), [&] {
      publish(transport, subject);
      return heard.count(subject) > before;
    });
  }
  // The multicast groups this host's datagrams went to.
  static std::set<uint32_t> groupsIn(const std::vector<PacketCapture::Packet>& packets) {
    std::set<uint32_t> groups;
    for (const PacketCapture::Packet& packet : packets) {
      if (packet.outgoing && (ntohl(packet.destination) >> 28) == 0xE)
        groups.insert(packet.destination);
    }
    return groups;
  }
  // The groups the host has sent datagrams to, once the capture shows the
  // one expected (the message may reach the other host before the
  // capture's reader has seen it leave).
  static std::set<uint32_t> groupsSent(PacketCapture& capture, uint32_t expected) {
    capture.waitFor([expected](const auto& packets) { return groupsIn(packets).count(expected); });
    return groupsIn(capture.packets());
  }

  std::unique_ptr<TestHosts> hosts_;
  bool opened_ = false;
  std::vector<std::unique_ptr<FakeManager>> managers_;
  std::vector<std::string> inboxes_;
  std::vector<std::unique_ptr<Heard>> heard_;  // outlive the listeners
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
};

TEST_F(ManagedHosts, EachSubjectTravelsOnItsEntrysSendGroup) {
  Heard& heard = makeHeard();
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
    ASSERT_TRUE(within(std::chrono::seconds(20),
                       [&] {
                         publish(publisher, step.subject);
                         return heard.count(step.subject) > 0;
                       }))
        << step.subject << " never reached the other host";
    std::set<uint32_t> sent = groupsSent(capture, group(step.group));
    EXPECT_TRUE(sent.count(group(step.group)) == 1)
        << step.subject << " not sent on " << step.group;
    for (uint32_t each : sent)
      EXPECT_TRUE(expected.count(each) == 1)
          << "after " << step.subject << " a datagram went to an unexpected group";
  }
}

TEST_F(ManagedHosts, WildcardPublishIsRefusedWithAdvisoryAndIncident) {
  Heard& heard = makeHeard();
  vexaTransport publisher = connect(0);
  ASSERT_NE(publisher, 0u);
  listen(publisher, "_QV.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH", heard);
  listen(publisher, "A.*", heard);
  publish(publisher, "A.*");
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

TEST_F(ManagedHosts, PortMapMovesSessionsOntoTheMappedServiceAndBack) {
  Heard& moved = makeHeard();
  Heard& remote = makeHeard();
  vexaTransport session = connect(0, kPlainService, plainNetwork(0));
  ASSERT_NE(session, 0u);
  listen(session, kManaged, moved);
  listen(session, kUnmanaged, moved);
  listen(session, "A.*", moved);
  vexaTransport other = connect(1);
  ASSERT_NE(other, 0u);
  listen(other, "A.*", remote);

  portMapUpdate(0, 41, 5, {"7600:7700"});
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return moved.count(kManaged) == 1; }))
      << hosts_->daemonLog(0);
  EXPECT_NE(hosts_->daemonLog(0).find("1 clients affected by update to port map."),
            std::string::npos);
  // Now on the mapped service: A.B travels on its entry's group to the
  // other host, and the moved subscription hears the other host's A.C.
  PacketCapture capture(*hosts_, 0);
  ASSERT_TRUE(publishUntilHeard(session, "A.B", remote));
  EXPECT_EQ(groupsSent(capture, group(kGroupAB)).count(group(kGroupAB)), 1u);
  ASSERT_TRUE(publishUntilHeard(other, "A.C", moved));

  portMapUpdate(0, 42, 6, {});
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return moved.count(kUnmanaged) == 1; }))
      << hosts_->daemonLog(0);
  EXPECT_EQ(moved.count(kManaged), 1u);
  // Back on the plain service: a session of the plain service on the
  // other host hears it.
  Heard& plain = makeHeard();
  vexaTransport plainOther = connect(1, kPlainService, plainNetwork(1));
  ASSERT_NE(plainOther, 0u);
  listen(plainOther, "P.Q", plain);
  ASSERT_TRUE(publishUntilHeard(session, "P.Q", plain));
}

TEST_F(ManagedHosts, ServiceUpdatesMoveSessionsOffTheMapAndBack) {
  Heard& moved = makeHeard();
  Heard& remote = makeHeard();
  // The session's network text names the group its service uses once the
  // map is gone.
  vexaTransport session = connect(0, "7700", plainNetwork(0));
  ASSERT_NE(session, 0u);
  listen(session, kManaged, moved);
  listen(session, kUnmanaged, moved);
  listen(session, "P.*", moved);
  vexaTransport neighbour = connect(0, "7700", plainNetwork(0));
  ASSERT_NE(neighbour, 0u);

  serviceUpdate(0, 61, 0);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return moved.count(kUnmanaged) == 1; }))
      << hosts_->daemonLog(0);
  EXPECT_NE(hosts_->daemonLog(0).find("clients affected by the update to service 7700"),
            std::string::npos);
  // Plain now: the moved subscription hears its neighbour on the service.
  ASSERT_TRUE(publishUntilHeard(neighbour, "P.Q", moved));

  serviceUpdate(0, 62, 4);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return moved.count(kManaged) == 1; }))
      << hosts_->daemonLog(0);
  vexaTransport other = connect(1);
  ASSERT_NE(other, 0u);
  listen(other, "A.B", remote);
  PacketCapture capture(*hosts_, 0);
  ASSERT_TRUE(publishUntilHeard(session, "A.B", remote));
  EXPECT_EQ(groupsSent(capture, group(kGroupAB)).count(group(kGroupAB)), 1u);
}

TEST_F(ManagedHosts, CancelledUpdateLeavesSessionsOnTheirNetworks) {
  Heard& heard = makeHeard();
  Heard& local = makeHeard();
  vexaTransport session = connect(0, kPlainService, plainNetwork(0));
  ASSERT_NE(session, 0u);
  listen(session, kManaged, local);
  listen(session, "P.R", local);
  vexaTransport other = connect(1, kPlainService, plainNetwork(1));
  ASSERT_NE(other, 0u);
  listen(other, "P.Q", heard);
  ASSERT_TRUE(publishUntilHeard(session, "P.Q", heard));

  portMapUpdate(0, 43, 5, {"7600:7700"}, true);
  EXPECT_NE(hosts_->daemonLog(0).find("rollback completed successfully."), std::string::npos);
  // The session was resumed and still publishes and listens on the plain
  // service's networks.
  ASSERT_TRUE(publishUntilHeard(session, "P.Q", heard));
  ASSERT_TRUE(publishUntilHeard(other, "P.R", local));
  EXPECT_EQ(local.count(kManaged), 0u) << "the session was told of a move that was undone";
}

TEST_F(ManagedHosts, SessionWhoseNetworkConflictsWithTheNewPortBecomesDefunct) {
  Heard& heard = makeHeard();
  const std::string grouped = TestHosts::address(0) + ";239.77.9.1";
  vexaTransport owner = connect(0, kPlainService, grouped);
  ASSERT_NE(owner, 0u);
  vexaTransport session = connect(0, "7601");
  ASSERT_NE(session, 0u);
  listen(session, kDefunct, heard);
  listen(session, "D.E", heard);
  // 7601 is served on 7600, whose service joined another group.
  portMapUpdate(0, 44, 5, {"7601:7600"});
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return heard.count(kDefunct) == 1; }))
      << hosts_->daemonLog(0);
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
    return hosts_->daemonLog(0).find("Unable to create transport on UDP port 7600.") !=
           std::string::npos;
  }));
  // The owner of the port keeps working.
  Heard& plain = makeHeard();
  vexaTransport other = connect(1, kPlainService, TestHosts::address(1) + ";239.77.9.1");
  ASSERT_NE(other, 0u);
  listen(other, "D.E", plain);
  ASSERT_TRUE(publishUntilHeard(owner, "D.E", plain));
}

// The statistics a host status to the manager carries for a destination:
// "mr" (published by sessions) and "ms" (handed to sessions); none when
// the status has no record of that destination.
struct DestinationFigures {
  uint64_t published = 0, delivered = 0;
};
std::optional<DestinationFigures> figuresFor(const vexa::test::ControlMessage& status,
                                             uint32_t destination) {
  vexaMsg hostStatus = nullptr;
  if (status.message == nullptr ||
      vexaMsg_GetMsgEx(status.message, "hs", &hostStatus, 0) != VEXA_SUCCESS)
    return std::nullopt;
  vexaMsgField records{};
  if (vexaMsg_GetFieldEx(hostStatus, "na", &records, 0) != VEXA_SUCCESS ||
      records.type != VEXAMSG_MSGARRAY)
    return std::nullopt;
  for (uint32_t i = 0; i < records.count; ++i) {
    vexaMsg record = records.data.msgArray[i];
    uint32_t address = 0;
    if (vexaMsg_GetIPAddr32Ex(record, "addr", &address, 0) != VEXA_SUCCESS ||
        address != destination)
      continue;
    DestinationFigures figures;
    vexaMsg_GetU64Ex(record, "mr", &figures.published, 0);
    vexaMsg_GetU64Ex(record, "ms", &figures.delivered, 0);
    return figures;
  }
  return std::nullopt;
}

class ManagedHostsReporting : public ManagedHosts {
 protected:
  const char* hostPeriods() const override { return "1,300"; }
};

// A mapped service reports its HOST.STATUS to the daemon manager with one
// "na" record per destination: on the publishing host the entry's send
// group counts what the session published, on the receiving host the
// same group counts what was handed to its session.
TEST_F(ManagedHostsReporting, HostStatusToTheManagerCountsEachDestination) {
  Heard& heard = makeHeard();
  vexaTransport receiver = connect(1);
  ASSERT_NE(receiver, 0u);
  listen(receiver, "A.B", heard);
  vexaTransport publisher = connect(0);
  ASSERT_NE(publisher, 0u);
  ASSERT_TRUE(publishUntilHeard(publisher, "A.B", heard));
  struct Expectation {
    int host;
    uint64_t DestinationFigures::*figure;
  } expectations[] = {{0, &DestinationFigures::published}, {1, &DestinationFigures::delivered}};
  for (const Expectation& expected : expectations) {
    FakeManager& manager = *managers_[expected.host];
    uint64_t counted = 0;
    for (int round = 0; round < 10 && counted == 0; ++round) {
      auto status = manager.waitForKind(kHostStatus);
      ASSERT_TRUE(status) << "no host status from host " << expected.host;
      if (auto figures = figuresFor(*status, group(kGroupAB)))
        counted = (*figures).*expected.figure;
    }
    EXPECT_GT(counted, 0u) << "host " << expected.host;
  }
}

}  // namespace
