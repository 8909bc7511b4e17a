// The TLS socket filter over real vexaTcpSocket ends on loopback, with an
// RSA-2048 test certificate:
// - handshakes per second, TLS 1.2 and TLS 1.3, from 1 and from 4 client
//   threads: a role-2 client socket connects to a role-1 listener, and the
//   handshake counts once a byte has gone to the server and back (so both
//   ends have finished);
// - heap per connected TLS socket: the heap in use before and after 1,000
//   connected pairs (both ends in this process), beside plain pairs;
// - CPU time of the process while 100 handshakes wait on silent peers for
//   3 seconds, on the server side (clients that connect and send nothing)
//   and on the client side (a listener that never answers);
// - throughput of one link, one blocking writer of 100-byte or 16-KiB
//   writes to a reader on the IO thread of this process, beside plain
//   loopback TCP over the same path:
//   - a client link (role 3, the daemon's client port): the writer is an
//     application in a second process (this program run again with
//     --writer), whose client side of type 3 comes from the test kit and
//     sends a credential block after the handshake, as applications do;
//     the plain row runs the same second process over plain TCP;
//   - a router link (role 2 at both ends), writer and reader in this
//     process.
//   A second-process row runs from the writer's first write (its time on
//   the system's monotonic clock) to the reader's last byte.
//
//   tls_bench [seconds per throughput run]   (1 by default)
//
// A plain program that prints its figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::ssl::sslSlots;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kTls12 = 0x303;
constexpr int kTls13 = 0x304;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A listener with its own queue and dispatcher; its accepted sockets
// either send back what they read (one byte: the end of a handshake) or
// count it.
class Server {
 public:
  Server(int32_t filter, bool echo) : echo_(echo) {
    vexaQueue_Create(&queue_);
    vexaDispatcher_CreateEx(&dispatcher_, queue_, -1);
    if (_vexaTcpSocket_CreateServer(&listener_, filter, queue_, 0) != VEXA_TCP_OK ||
        _vexaTcpSocket_Bind(listener_, htonl(kLoopback), 0, 0) != VEXA_TCP_OK ||
        _vexaTcpSocket_Listen(listener_) != VEXA_TCP_OK ||
        _vexaTcpSocket_SetReadHandler(listener_, onAccept, this) != VEXA_SUCCESS) {
      std::fprintf(stderr, "tls_bench: no listener of filter %d\n", filter);
      std::exit(1);
    }
    port_ = _vexaTcpSocket_GetBoundPort(listener_);
  }
  ~Server() {
    vexaDispatcher_Destroy(dispatcher_);
    _vexaTcpSocket_Destroy(listener_);
    for (vexaTcpSocket* socket : open_) _vexaTcpSocket_Destroy(socket);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_.load(); }
  size_t open() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_.size();
  }

 private:
  static void onAccept(vexaTcpSocket* listener, void* closure) {
    auto* server = static_cast<Server*>(closure);
    for (;;) {
      vexaTcpSocket* socket = nullptr;
      if (_vexaTcpSocket_Accept(listener, &socket, server->queue_) != VEXA_TCP_OK) return;
      {
        std::lock_guard<std::mutex> hold(server->lock_);
        server->open_.insert(socket);
      }
      if (_vexaTcpSocket_SetReadHandler(socket, onReadable, server) != VEXA_SUCCESS)
        server->drop(socket);
    }
  }
  static void onReadable(vexaTcpSocket* socket, void* closure) {
    auto* server = static_cast<Server*>(closure);
    char buffer[65536];
    for (int i = 0; i < 16; ++i) {
      int32_t count = 0;
      TcpSocketResult result = _vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count);
      if (result == VEXA_TCP_PENDING) return;
      if (result != VEXA_TCP_OK || count <= 0) {
        server->drop(socket);
        return;
      }
      server->received_ += static_cast<uint64_t>(count);
      int32_t sent = 0;
      if (server->echo_) _vexaTcpSocket_Send(socket, buffer, static_cast<uint32_t>(count), &sent);
    }
  }
  void drop(vexaTcpSocket* socket) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_.erase(socket);
    }
    _vexaTcpSocket_Destroy(socket);
  }

  bool echo_;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  vexaTcpSocket* listener_ = nullptr;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::set<vexaTcpSocket*> open_;
  std::atomic<uint64_t> received_{0};
};

