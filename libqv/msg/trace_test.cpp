// API tracing: module lists, subject filters, the trace stream, message
// lines that carry network text as data, and the trace lines of the
// message calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "derror.h"
#include "msg_internal.h"
#include "msg_test_support.h"
#include "trace_internal.h"
#include "vexa_internal.h"

namespace {

using vexa::test::MessageHolder;

// Opens the file afresh on each call, so it sees only what the log has already written out through
// its own stream. A path that cannot be opened gives an empty string, not a failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line end closes a line and starts none: "a\nb\n" gives two lines, not three. An unfinished
// last line still counts.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes one byte after the start of a match, so overlapping matches count: "aa" is
// found twice in "aaa". Pieces that repeat one character therefore need a text where the run is
// exactly as long as the piece.
size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Reads the module flags straight from the exported table and leaves the switch out of account, so
// modules still show here after stop() or after a start that failed.
std::set<std::string> modulesOn() {
  std::set<std::string> on;
  for (const vexaTraceItem& item : _vexaTraceItemTab)
    if (item.on) on.insert(item.name);
  return on;
}

// The trace switch, module flags, filters and log stream belong to the whole process. Each test
// therefore gets a directory of its own, and the teardown brings the shared state back so that no
// test depends on the one before it.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vexa-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/trace.log";
  }
  void TearDown() override {
    // stop() closes the trace file but keeps flags, filters and the UTC setting, and leaves a
    // standard stream in place as the log's. The next steps undo each of these. The directory goes
    // last, once the file in it has been closed.
    vexa::trace::stop();
    vexa::trace::resetModules();
    vexa::log::setStream(nullptr);
    vexa::log::clearFlags(VEXA_LOG_UTC);
    _vexaDerror_Destroy();
    std::filesystem::remove_all(dir_);
  }
  // Starts tracing the modules into the test's file.
  void start(const char* modules) {
    // The banner is the first line a start writes, so in a fresh file the traced lines begin at
    // index 1 of linesOf(output()).
    ASSERT_EQ(_vexaTrace_Init(modules, path_.c_str(), "BANNER"), VEXA_SUCCESS);
  }
  std::string output() { return readFile(path_); }

  // The path is only a name until a start opens it, so a test can take the missing file as proof
  // that no stream was chosen.
  std::string dir_, path_;
};

// ---- module lists ---------------------------------------------------------------

struct ModuleListCase {
  const char* list;
  vexaStatus status;
  // The flags expected after the call, on failure too: items ahead of the bad one stay switched
  // on, since nothing is rolled back.
  std::set<std::string> on;
};

// TraceTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ModuleListTest : public TraceTest, public ::testing::WithParamInterface<ModuleListCase> {};

TEST_P(ModuleListTest, SelectsModulesAndStopsAtTheFirstBadItem) {
  const ModuleListCase& c = GetParam();
  EXPECT_EQ(_vexaTrace_Init(c.list, path_.c_str(), nullptr), c.status);
  EXPECT_EQ(modulesOn(), c.on);
  // A null or empty list also returns success but starts nothing, so the status alone does not
  // tell whether the switch must be on.
  bool started = c.status == VEXA_SUCCESS && c.list != nullptr && *c.list != '\0';
  EXPECT_EQ(_vexaTraceEnabled, started ? 1 : 0) << "a failing item leaves tracing off";
}

// A name matches the first table entry that begins with it: "Q" finds QUEUE before QGROUP, "D"
// finds DQ before DQ_DETAIL and DISP, while "MSG_D" passes over MSG and reaches MSG_DETAIL.
// "QUEUE,,DISP" switches QUEUE on and fails at the empty item, but "QUEUE," leaves an empty rest,
// which ends the loop. With "RECV=" the flag is set before the pattern is parsed, so RECV is on
// although the status is an error.
INSTANTIATE_TEST_SUITE_P(
    Lists, ModuleListTest,
    ::testing::Values(
        ModuleListCase{"QUEUE,DISP", VEXA_SUCCESS, {"QUEUE", "DISP"}},
        ModuleListCase{"MSG_D", VEXA_SUCCESS, {"MSG_DETAIL"}},
        ModuleListCase{"MSG", VEXA_SUCCESS, {"MSG"}}, ModuleListCase{"Q", VEXA_SUCCESS, {"QUEUE"}},
        ModuleListCase{"D", VEXA_SUCCESS, {"DQ"}},
        ModuleListCase{"QUEUE,", VEXA_SUCCESS, {"QUEUE"}},
        ModuleListCase{"EVENTS,RECV=ORDERS.>", VEXA_SUCCESS, {"EVENTS", "RECV"}},
        ModuleListCase{"", VEXA_SUCCESS, {}}, ModuleListCase{nullptr, VEXA_SUCCESS, {}},
        ModuleListCase{",QUEUE", VEXA_INVALID_ARGUMENT, {}},
        ModuleListCase{"QUEUE,,DISP", VEXA_INVALID_ARGUMENT, {"QUEUE"}},
        ModuleListCase{",", VEXA_INVALID_ARGUMENT, {}}, ModuleListCase{"FOO", VEXA_NOT_FOUND, {}},
        ModuleListCase{"QUEUE,FOO,DISP", VEXA_NOT_FOUND, {"QUEUE"}},
        ModuleListCase{"queue", VEXA_NOT_FOUND, {}}, ModuleListCase{"QUEUE ", VEXA_NOT_FOUND, {}},
        ModuleListCase{"=A.B", VEXA_NOT_FOUND, {}},
        ModuleListCase{"RECV=a..b", VEXA_INVALID_SUBJECT, {"RECV"}},
        ModuleListCase{"RECV=", VEXA_INVALID_SUBJECT, {"RECV"}},
        ModuleListCase{"RECV=A.>.B", VEXA_INVALID_SUBJECT, {"RECV"}}));

