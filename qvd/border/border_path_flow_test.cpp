// Path queues, windows and acknowledgements, and the path checks, in
// process on the driven clock: a border router "BR1" with the networks P
// and Q (two zones) and peers these tests make up in P. What is sent to
// a peer is seen as it leaves (the send tap); the peers never answer
// unless a test answers for them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "border_checks.h"
#include "border_flow_control.h"
#include "border_path_checks.h"
#include "border_path_messages.h"
#include "border_path_queue.h"
#include "border_path_tables.h"
#include "border_paths.h"
#include "border_protocol.h"
#include "border_zone_paths.h"
#include "border_zones.h"
#include "message_fields.h"
#include "rman.h"
#include "rman_config.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/inprocess_router.h"
#include "support/ptp_hand_peer.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::InProcessRouter;

constexpr char kBorder[] = "BR1";
constexpr char kZoneP[] = "f:P:BR1";
constexpr char kZoneQ[] = "f:Q:BR1";

std::vector<unsigned char> subjectOf(const char* text) {
  std::vector<unsigned char> subject(VEXA_SUBJECT_BUFFER_SIZE);
  subject.resize(static_cast<size_t>(
      _vexaSubject_InitFromString(subject.data(), VEXA_SUBJECT_BUFFER_SIZE, text)));
  return subject;
}

// One message as it left: to whom, and its data fields.
struct Sent {
  std::string peer;
  std::string rtype;
  std::string fctp;    // "fcack"
  uint32_t fctk = 0;   // "fcack", and path messages
  uint32_t flags = 0;  // path messages
  std::string hop;     // a path message's first hop ("nlst") or name ("gpth")
};

class BorderPathFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-log", "1", "-debug", "8"}), VEXA_SUCCESS);
    char error[512] = {};
    ASSERT_EQ(rmanAddInstance(kBorder, 1, error, sizeof error), VEXA_SUCCESS) << error;
    for (const char* name : {"P", "Q"}) {
      const std::string service = std::to_string(test::freePort());
      LocalNetworkRequest request;
      request.instance = kBorder;
      request.lanName = name;
      request.serviceText = service.c_str();
      request.networkText = "127.0.0.1";
      ASSERT_EQ(rmanAddLocalNetwork(request, error, sizeof error), VEXA_SUCCESS) << error;
    }
    // Timers run only as the tests move the clock on.
    vexa::clock::freezeAt(vexa::clock::now());
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    in(kZoneP, [](BorderZone*) { brSetSendTap(&tap, nullptr); });
    sent_.clear();
    logMark_ = log().size();
  }
  void TearDown() override {
    in(kZoneP, [](BorderZone*) { brSetSendTap(nullptr, nullptr); });
  }

  template <typename Call>
  static void in(const char* instance, Call call) {
    ASSERT_TRUE(router_->entered(instance, [&](RouterInstance* at) { call(brZoneOf(at)); }));
  }
  static std::string log() { return router_->daemon().logText(); }
  std::string newLog() const { return log().substr(logMark_); }

  // A peer of the zone that is up: it has a guid and is filed under it.
  static BorderPeer* upPeer(BorderZone* zone, const std::string& key, const std::string& guid) {
    BorderPeer* peer = brCreatePeer(zone, "i:/br:" + key, guid.c_str());
    zone->peersByName[peer->name] = peer;
    zone->peersByGuid[peer->guidText] = peer;
    return peer;
  }
  static void retire(BorderPeer* peer) {
    BorderZone* zone = peer->zone;
    zone->peersByName.erase(peer->name);
    zone->peersByGuid.erase(peer->guidText);
    brStopPathQueues(peer);
    peer->dead = 1;
  }
  static BorderPath* namePath(const std::string& source, const char* subject = "a.b") {
    const std::vector<unsigned char> bytes = subjectOf(subject);
    PathFields fields;
    fields.subject = bytes.data();
    fields.guidText = "00000000000000010000000000000002";
    fields.hops = {source};
    return brInternPath(fields);
  }
  static vexaMsg ack(const char* kind, uint32_t tokens) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "rtype", "fcack", 0);
    if (kind != nullptr) vexaMsg_AddStringEx(message, "fctp", kind, 0);
    vexaMsg_AddU32Ex(message, "fctk", tokens, 0);
    return message;
  }
  static void answer(BorderPeer* peer, const char* kind, uint32_t tokens) {
    vexaMsg message = ack(kind, tokens);
    brOnFlowControlAck(peer, message);
    vexaMsg_Destroy(message);
  }
  // The messages sent to the peer of that key with the rtype and flags
  // (and a first hop that begins with the key in lower case, for paths).
  static size_t count(const std::string& key, const char* rtype, uint32_t flags = 0) {
    std::string prefix;
    for (char c : key) prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t n = 0;
    for (const Sent& s : sent_)
      n += s.peer == "i:/br:" + key && s.rtype == rtype && s.flags == flags &&
           (s.rtype != "npth" || s.hop.starts_with(prefix));
    return n;
  }

  static void tap(const BorderPeer* peer, vexaMsg message, void*) {
    vexaMsg copy = nullptr;
    if (vexaMsg_CreateCopy(message, &copy) != VEXA_SUCCESS) return;
    _vexaMsg_ConvertEnvelopeToData(copy);
    Sent s;
    s.peer = peer->name;
    const char* rtype = fields::text(copy, "rtype");
    s.rtype = rtype != nullptr ? rtype : "";
    const char* fctp = fields::text(copy, "fctp");
    s.fctp = fctp != nullptr ? fctp : "";
    s.fctk = fields::u32(copy, "fctk", 0);
    s.flags = fields::u32(copy, "flgs", 0);
    vexaMsg hops = nullptr;
    if (vexaMsg_GetMsgEx(copy, "nlst", &hops, 0) == VEXA_SUCCESS && hops != nullptr) {
      vexaMsgField first{};
      if (vexaMsg_GetFieldByIndex(hops, &first, 0) == VEXA_SUCCESS && fields::isText(first))
        s.hop = first.data.str;
    }
    if (const char* name = fields::text(copy, "name"); name != nullptr) s.hop = name;
    sent_.push_back(s);
    vexaMsg_Destroy(copy);
  }

  static inline InProcessRouter* router_ = nullptr;
  static inline std::vector<Sent> sent_;
  size_t logMark_ = 0;
};

