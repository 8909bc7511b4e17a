// Border mode in the test process: a border router "BR1" whose local
// networks each get a zone instance of their own (the border network at
// interface 1, the real network at 2) and a zone with a fresh guid; a
// second interface of a known name is refused; removing a network takes
// its zone down; the router hooks of border mode on a zone instance.
#include "border_zones.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "border_guid.h"
#include "border_intake.h"
#include "border_links.h"
#include "border_relay.h"
#include "options.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "router.h"
#include "router_interest.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/fake_neighbor.h"
#include "support/inprocess_router.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeNeighbor;
using test::InProcessRouter;

constexpr char kBorder[] = "BR1";

class BorderZones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-log", "1"}), VEXA_SUCCESS);
    char error[512] = {};
    ASSERT_EQ(rmanAddInstance(kBorder, 1, error, sizeof error), VEXA_SUCCESS) << error;
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  static std::string log() { return router_->daemon().logText(); }
  static vexaStatus addNetwork(const std::string& name) {
    const std::string service = std::to_string(test::freePort());
    LocalNetworkRequest request;
    request.instance = kBorder;
    request.lanName = name.c_str();
    request.serviceText = service.c_str();
    request.networkText = "127.0.0.1";
    char error[512] = {};
    return rmanAddLocalNetwork(request, error, sizeof error);
  }
  // The zone instance's interfaces 1 and 2 and its zone, read under the
  // lock.
  struct ZoneView {
    bool found = false;
    std::string borderNetwork, borderSource, realNetwork, zoneId, key, text;
    uint32_t instances = 0;
  };
  static ZoneView zoneOf(const std::string& internalName) {
    ZoneView view;
    router_->entered(internalName, [&](RouterInstance* at) {
      const BorderZone* zone = brZoneOf(at);
      if (zone == nullptr || at->interfaceCount < 2) return;
      view.found = true;
      view.borderNetwork = at->interfaces[1]->lanName;
      view.borderSource = at->interfaces[1]->sourceName;
      view.realNetwork = at->interfaces[2]->lanName;
      view.zoneId = zone->id;
      view.key = zone->borderNetworkName;
      view.text = zone->text;
      view.instances = static_cast<uint32_t>(zone->instances.size());
    });
    return view;
  }
  static std::string guidOf(const std::string& text) {
    char guid[kGuidTextSize];
    EXPECT_TRUE(brMakeGuid(text.data(), text.size(), guid, sizeof guid));
    return guid;
  }

  static inline InProcessRouter* router_ = nullptr;
};

TEST_F(BorderZones, EachLocalNetworkGetsAZoneInstanceAndAZoneOfItsOwn) {
  EXPECT_NE(log().find("Border Routing Enabled."), std::string::npos);
  ASSERT_EQ(addNetwork("A"), VEXA_SUCCESS) << log();
  ASSERT_EQ(addNetwork("B"), VEXA_SUCCESS) << log();
  for (const std::string name : {"A", "B"}) {
    SCOPED_TRACE(name);
    const ZoneView zone = zoneOf("f:" + name + ":BR1");
    ASSERT_TRUE(zone.found);
    const std::string key = "br:" + guidOf("br:" + name + ":BR1");
    EXPECT_EQ(zone.key, key) << "stable: the digest of the readable key";
    EXPECT_EQ(zone.borderNetwork, key);
    EXPECT_EQ(zone.borderSource, "i:/" + key);
    EXPECT_EQ(zone.realNetwork, name);
    EXPECT_EQ(zone.text, name + ":BR1");
    EXPECT_EQ(zone.instances, 1u);
    EXPECT_TRUE(std::regex_match(zone.zoneId, std::regex("[0-9A-F]{32}"))) << zone.zoneId;
    EXPECT_NE(log().find("Zone up: " + zone.zoneId + ", i:/" + key + " (" + name + ":BR1)."),
              std::string::npos)
        << log();
  }
  EXPECT_NE(zoneOf("f:A:BR1").zoneId, zoneOf("f:B:BR1").zoneId);
  // Their subjects are configured on the zone instance that carries them.
  char error[512] = {};
  EXPECT_EQ(rmanAddExportSubject(kBorder, "A", "x.>", error, sizeof error), VEXA_SUCCESS) << error;
  bool exported = false;
  router_->entered("f:A:BR1", [&](RouterInstance* at) {
    exported = at->interfaces[2]->exportSubjects->count == 1;
  });
  EXPECT_TRUE(exported);
  // Border routing started at once, without a store.
  router_->entered(kBorder, [&](RouterInstance*) { EXPECT_EQ(brState()->active, 1); });

  EXPECT_EQ(addNetwork("A"), VEXA_ALREADY_EXISTS) << "a known interface name";
  EXPECT_EQ(rmanRemoveInstance(kBorder), VEXA_INVALID_ARGUMENT) << "refused in border mode";

  const std::string id = zoneOf("f:B:BR1").zoneId;
  ASSERT_EQ(rmanRemoveLocalNetwork(kBorder, "B"), VEXA_SUCCESS);
  EXPECT_NE(log().find("Zone down: " + id + " (B:BR1)."), std::string::npos) << log();
  EXPECT_FALSE(router_->entered("f:B:BR1", [](RouterInstance*) {})) << "the zone instance went";
  EXPECT_EQ(addNetwork("B"), VEXA_SUCCESS) << "the name is free again";
  EXPECT_NE(zoneOf("f:B:BR1").zoneId, id) << "in a new zone";
}

