// The session manager of a local network on the routing build of the
// engine in the test process, with the library clock driven by the test:
// listens of real applications on the daemon's service that become the
// network's own interest and a subscription upstream, the resync of a
// network added after its applications listen, the count of sessions per
// subject, a host that does not answer, the hold after a data loss, the
// answers of another host's daemon, advisories of routers and malformed
// ones, and the metered removal of sessions with many subjects. Other
// hosts' daemons are played by a hidden transport of the test on the
// network (FakeLanRouter), which publishes their advisories and answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "rman.h"
#include "rman_config.h"
#include "router.h"
#include "router_interest.h"
#include "sm.h"
#include "support/application.h"
#include "support/lan_router_suite.h"
#include "support/linked_router_suite.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::hexOf;
using test::NeighborLink;
using Fields = std::function<void(vexaMsg)>;
using Linked = test::LinkedRouterSuite;

struct Binary {
  unsigned char bytes[VEXA_SUBJECT_BUFFER_SIZE];
  explicit Binary(const std::string& text) {
    EXPECT_GT(_vexaSubject_InitFromString(bytes, sizeof bytes, text.c_str()), 0) << text;
  }
};

// A host 10.77.<net>.<n>, network order: each test has a net of its own.
uint32_t hostAt(uint8_t net, uint8_t n) {
  return htonl(0x0A4D0000u | uint32_t{net} << 8 | n);
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

vexaMsg messageWith(const Fields& fields) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  if (fields) fields(message);
  return message;
}

std::string subjectOf(vexaMsg message) {
  vexaMsgField field{};
  char text[VEXA_SUBJECT_BUFFER_SIZE] = "";
  if (vexaMsg_GetFieldEx(message, "sub", &field, 0) == VEXA_SUCCESS &&
      field.type == VEXAMSG_SUBJECT)
    _vexaSubject_ToString(text, sizeof text, field.data.buf);
  return text;
}

// With "-debug" bits 2 (0x4, the session manager's lines) and 16
// (0x10000, the metered removal).
class SessionManagerTest : public test::LanRouterSuite {
 public:
  static void SetUpTestSuite() { startSuite({"2", "16"}); }
  void SetUp() override {
    clock::freezeAt(clock::now());
    LanRouterSuite::SetUp();
    if (HasFatalFailure()) return;
    // The network's own daemon is resynced first.
    ASSERT_TRUE(eventually([&] { return resynced(index_); })) << log();
    mark_ = log().size();
  }
  void TearDown() override {
    clock::release();
    LanRouterSuite::TearDown();
  }

  // The log since the test's network was resynced.
  std::string since() const {
    const std::string all = log();
    return all.substr(std::min(mark_, all.size()));
  }
  bool loggedSince(const std::string& text) {
    return eventually([&] { return since().find(text) != std::string::npos; });
  }
  size_t timesSince(const std::string& text) { return test::occurrences(since(), text); }
  static void advance(double seconds) { test::advanceClock(seconds); }

  static SessionManager* managerOf(RouterInstance* at, int32_t index) {
    return at->interfaces[index]->sessionManager;
  }
  bool resynced(int32_t index) {
    return read([&](RouterInstance* at) {
      const RouterInterface* one = at->interfaces[index];
      const SessionManager* sm = one->sessionManager;
      return sm != nullptr && sm->resyncState == kSmIdle &&
             smIsSynced(sm, smHostKey(one->lanAddress, one->lanSourcePort));
    });
  }
  int32_t resyncState() {
    return read([&](RouterInstance* at) { return managerOf(at, index_)->resyncState; });
  }
  std::string replySubject() {
    return read([&](RouterInstance* at) { return std::string(managerOf(at, index_)->replySubject); });
  }
  std::string askedSession() {
    return read([&](RouterInstance* at) {
      const char* name = managerOf(at, index_)->currentSessionName;
      return std::string(name != nullptr ? name : "");
    });
  }
  bool synced(HostKey host) {
    return read([&](RouterInstance* at) { return smIsSynced(managerOf(at, index_), host); });
  }
  // Whether the network itself listens to the subject: slot 0 of the
  // node's local interest holds the network.
  bool listening(const std::string& subject, int32_t index = 0) {
    const int32_t network = index != 0 ? index : index_;
    return read([&](RouterInstance*) {
      InterestNode* node = routerFindSubjectNode(Binary(subject).bytes, false);
      return node != nullptr && routerSetHas(node->localInterest, network, 0);
    });
  }
  // The network's sessions that hold the subject.
  int32_t sessionsOn(const std::string& subject) {
    return read([&](RouterInstance* at) {
      vexaDpa* items =
          _vexaSublist_GetLiteral(managerOf(at, index_)->subjects, Binary(subject).bytes);
      return items != nullptr && items->count > 0
                 ? static_cast<SmSubject*>(items->items[0])->sessionCount
                 : 0;
    });
  }
  bool hasSession(const std::string& id) {
    return read([&](RouterInstance* at) {
      return smFindSession(managerOf(at, index_), Binary(id).bytes) != nullptr;
    });
  }
  int32_t nodeCount() {
    return read([](RouterInstance* at) { return at->nodeCount; });
  }

