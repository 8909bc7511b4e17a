// The daemon's profiling: the function profile fed by the dispatching
// threads (counts of the outermost callbacks, a fresh start after the
// profile is switched off and on), and the reports that the 5-second
// timer writes, in their formats, only for the bits that are on; and the
// priority of the daemon flavour's dispatcher threads.
#include "profiling.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "daemon_engine.h"
#include "daemon_start.h"
#include "events_test_support.h"
#include "options.h"
#include "os/thread_control.h"
#include "stop_signal.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"
#include "support/raw_session.h"

namespace vexa::qvd {
namespace {

// Checks the profile in two settings. The function tests feed marks by hand or through a timer on
// a real queue, write the report on the same thread and read the counts back from the captured log
// by callback address. The report tests open the library with the daemon engine installed and its
// log sent to a temporary file, then search that file for the expected lines. The mask and the
// handler settings are process-wide, so tests put them back to off or null when they are done.
void outer(vexaEvent, vexaMsg, void*) {}
void inner(vexaEvent, vexaMsg, void*) {}

// Must format the address exactly as the function report does, or the lookup by text finds
// nothing.
std::string addressText(const void* callback) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f",
                static_cast<double>(reinterpret_cast<uintptr_t>(callback)));
  return text;
}

// The count the function report gives for the callback, or -1.
int reportedCount(const test::LogCapture& log, const void* callback) {
  // The report pads the address to 32 columns, so a space precedes it; searching with that space
  // keeps 96 from matching inside 4096. The count starts after the space, the digits, the colon
  // and the tab, that is 3 characters more than the digits. The loop goes on after a match, so the
  // last report in the log wins.
  const std::string address = addressText(callback);
  int count = -1;
  for (const std::string& line : log.texts()) {
    const size_t at = line.find(" " + address + ":\t");
    if (at == std::string::npos) continue;
    std::istringstream in(line.substr(at + address.size() + 3));
    in >> count;
  }
  return count;
}

// The tests of this fixture run their marks on the test thread itself, so they share one thread
// slot unless it is released between them.
class FunctionProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::library::setDaemonEngine(nullptr);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  }
  void TearDown() override {
    // The mask goes off first so that nothing is marked during clean-up. Releasing the slot then
    // drops the entries altogether; a mere reset would keep them at count 0, and a later test that
    // expects -1 for a callback would fail.
    setProfilingMask(0);
    releaseThreadProfile();
    vexa_Close();
  }
  static const void* address(vexaEventCallback callback) {
    return reinterpret_cast<const void*>(callback);
  }
};

using DaemonDispatcher = FunctionProfile;

// The dispatcher threads of the daemon flavour serve ahead of the thread
// that made them (as far as the system lets the process raise a thread).
TEST_F(DaemonDispatcher, RunsAboveNormalPriority) {
  vexa::os::setThreadPriorityNormal();
  // Linux keeps the nice value per thread, so the thread id is used to read the level of this
  // thread alone.
  const int creator = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  bool mayRaise = false;
  // The attempt is made on a throwaway thread, which leaves the creator's level unchanged. A lower
  // nice value means a higher priority, so a creator at 0 tries -2; without the right to do that
  // the test is skipped.
  std::thread([&] {
    mayRaise = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), creator - 2) == 0;
  }).join();
  if (!mayRaise) GTEST_SKIP() << "this process may not raise a thread's priority";
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  // The dispatcher is expected exactly two steps above its creator, the same step the trial thread
  // took.
  EXPECT_EQ(vexa::test::levelOfDispatchingThread(queue), creator - 2);
  EXPECT_EQ(vexaDispatcher_Destroy(dispatcher), VEXA_SUCCESS);
  EXPECT_EQ(vexaQueue_DestroyEx(queue, nullptr, nullptr), VEXA_SUCCESS);
}

TEST_F(FunctionProfile, NestedCallbacksCountOnlyTheOutermost) {
  test::LogCapture log;
  setProfilingMask(kProfileFunctions);
  // In each round the first closing mark takes inner off the stack and the second takes outer off
  // and counts it. Two rounds give 2 for outer, while inner has an entry but stays at 0.
  for (int i = 0; i < 2; ++i) {
    profileMark(address(outer), nullptr);
    profileMark(address(inner), nullptr);
    profileMark(nullptr, nullptr);
    profileMark(nullptr, nullptr);
  }
  profileMark(nullptr, nullptr);  // a stray closing mark changes nothing
  dumpProfile(kProfileFunctions);
  EXPECT_EQ(reportedCount(log, address(outer)), 2);
  EXPECT_EQ(reportedCount(log, address(inner)), 0);
  // The heading is right-aligned in 32, 10 and 20 columns, which is where the runs of spaces come
  // from.
  EXPECT_TRUE(log.contains("                        Function:\t     Count\t            Consumed"));
}

