// The error log in the flavour this program is linked with: line forms,
// rotation, the recent-output ring and the failure paths.
#include "derror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "vexa_flavour.h"

namespace {

// A file that does not exist reads as an empty string, with no error. The rotation test relies on
// this when it looks into a numbered file before the rotation that makes it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void logLine(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  _vexa_vderror(tag, format, arguments);
  va_end(arguments);
}

// Each test starts from the log state of a fresh process, whatever the
// tests before it left: standard error, no file, no process name, local
// time stamps and the first rotation number.
void resetLog() {
  // Destroying the log leaves the process name, the flags and the ring as they were. The first two
  // are therefore reset on their own, while text in the ring carries over from test to test.
  _vexaDerror_Destroy();
  _vexa_SetDerrorProcess(nullptr);
  vexa::log::clearFlags(VEXA_LOG_UTC);
  vexa::log::restartRotation();
}

class DerrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLog();
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexa-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/qv.log";
  }
  void TearDown() override {
    // Resetting first closes the log file before its directory is removed.
    resetLog();
    std::filesystem::remove_all(dir_);
  }
  bool exists(const std::string& suffix) { return std::filesystem::exists(path_ + suffix); }

  std::string dir_, path_;
};

TEST_F(DerrorTest, LineFormOfThisFlavour) {
  // A size limit of 0 turns rotation off, so the line stays in this file.
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 0, 0, nullptr), 0);
  uint32_t threadId = 0;
  // Writing from a second thread shows that the client form prints the id of the thread that logs.
  // The join makes both threadId and the finished line visible here.
  std::thread writer([&] {
    threadId = _vexaThread_Current();
    logLine("disp", "queue %d stopped", 7);
  });
  writer.join();
  std::string text = readFile(path_);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  if (vexa::kFlavour == vexa::Flavour::kClient) {
    EXPECT_TRUE(std::regex_match(
        text, std::regex(stamp + R"(QV: \[disp\]\[)" + std::to_string(threadId) +
                         R"(\]: queue 7 stopped\n)")))
        << text;
  } else {
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"(QV: \[disp\]: queue 7 stopped\n)")))
        << text;
  }
}

TEST_F(DerrorTest, ProcessNameIsCopiedAndUtcStampsEndInZ) {
  char name[] = "qvd";
  _vexa_SetDerrorProcess(name);
  // Changing the caller's array after the call shows whether the log kept the pointer or a copy: a
  // kept pointer would print "Xvd".
  name[0] = 'X';
  vexa::log::setFlags(VEXA_LOG_UTC);
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 0, 0, nullptr), 0);
  _vexa_derror("ready");
  std::string text = readFile(path_);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}000000)?Z qvd: ready\n)")))
      << text;
}

// With a 19-character stamp, a filler line takes 19 + 1 + 4 + 300 + 1 = 325 bytes. The banner line
// (31) and the marker line (37) make 68, and three fillers bring that to 1043, past the limit of
// 1000. Each generation thus rotates at its third filler, well below the bound of 10 that stops an
// endless loop.
TEST_F(DerrorTest, RotationKeepsNumberedFilesAndReusesThem) {
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 3, "BANNER"), 0);
  const std::string filler(300, 'f');
  // Each generation's marker line ends up in the numbered file its
  // rotation made: 1, 2, 3, then 1 again.
  for (int generation = 1; generation <= 4; ++generation) {
    const std::string marker = "generation " + std::to_string(generation);
    // With three files the number wraps after 3, so the fourth generation is looked for in file 1.
    // That file still holds generation 1 until the rotation replaces it.
    const std::string rotated = path_ + std::to_string(generation > 3 ? 1 : generation);
    logLine(nullptr, "%s", marker.c_str());
    int fillers = 0;
    while (readFile(rotated).find(marker) == std::string::npos) {
      ASSERT_LT(++fillers, 10) << "no rotation past the limit";
      _vexa_derror("%s", filler.c_str());
    }
  }
  EXPECT_TRUE(exists("2"));
  EXPECT_TRUE(exists("3"));
  EXPECT_FALSE(exists("4"));
  EXPECT_EQ(readFile(path_ + "1").find("generation 1"), std::string::npos)
      << "the fourth rotation replaced the first file";
  // The offset 20 is the 19 characters of the local stamp and the blank after it.
  EXPECT_EQ(readFile(path_).find("QV: BANNER"), 20u) << "each new file starts with the banner";
}

TEST_F(DerrorTest, WithoutFileCountTheFileIsEmptied) {
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 0, nullptr), 0);
  // Each line takes 225 bytes, so the fifth brings the file to 1125 and empties it. Twenty lines
  // make four such rounds.
  for (int i = 0; i < 20; ++i) _vexa_derror("%s", std::string(200, 'x').c_str());
  EXPECT_LT(std::filesystem::file_size(path_), 1000u);
  EXPECT_FALSE(exists("1"));
}