// ---- call lines -----------------------------------------------------------------

TEST_F(TraceTest, OnlyTheChosenModulesWriteLines) {
  start("QUEUE,DISP");
  _vexaTrace_Print(VEXA_TRACE_QUEUE, "vexaQueue_Create(%u)", 7u);
  _vexaTrace_Print(VEXA_TRACE_DISP, "vexaDispatcher_Join(%u)", 9u);
  // EVENTS and QGROUP were not chosen, so these two calls add nothing: the banner, QUEUE and DISP
  // make three lines.
  _vexaTrace_Print(VEXA_TRACE_EVENTS, "vexaEvent_DestroyEx(%u, %p)", 3u, nullptr);
  _vexaTrace_Print(VEXA_TRACE_QGROUP, "vexaQueueGroup_Create(%u)", 4u);
  std::vector<std::string> lines = linesOf(output());
  ASSERT_EQ(lines.size(), 3u) << output();
  // Tracing writes UTC stamps in whole milliseconds.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}000000)?Z QV: )";
  // The second bracket of a call line holds the number of the writing thread, which here is the
  // test's own.
  const std::string thread = std::to_string(_vexaThread_Current());
  // The banner goes through the plain log call, so it carries neither a module tag nor a thread
  // number.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "BANNER"))) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(stamp + R"(\[QUEUE\]\[)" + thread + R"(\]: vexaQueue_Create\(7\))")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(stamp + R"(\[DISP\]\[)" + thread + R"(\]: vexaDispatcher_Join\(9\))")))
      << lines[2];
}

// Callers may put costly expressions or ones with side effects into the macro's arguments, so the
// flags have to be tested before the arguments are evaluated. The counter shows whether an
// argument was reached.
TEST_F(TraceTest, TheMacroEvaluatesNothingWhileItsModuleIsOff) {
  int evaluated = 0;
  auto argument = [&] { return ++evaluated; };
  VEXA_TRACE(VEXA_TRACE_QUEUE, "before start %d", argument());
  start("DISP");
  // The switch is on by now, so it is the QUEUE flag alone that holds this line back.
  VEXA_TRACE(VEXA_TRACE_QUEUE, "module off %d", argument());
  // VEXA_TRACE_MODULES is the size of the table and so one past the last module number; the macro
  // has to turn it down like a module that is off.
  VEXA_TRACE(VEXA_TRACE_MODULES, "no such module %d", argument());
  EXPECT_EQ(evaluated, 0);
  // The counterpart to the silent calls: the argument runs exactly once, and its value 1 ends up
  // in the line.
  VEXA_TRACE(VEXA_TRACE_DISP, "module on %d", argument());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(countOf(output(), "module on 1"), 1u);
}

TEST_F(TraceTest, ModuleNumbersFromFourteenWriteNothing) {
  // With every module on, silence for the numbers below cannot come from a flag that happens to be
  // off.
  start("DQ,DQ_DETAIL,ADV,RECV,VEXA,EVENTS,MSG,MSG_DETAIL,QUEUE,QGROUP,TPORT,DISP,CM,FT");
  EXPECT_EQ(modulesOn().size(), 14u);
  MessageHolder message;
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A.B"), VEXA_SUCCESS);
  // Taken after the subject is set, because MSG is on and that call writes a trace line of its
  // own.
  std::string before = output();
  // 14 is the first number past the table, and 0xFFFFFFFF is what -1 becomes as an unsigned module
  // number. Both calls have to check the range before they index the table.
  for (uint32_t module : {14u, 15u, 0xFFFFFFFFu}) {
    _vexaTrace_Print(module, "module %u", module);
    // A number outside the table counts as a module that is off, so the status is success and the
    // message is not looked at.
    EXPECT_EQ(_vexaTrace_PrintMsg(module, message, "module %u", module), VEXA_SUCCESS);
  }
  EXPECT_EQ(output(), before);
}