// After 64 name paths without an acknowledgement the rest wait; each
// token let in by an "fcack" lets one more go. The counter never goes
// below 0, and an "fcack" naming another kind, or none, changes nothing.
TEST_F(BorderPathFlow, PathWindowsHoldMessagesUntilAcknowledged) {
  in(kZoneP, [&](BorderZone* zone) {
    brState()->lastWithdrawal = -1e300;
    BorderPeer* peer = upPeer(zone, "WINDOW", "000000000000000000000000000000A1");
    for (int i = 0; i < 70; ++i) {
      BorderPath* path = namePath("window/" + std::to_string(i));
      EXPECT_TRUE(brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName));
      brReleasePath(path);
    }
    brSendPaths(peer, PathKind::kName);
    EXPECT_EQ(count("WINDOW", "npth"), 64u);
    EXPECT_EQ(peer->outstanding[kNamePathWindow], 64u);
    EXPECT_EQ(peer->nameQueue.announceList.size(), 6u);

    answer(peer, "npth", 1);
    EXPECT_EQ(count("WINDOW", "npth"), 65u) << "one token, one more path";
    EXPECT_EQ(peer->outstanding[kNamePathWindow], 64u);

    answer(peer, "bsub", 3);
    answer(peer, "xyz", 5);
    answer(peer, nullptr, 5);
    EXPECT_EQ(count("WINDOW", "npth"), 65u);
    EXPECT_EQ(peer->outstanding[kNamePathWindow], 64u);
    EXPECT_EQ(peer->outstanding[kSubscriptionWindow], 0u) << "none were outstanding";

    for (int i = 0; i < 2; ++i) {
      PathFields fields;
      fields.name = "GUIDZONE";
      fields.hops = {std::string(31, '0') + std::to_string(i + 1)};
      BorderPath* path = brInternPath(fields);
      brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kGuid);
      brReleasePath(path);
    }
    brSendPaths(peer, PathKind::kGuid);
    EXPECT_EQ(peer->outstanding[kGuidPathWindow], 2u);
    answer(peer, "gpth", 5);
    EXPECT_EQ(peer->outstanding[kGuidPathWindow], 0u) << "more tokens than outstanding";
    retire(peer);
  });
  EXPECT_NE(newLog().find("qvd/br:"), std::string::npos) << "the fcack without fctp";
}

