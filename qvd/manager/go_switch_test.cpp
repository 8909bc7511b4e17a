// Held messages of a receive network and their release, with the daemon
// engine in the test process and a session listening on the network: a
// GO message ends a release without the through-GO flag and is dropped
// with it; pruning releases the sources that are not selected; a source
// released everywhere is done and passes; flushing everything stops the
// buffering. Then the GO map, the matching of GO messages and the GO lists
// on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon_network.h"
#include "daemon_service.h"
#include "go_map.h"
#include "message_distribution.h"
#include "network_buffering.h"
#include "qvdm_go.h"
#include "qvdm_link.h"
#include "support/fake_manager.h"
#include "support/inprocess_daemon.h"

namespace vexa::qvd {
namespace {

using vexa::test::eventually;

// The service the held messages travel on, a port of this process alone.
const uint16_t kPort = vexa::test::freePort();
const uint32_t kSourceA = htonl(0x0A000001);
const uint32_t kSourceB = htonl(0x0A000002);

// What the session got: (subject, "n") in arrival order.
struct Got {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> messages;
  std::vector<std::pair<std::string, uint32_t>> snapshot() {
    std::lock_guard hold(lock);
    return messages;
  }
  size_t count() {
    std::lock_guard hold(lock);
    return messages.size();
  }
};

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  auto* got = static_cast<Got*>(closure);
  const char* subject = nullptr;
  uint32_t n = 0;
  vexaMsg_GetSendSubject(message, &subject);
  vexaMsg_GetU32Ex(message, "n", &n, 0);
  std::lock_guard hold(got->lock);
  got->messages.emplace_back(subject != nullptr ? subject : "", n);
}

using Expected = std::vector<std::pair<std::string, uint32_t>>;

// Hands a message from another daemon to the network as inbound
// processing does: from the source, to the network's first group.
void distributeFrom(DaemonService* service, DaemonNetwork* network, vexaMsg message,
                    uint32_t source) {
  ASSERT_EQ(_vexaMsg_SetMsgType(message, "D"), VEXA_SUCCESS);
  ASSERT_EQ(_vexaMsg_Trim(message), VEXA_SUCCESS);
  ASSERT_EQ(_vexaMsg_ConvertDataToEnvelope(message), VEXA_SUCCESS);
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.servicePort = network->port;
  routing.sourceAddress = source;
  routing.destinationAddress = network->firstAddress();
  serviceLock(service);
  distributeMessage(network, false, message, {Traffic::kBroadcast, true, false, false});
  serviceUnlock(service);
}

void distributeData(DaemonService* service, DaemonNetwork* network, const char* subject,
                    uint32_t source, uint32_t n) {
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  vexaMsg_SetSendSubject(message, subject);
  vexaMsg_AddU32Ex(message, "n", n, 0);
  distributeFrom(service, network, message, source);
}

// The GO message of the source's stream on the network's port and group.
void distributeGo(DaemonService* service, DaemonNetwork* network, uint32_t source) {
  GoFields fields;
  fields.port = network->port;
  fields.group = network->firstAddress();
  fields.source = source;
  vexaMsg go = nullptr;
  ASSERT_EQ(buildGoMessage(fields, &go), VEXA_SUCCESS);
  distributeFrom(service, network, go, source);
}

// The session's subscription on the network is in place once a probe
// arrives; the probes are forgotten when no more come.
bool subscribed(Got& got, DaemonService* service, DaemonNetwork* network) {
  const bool heard = eventually([&] {
    distributeData(service, network, "held.probe", kSourceA, 0);
    return got.count() > 0;
  });
  const bool quiet = eventually([&] {
    const size_t before = got.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got.count() == before;
  });
  std::lock_guard hold(got.lock);
  got.messages.clear();
  return heard && quiet;
}

// The data receive network of the port's service, retained with the
// service; none when the port has no service.
std::pair<DaemonService*, DaemonNetwork*> dataReceiveOf(uint16_t port) {
  DaemonService* service = findService(htons(port));
  if (service == nullptr) return {nullptr, nullptr};
  serviceLock(service);
  DaemonNetwork* network = service->dataReceive;
  if (network != nullptr) networkRetain(network);
  serviceUnlock(service);
  return {service, network};
}

class HeldMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon_.start(), VEXA_SUCCESS);
    ASSERT_EQ(vexaTransport_Create(&transport_, std::to_string(kPort).c_str(), "127.0.0.1",
                                   daemon_.daemonSpec().c_str()),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, onMessage, transport_, "held.>", &got_),
              VEXA_SUCCESS);
    std::tie(service_, network_) = dataReceiveOf(kPort);
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(network_, nullptr);
    ASSERT_TRUE(subscribed(got_, service_, network_));
  }
  void TearDown() override {
    flushAllBuffers();
    if (network_ != nullptr) networkRelease(network_);
    if (service_ != nullptr) serviceRelease(service_);
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
    if (dispatcher_ != 0) vexaDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    if (transport_ != 0) vexaTransport_Destroy(transport_);
    daemon_.stop();
  }

  // A message from another daemon, as inbound processing hands it over.
  void deliver(const char* subject, uint32_t source, uint32_t n) {
    distributeData(service_, network_, subject, source, n);
  }
  void deliverGo(uint32_t source) { distributeGo(service_, network_, source); }
  // The session got exactly these, in order.
  bool gotExactly(const Expected& expected) {
    bool same = eventually([&] { return got_.count() >= expected.size(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return same && got_.snapshot() == expected;
  }

  vexa::test::InProcessDaemon daemon_;
  vexaTransport transport_ = 0;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  vexaEvent listener_ = 0;
  DaemonService* service_ = nullptr;
  DaemonNetwork* network_ = nullptr;
  Got got_;
};

TEST_F(HeldMessages, AGoMessageEndsTheReleaseWithoutThroughGoAndLaterMessagesStayHeld) {
  startBufferingPort(htons(kPort));
  ASSERT_TRUE(networkBuffering(network_));
  deliver("held.a", kSourceA, 1);
  deliver("held.a", kSourceA, 2);
  deliverGo(kSourceA);
  deliver("held.a", kSourceA, 3);
  deliver("held.b", kSourceB, 1);
  EXPECT_EQ(heldMessageCount(network_), 5u) << "the GO message keeps its place in the queue";
  EXPECT_EQ(got_.count(), 0u);

  flushSource(network_, kSourceA, false);
  EXPECT_TRUE(gotExactly({{"held.a", 1}, {"held.a", 2}}));
  EXPECT_EQ(heldMessageCount(network_), 2u) << "the GO is dropped, A3 and B1 stay";

  flushSource(network_, kSourceA, true);
  EXPECT_TRUE(gotExactly({{"held.a", 1}, {"held.a", 2}, {"held.a", 3}}));
  EXPECT_EQ(heldMessageCount(network_), 1u);
}

TEST_F(HeldMessages, AGoMessageIsDroppedWithThroughGo) {
  startBufferingPort(htons(kPort));
  deliver("held.a", kSourceA, 1);
  deliverGo(kSourceA);
  deliver("held.a", kSourceA, 2);
  deliverGo(kSourceA);
  deliver("held.a", kSourceA, 3);
  flushSource(network_, kSourceA, true);
  EXPECT_TRUE(gotExactly({{"held.a", 1}, {"held.a", 2}, {"held.a", 3}}));
  EXPECT_EQ(heldMessageCount(network_), 0u);
}

TEST_F(HeldMessages, PruningReleasesTheSourcesThatAreNotSelected) {
  startBufferingPort(htons(kPort));
  deliver("held.a", kSourceA, 1);
  deliver("held.b", kSourceB, 1);
  deliver("held.a", kSourceA, 2);
  selectHeldSource(network_, kSourceA);
  ASSERT_EQ(pruneSourceBuffers(), VEXA_SUCCESS);
  EXPECT_TRUE(gotExactly({{"held.b", 1}}));
  EXPECT_EQ(heldMessageCount(network_), 2u);
  // Now selective: B passes, A is still held behind its older messages.
  deliver("held.b", kSourceB, 2);
  deliver("held.a", kSourceA, 3);
  EXPECT_TRUE(gotExactly({{"held.b", 1}, {"held.b", 2}}));
  EXPECT_EQ(heldMessageCount(network_), 3u);

  // Released everywhere, A is done: its queue goes out in order, and its
  // later messages pass.
  flushSourceEverywhere(kSourceA);
  deliver("held.a", kSourceA, 4);
  EXPECT_TRUE(gotExactly(
      {{"held.b", 1}, {"held.b", 2}, {"held.a", 1}, {"held.a", 2}, {"held.a", 3}, {"held.a", 4}}));
  EXPECT_EQ(heldMessageCount(network_), 0u);
  EXPECT_TRUE(networkBuffering(network_));
}

// A source that pruning releases while its messages keep arriving: the
// ones that arrive during the release wait behind the released ones, so
// none overtakes the queue. A few rounds, since the sender races the
// release.
TEST_F(HeldMessages, ASourceReleasedByPruningKeepsItsOrderWhileItKeepsSending) {
  constexpr uint32_t kHeld = 300, kTotal = 2000;
  for (int round = 0; round < 5; ++round) {
    startBufferingPort(htons(kPort));
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
      for (uint32_t n = 1; n <= kTotal; ++n) {
        deliver("held.b", kSourceB, n);
        sent = n;
      }
    });
    EXPECT_TRUE(eventually([&] { return sent >= kHeld; }));
    selectHeldSource(network_, kSourceA);
    EXPECT_EQ(pruneSourceBuffers(), VEXA_SUCCESS);
    sender.join();
    ASSERT_TRUE(eventually([&] { return got_.count() >= kTotal; }));
    const auto got = got_.snapshot();
    ASSERT_EQ(got.size(), kTotal) << "round " << round;
    for (uint32_t i = 0; i < kTotal; ++i)
      ASSERT_EQ(got[i].second, i + 1) << "round " << round << " at " << i;
    EXPECT_EQ(heldMessageCount(network_), 0u);
    flushAllBuffers();
    std::lock_guard hold(got_.lock);
    got_.messages.clear();
  }
}

