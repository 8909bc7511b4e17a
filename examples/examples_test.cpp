// The example publisher and subscriber run as real processes: their usage
// texts and exit codes, the report of a transport that cannot be created,
// and a real exchange with a scripted daemon on loopback (the publisher's
// data frames arrive there; messages it pushes are printed by the
// subscriber line by line).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "events_test_support.h"
#include "scripted_daemon.h"

// The tests start an example program as a child, collect what it prints through pipes and compare
// that with the expected text. A scripted daemon plays the other end: it records the frames the
// child sends and pushes messages to it. Runs that end by themselves are read to the end with
// finish(); subscribers that keep listening are followed with waitForOutput() and then stopped
// with terminate(). Where the daemon is involved, the tests wait for its recorded frames before
// they go on, since child and daemon run independently.
extern char** environ;

namespace {

using vexa::test::ScriptedDaemon;
using vexa::test::unusedPort;

const std::string kSendUsage =
    "vexasend   [-service service] [-network network] \n"
    "            [-daemon daemon] <subject> <messages>\n";
const std::string kListenUsage =
    "vexalisten [-service service] [-network network] \n"
    "            [-daemon daemon] subject_list\n";

// The program's path for its name.
const char* pathOf(const std::string& program) {
  // Any name but vexasend selects the listener, so the first word of a command line must be one of
  // the two program names.
  return program == "vexasend" ? VEXA_SEND_PATH : VEXA_LISTEN_PATH;
}

// The environment of the children: as ours, but with a search path that
// holds no daemon program, so no daemon is ever started by them.
class ChildEnvironment {
 public:
  ChildEnvironment() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/vexa-examples-XXXXXX";
    directory_ = mkdtemp(pattern);
    // Comparing five characters, with the equals sign, drops PATH itself but keeps variables whose
    // names merely begin with it.
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "PATH=", 5) != 0) texts_.push_back(*entry);
    texts_.push_back("PATH=" + directory_);
    // The pointers are taken once texts_ is complete. Adding a string later could move the others
    // and leave these pointers dangling.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ~ChildEnvironment() { std::filesystem::remove_all(directory_); }
  char** get() { return pointers_.data(); }

 private:
  std::string directory_;
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// One program run as a child process with its standard output and error
// streams read through pipes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& words) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that adddup2 puts on
    // descriptors 1 and 2 do not carry the flag, so they survive the exec.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // This lives until the constructor ends, which is long enough because the child gets its own
    // copy of the environment. Its directory is then removed, and the child's search path still
    // leads to no program.
    ChildEnvironment environment;
    EXPECT_EQ(
        posix_spawn(&pid_, pathOf(words[0]), &actions, nullptr, argv.data(), environment.get()), 0);
    // The parent must close its write ends after the spawn. While one stayed open, reading would
    // never reach the end of the stream and finish() would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // pid_ is 0 once finish() or terminate() has collected the child, so a child is not stopped
    // twice.
    if (pid_ > 0) terminate();
    closeStreams();
  }

  // Reads both streams to their end and waits for the exit code (-1 when
  // the program did not exit by itself).
  int finish() {
    // The timeout of -1 waits without limit, so this suits programs that end by themselves; a
    // subscriber would block here.
    while (readSome(-1)) {
    }
    return wait();
  }

  // Reads the standard output until it holds the text or the program
  // closed it (10 s at most).
  bool waitForOutput(const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(text) == std::string::npos) {
      // Polling in steps of 100 ms lets the time limit be checked even while the program prints
      // nothing.
      if (std::chrono::steady_clock::now() > limit || !readSome(100)) return false;
    }
    return true;
  }

  // Ends a program that runs until stopped; true when it was still running.
  bool terminate() {
    // With WNOHANG, waitpid returns 0 while the child is still running, which tells a subscriber
    // that was stopped here from one that had already ended.
    bool running = waitpid(pid_, nullptr, WNOHANG) == 0;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Clearing the id matters because kill with process id 0 would signal the test's own process
    // group.
    pid_ = 0;
    return running;
  }

  std::string out, err;

 private:
  // One poll of both streams; false once both are at their end.
  bool readSome(int timeoutMs) {
    // Both pipes are watched together. If one were read to its end first, a child filling the
    // other would block and neither side would go on.
    pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* texts[2] = {&out, &err};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(streams, 2, timeoutMs) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has descriptor -1, which poll ignores and reports with no events.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      // At most 4096 bytes are taken per call and the rest waits for the next one. A read of 0
      // bytes means the child's end is closed, so the descriptor is closed and set to -1, which
      // also keeps closeStreams() from closing it again.
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(streams[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return out_ >= 0 || err_ >= 0;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void closeStreams() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid_ = 0;
  int out_ = -1, err_ = -1;
};

// A word in a command line that stands for the scripted daemon's
// specification or for one where nobody listens.
const std::string kDaemon = "@daemon";
const std::string kNobody = "@nobody";

// The words are taken by value, so the tables of cases keep their placeholders.
std::vector<std::string> expand(std::vector<std::string> words, const std::string& daemon) {
  for (std::string& word : words) {
    if (word == kDaemon) word = daemon;
    if (word == kNobody) word = "tcp:127.0.0.1:" + std::to_string(unusedPort());
  }
  return words;
}

// The string field "DATA" of the message a data frame carries.
std::string dataWord(const ScriptedDaemon::Frame& frame) {
  vexaMsg envelope = nullptr, data = nullptr;
  vexaMsg_GetEnvelope(frame.message, &envelope);
  const char* word = nullptr;
  // The && chain reads the inner field once the inner message was found. The word is copied into
  // the string before the envelope is destroyed, and a missing field becomes "(none)", so a
  // comparison shows the gap.
  std::string text = vexaMsg_GetMsgEx(envelope, "data", &data, 0) == VEXA_SUCCESS &&
                             vexaMsg_GetStringEx(data, "DATA", &word, 0) == VEXA_SUCCESS && word
                         ? word
                         : "(none)";
  vexaMsg_Destroy(envelope);
  return text;
}

// The text field of a frame's envelope.
std::string envelopeText(const ScriptedDaemon::Frame& frame, const char* name) {
  vexaMsg envelope = nullptr;
  vexaMsg_GetEnvelope(frame.message, &envelope);
  const char* value = nullptr;
  std::string text =
      vexaMsg_GetStringEx(envelope, name, &value, 0) == VEXA_SUCCESS && value ? value : "(none)";
  vexaMsg_Destroy(envelope);
  return text;
}

// The status wording is taken from the library, so the expected line follows the library's own
// text.
std::string transportFailure(const char* program, vexaStatus status) {
  return std::string(program) + ": Failed to initialize transport: " + vexaStatus_GetText(status) +
         "\n";
}

class Examples : public vexa::test::OpenLibrary {};

TEST_F(Examples, CommandLinesThatFail) {
  // Two kinds of failure are covered: command lines answered with the usage text, and well-formed
  // ones whose transport cannot be created. Option names must match in full and in case, so
  // -services and -Daemon are rejected.
  const struct {
    std::vector<std::string> words;
    int exit;
    std::string err;
  } cases[] = {
      {{"vexasend"}, 1, kSendUsage},
      {{"vexasend", "a.b"}, 1, kSendUsage},
      {{"vexasend", "-x", "y", "a.b", "m"}, 1, kSendUsage},
      {{"vexasend", "-daemon", kDaemon, "-services", "7500", "a.b", "m"}, 1, kSendUsage},
      {{"vexalisten"}, 1, kListenUsage},
      {{"vexalisten", "-network", "n", "-x", "y", "a.b"}, 1, kListenUsage},
      {{"vexalisten", "-Daemon", "d", "a.b"}, 1, kListenUsage},
      {{"vexasend", "-daemon", kNobody, "a.b", "m"},
       1,
       transportFailure("vexasend", VEXA_NOT_CONNECTED_TO_DAEMON)},
      {{"vexalisten", "-service", "7500", "-daemon", kNobody, "a.b"},
       1,
       transportFailure("vexalisten", VEXA_NOT_CONNECTED_TO_DAEMON)},
      {{"vexasend", "-daemon", "ipc:7500", "a.b", "m"},
       1,
       transportFailure("vexasend", VEXA_INVALID_ARGUMENT)},
  };
  for (const auto& c : cases) {
    // The one case that uses the daemon placeholder expects the usage text, so nothing has to
    // listen at this address.
    Program program(expand(c.words, "tcp:127.0.0.1:1"));
    EXPECT_EQ(program.finish(), c.exit) << c.words.back();
    EXPECT_EQ(program.err, c.err) << c.words.back();
    EXPECT_EQ(program.out, "") << c.words.back();
  }
}

TEST_F(Examples, PublisherSendsEachWordAsDataOnTheSubject) {
  // Once the subject is given, later words are messages even if they look like options, as -x
  // does. With -daemon and a subject but no words, the program is expected to send nothing and
  // exit with 0, whereas a bare "vexasend a.b" gets the usage text in the test above.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> sent;
  } cases[] = {
      {{"vexasend", "-daemon", kDaemon, "a.b", "one", "two words"}, {"one", "two words"}},
      {{"vexasend", "-service", "7500", "-daemon", kDaemon, "a.b", "-x"}, {"-x"}},
      {{"vexasend", "-daemon", kDaemon, "a.b"}, {}},
      // Words that shrink and grow again reuse the one message.
      {{"vexasend", "-daemon", kDaemon, "a.b", "s", std::string(299, 'm'), "t",
        std::string(599, 'l'), "u", std::string(1199, 'k'), "v"},
       {"s", std::string(299, 'm'), "t", std::string(599, 'l'), "u", std::string(1199, 'k'), "v"}},
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon;
    Program program(expand(c.words, daemon.spec()));
    ASSERT_EQ(program.finish(), 0) << program.err;
    EXPECT_EQ(program.err, "");
    std::string printed;
    for (const std::string& word : c.sent) printed += "Publishing: subject=a.b \"" + word + "\"\n";
    EXPECT_EQ(program.out, printed);

    // The program's exit does not prove that the daemon has read every frame yet, so the test
    // waits until the count of D frames equals the count of words.
    ASSERT_TRUE(daemon.waitFor([&](const auto& frames) {
      size_t data = 0;
      for (const auto& frame : frames) data += frame.mtype == "D";
      return data == c.sent.size();
    }));
    std::vector<std::string> sent;
    std::string description;
    for (const auto& frame : daemon.frames()) {
      // Joining subject and word lets one comparison check both as well as the order, for example
      // "a.b one" and then "a.b two words".
      if (frame.mtype == "D") sent.push_back(frame.subject + " " + dataWord(frame));
      // An S frame whose control field is D carries the transport's description in its data field.
      if (frame.mtype == "S" && envelopeText(frame, "control") == "D")
        description = envelopeText(frame, "data");
    }
    std::vector<std::string> expected;
    for (const std::string& word : c.sent) expected.push_back("a.b " + word);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(description, "vexasend") << "the program name describes the transport";
  }
}

TEST_F(Examples, AnOptionWordInTheLastPlaceIsASubject) {
  ScriptedDaemon daemon;
  Program program({"vexalisten", "-daemon", daemon.spec(), "-service"});
  // Waiting for the listen frame makes sure the program has subscribed before the message is
  // pushed.
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    for (const auto& frame : frames)
      if (frame.mtype == "L" && frame.subject == "-service") return true;
    return false;
  }));
  vexaMsg data = nullptr;
  ASSERT_EQ(vexaMsg_Create(&data), VEXA_SUCCESS);
  vexaMsg_AddStringEx(data, "DATA", "x", 0);
  ASSERT_TRUE(daemon.pushData("-service", "", data));
  vexaMsg_Destroy(data);
  ASSERT_TRUE(program.waitForOutput("subject=-service, message={DATA=\"x\"}\n")) << program.err;
  // Searching backwards from position 0 can match at the very start alone, so this checks that the
  // output begins with the line.
  EXPECT_EQ(program.out.rfind("vexalisten: Listening to subject -service\n", 0), 0u) << program.out;
  // A true result also shows that the subscriber kept running after it printed the message.
  EXPECT_TRUE(program.terminate()) << program.err;
  EXPECT_EQ(program.err, "");
}

