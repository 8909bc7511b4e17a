// The daemon engine inside the test process: start and stop through the
// library's open and close, the hand-shake time limit, the idle timer and
// the delayed shutdown of unused networks on a driven clock, the choice of
// IO threads, and start-up failures.
#include "daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_handshake.h"
#include "client_listener.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "event_manager.h"
#include "host_status.h"
#include "options.h"
#include "stop_signal.h"
#include "support/daemon_process.h"
#include "support/ptp_hand_peer.h"
#include "support/raw_session.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    sigtermResetForTest();
    installDaemonEngine();
  }
  void TearDown() override {
    if (open_) vexa_Close();
    sigtermResetForTest();
    vexa::clock::release();
    if (HasFailure()) std::fprintf(stderr, "daemon log:\n%s", logText().c_str());
  }
  // Parses the options (with a log file, in the foreground) and opens.
  vexaStatus start(std::vector<std::string> arguments) {
    resetOptions();
    options().programName = "qvd";
    arguments.insert(arguments.end(), {"-logfile", logPath(), "-foreground"});
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    vexaStatus status = parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false);
    if (status != VEXA_SUCCESS) return status;
    status = vexa_Open();
    open_ = status == VEXA_SUCCESS;
    return status;
  }
  std::string logPath() const { return directory_.path("qvd.log"); }
  std::string logText() const { return test::readFile(logPath()); }
  std::string portText() { return std::to_string(port_ = test::freePort()); }

  test::TempDirectory directory_;
  uint16_t port_ = 0;
  bool open_ = false;
};

TEST_F(Daemon, StartsAndStopsThroughOpenAndClose) {
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  test::RawClient client;
  ASSERT_TRUE(client.connectTo(port_));
  EXPECT_EQ(client.readBytes(12).size(), 12u);
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  open_ = false;
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_NE(logText().find("Shutting down."), std::string::npos);
  EXPECT_FALSE(client.connectTo(port_)) << "the listener is closed";
}

TEST_F(Daemon, ASecondOpenOnlyCounts) {
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast"}), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  ASSERT_EQ(vexa_Close(), VEXA_SUCCESS);
  test::RawClient client;
  EXPECT_TRUE(client.connectTo(port_)) << "still running after the inner close";
  EXPECT_EQ(logText().find("Shutting down."), std::string::npos);
}

TEST_F(Daemon, SilentClientIsClosedAfterThirtySeconds) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  test::RawClient silent, answering;
  ASSERT_TRUE(silent.connectTo(port_));
  ASSERT_EQ(silent.readBytes(12).size(), 12u);
  vexa::clock::advance(kHandshakeSeconds - 1);
  ASSERT_TRUE(answering.connectTo(port_));
  ASSERT_EQ(answering.readBytes(12).size(), 12u);
  vexa::clock::advance(2);
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_EQ(handshakesInProgress(), 1u) << "the later connection has time left";
}

// The client's half of the hand-shake on a raw socket, up to the block
// it answers the daemon's proposal with.
struct HandshakeClient {
  test::RawClient raw;
  std::vector<unsigned char> proposal;

  bool begin(uint16_t port) {
    if (!raw.connectTo(port) || raw.readBytes(12).size() != 12) return false;
    if (!raw.sendBytes({0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1})) return false;
    proposal = raw.readBytes(64);
    return proposal.size() == 64;
  }
  static uint32_t word(const std::vector<unsigned char>& block, size_t at) {
    return uint32_t{block[at]} << 24 | uint32_t{block[at + 1]} << 16 |
           uint32_t{block[at + 2]} << 8 | block[at + 3];
  }
  static void setWord(std::vector<unsigned char>& block, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  }
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    _vexa_Sleep(0.01);
  }
  return condition();
}

TEST_F(Daemon, ProposesItsLimitsAndEchoesAnAcceptedBlockAsTheFinalOne) {
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  HandshakeClient client;
  ASSERT_TRUE(client.begin(port_));
  std::vector<unsigned char> expected(64, 0);
  HandshakeClient::setWord(expected, 0, 2);  // a proposal
  HandshakeClient::setWord(expected, 4, 2);  // block version
  expected[15] = 1;                          // the u16 at offset 14
  HandshakeClient::setWord(expected, 20, 64u << 20);
  HandshakeClient::setWord(expected, 24, 64u << 20);
  EXPECT_EQ(client.proposal, expected);

  std::vector<unsigned char> accept = client.proposal;
  HandshakeClient::setWord(accept, 0, 1);
  HandshakeClient::setWord(accept, 24, 1u << 20);  // what the daemon may receive
  ASSERT_TRUE(client.raw.sendBytes(accept));
  EXPECT_EQ(client.raw.readBytes(64), accept) << "the same block back, as the final one";
  EXPECT_TRUE(eventually([] { return clientCount() == 1 && handshakesInProgress() == 0; }));

  client.raw.closeSocket();
  EXPECT_TRUE(eventually([] { return clientCount() == 0; })) << "a closed link is let go";
}