TEST_F(HeldMessages, FlushingAllBuffersDeliversEverythingAndStopsBuffering) {
  startBufferingPort(htons(kPort));
  deliver("held.a", kSourceA, 1);
  deliver("held.b", kSourceB, 1);
  deliverGo(kSourceA);
  deliver("held.a", kSourceA, 2);
  flushAllBuffers();
  EXPECT_FALSE(networkBuffering(network_));
  EXPECT_EQ(heldMessageCount(network_), 0u);
  deliver("held.b", kSourceB, 2);
  ASSERT_TRUE(eventually([&] { return got_.count() >= 4; }));
  const auto got = got_.snapshot();
  ASSERT_EQ(got.size(), 4u);
  // Each source in its order (the sources themselves may interleave).
  Expected a, b;
  for (const auto& each : got) (each.first == "held.a" ? a : b).push_back(each);
  EXPECT_EQ(a, (Expected{{"held.a", 1}, {"held.a", 2}}));
  EXPECT_EQ(b, (Expected{{"held.b", 1}, {"held.b", 2}}));
}

TEST_F(HeldMessages, WithoutBufferingAGoMessageIsDroppedAndNothingIsHeld) {
  deliverGo(kSourceA);
  deliver("held.a", kSourceA, 1);
  EXPECT_TRUE(gotExactly({{"held.a", 1}}));
  EXPECT_EQ(heldMessageCount(network_), 0u);
}