// Under "-descriptive" the zone keeps its readable key and its id shows
// the zone's text after the guid.
TEST_F(BorderZones, DescriptiveZonesKeepTheirReadableKeyAndText) {
  options().descriptive = 1;
  const vexaStatus added = addNetwork("D");
  options().descriptive = 0;
  ASSERT_EQ(added, VEXA_SUCCESS) << log();
  const ZoneView zone = zoneOf("f:D:BR1");
  ASSERT_TRUE(zone.found);
  EXPECT_EQ(zone.key, "br:D:BR1");
  EXPECT_EQ(zone.borderSource, "i:/br:D:BR1");
  EXPECT_TRUE(std::regex_match(zone.zoneId, std::regex("[0-9A-F]{32}:D:BR1"))) << zone.zoneId;
  EXPECT_NE(log().find("Zone up: " + zone.zoneId + ", i:/br:D:BR1 (D:BR1)."), std::string::npos)
      << log();
  ASSERT_EQ(rmanRemoveLocalNetwork(kBorder, "D"), VEXA_SUCCESS);
}

// The hooks of border mode, on a zone instance and on the border
// instance.
TEST_F(BorderZones, HooksFollowTheBorderSourcesSubjectsAndInterfaces) {
  ASSERT_EQ(addNetwork("H"), VEXA_SUCCESS);
  const std::string key = zoneOf("f:H:BR1").key;
  const std::string other = "00000001/br:0123";
  struct Import {
    const char* source;
    int32_t interface;
    const char* subject;
    bool may;
  };
  const Import imports[] = {
      {"0A000001/lan", 1, "x.y", true},  // not a border source
      {other.c_str(), 2, "x.y", true},   // a border source on the real interface
      {other.c_str(), 1, "x.y", false},  // elsewhere only border data
      {other.c_str(), 1, "_QVRD.BD.1.0", true},  {other.c_str(), 1, "_QVRD.BD.01.0", true},
      {other.c_str(), 1, "_QVRD.BD.2.0", false}, {other.c_str(), 1, "_QVRD.BD", false},
      {other.c_str(), 1, "_QVRD.XX.1", false},
  };
  router_->entered("f:H:BR1", [&](RouterInstance*) {
    for (const Import& i : imports)
      EXPECT_EQ(brMayImport(i.source, i.interface, i.subject), i.may)
          << i.source << " " << i.interface << " " << i.subject;
    const std::string self = "i:/" + key;
    EXPECT_FALSE(brMayImport(self, 1, "_QVRD.BD.1.0")) << "not the zone's own self name";
    EXPECT_TRUE(brIsZoneBorderName(key));
    EXPECT_FALSE(brIsZoneBorderName("H"));
    EXPECT_TRUE(brSkipLog("_INBOX.0A000001.ROUTED.1.k._INBOX.1.BPROTO", true, 2));
    EXPECT_TRUE(brSkipLog("x.y", true, 1)) << "the border network";
    EXPECT_FALSE(brSkipLog("x.y", true, 2));
    EXPECT_TRUE(brSkipLog("_QVRD.BD.1.0", false, 2));
    EXPECT_FALSE(brSkipLog("_QVRD.BD.1.0", true, 2)) << "border data is logged";
  });
  // What the zone instance sends on its border network goes to border
  // routing, handed over as the routing lock is left.
  router_->entered("f:H:BR1", [&](RouterInstance*) {
    routerSendHello(1);
    EXPECT_TRUE(brState()->sendQueue.empty()) << "no hello on the border network";
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, "_QV.QVRD.P");
    vexaMsg_AddStringEx(message, "rtype", "links", 0);
    rmanSend(1, false, false, message);
    vexaMsg_Destroy(message);
    EXPECT_EQ(brState()->sendQueue.size(), 1u);
  });
  router_->entered(kBorder, [&](RouterInstance*) {
    EXPECT_TRUE(brState()->sendQueue.empty());
    EXPECT_TRUE(brMayImport(other, 1, "x.y")) << "not a zone instance";
    EXPECT_FALSE(brIsZoneBorderName(key));
    EXPECT_FALSE(brSkipLog("x.y", true, 1));
  });
  EXPECT_EQ(log().find("Failure sending to local network 'br:"), std::string::npos) << log();
}

