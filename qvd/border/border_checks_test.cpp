// The border check schedulers on the routing build of the engine in the
// test process, with the library clock driven by the test: each check's
// start delay, pause and items per tick over test items, the precedence
// of the scheduling functions and the chain that follows a walk, the
// changed lists, and the timing of the designated-border-router check
// (its trace lines are those of "-debug" bits 7 and 8).
#include "border_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "border_guid.h"
#include "rman.h"
#include "router.h"
#include "ssl_binding.h"
#include "support/inprocess_router.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::InProcessRouter;

constexpr vexaQueue kTimerQueue = 2;
constexpr char kBorder[] = "BR1";

struct Barrier {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
};

void onBarrier(vexaEvent event, vexaMsg, void* closure) {
  static_cast<Barrier*>(closure)->fired->store(true);
  vexaEvent_DestroyEx(event, [](vexaEvent, void* done) { delete static_cast<Barrier*>(done); });
}

// Waits until every timer due before now has run: a timer due now fires
// after them on the same queue.
void settleTimers() {
  auto* barrier = new Barrier;
  const auto fired = barrier->fired;
  vexaEvent event = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(&event, kTimerQueue, onBarrier, 0.0, barrier), VEXA_SUCCESS);
  ASSERT_TRUE(eventually([&] { return fired->load(); }));
}

// One checked item: its check's kind and a name.
struct Visit {
  std::string kind;
  std::string name;
  bool operator==(const Visit&) const = default;
};

// The per-item work of the checks, written down.
class Recorder : public BorderCheckWork {
 public:
  void checkSubscription(BorderSubject*, const char* subject) override {
    add("subscription", subject);
  }
  void checkNamePathEntry(BorderPathEntry* entry) override { add("name path", nameOf(entry)); }
  void checkGuidPathEntry(BorderPathEntry* entry) override { add("guid path", nameOf(entry)); }
  void checkZoneExports() override { add("zone exports", ""); }
  void checkDesignatedRouter(BorderZone* zone) override { add("dr", zone->id); }

  std::vector<Visit> visits;
  std::vector<std::pair<const BorderPathEntry*, std::string>> names;

 private:
  void add(const std::string& kind, const std::string& name) { visits.push_back({kind, name}); }
  std::string nameOf(const BorderPathEntry* entry) const {
    for (const auto& [known, name] : names)
      if (known == entry) return name;
    return "?";
  }
};

