// Hellos between the routing build of the engine in the test process and a
// fake neighbour in a second process, on loopback: the hello's fields and
// their types, a neighbour brought up by its first hello and taken down
// with each reason's text and close code, the compression negotiation, the
// name checks of a first hello, and hellos whose fields cannot be read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "admin_addresses.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "support/fake_neighbor.h"
#include "support/inprocess_router.h"
#include "support/router_suite.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeNeighbor;

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

// The hello a peer of the current version sends.
std::string peerHello(const std::string& name, uint32_t inst, const std::string& more = "") {
  return "send _QV.QVRD.P rtype=hello name=" + name + " inst:u32=" + std::to_string(inst) +
         " vmaj:u32=8 vmin:u32=5 vupd:u32=2" + (more.empty() ? "" : " " + more);
}

class RouterHello : public test::RouterSuite {
 public:
  RouterInterface field(int32_t index) {
    return read([index](RouterInstance* at) { return *at->interfaces[index]; });
  }
  bool up(int32_t index) { return field(index).state == kInterfaceUp; }
  void removeEast() { router_->removeNeighbor(name_, "east"); }

  // A neighbour that connects out to the listening fake neighbour: its
  // index once the link is there, -1 otherwise.
  int32_t linkTo(FakeNeighbor& peer, const std::string& name, NeighborConfig config = {}) {
    const uint16_t port = peer.listeningPort();
    if (port == 0) return -1;
    config.name = name.c_str();
    config.hostText = "127.0.0.1";
    config.remoteAddress = loopbackAddress();
    config.remotePort = htons(port);
    config.localInterfaceAddress = loopbackAddress();
    const int32_t index = router_->addNeighbor(name_, config);
    if (index <= 0 || !peer.waitFor("accepted") || !eventually([&] {
          return read([index](RouterInstance* at) { return at->links[index] != nullptr; });
        }))
      return -1;
    return index;
  }
  // Linked and brought up by the peer's hello.
  int32_t upWith(FakeNeighbor& peer, const std::string& name, uint32_t inst = 5,
                 NeighborConfig config = {}) {
    const int32_t index = linkTo(peer, name, config);
    if (index <= 0 || !peer.run(peerHello(name, inst)) || !eventually([&] { return up(index); }))
      return -1;
    return index;
  }
};

TEST_F(RouterHello, TheHelloCarriesItsFieldsInOrderWithTheirTypes) {
  AdminAddresses admin;
  admin.httpPort = htons(7580);
  admin.httpHost = "admin.example";
  admin.httpsPort = htons(7543);
  admin.httpsHost = "secure.example";
  publishAdminAddresses(admin);
  FakeNeighbor peer({"--listen", "127.0.0.1:0", "--types", "yes"});
  const int32_t index = linkTo(peer, "east");
  ASSERT_GT(index, 0) << log();
  ASSERT_TRUE(
      peer.waitFor("types _QV.QVRD.P rtype:string name:string inst:u32 vmaj:u32 "
                   "vmin:u32 vupd:u32 zcpr:u32 host:string port:port hshost:string "
                   "hsport:port up:f64\n"))
      << peer.output();
  clearAdminAddresses();
  const std::string out = peer.output();
  const std::string line = out.substr(out.find("received "));
  const uint32_t inst = field(index).incarnation;
  EXPECT_NE(line.find("rtype=\"hello\" name=\"" + name_ + "\" inst=" + std::to_string(inst) +
                      " vmaj=8 vmin=5 vupd=2 zcpr=0 host=\"admin.example\" port=7580 "
                      "hshost=\"secure.example\" hsport=7543 up="),
            std::string::npos)
      << line;
  // "up": the seconds since the routing manager started.
  std::smatch up;
  ASSERT_TRUE(std::regex_search(line, up, std::regex(" up=([0-9.e+]+)")));
  double now = 0;
  _vexa_GetCurrentTimeAsDouble(&now);
  EXPECT_NEAR(std::stod(up[1]), now - rmanStartTime(), 5.0);
  EXPECT_TRUE(logged("sending hello to east on ipq 0x")) << log();
}

