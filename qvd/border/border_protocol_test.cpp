// The border protocol's intake and hellos, in process: a border router
// "BR1" with one network, whose zone holds a peer that these tests speak
// for. What a peer sends is built here as it arrives (the data view under
// the header in the envelope) and handed to the intake under the routing
// lock; its effects show in the peer record and the log.
#include "border_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "border_flow_control.h"
#include "border_membership.h"
#include "border_relay.h"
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
constexpr char kZoneInstance[] = "f:Z:BR1";
constexpr char kOtherZoneInstance[] = "f:Z2:BR1";
constexpr char kPeerName[] = "i:/br:PEERKEY";
constexpr char kPeerGuid[] = "0123456789ABCDEF0011223344556677";
constexpr uint64_t kPeerWords[2] = {0x0123456789ABCDEFull, 0x0011223344556677ull};

// What the peer says: the header and the data fields.
struct Said {
  std::string rtype = "bhello";
  uint64_t cid = 100;
  uint64_t seqno = 1;
  std::optional<uint64_t> rcid;
  std::optional<uint32_t> flags;
  std::optional<std::string> dr;
  std::optional<std::string> zone;
  uint32_t guidWords = 2;
  bool withCid = true, withSeqno = true, withDname = true;
  std::string dname;                     // the zone's own self name when empty
  std::string instance = kZoneInstance;  // the zone instance it reaches
  std::function<void(vexaMsg)> more;     // further data fields
};

class BorderProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-log", "1"}), VEXA_SUCCESS);
    char error[512] = {};
    ASSERT_EQ(rmanAddInstance(kBorder, 1, error, sizeof error), VEXA_SUCCESS) << error;
    for (const char* name : {"Z", "Z2"}) {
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

  // A fresh peer record under the name, known by name only.
  void SetUp() override {
    for (const char* instance : {kZoneInstance, kOtherZoneInstance}) {
      inZone(
          [&](BorderZone* zone) {
            if (auto known = zone->peersByName.find(kPeerName); known != zone->peersByName.end())
              brOnPeerDown(known->second, kPeerUnreachable);
            else
              zone->peersByName[kPeerName] = brCreatePeer(zone, kPeerName, nullptr);
            selfNames_[instance] = zone->self->name;
            if (instance == kZoneInstance) zoneId_ = zone->id;
          },
          instance);
    }
    logMark_ = log().size();
  }

  template <typename Call>
  static void inZone(Call call, const std::string& instance = kZoneInstance) {
    router_->entered(instance, [&](RouterInstance* at) { call(brZoneOf(at)); });
  }
  static BorderPeer peer(const std::string& instance = kZoneInstance) {
    BorderPeer copy;
    inZone([&](BorderZone* zone) { copy = *zone->peersByName.at(kPeerName); }, instance);
    return copy;
  }
  static std::string log() { return router_->daemon().logText(); }
  // The log since the test began.
  std::string newLog() const { return log().substr(logMark_); }
  bool wentDown(int reason) const {
    return newLog().find("Zone " + zoneId_ + ": BR down: " + kPeerName + ": " +
                         std::to_string(reason) + ".") != std::string::npos;
  }
  bool cameUp() const {
    return newLog().find("Zone " + zoneId_ + ": BR up: " + kPeerName + ".") != std::string::npos;
  }

  vexaMsg build(const Said& said) const {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "rtype", said.rtype.c_str(), 0);
    vexaMsg_AddStringEx(message, "name", kPeerName, 0);
    vexaMsg_AddU32Ex(message, "prio", 10, 0);
    vexaMsg_AddU32Ex(message, "up", 5, 0);
    if (said.zone) vexaMsg_AddStringEx(message, "zone", said.zone->c_str(), 0);
    if (said.dr) vexaMsg_AddStringEx(message, "dr", said.dr->c_str(), 0);
    if (said.rcid) vexaMsg_AddU64Ex(message, "rcid", *said.rcid, 0);
    if (said.flags) vexaMsg_AddU32Ex(message, "flgs", *said.flags, 0);
    if (said.more) said.more(message);
    vexaMsg_SetSendSubject(message, "_INBOX.1.BPROTO");
    _vexaMsg_ConvertDataToEnvelope(message);
    const uint64_t words[3] = {kPeerWords[0], kPeerWords[1], 7};
    vexaMsg_AddU64ArrayEx(message, "guid", words, said.guidWords, 0);
    if (said.withCid) vexaMsg_AddU64Ex(message, "cid", said.cid, 0);
    if (said.withSeqno) vexaMsg_AddU64Ex(message, "seqno", said.seqno, 0);
    const std::string dname = said.dname.empty() ? selfNames_.at(said.instance) : said.dname;
    if (said.withDname) vexaMsg_AddStringEx(message, "dname", dname.c_str(), 0);
    vexaMsg_AddU8Ex(message, "hop", 1, 0);
    return message;
  }
  void say(const Said& said) const {
    vexaMsg message = build(said);
    router_->entered(said.instance, [&](RouterInstance*) { brOnProtocolMessage(message); });
    vexaMsg_Destroy(message);
  }
  // The handshake from the peer's side: its hello opens connection `cid`.
  void connect(uint64_t cid = 100, const std::string& instance = kZoneInstance) const {
    Said hello;
    hello.cid = cid;
    hello.instance = instance;
    say(hello);
  }

  static inline InProcessRouter* router_ = nullptr;
  std::map<std::string, std::string> selfNames_;  // by zone instance
  std::string zoneId_;
  size_t logMark_ = 0;
};

