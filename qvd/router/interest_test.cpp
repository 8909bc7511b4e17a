// Subject interest on the routing build of the engine in the test
// process, with the library clock driven by the test: the interned sets
// nodes share, pending changes that cancel out, subscriptions that follow
// the routes and the neighbours, the walks of the work list, and the
// interest sender's messages, rounds and budget. Neighbours are up on links
// of the test's, whose far end keeps what the router sends; what peers
// send is handed to the router's dispatch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "support/linked_router_suite.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::NeighborLink;
using Arrival = test::LinkedRouterSuite::Arrival;
using Strings = std::vector<std::string>;

struct Binary {
  unsigned char bytes[VEXA_SUBJECT_BUFFER_SIZE];
  explicit Binary(const std::string& text) {
    EXPECT_GT(_vexaSubject_InitFromString(bytes, sizeof bytes, text.c_str()), 0) << text;
  }
};

// An interest message as a peer sends it.
struct Interest {
  std::string rtype;
  Strings subjects;
  Strings sources;
  std::optional<std::string> exporter = std::nullopt;
};

vexaMsg messageOf(const Interest& interest) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddStringEx(message, "rtype", interest.rtype.c_str(), 0);
  if (interest.exporter) vexaMsg_AddStringEx(message, "exptr", interest.exporter->c_str(), 0);
  for (const std::string& subject : interest.subjects)
    vexaMsg_AddSubjectEx(message, "sub", Binary(subject).bytes, 0);
  for (const std::string& source : interest.sources)
    vexaMsg_AddStringEx(message, "src", source.c_str(), 0);
  return message;
}

// Every String field of that name, in order.
Strings texts(vexaMsg message, const char* name) {
  Strings found;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS && field.name != nullptr &&
        std::string(field.name) == name && field.type == VEXAMSG_STRING)
      found.emplace_back(field.data.str);
  }
  return found;
}

std::string subjectOf(vexaMsg message) {
  vexaMsgField field{};
  char text[VEXA_SUBJECT_BUFFER_SIZE] = "";
  if (vexaMsg_GetFieldEx(message, "sub", &field, 0) == VEXA_SUCCESS &&
      field.type == VEXAMSG_SUBJECT)
    _vexaSubject_ToString(text, sizeof text, field.data.buf);
  return text;
}

uint32_t byteSize(vexaMsg message) {
  uint32_t size = 0;
  vexaMsg_GetByteSize(message, &size);
  return size;
}

class SubjectInterest : public test::LinkedRouterSuite {
 public:
  void SetUp() override {
    LinkedRouterSuite::SetUp();
    savedLog_ = logFlags().load();
    logFlags().store(savedLog_ | kLogInterest);
  }
  void TearDown() override {
    logFlags().store(savedLog_);
    LinkedRouterSuite::TearDown();
  }

  // Hands the messages to the router's dispatch in one entry of the lock.
  void receive(int32_t index, const std::vector<Interest>& messages) {
    router_->entered(name_, [&](RouterInstance*) {
      for (const Interest& interest : messages) {
        vexaMsg message = messageOf(interest);
        routerDispatchMessage(index, interest.rtype.c_str(), message);
        vexaMsg_Destroy(message);
      }
    });
  }
  void receive(int32_t index, const Interest& interest) { receive(index, std::vector{interest}); }

