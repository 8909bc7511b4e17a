// The daemon's administration and profiling costs inside one process: the
// hash of a credential token, the credential check of a user among 1 and
// 17 (one hash either way), and a callback's pair of profile marks with
// the function profile on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "admin_users.h"
#include "credential_hash.h"
#include "daemon.h"
#include "daemon_start.h"
#include "options.h"
#include "profiling.h"
#include "support/daemon_process.h"

namespace {

using namespace vexa::qvd;

// "admin:secret" and the like in Base64.
const char* const kTokens[] = {"YWRtaW46c2VjcmV0", "dXNlcjE6c2VjcmV0", "dXNlcjI6c2VjcmV0"};

// The daemon in this process, with no store file and no client traffic.
struct InProcessDaemon {
  InProcessDaemon() {
    installDaemonEngine();
    resetOptions();
    const std::string port = std::to_string(vexa::test::freePort());
    const std::string log = directory.path("qvd.log");
    std::vector<const char*> argv = {"-listen", port.c_str(), "-no-multicast", "-logfile",
                                     log.c_str()};
    prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false);
    open = vexa_Open() == VEXA_SUCCESS;
  }
  ~InProcessDaemon() {
    if (open) vexa_Close();
  }
  vexa::test::TempDirectory directory;
  bool open = false;
};

void BM_HashCredential(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hashCredential(kTokens[0]));
}
BENCHMARK(BM_HashCredential)->Unit(benchmark::kMillisecond);

void BM_FindAdminUserByCredential(benchmark::State& state) {
  InProcessDaemon daemon;
  if (!daemon.open) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  char error[256];
  addAdminUser("admin", kTokens[0], error, sizeof error);
  for (int i = 1; i < state.range(0); ++i) {
    const std::string name = "user" + std::to_string(i);
    addAdminUser(name.c_str(), kTokens[1], error, sizeof error);
  }
  char user[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(findAdminUserByCredential(user, sizeof user, kTokens[0]));
  state.counters["users"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FindAdminUserByCredential)->Arg(1)->Arg(17)->Unit(benchmark::kMillisecond);

void callback() {}

void BM_ProfileMarkPair(benchmark::State& state) {
  setProfilingMask(kProfileFunctions);
  const void* address = reinterpret_cast<const void*>(&callback);
  for (auto _ : state) {
    profileMark(address, nullptr);
    profileMark(nullptr, nullptr);
  }
  setProfilingMask(0);
  releaseThreadProfile();
}
BENCHMARK(BM_ProfileMarkPair);

}  // namespace

BENCHMARK_MAIN();