// A queue with a dispatcher for client sockets (their handshake steps run
// there).
struct ClientQueue {
  ClientQueue() {
    vexaQueue_Create(&queue);
    vexaDispatcher_CreateEx(&dispatcher, queue, -1);
  }
  ~ClientQueue() {
    vexaDispatcher_Destroy(dispatcher);
    vexaQueue_DestroyEx(queue, nullptr, nullptr);
  }
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
};

// A client socket connected (handshake done) in blocking mode, or none.
vexaTcpSocket* connectClient(int32_t filter, vexaQueue queue, uint16_t port) {
  vexaTcpSocket* socket = nullptr;
  if (_vexaTcpSocket_CreateClient(&socket, filter, queue, 0) != VEXA_TCP_OK) return nullptr;
  TcpSocketResult connected = _vexaTcpSocket_Connect(socket, htonl(kLoopback), port);
  if ((connected != VEXA_TCP_OK && connected != VEXA_TCP_PENDING) ||
      _vexaTcpSocket_WaitForConnectionComplete(socket, 30) != VEXA_SUCCESS ||
      _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING_WHOLE) != VEXA_TCP_OK) {
    _vexaTcpSocket_Destroy(socket);
    return nullptr;
  }
  return socket;
}

// One byte to the echoing server and back: both ends are through their
// handshakes.
bool roundTrip(vexaTcpSocket* socket) {
  char byte = 'x';
  int32_t count = 0;
  return _vexaTcpSocket_Send(socket, &byte, 1, &count) == VEXA_TCP_OK && count == 1 &&
         _vexaTcpSocket_Recv(socket, &byte, 1, &count) == VEXA_TCP_OK && count == 1;
}

// Handshakes per second from `threads` threads for about `seconds`.
void handshakes(Server& server, int threads, double seconds, int version) {
  SSL_CTX* client = vexa::tls::tlsRoleEntry(vexa::tls::kTlsRoleRouterLinks)->context;
  sslSlots.SSL_CTX_ctrl(client, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr);
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ClientQueue queue;
      while (since(start) < seconds) {
        vexaTcpSocket* socket =
            connectClient(vexa::tls::kTlsRoleRouterLinks, queue.queue, server.port());
        if (socket != nullptr && roundTrip(socket)) {
          ++done;
        } else {
          ++failed;
        }
        _vexaTcpSocket_Destroy(socket);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  double elapsed = since(start);
  std::printf("%-8s %8d %14.0f %12.3f %8d\n", version == kTls12 ? "TLS 1.2" : "TLS 1.3", threads,
              done / elapsed, elapsed * 1e3 * threads / std::max(1, done.load()), failed.load());
  sslSlots.SSL_CTX_ctrl(client, SSL_CTRL_SET_MAX_PROTO_VERSION, 0, nullptr);
}

// Blocking writes of `size` bytes from `start` for about `seconds`: false
// when one failed; `writes` counts the whole ones.
bool writeFor(vexaTcpSocket* socket, size_t size, Clock::time_point start, double seconds,
              uint64_t& writes) {
  std::string bytes(size, 'b');
  while (since(start) < seconds) {
    for (int i = 0; i < 256; ++i) {
      int32_t count = 0;
      if (_vexaTcpSocket_Send(socket, bytes.data(), static_cast<uint32_t>(size), &count) !=
              VEXA_TCP_OK ||
          count != static_cast<int32_t>(size))
        return false;
      ++writes;
    }
  }
  return true;
}

struct Rate {
  double megabytes = 0;  // per second
  double writes = 0;     // per second
  bool failed = true;
};

// Waits (at most 30 s beyond the run) until the server has read the
// writes' bytes beyond `before`; the rate from `start` to then.
Rate drained(Server& server, uint64_t before, uint64_t writes, size_t size, Clock::time_point start,
             double seconds) {
  const uint64_t total = writes * size;
  while (server.received() - before < total && since(start) < seconds + 30)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const double elapsed = since(start);
  Rate rate;
  rate.megabytes = static_cast<double>(total) / elapsed / 1e6;
  rate.writes = static_cast<double>(writes) / elapsed;
  rate.failed = server.received() - before < total;
  return rate;
}

void printRate(const char* name, size_t size, const Rate& rate, const Rate* plain) {
  char ratio[16] = "-";
  if (plain != nullptr && plain->megabytes > 0)
    std::snprintf(ratio, sizeof ratio, "%.2f", rate.megabytes / plain->megabytes);
  std::printf("%-34s %8zu %12.1f %14.0f %9s %8s\n", name, size, rate.megabytes, rate.writes, ratio,
              rate.failed ? "yes" : "no");
}

// Writer and reader in this process.
Rate throughputHere(int32_t filter, Server& server, size_t size, double seconds) {
  ClientQueue queue;
  vexaTcpSocket* socket = connectClient(filter, queue.queue, server.port());
  if (socket == nullptr) return Rate{};
  const uint64_t before = server.received();
  uint64_t writes = 0;
  const auto start = Clock::now();
  const bool wrote = writeFor(socket, size, start, seconds, writes);
  Rate rate = drained(server, before, writes, size, start, seconds);
  rate.failed = rate.failed || !wrote;
  _vexaTcpSocket_Destroy(socket);
  return rate;
}

// The writer's line on its standard output, "began NANOS writes N ok B",
// read within `patience` seconds; empty when none came.
std::string readWriterLine(int fd, double patience) {
  std::string line;
  const auto start = Clock::now();
  while (line.find('\n') == std::string::npos && since(start) < patience) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    line.append(buffer, static_cast<size_t>(count));
  }
  return line;
}

