// Neighbour links between the routing build of the engine in the test
// process and a fake neighbour in a second process, on loopback: outgoing
// links, accepted links and their first hello, the listening socket that
// neighbours share, refused first messages, silent links, connection
// attempts and host lookups of a neighbour without a link, the backlog
// limit, compressed and TLS links, and the address check of plain links.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "ssl_binding.h"
#include "support/child_program.h"
#include "support/fake_neighbor.h"
#include "support/inprocess_router.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeNeighbor;
using test::occurrences;
using test::InProcessRouter;

// All ones in an address field means that no address is known yet. The value reads the same in
// host and network order, so it needs no conversion before a comparison.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

uint32_t address(const char* dotted) {
  in_addr parsed{};
  inet_pton(AF_INET, dotted, &parsed);
  return parsed.s_addr;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One router serves the whole suite and each test works in a routing instance of its own, so
// neighbours and listening sockets left by a failed test go away with its instance. The tests
// reach the router's tables only through read and entered, which hold the routing lock, and wait
// with eventually for what other threads or the peer process bring about.
class NeighborLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the libraries are loaded before TLS is set up, the certificate is
    // configured on top of that, and the router starts last so that its first TLS link finds
    // everything in place. An assertion that fails before the router is made leaves router_ null.
    ssl::loadSslLibraries(nullptr);
    ASSERT_EQ(tls::tlsInitOnce(), 0);
    const auto& made = test::testCertificates();
    ASSERT_TRUE(made.ok) << made.error;
    // The router's own certificate of router links (use 2).
    ASSERT_EQ(tls::tlsConfigureRouterLinks(made.serverPem.text.c_str(), 0, nullptr, nullptr,
                                           nullptr, 0, 0),
              0);
    router_ = new InProcessRouter;
    // The silent-link test counts on this timeout of 13 seconds: it expects the link to be open
    // after 12 and closed by 18. Changing the value here means changing the steps there.
    ASSERT_EQ(router_->start({"-debug", "6", "-neighbor-timeout", "13"}), VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the suite's setup stopped
    // before it made the router.
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    // The test's own name makes the instance name unique within the shared router. No two tests of
    // this fixture or of the TLS fixture derived from it may therefore have the same name.
    name_ = std::string("r") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(router_->addInstance(name_), VEXA_SUCCESS);
  }
  void TearDown() override {
    router_->removeInstance(name_);
    // One test freezes the clock. It is released here rather than at the end of that test, so that
    // an assertion which leaves the test early cannot leave time standing still for the tests
    // after it.
    vexa::clock::release();
  }

  // The text runs on from test to test because the router is shared. A test that must see only its
  // own lines compares counts from before and after, cuts the text at an earlier length, or
  // searches for a name or pointer of its own.
  static std::string log() { return router_->daemon().logText(); }

  // A neighbour that connects out to the port (and listens on `localPort`
  // when not 0).
  int32_t addNeighbor(const std::string& name, uint16_t remotePort, uint16_t localPort = 0,
                      NeighborConfig config = {}) {
    // The configuration only borrows the characters of the name, which live until this call
    // returns. It is a copy of the caller's, so the changes below do not reach a configuration
    // that the caller uses again.
    config.name = name.c_str();
    // With remote port 0 the host, address and port stay as the caller gave them. Such a neighbour
    // gives the router nowhere to connect to, so its link has to come from the peer.
    if (remotePort != 0) {
      if (config.hostText == nullptr) config.hostText = "127.0.0.1";
      if (config.remoteAddress == kAllOnes) config.remoteAddress = address("127.0.0.1");
      config.remotePort = htons(remotePort);
    }
    config.localInterfaceAddress = address("127.0.0.1");
    // Ports come in host order and are turned here, once. Zero stays zero under htons, so a local
    // port of 0 still means that the neighbour does not listen.
    config.localPort = htons(localPort);
    return router_->addNeighbor(name_, config);
  }
  void removeNeighbor(const std::string& name) { router_->removeNeighbor(name_, name); }
  // A neighbour that connects out to the fake neighbour, which listens: its
  // index once the link is up at both ends, -1 when it did not come up.
  int32_t linkTo(FakeNeighbor& peer, const std::string& name, uint16_t localPort = 0,
                 NeighborConfig config = {}) {
    const uint16_t port = peer.listeningPort();
    if (port == 0) return -1;
    const int32_t index = addNeighbor(name, port, localPort, config);
    // The index is tested first because hasLink uses it to index the instance's table, and -1
    // would read outside it. The two waits cover both ends: the slot shows that the router
    // assigned the link, the peer's line that it accepted the connection.
    if (index <= 0 || !eventually([&] { return hasLink(index); }) || !peer.waitFor("accepted"))
      return -1;
    return index;
  }

  // Reads the instance under the routing lock.
  template <typename Read>
  auto read(Read what) {
    // The null pointer only serves to work out the return type; the call inside decltype is never
    // made. The result must be default-constructible and is handed out after the lock is released,
    // so a link pointer obtained this way may only be compared or printed, as the link can be gone
    // by then.
    decltype(what(static_cast<RouterInstance*>(nullptr))) value{};
    router_->entered(name_, [&](RouterInstance* at) { value = what(at); });
    return value;
  }
  bool hasLink(int32_t index) {
    // The slot is null until a link is assigned to the neighbour. An accepted connection does not
    // fill it before its hello was processed; until then it counts in unassigned.
    return read([index](RouterInstance* at) { return at->links[index] != nullptr; });
  }
  int32_t unassigned() {
    return read([](RouterInstance* at) { return at->unassignedLinks->count; });
  }
  uint32_t listening() {
    // Counts sockets, not neighbours: two neighbours on the same local port give 1.
    return read([](RouterInstance* at) { return _vexaU32Hash_Count(at->listenSockets); });
  }
  // Sends a message to the interface as router code does; the leave
  // flushes it.
  void send(int32_t index, const std::string& subject, uint32_t payload = 0) {
    // The message is created, sent and destroyed inside one entry, and rmanSend leaves it to the
    // caller to destroy. An assertion that fails in the lambda leaves only the lambda, so the
    // calling test goes on.
    router_->entered(name_, [&](RouterInstance*) {
      vexaMsg message = nullptr;
      ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
      vexaMsg_SetSendSubject(message, subject.c_str());
      vexaMsg_AddStringEx(message, "rtype", "data", 0);
      if (payload != 0) {
        std::string bytes(payload, 'p');
        // The bytes run "abcdefgabc..." with a period of 7. The compression test needs such a
        // repetitive payload to reach its ratio.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 7);
        vexaMsg_AddOpaqueEx(message, "payload", bytes.data(), payload, 0);
      }
      rmanSend(index, false, false, message);
      vexaMsg_Destroy(message);
    });
  }

  static InProcessRouter* router_;
  std::string name_;
};

