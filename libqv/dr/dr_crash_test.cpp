// Crash safety of the record store. A child process appends, updates and
// deletes records (now and then truncating or reopening the store) and is
// killed with SIGKILL at a random moment, round after round; a file layer
// tears writes after a chosen number of bytes, either failing the write or
// failing every write from then on. After each, the store reopens with every
// record at its last completed version; the one operation under way may
// have happened or not, but nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dr_internal.h"
#include "dr_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::checkStore;
using vexa::test::contentOf;
using vexa::test::liveIds;
using vexa::test::readRecord;
using vexa::test::TearingFiles;

// A record as the writer made it: data = contentOf(id, version, length).
struct Version {
  uint32_t version;
  uint32_t length;
  bool operator==(const Version&) const = default;
};
using State = std::map<uint64_t, Version>;

enum class OpKind : uint8_t { kAppend = 1, kUpdate, kDelete };

// One operation: what it does to which record. Written to the report file
// before the call ("begun") and after it returned 0 ("done").
struct Op {
  uint8_t done;
  OpKind kind;
  uint64_t id;
  Version after;
};

// What the next operation is, from the state and a random source. The
// store is kept between 50 and 250 records; lengths run from 12 bytes (the
// head that names the version) to a few blocks, sometimes 60 kB, so that
// writes take long enough to be torn.
Op nextOp(const State& state, uint64_t nextId, std::mt19937& random) {
  uint32_t pick = random() % 100;
  uint32_t size = random() % 20;
  uint32_t length = size < 10 ? 12 + random() % 460 : size < 19 ? 12 + random() % 5000 : 60000;
  if (state.empty() || (pick < 35 && state.size() < 250))
    return {0, OpKind::kAppend, nextId, {1, length}};
  auto record = std::next(state.begin(), random() % state.size());
  if (pick < 75 || state.size() < 50)
    return {0, OpKind::kUpdate, record->first, {record->second.version + 1, length}};
  return {0, OpKind::kDelete, record->first, {}};
}

vexaStatus apply(vexaDr* store, const Op& op) {
  if (op.kind == OpKind::kDelete) return _vexaDr_Delete(store, op.id);
  Bytes data = contentOf(op.id, op.after.version, op.after.length);
  auto length = static_cast<int32_t>(data.size());
  if (op.kind == OpKind::kUpdate) return _vexaDr_Update(store, op.id, data.data(), length);
  uint64_t id = 0;
  vexaStatus status = _vexaDr_Append(store, &id, data.data(), length, 5);
  if (status == VEXA_SUCCESS && id != op.id) return VEXA_INVALID_ARGUMENT;
  return status;
}

void record(State& state, const Op& op) {
  if (op.kind == OpKind::kDelete)
    state.erase(op.id);
  else
    state[op.id] = op.after;
}

// The state the writer left: every record that the store holds, read back.
// A record whose data is not a version of that record is a failure.
State found(vexaDr* store) {
  State result;
  for (uint64_t id : liveIds(store)) {
    vexaStatus status;
    Bytes data = readRecord(store, id, &status);
    EXPECT_EQ(status, VEXA_SUCCESS) << "record " << id;
    if (data.size() < 12) continue;
    uint32_t version = data[8] | data[9] << 8 | data[10] << 16 | uint32_t{data[11]} << 24;
    Version seen{version, static_cast<uint32_t>(data.size())};
    EXPECT_EQ(data, contentOf(id, version, data.size())) << "record " << id;
    result[id] = seen;
  }
  return result;
}

std::string differences(const State& seen, const State& expected,
                        const std::optional<Op>& pending) {
  std::string text;
  auto describe = [](const State& state, uint64_t id) {
    auto at = state.find(id);
    return at == state.end()
               ? std::string("none")
               : "v" + std::to_string(at->second.version) + "/" + std::to_string(at->second.length);
  };
  std::set<uint64_t> ids;
  for (const auto& [id, v] : seen) ids.insert(id);
  for (const auto& [id, v] : expected) ids.insert(id);
  for (uint64_t id : ids)
    if (describe(seen, id) != describe(expected, id))
      text += "record " + std::to_string(id) + ": found " + describe(seen, id) + ", expected " +
              describe(expected, id) + "; ";
  if (pending)
    text += "pending op " + std::to_string(static_cast<int>(pending->kind)) + " on " +
            std::to_string(pending->id);
  return text;
}