TEST_F(RouterHello, AFirstHelloBringsTheNeighborUpAndAPeriodicOneChangesNothing) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const int32_t index = linkTo(peer, "east");
  ASSERT_GT(index, 0) << log();
  // An old peer: no version fields.
  ASSERT_TRUE(peer.run("send _QV.QVRD.P rtype=hello name=east inst:u32=41"));
  ASSERT_TRUE(eventually([&] { return up(index); })) << log();
  EXPECT_TRUE(logged("Connected to east.")) << log();
  const RouterInterface east = field(index);
  EXPECT_EQ(east.peerIncarnation, 41u);
  EXPECT_EQ(east.peerVmaj, 6u);
  EXPECT_EQ(east.peerVmin, 6u);
  EXPECT_EQ(east.peersBefore73, 1);
  EXPECT_EQ(east.peersBefore76, 1);
  EXPECT_EQ(east.connectionCount, 1);
  EXPECT_NE(east.heartbeatTimer, nullptr);
  // Connecting answers with a hello at once.
  EXPECT_TRUE(peer.waitFor(" _QV.QVRD.P {rtype=\"hello\"")) << peer.output();

  const size_t processed = test::occurrences(log(), "processing hello from east on ipq");
  ASSERT_TRUE(peer.run("send _QV.QVRD.P rtype=hello name=east inst:u32=41"));
  ASSERT_TRUE(peer.run(peerHello("east", 41)));
  ASSERT_TRUE(eventually([&] {
    return test::occurrences(log(), "processing hello from east on ipq") >= processed + 2;
  })) << log();
  EXPECT_TRUE(up(index));
  EXPECT_EQ(field(index).connectionCount, 1);
  EXPECT_EQ(log().find("Disconnected from east"), std::string::npos) << log();
}

