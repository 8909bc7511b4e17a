// Starting a daemon for a transport that found none: the program runs as
// "program -listen spec -no-permanent", detached in a session of its own,
// with standard streams on /dev/null, no inherited descriptors, default
// signal handling, and no zombie left behind (an intermediate child that we
// reap at once starts it). The arguments go to exec as a vector: no shell
// ever sees the daemon specification.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os/guard_allocation.h"
#include "vexa_internal.h"

extern char** environ;

namespace {

// The longest command line the daemon start accepts; longer is refused
// rather than cut, since a cut could drop "-no-permanent".
constexpr size_t kMaxCommandLine = 1023;

// A daemon specification is one word: not empty, no option look-alike, no
// blanks or control characters.
bool isDaemonSpecWord(std::string_view spec) {
  if (spec.empty() || spec.front() == '-') return false;
  for (unsigned char c : spec) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path by the system's search rules: as given when it holds a
// slash, else the first executable match along PATH.
std::string findProgram(const char* program) {
  if (std::strchr(program, '/') != nullptr) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Runs in the grandchild between fork and exec: async-signal-safe calls only.
void closeRange(unsigned first, unsigned last, long openMax) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  for (long fd = first; fd <= static_cast<long>(last) && fd < openMax; ++fd) close(static_cast<int>(fd));
}

void closeAllAbove(int lowest, int keep, long openMax) {
  closeRange(static_cast<unsigned>(lowest) + 1, static_cast<unsigned>(keep) - 1, openMax);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u, openMax);
}

[[noreturn]] void execDetached(const char* path, char* const argv[], int errorPipe,
                               long openMax) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  // Nothing above the standard streams survives but the error pipe, which
  // closes at exec and so tells the parent the exec happened.
  closeAllAbove(2, errorPipe, openMax);
  execve(path, argv, environ);
  int error = errno;
  [[maybe_unused]] ssize_t written = write(errorPipe, &error, sizeof error);
  _exit(127);
}

// Finds the program and starts it; false when it cannot be started.
bool startDaemon(const char* program, const char* daemonSpec) {
  std::string_view listen = " -listen ", noPermanent = " -no-permanent";
  if (std::strlen(program) + listen.size() + std::strlen(daemonSpec) + noPermanent.size() >
      kMaxCommandLine)
    return false;
  std::string path = findProgram(program);
  if (path.empty()) return false;

  std::string arg0 = program, arg2 = daemonSpec;
  char listenOption[] = "-listen", noPermanentOption[] = "-no-permanent";
  char* const argv[] = {arg0.data(), listenOption, arg2.data(), noPermanentOption, nullptr};

  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax <= 0) openMax = 1024;
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return false;
  if (errorPipe[1] <= 2) {
    // Keep the write end clear of the standard streams the child rewires.
    int moved = fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 3);
    close(errorPipe[1]);
    if (moved < 0) {
      close(errorPipe[0]);
      return false;
    }
    errorPipe[1] = moved;
  }
  pid_t child = fork();
  if (child < 0) {
    close(errorPipe[0]);
    close(errorPipe[1]);
    return false;
  }
  if (child == 0) {
    close(errorPipe[0]);
    setsid();
    pid_t daemon = fork();
    if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
    execDetached(path.c_str(), argv, errorPipe[1], openMax);
  }
  close(errorPipe[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);
  bool childFine = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return childFine && got == 0;
}

}  // namespace

extern "C" {

int _vexa_StartDaemonProcess(const char* program, const char* daemonSpec) {
  if (program == nullptr || *program == '\0' || daemonSpec == nullptr) return 0;
  if (!isDaemonSpecWord(daemonSpec)) return 0;
  // Memory for the path and the arguments is all taken before the fork.
  return vexa::guardAllocation([&] { return startDaemon(program, daemonSpec); }) ? 1 : 0;
}

}  // extern "C"