  // The node's set of that kind, or none without a node.
  InterestSet* setOf(const std::string& subject, InterestSet* InterestNode::*field) {
    return read([&](RouterInstance*) -> InterestSet* {
      InterestNode* node = routerFindSubjectNode(Binary(subject).bytes, false);
      return node != nullptr ? node->*field : nullptr;
    });
  }
  bool sent(const std::string& subject, const std::string& source, int32_t index) {
    return read([&](RouterInstance*) {
      InterestNode* node = routerFindSubjectNode(Binary(subject).bytes, false);
      return node != nullptr && routerSetHas(node->sentInterest, id(source), index);
    });
  }
  int32_t nodeCount() {
    return read([](RouterInstance* at) { return at->nodeCount; });
  }
  uint32_t setCount() {
    return read([](RouterInstance*) { return routerInternedSetCount(); });
  }
  // The subjects and sources of the messages of that kind on the link.
  static std::vector<std::pair<std::string, Strings>> carried(NeighborLink* link,
                                                              const std::string& rtype) {
    std::vector<std::pair<std::string, Strings>> found;
    for (const Arrival& arrival : kind(link, rtype))
      found.emplace_back(subjectOf(arrival.message), texts(arrival.message, "src"));
    return found;
  }

  // West asks, east is the way to the far sources.
  void westAndEast(const Strings& sources) {
    west_ = upNeighbor("west", westLink_);
    east_ = upNeighbor("east", eastLink_);
    ASSERT_GT(west_, 0);
    ASSERT_GT(east_, 0);
    reachThrough("east", sources);
    ASSERT_TRUE(eventually([&] {
      return read([&](RouterInstance* at) {
        for (const std::string& source : sources)
          if (at->routes[id(source)].interface != east_) return false;
        return true;
      });
    }));
  }

  int32_t west_ = -1, east_ = -1;
  NeighborLink *westLink_ = nullptr, *eastLink_ = nullptr;

 private:
  int32_t savedLog_ = 0;
};

// Nodes with the same interest hold one set; a change makes or finds
// another and leaves the first as it was; when the interest goes, every
// reference is back with the empty set.
TEST_F(SubjectInterest, IdenticalInterestSharesOneSetUntilItChanges) {
  westAndEast({"far-1", "far-2"});
  const uint32_t baseline = setCount();
  receive(west_, Interest{"rsub", {"A.x", "A.y"}, {"far-1"}});
  InterestSet* shared = setOf("A.x", &InterestNode::receivedInterest);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(setOf("A.y", &InterestNode::receivedInterest), shared);
  EXPECT_EQ(setOf("A.y", &InterestNode::sentInterest), setOf("A.x", &InterestNode::sentInterest));

  receive(west_, Interest{"rsub", {"A.x"}, {"far-2"}});
  InterestSet* widened = setOf("A.x", &InterestNode::receivedInterest);
  EXPECT_NE(widened, shared);
  EXPECT_EQ(setOf("A.y", &InterestNode::receivedInterest), shared);
  EXPECT_TRUE(read([&](RouterInstance*) {
    return routerSetHas(shared, id("far-1"), west_) && !routerSetHas(shared, id("far-2"), west_) &&
           routerSetHas(widened, id("far-2"), west_);
  }));
  // A third subject with the wider interest finds the set already made.
  receive(west_, Interest{"rsub", {"A.z"}, {"far-1", "far-2"}});
  // Sent (the sender may have joined a subject's sources into one
  // message), or the cancels below would only cancel what is pending.
  ASSERT_TRUE(eventually([&] {
    size_t sources = 0;
    for (const auto& [subject, carriedSources] : carried(eastLink_, "rsub"))
      sources += carriedSources.size();
    return sources == 5;
  })) << ::testing::PrintToString(carried(eastLink_, "rsub"));
  EXPECT_EQ(setOf("A.z", &InterestNode::receivedInterest), widened);

  receive(west_, {Interest{"rcan", {"A.x", "A.z"}, {"far-1", "far-2"}},
                  Interest{"rcan", {"A.y"}, {"far-1"}}});
  EXPECT_TRUE(eventually([&] { return nodeCount() == 0 && setCount() == baseline; }))
      << nodeCount() << " nodes, " << setCount() << " sets against " << baseline;
  EXPECT_EQ(settledCount(eastLink_, "rcan"), 3u);
}