// Each way down gives its reason's text and its close code in the link's
// trace.
TEST_F(RouterHello, EachWayDownLogsItsReasonAndClosesTheLinkWithItsCode) {
  struct Case {
    const char* what;
    void (*takeDown)(RouterHello& test, FakeNeighbor& peer, int32_t index);
    const char* text;
    uint32_t code;
  };
  const Case cases[] = {
      {"a new incarnation",
       [](RouterHello&, FakeNeighbor& peer, int32_t) { peer.run(peerHello("east", 6)); },
       "Disconnected from east (8).", 27},
      {"the link closed", [](RouterHello&, FakeNeighbor& peer, int32_t) { peer.run("close"); },
       "Disconnected from east (4).", 22},
      {"removal", [](RouterHello& test, FakeNeighbor&, int32_t) { test.removeEast(); },
       "Disconnected from east (3).", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNeighbor peer({"--listen", "127.0.0.1:0"});
    const int32_t index = upWith(peer, "east");
    ASSERT_GT(index, 0) << log();
    const size_t before = test::occurrences(log(), c.text);
    void* link = read([index](RouterInstance* at) { return static_cast<void*>(at->links[index]); });
    c.takeDown(*this, peer, index);
    EXPECT_TRUE(eventually([&] { return test::occurrences(log(), c.text) > before; })) << log();
    char trace[64];
    std::snprintf(trace, sizeof trace, "destroying ipq %p (%u).", link, c.code);
    EXPECT_TRUE(logged(trace)) << log();
    router_->removeNeighbor(name_, "east");
  }
}

// The ways down that the link layer raises, on a neighbour that is up.
TEST_F(RouterHello, ALinkReplacedOrBackedUpTakesTheNeighborDownWithItsReason) {
  auto traceOf = [](void* link, uint32_t code) {
    char trace[64];
    std::snprintf(trace, sizeof trace, "destroying ipq %p (%u).", link, code);
    return std::string(trace);
  };
  auto linkOf = [this](int32_t index) {
    return read([index](RouterInstance* at) { return static_cast<void*>(at->links[index]); });
  };
  {
    SCOPED_TRACE("a first hello on a new link");
    NeighborConfig config;
    config.localPort = htons(test::freePort());
    FakeNeighbor first({"--listen", "127.0.0.1:0"});
    const int32_t index = upWith(first, "east", 5, config);
    ASSERT_GT(index, 0) << log();
    void* link = linkOf(index);
    FakeNeighbor second({"--connect", "127.0.0.1:" + std::to_string(ntohs(config.localPort))});
    ASSERT_TRUE(second.waitFor("connected")) << second.outputs();
    ASSERT_TRUE(second.run(peerHello("east", 5)));
    EXPECT_TRUE(logged("Disconnected from east (7).")) << log();
    EXPECT_TRUE(logged(traceOf(link, 25))) << log();
    removeEast();
  }
  {
    SCOPED_TRACE("a second outgoing link");
    FakeNeighbor peer({"--listen", "127.0.0.1:0"});
    const int32_t index = upWith(peer, "east");
    ASSERT_GT(index, 0) << log();
    void* link = linkOf(index);
    // A connection attempt that was under way when the first link came up,
    // made to a second listener, so that the first link stays open (a
    // listening fake neighbour closes its older link on a newer one).
    FakeNeighbor other({"--listen", "127.0.0.1:0"});
    const uint16_t otherPort = other.listeningPort();
    ASSERT_NE(otherPort, 0) << other.outputs();
    router_->entered(name_, [&](RouterInstance* at) {
      at->interfaces[index]->remotePort = htons(otherPort);
      rmanConnect(at->interfaces[index]);
    });
    EXPECT_TRUE(logged("Disconnected from east (5).")) << log();
    EXPECT_TRUE(logged(traceOf(link, 23))) << log();
    removeEast();
  }
  {
    SCOPED_TRACE("the backlog limit");
    router_->entered(name_, [](RouterInstance* at) { at->backlogLimitKb = 256; });
    FakeNeighbor peer({"--listen", "127.0.0.1:0"});
    const int32_t index = upWith(peer, "east");
    ASSERT_GT(index, 0) << log();
    void* link = linkOf(index);
    ASSERT_TRUE(peer.run("pause"));
    std::string bulk(16384, 'b');
    for (int i = 0; i < 3072 && linkOf(index) == link; ++i) {
      router_->entered(name_, [&](RouterInstance*) {
        vexaMsg message = nullptr;
        vexaMsg_Create(&message);
        vexaMsg_SetSendSubject(message, "BULK");
        vexaMsg_AddOpaqueEx(message, "payload", bulk.data(), 16384, 0);
        rmanSend(index, false, false, message);
        vexaMsg_Destroy(message);
      });
    }
    EXPECT_TRUE(logged("Disconnected from east due to excessive backlog.")) << log();
    EXPECT_TRUE(logged(traceOf(link, 22))) << log();
    router_->entered(name_, [](RouterInstance* at) { at->backlogLimitKb = 0; });
  }
}

TEST_F(RouterHello, ASilentNeighborGoesDownAtTheFirstTickPastTheTimeout) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const int32_t index = upWith(peer, "east");
  ASSERT_GT(index, 0) << log();
  void* link = read([index](RouterInstance* at) { return static_cast<void*>(at->links[index]); });
  // The fake neighbour sends nothing after its hello: 14 ticks of a second.
  ASSERT_TRUE(eventually([&] { return field(index).state == kInterfaceDown; })) << log();
  EXPECT_TRUE(logged("Disconnected from east due to absence of heartbeats.")) << log();
  char trace[64];
  std::snprintf(trace, sizeof trace, "destroying ipq %p (26).", link);
  EXPECT_TRUE(logged(trace)) << log();
}

