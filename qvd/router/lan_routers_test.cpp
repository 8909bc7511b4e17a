// The routers of a local network, between the routing build of the engine
// in the test process and fake routers: a hidden transport of the test
// publishes their scripted hellos on the network, and an observer (a plain
// application listening on the protocol subject, from which only hidden
// sessions are kept) reads the router's own. Records found, changed,
// restarted and lost; the designated router's election; the importer
// lists; the checks of a hello's local-network fields; a co-located router.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "support/inprocess_router.h"
#include "support/lan_router_suite.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeLanRouter;
using test::NetworkObserver;

using test::hexOf;

using FakeHello = test::LanHelloFields;

class LanRouters : public test::LanRouterSuite {
 public:
  // The designated router's source name, "" for none.
  std::string designated() {
    return read([this](RouterInstance* at) {
      const LanRouter* dr = lan(at)->designatedRouter;
      return std::string(dr != nullptr ? dr->lanSourceName : "");
    });
  }
  int32_t liveRecords() {
    return read([this](RouterInstance* at) {
      int32_t live = 0;
      for (int32_t r = 0; r < lan(at)->lanRouterCount; ++r) live += !lan(at)->lanRouters[r]->dead;
      return live;
    });
  }

  // A fake router at 10.77.9.<n>, or with `above` at 200.77.9.<n>: an
  // address below or above this router's 127.0.0.1, which no router of
  // the test has.
  FakeHello fake(const std::string& name, uint8_t n, uint32_t prio = 10, bool above = false) {
    FakeHello hello;
    hello.name = name;
    hello.sid = htonl((above ? 0xC84D0900u : 0x0A4D0900u) | n);
    hello.lname = hexOf(hello.sid) + "/lan1";
    hello.prio = prio;
    return hello;
  }
  void send(FakeHello hello, const std::string& lname = "", bool withPrio = true) {
    if (!lname.empty()) hello.lname = lname;
    hello.withPrio = withPrio;
    fake_->hello(hello);
  }
  void publishAdvisory(const std::string& subject, uint32_t host) {
    fake_->advisory(subject, host);
  }

  std::vector<vexaMsg> ownHellos() { return observer_->hellos(name_); }
  // Waits for an own hello after those already seen that passes `check`.
  template <typename Check>
  bool nextOwnHello(Check check) {
    return observer_->awaitHello(name_, observer_->count(), check);
  }
  static std::vector<uint32_t> addresses(vexaMsg message, const char* name) {
    return NetworkObserver::addresses(message, name);
  }
};

// Equal priorities before the first election: the greatest source name
// wins, and every hello names it.
TEST_F(LanRouters, TheGreatestSourceNameIsElectedAndNamedInEveryHello) {
  const FakeHello high = fake("fhigh", 250, 10, true);
  ASSERT_GT(high.lname, ownSource_);
  send(high);
  EXPECT_TRUE(logged("Found fhigh in lan1.")) << log();
  EXPECT_TRUE(eventually([&] { return designated() == high.lname; })) << log();
  EXPECT_TRUE(nextOwnHello([&](vexaMsg hello) { return text(hello, "dr") == high.lname; }));
  // A router alone with the others it hears never takes them for itself.
  EXPECT_EQ(log().find("is not globally unique"), std::string::npos) << log();
}

// A router that claims to be designated keeps the role against a later
// one of higher priority.
TEST_F(LanRouters, ADesignatedRouterKeepsTheRoleAgainstALaterHigherPriority) {
  FakeHello low = fake("flow", 1);
  ASSERT_LT(low.lname, ownSource_);
  low.dr = low.lname;
  send(low);
  ASSERT_TRUE(eventually([&] { return designated() == low.lname; })) << log();
  FakeHello strong = fake("fstrong", 2, 20);
  strong.dr = low.lname;
  send(strong);
  ASSERT_TRUE(logged("Found fstrong in lan1.")) << log();
  send(low);
  EXPECT_EQ(designated(), low.lname);
  EXPECT_TRUE(nextOwnHello([&](vexaMsg hello) { return text(hello, "dr") == low.lname; }));
}