TEST_F(TraceTest, LinesOfManyThreadsStayWhole) {
  start("TPORT");
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its lines with 100 copies of its own letter, thread 2 with "c", so that a
    // line pieced together from two threads can be recognised. The thread number is captured by
    // value because the loop goes on changing it.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_Send(%d, %d) %s", t, i,
                   std::string(100, static_cast<char>('a' + t)).c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = linesOf(output());
  // One banner and 4 * 200 call lines make 801; a lost or split line changes the count.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  // The back reference demands 99 more copies of the letter just matched, so a line that holds two
  // threads' letters does not match.
  const std::regex whole(
      R"(.* QV: \[TPORT\]\[\d+\]: vexaTransport_Send\((\d), \d+\) ([a-d])\2{99})");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, whole)) << lines[i];
    // Ties the number in the line to its letter: a 2 must come with 'a' + 2, which is "c". This
    // catches a whole line whose two arguments came from different calls.
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
  }
}

// ---- message lines --------------------------------------------------------------

TEST_F(TraceTest, TheFilterPassesOnlyMatchingSendSubjects) {
  // RECV gets a filter and EVENTS none, so the EVENTS line below also shows that a filter binds
  // its own module only.
  start("EVENTS,RECV=ORDERS.>");
  _vexaTrace_Print(VEXA_TRACE_EVENTS, "vexaEvent_CreateTimer(%u)", 11u);
  struct Case {
    const char* subject;
    bool written;
  };
  // ">" stands for one or more further elements, so "ORDERS" by itself does not match. Elements
  // are compared whole, which keeps "ORDERSX.NEW" out.
  for (Case c : {Case{"ORDERS.NEW", true}, Case{"ORDERS.NEW.EU", true}, Case{"ORDERS", false},
                 Case{"TRADES.NEW", false}, Case{"ORDERSX.NEW", false}}) {
    MessageHolder message;
    ASSERT_EQ(vexaMsg_AddI32Ex(message, "qty", 5, 0), VEXA_SUCCESS);
    ASSERT_EQ(vexaMsg_SetSendSubject(message, c.subject), VEXA_SUCCESS);
    // A line held back by the filter is no error: the status is success for both kinds of subject.
    EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message,
                                  "Message %p posted to listener queue for subject %s",
                                  static_cast<void*>(message.get()), c.subject),
              VEXA_SUCCESS);
    // The colon right after the subject keeps the text for "ORDERS.NEW" from also being found in
    // the line for "ORDERS.NEW.EU".
    std::string expected =
        std::string("for subject ") + c.subject + ": (" + c.subject + ") {qty=5}";
    EXPECT_EQ(countOf(output(), expected), c.written ? 1u : 0u) << c.subject << "\n" << output();
  }
  EXPECT_EQ(countOf(output(), "[EVENTS]"), 1u);
  EXPECT_EQ(countOf(output(), "[RECV]"), 2u);
}

TEST_F(TraceTest, AMessageWithoutSendSubjectIsTracedByItsSubField) {
  start("RECV");
  MessageHolder plain;
  // With the module on, a message that has neither a send subject nor a "sub" field is refused
  // with a status, and no line is written.
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, plain, "no subject"), VEXA_INVALID_SUBJECT);
  // Stores the field with the subject type, which is what the fallback looks for; the plain string
  // added further down has the same name and text but is not accepted.
  ASSERT_EQ(vexaMsg_AddStringAsSubjectEx(plain, "sub", "LOCAL.NEWS", 0), VEXA_SUCCESS);
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, plain, "by field"), VEXA_SUCCESS);
  EXPECT_EQ(countOf(output(), "by field: (LOCAL.NEWS) {sub=[LOCAL.NEWS]}"), 1u) << output();

  // A "sub" of another type is no subject.
  MessageHolder text;
  ASSERT_EQ(vexaMsg_AddStringEx(text, "sub", "LOCAL.NEWS", 0), VEXA_SUCCESS);
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, text, "string"), VEXA_INVALID_SUBJECT);
  // The validity check follows the flag check, so a null message gives this status only while RECV
  // is on.
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, nullptr, "none"), VEXA_INVALID_MESSAGE);
  EXPECT_EQ(countOf(output(), "[RECV]"), 1u);
}

TEST_F(TraceTest, MessageStatusesOnlyWhileTheModuleIsOn) {
  start("EVENTS");
  // The module is off: no check is made and nothing is written.
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, nullptr, "x"), VEXA_SUCCESS);
  MessageHolder message;
  // This message has no subject, which would be an error with RECV on. Success shows that the flag
  // is tested first.
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message, "x"), VEXA_SUCCESS);
  EXPECT_EQ(countOf(output(), "[RECV]"), 0u);
}