// A subscription still pending when its cancel comes is never sent, nor
// is the cancel.
TEST_F(SubjectInterest, ASubscribeAndACancelPendingTogetherCancelOut) {
  westAndEast({"far-1"});
  receive(west_, {Interest{"rsub", {"B.x"}, {"far-1"}}, Interest{"rcan", {"B.x"}, {"far-1"}}});
  EXPECT_EQ(settledCount(eastLink_, "rsub"), 0u);
  EXPECT_EQ(settledCount(eastLink_, "rcan"), 0u);
  EXPECT_EQ(nodeCount(), 0);
}

// When the route moves, one recomputation cancels on the old first hop and
// subscribes on the new one.
TEST_F(SubjectInterest, ARouteChangeMovesTheSubscription) {
  westAndEast({"far-1"});
  receive(west_, Interest{"rsub", {"C.x"}, {"far-1"}});
  ASSERT_TRUE(awaitKind(eastLink_, "rsub", 1));
  NeighborLink* northLink = nullptr;
  const int32_t north = upNeighbor("north", northLink);
  ASSERT_GT(north, 0);
  reachThrough("north", {"far-1"});
  reachThrough("east", {"far-1"}, kLinkDownCost, 2);
  ASSERT_TRUE(awaitKind(northLink, "rsub", 1)) << log();
  ASSERT_TRUE(awaitKind(eastLink_, "rcan", 1)) << log();
  EXPECT_EQ(carried(northLink, "rsub"),
            (std::vector<std::pair<std::string, Strings>>{{"C.x", {"far-1"}}}));
  EXPECT_EQ(carried(eastLink_, "rcan"),
            (std::vector<std::pair<std::string, Strings>>{{"C.x", {"far-1"}}}));
  EXPECT_TRUE(sent("C.x", "far-1", north));
  EXPECT_FALSE(sent("C.x", "far-1", east_));
}

// The first hop going down: the subscription held through it is dropped
// without a cancel and taken up on the next route.
TEST_F(SubjectInterest, TheFirstHopGoingDownMovesTheSubscriptionWithoutACancel) {
  westAndEast({"far-1"});
  NeighborLink* northLink = nullptr;
  const int32_t north = upNeighbor("north", northLink);
  ASSERT_GT(north, 0);
  reachThrough("north", {"far-1"}, 5);
  receive(west_, Interest{"rsub", {"D.x"}, {"far-1"}});
  ASSERT_TRUE(awaitKind(eastLink_, "rsub", 1));
  router_->entered(name_,
                   [&](RouterInstance* at) { routerDisconnectNeighbor(at->interfaces[east_], 0); });
  ASSERT_TRUE(awaitKind(northLink, "rsub", 1)) << log();
  EXPECT_TRUE(sent("D.x", "far-1", north));
  EXPECT_EQ(times("Sending cancel for [D.x]"), 0u) << log();
}

// A neighbour that goes down loses what it asked for: the subscription
// made for it is cancelled upstream and the node goes.
TEST_F(SubjectInterest, ANeighborGoingDownLosesItsInterest) {
  westAndEast({"far-1"});
  receive(west_, Interest{"rsub", {"E.x"}, {"far-1"}});
  ASSERT_TRUE(awaitKind(eastLink_, "rsub", 1));
  router_->entered(name_,
                   [&](RouterInstance* at) { routerDisconnectNeighbor(at->interfaces[west_], 0); });
  ASSERT_TRUE(awaitKind(eastLink_, "rcan", 1)) << log();
  EXPECT_EQ(carried(eastLink_, "rcan"),
            (std::vector<std::pair<std::string, Strings>>{{"E.x", {"far-1"}}}));
  EXPECT_TRUE(eventually([&] { return nodeCount() == 0; }));
}

// Interest in this router's own data is kept but never subscribed.
TEST_F(SubjectInterest, TheOwnSourceIsNeverSubscribed) {
  westAndEast({"far-1"});
  receive(west_, Interest{"rsub", {"F.x"}, {name_}});
  EXPECT_EQ(settledCount(eastLink_, "rsub"), 0u);
  EXPECT_EQ(settledCount(westLink_, "rsub"), 0u);
  EXPECT_TRUE(read([&](RouterInstance* at) {
    InterestNode* node = routerFindSubjectNode(Binary("F.x").bytes, false);
    return node != nullptr && routerSetHas(node->receivedInterest, 0, west_) &&
           node->sentInterest == at->emptySet;
  }));
}

