// Border paths in process: interning, the order of entries in a
// (source, subject) list, guid path chains, hop loops, guid texts, the
// zone routing table's dump and the zone name checks against guid paths,
// on a border router "BR1" with one network.
#include "border_paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "border_checks.h"
#include "border_membership.h"
#include "border_path_messages.h"
#include "border_zones.h"
#include "rman.h"
#include "rman_config.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/inprocess_router.h"

namespace vexa::qvd {
namespace {

using test::InProcessRouter;

// Names the border router instance that the suite adds, and the last part of kZoneInstance below.
// A change to it, or to the network name "P" in SetUpTestSuite, has to be made in that string too.
constexpr char kBorder[] = "BR1";
constexpr char kZoneInstance[] = "f:P:BR1";

// Encodes into a buffer of the largest size, then cuts the vector to the length the call returned.
// The exact size matters because routing tables use the whole vector as a key, and leftover bytes
// would make equal subjects differ.
std::vector<unsigned char> subjectOf(const char* text) {
  std::vector<unsigned char> subject(VEXA_SUBJECT_BUFFER_SIZE);
  subject.resize(static_cast<size_t>(
      _vexaSubject_InitFromString(subject.data(), VEXA_SUBJECT_BUFFER_SIZE, text)));
  return subject;
}

// One router serves all the tests here, so border state and log text carry over from one test to
// the next. Tests therefore mark their peers dead and take their own entries out of shared chains
// and tables before those entries are freed.
class BorderPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    router_ = new InProcessRouter;
    // Debug bit 8 turns on the path traces and the designated-router lines that log checks look
    // for.
    ASSERT_EQ(router_->start({"-log", "1", "-debug", "8"}), VEXA_SUCCESS);
    char error[512] = {};
    ASSERT_EQ(rmanAddInstance(kBorder, 1, error, sizeof error), VEXA_SUCCESS) << error;
    // The port is picked at run time, so the network does not depend on a fixed one being free.
    // The instance has to exist before this request, which refers to it by name.
    const std::string service = std::to_string(test::freePort());
    LocalNetworkRequest request;
    request.instance = kBorder;
    request.lanName = "P";
    request.serviceText = service.c_str();
    request.networkText = "127.0.0.1";
    ASSERT_EQ(rmanAddLocalNetwork(request, error, sizeof error), VEXA_SUCCESS) << error;
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  // Runs the call inside the router with the zone of kZoneInstance. A failed ASSERT within the
  // call leaves only that lambda, so the statements after inZone still run.
  template <typename Call>
  static void inZone(Call call) {
    ASSERT_TRUE(router_->entered(kZoneInstance, [&](RouterInstance* at) { call(brZoneOf(at)); }));
  }
  // The whole log since the router started, earlier tests included. A test that wants only its own
  // lines notes the length first and cuts there.
  static std::string log() { return router_->daemon().logText(); }

  static inline InProcessRouter* router_ = nullptr;
};

TEST_F(BorderPaths, EqualPathsAreSharedAndTheirHashAddsTheirParts) {
  inZone([](BorderZone*) {
    // PathFields holds only a pointer to the subject bytes, so this vector has to outlive each use
    // of the fields.
    const std::vector<unsigned char> subject = subjectOf("a.b");
    PathFields fields;
    fields.subject = subject.data();
    fields.guidText = "G1";
    fields.priority = 10;
    fields.hops = {"src", "zone1"};
    BorderPath* first = brInternPath(fields);
    BorderPath* again = brInternPath(fields);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->refCount, 2);
    // The excepted path is passed over though it is equal, so a twin is made. It has the same hash
    // and is not released here, which is why the counts below are compared with each other and not
    // with zero.
    EXPECT_NE(brInternPath(fields, first), first) << "a path other than the one given";

    PathFields other = fields;
    other.priority = 11;
    EXPECT_NE(brInternPath(other), first);
    other = fields;
    other.hops.push_back("zone2");
    EXPECT_NE(brInternPath(other), first);

    // With no subject, guid, name or context given, only hops, priority and flags are left to add:
    // the key hashes of "x" and "yz", plus 3, plus 4.
    PathFields hopsOnly;
    hopsOnly.priority = 3;
    hopsOnly.flags = 4;
    hopsOnly.hops = {"x", "yz"};
    EXPECT_EQ(brPathHash(hopsOnly),
              _vexaHash_KeyHash("x", 1) + _vexaHash_KeyHash("yz", 2) + 3u + 4u);

    // Copied now because the last release frees the path, after which first->hash may not be read.
    // With the twin in the list too, releasing `again` leaves the count as it was and releasing
    // `first` lowers it by one.
    const uint32_t hash = first->hash;
    const size_t sharing = brState()->paths[hash].size();
    brReleasePath(again);
    EXPECT_EQ(brState()->paths[hash].size(), sharing) << "still held once";
    brReleasePath(first);
    EXPECT_EQ(brState()->paths[hash].size(), sharing - 1) << "gone with its last holder";
  });
}

