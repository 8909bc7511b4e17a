// Two border routers on test hosts (support/routed_topology.h), both on
// network Z, each with a network of its own:
//
//   A ==== BR1 ==== Z ==== BR2 ==== B
//
// Each finds the other as a peer of its zone for Z; their hellos open a
// connection both ways and each logs the other up; they agree on one
// designated border router, the one with the greater guid, which hands
// out the zone's slots. Needs root.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/routed_topology.h"

namespace {

using vexa::test::eventually;
using vexa::test::RoutedTopology;

class BorderPeerHosts : public vexa::test::RoutedSuite<BorderPeerHosts> {
 protected:
  static std::string logs() { return net().logs({br1_, br2_}); }
  static std::string logOf(int host) { return net().hosts().daemonLog(host); }
  static bool logMatches(int host, const std::regex& wanted) {
    return eventually([&] { return std::regex_search(logOf(host), wanted); });
  }

  static inline int a_ = -1, b_ = -1, z_ = -1, br1_ = -1, br2_ = -1;

 private:
  friend RoutedSuite;
  static void build() {
    RoutedTopology& t = net();
    a_ = t.addNetwork("A", "7641");
    b_ = t.addNetwork("B", "7642");
    z_ = t.addNetwork("Z", "7643");
    br1_ = t.addRouterHost({a_, z_});
    br2_ = t.addRouterHost({b_, z_});
    for (int made : {a_, b_, z_, br1_, br2_}) ASSERT_GE(made, 0);
    // Debug bit 8: the designated-border-router lines.
    t.launchRouter(br1_, "BR1/blvl=1", {t.lanRecord("BR1", br1_, a_), t.lanRecord("BR1", br1_, z_)},
                   {"-debug", "8"});
    t.launchRouter(br2_, "BR2/blvl=1", {t.lanRecord("BR2", br2_, b_), t.lanRecord("BR2", br2_, z_)},
                   {"-debug", "8"});
    ASSERT_TRUE(t.start());
    built_ = true;
  }
};

// The zone for Z on a host: its id and self name as it came up.
struct ZoneOnZ {
  std::string id, self;
};

TEST_F(BorderPeerHosts, BorderRoutersOnOneNetworkBecomePeersAndAgreeOnTheDesignatedOne) {
  ZoneOnZ zones[2];
  const int hosts[2] = {br1_, br2_};
  for (int k = 0; k < 2; ++k) {
    const std::regex zoneUp("Zone up: ([0-9A-F]{32}), (i:/br:[0-9A-F]{32}) \\(Z:BR" +
                            std::to_string(k + 1) + "\\)\\.");
    std::smatch m;
    const std::string text = logOf(hosts[k]);
    ASSERT_TRUE(std::regex_search(text, m, zoneUp)) << text;
    zones[k] = {m[1].str(), m[2].str()};
  }
  // Each sees the other come up as a peer of its zone for Z.
  for (int k = 0; k < 2; ++k) {
    const std::string other = zones[1 - k].self;
    EXPECT_TRUE(
        logMatches(hosts[k], std::regex("Zone " + zones[k].id + ": BR up: " + other + "\\.")))
        << logs();
  }
  // One of them becomes the zone's designated border router; the other
  // does not claim it and takes the designated one's zone id.
  auto becameDr = [&](int k) {
    return logOf(hosts[k]).find("Becoming DR: " + zones[k].self + ".") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return becameDr(0) || becameDr(1); })) << logs();
  const int dr = becameDr(0) ? 0 : 1, other = 1 - dr;
  EXPECT_FALSE(becameDr(other)) << logs();
  EXPECT_TRUE(logMatches(hosts[other], std::regex("Changing zone name: old = " + zones[other].id +
                                                  ", new = " + zones[dr].id + "\\.")))
      << logs();
  const std::string text = logs();
  EXPECT_EQ(text.find(": BR down: "), std::string::npos) << text;
}

// Cut off from Z (nftables drops all that comes from the other), each
// loses the other from its zone once its routes no longer reach it, and
// takes that peer down with reason 6; with the cut mended, the hellos
// bring them up again.
TEST_F(BorderPeerHosts, APeerCutOffFromTheZoneGoesDownAndComesBackWhenItsRouteDoes) {
  ZoneOnZ zones[2];
  const int hosts[2] = {br1_, br2_};
  for (int k = 0; k < 2; ++k) {
    const std::regex zoneUp("Zone up: ([0-9A-F]{32}), (i:/br:[0-9A-F]{32}) \\(Z:BR" +
                            std::to_string(k + 1) + "\\)\\.");
    std::smatch m;
    const std::string text = logOf(hosts[k]);
    ASSERT_TRUE(std::regex_search(text, m, zoneUp)) << text;
    zones[k] = {m[1].str(), m[2].str()};
  }
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string upOfBr2 = ": BR up: " + zones[1].self + ".";
  ASSERT_TRUE(eventually([&] { return count(logOf(br1_), upOfBr2) >= 1; })) << logs();
  const size_t upsBefore = count(logOf(br1_), upOfBr2);

  RoutedTopology& t = net();
  ASSERT_TRUE(t.hosts().addIncomingRule(br1_, "ip saddr " + t.routerAddress(br2_, z_) + " drop"));
  ASSERT_TRUE(t.hosts().addIncomingRule(br2_, "ip saddr " + t.routerAddress(br1_, z_) + " drop"));
  EXPECT_TRUE(logMatches(br1_, std::regex(": BR down: " + zones[1].self + ": 6\\."))) << logs();
  EXPECT_TRUE(logMatches(br2_, std::regex(": BR down: " + zones[0].self + ": 6\\."))) << logs();

  ASSERT_TRUE(t.hosts().clearIncomingRules(br1_));
  ASSERT_TRUE(t.hosts().clearIncomingRules(br2_));
  EXPECT_TRUE(eventually([&] { return count(logOf(br1_), upOfBr2) > upsBefore; })) << logs();
}

}  // namespace