TEST_F(TraceTest, SubjectAndMessageTextAreWrittenLiterally) {
  start("RECV");
  MessageHolder message;
  // Used as a format, these texts would read arguments that are not there, and "%n" would write
  // through one. Name, value and subject all carry conversions, so each of the three is covered.
  ASSERT_EQ(vexaMsg_AddStringEx(message, "%n", "%s%n%s%x%%", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A%s%n%s.%d"), VEXA_SUCCESS);
  EXPECT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message, "caller %s %d", "part", 42),
            VEXA_SUCCESS);
  // The caller's format is expanded once, while the rest stays as it was. The "%%" still has both
  // signs, which a second pass through a formatter would have reduced to one.
  EXPECT_EQ(countOf(output(), R"(caller part 42: (A%s%n%s.%d) {%n="%s%n%s%x%%"})"), 1u) << output();
}

// Subjects and texts from the network with line ends and other control
// bytes stay on their line, escaped; so do subjects given to the calls.
TEST_F(TraceTest, OutsideTextsStayOnTheirLineEscaped) {
  // MSG is on as well, so that the subject passes through two writers: the call line of
  // vexaMsg_SetSendSubject and the message line of RECV.
  start("RECV,MSG");
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "t", "one\ntwo\x01\xC3\xA9", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A\nB.c\rd"), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message, "in"), VEXA_SUCCESS);
  const std::string text = output();
  EXPECT_EQ(countOf(text, R"(vexaMsg_SetSendSubject()"), 1u) << text;
  EXPECT_EQ(countOf(text, R"("A\x0AB.c\x0Dd"))"), 1u) << text;
  // In a raw literal "\x0A" is four visible characters, the escaped form. The two bytes of the
  // UTF-8 letter come out escaped too, not only the control bytes.
  EXPECT_EQ(countOf(text, R"(in: (A\x0AB.c\x0Dd) {t="one\x0Atwo\x01\xC3\xA9"})"), 1u) << text;
  // An unescaped line end in the subject would leave a line that starts with "B.c". Searching
  // backwards from position 0 can match only at the start of the line, so this is a prefix test.
  for (const std::string& line : linesOf(text)) EXPECT_NE(line.rfind("B.c", 0), 0u) << line;
}

TEST_F(TraceTest, TheMessageTextIsCutTo1024Bytes) {
  start("RECV");
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "long", std::string(3000, 'x').c_str(), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "BIG"), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message, "big"), VEXA_SUCCESS);
  std::vector<std::string> lines = linesOf(output());
  ASSERT_EQ(lines.size(), 2u);
  // The limit covers the whole text form, field name included. The opening {long=" takes 7 bytes,
  // which leaves 1024 - 7 = 1017 of the 3000 characters.
  std::string expected = "big: (BIG) {long=\"" + std::string(1024 - 7, 'x');
  // The line has to stop right after those characters, so the closing quote and brace are cut off
  // as well; a later cut would leave more behind and fail here.
  EXPECT_TRUE(lines[1].ends_with(expected)) << lines[1].size();
}

TEST_F(TraceTest, AMessageLineLeavesTheMessageAsItWas) {
  start("RECV");
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "price", 1.5, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "ORDERS.NEW"), VEXA_SUCCESS);
  // Taken after the field and the subject are in place, so that a difference can come only from
  // writing the line.
  vexa::msg::Mark before = vexa::msg::countersOf(message);
  ASSERT_EQ(_vexaTrace_PrintMsg(VEXA_TRACE_RECV, message, "posted"), VEXA_SUCCESS);
  vexa::msg::Mark after = vexa::msg::countersOf(message);
  // Making the text form adds to what the message holds, and the trace call gives that back by its
  // own mark. Otherwise a message traced many times would grow with each line.
  EXPECT_EQ(after.blocks, before.blocks) << "the text form is not kept";
  EXPECT_EQ(after.references, before.references);
  EXPECT_EQ(after.messages, before.messages);
}

// ---- the trace stream -----------------------------------------------------------

TEST_F(TraceTest, StandardOutputCarriesTraceAndLogLines) {
  // The capture has to begin before the start, since the banner is written during it.
  testing::internal::CaptureStdout();
  ASSERT_EQ(_vexaTrace_Init("VEXA", "STDOUT", "BANNER"), VEXA_SUCCESS);
  VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Open()");
  _vexa_derror("a log line");
  vexa::trace::stop();
  std::string captured = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(captured, "QV: BANNER\n"), 1u) << captured;
  EXPECT_EQ(countOf(captured, "]: vexa_Open()\n"), 1u) << captured;
  EXPECT_EQ(countOf(captured, "QV: a log line\n"), 1u) << captured;
  // stop() passes over standard streams altogether: it neither closes them nor takes them away
  // from the log.
  EXPECT_EQ(_vexaDerror_GetFile(), stdout) << "standard output is not closed at stop";
}

