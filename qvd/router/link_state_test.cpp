// The link-state database and its flooding on the routing build of the
// engine in the test process, with the library clock driven by the test:
// the freshness rule, link updates and their list order, full states cut
// into batches, the coalescing of changes per cycle, the refresh, aging,
// own records coming back newer, and potential sources. Neighbours are up
// on links of the test's (NeighborLink), whose far end keeps what the
// router sends; what neighbours send is handed to the router's intake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rman.h"
#include "router.h"
#include "support/linked_router_suite.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::NeighborLink;
using Arrival = test::LinkedRouterSuite::Arrival;

struct LinkFields {
  std::string start, end;
  uint32_t seqno = 1, age = 1, cost = 1;
};

vexaMsg linksMessage(uint8_t stype, const std::vector<LinkFields>& links) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddStringEx(message, "rtype", "links", 0);
  vexaMsg_AddU8Ex(message, "stype", stype, 0);
  for (const LinkFields& link : links) {
    vexaMsg record = nullptr;
    vexaMsg_Create(&record);
    vexaMsg_AddStringEx(record, "start", link.start.c_str(), 0);
    vexaMsg_AddStringEx(record, "end", link.end.c_str(), 0);
    vexaMsg_AddU32Ex(record, "seqno", link.seqno, 0);
    vexaMsg_AddU32Ex(record, "age", link.age, 0);
    vexaMsg_AddU32Ex(record, "cost", link.cost, 0);
    vexaMsg_AddMsgEx(message, "link", record, 0);
    vexaMsg_Destroy(record);
  }
  return message;
}

std::string text(vexaMsg message, const char* name) { return test::textField(message, name); }

uint32_t number(vexaMsg message, const char* name) {
  uint32_t value = 0;
  vexaMsg_GetU32Ex(message, name, &value, 0);
  return value;
}

uint8_t stypeOf(vexaMsg message) {
  uint8_t value = 0xFF;
  vexaMsg_GetU8Ex(message, "stype", &value, 0);
  return value;
}

// The sub-messages of that name, in order.
std::vector<vexaMsg> recordsOf(vexaMsg message, const char* name) {
  std::vector<vexaMsg> records;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS &&
        field.type == VEXAMSG_MSG && field.name != nullptr && std::string(field.name) == name)
      records.push_back(field.data.msg);
  }
  return records;
}

class LinkState : public test::LinkedRouterSuite {
 public:
  void receiveLinks(int32_t index, uint8_t stype, const std::vector<LinkFields>& links) {
    vexaMsg message = linksMessage(stype, links);
    router_->entered(name_, [&](RouterInstance*) { routerOnLinks(index, message); });
    vexaMsg_Destroy(message);
  }

  const LinkRecord* find(RouterInstance*, const std::string& start, const std::string& end) {
    return routerFindLink(routerGetSourceId(start.c_str()), routerGetSourceId(end.c_str()));
  }
  LinkRecord copyOf(const std::string& start, const std::string& end) {
    return read([&](RouterInstance* at) {
      const LinkRecord* record = find(at, start, end);
      return record != nullptr ? *record : LinkRecord{};
    });
  }
};

TEST(LinkFreshness, BothTablesDecideBetweenTheStoredAndTheReceivedCopy) {
  struct Case {
    bool own;
    uint32_t stored, received;
    bool same;
    int64_t storedAge, receivedAge;
    int32_t expected;
  } const cases[] = {
      // Another router's record.
      {false, 6, 5, true, 100, 100, 1},
      {false, 6, 5, true, 3600, 100, 2},
      {false, 6, 5, true, 3600, 3600, 0},
      {false, 5, 6, true, 100, 100, 2},
      {false, 5, 6, true, 100, 3600, 1},
      {false, 5, 5, true, 100, 3600, 2},
      {false, 5, 5, true, 100, 1000, 0},
      {false, 5, 5, true, 100, 1100, 1},
      {false, 5, 5, true, 1100, 100, 2},
      {false, 5, 5, true, 3600, 100, 1},
      {false, 5, 5, true, 3600, 4000, 0},
      // One of this router's own.
      {true, 6, 5, true, 100, 100, 1},
      {true, 5, 6, true, 100, 100, 2},
      {true, 5, 5, true, 100, 1000, 0},
      {true, 5, 5, true, 100, 1100, 2},
      {true, 5, 5, false, 100, 100, 2},
      {true, 5, 5, true, 3600, 4000, 0},
      {true, 5, 5, true, 3500, 3700, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "own " << c.own << " seqnos " << c.stored << "/"
                                    << c.received << " ages " << c.storedAge << "/"
                                    << c.receivedAge << " same " << c.same);
    EXPECT_EQ(routerCompareFreshness(c.own, c.stored, c.received, c.same, c.storedAge,
                                     c.receivedAge),
              c.expected);
  }
}