// The writer in a second process: this program run again with --writer
// (runWriter). Its link stays open until its standard input ends, so that
// every byte has reached the reader before the link closes.
Rate throughputFromSecondProcess(int32_t filter, Server& server, size_t size, double seconds) {
  std::vector<std::string> arguments{"/proc/self/exe",       "--writer",
                                     std::to_string(filter), std::to_string(server.port()),
                                     std::to_string(size),   std::to_string(seconds)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return Rate{};
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return Rate{};
  }
  const uint64_t before = server.received();
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  Rate rate;
  const std::string line = child > 0 ? readWriterLine(output[0], seconds + 60) : std::string();
  close(output[0]);
  long long began = 0;
  unsigned long long writes = 0;
  int wrote = 0;
  if (std::sscanf(line.c_str(), "began %lld writes %llu ok %d", &began, &writes, &wrote) == 3) {
    // The monotonic clock is the system's, the same in both processes.
    const Clock::time_point start(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(began)));
    rate = drained(server, before, writes, size, start, seconds);
    rate.failed = rate.failed || wrote != 1;
  }
  close(input[1]);
  if (child > 0) {
    int status = 0;
    const auto start = Clock::now();
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (since(start) > 30) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        rate.failed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rate.failed = true;
  }
  return rate;
}

// The credentials the second process's client links send.
constexpr char kBenchUser[] = "bench";
constexpr char kBenchPassword[] = "bench-secret";

// tls_bench --writer FILTER PORT SIZE SECONDS: connects a socket of filter
// 0 (plain) or 3 (a client link, the test kit's client side with a
// credential block) to the port on loopback, writes SIZE-byte blocks for
// SECONDS, prints "began NANOS writes N ok B" and keeps the link until its
// standard input ends. Exit code 0, 1 when a step failed, 2 for a bad
// command line.
int runWriter(int argc, char** argv) {
  auto number = [](const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == 0 && value >= low && value <= high;
  };
  const int32_t filter = argc > 2 && std::strcmp(argv[2], "0") == 0 ? VEXA_TCP_FILTER_PLAIN
                         : argc > 2 && std::strcmp(argv[2], "3") == 0
                             ? vexa::tls::kTlsRoleClientLinks
                             : -1;
  double port = 0, size = 0, seconds = 0;
  if (argc != 6 || filter < 0 || !number(argv[3], 1, 65535, port) ||
      !number(argv[4], 1, 1 << 20, size) || !number(argv[5], 0.001, 3600, seconds)) {
    std::fprintf(stderr, "usage: tls_bench --writer 0|3 PORT SIZE SECONDS\n");
    return 2;
  }
  vexa::ssl::loadSslLibraries(argv);
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  bool ok = true;
  if (filter == vexa::tls::kTlsRoleClientLinks) {
    vexa::test::TlsClientSettings settings;
    settings.mode = vexa::test::TlsClientSettings::Mode::kCredentials;
    settings.user = kBenchUser;
    settings.password = kBenchPassword;
    if (vexa::test::tlsClientConfigure(settings) != 0) {
      std::fprintf(stderr, "tls_bench: the client side of client links could not be made\n");
      ok = false;
    }
  }
  uint64_t writes = 0;
  long long began = 0;
  vexaTcpSocket* socket = nullptr;
  {
    ClientQueue queue;
    if (ok)
      socket =
          connectClient(static_cast<int32_t>(filter), queue.queue, static_cast<uint16_t>(port));
    ok = socket != nullptr;
    if (ok) {
      const auto start = Clock::now();
      began =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      ok = writeFor(socket, static_cast<size_t>(size), start, seconds, writes);
    }
    std::printf("began %lld writes %llu ok %d\n", began, static_cast<unsigned long long>(writes),
                ok ? 1 : 0);
    std::fflush(stdout);
    char byte = 0;
    while (read(0, &byte, 1) > 0) {
    }
    _vexaTcpSocket_Destroy(socket);
  }
  vexa_Close();
  return ok ? 0 : 1;
}

