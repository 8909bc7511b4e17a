// Client sessions through a real qvd process on loopback ("-no-multicast"):
// messages per second from one publisher to one subscriber (128 B and
// 4 KiB payloads, counted where the subscriber's callback runs), fan-out
// from one publisher to N subscriber transports, the round trip of a
// request answered through the requester's inbox (p50 and p99) beside
// the limit of its shape (a TCP round trip through a relay thread), the
// daemon's resident size while it holds 1,000 idle initialised sessions,
// and while 16 sessions each hold a largest frame they never finish.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using Clock = std::chrono::steady_clock;

// Messages sent per timed iteration; the iteration ends when every
// subscriber has them all.
constexpr int kBurst = 1000;

struct Daemon {
  DaemonProcess process{VEXA_QVD_PATH};
  uint16_t port = vexa::test::freePort();
  bool start() {
    process.start({"-listen", std::to_string(port), "-no-multicast", "-foreground", "-logfile",
                   process.path("qvd.log")});
    return process.waitListening(port);
  }
  std::string spec() const { return "tcp:" + std::to_string(port); }
};

void countMessage(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

// The library opened, one dispatcher thread on one queue, and the
// transports and listeners made on it; all undone at the end.
class Clients {
 public:
  Clients() {
    vexa_Open();
    vexaQueue_Create(&queue_);
    vexaDispatcher_CreateEx(&dispatcher_, queue_, -1);
  }
  ~Clients() {
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    vexaDispatcher_Destroy(dispatcher_);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }
  vexaTransport transport(const std::string& spec) {
    vexaTransport made = 0;
    if (vexaTransport_Create(&made, nullptr, nullptr, spec.c_str()) != VEXA_SUCCESS) return 0;
    transports_.push_back(made);
    return made;
  }
  bool listen(vexaTransport on, const char* subject, vexaEventCallback callback, void* closure) {
    vexaEvent event = 0;
    if (vexaEvent_CreateListener(&event, queue_, callback, on, subject, closure) != VEXA_SUCCESS)
      return false;
    events_.push_back(event);
    return true;
  }

 private:
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  std::vector<vexaTransport> transports_;
  std::vector<vexaEvent> events_;
};

vexaMsg payloadMessage(const char* subject, size_t bytes) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  std::vector<unsigned char> payload(bytes, 0x5A);
  vexaMsg_AddOpaqueEx(message, "payload", payload.data(), static_cast<uint32_t>(bytes), 0);
  vexaMsg_SetSendSubject(message, subject);
  return message;
}

