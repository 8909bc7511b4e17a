// Networks joined by routing daemons on test hosts, for the tests of
// routed data: each application network has a host of its own running qvd
// with an application of the test (Application, connected over the
// host's daemon) and a service of its own; routers run qvrd on hosts of
// their own with stores from the store writer; link networks carry only
// neighbour links. A test program builds its topology once
// (SetUpTestSuite) and runs its cases on it. The test program defines
// VEXA_QVD_PATH, VEXA_QVRD_PATH, VEXA_STORE_WRITER_PATH and
// VEXA_REQUEST_REPLY_PATH. Needs root (ready() says whether the hosts
// were made).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/application.h"
#include "support/child_program.h"
#include "support/host_transport.h"
#include "support/routing_hosts.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace vexa::test {

inline constexpr uint16_t kRoutedListenPort = 7581;
inline constexpr char kRoutedLinkPort[] = "7711";
// The field that marks the messages a topology sends to see that a way
// is open.
inline constexpr char kWarmField[] = "warm";

// The routing fields of routed data as a listener reads them.
struct RoutedEnvelope {
  std::string source, reply;
  int hop = -1;
};

inline RoutedEnvelope routedEnvelopeOf(vexaMsg message) {
  RoutedEnvelope found;
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) != VEXA_SUCCESS) return found;
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(envelope, "src", &text, 0) == VEXA_SUCCESS) found.source = text;
  if (vexaMsg_GetStringEx(envelope, "return", &text, 0) == VEXA_SUCCESS) found.reply = text;
  uint8_t hop = 0;
  if (vexaMsg_GetU8Ex(envelope, "hop", &hop, 0) == VEXA_SUCCESS) found.hop = hop;
  vexaMsg_Destroy(envelope);
  return found;
}

class RoutedTopology {
 public:
  struct AppNetwork {
    std::string name, service;
    int number = -1;  // the test hosts' network
    int host = -1;    // the application host
    std::unique_ptr<Application> application;
  };

  RoutedTopology() : hosts_(1) {}
  ~RoutedTopology() {
    for (AppNetwork& network : networks_) network.application.reset();
    if (opened_) vexa_Close();
  }
  bool ready() const { return hosts_.ready(); }
  const std::string& skipReason() const { return hosts_.skipReason(); }
  TestHosts& hosts() { return hosts_; }

  // An application network and its host (the first takes the hosts'
  // network 0 and host 0): its index, or -1.
  int addNetwork(const std::string& name, const std::string& service) {
    AppNetwork network;
    network.name = name;
    network.service = service;
    if (networks_.empty()) {
      network.number = 0;
      network.host = 0;
    } else {
      network.number = hosts_.addNetwork();
      network.host = hosts_.addHost();
      if (network.number < 0 || network.host < 0 || !hosts_.join(network.host, network.number))
        return -1;
    }
    networks_.push_back(std::move(network));
    return static_cast<int>(networks_.size()) - 1;
  }
  // A network for neighbour links: its test-hosts number.
  int addLink() { return hosts_.addNetwork(); }
  // A router's host on the application networks (indexes) and the links
  // (test-hosts numbers): its host, or -1.
  int addRouterHost(const std::vector<int>& networks, const std::vector<int>& links = {}) {
    const int host = hosts_.addHost();
    if (host < 0) return -1;
    for (int network : networks)
      if (!hosts_.join(host, networks_[network].number)) return -1;
    for (int link : links)
      if (!hosts_.join(host, link)) return -1;
    return host;
  }

  const AppNetwork& network(int index) const { return networks_[index]; }
  Application& application(int index) { return *networks_[index].application; }
  // The application host's address on its network, and a router's.
  std::string applicationAddress(int index) const {
    return TestHosts::address(networks_[index].host, networks_[index].number);
  }
  std::string routerAddress(int host, int index) const {
    return TestHosts::address(host, networks_[index].number);
  }
  // The network specification on the network's multicast group for the
  // host's interface there.
  std::string networkSpec(int host, int index) const {
    return routerAddress(host, index) + ";239.77." + std::to_string(networks_[index].number) + ".1";
  }