// The order of entries: priority, hops, guid text, then the peer's name,
// then flags and the subject; the same path, peer and subject is a
// duplicate.
TEST_F(BorderPaths, EntriesAreOrderedByPriorityHopsGuidPeerFlagsAndSubject) {
  inZone([](BorderZone* zone) {
    BorderPeer* alice = brCreatePeer(zone, "i:/br:ALICE", nullptr);
    BorderPeer* bob = brCreatePeer(zone, "i:/br:BOB", nullptr);
    const std::vector<unsigned char> ab = subjectOf("a.b"), ac = subjectOf("a.c");
    // Makes a name path that differs from the held one just in what the case passes; the subject
    // is the same for all.
    auto path = [&](uint32_t priority, std::vector<std::string> hops, const char* guid,
                    uint32_t flags = 0) {
      PathFields fields;
      fields.subject = ab.data();
      fields.guidText = guid;
      fields.priority = priority;
      fields.flags = flags;
      fields.hops = std::move(hops);
      return brInternPath(fields);
    };
    BorderPath* held = path(10, {"s", "z"}, "G5");
    // Stands alone on the stack and is not linked into any list, so it needs no unlinking; the
    // comparison gets just a path, a peer and a subject to work with.
    BorderPathEntry entry;
    entry.path = held;
    entry.peer = alice;
    entry.subjectCopy = ab;
    struct Case {
      const char* what;
      BorderPath* path;
      BorderPeer* peer;
      const std::vector<unsigned char>* subject;
      int order;
    };
    // Each case changes one key and leaves the earlier ones tied. For {"s"}, the priorities are 10
    // and 10, then one hop beats two, giving -1. The peer and subject cases reuse `held` itself,
    // so nothing in the path can decide them.
    const Case cases[] = {
        {"a higher priority goes first", path(11, {"s", "z"}, "G5"), alice, &ab, -1},
        {"a lower priority goes after", path(9, {"s", "z"}, "G5"), alice, &ab, 1},
        {"fewer hops go first", path(10, {"s"}, "G5"), alice, &ab, -1},
        {"more hops go after", path(10, {"s", "z", "y"}, "G5"), alice, &ab, 1},
        {"a greater guid goes first", path(10, {"s", "z"}, "G9"), alice, &ab, -1},
        {"a smaller guid goes after", path(10, {"s", "z"}, "G1"), alice, &ab, 1},
        {"the same path from a greater peer goes first", held, bob, &ab, -1},
        {"greater flags go first", path(10, {"s", "z"}, "G5", 2), alice, &ab, -1},
        {"a later subject goes after", held, alice, &ac, 1},
        {"the same is a duplicate", held, alice, &ab, 0},
    };
    for (const Case& c : cases)
      EXPECT_EQ(brComparePathEntries(&entry, c.path, c.peer, c.subject->data()), c.order) << c.what;
    alice->dead = bob->dead = 1;
  });
}