// Nodes interested only in this router's own data: nothing is ever sent
// for them, so the walks run on them alone.
class InterestWalks : public SubjectInterest {
 public:
  void SetUp() override {
    SubjectInterest::SetUp();
    west_ = upNeighbor("west", westLink_);
    ASSERT_GT(west_, 0);
    std::vector<Interest> many;
    for (int i = 0; i < 30; ++i) many.push_back({"rsub", {"W." + std::to_string(i)}, {name_}});
    receive(west_, many);
    ASSERT_EQ(nodeCount(), 30);
    // The walk the neighbour's coming up started has ended.
    ASSERT_TRUE(eventually(
        [&] { return read([](RouterInstance* at) { return !at->recomputeWork->active; }); }));
  }
};

// A full request widens a changed-only walk, and every request restarts
// the walk at the newest node.
TEST_F(InterestWalks, AFullRequestWidensAChangedOnlyWalkAndEveryRequestRestartsIt) {
  router_->entered(name_, [&](RouterInstance* at) {
    WorkItem* walk = at->recomputeWork;
    routerScheduleRecompute(true);
    ASSERT_TRUE(walk->active);
    EXPECT_EQ(walk->changedOnly, 1);
    EXPECT_EQ(walk->cursor, at->nodeList);
    routerProcessWorkList(walk);
    ASSERT_TRUE(walk->active);
    EXPECT_NE(walk->cursor, at->nodeList);
    routerScheduleRecompute(true);
    EXPECT_EQ(walk->changedOnly, 1);
    EXPECT_EQ(walk->cursor, at->nodeList);
    routerProcessWorkList(walk);
    routerScheduleRecompute(false);
    EXPECT_EQ(walk->changedOnly, 0);
    EXPECT_EQ(walk->cursor, at->nodeList);
    routerProcessWorkList(walk);
    routerScheduleRecompute(true);
    EXPECT_EQ(walk->changedOnly, 0) << "a changed-only request narrowed a full walk";
  });
}

// The node under a walk's cursor freed: the cursor moves to the next
// older node and the walk goes on to its end.
TEST_F(InterestWalks, ANodeFreedUnderTheCursorDoesNotStopTheWalk) {
  router_->entered(name_, [&](RouterInstance* at) {
    WorkItem* walk = at->recomputeWork;
    routerScheduleRecompute(false);
    routerProcessWorkList(walk);
    InterestNode* underCursor = walk->cursor;
    ASSERT_NE(underCursor, nullptr);
    InterestNode* older = underCursor->older;
    unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
    routerNodeSubject(underCursor, subject);
    char text[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_ToString(text, sizeof text, subject);
    routerOnRemoteInterest(subject, false, 0, west_);
    EXPECT_EQ(at->nodeCount, 29) << text;
    EXPECT_EQ(walk->cursor, older);
    for (int round = 0; round < 10 && walk->active; ++round) routerProcessWorkList(walk);
    EXPECT_FALSE(walk->active);
  });
}

// One subject for 200 sources leaves in several messages of about 1300
// bytes each, the sources in order, each once.
TEST_F(SubjectInterest, TwoHundredSourcesLeaveInMessagesOfAbout1300Bytes) {
  Strings sources;
  for (int i = 0; i < 200; ++i) sources.push_back("source-" + std::to_string(1000 + i));
  westAndEast(sources);
  receive(west_, Interest{"rsub", {"G.x"}, sources});
  ASSERT_TRUE(eventually([&] {
    size_t total = 0;
    for (const auto& [subject, carriedSources] : carried(eastLink_, "rsub"))
      total += carriedSources.size();
    return total >= sources.size();
  }));
  const std::vector<Arrival> messages = kind(eastLink_, "rsub");
  ASSERT_GE(messages.size(), 3u);
  Strings all;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    vexaMsg message = messages[i].message;
    EXPECT_EQ(subjectOf(message), "G.x");
    uint8_t hop = 0xFF;
    EXPECT_EQ(vexaMsg_GetU8Ex(message, "hop", &hop, 0), VEXA_SUCCESS);
    EXPECT_EQ(hop, 0);
    const uint32_t size = byteSize(message);
    EXPECT_LE(size, 1300u + 40u);
    if (i + 1 < messages.size()) {
      EXPECT_GT(size, 1300u - 40u);
    }
    for (std::string& source : texts(message, "src")) all.push_back(std::move(source));
  }
  EXPECT_EQ(all, sources);
}

