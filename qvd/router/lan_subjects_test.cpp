// The subject lists of a local network on the routing build of the engine
// in the test process: "tlst" messages of fake routers (a hidden transport
// of the test publishes them on the network) applied and answered, the
// router's own configured subjects with their statuses, log lines and
// announcements read by an observer on the network, a lost router's list
// state, lists that are not fit to be applied, and the importer election
// over real subject lists, routers and interest nodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "rman.h"
#include "rman_config.h"
#include "router.h"
#include "router_interest.h"
#include "support/inprocess_router.h"
#include "support/lan_router_suite.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::FakeLanRouter;
using test::NetworkObserver;
using Strings = std::vector<std::string>;

constexpr uint32_t kBufferSize = 512;

using test::hexOf;

// The "tlst" of a router of the network.
struct ListFields {
  std::string lname;
  uint8_t stype = 0;
  Strings exports;
  std::vector<std::pair<std::string, uint32_t>> imports;
};

vexaMsg subjectList(const ListFields& list) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  vexaMsg_AddStringEx(message, "rtype", "tlst", 0);
  vexaMsg_AddStringEx(message, "lname", list.lname.c_str(), 0);
  vexaMsg_AddU8Ex(message, "stype", list.stype, 0);
  for (const std::string& subject : list.exports)
    EXPECT_EQ(vexaMsg_AddStringAsSubjectEx(message, "esubj", subject.c_str(), 0), VEXA_SUCCESS);
  for (const auto& [subject, weight] : list.imports) {
    EXPECT_EQ(vexaMsg_AddStringAsSubjectEx(message, "isubj", subject.c_str(), 0), VEXA_SUCCESS);
    vexaMsg_AddU32Ex(message, "iw8", weight, 0);
  }
  return message;
}

// A subject list as subject -> member's source name -> weight (0 in
// export lists).
using Members = std::map<std::string, std::map<std::string, uint32_t>>;

Members membersOf(RouterInstance* at, vexaSublist* list) {
  struct Walk {
    RouterInstance* at;
    Members members;
  } walk{at, {}};
  _vexaSublist_Enumerate(
      list,
      [](const void* subject, vexaDpa* items, void* closure) -> void* {
        auto& into = *static_cast<Walk*>(closure);
        char text[VEXA_SUBJECT_BUFFER_SIZE];
        _vexaSubject_ToString(text, sizeof text, subject);
        const auto* entry = static_cast<const SubjectEntry*>(items->items[0]);
        auto& members = into.members[text];
        for (int32_t id = 0; id < into.at->sourceCount; ++id) {
          if (!bitmapTest(entry->bitmap, id)) continue;
          int32_t weight = 0;
          if (entry->weights != nullptr) _vexaI32Map_Get(entry->weights, id, &weight);
          members[into.at->sourceNames[id]] = static_cast<uint32_t>(weight);
        }
        return nullptr;
      },
      &walk);
  return walk.members;
}

// The fields of a message as "name:type", in order.
Strings fieldsOf(vexaMsg message) {
  Strings names;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS)
      names.push_back(std::string(field.name != nullptr ? field.name : "") + ":" +
                      std::to_string(field.type));
  }
  return names;
}

uint8_t stypeOf(vexaMsg message) {
  uint8_t stype = 255;
  vexaMsg_GetU8Ex(message, "stype", &stype, 0);
  return stype;
}

class LanSubjects : public test::LanRouterSuite {
 public:
  void SetUp() override {
    LanRouterSuite::SetUp();
    // The tests hold the election themselves.
    router_->entered(name_, [this](RouterInstance* at) {
      timerglueCancel(&lan(at)->drSettleTimer, kRouterUnit, __LINE__);
    });
  }