class BorderChecks : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-debug", "7", "8"}), VEXA_SUCCESS);
    vexa::clock::freezeAt(vexa::clock::now());
    ASSERT_EQ(router_->addInstance(kBorder), VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    inBorder([&](RouterInstance* border) {
      ASSERT_TRUE(brCreateState(border));
      brState()->active = 1;
    });
    brSetCheckWork(&recorder_);
    logFrom_ = log().size();
  }
  void TearDown() override {
    inBorder([&](RouterInstance*) {
      for (BorderZone* zone : zones_) brForgetDrCheck(zone);
      brDestroyState();
    });
    settleTimers();
    brSetCheckWork(nullptr);
  }

  template <typename Call>
  static void inBorder(Call call) {
    ASSERT_TRUE(router_->entered(kBorder, call));
  }
  // Moves the clock on and lets the timers due run.
  void advance(double seconds) {
    vexa::clock::advance(seconds);
    settleTimers();
  }
  // Moves the clock on in small steps, so that timers made by timers run
  // in the same span.
  void runFor(double seconds) {
    for (double gone = 0; gone < seconds; gone += 0.05) advance(0.05);
  }
  std::vector<Visit> visits() {
    std::vector<Visit> seen;
    inBorder([&](RouterInstance*) { seen = recorder_.visits; });
    return seen;
  }
  size_t visitCount() { return visits().size(); }
  void forgetVisits() {
    inBorder([&](RouterInstance*) { recorder_.visits.clear(); });
  }
  static std::string log() { return router_->daemon().logText(); }
  // The trace lines since the test began, in order.
  std::vector<std::string> scheduling() {
    std::vector<std::string> lines;
    const std::string text = log();
    for (size_t at = text.find("scheduling ", logFrom_); at != std::string::npos;
         at = text.find("scheduling ", at + 1))
      lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
  }

  // Test items, kept alive by the fixture: `count` subjects "s0".. and
  // path entries "n0"../"g0".., the first the shortest.
  void makeItems(int count) {
    inBorder([&](RouterInstance*) {
      BorderRouterState* state = brState();
      for (int i = 0; i < count; ++i) {
        subjectTexts_.push_back(std::make_unique<std::string>("s" + std::to_string(i)));
        subjects_.push_back(std::make_unique<BorderSubject>());
        subjects_.back()->subject = subjectTexts_.back()->c_str();
        brAddSubject(subjects_.back().get());
        addPath(state->namePaths, namePaths_, "n" + std::to_string(i));
        addPath(state->guidPaths, guidPaths_, "g" + std::to_string(i));
      }
    });
  }
  BorderZone* makeZone(const std::string& id) {
    zoneRecords_.push_back(std::make_unique<BorderZone>());
    zoneRecords_.back()->id = id;
    zones_.push_back(zoneRecords_.back().get());
    return zones_.back();
  }

  static inline InProcessRouter* router_ = nullptr;
  Recorder recorder_;
  size_t logFrom_ = 0;
  std::vector<std::unique_ptr<std::string>> subjectTexts_;
  std::vector<std::unique_ptr<BorderSubject>> subjects_;
  std::vector<std::unique_ptr<BorderPathEntry>> namePaths_;
  std::vector<std::unique_ptr<BorderPathEntry>> guidPaths_;
  std::vector<std::unique_ptr<BorderZone>> zoneRecords_;
  std::vector<BorderZone*> zones_;

 private:
  // Each new entry is longer than the ones before: it goes at the head.
  void addPath(BorderPathList& list, std::vector<std::unique_ptr<BorderPathEntry>>& entries,
               const std::string& name) {
    entries.push_back(std::make_unique<BorderPathEntry>());
    brAddPathEntry(&list, entries.back().get(), nullptr);
    recorder_.names.emplace_back(entries.back().get(), name);
  }
};

// Each check on its own: nothing before its start delay, its items per
// tick, then nothing until its pause has passed.
TEST_F(BorderChecks, EachCheckWaitsItsStartDelayThenTakesItsItemsPerTickWithItsPause) {
  struct Case {
    BorderCheckKind kind;
    const char* visitKind;
    uint32_t perTick;
    double delay;
    double pause;
  };
  const Case cases[] = {
      {kAllSubscriptionsCheck, "subscription", 10, 0.5, 0.2},
      {kAllNamePathsCheck, "name path", 1, 0.5, 0.02},
      {kAllGuidPathsCheck, "guid path", 1, 0.5, 0.02},
  };
  makeItems(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visitKind);
    forgetVisits();
    inBorder([&](RouterInstance*) { brStartCheck(&brState()->schedulers[c.kind]); });
    advance(c.delay * 0.9);
    EXPECT_EQ(visitCount(), 0u);
    advance(c.delay * 0.2);
    EXPECT_EQ(visitCount(), c.perTick);
    advance(c.pause * 0.8);
    EXPECT_EQ(visitCount(), c.perTick);
    advance(c.pause * 0.4);
    EXPECT_EQ(visitCount(), 2 * c.perTick);
    EXPECT_EQ(visits().front().kind, c.visitKind);
    inBorder([&](RouterInstance*) { brStopCheck(&brState()->schedulers[c.kind]); });
  }
  // The "all" walks go through their lists in order: the subjects as
  // made, the path entries shortest first.
  EXPECT_EQ(visits()[0], (Visit{"guid path", "g0"}));
  EXPECT_EQ(visits()[1], (Visit{"guid path", "g1"}));
  // The specific checks walk their changed lists, the newest first.
  struct Specific {
    BorderCheckKind kind;
    double delay;
    uint32_t perTick;
  };
  for (const Specific& s :
       {Specific{kSpecificSubscriptionsCheck, 0.2, 10}, Specific{kSpecificNamePathsCheck, 0.5, 1},
        Specific{kSpecificGuidPathsCheck, 0.5, 1}}) {
    forgetVisits();
    inBorder([&](RouterInstance*) {
      for (int i = 0; i < 12; ++i) {
        if (s.kind == kSpecificSubscriptionsCheck) brScheduleSubject(subjects_[i].get(), 5);
        if (s.kind == kSpecificNamePathsCheck) brScheduleNamePath(namePaths_[i].get(), 5);
        if (s.kind == kSpecificGuidPathsCheck) brScheduleGuidPath(guidPaths_[i].get(), 5);
      }
    });
    advance(s.delay * 0.9);
    EXPECT_EQ(visitCount(), 0u);
    advance(s.delay * 0.2);
    ASSERT_EQ(visitCount(), s.perTick);
    EXPECT_EQ(visits().front().name.substr(1), "11") << "the newest first";
    inBorder([&](RouterInstance*) { brStopCheck(&brState()->schedulers[s.kind]); });
  }
}

