// Routed data between application networks on test hosts (network
// namespaces), built once for the program:
//
//   Z ---- Z2                       0 routers: two daemons on one network
//   A ---- R ---- B                 1 router
//   C ---- R1 == L == R2 ---- D     2 routers, neighbours over a link
//
// A publisher on the first network's daemon and a listener on the last's:
// messages per second and MB/s at 100 B and 1 KiB; a requester and a
// replier the same way: round trips with the 50th and 99th percentiles;
// and the message shells R copies per message it forwards, counted by a
// uprobe on the copy in the qvrd program (perf). Needs root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrival_counter.h"
#include "support/routed_topology.h"
#include "vexa.h"

namespace {

using vexa::test::RoutedTopology;
using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);
using Counter = vexa::bench::ArrivalCounter;
using vexa::bench::countArrival;

struct Replier {
  vexaTransport transport = 0;
};
void onRequest(vexaEvent, vexaMsg request, void* closure) {
  vexaMsg reply = nullptr;
  vexaMsg_Create(&reply);
  vexaMsg_AddU32Ex(reply, "ok", 1, 0);
  vexaTransport_SendReply(static_cast<Replier*>(closure)->transport, reply, request);
  vexaMsg_Destroy(reply);
}

// The two ends of one path: a transport on the first network's daemon
// and one on the last's, with a queue dispatched by a thread.
struct Path {
  vexaTransport from = 0, to = 0;
  Replier replier;
  Counter streamed, replies;
  char inbox[256] = {};
  std::string subject, ask;
};

class World {
 public:
  World() {
    if (!topology_.ready()) return;
    RoutedTopology& t = topology_;
    z_ = t.addNetwork("Z", "7611");
    a_ = t.addNetwork("A", "7612");
    b_ = t.addNetwork("B", "7613");
    c_ = t.addNetwork("C", "7614");
    d_ = t.addNetwork("D", "7615");
    const int link = t.addLink();
    z2_ = t.addRouterHost({z_});
    r_ = t.addRouterHost({a_, b_});
    r1_ = t.addRouterHost({c_}, {link});
    r2_ = t.addRouterHost({d_}, {link});
    for (int made : {z_, a_, b_, c_, d_, link, z2_, r_, r1_, r2_})
      if (made < 0) return;
    t.launchRouter(r_, "R", {t.lanRecord("R", r_, a_), t.lanRecord("R", r_, b_)});
    t.launchRouter(r1_, "R1",
                   {t.lanRecord("R1", r1_, c_), t.neighborRecord("R1", r1_, link, "R2", r2_)});
    t.launchRouter(r2_, "R2",
                   {t.lanRecord("R2", r2_, d_), t.neighborRecord("R2", r2_, link, "R1", r1_)});
    t.hosts().launchDaemon(z2_, VEXA_QVD_PATH, vexa::test::kRoutedListenPort, {});
    if (!t.start() || !t.hosts().waitListening(z2_, vexa::test::kRoutedListenPort)) return;
    if (!vexa::test::eventually(
            [&] { return t.hosts().daemonLog(r1_).find("Connected to R2.") != std::string::npos; }))
      return;
    if (vexaQueue_Create(&queue_) != VEXA_SUCCESS) return;
    dispatcher_ = std::thread([this] {
      while (!stop_) vexaQueue_TimedDispatch(queue_, 0.1);
    });
    ready_ = open(paths_[0], z_, z_, z2_, "0") &&
             open(paths_[1], a_, b_, t.network(b_).host, "1") &&
             open(paths_[2], c_, d_, t.network(d_).host, "2");
  }
  ~World() {
    stop_ = true;
    if (dispatcher_.joinable()) dispatcher_.join();
    for (Path& path : paths_)
      for (vexaTransport transport : {path.from, path.to})
        if (transport != 0) vexaTransport_Destroy(transport);
  }
  bool ready() const { return ready_; }
  Path& path(int routers) { return paths_[routers]; }
  RoutedTopology& topology() { return topology_; }
  int router() const { return r_; }

 private:
  vexaTransport connect(int network, int host) {
    return vexa::test::connectOnHost(
        topology_.hosts(), host, topology_.network(network).service.c_str(),
        topology_.networkSpec(host, network), vexa::test::kRoutedListenPort);
  }
  // The path's transports, listener and replier; ready once the last
  // network's listen reached the first's daemon (a message gets there).
  bool open(Path& path, int first, int last, int lastHost, const std::string& name) {
    RoutedTopology& t = topology_;
    path.subject = "bench.stream." + name;
    path.ask = "bench.ask." + name;
    path.from = connect(first, t.network(first).host);
    path.to = connect(last, lastHost);
    if (path.from == 0 || path.to == 0) return false;
    path.replier.transport = path.to;
    vexaEvent event = 0;
    if (vexaTransport_CreateInbox(path.from, path.inbox, sizeof path.inbox) != VEXA_SUCCESS ||
        vexaEvent_CreateListener(&event, queue_, countArrival, path.to, path.subject.c_str(),
                                 &path.streamed) != VEXA_SUCCESS ||
        vexaEvent_CreateListener(&event, queue_, onRequest, path.to, path.ask.c_str(),
                                 &path.replier) != VEXA_SUCCESS ||
        vexaEvent_CreateListener(&event, queue_, countArrival, path.from, path.inbox,
                                 &path.replies) != VEXA_SUCCESS)
      return false;
    // The listens take a moment to reach the first network (through the
    // routers' subscriptions): publish until one message arrives.
    return vexa::test::eventually([&] {
             stream(path, 16);
             return path.streamed.now() > 0;
           }) &&
           vexa::test::eventually([&] {
             request(path);
             return path.replies.now() > 0;
           });
  }

