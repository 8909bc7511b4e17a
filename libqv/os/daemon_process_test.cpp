// Starting the daemon program: argument vector, detachment, no inherited
// descriptors, no zombie, and the refusals of unsafe specifications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vexa_internal.h"

#ifndef VEXA_FAKE_QVD_PATH
#error "the test needs the stand-in daemon program"
#endif

namespace {

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexa-spawn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_symlink(VEXA_FAKE_QVD_PATH, dir_ + "/qvd");
    record_ = dir_ + "/record";
    // Copied into a string, since the pointer from getenv may not outlive the setenv below.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    setenv("VEXA_FAKE_QVD_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("VEXA_FAKE_QVD_RECORD");
    std::filesystem::remove_all(dir_);
  }

  // The stand-in's record, once it has written one (empty after 10 s).
  std::string awaitRecord() {
    for (int i = 0; i < 1000 && !std::filesystem::exists(record_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, record_, oldPath_;
};

TEST_F(DaemonProcessTest, StartsDetachedWithTheArgumentVector) {
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  // Returns once the exec has happened, perhaps before the program has written anything, hence the
  // polling for the record further down.
  ASSERT_EQ(_vexa_StartDaemonProcess("qvd", "7500"), 1);
  close(leaked);

  int status;
  errno = 0;
  // With WNOHANG a child still running would give 0 and a zombie its pid; only having no children
  // at all gives -1 with ECHILD.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child, no zombie is left";
  EXPECT_EQ(errno, ECHILD);

  std::string record = awaitRecord();
  std::istringstream lines(record);
  std::string arguments, fds, sid, null;
  std::getline(lines, arguments);
  std::getline(lines, fds);
  std::getline(lines, sid);
  std::getline(lines, null);
  EXPECT_EQ(arguments, "-listen 7500 -no-permanent");
  EXPECT_EQ(fds, "fds: 0 1 2") << "nothing but the standard streams is inherited";
  EXPECT_NE(sid, "sid: " + std::to_string(getsid(0))) << "runs in a session of its own";
  EXPECT_EQ(null, "null: 1");
}

TEST_F(DaemonProcessTest, RefusesSpecificationsThatAreNotOneWord) {
  // "qvd -listen SPEC -no-permanent" may hold 1023 characters at most.
  const size_t fixed = std::string("qvd -listen  -no-permanent").size();
  // The fixed text takes 26 characters, leaving 997 for the specification: 3 + 9 + 997 + 14 is
  // exactly 1023 and passes, while one more makes 1024 and is refused.
  const std::string longest(1023 - fixed, '7');
  const std::string tooLong(longest.size() + 1, '7');
  const struct {
    std::string spec;
    int started;
  } cases[] = {
      {"", 0},        {"-help", 0},   {"7500 -x", 0}, {"7500\n", 0}, {"a\tb", 0},
      {"\x7f", 0},    {tooLong, 0},   {longest, 1},   {"host:7500", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // Without this, a record from an earlier case could satisfy the wait for this one.
    std::filesystem::remove(record_);
    EXPECT_EQ(_vexa_StartDaemonProcess("qvd", c.spec.c_str()), c.started);
    if (c.started) {
      EXPECT_EQ(awaitRecord().substr(0, 8), "-listen ");
    }
  }
  EXPECT_EQ(_vexa_StartDaemonProcess("qvd", nullptr), 0);
  // A bare name found nowhere on PATH is refused before any fork.
  EXPECT_EQ(_vexa_StartDaemonProcess("no-such-vexa-program", "7500"), 0);
  // A name with a slash skips the search, so this one fails only at execve in the grandchild,
  // whose errno comes back through the pipe and turns the result into 0.
  EXPECT_EQ(_vexa_StartDaemonProcess("/nonexistent/qvd", "7500"), 0);
}

}  // namespace
