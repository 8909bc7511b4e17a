// Daemons on test hosts (network namespaces on one bridge; needs root):
//  - BM_ReceiveThreadDatagrams: datagrams per second one receive thread
//    reads, filters and hands to KOAL (kinds KOAL drops at once, so the
//    socket side is what is measured); the socket's drops are reported;
//  - BM_DaemonToDaemon/<size>: messages/s and MB/s from an application on
//    one host to an application on another, through both daemons;
//  - BM_RepairLatency/<loss %>: one-way latency of paced messages with
//    that share of incoming datagrams dropped at the receiver (mean, 99th
//    percentile and maximum, in milliseconds);
//  - BM_SenderBurst/<reliability>/<idle>: 2,000,000 messages of 100 bytes
//    from a batch-mode publisher through two daemons run with that
//    "-reliability": messages/s (counted only when every message arrived,
//    in order), the CPU time per message of the sending and of the
//    receiving daemon, the sending daemon's VmRSS at its peak during the
//    burst, at the end of it and after <idle> seconds without traffic,
//    and the datagrams the receiving host's UDP sockets dropped for want
//    of buffer room (each one repaired by KOAL).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_transport.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7601";
constexpr uint16_t kServicePort = 7601;
constexpr const char* kGroup = "239.77.0.1";

std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }

int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Inbox {
  std::mutex lock;
  uint64_t count = 0, bytes = 0;
  std::vector<double> latencies;  // milliseconds
  bool measure = false;
  // Messages whose "n" was not the one after the previous message's.
  uint32_t expected = 0;
  uint64_t outOfOrder = 0;
};

void onMessage(vexaEvent, vexaMsg message, void* closure) {
  auto* inbox = static_cast<Inbox*>(closure);
  int64_t sent = 0;
  vexaMsg_GetI64Ex(message, "t", &sent, 0);
  uint32_t size = 0;
  vexaMsg_GetByteSize(message, &size);
  uint32_t n = 0;
  vexaMsg_GetU32Ex(message, "n", &n, 0);
  std::lock_guard hold(inbox->lock);
  ++inbox->count;
  inbox->bytes += size;
  if (n != 0) {
    if (n != inbox->expected) ++inbox->outOfOrder;
    inbox->expected = n + 1;
  }
  if (inbox->measure) inbox->latencies.push_back((nowNanoseconds() - sent) / 1e6);
}