// Link records read and flooded by a zone instance: the border router's
// other zone instances go by their internal names there, and a link
// between a zone instance and a name no zone instance stands for is kept
// only by its zone's main instance.
TEST_F(BorderZones, LinkRecordsShowTheOtherZoneInstancesByTheirInternalNames) {
  ASSERT_EQ(addNetwork("L1"), VEXA_SUCCESS);
  ASSERT_EQ(addNetwork("L2"), VEXA_SUCCESS);
  const std::string self1 = "i:/" + zoneOf("f:L1:BR1").key, self2 = "i:/" + zoneOf("f:L2:BR1").key;
  struct Filter {
    std::string start, end;
    bool kept;
    std::string newStart, newEnd;
  };
  const Filter filters[] = {
      {"x", "y", true, "x", "y"},
      {"f:L1:BR1", "x", true, "BR1", "x"},
      {"f:L1:BR1", self2, true, "f:L1:BR1", self2},
      {"x", "f:L1:BR1", true, "x", "BR1"},
      {"BR1", self2, true, "f:L2:BR1", self2},
      {"BR1", "L2", true, "f:L2:BR1", "L2"},
      {"BR1", "0A000001/L2", true, "f:L2:BR1", "0A000001/L2"},
      {self2, "BR1", true, self2, "f:L2:BR1"},
      {"BR1", self1, true, "BR1", self1},
      {"BR1", "unknown", true, "BR1", "unknown"},
  };
  auto filtered = [](const Filter& f) {
    vexaMsg link = nullptr;
    vexaMsg_Create(&link);
    vexaMsg_AddStringEx(link, "start", f.start.c_str(), 0);
    vexaMsg_AddStringEx(link, "end", f.end.c_str(), 0);
    const bool kept = brFilterLinkRecord(link);
    const char* start = nullptr;
    const char* end = nullptr;
    vexaMsg_GetStringEx(link, "start", &start, 0);
    vexaMsg_GetStringEx(link, "end", &end, 0);
    const std::string result = std::string(kept ? "kept " : "dropped ") + start + " " + end;
    vexaMsg_Destroy(link);
    return result;
  };
  router_->entered("f:L1:BR1", [&](RouterInstance*) {
    for (const Filter& f : filters)
      EXPECT_EQ(filtered(f),
                std::string(f.kept ? "kept " : "dropped ") + f.newStart + " " + f.newEnd)
          << f.start << " - " << f.end;
  });
  // An instance that is not its zone's main one drops the link to a name
  // it cannot place.
  router_->entered("f:L2:BR1", [&](RouterInstance* at) {
    BorderZone* zone = brZoneOf(at);
    zone->instances.insert(zone->instances.begin(), nullptr);
    EXPECT_EQ(filtered({"BR1", "unknown", false, "", ""}), "dropped BR1 unknown");
    zone->instances.erase(zone->instances.begin());
  });

  router_->entered("f:L1:BR1", [&](RouterInstance*) {
    auto id = [](const std::string& name) { return routerGetSourceId(name.c_str()); };
    struct Translate {
      int32_t start, end, newStart, newEnd;
    };
    const Translate cases[] = {
        {id("f:L2:BR1"), id(self2), 0, id(self2)},
        {id(self2), id("f:L2:BR1"), id(self2), 0},
        {id("f:L2:BR1"), id("x"), id("f:L2:BR1"), id("x")},
        {0, id(self2), id("f:L1:BR1"), id(self2)},
        {id(self2), 0, id(self2), id("f:L1:BR1")},
        {0, id(self1), 0, id(self1)},
    };
    for (const Translate& t : cases) {
      int32_t start = t.start, end = t.end;
      brTranslateLinkEnds(&start, &end);
      EXPECT_EQ(start, t.newStart) << t.start << " - " << t.end;
      EXPECT_EQ(end, t.newEnd) << t.start << " - " << t.end;
    }
  });
}