TEST_F(TraceTest, StreamNamesAreExact) {
  for (const char* name : {"stderr", "STDERR"}) {
    // Starting again without a stop is allowed; the new stream simply takes the place of the
    // earlier one.
    ASSERT_EQ(_vexaTrace_Init("VEXA", name, nullptr), VEXA_SUCCESS);
    EXPECT_EQ(_vexaDerror_GetFile(), stderr) << name;
  }
  ASSERT_EQ(_vexaTrace_Init("VEXA", "stdout", nullptr), VEXA_SUCCESS);
  EXPECT_EQ(_vexaDerror_GetFile(), stdout);
  // Any other name is a file, "Stdout" included.
  std::filesystem::path working = std::filesystem::current_path();
  // "Stdout" is a relative name, so the working directory moves to where the teardown will remove
  // the file.
  std::filesystem::current_path(dir_);
  // A failed EXPECT lets the test run on to the line that restores the working directory; an
  // ASSERT would leave the process in a directory about to be deleted.
  EXPECT_EQ(_vexaTrace_Init("VEXA", "Stdout", nullptr), VEXA_SUCCESS);
  std::filesystem::current_path(working);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/Stdout"));
}

TEST_F(TraceTest, AFileIsAppendedToAndTakesTheLogLines) {
  { std::ofstream(path_) << "earlier run\n"; }
  // The trace file is opened for appending, so the line of the earlier run has to survive in front
  // of the banner.
  start("VEXA");
  _vexa_derror("log line %d", 1);
  VEXA_TRACE(VEXA_TRACE_VEXA, "vexa_Close()");
  vexa::trace::stop();
  // By now the log is back on standard error, so this line must not reach the file, which ends
  // with four lines.
  _vexa_derror("after stop");
  std::vector<std::string> lines = linesOf(output());
  ASSERT_EQ(lines.size(), 4u) << output();
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with("QV: BANNER"));
  EXPECT_TRUE(lines[2].ends_with("QV: log line 1"));
  EXPECT_TRUE(lines[3].ends_with("]: vexa_Close()"));
  EXPECT_EQ(_vexaDerror_GetFile(), stderr) << "the closed file is no longer the log's stream";
}