// Two hosts with a daemon each, an application on each, a listener on
// host 1 and a queue dispatched by a thread of its own.
class Pair {
 public:
  explicit Pair(int reliability = 10) {
    if (!hosts_.ready()) return;
    const std::string seconds = std::to_string(reliability);
    for (int host = 0; host < 2; ++host)
      if (!hosts_.startDaemon(host, VEXA_QVD_PATH, kListenPort, {"-reliability", seconds})) return;
    if (vexa_Open() != VEXA_SUCCESS) return;
    opened_ = true;
    vexaQueue_Create(&queue_);
    sender_ = connect(0);
    receiver_ = connect(1);
    vexaEvent_CreateListener(&listener_, queue_, onMessage, receiver_, "bench.>", &inbox_);
    dispatcher_ = std::thread([this] {
      while (!stop_.load()) vexaQueue_TimedDispatch(queue_, 0.05);
    });
    // Probes until the path is open.
    auto deadline = Clock::now() + vexa::test::kPatience;
    while (received() == 0 && Clock::now() < deadline) {
      publish(8, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = received() > 0;
  }
  ~Pair() {
    stop_.store(true);
    if (dispatcher_.joinable()) dispatcher_.join();
    if (!opened_) return;
    vexaEvent_DestroyEx(listener_, nullptr);
    vexaTransport_Destroy(sender_);
    vexaTransport_Destroy(receiver_);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }
  bool ready() const { return ready_; }
  TestHosts& hosts() { return hosts_; }
  Inbox& inbox() { return inbox_; }
  uint64_t received() {
    std::lock_guard hold(inbox_.lock);
    return inbox_.count;
  }
  // One message with `size` bytes of data, stamped with the send time.
  void publish(uint32_t size, uint32_t n) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, "bench.data");
    vexaMsg_AddU32Ex(message, "n", n, 0);
    vexaMsg_AddI64Ex(message, "t", nowNanoseconds(), 0);
    std::vector<unsigned char> data(size, 0x42);
    vexaMsg_AddOpaqueEx(message, "data", data.data(), size, 0);
    vexaTransport_Send(sender_, message);
    vexaMsg_Destroy(message);
  }
  vexaTransport sender() const { return sender_; }
  bool waitReceived(uint64_t count) {
    auto deadline = Clock::now() + vexa::test::kPatience;
    while (received() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return received() >= count;
  }

 private:
  vexaTransport connect(int host) {
    return vexa::test::connectOnHost(hosts_, host, kService, networkOf(host), kListenPort);
  }

  TestHosts hosts_{2};
  bool opened_ = false, ready_ = false;
  vexaQueue queue_ = 0;
  vexaTransport sender_ = 0, receiver_ = 0;
  vexaEvent listener_ = 0;
  Inbox inbox_;
  std::thread dispatcher_;
  std::atomic<bool> stop_{false};
};

void BM_DaemonToDaemon(benchmark::State& state) {
  Pair pair;
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  const auto size = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBatch = 20000;
  uint64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    const uint64_t start = pair.received();
    uint64_t startBytes;
    {
      std::lock_guard hold(pair.inbox().lock);
      startBytes = pair.inbox().bytes;
    }
    for (uint32_t n = 0; n < kBatch; ++n) pair.publish(size, n);
    if (!pair.waitReceived(start + kBatch)) return state.SkipWithError("messages lost");
    messages += kBatch;
    std::lock_guard hold(pair.inbox().lock);
    bytes += pair.inbox().bytes - startBytes;
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DaemonToDaemon)->Arg(100)->Arg(1400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepairLatency(benchmark::State& state) {
  Pair pair;
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  const int loss = static_cast<int>(state.range(0));
  pair.hosts().setLoss(1, loss, true);
  {
    std::lock_guard hold(pair.inbox().lock);
    pair.inbox().measure = true;
    pair.inbox().latencies.clear();
  }
  constexpr uint32_t kPaced = 2000;
  for (auto _ : state) {
    const uint64_t start = pair.received();
    for (uint32_t n = 0; n < kPaced; ++n) {
      pair.publish(200, n);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!pair.waitReceived(start + kPaced)) return state.SkipWithError("messages lost");
  }
  pair.hosts().setLoss(1, 0, true);
  std::vector<double> latencies;
  {
    std::lock_guard hold(pair.inbox().lock);
    latencies = pair.inbox().latencies;
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double each : latencies) sum += each;
  state.counters["mean_ms"] = sum / static_cast<double>(latencies.size());
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_RepairLatency)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A line's number of kibibytes from /proc/<pid>/status ("VmRSS:").
long statusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The host's UDP receive buffer errors so far (/proc/net/snmp).
uint64_t receiveBufferErrors(TestHosts& hosts, int host) {
  std::istringstream lines(hosts.output(host, "cat /proc/net/snmp"));
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (names.empty()) {
      names = row;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == "RcvbufErrors") return std::stoull(row[i]);
  }
  return 0;
}

void BM_SenderBurst(benchmark::State& state) {
  const int reliability = static_cast<int>(state.range(0));
  const int idle = static_cast<int>(state.range(1));
  Pair pair(reliability);
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  const pid_t daemon = pair.hosts().daemon(0)->pid();
  const pid_t receiving = pair.hosts().daemon(1)->pid();
  constexpr uint32_t kBurst = 2000000;
  vexaTransport_SetBatchMode(pair.sender(), 1);
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_SetSendSubject(message, "bench.data");
  vexaMsg_UpdateU32Ex(message, "n", 1, 0);
  std::vector<unsigned char> data(100, 0x42);
  vexaMsg_UpdateOpaqueEx(message, "data", data.data(), static_cast<uint32_t>(data.size()), 0);
  double rate = 0, cpuPerMessage = 0, receiverCpuPerMessage = 0;
  long before = 0, peak = 0, end = 0, after = 0;
  uint64_t outOfOrder = 0, dropped = 0;
  for (auto _ : state) {
    {
      std::lock_guard hold(pair.inbox().lock);
      pair.inbox().expected = 1;
      pair.inbox().outOfOrder = 0;
    }
    const uint64_t start = pair.received();
    const uint64_t dropsBefore = receiveBufferErrors(pair.hosts(), 1);
    before = statusKiB(daemon, "VmRSS:");
    std::atomic<bool> sampling{true};
    std::atomic<long> highest{before};
    std::thread sampler([&] {
      while (sampling.load()) {
        highest.store(std::max(highest.load(), statusKiB(daemon, "VmRSS:")));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const double cpuBefore = cpuSeconds(daemon);
    const double receiverCpuBefore = cpuSeconds(receiving);
    const auto began = Clock::now();
    for (uint32_t n = 1; n <= kBurst; ++n) {
      vexaMsg_UpdateU32Ex(message, "n", n, 0);
      vexaTransport_Send(pair.sender(), message);
    }
    const bool complete = pair.waitReceived(start + kBurst);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    cpuPerMessage = (cpuSeconds(daemon) - cpuBefore) / kBurst;
    receiverCpuPerMessage = (cpuSeconds(receiving) - receiverCpuBefore) / kBurst;
    sampling.store(false);
    sampler.join();
    end = statusKiB(daemon, "VmRSS:");
    peak = std::max(highest.load(), end);
    dropped = receiveBufferErrors(pair.hosts(), 1) - dropsBefore;
    {
      std::lock_guard hold(pair.inbox().lock);
      outOfOrder = pair.inbox().outOfOrder;
    }
    if (!complete || outOfOrder != 0) {
      vexaMsg_Destroy(message);
      return state.SkipWithError("messages lost or out of order");
    }
    rate = kBurst / seconds;
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    after = statusKiB(daemon, "VmRSS:");
  }
  vexaMsg_Destroy(message);
  state.counters["msgs/s"] = rate;
  state.counters["sender_cpu_ns/msg"] = cpuPerMessage * 1e9;
  state.counters["receiver_cpu_ns/msg"] = receiverCpuPerMessage * 1e9;
  state.counters["sender_rss_before_kib"] = static_cast<double>(before);
  state.counters["sender_rss_peak_kib"] = static_cast<double>(peak);
  state.counters["sender_rss_end_kib"] = static_cast<double>(end);
  state.counters["sender_rss_idle_kib"] = static_cast<double>(after);
  state.counters["receiver_udp_drops"] = static_cast<double>(dropped);
}
// Reliability 10 s, 15 s idle; the daemon's default 60 s, 70 s idle.
BENCHMARK(BM_SenderBurst)
    ->Args({10, 15})
    ->Args({60, 70})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The "drops" column of the UDP socket bound to the port, from
// /proc/net/udp inside the host.
uint64_t socketDrops(TestHosts& hosts, int host, uint16_t port, uint64_t* queued) {
  std::istringstream lines(hosts.output(host, "cat /proc/net/udp"));
  std::string line;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues;
    fields >> slot >> local >> remote >> st >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != portHex) continue;
    std::vector<std::string> rest;
    for (std::string word; fields >> word;) rest.push_back(word);
    *queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    return rest.empty() ? 0 : std::stoull(rest.back());
  }
  *queued = 0;
  return 0;
}

void BM_ReceiveThreadDatagrams(benchmark::State& state) {
  Pair pair;
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  // Datagrams of a kind KOAL drops after its checks, from host 1, by
  // several senders at once so that the receiving side is the limit.
  constexpr int kSenders = 4;
  int sockets[kSenders];
  pair.hosts().within(1, [&] {
    for (int& socket : sockets) {
      socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      in_addr interface {};
      inet_pton(AF_INET, TestHosts::address(1).c_str(), &interface);
      setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
      int off = 0;
      setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    }
  });
  unsigned char datagram[64] = {0x88, 0xFA, 0x69, 0x23};
  in_addr source{};
  inet_pton(AF_INET, TestHosts::address(1).c_str(), &source);
  std::memcpy(datagram + 4, &source.s_addr, 4);
  datagram[16] = 0;
  datagram[17] = 200;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(kServicePort);
  inet_pton(AF_INET, kGroup, &where.sin_addr);
  constexpr int kBurst = 200000;
  uint64_t read = 0, dropped = 0;
  double seconds = 0;
  for (auto _ : state) {
    uint64_t queued = 0;
    const uint64_t dropsBefore = socketDrops(pair.hosts(), 0, kServicePort, &queued);
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int socket : sockets)
      senders.emplace_back([&, socket] {
        for (int i = 0; i < kBurst / kSenders; ++i)
          sendto(socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&where),
                 sizeof where);
      });
    for (std::thread& sender : senders) sender.join();
    // Until the receive thread has emptied its socket.
    uint64_t drops = dropsBefore;
    do {
      drops = socketDrops(pair.hosts(), 0, kServicePort, &queued);
    } while (queued != 0 && Clock::now() - start < vexa::test::kPatience);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    dropped += drops - dropsBefore;
    read += kBurst - (drops - dropsBefore);
  }
  for (int socket : sockets) ::close(socket);
  state.counters["datagrams/s"] = static_cast<double>(read) / seconds;
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ReceiveThreadDatagrams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
