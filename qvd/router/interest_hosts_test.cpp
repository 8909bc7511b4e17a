// Subject interest between two routing daemons (qvrd processes) on two
// test hosts: r1 on the local network lanA, r2 its neighbour, and a fake
// neighbour up on r2.
//
//   fake neighbour ---- r2 ====== r1 --- lanA (observer)
//
// The fake neighbour's "rsub" for lanA's source makes r2 subscribe towards
// r1 and r1 subscribe on lanA: r1 announces it with a LISTEN advisory of
// its own and makes a listener of lanA's data transport, for which the
// daemon announces a listen of its own. An observer application on lanA
// sees both; the "rcan" takes both back. Needs root for the namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_neighbor.h"
#include "support/host_transport.h"
#include "support/network_observer.h"
#include "support/routing_hosts.h"
#include "support/test_hosts.h"
#include "vexa.h"
#include "vexa_internal.h"

namespace {

using vexa::test::eventually;
using vexa::test::FakeNeighbor;
using vexa::test::NetworkObserver;
using vexa::test::TestHosts;
using Strings = std::vector<std::string>;

constexpr uint16_t kListenPort = 7581;
constexpr const char* kLinkPort = "7711";
constexpr const char* kFakePort = "7712";
constexpr const char* kService = "7611";
constexpr const char* kSubject = "Q.watched";

using vexa::test::hexAddress;
using vexa::test::lanSourceName;

std::string text(vexaMsg message, const char* name) { return NetworkObserver::text(message, name); }

bool hasField(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS;
}

int32_t refcnt(vexaMsg message) {
  int32_t value = -1;
  vexaMsg_GetI32Ex(message, "refcnt", &value, 0);
  return value;
}

class InterestOnHosts : public vexa::test::RoutingHostsTest {
 protected:
  InterestOnHosts() : RoutingHostsTest(2) {}
  void TearDown() override {
    fake_.reset();
    observer_.reset();
    RoutingHostsTest::TearDown();
  }

  void launchRouter(int host, const std::string& name, const std::vector<std::string>& records) {
    const std::string store = directory_.path("store-" + std::to_string(host));
    ASSERT_EQ(vexa::test::writeRouterStore(store, name, records), 0);
    hosts_.launchDaemon(
        host, VEXA_QVRD_PATH, kListenPort,
        {"-store", store, "-no-http", "-log", "3", "-neighbor-timeout", "13", "-reliability", "2"});
  }
  // The advisories on lanA of that kind for the subject: r1's own (with
  // "exptr") or the daemon's.
  std::vector<vexaMsg> listens(const std::string& kind, bool router) {
    std::vector<vexaMsg> found;
    for (vexaMsg message :
         observer_->application().received("_QV.INFO.SYSTEM.LISTEN." + kind + "." + kSubject))
      if (hasField(message, "exptr") == router) found.push_back(message);
    return found;
  }
  // The daemon's answer on lanA to a "get" of `what`: its subjects or
  // strings.
  Strings query(const std::string& what) {
    vexaMsg request = nullptr;
    vexaMsg_Create(&request);
    vexaMsg_AddStringEx(request, "op", "get", 0);
    vexaMsg_AddStringEx(request, "what", what.c_str(), 0);
    vexaMsg reply = observer_->application().ask(
        "_INBOX." + hexAddress(TestHosts::address(0)) + ".DAEMON", request);
    Strings found;
    uint32_t count = 0;
    if (reply != nullptr) vexaMsg_GetNumFields(reply, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(reply, &field, i) != VEXA_SUCCESS) continue;
      char subject[VEXA_SUBJECT_BUFFER_SIZE];
      if (field.type == VEXAMSG_STRING)
        found.emplace_back(field.data.str);
      else if (field.type == VEXAMSG_SUBJECT &&
               _vexaSubject_ToString(subject, sizeof subject, field.data.buf) != nullptr)
        found.emplace_back(subject);
    }
    return found;
  }
  static bool contains(const Strings& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }

  std::unique_ptr<NetworkObserver> observer_;
  std::unique_ptr<FakeNeighbor> fake_;
};

TEST_F(InterestOnHosts, ASubscriptionFromAfarBecomesAListenOnTheSourcesNetworkAndItsCancelEndsIt) {
  const std::string r1At = TestHosts::address(0), r2At = TestHosts::address(1);
  launchRouter(0, "r1",
               {"lan:r1/lanA/serv=" + std::string(kService) + "/net=" + r1At,
                "neighbor:r1/r2/nadr=" + r2At + "/rprt=" + kLinkPort + "/ladr=" + r1At +
                    "/lprt=" + kLinkPort});
  launchRouter(1, "r2",
               {"neighbor:r2/r1/nadr=" + r1At + "/rprt=" + kLinkPort + "/ladr=" + r2At +
                    "/lprt=" + kLinkPort,
                "neighbor:r2/fake/ladr=" + r2At + "/lprt=" + kFakePort});
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(hosts_.waitListening(host, kListenPort)) << hosts_.daemonLog(host);
  ASSERT_TRUE(logged(1, "Connected to r1.")) << hosts_.daemonLog(1);

  vexaStatus status = VEXA_SUCCESS;
  const vexaTransport transport =
      vexa::test::connectOnHost(hosts_, 0, kService, r1At, kListenPort, &status);
  ASSERT_EQ(status, VEXA_SUCCESS);
  observer_ = std::make_unique<NetworkObserver>(transport);

  hosts_.within(1, [&] {
    fake_ = std::make_unique<FakeNeighbor>(
        std::vector<std::string>{"--connect", r2At + ":" + kFakePort});
  });
  ASSERT_TRUE(fake_->waitFor("connected")) << fake_->outputs();
  ASSERT_TRUE(
      fake_->run("send _QV.QVRD.P rtype=hello name=fake inst:u32=3 vmaj:u32=8 "
                 "vmin:u32=5 vupd:u32=2"));
  ASSERT_TRUE(logged(1, "Connected to fake.")) << hosts_.daemonLog(1);

  // r2 learns the way to lanA's source from r1's link state.
  const std::string source = lanSourceName(r1At, "lanA");
  const std::string subscribe =
      "send _QV.QVRD.P rtype=rsub hop:u8=0 sub:subj=" + std::string(kSubject) + " src=" + source;
  ASSERT_TRUE(eventually([&] {
    if (!fake_->run(subscribe)) return false;
    return hosts_.daemonLog(1).find("Sending subscription for [" + std::string(kSubject) +
                                    "] to r1 for source " + source + ".") != std::string::npos;
  })) << hosts_.daemonLog(1);

  ASSERT_TRUE(eventually([&] { return !listens("START", true).empty(); })) << hosts_.daemonLog(0);
  vexaMsg start = listens("START", true).front();
  EXPECT_EQ(refcnt(start), 1);
  EXPECT_EQ(text(start, "exptr"), source);
  EXPECT_EQ(text(start, "sub"), kSubject);
  EXPECT_EQ(text(start, "src"), source);
  // The listener of r1's data transport; r1's "id" is the daemon's name.
  EXPECT_TRUE(eventually([&] { return contains(query("subscriptions"), kSubject); }));
  const Strings sessions = query("sessions");
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(text(start, "id"), sessions.front());

  ASSERT_TRUE(fake_->run("send _QV.QVRD.P rtype=rcan hop:u8=0 sub:subj=" + std::string(kSubject) +
                         " src=" + source));
  ASSERT_TRUE(eventually([&] { return !listens("STOP", true).empty(); })) << hosts_.daemonLog(0);
  vexaMsg stop = listens("STOP", true).front();
  EXPECT_EQ(refcnt(stop), 0);
  EXPECT_EQ(text(stop, "exptr"), source);
  EXPECT_EQ(text(stop, "src"), source);
  EXPECT_TRUE(eventually([&] { return !contains(query("subscriptions"), kSubject); }));
}

}  // namespace