TEST_F(Examples, SubscriberPrintsEachMessageWithItsTimes) {
  ScriptedDaemon daemon;
  Program program({"vexalisten", "-daemon", daemon.spec(), "a.>", "b.c"});
  ASSERT_TRUE(daemon.waitFor([](const auto& frames) {
    // The two subscriptions are counted rather than compared in sequence, so their order does not
    // matter.
    int listens = 0;
    for (const auto& frame : frames)
      listens += frame.mtype == "L" && (frame.subject == "a.>" || frame.subject == "b.c");
    return listens == 2;
  }));
  vexaMsg data = nullptr;
  ASSERT_EQ(vexaMsg_Create(&data), VEXA_SUCCESS);
  vexaMsg_AddStringEx(data, "DATA", "hello", 0);
  vexaMsg_AddI32Ex(data, "n", 7, 0);
  const char* form = nullptr;
  ASSERT_EQ(vexaMsg_ConvertToString(data, &form), VEXA_SUCCESS);
  // The text is copied because the message it was made from is destroyed before the comparisons.
  const std::string text = form;
  ASSERT_TRUE(daemon.pushData("a.x", "", data));
  // The second message carries a reply subject and the first does not, so the output must show the
  // reply part in the second line alone.
  ASSERT_TRUE(daemon.pushData("b.c", "_INBOX.7F000001.X.1", data));
  vexaMsg_Destroy(data);
  const std::string last = "subject=b.c, reply=_INBOX.7F000001.X.1, message=" + text + "\n";
  ASSERT_TRUE(program.waitForOutput(last)) << program.out << program.err;
  EXPECT_TRUE(program.terminate()) << program.err;

  // The times differ on each run, so their shape is matched: a date and time, then another in
  // brackets that ends in Z and may have a nine-digit fraction.
  const std::string stamp =
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{9})?Z\): )";
  const std::regex expected(
      "vexalisten: Listening to subject a\\.>\n"
      "vexalisten: Listening to subject b\\.c\n" +
      stamp + "subject=a\\.x, message=\\{DATA=\"hello\" n=7\\}\n" + stamp +
      "subject=b\\.c, reply=_INBOX\\.7F000001\\.X\\.1, message=\\{DATA=\"hello\" n=7\\}\n");
  // regex_match has to cover the whole output, so an extra or missing line fails the test.
  EXPECT_TRUE(std::regex_match(program.out, expected)) << program.out;
  // The wait above used the library's own rendering; this pins that rendering to a fixed text.
  EXPECT_EQ(text, "{DATA=\"hello\" n=7}");
  EXPECT_EQ(program.err, "");
}

}  // namespace