TEST_F(Daemon, AnswersACounterAndRefusesWhatItCannotAnswer) {
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  HandshakeClient counter;
  ASSERT_TRUE(counter.begin(port_));
  std::vector<unsigned char> lower = counter.proposal;
  HandshakeClient::setWord(lower, 0, 3);
  HandshakeClient::setWord(lower, 20, 1u << 20);
  ASSERT_TRUE(counter.raw.sendBytes(lower));
  std::vector<unsigned char> answer = counter.raw.readBytes(64);
  ASSERT_EQ(answer.size(), 64u);
  EXPECT_EQ(HandshakeClient::word(answer, 0), 1u) << "nothing left to lower: final";
  EXPECT_EQ(HandshakeClient::word(answer, 24), 1u << 20) << "the limits swap sides";
  EXPECT_TRUE(eventually([] { return clientCount() == 1; }));

  HandshakeClient refusing;
  ASSERT_TRUE(refusing.begin(port_));
  ASSERT_TRUE(refusing.raw.sendBytes(std::vector<unsigned char>(64, 0)));
  EXPECT_TRUE(refusing.raw.closedByPeer());

  HandshakeClient wrongVersion;
  ASSERT_TRUE(wrongVersion.begin(port_));
  std::vector<unsigned char> version9 = wrongVersion.proposal;
  HandshakeClient::setWord(version9, 4, 9);
  ASSERT_TRUE(wrongVersion.raw.sendBytes(version9));
  EXPECT_TRUE(wrongVersion.raw.closedByPeer()) << "the answer refuses, so the daemon closes";
}

TEST_F(Daemon, AnUnknownBlockTypeWaitsForTheTimeLimit) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  HandshakeClient client;
  ASSERT_TRUE(client.begin(port_));
  std::vector<unsigned char> odd = client.proposal;
  HandshakeClient::setWord(odd, 0, 7);
  ASSERT_TRUE(client.raw.sendBytes(odd));
  _vexa_Sleep(0.1);
  EXPECT_EQ(handshakesInProgress(), 1u) << "not answered, not closed";
  vexa::clock::advance(kHandshakeSeconds + 1);
  EXPECT_TRUE(client.raw.closedByPeer());
}

TEST_F(Daemon, ClientLinksAreClosedWhenTheDaemonStops) {
  ASSERT_EQ(start({"-listen", portText(), "-network-threads", "2"}), VEXA_SUCCESS);
  std::vector<HandshakeClient> clients(3);
  for (HandshakeClient& client : clients) {
    ASSERT_TRUE(client.begin(port_));
    std::vector<unsigned char> accept = client.proposal;
    HandshakeClient::setWord(accept, 0, 1);
    ASSERT_TRUE(client.raw.sendBytes(accept));
    ASSERT_EQ(client.raw.readBytes(64).size(), 64u);
  }
  ASSERT_TRUE(eventually([] { return clientCount() == 3; }));
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  open_ = false;
  for (HandshakeClient& client : clients) EXPECT_TRUE(client.raw.closedByPeer());
  EXPECT_EQ(clientCount(), 0u);
}

TEST_F(Daemon, NoPermanentStopsWhenIdle) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText(), "-no-permanent"}), VEXA_SUCCESS);
  ASSERT_EQ(sigtermInstall(nullptr), VEXA_SUCCESS);
  auto waiting = std::async(std::launch::async, [] { sigtermWait(); });
  vexa::clock::advance(kIdleSeconds - 1);
  vexa::clock::advance(2);
  EXPECT_EQ(waiting.wait_for(test::kPatience), std::future_status::ready);
  sigtermRemove();
}

TEST_F(Daemon, PermanentDaemonHasNoIdleStop) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  ASSERT_EQ(sigtermInstall(nullptr), VEXA_SUCCESS);
  vexa::clock::advance(2 * kIdleSeconds);
  sigtermRequestStop();  // the wait ends here, not before
  sigtermWait();
  sigtermRemove();
}

