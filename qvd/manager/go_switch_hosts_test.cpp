// The sender switch of a managed update between daemons on test hosts:
// real qvd processes in network namespaces, each managed by a scripted
// manager of this process over its local control channel. A sender on the
// first host publishes numbered messages throughout a port map update;
// the receivers on every host (the sender's own too) must see every
// message once and in order across the switch, whether the sender's GO
// message arrives after the receiver's move, before it, never, with the
// wrong aggregate version, or through loss (the first packets of the
// sender's new stream among them, and an old stream's packet asked for
// only after the sender's move), when the update is cancelled, and when
// two senders are moved seconds apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_manager.h"
#include "support/host_transport.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::ControlMessage;
using vexa::test::FakeManager;
using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7601";
constexpr const char* kGroup = "239.77.0.1";
constexpr const char* kControl = "7600:127.0.0.1";
constexpr int kReliability = 2;  // the GO timer is 7 seconds
constexpr uint8_t kActive = 6, kUpdate = 7;
constexpr uint8_t kReady = 3, kFinished = 7, kPortMapUpdate = 1, kCancel = 5;
constexpr const char* kTimerLine = "did not arrive, releasing their held messages.";

// The numbers a receiver got, in arrival order, and the data loss its
// daemon reported.
struct Received {
  std::mutex lock;
  std::vector<uint32_t> numbers;
  size_t probes = 0;
  std::vector<std::string> losses;
  size_t count() {
    std::lock_guard hold(lock);
    return numbers.size();
  }
  // The losses reported (lock held).
  std::string lossText() const {
    if (losses.empty()) return "no data loss reported";
    std::string text = "data loss reported:";
    for (const std::string& loss : losses) text += "\n  " + loss;
    return text;
  }
  // The numbers 1 .. total it lacks, as ranges, and the losses reported
  // (lock held).
  std::string lacking(uint32_t total) const {
    std::vector<bool> got(total + 1, false);
    for (uint32_t n : numbers)
      if (n <= total) got[n] = true;
    std::ostringstream text;
    text << "missing:";
    for (uint32_t n = 1; n <= total; ++n) {
      if (got[n]) continue;
      uint32_t last = n;
      while (last < total && !got[last + 1]) ++last;
      text << " " << n;
      if (last > n) text << "-" << last;
      n = last;
    }
    text << "; " << lossText();
    return text.str();
  }
};

void onData(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  uint32_t n = 0;
  if (vexaMsg_GetU32Ex(message, "n", &n, 0) != VEXA_SUCCESS) return;
  std::lock_guard hold(received->lock);
  received->numbers.push_back(n);
}

void onLoss(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  const char* text = nullptr;
  if (vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS) text = "?";
  std::lock_guard hold(received->lock);
  received->losses.emplace_back(text);
}

void onProbe(vexaEvent, vexaMsg, void* closure) {
  auto* received = static_cast<Received*>(closure);
  std::lock_guard hold(received->lock);
  ++received->probes;
}

class GoSwitchHosts : public ::testing::Test {
 protected:
  static constexpr int kHosts = 3;
  static constexpr int kSender = 0;