// Once a withdrawal has gone to any peer, announcements wait 30 s; a
// further withdrawal in that time starts the wait again. Withdrawals go
// at once, also while announcements wait.
TEST_F(BorderPathFlow, AnnouncementsWaitThirtySecondsAfterTheLastWithdrawal) {
  BorderPeer* peer = nullptr;
  BorderPath *early = nullptr, *later = nullptr, *waiting = nullptr;
  in(kZoneP, [&](BorderZone* zone) {
    brState()->lastWithdrawal = -1e300;
    peer = upPeer(zone, "HOLD", "000000000000000000000000000000B1");
    early = namePath("hold/early");
    later = namePath("hold/later");
    waiting = namePath("hold/waiting");
    brQueuePath(early, zone, PathDirection::kAnnounce, PathKind::kName);
    brQueuePath(later, zone, PathDirection::kAnnounce, PathKind::kName);
    brSendPaths(peer, PathKind::kName);
    ASSERT_EQ(count("HOLD", "npth"), 2u);
    brQueuePath(early, zone, PathDirection::kWithdraw, PathKind::kName);
    brQueuePath(waiting, zone, PathDirection::kAnnounce, PathKind::kName);
    brSendPaths(peer, PathKind::kName);
    EXPECT_EQ(count("HOLD", "npth", 1), 1u) << "the withdrawal goes at once";
    EXPECT_EQ(count("HOLD", "npth"), 2u) << "the announcement waits";
  });
  test::advanceClock(20);
  in(kZoneP, [&](BorderZone* zone) {
    EXPECT_EQ(count("HOLD", "npth"), 2u);
    brQueuePath(later, zone, PathDirection::kWithdraw, PathKind::kName);
  });
  // The queue's timer waits for the hold-down; a withdrawal goes at its
  // next dispatch all the same.
  test::advanceClock(0.01);
  in(kZoneP, [&](BorderZone*) {
    EXPECT_EQ(count("HOLD", "npth", 1), 2u);
    EXPECT_EQ(count("HOLD", "npth"), 2u);
  });
  test::advanceClock(15);
  in(kZoneP, [&](BorderZone*) { EXPECT_EQ(count("HOLD", "npth"), 2u) << "the wait began again"; });
  test::advanceClock(16);
  in(kZoneP, [&](BorderZone*) {
    EXPECT_EQ(count("HOLD", "npth"), 3u) << "30 s after the second withdrawal";
    for (BorderPath* path : {early, later, waiting}) brReleasePath(path);
    retire(peer);
  });
}

// An announcement queued while its withdrawal waits for the same peer
// takes the withdrawal back, and the other way round: nothing is sent.
TEST_F(BorderPathFlow, OppositeQueuedOperationsCancelEachOther) {
  in(kZoneP, [&](BorderZone* zone) {
    brState()->lastWithdrawal = -1e300;
    BorderPeer* peer = upPeer(zone, "CANCEL", "000000000000000000000000000000C1");
    BorderPath* path = namePath("cancel/one");
    EXPECT_TRUE(brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName));
    EXPECT_TRUE(brQueuePath(path, zone, PathDirection::kWithdraw, PathKind::kName));
    EXPECT_TRUE(peer->nameQueue.empty());
    EXPECT_FALSE(brQueuePath(path, zone, PathDirection::kWithdraw, PathKind::kName))
        << "never announced: nothing to withdraw";
    brSendPaths(peer, PathKind::kName);
    EXPECT_EQ(count("CANCEL", "npth"), 0u);

    brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName);
    brSendPaths(peer, PathKind::kName);
    ASSERT_EQ(count("CANCEL", "npth"), 1u);
    EXPECT_FALSE(brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName))
        << "already announced";
    brQueuePath(path, zone, PathDirection::kWithdraw, PathKind::kName);
    brQueuePath(path, zone, PathDirection::kAnnounce, PathKind::kName);
    brSendPaths(peer, PathKind::kName);
    EXPECT_EQ(count("CANCEL", "npth"), 1u);
    EXPECT_EQ(count("CANCEL", "npth", 1), 0u);
    brReleasePath(path);
    retire(peer);
  });
}

