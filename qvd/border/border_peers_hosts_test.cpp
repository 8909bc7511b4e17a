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

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

  // The host's last dump of the kind ("npth:", "gpth:", "rt:"), asked
  // for through its profiling page (the dump goes to its log), once it
  // matches `wanted`; `unwanted`, when given, must not match it.
  static bool dumpHas(int host, const std::string& kind, const std::string& heading,
                      const std::regex& wanted, const std::regex* unwanted = nullptr) {
    return eventually([&] {
      net().hosts().exec(
          host, "curl -sk -o /dev/null 'https://" + pages(host) + "/profiling?r:" + kind + "'");
      const std::string log = logOf(host);
      const size_t dump = log.rfind(heading);
      if (dump != std::string::npos) {
        const std::string last = log.substr(dump);
        if (std::regex_search(last, wanted) &&
            (unwanted == nullptr || !std::regex_search(last, *unwanted)))
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return false;
    });
  }
  static std::string pages(int host) {
    return net().routerAddress(host, z_) + ":" + std::to_string(kHttpsPort);
  }
  static std::vector<std::string> pageOptions(int host) {
    return {"-http", net().routerAddress(host, z_) + ":" + std::to_string(kHttpPort), "-https",
            pages(host)};
  }

  static constexpr uint16_t kHttpPort = 7585, kHttpsPort = 7586;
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
    // Debug bit 8: the designated-border-router lines and the path
    // traces; the pages serve the dumps.
    auto more = [](int host) {
      std::vector<std::string> options = {"-debug", "8"};
      for (std::string& option : pageOptions(host)) options.push_back(std::move(option));
      return options;
    };
    t.launchRouter(br1_, "BR1/blvl=1", {t.lanRecord("BR1", br1_, a_), t.lanRecord("BR1", br1_, z_)},
                   more(br1_));
    t.launchRouter(br2_, "BR2/blvl=1", {t.lanRecord("BR2", br2_, b_), t.lanRecord("BR2", br2_, z_)},
                   more(br2_));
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

// The designated border router announces its zone's paths: a guid path
// under the zone id with the zone's text, a name path for "_INBOX.>" and
// each subject its networks export, all from the zone id. The other
// learns them (its dumps show them from the designated one) and the
// designated one's routing table for the zone holds them. Cut off from
// each other, the other becomes designated itself: the paths it had
// learned go, and it announces its own.
TEST_F(BorderPeerHosts, TheDesignatedRouterAnnouncesTheZonesPathsAndTheOtherLearnsThem) {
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
  auto becameDr = [&](int k) {
    return logOf(hosts[k]).find("Becoming DR: " + zones[k].self + ".") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return becameDr(0) || becameDr(1); })) << logs();
  const int dr = becameDr(0) ? 0 : 1, other = 1 - dr;
  const std::string id = zones[dr].id, drSelf = zones[dr].self;
  const std::string text = "Z:BR" + std::to_string(dr + 1);

  const std::regex inboxPath("Received name path: source = " + id +
                             ", subject = \\[_INBOX\\.>\\], guid = \\[[0-9]+ [0-9]+\\], "
                             "priority = 10 from " +
                             drSelf + ":");
  EXPECT_TRUE(dumpHas(hosts[other], "npth:", "Name Path State:", inboxPath)) << logs();
  // The networks export everything: one name path for ">".
  const std::regex allPath("Received name path: source = " + id +
                           ", subject = \\[>\\], guid = \\[[0-9]+ [0-9]+\\], priority = 10 from " +
                           drSelf + ":");
  EXPECT_TRUE(dumpHas(hosts[other], "npth:", "Name Path State:", allPath)) << logs();
  const std::regex guidPath("Received guid path: source = \\[[0-9]+ [0-9]+\\], name = " + id +
                            ", context = " + text + ", priority = 10 from " + drSelf +
                            ":\n[^\n]*\t\\[[0-9]+ [0-9]+\\]\n");
  EXPECT_TRUE(dumpHas(hosts[other], "gpth:", "Guid Path State:", guidPath)) << logs();
  const std::regex table("\\[_INBOX\\.>\\]: +" + id + ": through " + drSelf +
                         " *: count +1: priority +10\\.");
  EXPECT_TRUE(dumpHas(hosts[dr], "rt:1", "1: Routing Table for zone " + id + ":", table)) << logs();

  RoutedTopology& t = net();
  ASSERT_TRUE(t.hosts().addIncomingRule(br1_, "ip saddr " + t.routerAddress(br2_, z_) + " drop"));
  ASSERT_TRUE(t.hosts().addIncomingRule(br2_, "ip saddr " + t.routerAddress(br1_, z_) + " drop"));
  EXPECT_TRUE(logMatches(hosts[other], std::regex("Becoming DR: " + zones[other].self + "\\.")))
      << logs();
  const std::regex ownInbox(
      "subject = \\[_INBOX\\.>\\], guid = \\[[0-9]+ [0-9]+\\], "
      "priority = 10 from " +
      zones[other].self + ":");
  const std::regex fromOldDr("from " + drSelf + ":");
  EXPECT_TRUE(dumpHas(hosts[other], "npth:", "Name Path State:", ownInbox, &fromOldDr)) << logs();
  ASSERT_TRUE(t.hosts().clearIncomingRules(br1_));
  ASSERT_TRUE(t.hosts().clearIncomingRules(br2_));
}

}  // namespace
