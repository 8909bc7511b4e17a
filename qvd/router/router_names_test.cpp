// The name uniqueness check between the routing build of the engine in the
// test process and fake neighbours in second processes, on the driven
// clock: the "f_id" floods of an armed check and their pace, the relay of
// flooded messages once to every other up interface, the hop limit and the
// daily sweep, the clash with a router that has run longer (the instance
// goes out of service, the daemon carries on) or for less time, and
// flooded messages whose fields cannot be read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "rman.h"
#include "router.h"
#include "support/application.h"
#include "support/fake_neighbor.h"
#include "support/inprocess_router.h"
#include "support/router_suite.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeNeighbor;

std::string peerHello(const std::string& name) {
  return "send _QV.QVRD.P rtype=hello name=" + name + " inst:u32=5 vmaj:u32=8 vmin:u32=5";
}

std::string flood(const std::string& fields) { return "send _QV.QVRD.P " + fields; }

// What a fake neighbour received of flooded messages with that rid.
size_t receivedRid(const FakeNeighbor& peer, uint32_t rid) {
  const std::string field = " rid=" + std::to_string(rid);
  return peer.count(field + " ") + peer.count(field + "}");
}

class RouterNames : public test::RouterSuite {
 public:
  // The whole suite runs on the driven clock: timers fire only when a test
  // moves it.
  static void SetUpTestSuite() {
    RouterSuite::SetUpTestSuite();
    vexa::clock::freezeAt(vexa::clock::now());
  }
  // Each instance starts 0.9 s past a whole second, so that the daily
  // sweep can place its times on either side of one.
  void SetUp() override {
    const double now = vexa::clock::now();
    vexa::clock::advance(std::floor(now) + 1.9 - now);
    RouterSuite::SetUp();
  }

  // A neighbour of the instance `key` that connects out to the listening
  // fake neighbour and is brought up by its hello: its index, or -1.
  int32_t upWith(FakeNeighbor& peer, const std::string& name, const std::string& key = "",
                 NeighborConfig config = {}) {
    const int32_t index = linkTo(peer, name, key, config);
    const std::string& instance = key.empty() ? name_ : key;
    if (index <= 0 || !peer.run(peerHello(name)) || !eventually([&] {
          int32_t state = 0;
          router_->entered(instance,
                           [&](RouterInstance* at) { state = at->interfaces[index]->state; });
          return state == kInterfaceUp;
        }))
      return -1;
    return index;
  }
  int32_t linkTo(FakeNeighbor& peer, const std::string& name, const std::string& key = "",
                 NeighborConfig config = {}) {
    const std::string& instance = key.empty() ? name_ : key;
    const uint16_t port = peer.listeningPort();
    if (port == 0) return -1;
    config.name = name.c_str();
    config.hostText = "127.0.0.1";
    config.remoteAddress = htonl(INADDR_LOOPBACK);
    config.remotePort = htons(port);
    config.localInterfaceAddress = htonl(INADDR_LOOPBACK);
    const int32_t index = router_->addNeighbor(instance, config);
    if (index <= 0 || !peer.waitFor("accepted")) return -1;
    return index;
  }
  int32_t addLan(const std::string& lanName) {
    int32_t index = 0;
    EXPECT_EQ(
        router_->addLocalNetwork(name_, lanName, std::to_string(test::freePort()), nullptr, &index),
        VEXA_SUCCESS)
        << router_->lastError();
    return index;
  }
  std::string sourceNameOf(int32_t lanIndex) {
    return read([lanIndex](RouterInstance* at) {
      return std::string(at->interfaces[lanIndex]->sourceName);
    });
  }
  // A flooded message the fake neighbour sends after the others: once the
  // other fake neighbour has it, the router has handled all before it.
  void mark(FakeNeighbor& from, FakeNeighbor& to, uint32_t rid) {
    ASSERT_TRUE(from.run(flood("rtype=f_mark hop:u8=1 rid:u32=" + std::to_string(rid))));
    ASSERT_TRUE(eventually([&] { return receivedRid(to, rid) > 0; })) << to.output();
  }
  std::string severe() const {
    return "Detected severe configuration error. Name " + name_ + " is not unique.";
  }
  void armed(int times) {
    router_->entered(name_, [times](RouterInstance*) {
      for (int i = 0; i < times; ++i) routerArmNameCheck();
    });
  }
};