  void elect() {
    router_->entered(name_, [this](RouterInstance*) { routerElectDesignatedRouter(index_); });
  }
  Members exports() {
    return read([this](RouterInstance* at) { return membersOf(at, lan(at)->exportSubjectList); });
  }
  Members imports() {
    return read([this](RouterInstance* at) { return membersOf(at, lan(at)->importSubjectList); });
  }
  // The configured subjects: exports, then imports as "subject/weight".
  Strings configured() {
    return read([this](RouterInstance* at) {
      Strings texts;
      const RouterInterface* one = lan(at);
      for (int32_t i = 0; i < one->exportSubjects->count; ++i)
        texts.push_back(static_cast<const char*>(one->exportSubjects->items[i]));
      for (int32_t i = 0; i < one->importSubjects->count; ++i) {
        const auto* subject = static_cast<const char*>(one->importSubjects->items[i]);
        texts.push_back(std::string(subject) + "/" +
                        std::to_string(routerImportWeight(one, subject)));
      }
      return texts;
    });
  }
  // The "tlst" messages this router sent on the network, in order.
  std::vector<vexaMsg> ownLists() {
    std::vector<vexaMsg> found;
    for (vexaMsg message : observer_->application().received(test::kRouterProtocolSubject))
      if (text(message, "rtype") == "tlst" && text(message, "lname") == ownSource_)
        found.push_back(message);
    return found;
  }
  std::vector<vexaMsg> ownLists(uint8_t stype) {
    std::vector<vexaMsg> found;
    for (vexaMsg message : ownLists())
      if (stypeOf(message) == stype) found.push_back(message);
    return found;
  }
  vexaStatus addImport(const std::string& lanName, const char* subject, uint32_t weight) {
    buffer_[0] = '\0';
    return rmanAddImportSubject(name_.c_str(), lanName.c_str(), subject, weight, buffer_,
                                sizeof buffer_);
  }
  vexaStatus addExport(const std::string& lanName, const char* subject) {
    buffer_[0] = '\0';
    return rmanAddExportSubject(name_.c_str(), lanName.c_str(), subject, buffer_, sizeof buffer_);
  }
  // A router of the network at 10.77.9.<n>, below this router's address.
  std::string fakeSource(uint8_t n) const { return hexOf(htonl(0x0A4D0900u | n)) + "/lan1"; }

  char buffer_[kBufferSize] = {};
};

// With debug bit 2 (0x4): the subject-interest traces.
class TracedLanSubjects : public LanSubjects {
 public:
  static void SetUpTestSuite() { startSuite({"2"}); }
};

// Every stype is applied under its sender's name; only a full list that
// asks for the others' (1) is answered, with this router's full list (2).
// A later list of a sender replaces what it announced before.
TEST_F(LanSubjects, ListsAreAppliedByTheirSenderAndOnlyAFullOneIsAnswered) {
  elect();
  ASSERT_EQ(addExport("lan1", "O.E"), VEXA_SUCCESS) << buffer_;
  ASSERT_EQ(addImport("lan1", "O.I", 20), VEXA_SUCCESS) << buffer_;
  const std::string f0 = fakeSource(1), f1 = fakeSource(2), f2 = fakeSource(3);
  fake_->protocol(subjectList({f0, 0, {"F0.E"}, {}}));
  fake_->protocol(subjectList({f2, 2, {}, {{"F2.I", 15}}}));
  fake_->protocol(subjectList({f1, 1, {"F1.E"}, {{"F1.I", 30}}}));
  ASSERT_TRUE(eventually([&] { return !ownLists(kStypeFullReply).empty(); })) << log();
  EXPECT_EQ(exports(),
            (Members{{"F0.E", {{f0, 0}}}, {"F1.E", {{f1, 0}}}, {"O.E", {{ownSource_, 0}}}}));
  EXPECT_EQ(imports(),
            (Members{{"F1.I", {{f1, 30}}}, {"F2.I", {{f2, 15}}}, {"O.I", {{ownSource_, 20}}}}));
  const std::vector<vexaMsg> answers = ownLists(kStypeFullReply);
  ASSERT_EQ(answers.size(), 1u) << "lists of stype 0 and 2 sent before are not answered";
  EXPECT_EQ(fieldsOf(answers[0]),
            (Strings{"rtype:8", "lname:8", "stype:15", "esubj:2", "isubj:2", "iw8:19"}));

  fake_->protocol(subjectList({f1, 0, {}, {{"F1.I", 40}}}));
  EXPECT_TRUE(eventually([&] { return imports().at("F1.I").at(f1) == 40; })) << log();
  EXPECT_EQ(exports().count("F1.E"), 0u) << "a subject nobody exports any more is gone";
  EXPECT_EQ(ownLists(kStypeFullReply).size(), 1u);
}