  // What other hosts' daemons publish on the network.
  void publish(const std::string& subject, const Fields& fields) {
    fake_->publish(subject, messageWith(fields));
  }
  void host(const std::string& kind, uint32_t address, const Fields& more = nullptr) {
    publish("_QV.INFO.SYSTEM.HOST." + kind + "." + hexOf(address), [&](vexaMsg m) {
      vexaMsg_AddIPAddr32Ex(m, "hostaddr", address, 0);
      if (more) more(m);
    });
  }
  static std::string session(uint32_t host, const std::string& name) {
    return hexOf(host) + "." + name;
  }
  void listen(const std::string& kind, const std::string& id, const std::string& subject,
              int32_t refcnt, const Fields& more = nullptr) {
    publish("_QV.INFO.SYSTEM.LISTEN." + kind + "." + subject, [&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
      vexaMsg_AddStringEx(m, "sub", subject.c_str(), 0);
      vexaMsg_AddI32Ex(m, "refcnt", refcnt, 0);
      if (more) more(m);
    });
  }
  void sessionStop(const std::string& id) {
    publish("_QV.INFO.SYSTEM.SESSION.STOP." + id.substr(0, 8),
            [&](vexaMsg m) { vexaMsg_AddStringEx(m, "id", id.c_str(), 0); });
  }
  // An answer to the outstanding request, as the host asked would send it.
  void answer(const Fields& fields) {
    const std::string to = replySubject();
    ASSERT_FALSE(to.empty());
    publish(to, fields);
  }
  // A host whose sessions are known from its HOST.START.
  void known(uint32_t address) {
    host("START", address);
    ASSERT_TRUE(eventually([&] { return synced(smHostKey(address, 0)); })) << since();
  }
  // A listen of the network's own daemon on a subject of its own, taken
  // in: every advisory published before it was taken in too.
  bool marked() {
    const std::string subject = "MARK." + std::to_string(++markers_);
    listen("START", session(own_, "marker"), subject, 1);
    return eventually([&] { return sessionsOn(subject) == 1; });
  }

  // A neighbour up on a link of the test's, as its first hello brings it.
  int32_t upNeighbor(const std::string& name, NeighborLink*& out) {
    NeighborLink& link = links_.emplace_back();
    out = &link;
    const int32_t index = router_->addNeighbor(name_, name);
    if (index <= 0 || !router_->installLink(name_, index, link)) return -1;
    router_->entered(name_, [index](RouterInstance* at) {
      at->interfaces[index]->peerVmaj = kProtocolVersionMajor;
      at->interfaces[index]->peerVmin = kProtocolVersionMinor;
      routerOnNeighborUp(index);
    });
    return index;
  }
  // The source "far", reached through the neighbour "east", exports the
  // subjects of the pattern, which the network imports: interest of the
  // network in them is subscribed upstream to east. East's link, or none.
  NeighborLink* upstream(const std::string& pattern) {
    NeighborLink* link = nullptr;
    const int32_t east = upNeighbor("east", link);
    EXPECT_GT(east, 0);
    char error[512] = "";
    EXPECT_EQ(rmanAddImportSubject(name_.c_str(), "lan1", pattern.c_str(), 10, error, sizeof error),
              VEXA_SUCCESS)
        << error;
    router_->entered(name_, [&](RouterInstance*) {
      heard("east", name_);
      heard("east", "far");
      heard("far", "east");
      routerAddSourceSubject(routerGetSourceId("far"), Binary(pattern).bytes);
      if (routerRecomputeRoutes()) routerScheduleRecompute(false);
    });
    EXPECT_TRUE(eventually([&] {
      return read([&](RouterInstance* at) {
        return at->routes[routerGetSourceId("far")].interface == east;
      });
    }));
    return link;
  }
  static void heard(const std::string& start, const std::string& end) {
    routerUpdateLink(routerGetSourceId(start.c_str()), routerGetSourceId(end.c_str()),
                     LinkUpdate::kReceived, 1, 1, routerNow() - 1, -1);
  }
  // The subjects of the messages of that kind on the link, with their
  // first source.
  static std::vector<std::pair<std::string, std::string>> carried(NeighborLink* link,
                                                                  const std::string& rtype) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const Linked::Arrival& arrival : Linked::kind(link, rtype))
      found.emplace_back(subjectOf(arrival.message), text(arrival.message, "src"));
    return found;
  }

  size_t mark_ = 0;
  int markers_ = 0;
  std::list<NeighborLink> links_;  // outlive the instance
};

