// The daemon's logs on real files: the banner and command line at the head
// of the log, rotation sizes, the configuration log's line form, and the
// address formatter.
#include "daemon_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "support/daemon_process.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

// Both log paths lie in one temporary directory per fixture object, so a test can also prove that
// a file was not made. SetUp resets the options before each test because they are shared by the
// whole process, and a log file set by one test would otherwise reach the next.
class DaemonLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOptions();
    options().programName = "qvd";
  }
  void TearDown() override {
    // Runs before directory_ is destroyed, since a fixture's members go after TearDown; the logs
    // are closed while their files still have a directory.
    closeDaemonLogs();
    _vexa_SetDerrorProcess(nullptr);
  }
  std::string logPath() const { return directory_.path("daemon.log"); }
  std::string configPath() const { return directory_.path("config.log"); }
  test::TempDirectory directory_;
};

TEST_F(DaemonLogs, LogStartsWithBannerThenCommandLine) {
  options().logfile = logPath();
  options().arguments = {"-logfile", logPath(), "-listen", "7600"};
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  EXPECT_FALSE(logIsStandardError());
  std::string text = test::readFile(logPath());
  EXPECT_NE(text.find(kDaemonBanner), std::string::npos);
  EXPECT_NE(text.find(" qvd: Command line: -logfile " + logPath() + " -listen 7600\n"),
            std::string::npos);
  // Compares positions, which means something only because both texts were found above: a missing
  // command line would give npos, the largest value, and pass here.
  EXPECT_LT(text.find(kDaemonBanner), text.find("Command line:"));
}

TEST_F(DaemonLogs, RotationBudgetIsSplitOverTenFiles) {
  options().logfile = logPath();
  // The budget counts units of 1024 bytes: 1000 * 1024 = 1024000 bytes, and a tenth of that is the
  // 102400 in the expected line.
  options().logRotate = 1000;
  // Made before initDaemonLog so that it is in place when the rotation line is written.
  test::LogCapture before;
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  _vexa_SetDerrorProcess(nullptr);
  EXPECT_TRUE(before.contains("log rotates every ~102400 bytes, for 10 rotations."));
}

TEST_F(DaemonLogs, ConfigurationChangesGoToBothLogs) {
  options().logfile = logPath();
  options().logConfig = configPath();
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  logConfigChange("user %s added", "ann");
  logConfigChangeTagged("store", "record %d written", 7);
  std::string config = test::readFile(configPath());
  EXPECT_EQ(config.find(kDaemonBanner), 0u);
  // The leading \n ties the match to the start of a line. It also matches the first entry because
  // the banner itself ends with a newline.
  std::regex plain(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} qvd: user ann added\n)");
  std::regex tagged(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} qvd \[store\]: record 7 written\n)");
  EXPECT_TRUE(std::regex_search(config, plain)) << config;
  EXPECT_TRUE(std::regex_search(config, tagged)) << config;
  std::string log = test::readFile(logPath());
  EXPECT_NE(log.find("qvd: user ann added"), std::string::npos);
  // The tag stands after the colon in the daemon log but before it in the configuration log, hence
  // the two different expectations for one call.
  EXPECT_NE(log.find("qvd: [store]: record 7 written"), std::string::npos);
}

TEST_F(DaemonLogs, WithoutConfigurationLogOnlyTheDaemonLogGetsTheChange) {
  options().logfile = logPath();
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  logConfigChange("password of %s changed", "bob");
  EXPECT_NE(test::readFile(logPath()).find("password of bob changed"), std::string::npos);
  EXPECT_NE(access(configPath().c_str(), F_OK), 0);
}

TEST_F(DaemonLogs, ConfigurationLinesOfManyThreadsStayWhole) {
  options().logfile = logPath();
  options().logConfig = configPath();
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logConfigChange("writer %d line %d end", t, i);
    });
  for (std::thread& writer : writers) writer.join();
  std::string config = test::readFile(configPath());
  // regex_match needs the whole line to fit, so two entries mixed into one line, or one entry torn
  // in two, fail here.
  std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} qvd: writer \d line \d+ end$)");
  size_t lines = 0;
  // Skips the banner, whose lines do not have the entry form. From there on 4 writers of 200 lines
  // must give exactly 800 lines.
  size_t start = std::string(kDaemonBanner).size();
  for (size_t end; (end = config.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string one = config.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST_F(DaemonLogs, UnopenableConfigurationLogFailsTheStart) {
  options().logfile = logPath();
  options().logConfig = directory_.path("missing/config.log");
  // The parent directory was not created, so the open fails. The daemon log is opened first, which
  // is why the reason can be read from it afterwards.
  EXPECT_EQ(initDaemonLog(), VEXA_INITIALIZATION_FAILED);
  EXPECT_NE(test::readFile(logPath()).find("Could not open configuration log file '" +
                                           directory_.path("missing/config.log") + "'"),
            std::string::npos);
}

TEST(AddressText, DottedFormInOneBufferPerThread) {
  const char* first = ipAddressText(inet_addr("127.0.0.1"));
  EXPECT_STREQ(first, "127.0.0.1");
  const char* second = ipAddressText(inet_addr("10.200.3.255"));
  // Same pointer, new text: the second call has overwritten what `first` points to, so `first` had
  // to be compared before it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "10.200.3.255");
  const char* other = nullptr;
  // Just the pointer leaves the thread. Its buffer may be gone after the join, so `other` is
  // compared but not read.
  std::thread([&] { other = ipAddressText(0); }).join();
  EXPECT_NE(other, first);
}

TEST(DateTime, Forms) {
  char date[16], time[16];
  formatDateTime(date, sizeof date, time, sizeof time);
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << date;
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{2}:\d{2}:\d{2})"))) << time;
}

}  // namespace
}  // namespace vexa::qvd