// The router's own change enters its own lists at once, but goes out on
// the network only once the network has a designated source: before the
// election nothing is sent, the election sends the full list, and later
// changes go out as updates.
TEST_F(LanSubjects, AnOwnChangeIsSentOnlyOnceTheNetworkHasADesignatedSource) {
  ASSERT_EQ(addExport("lan1", "A.X"), VEXA_SUCCESS) << buffer_;
  EXPECT_EQ(exports(), (Members{{"A.X", {{ownSource_, 0}}}}));
  elect();
  ASSERT_TRUE(eventually([&] { return !ownLists().empty(); })) << log();
  EXPECT_EQ(stypeOf(ownLists().front()), kStypeFullPleaseReply)
      << "nothing went out before the election";
  ASSERT_EQ(addImport("lan1", "B.Y", 20), VEXA_SUCCESS) << buffer_;
  ASSERT_TRUE(eventually([&] { return !ownLists(kStypeUpdate).empty(); })) << log();
  vexaMsg update = ownLists(kStypeUpdate).front();
  const void* subject = nullptr;
  uint32_t weight = 0;
  ASSERT_EQ(vexaMsg_GetSubjectEx(update, "isubj", &subject, 0), VEXA_SUCCESS);
  char textForm[VEXA_SUBJECT_BUFFER_SIZE];
  EXPECT_STREQ(_vexaSubject_ToString(textForm, sizeof textForm, subject), "B.Y");
  ASSERT_EQ(vexaMsg_GetU32Ex(update, "iw8", &weight, 0), VEXA_SUCCESS);
  EXPECT_EQ(weight, 20u);
  EXPECT_EQ(imports(), (Members{{"B.Y", {{ownSource_, 20}}}}));
}

// The statuses and sentences of the subject configuration, the lists it
// leaves, and its log lines (with debug bit 0x4: the change and the dump
// of the network's lists).
TEST_F(TracedLanSubjects, SubjectConfigurationAnswersWithItsStatusesAndLogsItsChanges) {
  enum Op { kAddImport, kAddExport, kRemoveImport, kRemoveExport };
  struct Case {
    Op op;
    const char* lanName;
    const char* subject;
    uint32_t weight;
    vexaStatus status;
    const char* sentence;
  };
  const Case cases[] = {
      {kAddImport, "lan1", "I.A", 0, VEXA_INVALID_ARGUMENT,
       "Subject import weight must be greater than 0."},
      {kAddExport, "nolan", "E.A", 0, VEXA_NOT_FOUND, ""},
      {kAddImport, "lan1", "I..B", 10, VEXA_INVALID_SUBJECT, ""},
      {kAddImport, "lan1", "I.A", 20, VEXA_SUCCESS, ""},
      {kAddImport, "lan1", "I.A", 30, VEXA_ALREADY_EXISTS, ""},
      {kAddExport, "lan1", "E.A", 0, VEXA_SUCCESS, ""},
      {kAddExport, "lan1", "E.B", 0, VEXA_SUCCESS, ""},
      {kAddImport, "lan1", "I.B", 5, VEXA_SUCCESS, ""},
      {kRemoveImport, "lan1", "I.C", 0, VEXA_SUCCESS, ""},
      {kRemoveExport, "lan1", "E.A", 0, VEXA_SUCCESS, ""},
      {kRemoveImport, "lan1", "I.A", 0, VEXA_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " on " + c.lanName);
    vexaStatus status = VEXA_SUCCESS;
    switch (c.op) {
      case kAddImport:
        status = addImport(c.lanName, c.subject, c.weight);
        break;
      case kAddExport:
        status = addExport(c.lanName, c.subject);
        break;
      case kRemoveImport:
        status = rmanRemoveImportSubject(name_.c_str(), c.lanName, c.subject);
        break;
      case kRemoveExport:
        status = rmanRemoveExportSubject(name_.c_str(), c.lanName, c.subject);
        break;
    }
    EXPECT_EQ(status, c.status);
    if (c.op == kAddImport || c.op == kAddExport) {
      EXPECT_STREQ(buffer_, c.sentence);
    }
  }
  EXPECT_EQ(configured(), (Strings{"E.B", "I.B/5"}));
  EXPECT_EQ(imports(), (Members{{"I.B", {{ownSource_, 5}}}}));
  EXPECT_EQ(exports(), (Members{{"E.B", {{ownSource_, 0}}}}));
  for (const std::string& line :
       Strings{"Import subject [I.A] with weight 20 for local network lan1.",
               "Export subject [E.A] from local network lan1.",
               "Stop exporting subject [E.A] from local network lan1.",
               "Stop importing subject [I.A] for local network lan1.",
               "Adding subject I.B for import in lan lan1.",
               "Removing subject E.A for export in lan lan1.", "Local imports:",
               "\t[I.B] by " + name_ + " with weight 5.", "\t[E.B] by " + name_ + "."})
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  EXPECT_EQ(times("Stop importing subject [I.C]"), 0u) << "removing an absent subject logs nothing";
}

