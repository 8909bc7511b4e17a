// Data forwarding and the inbox rewrite on the routing build of the engine
// in the test process: neighbours on links of the test's (what arrives at
// their far end is what the router forwarded), a local network on the
// in-process daemon with an application of its own, and hand-made routed
// data handed to the router's intake as a neighbour link delivers it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "rman.h"
#include "rman_config.h"
#include "router.h"
#include "router_interest.h"
#include "support/application.h"
#include "support/linked_router_suite.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::NeighborLink;
using Strings = std::vector<std::string>;

struct Binary {
  unsigned char bytes[VEXA_SUBJECT_BUFFER_SIZE];
  explicit Binary(const std::string& text) {
    EXPECT_GT(_vexaSubject_InitFromString(bytes, sizeof bytes, text.c_str()), 0) << text;
  }
};

// Routed data as a router or an application puts it on the wire: the
// envelope fields beside the data.
struct Data {
  std::string subject;
  std::string reply;
  std::optional<std::string> source = std::nullopt;
  std::optional<uint8_t> hop = std::nullopt;
  std::optional<std::string> second = std::nullopt;      // "osrc"
  std::optional<std::string> alsoUnder = std::nullopt;   // "sub2"
  std::optional<std::string> replyField = std::nullopt;  // "cmret", hand-made
};

vexaMsg messageOf(const Data& data) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", 7, 0);
  EXPECT_EQ(vexaMsg_SetSendSubject(message, data.subject.c_str()), VEXA_SUCCESS) << data.subject;
  if (!data.reply.empty()) {
    EXPECT_EQ(vexaMsg_SetReplySubject(message, data.reply.c_str()), VEXA_SUCCESS);
  }
  _vexaMsg_ConvertDataToEnvelope(message);
  if (data.source) vexaMsg_AddStringEx(message, "src", data.source->c_str(), 0);
  if (data.hop) vexaMsg_AddU8Ex(message, "hop", *data.hop, 0);
  if (data.second) vexaMsg_AddStringEx(message, "osrc", data.second->c_str(), 0);
  if (data.alsoUnder) vexaMsg_AddSubjectEx(message, "sub2", Binary(*data.alsoUnder).bytes, 0);
  if (data.replyField) vexaMsg_AddSubjectEx(message, "cmret", Binary(*data.replyField).bytes, 0);
  _vexaMsg_ConvertEnvelopeToData(message);
  _vexaMsg_ConvertDataToEnvelope(message);
  return message;
}

// What an envelope field of a received message (data view) holds.
struct Envelope {
  std::optional<std::string> source, second, original, reply, cmret;
  std::optional<uint8_t> hop;
  bool alsoUnder = false;
};

std::optional<std::string> subjectText(vexaMsg message, const char* name) {
  vexaMsgField field{};
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (vexaMsg_GetFieldEx(message, name, &field, 0) != VEXA_SUCCESS ||
      field.type != VEXAMSG_SUBJECT ||
      _vexaSubject_ToString(text, sizeof text, field.data.buf) == nullptr)
    return std::nullopt;
  return text;
}

Envelope envelopeOf(vexaMsg message) {
  Envelope found;
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) != VEXA_SUCCESS) return found;
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(envelope, "src", &text, 0) == VEXA_SUCCESS) found.source = text;
  if (vexaMsg_GetStringEx(envelope, "osrc", &text, 0) == VEXA_SUCCESS) found.second = text;
  if (vexaMsg_GetStringEx(envelope, "return", &text, 0) == VEXA_SUCCESS) found.reply = text;
  uint8_t hop = 0;
  if (vexaMsg_GetU8Ex(envelope, "hop", &hop, 0) == VEXA_SUCCESS) found.hop = hop;
  found.original = subjectText(envelope, "sub0");
  found.cmret = subjectText(envelope, "cmret");
  vexaMsgField field{};
  found.alsoUnder = vexaMsg_GetFieldEx(envelope, "sub2", &field, 0) == VEXA_SUCCESS;
  vexaMsg_Destroy(envelope);
  return found;
}

std::string sendSubjectOf(vexaMsg message) {
  const char* subject = nullptr;
  return vexaMsg_GetSendSubject(message, &subject) == VEXA_SUCCESS && subject != nullptr ? subject
                                                                                         : "";
}