TEST_F(TraceTest, AnUnopenableFileLeavesTracingOff) {
  std::string missing = dir_ + "/no/such/dir/trace.log";
  // Modules are selected before the stream is opened, so the failure comes when QUEUE is already
  // on. The switch is set last and stays off.
  EXPECT_EQ(_vexaTrace_Init("QUEUE", missing.c_str(), "BANNER"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(_vexaTraceEnabled, 0);
  EXPECT_EQ(_vexaDerror_GetFile(), stderr);
  EXPECT_EQ(modulesOn(), std::set<std::string>{"QUEUE"});
}

TEST_F(TraceTest, StartingAgainMovesToTheNewFile) {
  start("QUEUE");
  std::string second = dir_ + "/second.log";
  // The new file is opened before the old one is closed, so a name that cannot be opened would
  // leave the old stream in use.
  ASSERT_EQ(_vexaTrace_Init("QUEUE", second.c_str(), nullptr), VEXA_SUCCESS);
  VEXA_TRACE(VEXA_TRACE_QUEUE, "to the second");
  EXPECT_EQ(countOf(readFile(second), "to the second"), 1u);
  EXPECT_EQ(countOf(output(), "to the second"), 0u);
}

TEST_F(TraceTest, TheLogNeverClosesTheTraceStream) {
  // A log file in use is replaced by the trace file.
  std::string logPath = dir_ + "/qv.log";
  ASSERT_EQ(_vexaDerror_Create(logPath.c_str(), 1000, 2, nullptr), 0);
  start("QUEUE");
  // Thirty lines of 100 characters carry 3000 bytes, well past the 1000 given when the log was
  // created, so a log still watching its own file would have had reason to rotate.
  for (int i = 0; i < 30; ++i) _vexa_derror("%s", std::string(100, 'r').c_str());
  EXPECT_FALSE(std::filesystem::exists(logPath + "1")) << "the replaced log file is not rotated";
  // The run in each line is exactly as long as the piece, so countOf finds it once per line
  // despite counting overlaps.
  EXPECT_EQ(countOf(output(), std::string(100, 'r')), 30u);
  // Destroying the log leaves the trace file to tracing, which closes it
  // once (the sanitizers see a second close).
  _vexaDerror_Destroy();
  EXPECT_EQ(_vexaDerror_GetFile(), stderr);
  // Destroying the log took only its use of the stream away; the trace state still holds the open
  // file, and this closes it.
  vexa::trace::stop();
}

TEST_F(TraceTest, StartsFromTheEnvironment) {
  setenv("_QV_TRACING_MODULES", "TPORT,RECV=A.*", 1);
  setenv("_QV_TRACING_FILE", path_.c_str(), 1);
  EXPECT_EQ(vexa::trace::startFromEnvironment("vexa 8.5.2"), VEXA_SUCCESS);
  // The environment is shared by the whole process, so a variable left set could start tracing in
  // a later test.
  unsetenv("_QV_TRACING_MODULES");
  unsetenv("_QV_TRACING_FILE");
  EXPECT_EQ(_vexaTraceEnabled, 1);
  EXPECT_EQ(modulesOn(), (std::set<std::string>{"TPORT", "RECV"}));
  EXPECT_EQ(countOf(output(), "QV: vexa 8.5.2\n"), 1u);
  EXPECT_TRUE(vexa::log::flags() & VEXA_LOG_UTC);
}

TEST_F(TraceTest, WithoutModulesTheEnvironmentStartsNothing) {
  unsetenv("_QV_TRACING_MODULES");
  // A file name without modules has no effect: the start returns before it looks at the name, so
  // no file appears and the log keeps its time setting.
  setenv("_QV_TRACING_FILE", path_.c_str(), 1);
  EXPECT_EQ(vexa::trace::startFromEnvironment("vexa 8.5.2"), VEXA_SUCCESS);
  unsetenv("_QV_TRACING_FILE");
  EXPECT_EQ(_vexaTraceEnabled, 0);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(vexa::log::flags() & VEXA_LOG_UTC);
}

// ---- stop, reset, settings ------------------------------------------------------

std::string settings() {
  // Both writes and reads on one stream: the settings go in, then rewind moves back to the start,
  // without which the reads would begin at the end. The file disappears when it is closed.
  FILE* out = tmpfile();
  vexa::trace::showSettings(out);
  rewind(out);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  fclose(out);
  return text;
}

TEST_F(TraceTest, SettingsShowTheOutputFlagsAndPatterns) {
  // The repeated pattern must show once. Patterns are printed without a separator, so a second
  // copy would read "ORDERS.>ORDERS.>".
  start("QUEUE,RECV=ORDERS.>,RECV=ORDERS.>,EVENTS");
  EXPECT_EQ(settings(),
            "Output directed to: file\n"
            "Mod\tVal\tFilter\n"
            "DQ\tF\tNone\nDQ_DETAIL\tF\tNone\nADV\tF\tNone\nRECV\tT\tORDERS.>\n"
            "VEXA\tF\tNone\nEVENTS\tT\tNone\nMSG\tF\tNone\nMSG_DETAIL\tF\tNone\n"
            "QUEUE\tT\tNone\nQGROUP\tF\tNone\nTPORT\tF\tNone\nDISP\tF\tNone\n"
            "CM\tF\tNone\nFT\tF\tNone\n");
}

TEST_F(TraceTest, StopKeepsTheModulesAndResetClearsThem) {
  start("RECV=A.B,QUEUE");
  vexa::trace::stop();
  EXPECT_EQ(_vexaTraceEnabled, 0);
  EXPECT_EQ(modulesOn(), (std::set<std::string>{"RECV", "QUEUE"}));
  EXPECT_NE(_vexaTraceItemTab[VEXA_TRACE_RECV].filter, nullptr);
  // The QUEUE flag is still set, so it is the switch that silences this call.
  _vexaTrace_Print(VEXA_TRACE_QUEUE, "after stop");
  EXPECT_EQ(countOf(output(), "after stop"), 0u);

  // Starting again (the library opened once more) adds no second pattern.
  start("RECV=A.B");
  // The filter outlived the stop and already holds "A.B", so the second start finds the same
  // pattern and keeps the count at 1.
  EXPECT_EQ(_vexaSublist_Count(_vexaTraceItemTab[VEXA_TRACE_RECV].filter), 1);

  vexa::trace::resetModules();
  EXPECT_TRUE(modulesOn().empty());
  EXPECT_EQ(_vexaTraceItemTab[VEXA_TRACE_RECV].filter, nullptr);
  // The flag column stands between two tabs, so this finds any module still shown as on.
  EXPECT_EQ(countOf(settings(), "\tT\t"), 0u);
}

// ---- the message calls ----------------------------------------------------------

struct CallCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  // Must be MSG or MSG_DETAIL, because the test uses it to index a table of these two names.
  int module;
  std::function<void(vexaMsg)> call;
  std::string line;  // the text after the tag, "@" standing for the message
};

// Puts the message's address in place of each "@". The search may restart from the front each
// time, as a printed address contains no "@" that could keep the loop going.
std::string withMessage(std::string line, vexaMsg message) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(message));
  for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@'))
    line.replace(at, 1, address);
  return line;
}