InProcessRouter* NeighborLinks::router_ = nullptr;

TEST_F(NeighborLinks, AnOutgoingLinkIsAssignedAtOnceAndCarriesWhatIsSent) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const uint16_t port = peer.listeningPort();
  ASSERT_NE(port, 0) << peer.outputs();
  const int32_t index = addNeighbor("east", port);
  ASSERT_GT(index, 0);
  ASSERT_TRUE(peer.waitFor("accepted 127.0.0.1:")) << log();
  ASSERT_TRUE(eventually([&] { return hasLink(index); })) << log();
  EXPECT_NE(log().find("Assigned ipq "), std::string::npos);
  EXPECT_NE(log().find("Starting connection to 127.0.0.1."), std::string::npos);
  send(index, "_QV.QVRD.P");
  send(index, "A.B.C");
  // The later message is awaited before the earlier one is counted. The link keeps the order of
  // sends, so once A.B.C has arrived the protocol message has too, and the count of exactly 1 also
  // shows that it was not sent twice.
  EXPECT_TRUE(peer.waitFor(" A.B.C ")) << peer.output();
  EXPECT_EQ(peer.count(" _QV.QVRD.P "), 1u) << peer.output();
}

TEST_F(NeighborLinks, AnAcceptedLinkWaitsForTheHelloThatNamesItsNeighbor) {
  const uint16_t localPort = test::freePort();
  const int32_t index = addNeighbor("west", 0, localPort);
  ASSERT_GT(index, 0);
  FakeNeighbor peer({"--connect", loopback(localPort)});
  ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
  // The accepted connection must be seen waiting before the hello is sent. Only then does the
  // empty slot below show that accepting alone assigns nothing, even with a single neighbour
  // configured on the port.
  ASSERT_TRUE(eventually([&] { return unassigned() == 1; }));
  EXPECT_FALSE(hasLink(index));
  ASSERT_TRUE(peer.run("hello west"));
  ASSERT_TRUE(eventually([&] { return hasLink(index); })) << log();
  EXPECT_EQ(unassigned(), 0);
  EXPECT_NE(log().find("processing hello on ipq "), std::string::npos);
  // The link serves the neighbour both ways.
  send(index, "D.E");
  EXPECT_TRUE(peer.waitFor(" D.E ")) << peer.output();
}