class DataForwarding : public test::LinkedRouterSuite {
 public:
  static constexpr char kFar[] = "0A000001/A";
  static constexpr char kFarDotted[] = "0A000002/east.lan";
  static constexpr char kOther[] = "0A000003/C";

  void SetUp() override {
    LinkedRouterSuite::SetUp();
    savedLog_ = logFlags().load();
    logFlags().store(savedLog_ | kLogData);
    west_ = upNeighbor("west", westLink_);
    east_ = upNeighbor("east", eastLink_);
    ASSERT_GT(west_, 0);
    ASSERT_GT(east_, 0);
    service_ = std::to_string(test::freePort());
    ASSERT_EQ(router_->addLocalNetwork(name_, "lan1", service_, nullptr, &lan_), VEXA_SUCCESS)
        << router_->lastError();
    app_ = std::make_unique<test::Application>(service_, router_->daemon().daemonSpec());
    // The only router of the network is its designated router.
    router_->entered(name_, [&](RouterInstance*) { routerElectDesignatedRouter(lan_); });
    reachThrough("west", {kFar, kFarDotted});
    reachThrough("east", {kOther});
    // The far networks export everything.
    router_->entered(name_, [&](RouterInstance*) {
      for (const char* source : {kFar, kFarDotted, kOther})
        routerAddSourceSubject(id(source), Binary(">").bytes);
    });
    ASSERT_TRUE(eventually([&] {
      return read([&](RouterInstance* at) {
        RouterInterface* lan = at->interfaces[lan_];
        return at->routes[id(kFar)].interface == west_ &&
               at->routes[id(kOther)].interface == east_ && lan->designatedSourceName != nullptr;
      });
    })) << log();
    router_->entered(name_, [&](RouterInstance* at) {
      RouterInterface* lan = at->interfaces[lan_];
      lanSource_ = lan->designatedSourceName;
      lanId_ = lan->lanId;
    });
  }
  void TearDown() override {
    app_.reset();
    logFlags().store(savedLog_);
    LinkedRouterSuite::TearDown();
  }

  void imports(const char* subject) {
    char error[256] = "";
    ASSERT_EQ(rmanAddImportSubject(name_.c_str(), "lan1", subject, 10, error, sizeof error),
              VEXA_SUCCESS)
        << error;
  }
  // The network's applications listen (as the session manager reports it).
  void localInterest(const std::string& subject, bool on = true) {
    router_->entered(name_, [&](RouterInstance*) {
      routerOnLocalInterest(Binary(subject).bytes, on, lan_, lan_, 0);
    });
  }
  // A neighbour subscribes for the sources (a peer's "rsub").
  void remoteInterest(int32_t index, const std::string& subject, const Strings& sources) {
    router_->entered(name_, [&](RouterInstance*) {
      for (const std::string& source : sources)
        routerOnRemoteInterest(Binary(subject).bytes, true, id(source), index);
    });
  }
  // The message as the neighbour link delivers it.
  void fromNeighbor(int32_t index, const Data& data) {
    vexaMsg message = messageOf(data);
    router_->entered(name_,
                     [&](RouterInstance*) { routerOnNeighborMessage(index, message, nullptr); });
    vexaMsg_Destroy(message);
  }
  // The message as the network's data listener delivers it.
  void fromNetwork(const Data& data) {
    vexaMsg message = messageOf(data);
    router_->entered(name_, [&](RouterInstance*) { routerOnLanMessage(lan_, message, false); });
    vexaMsg_Destroy(message);
  }
  // The data messages of that subject on the link (data view).
  static std::vector<vexaMsg> dataOn(NeighborLink* link, const std::string& subject) {
    std::vector<vexaMsg> found;
    for (const NeighborLink::Arrival& arrival : link->arrivals())
      if (sendSubjectOf(arrival.message) == subject) found.push_back(arrival.message);
    return found;
  }
  // How many arrived once nothing moves for 0.1 s.
  static size_t settledData(NeighborLink* link, const std::string& subject) {
    size_t count = dataOn(link, subject).size();
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const size_t now = dataOn(link, subject).size();
      quiet = now == count ? quiet + 1 : 0;
      count = now;
    }
    return count;
  }
  int32_t sourceCount() {
    return read([](RouterInstance* at) { return at->sourceCount; });
  }

  int32_t west_ = -1, east_ = -1, lan_ = -1;
  NeighborLink *westLink_ = nullptr, *eastLink_ = nullptr;
  std::string service_, lanSource_, lanId_;
  std::unique_ptr<test::Application> app_;

 private:
  static constexpr int32_t kLogData = 4;
  int32_t savedLog_ = 0;
};