// Every zone instance carries the border router's name: its name checks
// carry the zone's guid, and a check under any guid of this router is its
// own, not a clash; a foreign guid or a guid that is not two words is not.
TEST_F(BorderZones, NameChecksCarryTheZoneGuidAndOwnGuidsAreKnown) {
  ASSERT_EQ(addNetwork("G1"), VEXA_SUCCESS);
  ASSERT_EQ(addNetwork("G2"), VEXA_SUCCESS);
  auto withGuid = [](const uint64_t* words, uint32_t count) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_AddU64ArrayEx(message, "guid", words, count, 0);
    return message;
  };
  vexaMsg fromG2 = nullptr;
  vexaMsg_Create(&fromG2);
  router_->entered("f:G2:BR1", [&](RouterInstance* at) {
    brAddGuidField(fromG2);
    const uint64_t* guid = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vexaMsg_GetU64ArrayEx(fromG2, "guid", &guid, &count, 0), VEXA_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(guid[0], brZoneOf(at)->self->guid[0]);
    EXPECT_EQ(guid[1], brZoneOf(at)->self->guid[1]);
  });
  const uint64_t foreign[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
  vexaMsg other = withGuid(foreign, 2);
  router_->entered("f:G1:BR1", [&](RouterInstance* at) {
    EXPECT_TRUE(brIsOwnGuid(fromG2));
    EXPECT_FALSE(brIsOwnGuid(other));
    vexaMsg oneWord = withGuid(brZoneOf(at)->self->guid, 1);
    EXPECT_FALSE(brIsOwnGuid(oneWord));
    vexaMsg_Destroy(oneWord);
  });
  vexaMsg_Destroy(other);
  vexaMsg_Destroy(fromG2);
}

