// Helpers shared by the test fixtures that make network namespaces: run a
// shell command, look for a program, and run work on a thread that has
// entered a named namespace (sockets made there stay in it).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vexa::test {

inline bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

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