TEST_F(NeighborLinks, NeighborsOnOneLocalPortShareItsListeningSocket) {
  const uint16_t localPort = test::freePort();
  ASSERT_GT(addNeighbor("one", 0, localPort), 0);
  ASSERT_GT(addNeighbor("two", 0, localPort), 0);
  EXPECT_EQ(listening(), 1u);
  removeNeighbor("one");
  // The socket lives as long as one neighbour still uses it: the count stays 1 when the first goes
  // and drops to 0 with the second. The connections made after each removal show that the port
  // itself behaves as the count says.
  EXPECT_EQ(listening(), 1u);
  {
    FakeNeighbor peer({"--connect", loopback(localPort)});
    ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
    ASSERT_TRUE(peer.run("hello two"));
    const int32_t two = read([](RouterInstance*) { return routerFindNeighbor("two"); });
    EXPECT_TRUE(eventually([&] { return hasLink(two); })) << log();
  }
  removeNeighbor("two");
  EXPECT_EQ(listening(), 0u);
  FakeNeighbor late({"--connect", loopback(localPort)});
  EXPECT_TRUE(late.waitFor("connect-failed")) << late.outputs();
}

TEST_F(NeighborLinks, AHelloNamingANeighborThatIsUpTakesOverItsLink) {
  FakeNeighbor first({"--listen", "127.0.0.1:0"});
  const uint16_t localPort = test::freePort();
  const int32_t index = linkTo(first, "swap", localPort);
  ASSERT_GT(index, 0) << log() << first.outputs();
  // The hello exchange would bring it up.
  router_->entered(name_, [&](RouterInstance* at) { at->interfaces[index]->state = kInterfaceUp; });
  FakeNeighbor second({"--connect", loopback(localPort)});
  ASSERT_TRUE(second.waitFor("connected")) << second.outputs();
  ASSERT_TRUE(second.run("hello swap"));
  EXPECT_TRUE(first.waitFor("closed")) << first.output();
  // Both conditions are read under one lock. A filled slot alone would prove nothing, since the
  // first link filled it before; together with the disconnect reason 7 it shows that the old link
  // was dropped and another has taken its place.
  EXPECT_TRUE(eventually([&] {
    return read([index](RouterInstance* at) {
      return at->interfaces[index]->disconnectReason == 7 && at->links[index] != nullptr;
    });
  })) << log();
  send(index, "TO.SECOND");
  EXPECT_TRUE(second.waitFor(" TO.SECOND ")) << second.output();
}

TEST_F(NeighborLinks, UnderAcceptAnyAHelloWithAnUnknownNameMakesItsNeighbor) {
  const uint16_t localPort = test::freePort();
  router_->entered(name_, [&](RouterInstance* at) {
    at->acceptAny = 1;
    at->acceptAnyInterfaceAddress = address("127.0.0.1");
    at->acceptAnyPort = htons(localPort);
    at->acceptAnyCost = 7;
    // With no neighbour configured there is nothing that would open the port, so the test opens
    // the listening socket itself after setting the fields that a neighbour made from a hello
    // takes its values from.
    ASSERT_EQ(rmanListen(at, at->acceptAnyInterfaceAddress, at->acceptAnyPort, kLinkPlain),
              VEXA_SUCCESS);
  });
  {
    // A name that no configuration could give is no neighbour's.
    FakeNeighbor odd({"--connect", loopback(localPort)});
    ASSERT_TRUE(odd.waitFor("connected")) << odd.outputs();
    ASSERT_TRUE(odd.run("hello bad_name"));
    EXPECT_TRUE(odd.waitFor("closed")) << odd.output();
    EXPECT_EQ(read([](RouterInstance*) { return routerFindNeighbor("bad_name"); }), -1);
  }
  FakeNeighbor peer({"--connect", loopback(localPort)});
  ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
  ASSERT_TRUE(peer.run("hello visitor"));
  int32_t index = -1;
  ASSERT_TRUE(eventually([&] {
    index = read([](RouterInstance*) { return routerFindNeighbor("visitor"); });
    // The lookup gives -1 until the neighbour exists, so the index is tested before hasLink uses
    // it.
    return index > 0 && hasLink(index);
  })) << log();
  read([index](RouterInstance* at) {
    const RouterInterface* made = at->interfaces[index];
    EXPECT_EQ(made->configured, 0);
    EXPECT_EQ(made->cost, 7u);
    // The neighbour made from a hello has no address or port to connect to, although its link has
    // a known peer. The router cannot call it back, so the link it came in on is all there is to
    // it.
    EXPECT_EQ(made->remoteAddress, kAllOnes);
    EXPECT_EQ(made->remotePort, 0);
    // The value means nothing; read needs a result to store, so a lambda that returns void would
    // not compile.
    return 0;
  });
  // Its link going away takes the neighbour that was never configured.
  ASSERT_TRUE(peer.run("close"));
  EXPECT_TRUE(eventually([&] {
    return read([](RouterInstance*) { return routerFindNeighbor("visitor"); }) < 0;
  })) << log();
}