// Towards a router before 7.3 every message carries one source.
TEST_F(SubjectInterest, TowardsARouterBefore73EachMessageCarriesOneSource) {
  westAndEast({"far-1", "far-2", "far-3"});
  router_->entered(name_, [&](RouterInstance* at) { at->interfaces[east_]->peersBefore73 = 1; });
  receive(west_, Interest{"rsub", {"H.x"}, {"far-1", "far-2", "far-3"}});
  ASSERT_TRUE(awaitKind(eastLink_, "rsub", 3));
  EXPECT_EQ(carried(eastLink_, "rsub"),
            (std::vector<std::pair<std::string, Strings>>{
                {"H.x", {"far-1"}}, {"H.x", {"far-2"}}, {"H.x", {"far-3"}}}));
}

// Subscriptions pending with cancels go first, whatever came first.
TEST_F(SubjectInterest, SubscriptionsGoBeforeCancels) {
  westAndEast({"far-1"});
  receive(west_, Interest{"rsub", {"J.old"}, {"far-1"}});
  ASSERT_TRUE(awaitKind(eastLink_, "rsub", 1));
  receive(west_, {Interest{"rcan", {"J.old"}, {"far-1"}}, Interest{"rsub", {"J.new"}, {"far-1"}}});
  ASSERT_TRUE(awaitKind(eastLink_, "rcan", 1));
  Strings order;
  for (const Arrival& arrival : eastLink_->arrivals()) {
    const std::string rtype = test::textField(arrival.message, "rtype");
    if (rtype == "rsub" || rtype == "rcan")
      order.push_back(rtype + " " + subjectOf(arrival.message));
  }
  EXPECT_EQ(order, (Strings{"rsub J.old", "rsub J.new", "rcan J.old"}));
}

// More than the budget: what fits goes at once, the rest 0.02 s later on
// the driven clock, every subject once.
TEST_F(SubjectInterest, ASpentBudgetResumesAfterTwentyMilliseconds) {
  westAndEast({"far-1"});
  const std::string padding(100, 'p');
  std::vector<Interest> many;
  for (int i = 0; i < 120; ++i)
    many.push_back({"rsub", {"K." + padding + "." + std::to_string(i)}, {"far-1"}});
  const double start = clock::now();
  receive(west_, many);
  const size_t first = settledCount(eastLink_, "rsub");
  ASSERT_GT(first, 10u);
  ASSERT_LT(first, many.size());
  uint32_t firstBytes = 0;
  for (const Arrival& arrival : kind(eastLink_, "rsub")) {
    EXPECT_EQ(arrival.at, start);
    firstBytes += byteSize(arrival.message);
  }
  EXPECT_GE(firstBytes, uint32_t{kInterestBudget});
  advance(0.019);
  EXPECT_EQ(settledCount(eastLink_, "rsub"), first);
  advance(0.001);
  ASSERT_GT(settledCount(eastLink_, "rsub"), first);
  EXPECT_NEAR(kind(eastLink_, "rsub", first).front().at - start, 0.02, 1e-6);
  for (int step = 0; step < 20 && settledCount(eastLink_, "rsub") < many.size(); ++step)
    advance(0.02);
  Strings subjects;
  for (const auto& [subject, sources] : carried(eastLink_, "rsub")) subjects.push_back(subject);
  EXPECT_EQ(subjects.size(), many.size());
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(std::unique(subjects.begin(), subjects.end()), subjects.end());
}