// The results of each kind of update, in order on one record per row.
TEST_F(LinkState, UpdatesReturnWhatTheCallerMustDo) {
  router_->entered(name_, [&](RouterInstance*) {
    const int32_t a = routerGetSourceId("ua"), b = routerGetSourceId("ub");
    const int32_t now = routerNow();
    auto received = [&](int32_t start, uint32_t seqno, uint32_t cost, int64_t age) {
      return routerUpdateLink(start, b, LinkUpdate::kReceived, seqno, cost, now - age - 1, -1);
    };
    EXPECT_EQ(received(a, 1, 5, 3599), 0) << "too old to take";
    EXPECT_EQ(routerFindLink(a, b), nullptr);
    EXPECT_EQ(received(a, 1, 1000, 10), 3) << "new, at the down cost";
    EXPECT_EQ(received(a, 1, 1000, 10), 0) << "the same copy";
    EXPECT_EQ(received(a, 2, 7, 10), 2) << "newer, the cost moved";
    EXPECT_EQ(received(a, 3, 7, 10), 3) << "newer, the same cost";
    LinkRecord* record = routerFindLink(a, b);
    record->changed = 0;
    EXPECT_EQ(received(a, 2, 7, 10), 1) << "older: the held copy goes back";
    EXPECT_EQ(record->changed, 1);
    record->originTime = now - 4000;
    EXPECT_EQ(received(a, 4, 7, 10), 2) << "an expired copy replaced at the same cost";

    // Own links: originated, then a copy of one coming back.
    EXPECT_EQ(routerUpdateLink(0, b, LinkUpdate::kOriginate, 0, 3, now, 1), 2);
    EXPECT_EQ(routerUpdateLink(0, b, LinkUpdate::kOriginate, 0, 3, now, -1), 3);
    LinkRecord* own = routerFindLink(0, b);
    EXPECT_EQ(own->seqno, 1u);
    EXPECT_EQ(own->interface, 1) << "-1 keeps the interface";
    EXPECT_EQ(routerUpdateLink(0, b, LinkUpdate::kReceivedOwn, 1, 3, now - 11, -1), 0);
    EXPECT_EQ(routerUpdateLink(0, b, LinkUpdate::kReceivedOwn, 1, 4, now - 11, -1), 1)
        << "the same seqno with another cost";
    EXPECT_EQ(routerUpdateLink(0, b, LinkUpdate::kReceivedOwn, 9, 4, now - 11, -1), 1);
    EXPECT_EQ(own->seqno, 10u) << "re-originated past the received seqno";
    EXPECT_EQ(own->cost, 3u) << "with its own cost";
    EXPECT_EQ(own->originTime, now);
    EXPECT_EQ(routerUpdateLink(0, a, LinkUpdate::kReceivedOwn, 4, 2, now - 11, -1), 3)
        << "an own link not held";
    EXPECT_EQ(routerFindLink(0, a)->cost, kLinkDownCost);
    EXPECT_EQ(routerFindLink(0, a)->seqno, 5u);
  });
}

// A list stays in ascending cost; at equal cost a record keeps its place
// behind one of its cost, and a new or moved one goes before the others.
TEST_F(LinkState, EachListKeepsAscendingCostWithTheEqualCostOrder) {
  auto order = [this] {
    return read([](RouterInstance* at) {
      std::string ends;
      for (const LinkRecord* l = at->linkLists[routerGetSourceId("pa")]; l; l = l->listNext)
        ends += at->sourceNames[l->endId] + std::string(" ");
      return ends;
    });
  };
  router_->entered(name_, [](RouterInstance*) {
    const int32_t a = routerGetSourceId("pa");
    for (const char* end : {"pb", "pc"})
      routerUpdateLink(a, routerGetSourceId(end), LinkUpdate::kOriginate, 0, 5, routerNow(), -1);
  });
  EXPECT_EQ(order(), "pc pb ");
  router_->entered(name_, [](RouterInstance*) {
    routerUpdateLink(routerGetSourceId("pa"), routerGetSourceId("pb"), LinkUpdate::kOriginate, 0,
                     5, routerNow(), -1);
  });
  EXPECT_EQ(order(), "pc pb ") << "behind one of its cost it stays";
  router_->entered(name_, [](RouterInstance*) {
    const int32_t a = routerGetSourceId("pa");
    routerUpdateLink(a, routerGetSourceId("pc"), LinkUpdate::kOriginate, 0, 3, routerNow(), -1);
    routerUpdateLink(a, routerGetSourceId("pd"), LinkUpdate::kOriginate, 0, 3, routerNow(), -1);
  });
  EXPECT_EQ(order(), "pd pc pb ");
  router_->entered(name_, [](RouterInstance*) {
    routerUpdateLink(routerGetSourceId("pa"), routerGetSourceId("pc"), LinkUpdate::kOriginate, 0,
                     5, routerNow(), -1);
  });
  EXPECT_EQ(order(), "pd pc pb ") << "moved up to cost 5: before the other of cost 5";
  router_->entered(name_, [](RouterInstance*) {
    routerUpdateLink(routerGetSourceId("pa"), routerGetSourceId("pd"), LinkUpdate::kOriginate, 0,
                     9, routerNow(), -1);
  });
  EXPECT_EQ(order(), "pc pb pd ");
}