// Data from a neighbour reaches the network's listeners with its "src",
// one more hop, and its reply subject wrapped into a routed inbox that
// leads back through this router; a home of two elements is counted so.
TEST_F(DataForwarding, NeighborDataReachesTheNetworkWithItsReplySubjectWrapped) {
  imports(">");
  localInterest("D.x");
  app_->listen("D.x");
  fromNeighbor(west_, {"D.x", "_INBOX.0A000001.7", kFar, 1});
  fromNeighbor(west_, {"D.x", "_DIRECT.0A000002.1F40.3", kFarDotted, 1});
  ASSERT_TRUE(eventually([&] { return app_->count("D.x") == 2; })) << log();
  const std::vector<vexaMsg> got = app_->received("D.x");
  const Envelope first = envelopeOf(got[0]), second = envelopeOf(got[1]);
  EXPECT_EQ(first.source, kFar);
  EXPECT_EQ(first.hop, 2);
  EXPECT_EQ(first.reply, "_INBOX." + lanId_ + ".ROUTED.1.A._INBOX.0A000001.7");
  EXPECT_EQ(second.reply, "_INBOX." + lanId_ + ".ROUTED.2.east.lan._DIRECT.0A000002.1F40.3");
  int32_t n = 0;
  EXPECT_EQ(vexaMsg_GetI32Ex(got[0], "n", &n, 0), VEXA_SUCCESS);
  EXPECT_EQ(n, 7);
}

// Published on the network, the data goes to the neighbour that asked for
// the network's source, marked with that source and hop 1; the reply that
// comes back to its routed inbox is delivered under the original inbox.
TEST_F(DataForwarding, NetworkDataGoesToTheNeighborAndTheReplyComesHome) {
  remoteInterest(west_, "U.x", {lanSource_});
  ASSERT_TRUE(eventually([&] {
    return read([&](RouterInstance* at) {
      vexaEvent listener = 0;
      return vexaTransport_FindInterest(at->interfaces[lan_]->dataTransport, Binary("U.x").bytes,
                                        &listener) != 0;
    });
  }));
  // The router's data listener is in place before the daemon has it: the
  // request goes once the daemon hands the router what is published.
  ASSERT_TRUE(eventually([&] {
    app_->publish("U.x");
    return !dataOn(westLink_, "U.x").empty();
  })) << log();
  const size_t warm = settledData(westLink_, "U.x");
  vexaMsg request = nullptr;
  vexaMsg_Create(&request);
  std::thread replier([&] {
    ASSERT_TRUE(eventually([&] { return dataOn(westLink_, "U.x").size() > warm; })) << log();
    const vexaMsg forwarded = dataOn(westLink_, "U.x")[warm];
    const Envelope seen = envelopeOf(forwarded);
    EXPECT_EQ(seen.source, lanSource_);
    EXPECT_EQ(seen.hop, 1);
    const char* reply = nullptr;
    ASSERT_EQ(vexaMsg_GetReplySubject(forwarded, &reply), VEXA_SUCCESS);
    const std::string inbox = reply;
    EXPECT_EQ(inbox.find(".ROUTED."), std::string::npos) << "rewritten only onto a network";
    // The far router wrapped it on its way onto its network; its reply
    // comes back over the link under the routed form.
    fromNeighbor(west_, {"_INBOX.0A000009.ROUTED.1.lan1." + inbox, "", kFar, 1});
  });
  vexaMsg answer = app_->ask("U.x", request);
  replier.join();
  ASSERT_NE(answer, nullptr) << log();
  EXPECT_EQ(envelopeOf(answer).source, kFar);
}