// A managed daemon answers ready with its GO list; a move whose aggregate
// list comes without its version awaits nothing and finishes at once.
TEST(ManagedMove, AnAggregateListWithoutItsVersionFinishesTheUpdateAtOnce) {
  vexa::test::InProcessDaemon daemon;
  ASSERT_EQ(daemon.start({"-qvdm", "7602:127.0.0.1"}), VEXA_SUCCESS);
  {
    vexa::test::FakeManager manager(daemon.daemonSpec(), "7602", "127.0.0.1", "MGR-G");
    ASSERT_TRUE(manager.ok());
    const std::string inbox = manager.daemonInbox();
    ASSERT_FALSE(inbox.empty());
    ASSERT_EQ(manager.sendStatus(inbox, {}, nullptr), VEXA_SUCCESS);
    ASSERT_TRUE(eventually([] { return qvdmState() == 2; }));
    ASSERT_EQ(manager.sendUpdate(inbox, 1, 31,
                                 [](vexaMsg message) {
                                   vexaMsg_AddU32Ex(message, "v", 1, 0);
                                   const char* entries[] = {"7650:7651"};
                                   vexaMsg_AddStringArrayEx(message, "pm", entries, 1, 0);
                                 }),
              VEXA_SUCCESS);
    auto ready = manager.waitForKind(7, 3);
    ASSERT_TRUE(ready) << daemon.logText();
    vexaMsg list = nullptr;
    EXPECT_EQ(vexaMsg_GetMsgEx(ready->message, "gl", &list, 0), VEXA_SUCCESS)
        << "the ready answer carries the GO list, here empty";
    uint32_t listed = 1;
    if (list != nullptr) {
      EXPECT_EQ(vexaMsg_GetNumFields(list, &listed), VEXA_SUCCESS);
    }
    EXPECT_EQ(listed, 0u) << "no stream of this daemon is on the ports of the update";
    vexaMsg aggregate = nullptr;
    ASSERT_EQ(vexaMsg_Create(&aggregate), VEXA_SUCCESS);
    ASSERT_EQ(manager.sendMove(inbox, 31, aggregate, std::nullopt), VEXA_SUCCESS);
    vexaMsg_Destroy(aggregate);
    EXPECT_TRUE(manager.waitForKind(7, 7)) << daemon.logText();
    EXPECT_TRUE(daemon.waitForLog("the version is not present in the aggregate go list."));
    EXPECT_TRUE(eventually([] { return qvdmState() == 2; }));
    EXPECT_EQ(qvdmPortMapVersion(), 1u);
  }
  daemon.stop();
}

