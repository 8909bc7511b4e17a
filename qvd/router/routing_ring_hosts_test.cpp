// Four routing daemons (qvrd processes) on four test hosts, joined into a
// ring with a spur, and their routing state as the profiling page's dump
// commands write it to each daemon's log:
//
//        r0 ====== r1 ======+        (neighbour links on network 1)
//         \        /        |
//          +-lan1-+--- r2 === r3 --- lan2, r3 alone on it
//
// r0, r1 and r2 share the local network lan1 (network 0), whose
// designated router is r2, the greatest address; r3 is a neighbour of r2
// and of r1 and is alone on lan2. Both links of r1 start cut off, so r0
// first reaches r1 and r3 over lan1. When the r0-r1 link comes up, r1 is
// reached over it, since at equal cost a neighbour goes before a network;
// when the r1-r3 link comes up, r3 can be reached either way at cost 2 and
// the previous first hop stays. A second test puts two routers with one
// name at the two ends of a chain of networks and checks the name check
// between real daemons. Needs root for the hosts' namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/host_transport.h"
#include "support/routing_hosts.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::eventually;
using vexa::test::occurrences;
using vexa::test::TestHosts;
using Lines = std::vector<std::string>;

constexpr uint16_t kListenPort = 7581;
constexpr uint16_t kHttpPort = 7580, kHttpsPort = 7579;
constexpr const char* kLinkPort = "7711";
constexpr const char* kLan1Service = "7611";
constexpr const char* kLan1Group = "239.77.0.11";
constexpr const char* kLan2Service = "7612";
constexpr const char* kLan2Group = "239.77.0.12";

using vexa::test::lanSourceName;

// One route line of a table dump.
std::string route(const std::string& source, const std::string& through, unsigned cost) {
  char line[160];
  std::snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", source.c_str(),
                through.c_str(), cost);
  return line;
}

// The lines a router's log holds after the last line that is `first`,
// with the log's prefix up to "[<router>]: " taken off; `count` lines at
// most (all when 0).
Lines lastBlock(const std::string& log, const std::string& router, const std::string& first,
                size_t count = 0) {
  const std::string tag = "[" + router + "]: ";
  Lines lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const size_t tagged = line.find(tag);
    if (tagged == std::string::npos) continue;
    const std::string text = line.substr(tagged + tag.size());
    if (text == first) lines.clear();
    lines.push_back(text);
  }
  if (lines.empty() || lines.front() != first) return {};
  if (count != 0 && lines.size() > count) lines.resize(count);
  return lines;
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class RoutingRing : public vexa::test::RoutingHostsTest {
 protected:
  RoutingRing() : RoutingHostsTest(3) {}

  // A qvrd on the host named `name`, its configuration the store writer's
  // descriptions; its pages on the host's first address (the
  // configuration pages, profiling among them, over HTTPS).
  void launchRouter(int host, const std::string& name, const std::string& address,
                    const std::vector<std::string>& records) {
    const std::string store = directory_.path("store-" + std::to_string(host));
    ASSERT_EQ(vexa::test::writeRouterStore(store, name, records), 0);
    httpAddress_.resize(std::max<size_t>(httpAddress_.size(), host + 1));
    httpAddress_[host] = address + ":" + std::to_string(kHttpsPort);
    hosts_.launchDaemon(
        host, VEXA_QVRD_PATH, kListenPort,
        {"-store", store, "-http", address + ":" + std::to_string(kHttpPort), "-https",
         httpAddress_[host], "-log", "1", "-neighbor-timeout", "13", "-reliability", "2"});
  }
  void waitForRouters(int count) {
    for (int host = 0; host < count; ++host)
      ASSERT_TRUE(hosts_.waitListening(host, kListenPort)) << hosts_.daemonLog(host);
  }
  static std::string lan(const std::string& instance, const std::string& name,
                         const std::string& service, const std::string& address,
                         const std::string& group) {
    return "lan:" + instance + "/" + name + "/serv=" + service + "/net=" + address + ";" + group;
  }
  static std::string neighbor(const std::string& instance, const std::string& name,
                              const std::string& localAddress, const std::string& address) {
    return "neighbor:" + instance + "/" + name + "/nadr=" + address + "/rprt=" + kLinkPort +
           "/ladr=" + localAddress + "/lprt=" + kLinkPort;
  }

  // Asks the router for a dump ("rt:", "link:", "psrc:") through its
  // profiling page; the dump goes to its log.
  void dump(int host, const std::string& command) {
    hosts_.exec(host, "curl -sk -o /dev/null 'https://" + httpAddress_[host] +
                          "/profiling?r:" + command + "'");
  }
  // The router's last dump that begins with `first`, asked for anew (four
  // times a second) until `wanted` holds for it.
  template <typename Wanted>
  bool dumpUntil(int host, const std::string& router, const std::string& command,
                 const std::string& first, Lines& lines, Wanted wanted) {
    return eventually([&] {
      dump(host, command);
      lines = lastBlock(hosts_.daemonLog(host), router, first);
      if (wanted(lines)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return false;
    });
  }
  // Replaces the host's rules for incoming traffic: everything from these
  // addresses is dropped.
  bool dropFrom(int host, const std::vector<std::string>& addresses) {
    bool ok = hosts_.clearIncomingRules(host);
    for (const std::string& address : addresses)
      ok = ok && hosts_.addIncomingRule(host, "ip saddr " + address + " drop");
    return ok;
  }
  // Whether r0's own table comes to be `wanted` (its lines as dumped).
  bool ownTableIs(const Lines& wanted, Lines& table) {
    return dumpUntil(0, "r0", "rt:", wanted.front(), table, [&](const Lines& got) {
      return got.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), got.begin());
    });
  }
  // The link records of a "link:" dump as "start end cost", none when a
  // line does not read as a record.
  static std::set<std::string> linksOf(const Lines& dumped) {
    static const std::regex record(
        R"(\[([^,]+), ([^\]]+)\]: seqno = (\d+), age = (\d+), cost = (\d+)\.)");
    std::set<std::string> pairs;
    for (size_t i = 1; i < dumped.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(dumped[i], m, record)) return {};
      pairs.insert(m[1].str() + " " + m[2].str() + " " + m[5].str());
    }
    return pairs;
  }

  std::vector<std::string> httpAddress_;
};

