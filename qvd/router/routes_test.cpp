// Source ids, shortest paths and the dumps of the routing state on the
// routing build of the engine in the test process, with the library clock
// driven by the test: which links a path may use, the equal-cost choices
// of the own table, the growth of the per-source tables, and the "rt:",
// "link:" and "psrc:" dumps. The link records are those a router would
// originate and receive.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rman.h"
#include "router.h"
#include "support/router_suite.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;

// Tests that age records drive the clock; local networks are attached on
// the running one.
class Routes : public test::RouterSuite {
 public:
  void TearDown() override {
    clock::release();
    RouterSuite::TearDown();
  }

  static int32_t id(const std::string& name) { return routerGetSourceId(name.c_str()); }
  // An own link through the interface, or another router's link.
  static void own(const std::string& end, uint32_t cost, int32_t index) {
    routerUpdateLink(0, id(end), LinkUpdate::kOriginate, 0, cost, routerNow(), index);
  }
  static void heard(const std::string& start, const std::string& end, uint32_t cost,
                    uint32_t seqno = 1, int64_t age = 0) {
    routerUpdateLink(id(start), id(end), LinkUpdate::kReceived, seqno, cost, routerNow() - age - 1,
                     -1);
  }
  RouteEntry routeTo(const std::string& name) {
    return read([&](RouterInstance* at) {
      routerRecomputeRoutes();
      return at->routes[id(name)];
    });
  }
  static std::string routeLine(const std::string& name, const std::string& through,
                               uint32_t cost) {
    char line[256];
    std::snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", name.c_str(),
                  through.c_str(), cost);
    return line;
  }
};

// A link counts only with its way back, below cost 1000 and younger than
// 3600 s.
TEST_F(Routes, OnlyLinksHeldBothWaysBelowTheDownCostAndFreshCarryPaths) {
  clock::freezeAt(clock::now());
  const int32_t east = router_->addNeighbor(name_, "east");
  ASSERT_GT(east, 0);
  struct Case {
    const char* far;
    bool back;
    uint32_t backCost;
    int64_t backAge;
    RouteEntry expected;
  } const cases[] = {
      {"one-way", false, 1, 0, {-1, kLinkDownCost}},
      {"back-down", true, kLinkDownCost, 0, {-1, kLinkDownCost}},
      {"back-stale", true, 1, 3400, {-1, kLinkDownCost}},
      {"both-ways", true, 1, 0, {east, 2}},
  };
  router_->entered(name_, [&](RouterInstance*) {
    own("east", 1, east);
    heard("east", name_, 1);
    for (const Case& c : cases) {
      heard("east", c.far, 1);
      if (c.back) heard(c.far, "east", c.backCost, 1, c.backAge);
    }
  });
  clock::advance(200);  // the stale way back passes 3600 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.far);
    const RouteEntry route = routeTo(c.far);
    EXPECT_EQ(route.interface, c.expected.interface);
    EXPECT_EQ(route.cost, c.expected.cost);
  }
  const RouteEntry toEast = routeTo("east");
  EXPECT_EQ(toEast.interface, east);
  EXPECT_EQ(toEast.cost, 1u);
}

// Two paths of cost 2 to one source, over a neighbour and over a local
// network: the own table takes the neighbour; once the local network's was
// taken, it stays while both are equal.
TEST_F(Routes, EqualCostPrefersTheNeighborAndKeepsThePreviousFirstHop) {
  int32_t lan = 0;
  ASSERT_EQ(router_->addLocalNetwork(name_, "lan1", std::to_string(test::freePort()), nullptr,
                                     &lan),
            VEXA_SUCCESS)
      << router_->lastError();
  const int32_t east = router_->addNeighbor(name_, "east");
  ASSERT_GT(east, 0);
  router_->entered(name_, [&](RouterInstance*) {
    // The network node first: the neighbour's link, placed before it at
    // equal cost, is expanded first, so the path over the network comes
    // second and would go before it without the preference.
    own("node/lan1", 1, lan);
    own("east", 1, east);
    heard("node/lan1", name_, 0);
    heard("node/lan1", "x", 0);
    heard("x", "node/lan1", 1);
    heard("x", "target", 1);
    heard("target", "x", 1);
    heard("east", name_, 1);
    heard("east", "target", 1);
    heard("target", "east", 1);
  });
  RouteEntry route = routeTo("target");
  EXPECT_EQ(route.interface, east);
  EXPECT_EQ(route.cost, 2u);

  router_->entered(name_, [&](RouterInstance*) { heard("east", "target", 2, 2); });
  route = routeTo("target");
  EXPECT_EQ(route.interface, lan);
  EXPECT_EQ(route.cost, 2u);

  router_->entered(name_, [&](RouterInstance*) { heard("east", "target", 1, 3); });
  route = routeTo("target");
  EXPECT_EQ(route.interface, lan) << "equal again: the previous first hop stays";
  EXPECT_EQ(route.cost, 2u);
}