TEST_F(BorderProtocol, MalformedOrMisaddressedMessagesAreIgnored) {
  struct Case {
    const char* what;
    Said said;
  };
  auto with = [](auto change) {
    Said said;
    change(said);
    return said;
  };
  const std::vector<Case> cases = {
      {"a guid of one word", with([](Said& s) { s.guidWords = 1; })},
      {"a guid of three words", with([](Said& s) { s.guidWords = 3; })},
      {"no cid", with([](Said& s) { s.withCid = false; })},
      {"no seqno", with([](Said& s) { s.withSeqno = false; })},
      {"no dname", with([](Said& s) { s.withDname = false; })},
      {"another border router's dname", with([](Said& s) { s.dname = "i:/br:SOMEONEELSE"; })},
      {"a first message that is no hello", with([](Said& s) { s.rtype = "npth"; })},
      {"a hello past the first from a peer that is not up", with([](Said& s) { s.seqno = 2; })},
  };
  for (const Case& c : cases) {
    say(c.said);
    EXPECT_FALSE(cameUp()) << c.what << "\n" << newLog();
    EXPECT_TRUE(peer().guidText.empty()) << c.what;
  }
}

// The peer's hello opens a connection: the peer is up under its guid, our
// answer numbers from 1, and its messages are taken in sequence only.
TEST_F(BorderProtocol, AConnectionTakesMessagesInSequenceAndAGapTakesThePeerDown) {
  connect();
  ASSERT_TRUE(cameUp()) << newLog();
  BorderPeer now = peer();
  EXPECT_EQ(now.guidText, kPeerGuid);
  EXPECT_EQ(now.remoteCid, 100u);
  EXPECT_EQ(now.recvSeqno, 1u);
  EXPECT_EQ(now.sendSeqno, 1u) << "the answer is the first message of our connection";

  Said next;
  next.rtype = "npth";
  for (uint64_t seqno : {2, 2, 3}) {
    next.seqno = seqno;
    say(next);
  }
  EXPECT_EQ(peer().recvSeqno, 3u) << "the second 2 is a duplicate";
  EXPECT_FALSE(wentDown(kPeerOutOfSequence));
  next.cid = 99;
  next.seqno = 4;
  say(next);
  EXPECT_EQ(peer().recvSeqno, 3u) << "an older connection is ignored";
  next.cid = 100;
  next.seqno = 5;
  say(next);
  EXPECT_TRUE(wentDown(kPeerOutOfSequence)) << newLog();
  EXPECT_TRUE(peer().guidText.empty()) << "a fresh record took the name";
}

TEST_F(BorderProtocol, ANewerConnectionIsTakenOnlyAsANewHello) {
  connect(100);
  ASSERT_TRUE(cameUp());
  Said newer;
  newer.cid = 101;
  newer.seqno = 2;
  say(newer);
  EXPECT_TRUE(wentDown(kPeerOutOfSequence)) << "a newer connection in mid-stream";

  logMark_ = log().size();
  connect(200);
  ASSERT_TRUE(cameUp());
  newer.cid = 201;
  newer.seqno = 1;
  newer.rtype = "npth";
  say(newer);
  EXPECT_EQ(peer().remoteCid, 200u) << "only a hello opens a connection";
  newer.rtype = "bhello";
  say(newer);
  EXPECT_EQ(peer().remoteCid, 201u) << "a hello with seqno 1 is a new connection";
  EXPECT_FALSE(wentDown(kPeerReconnected)) << "nothing but hellos went before";
}