size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap for `count` connected pairs, per pair.
void heapPerPair(const char* name, int32_t filter, Server& server, int count) {
  ClientQueue queue;
  // The first connections make what the library keeps for later ones.
  for (int i = 0; i < 8; ++i) {
    vexaTcpSocket* socket = connectClient(filter, queue.queue, server.port());
    if (socket != nullptr) roundTrip(socket);
    _vexaTcpSocket_Destroy(socket);
  }
  while (server.open() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  malloc_trim(0);
  const size_t before = heapInUse();
  std::vector<vexaTcpSocket*> sockets;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    vexaTcpSocket* socket = connectClient(filter, queue.queue, server.port());
    if (socket == nullptr || !roundTrip(socket)) {
      ++failed;
      _vexaTcpSocket_Destroy(socket);
      continue;
    }
    sockets.push_back(socket);
  }
  const size_t after = heapInUse();
  const double perPair = static_cast<double>(after - before) / static_cast<double>(sockets.size());
  std::printf("%-10s %8zu %14.0f %14.0f %8d\n", name, sockets.size(), perPair, perPair / 2, failed);
  for (vexaTcpSocket* socket : sockets) _vexaTcpSocket_Destroy(socket);
  while (server.open() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void printIdle(const char* name, size_t waiting, double seconds, double cpu) {
  std::printf("%-34s %8zu %10.1f %12.2f %10.3f%%\n", name, waiting, seconds, cpu * 1e3,
              cpu / seconds * 100);
}

// Server side: plain clients connect to the role-1 listener and send
// nothing, so that its handshakes wait.
void idleServerHandshakes(Server& server, int count, double seconds) {
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(kLoopback);
    where.sin_port = server.port();
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
      clients.push_back(fd);
    else
      close(fd);
  }
  auto settle = Clock::now();
  while (server.open() < clients.size() && since(settle) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t waiting = server.open();
  const double cpu = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  printIdle("server, clients silent", waiting, seconds, cpuSeconds() - cpu);
  for (int fd : clients) close(fd);
  while (server.open() != 0 && since(settle) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Client side: role-2 clients connect to a listener that never reads, so
// that each waits for the server's hello.
void idleClientHandshakes(int count, double seconds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(kLoopback);
  socklen_t length = sizeof where;
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, count + 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    std::printf("client side: no listener\n");
    close(listener);
    return;
  }
  ClientQueue queue;
  std::vector<vexaTcpSocket*> sockets;
  for (int i = 0; i < count; ++i) {
    vexaTcpSocket* socket = nullptr;
    if (_vexaTcpSocket_CreateClient(&socket, vexa::tls::kTlsRoleRouterLinks, queue.queue, 0) !=
        VEXA_TCP_OK)
      continue;
    TcpSocketResult connected = _vexaTcpSocket_Connect(socket, htonl(kLoopback), where.sin_port);
    if (connected != VEXA_TCP_OK && connected != VEXA_TCP_PENDING) {
      _vexaTcpSocket_Destroy(socket);
      continue;
    }
    sockets.push_back(socket);
  }
  // Every hello is out once the listener's queue holds them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  printIdle("client, server silent", sockets.size(), seconds, cpuSeconds() - cpu);
  for (vexaTcpSocket* socket : sockets) _vexaTcpSocket_Destroy(socket);
  close(listener);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) return runWriter(argc, argv);
  char* end = nullptr;
  const double seconds = argc > 1 ? std::strtod(argv[1], &end) : 1.0;
  if (argc > 2 ||
      (argc > 1 && (end == argv[1] || *end != 0 || !(seconds > 0 && seconds <= 3600)))) {
    std::fprintf(stderr, "usage: tls_bench [seconds per throughput run, above 0]\n");
    return 2;
  }
  raiseDescriptorLimit();
  vexa::ssl::loadSslLibraries(argv);
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  const auto& certificates = vexa::test::testCertificates();
  if (!certificates.ok) {
    std::fprintf(stderr, "tls_bench: no test certificate: %s\n", certificates.error.c_str());
    return 1;
  }
  const char* pem = certificates.serverPem.text.c_str();
  if (vexa::tls::tlsConfigureHttps(pem, 0, nullptr, nullptr, nullptr, 0, 0) != 0 ||
      vexa::tls::tlsConfigureRouterLinks(pem, 0, nullptr, nullptr, nullptr, 0, 0) != 0 ||
      vexa::tls::tlsConfigureClientLinks(pem, 0, nullptr, nullptr, nullptr, 0, 0) != 0) {
    std::fprintf(stderr, "tls_bench: the TLS roles could not be configured\n");
    return 1;
  }
  {
    Server https(vexa::tls::kTlsRoleHttps, true);
    std::printf("Handshakes, RSA-2048 server certificate (role-1 listener, role-2 clients)\n");
    std::printf("%-8s %8s %14s %12s %8s\n", "version", "threads", "handshakes/s", "ms each",
                "failed");
    for (int version : {kTls12, kTls13})
      for (int threads : {1, 4}) handshakes(https, threads, seconds * 2, version);

    std::printf("\nHeap per connected pair (both ends in this process)\n");
    std::printf("%-10s %8s %14s %14s %8s\n", "link", "pairs", "bytes/pair", "bytes/socket",
                "failed");
    Server plainEcho(VEXA_TCP_FILTER_PLAIN, true);
    heapPerPair("plain", VEXA_TCP_FILTER_PLAIN, plainEcho, 1000);
    heapPerPair("TLS 1.3", vexa::tls::kTlsRoleRouterLinks, https, 1000);

    std::printf("\nCPU of the process while handshakes wait on silent peers\n");
    std::printf("%-34s %8s %10s %12s %11s\n", "side", "waiting", "seconds", "CPU ms", "of a core");
    idleServerHandshakes(https, 100, 3);
    idleClientHandshakes(100, 3);
  }
  {
    std::printf(
        "\nThroughput of one link (TLS 1.3): one blocking writer, the reader on the IO thread "
        "of this process\n");
    std::printf("%-34s %8s %12s %14s %9s %8s\n", "link", "write B", "MB/s", "writes/s", "of plain",
                "failed");
    Server plain(VEXA_TCP_FILTER_PLAIN, false);
    Server clientLinks(vexa::tls::kTlsRoleClientLinks, false);
    Server routerLinks(vexa::tls::kTlsRoleRouterLinks, false);
    for (size_t size : {size_t{100}, size_t{16384}}) {
      const Rate plainApart =
          throughputFromSecondProcess(VEXA_TCP_FILTER_PLAIN, plain, size, seconds);
      printRate("plain TCP, two processes", size, plainApart, nullptr);
      printRate(
          "role 3 client link, two processes", size,
          throughputFromSecondProcess(vexa::tls::kTlsRoleClientLinks, clientLinks, size, seconds),
          &plainApart);
      const Rate plainHere = throughputHere(VEXA_TCP_FILTER_PLAIN, plain, size, seconds);
      printRate("plain TCP, one process", size, plainHere, nullptr);
      printRate("role 2 router link, one process", size,
                throughputHere(vexa::tls::kTlsRoleRouterLinks, routerLinks, size, seconds),
                &plainHere);
    }
  }
  vexa_Close();
  return 0;
}