TEST_F(NeighborLinks, ALocalPortThatCannotBeBoundRefusesTheNeighbor) {
  // Another socket listens on the port already.
  const uint16_t localPort = test::freePort();
  vexaTcpSocket* holder = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateServer(&holder, VEXA_TCP_FILTER_PLAIN, 5, 0), VEXA_TCP_OK);
  ASSERT_EQ(_vexaTcpSocket_Bind(holder, address("127.0.0.1"), htons(localPort), 0), VEXA_TCP_OK);
  ASSERT_EQ(_vexaTcpSocket_Listen(holder), VEXA_TCP_OK);
  // The failure must leave nothing half made: the checks below find neither the neighbour's name
  // nor a listening socket in the instance's table.
  EXPECT_EQ(addNeighbor("blocked", 0, localPort), -1);
  EXPECT_NE(log().find("Could not start listening for neighbor connection requests on TCP port " +
                       std::to_string(localPort) + ": bind() failed: "),
            std::string::npos)
      << log();
  EXPECT_EQ(read([](RouterInstance*) { return routerFindNeighbor("blocked"); }), -1);
  EXPECT_EQ(listening(), 0u);
  _vexaTcpSocket_Destroy(holder);
}

// A neighbour removed while its link delivers: the link closes and nothing
// of the neighbour remains, whatever the link's callbacks were doing.
TEST_F(NeighborLinks, ANeighborIsRemovedWhileItsLinkDeliversAFlood) {
  // The second round uses a new peer and a new name in the same instance, so it also shows that
  // the first removal left the instance able to form links.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FakeNeighbor peer({"--listen", "127.0.0.1:0"});
    const std::string neighbor = "busy" + std::to_string(round);
    const int32_t index = linkTo(peer, neighbor);
    ASSERT_GT(index, 0) << log() << peer.outputs();
    ASSERT_TRUE(peer.run("hello " + neighbor));
    ASSERT_TRUE(peer.run("flood 100000 200"));
    // Waiting for the first incoming message makes the removal fall into the flood rather than
    // before it. The link is tested for null in the same locked read, since its statistics can
    // only be asked while it exists.
    ASSERT_TRUE(eventually([&] {
      return read([index](RouterInstance* at) {
               return at->links[index] != nullptr ? _vexaIpq_GetMessagesIn(at->links[index]) : 0;
             }) > 0;
    }));
    removeNeighbor(neighbor);
    EXPECT_EQ(read([&](RouterInstance*) { return routerFindNeighbor(neighbor.c_str()); }), -1);
    EXPECT_TRUE(peer.waitFor("closed")) << peer.output().substr(0, 1000);
  }
}