TEST_F(DerrorTest, ALongLineIsWrittenBeforeItRotates) {
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 2, nullptr), 0);
  // The limit is checked only after a line is written, so all 1525 bytes go to the old file. The
  // new one is empty because there is no banner.
  _vexa_derror("%s", std::string(1500, 'L').c_str());
  // The rotation number lives on across the log's create and destroy, so
  // an earlier rotation in this process may have moved it past 1.
  const std::string rotated = exists("1") ? "1" : "2";
  ASSERT_TRUE(exists(rotated));
  EXPECT_GT(std::filesystem::file_size(path_ + rotated), 1000u) << "one line over the limit";
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

// A log made after the last one was destroyed numbers its rotated files
// from 1 again, whatever the last one reached.
TEST_F(DerrorTest, ANewLogNumbersItsRotatedFilesFromOne) {
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 3, nullptr), 0);
  _vexa_derror("%s", std::string(1500, 'a').c_str());
  ASSERT_TRUE(exists("1"));
  _vexaDerror_Destroy();
  // The first log's rotated file is removed so that finding file 1 below can only be the work of
  // the second log. A number carried over would have produced file 2 instead.
  std::filesystem::remove(path_ + "1");
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 3, nullptr), 0);
  _vexa_derror("%s", std::string(1500, 'b').c_str());
  EXPECT_TRUE(exists("1"));
  EXPECT_FALSE(exists("2"));
}

TEST_F(DerrorTest, AnExistingFileCountsTowardsTheLimit) {
  { std::ofstream(path_) << std::string(900, 'o') << '\n'; }
  // The file already holds 901 bytes and the new line adds 175, giving 1076. The line alone would
  // stay far below the limit.
  ASSERT_EQ(_vexaDerror_Create(path_.c_str(), 1000, 1, nullptr), 0);
  _vexa_derror("%s", std::string(150, 'n').c_str());
  EXPECT_TRUE(exists("1"));
}

TEST_F(DerrorTest, UnopenableFileFallsBackToStandardError) {
  std::string missing = dir_ + "/no/such/dir/qv.log";
  // fopen creates no directories, so the open fails. The failure path drops the stream, and a log
  // without a stream reports standard error.
  EXPECT_EQ(_vexaDerror_Create(missing.c_str(), 0, 0, nullptr), 1);
  EXPECT_EQ(_vexaDerror_GetFile(), stderr);
}

TEST_F(DerrorTest, TimestampIntoABuffer) {
  char buffer[64];
  // With a buffer given, the stamp goes only there, so the null stream is not used.
  _vexaDerror_PrintTimestamp(nullptr, buffer, sizeof buffer);
  EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
      << buffer;
}