// The name path check: a path that already ends with the zone's id is
// installed as it is, another gets the zone's id as its last hop, and one
// that would enter the zone again is not installed. Forwarding policies
// copy what is installed into the zones they allow, whose peers are told;
// a dead peer's entries go at their next check, and the copies with them.
TEST_F(BorderPathFlow, TheNamePathCheckInstallsCopiesAndWithdraws) {
  in(kZoneP, [&](BorderZone* zone) {
    BorderRouterState* border = brState();
    BorderZone* q = brZoneOf(border->instanceOfInterface.at("Q"));
    ASSERT_NE(q, nullptr);
    BorderPolicy policy;
    policy.subject = subjectOf(">");
    policy.destinations = {"Q"};
    border->policies["P"] = {policy};
    BorderPeer* peer = upPeer(zone, "LEARN", "000000000000000000000000000000D1");
    BorderPeer* listener = upPeer(q, "LISTEN", "000000000000000000000000000000D2");
    const std::vector<unsigned char> subject = subjectOf("news.today");
    auto learn = [&](std::vector<std::string> hops) {
      PathFields fields;
      fields.subject = subject.data();
      fields.guidText = "00000000000000010000000000000002";
      fields.hops = std::move(hops);
      brUpdatePath(true, PathKind::kName, peer, fields, 0);
      BorderPath* path = brInternPath(fields);
      BorderPathEntry* entry = brFindPathEntry(PathKind::kName, peer, path);
      brReleasePath(path);
      return entry;
    };

    BorderPathEntry* inZone = learn({zone->id});
    ASSERT_NE(inZone, nullptr);
    brSettleNamePathEntry(inZone);
    EXPECT_EQ(inZone->state, 1);
    EXPECT_TRUE(inZone->zoneHop.empty()) << "no second hop for the zone it ends in";
    ASSERT_EQ(peer->ownPaths.sources.count(zone->id), 1u);
    EXPECT_EQ(peer->ownPaths.sources.at(zone->id).lists.begin()->second->path, inZone->path);

    BorderPathEntry* far = learn({"far/lan"});
    brSettleNamePathEntry(far);
    EXPECT_EQ(far->zoneHop, zone->id);
    EXPECT_TRUE(brHasNamePath("far/lan", subject.data(), peer, q)) << "copied into Q";
    EXPECT_FALSE(brHasNamePath("far/lan", subject.data(), peer, zone)) << "not into its own zone";
    EXPECT_EQ(listener->nameQueue.announceList.size(), 2u) << "Q's peers are told of both";

    BorderPathEntry* crossed = learn({zone->id, "other"});
    ASSERT_NE(crossed, nullptr);
    BorderPath* crossedPath = crossed->path;
    ++crossedPath->refCount;
    brSettleNamePathEntry(crossed);
    EXPECT_EQ(brFindPathEntry(PathKind::kName, peer, crossedPath), nullptr)
        << "it would have entered the zone twice";
    brReleasePath(crossedPath);

    peer->dead = 1;
    for (BorderPathEntry* entry : {inZone, far}) brSettleNamePathEntry(entry);
    EXPECT_TRUE(peer->ownPaths.sources.empty());
    EXPECT_FALSE(brHasNamePath("far/lan", subject.data(), peer, q));
    EXPECT_TRUE(listener->nameQueue.empty()) << "the withdrawals took the announcements back";
    border->policies.clear();
    retire(peer);
    retire(listener);
  });
}