// The reopened store holds `state` with `pending` applied or not; the state
// becomes what was found.
void expectCompleted(vexaDr* store, State& state, const std::optional<Op>& pending) {
  State seen = found(store);
  State with = state;
  if (pending) record(with, *pending);
  EXPECT_TRUE(seen == state || seen == with) << differences(seen, state, pending);
  ASSERT_EQ(checkStore(store), "");
  state = seen;
}

// ---- Killed writers --------------------------------------------------------

// The child: opens the store, learns its records, and works until killed.
[[noreturn]] void writer(const std::string& path, const std::string& reports, uint32_t seed) {
  std::mt19937 random(seed);
  int out = open(reports.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  vexaDr* store = nullptr;
  if (out < 0 || _vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE) != VEXA_SUCCESS) _exit(2);
  State state = found(store);
  for (;;) {
    uint32_t pick = random() % 200;
    if (pick == 0) {
      if (_vexaDr_Truncate(store) != VEXA_SUCCESS) _exit(3);
      continue;
    }
    if (pick == 1) {
      if (_vexaDr_Close(store) != VEXA_SUCCESS) _exit(4);
      if (_vexaDr_Open(&store, path.c_str(), 0) != VEXA_SUCCESS) _exit(5);
      continue;
    }
    Op op = nextOp(state, store->nextId, random);
    if (write(out, &op, sizeof op) != sizeof op) _exit(6);
    if (apply(store, op) != VEXA_SUCCESS) _exit(7);
    op.done = 1;
    if (write(out, &op, sizeof op) != sizeof op) _exit(6);
    record(state, op);
  }
}

TEST(DrCrash, KilledWriterLeavesEveryCompletedVersion) {
  vexa::test::TempDir dir;
  std::string path = dir.path("store");
  std::string reports = dir.path("reports");
  std::mt19937 random(4099);
  State state;
  constexpr int kRounds = 120;
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    unlink(reports.c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) writer(path, reports, 1000 + round);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int how = 0;
    ASSERT_EQ(waitpid(child, &how, 0), child);
    ASSERT_TRUE(WIFSIGNALED(how)) << "the writer stopped by itself: " << WEXITSTATUS(how);

    // What completed, and what was under way.
    std::optional<Op> pending;
    FILE* in = fopen(reports.c_str(), "rb");
    Op op;
    while (in != nullptr && fread(&op, sizeof op, 1, in) == 1) {
      if (op.done) {
        record(state, op);
        pending.reset();
      } else {
        pending = op;
      }
    }
    if (in != nullptr) fclose(in);
    if (pending && pending->kind != OpKind::kDelete) ++torn;

    if (!std::filesystem::exists(path)) {
      ASSERT_TRUE(state.empty()) << "killed before it made the store";
      continue;
    }
    vexaDr* store = nullptr;
    ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), 0), VEXA_SUCCESS);
    expectCompleted(store, state, pending);
    ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
    if (HasFailure()) break;
  }
  RecordProperty("interruptedWrites", torn);
}

// ---- Torn writes -------------------------------------------------------------

// A fixed run of operations on a store; stops at the first one that fails
// and gives it as pending.
struct Outcome {
  State state;
  std::optional<Op> pending;
  vexaStatus failure = VEXA_SUCCESS;
};

Outcome work(vexaDr* store, uint32_t seed, int steps) {
  Outcome run;
  std::mt19937 random(seed);
  for (int step = 0; step < steps; ++step) {
    if (random() % 40 == 0) {
      run.failure = _vexaDr_Truncate(store);
      if (run.failure != VEXA_SUCCESS) return run;
      continue;
    }
    Op op = nextOp(run.state, store->nextId, random);
    run.failure = apply(store, op);
    if (run.failure != VEXA_SUCCESS) {
      run.pending = op;
      return run;
    }
    record(run.state, op);
  }
  return run;
}