TEST_F(BorderProtocol, ReconnectingAfterOtherTrafficOrAnsweringLateTakesThePeerDown) {
  connect(100);
  Said other;
  other.rtype = "npth";
  other.seqno = 2;
  say(other);
  connect(300);
  EXPECT_TRUE(wentDown(kPeerReconnected)) << newLog();
  EXPECT_EQ(peer().remoteCid, 300u) << "the fresh record takes the new connection";

  // We sent other traffic, then the peer answers an old hello of ours.
  logMark_ = log().size();
  inZone([&](BorderZone* zone) {
    BorderPeer* record = zone->peersByName.at(kPeerName);
    vexaMsg data = nullptr;
    vexaMsg_Create(&data);
    vexaMsg_AddStringEx(data, "rtype", "npth", 0);
    brSendToPeer(record, data, false);
    vexaMsg_Destroy(data);
  });
  Said answer;
  answer.cid = 400;
  answer.rcid = peer().localCid;
  say(answer);
  EXPECT_TRUE(wentDown(kPeerAnsweredLate)) << newLog();
}

TEST_F(BorderProtocol, HellosCarryTheirClaimsAndAGoingDownZoneTakesThePeerDown) {
  connect();
  Said hello;
  hello.seqno = 2;
  hello.dr = kPeerName;
  hello.zone = "SOMEZONE";
  say(hello);
  EXPECT_EQ(peer().isDr, 1);
  EXPECT_EQ(peer().reportedZone, "SOMEZONE");
  hello.seqno = 3;
  hello.dr.reset();
  hello.zone.reset();
  say(hello);
  EXPECT_EQ(peer().isDr, 0) << "a hello without \"dr\"";
  EXPECT_EQ(peer().reportedZone, "") << "a hello without \"zone\"";

  hello.seqno = 4;
  hello.flags = 1;
  hello.zone = "IGNORED";
  say(hello);
  EXPECT_TRUE(wentDown(kPeerZoneGoingDown)) << newLog();
  EXPECT_EQ(peer().reportedZone, zoneId_) << "the fresh record; the last hello was not applied";
}

// Our hellos to a peer that never answers open a new connection each.
TEST_F(BorderProtocol, HellosToAPeerThatNeverAnswersOpenANewConnectionEachTime) {
  std::vector<uint64_t> cids;
  for (int round = 0; round < 3; ++round) {
    inZone([&](BorderZone* zone) { brSendHello(zone, zone->peersByName.at(kPeerName), 0); });
    cids.push_back(peer().localCid);
    EXPECT_EQ(peer().sendSeqno, 1u);
  }
  EXPECT_LT(cids[0], cids[1]);
  EXPECT_LT(cids[1], cids[2]);
}

// The zone's hellos: the first 20 to 34 s after the zone came up, then
// every 15 s; a peer that sends none for 75 s goes down.
TEST_F(BorderProtocol, HellosRunEveryFifteenSecondsAndASilentPeerGoesDownAfterSeventyFive) {
  double first = 0;
  inZone([&](BorderZone* zone) {
    ASSERT_NE(zone->helloTimer, nullptr);
    vexaEvent_GetTimerInterval(zone->helloTimer->event, &first);
  });
  EXPECT_GE(first, 20);
  EXPECT_LE(first, 34);
  EXPECT_EQ(first, static_cast<int>(first));
  const uint64_t before = peer().localCid;
  double then = 0;
  inZone([&](BorderZone* zone) {
    brOnHelloTimer(zone);
    vexaEvent_GetTimerInterval(zone->helloTimer->event, &then);
  });
  EXPECT_EQ(then, 15);
  EXPECT_EQ(peer().localCid, before + 1) << "the hello went to the peer, on a new connection";

  connect();
  ASSERT_TRUE(cameUp());
  test::advanceClock(74);
  EXPECT_FALSE(wentDown(kPeerSilent)) << newLog();
  test::advanceClock(2);
  EXPECT_TRUE(wentDown(kPeerSilent)) << newLog();
}