TEST_F(LanRouters, PriorityZeroIsNeverElected) {
  FakeHello zero = fake("fzero", 251, 0, true);
  send(zero);
  ASSERT_TRUE(logged("Found fzero in lan1.")) << log();
  // Not the greater name with priority 0: this router is elected.
  EXPECT_TRUE(eventually([&] { return designated() == ownSource_; })) << log();
  // With its own priority 0 too, the network has none.
  router_->entered(name_, [&](RouterInstance* at) {
    at->lanPriority = 0;
    lan(at)->lanRouters[0]->priority = 0;
    lan(at)->lanRouters[0]->wantsToBeDesignated = 0;
    EXPECT_TRUE(routerElectDesignatedRouter(index_));
  });
  EXPECT_EQ(designated(), "");
}

// "bi" and "wi" list the others by their host-order address, never the
// sender; a new router that has run longer counts as the better importer.
TEST_F(LanRouters, TheImporterListsNameTheOthersButNeverTheSender) {
  FakeHello older = fake("folder", 3);
  older.up = 1e6;
  FakeHello younger = fake("fyounger", 4);
  younger.up = 0;
  send(older);
  send(younger);
  ASSERT_TRUE(logged("Found fyounger in lan1.")) << log();
  EXPECT_TRUE(nextOwnHello([&](vexaMsg hello) {
    return addresses(hello, "bi") == std::vector<uint32_t>{ntohl(older.sid)} &&
           addresses(hello, "wi") == std::vector<uint32_t>{ntohl(younger.sid)};
  }));
  // Each side counting the other as the better importer: the greater
  // address is the better one.
  older.better = {ntohl(own_)};
  send(older);
  EXPECT_TRUE(eventually([&] {
    return read([&](RouterInstance* at) {
      for (int32_t r = 1; r < lan(at)->lanRouterCount; ++r)
        if (lan(at)->lanRouters[r]->routerName == std::string("folder"))
          return lan(at)->lanRouters[r]->isBetter == lan(at)->lanRouters[r]->hasGreaterAddress;
      return false;
    });
  }));
}

// A router lost after the neighbour timeout; one whose host stops at once;
// the survivors elect again.
TEST_F(LanRouters, RoutersAreLostAfterTheTimeoutOrAtOnceWhenTheirHostStops) {
  const FakeHello high = fake("fgone", 252, 10, true);
  send(high);
  ASSERT_TRUE(eventually([&] { return designated() == high.lname; })) << log();
  // Silent for 13 s.
  EXPECT_TRUE(logged("Lost fgone in lan1.")) << log();
  EXPECT_TRUE(eventually([&] { return designated() == ownSource_; })) << log();
  EXPECT_TRUE(eventually([&] { return liveRecords() == 1; }));

  // This router claims the role now: the next one takes it by claiming too.
  FakeHello stopped = fake("fstop", 253, 10, true);
  stopped.dr = stopped.lname;
  send(stopped);
  ASSERT_TRUE(eventually([&] { return designated() == stopped.lname; })) << log();
  publishAdvisory("_QV.INFO.SYSTEM.HOST.STOP." + hexOf(stopped.sid), stopped.sid);
  EXPECT_TRUE(logged("Lost fstop in lan1.")) << log();
  EXPECT_TRUE(eventually([&] { return designated() == ownSource_; })) << log();
  // Its record is let go once the purge has run; a later hello finds it anew.
  ASSERT_TRUE(eventually([&] { return liveRecords() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return read([this](RouterInstance* at) { return lan(at)->lanRouterCount; }) == 1; }));
  const size_t found = times("Found fstop in lan1.");
  send(stopped);
  EXPECT_TRUE(eventually([&] { return times("Found fstop in lan1.") > found; })) << log();
}

TEST_F(LanRouters, ARestartedRouterIsLostAndFoundAgain) {
  FakeHello peer = fake("fagain", 5);
  send(peer);
  ASSERT_TRUE(logged("Found fagain in lan1.")) << log();
  const size_t found = times("Found fagain in lan1.");
  send(peer);  // the same incarnation changes nothing
  peer.inst += 1;
  send(peer);
  EXPECT_TRUE(logged("Lost fagain in lan1.")) << log();
  EXPECT_TRUE(eventually([&] { return times("Found fagain in lan1.") == found + 1; })) << log();
  EXPECT_TRUE(eventually([&] {
    return read([this](RouterInstance* at) {
      return lan(at)->lanRouterCount == 2 && lan(at)->lanRouters[1]->dying == 0;
    });
  }));
}

// An incarnation of 0 is a value like any other: the router is found once
// and counted once.
TEST_F(LanRouters, AnIncarnationOfZeroIsFoundOnce) {
  FakeHello zero = fake("fzeroinst", 13);
  zero.inst = 0;
  for (int i = 0; i < 3; ++i) send(zero);
  send(fake("fmark", 14));
  ASSERT_TRUE(logged("Found fmark in lan1.")) << log();
  EXPECT_EQ(times("Found fzeroinst in lan1."), 1u) << log();
  EXPECT_EQ(read([this](RouterInstance* at) { return lan(at)->peersBefore76; }), 0);
}