  // The router's record of the network: exporting and importing
  // everything, or the subject options given instead ("/esubj=X",
  // "/isubj=Y/iw8=20", ...).
  std::string lanRecord(const std::string& router, int host, int index,
                        const std::string& subjects = "/esubj=>/isubj=>") const {
    return "lan:" + router + "/" + networks_[index].name + "/serv=" + networks_[index].service +
           "/net=" + networkSpec(host, index) + subjects;
  }
  // The router's record of its neighbour over the link network, both
  // ends on the port (a router's links on separate interfaces need ports
  // of their own).
  static std::string neighborRecord(const std::string& router, int host, int link,
                                    const std::string& neighbor, int neighborHost,
                                    const std::string& port = kRoutedLinkPort) {
    return "neighbor:" + router + "/" + neighbor +
           "/nadr=" + TestHosts::address(neighborHost, link) + "/rprt=" + port +
           "/ladr=" + TestHosts::address(host, link) + "/lprt=" + port;
  }
  void launchRouter(int host, const std::string& name, const std::vector<std::string>& records,
                    const std::vector<std::string>& more = {}) {
    const std::string store = directory_.path("store-" + std::to_string(host));
    ASSERT_EQ(writeRouterStore(store, name, records), 0);
    std::vector<std::string> arguments = {"-store", store, "-log", "7", "-neighbor-timeout", "13"};
    // Without pages unless the caller asks for them.
    if (std::find(more.begin(), more.end(), "-http") == more.end()) arguments.push_back("-no-http");
    arguments.insert(arguments.end(), more.begin(), more.end());
    hosts_.launchDaemon(host, VEXA_QVRD_PATH, kRoutedListenPort, arguments);
    launched_.push_back(host);
  }
  // A router launched once the topology runs (its applications may
  // already listen): whether its daemon came up.
  bool launchRouterLate(int host, const std::string& name, const std::vector<std::string>& records,
                        const std::vector<std::string>& more = {}) {
    launchRouter(host, name, records, more);
    return hosts_.waitListening(host, kRoutedListenPort);
  }
  // Starts qvd on every application host (with the arguments), waits for
  // every daemon launched so far and connects the applications, which
  // listen to the LISTEN.START advisories of their networks.
  bool start(const std::vector<std::string>& daemonArguments = {}) {
    if (vexa_Open() != VEXA_SUCCESS) return false;
    opened_ = true;
    for (const AppNetwork& network : networks_) {
      hosts_.launchDaemon(network.host, VEXA_QVD_PATH, kRoutedListenPort, daemonArguments);
      launched_.push_back(network.host);
    }
    for (int host : launched_)
      if (!hosts_.waitListening(host, kRoutedListenPort)) {
        ADD_FAILURE() << "host " << host << " does not listen\n" << hosts_.daemonLog(host);
        return false;
      }
    for (int index = 0; index < static_cast<int>(networks_.size()); ++index) {
      AppNetwork& network = networks_[index];
      vexaStatus status = VEXA_SUCCESS;
      const vexaTransport transport =
          connectOnHost(hosts_, network.host, network.service.c_str(),
                        networkSpec(network.host, index), kRoutedListenPort, &status);
      if (status != VEXA_SUCCESS) return false;
      network.application = std::make_unique<Application>(transport);
      network.application->listen("_QV.INFO.SYSTEM.LISTEN.START.>");
    }
    return true;
  }