// The third name doubles the tables by source id from 2 to 4 entries, the
// tables of the routers heard on a local network with them.
TEST_F(Routes, TheThirdNameDoublesTheSourceTablesAndTheLanRoutersFollow) {
  int32_t lan = 0;
  ASSERT_EQ(router_->addLocalNetwork(name_, "lan1", std::to_string(test::freePort()), nullptr,
                                     &lan),
            VEXA_SUCCESS)
      << router_->lastError();
  router_->entered(name_, [&](RouterInstance* at) {
    ASSERT_EQ(at->sourceCount, 2);  // the instance and its local network's name
    ASSERT_EQ(at->sourceCapacity, 2);
    RouterInterface* network = at->interfaces[lan];
    LanRouter* self = network->lanRouters[0];
    LanRouter* other = routerFindLanRouter(network, "0A4D0901/lan1", "other", 0x01094D0A);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(at->sourceCount, 4);
    EXPECT_EQ(at->sourceCapacity, 4);
    EXPECT_EQ(at->sourceBitmapWords, 1);
    for (int32_t i = 2; i < 4; ++i) {
      EXPECT_EQ(self->routes[i].cost, kLinkDownCost);
      EXPECT_EQ(self->previousRoutes[i].interface, -1);
      EXPECT_EQ(other->routes[i].cost, kLinkDownCost);
    }
    const int32_t fifth = routerGetSourceId("fifth");
    EXPECT_EQ(at->sourceCapacity, 8);
    for (LanRouter* router : {self, other}) {
      EXPECT_EQ(router->routes[fifth].cost, kLinkDownCost);
      EXPECT_EQ(router->previousRoutes[fifth].interface, -1);
    }
    EXPECT_EQ(at->lanNameOfSource[fifth], -1);
    EXPECT_EQ(at->lanNameOfSource[other->lanSourceId], at->lanNameOfSource[1]);
    EXPECT_STREQ(at->lanNames[at->lanNameOfSource[1]], "lan1");
  });
}

vexaMsg sourceRecord(const char* name, uint32_t seqno, uint32_t age,
                     const std::vector<const char*>& subjects, bool textSubject = false) {
  vexaMsg record = nullptr;
  vexaMsg_Create(&record);
  vexaMsg_AddStringEx(record, "name", name, 0);
  vexaMsg_AddU32Ex(record, "seqno", seqno, 0);
  vexaMsg_AddU32Ex(record, "age", age, 0);
  for (const char* subject : subjects) {
    if (textSubject) {
      vexaMsg_AddStringEx(record, "esubj", subject, 0);
      continue;
    }
    unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_InitFromString(binary, sizeof binary, subject);
    vexaMsg_AddSubjectEx(record, "esubj", binary, 0);
  }
  return record;
}

// The dumps: every link record; every potential source with its subjects
// (a record whose subject list is not of subjects skipped, the others of
// its message taken); the own table sorted by name with "unknown" for an
// unreachable source, and the routes to local network names.
TEST_F(Routes, TheDumpsWriteTheirLinesSortedByName) {
  const int32_t east = router_->addNeighbor(name_, "east");
  ASSERT_GT(east, 0);
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddStringEx(message, "rtype", "psrc", 0);
  vexaMsg_AddU8Ex(message, "stype", 0, 0);
  for (vexaMsg record : {sourceRecord("0A000001/lanx", 3, 10, {"A.B", "C.>"}),
                         sourceRecord("0A000002/lanx", 4, 10, {"D.E"}, true)}) {
    vexaMsg_AddMsgEx(message, "src", record, 0);
    vexaMsg_Destroy(record);
  }
  router_->entered(name_, [&](RouterInstance*) {
    own("east", 1, east);
    heard("east", name_, 1);
    heard("east", "0A000001/lanx", 4);
    heard("0A000001/lanx", "east", 4);
    heard("east", "aaa-unreachable", 1);
    routerOnPotentialSources(east, message);
    routerRecomputeRoutes();
    routerDumpLinkState();
    routerDumpPotentialSources();
    routerDumpRoutingTable();
  });
  vexaMsg_Destroy(message);
  EXPECT_TRUE(logged("[" + name_ + ", east]: seqno = 0, age = 0, cost = 1.")) << log();
  EXPECT_TRUE(logged("[east, 0A000001/lanx]: seqno = 1, age = 1, cost = 4.")) << log();
  EXPECT_TRUE(logged("0A000001/lanx: seqno = 3, age = 11.")) << log();
  EXPECT_TRUE(logged("\t\tA.B")) << log();
  EXPECT_TRUE(logged("\t\tC.>")) << log();
  EXPECT_EQ(log().find("0A000002/lanx"), std::string::npos) << "skipped, never registered";
  EXPECT_EQ(log().find("\t\tD.E"), std::string::npos) << log();

  const std::string text = log();
  const size_t table = text.find("0: Routing Table for " + name_ + ":");
  ASSERT_NE(table, std::string::npos) << text;
  // Byte-wise by name: digits before capitals before lower case.
  const std::string lines[] = {
      routeLine("0A000001/lanx", "east", 5),
      routeLine("aaa-unreachable", "unknown", kLinkDownCost),
      routeLine("east", "east", 1),
      routeLine(name_, name_, 0),
  };
  size_t at = table;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << text.substr(table);
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(text.find(routeLine("lanx", "east", 5), at), std::string::npos) << text.substr(table);
}

}  // namespace
}  // namespace vexa::qvd