// The zone's own paths are installed while this router is the zone's
// designated border router: its name path for "_INBOX.>" enters the
// zone's routing table and goes to the zone's peers; it is withdrawn once
// another router holds the role. Its guid path heads its source's chain
// and goes to the peers of every zone.
TEST_F(BorderPathFlow, OwnPathsAreInstalledWhileDesignated) {
  in(kZoneP, [&](BorderZone* zone) {
    BorderRouterState* border = brState();
    BorderZone* q = brZoneOf(border->instanceOfInterface.at("Q"));
    BorderPeer* peer = upPeer(zone, "OWN", "000000000000000000000000000000E1");
    BorderPeer* other = upPeer(q, "OTHER", "000000000000000000000000000000E2");
    BorderPeer* wasDr = zone->dr;
    zone->dr = zone->self;
    brAnnounceZonePaths(zone, true);
    PathFields inbox;
    const std::vector<unsigned char> inboxes = subjectOf("_INBOX.>");
    inbox.subject = inboxes.data();
    inbox.guidText = zone->self->guidText.c_str();
    inbox.hops = {zone->id};
    BorderPath* inboxPath = brInternPath(inbox);
    BorderPathEntry* own = brFindPathEntry(PathKind::kName, zone->self, inboxPath);
    ASSERT_NE(own, nullptr);
    brSettleNamePathEntry(own);
    EXPECT_EQ(own->state, 1);
    EXPECT_EQ(zone->routes.sources.count(zone->id), 1u);
    EXPECT_EQ(peer->nameQueue.announceMap.count(inboxPath), 1u);

    PathFields guid;
    guid.name = zone->id.c_str();
    guid.context = zone->text.c_str();
    guid.hops = {zone->self->guidText};
    BorderPath* guidPath = brInternPath(guid);
    BorderPathEntry* ownGuid = brFindPathEntry(PathKind::kGuid, zone->self, guidPath);
    ASSERT_NE(ownGuid, nullptr);
    brSettleGuidPathEntry(ownGuid);
    EXPECT_EQ(brBestGuidPath(zone->self->guidText), ownGuid);
    EXPECT_EQ(peer->guidQueue.announceMap.count(guidPath), 1u) << "its own zone's peers";
    EXPECT_EQ(other->guidQueue.announceMap.count(guidPath), 1u) << "and every other zone's";

    zone->dr = peer;
    brSettleNamePathEntry(own);
    EXPECT_EQ(brFindPathEntry(PathKind::kName, zone->self, inboxPath), nullptr);
    EXPECT_EQ(zone->routes.sources.count(zone->id), 0u);
    EXPECT_TRUE(peer->nameQueue.empty());

    brAnnounceZoneGuidPath(zone, false);
    brSettleGuidPathEntry(ownGuid);
    EXPECT_EQ(brBestGuidPath(zone->self->guidText), nullptr);
    EXPECT_TRUE(other->guidQueue.empty());
    brReleasePath(inboxPath);
    brReleasePath(guidPath);
    zone->dr = wasDr;
    retire(peer);
    retire(other);
  });
}

// The traces and dumps, line for line; a 20-digit guid text reads as its
// two halves.
TEST_F(BorderPathFlow, PathTracesAndDumpsAreExact) {
  in(kZoneP, [&](BorderZone* zone) {
    BorderPeer* peer = upPeer(zone, "DUMP", "000000000000000000000000000000F1");
    const std::vector<unsigned char> subject = subjectOf("x.y");
    PathFields name;
    name.subject = subject.data();
    name.guidText = "0123456789ABCDEF0123";
    name.priority = 7;
    name.hops = {"src/lan", "ZONE1"};
    BorderPath* path = brInternPath(name);
    brLogNamePath("Inserting", path, peer, nullptr, nullptr, nullptr, 4);
    brLogNamePath("Removing", path, peer, zone, subject.data(), nullptr, 5);
    PathFields guid;
    guid.name = "FARZONE";
    guid.context = "far:BR9";
    guid.priority = 10;
    guid.hops = {"0123456789ABCDEF0123", "00000000000000020000000000000003"};
    BorderPath* guidPath = brInternPath(guid);
    brLogGuidPath("Inserting", guidPath, peer, 13);
    brUpdatePath(true, PathKind::kName, peer, name, 0);
    brUpdatePath(true, PathKind::kGuid, peer, guid, 0);
    brDumpNamePaths();
    brDumpGuidPaths();
    brReleasePath(path);
    brReleasePath(guidPath);
    retire(peer);
  });
  const std::string text = newLog();
  const std::string zoneId = [&] {
    std::string id;
    in(kZoneP, [&](BorderZone* zone) { id = zone->id; });
    return id;
  }();
  // Each line in turn, after the log's own prefix.
  const std::vector<std::string> lines = {
      "Inserting name path: source src/lan: [x.y]: {[291 5001117282205630755], 7}: from "
      "i:/br:DUMP (4):",
      "\tZONE1.",
      "Removing name path: source src/lan: [x.y]: {[291 5001117282205630755], 7}: from i:/br:DUMP "
      "into " +
          zoneId + " due to [x.y] (5):",
      "\tZONE1.",
      "Inserting guid path: source [291 5001117282205630755]: [FARZONE(far:BR9), 10]: from "
      "i:/br:DUMP (13):",
      "\t[2 3].",
      "Name Path State:",
      "Received name path: source = src/lan, subject = [x.y], guid = [291 5001117282205630755], "
      "priority = 7 from i:/br:DUMP:",
      "\tZONE1",
      "Guid Path State:",
      "Received guid path: source = [291 5001117282205630755], name = FARZONE, context = far:BR9, "
      "priority = 10 from i:/br:DUMP:",
      "\t[2 3]",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find("]: " + line + "\n", at);
    ASSERT_NE(at, std::string::npos) << line << "\nin\n" << text;
  }
}