// The network's data transport listens once per subject; a message that
// two of those listeners match is still forwarded once to each neighbour.
TEST_F(DataForwarding, OverlappingInterestForwardsOnce) {
  remoteInterest(west_, "O.>", {lanSource_});
  remoteInterest(east_, "O.x", {lanSource_});
  remoteInterest(east_, "O.*", {lanSource_});
  ASSERT_TRUE(eventually([&] {
    return read([&](RouterInstance* at) {
      vexaEvent listener = 0;
      return vexaTransport_FindInterest(at->interfaces[lan_]->dataTransport, Binary("O.x").bytes,
                                        &listener) != 0;
    });
  }));
  // Each neighbour has had one since the daemon took the router's listens.
  ASSERT_TRUE(eventually([&] {
    app_->publish("O.x");
    return !dataOn(westLink_, "O.x").empty() && !dataOn(eastLink_, "O.x").empty();
  })) << log();
  const size_t west = settledData(westLink_, "O.x"), east = settledData(eastLink_, "O.x");
  for (int i = 0; i < 3; ++i) app_->publish("O.x");
  EXPECT_EQ(settledData(westLink_, "O.x"), west + 3) << log();
  EXPECT_EQ(settledData(eastLink_, "O.x"), east + 3);
}

// The loop check, the reverse-path check with "osrc" and the copies for a
// router before 7.3, each on what arrives at the neighbours.
TEST_F(DataForwarding, LoopsAndWrongPathsAreDroppedAndOsrcCanPass) {
  remoteInterest(east_, "L.>", {lanSource_, kFar, kOther});
  remoteInterest(west_, "L.>", {kOther});
  struct Case {
    const char* name;
    bool fromNet;
    int32_t at;  // 0: west, 1: east
    Data data;
    size_t toEast;
    std::optional<std::string> eastSource;
  };
  const Case cases[] = {
      {"from the network", true, 0, {"L.a", "", std::nullopt, std::nullopt}, 1, lanSource_},
      {"back home after a round", true, 0, {"L.b", "", lanSource_, 2}, 0, std::nullopt},
      {"from the network with its hop 1", true, 0, {"L.c", "", lanSource_, 1}, 1, lanSource_},
      {"on the route to src", false, 0, {"L.d", "", kFar, 1}, 1, kFar},
      {"off the route to src", false, 1, {"L.e", "", kFar, 1}, 0, std::nullopt},
      {"off the route, osrc passes", false, 0, {"L.f", "", kOther, 1, kFar}, 1, kFar},
      {"without src", false, 0, {"L.g", "", std::nullopt, 1}, 0, std::nullopt},
      {"without hop", false, 0, {"L.h", "", kFar, std::nullopt}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fromNet)
      fromNetwork(c.data);
    else
      fromNeighbor(c.at == 0 ? west_ : east_, c.data);
    ASSERT_EQ(settledData(eastLink_, c.data.subject), c.toEast) << log();
    if (c.toEast == 0) continue;
    const Envelope seen = envelopeOf(dataOn(eastLink_, c.data.subject).front());
    EXPECT_EQ(seen.source, c.eastSource);
    EXPECT_FALSE(seen.second.has_value());
  }
  // Both names pass on a router before 7.3: one copy per source name.
  router_->entered(name_, [&](RouterInstance* at) { at->interfaces[east_]->peersBefore73 = 1; });
  remoteInterest(east_, "L.>", {kFarDotted});
  fromNeighbor(west_, {"L.z", "", kFar, 1, kFarDotted});
  ASSERT_EQ(settledData(eastLink_, "L.z"), 2u) << log();
  Strings sources;
  for (vexaMsg message : dataOn(eastLink_, "L.z")) {
    const Envelope seen = envelopeOf(message);
    sources.push_back(seen.source.value_or(""));
    EXPECT_FALSE(seen.second.has_value());
  }
  EXPECT_EQ(sources, (Strings{kFar, kFarDotted}));
}

// Data that matches only through its "sub2" leaves under that subject with
// the first as "sub0"; matching both, it keeps both towards a new router.
TEST_F(DataForwarding, SecondSubjectsLeaveAsTheNeighborsInterestAsks) {
  remoteInterest(east_, "S.second", {kFar});
  remoteInterest(east_, "S.both", {kFar});
  remoteInterest(east_, "S.both2", {kFar});
  fromNeighbor(west_, {"S.first", "", kFar, 1, std::nullopt, "S.second"});
  fromNeighbor(west_, {"S.both", "", kFar, 1, std::nullopt, "S.both2"});
  ASSERT_EQ(settledData(eastLink_, "S.second"), 1u) << log();
  const Envelope moved = envelopeOf(dataOn(eastLink_, "S.second").front());
  EXPECT_EQ(moved.original, "S.first");
  EXPECT_FALSE(moved.alsoUnder);
  ASSERT_EQ(settledData(eastLink_, "S.both"), 1u);
  EXPECT_TRUE(envelopeOf(dataOn(eastLink_, "S.both").front()).alsoUnder);
}