// First messages that do not assign an accepted link: each closes it and
// leaves nothing of the peer behind.
TEST_F(NeighborLinks, AFirstMessageThatNamesNoNeighborClosesTheLink) {
  const uint16_t localPort = test::freePort();
  ASSERT_GT(addNeighbor("known", 0, localPort), 0);
  struct Case {
    const char* what;
    const char* command;
    const char* line;  // the log line it gives, none: only the trace
  };
  const Case cases[] = {
      {"an unknown name", "hello stranger",
       "Rejecting connection request from 'stranger'. No such neighbor configured."},
      {"another protocol message", "send _QV.QVRD.P rtype=interest", nullptr},
      {"a hello without a name", "send _QV.QVRD.P rtype=hello", nullptr},
      {"routed data", "send A.B rtype=data", nullptr},
      {"a frame the stream refuses", "raw 0102030405060708090a0b0c0d0e0f10", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t destroyedBefore = occurrences(log(), "(7).");
    FakeNeighbor peer({"--connect", loopback(localPort)});
    ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
    ASSERT_TRUE(eventually([&] { return unassigned() == 1; }));
    // Taken after the connection was accepted and before the command runs, so that what is cut off
    // below holds only what the first message caused and not the lines of the accept or of earlier
    // cases.
    const std::string before = log();
    ASSERT_TRUE(peer.run(c.command));
    EXPECT_TRUE(peer.waitFor("closed")) << peer.output();
    EXPECT_TRUE(eventually([&] { return unassigned() == 0; }));
    const std::string added = log().substr(before.size());
    if (c.line != nullptr) {
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
    }
    // Picks the two cases whose first message is a protocol message without being a usable hello:
    // the interest and the hello without a name. The other commands start with "hello", "send A.B"
    // or "raw" and need not raise this count.
    if (std::string(c.command).starts_with("send _QV")) {
      EXPECT_GT(occurrences(log(), "(7)."), destroyedBefore) << added;
    }
    EXPECT_EQ(added.find("Assigned ipq"), std::string::npos) << added;
  }
}

TEST_F(NeighborLinks, AnAcceptedLinkThatStaysSilentIsClosedAfterTheNeighborTimeout) {
  // From here time moves only by the steps below, so a slow machine cannot run into the timeout
  // early. The clock is frozen before the connection is made, so the accept falls at the frozen
  // time.
  vexa::clock::freezeAt(vexa::clock::now());
  const uint16_t localPort = test::freePort();
  ASSERT_GT(addNeighbor("quiet", 0, localPort), 0);
  FakeNeighbor peer({"--connect", loopback(localPort)});
  ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
  ASSERT_TRUE(eventually([&] { return unassigned() == 1; }));
  // The hello tick (every 3 s with a 13 s timeout) closes it once 13 s
  // passed since the accept.
  for (int second = 0; second < 12; ++second) {
    vexa::clock::advance(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(unassigned(), 1);
  EXPECT_EQ(peer.count("closed"), 0u);
  // Brings the total to 18 seconds. The first tick at or after 13 seconds comes by 16 at the
  // latest, so the close falls within these steps whatever the phase of the ticks.
  for (int second = 0; second < 6; ++second) {
    vexa::clock::advance(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(eventually([&] { return unassigned() == 0; })) << log();
  EXPECT_TRUE(peer.waitFor("closed")) << peer.output();
  EXPECT_NE(log().find("sent nothing within the neighbor timeout."), std::string::npos);
}

TEST_F(NeighborLinks, ANeighborWithoutALinkIsConnectedToEverySecondSendAndLookedUpEveryFourth) {
  // Nothing listens on the neighbour's port: every attempt is refused.
  const uint16_t closedPort = test::freePort();
  const int32_t index = addNeighbor("far", closedPort);
  ASSERT_GT(index, 0);
  // The starting counts are taken after the neighbour was added, so attempts and lookups made by
  // adding it, or by earlier tests on the same address, are left out.
  const size_t attemptsBefore = occurrences(log(), "Starting connection to 127.0.0.1.");
  const size_t lookupsBefore = occurrences(log(), "Interpreting 127.0.0.1.");
  for (int i = 0; i < 8; ++i) send(index, "_QV.QVRD.P");
  // Eight sends give 8 / 2 = 4 attempts and 8 / 4 = 2 lookups. As every attempt is refused, the
  // slot stays empty and each send takes the path of a neighbour without a link.
  EXPECT_EQ(occurrences(log(), "Starting connection to 127.0.0.1.") - attemptsBefore, 4u);
  EXPECT_EQ(occurrences(log(), "Interpreting 127.0.0.1.") - lookupsBefore, 2u);
}

TEST_F(NeighborLinks, AHostLookupAnswerGivesTheAddressTheNextAttemptReaches) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const uint16_t port = peer.listeningPort();
  ASSERT_NE(port, 0) << peer.outputs();
  NeighborConfig config;
  config.hostText = "localhost";
  config.remoteAddress = kAllOnes;
  config.name = "named";
  config.remotePort = htons(port);
  // Calls the router's method directly, because the fixture's addNeighbor would replace the
  // all-ones address with loopback and the neighbour would then need no lookup.
  const int32_t index = router_->addNeighbor(name_, config);
  ASSERT_GT(index, 0);
  // The first send makes no attempt (no address yet) and asks the daemon
  // for the address.
  send(index, "_QV.QVRD.P");
  // The answer comes from the daemon some time after the send. The next sends wait for it, so that
  // the third one, which is due to connect, finds an address.
  ASSERT_TRUE(eventually([&] {
    return read([index](RouterInstance* at) { return at->interfaces[index]->remoteAddress; }) ==
           address("127.0.0.1");
  })) << log();
  EXPECT_EQ(peer.count("accepted"), 0u);
  send(index, "_QV.QVRD.P");  // the second send makes no attempt
  send(index, "_QV.QVRD.P");  // the third connects
  EXPECT_TRUE(peer.waitFor("accepted 127.0.0.1:")) << log();
  EXPECT_TRUE(eventually([&] { return hasLink(index); })) << log();
}

TEST_F(NeighborLinks, HostLookupAnswersWithoutTheirFieldsOrForNoNeighborAreIgnored) {
  const int32_t index = addNeighbor("kept", test::freePort());
  ASSERT_GT(index, 0);
  struct Case {
    const char* what;
    const char* host;
    const char* instance;
    const char* neighbor;
    uint32_t address;  // 0: no field
  };
  const std::string key = name_;
  const uint32_t wrong = address("127.0.0.9");
  // Each row spoils one part of an otherwise complete answer, so a row that gets through points to
  // the one check that let it pass. The texts are borrowed from key, which must outlive the table.
  const Case cases[] = {
      {"no instance", "127.0.0.1", nullptr, "kept", wrong},
      {"no neighbour", "127.0.0.1", key.c_str(), nullptr, wrong},
      {"no address", "127.0.0.1", key.c_str(), "kept", 0},
      {"no host", nullptr, key.c_str(), "kept", wrong},
      {"another host than the neighbour's", "elsewhere", key.c_str(), "kept", wrong},
      {"an address of all ones", "127.0.0.1", key.c_str(), "kept", kAllOnes},
      {"an unknown instance", "127.0.0.1", "nowhere", "kept", wrong},
      {"an unknown neighbour", "127.0.0.1", key.c_str(), "nobody", wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexaMsg reply = nullptr;
    ASSERT_EQ(vexaMsg_Create(&reply), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(reply, "QVD.HOST.RESPONSE");
    if (c.host != nullptr) vexaMsg_AddStringEx(reply, "host", c.host, 0);
    if (c.instance != nullptr) vexaMsg_AddStringEx(reply, "instance", c.instance, 0);
    if (c.neighbor != nullptr) vexaMsg_AddStringEx(reply, "neighbor", c.neighbor, 0);
    if (c.address != 0) vexaMsg_AddIPAddr32Ex(reply, "ipaddr", c.address, 0);
    ASSERT_EQ(vexaTransport_Send(VEXA_PROCESS_TRANSPORT, reply), VEXA_SUCCESS);
    vexaMsg_Destroy(reply);
  }
  // A complete answer, sent last, shows that the ones before were read.
  vexaMsg reply = nullptr;
  ASSERT_EQ(vexaMsg_Create(&reply), VEXA_SUCCESS);
  vexaMsg_SetSendSubject(reply, "QVD.HOST.RESPONSE");
  vexaMsg_AddStringEx(reply, "host", "127.0.0.1", 0);
  vexaMsg_AddStringEx(reply, "instance", key.c_str(), 0);
  vexaMsg_AddStringEx(reply, "neighbor", "kept", 0);
  vexaMsg_AddIPAddr32Ex(reply, "ipaddr", address("127.0.0.3"), 0);
  ASSERT_EQ(vexaTransport_Send(VEXA_PROCESS_TRANSPORT, reply), VEXA_SUCCESS);
  vexaMsg_Destroy(reply);
  std::vector<uint32_t> seen;
  EXPECT_TRUE(eventually([&] {
    const uint32_t now =
        read([index](RouterInstance* at) { return at->interfaces[index]->remoteAddress; });
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    return now == address("127.0.0.3");
  }));
  for (uint32_t value : seen) {
    EXPECT_NE(value, wrong);
    EXPECT_NE(value, kAllOnes);
  }
}

// A neighbour that stops reading: its link closes once the backlog passes
// the limit, whether the limit was there when the link opened or set
// later; limit 0 never closes it.
TEST_F(NeighborLinks, AStalledNeighborsLinkClosesOnceItsBacklogPassesTheLimit) {
  struct Case {
    const char* what;
    uint32_t limitAtOpen;
    uint32_t limitLater;
    bool closes;
  };
  const Case cases[] = {
      {"limit set before the link opened", 256, 0, true},
      {"limit set on the open link", 0, 256, true},
      {"no limit", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNeighbor peer({"--listen", "127.0.0.1:0"});
    // Set before the link is made, so that the link opens under this limit. The cases with 0 here
    // open without one.
    router_->entered(name_, [&](RouterInstance* at) { at->backlogLimitKb = c.limitAtOpen; });
    const std::string neighbor = std::string("slow") + std::to_string(&c - cases);
    const int32_t index = linkTo(peer, neighbor);
    ASSERT_GT(index, 0) << log() << peer.outputs();
    ASSERT_TRUE(peer.run("pause"));
    ASSERT_EQ(peer.count("failed pause"), 0u) << peer.outputs();
    if (c.limitLater != 0) {
      router_->entered(name_, [&](RouterInstance* at) {
        // The field and the call do different work: the field is what links opened later start
        // with, while rmanApplyBacklogLimit brings the new limit to the link that is already open.
        at->backlogLimitKb = c.limitLater;
        EXPECT_EQ(rmanApplyBacklogLimit(at, c.limitLater), VEXA_SUCCESS);
      });
    }
    // The router connects again at once after the close, so the test
    // follows this link, not the slot: its close is in the log.
    vexaIpq* const stalled = read([index](RouterInstance* at) { return at->links[index]; });
    const auto stalledIsOpen = [&] {
      return read([&](RouterInstance* at) { return at->links[index] == stalled; });
    };
    char closeLine[64];
    std::snprintf(closeLine, sizeof closeLine, "closing ipq %p; limit exceeded = 1.",
                  static_cast<void*>(stalled));
    // 48 MiB: more than the socket buffers of both ends hold.
    for (int i = 0; i < 3072 && stalledIsOpen(); ++i) send(index, "BULK", 16384);
    if (c.closes) {
      EXPECT_TRUE(eventually([&] { return log().find(closeLine) != std::string::npos; }))
          << log() << peer.outputs().substr(0, 2000);
    } else {
      // There is no event to wait for when the link should stay, so the test leaves time for a
      // close that might still be under way and then looks at the slot.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(hasLink(index));
    }
    removeNeighbor(neighbor);
    router_->entered(name_, [&](RouterInstance* at) { at->backlogLimitKb = 0; });
  }
}

TEST_F(NeighborLinks, ACompressedLinkCarriesItsMessagesCompressed) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0", "--kind", "compressed"});
  NeighborConfig config;
  config.compression = true;
  const int32_t index = linkTo(peer, "packed", 0, config);
  ASSERT_GT(index, 0) << log() << peer.outputs();
  // The hello exchange agrees on compression; here the test switches it on
  // at both ends.
  router_->entered(name_, [&](RouterInstance*) { rmanSetLinkPostWriteFlag(index, 1); });
  ASSERT_TRUE(peer.run("compress on"));
  for (int i = 0; i < 50; ++i) send(index, "PACKED", 4096);
  // All 50 messages must have arrived before the statistics are read, so that the counters below
  // cover the whole payload of 50 x 4096 = 204800 bytes.
  ASSERT_TRUE(eventually([&] { return peer.count(" PACKED ") == 50; })) << peer.outputs();
  const uint64_t compressedOut = read([index](RouterInstance* at) {
    return _vexaIpq_GetSocketStatistic(at->links[index], VEXA_TCP_COMPRESSED_OUT);
  });
  const uint64_t bytesOut = read([index](RouterInstance* at) {
    return _vexaIpq_GetSocketStatistic(at->links[index], VEXA_TCP_BYTES_OUT);
  });
  EXPECT_GT(compressedOut, 0u);
  // The two counters measure the same traffic after and before compression. A quarter is a loose
  // bound for a payload that repeats every 7 bytes, so the message headers do not endanger it.
  EXPECT_LT(compressedOut, bytesOut / 4) << "repetitive payloads compress well";
  ASSERT_TRUE(peer.run("stats"));
  // The space after the zero makes the text match only a count of exactly 0. Not finding it shows
  // that the peer, too, received compressed data.
  EXPECT_EQ(peer.output().find("compressedIn=0 "), std::string::npos) << peer.output();
}

// The certificate a TLS neighbour presents against the configured one.
class TlsNeighborLinks : public NeighborLinks {
 protected:
  static X509* certificateOf(const std::string& pem) {
    // The BIO reads the text where it lies and does not copy it, so the text must outlive the
    // parse. The certificate is an object of its own and stays valid after the BIO is freed; it is
    // null when the text holds no readable certificate.
    BIO* bio = ssl::sslSlots.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = ssl::sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ssl::sslSlots.BIO_free(bio);
    return certificate;
  }
  static const test::TestCertificates& made() { return test::testCertificates(); }
  // TLS neighbour configuration that expects the self-signed client
  // certificate (none: no certificate configured).
  static NeighborConfig tlsConfig(bool withCertificate = true) {
    NeighborConfig config;
    config.tls = true;
    if (withCertificate) config.peerCertificate = certificateOf(made().selfClientPem.text);
    return config;
  }
  static std::vector<std::string> tlsPeer(std::vector<std::string> arguments, const char* pem) {
    arguments.insert(arguments.end(), {"--kind", "tls"});
    // Without a path the option is left out altogether, and a connecting peer then presents no
    // certificate.
    if (pem != nullptr) arguments.insert(arguments.end(), {"--certificate", pem});
    return arguments;
  }
};

TEST_F(TlsNeighborLinks, AnOutgoingLinkIsAssignedOnlyWhenThePeerPresentsTheConfiguredCertificate) {
  struct Case {
    const char* what;
    const std::string* pem;  // the certificate the peer presents
    const char* refusal;
  };
  const Case cases[] = {
      {"the configured certificate", &made().selfClientPem.path, nullptr},
      {"another certificate", &made().serverPem.path,
       "because that neighbor did not provide correct certificate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNeighbor peer(tlsPeer({"--listen", "127.0.0.1:0"}, c.pem ? c.pem->c_str() : nullptr));
    const uint16_t port = peer.listeningPort();
    ASSERT_NE(port, 0) << peer.outputs();
    const std::string neighbor = std::string("tls") + std::to_string(&c - cases);
    // Every case expects the same certificate, the self-signed client one, so only what the peer
    // presents decides the outcome. The neighbour is added in both cases; the refusal comes later,
    // when the connection completes.
    const int32_t index = addNeighbor(neighbor, port, 0, tlsConfig());
    ASSERT_GT(index, 0);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(eventually([&] { return hasLink(index); })) << log();
      send(index, "OVER.TLS");
      EXPECT_TRUE(peer.waitFor(" OVER.TLS ")) << peer.outputs();
    } else {
      // The neighbour's name, tls1 for the second row, is part of the text, so the line cannot
      // come from another case. Once it is logged the decision has been made, and the empty slot
      // checked below is final for that attempt.
      const std::string text = "Failed to complete connection to neighbor " + neighbor + " " +
                               c.refusal;
      EXPECT_TRUE(eventually([&] { return log().find(text) != std::string::npos; })) << log();
      EXPECT_FALSE(hasLink(index));
    }
    removeNeighbor(neighbor);
  }
}

TEST_F(TlsNeighborLinks, AnIncomingLinkIsAssignedOnlyWhenThePeerPresentsTheConfiguredCertificate) {
  const uint16_t localPort = test::freePort();
  const int32_t index = addNeighbor("inbound", 0, localPort, tlsConfig());
  ASSERT_GT(index, 0);
  // Another certificate, or none: a TLS server cannot go without one, so
  // only an incoming link can present none.
  for (const std::string* pem : {&made().serverPem.path, static_cast<const std::string*>(nullptr)}) {
    SCOPED_TRACE(pem != nullptr ? "another certificate" : "no certificate");
    // Both rounds give the same line, so each counts from its own start and expects exactly one
    // more. This also shows that a single attempt is not refused twice.
    const size_t refusals = occurrences(
        log(), "Rejecting incoming connection attempt from neighbor who claims to be inbound, but "
               "did not provide correct certificate.");
    FakeNeighbor impostor(
        tlsPeer({"--connect", loopback(localPort)}, pem != nullptr ? pem->c_str() : nullptr));
    ASSERT_TRUE(impostor.waitFor("connected")) << impostor.outputs();
    ASSERT_TRUE(impostor.run("hello inbound"));
    EXPECT_TRUE(impostor.waitFor("closed")) << impostor.output();
    EXPECT_EQ(occurrences(log(), "Rejecting incoming connection attempt from neighbor who claims "
                                 "to be inbound, but did not provide correct certificate."),
              refusals + 1)
        << log();
    EXPECT_FALSE(hasLink(index));
  }
  // The same neighbour is then reached with the right certificate, which shows that the two
  // refused attempts neither used it up nor closed its port.
  FakeNeighbor peer(
      tlsPeer({"--connect", loopback(localPort)}, made().selfClientPem.path.c_str()));
  ASSERT_TRUE(peer.waitFor("connected")) << peer.outputs();
  ASSERT_TRUE(peer.run("hello inbound"));
  EXPECT_TRUE(eventually([&] { return hasLink(index); })) << log();
}

TEST_F(TlsNeighborLinks, ATlsNeighborWithoutAConfiguredCertificateIsRefused) {
  FakeNeighbor peer(tlsPeer({"--listen", "127.0.0.1:0"}, made().selfClientPem.path.c_str()));
  const uint16_t port = peer.listeningPort();
  ASSERT_NE(port, 0) << peer.outputs();
  const int32_t index = addNeighbor("bare", port, 0, tlsConfig(false));
  ASSERT_GT(index, 0);
  // The peer presents a certificate, yet the link is refused, because there is nothing to compare
  // it with. Adding the neighbour succeeds; the missing certificate only tells once a connection
  // is made.
  EXPECT_TRUE(eventually([&] {
    return log().find("Connection 'bare' that requires SSL does not specify a peer "
                      "certificate.") != std::string::npos;
  })) << log();
  EXPECT_FALSE(hasLink(index));
}

// Plain links of a neighbour configured with a host come only from that
// host: a hello with its name from another address is refused, and the
// router's own outgoing link still forms.
TEST_F(NeighborLinks, APlainLinkForANeighborWithAHostMustComeFromItsAddress) {
  FakeNeighbor home({"--listen", "127.0.0.1:0"});
  const uint16_t localPort = test::freePort();
  const int32_t index = linkTo(home, "homed", localPort);
  ASSERT_GT(index, 0) << log() << home.outputs();
  const vexaIpq* own = read([index](RouterInstance* at) { return at->links[index]; });
  FakeNeighbor elsewhere({"--connect", loopback(localPort), "--bind", "127.0.0.2"});
  ASSERT_TRUE(elsewhere.waitFor("connected")) << elsewhere.outputs();
  ASSERT_TRUE(elsewhere.run("hello homed"));
  EXPECT_TRUE(elsewhere.waitFor("closed")) << elsewhere.output();
  EXPECT_NE(log().find("Rejecting connection request from 'homed' at 127.0.0.2: that neighbor is "
                       "at 127.0.0.1."),
            std::string::npos)
      << log();
  // Comparing the pointer is stricter than asking whether there is a link: a link that was dropped
  // and made again would fill the slot too. It is the opposite of the takeover test, where the
  // hello comes from the neighbour's own address and does replace the link.
  EXPECT_EQ(read([index](RouterInstance* at) { return at->links[index]; }), own);
  send(index, "STILL.HOME");
  EXPECT_TRUE(home.waitFor(" STILL.HOME ")) << home.output();
}

}  // namespace
}  // namespace vexa::qvd