// A neighbour of the border router: once its hello brings the link up, a
// zone instance of its own takes it over at interface 2 and greets the
// neighbour as "BR1"; the border instance's own interface sends no hellos
// while it waits; the link's loss takes the zone down, and the border
// instance connects again.
TEST_F(BorderZones, ANeighborsLinkMovesToAZoneInstanceOfItsOwn) {
  FakeNeighbor peer({"--listen", "127.0.0.1:0"});
  const uint16_t port = peer.listeningPort();
  ASSERT_NE(port, 0);
  NeighborRequest request;
  request.instance = kBorder;
  request.name = "n1";
  request.hostText = "127.0.0.1";
  request.remotePort = htons(port);
  char error[512] = {};
  ASSERT_EQ(rmanAddNeighbor(request, error, sizeof error), VEXA_SUCCESS) << error;
  ASSERT_TRUE(peer.waitFor("accepted")) << peer.outputs() << log();
  ASSERT_TRUE(
      peer.run("send _QV.QVRD.P rtype=hello name=n1 inst:u32=7 vmaj:u32=8 vmin:u32=5 "
               "vupd:u32=2"));
  const std::string internal = "f:n1:BR1";
  ASSERT_TRUE(eventually([&] {
    bool up = false;
    router_->entered(internal, [&](RouterInstance* at) {
      up = at->interfaceCount >= 2 && at->links[2] != nullptr &&
           at->interfaces[2]->state == kInterfaceUp;
    });
    return up;
  })) << log();
  router_->entered(kBorder, [&](RouterInstance* at) {
    const int32_t index = routerFindNeighbor("n1");
    ASSERT_GT(index, 0);
    EXPECT_EQ(at->links[index], nullptr) << "the link moved";
  });
  router_->entered(internal, [&](RouterInstance* at) {
    EXPECT_STREQ(at->interfaces[2]->name, "n1");
    EXPECT_EQ(at->interfaces[2]->peerIncarnation, 7u);
    EXPECT_STREQ(at->interfaces[1]->lanName, brZoneOf(at)->borderNetworkName.c_str());
  });
  // The zone instance's hello reaches the neighbour, by the border
  // router's name.
  ASSERT_TRUE(eventually([&] { return peer.count("name=\"BR1\"") > 0; })) << peer.outputs();
  EXPECT_NE(log().find("Connected to n1."), std::string::npos) << log();

  ASSERT_TRUE(peer.run("close"));
  ASSERT_TRUE(eventually([&] { return !router_->entered(internal, [](RouterInstance*) {}); }))
      << log();
  EXPECT_NE(log().find("Zone down: "), std::string::npos) << log();
  // The border instance's interface connects again.
  ASSERT_TRUE(eventually([&] { return peer.count("accepted") >= 2; })) << peer.outputs();
  ASSERT_EQ(rmanRemoveNeighbor(kBorder, "n1"), VEXA_SUCCESS);
}

// A router protocol message as a zone instance sends it towards the
// border: the data under "_QVRD.P", switched to the envelope.
vexaMsg protocolMessage(const char* rtype) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddStringEx(message, "rtype", rtype, 0);
  return message;
}
void towardsBorder(vexaMsg message) {
  vexaMsg_SetSendSubject(message, "_QVRD.P");
  _vexaMsg_ConvertDataToEnvelope(message);
}
void addLink(vexaMsg links, const std::string& start, const std::string& end) {
  vexaMsg record = nullptr;
  vexaMsg_Create(&record);
  vexaMsg_AddStringEx(record, "start", start.c_str(), 0);
  vexaMsg_AddStringEx(record, "end", end.c_str(), 0);
  vexaMsg_AddU32Ex(record, "seqno", 1, 0);
  vexaMsg_AddU32Ex(record, "age", 0, 0);
  vexaMsg_AddU32Ex(record, "cost", 5, 0);
  vexaMsg_AddMsgEx(links, "link", record, 0);
  vexaMsg_Destroy(record);
}
bool holdsLink(const std::string& start, const std::string& end) {
  const int32_t from = routerFindSourceId(start.c_str()), to = routerFindSourceId(end.c_str());
  return from >= 0 && to >= 0 && routerFindLink(from, to) != nullptr;
}