const std::vector<CallCase>& messageCalls() {
  // The statuses are dropped, since what counts is the line and not the outcome. Null texts are
  // expected as "<NULL>", while null pointers show as "(nil)", the form glibc gives them.
  static const std::vector<CallCase> calls = {
      {"Reset", VEXA_TRACE_MSG, [](vexaMsg m) { vexaMsg_Reset(m); }, "vexaMsg_Reset(@)"},
      {"Detach", VEXA_TRACE_MSG, [](vexaMsg m) { vexaMsg_Detach(m); }, "vexaMsg_Detach(@)"},
      {"SetSendSubject", VEXA_TRACE_MSG, [](vexaMsg m) { vexaMsg_SetSendSubject(m, "A.B"); },
       "vexaMsg_SetSendSubject(@, \"A.B\")"},
      {"SetNoReplySubject", VEXA_TRACE_MSG, [](vexaMsg m) { vexaMsg_SetReplySubject(m, nullptr); },
       "vexaMsg_SetReplySubject(@, \"<NULL>\")"},
      {"SetSourcePort", VEXA_TRACE_MSG, [](vexaMsg m) { vexaMsg_SetSourcePort(m, 7500); },
       "vexaMsg_SetSourcePort(@, 7500)"},
      {"SetOpaqueHandlers", VEXA_TRACE_MSG, [](vexaMsg) { vexaMsg_SetOpaqueHandlers(200); },
       "vexaMsg_SetOpaqueHandlers(200)"},
      {"Expand", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_Expand(m, -8); },
       "vexaMsg_Expand(@, -8)"},
      {"MarkReferences", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_MarkReferences(m); },
       "vexaMsg_MarkReferences(@)"},
      {"GetAsBytesCopy", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_GetAsBytesCopy(m, nullptr, 16); },
       "vexaMsg_GetAsBytesCopy(@, (nil), 16)"},
      {"AddField", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) {
         // The address of this local cannot be known to the table, so the expected text is just
         // the type at the end of the line.
         vexaMsgField field{};
         field.name = "s";
         field.type = VEXAMSG_STRING;
         field.count = 1;
         field.data.str = "x";
         vexaMsg_AddField(m, &field);
       },
       "type=8"},
      {"AddNoField", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_AddField(m, nullptr); },
       "vexaMsg_AddField(@, (nil)) type=-1"},
      {"GetFieldByNoName", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) {
         // The line goes on with this local's address, so the expected text stops in front of it.
         vexaMsgField field;
         vexaMsg_GetFieldEx(m, nullptr, &field, 3);
       },
       "vexaMsg_GetFieldEx(@, \"<NULL>\", "},
      {"RemoveFieldInstance", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_RemoveFieldInstance(m, "n", 2); },
       "vexaMsg_RemoveFieldInstance(@, \"n\", 2)"},
      {"AddI32", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_AddI32Ex(m, "n", -42, 7); },
       "vexaMsg_AddI32Ex(@, \"n\", -42, 7)"},
      {"UpdateU64", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_UpdateU64Ex(m, "big", 18446744073709551615ull, 0); },
       "vexaMsg_UpdateU64Ex(@, \"big\", 18446744073709551615, 0)"},
      {"AddF32", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_AddF32Ex(m, "f", 2.5f, 0); },
       "vexaMsg_AddF32Ex(@, \"f\", 2.5, 0)"},
      {"AddNoString", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_AddStringEx(m, nullptr, nullptr, 0); },
       "vexaMsg_AddStringEx(@, \"<NULL>\", \"<NULL>\", 0)"},
      {"AddNone", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_AddNoneEx(m, "z", 0); },
       "vexaMsg_AddNoneEx(@, \"z\", 0)"},
      {"AddI16Array", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_AddI16ArrayEx(m, "a", nullptr, 0, 0); },
       "vexaMsg_AddI16ArrayEx(@, \"a\", (nil), 0, 0)"},
      {"GetSendSubject", VEXA_TRACE_MSG_DETAIL,
       [](vexaMsg m) { vexaMsg_GetSendSubject(m, nullptr); }, "vexaMsg_GetSendSubject(@, (nil))"},
      {"Print", VEXA_TRACE_MSG_DETAIL, [](vexaMsg m) { vexaMsg_Print(m); }, "vexaMsg_Print(@)"},
  };
  return calls;
}