// These two are never called; only their addresses matter, as keys the profile has to treat apart.
void page(vexaEvent, vexaMsg, void*) {}
void dispatcher(vexaEvent, vexaMsg, void*) {}

TEST_F(FunctionProfile, ThePageIsNotProfiledAndRoutedTimersCountUnderTheirCallback) {
  test::LogCapture log;
  setProfilingMask(kProfileFunctions);
  setProfilePageHandler(address(page));
  setProfileTimerDispatcher(address(dispatcher));
  const void* closure[] = {address(inner), nullptr};  // the real callback first
  // The page's opening mark is dropped, so the closing mark after it meets an empty stack and
  // changes nothing.
  profileMark(address(page), nullptr);
  profileMark(nullptr, nullptr);
  profileMark(address(dispatcher), closure);
  profileMark(nullptr, nullptr);
  dumpProfile(kProfileFunctions);
  setProfilePageHandler(nullptr);
  setProfileTimerDispatcher(nullptr);
  // The value -1 shows that no entry was made at all, which is stricter than a count of 0.
  EXPECT_EQ(reportedCount(log, address(page)), -1);
  EXPECT_EQ(reportedCount(log, address(dispatcher)), -1);
  EXPECT_EQ(reportedCount(log, address(inner)), 1);
}

TEST_F(FunctionProfile, DispatchedCallbacksAreMarkedAndAProfileSwitchedOffStartsAgain) {
  test::LogCapture log;
  setProfilingMask(kProfileFunctions);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  vexaEvent timer = 0;
  ASSERT_EQ(vexaEvent_CreateTimer(&timer, queue, outer, 0.001, nullptr), VEXA_SUCCESS);
  // Each dispatch is expected to run the timer callback once. The 10-second limit only bounds the
  // wait, as the timer is due every millisecond.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vexaQueue_TimedDispatch(queue, 10), VEXA_SUCCESS);
  dumpProfile(kProfileFunctions);
  EXPECT_EQ(reportedCount(log, address(outer)), 3);

  // Switching off flags the slot. The dispatch that follows is not marked, and the first mark
  // after switching on clears the earlier 3, so the final count is 1 and not 4.
  setProfilingMask(0);
  ASSERT_EQ(vexaQueue_TimedDispatch(queue, 10), VEXA_SUCCESS);  // not marked
  setProfilingMask(kProfileFunctions);
  ASSERT_EQ(vexaQueue_TimedDispatch(queue, 10), VEXA_SUCCESS);
  // A fresh capture keeps the count of the first report out of the second lookup.
  test::LogCapture again;
  dumpProfile(kProfileFunctions);
  EXPECT_EQ(reportedCount(again, address(outer)), 1);
  vexaEvent_DestroyEx(timer, nullptr);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// The reports of a running daemon, from its 5-second timer.
class ProfileReports : public ::testing::Test {
 protected:
  // The engine and the options have to be in place before the library is opened, because the open
  // is what starts the daemon with them.
  void SetUp() override {
    sigtermResetForTest();
    installDaemonEngine();
    resetOptions();
    options().programName = "qvd";
    port_ = test::freePort();
    const std::string port = std::to_string(port_);
    const std::string log = logPath();
    std::vector<const char*> argv = {"-listen",  port.c_str(), "-no-multicast",
                                     "-logfile", log.c_str(),  "-foreground"};
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false), VEXA_SUCCESS);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    // Set only after a successful open. When an assertion ends the set-up early, the tear-down
    // still runs and must not close what was never opened.
    open_ = true;
  }
  void TearDown() override {
    if (open_) vexa_Close();
    sigtermResetForTest();
  }
  std::string logPath() const { return directory_.path("qvd.log"); }
  std::string logText() const { return test::readFile(logPath()); }
  // Waits (bounded) until the log holds the text.
  bool waitForLog(const std::string& text) {
    // Reads the whole file again every 100 ms, because the report timer writes it at a moment the
    // test does not control.
    auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  test::TempDirectory directory_;
  uint16_t port_ = 0;
  bool open_ = false;
};

