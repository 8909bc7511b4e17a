// The certificate kit's first start: the time vantikInit takes on an
// empty store file, where it generates the self-signed RSA-2048
// certificate of slot 0 and writes it and the random pool to the store,
// beside the time of the generation alone. The TLS libraries are bound
// through the links beside the program, as the daemons bind them. Store
// files go to a directory under $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ssl_binding.h"
#include "vantik.h"
#include "vexa_internal.h"

namespace {

std::string scratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vexa-vantik-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) != nullptr ? name.data() : "";
}

void BM_FirstStartOnAnEmptyStore(benchmark::State& state) {
  const std::string directory = scratchDirectory();
  if (directory.empty()) return state.SkipWithError("no scratch directory");
  const std::string path = directory + "/store";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    vexaDr* store = nullptr;
    if (_vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE | VEXA_DR_WRITE_THROUGH) != VEXA_SUCCESS)
      return state.SkipWithError("the store cannot be opened");
    state.ResumeTiming();
    const vexaStatus status = vexa::qvd::vantikInit(store, nullptr, "");
    state.PauseTiming();
    vexa::qvd::vantikDestroy();
    _vexaDr_Close(store);
    if (status != VEXA_SUCCESS) return state.SkipWithError("the kit did not start");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(directory);
}

void BM_GenerateCertificate(benchmark::State& state) {
  for (auto _ : state) {
    std::string data, passphrase;
    if (vexa::qvd::vantikGenerateCertificate("bench.example", &data, &passphrase) != VEXA_SUCCESS)
      return state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(data.data());
  }
}

}  // namespace

BENCHMARK(BM_FirstStartOnAnEmptyStore)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_GenerateCertificate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char** argv) {
  vexa::ssl::loadSslLibraries(argv);
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vexa_Close();
  return 0;
}