  // Whether the router of `from` announced a listen of the subject there.
  bool routerListens(int from, const std::string& subject) {
    return eventually([&] {
      return !application(from).received("_QV.INFO.SYSTEM.LISTEN.START." + subject).empty();
    });
  }
  // Messages marked "warm" published on `from` (one per 50 ms) until one
  // reaches the application on `to`, which listens: a listen announced on
  // `from` can come before the routes and interest on the way are in
  // place (under load), and what is published meanwhile goes nowhere.
  bool warmUp(int from, int to, const std::string& subject) {
    auto next = std::chrono::steady_clock::now();
    return eventually([&] {
      if (std::chrono::steady_clock::now() >= next) {
        vexaMsg message = nullptr;
        vexaMsg_Create(&message);
        vexaMsg_AddBoolEx(message, kWarmField, 1, 0);
        application(from).publish(subject, message);
        next += std::chrono::milliseconds(50);
      }
      return application(to).count(subject) > 0;
    });
  }
  // The application on `to` listens, the listen reached `from`, and what
  // is published there now arrives.
  bool listenAcross(int to, int from, const std::string& subject) {
    application(to).listen(subject.c_str());
    return routerListens(from, subject) && warmUp(from, to, subject);
  }
  // What the application received on the subject, warm-ups left out.
  std::vector<vexaMsg> arrivals(int index, const std::string& subject) {
    std::vector<vexaMsg> found;
    for (vexaMsg message : application(index).received(subject)) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldEx(message, kWarmField, &field, 0) != VEXA_SUCCESS)
        found.push_back(message);
    }
    return found;
  }
  size_t arrivalCount(int index, const std::string& subject) {
    return arrivals(index, subject).size();
  }
  // A message with the reply subject, published on `from` once the
  // listen of `to` reached it, arrives on `to` once: its routing fields
  // (none when it did not arrive).
  std::optional<RoutedEnvelope> publishAcross(int from, int to, const std::string& subject,
                                              const std::string& reply,
                                              const std::string& logs = {}) {
    if (!listenAcross(to, from, subject)) {
      ADD_FAILURE() << "the listen to " << subject << " did not reach the router\n" << logs;
      return std::nullopt;
    }
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetReplySubject(message, reply.c_str());
    application(from).publish(subject, message);
    if (!eventually([&] { return arrivalCount(to, subject) == 1; })) {
      ADD_FAILURE() << subject << " did not arrive\n" << logs;
      return std::nullopt;
    }
    return routedEnvelopeOf(arrivals(to, subject).front());
  }
  // The same with these routing fields expected ("return": the prefix,
  // then the original reply subject).
  void expectRouted(int from, int to, const std::string& subject, const std::string& source,
                    int hop, const std::string& replyPrefix, const std::string& logs = {}) {
    const std::string original = "_INBOX.0A4D0001.original." + subject;
    const std::optional<RoutedEnvelope> got = publishAcross(from, to, subject, original, logs);
    if (!got) return;
    EXPECT_EQ(got->source, source);
    EXPECT_EQ(got->hop, hop);
    EXPECT_EQ(got->reply, replyPrefix + original);
  }
  // A requester on `from` gets the answers of a replier on `to` to all
  // its requests.
  void expectReplies(int from, int to, const std::string& subject, int count = 20,
                     const std::string& logs = {}, const std::string& timeout = "10") {
    ChildProgram replier, requester;
    startRequestReply(replier, to, "reply", {subject});
    ASSERT_TRUE(replier.waitForOutput("ready")) << replier.outputs();
    // The test's application on `to` listens beside the replier, to see
    // the way is open before the first request.
    ASSERT_TRUE(listenAcross(to, from, subject)) << logs;
    startRequestReply(requester, from, "request", {subject, std::to_string(count), timeout});
    EXPECT_EQ(requester.waitExit(), 0) << requester.outputs() << replier.outputs() << logs;
    EXPECT_NE(requester.standardOutput().find("reply " + std::to_string(count) + " from " +
                                              hexAddress(applicationAddress(to))),
              std::string::npos);
  }
  // The arguments that run the program on the network's application host
  // (under the ip program).
  std::vector<std::string> onHost(int index, const std::string& program,
                                  const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = {"netns", "exec", hosts_.ns(networks_[index].host), program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  // request_reply on the network's host: its mode, then what follows the
  // daemon, service and network.
  void startRequestReply(ChildProgram& program, int index, const std::string& mode,
                         const std::vector<std::string>& rest) const {
    std::vector<std::string> arguments = {mode, "tcp:" + std::to_string(kRoutedListenPort),
                                          networks_[index].service,
                                          networkSpec(networks_[index].host, index)};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    program.start(TestHosts::ipProgram(), onHost(index, VEXA_REQUEST_REPLY_PATH, arguments));
  }
  // The logs of those hosts' daemons, for failure messages.
  std::string logs(const std::vector<int>& hosts) {
    std::string all;
    for (int host : hosts)
      all += "--- host " + std::to_string(host) + "\n" + hosts_.daemonLog(host);
    return all;
  }

 private:
  TestHosts hosts_;
  TempDirectory directory_;
  std::vector<AppNetwork> networks_;
  std::vector<int> launched_;  // the hosts whose daemon was launched
  bool opened_ = false;
};

// The fixture of a hosts test program: the topology is built once for the
// program by Suite::build() (which sets built_ once it stands), and every
// case is skipped without root.
template <typename Suite>
class RoutedSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    topology_ = new RoutedTopology;
    if (topology_->ready()) Suite::build();
  }
  static void TearDownTestSuite() {
    delete topology_;
    topology_ = nullptr;
  }
  void SetUp() override {
    if (!topology_->ready()) GTEST_SKIP() << topology_->skipReason();
    ASSERT_TRUE(built_) << "the topology could not be built";
  }

 protected:
  static RoutedTopology& net() { return *topology_; }

  static inline RoutedTopology* topology_ = nullptr;
  static inline bool built_ = false;
};

}  // namespace vexa::test