using Carried = std::vector<std::pair<std::string, std::string>>;

// Real applications: their listens reach the router in the daemon's
// LISTEN advisories, the network itself listens, and with a route to a
// source that exports the subject the subscription goes upstream; the
// application's end cancels it there.
TEST_F(SessionManagerTest, ApplicationListensBecomeTheNetworksInterestAndGoUpstream) {
  NeighborLink* east = upstream("A.>");
  ASSERT_NE(east, nullptr);
  auto application = std::make_unique<test::Application>(service_, router_->daemon().daemonSpec());
  application->listen("A.x");
  ASSERT_TRUE(eventually([&] { return listening("A.x"); })) << since();
  EXPECT_TRUE(loggedSince("lan1: host " + dotted(own_) + ":0: listen start for A.x.")) << since();
  ASSERT_TRUE(Linked::awaitKind(east, "rsub", 1)) << since();
  EXPECT_EQ(carried(east, "rsub"), (Carried{{"A.x", "far"}}));

  application.reset();
  EXPECT_TRUE(eventually([&] { return !listening("A.x"); })) << since();
  EXPECT_TRUE(loggedSince("lan1: host " + dotted(own_) + ":0: listen stop for A.x.")) << since();
  ASSERT_TRUE(Linked::awaitKind(east, "rcan", 1)) << since();
  EXPECT_EQ(carried(east, "rcan"), (Carried{{"A.x", "far"}}));
  EXPECT_EQ(Linked::settledCount(east, "rsub"), 1u);
}

// A network added after its applications listen asks its own daemon for
// its sessions and their subscriptions.
TEST_F(SessionManagerTest, ANetworkAddedAfterItsApplicationsListenLearnsThemByResync) {
  const std::string service = std::to_string(test::freePort());
  test::Application early(service, router_->daemon().daemonSpec());
  early.listen("R.a");
  early.listen("R.b.>");
  int32_t late = 0;
  ASSERT_EQ(router_->addLocalNetwork(name_, "late", service, nullptr, &late), VEXA_SUCCESS)
      << router_->lastError();
  ASSERT_TRUE(eventually([&] { return resynced(late); })) << since();
  EXPECT_TRUE(listening("R.a", late));
  EXPECT_TRUE(listening("R.b.>", late));
  const std::string own = dotted(read([&](RouterInstance* at) {
                            return at->interfaces[late]->lanAddress;
                          })) +
                          ":0";
  for (const std::string& line :
       {"late: sending request to host " + own + ".", "late: received response from host " + own + ".",
        "late: host " + own + ": resync subscription: R.a",
        "late: host " + own + ": resync subscription: R.b.>"})
    EXPECT_NE(since().find(line), std::string::npos) << line << "\n" << since();
  EXPECT_EQ(timesSince("late: cannot synchronize"), 0u);
  // The listens of the applications that come later count as well.
  early.listen("R.c");
  EXPECT_TRUE(eventually([&] { return listening("R.c", late); })) << since();
}

// The router's own listeners on the network (its hidden data transport
// listens to what neighbours subscribe through the network) raise no
// LISTEN advisory, and a resync of its daemon does not take them for the
// network's interest either; an application's listen comes back.
TEST_F(SessionManagerTest, TheRoutersOwnListenersAreNotTheNetworksInterest) {
  vexaEvent forwarded = 0;
  router_->entered(name_, [&](RouterInstance* at) {
    RouterInterface* lan = at->interfaces[index_];
    const void* closure = reinterpret_cast<const void*>(static_cast<uintptr_t>(lan->servicePort));
    EXPECT_EQ(vexaEvent_CreateListener(&forwarded, lan->queue, lan->dataIntake, lan->dataTransport,
                                       "H.x", closure),
              VEXA_SUCCESS);
  });
  test::Application application(service_, router_->daemon().daemonSpec());
  application.listen("H.y");
  ASSERT_TRUE(eventually([&] { return listening("H.y"); })) << since();
  EXPECT_FALSE(listening("H.x"));
  host("STOP", own_);
  host("STATUS", own_);
  ASSERT_TRUE(loggedSince("lan1: received response from host " + dotted(own_) + ":0.")) << since();
  ASSERT_TRUE(eventually([&] { return resynced(index_); })) << since();
  EXPECT_TRUE(listening("H.y"));
  EXPECT_FALSE(listening("H.x")) << since();
  router_->entered(name_, [&](RouterInstance*) { vexaEvent_DestroyEx(forwarded, nullptr); });
}

