// A border router on test hosts (support/routed_topology.h), defined by
// its store:
//
//   A ==== BR1 ==== B        R (a plain router on A)
//           |
//            link ==== Q (a plain router, BR1's neighbour)
//
// Each of BR1's interfaces is carried by a zone instance of its own that
// routes inside its zone as a router named "BR1": R finds BR1 on A, Q
// sees BR1 come up as its neighbour. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/routed_topology.h"

namespace {

using vexa::test::eventually;
using vexa::test::RoutedTopology;

class BorderHosts : public vexa::test::RoutedSuite<BorderHosts> {
 protected:
  static std::string logs() { return net().logs({border_, r_, q_}); }
  static bool logged(int host, const std::string& text) {
    return eventually(
        [&] { return net().hosts().daemonLog(host).find(text) != std::string::npos; });
  }

  // R's last "link:" dump (asked for through its profiling page; the
  // dump goes to its log) once it holds a line matching `wanted`.
  static bool linkDumpHas(const std::regex& wanted) {
    return eventually([&] {
      net().hosts().exec(r_, "curl -sk -o /dev/null 'https://" + rPages_ + "/profiling?r:link:'");
      const std::string log = net().hosts().daemonLog(r_);
      const size_t dump = log.rfind("[R]: Link state:");
      if (dump != std::string::npos && std::regex_search(log.substr(dump), wanted)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return false;
    });
  }

  static constexpr uint16_t kHttpPort = 7580, kHttpsPort = 7579;
  static inline int a_ = -1, b_ = -1, border_ = -1, r_ = -1, q_ = -1, j_ = -1;
  static inline std::string rPages_;

 private:
  friend RoutedSuite;
  static void build() {
    RoutedTopology& t = net();
    a_ = t.addNetwork("A", "7631");
    b_ = t.addNetwork("B", "7632");
    const int link = t.addLink();
    border_ = t.addRouterHost({a_, b_}, {link});
    r_ = t.addRouterHost({a_});
    q_ = t.addRouterHost({}, {link});
    j_ = t.addRouterHost({a_, b_});  // launched by the test that joins A and B
    for (int made : {a_, b_, link, border_, r_, q_, j_}) ASSERT_GE(made, 0);
    t.launchRouter(border_, "BR1/blvl=1",
                   {t.lanRecord("BR1", border_, a_), t.lanRecord("BR1", border_, b_),
                    RoutedTopology::neighborRecord("BR1", border_, link, "Q", q_)});
    // R's pages let the test ask it for a dump of its link state.
    rPages_ = t.routerAddress(r_, a_) + ":" + std::to_string(kHttpsPort);
    t.launchRouter(
        r_, "R", {t.lanRecord("R", r_, a_)},
        {"-http", t.routerAddress(r_, a_) + ":" + std::to_string(kHttpPort), "-https", rPages_});
    t.launchRouter(q_, "Q", {RoutedTopology::neighborRecord("Q", q_, link, "BR1", border_)});
    ASSERT_TRUE(t.start());
    built_ = true;
  }
};

TEST_F(BorderHosts, EachInterfaceIsAZoneThatRoutesAsTheBorderRouter) {
  EXPECT_TRUE(logged(border_, "Border Routing Enabled.")) << logs();
  for (const char* zone : {"(A:BR1).", "(B:BR1).", "(Q:BR1)."})
    EXPECT_TRUE(logged(border_, zone)) << zone << "\n" << logs();
  EXPECT_TRUE(logged(border_, "Zone up: ")) << logs();
  // The zone instance on A is a router named BR1 there; so is the one
  // that carries the link to Q.
  EXPECT_TRUE(logged(r_, "Found BR1 in A.")) << logs();
  EXPECT_TRUE(logged(q_, "Connected to BR1.")) << logs();
  EXPECT_TRUE(logged(border_, "[BR1]: Connected to Q.")) << logs();
  EXPECT_TRUE(logged(border_, "[BR1]: Found R in A.")) << logs();
  // R holds BR1's link to the border network node that stands for the
  // border router inside the zone, named by its key: "br:" and the digest
  // of "br:A:BR1", the same on every start.
  EXPECT_TRUE(
      linkDumpHas(std::regex(R"(\[BR1, i:/br:12BC2F8ECFBC81737745B359F3CDA7B6\]: seqno = )")))
      << net().hosts().daemonLog(r_);
  // The stored configuration came back whole: no record was refused, and
  // the border networks' own subjects are not configuration lines.
  const std::string text = net().hosts().daemonLog(border_);
  EXPECT_EQ(text.find("Failure processing configuration record"), std::string::npos) << text;
  EXPECT_EQ(text.find("for local network br:"), std::string::npos) << text;
}

// The zone of one of BR1's networks as it came up last: its id.
std::string lastZoneId(const std::string& text, const std::string& network) {
  const std::regex zoneUp("Zone up: ([0-9A-F]{32}), i:/br:[0-9A-F]{32} \\(" + network +
                          ":BR1\\)\\.");
  std::string id;
  for (std::sregex_iterator m(text.begin(), text.end(), zoneUp), end; m != end; ++m)
    id = (*m)[1].str();
  return id;
}

// A and B are zones of their own until a router J joins them: the next
// consistency check merges B's zone into A's (B's goes down), and the two
// zone instances hear each other as routers on their border networks.
// Once J stops, B's instance splits off into a zone of its own again.
TEST_F(BorderHosts, ARouterJoiningTwoNetworksMergesTheirZonesAndItsLeavingSplitsThem) {
  const std::string zoneA = lastZoneId(net().hosts().daemonLog(border_), "A");
  const std::string zoneB = lastZoneId(net().hosts().daemonLog(border_), "B");
  ASSERT_FALSE(zoneA.empty());
  ASSERT_FALSE(zoneB.empty());
  ASSERT_TRUE(net().launchRouterLate(j_, "J",
                                     {net().lanRecord("J", j_, a_), net().lanRecord("J", j_, b_)}));
  EXPECT_TRUE(logged(border_, "Zone down: " + zoneB + " (B:BR1).")) << logs();
  EXPECT_TRUE(logged(border_, "Found f:B:BR1 in br:")) << logs();
  EXPECT_TRUE(logged(border_, "Found f:A:BR1 in br:")) << logs();
  EXPECT_EQ(net().hosts().daemonLog(border_).find("Zone down: " + zoneA), std::string::npos);

  net().hosts().stopDaemon(j_);
  EXPECT_TRUE(eventually([&] {
    const std::string id = lastZoneId(net().hosts().daemonLog(border_), "B");
    return !id.empty() && id != zoneB;
  })) << logs();
}

}  // namespace