// Every text of a time, each in its own form: the datetime text (UTC, the
// nanoseconds in nine digits when there are any, "Z"), the local texts to
// the second, and the log's time stamps, local or, with the UTC flag, the
// datetime text of the current time, which is in whole milliseconds; the
// same stamps at the head of a line.
TEST_F(DerrorTest, TimeTextForms) {
  const std::string date = R"(\d{4}-\d\d-\d\d)";
  const std::string time = R"(\d\d:\d\d:\d\d)";
  const std::string local = date + " " + time;
  // The fraction is optional because it is left out when the time falls on a whole second.
  // Otherwise the last six of its nine digits are zero, as the time is in whole milliseconds.
  const std::string utc = local + R"((\.\d{3}000000)?Z)";
  const std::string tag =
      vexa::kFlavour == vexa::Flavour::kClient ? R"(\[tag\]\[\d+\]: )" : R"(\[tag\]: )";
  // The checks in this lambda are EXPECT because ASSERT needs a function that returns void. The
  // text is copied before the message is destroyed, so the result does not depend on the message's
  // lifetime.
  auto datetime = [](int64_t seconds, uint32_t nanoseconds) {
    vexaMsg message = nullptr;
    EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsgField field{};
    field.name = "t";
    field.type = VEXAMSG_DATETIME;
    field.size = sizeof(vexaMsgDateTime);
    field.count = 1;
    field.data.date = {seconds, nanoseconds};
    const char* text = nullptr;
    EXPECT_EQ(_vexaMsg_ConvertFieldToString(message, &field, &text), VEXA_SUCCESS);
    std::string copy = text != nullptr ? text : "";
    vexaMsg_Destroy(message);
    return copy;
  };
  auto currentText = [](bool utcText) {
    char text[64] = "";
    EXPECT_EQ(vexaMsg_GetCurrentTimeString(utcText ? nullptr : text, utcText ? text : nullptr),
              VEXA_SUCCESS);
    return std::string(text);
  };
  auto stamp = [](bool utcFlag) {
    resetLog();
    if (utcFlag) vexa::log::setFlags(VEXA_LOG_UTC);
    char buffer[64];
    _vexaDerror_PrintTimestamp(nullptr, buffer, sizeof buffer);
    return std::string(buffer);
  };
  // The log opens its file for appending, so the file left by the case before is removed after the
  // reset has closed it. Otherwise two lines would be read and the match of the whole text would
  // fail.
  auto line = [this](bool utcFlag, const char* withTag) {
    resetLog();
    std::filesystem::remove(path_);
    if (utcFlag) vexa::log::setFlags(VEXA_LOG_UTC);
    EXPECT_EQ(_vexaDerror_Create(path_.c_str(), 0, 0, nullptr), 0);
    logLine(withTag, "plain");
    return readFile(path_);
  };
  // The texts are functions so that each is made inside the loop, under its own trace and after
  // its own reset. Among the inputs, 86399 is 24 * 3600 - 1, the last second of the first day, and
  // -1 is the second before the epoch.
  const struct {
    const char* what;
    std::function<std::string()> text;
    std::string form;
  } cases[] = {
      {"the epoch", [&] { return datetime(0, 0); }, "1970-01-01 00:00:00Z"},
      {"nanoseconds", [&] { return datetime(86399, 5); }, R"(1970-01-01 23:59:59\.000000005Z)"},
      {"milliseconds", [&] { return datetime(1, 500000000); },
       R"(1970-01-01 00:00:01\.500000000Z)"},
      {"before 1970", [&] { return datetime(-1, 0); }, "1969-12-31 23:59:59Z"},
      {"local current time", [&] { return currentText(false); }, local},
      {"UTC current time", [&] { return currentText(true); }, utc},
      {"local time text",
       [] {
         char text[64];
         _vexa_GetCurrentLocalTimeStr(text, sizeof text);
         return std::string(text);
       },
       local},
      {"local date and time",
       [] {
         char day[16], clock[16];
         _vexa_GetCurrentDateTimeStr(day, sizeof day, clock, sizeof clock);
         return std::string(day) + "|" + clock;
       },
       date + R"(\|)" + time},
      {"local stamp", [&] { return stamp(false); }, local + " "},
      {"UTC stamp", [&] { return stamp(true); }, utc + " "},
      {"local line", [&] { return line(false, nullptr); }, local + " QV: plain\n"},
      {"UTC line", [&] { return line(true, nullptr); }, utc + " QV: plain\n"},
      {"UTC line with a tag", [&] { return line(true, "tag"); }, utc + " QV: " + tag + "plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.form))) << text;
  }
  vexaMsgDateTime now{};
  ASSERT_EQ(vexaMsg_GetCurrentTime(&now), VEXA_SUCCESS);
  EXPECT_EQ(now.nsec % 1000000, 0u) << "the current time is in whole milliseconds";
}

TEST_F(DerrorTest, RingCopiesTheMostRecentOutputInOrder) {
  char small[4096];
  // A full ring is 4096 characters and needs one more for the terminator, so 4097 is the smallest
  // size accepted.
  EXPECT_EQ(copyRecentLog(small, sizeof small), VEXA_INVALID_ARGUMENT);
  std::string expected;
  // The pieces are 108 or 109 bytes long and add up to 5440, so they overwrite the whole ring,
  // including what earlier tests left. The changing letter and number make a wrongly joined wrap
  // show up.
  for (int i = 0; i < 50; ++i) {
    std::string piece = "piece " + std::to_string(i) + " " + std::string(100, 'a' + i % 26);
    _vexaDerror_RecordText(piece.c_str());
    expected += piece;
  }
  ASSERT_GT(expected.size(), 5000u);
  static char copy[4097];
  ASSERT_EQ(copyRecentLog(copy, sizeof copy), VEXA_SUCCESS);
  EXPECT_EQ(std::string(copy), expected.substr(expected.size() - 4096));
}

// This test has no fixture, so the line goes to whatever stream the log has at that point. Only
// the daemon form copies lines to the ring, so in the client flavour the text must be absent.
TEST(DerrorFlavour, DaemonLinesAlsoReachTheRing) {
  _vexa_derror("ring check %d", 99);
  static char copy[4097];
  ASSERT_EQ(copyRecentLog(copy, sizeof copy), VEXA_SUCCESS);
  bool inRing = std::string(copy).find("ring check 99\n") != std::string::npos;
  EXPECT_EQ(inRing, vexa::kHasDaemonEngine);
}

}  // namespace

TEST(DerrorEscaped, OutsideTextsKeepToOneLine) {
  using vexa::log::Escaped;
  // The inputs are std::string so that one can hold a null byte, given with its explicit length of
  // 5. A backslash is in the printable range and passes unchanged.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text ~!", "plain text ~!"},
      {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1B[2J\x7F\x80\xC3\xA9\xFF", "\\x1B[2J\\x7F\\x80\\xC3\\xA9\\xFF"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& each : cases)
    EXPECT_EQ(Escaped(std::string_view(each.in)).c_str(), each.out) << each.out;
  EXPECT_STREQ(Escaped(nullptr).c_str(), "");
  EXPECT_STREQ(Escaped("a\nb").c_str(), "a\\x0Ab");
  // A text longer than a line is cut at a whole escape.
  const std::string lines(5000, '\n');
  // The text is copied into a string because the Escaped object ends with this statement. An
  // escape is added only while the used length plus 4 is below 4096, so the cut comes at 1023
  // escapes, or 4092 characters.
  const std::string cut = Escaped(std::string_view(lines)).c_str();
  EXPECT_LT(cut.size(), vexa::log::kDaemonLineSize);
  EXPECT_EQ(cut.size() % 4, 0u);
  EXPECT_EQ(cut.substr(cut.size() - 4), "\\x0A");
}