// Interest messages from peers that name nothing usable change nothing.
TEST_F(SubjectInterest, InterestMessagesThatNameNothingChangeNothing) {
  westAndEast({"far-1"});
  vexaMsg wrongTypes = nullptr;
  vexaMsg_Create(&wrongTypes);
  vexaMsg_AddStringEx(wrongTypes, "rtype", "rsub", 0);
  vexaMsg_AddStringEx(wrongTypes, "sub", "L.text", 0);
  vexaMsg_AddU32Ex(wrongTypes, "src", 7, 0);
  vexaMsg_AddStringEx(wrongTypes, "src", "", 0);
  router_->entered(name_, [&](RouterInstance*) {
    routerDispatchMessage(west_, "rsub", wrongTypes);
    routerDispatchMessage(west_, "sreq", wrongTypes);
  });
  vexaMsg_Destroy(wrongTypes);
  receive(west_, {Interest{"rsub", {"L.x"}, {}},
                  // "lsub" belongs to local networks.
                  Interest{"lsub", {"L.x"}, {"far-1"}},
                  Interest{"lsub", {"L.x"}, {}, "00000000/nowhere"}, Interest{"sreq", {}, {}}});
  EXPECT_EQ(nodeCount(), 0);
  EXPECT_EQ(settledCount(eastLink_, "rsub"), 0u);
}

// Interest routed through a local network: one listener of the network's
// data transport per subject, an "sreq" naming this router's source name
// on the network queues its subscriptions again (one naming another router
// does not), and the cancel leaves no listener behind.
class LocalNetworkInterest : public SubjectInterest {
 public:
  void SetUp() override {
    SubjectInterest::SetUp();
    west_ = upNeighbor("west", westLink_);
    ASSERT_GT(west_, 0);
    ASSERT_EQ(
        router_->addLocalNetwork(name_, "lan1", std::to_string(test::freePort()), nullptr, &lan_),
        VEXA_SUCCESS)
        << router_->lastError();
    router_->entered(name_, [&](RouterInstance* at) {
      lanName_ = at->interfaces[lan_]->name;
      sourceName_ = at->interfaces[lan_]->sourceName;
      // "x" is reached through another router's network node.
      routerUpdateLink(0, id("node/lan1"), LinkUpdate::kOriginate, 0, 1, routerNow(), lan_);
      heard("node/lan1", name_, 0, 1);
      for (const char* source : {"x", "y"}) {
        heard("node/lan1", source, 0, 1);
        heard(source, "node/lan1", 1, 1);
      }
      if (routerRecomputeRoutes()) routerScheduleRecompute(false);
    });
    ASSERT_TRUE(eventually([&] {
      return read([&](RouterInstance* at) {
        return at->routes[id("x")].interface == lan_ && at->routes[id("y")].interface == lan_;
      });
    }));
  }
  bool listening(const std::string& subject) {
    return read([&](RouterInstance* at) {
      vexaEvent listener = 0;
      return vexaTransport_FindInterest(at->interfaces[lan_]->dataTransport, Binary(subject).bytes,
                                        &listener) != 0;
    });
  }
  std::string sendingLine(const std::string& subject, const std::string& source = "x") const {
    return "Sending subscription for [" + subject + "] to " + lanName_ + " for source " + source +
           ".";
  }
  void request(const std::string& name) {
    router_->entered(name_, [&](RouterInstance*) {
      vexaMsg message = nullptr;
      vexaMsg_Create(&message);
      vexaMsg_AddStringEx(message, "rtype", "sreq", 0);
      vexaMsg_AddStringEx(message, "name", name.c_str(), 0);
      routerDispatchMessage(lan_, "sreq", message);
      vexaMsg_Destroy(message);
    });
  }