// An "f_" flood from a peer of one zone goes to the up peers of every
// other zone with one hop more, once per "rid" (remembered for a day),
// and not at all from its 64th hop on.
TEST_F(BorderProtocol, FloodsCrossToTheOtherZonesOncePerRidWithinTheirHopLimit) {
  connect(100, kZoneInstance);
  connect(100, kOtherZoneInstance);
  ASSERT_FALSE(peer(kOtherZoneInstance).guidText.empty());
  const uint32_t rid = 0x5eed0000u + static_cast<uint32_t>(vexa::clock::now());
  // The hop the flood leaves with, none when it was not relayed.
  auto flood = [&](uint8_t hop, uint32_t floodId) -> std::optional<int> {
    const uint64_t homeBefore = peer(kZoneInstance).sendSeqno;
    const uint64_t before = peer(kOtherZoneInstance).sendSeqno;
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "rtype", "f_id", 0);
    vexaMsg_AddU8Ex(message, "hop", hop, 0);
    vexaMsg_AddU32Ex(message, "rid", floodId, 0);
    inZone([&](BorderZone* zone) { brOnFlood(zone, message); });
    uint8_t left = 0;
    vexaMsg_GetU8Ex(message, "hop", &left, 0);
    vexaMsg_Destroy(message);
    EXPECT_EQ(peer(kZoneInstance).sendSeqno, homeBefore) << "nothing goes back where it came from";
    if (peer(kOtherZoneInstance).sendSeqno == before) return std::nullopt;
    return left;
  };
  uint64_t drops = 0;
  inZone([&](BorderZone*) { drops = brState()->floodHopDrops; });
  EXPECT_EQ(flood(63, rid), 64);
  EXPECT_EQ(flood(10, rid), std::nullopt) << "a rid seen before";
  EXPECT_EQ(flood(64, rid + 1), std::nullopt) << "past the hop limit";
  inZone([&](BorderZone*) { EXPECT_EQ(brState()->floodHopDrops, drops + 1); });

  // A day on, the rid is forgotten and the flood crosses again.
  inZone([&](BorderZone*) {
    brState()->floodSeen[rid] -= kFloodMemory;
    brForgetOldFloods();
  });
  EXPECT_EQ(flood(10, rid), 11);
}

// Peers made up under the lock for the election: up (a guid), reporting
// a zone, with what they claim.
BorderPeer* addUpPeer(BorderZone* zone, const std::string& name, const std::string& guid,
                      uint32_t priority = 10, bool claimsDr = false) {
  BorderPeer* peer = brCreatePeer(zone, name, guid.c_str());
  peer->priority = priority;
  peer->isDr = claimsDr ? 1 : 0;
  zone->peersByName[name] = peer;
  zone->peersByGuid[guid] = peer;
  return peer;
}
void dropPeers(BorderZone* zone, const std::vector<BorderPeer*>& peers) {
  for (BorderPeer* peer : peers) {
    peer->dead = 1;
    zone->peersByName.erase(peer->name);
    zone->peersByGuid.erase(peer->guidText);
  }
  zone->dr = nullptr;
}

TEST_F(BorderProtocol, TheDesignatedRouterIsAClaimantThenTheHigherPriorityThenTheGreaterGuid) {
  const std::string low(32, '0'), high(32, 'F');
  struct Case {
    const char* what;
    std::string guid;
    uint32_t priority;
    bool claims;
    bool peerWins;
  };
  const Case cases[] = {
      {"a greater guid", high, 10, false, true},
      {"a smaller guid", low, 10, false, false},
      {"a claimant with a smaller guid", low, 10, true, true},
      {"a higher priority with a smaller guid", low, 11, false, true},
      {"a lower priority with a greater guid", high, 9, false, false},
  };
  for (const Case& c : cases) {
    inZone([&](BorderZone* zone) {
      BorderPeer* other = addUpPeer(zone, "i:/br:CANDIDATE", c.guid, c.priority, c.claims);
      brElectDesignatedRouter(zone);
      EXPECT_EQ(zone->dr == other, c.peerWins) << c.what;
      dropPeers(zone, {other});
    });
  }
  // A sitting designated router keeps the role against a newcomer with a
  // greater guid: it claims it in its hellos.
  inZone([&](BorderZone* zone) {
    BorderPeer* sitting = addUpPeer(zone, "i:/br:SITTING", low, 10, true);
    BorderPeer* newcomer = addUpPeer(zone, "i:/br:NEWCOMER", high);
    brElectDesignatedRouter(zone);
    EXPECT_EQ(zone->dr, sitting);
    dropPeers(zone, {sitting, newcomer});
  });
}

