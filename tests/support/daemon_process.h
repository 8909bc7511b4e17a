// Test helpers for the daemon program: a free loopback port, a daemon
// process run from build/bin with its standard output and error kept in
// files (always killed when the helper goes), and a raw TCP client that
// reads exact byte counts with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

// Bounded waits of the helpers; generous so that a loaded machine or a
// sanitizer build never trips them.
inline constexpr std::chrono::seconds kPatience{60};

// Waits (steady clock) until the condition holds; false once kPatience
// has passed.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How many times the part occurs in the text (a log, a program's output).
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Lets the process open as many descriptors as its hard limit allows.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// True when a socket of the type can be bound to the loopback port.
inline bool portBindable(int type, uint16_t port) {
  int probe = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  close(probe);
  return bound;
}

// A loopback port that no other test of this machine is given while this
// process holds it. Ports come from below the kernel's ephemeral range, so
// no outgoing connection takes one as its local port, and each is claimed
// across processes by a lock on a file named after it: test programs run
// side by side, and a port picked, let go and bound later would otherwise
// race with theirs. The last 256 claims of the process are held; a claim
// ends with the process (the locks close with it).
inline uint16_t freePort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  constexpr size_t kHeldClaims = 256;
  static std::mutex lock;
  static std::vector<int> claims;
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  std::lock_guard<std::mutex> hold(lock);
  const std::string directory = "/tmp/vexa-test-ports";
  if (mkdir(directory.c_str(), 01777) == 0) chmod(directory.c_str(), 01777);
  for (int attempt = 0; attempt < kCount; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirst + next++ % kCount);
    const std::string path = directory + "/" + std::to_string(port);
    int claim = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (claim < 0) continue;
    if (flock(claim, LOCK_EX | LOCK_NB) != 0 || !portBindable(SOCK_STREAM, port) ||
        !portBindable(SOCK_DGRAM, port)) {
      close(claim);
      continue;
    }
    if (claims.size() == kHeldClaims) {
      close(claims.front());
      claims.erase(claims.begin());
    }
    claims.push_back(claim);
    return port;
  }
  return 0;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a TCP socket of this network namespace listens on the port, read
// from the kernel's socket table (/proc/net/tcp: local address as hex
// address and port, state 0A for listening).
inline bool tcpPortListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
  }
  return false;
}

// A file system in memory (/dev/shm) where there is a writable one, else
// /tmp: for the files of a test that flushes them to disk many times (a
// store file started on hundreds of times), where the disk's flushes would
// only add waiting.
inline std::string memoryRoot() {
  static const std::string root = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  return root;
}

// A fresh directory under the root (/tmp by default), removed with
// everything in it.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& root = "/tmp") : root_(root) {
    std::string pattern = root + "/vexa-qvd-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : root;
  }
  ~TempDirectory() {
    std::string command = "rm -rf '" + path_ + "'";
    if (path_ != root_ && std::system(command.c_str()) != 0) {
    }
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; false when refused. A non-zero receive
  // buffer size is set before the connect, so that a reader that stops
  // reading soon pushes back on the sender.
  bool connectTo(uint16_t port, int receiveBuffer = 0) {
    closeSocket();
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    return connect(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~RawClient() { closeSocket(); }
  RawClient() = default;
  RawClient(RawClient&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool sendBytes(const std::vector<unsigned char>& bytes) {
    return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Exactly n bytes, or fewer when the peer closed or the wait ran out.
  std::vector<unsigned char> readBytes(size_t n) {
    std::vector<unsigned char> got;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      unsigned char buffer[256];
      ssize_t count = recv(socket_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (count <= 0) break;
      got.insert(got.end(), buffer, buffer + count);
    }
    return got;
  }
  // True once the peer has closed the connection (bounded wait).
  bool closedByPeer() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      unsigned char byte;
      ssize_t count = recv(socket_, &byte, 1, 0);
      if (count <= 0) return true;
    }
    return false;
  }
  int handle() const { return socket_; }

  void closeSocket() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

 private:
  int socket_ = -1;
};

class DaemonProcess {
 public:
  explicit DaemonProcess(std::string program) : program_(std::move(program)) {}
  ~DaemonProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // A path inside the helper's own directory.
  std::string path(const std::string& name) const { return directory_.path(name); }

  // Starts the program with the arguments; a non-zero limit caps the
  // descriptors the process may open. `environment` ("NAME=value" each)
  // comes on top of the test's own environment.
  void start(const std::vector<std::string>& arguments, rlim_t descriptorLimit = 0,
             const std::vector<std::string>& environment = {}) {
    std::vector<std::string> all{program_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string out = path("stdout"), err = path("stderr");
    std::vector<std::string> added = environment;
    std::vector<char*> envp;
    for (char** at = environ; *at != nullptr; ++at) envp.push_back(*at);
    for (std::string& each : added) envp.push_back(each.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (descriptorLimit != 0) {
      rlimit limit{descriptorLimit, descriptorLimit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execve(program_.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  // Waits until a socket listens on the TCP port, or the process ends. It
  // looks in the kernel's socket table rather than connecting, so that the
  // daemon sees no probe connection (a TLS listener would log the probe's
  // aborted hand-shake).
  bool waitListening(uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (tcpPortListening(port)) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit code, waiting for the end; -1 when killed by a signal or the
  // wait ran out (the process is then killed).
  int waitExit() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return exitCode_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  int stop(int signal = SIGTERM) {
    if (pid_ > 0) kill(pid_, signal);
    return waitExit();
  }
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }
  pid_t pid() const { return pid_; }

  std::string standardOutput() const { return readFile(path("stdout")); }
  std::string standardError() const { return readFile(path("stderr")); }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  std::string program_;
  TempDirectory directory_;
  pid_t pid_ = 0;
  int exitCode_ = -1;
};

}  // namespace vexa::test