// Holds the first thread that reaches a test seam (a network's shutdown
// as it begins, a session as it joins its service) until the test opens
// the gate.
struct ShutdownGate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  static ShutdownGate*& current() {
    static ShutdownGate* gate = nullptr;
    return gate;
  }
  static void observe(DaemonNetwork*) { current()->hold(); }
  static void observeJoin(DaemonService*) { current()->hold(); }
  void hold() {
    std::unique_lock held(lock);
    if (entered) return;
    entered = true;
    changed.notify_all();
    changed.wait_for(held, test::kPatience, [this] { return open; });
  }
  bool waitEntered() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, test::kPatience, [this] { return entered; });
  }
  void letGo() {
    std::lock_guard hold(lock);
    open = true;
    changed.notify_all();
  }
};

constexpr NetworkKind kKinds[] = {NetworkKind::kSend, NetworkKind::kReceive, NetworkKind::kInbox};

// The service's networks (default port) that wait for their delayed
// shutdown.
int pendingShutdowns() {
  int pending = 0;
  for (NetworkKind kind : kKinds) {
    if (DaemonNetwork* network = networkFind(kind, htons(7500), 0, false)) {
      {
        MutexHold hold(&network->lock);
        pending += network->shutdownTimer != 0;
      }
      networkRelease(network);
    }
  }
  return pending;
}

// A session that comes back to its service just as the delayed shutdown
// of the unused networks fires (reliability + 5 seconds after the last
// session left) keeps them: the timer's thread is held as the shutdown
// begins until the new session is bound to the networks.
TEST_F(Daemon, ASessionBackAsTheNetworkShutdownFiresKeepsItsNetworks) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast", "-reliability", "2"}), VEXA_SUCCESS);
  {
    test::RawSession first;
    ASSERT_TRUE(first.open(port_));
  }
  ASSERT_TRUE(eventually([] { return pendingShutdowns() == 3; }));
  ShutdownGate gate;
  ShutdownGate::current() = &gate;
  setNetworkShutdownObserverForTest(ShutdownGate::observe);
  std::thread timers([] { test::advanceClock(2 + 5 + 1); });
  const bool entered = gate.waitEntered();
  test::RawSession second;
  const bool opened = entered && second.open(port_);
  gate.letGo();
  timers.join();
  setNetworkShutdownObserverForTest(nullptr);
  ShutdownGate::current() = nullptr;
  ASSERT_TRUE(entered);
  ASSERT_TRUE(opened);
  for (NetworkKind kind : kKinds) {
    DaemonNetwork* network = networkFind(kind, htons(7500), 0, false);
    EXPECT_NE(network, nullptr) << "network kind " << static_cast<int>(kind);
    if (network != nullptr) networkRelease(network);
  }
  EXPECT_EQ(pendingShutdowns(), 0);
  // The session is served on them: it gets its own message back.
  ASSERT_TRUE(second.sendMessage(second.envelope("L", "back.again")));
  ASSERT_TRUE(second.sendMessage(second.envelope("D", "back.again")));
  bool echoed = false;
  while (!echoed) {
    vexaMsg got = second.readMessage();
    if (got == nullptr) break;
    echoed = test::sendSubject(got) == "back.again";
  }
  EXPECT_TRUE(echoed);
}

// What the stop has done by the time its first network shuts down.
struct StopProgress {
  uint16_t port = 0;
  std::atomic<bool> seen{false};
  bool listening = true;
  size_t sessions = 0;
  vexaStatus ioQueue = VEXA_SUCCESS;

  static StopProgress*& current() {
    static StopProgress* progress = nullptr;
    return progress;
  }
  static void observe(DaemonNetwork*) {
    StopProgress* progress = current();
    if (progress == nullptr || progress->seen.exchange(true)) return;
    test::RawClient probe;
    progress->listening = probe.connectTo(progress->port);
    progress->sessions = clientCount();
    uint32_t count = 0;
    progress->ioQueue = vexaQueue_GetCount(vexa::events::kFirstIOQueue, &count);
  }
};

