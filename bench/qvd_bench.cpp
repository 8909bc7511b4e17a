// The qvd program under load, over loopback: connection hand-shakes per
// second (the daemon's greeting, the client's greeting, the daemon's
// answer), 1,000 connections held at once, and the time from start to
// listening and from SIGTERM to exit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "support/daemon_process.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::RawClient;

constexpr size_t kWave = 250;
const std::vector<unsigned char> kClientGreeting = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct Daemon {
  DaemonProcess process{VEXA_QVD_PATH};
  uint16_t port = vexa::test::freePort();
  bool start() {
    process.start({"-listen", std::to_string(port), "-logfile", process.path("qvd.log")});
    return process.waitListening(port);
  }
};

// One hand-shake: greeting read, greeting sent, the daemon's answer (the
// end of the exchange this build offers) seen.
void BM_Handshakes(benchmark::State& state) {
  Daemon daemon;
  if (!daemon.start()) return state.SkipWithError("qvd did not start");
  for (auto _ : state) {
    RawClient client;
    if (!client.connectTo(daemon.port) || client.readBytes(12).size() != 12 ||
        !client.sendBytes(kClientGreeting))
      return state.SkipWithError("hand-shake failed");
    client.closedByPeer();
  }
  state.SetItemsProcessed(state.iterations());
  daemon.process.stop();
}
BENCHMARK(BM_Handshakes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Opens 1,000 connections and waits for every greeting; the daemon keeps
// them all and then stops cleanly.
void BM_ThousandConnectionsHeld(benchmark::State& state) {
  raiseDescriptorLimit();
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
