// Test helper: a program run as a child process with a pipe to its
// standard input and its standard output and error kept in files; it is
// killed when the helper goes. Waits are bounded (kPatience of
// daemon_process.h) and never asserted on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"

namespace vexa::test {

class ChildProgram {
 public:
  ChildProgram() = default;
  ~ChildProgram() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts the program (a path) with the arguments.
  void start(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string out = directory_.path("stdout"), err = directory_.path("stderr");
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(input[0], 0);
      dup2(outFd, 1);
      dup2(errFd, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    input_ = input[1];
  }

  // Writes to the program's standard input (false once it is gone).
  bool writeInput(const std::string& bytes) {
    size_t done = 0;
    while (input_ >= 0 && done < bytes.size()) {
      ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == bytes.size();
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Waits until the standard output holds the text (false when the
  // program ended first or the wait ran out).
  bool waitForOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (standardOutput().find(text) != std::string::npos) return true;
      if (exited()) return standardOutput().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The exit code, waiting for the end; -1 when killed by a signal or the
  // wait ran out (the program is then killed).
  int waitExit() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return exitCode_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    return -1;
  }
  void stop(int signal = SIGTERM) {
    if (pid_ > 0) kill(pid_, signal);
  }

  std::string standardOutput() const { return readFile(directory_.path("stdout")); }
  std::string standardError() const { return readFile(directory_.path("stderr")); }
  std::string outputs() const { return standardOutput() + standardError(); }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  TempDirectory directory_;
  pid_t pid_ = 0;
  int input_ = -1;
  int exitCode_ = -1;
};

}  // namespace vexa::test