// A full state above 4000 bytes leaves in batches 1 ms apart, every record
// once, the request for the peer's state only on the last batch.
TEST_F(LinkState, AFullStateLeavesInBatchesAMillisecondApart) {
  NeighborLink *westLink = nullptr, *eastLink = nullptr;
  const int32_t westIndex = upNeighbor("west", westLink);
  ASSERT_GT(westIndex, 0);
  std::vector<LinkFields> many;
  for (int i = 0; i < 150; ++i)
    many.push_back({"far-source-" + std::to_string(i), "far-source-" + std::to_string(i + 1)});
  receiveLinks(westIndex, 0, many);
  ASSERT_GT(name_, std::string("east"));  // this router asks for the peer's state
  ASSERT_GT(upNeighbor("east", eastLink), 0);
  ASSERT_TRUE(awaitKind(eastLink, "links", 1));
  std::vector<Arrival> batches = kind(eastLink, "links");
  for (int step = 0; step < 20 && stypeOf(batches.back().message) != kStypeFullPleaseReply;
       ++step) {
    advance(0.001);
    ASSERT_TRUE(awaitKind(eastLink, "links", batches.size() + 1));
    batches = kind(eastLink, "links");
  }
  ASSERT_GE(batches.size(), 3u);
  size_t records = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    const bool last = i + 1 == batches.size();
    EXPECT_EQ(stypeOf(batches[i].message), last ? kStypeFullPleaseReply : kStypeFullPleaseReplyMore);
    if (i > 0) {
      EXPECT_NEAR(batches[i].at - batches[i - 1].at, 0.001, 1e-5);
    }
    uint32_t size = 0;
    vexaMsg_GetByteSize(batches[i].message, &size);
    if (!last) {
      EXPECT_GE(size, 3900u);
    }
    records += recordsOf(batches[i].message, "link").size();
  }
  // The 150 received, the router's own two links.
  EXPECT_EQ(records, 152u);
}

// A router that meets a peer with no potential sources still sends its
// request, and answers a peer's with a reply of nothing.
TEST_F(LinkState, AnEmptyPotentialSourceStateStillCarriesItsStype) {
  NeighborLink* eastLink = nullptr;
  const int32_t index = upNeighbor("east", eastLink);
  ASSERT_GT(index, 0);
  ASSERT_TRUE(awaitKind(eastLink, "psrc", 1));
  std::vector<Arrival> sent = kind(eastLink, "psrc");
  EXPECT_EQ(stypeOf(sent[0].message), kStypeFullPleaseReply);
  EXPECT_TRUE(recordsOf(sent[0].message, "src").empty());
  vexaMsg request = nullptr;
  vexaMsg_Create(&request);
  vexaMsg_AddStringEx(request, "rtype", "psrc", 0);
  vexaMsg_AddU8Ex(request, "stype", kStypeFullPleaseReply, 0);
  router_->entered(name_, [&](RouterInstance*) { routerOnPotentialSources(index, request); });
  vexaMsg_Destroy(request);
  advance(0.5);
  ASSERT_TRUE(awaitKind(eastLink, "psrc", 2));
  EXPECT_EQ(stypeOf(kind(eastLink, "psrc")[1].message), kStypeFullReply);
}

