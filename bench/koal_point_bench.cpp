// Inbox traffic between two daemons on test hosts (network namespaces),
// carried by KOAL point-to-point sessions: one-way throughput to an inbox
// on the other host (window of 25 packets), and request/reply round trips
// where the request goes to the answerer's inbox and the reply to the
// asker's, with the 50th and 99th percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arrival_counter.h"
#include "support/host_transport.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace {

using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7603";
constexpr const char* kGroup = "239.77.0.3";

// Both hosts name the same group; only the address before the semicolon differs.
std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }

using Counter = vexa::bench::ArrivalCounter;
using vexa::bench::countArrival;

// The closure of onRequest. The transport is set before the listener is created, so a callback
// finds it filled in.
struct Answerer {
  vexaTransport transport = 0;
};
// Runs on the dispatcher thread. The reply needs no subject of its own here: SendReply takes the
// request, which carries the asker's inbox as its reply subject.
void onRequest(vexaEvent, vexaMsg request, void* closure) {
  auto* answerer = static_cast<Answerer*>(closure);
  vexaMsg reply = nullptr;
  vexaMsg_Create(&reply);
  vexaMsg_AddU32Ex(reply, "ok", 1, 0);
  vexaTransport_SendReply(answerer->transport, reply, request);
  vexaMsg_Destroy(reply);
}