// Two sessions on a subject are one subscription: the first stop leaves it,
// the second cancels it. A stop with listeners left for a session that did
// not hold the subject tells of a start that was missed.
TEST_F(SessionManagerTest, TwoSessionsOnASubjectAreOneSubscriptionUntilTheLastStops) {
  NeighborLink* east = upstream("C.>");
  ASSERT_NE(east, nullptr);
  const uint32_t h = hostAt(1, 1);
  known(h);
  listen("START", session(h, "s1"), "C.x", 1);
  listen("START", session(h, "s2"), "C.x", 1);
  ASSERT_TRUE(eventually([&] { return sessionsOn("C.x") == 2; })) << since();
  EXPECT_TRUE(listening("C.x"));
  listen("STOP", session(h, "s1"), "C.x", 0);
  ASSERT_TRUE(eventually([&] { return sessionsOn("C.x") == 1; })) << since();
  EXPECT_TRUE(listening("C.x"));
  EXPECT_FALSE(hasSession(session(h, "s1"))) << "its last subject stopped";
  listen("STOP", session(h, "s2"), "C.x", 0);
  EXPECT_TRUE(eventually([&] { return !listening("C.x"); })) << since();
  EXPECT_EQ(Linked::settledCount(east, "rsub"), 1u);
  EXPECT_EQ(Linked::settledCount(east, "rcan"), 1u);

  // A session not known at all is not made by a stop.
  listen("STOP", session(h, "s3"), "C.y", 2);
  ASSERT_TRUE(marked());
  EXPECT_FALSE(hasSession(session(h, "s3")));
  listen("START", session(h, "s3"), "C.z", 1);
  listen("STOP", session(h, "s3"), "C.y", 2);
  ASSERT_TRUE(eventually([&] { return sessionsOn("C.y") == 1; })) << since();
  EXPECT_TRUE(listening("C.y"));
  listen("STOP", session(h, "s3"), "C.y", 1);
  ASSERT_TRUE(marked());
  EXPECT_EQ(sessionsOn("C.y"), 1) << "listeners are left";
  listen("STOP", session(h, "s3"), "C.y", 0);
  EXPECT_TRUE(eventually([&] { return !listening("C.y"); })) << since();
  EXPECT_TRUE(hasSession(session(h, "s3"))) << "it still holds C.z";
}

// A host that does not answer its resync request is taken as stopped after
// 15 s: its sessions go and the next host is asked.
TEST_F(SessionManagerTest, AHostThatDoesNotAnswerLosesItsSessionsAndTheNextIsAsked) {
  const uint32_t first = hostAt(2, 1), second = hostAt(2, 2);
  host("STATUS", first);
  ASSERT_TRUE(loggedSince("lan1: sending request to host " + dotted(first) + ":0.")) << since();
  host("STATUS", second);
  // Heard while the first host is resynced, neither waiting nor held.
  listen("START", session(first, "s"), "D.x", 1);
  ASSERT_TRUE(eventually([&] { return listening("D.x"); })) << since();
  // So is a host not known yet; it may then wait for its own resync and
  // stop meanwhile: its sessions go with it.
  const uint32_t third = hostAt(2, 3);
  listen("START", session(third, "s"), "D.y", 1);
  ASSERT_TRUE(eventually([&] { return listening("D.y"); })) << since();
  host("STATUS", third);
  host("STOP", third);
  EXPECT_TRUE(eventually([&] { return !listening("D.y"); })) << since();
  advance(14);
  ASSERT_TRUE(marked());
  EXPECT_TRUE(listening("D.x"));
  EXPECT_EQ(timesSince("timeout resync'ing"), 0u);
  advance(1.5);
  EXPECT_TRUE(loggedSince("lan1: timeout resync'ing with " + dotted(first) + ":0.")) << since();
  EXPECT_TRUE(eventually([&] { return !listening("D.x"); })) << since();
  EXPECT_FALSE(hasSession(session(first, "s")));
  EXPECT_TRUE(loggedSince("lan1: sending request to host " + dotted(second) + ":0.")) << since();
  advance(15.5);
  EXPECT_TRUE(loggedSince("lan1: timeout resync'ing with " + dotted(second) + ":0.")) << since();
  EXPECT_EQ(resyncState(), kSmIdle);
  EXPECT_FALSE(synced(smHostKey(first, 0)));
}