// The path messages field by field: an announcement clears bit 0 of the
// path's flags and a withdrawal sets it; a name path carries its guid in
// two words, its subject and its hops as strings, a guid path its name,
// context and hops as guids; both ask for one token back.
TEST_F(BorderPathFlow, PathMessagesCarryTheirFieldsExactly) {
  const std::vector<unsigned char> subject = subjectOf("a.>");
  PathFields name;
  name.subject = subject.data();
  name.guidText = "0123456789ABCDEF0123";
  name.priority = 9;
  name.flags = 6;
  name.hops = {"src/lan", "ZONE1"};
  PathFields guid;
  guid.name = "FARZONE";
  guid.context = "far:BR9";
  guid.hops = {"00000000000000020000000000000003"};
  in(kZoneP, [&](BorderZone*) {
    BorderPath* namePath = brInternPath(name);
    BorderPath* guidPath = brInternPath(guid);
    for (bool announce : {true, false}) {
      vexaMsg message = brBuildPathMessage(PathKind::kName, namePath, announce);
      EXPECT_STREQ(fields::text(message, "rtype"), "npth");
      EXPECT_EQ(fields::u32(message, "flgs", 99), announce ? 6u : 7u);
      EXPECT_EQ(fields::u32(message, "prio", 0), 9u);
      EXPECT_EQ(fields::u32(message, "fctk", 0), 1u);
      const uint64_t* words = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(vexaMsg_GetU64ArrayEx(message, "guid", &words, &count, 0), VEXA_SUCCESS);
      ASSERT_EQ(count, 2u);
      EXPECT_EQ(words[0], 291u);
      EXPECT_EQ(words[1], 5001117282205630755u);
      vexaMsg inner = nullptr;
      ASSERT_EQ(vexaMsg_GetMsgEx(message, "subl", &inner, 0), VEXA_SUCCESS);
      vexaMsgField field{};
      ASSERT_EQ(vexaMsg_GetFieldByIndex(inner, &field, 0), VEXA_SUCCESS);
      EXPECT_EQ(field.type, VEXAMSG_SUBJECT);
      EXPECT_EQ(_vexaSubject_Compare(field.data.buf, subject.data()), 0);
      ASSERT_EQ(vexaMsg_GetMsgEx(message, "nlst", &inner, 0), VEXA_SUCCESS);
      uint32_t hops = 0;
      vexaMsg_GetNumFields(inner, &hops);
      ASSERT_EQ(hops, 2u);
      vexaMsg_GetFieldByIndex(inner, &field, 1);
      EXPECT_STREQ(field.data.str, "ZONE1");
      EXPECT_EQ(fields::text(message, "name"), nullptr);
      vexaMsg_Destroy(message);
    }
    vexaMsg message = brBuildPathMessage(PathKind::kGuid, guidPath, true);
    EXPECT_STREQ(fields::text(message, "rtype"), "gpth");
    EXPECT_STREQ(fields::text(message, "name"), "FARZONE");
    EXPECT_STREQ(fields::text(message, "ctxt"), "far:BR9");
    EXPECT_EQ(fields::u32(message, "flgs", 99), 0u);
    EXPECT_EQ(fields::u32(message, "prio", 0), 10u);
    EXPECT_EQ(fields::u32(message, "fctk", 0), 1u);
    vexaMsgField absent{};
    EXPECT_NE(vexaMsg_GetFieldEx(message, "guid", &absent, 0), VEXA_SUCCESS);
    EXPECT_NE(vexaMsg_GetFieldEx(message, "subl", &absent, 0), VEXA_SUCCESS);
    vexaMsg hops = nullptr;
    ASSERT_EQ(vexaMsg_GetMsgEx(message, "glst", &hops, 0), VEXA_SUCCESS);
    vexaMsgField hop{};
    ASSERT_EQ(vexaMsg_GetFieldByIndex(hops, &hop, 0), VEXA_SUCCESS);
    ASSERT_EQ(hop.type, VEXAMSG_U64ARRAY);
    ASSERT_EQ(hop.count, 2u);
    EXPECT_EQ(static_cast<const uint64_t*>(hop.data.array)[0], 2u);
    EXPECT_EQ(static_cast<const uint64_t*>(hop.data.array)[1], 3u);
    vexaMsg_Destroy(message);
    brReleasePath(namePath);
    brReleasePath(guidPath);
  });
}

}  // namespace
}  // namespace vexa::qvd