// A "_QV" subject is taken with a warning, kept and announced, but the
// election never brings its data onto the network.
TEST_F(LanSubjects, ASystemSubjectIsAcceptedWithAWarningButNeverImported) {
  elect();
  ASSERT_EQ(addImport("lan1", "_QV.X", 10), VEXA_SUCCESS) << buffer_;
  ASSERT_EQ(addImport("lan1", "U.X", 10), VEXA_SUCCESS) << buffer_;
  EXPECT_TRUE(logged("Subject _QV.X cannot be routed, this entry will have no effect."));
  EXPECT_EQ(times("Subject U.X cannot be routed"), 0u);
  EXPECT_EQ(configured(), (Strings{"_QV.X/10", "U.X/10"}));
  router_->entered(name_, [this](RouterInstance*) {
    const int32_t source = routerGetSourceId("0A4D09FE/far");
    for (const char* text : {"_QV.X", "U.X"}) {
      unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
      ASSERT_GT(_vexaSubject_InitFromString(subject, sizeof subject, text), 0);
      routerAddSourceSubject(source, subject);
      InterestNode* node = routerFindSubjectNode(subject, true);
      ASSERT_NE(node, nullptr);
      routerInternBitmapSet(&node->localInterest, true, index_, 0);
      routerGatherImports(subject);
      EXPECT_EQ(routerElectImporter(subject, node, index_, source), text[0] != '_') << text;
      routerInternBitmapSet(&node->localInterest, false, index_, 0);
      routerFreeNodeIfIdle(node, subject);
    }
  });
}