TEST_F(RouterNames, AnArmedCheckFloodsOneNameCheckASecondWithItsFieldsInOrder) {
  const int32_t lan = addLan("lan1");
  FakeNeighbor east({"--listen", "127.0.0.1:0", "--types", "yes"});
  ASSERT_GT(upWith(east, "east"), 0) << log();
  FakeNeighbor west({"--listen", "127.0.0.1:0"});
  ASSERT_GT(linkTo(west, "west"), 0) << log();
  // A hello with our own name arms the check: the first flood goes at once.
  ASSERT_TRUE(west.run(peerHello(name_)));
  ASSERT_TRUE(east.waitFor("rtype=\"f_id\"")) << east.output() << log();
  EXPECT_TRUE(
      east.waitFor("types _QV.QVRD.P rtype:string hop:u8 rid:u32 name:string "
                   "name:string up:u32\n"))
      << east.output();
  const std::string out = east.output();
  const std::regex fields("\\{rtype=\"f_id\" hop=1 rid=([0-9]+) name=\"" + name_ + "\" name=\"" +
                          sourceNameOf(lan) + "\" up=([0-9]+)\\}");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(out, first, fields)) << out;
  EXPECT_LE(std::stoul(first[2]), 3u);  // the seconds since the instance started

  // Armed again within the second: the next flood waits for the timer.
  armed(3);
  vexa::clock::advance(0.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(east.count("rtype=\"f_id\""), 1u) << east.output();
  vexa::clock::advance(0.5);
  ASSERT_TRUE(eventually([&] { return east.count("rtype=\"f_id\"") == 2; })) << east.output();
  // Not armed since: the timer stops and sends nothing.
  vexa::clock::advance(1);
  ASSERT_TRUE(eventually(
      [&] { return read([](RouterInstance* at) { return at->nameCheckTimer == nullptr; }); }));
  EXPECT_EQ(east.count("rtype=\"f_id\""), 2u) << east.output();
  // The next arming floods at once again, with a new rid.
  armed(1);
  ASSERT_TRUE(eventually([&] { return east.count("rtype=\"f_id\"") == 3; })) << east.output();
  const std::string all = east.output();
  std::vector<unsigned long> rids;
  for (std::sregex_iterator it(all.begin(), all.end(), fields), end; it != end; ++it)
    rids.push_back(std::stoul((*it)[1]));
  ASSERT_EQ(rids.size(), 3u) << all;
  EXPECT_NE(rids[0], rids[1]);
  EXPECT_NE(rids[1], rids[2]);
  // Drawn from the full 32-bit range: all three below 32768 has odds of 2^-51.
  EXPECT_GT(std::max({rids[0], rids[1], rids[2]}), 32767ul);
}

