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
  static bool routerLogged(int host, const std::string& text, size_t from = 0) {
    return net().hosts().daemonLog(host).find(text, from) != std::string::npos;
  }
  // How many copies of the probe numbered `probe` reached `index`.
  static size_t probeCopies(int index, const std::string& subject, uint32_t probe) {
    size_t copies = 0;
    for (vexaMsg message : net().application(index).received(subject)) {
      uint32_t number = 0;
      if (vexaMsg_GetU32Ex(message, "probe", &number, 0) == VEXA_SUCCESS && number == probe)
        ++copies;
    }
    return copies;
  }
  // Until S2 has S1's import weights on B (the subject list that carries
  // them can come well after the hello under load), both routers bring
  // A's data onto B. Marked probes go from `from` until one arrives only
  // once and no copy follows for half a second.
  static bool importerSettled(int from, int to, const std::string& subject) {
    for (uint32_t probe = 1; probe <= 60; ++probe) {
      vexaMsg message = nullptr;
      vexaMsg_Create(&message);
      vexaMsg_AddBoolEx(message, vexa::test::kWarmField, 1, 0);
      vexaMsg_AddU32Ex(message, "probe", probe, 0);
      net().application(from).publish(subject, message);
      if (!eventually([&] { return probeCopies(to, subject, probe) > 0; })) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (probeCopies(to, subject, probe) == 1) return true;
    }
    return false;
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
  ASSERT_TRUE(importerSettled(a_, b_, "W.once")) << logs();
  const size_t s2LogBefore = net().hosts().daemonLog(s2_).size();
  publish(a_, "W.once", 30);
  publish(b_, "W.back", 30);
  EXPECT_EQ(settledCount(b_, "W.once"), 30u) << logs();
  EXPECT_EQ(settledCount(a_, "W.back"), 30u) << logs();
  EXPECT_TRUE(routerLogged(s1_, "Sending data on [W.once] to local network B.")) << logs();
  EXPECT_FALSE(routerLogged(s2_, "Sending data on [W.once] to local network B.", s2LogBefore))
      << logs();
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