TEST_F(BorderProtocol, TheZoneTakesTheDesignatedRoutersIdAndItsSlotsAreKeptForThoseHoldingThem) {
  inZone([&](BorderZone* zone) {
    BorderPeer* dr = addUpPeer(zone, "i:/br:DR", std::string(32, 'F'));
    dr->reportedZone = "THEDRSZONE";
    const std::string before = zone->id;
    brElectDesignatedRouter(zone);
    EXPECT_EQ(zone->id, "THEDRSZONE");
    EXPECT_EQ(zone->self->reportedZone, "THEDRSZONE");
    EXPECT_EQ(brState()->zonesById.count(before), 0u);
    dropPeers(zone, {dr});
  });
  EXPECT_NE(newLog().find("Changing zone name: old = "), std::string::npos) << newLog();

  inZone([&](BorderZone* zone) {
    zone->peersByName.clear();  // only the peers made here
    BorderPeer* a = addUpPeer(zone, "i:/br:A", std::string(31, '0') + "1");
    BorderPeer* b = addUpPeer(zone, "i:/br:B", std::string(31, '0') + "2");
    brElectDesignatedRouter(zone);
    ASSERT_EQ(zone->dr, zone->self) << "the smallest guids are the peers'";
    EXPECT_EQ(zone->slotCount, 3u);
    std::set<int> given = {zone->self->assignedSlot, a->assignedSlot, b->assignedSlot};
    EXPECT_EQ(given, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(zone->self->slot, zone->self->assignedSlot) << "the own slot is taken at once";
    EXPECT_EQ(zone->slotPattern.size(), std::string("_QVRD.BD.1.*.*.*").size());
    EXPECT_EQ(zone->slotPattern[zone->patternBase + 2 * zone->self->slot - 2], '1');

    // The peers take their slots; a third one joins.
    a->slot = a->assignedSlot;
    b->slot = b->assignedSlot;
    const uint8_t mine = zone->self->slot, hisA = a->slot, hisB = b->slot;
    BorderPeer* c = addUpPeer(zone, "i:/br:C", std::string(31, '0') + "3");
    brElectDesignatedRouter(zone);
    EXPECT_EQ(zone->slotCount, 4u);
    EXPECT_EQ(zone->self->assignedSlot, mine);
    EXPECT_EQ(a->assignedSlot, hisA);
    EXPECT_EQ(b->assignedSlot, hisB);
    EXPECT_EQ(c->assignedSlot, 4) << "the newcomer gets the free slot";
    dropPeers(zone, {a, b, c});
  });
}

// A zone instance of the designated border router whose exports change
// checks the zone's name paths 10 s on; one that is not the designated
// one does nothing.
TEST_F(BorderProtocol, TheDesignatedRoutersZoneChecksItsNamePathsTenSecondsAfterAChange) {
  inZone([&](BorderZone* zone) {
    zone->dr = nullptr;
    brScheduleAnnounce();
    EXPECT_EQ(zone->announceTimer, nullptr) << "not the designated border router";
    zone->dr = zone->self;
    brScheduleAnnounce();
    ASSERT_NE(zone->announceTimer, nullptr);
    double interval = 0;
    vexaEvent_GetTimerInterval(zone->announceTimer->event, &interval);
    EXPECT_EQ(interval, 10);
  });
  test::advanceClock(10.5);
  inZone([&](BorderZone* zone) {
    EXPECT_EQ(zone->announceTimer, nullptr) << "it ran once";
    zone->dr = nullptr;
  });
}

// The fields of a message as text, name=value, in their order.
std::vector<std::string> fieldsOf(vexaMsg message) {
  std::vector<std::string> out;
  for (uint32_t i = 0;; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) break;
    const char* text = nullptr;
    std::string shown = field.name != nullptr ? field.name : "";
    if (_vexaMsg_ConvertFieldToString(message, &field, &text) == VEXA_SUCCESS && text != nullptr)
      shown += "=" + std::string(text);
    out.push_back(shown);
  }
  return out;
}