TEST_F(BorderPaths, GuidPathChainsKeepTheBestAtTheHeadAndTheOlderOfEqualOnes) {
  inZone([](BorderZone*) {
    // The first hop is the source guid, so all these paths fall into the one chain for "SRC".
    auto path = [](uint32_t priority, std::vector<std::string> hops) {
      PathFields fields;
      fields.name = "ZONE";
      fields.priority = priority;
      fields.hops = std::move(hops);
      return brInternPath(fields);
    };
    // The chain links entries by raw pointer, so each is allocated on its own: growth of the
    // vector moves the owners but not the entries.
    std::vector<std::unique_ptr<BorderPathEntry>> entries;
    auto chained = [&](BorderPath* p) {
      entries.push_back(std::make_unique<BorderPathEntry>());
      entries.back()->path = p;
      brChainGuidPath(entries.back().get());
      return entries.back().get();
    };
    BorderPathEntry* first = chained(path(10, {"SRC", "h1"}));
    // Ties with the head at priority 10 and two hops, so it goes directly behind it: first, equal.
    BorderPathEntry* equal = chained(path(10, {"SRC", "h2"}));
    EXPECT_EQ(brBestGuidPath("SRC"), first) << "the older of two equal paths stays the head";
    BorderPathEntry* better = chained(path(10, {"SRC"}));
    EXPECT_EQ(brBestGuidPath("SRC"), better);
    BorderPathEntry* worse = chained(path(5, {"SRC"}));
    // The chain is now better, first, equal, worse. This one loses to the head, which has fewer
    // hops, and goes before the first entry it ties with, giving better, equalToFirst, first,
    // equal, worse.
    BorderPathEntry* equalToFirst = chained(path(10, {"SRC", "h3"}));
    std::vector<BorderPathEntry*> order;
    for (BorderPathEntry* at = brBestGuidPath("SRC"); at != nullptr; at = at->chainNext)
      order.push_back(at);
    EXPECT_EQ(order, (std::vector<BorderPathEntry*>{better, equalToFirst, first, equal, worse}))
        << "behind the head, an equal one goes before the equal ones";

    EXPECT_TRUE(brUnchainGuidPath(better));
    EXPECT_EQ(brBestGuidPath("SRC"), equalToFirst);
    EXPECT_FALSE(brUnchainGuidPath(first));
    // The entries are freed when the lambda ends, so none may stay chained; otherwise the shared
    // state would point at freed memory.
    for (BorderPathEntry* e : {equalToFirst, equal, worse}) brUnchainGuidPath(e);
    EXPECT_EQ(brBestGuidPath("SRC"), nullptr);
  });
}

TEST_F(BorderPaths, HopLoopsAndGuidTexts) {
  EXPECT_TRUE(brHopListIsLoopFree({"a"}));
  EXPECT_TRUE(brHopListIsLoopFree({"a", "b", "c"}));
  EXPECT_FALSE(brHopListIsLoopFree({"a", "b", "a"}));
  EXPECT_TRUE(brHopListIsLoopFree({"a", "a", "b"})) << "only the last hop is checked";

  uint64_t guid[2] = {};
  // Twenty digits get twelve zeros in front, so the halves are 0000000000000123 and
  // 456789ABCDEF0123.
  brTextToGuid("0123456789ABCDEF0123", guid);
  EXPECT_EQ(brGuidToText(guid), "0000000000000123456789ABCDEF0123") << "twelve '0' before";
  // Of these 36 characters the last four, FFFF, are dropped.
  brTextToGuid("FEDCBA9876543210FEDCBA9876543210FFFF", guid);
  EXPECT_EQ(brGuidToText(guid), "FEDCBA9876543210FEDCBA9876543210") << "the first 32 kept";
}