// A lost router's bits leave both lists; the network node, which this
// router stands for, keeps exporting only what a live router still
// exports.
TEST_F(LanSubjects, ALostRoutersListsGoAndTheNetworkNodeKeepsOnlyWhatIsStillExported) {
  elect();
  ASSERT_EQ(addExport("lan1", "S.E"), VEXA_SUCCESS) << buffer_;
  test::LanHelloFields hello;
  hello.name = "flost";
  hello.sid = htonl(0x0A4D0907u);
  hello.lname = hexOf(hello.sid) + "/lan1";
  fake_->hello(hello);
  ASSERT_TRUE(logged("Found flost in lan1.")) << log();
  fake_->protocol(subjectList({hello.lname, 0, {"L.E", "S.E"}, {{"L.I", 10}}}));
  auto nodeExports = [&] {
    return read([&](RouterInstance* at) {
      Strings subjects;
      routerForEachSourceSubject(
          lan(at)->designatedSourceId,
          [](const void* subject, void* closure) {
            char text[VEXA_SUBJECT_BUFFER_SIZE];
            static_cast<Strings*>(closure)->push_back(
                _vexaSubject_ToString(text, sizeof text, subject));
          },
          &subjects);
      std::sort(subjects.begin(), subjects.end());
      return subjects;
    });
  };
  ASSERT_TRUE(eventually([&] { return nodeExports() == Strings{"L.E", "S.E"}; })) << log();
  fake_->advisory("_QV.INFO.SYSTEM.HOST.STOP." + hexOf(hello.sid), hello.sid);
  ASSERT_TRUE(logged("Lost flost in lan1.")) << log();
  EXPECT_TRUE(eventually([&] { return nodeExports() == Strings{"S.E"}; })) << log();
  EXPECT_EQ(exports(), (Members{{"S.E", {{ownSource_, 0}}}}));
  EXPECT_EQ(imports(), Members{});
}

// A list that cannot be attributed, or that holds an "esubj" or "isubj"
// that is no subject a list can hold, is logged and dropped whole: not even
// its good subjects are taken. On a neighbour it changes nothing.
TEST_F(LanSubjects, AListUnfitToBeAppliedIsLoggedAndDroppedWhole) {
  struct Case {
    const char* name;
    vexaStatus status;
    void (*spoil)(vexaMsg list);
  };
  const Case cases[] = {
      {"an export subject as a string", VEXA_INVALID_TYPE,
       [](vexaMsg m) { vexaMsg_AddStringEx(m, "esubj", "S.T", 0); }},
      {"an import subject as a number", VEXA_INVALID_TYPE,
       [](vexaMsg m) { vexaMsg_AddU32Ex(m, "isubj", 7, 0); }},
      {"an empty export subject", VEXA_INVALID_SUBJECT,
       [](vexaMsg m) {
         unsigned char empty[VEXA_SUBJECT_BUFFER_SIZE];
         _vexaSubject_Init(empty, sizeof empty);
         vexaMsg_AddSubjectEx(m, "esubj", empty, 0);
       }},
      {"no lname", VEXA_NOT_FOUND, [](vexaMsg m) { vexaMsg_RemoveFieldEx(m, "lname", 0); }},
      {"an lname as a number", VEXA_INVALID_TYPE,
       [](vexaMsg m) {
         vexaMsg_RemoveFieldEx(m, "lname", 0);
         vexaMsg_AddU32Ex(m, "lname", 1, 0);
       }},
  };
  // Lines "qvd/router:<line>: <status text>." of the log.
  auto unitLines = [](vexaStatus status) {
    const std::string unit = std::string(kRouterUnit) + ":";
    const std::string end = std::string(": ") + vexaStatus_GetText(status) + ".";
    size_t count = 0;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(unit) != std::string::npos && line.size() >= end.size() &&
          line.compare(line.size() - end.size(), end.size(), end) == 0)
        ++count;
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = unitLines(c.status);
    vexaMsg list = subjectList({fakeSource(9), 1, {"G.E"}, {{"G.I", 10}}});
    c.spoil(list);
    fake_->protocol(list);
    ASSERT_TRUE(eventually([&] { return unitLines(c.status) > before; })) << log();
  }
  EXPECT_EQ(exports(), Members{});
  EXPECT_EQ(imports(), Members{});
  EXPECT_TRUE(ownLists(kStypeFullReply).empty()) << "no dropped list is answered";

  const int32_t neighbor = router_->addNeighbor(name_, "n1");
  ASSERT_GT(neighbor, 0);
  router_->entered(name_, [&](RouterInstance*) {
    vexaMsg list = subjectList({fakeSource(9), 1, {"G.E"}, {}});
    routerOnSubjectList(neighbor, list);
    vexaMsg_Destroy(list);
  });
  EXPECT_EQ(exports(), Members{});
}