// Data for a subject no router of the network imports goes there under
// the routed-data prefix, which only routers hear; an inbox never does.
// (Such data is sent because another router of the network asked for it.)
TEST_F(DataForwarding, UnimportedSubjectsTravelUnderThePrefix) {
  imports("I.in");
  const std::string inbox = app_->inbox();
  // As long as a send subject may be: the prefix takes it past that.
  auto settable = [](const std::string& text) {
    vexaMsg probe = nullptr;
    vexaMsg_Create(&probe);
    const bool set = vexaMsg_SetSendSubject(probe, text.c_str()) == VEXA_SUCCESS;
    vexaMsg_Destroy(probe);
    return set;
  };
  std::string longSubject = "I";
  while (settable(longSubject + "." + std::string(20, 'o')))
    longSubject += "." + std::string(20, 'o');
  while (settable(longSubject + "o")) longSubject += "o";
  struct Case {
    std::string subject;
    bool isData;
    std::string sent;
    bool goes = true;
  };
  const Case cases[] = {
      {"I.in", true, "I.in"},
      {"I.out", true, "_QV.QVRD.D.I.out"},
      {"I.out", false, "I.out"},
      {"_INBOX.0A000001.5", true, "_INBOX.0A000001.5"},
      {"_INBOX.0A000009.ROUTED.1.lan1." + inbox, true, inbox},
      // Only inboxes are wrapped: anything else stays as it came.
      {"_INBOX.0A000009.ROUTED.1.lan1.N.sneak", false, "_INBOX.0A000009.ROUTED.1.lan1.N.sneak"},
      {longSubject, true, longSubject, false},
  };
  router_->entered(name_, [&](RouterInstance* at) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.subject);
      vexaMsg message = messageOf({c.subject, "", kFar, 2});
      EXPECT_EQ(routerRewriteInboxFields(at->interfaces[lan_], c.isData, false, message), c.goes);
      EXPECT_EQ(envelopeOf(message).source, kFar) << "the envelope stays whole";
      _vexaMsg_ConvertEnvelopeToData(message);
      EXPECT_EQ(sendSubjectOf(message), c.sent);
      vexaMsg_Destroy(message);
    }
  });
  // The unwrapped reply reaches the application's inbox; a routed inbox
  // that wraps a plain subject is not taken in at all.
  app_->listen("N.sneak");
  fromNeighbor(west_, {"_INBOX.0A000009.ROUTED.1.lan1.N.sneak", "", kFar, 1});
  fromNeighbor(west_, {"_INBOX.0A000009.ROUTED.1.lan1." + inbox, "", kFar, 1});
  EXPECT_TRUE(eventually([&] { return app_->count(inbox) == 1; })) << log();
  EXPECT_EQ(app_->count("N.sneak"), 0u);
}

// Anybody may publish any "src": names the router never heard of have no
// route, so such data is dropped without growing the source tables.
TEST_F(DataForwarding, MadeUpSourcesAreDroppedWithoutGrowingTheTables) {
  remoteInterest(east_, "M.>", {kFar});
  const int32_t before = sourceCount();
  for (int i = 0; i < 3000; ++i) {
    const std::string made = "0B" + std::to_string(i) + "/nowhere";
    fromNeighbor(west_, {"M.x", "", made, 1,
                         i % 2 == 0 ? std::optional<std::string>(made + "2") : std::nullopt});
  }
  fromNeighbor(west_, {"M.y", "", kFar, 1});
  ASSERT_EQ(settledData(eastLink_, "M.y"), 1u) << log();
  EXPECT_EQ(settledData(eastLink_, "M.x"), 0u);
  EXPECT_EQ(sourceCount(), before);
}