// The table lines of r0's "rt:" dump: its own table, the tables of r1 and
// r2 as r0 computes them, and the routes to the local network names.
struct RingNames {
  std::string lan1Of0 = lanSourceName(TestHosts::address(0, 0), "lan1");
  std::string lan1Of1 = lanSourceName(TestHosts::address(1, 0), "lan1");
  std::string lan1Node = lanSourceName(TestHosts::address(2, 0), "lan1");  // r2 is designated
  std::string lan2Node = lanSourceName(TestHosts::address(3, 1), "lan2");
};

TEST_F(RoutingRing, TablesLinksAndSourcesOfARingWithASpurAndTheEqualCostChoices) {
  const int spur = hosts_.addHost();
  const int links = hosts_.addNetwork();
  ASSERT_EQ(spur, 3);
  ASSERT_EQ(links, 1);
  for (int host = 0; host < 4; ++host) ASSERT_TRUE(hosts_.join(host, links));
  auto at = [](int host, int network) { return TestHosts::address(host, network); };
  const RingNames n;
  // Both links of r1 are cut off before any router runs.
  ASSERT_TRUE(dropFrom(0, {at(1, links)}));
  ASSERT_TRUE(dropFrom(1, {at(0, links), at(3, links)}));
  ASSERT_TRUE(dropFrom(3, {at(1, links)}));
  const std::string lan1Group = kLan1Group;
  launchRouter(0, "r0", at(0, 0),
               {lan("r0", "lan1", kLan1Service, at(0, 0), lan1Group),
                neighbor("r0", "r1", at(0, links), at(1, links))});
  launchRouter(1, "r1", at(1, 0),
               {lan("r1", "lan1", kLan1Service, at(1, 0), lan1Group),
                neighbor("r1", "r0", at(1, links), at(0, links)),
                neighbor("r1", "r3", at(1, links), at(3, links))});
  launchRouter(2, "r2", at(2, 0),
               {lan("r2", "lan1", kLan1Service, at(2, 0), lan1Group),
                neighbor("r2", "r3", at(2, links), at(3, links))});
  launchRouter(3, "r3", at(3, links),
               {lan("r3", "lan2", kLan2Service, at(3, links), kLan2Group),
                neighbor("r3", "r2", at(3, links), at(2, links)),
                neighbor("r3", "r1", at(3, links), at(1, links))});
  waitForRouters(4);
  if (HasFatalFailure()) return;

  // Everything over lan1 while r1's links are cut off. A local network's
  // interface is named by the router's source name on it, the own entry
  // by the router's name.
  const std::string viaLan1 = n.lan1Of0;
  Lines own = {"0: Routing Table for r0:",
               route(n.lan1Of0, "unknown", 1000),
               route(n.lan1Of1, "unknown", 1000),
               route(n.lan1Node, viaLan1, 1),
               route(n.lan2Node, viaLan1, 3),
               route("r0", "r0", 0),
               route("r1", viaLan1, 1),
               route("r2", viaLan1, 1),
               route("r3", viaLan1, 2)};
  // Then the tables that r0 computes for r1 and r2 (the first hops of
  // tables rooted elsewhere are unknown; the incarnation is the one each
  // router drew), and the routes to the network names: lan2 leaves over
  // lan1 through r2, whose address is printed.
  auto neighborLine = [&](const std::string& router, const std::string& lanName, int host,
                          int wants) {
    return "0: Local Neighbor " + router + " (" + lanName +
           "): instance = N, sourceId = " + at(host, 0) +
           ", hasGreaterAddress = 1, wantsToBeDesignated = " + std::to_string(wants) +
           ", isBetter = N.";
  };
  const Lines tableOfR1 = {
      neighborLine("r1", n.lan1Of1, 1, 0), "0: Routing Table for r1 by r0:",
      route(n.lan1Of0, "unknown", 1000),   route(n.lan1Of1, "unknown", 1000),
      route(n.lan1Node, "unknown", 1),     route(n.lan2Node, "unknown", 3),
      route("r0", "unknown", 1),           route("r1", "unknown", 0),
      route("r2", "unknown", 1),           route("r3", "unknown", 2),
  };
  const Lines tableOfR2 = {
      neighborLine("r2", n.lan1Node, 2, 1),
      "0: Routing Table for r2 by r0:",
      route(n.lan1Of0, "unknown", 1000),
      route(n.lan1Of1, "unknown", 1000),
      route(n.lan1Node, "unknown", 1),
      route(n.lan2Node, "unknown", 2),
      route("r0", "unknown", 1),
      route("r1", "unknown", 1),
      route("r2", "unknown", 0),
      route("r3", "unknown", 1),
  };
  const Lines lanRoutes = {"", route("lan1", viaLan1, 1), route("lan2", at(2, 0), 3)};
  const std::regex incarnation("instance = -?\\d+");
  // Which of two routers counts as the better importer follows which has
  // run longer, so it depends on how the routers came up.
  const std::regex importerView("isBetter = \\d");
  // The other routers come in the order r0 found them. The dumps are
  // taken until the whole of it holds.
  auto matches = [&](Lines got) {
    for (std::string& line : got) {
      line = std::regex_replace(line, incarnation, "instance = N");
      line = std::regex_replace(line, importerView, "isBetter = N");
    }
    auto follows = [&](size_t at, const Lines& part) {
      return got.size() >= at + part.size() &&
             std::equal(part.begin(), part.end(), got.begin() + at);
    };
    const size_t second = own.size() + tableOfR1.size();
    return follows(0, own) && got.size() == second + tableOfR2.size() + lanRoutes.size() &&
           ((follows(own.size(), tableOfR1) && follows(second, tableOfR2)) ||
            (follows(own.size(), tableOfR2) && follows(second, tableOfR1))) &&
           follows(second + tableOfR2.size(), lanRoutes);
  };
  Lines all;
  EXPECT_TRUE(dumpUntil(0, "r0", "rt:", own.front(), all, matches))
      << joined(all) << hosts_.daemonLog(0);

  // The link records r0 holds, each with its seqno and age.
  Lines state;
  EXPECT_TRUE(dumpUntil(0, "r0", "link:", "Link state:", state, [&](const Lines& got) {
    return linksOf(got) == std::set<std::string>{
                               "r0 " + n.lan1Node + " 1",
                               "r1 " + n.lan1Node + " 1",
                               "r2 " + n.lan1Node + " 1",
                               n.lan1Node + " r0 0",
                               n.lan1Node + " r1 0",
                               n.lan1Node + " r2 0",
                               "r2 r3 1",
                               "r3 r2 1",
                               "r3 " + n.lan2Node + " 1",
                               n.lan2Node + " r3 0",
                           };
  })) << joined(state);

  // The potential sources: the two network nodes, each originated by its
  // designated router.
  Lines sources;
  const std::regex source(R"(([^:]+): seqno = (\d+), age = (\d+)\.)");
  std::set<std::string> names;
  EXPECT_TRUE(dumpUntil(0, "r0", "psrc:", "Potential Sources:", sources, [&](const Lines& got) {
    names.clear();
    for (size_t i = 1; i < got.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(got[i], m, source) || std::stoi(m[2].str()) < 1) return false;
      names.insert(m[1].str());
    }
    return names == std::set<std::string>{n.lan1Node, n.lan2Node};
  })) << joined(sources);

  // The r0-r1 link comes up: r1 can be reached at cost 1 over it or over
  // lan1, and the neighbour goes first, whatever the table held before.
  ASSERT_TRUE(dropFrom(0, {}));
  ASSERT_TRUE(dropFrom(1, {at(3, links)}));
  EXPECT_TRUE(logged(0, "Connected to r1.")) << hosts_.daemonLog(0);
  own[6] = route("r1", "r1", 1);
  Lines table;
  EXPECT_TRUE(ownTableIs(own, table)) << joined(table);

  // The r1-r3 link comes up: r3 costs 2 over r1 and over lan1, and the
  // first hop of the table before (lan1) stays. lan2's node, found from
  // r3 while r3 was reached over r1, keeps that hop.
  ASSERT_TRUE(dropFrom(1, {}));
  ASSERT_TRUE(dropFrom(3, {}));
  EXPECT_TRUE(logged(1, "Connected to r3.")) << hosts_.daemonLog(1);
  own[4] = route(n.lan2Node, "r1", 3);
  EXPECT_TRUE(ownTableIs(own, table)) << joined(table);

  // The spur goes: r3 and lan2 become unknown (the links of r1 and r2 to
  // r3 are down, so those r3 left behind count only one way).
  EXPECT_EQ(hosts_.stopDaemon(3), 0);
  own[4] = route(n.lan2Node, "unknown", 1000);
  own[8] = route("r3", "unknown", 1000);
  EXPECT_TRUE(ownTableIs(own, table)) << joined(table);
}