// A port map update moves a session from one port to another, so its
// daemon holds messages on the receive networks of both. A sender A moved
// too: its old stream ends with its GO message on the old port, and its
// new stream follows its GO message on the new port (where nothing of the
// old stream came before it); the GO messages were ignored, as those of
// another aggregate version are. Sender B's GO message never came. What
// the GO timer releases first is each awaited stream up to its GO message,
// or whole without one, whichever stream comes first: the old streams go
// out and the new one waits, to follow them when all buffers are flushed.
TEST(ManagedMove, TheGoTimerReleasesTheOldStreamsBeforeTheNewStreamBehindAGoMessage) {
  const uint16_t from = vexa::test::freePort(), to = vexa::test::freePort();
  const std::string control = std::to_string(vexa::test::freePort());
  vexa::test::InProcessDaemon daemon;
  ASSERT_EQ(daemon.start({"-qvdm", control + ":127.0.0.1"}), VEXA_SUCCESS);
  {
    vexa::test::FakeManager manager(daemon.daemonSpec(), control, "127.0.0.1", "MGR-T");
    ASSERT_TRUE(manager.ok());
    const std::string inbox = manager.daemonInbox();
    ASSERT_FALSE(inbox.empty());
    ASSERT_EQ(manager.sendStatus(inbox, {}, nullptr), VEXA_SUCCESS);
    ASSERT_TRUE(eventually([] { return qvdmState() == 2; }));

    Got got;
    vexaTransport transport = 0;
    vexaQueue queue = 0;
    vexaDispatcher dispatcher = 0;
    vexaEvent listener = 0;
    ASSERT_EQ(vexaTransport_Create(&transport, std::to_string(from).c_str(), "127.0.0.1",
                                   daemon.daemonSpec().c_str()),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&listener, queue, onMessage, transport, "held.>", &got),
              VEXA_SUCCESS);
    auto [oldService, oldNetwork] = dataReceiveOf(from);
    ASSERT_NE(oldNetwork, nullptr);
    ASSERT_TRUE(subscribed(got, oldService, oldNetwork));

    const std::string entry = std::to_string(from) + ":" + std::to_string(to);
    ASSERT_EQ(manager.sendUpdate(inbox, 1, 32,
                                 [&](vexaMsg message) {
                                   vexaMsg_AddU32Ex(message, "v", 1, 0);
                                   const char* entries[] = {entry.c_str()};
                                   vexaMsg_AddStringArrayEx(message, "pm", entries, 1, 0);
                                 }),
              VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(7, 3)) << daemon.logText();
    auto [newService, newNetwork] = dataReceiveOf(to);
    ASSERT_NE(newNetwork, nullptr);
    ASSERT_TRUE(networkBuffering(oldNetwork));
    ASSERT_TRUE(networkBuffering(newNetwork));

    distributeData(oldService, oldNetwork, "held.a", kSourceA, 1);
    distributeData(oldService, oldNetwork, "held.b", kSourceB, 1);
    distributeData(oldService, oldNetwork, "held.a", kSourceA, 2);
    distributeGo(oldService, oldNetwork, kSourceA);
    distributeGo(newService, newNetwork, kSourceA);
    distributeData(newService, newNetwork, "held.a", kSourceA, 3);
    distributeData(newService, newNetwork, "held.b", kSourceB, 2);
    distributeData(newService, newNetwork, "held.a", kSourceA, 4);
    EXPECT_EQ(got.count(), 0u);

    // The new port's stream first: it gives nothing before A's GO message.
    const GoMap::Stream streams[] = {
        {kSourceA, 0, htons(to)}, {kSourceA, 0, htons(from)}, {kSourceB, 0, htons(from)}};
    qvdmReleaseAwaitedStreams(streams);
    ASSERT_TRUE(eventually([&] { return got.count() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.snapshot(), (Expected{{"held.a", 1}, {"held.a", 2}, {"held.b", 1}}));
    EXPECT_EQ(heldMessageCount(oldNetwork), 0u);
    EXPECT_EQ(heldMessageCount(newNetwork), 3u) << "A's new stream and B's message there wait";

    flushAllBuffers();
    ASSERT_TRUE(eventually([&] { return got.count() >= 6; }));
    Expected a, b;
    for (const auto& each : got.snapshot()) (each.first == "held.a" ? a : b).push_back(each);
    EXPECT_EQ(a, (Expected{{"held.a", 1}, {"held.a", 2}, {"held.a", 3}, {"held.a", 4}}));
    EXPECT_EQ(b, (Expected{{"held.b", 1}, {"held.b", 2}}));

    ASSERT_EQ(manager.sendUpdate(inbox, 5, 32), VEXA_SUCCESS);
    EXPECT_TRUE(manager.waitForKind(7, 7)) << daemon.logText();
    for (DaemonNetwork* network : {oldNetwork, newNetwork}) networkRelease(network);
    for (DaemonService* service : {oldService, newService}) serviceRelease(service);
    vexaEvent_DestroyEx(listener, nullptr);
    vexaDispatcher_Destroy(dispatcher);
    vexaQueue_DestroyEx(queue, nullptr, nullptr);
    vexaTransport_Destroy(transport);
  }
  daemon.stop();
}

// --- the GO map and GO messages on their own --------------------------------

TEST(GoMap, EntriesAreTakenOnceAndTheLastOfASourceEndsIt) {
  GoMap map;
  ASSERT_TRUE(map.add(kSourceA, 0, htons(7601)));
  ASSERT_TRUE(map.add(kSourceA, htonl(0xEF010101), htons(7602)));
  ASSERT_TRUE(map.add(kSourceB, 0, htons(7601)));
  EXPECT_EQ(map.sources(), 2u);
  const struct {
    uint32_t source, group;
    uint16_t port;
    GoMap::Take expected;
  } cases[] = {
      {kSourceA, 0, htons(7603), GoMap::Take::kNotAwaited},  // another port
      {kSourceA, 0, htons(7602), GoMap::Take::kNotAwaited},  // that port awaits a group
      {kSourceA, 0, htons(7601), GoMap::Take::kTaken},
      {kSourceA, 0, htons(7601), GoMap::Take::kNotAwaited},  // taken already
      {kSourceA, htonl(0xEF010101), htons(7602), GoMap::Take::kSourceDone},
      {kSourceA, htonl(0xEF010101), htons(7602), GoMap::Take::kNotAwaited},
      {htonl(0x0A000009), 0, htons(7601), GoMap::Take::kNotAwaited},  // never awaited
  };
  for (const auto& each : cases)
    EXPECT_EQ(map.take(each.source, each.group, each.port), each.expected)
        << each.source << " " << each.group << " " << ntohs(each.port);
  EXPECT_FALSE(map.awaits(kSourceA));
  EXPECT_TRUE(map.awaits(kSourceB));
  EXPECT_FALSE(map.empty());
  // What the GO timer releases first: the streams still awaited.
  const std::vector<GoMap::Stream> left = map.streams();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source, kSourceB);
  EXPECT_EQ(left[0].groupKey, 0u);
  EXPECT_EQ(left[0].port, htons(7601));
  EXPECT_EQ(map.take(kSourceB, 0, htons(7601)), GoMap::Take::kSourceDone);
  EXPECT_TRUE(map.empty());
}