// A data loss of a host ends its sessions; for 180 s its status reports
// and listens are not taken up, then it is resynced.
TEST_F(SessionManagerTest, ADataLossEndsAHostsSessionsAndHoldsItFor180Seconds) {
  const uint32_t h = hostAt(3, 1);
  const std::string request = "lan1: sending request to host " + dotted(h) + ":0.";
  known(h);
  listen("START", session(h, "s"), "E.x", 1);
  ASSERT_TRUE(eventually([&] { return listening("E.x"); })) << since();
  fake_->advisory("_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", h);
  EXPECT_TRUE(eventually([&] { return !listening("E.x"); })) << since();
  EXPECT_FALSE(hasSession(session(h, "s")));
  for (double step : {0.0, 179.0}) {
    advance(step);
    host("STATUS", h);
    listen("START", session(h, "s"), "E.y", 1);
    ASSERT_TRUE(marked());
    EXPECT_EQ(timesSince(request), 0u) << "held " << step << " s";
    EXPECT_EQ(sessionsOn("E.y"), 0);
  }
  advance(1.5);
  EXPECT_TRUE(loggedSince(request)) << since();
  advance(15.5);
  EXPECT_TRUE(loggedSince("lan1: timeout resync'ing with " + dotted(h) + ":0.")) << since();
}

// Another host's daemon answers: its session names (the last asked for
// first), then each session's subscriptions, in parts until "end", with a
// prefix for the unnamed subjects after "pfx", other named fields skipped,
// nothing of an inactive session; answers to other reply subjects and
// fields of other types are not taken.
TEST_F(SessionManagerTest, AHostsAnswersRebuildItsSessions) {
  const uint32_t h = hostAt(5, 1);
  const std::string a = session(h, "a"), b = session(h, "b");
  host("STATUS", h);
  ASSERT_TRUE(eventually([&] { return resyncState() == kSmAwaitingSessions; })) << since();
  const std::string names = replySubject();
  EXPECT_EQ(names.rfind("_INBOX.", 0), 0u) << names;
  EXPECT_NE(names.find(".SM."), std::string::npos) << names;
  publish(names + "0", [&](vexaMsg m) { vexaMsg_AddStringEx(m, nullptr, a.c_str(), 0); });
  ASSERT_TRUE(marked());
  EXPECT_EQ(resyncState(), kSmAwaitingSessions) << "another reply subject";
  answer([&](vexaMsg m) {
    vexaMsg_AddStringEx(m, nullptr, a.c_str(), 0);
    vexaMsg_AddStringEx(m, nullptr, "", 0);
    vexaMsg_AddStringEx(m, nullptr, "no..session", 0);
    vexaMsg_AddU32Ex(m, nullptr, 7, 0);
    vexaMsg_AddStringEx(m, nullptr, b.c_str(), 0);
  });
  ASSERT_TRUE(eventually([&] { return askedSession() == b; })) << since();
  const std::string parts = replySubject();
  EXPECT_NE(parts, names);
  answer([&](vexaMsg m) {
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "G.kept", 0);
    vexaMsg_AddStringAsSubjectEx(m, "pfx", "G.p", 0);
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "one", 0);
    vexaMsg_AddStringAsSubjectEx(m, "skip", "G.skipped", 0);
    vexaMsg_AddStringEx(m, nullptr, "G.text", 0);
  });
  ASSERT_TRUE(eventually([&] { return sessionsOn("G.p.one") == 1; })) << since();
  EXPECT_EQ(sessionsOn("G.kept"), 1);
  EXPECT_EQ(replySubject(), parts) << "no \"end\": more answers to come";
  answer([&](vexaMsg m) {
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "G.last", 0);
    vexaMsg_AddI32Ex(m, "end", 1, 0);
  });
  ASSERT_TRUE(eventually([&] { return askedSession() == a; })) << since();
  EXPECT_TRUE(listening("G.last"));
  answer([&](vexaMsg m) {
    vexaMsg_AddU8Ex(m, "not-active", 1, 0);
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "G.inactive", 0);
    vexaMsg_AddI32Ex(m, "end", 1, 0);
  });
  ASSERT_TRUE(eventually([&] { return resyncState() == kSmIdle; })) << since();
  EXPECT_TRUE(synced(smHostKey(h, 0)));
  EXPECT_TRUE(hasSession(b));
  EXPECT_FALSE(hasSession(a));
  for (const char* subject : {"G.skipped", "G.text", "G.inactive", "one"})
    EXPECT_EQ(sessionsOn(subject), 0) << subject;
  EXPECT_EQ(timesSince("lan1: host " + dotted(h) + ":0: resync subscription: "), 3u) << since();
}