TEST_F(Daemon, StopClosesListenerSessionsAndNetworksBeforeTheIoThreads) {
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast"}), VEXA_SUCCESS);
  test::RawSession session;
  ASSERT_TRUE(session.open(port_));
  StopProgress progress;
  progress.port = port_;
  StopProgress::current() = &progress;
  setNetworkShutdownObserverForTest(StopProgress::observe);
  EXPECT_EQ(vexa_Close(), VEXA_SUCCESS);
  open_ = false;
  setNetworkShutdownObserverForTest(nullptr);
  StopProgress::current() = nullptr;
  ASSERT_TRUE(progress.seen);
  EXPECT_FALSE(progress.listening) << "the client listener closed first";
  EXPECT_EQ(progress.sessions, 0u) << "the service's session closed with it";
  EXPECT_EQ(progress.ioQueue, VEXA_SUCCESS) << "the IO threads still run";
}

TEST_F(Daemon, AHostLookupListenerThatCannotBeMadeDoesNotStopTheStart) {
  setHostLookupSubjectForTest("not..a.subject");
  const vexaStatus status = start({"-listen", portText()});
  setHostLookupSubjectForTest(nullptr);
  ASSERT_EQ(status, VEXA_SUCCESS);
  EXPECT_NE(logText().find("unable to create host lookup listener: "), std::string::npos)
      << logText();
  test::RawSession session;
  EXPECT_TRUE(session.open(port_)) << "the daemon serves sessions";
}

// The reliability of the default service (port 7500), or -2 without it.
double serviceReliability() {
  DaemonService* service = findService(htons(7500));
  if (service == nullptr) return -2;
  const double reliability = service->reliability;
  serviceRelease(service);
  return reliability;
}

// Asks the daemon for a session reliability, then waits until the session's
// own message comes back (the batch with the request has been handled).
bool askReliability(test::RawSession& session, double seconds, const char* probe) {
  vexaMsg config = session.make();
  vexaMsg_AddStringEx(config, "mtype", "S", 0);
  vexaMsg_AddStringEx(config, "control", "R", 0);
  vexaMsg_AddF64Ex(config, "data", seconds, 0);
  if (!session.sendMessage(config) || !session.sendMessage(session.envelope("L", probe)) ||
      !session.sendMessage(session.envelope("D", probe)))
    return false;
  for (vexaMsg got = session.readMessage(); got != nullptr; got = session.readMessage()) {
    if (test::sendSubject(got) == probe) return true;
  }
  return false;
}