// The text rule for reply subjects leaving onto the network, and the home
// a routed inbox names.
TEST_F(DataForwarding, TheTextRuleWrapsRepointsUnwrapsOrLeavesTheText) {
  const std::string id = lanId_;
  const std::string longInbox = "_INBOX." + std::string(120, 'q') + "." + std::string(100, 'r');
  struct Case {
    std::string text;
    uint32_t count;
    const char* home;
    std::optional<std::string> becomes;  // none: left as it is
  };
  const Case cases[] = {
      {"_INBOX.0A000001.7", 1, "A", "_INBOX." + id + ".ROUTED.1.A._INBOX.0A000001.7"},
      {"_DIRECT.0A000001.1F40.7", 1, "A", "_INBOX." + id + ".ROUTED.1.A._DIRECT.0A000001.1F40.7"},
      {"_INBOX.0A000001", 1, "A", std::nullopt},  // no second dot
      {"PLAIN.reply.subject", 1, "A", std::nullopt},
      {longInbox, 1, "A", std::nullopt},  // too long to wrap
      // Back at home: the original.
      {"_INBOX.0A000009.ROUTED.1.lan1._INBOX.0A0A0A0A.3", 1, "A", "_INBOX.0A0A0A0A.3"},
      {"_INBOX.0A000009.U1F40.ROUTED.1.lan1._INBOX.0A0A0A0A.3", 1, "A", "_INBOX.0A0A0A0A.3"},
      // On the way elsewhere: this router takes the replies.
      {"_INBOX.0A000009.ROUTED.1.A._INBOX.0A0A0A0A.3", 1, "A",
       "_INBOX." + id + ".ROUTED.1.A._INBOX.0A0A0A0A.3"},
      {"_INBOX.0A000009.U1F40.ROUTED.2.east.lan._INBOX.0A0A0A0A.3", 1, "A",
       "_INBOX." + id + ".ROUTED.2.east.lan._INBOX.0A0A0A0A.3"},
      // Lying counts.
      {"_INBOX.0A000009.ROUTED.9.A._INBOX.3", 1, "A", std::nullopt},
      {"_INBOX.0A000009.ROUTED.0.A._INBOX.3", 1, "A", std::nullopt},
      {"_INBOX.0A000009.ROUTED.x1.A._INBOX.3", 1, "A", std::nullopt},
      {"_INBOX.0A000009.ROUTED.99999999999.A._INBOX.3", 1, "A", std::nullopt},
      {"_INBOX.0A000009.ROUTED.1.A", 1, "A", std::nullopt},
  };
  router_->entered(name_, [&](RouterInstance* at) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      char out[VEXA_SUBJECT_BUFFER_SIZE] = "";
      const bool changed =
          routerRewriteInboxText(c.text.c_str(), at->interfaces[lan_], c.count, c.home, out);
      EXPECT_EQ(changed, c.becomes.has_value());
      if (changed && c.becomes) {
        EXPECT_EQ(out, *c.becomes);
      }
    }
    struct Home {
      std::string subject;
      int32_t count;
      std::string home;
    };
    for (const Home& h : std::vector<Home>{
             {"_INBOX.0A000009.ROUTED.2.east.lan._INBOX.1", 2, "east.lan"},
             {"_INBOX.0A000009.U1F40.ROUTED.1.A._INBOX.1", 1, "A"},
             {"_INBOX.0A000009.ROUTED.3.east.lan._INBOX", 0, ""},
             {"_INBOX.0A000009.ROUTED.2.east.lan", 0, ""},
             {"_INBOX.0A000009.ROUTED.-1.A.x", 0, ""},
             {"_INBOX.0A000009.NOTROUTED.1.A.x", 0, ""},
         }) {
      SCOPED_TRACE(h.subject);
      char home[VEXA_SUBJECT_BUFFER_SIZE] = "";
      EXPECT_EQ(routerRoutedInboxHome(Binary(h.subject).bytes, home), h.count);
      if (h.count > 0) {
        EXPECT_EQ(home, h.home);
      }
    }
  });
}

// The certified-messaging reply fields are wrapped like "return".
TEST_F(DataForwarding, CertifiedReplyFieldsAreWrapped) {
  imports(">");
  localInterest("C.x");
  app_->listen("C.x");
  Data data{"C.x", "", kFar, 1};
  data.replyField = "_INBOX.0A000001.cm.1";
  fromNeighbor(west_, data);
  ASSERT_TRUE(eventually([&] { return app_->count("C.x") == 1; })) << log();
  EXPECT_EQ(envelopeOf(app_->received("C.x").front()).cmret,
            "_INBOX." + lanId_ + ".ROUTED.1.A._INBOX.0A000001.cm.1");
}

}  // namespace
}  // namespace vexa::qvd
