// Three networks in a line on test hosts (support/routed_topology.h), once
// through a transit network and once through a chain of neighbours:
//
//   A ---- R1 ---- B ---- R2 ---- C
//   A2 --- Q1 == L1 == Q2 (on B2) == L2 == Q3 --- C2
//
// and the first line again with 5% of the UDP datagrams dropped at every
// host of it. The routers of B import only "L.>" there. Needs root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/routed_topology.h"

namespace {

using vexa::test::eventually;
using vexa::test::hexAddress;
using vexa::test::lanSourceName;
using vexa::test::RoutedTopology;

class RoutedLine : public vexa::test::RoutedSuite<RoutedLine> {
 protected:
  static std::string lineLogs() { return net().logs({r1_, r2_}); }
  static std::string chainLogs() { return net().logs({q1_, q2_, q3_}); }
  // Incoming UDP loss at every host of the transit line, on each of its
  // networks there.
  static bool lineLoss(int percent) {
    vexa::test::TestHosts& hosts = net().hosts();
    bool ok = true;
    for (auto [host, network] : {std::pair{net().network(a_).host, a_},
                                 {net().network(c_).host, c_},
                                 {r1_, a_},
                                 {r1_, b_},
                                 {r2_, b_},
                                 {r2_, c_}})
      ok = hosts.setLoss(host, percent, true, net().network(network).number) && ok;
    return ok;
  }

  static inline int a_ = -1, b_ = -1, c_ = -1, a2_ = -1, b2_ = -1, c2_ = -1;
  static inline int r1_ = -1, r2_ = -1, q1_ = -1, q2_ = -1, q3_ = -1;

 private:
  friend RoutedSuite;
  static void build() {
    RoutedTopology& t = net();
    a_ = t.addNetwork("A", "7611");
    b_ = t.addNetwork("B", "7612");
    c_ = t.addNetwork("C", "7613");
    a2_ = t.addNetwork("A2", "7614");
    b2_ = t.addNetwork("B2", "7615");
    c2_ = t.addNetwork("C2", "7616");
    const int l1 = t.addLink(), l2 = t.addLink();
    r1_ = t.addRouterHost({a_, b_});
    r2_ = t.addRouterHost({b_, c_});
    q1_ = t.addRouterHost({a2_}, {l1});
    q2_ = t.addRouterHost({b2_}, {l1, l2});
    q3_ = t.addRouterHost({c2_}, {l2});
    for (int made : {a_, b_, c_, a2_, b2_, c2_, l1, l2, r1_, r2_, q1_, q2_, q3_})
      ASSERT_GE(made, 0);
    const std::string transit = "/esubj=>/isubj=L.>";
    t.launchRouter(r1_, "R1", {t.lanRecord("R1", r1_, a_), t.lanRecord("R1", r1_, b_, transit)});
    t.launchRouter(r2_, "R2", {t.lanRecord("R2", r2_, b_, transit), t.lanRecord("R2", r2_, c_)});
    t.launchRouter(q1_, "Q1",
                   {t.lanRecord("Q1", q1_, a2_), t.neighborRecord("Q1", q1_, l1, "Q2", q2_)});
    t.launchRouter(q2_, "Q2",
                   {t.lanRecord("Q2", q2_, b2_), t.neighborRecord("Q2", q2_, l1, "Q1", q1_),
                    t.neighborRecord("Q2", q2_, l2, "Q3", q3_, "7713")});
    t.launchRouter(
        q3_, "Q3",
        {t.lanRecord("Q3", q3_, c2_), t.neighborRecord("Q3", q3_, l2, "Q2", q2_, "7713")});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(eventually([&] {
      const std::string log = t.hosts().daemonLog(q2_);
      return log.find("Connected to Q1.") != std::string::npos &&
             log.find("Connected to Q3.") != std::string::npos;
    })) << chainLogs();
    built_ = true;
  }
};

// From A across the transit network B to C: two hops; the reply from C
// comes back (on B it is sent point to point to R1).
TEST_F(RoutedLine, ATransitNetworkCarriesMessagesAndReplies) {
  net().expectRouted(a_, c_, "L.transit", lanSourceName(net().routerAddress(r1_, a_), "A"), 2,
                     "_INBOX." + hexAddress(net().routerAddress(r2_, c_)) + ".ROUTED.1.A.",
                     lineLogs());
  net().expectReplies(a_, c_, "L.ask", 20, lineLogs());
}

// Data for a subject no router of B imports crosses B under the
// routed-data prefix: the routers hear it there, its applications do not.
TEST_F(RoutedLine, AnUnimportedSubjectCrossesTheTransitNetworkUnderThePrefix) {
  net().application(b_).listen("P.x");
  net().application(b_).listen("_QV.QVRD.D.>");
  net().expectRouted(a_, c_, "P.x", lanSourceName(net().routerAddress(r1_, a_), "A"), 2,
                     "_INBOX." + hexAddress(net().routerAddress(r2_, c_)) + ".ROUTED.1.A.",
                     lineLogs());
  EXPECT_TRUE(eventually([] { return net().arrivalCount(b_, "_QV.QVRD.D.P.x") == 1; }));
  EXPECT_EQ(net().application(b_).count("P.x"), 0u);
}

// Through a chain of three neighbour routers: three hops.
TEST_F(RoutedLine, AChainOfNeighborsCarriesMessagesAndReplies) {
  net().expectRouted(a2_, c2_, "L.chain", lanSourceName(net().routerAddress(q1_, a2_), "A2"), 3,
                     "_INBOX." + hexAddress(net().routerAddress(q3_, c2_)) + ".ROUTED.1.A2.",
                     chainLogs());
  net().expectReplies(a2_, c2_, "L.ask2", 20, chainLogs());
}

// With 5% loss on every host of the transit line, each message still
// reaches C once and in the order it was published, and every reply
// comes back.
TEST_F(RoutedLine, UnderLossEveryMessageArrivesOnceInOrderAndEveryReplyComesBack) {
  constexpr int kMessages = 2000;
  ASSERT_TRUE(net().listenAcross(c_, a_, "L.lossy")) << lineLogs();
  ASSERT_TRUE(lineLoss(5));
  for (int n = 1; n <= kMessages; ++n) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddI32Ex(message, "n", n, 0);
    net().application(a_).publish("L.lossy", message);
  }
  const bool all =
      eventually([] { return net().arrivalCount(c_, "L.lossy") >= size_t{kMessages}; });
  std::vector<int32_t> order;
  for (vexaMsg message : net().arrivals(c_, "L.lossy")) {
    int32_t n = 0;
    vexaMsg_GetI32Ex(message, "n", &n, 0);
    order.push_back(n);
  }
  std::vector<int32_t> expected(kMessages);
  for (int n = 0; n < kMessages; ++n) expected[n] = n + 1;
  EXPECT_TRUE(all) << order.size() << " arrived\n" << lineLogs();
  EXPECT_EQ(order, expected);
  net().expectReplies(a_, c_, "L.lossyask", 50, lineLogs(), "60");
  EXPECT_TRUE(lineLoss(0));
}

}  // namespace
