// Direct channel: one-way throughput (a batch of messages from one channel
// to another, timed until the last is delivered) and request/reply round
// trips, straight over loopback and through a loopback relay that drops 1%
// of the datagrams each way; and the same two measures between network
// transports whose inbox traffic takes the channel (scripted daemons on
// loopback stand in for the daemons, which the traffic never passes); and
// the resident size of this process while ten peers driven by hand each
// leave 30 MB of a message unfinished.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "support/direct_transports.h"
#include "support/ptp_hand_peer.h"
#include "support/udp_relay.h"
#include "vexa_internal.h"

namespace {

constexpr const char* kSubject = "_INBOX.7F000001.P1234.bench";

// Counts what a channel delivers; answers each message when asked to.
struct Sink {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t messages = 0;
  vexaPtpChannel* answerFrom = nullptr;

  static void data(uint32_t address, uint16_t port, vexaMsg* messages, uint32_t count, void* self) {
    auto* sink = static_cast<Sink*>(self);
    if (sink->answerFrom != nullptr)
      _vexaPtp_Send(sink->answerFrom, address, port, messages, count, 0);
    for (uint32_t i = 0; i < count; ++i) _vexaMsg_Release(messages[i]);
    {
      std::lock_guard<std::mutex> hold(sink->lock);
      sink->messages += count;
    }
    sink->changed.notify_all();
  }
  static void loss(int, uint32_t, uint16_t, uint32_t, void*) {}
  void waitFor(uint64_t count) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return messages >= count; });
  }
};

// Two channels on loopback, optionally joined through a lossy relay.
struct ChannelPair {
  Sink atA, atB;
  vexaPtpChannel* a = nullptr;
  vexaPtpChannel* b = nullptr;
  std::unique_ptr<vexa::test::UdpRelay> relay;
  uint16_t bSeenFromA = 0;  // where A sends to reach B

  explicit ChannelPair(int lossPercent) {
    _vexaPtp_Create(&a, vexa::test::loopback(), 0, Sink::data, Sink::loss, &atA);
    _vexaPtp_Create(&b, vexa::test::loopback(), 0, Sink::data, Sink::loss, &atB);
    bSeenFromA = _vexaPtp_GetPort(b);
    if (lossPercent > 0) {
      relay = std::make_unique<vexa::test::UdpRelay>(
          _vexaPtp_GetPort(a), _vexaPtp_GetPort(b),
          vexa::test::UdpRelay::Faults{.dropPercent = lossPercent});
      bSeenFromA = relay->portForA();
    }
  }
  ~ChannelPair() {
    _vexaPtp_Destroy(a, 0);
    _vexaPtp_Destroy(b, 0);
  }
};

void BM_ChannelThroughput(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  const int loss = static_cast<int>(state.range(1));
  constexpr int kBatch = 2000;
  vexa_Open();
  {
    ChannelPair pair(loss);
    vexaMsg message = vexa::test::makeMessage(kSubject, 1, payload);
    const uint32_t size = vexa::test::encodedSize(message);
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i)
        _vexaPtp_Send(pair.a, vexa::test::loopback(), pair.bSeenFromA, &message, 1, 0);
      sent += kBatch;
      pair.atB.waitFor(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
    vexaMsg_Destroy(message);
  }
  vexa_Close();
}
BENCHMARK(BM_ChannelThroughput)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->ArgNames({"payload", "loss%"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ChannelRoundTrip(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  vexa_Open();
  {
    ChannelPair pair(loss);
    pair.atB.answerFrom = pair.b;
    vexaMsg message = vexa::test::makeMessage(kSubject, 1, 100);
    uint64_t done = 0;
    for (auto _ : state) {
      _vexaPtp_Send(pair.a, vexa::test::loopback(), pair.bSeenFromA, &message, 1, 0);
      pair.atA.waitFor(++done);
    }
    vexaMsg_Destroy(message);
  }
  vexa_Close();
}
BENCHMARK(BM_ChannelRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("loss%")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TransportThroughput(benchmark::State& state) {
  const auto payload = static_cast<size_t>(state.range(0));
  constexpr int kBatch = 2000;
  vexa_Open();
  {
    vexa::test::DirectEnd a, b;
    vexaMsg message = vexa::test::makeMessage(a.inbox.c_str(), 1, payload);
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) vexaTransport_Send(b.transport, message);
      sent += kBatch;
      a.arrivals.waitFor(sent, 600);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * vexa::test::encodedSize(message)));
    vexaMsg_Destroy(message);
  }
  vexa_Close();
}
BENCHMARK(BM_TransportThroughput)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("payload")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TransportRequestReply(benchmark::State& state) {
  vexa_Open();
  {
    vexa::test::DirectEnd a, b;
    a.arrivals.answerOn = a.transport;
    vexaMsg request = vexa::test::makeMessage(a.inbox.c_str(), 1, 100);
    for (auto _ : state) {
      vexaMsg reply = nullptr;
      if (vexaTransport_SendRequest(b.transport, request, &reply, 10) != VEXA_SUCCESS) {
        state.SkipWithError("no reply");
        break;
      }
      vexaMsg_Destroy(reply);
    }
    vexaMsg_Destroy(request);
  }
  vexa_Close();
}
BENCHMARK(BM_TransportRequestReply)->UseRealTime()->Unit(benchmark::kMicrosecond);

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Ten peers on raw sockets open connections to one channel and each send
// 30 MB of fragments of a 40 MB message, 32 at a time (the receive
// window), never the rest; the counters are this process's resident size
// before and after.
void BM_TenPeersLeaveMessagesUnfinished(benchmark::State& state) {
  constexpr int kPeers = 10;
  constexpr uint32_t kTotal = 40000000;
  constexpr uint32_t kSent = 30000000;
  vexa_Open();
  Sink sink;
  vexaPtpChannel* channel = nullptr;
  _vexaPtp_Create(&channel, vexa::test::loopback(), 0, Sink::data, Sink::loss, &sink);
  const long before = residentKiB();
  long after = 0;
  const std::vector<unsigned char> piece(1412, 0x3C);
  for (auto _ : state) {
    std::vector<std::unique_ptr<vexa::test::HandPeer>> peers;
    for (int p = 0; p < kPeers; ++p) {
      auto peer = std::make_unique<vexa::test::HandPeer>();
      peer->channelPort = _vexaPtp_GetPort(channel);
      if (!peer->connect()) return state.SkipWithError("no connection");
      const uint64_t first = peer->nextSend;
      for (uint32_t offset = 0; offset < kSent;) {
        for (int i = 0; i < 32 && offset < kSent; ++i, offset += 1412) {
          vexa::test::Wire wire = peer->header();
          wire.sequence = peer->nextSend++;
          wire.data = piece;
          wire.options = vexa::test::fragmentOption(kTotal, first, offset);
          peer->raw.sendTo(peer->channelPort, wire);
        }
        vexa::test::Seen ack;
        const uint64_t next = peer->nextSend;
        if (!peer->raw.receiveMatching(&ack,
                                       [&](const vexa::test::Seen& s) { return s.ack == next; }))
          return state.SkipWithError("not acknowledged");
      }
      peers.push_back(std::move(peer));
    }
    after = residentKiB();
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  _vexaPtp_Destroy(channel, 0);
  vexa_Close();
}
BENCHMARK(BM_TenPeersLeaveMessagesUnfinished)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