// The hello as it leaves: the hello's fields in the data, the answer and
// what is said to this peer among them, the header in the envelope.
TEST_F(BorderProtocol, AHelloCarriesTheHeaderAndTheZonesClaims) {
  std::vector<std::string> envelope, data;
  uint32_t width = 0;
  inZone([&](BorderZone* zone) {
    width = zone->patternWidth;
    BorderPeer* record = zone->peersByName.at(kPeerName);
    zone->self->slot = 2;
    zone->dr = zone->self;
    record->assignedSlot = 3;
    vexaMsg hello = brBuildHello(zone, 77);
    brAddPeerHelloFields(zone, record, hello);
    data = fieldsOf(hello);
    brAddHeader(record, hello);
    envelope = fieldsOf(hello);
    vexaMsg_Destroy(hello);
    zone->self->slot = 255;
    zone->dr = nullptr;
    record->assignedSlot = 255;
  });
  auto has = [](const std::vector<std::string>& fields, const std::string& wanted) {
    return std::find(fields.begin(), fields.end(), wanted) != fields.end();
  };
  auto named = [](const std::vector<std::string>& fields, const std::string& name) {
    return std::find_if(fields.begin(), fields.end(), [&](const std::string& f) {
             return f.rfind(name + "=", 0) == 0;
           }) != fields.end();
  };
  for (const std::string& wanted :
       {std::string("cid=") + std::to_string(peer().localCid), std::string("seqno=1"),
        "dname=" + std::string(kPeerName), std::string("hop=1")})
    EXPECT_TRUE(has(envelope, wanted)) << wanted << "\n" << ::testing::PrintToString(envelope);
  EXPECT_TRUE(named(envelope, "guid")) << ::testing::PrintToString(envelope);
  for (const std::string& wanted :
       {std::string("rtype=bhello"), "name=" + selfNames_.at(kZoneInstance), std::string("vmaj=8"),
        std::string("vmin=5"), std::string("prio=10"), "zone=" + zoneId_,
        "dr=" + selfNames_.at(kZoneInstance), std::string("slt=2"), std::string("rcid=77"),
        "brcnt=" + std::to_string(width), std::string("aslt=3")})
    EXPECT_TRUE(has(data, wanted)) << wanted << "\n" << ::testing::PrintToString(data);
  EXPECT_TRUE(named(data, "up"));
  EXPECT_FALSE(named(data, "flgs")) << "the zone is not going down";
}

// Seniority is judged on one side only: the side whose name sorts higher
// compares the start times from "up" and tells the other through "pref",
// which the other takes as it is.
TEST_F(BorderProtocol, BothSidesHoldTheSameSeniority) {
  auto hello = [](uint32_t up, std::optional<uint8_t> pref) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddStringEx(message, "rtype", "bhello", 0);
    vexaMsg_AddU32Ex(message, "up", up, 0);
    if (pref) vexaMsg_AddU8Ex(message, "pref", *pref, 0);
    return message;
  };
  auto hears = [&](BorderPeer* peer, uint32_t up, std::optional<uint8_t> pref) {
    vexaMsg message = hello(up, pref);
    brOnHello(peer, message);
    vexaMsg_Destroy(message);
    return peer->senior;
  };
  auto saysPref = [](BorderZone* zone, BorderPeer* peer) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    brAddPeerHelloFields(zone, peer, message);
    uint8_t pref = 0;
    const bool said = vexaMsg_GetU8Ex(message, "pref", &pref, 0) == VEXA_SUCCESS && pref == 1;
    vexaMsg_Destroy(message);
    return said;
  };
  inZone([&](BorderZone* zone) {
    // Names above ours ("Z" sorts after every hex digit): their "pref".
    BorderPeer* above = brCreatePeer(zone, "i:/br:ZZZZ", nullptr);
    ASSERT_EQ(above->nameAbove, 1);
    EXPECT_EQ(hears(above, 5, 1), 1);
    EXPECT_EQ(hears(above, 5, std::nullopt), 0);
    EXPECT_FALSE(saysPref(zone, above)) << "the higher side says it, not we";

    // Names below ours: judged here from "up", once, and told in "pref".
    BorderPeer* older = brCreatePeer(zone, "i:/br:0000", nullptr);
    BorderPeer* younger = brCreatePeer(zone, "i:/br:0001", nullptr);
    ASSERT_EQ(older->nameAbove, 0);
    EXPECT_EQ(hears(older, 1000000, std::nullopt), 1) << "it started long before us";
    EXPECT_EQ(hears(younger, 0, std::nullopt), 0) << "it started after us";
    EXPECT_EQ(hears(younger, 1000000, 1), 0) << "kept once judged";
    EXPECT_FALSE(saysPref(zone, older));
    EXPECT_TRUE(saysPref(zone, younger)) << "we are the older: it takes pref 1 as ours";
    for (BorderPeer* peer : {above, older, younger}) {
      timerglueCancel(&peer->peerTimer, "test", __LINE__);
      peer->dead = 1;
    }
  });
}