  int32_t lan_ = -1;
  std::string lanName_, sourceName_;
};

TEST_F(LocalNetworkInterest, ARequestNamingThisRouterQueuesItsSubscriptionsAgain) {
  receive(west_, Interest{"rsub", {"M.x"}, {"x"}});
  ASSERT_TRUE(logged(sendingLine("M.x"))) << log();
  EXPECT_TRUE(listening("M.x"));
  request("00000001/lan1");
  EXPECT_FALSE(read([&](RouterInstance* at) {
    WorkItem* resend = at->interfaces[lan_]->resendWork;
    return resend != nullptr && resend->active;
  }));
  request(sourceName_);
  ASSERT_TRUE(eventually([&] { return times(sendingLine("M.x")) == 2; })) << log();
  receive(west_, Interest{"rcan", {"M.x"}, {"x"}});
  ASSERT_TRUE(logged("Sending cancel for [M.x] to " + lanName_ + " for source x.")) << log();
  EXPECT_FALSE(listening("M.x"));
}

// Subjects the client library refuses as listeners (past its 200 bytes, or
// an inbox it does not allow) come from peers: the subscription is dropped
// with a line and the router goes on.
TEST_F(LocalNetworkInterest, ASubjectTheLibraryRefusesAsAListenerIsDropped) {
  const std::string longSubject = std::string(100, 'a') + "." + std::string(100, 'b') + ".c";
  for (const std::string& subject : {longSubject, std::string("_INBOX.elsewhere.1")}) {
    SCOPED_TRACE(subject);
    receive(west_, Interest{"rsub", {subject}, {"x"}});
    EXPECT_TRUE(logged("Subscription for subject " + subject + " through " + lanName_ +
                       " dropped: listener refused"))
        << log();
    EXPECT_FALSE(listening(subject));
  }
  receive(west_, Interest{"rsub", {"N.x"}, {"x"}});
  EXPECT_TRUE(logged(sendingLine("N.x"))) << log();
  EXPECT_TRUE(listening("N.x"));
}

// A router before 7.3 on the network: each "lsub" carries one source.
TEST_F(LocalNetworkInterest, WithARouterBefore73OnTheNetworkEachLsubCarriesOneSource) {
  router_->entered(name_, [&](RouterInstance* at) { at->interfaces[lan_]->peersBefore73 = 1; });
  receive(west_, Interest{"rsub", {"R.x"}, {"x", "y"}});
  EXPECT_TRUE(logged(sendingLine("R.x", "x"))) << log();
  EXPECT_TRUE(logged(sendingLine("R.x", "y"))) << log();
  EXPECT_EQ(times("Sending subscription for [R.x] to " + lanName_ + " for sources:"), 0u);
  router_->entered(name_, [&](RouterInstance* at) { at->interfaces[lan_]->peersBefore73 = 0; });
  receive(west_, Interest{"rsub", {"R.y"}, {"x", "y"}});
  EXPECT_TRUE(logged("Sending subscription for [R.y] to " + lanName_ + " for sources:")) << log();
}

// An "lsub" without sources or exporter concerns the network's own
// listeners: slot 0 holds the network, and its "lcan" lets the node go.
TEST_F(LocalNetworkInterest, AnLsubWithoutSourcesMarksTheNetworkItselfAsListening) {
  receive(lan_, Interest{"lsub", {"P.x"}, {}});
  EXPECT_TRUE(read([&](RouterInstance*) {
    InterestNode* node = routerFindSubjectNode(Binary("P.x").bytes, false);
    return node != nullptr && routerSetHas(node->localInterest, lan_, 0);
  }));
  receive(lan_, Interest{"lcan", {"P.x"}, {}});
  EXPECT_EQ(nodeCount(), 0);
}

}  // namespace
}  // namespace vexa::qvd