TEST(GoMatching, VersionPortSourceAndDestinationMustAgree) {
  GoFields go;
  go.port = htons(7601);
  go.group = htonl(0xEF4D0001);
  go.source = kSourceA;
  go.hasVersion = true;
  go.version = 7;
  GoFields unversioned = go;
  unversioned.hasVersion = false;
  const struct {
    const char* what;
    const GoFields& fields;
    uint32_t version;
    uint16_t port;
    uint32_t source, destination;
    bool expected;
  } cases[] = {
      {"all agree", go, 7, htons(7601), kSourceA, go.group, true},
      {"another aggregate version", go, 8, htons(7601), kSourceA, go.group, false},
      {"no version", unversioned, 0, htons(7601), kSourceA, go.group, false},
      {"another port", go, 7, htons(7602), kSourceA, go.group, false},
      {"another source", go, 7, htons(7601), kSourceB, go.group, false},
      {"another group", go, 7, htons(7601), kSourceA, htonl(0xEF4D0002), false},
      {"a network without groups", go, 7, htons(7601), kSourceA, 0, true},
  };
  for (const auto& each : cases)
    EXPECT_EQ(goMatches(each.fields, each.version, each.port, each.source, each.destination),
              each.expected)
        << each.what;
}

TEST(GoList, DescriptorsTravelGroupedByTheirPort) {
  std::vector<vexaMsg> own;
  for (uint16_t port : {7601, 7602, 7601}) {
    GoFields fields;
    fields.port = htons(port);
    fields.group = htonl(0xEF4D0001);
    fields.source = port == 7602 ? kSourceB : kSourceA;
    fields.mapped = port == 7602;
    fields.inboxPort = 7499;
    vexaMsg go = nullptr;
    ASSERT_EQ(buildGoMessage(fields, &go), VEXA_SUCCESS);
    own.push_back(go);
  }
  vexaMsg list = nullptr;
  ASSERT_EQ(vexaMsg_Create(&list), VEXA_SUCCESS);
  ASSERT_EQ(addGoList(list, own), VEXA_SUCCESS);
  // Through the wire form, as the manager gets it.
  const void* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(vexaMsg_GetAsBytes(list, &bytes), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_GetByteSize(list, &size), VEXA_SUCCESS);
  vexaMsg back = nullptr;
  ASSERT_EQ(vexaMsg_CreateFromBytes(&back, bytes), VEXA_SUCCESS);
  EXPECT_EQ(goListForPort(back, htons(7601)).size(), 2u);
  EXPECT_EQ(goListForPort(back, htons(7603)).size(), 0u);
  auto second = goListForPort(back, htons(7602));
  ASSERT_EQ(second.size(), 1u);
  GoFields read;
  ASSERT_TRUE(readGoFields(second[0], &read));
  EXPECT_EQ(read.port, htons(7602));
  EXPECT_EQ(read.source, kSourceB);
  EXPECT_TRUE(read.mapped);
  EXPECT_EQ(read.groupKey(), htonl(0xEF4D0001));
  EXPECT_EQ(read.inboxPort, 7499);
  EXPECT_FALSE(read.hasVersion);
  vexaMsg incomplete = nullptr;
  ASSERT_EQ(vexaMsg_Create(&incomplete), VEXA_SUCCESS);
  vexaMsg_AddIPPort16Ex(incomplete, "pn", htons(7601), 0);
  EXPECT_FALSE(readGoFields(incomplete, &read)) << "a descriptor without g, sid and m";
  for (vexaMsg each : {incomplete, back, list}) vexaMsg_Destroy(each);
  for (vexaMsg each : own) vexaMsg_Destroy(each);
}

}  // namespace
}  // namespace vexa::qvd