// The four ways a first hello settles compression, and a peer too old for
// it.
TEST_F(RouterHello, TheFirstHelloSettlesTheLinksCompression) {
  struct Case {
    bool local;
    std::string peerFields;
    const char* warning;  // none: no warning
    bool compressed;
  } const cases[] = {
      {true, "vmaj:u32=8 vmin:u32=5 zcpr:u32=1", nullptr, true},
      {true, "vmaj:u32=8 vmin:u32=5 zcpr:u32=0",
       "Warning: Could not use compression because neighbor 'east' is not configured to use "
       "compression",
       false},
      {false, "vmaj:u32=8 vmin:u32=5 zcpr:u32=1",
       "Warning: Could not use compression. Neighbor 'east' requested using compression while "
       "this router is not configured to use compression.",
       false},
      {false, "vmaj:u32=8 vmin:u32=5 zcpr:u32=0", nullptr, false},
      {true, "vmaj:u32=7 vmin:u32=0 zcpr:u32=1",
       "Warning: Could not use compression because neighbor 'east' is not configured to use "
       "compression",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerFields + (c.local ? " local" : ""));
    FakeNeighbor peer({"--listen", "127.0.0.1:0", "--kind", "compressed"});
    NeighborConfig config;
    config.compression = c.local;
    const int32_t index = linkTo(peer, "east", config);
    ASSERT_GT(index, 0) << log();
    const size_t warnings = c.warning != nullptr ? test::occurrences(log(), c.warning) : 0;
    ASSERT_TRUE(peer.run("send _QV.QVRD.P rtype=hello name=east inst:u32=5 " + c.peerFields));
    ASSERT_TRUE(eventually([&] { return up(index); })) << log();
    EXPECT_NE(field(index).protocolFlags & kCompressionAgreed, 0u);
    if (c.warning != nullptr) {
      EXPECT_TRUE(eventually([&] { return test::occurrences(log(), c.warning) > warnings; }))
          << log();
    }
    // The hello sent on connecting is the last plain frame of a link
    // that compresses; a second hello goes compressed.
    router_->entered(name_, [&](RouterInstance*) { routerSendHello(index); });
    ASSERT_TRUE(eventually([&] { return peer.count("{rtype=\"hello\"") >= 2; })) << peer.output();
    ASSERT_TRUE(peer.run("stats"));
    const std::string out = peer.output();
    const bool compressedIn = out.find("compressedIn=0 ") == std::string::npos;
    EXPECT_EQ(compressedIn, c.compressed) << out.substr(out.rfind("stats "));
    router_->removeNeighbor(name_, "east");
  }
}

// A refused first hello settles nothing of the next link: its own first
// hello still turns compression on.
TEST_F(RouterHello, CompressionIsSettledOncePerLinkNotOncePerNeighbor) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0", "--kind", "compressed"});
  NeighborConfig config;
  config.compression = true;
  const int32_t index = linkTo(peer, "east", config);
  ASSERT_GT(index, 0) << log();
  ASSERT_TRUE(peer.run(peerHello("north", 5, "zcpr:u32=1")));
  ASSERT_TRUE(logged("Connection with unexpected neighbor 'north'")) << log();
  ASSERT_TRUE(peer.run("close"));
  // The router connects again at its next hello.
  ASSERT_TRUE(eventually([&] { return peer.count("accepted") >= 2; })) << peer.outputs();
  ASSERT_TRUE(eventually(
      [&] { return read([index](RouterInstance* at) { return at->links[index] != nullptr; }); }));
  ASSERT_TRUE(peer.run(peerHello("east", 5, "zcpr:u32=1")));
  ASSERT_TRUE(eventually([&] { return up(index); })) << log();
  const size_t hellos = peer.count("{rtype=\"hello\"");
  router_->entered(name_, [&](RouterInstance*) { routerSendHello(index); });
  ASSERT_TRUE(eventually([&] { return peer.count("{rtype=\"hello\"") > hellos; }));
  ASSERT_TRUE(peer.run("stats"));
  const std::string out = peer.output();
  EXPECT_EQ(out.substr(out.rfind("stats ")).find("compressedIn=0 "), std::string::npos)
      << out.substr(out.rfind("stats "));
}