// The importer election over real lists, routers and an interest node:
// one other router on the network, this router's and its cost to the
// source, the weights both import the subject with (0: not at all), the
// version counts and the other's importer flags.
struct ElectionCase {
  const char* name;
  uint32_t myCost, otherCost;
  uint32_t myWeight, otherWeight;
  bool otherIsBetter = false, otherHasGreaterAddress = false;
  int32_t routersV6 = 0, peersBefore76 = 0;
  bool otherAsked = false;  // the other router asked for the source ("lsub")
  bool expected = false;
};

class ImporterElection : public LanSubjects {
 public:
  static constexpr char kSubject[] = "A.B";

  // Runs the election for the source on A.B with local listeners of the
  // network's own.
  bool runElection(const ElectionCase& c, const std::string& exported = "A.>") {
    bool result = false;
    router_->entered(name_, [&](RouterInstance* at) {
      RouterInterface* one = lan(at);
      LanRouter* self = one->lanRouters[0];
      LanRouter* other = routerFindLanRouter(one, "0A4D0908/lan1", "fother", htonl(0x0A4D0908u));
      other->isBetter = c.otherIsBetter;
      other->hasGreaterAddress = c.otherHasGreaterAddress;
      one->routersV6 = c.routersV6;
      one->peersBefore76 = c.peersBefore76;
      applyImports(one, self, c.myWeight);
      applyImports(one, other, c.otherWeight);
      const int32_t source = routerGetSourceId("0A4D09FE/far");
      unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
      _vexaSubject_InitFromString(subject, sizeof subject, exported.c_str());
      routerAddSourceSubject(source, subject);
      at->routes[source].cost = c.myCost;
      other->routes[source].cost = c.otherCost;
      _vexaSubject_InitFromString(subject, sizeof subject, kSubject);
      InterestNode* node = routerFindSubjectNode(subject, true);
      routerInternBitmapSet(&node->localInterest, true, index_, 0);
      if (c.otherAsked) routerInternBitmapSet(&node->localInterest, true, source, other->slot);
      routerGatherImports(subject);
      result = routerElectImporter(subject, node, index_, source);
      // Back to nothing for the next case.
      routerInternBitmapSet(&node->localInterest, false, index_, 0);
      routerInternBitmapSet(&node->localInterest, false, source, other->slot);
      routerFreeNodeIfIdle(node, subject);
      routerClearSourceSubjects(source);
      applyImports(one, self, 0);
      applyImports(one, other, 0);
      routerFreeLanRouter(one, other);
      one->routersV6 = one->peersBefore76 = 0;
    });
    return result;
  }

  // The router imports A.B with the weight (0: nothing) as its "tlst" says.
  static void applyImports(RouterInterface* one, LanRouter* router, uint32_t weight) {
    ListFields list{router->lanSourceName, 0, {}, {}};
    if (weight != 0) list.imports.push_back({kSubject, weight});
    vexaMsg message = subjectList(list);
    routerApplySubjectList(message, one->importSubjectList, true, router->lanSourceId);
    vexaMsg_Destroy(message);
  }
};

TEST_F(ImporterElection, CostsThenWeightsThenTheBetterImporterDecide) {
  const ElectionCase cases[] = {
      {"the lower cost wins whatever the weights", 1, 2, 10, 20, false, false, 0, 0, false, true},
      {"the other's lower cost wins whatever the weights", 2, 1, 20, 10, false, false, 0, 0, false,
       false},
      {"the lower cost wins without importing itself", 1, 2, 0, 10, false, false, 0, 0, false,
       true},
      {"nobody imports the subject", 1, 2, 0, 0, false, false, 0, 0, false, false},
      {"equal costs: weight 20 beats 10", 3, 3, 20, 10, true, true, 0, 0, false, true},
      {"equal costs: the other's weight 20 beats 10", 3, 3, 10, 20, false, false, 0, 0, false,
       false},
      {"equal weights: the other is the better importer", 3, 3, 10, 10, true, false, 0, 0, false,
       false},
      {"equal weights: this router is the better importer", 3, 3, 10, 10, false, true, 0, 0, false,
       true},
      {"before 7.6: the greater address", 3, 3, 10, 10, false, true, 0, 1, false, false},
      {"before 7.6: the lower address loses", 3, 3, 10, 10, true, false, 0, 1, false, true},
      {"a 6.x router: address alone, this one imports", 3, 3, 10, 20, true, false, 1, 1, false,
       true},
      {"a 6.x router: address alone, the other's greater", 3, 3, 20, 10, false, true, 1, 1, false,
       false},
      {"a 6.x router: not imported here, not brought here", 3, 3, 0, 10, true, false, 1, 1, false,
       false},
      {"asked for by a worse router", 1, 2, 0, 0, false, false, 0, 0, true, true},
      {"asked for, but the asker is better", 2, 1, 0, 0, false, false, 0, 0, true, false},
  };
  for (const ElectionCase& c : cases) EXPECT_EQ(runElection(c), c.expected) << c.name;
  EXPECT_FALSE(runElection({"", 1, 2, 10, 10}, "A.C")) << "the source exports nothing covering A.B";
}