// Each flooded message from east, then a marker: what west got of it, how
// often it was checked, and what was logged as unreadable.
TEST_F(RouterNames, AFloodIsRelayedOnceToTheOthersAndOnlyANameCheckIsChecked) {
  FakeNeighbor east({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(east, "east"), 0) << log();
  FakeNeighbor west({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(west, "west"), 0) << log();
  const std::string own = "name=" + name_;
  struct Case {
    const char* what;
    std::string fields;
    uint32_t rid;   // 0: none to look for
    bool relayed;   // west got it, one hop further
    size_t checks;  // severe lines added
    size_t unreadable;
  } const cases[] = {
      {"a name check", "rtype=f_id hop:u8=1 rid:u32=101 " + own + " up:u32=0", 101, true, 1, 0},
      {"the same again", "rtype=f_id hop:u8=3 rid:u32=101 " + own + " up:u32=0", 101, false, 0, 0},
      {"another kind", "rtype=f_xx hop:u8=1 rid:u32=102 " + own + " up:u32=4000000000", 102, true,
       0, 0},
      {"foreign names", "rtype=f_id hop:u8=1 rid:u32=103 name=rElse name= up:u32=4000000000", 103,
       true, 0, 0},
      {"no up", "rtype=f_id hop:u8=1 rid:u32=104 " + own, 104, true, 1, 1},
      {"up of another type", "rtype=f_id hop:u8=1 rid:u32=105 " + own + " up:f64=4e9", 105, true, 1,
       1},
      {"no hop", "rtype=f_id rid:u32=106 " + own + " up:u32=4000000000", 106, false, 0, 1},
      {"hop of another type", "rtype=f_id hop:u32=1 rid:u32=107 " + own + " up:u32=4000000000", 107,
       false, 0, 1},
      {"no rid", "rtype=f_id hop:u8=1 " + own + " up:u32=4000000000", 0, false, 0, 1},
  };
  uint32_t marker = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t checks = times(severe()), unreadable = times("qvd/router:");
    const size_t floods = west.count("rtype=\"f_");
    ASSERT_TRUE(east.run(flood(c.fields)));
    mark(east, west, ++marker);
    EXPECT_EQ(west.count("rtype=\"f_") - floods, c.relayed ? 2u : 1u) << west.output();
    if (c.relayed) {
      EXPECT_EQ(west.count("hop=2 rid=" + std::to_string(c.rid) + " "), 1u) << west.output();
    }
    if (c.rid != 0) {
      EXPECT_LE(receivedRid(west, c.rid), 1u) << west.output();
      EXPECT_EQ(receivedRid(east, c.rid), 0u) << east.output();
    }
    EXPECT_EQ(times(severe()) - checks, c.checks) << log();
    EXPECT_EQ(times("qvd/router:") - unreadable, c.unreadable) << log();
  }
  // We have run longer in every clash: the instance runs on.
  EXPECT_EQ(log().find("Detected unrecoverable configuration error. Name " + name_),
            std::string::npos)
      << log();
  EXPECT_EQ(read([](RouterInstance* at) { return at->outOfService; }), 0);
  const size_t hellos = west.count("rtype=\"hello\"");
  router_->entered(name_, [](RouterInstance* at) {
    for (int32_t i = 1; i <= at->interfaceCount; ++i) routerSendHello(i);
  });
  EXPECT_TRUE(eventually([&] { return west.count("rtype=\"hello\"") > hellos; })) << west.output();
}

// A flood at the hop limit is neither relayed nor checked and shows in the
// daily line; the daily sweep forgets the rids seen a day ago or more.
TEST_F(RouterNames, TheDailyTickReportsHopLimitDiscardsAndForgetsRidsADayOld) {
  FakeNeighbor east({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(east, "east"), 0) << log();
  FakeNeighbor west({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(west, "west"), 0) << log();
  const std::string own = " name=" + name_ + " up:u32=0";
  ASSERT_TRUE(east.run(flood("rtype=f_id hop:u8=64 rid:u32=201" + own)));
  ASSERT_TRUE(east.run(flood("rtype=f_id hop:u8=1 rid:u32=202" + own)));
  mark(east, west, 203);
  EXPECT_EQ(receivedRid(west, 201), 0u) << west.output();
  EXPECT_EQ(times(severe()), 1u) << log();  // of rid 202 only
  EXPECT_EQ(read([](RouterInstance* at) { return at->floodDiscards; }), 1u);

  // The instance started at S + 0.9, when rids 202 and 203 were seen (the
  // cached clock reading S at most); its daily tick is due at S + 86400.9.
  // Just before it the cached clock reads S + 86400, when rid 204 is seen.
  vexa::clock::advance(86400 - 0.25);
  const auto second = static_cast<int32_t>(vexa::clock::now());
  ASSERT_TRUE(eventually([&] { return cachedClock() == second; }));
  ASSERT_TRUE(east.run(flood("rtype=f_mark hop:u8=1 rid:u32=204")));
  ASSERT_TRUE(eventually([&] { return receivedRid(west, 204) == 1; })) << west.output();
  const std::string daily = "1 flood discards in past 86400 secs.";
  EXPECT_EQ(times(daily), 0u);
  vexa::clock::advance(0.5);
  EXPECT_TRUE(logged(daily)) << log();
  EXPECT_EQ(read([](RouterInstance* at) { return at->floodDiscards; }), 0u);
  // Rids 202 and 203 are forgotten, so they pass again; 204 is kept.
  ASSERT_TRUE(east.run(flood("rtype=f_mark hop:u8=1 rid:u32=204")));
  ASSERT_TRUE(east.run(flood("rtype=f_mark hop:u8=1 rid:u32=203")));
  ASSERT_TRUE(eventually([&] { return receivedRid(west, 203) == 2; })) << west.output();
  EXPECT_EQ(receivedRid(west, 204), 1u) << west.output();
}

// A clash with a router that has run longer takes the whole instance out of
// service; the daemon, its clients and its other instances carry on.
TEST_F(RouterNames, AClashWithARouterThatRanLongerTakesTheInstanceOutOfService) {
  const int32_t lan = addLan("lan1");
  FakeNeighbor east({"--listen", "127.0.0.1:0"});
  const int32_t eastIndex = upWith(east, "east");
  ASSERT_GT(eastIndex, 0) << log();
  FakeNeighbor west({"--listen", "127.0.0.1:0"});
  NeighborConfig listening;
  listening.localPort = htons(test::freePort());
  const int32_t westIndex = upWith(west, "west", "", listening);
  ASSERT_GT(westIndex, 0) << log();
  const std::string other = name_ + "Other";
  ASSERT_EQ(router_->addInstance(other), VEXA_SUCCESS);
  FakeNeighbor north({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(north, "north", other), 0) << log();

  const size_t from = log().size();
  ASSERT_TRUE(
      east.run(flood("rtype=f_id hop:u8=1 rid:u32=301 name=" + name_ + " up:u32=4000000000")));
  EXPECT_TRUE(logged("Router '" + name_ +
                     "' stays out of service until it is configured again or the daemon "
                     "restarts."))
      << log();
  const std::string text = log();
  const size_t ours = text.find("Our names:", from);
  const size_t incoming = text.find("Incoming names:", from);
  ASSERT_NE(ours, std::string::npos) << text;
  ASSERT_NE(incoming, std::string::npos) << text;
  EXPECT_NE(text.find("\t" + name_ + "\n", ours), std::string::npos) << text;
  EXPECT_NE(text.find("\t" + sourceNameOf(lan) + "\n", ours), std::string::npos) << text;
  EXPECT_NE(text.find("\t" + name_ + "\n", incoming), std::string::npos) << text;
  EXPECT_NE(text.find("Detected unrecoverable configuration error. Name " + name_ +
                          " is not unique. Shutting down.",
                      incoming),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(severe()), std::string::npos) << text;

  // Its links close, nothing is relayed or sent on, its network is out of
  // service, and its configuration stays.
  EXPECT_TRUE(east.waitFor("closed")) << east.output();
  EXPECT_TRUE(west.waitFor("closed")) << west.output();
  EXPECT_EQ(receivedRid(west, 301), 0u) << west.output();
  struct Facts {
    bool linksGone, down, lanOut, configured;
  };
  const Facts facts = read([&](RouterInstance* at) {
    return Facts{at->links[eastIndex] == nullptr && at->links[westIndex] == nullptr,
                 at->interfaces[eastIndex]->state == kInterfaceDown &&
                     at->interfaces[westIndex]->state == kInterfaceDown,
                 at->interfaces[lan]->outOfService != 0,
                 at->interfaces[eastIndex]->configured && at->interfaces[lan]->lanName != nullptr};
  });
  EXPECT_TRUE(facts.linksGone);
  EXPECT_TRUE(facts.down);
  EXPECT_TRUE(facts.lanOut);
  EXPECT_TRUE(facts.configured);

  // Hello intervals pass: the other instance says hello, this one neither
  // says hello nor connects again.
  const size_t northHellos = north.count("rtype=\"hello\"");
  const size_t eastHellos = east.count("rtype=\"hello\"");
  vexa::clock::advance(7);
  ASSERT_TRUE(eventually([&] { return north.count("rtype=\"hello\"") > northHellos; }))
      << north.output();
  router_->entered(name_, [](RouterInstance*) { routerArmNameCheck(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(east.count("rtype=\"hello\""), eastHellos) << east.output();
  EXPECT_EQ(east.count("accepted"), 1u) << east.output();
  EXPECT_EQ(west.count("accepted"), 1u) << west.output();
  EXPECT_EQ(east.count("rtype=\"f_id\""), 0u) << east.output();
  // A link that west opens to it is closed at its first hello.
  FakeNeighbor again({"--connect", "127.0.0.1:" + std::to_string(ntohs(listening.localPort))});
  ASSERT_TRUE(again.waitFor("connected")) << again.outputs();
  ASSERT_TRUE(again.run(peerHello("west")));
  EXPECT_TRUE(again.waitFor("closed")) << again.outputs();
  EXPECT_EQ(read([&](RouterInstance* at) { return at->interfaces[westIndex]->state; }),
            kInterfaceDown);
  // The daemon still serves its clients.
  test::Application client(std::to_string(test::freePort()), router_->daemon().daemonSpec());
  client.listen("NAMES.CHECK");
  client.publish("NAMES.CHECK");
  EXPECT_TRUE(eventually([&] { return client.count("NAMES.CHECK") == 1; }));
  router_->removeInstance(other);
}

}  // namespace
}  // namespace vexa::qvd
