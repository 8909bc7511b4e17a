// Helpers shared by the test fixtures that make network namespaces and the
// tests that run outside programs: run a shell command (with or without its
// output), look for a program, and run work on a thread that has entered a
// named namespace (sockets made there stay in it).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vexa::test {

inline bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// A shell command's standard output, bytes as they are, and its status as
// pclose gives it (-1 when the command could not be started).
struct CommandOutput {
  int status = -1;
  std::string output;
};

inline CommandOutput commandOutput(const std::string& command) {
  CommandOutput result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  result.status = pclose(pipe);
  return result;
}

inline bool hasProgram(const std::string& program) {
  return runCommand("command -v " + program + " >/dev/null 2>&1");
}

inline bool enterNamespace(const std::string& ns, const std::function<void()>& work) {
  bool entered = false;
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) work();
  }).join();
  return entered;
}

}  // namespace vexa::test