// A zone going down takes its up peers down with reason 7.
TEST_F(BorderProtocol, AZoneGoingDownTakesItsPeersDown) {
  const std::string service = std::to_string(test::freePort());
  LocalNetworkRequest request;
  request.instance = kBorder;
  request.lanName = "Z3";
  request.serviceText = service.c_str();
  request.networkText = "127.0.0.1";
  char error[512] = {};
  ASSERT_EQ(rmanAddLocalNetwork(request, error, sizeof error), VEXA_SUCCESS) << error;
  std::string zoneId;
  inZone(
      [&](BorderZone* zone) {
        zone->peersByName[kPeerName] = brCreatePeer(zone, kPeerName, nullptr);
        selfNames_["f:Z3:BR1"] = zone->self->name;
        zoneId = zone->id;
      },
      "f:Z3:BR1");
  connect(100, "f:Z3:BR1");
  ASSERT_EQ(rmanRemoveLocalNetwork(kBorder, "Z3"), VEXA_SUCCESS);
  EXPECT_NE(newLog().find("Zone " + zoneId + ": BR down: " + kPeerName + ": 7."), std::string::npos)
      << newLog();
  EXPECT_NE(newLog().find("Zone down: " + zoneId + " (Z3:BR1)."), std::string::npos);
}

// Every kind but "fcack" is answered by an "fcack" naming it: with its
// "fcep" echoed when it has one, else with its "fctk"; an "fcack" is never
// answered, nor is a message that asks for neither.
TEST_F(BorderProtocol, MessagesAreAcknowledgedByTheirEndpointOrTokens) {
  struct Ack {
    std::string fctp;
    std::optional<uint32_t> fcep;
    uint32_t fctk = 0;
    bool operator==(const Ack&) const = default;
  };
  static std::vector<Ack> acks;
  acks.clear();
  inZone([](BorderZone*) {
    brSetSendTap(
        [](const BorderPeer*, vexaMsg message, void*) {
          vexaMsg copy = nullptr;
          vexaMsg_CreateCopy(message, &copy);
          _vexaMsg_ConvertEnvelopeToData(copy);
          const char* rtype = fields::text(copy, "rtype");
          if (rtype != nullptr && std::string(rtype) == "fcack") {
            Ack ack;
            ack.fctp = fields::text(copy, "fctp") != nullptr ? fields::text(copy, "fctp") : "";
            bool present = false;
            const uint32_t fcep = fields::u32(copy, "fcep", 0, &present);
            if (present) ack.fcep = fcep;
            ack.fctk = fields::u32(copy, "fctk", 0);
            acks.push_back(ack);
          }
          vexaMsg_Destroy(copy);
        },
        nullptr);
  });
  connect();
  ASSERT_TRUE(cameUp()) << newLog();
  struct Case {
    const char* rtype;
    std::function<void(vexaMsg)> more;
    std::vector<Ack> answered;
  };
  const std::vector<Case> cases = {
      {"npth", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 1, 0); }, {{"npth", {}, 1}}},
      {"gpth",
       [](vexaMsg m) {
         vexaMsg_AddU32Ex(m, "fcep", 7, 0);
         vexaMsg_AddU32Ex(m, "fctk", 3, 0);
       },
       {{"gpth", 7u, 0}}},
      {"bsub", [](vexaMsg m) { vexaMsg_AddU32Ex(m, "fctk", 2, 0); }, {{"bsub", {}, 2}}},
      {"npth", {}, {}},
      {"fcack",
       [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "fctp", "npth", 0);
         vexaMsg_AddU32Ex(m, "fctk", 1, 0);
       },
       {}},
  };
  uint64_t seqno = 2;
  for (const Case& c : cases) {
    acks.clear();
    Said said;
    said.rtype = c.rtype;
    said.seqno = seqno++;
    said.more = c.more;
    say(said);
    EXPECT_EQ(acks, c.answered) << c.rtype;
  }
  inZone([](BorderZone*) { brSetSendTap(nullptr, nullptr); });
}

}  // namespace
}  // namespace vexa::qvd