// Routers named alike at the two ends of a chain of two networks (rx on
// lan1 with rm, rm on lan2 with the second rx): each end learns a link of
// its own name that it never made, floods its names, and finds them in
// the other's flood. The one started later leaves the routed network; its
// daemon still serves applications.
TEST_F(RoutingRing, TwoRoutersOfOneNameAtTheEndsOfAChainFindEachOtherAndTheYoungerLeaves) {
  const int second = hosts_.addNetwork();
  ASSERT_EQ(second, 1);
  ASSERT_TRUE(hosts_.join(1, second));
  ASSERT_TRUE(hosts_.join(2, second));
  // host 2's first interface is on network 0, where no router of its runs
  auto at = [](int host, int network) { return TestHosts::address(host, network); };
  launchRouter(0, "rx", at(0, 0), {lan("rx", "lan1", kLan1Service, at(0, 0), kLan1Group)});
  launchRouter(1, "rm", at(1, 0),
               {lan("rm", "lan1", kLan1Service, at(1, 0), kLan1Group),
                lan("rm", "lan2", kLan2Service, at(1, second), kLan2Group)});
  waitForRouters(2);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged(1, "Found rx in lan1.")) << hosts_.daemonLog(1);
  // The second rx starts a while later, so it has run for less time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  launchRouter(2, "rx", at(2, 0), {lan("rx", "lan2", kLan2Service, at(2, second), kLan2Group)});
  ASSERT_TRUE(hosts_.waitListening(2, kListenPort)) << hosts_.daemonLog(2);

  for (int host : {0, 2}) {
    EXPECT_TRUE(logged(host, "Our names:")) << hosts_.daemonLog(host);
    EXPECT_TRUE(logged(host, "Incoming names:")) << hosts_.daemonLog(host);
  }
  EXPECT_TRUE(logged(2,
                     "Detected unrecoverable configuration error. Name rx is not unique. "
                     "Shutting down."))
      << hosts_.daemonLog(2);
  EXPECT_TRUE(logged(2,
                     "Router 'rx' stays out of service until it is configured again or the "
                     "daemon restarts."))
      << hosts_.daemonLog(2);
  EXPECT_TRUE(logged(0, "Detected severe configuration error. Name rx is not unique."))
      << hosts_.daemonLog(0);
  EXPECT_EQ(occurrences(hosts_.daemonLog(0), "Detected unrecoverable"), 0u);

  // The younger daemon still runs and carries an application's messages
  // to its own listener.
  vexaStatus status = VEXA_SUCCESS;
  const vexaTransport transport = vexa::test::connectOnHost(
      hosts_, 2, kLan2Service, at(2, second) + ";" + kLan2Group, kListenPort, &status);
  ASSERT_EQ(status, VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  int received = 0;
  vexaEvent listener = 0;
  ASSERT_EQ(vexaEvent_CreateListener(
                &listener, queue,
                [](vexaEvent, vexaMsg, void* closure) { ++*static_cast<int*>(closure); }, transport,
                "ring.check", &received),
            VEXA_SUCCESS);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "text", "still here", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "ring.check"), VEXA_SUCCESS);
  EXPECT_TRUE(eventually([&] {
    vexaTransport_Send(transport, message);
    vexaQueue_TimedDispatch(queue, 0.2);
    return received > 0;
  }));
  vexaMsg_Destroy(message);
  vexaEvent_DestroyEx(listener, nullptr);
  vexaTransport_Destroy(transport);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  EXPECT_NE(hosts_.daemon(2), nullptr);
  EXPECT_EQ(hosts_.stopDaemon(2), 0) << hosts_.daemonLog(2);
}

}  // namespace