TEST_F(BorderPaths, TheZoneRoutingTableIsDumpedALinePerSubjectAndSource) {
  BorderPeer* peer = nullptr;
  std::string id;
  std::unique_ptr<BorderPathEntry> entry = std::make_unique<BorderPathEntry>();
  inZone([&](BorderZone* zone) {
    peer = brCreatePeer(zone, "i:/br:THROUGH", nullptr);
    const std::vector<unsigned char> subject = subjectOf("x.y");
    PathFields fields;
    fields.subject = subject.data();
    fields.priority = 10;
    fields.hops = {"src1", "Z1", "Z2"};
    entry->path = brInternPath(fields);
    entry->peer = peer;
    entry->subjectCopy = subject;
    // The table is filled by hand, keyed by source and then by subject, with the source equal to
    // the path's first hop. It holds a plain pointer; the entry still belongs to the test.
    zone->routes.sources["src1"].name = "src1";
    zone->routes.sources["src1"].lists[subject] = entry.get();
    id = zone->id;
    brDumpRoutingTables();
    // Cleared once the dump is made, since the table would otherwise keep a pointer to an entry
    // that is freed at the end of the test.
    zone->routes.sources.clear();
    peer->dead = 1;
  });
  EXPECT_NE(log().find("1: Routing Table for zone " + id + ":"), std::string::npos) << log();
  char line[256];
  // The count is the number of hops, 3 here. The source is right-aligned in 20 columns and the
  // peer left-aligned in 20, so the 13 characters of "i:/br:THROUGH" are followed by seven spaces
  // before the colon.
  std::snprintf(line, sizeof line, "\t[x.y]: %20s: through %-20s: count %3d: priority %5d.", "src1",
                "i:/br:THROUGH", 3, 10);
  EXPECT_NE(log().find(line), std::string::npos) << log();
}

// A zone that becomes its own designated router takes a new id when a
// best guid path names its id from another source; a guid path naming it
// from a greater source guid makes it take one too, a smaller does not.
TEST_F(BorderPaths, ZoneIdsClaimedByGuidPathsAreGivenUp) {
  auto entry = std::make_unique<BorderPathEntry>();
  inZone([&](BorderZone* zone) {
    PathFields fields;
    // Points into the zone's id, which the check below replaces. The path keeps its own string, so
    // it still carries the old id afterwards.
    fields.name = zone->id.c_str();
    fields.priority = 10;
    // The source has to differ from the zone's own guid, because a path from the zone itself does
    // not count as a rival claim.
    fields.hops = {"ANOTHERSOURCE"};
    entry->path = brInternPath(fields);
    brChainGuidPath(entry.get());
    const std::string before = zone->id;
    brCheckZoneNameUnique(zone);
    EXPECT_NE(zone->id, before);
    brUnchainGuidPath(entry.get());

    // Puts the zone in the designated role for the two foreign names, and is undone at the end so
    // that later tests find no designated router set.
    zone->dr = zone->self;
    const std::string mine = zone->id;
    // The texts of all '0' and all 'F' lie at the two ends of the order, so the test need not know
    // this router's guid to have a smaller and a greater one.
    brOnForeignZoneName(mine, std::string(32, '0'));
    EXPECT_EQ(zone->id, mine) << "the other's guid is the smaller";
    brOnForeignZoneName(mine, std::string(32, 'F'));
    EXPECT_NE(zone->id, mine);
    zone->dr = nullptr;
  });
  EXPECT_NE(log().find("Changing zone name: old = "), std::string::npos);
}