TEST_F(Daemon, ALowerReliabilityIsTakenOnlyOneIntervalAfterItWasAsked) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast", "-reliability", "20", "-debug", "10"}),
            VEXA_SUCCESS);
  test::RawSession first, second;
  ASSERT_TRUE(first.open(port_));
  ASSERT_TRUE(second.open(port_));
  EXPECT_EQ(serviceReliability(), 20);
  ASSERT_TRUE(askReliability(first, 5, "probe.first"));
  EXPECT_EQ(serviceReliability(), 20) << "not at once";
  test::advanceClock(19);
  EXPECT_EQ(serviceReliability(), 20) << "not before one interval of 20 s";
  test::advanceClock(2);
  EXPECT_EQ(serviceReliability(), 5);
  // A higher one is taken at once; when its session leaves, the service
  // comes down again one interval (now 10 s) later.
  ASSERT_TRUE(askReliability(second, 10, "probe.second"));
  EXPECT_EQ(serviceReliability(), 10);
  second.socket().closeSocket();
  ASSERT_TRUE(eventually([] { return clientCount() == 1; }));
  test::advanceClock(9);
  EXPECT_EQ(serviceReliability(), 10);
  // The departure arms the timer on its IO thread, which may come after the
  // step above: the clock moves on a second at a time until it fires.
  for (int step = 0; step < 20 && serviceReliability() != 5; ++step) test::advanceClock(1);
  EXPECT_EQ(serviceReliability(), 5);
  const std::string log = logText();
  const char* lines[] = {
      "Updating reliability (delayed) update new=5.00, old=20.00 on 7500",
      "Updating reliability for service 7500 to 5.00",
      "Updating reliability for service 7500 to 10.00",
      "Updating reliability (delayed) update new=5.00, old=10.00 on 7500",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

// "-debug" bit 10 traces what a session sends and what it is sent (its
// init reply included) with the service port and its client id.
TEST_F(Daemon, DebugBit10TracesEachMessageFromAndToASession) {
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast", "-debug", "10"}), VEXA_SUCCESS);
  test::RawSession session;
  ASSERT_TRUE(session.open(port_));
  ASSERT_TRUE(session.sendMessage(session.envelope("L", "trace.me")));
  // A string that would end the trace line and forge one of its own, with
  // control bytes besides.
  vexaMsg data = session.make();
  ASSERT_EQ(vexaMsg_AddStringEx(data, "s", "one\nQV: forged\x01\x1b\x7f", 0), VEXA_SUCCESS);
  ASSERT_TRUE(session.sendMessage(session.envelope("D", "trace.me", data)));
  vexaMsg echoed = session.readMessage();
  ASSERT_NE(echoed, nullptr);
  ASSERT_EQ(test::sendSubject(echoed), "trace.me");
  uint32_t id = 0;
  if (DaemonService* service = findService(htons(7500))) {
    serviceLock(service);
    if (!service->clients.empty()) id = service->clients.begin()->first;
    serviceUnlock(service);
    serviceRelease(service);
  }
  ASSERT_NE(id, 0u);
  struct Case {
    const char* name;
    const char* direction;
    const char* text;  // a part of the message's text form
  };
  const Case cases[] = {
      {"the init reply", "to", " ipport=7500 "},
      {"the second init", "from", "mtype=\"I\" session="},
      {"the listen", "from", "{sub=[trace.me] mtype=\"L\"}"},
      {"the data message", "from",
       "{sub=[trace.me] mtype=\"D\" data={s=\"one\\x0AQV: forged\\x01\\x1B\\x7F\"}}"},
      {"its delivery", "to",
       "{sub=[trace.me] mtype=\"D\" data={s=\"one\\x0AQV: forged\\x01\\x1B\\x7F\"}}"},
  };
  const std::string log = logText();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string head =
        "[7500, " + std::string(each.direction) + " client " + std::to_string(id) + "]: {";
    bool found = false;
    for (size_t at = log.find(head); at != std::string::npos && !found;
         at = log.find(head, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      found = line.find(each.text) != std::string::npos && line.ends_with("}.");
    }
    EXPECT_TRUE(found) << head << "\n" << log;
  }
  EXPECT_EQ(log.find("\nQV: forged"), std::string::npos) << "the string kept to its line";
  EXPECT_EQ(log.find('\x01'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// The three networks of the service, retained (service unlocked).
std::vector<DaemonNetwork*> retainNetworks(DaemonService* service) {
  std::vector<DaemonNetwork*> networks;
  MutexHold hold(&service->lock);
  for (DaemonNetwork* network : {service->dataSend, service->dataReceive, service->inbox}) {
    if (network == nullptr) continue;
    networkRetain(network);
    networks.push_back(network);
  }
  return networks;
}

bool isAlive(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  return network->alive;
}

bool hasPendingShutdown(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  return network->shutdownTimer != 0;
}

// The networks are still the service's, alive and without a pending
// shutdown, and the session is served on them: it gets its own message
// and one on its inbox back.
void expectServedOn(DaemonService* service, const std::vector<DaemonNetwork*>& networks,
                    test::RawSession& session) {
  ASSERT_EQ(networks.size(), 3u);
  const std::vector<DaemonNetwork*> linked = retainNetworks(service);
  EXPECT_EQ(linked, networks) << "the service keeps its networks";
  for (DaemonNetwork* network : linked) networkRelease(network);
  for (DaemonNetwork* network : networks)
    EXPECT_TRUE(isAlive(network)) << "network kind " << static_cast<int>(network->kind);
  EXPECT_EQ(pendingShutdowns(), 0);
  const std::string inbox = "_INBOX." + session.sessionName() + ".back";
  for (const std::string& subject : {std::string("back.again"), inbox}) {
    ASSERT_TRUE(session.sendMessage(session.envelope("L", subject.c_str())));
    ASSERT_TRUE(session.sendMessage(session.envelope("D", subject.c_str())));
    bool echoed = false;
    while (!echoed) {
      vexaMsg got = session.readMessage();
      if (got == nullptr) break;
      echoed = test::sendSubject(got) == subject;
    }
    EXPECT_TRUE(echoed) << subject;
  }
}

// A session that joins a service whose networks wait for a delayed
// shutdown (the service found them again before the shutdown was
// scheduled) keeps them, also when the shutdown comes due after the
// session has found the service and before it has joined it.
TEST_F(Daemon, ASessionJoiningAsTheNetworkShutdownFiresKeepsItsNetworks) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast", "-reliability", "2"}), VEXA_SUCCESS);
  DaemonService* service = nullptr;
  ASSERT_EQ(serviceForClient(&service, "", "", false), VEXA_SUCCESS);
  serviceUnlock(service);
  const std::vector<DaemonNetwork*> networks = retainNetworks(service);
  for (DaemonNetwork* network : networks) scheduleNetworkShutdown(network);
  ASSERT_EQ(pendingShutdowns(), 3);
  ShutdownGate gate;
  ShutdownGate::current() = &gate;
  setServiceJoinObserverForTest(ShutdownGate::observeJoin);
  test::RawSession session;
  bool opened = false;
  std::thread opening([&] { opened = session.open(port_); });
  const bool entered = gate.waitEntered();
  // The shutdowns come due while the session is held: they are either
  // cancelled already or take the networks as far as they can.
  std::thread timers([] { test::advanceClock(2 + 5 + 1); });
  eventually([&] {
    return std::none_of(networks.begin(), networks.end(), hasPendingShutdown) ||
           !std::all_of(networks.begin(), networks.end(), isAlive);
  });
  gate.letGo();
  opening.join();
  timers.join();
  setServiceJoinObserverForTest(nullptr);
  ShutdownGate::current() = nullptr;
  ASSERT_TRUE(entered);
  ASSERT_TRUE(opened);
  expectServedOn(service, networks, session);
  for (DaemonNetwork* network : networks) networkRelease(network);
  serviceRelease(service);
}

// A delayed shutdown that a service's session overtook (scheduled after
// the session found the networks) does not take the networks from it:
// its listens and sends keep working on them.
TEST_F(Daemon, ALateNetworkShutdownLeavesTheNetworksOfAServedService) {
  vexa::clock::freezeAt(vexa::clock::now());
  ASSERT_EQ(start({"-listen", portText(), "-no-multicast", "-reliability", "2"}), VEXA_SUCCESS);
  test::RawSession session;
  ASSERT_TRUE(session.open(port_));
  DaemonService* service = findService(htons(7500));
  ASSERT_NE(service, nullptr);
  const std::vector<DaemonNetwork*> networks = retainNetworks(service);
  for (DaemonNetwork* network : networks) scheduleNetworkShutdown(network);
  ASSERT_EQ(pendingShutdowns(), 3);
  test::advanceClock(2 + 5 + 1);
  expectServedOn(service, networks, session);
  for (DaemonNetwork* network : networks) networkRelease(network);
  serviceRelease(service);
}

TEST_F(Daemon, IoThreadsAreChosenByLoad) {
  ASSERT_EQ(start({"-listen", portText(), "-network-threads", "3"}), VEXA_SUCCESS);
  std::vector<vexaQueue> queues;
  for (int i = 0; i < 3; ++i) queues.push_back(pickIoThread().queue);
  EXPECT_EQ(queues, (std::vector<vexaQueue>{5, 6, 7}));
  releaseIoThread(1);
  EXPECT_EQ(pickIoThread().queue, 6u);
  EXPECT_EQ(pickIoThread().queue, 5u) << "lowest index among equals";
}

TEST_F(Daemon, OneNetworkThreadAlwaysUsesQueueFive) {
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    IoThreadChoice choice = pickIoThread();
    EXPECT_EQ(choice.queue, 5u);
    EXPECT_EQ(choice.index, 0);
  }
}

struct FailureCase {
  std::vector<std::string> arguments;
  vexaStatus status;
  const char* logged;
};

TEST_F(Daemon, StartUpFailuresRunTheWholeClosePath) {
  uint16_t busy = test::freePort();
  test::RawClient holder;
  int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(busy);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  const FailureCase cases[] = {
      {{"-listen", "ipc:" + portText()},
       VEXA_INITIALIZATION_FAILED,
       "Local IPC not supported on this platform."},
      {{"-listen", "bad name:1"},
       VEXA_INVALID_ARGUMENT,
       "invalid TCP daemon connection listen specification: 'bad name:1'."},
      {{"-listen", std::to_string(busy)},
       VEXA_INITIALIZATION_FAILED,
       "binding connection listen socket to TCP port"},
      {{"-listen", portText(), "-http-only", "-https-only"},
       VEXA_INITIALIZATION_FAILED,
       "Conflict: -http-only and -https-only are mutually exclusive."},
  };
  for (const FailureCase& c : cases) {
    EXPECT_EQ(start(c.arguments), c.status) << c.logged;
    EXPECT_FALSE(open_);
    EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
    unlink(logPath().c_str());
  }
  close(listening);
  ASSERT_EQ(start({"-listen", portText()}), VEXA_SUCCESS) << "a later start works";
}

}  // namespace
}  // namespace vexa::qvd
