// Three routing daemons (qvrd processes) on three test hosts that share one
// local network, configured through their "-store" files: each finds the
// others, they elect the one with the greatest source name (the greatest
// address) and every hello names it, a router killed is lost after the
// neighbour timeout and a router stopped cleanly at once on its host's
// stop, and the survivors elect again. An observer on the network (a
// plain application listening on the protocol subject) reads the hellos.
// Two of them as neighbours over TCP come up through their hellos and go
// down once no heartbeat gets through. Needs root for the hosts'
// namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/host_transport.h"
#include "support/network_observer.h"
#include "support/routing_hosts.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::eventually;
using vexa::test::NetworkObserver;
using vexa::test::occurrences;
using vexa::test::TestHosts;

constexpr uint16_t kListenPort = 7581;
constexpr const char* kService = "7611";
constexpr const char* kGroup = "239.77.0.11";

std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }
std::string routerName(int host) { return "r" + std::to_string(host); }

std::string sourceNameOf(int host) {
  return vexa::test::lanSourceName(TestHosts::address(host), "lan1");
}

class LanRoutersOnHosts : public vexa::test::RoutingHostsTest {
 protected:
  LanRoutersOnHosts() : RoutingHostsTest(3) {}
  void TearDown() override {
    observer_.reset();
    RoutingHostsTest::TearDown();
  }

  // A qvrd on the host with one instance and, by default, the local
  // network; `records` are the store writer's descriptions of more.
  void startRouter(int host, std::vector<std::string> records = {}) {
    launchRouter(host, std::move(records));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hosts_.waitListening(host, kListenPort)) << hosts_.daemonLog(host);
  }
  // Routers launched together meet within their first election's delay.
  void startRoutersTogether(int count) {
    for (int host = 0; host < count; ++host) {
      launchRouter(host);
      if (HasFatalFailure()) return;
    }
    for (int host = 0; host < count; ++host)
      ASSERT_TRUE(hosts_.waitListening(host, kListenPort)) << hosts_.daemonLog(host);
  }
  void launchRouter(int host, std::vector<std::string> records = {}) {
    const std::string store = directory_.path("store-" + std::to_string(host));
    if (records.empty())
      records = {"lan:" + routerName(host) + "/lan1/serv=" + kService + "/net=" + networkOf(host)};
    ASSERT_EQ(vexa::test::writeRouterStore(store, routerName(host), records), 0);
    hosts_.launchDaemon(
        host, VEXA_QVRD_PATH, kListenPort,
        {"-store", store, "-no-http", "-log", "1", "-neighbor-timeout", "13", "-reliability", "2"});
  }
  // The observer: a plain application on the host's daemon.
  void observe(int host) {
    vexaStatus status = VEXA_SUCCESS;
    const vexaTransport transport =
        vexa::test::connectOnHost(hosts_, host, kService, networkOf(host), kListenPort, &status);
    ASSERT_EQ(status, VEXA_SUCCESS);
    observer_ = std::make_unique<NetworkObserver>(transport);
  }
  // Whether a hello of the router after the first `from` messages names
  // `dr` as the designated router.
  bool named(const std::string& router, const std::string& dr, size_t from) {
    return observer_->awaitHello(
        router, from, [&](vexaMsg hello) { return NetworkObserver::text(hello, "dr") == dr; });
  }

  std::unique_ptr<NetworkObserver> observer_;
};

TEST_F(LanRoutersOnHosts, RoutersFindEachOtherElectTheGreatestAndElectAgainWhenOneGoes) {
  // A router alone on the network for the first election's delay would be
  // designated and keep the role: the three start together.
  startRoutersTogether(3);
  observe(0);
  for (int host = 0; host < 3; ++host) {
    for (int other = 0; other < 3; ++other) {
      if (other == host) continue;
      EXPECT_TRUE(logged(host, "Found " + routerName(other) + " in lan1."))
          << hosts_.daemonLog(host);
    }
  }
  // Equal priorities: the greatest source name, host 2's.
  size_t from = observer_->count();
  for (int host = 0; host < 3; ++host)
    EXPECT_TRUE(named(routerName(host), sourceNameOf(2), from)) << routerName(host);

  // Killed: lost after the neighbour timeout, and host 1 is elected.
  hosts_.daemon(2)->stop(SIGKILL);
  EXPECT_TRUE(logged(0, "Lost r2 in lan1.")) << hosts_.daemonLog(0);
  EXPECT_TRUE(logged(1, "Lost r2 in lan1.")) << hosts_.daemonLog(1);
  from = observer_->count();
  for (int host = 0; host < 2; ++host)
    EXPECT_TRUE(named(routerName(host), sourceNameOf(1), from)) << routerName(host);

  // Stopped cleanly: its host's stop loses it at once, well before the
  // neighbour timeout of 13 s.
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(hosts_.stopDaemon(1), 0);
  EXPECT_TRUE(logged(0, "Lost r1 in lan1.")) << hosts_.daemonLog(0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  from = observer_->count();
  EXPECT_TRUE(named("r0", sourceNameOf(0), from));
  // None of them took another for itself.
  for (int host = 0; host < 3; ++host)
    EXPECT_EQ(occurrences(hosts_.daemonLog(host), "is not globally unique"), 0u)
        << hosts_.daemonLog(host);
}

// Neighbours on two hosts: both log the connection; once the first host
// drops everything from the second, each goes down at the first heartbeat
// tick past the neighbour timeout (13 s: ticks of a second).
TEST_F(LanRoutersOnHosts, NeighborsComeUpByTheirHellosAndGoDownWithoutHeartbeats) {
  constexpr const char* kLinkPort = "7711";
  auto neighborOf = [&](int host, int other) {
    return "neighbor:" + routerName(host) + "/" + routerName(other) +
           "/nadr=" + TestHosts::address(other) + "/rprt=" + kLinkPort + "/lprt=" + kLinkPort;
  };
  startRouter(0, {neighborOf(0, 1)});
  startRouter(1, {neighborOf(1, 0)});
  EXPECT_TRUE(logged(0, "Connected to r1.")) << hosts_.daemonLog(0);
  EXPECT_TRUE(logged(1, "Connected to r0.")) << hosts_.daemonLog(1);
  ASSERT_TRUE(hosts_.addIncomingRule(0, "ip saddr " + TestHosts::address(1) + " drop"));
  EXPECT_TRUE(logged(0, "Disconnected from r1 due to absence of heartbeats."))
      << hosts_.daemonLog(0);
  EXPECT_TRUE(logged(1, "Disconnected from r0 due to absence of heartbeats."))
      << hosts_.daemonLog(1);
  EXPECT_EQ(occurrences(hosts_.daemonLog(0), "Connected to r1."), 1u);
}

}  // namespace