// Import lists A.> (30) and A.B (5) on this router: A.B is overlapped, so
// interest in A.B is decided without weights, and the other router that
// imports A.B with 20 wins as the better importer. Interest in A.> is
// importable only through A.> or >, not through A.B.
TEST_F(ImporterElection, AnOverlappedSubjectIsDecidedWithoutWeights) {
  router_->entered(name_, [&](RouterInstance* at) {
    RouterInterface* one = lan(at);
    LanRouter* self = one->lanRouters[0];
    LanRouter* other = routerFindLanRouter(one, "0A4D0908/lan1", "fother", htonl(0x0A4D0908u));
    other->isBetter = 1;
    auto apply = [one](LanRouter* router, std::vector<std::pair<std::string, uint32_t>> imports) {
      vexaMsg message = subjectList({router->lanSourceName, 0, {}, std::move(imports)});
      routerApplySubjectList(message, one->importSubjectList, true, router->lanSourceId);
      vexaMsg_Destroy(message);
    };
    apply(self, {{"A.>", 30}, {"A.B", 5}});
    apply(other, {{"A.B", 20}});
    const int32_t source = routerGetSourceId("0A4D09FE/far");
    auto subject = [](const char* text) {
      std::vector<unsigned char> bytes(VEXA_SUBJECT_BUFFER_SIZE);
      _vexaSubject_InitFromString(bytes.data(), VEXA_SUBJECT_BUFFER_SIZE, text);
      return bytes;
    };
    auto overlapped = [&](const char* text) {
      vexaDpa* items = _vexaSublist_GetLiteral(one->importSubjectList, subject(text).data());
      return static_cast<SubjectEntry*>(items->items[0])->overlapped != 0;
    };
    EXPECT_TRUE(overlapped("A.B"));
    EXPECT_FALSE(overlapped("A.>"));
    routerAddSourceSubject(source, subject(">").data());
    at->routes[source].cost = 3;
    other->routes[source].cost = 3;
    auto importing = [&](const char* text) {
      const std::vector<unsigned char> interest = subject(text);
      InterestNode* node = routerFindSubjectNode(interest.data(), true);
      routerInternBitmapSet(&node->localInterest, true, index_, 0);
      routerGatherImports(interest.data());
      return routerElectImporter(interest.data(), node, index_, source);
    };
    EXPECT_FALSE(importing("A.B")) << "without weights the better importer wins";
    apply(self, {{"A.B", 5}});
    EXPECT_FALSE(overlapped("A.B"));
    EXPECT_FALSE(importing("A.B")) << "with weights the other's 20 beats 5";
    apply(self, {{"A.B", 30}});
    EXPECT_TRUE(importing("A.B"));
    EXPECT_FALSE(importing("A.>")) << "A.B imports nothing of A.>";
    apply(self, {{"A.B", 30}, {">", 10}});
    EXPECT_TRUE(importing("A.>")) << "\">\" covers A.>";
  });
}

}  // namespace
}  // namespace vexa::qvd