// Changes of a record before its cycle goes out leave once; a change
// after it went out in this cycle waits for the next, 0.5 s on.
TEST_F(LinkState, ChangesCoalescePerCycle) {
  NeighborLink* eastLink = nullptr;
  const int32_t index = upNeighbor("east", eastLink);
  ASSERT_GT(index, 0);
  advance(0.5);
  advance(0.5);  // the exchange on meeting has gone out; the timer is off
  const size_t before = settledCount(eastLink, "links");
  auto change = [&](uint32_t cost) {
    router_->entered(name_, [&](RouterInstance*) {
      routerUpdateLink(0, routerGetSourceId("east"), LinkUpdate::kOriginate, 0, cost, routerNow(),
                       index);
      routerQueueLinks(0, -1, kStypeUpdate);
    });
  };
  change(2);
  ASSERT_TRUE(awaitKind(eastLink, "links", before + 1));
  change(3);
  change(4);
  advance(0.499);
  advance(0.001);
  ASSERT_TRUE(awaitKind(eastLink, "links", before + 2));
  advance(0.5);
  const std::vector<Arrival> sent = kind(eastLink, "links", before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1].at - sent[0].at, 0.5 - 1e-6);
  const std::vector<vexaMsg> second = recordsOf(sent[1].message, "link");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(number(second[0], "cost"), 4u);
  EXPECT_EQ(number(second[0], "seqno"), number(recordsOf(sent[0].message, "link")[0], "seqno") + 2);
}

// Own links are re-originated every 1800 s; a received record that reaches
// 3600 s goes out once more with its age and is removed.
TEST_F(LinkState, RefreshEvery1800SecondsAndAgingAt3600) {
  NeighborLink *westLink = nullptr, *eastLink = nullptr;
  const int32_t westIndex = upNeighbor("west", westLink);
  ASSERT_GT(upNeighbor("east", eastLink), 0);
  receiveLinks(westIndex, 0, {{"old-a", "old-b", 1, 1, 4}});
  advance(0.5);
  advance(0.5);
  const uint32_t seqno = copyOf(name_, "east").seqno;
  const size_t before = settledCount(eastLink, "links");
  advance(1790);
  EXPECT_EQ(copyOf(name_, "east").seqno, seqno);
  advance(15);
  EXPECT_EQ(copyOf(name_, "east").seqno, seqno + 1);
  // Messages sent before can still be on their way: wait for the record.
  EXPECT_TRUE(eventually([&] {
    for (const Arrival& arrival : kind(eastLink, "links", before))
      for (vexaMsg record : recordsOf(arrival.message, "link"))
        if (text(record, "start") == name_ && number(record, "seqno") == seqno + 1) return true;
    return false;
  }));
  ASSERT_NE(copyOf("old-a", "old-b").startId, 0) << "still held at 1800 s";

  const size_t aging = settledCount(eastLink, "links");
  advance(1800);
  EXPECT_EQ(copyOf("old-a", "old-b").startId, 0) << "removed at 3600 s";
  // The refresh's own links went first, opening a cycle; the aged record
  // goes in the next.
  advance(0.5);
  std::vector<uint32_t> ages;
  EXPECT_TRUE(eventually([&] {
    ages.clear();
    for (const Arrival& arrival : kind(eastLink, "links", aging))
      for (vexaMsg record : recordsOf(arrival.message, "link"))
        if (text(record, "start") == "old-a") ages.push_back(number(record, "age"));
    return !ages.empty();
  }));
  ASSERT_EQ(ages.size(), 1u);
  EXPECT_GE(ages[0], 3600u);
}

// A newer copy of an own link makes the router re-originate it past that
// seqno and send it back to every interface, the sender's included.
TEST_F(LinkState, ANewerCopyOfAnOwnLinkIsReoriginatedPastIt) {
  NeighborLink *westLink = nullptr, *eastLink = nullptr;
  const int32_t westIndex = upNeighbor("west", westLink);
  ASSERT_GT(upNeighbor("east", eastLink), 0);
  advance(0.5);
  advance(0.5);
  const size_t westBefore = settledCount(westLink, "links");
  const size_t eastBefore = settledCount(eastLink, "links");
  receiveLinks(westIndex, 0, {{name_, "east", 40, 5, 1}});
  EXPECT_EQ(copyOf(name_, "east").seqno, 41u);
  EXPECT_EQ(copyOf(name_, "east").cost, 1u);
  // Updates sent before the copy came can still be on their way: what
  // counts is that the re-originated record reaches both links.
  for (NeighborLink* link : {westLink, eastLink}) {
    const size_t from = link == westLink ? westBefore : eastBefore;
    EXPECT_TRUE(eventually([&] {
      for (const Arrival& arrival : kind(link, "links", from))
        for (vexaMsg record : recordsOf(arrival.message, "link"))
          if (text(record, "start") == name_ && text(record, "end") == "east" &&
              number(record, "seqno") == 41u)
            return true;
      return false;
    })) << (link == westLink ? "west" : "east");
  }
}