// After a data-loss report from a router's host the resync (180 s on its
// timer, run here at once) gives this router's hellos a new incarnation.
TEST_F(LanRouters, ADataLossFromARoutersHostResynchronisesTheNetwork) {
  const FakeHello peer = fake("floss", 6);
  send(peer);
  ASSERT_TRUE(logged("Found floss in lan1.")) << log();
  publishAdvisory("_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", peer.sid);
  ASSERT_TRUE(eventually([&] {
    return read([this](RouterInstance* at) {
      return lan(at)->lanRouterCount == 2 && lan(at)->lanRouters[1]->resyncTimer != nullptr;
    });
  }));
  const uint32_t before = read([this](RouterInstance* at) { return lan(at)->incarnation; });
  router_->entered(name_,
                   [&](RouterInstance* at) { routerOnLanRouterResync(lan(at)->lanRouters[1]); });
  EXPECT_TRUE(nextOwnHello([&](vexaMsg hello) {
    uint32_t inst = 0;
    return vexaMsg_GetU32Ex(hello, "inst", &inst, 0) == VEXA_SUCCESS && inst == before + 1;
  }));
}

TEST_F(LanRouters, AHelloForAnotherLocalNetworkNameIsRefused) {
  const FakeHello other = fake("fother", 7);
  send(other, hexOf(other.sid) + "/elsewhere");
  EXPECT_TRUE(logged("Configuration error. For service '" + service_ +
                     "', our name for the local network is 'lan1', while another QV Routing "
                     "Daemon at 10.77.9.7 claims that, for service '" +
                     service_ + "', the local network name is 'elsewhere'."))
      << log();
  send(other, "", false);  // no "prio": ignored
  // A hello after them that counts: they were taken in before it.
  send(fake("fmarker", 12));
  ASSERT_TRUE(logged("Found fmarker in lan1.")) << log();
  EXPECT_EQ(liveRecords(), 2);
  EXPECT_EQ(log().find("Found fother"), std::string::npos) << log();
}

TEST_F(LanRouters, AHelloInOurNameIsANameClash) {
  FakeHello clash = fake(name_, 8);
  send(clash);
  EXPECT_TRUE(logged("Configuration error. Router name '" + name_ +
                     "' is not globally unique. Check QV Routing daemons within local network "
                     "'lan1'."))
      << log();
  EXPECT_EQ(liveRecords(), 1);
}

// A co-located router that has run longer takes the network out of
// service; one that has run for less time is told with a hello.
TEST_F(LanRouters, ACoLocatedRouterThatRanLongerTakesTheNetworkOutOfService) {
  FakeHello younger = fake("fyoung", 9);
  younger.sid = own_;
  younger.up = 0;
  send(younger);
  EXPECT_TRUE(logged("Detected severe configuration error. For service '" + service_ +
                     "', detected a co-located QV Routing Daemon at "))
      << log();
  EXPECT_FALSE(read([this](RouterInstance* at) { return lan(at)->outOfService != 0; }));

  FakeHello older = fake("fold", 10);
  older.sid = own_;
  older.up = 1e9;
  send(older);
  EXPECT_TRUE(logged("Detected unrecoverable configuration error. For service '" + service_ +
                     "', detected a co-located QV Routing Daemon at "))
      << log();
  EXPECT_TRUE(
      logged("Local network 'lan1' stays out of service until it is configured again or "
             "the daemon restarts."))
      << log();
  EXPECT_TRUE(read([this](RouterInstance* at) { return lan(at)->outOfService != 0; }));
  // Nothing more leaves on it, nothing is taken in; the instance goes on.
  const size_t out = log().size();
  router_->entered(name_, [&](RouterInstance*) { routerSendHello(index_); });
  send(fake("flater", 11));
  EXPECT_TRUE(eventually([&] { return !observer_->hellos("flater").empty(); }));
  // Nothing of the network is taken in now, so no marker can show that the
  // router had its turn: a bounded wait stands in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log().find("sending hello to lan1.", out), std::string::npos) << log().substr(out);
  EXPECT_EQ(log().find("Found flater"), std::string::npos) << log();
}

}  // namespace
}  // namespace vexa::qvd