// Stops that come while the answer of a session is awaited: a LISTEN.STOP
// keeps the subject out of the answer (made before the stop), a
// SESSION.STOP ends the session once the resync moves on.
TEST_F(SessionManagerTest, StopsWhileAnAnswerIsAwaitedKeepWhatStoppedOut) {
  const uint32_t h = hostAt(7, 1);
  const std::string a = session(h, "a"), b = session(h, "b");
  host("STATUS", h);
  ASSERT_TRUE(eventually([&] { return resyncState() == kSmAwaitingSessions; })) << since();
  answer([&](vexaMsg m) {
    vexaMsg_AddStringEx(m, nullptr, a.c_str(), 0);
    vexaMsg_AddStringEx(m, nullptr, b.c_str(), 0);
  });
  ASSERT_TRUE(eventually([&] { return askedSession() == b; })) << since();
  listen("STOP", b, "S.stopped", 0);
  ASSERT_TRUE(marked());
  answer([&](vexaMsg m) {
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "S.stopped", 0);
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "S.kept", 0);
    vexaMsg_AddI32Ex(m, "end", 1, 0);
  });
  ASSERT_TRUE(eventually([&] { return askedSession() == a; })) << since();
  EXPECT_EQ(sessionsOn("S.kept"), 1);
  EXPECT_EQ(sessionsOn("S.stopped"), 0);
  sessionStop(a);
  ASSERT_TRUE(marked());
  answer([&](vexaMsg m) {
    vexaMsg_AddStringAsSubjectEx(m, nullptr, "S.gone", 0);
    vexaMsg_AddI32Ex(m, "end", 1, 0);
  });
  ASSERT_TRUE(eventually([&] { return resyncState() == kSmIdle; })) << since();
  EXPECT_FALSE(hasSession(a));
  EXPECT_FALSE(listening("S.gone"));
  EXPECT_TRUE(hasSession(b));
}