TEST_F(ProfileReports, TheTimerWritesTheReportsThatAreOn) {
  // Nothing while the mask is 0: a whole report period passes.
  std::this_thread::sleep_for(std::chrono::duration<double>(kProfileReportSeconds + 1));
  // The mask has been 0 for 5 + 1 seconds, long enough for at least one firing of the report
  // timer.
  EXPECT_EQ(logText().find("Memory:"), std::string::npos);
  setProfilingMask(kProfileMemory | kProfileServices);
  // The neighbour line is the last labelled line of the memory report, so once it is there the
  // lines above it are in the file as well.
  ASSERT_TRUE(waitForLog("Multicast receive:"));
  ASSERT_TRUE(waitForLog("To neighbors:"));
  setProfilingMask(0);
  const std::string text = logText();
  auto line = [](const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return std::string(text);
  };
  // No client has connected, so the traffic counts are all expected to be 0.
  const std::string expected[] = {
      line("\t%-18s%15u.", "Multicast send:", 0),
      line("\t%-18s%15u.", "Multicast receive:", 0),
      line("\t%-18s%15u.", "Unicast send:", 0),
      line("\t%-18s%15u.", "From net:", 0),
      line("\t%-18s%15u%15u%15u.", "To clients:", 0, 0, 0),
      line("\t%-18s%15u%15u%15u.", "To neighbors:", 0, 0, 0),
  };
  for (const std::string& each : expected) EXPECT_NE(text.find(each), std::string::npos) << each;
  // The pool lines: a name, then three counts and a full stop.
  for (const char* name : {"Msg pool:", "Buffer pool:", "Packet pool:", "Accumulator pool:",
                           "Queue entry pool:", "Net pool:", "IPQ pools:"}) {
    const size_t at = text.find(line("\t%-18s", name));
    ASSERT_NE(at, std::string::npos) << name;
    unsigned counts[3] = {};
    // The numbers begin 19 characters in: one tab and a name padded to 18. Lines with more than
    // three counts are checked on their first three only.
    EXPECT_EQ(
        std::sscanf(text.c_str() + at + 19, "%15u%15u%15u", &counts[0], &counts[1], &counts[2]), 3)
        << name;
  }
  unsigned capacity = 0, available = 0, used = 0;
  const size_t packets = text.find("\tPacket pool:");
  ASSERT_EQ(std::sscanf(text.c_str() + packets + 19, "%15u%15u%15u", &capacity, &available, &used),
            3);
  // The report derives the in-use figure by subtraction, so the sum holds only if the columns are
  // in the expected order and available does not exceed capacity.
  EXPECT_EQ(capacity, available + used);
}

TEST_F(ProfileReports, ThePoolLinesShowTheMessageAndQueueEntryPools) {
  // Called directly, so the report is written on this thread and there is no timer to wait for.
  dumpProfile(kProfileMemory);
  const std::string text = logText();
  struct Case {
    const char* name;
    unsigned least;  // chunks of the pool's first block
  };
  const Case cases[] = {{"\tMsg pool:", 1000}, {"\tQueue entry pool:", 3000}};
  for (const Case& each : cases) {
    const size_t at = text.find(each.name);
    ASSERT_NE(at, std::string::npos) << each.name;
    unsigned capacity = 0, available = 0, used = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at + 19, "%15u%15u%15u", &capacity, &available, &used), 3)
        << each.name;
    // A lower bound rather than an exact figure, since a pool may hold more than its first block.
    EXPECT_GE(capacity, each.least) << each.name;
    EXPECT_EQ(capacity, available + used) << each.name;
  }
}

TEST_F(ProfileReports, TheServiceReportSumsTheClientsOfEachService) {
  // A client session makes a service; its report line follows.
  test::RawSession session;
  ASSERT_TRUE(session.open(port_));
  setProfilingMask(kProfileServices);
  // The port is matched in host order, so this also checks the byte order of the report.
  ASSERT_TRUE(waitForLog("[in:7500]: msgs= "));
  ASSERT_TRUE(waitForLog("[out:7500]: msgs= "));
  setProfilingMask(0);
  EXPECT_NE(logText().find(", attempts= "), std::string::npos);
}

}  // namespace
}  // namespace vexa::qvd