// Path messages into the entries: an announcement makes one entry per
// (peer, path) for its check, once; a withdrawal takes back an entry never
// checked at once and marks an installed one; malformed messages change
// nothing.
TEST_F(BorderPaths, PathMessagesMakeAndWithdrawTheirEntries) {
  const std::string mark = log();
  inZone([](BorderZone* zone) {
    BorderPeer* peer = brCreatePeer(zone, "i:/br:PATHPEER", nullptr);
    const std::vector<unsigned char> subject = subjectOf("news.>");
    PathFields fields;
    fields.subject = subject.data();
    fields.guidText = "00000000000000010000000000000002";
    fields.priority = 10;
    fields.hops = {"10.0.0.1/lanX", "ZONEA"};
    BorderPath* path = brInternPath(fields);
    // Builds a well-formed message, lets the case damage it, hands it to the receiver as if the
    // peer had sent it, and destroys it. What is learned has to outlast the message.
    auto deliver = [&](bool announce, const std::function<void(vexaMsg)>& spoil = {}) {
      vexaMsg message = brBuildPathMessage(PathKind::kName, path, announce);
      if (spoil) spoil(message);
      brOnNamePath(peer, message);
      vexaMsg_Destroy(message);
    };
    deliver(true);
    // The lookup goes by peer and path. It finds the entry because the receiver's fields intern to
    // the same shared path as the one sent.
    BorderPathEntry* entry = brFindPathEntry(PathKind::kName, peer, path);
    ASSERT_NE(entry, nullptr) << "the message names the same path";
    EXPECT_EQ(entry->state, 0);
    deliver(true);
    EXPECT_EQ(brFindPathEntry(PathKind::kName, peer, path), entry) << "once";
    deliver(false);
    EXPECT_EQ(brFindPathEntry(PathKind::kName, peer, path), nullptr) << "never checked: gone";

    deliver(true);
    // Looked up afresh, since the withdrawal removed the earlier entry and the old pointer may not
    // be used again.
    entry = brFindPathEntry(PathKind::kName, peer, path);
    ASSERT_NE(entry, nullptr);
    // Stands in for the check, which does not run here: state 0 waits for it, 1 is installed, 2 is
    // withdrawn after being installed. An installed entry is no longer pending, so it leaves that
    // list as well.
    entry->state = 1;  // as its check installs it
    brUnlinkPending(false, entry);
    deliver(false);
    EXPECT_EQ(entry->state, 2);
    // A second withdrawal in state 2 changes nothing but leaves the "duplicate down name path"
    // line looked for below; the announcement after it brings the same entry back to 1.
    deliver(false);
    deliver(true);
    EXPECT_EQ(entry->state, 1) << "announced again";

    struct Spoilt {
      const char* what;
      std::function<void(vexaMsg)> spoil;
    };
    const Spoilt spoilt[] = {
        {"a guid of one word",
         [](vexaMsg m) {
           const uint64_t one[1] = {5};
           vexaMsg_UpdateU64ArrayEx(m, "guid", one, 1, 0);
         }},
        {"no subjects", [](vexaMsg m) { vexaMsg_RemoveFieldEx(m, "subl", 0); }},
        {"no hops", [](vexaMsg m) { vexaMsg_RemoveFieldEx(m, "nlst", 0); }},
        {"an empty hop list",
         [](vexaMsg m) {
           vexaMsg empty = nullptr;
           vexaMsg_Create(&empty);
           vexaMsg_UpdateMsgEx(m, "nlst", empty, 0);
           vexaMsg_Destroy(empty);
         }},
    };
    // The earlier path already has an entry for this peer, so the damaged messages use one with
    // other hops: an entry found for it could only come from them.
    PathFields other = fields;
    other.hops = {"10.0.0.1/lanY"};
    BorderPath* otherPath = brInternPath(other);
    for (const Spoilt& s : spoilt) {
      vexaMsg message = brBuildPathMessage(PathKind::kName, otherPath, true);
      s.spoil(message);
      brOnNamePath(peer, message);
      vexaMsg_Destroy(message);
      EXPECT_EQ(brFindPathEntry(PathKind::kName, peer, otherPath), nullptr) << s.what;
    }
    peer->dead = 1;
  });
  const std::string said = log().substr(mark.size());
  EXPECT_NE(said.find("duplicate down name path"), std::string::npos) << said;

  inZone([](BorderZone* zone) {
    BorderPeer* peer = brCreatePeer(zone, "i:/br:PATHPEER2", nullptr);
    PathFields fields;
    std::vector<unsigned char> subject = subjectOf("never.announced");
    fields.subject = subject.data();
    fields.guidText = "00000000000000010000000000000002";
    fields.hops = {"x/y"};
    BorderPath* path = brInternPath(fields);
    vexaMsg message = brBuildPathMessage(PathKind::kName, path, false);
    brOnNamePath(peer, message);
    vexaMsg_Destroy(message);
    peer->dead = 1;
  });
  EXPECT_NE(log().find("unknown down name path"), std::string::npos);
}

