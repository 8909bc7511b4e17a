// Two routers that both join the networks A and B, on test hosts
// (support/routed_topology.h):
//
//   A ==== S1 (imports onto B with weight 20) ==== B
//     \=== S2 (imports onto B with weight 10) ===/
//
// and a fake neighbour of S1 that runs on A's application host. Every
// listener gets each message once; only the heavier importer brings A's
// data onto B; routed data from the fake neighbour that arrives off the
// route to its source is dropped. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_neighbor.h"
#include "support/routed_topology.h"

namespace {

using vexa::test::eventually;
using vexa::test::RoutedTopology;

constexpr char kFakePort[] = "7712";

class ParallelRouters : public vexa::test::RoutedSuite<ParallelRouters> {
 public:
  static void TearDownTestSuite() {
    fake_.reset();
    RoutedSuite::TearDownTestSuite();
  }

 protected:
  static std::string logs() { return net().logs({s1_, s2_}); }
  // How many arrived once nothing came for a second.
  static size_t settledCount(int index, const std::string& subject) {
    size_t count = net().arrivalCount(index, subject);
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = net().arrivalCount(index, subject);
      quiet = now == count ? quiet + 1 : 0;
      count = now;
    }
    return count;
  }
  static void publish(int index, const std::string& subject, int count) {
    for (int n = 0; n < count; ++n) net().application(index).publish(subject);
  }
  static bool routerLogged(int host, const std::string& text) {
    return net().hosts().daemonLog(host).find(text) != std::string::npos;
  }

  static inline std::unique_ptr<vexa::test::FakeNeighbor> fake_;
  static inline int a_ = -1, b_ = -1, s1_ = -1, s2_ = -1;

 private:
  friend RoutedSuite;
  static void build() {
    RoutedTopology& t = net();
    a_ = t.addNetwork("A", "7611");
    b_ = t.addNetwork("B", "7612");
    s1_ = t.addRouterHost({a_, b_});
    s2_ = t.addRouterHost({a_, b_});
    for (int made : {a_, b_, s1_, s2_}) ASSERT_GE(made, 0);
    const std::string s1OnA = t.routerAddress(s1_, a_);
    t.launchRouter(
        s1_, "S1",
        {t.lanRecord("S1", s1_, a_), t.lanRecord("S1", s1_, b_, "/esubj=>/isubj=>/iw8=20"),
         "neighbor:S1/fake/ladr=" + s1OnA + "/lprt=" + kFakePort});
    t.launchRouter(
        s2_, "S2",
        {t.lanRecord("S2", s2_, a_), t.lanRecord("S2", s2_, b_, "/esubj=>/isubj=>/iw8=10")});
    ASSERT_TRUE(t.start());
    t.hosts().within(t.network(a_).host, [&] {
      fake_ = std::make_unique<vexa::test::FakeNeighbor>(
          std::vector<std::string>{"--connect", s1OnA + ":" + kFakePort});
    });
    ASSERT_TRUE(fake_->waitFor("connected")) << fake_->outputs();
    ASSERT_TRUE(fake_->run(
        "send _QV.QVRD.P rtype=hello name=fake inst:u32=3 vmaj:u32=8 vmin:u32=5 vupd:u32=2"));
    ASSERT_TRUE(eventually([] { return routerLogged(s1_, "Connected to fake."); })) << logs();
    built_ = true;
  }
};

// Each listener gets every message once, whichever side publishes; onto B
// only S1, the heavier importer, brings A's data.
TEST_F(ParallelRouters, EveryListenerGetsEachMessageOnceThroughTheHeavierImporter) {
  ASSERT_TRUE(net().listenAcross(b_, a_, "W.once")) << logs();
  ASSERT_TRUE(net().listenAcross(a_, b_, "W.back")) << logs();
  publish(a_, "W.once", 30);
  publish(b_, "W.back", 30);
  EXPECT_EQ(settledCount(b_, "W.once"), 30u) << logs();
  EXPECT_EQ(settledCount(a_, "W.back"), 30u) << logs();
  EXPECT_TRUE(routerLogged(s1_, "Sending data on [W.once] to local network B.")) << logs();
  EXPECT_FALSE(routerLogged(s2_, "Sending data on [W.once] to local network B.")) << logs();
}

// Routed data from the fake neighbour that names A's source arrives off
// the route to that source (S1 reaches it on A) and goes nowhere.
TEST_F(ParallelRouters, DataFromANeighborOffTheRouteToItsSourceIsDropped) {
  ASSERT_TRUE(net().listenAcross(b_, a_, "W.fake")) << logs();
  publish(a_, "W.fake", 1);
  ASSERT_EQ(settledCount(b_, "W.fake"), 1u) << logs();
  const std::string source =
      vexa::test::routedEnvelopeOf(net().arrivals(b_, "W.fake").front()).source;
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(fake_->run("route W.fake src=" + source + " hop:u8=1")) << fake_->outputs();
  ASSERT_TRUE(eventually([] {
    return routerLogged(s1_, "Received data on [W.fake] from neighbor fake.");
  })) << logs();
  EXPECT_EQ(settledCount(b_, "W.fake"), 1u) << logs();
}

}  // namespace