// Two zones merged into one: the instances hear each other on their
// border networks; the link state and interest one of them sends towards
// the border reach the other as received there, and a burst of link
// state that each floods back to the other settles.
TEST_F(BorderZones, TheInstancesOfAMergedZoneShareTheirRouterProtocol) {
  ASSERT_EQ(addNetwork("M1"), VEXA_SUCCESS);
  ASSERT_EQ(addNetwork("M2"), VEXA_SUCCESS);
  const std::string goneId = zoneOf("f:M2:BR1").zoneId;
  router_->entered("f:M1:BR1", [&](RouterInstance* at) {
    RouterInstance* other = nullptr;
    for (const auto& [instance, zone] : brState()->zoneOfInstance)
      if (zone->interfaceName == "M2") other = instance;
    ASSERT_NE(other, nullptr);
    brMergeZones(brZoneOf(at), brZoneOf(other));
  });
  EXPECT_EQ(zoneOf("f:M2:BR1").instances, 2u);
  EXPECT_EQ(zoneOf("f:M2:BR1").zoneId, zoneOf("f:M1:BR1").zoneId);
  EXPECT_NE(log().find("Zone down: " + goneId + " (M2:BR1)."), std::string::npos) << log();
  EXPECT_NE(log().find("Found f:M2:BR1 in " + zoneOf("f:M1:BR1").key + "."), std::string::npos);

  router_->entered("f:M1:BR1", [&](RouterInstance*) {
    vexaMsg links = protocolMessage("links");
    vexaMsg_AddU8Ex(links, "stype", 0, 0);
    for (int i = 0; i < 100; ++i) addLink(links, "lx" + std::to_string(i), "ly");
    towardsBorder(links);
    brOnLocalMessage(links);
    vexaMsg_Destroy(links);
    EXPECT_FALSE(holdsLink("lx0", "ly")) << "not back to the sender at once";

    vexaMsg sources = protocolMessage("psrc");
    vexaMsg_AddU8Ex(sources, "stype", 0, 0);
    vexaMsg record = nullptr;
    vexaMsg_Create(&record);
    vexaMsg_AddStringEx(record, "name", "10.0.0.9/relayed", 0);
    vexaMsg_AddU32Ex(record, "seqno", 1, 0);
    vexaMsg_AddU32Ex(record, "age", 0, 0);
    vexaMsg_AddMsgEx(sources, "src", record, 0);
    vexaMsg_Destroy(record);
    towardsBorder(sources);
    brOnLocalMessage(sources);
    vexaMsg_Destroy(sources);

    vexaMsg interest = protocolMessage("lsub");
    vexaMsg_AddStringEx(interest, "src", "10.0.0.9/M1", 0);
    unsigned char wanted[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_InitFromString(wanted, sizeof wanted, "relayed.interest");
    vexaMsg_AddSubjectEx(interest, "sub", wanted, 0);
    towardsBorder(interest);
    brOnLocalMessage(interest);
    vexaMsg_Destroy(interest);
  });
  router_->entered("f:M2:BR1", [&](RouterInstance* at) {
    EXPECT_TRUE(holdsLink("lx0", "ly") && holdsLink("lx99", "ly")) << "as received on interface 1";
    unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_InitFromString(subject, sizeof subject, "relayed.interest");
    EXPECT_NE(routerFindSubjectNode(subject, false), nullptr) << "the sender's interest";
    const int32_t source = routerFindSourceId("10.0.0.9/relayed");
    ASSERT_GE(source, 0);
    EXPECT_TRUE(at->sources[source].present) << "the sender's potential sources";
  });
  // A border network that still shows a dead router holds merges back.
  router_->entered("f:M1:BR1", [&](RouterInstance* at) {
    EXPECT_FALSE(brAnyInternalRouterDead());
    RouterInterface* border = at->interfaces[1];
    ASSERT_GE(border->lanRouterCount, 2);
    border->lanRouters[1]->dead = 1;
    EXPECT_TRUE(brAnyInternalRouterDead());
    border->lanRouters[1]->dead = 0;
  });
  // Each instance floods what it learned to its border network, where
  // the other takes it as known: the flushes of the leave end.
  EXPECT_TRUE(eventually([&] {
    bool settled = false;
    router_->entered("f:M1:BR1", [&](RouterInstance*) {
      settled = holdsLink("lx99", "ly") && brState()->sendQueue.empty();
    });
    return settled;
  }));
}

// The routing manager's shutdown leaves a border router and its zone
// instances in place (the daemon's end takes them with it). Last: it
// closes what the other tests use.
TEST_F(BorderZones, ShutdownLeavesTheBorderInstancesInPlace) {
  ASSERT_EQ(addNetwork("S1"), VEXA_SUCCESS);
  rmanShutdown();
  EXPECT_TRUE(router_->entered(kBorder, [](RouterInstance*) {}));
  EXPECT_TRUE(router_->entered("f:S1:BR1", [](RouterInstance*) {}));
}

}  // namespace
}  // namespace vexa::qvd
