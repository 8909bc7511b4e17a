// Admissions per second against a real qvsd: each iteration creates a
// transport with "ssl:127.0.0.1:PORT" (TCP connect, the TLS handshake, the
// credential block after it, the link hand-shake, the first init with the
// store's password check, an MD5-crypt of 1,000 rounds, and the pair
// check, the second init) and destroys it again; beside it the same
// against a qvd over "tcp:PORT", without TLS, credentials and checks. From
// 1 and 4 application threads at a time, with the daemon's CPU time per
// admission (all its threads, "daemon_us"). Both daemons run "-no-http
// -no-multicast"; the store is written by secure_store_writer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "process_cpu.h"
#include "secure_daemon_setup.h"
#include "vexa.h"

namespace {

using vexa::bench::SecureApplication;

const SecureApplication application;
std::string secureSpec, plainSpec;
pid_t securePid = 0, plainPid = 0;

void admit(benchmark::State& state, const std::string& spec, pid_t daemon) {
  const uint64_t before = state.thread_index() == 0 ? vexa::bench::processCpuNanos(daemon) : 0;
  for (auto _ : state) {
    vexaTransport transport = 0;
    if (vexaTransport_Create(&transport, application.service.c_str(), application.network.c_str(),
                             spec.c_str()) != VEXA_SUCCESS)
      return state.SkipWithError("the transport was not admitted");
    vexaTransport_Destroy(transport);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Thread 0 ends last among the threads that began with it, near enough
    // for a per-admission figure over all of them.
    const double spent = static_cast<double>(vexa::bench::processCpuNanos(daemon) - before);
    state.counters["daemon_us"] =
        benchmark::Counter(spent / 1e3 / static_cast<double>(state.iterations() * state.threads()));
  }
}

void BM_AdmitThroughQvsd(benchmark::State& state) { admit(state, secureSpec, securePid); }
void BM_AdmitThroughQvd(benchmark::State& state) { admit(state, plainSpec, plainPid); }

}  // namespace

BENCHMARK(BM_AdmitThroughQvsd)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AdmitThroughQvd)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  vexa::test::DaemonProcess secure(VEXA_QVSD_PATH), plain(VEXA_QVD_PATH);
  const std::string store = secure.path("store");
  if (!vexa::bench::writeSecureStore(store, application)) {
    std::fprintf(stderr, "qvsd_admission_bench: the store file cannot be written\n");
    return 1;
  }
  const uint16_t securePort = vexa::test::freePort();
  // qvsd makes its certificate for client links at its first start,
  // before it listens.
  if (!vexa::bench::startDaemon(secure, securePort, {"-store", store})) {
    std::fprintf(stderr, "qvsd_admission_bench: qvsd did not start:\n%s",
                 secure.standardError().c_str());
    return 1;
  }
  const uint16_t plainPort = vexa::test::freePort();
  if (!vexa::bench::startDaemon(plain, plainPort)) {
    std::fprintf(stderr, "qvsd_admission_bench: qvd did not start\n");
    return 1;
  }
  securePid = secure.pid();
  plainPid = plain.pid();
  secureSpec = "ssl:127.0.0.1:" + std::to_string(securePort);
  plainSpec = "tcp:" + std::to_string(plainPort);
  vexa::bench::bindTls();
  if (vexa_Open() != VEXA_SUCCESS || !vexa::bench::configureSecureClient(application)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vexa_Close();
  return 0;
}