// Advisories that change nothing: those of routers ("src", "ro"), "_LOCAL"
// subjects, a host whose sessions are not known, and every malformed one;
// each is followed by a marker, so that it was taken in before the check.
TEST_F(SessionManagerTest, RouterLocalAndMalformedAdvisoriesChangeNothing) {
  const uint32_t h = hostAt(4, 1);
  const std::string kept = session(h, "kept");
  known(h);
  listen("START", kept, "F.keep", 1);
  ASSERT_TRUE(eventually([&] { return sessionsOn("F.keep") == 1; })) << since();
  const std::string id = session(h, "s");
  const auto plain = [&](const std::string& kind, const std::string& subject,
                         const Fields& fields) {
    publish("_QV.INFO.SYSTEM." + kind + "." + subject, fields);
  };
  struct Case {
    const char* what;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"a router's listen (src)",
       [&] { listen("START", id, "F.a", 1, [](vexaMsg m) { vexaMsg_AddStringEx(m, "src", "r1", 0); }); }},
      {"a router's listen (ro)",
       [&] { listen("START", id, "F.b", 1, [&](vexaMsg m) { vexaMsg_AddIPAddr32Ex(m, "ro", h, 0); }); }},
      {"a _LOCAL subject", [&] { listen("START", id, "_LOCAL.F", 1); }},
      {"a host not known", [&] { listen("START", session(hostAt(4, 99), "s"), "F.c", 1); }},
      {"no id", [&] { plain("LISTEN.START", "F.d", [](vexaMsg m) {
                   vexaMsg_AddStringEx(m, "sub", "F.d", 0);
                   vexaMsg_AddI32Ex(m, "refcnt", 1, 0);
                 }); }},
      {"id of another type", [&] { plain("LISTEN.START", "F.e", [](vexaMsg m) {
                                 vexaMsg_AddI32Ex(m, "id", 1, 0);
                                 vexaMsg_AddStringEx(m, "sub", "F.e", 0);
                                 vexaMsg_AddI32Ex(m, "refcnt", 1, 0);
                               }); }},
      {"an id that is no subject", [&] { listen("START", "a..b", "F.f", 1); }},
      {"no sub", [&] { plain("LISTEN.START", "F.g", [&](vexaMsg m) {
                    vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
                    vexaMsg_AddI32Ex(m, "refcnt", 1, 0);
                  }); }},
      {"sub that is no subject", [&] { plain("LISTEN.START", "F.h", [&](vexaMsg m) {
                                     vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
                                     vexaMsg_AddStringEx(m, "sub", "F..h", 0);
                                     vexaMsg_AddI32Ex(m, "refcnt", 1, 0);
                                   }); }},
      {"no refcnt", [&] { plain("LISTEN.START", "F.i", [&](vexaMsg m) {
                       vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
                       vexaMsg_AddStringEx(m, "sub", "F.i", 0);
                     }); }},
      {"refcnt as text", [&] { plain("LISTEN.START", "F.j", [&](vexaMsg m) {
                            vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
                            vexaMsg_AddStringEx(m, "sub", "F.j", 0);
                            vexaMsg_AddStringEx(m, "refcnt", "1", 0);
                          }); }},
      {"cid of another type",
       [&] { listen("START", id, "F.k", 1, [](vexaMsg m) { vexaMsg_AddU32Ex(m, "cid", 7, 0); }); }},
      {"neither START nor STOP", [&] { listen("BEGIN", id, "F.l", 1); }},
      {"a router's stop", [&] {
         listen("STOP", kept, "F.keep", 0, [](vexaMsg m) { vexaMsg_AddStringEx(m, "src", "r1", 0); });
       }},
      {"a router's session stop", [&] {
         plain("SESSION.STOP", hexOf(h), [&](vexaMsg m) {
           vexaMsg_AddStringEx(m, "id", kept.c_str(), 0);
           vexaMsg_AddStringEx(m, "src", "r1", 0);
         });
       }},
      {"a session stop without id", [&] { plain("SESSION.STOP", hexOf(h), nullptr); }},
      {"a session stop with an id of another type",
       [&] { plain("SESSION.STOP", hexOf(h), [](vexaMsg m) { vexaMsg_AddU32Ex(m, "id", 1, 0); }); }},
      {"a session start", [&] {
         plain("SESSION.START", hexOf(h),
               [&](vexaMsg m) { vexaMsg_AddStringEx(m, "id", kept.c_str(), 0); });
       }},
      {"a router's host stop",
       [&] { host("STOP", h, [&](vexaMsg m) { vexaMsg_AddIPAddr32Ex(m, "ro", h, 0); }); }},
      {"a host stop without hostaddr", [&] { plain("HOST.STOP", hexOf(h), nullptr); }},
      {"a host stop with hostaddr as text", [&] {
         plain("HOST.STOP", hexOf(h),
               [&](vexaMsg m) { vexaMsg_AddStringEx(m, "hostaddr", dotted(h).c_str(), 0); });
       }},
      {"a host stop with cid of another type",
       [&] { host("STOP", h, [](vexaMsg m) { vexaMsg_AddI32Ex(m, "cid", 0, 0); }); }},
      {"a host status of no address", [&] { host("STATUS", 0xFFFFFFFF); }},
      {"a host status of address 0", [&] { host("STATUS", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    ASSERT_TRUE(marked());
    EXPECT_EQ(sessionsOn("F.keep"), 1);
    EXPECT_TRUE(hasSession(kept));
    EXPECT_TRUE(synced(smHostKey(h, 0)));
    EXPECT_EQ(resyncState(), kSmIdle);
  }
  for (const char* subject : {"F.a", "F.b", "_LOCAL.F", "F.c", "F.d", "F.e", "F.f", "F.g", "F.h",
                              "F.i", "F.j", "F.k", "F.l"})
    EXPECT_FALSE(listening(subject)) << subject;
  EXPECT_FALSE(hasSession(id));
  // The forms that count: "refcnt" as a U32, and a negative one as 0.
  plain("LISTEN.START", "F.m", [&](vexaMsg m) {
    vexaMsg_AddStringEx(m, "id", id.c_str(), 0);
    vexaMsg_AddStringEx(m, "sub", "F.m", 0);
    vexaMsg_AddU32Ex(m, "refcnt", 1, 0);
  });
  ASSERT_TRUE(eventually([&] { return listening("F.m"); })) << since();
  listen("STOP", id, "F.m", -1);
  EXPECT_TRUE(eventually([&] { return !listening("F.m"); })) << since();
}

// A session with hundreds of subjects leaves them in metered rounds of 100
// interest nodes; a session removed while the walk runs joins it, and the
// walk starts over for the subjects it had passed already.
TEST_F(SessionManagerTest, ASessionWithManySubjectsIsRemovedInMeteredRounds) {
  const uint32_t h = hostAt(6, 1);
  known(h);
  const auto fill = [&](const std::string& big, const std::string& small, const std::string& tag) {
    for (int i = 0; i < 300; ++i) listen("START", big, tag + std::to_string(i), 1);
    for (int i = 290; i < 300; ++i) listen("START", small, tag + std::to_string(i), 1);
    ASSERT_TRUE(eventually([&] { return sessionsOn(tag + "299") == 2; })) << since();
  };
  const std::string lanName = read([&](RouterInstance* at) { return std::string(lan(at)->name); });
  fill(session(h, "big"), session(h, "small"), "H.");
  sessionStop(session(h, "big"));
  EXPECT_TRUE(loggedSince("metered op: finished REMOVE_SESSION: " + lanName + ".")) << since();
  EXPECT_NE(since().find("metered op: start REMOVE_SESSION: " + lanName + ", subCount: "),
            std::string::npos);
  EXPECT_NE(since().find(", inProgress: 0, defunctSessions: 1."), std::string::npos);
  EXPECT_GE(read([&](RouterInstance* at) { return lan(at)->removeSessionWork->rounds; }), 2u)
      << "300 nodes, 100 a round";
  EXPECT_FALSE(listening("H.0"));
  EXPECT_FALSE(listening("H.289"));
  EXPECT_TRUE(listening("H.295"));
  EXPECT_EQ(sessionsOn("H.295"), 1);

  fill(session(h, "big2"), session(h, "small2"), "J.");
  router_->entered(name_, [&](RouterInstance* at) {
    SessionManager* sm = lan(at)->sessionManager;
    smRemoveSession(lan(at), smFindSession(sm, Binary(session(h, "big2")).bytes));
    routerProcessWorkList(lan(at)->removeSessionWork);  // the newest 100 nodes
    smRemoveSession(lan(at), smFindSession(sm, Binary(session(h, "small2")).bytes));
  });
  EXPECT_TRUE(eventually([&] {
    return timesSince("metered op: finished REMOVE_SESSION: " + lanName + ".") == 2;
  })) << since();
  EXPECT_NE(since().find(", inProgress: 1, defunctSessions: 2."), std::string::npos) << since();
  EXPECT_NE(since().find("metered op: reset REMOVE_SESSION: " + lanName + ", subCount: "),
            std::string::npos)
      << since();
  for (const char* subject : {"J.0", "J.295", "J.299"}) EXPECT_FALSE(listening(subject)) << subject;
  EXPECT_TRUE(listening("H.295"));
}

// A network withdrawn while a session's removal runs: the withdrawal lets
// the session's nodes go first, so the removal's walk, over a node of a
// neighbour's interest, finds none of what is left. What is left goes at
// once after a pass that took nothing out, the walk ends and the network's
// interface goes.
TEST_F(SessionManagerTest, ANetworkWithdrawnDuringARemovalGoesWhenTheRemovalEnds) {
  NeighborLink* westLink = nullptr;
  const int32_t west = upNeighbor("west", westLink);
  ASSERT_GT(west, 0);
  const uint32_t h = hostAt(8, 1);
  known(h);
  const std::string big = session(h, "big");
  for (int i = 0; i < 300; ++i) listen("START", big, "K." + std::to_string(i), 1);
  ASSERT_TRUE(eventually([&] { return sessionsOn("K.299") == 1; })) << since();
  router_->entered(name_, [&](RouterInstance* at) {
    vexaMsg rsub = messageWith([&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "rtype", "rsub", 0);
      vexaMsg_AddSubjectEx(m, "sub", Binary("W.x").bytes, 0);
      vexaMsg_AddStringEx(m, "src", name_.c_str(), 0);
    });
    routerDispatchMessage(west, "rsub", rsub);
    vexaMsg_Destroy(rsub);
    RouterInterface* one = lan(at);
    routerRemoveLocalNetwork(one);
    smRemoveSession(one, smFindSession(one->sessionManager, Binary(big).bytes));
    while (one->withdrawWork->active) routerProcessWorkList(one->withdrawWork);
    EXPECT_EQ(at->nodeCount, 1) << "the neighbour's node is left";
  });
  EXPECT_TRUE(eventually([&] {
    return read([&](RouterInstance* at) { return !isLocalNetwork(at, index_); });
  })) << since();
  EXPECT_EQ(nodeCount(), 1);
}

}  // namespace
}  // namespace vexa::qvd