class MessageCallTest : public TraceTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(MessageCallTest, WritesItsLineInItsModuleOnly) {
  const CallCase& c = GetParam();
  // The table's two module numbers are adjacent, so a number less VEXA_TRACE_MSG is 0 or 1 and
  // picks the name from the array below.
  const int other = c.module == VEXA_TRACE_MSG ? VEXA_TRACE_MSG_DETAIL : VEXA_TRACE_MSG;
  const std::string modules[] = {"MSG", "MSG_DETAIL"};
  // The other module on, then this one: one line, with this module's tag.
  start(modules[other - VEXA_TRACE_MSG].c_str());
  // Round 0 runs with just the other module on and expects no line. The start at the end of the
  // loop adds this module, and flags add up, so round 1 has both on and expects exactly one line.
  for (int round = 0; round < 2; ++round) {
    vexaMsg message;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    _vexaMsg_DisableDestroy(message);
    // Taken after the creation, which writes a line of its own under MSG. The file only grows, so
    // cutting off this many bytes leaves what the tested call wrote.
    std::string before = output();
    c.call(message);
    std::string written = output().substr(before.size());
    std::string line = withMessage(c.line, message);
    std::string tag = "[" + modules[c.module - VEXA_TRACE_MSG] + "]";
    EXPECT_EQ(countOf(written, line), round == 0 ? 0u : 1u) << written;
    if (round == 1) {
      EXPECT_EQ(countOf(written, tag), 1u) << "one line only:\n" << written;
    }
    // A detached message carries the reference the application took.
    for (uint32_t refs = message->refs; refs > 0; --refs) _vexaMsg_Release(message);
    // Opens the same file once more. Appending keeps the earlier text, at the cost of another
    // banner, which lies outside the part compared.
    start(modules[c.module - VEXA_TRACE_MSG].c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, MessageCallTest, ::testing::ValuesIn(messageCalls()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceTest, MessageLifeLines) {
  start("MSG");
  vexaMsg message;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  _vexaMsg_DisableDestroy(message);
  // The refused call writes a line too, with the reason after it, and the message lives on.
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_NOT_PERMITTED);
  vexaMsg shell;
  ASSERT_EQ(_vexaMsg_CopyShell(&shell, message), VEXA_SUCCESS);
  _vexaMsg_Release(shell);
  _vexaMsg_EnableDestroy(message);
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_SUCCESS);
  std::vector<std::string> lines = linesOf(output());
  // The banner, the creation, the refused destroy, the copy, the end of the shell, then the
  // destroy call and the end of the message: seven lines in this order.
  ASSERT_EQ(lines.size(), 7u) << output();
  EXPECT_TRUE(lines[1].find("]: vexaMsg_Create(0x") != std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(withMessage("]: vexaMsg_Destroy(@), not permitted", message)));
  // The inner call puts in the shell's address first, so the one "@" left for the outer call is
  // that of the message copied from.
  EXPECT_TRUE(lines[3].ends_with(
      withMessage("]: Message " + withMessage("@", shell) + " created as copy of @", message)));
  EXPECT_TRUE(lines[4].ends_with(withMessage("]: Message @ destroyed", shell)));
  EXPECT_TRUE(lines[5].ends_with(withMessage("]: vexaMsg_Destroy(@)", message)));
  EXPECT_TRUE(lines[6].ends_with(withMessage("]: Message @ destroyed", message)));
}

TEST_F(TraceTest, InternalWorkOfTheMessageCallsIsNotTraced) {
  start("MSG,MSG_DETAIL");
  MessageHolder message;
  // Growth, the envelope and the nested "data" go through internal steps.
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", std::string(500, 'g').c_str(), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A.B"), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A.C"), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSourcePort(message, 7500), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_PrintEnvelope(message), VEXA_SUCCESS);
  std::string text = output();
  // These public calls have trace lines of their own. Seeing none of them shows that the steps
  // inside another call do not pass through the traced entry points, so one application call does
  // not turn into several lines.
  for (const char* internal : {"vexaMsg_Expand", "vexaMsg_UpdateSubjectEx", "vexaMsg_UpdateU16Ex",
                               "vexaMsg_GetEnvelope", "vexaMsg_GetByteSize", "vexaMsg_AddMsgEx"})
    EXPECT_EQ(countOf(text, internal), 0u) << internal << "\n" << text;
  EXPECT_EQ(countOf(text, "vexaMsg_SetSendSubject"), 2u);
  EXPECT_EQ(countOf(text, "vexaMsg_PrintEnvelope"), 1u);
}

TEST_F(TraceTest, MessageCallsWriteNothingWhileTracingIsOff) {
  start("MSG,MSG_DETAIL");
  // Stopping after a start leaves both module flags set, so silence here depends on the switch
  // alone, unlike in a process that never started tracing.
  vexa::trace::stop();
  std::string before = output();
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 1, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A.B"), VEXA_SUCCESS);
  EXPECT_EQ(output(), before);
}

}  // namespace