  explicit GoSwitchHosts(int reliability = kReliability)
      : reliability_(reliability), hosts_(kHosts) {}

  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    opened_ = true;
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    for (int host = 0; host < kHosts; ++host) {
      ASSERT_TRUE(hosts_.startDaemon(
          host, VEXA_QVD_PATH, kListenPort,
          {"-reliability", std::to_string(reliability_), "-qvdm", kControl, "-no-http"}))
          << hosts_.daemonLog(host);
      hosts_.within(host, [&] {
        managers_.push_back(std::make_unique<FakeManager>("tcp:" + std::to_string(kListenPort),
                                                          "7600", "127.0.0.1",
                                                          "MGR-" + std::to_string(host)));
      });
      ASSERT_TRUE(managers_.back()->ok());
      bringUp(host);
    }
    for (int host = 0; host < kHosts; ++host) {
      vexaStatus status = VEXA_SUCCESS;
      transports_.push_back(vexa::test::connectOnHost(
          hosts_, host, kService, TestHosts::address(host) + ";" + kGroup, kListenPort, &status));
      ASSERT_EQ(status, VEXA_SUCCESS) << hosts_.daemonLog(host);
    }
    // A receiver on every host, the sender's own among them.
    for (int host = 0; host < kHosts; ++host) {
      received_.push_back(std::make_unique<Received>());
      listen(host, onData, "go.data", received_.back().get());
      listen(host, onProbe, "go.probe", received_.back().get());
      listen(host, onLoss, "_QV.ERROR.SYSTEM.DATALOSS.>", received_.back().get());
    }
    settle();
  }

  void TearDown() override {
    stopPublishing();
    if (!opened_) return;
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_)
      if (transport != 0) vexaTransport_Destroy(transport);
    managers_.clear();
    for (int host = 0; host < kHosts; ++host) {
      vexa::test::DaemonProcess* daemon = hosts_.daemon(host);
      if (daemon == nullptr) continue;
      EXPECT_EQ(hosts_.stopDaemon(host), 0) << hosts_.daemonLog(host);
      EXPECT_EQ(daemon->standardError().find("Sanitizer"), std::string::npos)
          << daemon->standardError();
    }
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }

  // The manager answers the status request with an empty status and
  // makes itself known with a digest; the daemon reports to it once ready.
  void bringUp(int host) {
    FakeManager& manager = *managers_[host];
    inboxes_.push_back(manager.daemonInbox());
    ASSERT_FALSE(inboxes_.back().empty()) << hosts_.daemonLog(host);
    ASSERT_EQ(manager.sendStatus(inboxes_.back(), {}, nullptr), VEXA_SUCCESS);
    ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {}, std::nullopt), VEXA_SUCCESS);
    ASSERT_TRUE(manager.waitForKind(kActive)) << hosts_.daemonLog(host);
  }

  void listen(int host, vexaEventCallback callback, const char* subject, Received* into) {
    vexaEvent event = 0;
    ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, callback, transports_[host], subject, into),
              VEXA_SUCCESS);
    events_.push_back(event);
  }

  template <typename Condition>
  bool dispatchUntil(Condition condition, std::chrono::seconds patience = vexa::test::kPatience) {
    auto deadline = Clock::now() + patience;
    while (!condition() && Clock::now() < deadline) vexaQueue_TimedDispatch(queue_, 0.02);
    return condition();
  }

  void publish(const char* subject, uint32_t n, int host = kSender) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, subject);
    vexaMsg_AddU32Ex(message, "n", n, 0);
    EXPECT_EQ(vexaTransport_Send(transports_[host], message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }

  // Probes until every receiver has heard the sender.
  void settle() {
    ASSERT_TRUE(dispatchUntil([&] {
      publish("go.probe", 0);
      auto until = Clock::now() + std::chrono::milliseconds(50);
      while (Clock::now() < until) vexaQueue_TimedDispatch(queue_, 0.01);
      for (auto& each : received_) {
        std::lock_guard hold(each->lock);
        if (each->probes == 0) return false;
      }
      return true;
    }));
  }

  // The sender publishes 1, 2, ... on its own thread until stopped.
  void startPublishing() {
    publishing_ = true;
    publisher_ = std::thread([this] {
      while (publishing_) {
        publish("go.data", ++published_);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  void stopPublishing() {
    publishing_ = false;
    if (publisher_.joinable()) publisher_.join();
  }

  // Every daemon prepares a port map update of the data port and answers
  // ready with its GO list; their aggregate is returned (the caller
  // destroys it).
  vexaMsg prepareEverywhere(uint32_t key) {
    std::vector<ControlMessage> answers;
    for (int host = 0; host < kHosts; ++host) {
      EXPECT_EQ(managers_[host]->sendUpdate(inboxes_[host], kPortMapUpdate, key,
                                            [](vexaMsg message) {
                                              vexaMsg_AddU32Ex(message, "v", 1, 0);
                                              const char* entries[] = {"7601:7602"};
                                              vexaMsg_AddStringArrayEx(message, "pm", entries, 1,
                                                                       0);
                                            }),
                VEXA_SUCCESS);
    }
    for (int host = 0; host < kHosts; ++host) {
      auto ready = managers_[host]->waitForKind(kUpdate, kReady);
      EXPECT_TRUE(ready) << hosts_.daemonLog(host);
      if (ready) answers.push_back(*ready);
    }
    // The sender's daemon still holds packets of the data port, so its
    // list names its stream there.
    if (!answers.empty()) {
      auto sent = FakeManager::goListOf(answers[kSender]);
      EXPECT_EQ(sent.count(7601), 1u) << "the sender's GO list names the data port";
      EXPECT_EQ(sent[7601].size(), 1u) << "once, for its one send network there";
      for (auto& [port, descriptors] : sent)
        for (vexaMsg each : descriptors) vexaMsg_Destroy(each);
    }
    return FakeManager::aggregateGoLists(answers);
  }

  void sendMove(int host, uint32_t key, vexaMsg aggregate, uint32_t version) {
    ASSERT_EQ(managers_[host]->sendMove(inboxes_[host], key, aggregate, version), VEXA_SUCCESS);
  }

  void awaitFinished(int host) {
    EXPECT_TRUE(managers_[host]->waitFor(
        [](const ControlMessage& m) { return m.pmc == kUpdate && m.ut == kFinished; },
        std::chrono::seconds(reliability_ + 25)))
        << hosts_.daemonLog(host);
  }

  // A few hundred more messages after the switch, then every receiver has
  // every message once and in order.
  void expectEverythingInOrder() {
    const uint32_t after = published_ + 300;
    ASSERT_TRUE(dispatchUntil([&] { return published_ >= after; }));
    stopPublishing();
    expectInOrder(received_, published_);
  }

  // Every receiver gets 1 .. total once and in order.
  void expectInOrder(const std::vector<std::unique_ptr<Received>>& receivers, uint32_t total) {
    EXPECT_TRUE(dispatchUntil([&] {
      for (auto& each : receivers)
        if (each->count() < total) return false;
      return true;
    })) << hosts_.daemonLog(1);
    for (size_t host = 0; host < receivers.size(); ++host) {
      Received& each = *receivers[host];
      std::lock_guard hold(each.lock);
      // A receiver that lacks messages: its daemon's log and the sender's
      // tell whether its move ended by the GO timer and what was reported.
      ASSERT_EQ(each.numbers.size(), total)
          << "the receiver on host " << host << " " << each.lacking(total) << "\nits daemon:\n"
          << hosts_.daemonLog(static_cast<int>(host)) << "the sender's daemon:\n"
          << hosts_.daemonLog(kSender);
      for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(each.numbers[i], i + 1) << "at " << i;
    }
  }

  int reliability_;
  TestHosts hosts_;
  bool opened_ = false;
  vexaQueue queue_ = 0;
  std::vector<std::unique_ptr<FakeManager>> managers_;
  std::vector<std::string> inboxes_;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
  std::vector<std::unique_ptr<Received>> received_;
  std::atomic<bool> publishing_{false};
  std::atomic<uint32_t> published_{0};
  std::thread publisher_;
};

TEST_F(GoSwitchHosts, ReceiversKeepTheSendersOrderAcrossTheGoSwitch) {
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(21);
  for (int host = 0; host < kHosts; ++host) sendMove(host, 21, aggregate, 7);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
  for (int host = 1; host < kHosts; ++host)
    EXPECT_EQ(hosts_.daemonLog(host).find(kTimerLine), std::string::npos)
        << "the GO message ended the wait: " << hosts_.daemonLog(host);
}

TEST_F(GoSwitchHosts, AGoMessageThatArrivesBeforeTheMoveIsKept) {
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(22);
  // The sender moves first; its GO message reaches the receivers while
  // they still wait for their move.
  sendMove(kSender, 22, aggregate, 3);
  const std::string kept = "GO message of " + TestHosts::address(kSender) + " kept until the move.";
  for (int host = 1; host < kHosts; ++host)
    EXPECT_TRUE(dispatchUntil([&] {
      return hosts_.daemonLog(host).find(kept) != std::string::npos;
    })) << hosts_.daemonLog(host);
  for (int host = 1; host < kHosts; ++host) sendMove(host, 22, aggregate, 3);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
  for (int host = 1; host < kHosts; ++host)
    EXPECT_EQ(hosts_.daemonLog(host).find(kTimerLine), std::string::npos)
        << "the early GO message ended the wait: " << hosts_.daemonLog(host);
}

// Two daemons that both send on the port are moved one after the other:
// the first one's GO messages reach the second before its move and are
// kept there; the second takes them when its move comes, and its own GO
// messages end the first one's wait. No daemon, the first one included,
// waits for the GO timer.
TEST_F(GoSwitchHosts, KeptGoMessagesOfTwoSendersMovedOneAfterTheOtherAreTaken) {
  constexpr int kFirst = 1;
  std::atomic<bool> firstPublishes{true};
  std::thread first([&] {
    for (uint32_t n = 1; firstPublishes; ++n) {
      publish("go.other", n, kFirst);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(27);
  sendMove(kFirst, 27, aggregate, 5);
  const std::string kept = "GO message of " + TestHosts::address(kFirst) + " kept until the move.";
  EXPECT_TRUE(dispatchUntil([&] {
    return hosts_.daemonLog(kSender).find(kept) != std::string::npos;
  })) << hosts_.daemonLog(kSender);
  for (int host = 0; host < kHosts; ++host)
    if (host != kFirst) sendMove(host, 27, aggregate, 5);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  firstPublishes = false;
  first.join();
  expectEverythingInOrder();
  for (int host = 0; host < kHosts; ++host)
    EXPECT_EQ(hosts_.daemonLog(host).find(kTimerLine), std::string::npos)
        << "the GO messages ended the wait: " << hosts_.daemonLog(host);
}

// Two daemons that both send on the port are moved one after the other,
// the second about two seconds after the first, and the third one, which
// only receives, either together with the first or last, once the GO
// messages of both senders have reached it. So every GO message reaches
// the daemons moved after its sender while they still wait for their
// move, and is kept there, while the first daemon awaits the second's GO
// message through the gap. Each daemon takes what it kept when its move
// comes, whichever sender moves first: no daemon waits for the GO timer,
// whose reliability + 5 seconds are long against the gap, and both
// senders' streams arrive everywhere complete and in order.
constexpr int kDataSender = 0;   // the fixture's sender, on "go.data"
constexpr int kOtherSender = 1;  // on "go.other"
constexpr int kReceiver = 2;     // publishes nothing

struct StaggeredMoves {
  const char* name;
  int first, second;       // the two senders in the order of their moves
  bool receiverWithFirst;  // else the receiver moves last
};

void PrintTo(const StaggeredMoves& moves, std::ostream* out) { *out << moves.name; }

class GoSwitchStaggeredHosts : public GoSwitchHosts,
                               public ::testing::WithParamInterface<StaggeredMoves> {
 protected:
  GoSwitchStaggeredHosts() : GoSwitchHosts(10) {}

  // Whether the daemon of the host logs that it keeps the sender's GO
  // message for its move.
  bool keeps(int host, int sender) {
    const std::string kept =
        "GO message of " + TestHosts::address(sender) + " kept until the move.";
    return dispatchUntil([&] { return hosts_.daemonLog(host).find(kept) != std::string::npos; });
  }

  // The hosts whose daemons the aggregate GO list names on the port (host
  // order).
  static std::set<int> listedHosts(vexaMsg aggregate, uint16_t port) {
    std::set<int> listed;
    const vexaMsg* descriptors = nullptr;
    uint32_t count = 0;
    if (vexaMsg_GetMsgArrayEx(aggregate, "pn", &descriptors, &count, port) != VEXA_SUCCESS)
      return listed;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t source = 0;
      char text[INET_ADDRSTRLEN] = {};
      if (vexaMsg_GetIPAddr32Ex(descriptors[i], "sid", &source, 0) != VEXA_SUCCESS ||
          inet_ntop(AF_INET, &source, text, sizeof text) == nullptr)
        continue;
      for (int host = 0; host < kHosts; ++host)
        if (TestHosts::address(host) == text) listed.insert(host);
    }
    return listed;
  }
};

TEST_P(GoSwitchStaggeredHosts, KeptGoMessagesAreTakenWhenTheirMoveComes) {
  constexpr uint32_t kKey = 29, kVersion = 13;
  constexpr auto kGap = std::chrono::seconds(2);
  const StaggeredMoves& order = GetParam();
  std::vector<std::unique_ptr<Received>> other;
  for (int host = 0; host < kHosts; ++host) {
    other.push_back(std::make_unique<Received>());
    listen(host, onData, "go.other", other.back().get());
  }
  // Once the sender's probes on a later subscription reach every host, so
  // have those subscriptions been made there.
  for (int host = 0; host < kHosts; ++host) listen(host, onProbe, "go.ready", other[host].get());
  ASSERT_TRUE(dispatchUntil([&] {
    publish("go.ready", 0);
    auto until = Clock::now() + std::chrono::milliseconds(50);
    while (Clock::now() < until) vexaQueue_TimedDispatch(queue_, 0.01);
    for (auto& each : other) {
      std::lock_guard hold(each->lock);
      if (each->probes == 0) return false;
    }
    return true;
  }));
  std::atomic<uint32_t> otherPublished{0};
  std::jthread otherPublisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      publish("go.other", ++otherPublished, kOtherSender);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(kKey);
  // Both senders still hold packets of the data port; the receiver's
  // daemon may too, for its own advisories there.
  const std::set<int> listed = listedHosts(aggregate, 7601);
  for (int host : {order.first, order.second})
    EXPECT_EQ(listed.count(host), 1u) << "the GO list names host " << host;
  std::vector<int> movedFirst = {order.first};
  if (order.receiverWithFirst) movedFirst.push_back(kReceiver);

  for (int host : movedFirst) sendMove(host, kKey, aggregate, kVersion);
  const auto firstMoved = Clock::now();
  for (int sender : movedFirst) {
    if (listed.count(sender) == 0) continue;
    EXPECT_TRUE(keeps(order.second, sender)) << hosts_.daemonLog(order.second);
    if (!order.receiverWithFirst) {
      EXPECT_TRUE(keeps(kReceiver, sender)) << hosts_.daemonLog(kReceiver);
    }
  }
  dispatchUntil([&] { return Clock::now() >= firstMoved + kGap; });
  EXPECT_EQ(managers_[order.first]->countKind(kUpdate, kFinished), 0u)
      << "the first one moved awaits the second's GO message: " << hosts_.daemonLog(order.first);

  sendMove(order.second, kKey, aggregate, kVersion);
  if (!order.receiverWithFirst) {
    EXPECT_TRUE(keeps(kReceiver, order.second)) << hosts_.daemonLog(kReceiver);
    sendMove(kReceiver, kKey, aggregate, kVersion);
  }
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);

  const uint32_t otherAfter = otherPublished + 300;
  ASSERT_TRUE(dispatchUntil([&] { return otherPublished >= otherAfter; }));
  otherPublisher.request_stop();
  otherPublisher.join();
  expectEverythingInOrder();
  expectInOrder(other, otherPublished);
  for (int host = 0; host < kHosts; ++host)
    EXPECT_EQ(hosts_.daemonLog(host).find(kTimerLine), std::string::npos)
        << "the GO messages ended the wait: " << hosts_.daemonLog(host);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GoSwitchStaggeredHosts,
    ::testing::Values(
        StaggeredMoves{"OtherSenderFirstReceiverLast", kOtherSender, kDataSender, false},
        StaggeredMoves{"DataSenderFirstReceiverLast", kDataSender, kOtherSender, false},
        StaggeredMoves{"OtherSenderAndReceiverFirst", kOtherSender, kDataSender, true},
        StaggeredMoves{"DataSenderAndReceiverFirst", kDataSender, kOtherSender, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoSwitchHosts, AMissingGoMessageIsReleasedByTheGoTimer) {
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(23);
  // The sender's daemon does not get its move yet, so its GO message
  // stays out; the receivers release it after reliability + 5 seconds.
  for (int host = 1; host < kHosts; ++host) sendMove(host, 23, aggregate, 4);
  for (int host = 1; host < kHosts; ++host) awaitFinished(host);
  for (int host = 1; host < kHosts; ++host)
    EXPECT_NE(hosts_.daemonLog(host).find("GO messages of 1 senders " + std::string(kTimerLine)),
              std::string::npos)
        << hosts_.daemonLog(host);
  // Its late GO message, after the receivers finished, changes nothing.
  sendMove(kSender, 23, aggregate, 4);
  vexaMsg_Destroy(aggregate);
  awaitFinished(kSender);
  expectEverythingInOrder();
}

// Every daemon ignores the others' GO messages and waits for its GO
// timer. The receivers move a second after the sender, so the sender's
// timer fires first and its new stream reaches them behind its ignored GO
// messages while they still hold its old one: their timer releases each
// old stream up to its GO message before anything else. (The sender's
// daemon lists the new port too: preparing its session's move published
// the session's listen advisories there.)
TEST_F(GoSwitchHosts, AGoMessageOfAnotherAggregateVersionIsIgnored) {
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(24);
  sendMove(kSender, 24, aggregate, 8);
  const auto senderMoved = Clock::now();
  dispatchUntil([&] { return Clock::now() >= senderMoved + std::chrono::seconds(1); });
  for (int host = 1; host < kHosts; ++host) sendMove(host, 24, aggregate, 9);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  for (int host = 1; host < kHosts; ++host)
    EXPECT_NE(hosts_.daemonLog(host).find(kTimerLine), std::string::npos)
        << "only the GO timer ended the wait: " << hosts_.daemonLog(host);
  expectEverythingInOrder();
}

TEST_F(GoSwitchHosts, ACancelledUpdateReleasesWhatItHeld) {
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(25);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host)
    ASSERT_EQ(managers_[host]->sendUpdate(inboxes_[host], kCancel, 25), VEXA_SUCCESS);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
}

// Under loss the repairs need time: a reliability long enough that a
// loaded machine does not give packets up.
class GoSwitchLossyHosts : public GoSwitchHosts {
 protected:
  GoSwitchLossyHosts() : GoSwitchHosts(30) {}
};

TEST_F(GoSwitchLossyHosts, OrderHoldsWhenTheReceiversLosePackets) {
  for (int host = 1; host < kHosts; ++host) ASSERT_TRUE(hosts_.setLoss(host, 5));
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(26);
  for (int host = 0; host < kHosts; ++host) sendMove(host, 26, aggregate, 11);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
  for (int host = 1; host < kHosts; ++host) EXPECT_TRUE(hosts_.setLoss(host, 0));
}

// The receivers lose the sender's first data packet after the probes
// (message 1, on the data port's old stream), and the sender hears none of
// their requests until it has moved to its new stream: the old stream's
// packets stay held there and are resent for the requests that come after
// the move, so message 1 is delivered first and nothing is reported lost.
TEST_F(GoSwitchLossyHosts, AnOldStreamPacketAskedForAfterTheSendersMoveIsRepaired) {
  const std::string firstData = "iifname eth0 ip saddr " + TestHosts::address(kSender) +
                                " udp dport 7601 @th,192,16 1 limit rate 1/hour burst 1 packets"
                                " drop";
  for (int host = 1; host < kHosts; ++host) ASSERT_TRUE(hosts_.addIncomingRule(host, firstData));
  ASSERT_TRUE(hosts_.addIncomingRule(kSender, "iifname eth0 udp dport 7601 @th,192,16 3 drop"));
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(30);
  for (int host = 0; host < kHosts; ++host) sendMove(host, 30, aggregate, 14);
  vexaMsg_Destroy(aggregate);
  EXPECT_TRUE(dispatchUntil([&] {
    return hosts_.daemonLog(kSender).find("1 clients affected by update to port map.") !=
           std::string::npos;
  })) << hosts_.daemonLog(kSender);
  ASSERT_TRUE(hosts_.setLoss(kSender, 0));  // the requests pass again
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
  for (auto& each : received_) {
    std::lock_guard hold(each->lock);
    EXPECT_TRUE(each->losses.empty()) << each->lossText();
  }
}

// The messages the sender published during the update open its stream
// on the new port. The receivers lose the first transmission of that
// stream's first KOAL data packets (type 1 at byte 16 of the datagram,
// numbers from 1001 at byte 20), so the first packet they hear of it is
// a later one: the stream is a few packets old and its sender still holds
// all of it, so they ask for what came before and deliver it in order
// (with the long reliability, so that a slow machine does not give the
// repairs up).
TEST_F(GoSwitchLossyHosts, TheFirstPacketsOfTheSendersNewStreamLostAtTheReceiversAreRepaired) {
  constexpr int kLostPackets = 5;
  const std::string firstPackets =
      "iifname eth0 ip saddr " + TestHosts::address(kSender) +
      " udp dport 7602 @th,192,16 1 @th,224,32 1001-" + std::to_string(1000 + kLostPackets) +
      " limit rate 1/hour burst " + std::to_string(kLostPackets) + " packets drop";
  for (int host = 1; host < kHosts; ++host) ASSERT_TRUE(hosts_.addIncomingRule(host, firstPackets));
  startPublishing();
  vexaMsg aggregate = prepareEverywhere(28);
  for (int host = 0; host < kHosts; ++host) sendMove(host, 28, aggregate, 12);
  vexaMsg_Destroy(aggregate);
  for (int host = 0; host < kHosts; ++host) awaitFinished(host);
  expectEverythingInOrder();
  for (auto& each : received_) {
    std::lock_guard hold(each->lock);
    EXPECT_TRUE(each->losses.empty()) << each->lossText();
  }
}

}  // namespace