class Pair {
 public:
  // Each early return leaves ready_ false, which the benchmarks check before sending anything.
  Pair() {
    if (!hosts_.ready()) return;
    for (int host = 0; host < 2; ++host)
      if (!hosts_.startDaemon(host, VEXA_QVD_PATH, kListenPort, {"-reliability", "10"})) return;
    if (vexa_Open() != VEXA_SUCCESS) return;
    // Tells the destructor that there are handles to destroy and a vexa_Close to match.
    opened_ = true;
    vexaQueue_Create(&queue_);
    asker_ = connect(0);
    answerer_.transport = connect(1);
    vexaTransport_CreateInbox(answerer_.transport, serverInbox_, sizeof serverInbox_);
    vexaTransport_CreateInbox(asker_, askerInbox_, sizeof askerInbox_);
    // Two subjects under one inbox keep requests and stream messages apart, so each reaches its
    // own listener and stream traffic draws no replies.
    std::string requests = std::string(serverInbox_) + ".request";
    std::string stream = std::string(serverInbox_) + ".stream";
    vexaEvent_CreateListener(&events_[0], queue_, onRequest, answerer_.transport, requests.c_str(),
                             &answerer_);
    vexaEvent_CreateListener(&events_[1], queue_, countArrival, answerer_.transport, stream.c_str(),
                             &streamed_);
    vexaEvent_CreateListener(&events_[2], queue_, countArrival, asker_, askerInbox_, &replies_);
    // Must run before the probes below, because replies are counted only when this thread
    // dispatches them. The timeout of 0.05 s lets an idle loop notice stop_ soon.
    dispatcher_ = std::thread([this] {
      while (!stop_.load()) vexaQueue_TimedDispatch(queue_, 0.05);
    });
    auto deadline = Clock::now() + vexa::test::kPatience;
    // Sends a request every 100 ms until one has made the whole round trip, so both directions are
    // known to work before anything is timed.
    while (replyCount() == 0 && Clock::now() < deadline) {
      ask();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = replyCount() > 0;
  }
  // The dispatcher is joined first, so no callback runs while its listener, transport or closure
  // goes away. Listeners then go before their transports and the queue, and vexa_Close comes last.
  ~Pair() {
    stop_.store(true);
    // Not joinable when the constructor returned before starting the thread.
    if (dispatcher_.joinable()) dispatcher_.join();
    if (!opened_) return;
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    vexaTransport_Destroy(asker_);
    vexaTransport_Destroy(answerer_.transport);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
  }
  bool ready() const { return ready_; }
  uint64_t replyCount() {
    std::lock_guard hold(replies_.lock);
    return replies_.count;
  }
  Counter& replies() { return replies_; }
  Counter& streamed() { return streamed_; }
  void ask() { send((std::string(serverInbox_) + ".request").c_str(), askerInbox_, 0); }
  void stream(uint32_t size) {
    send((std::string(serverInbox_) + ".stream").c_str(), nullptr, size);
  }

 private:
  // All traffic from the asker passes here. A null reply leaves out the reply subject and a size
  // of 0 leaves out the data field, as ask() does.
  void send(const char* subject, const char* reply, uint32_t size) {
    vexaMsg message = nullptr;
    vexaMsg_Create(&message);
    vexaMsg_SetSendSubject(message, subject);
    if (reply != nullptr) vexaMsg_SetReplySubject(message, reply);
    if (size > 0) {
      std::vector<unsigned char> data(size, 0x42);
      vexaMsg_AddOpaqueEx(message, "data", data.data(), size, 0);
    }
    vexaTransport_Send(asker_, message);
    vexaMsg_Destroy(message);
  }
  vexaTransport connect(int host) {
    return vexa::test::connectOnHost(hosts_, host, kService, networkOf(host), kListenPort);
  }

  // Declared first and so destroyed last: the hosts outlive the transports closed in the
  // destructor body.
  TestHosts hosts_{2};
  bool opened_ = false, ready_ = false;
  vexaQueue queue_ = 0;
  vexaTransport asker_ = 0;
  Answerer answerer_;
  char serverInbox_[256] = {};
  char askerInbox_[256] = {};
  vexaEvent events_[3] = {};
  Counter replies_, streamed_;
  std::thread dispatcher_;
  std::atomic<bool> stop_{false};
};

void BM_PointRequestReply(benchmark::State& state) {
  Pair pair;
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  std::vector<double> rtt;  // microseconds
  for (auto _ : state) {
    // Read before asking, so a reply that beats the call to waitFor still counts: with 7 replies
    // so far, the wait is for the 8th.
    uint64_t before = pair.replyCount();
    auto start = Clock::now();
    pair.ask();
    if (!pair.replies().waitFor(before + 1, vexa::test::kPatience))
      return state.SkipWithError("no reply");
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Percentiles are read by position, so the samples must be in order. A failed iteration returns
  // earlier, so there is one sample for each iteration.
  std::sort(rtt.begin(), rtt.end());
  state.counters["p50_us"] = rtt[rtt.size() / 2];
  // With 2000 samples this is index 1980, and the median above is index 1000.
  state.counters["p99_us"] = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
}
BENCHMARK(BM_PointRequestReply)->Iterations(2000)->UseRealTime();

void BM_PointThroughput(benchmark::State& state) {
  Pair pair;
  if (!pair.ready()) return state.SkipWithError("test hosts not available (root, ip, nft)");
  const auto size = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBatch = 20000;
  uint64_t messages = 0;
  for (auto _ : state) {
    // Declared outside the block so that the lock is held only for the read and not while the
    // batch is sent.
    uint64_t start;
    {
      std::lock_guard hold(pair.streamed().lock);
      start = pair.streamed().count;
    }
    for (uint32_t n = 0; n < kBatch; ++n) pair.stream(size);
    // The iteration ends when the batch has arrived, not when it has been handed to the transport,
    // so the rate is that of delivery.
    if (!pair.streamed().waitFor(start + kBatch, vexa::test::kPatience))
      return state.SkipWithError("messages lost");
    messages += kBatch;
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  // Counts only the data field's bytes: a batch at size 1400 is 28 MB.
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(messages) * size / 1e6, benchmark::Counter::kIsRate);
}
// Wall time is needed because the daemons and the dispatcher work outside the benchmark's own
// thread.
BENCHMARK(BM_PointThroughput)->Arg(100)->Arg(1400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