// From all guid paths the checks follow one another in their order, each
// after its own start delay, and the walk of each reaches its items.
TEST_F(BorderChecks, AGuidPathWalkIsFollowedByTheOtherChecksInTheirOrder) {
  makeItems(1);
  inBorder([&](RouterInstance*) {
    brScheduleAllGuidPaths(7);
    brScheduleAllGuidPaths(8);  // running: no second trace line
  });
  runFor(5);
  const std::vector<Visit> expected = {
      {"guid path", "g0"}, {"name path", "n0"}, {"zone exports", ""}, {"subscription", "s0"}};
  EXPECT_EQ(visits(), expected);
  const std::vector<std::string> lines = {
      "scheduling all guid paths check: 7.",    "scheduling specific guid paths check: 2.",
      "scheduling all name paths check: 1.",    "scheduling specific name paths check: 1.",
      "scheduling all subscriptions check: 2.", "scheduling specific subscriptions check: 3."};
  EXPECT_EQ(scheduling(), lines) << log().substr(logFrom_);
  inBorder([&](RouterInstance*) { EXPECT_EQ(brState()->runningChecks, nullptr); });
}

// What each scheduling function stops, and when it returns at once.
TEST_F(BorderChecks, EachSchedulingFunctionStopsTheChecksBelowItAndYieldsToThoseAbove) {
  makeItems(3);
  struct Case {
    const char* what;
    BorderCheckKind runningBefore;
    void (*schedule)(BorderChecks*);
    BorderCheckKind started;  // runs afterwards
    bool stopsTheOther;       // the check that ran before is stopped
  };
  const Case cases[] = {
      {"all guid paths over specific guid paths", kSpecificGuidPathsCheck,
       [](BorderChecks*) { brScheduleAllGuidPaths(1); }, kAllGuidPathsCheck, true},
      {"all name paths yields to a guid check", kAllGuidPathsCheck,
       [](BorderChecks*) { brScheduleAllNamePaths(1); }, kAllGuidPathsCheck, false},
      {"all subscriptions yields to a name check", kSpecificNamePathsCheck,
       [](BorderChecks*) { brScheduleAllSubscriptions(1); }, kSpecificNamePathsCheck, false},
      {"a specific guid path over all name paths", kAllNamePathsCheck,
       [](BorderChecks* t) { brScheduleGuidPath(t->guidPaths_[0].get(), 1); },
       kSpecificGuidPathsCheck, true},
      {"a specific name path over all subscriptions", kAllSubscriptionsCheck,
       [](BorderChecks* t) { brScheduleNamePath(t->namePaths_[0].get(), 1); },
       kSpecificNamePathsCheck, true},
      {"a specific subject beside all subscriptions only links it", kAllSubscriptionsCheck,
       [](BorderChecks* t) { brScheduleSubject(t->subjects_[0].get(), 1); }, kAllSubscriptionsCheck,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inBorder([&](RouterInstance*) {
      BorderRouterState* state = brState();
      brStartCheck(&state->schedulers[c.runningBefore]);
      c.schedule(this);
      EXPECT_TRUE(state->schedulers[c.started].active);
      EXPECT_EQ(state->schedulers[c.runningBefore].active != 0,
                !c.stopsTheOther || c.runningBefore == c.started);
      for (BorderCheckScheduler& s : state->schedulers) brStopCheck(&s);
    });
  }
  // A pending designated-border-router check stops all six and blocks
  // every scheduling function; an item reported meanwhile is not linked.
  BorderZone* zone = makeZone("z1");
  inBorder([&](RouterInstance*) {
    BorderRouterState* state = brState();
    for (BorderCheckScheduler& s : state->schedulers) brStartCheck(&s);
    brScheduleDrCheck(zone, 6);
    EXPECT_EQ(state->runningChecks, nullptr);
    EXPECT_EQ(state->zonesAwaitingDrCheck, 1);
    brScheduleAllGuidPaths(1);
    brScheduleAllNamePaths(1);
    brScheduleAllSubscriptions(1);
    brScheduleGuidPath(guidPaths_[1].get(), 1);
    brScheduleNamePath(namePaths_[1].get(), 1);
    brScheduleSubject(subjects_[1].get(), 1);
    EXPECT_EQ(state->runningChecks, nullptr);
    EXPECT_FALSE(guidPaths_[1]->changed.linked);
    EXPECT_FALSE(namePaths_[1]->changed.linked);
    EXPECT_FALSE(subjects_[1]->changed.linked);
  });
}

// A name path reported while a guid check runs is not linked; the all-
// name-paths walk that follows the guid checks reaches it all the same.
TEST_F(BorderChecks, ANamePathReportedDuringAGuidCheckIsReachedByTheFollowingWalk) {
  makeItems(2);
  inBorder([&](RouterInstance*) {
    brScheduleAllGuidPaths(1);
    brScheduleNamePath(namePaths_[1].get(), 4);
    EXPECT_FALSE(namePaths_[1]->changed.linked);
  });
  runFor(5);
  const std::vector<Visit> seen = visits();
  size_t names = 0;
  for (const Visit& visit : seen) names += visit.name == "n1";
  EXPECT_EQ(names, 1u);
}

// Scheduling a running specific check links the item and moves the walk
// to it; scheduling a running "all" check restarts its delay from the
// start of its list.
TEST_F(BorderChecks, RescheduledRunningChecksLinkTheItemOrStartAgain) {
  makeItems(4);
  inBorder([&](RouterInstance*) {
    brScheduleSubject(subjects_[0].get(), 1);
    brScheduleSubject(subjects_[1].get(), 1);
  });
  inBorder([&](RouterInstance*) {
    BorderCheckScheduler& specific = brState()->schedulers[kSpecificSubscriptionsCheck];
    ASSERT_TRUE(specific.active);
    brScheduleSubject(subjects_[3].get(), 1);
    EXPECT_EQ(specific.subjectCursor, subjects_[3].get());
    brScheduleSubject(subjects_[3].get(), 1);  // the head already
  });
  advance(0.25);
  std::vector<Visit> expected = {
      {"subscription", "s3"}, {"subscription", "s1"}, {"subscription", "s0"}};
  EXPECT_EQ(visits(), expected);
  EXPECT_EQ(scheduling().size(), 1u) << "one line, when the check started";

  forgetVisits();
  inBorder([&](RouterInstance*) { brScheduleAllGuidPaths(1); });
  advance(0.51);
  EXPECT_EQ(visits(), (std::vector<Visit>{{"guid path", "g0"}}));
  inBorder([&](RouterInstance*) { brScheduleAllGuidPaths(1); });
  advance(0.45);
  EXPECT_EQ(visitCount(), 1u) << "the start delay runs again";
  advance(0.1);
  EXPECT_EQ(visits().back(), (Visit{"guid path", "g0"})) << "from the start of the list";
}

// A path entry forgotten just before the walk reaches it: the walk goes on
// with the next one.
TEST_F(BorderChecks, AForgottenEntryUnderTheWalkMovesTheWalkOn) {
  makeItems(3);
  inBorder([&](RouterInstance*) { brScheduleAllGuidPaths(1); });
  advance(0.51);
  ASSERT_EQ(visits(), (std::vector<Visit>{{"guid path", "g0"}}));
  inBorder([&](RouterInstance*) {
    BorderRouterState* state = brState();
    EXPECT_EQ(state->schedulers[kAllGuidPathsCheck].pathCursor, guidPaths_[1].get());
    brForgetPathEntry(&state->guidPaths, guidPaths_[1].get());
  });
  advance(0.03);
  EXPECT_EQ(visits().back(), (Visit{"guid path", "g2"}));
}

// The designated-border-router check: 37 s after the first change, then
// re-checks 5, 10, ... s apart while changes keep coming; a zone's check
// counts once, and after a quiet re-check the settle time applies again.
TEST_F(BorderChecks, TheDesignatedRouterCheckSettlesThenRechecksWithAGrowingInterval) {
  BorderZone* zone = makeZone("z1");
  inBorder([&](RouterInstance*) {
    brScheduleDrCheck(zone, 6);
    brScheduleDrCheck(zone, 4);
    EXPECT_EQ(brState()->zonesAwaitingDrCheck, 1) << "counted once";
    ASSERT_NE(zone->firstDrCheckTimer, nullptr);
  });
  advance(36.9);
  EXPECT_EQ(visitCount(), 0u);
  advance(0.2);
  EXPECT_EQ(visits(), (std::vector<Visit>{{"dr", "z1"}}));
  inBorder([&](RouterInstance*) {
    EXPECT_EQ(brState()->zonesAwaitingDrCheck, 0);
    EXPECT_EQ(zone->firstDrCheckTimer, nullptr);
    EXPECT_TRUE(brState()->schedulers[kAllGuidPathsCheck].active) << "the cascade starts";
    // A change while the re-check timer runs: no settle timer.
    brScheduleDrCheck(zone, 5);
    EXPECT_EQ(zone->firstDrCheckTimer, nullptr);
  });
  advance(5.05);
  EXPECT_EQ(visitCount(), 2u) << "re-checked after 5 s";
  inBorder([&](RouterInstance*) { brScheduleDrCheck(zone, 5); });
  advance(9.9);
  EXPECT_EQ(visitCount(), 2u);
  advance(0.2);
  EXPECT_EQ(visitCount(), 3u) << "then after 10 s";
  advance(15.1);  // the re-check finds nothing pending
  inBorder([&](RouterInstance*) {
    EXPECT_EQ(zone->drCheck.backoff, 1u);
    EXPECT_EQ(zone->drCheck.timer, nullptr);
    brScheduleDrCheck(zone, 5);
    EXPECT_NE(zone->firstDrCheckTimer, nullptr) << "the settle time again";
  });
  const std::vector<std::string> lines = scheduling();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "scheduling dr check: 6.");
  // Border routing not started, or a zone that is down: nothing.
  BorderZone* down = makeZone("z2");
  down->down = 1;
  inBorder([&](RouterInstance*) {
    brScheduleDrCheck(down, 6);
    EXPECT_EQ(down->drCheck.pending, 0u);
    brState()->active = 0;
    BorderZone* idle = makeZone("z3");
    brScheduleDrCheck(idle, 6);
    EXPECT_EQ(idle->firstDrCheckTimer, nullptr);
  });
}

TEST(BorderGuids, MadeFromTheDigestReadAsLittleEndianWords) {
  ssl::loadSslLibraries(nullptr);
  struct Case {
    const char* text;
    const char* guid;
  };
  for (const Case& c : {Case{"br:lan1:BR1", "5057E59C3C224D808AB3568465024DE3"},
                        Case{"", "D98C1DD404B2008F980980E97E42F8EC"}}) {
    char guid[kGuidTextSize];
    ASSERT_TRUE(brMakeGuid(c.text, std::strlen(c.text), guid, sizeof guid));
    EXPECT_STREQ(guid, c.guid) << c.text;
  }
  char small[kGuidTextSize - 1];
  EXPECT_FALSE(brMakeGuid("x", 1, small, sizeof small));
  char first[kGuidTextSize], second[kGuidTextSize];
  ASSERT_TRUE(brNewGuid(first, sizeof first));
  ASSERT_TRUE(brNewGuid(second, sizeof second));
  EXPECT_STRNE(first, second);
  EXPECT_EQ(std::strlen(first), 32u);
}

}  // namespace
}  // namespace vexa::qvd