TEST_F(RouterHello, AFirstHelloMustNameTheNeighborItIsFor) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const int32_t index = linkTo(peer, "east");
  ASSERT_GT(index, 0) << log();
  ASSERT_TRUE(peer.run(peerHello("north", 5)));
  EXPECT_TRUE(
      logged("Connection with unexpected neighbor 'north' was established and discarded "
             "where connection with 'east' was anticipated."))
      << log();
  EXPECT_EQ(field(index).state, kInterfaceConnecting);
  // Our own name: a name clash, never a connection.
  ASSERT_TRUE(peer.run(peerHello(name_, 5)));
  EXPECT_TRUE(logged("Configuration error. Router name '" + name_ +
                     "' is not globally unique. Neighbor 'east' claims to have that name."))
      << log();
  EXPECT_EQ(field(index).state, kInterfaceConnecting);
}

TEST_F(RouterHello, AnAnyNameNeighborTakesTheHellosNameWhileUp) {
  FakeNeighbor taken({"--listen", "127.0.0.1:0"});
  ASSERT_GT(upWith(taken, "north"), 0) << log();
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  NeighborConfig config;
  config.anyName = true;
  const int32_t index = linkTo(peer, "seek", config);
  ASSERT_GT(index, 0) << log();
  ASSERT_TRUE(peer.run(peerHello("north", 5)));
  EXPECT_TRUE(
      logged("Simultaneous validated and any-name connections to the same neighbor are "
             "not permitted: 'north' through 'seek'."))
      << log();
  EXPECT_EQ(field(index).state, kInterfaceConnecting);

  // A name no configuration could give is refused.
  ASSERT_TRUE(peer.run(peerHello("bad_name", 5)));
  EXPECT_TRUE(
      logged("Connection with unexpected neighbor 'bad_name' was established and "
             "discarded where connection with 'seek' was anticipated."))
      << log();
  EXPECT_EQ(field(index).state, kInterfaceConnecting);
  ASSERT_TRUE(peer.run(peerHello("south", 5)));
  ASSERT_TRUE(eventually([&] { return up(index); })) << log();
  EXPECT_STREQ(read([index](RouterInstance* at) { return at->interfaces[index]->name; }), "south");
  EXPECT_TRUE(logged("Connected to south.")) << log();
  ASSERT_TRUE(peer.run("close"));
  ASSERT_TRUE(eventually([&] { return field(index).state == kInterfaceDown; })) << log();
  EXPECT_EQ(read([index](RouterInstance* at) { return std::string(at->interfaces[index]->name); }),
            "seek");
  EXPECT_EQ(field(index).savedName, nullptr);
}

// A hello without a readable name or incarnation is logged and ignored;
// fields of the wrong type count as missing.
TEST_F(RouterHello, AHelloWhoseFieldsCannotBeReadIsIgnored) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const int32_t index = linkTo(peer, "east");
  ASSERT_GT(index, 0) << log();
  const char* const hellos[] = {
      "send _QV.QVRD.P rtype=hello name:u32=1 inst:u32=5",
      "send _QV.QVRD.P rtype=hello name=east",
      "send _QV.QVRD.P rtype=hello name=east inst=5",
      "send _QV.QVRD.P rtype=hello name=east inst:f64=5",
      "send _QV.QVRD.P rtype=hellox name=east inst:u32=5",
      "send _QV.QVRD.P rtype=hell name=east inst:u32=5",
  };
  const size_t logged = test::occurrences(log(), "qvd/router:");
  for (const char* hello : hellos) ASSERT_TRUE(peer.run(hello)) << hello;
  // One line for each of the four whose name or incarnation cannot be read.
  EXPECT_TRUE(eventually([&] { return test::occurrences(log(), "qvd/router:") >= logged + 4; }))
      << log();
  // A well-formed hello after them still counts: nothing before it did.
  ASSERT_TRUE(peer.run(peerHello("east", 5, "vmaj:u32=9 zcpr=1 up:u32=7")));
  ASSERT_TRUE(eventually([&] { return up(index); })) << log();
  EXPECT_EQ(field(index).connectionCount, 1);
  EXPECT_EQ(field(index).peerVmaj, 8u);  // the first "vmaj" counts
}

}  // namespace
}  // namespace vexa::qvd
