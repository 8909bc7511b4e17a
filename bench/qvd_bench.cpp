// The qvd program under load, over loopback: connection hand-shakes per
// second (both greetings, the daemon's proposal, the client's acceptance
// and the final block), 1,000 connections held at once, and the time from start
// to listening and from SIGTERM to exit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "support/daemon_process.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawClient;

constexpr size_t kWave = 250;
const std::vector<unsigned char> kClientGreeting = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};

struct Daemon {
  DaemonProcess process{VEXA_QVD_PATH};
  uint16_t port = vexa::test::freePort();
  bool start() {
    process.start({"-listen", std::to_string(port), "-logfile", process.path("qvd.log")});
    return process.waitListening(port);
  }
};

// One hand-shake up to the final block, after which the daemon holds the
// link; the client then closes it.
bool handshake(RawClient& client, uint16_t port) {
  if (!client.connectTo(port) || client.readBytes(12).size() != 12 ||
      !client.sendBytes(kClientGreeting))
    return false;
  std::vector<unsigned char> block = client.readBytes(64);
  if (block.size() != 64) return false;
  block[3] = 1;  // the client accepts the proposal as it stands
  return client.sendBytes(block) && client.readBytes(64).size() == 64;
}

void BM_Handshakes(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  for (auto _ : state) {
    RawClient client;
    if (!handshake(client, daemon.port)) return state.SkipWithError("hand-shake failed");
  }
  state.SetItemsProcessed(state.iterations());
  daemon.process.stop();
}
BENCHMARK(BM_Handshakes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Opens 1,000 connections and waits for every greeting; the daemon keeps
// them all and then stops cleanly.
void BM_ThousandConnectionsHeld(benchmark::State& state) {
  vexa::test::raiseDescriptorLimit();
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  for (auto _ : state) {
    std::vector<RawClient> clients(1000);
    // In waves below the listen backlog, so that no connect waits for a
    // dropped SYN to be sent again.
    for (size_t wave = 0; wave < clients.size(); wave += kWave) {
      for (size_t i = wave; i < wave + kWave; ++i)
        if (!clients[i].connectTo(daemon.port)) return state.SkipWithError("connect failed");
      for (size_t i = wave; i < wave + kWave; ++i)
        if (clients[i].readBytes(12).size() != 12) return state.SkipWithError("no greeting");
    }
    state.PauseTiming();
    clients.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  if (daemon.process.stop() != 0) state.SkipWithError("unclean stop");
}
BENCHMARK(BM_ThousandConnectionsHeld)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartToListening(benchmark::State& state) {
  for (auto _ : state) {
    Daemon daemon;
    if (!daemon.start()) return state.SkipWithError("qvd did not start");
    state.PauseTiming();
    daemon.process.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToListening)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_StopToExit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Daemon daemon;
    bool started = daemon.start();
    state.ResumeTiming();
    if (!started || daemon.process.stop() != 0) return state.SkipWithError("unclean stop");
  }
}
BENCHMARK(BM_StopToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