class DrTearTest : public ::testing::TestWithParam<TearingFiles::Mode> {};

TEST_P(DrTearTest, TornWriteLeavesEveryCompletedVersion) {
  constexpr uint32_t kSeed = 77;
  constexpr int kSteps = 400;
  vexa::test::TempDir dir;
  std::string path = dir.path("store");

  // How many bytes the whole run writes.
  TearingFiles counting(UINT64_MAX, GetParam());
  vexaDr* store = nullptr;
  ASSERT_EQ(vexa::dr::openStore(&store, path.c_str(), VEXA_DR_CREATE, counting), VEXA_SUCCESS);
  uint64_t created = counting.written();
  Outcome whole = work(store, kSeed, kSteps);
  ASSERT_EQ(whole.failure, VEXA_SUCCESS);
  uint64_t total = counting.written();
  ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);

  std::mt19937 random(5);
  constexpr int kCuts = 150;
  for (int cut = 0; cut < kCuts; ++cut) {
    uint64_t budget = created + random() % (total - created);
    SCOPED_TRACE(testing::Message() << "torn after " << budget << " bytes");
    std::filesystem::remove(path);
    TearingFiles tearing(budget, GetParam());
    ASSERT_EQ(vexa::dr::openStore(&store, path.c_str(), VEXA_DR_CREATE, tearing), VEXA_SUCCESS);
    Outcome run = work(store, kSeed, kSteps);
    EXPECT_TRUE(tearing.torn());
    EXPECT_NE(run.failure, VEXA_SUCCESS);
    // The store refuses changes after the failure.
    uint64_t id;
    EXPECT_EQ(_vexaDr_Append(store, &id, "x", 1, 1), run.failure);
    if (!run.state.empty()) {
      EXPECT_EQ(_vexaDr_Delete(store, run.state.begin()->first), run.failure);
      vexaStatus status;
      readRecord(store, run.state.begin()->first, &status);
      EXPECT_EQ(status, VEXA_SUCCESS) << "reads go on";
    }
    _vexaDr_Close(store);

    ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), 0), VEXA_SUCCESS);
    State state = run.state;
    expectCompleted(store, state, run.pending);
    // The store goes on as usual from there.
    Outcome more = work(store, kSeed + cut, 30);
    EXPECT_EQ(more.failure, VEXA_SUCCESS);
    EXPECT_EQ(checkStore(store), "");
    ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
    ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), 0), VEXA_SUCCESS);
    EXPECT_EQ(checkStore(store), "");
    ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DrTearTest,
                         ::testing::Values(TearingFiles::Mode::kFail, TearingFiles::Mode::kCrash),
                         [](const auto& info) {
                           return info.param == TearingFiles::Mode::kFail ? "FailTheWrite"
                                                                          : "StopEverything";
                         });

// A flush that fails leaves the store refusing changes too.
TEST(DrTear, FailedFlushStopsChanges) {
  vexa::test::TempDir dir;
  std::string path = dir.path("store");
  TearingFiles tearing(600, TearingFiles::Mode::kCrash);
  vexaDr* store = nullptr;
  ASSERT_EQ(vexa::dr::openStore(&store, path.c_str(), VEXA_DR_CREATE, tearing), VEXA_SUCCESS);
  uint64_t id;
  EXPECT_EQ(_vexaDr_Append(store, &id, "abc", 3, 1), VEXA_IO_FAILED) << "the record is torn";
  EXPECT_EQ(_vexaDr_Synchronize(store), VEXA_IO_FAILED);
  EXPECT_EQ(_vexaDr_Truncate(store), VEXA_IO_FAILED);
  EXPECT_EQ(_vexaDr_Close(store), VEXA_IO_FAILED);
  ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), 0), VEXA_SUCCESS);
  EXPECT_TRUE(liveIds(store).empty());
  ASSERT_EQ(_vexaDr_Append(store, &id, "abc", 3, 1), VEXA_SUCCESS);
  EXPECT_EQ(id, 256u);
  ASSERT_EQ(_vexaDr_Close(store), VEXA_SUCCESS);
}

}  // namespace