// Unreadable records are logged and skipped; the rest of the message
// counts.
TEST_F(LinkState, RecordsWhoseNamesCannotBeReadAreSkipped) {
  NeighborLink* westLink = nullptr;
  const int32_t index = upNeighbor("west", westLink);
  ASSERT_GT(index, 0);
  vexaMsg message = linksMessage(0, {{"good-a", "good-b", 1, 1, 2}});
  vexaMsg bad = nullptr;
  vexaMsg_Create(&bad);
  vexaMsg_AddU32Ex(bad, "start", 7, 0);
  vexaMsg_AddStringEx(bad, "end", "never-registered", 0);
  vexaMsg_AddMsgEx(message, "link", bad, 0);
  vexaMsg_Destroy(bad);
  vexaMsg noNumbers = nullptr;
  vexaMsg_Create(&noNumbers);
  vexaMsg_AddStringEx(noNumbers, "start", "zero-a", 0);
  vexaMsg_AddStringEx(noNumbers, "end", "zero-b", 0);
  vexaMsg_AddMsgEx(message, "link", noNumbers, 0);
  vexaMsg_Destroy(noNumbers);
  vexaMsg_AddStringEx(message, "link", "not a record", 0);
  const size_t logged = times("qvd/router:");
  router_->entered(name_, [&](RouterInstance*) { routerOnLinks(index, message); });
  vexaMsg_Destroy(message);
  EXPECT_EQ(copyOf("good-a", "good-b").cost, 2u);
  EXPECT_EQ(copyOf("zero-a", "zero-b").seqno, 0u) << "missing numbers are 0";
  EXPECT_EQ(copyOf("zero-a", "zero-b").cost, 0u);
  EXPECT_EQ(read([](RouterInstance*) {
              void* found = nullptr;
              return _vexaStringHash_Get(rmanCurrentInstance()->sourceIdsByName,
                                         "never-registered", &found) == VEXA_SUCCESS;
            }),
            false);
  EXPECT_TRUE(eventually([&] { return times("qvd/router:") >= logged + 4; })) << log();
}

// "psrc" records at the edges: an empty "esubj" skips its record and the
// router runs on; an age beyond any real one is held as expired, never
// wrapped round to a fresh copy.
TEST_F(LinkState, PotentialSourcesAtTheEdgesAreSkippedOrHeldAsExpired) {
  NeighborLink* westLink = nullptr;
  const int32_t index = upNeighbor("west", westLink);
  ASSERT_GT(index, 0);
  auto receive = [&](const char* name, uint32_t seqno, uint32_t age, const void* subject) {
    vexaMsg message = nullptr, record = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "rtype", "psrc", 0);
    vexaMsg_AddU8Ex(message, "stype", kStypeUpdate, 0);
    vexaMsg_Create(&record);
    vexaMsg_AddStringEx(record, "name", name, 0);
    vexaMsg_AddU32Ex(record, "seqno", seqno, 0);
    vexaMsg_AddU32Ex(record, "age", age, 0);
    if (subject != nullptr) vexaMsg_AddSubjectEx(record, "esubj", subject, 0);
    vexaMsg_AddMsgEx(message, "src", record, 0);
    vexaMsg_Destroy(record);
    router_->entered(name_, [&](RouterInstance*) { routerOnPotentialSources(index, message); });
    vexaMsg_Destroy(message);
  };
  auto held = [&](const char* name) {
    return read([&](RouterInstance* at) {
      const int32_t id = routerGetSourceId(name);  // may grow the tables
      const SourceRecord& record = at->sources[id];
      return record.present ? routerAgeOf(record.originTime) : int64_t{-1};
    });
  };
  const unsigned char empty[] = {0x00, 0x03, 0x00};
  receive("node-a", 1, 10, empty);
  EXPECT_EQ(held("node-a"), -1) << "skipped, not taken";
  receive("node-b", 1, 10, nullptr);
  ASSERT_GE(held("node-b"), 0);
  EXPECT_LT(held("node-b"), kMaxRecordAge);
  receive("node-b", 1, 0xFFFFFFFF, nullptr);  // same seqno, the received copy stale
  EXPECT_GE(held("node-b"), kMaxRecordAge) << "taken as the expired copy it is";
}

}  // namespace
}  // namespace vexa::qvd