 public:
  static void stream(Path& path, uint32_t size) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, path.subject.c_str());
    std::vector<unsigned char> data(size, 0x42);
    vexaMsg_AddOpaqueEx(message, "data", data.data(), size, 0);
    vexaTransport_Send(path.from, message);
    vexaMsg_Destroy(message);
  }
  static void request(Path& path) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, path.ask.c_str());
    vexaMsg_SetReplySubject(message, path.inbox);
    vexaTransport_Send(path.from, message);
    vexaMsg_Destroy(message);
  }

 private:
  RoutedTopology topology_;
  int z_ = -1, a_ = -1, b_ = -1, c_ = -1, d_ = -1, z2_ = -1, r_ = -1, r1_ = -1, r2_ = -1;
  Path paths_[3];
  vexaQueue queue_ = 0;
  std::thread dispatcher_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
};

// Made by the first benchmark that needs it, ended by main: its daemons
// and namespaces go with it.
World* made = nullptr;
World& world() {
  if (made == nullptr) made = new World;
  return *made;
}

void BM_RoutedThroughput(benchmark::State& state) {
  World& w = world();
  if (!w.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  Path& path = w.path(static_cast<int>(state.range(0)));
  const auto size = static_cast<uint32_t>(state.range(1));
  constexpr uint32_t kBatch = 20000;
  uint64_t messages = 0;
  for (auto _ : state) {
    const uint64_t start = path.streamed.now();
    for (uint32_t n = 0; n < kBatch; ++n) World::stream(path, size);
    if (!path.streamed.waitFor(start + kBatch, kPatience))
      return state.SkipWithError("messages lost");
    messages += kBatch;
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(messages) * size / 1e6, benchmark::Counter::kIsRate);
}
// Arguments: routers on the path, message size.
BENCHMARK(BM_RoutedThroughput)
    ->ArgsProduct({{0, 1, 2}, {100, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

void BM_RoutedRequestReply(benchmark::State& state) {
  World& w = world();
  if (!w.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  Path& path = w.path(static_cast<int>(state.range(0)));
  std::vector<double> rtt;  // microseconds
  for (auto _ : state) {
    const uint64_t before = path.replies.now();
    const auto start = Clock::now();
    World::request(path);
    if (!path.replies.waitFor(before + 1, kPatience)) return state.SkipWithError("no reply");
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(rtt.begin(), rtt.end());
  state.counters["p50_us"] = rtt[rtt.size() / 2];
  state.counters["p99_us"] = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
}
BENCHMARK(BM_RoutedRequestReply)->DenseRange(0, 2)->Iterations(2000)->UseRealTime();

// The pid of the daemon on the host (the only program in its namespace).
std::string daemonPid(World& w, int host) {
  std::string pids;
  if (FILE* pipe = popen(("ip netns pids " + w.topology().hosts().ns(host)).c_str(), "r")) {
    char line[64];
    while (fgets(line, sizeof line, pipe) != nullptr) pids += line;
    pclose(pipe);
  }
  return pids.substr(0, pids.find('\n'));
}

// Calls of the shell copy in qvrd counted by perf over a period: the
// count, or -1 when perf or its probe is not there.
long long countedCopies(const std::string& pid, const std::function<void()>& during) {
  const std::string out = "/tmp/routed_bench_copies." + pid;
  const std::string command = "perf stat -x, -e probe_qvrd:_vexaMsg_CopyShell -p " + pid + " -o " +
                              out + " 2>/dev/null & echo $!";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char perfPid[32] = {};
  if (fgets(perfPid, sizeof perfPid, pipe) == nullptr) perfPid[0] = 0;
  pclose(pipe);
  perfPid[std::strcspn(perfPid, "\n")] = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attaches
  during();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (std::system(("kill -INT " + std::string(perfPid) + "; sleep 0.5").c_str()) != 0) return -1;
  long long count = -1;
  if (FILE* file = std::fopen(out.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr)
      if (std::strstr(line, "_vexaMsg_CopyShell") != nullptr) count = std::atoll(line);
    std::fclose(file);
  }
  std::remove(out.c_str());
  return count;
}

// Shell copies R makes per message it forwards from A to B: the calls
// during a burst less those of an idle period as long.
void BM_ShellCopiesPerForwardedMessage(benchmark::State& state) {
  World& w = world();
  if (!w.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  if (std::system(("perf probe -q -x " VEXA_QVRD_PATH " --add _vexaMsg_CopyShell 2>/dev/null; "
                   "perf probe -l 2>/dev/null | grep -q probe_qvrd:_vexaMsg_CopyShell")) != 0)
    return state.SkipWithError("no uprobe on qvrd (perf)");
  const std::string pid = daemonPid(w, w.router());
  Path& path = w.path(1);
  constexpr uint32_t kMessages = 10000;
  double perMessage = 0;
  for (auto _ : state) {
    const uint64_t start = path.streamed.now();
    Clock::duration took{};
    const long long busy = countedCopies(pid, [&] {
      const auto begin = Clock::now();
      for (uint32_t n = 0; n < kMessages; ++n) World::stream(path, 100);
      path.streamed.waitFor(start + kMessages, kPatience);
      took = Clock::now() - begin;
    });
    const long long idle = countedCopies(pid, [&] { std::this_thread::sleep_for(took); });
    if (busy < 0 || idle < 0) return state.SkipWithError("perf did not count");
    perMessage = static_cast<double>(busy - idle) / kMessages;
  }
  std::system("perf probe -q -d 'probe_qvrd:*' 2>/dev/null");
  state.counters["copies"] = perMessage;
}
BENCHMARK(BM_ShellCopiesPerForwardedMessage)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete made;
  return 0;
}