// Sends one message at a time until `received` reaches `target` (the
// daemon has seen every listen), bounded by the helpers' patience.
bool settle(vexaTransport publisher, vexaMsg message, std::atomic<uint64_t>& received,
            uint64_t target) {
  const auto deadline = Clock::now() + vexa::test::kPatience;
  while (received.load() < target && Clock::now() < deadline) {
    vexaTransport_Send(publisher, message);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return received.load() >= target;
}

bool waitFor(std::atomic<uint64_t>& received, uint64_t target) {
  const auto deadline = Clock::now() + vexa::test::kPatience;
  while (received.load(std::memory_order_relaxed) < target && Clock::now() < deadline)
    std::this_thread::yield();
  return received.load() >= target;
}

// One publisher, `subscribers` subscriber transports, payload bytes; items
// are deliveries counted at the subscribers. Each subscriber listens to
// the data subject and then to a probe subject: once a probe reaches it,
// the daemon has both of its listens.
void runFanOut(benchmark::State& state, int subscribers, size_t bytes) {
  vexa::test::raiseDescriptorLimit();
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  {
    Clients clients;
    vexaTransport publisher = clients.transport(daemon.spec());
    std::atomic<uint64_t> total{0};
    std::vector<std::atomic<uint64_t>> probes(subscribers);
    vexaMsg probe = payloadMessage("bench.probe", 8);
    for (int i = 0; i < subscribers; ++i) {
      vexaTransport subscriber = clients.transport(daemon.spec());
      if (publisher == 0 || subscriber == 0 ||
          !clients.listen(subscriber, "bench.data", countMessage, &total) ||
          !clients.listen(subscriber, "bench.probe", countMessage, &probes[i]))
        return state.SkipWithError("no session");
      if (!settle(publisher, probe, probes[i], 1)) return state.SkipWithError("listen not settled");
    }
    vexaMsg_Destroy(probe);
    vexaMsg message = payloadMessage("bench.data", bytes);
    for (auto _ : state) {
      const uint64_t target = total.load() + static_cast<uint64_t>(kBurst) * subscribers;
      for (int i = 0; i < kBurst; ++i) vexaTransport_Send(publisher, message);
      if (!waitFor(total, target)) return state.SkipWithError("messages lost");
    }
    vexaMsg_Destroy(message);
    state.SetItemsProcessed(state.iterations() * kBurst * subscribers);
    state.SetBytesProcessed(state.iterations() * kBurst * subscribers * bytes);
    state.counters["published_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBurst), benchmark::Counter::kIsRate);
  }
  daemon.process.stop();
}

void BM_PublishToSubscriber(benchmark::State& state) {
  runFanOut(state, 1, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_PublishToSubscriber)
    ->Arg(128)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FanOut(benchmark::State& state) { runFanOut(state, static_cast<int>(state.range(0)), 128); }
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Responder {
  vexaTransport transport = 0;
  std::atomic<uint64_t> answered{0};  // requests seen
};

void answerRequest(vexaEvent, vexaMsg request, void* closure) {
  auto* responder = static_cast<Responder*>(closure);
  responder->answered.fetch_add(1);
  vexaMsg reply = nullptr;
  vexaMsg_Create(&reply);
  vexaMsg_AddI32Ex(reply, "answer", 42, 0);
  vexaTransport_SendReply(responder->transport, reply, request);  // a probe has no reply subject
  vexaMsg_Destroy(reply);
}

// Each iteration is one request and its reply through the daemon; the
// round trips' p50 and p99 are counters in microseconds.
void BM_RequestReply(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  {
    Clients clients;
    vexaTransport requester = clients.transport(daemon.spec());
    Responder responder;
    responder.transport = clients.transport(daemon.spec());
    if (requester == 0 || responder.transport == 0 ||
        !clients.listen(responder.transport, "bench.request", answerRequest, &responder))
      return state.SkipWithError("no session");
    vexaMsg request = payloadMessage("bench.request", 128);
    if (!settle(requester, request, responder.answered, 1))
      return state.SkipWithError("listen not settled");
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
      vexaMsg reply = nullptr;
      const auto began = Clock::now();
      const vexaStatus status = vexaTransport_SendRequest(requester, request, &reply, 10.0);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      if (status != VEXA_SUCCESS || reply == nullptr) return state.SkipWithError("no reply");
      vexaMsg_Destroy(reply);
    }
    vexaMsg_Destroy(request);
    std::sort(micros.begin(), micros.end());
    auto at = [&](double share) {
      return micros[std::min(micros.size() - 1, static_cast<size_t>(share * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
  daemon.process.stop();
}
BENCHMARK(BM_RequestReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A connected pair of loopback TCP sockets without Nagle's delay; false
// when one cannot be made.
bool tcpPair(int ends[2]) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  bool ok = listener >= 0 && bind(listener, any, sizeof address) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, any, &length) == 0;
  ends[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && ends[0] >= 0 && connect(ends[0], any, sizeof address) == 0;
  ends[1] = ok ? accept(listener, nullptr, nullptr) : -1;
  if (listener >= 0) close(listener);
  const int one = 1;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) setsockopt(ends[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ok && ends[1] >= 0;
}

bool moveAll(int from, int to, char* buffer, size_t size) {
  for (size_t moved = 0; moved < size;) {
    ssize_t got = read(from, buffer, size - moved);
    if (got <= 0 || write(to, buffer, static_cast<size_t>(got)) != got) return false;
    moved += static_cast<size_t>(got);
  }
  return true;
}

// The limit of the request's path on this host: 128 bytes from a client
// through a relay thread (poll over both sides, as the daemon does) to an
// echo thread and back, two hops each way. Counters as BM_RequestReply's.
void BM_RelayRoundTrip(benchmark::State& state) {
  constexpr size_t kSize = 128;
  int client[2], server[2];
  if (!tcpPair(client) || !tcpPair(server)) return state.SkipWithError("no sockets");
  std::thread relay([&] {
    char buffer[65536];
    pollfd sides[2] = {{client[1], POLLIN, 0}, {server[0], POLLIN, 0}};
    for (;;) {
      if (poll(sides, 2, -1) <= 0) return;
      for (int k = 0; k < 2; ++k) {
        if (sides[k].revents == 0) continue;
        ssize_t got = read(sides[k].fd, buffer, sizeof buffer);
        if (got <= 0 || write(sides[1 - k].fd, buffer, static_cast<size_t>(got)) != got) return;
      }
    }
  });
  std::thread echo([&] {
    char buffer[kSize];
    while (moveAll(server[1], server[1], buffer, kSize)) {
    }
  });
  char buffer[kSize] = {};
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto began = Clock::now();
    if (write(client[0], buffer, kSize) != static_cast<ssize_t>(kSize)) break;
    for (size_t got = 0; got < kSize;) {
      ssize_t part = read(client[0], buffer + got, kSize - got);
      if (part <= 0) break;
      got += static_cast<size_t>(part);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  shutdown(client[0], SHUT_RDWR);  // ends the relay, which ends the echo
  relay.join();
  shutdown(server[0], SHUT_RDWR);
  echo.join();
  for (int end : {client[0], client[1], server[0], server[1]}) close(end);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_RelayRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// 1,000 sessions on raw sockets, each through the hand-shake and both
// inits (QVD.CONNECTED read), then held idle; the timed part is opening
// them all, and the counters are the daemon's resident size before and
// while it holds them.
void BM_ThousandIdleSessions(benchmark::State& state) {
  constexpr int kSessions = 1000;
  vexa::test::raiseDescriptorLimit();
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  vexa_Open();
  const long before = residentKiB(daemon.process.pid());
  long holding = 0;
  for (auto _ : state) {
    std::vector<vexa::test::RawSession> sessions(kSessions);
    for (vexa::test::RawSession& session : sessions)
      if (!session.open(daemon.port)) return state.SkipWithError("session not opened");
    state.PauseTiming();
    holding = std::max(holding, residentKiB(daemon.process.pid()));
    sessions.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["rss_idle_kib"] = static_cast<double>(before);
  state.counters["rss_1000_kib"] = static_cast<double>(holding);
  state.counters["kib_per_session"] = static_cast<double>(holding - before) / kSessions;
  vexa_Close();
  if (daemon.process.stop() != 0) state.SkipWithError("unclean stop");
}
BENCHMARK(BM_ThousandIdleSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 16 initialised sessions each announce a frame of the largest size
// (64 MiB) and send 60 MiB of it; the counters are the daemon's resident
// size before and while the frames stay unfinished, and how many sessions
// the daemon closed.
void BM_SixteenUnfinishedLargestFrames(benchmark::State& state) {
  constexpr int kSessions = 16;
  constexpr size_t kPart = size_t{60} << 20;
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  vexa_Open();
  std::vector<unsigned char> part(kPart, 0x5A);
  const unsigned char header[8] = {0x04, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA};
  std::copy(header, header + 8, part.begin());
  const long before = residentKiB(daemon.process.pid());
  long holding = 0;
  int closed = 0;
  for (auto _ : state) {
    std::vector<vexa::test::RawSession> sessions(kSessions);
    for (vexa::test::RawSession& session : sessions) {
      if (!session.open(daemon.port)) return state.SkipWithError("session not opened");
      if (!session.sendBytes(part)) ++closed;
    }
    // Let the daemon take in what was sent.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.PauseTiming();
    holding = std::max(holding, residentKiB(daemon.process.pid()));
    sessions.clear();
    state.ResumeTiming();
  }
  state.counters["rss_idle_kib"] = static_cast<double>(before);
  state.counters["rss_holding_kib"] = static_cast<double>(holding);
  state.counters["sends_refused"] = closed;
  vexa_Close();
  if (daemon.process.stop() != 0) state.SkipWithError("unclean stop");
}
BENCHMARK(BM_SixteenUnfinishedLargestFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