// A guid path that already passed one of this router's guids is ignored;
// others are taken with the zone's own guid as their last hop.
TEST_F(BorderPaths, GuidPathsThatPassedHereAreIgnored) {
  inZone([](BorderZone* zone) {
    BorderPeer* peer = brCreatePeer(zone, "i:/br:GUIDPEER", nullptr);
    // Returns the entry the peer's message made, or null when it was ignored. The lookup path gets
    // the zone's guid as an extra last hop because the receiver adds it on arrival.
    auto deliver = [&](std::vector<std::string> hops) {
      PathFields fields;
      fields.name = "FARZONE";
      fields.context = "far:BR9";
      fields.hops = std::move(hops);
      BorderPath* sent = brInternPath(fields);
      vexaMsg message = brBuildPathMessage(PathKind::kGuid, sent, true);
      brOnGuidPath(peer, message);
      vexaMsg_Destroy(message);
      PathFields arrived = fields;
      arrived.hops.push_back(zone->self->guidText);
      return brFindPathEntry(PathKind::kGuid, peer, brInternPath(arrived));
    };
    // A full 32 digits; a shorter text would come back padded with zeros from brGuidToText and no
    // longer match.
    const std::string far(32, 'A');
    BorderPathEntry* taken = deliver({far});
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->path->hops.back(), zone->self->guidText);
    EXPECT_EQ(taken->path->context, "far:BR9");
    EXPECT_EQ(deliver({far, zone->self->guidText}), nullptr) << "it passed here";
    peer->dead = 1;
  });
}

// The path list runs from the longest paths to the shortest, the newest
// first within one hop count: a walk from its tail meets shorter paths
// first, and the older of equal ones first.
TEST_F(BorderPaths, ThePathListIsOrderedByHopCount) {
  inZone([](BorderZone* zone) {
    BorderPeer* peer = brCreatePeer(zone, "i:/br:ORDERPEER", nullptr);
    std::vector<std::string> walked;
    auto announce = [&](const char* tag, size_t hops) {
      PathFields fields;
      fields.name = tag;
      fields.hops.assign(hops, std::string(tag));
      // Numbers the hops, so "three" gets three0, three1 and three2. Without the numbers the last
      // hop would repeat an earlier one and the list would count as a loop.
      for (size_t i = 0; i < hops; ++i) fields.hops[i] += std::to_string(i);
      brUpdatePath(true, PathKind::kGuid, peer, fields, 0);
    };
    // Announced out of order on purpose: from the tail, "two" has to land between the single-hop
    // paths and "three", and "oneNew" behind "oneOld", which was there first.
    announce("three", 3);
    announce("oneOld", 1);
    announce("two", 2);
    announce("oneNew", 1);
    // The list is shared by the whole router and may hold entries left by other tests, so only
    // this peer's are gathered.
    for (BorderPathEntry* at = brState()->guidPaths.tail; at != nullptr; at = at->longer)
      if (at->peer == peer) walked.push_back(at->path->name);
    EXPECT_EQ(walked, (std::vector<std::string>{"oneOld", "oneNew", "two", "three"}));
    for (const char* tag : {"three", "oneOld", "two", "oneNew"}) {
      // Each search starts again from the tail because the removal before it took an entry out of
      // the list being walked.
      BorderPathEntry* at = brState()->guidPaths.tail;
      while (at != nullptr && !(at->peer == peer && at->path->name == tag)) at = at->longer;
      ASSERT_NE(at, nullptr);
      // The entries were never checked and still wait in the pending list, so they leave it before
      // they are removed; the flag is true for guid paths and false for name paths.
      brUnlinkPending(true, at);
      brRemovePathEntry(PathKind::kGuid, at);
    }
    for (BorderPathEntry* at = brState()->guidPaths.tail; at != nullptr; at = at->longer)
      EXPECT_NE(at->peer, peer);
    peer->dead = 1;
  });
}

}  // namespace
}  // namespace vexa::qvd
