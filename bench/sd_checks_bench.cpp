// The authorization store's publish check, `sdMayPublish`, with 1,000
// publishable patterns, under the store lock, from 1 and 8 threads: a
// subject that the last pattern added covers, one that a ">" pattern
// covers, one that no pattern covers, and a first-element "_INBOX"
// subject (exempt: answered before the lock). Also the subscribe check,
// which has no exemption, on a covered subject. Beside them the store's
// side of an admission: MD5-crypt of 1,000 rounds alone, and
// `sdAuthenticate` by password, which checks it under the store lock. The store lives in memory
// (no store file; the configuration lines of the 2,000 additions go to
// /dev/null); the TLS libraries are bound through the links beside the
// program, as the daemons bind them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "derror.h"
#include "sd_store.h"
#include "ssl_binding.h"
#include "vexa_internal.h"

namespace {

using vexa::qvd::kSdPublishable;
using vexa::qvd::kSdSubscribable;

constexpr int kPatterns = 1000;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";

// A binary subject of the text, made once per benchmark thread.
struct Subject {
  explicit Subject(const char* text) {
    made = _vexaSubject_InitFromString(bytes, sizeof bytes, text) > 0;
  }
  char bytes[VEXA_SUBJECT_BUFFER_SIZE];
  bool made = false;
};

// Patterns of three kinds: "ORDERS.<n>.>", "PRICES.<n>.*" and
// "TRADES.<n>.BOOK", 1,000 in all in each list.
bool fillStore() {
  char message[256] = {};
  for (int i = 0; i < kPatterns; ++i) {
    const std::string n = std::to_string(i);
    const std::string pattern = i % 3 == 0   ? "ORDERS." + n + ".>"
                                : i % 3 == 1 ? "PRICES." + n + ".*"
                                             : "TRADES." + n + ".BOOK";
    for (int32_t list : {kSdPublishable, kSdSubscribable}) {
      if (vexa::qvd::sdAddAuthorizedSubject(list, pattern.c_str(), 0, message, sizeof message) !=
          VEXA_SUCCESS) {
        std::fprintf(stderr, "sd_checks_bench: %s: %s\n", pattern.c_str(), message);
        return false;
      }
    }
  }
  return vexa::qvd::sdAddUserWithPassword(kUser, kPassword, message, sizeof message) ==
             VEXA_SUCCESS &&
         vexa::qvd::sdAuthorizedSubjects(kSdPublishable).size() == kPatterns;
}

void runCheck(benchmark::State& state, int (*check)(const void*), const char* text, int expected) {
  const Subject subject(text);
  if (!subject.made) return state.SkipWithError("the subject cannot be made");
  int answered = 0;
  for (auto _ : state) {
    answered = check(subject.bytes);
    benchmark::DoNotOptimize(answered);
  }
  if (answered != expected) state.SkipWithError("the check gave the wrong answer");
  state.SetItemsProcessed(state.iterations());
}

void BM_MayPublishCoveredByTheLastPattern(benchmark::State& state) {
  runCheck(state, vexa::qvd::sdMayPublish, "TRADES.998.BOOK", 1);
}
void BM_MayPublishCoveredByTheRestWildcard(benchmark::State& state) {
  runCheck(state, vexa::qvd::sdMayPublish, "ORDERS.501.EU.LONDON", 1);
}
void BM_MayPublishCoveredByNone(benchmark::State& state) {
  runCheck(state, vexa::qvd::sdMayPublish, "QUOTES.77.X", 0);
}
void BM_MayPublishInbox(benchmark::State& state) {
  runCheck(state, vexa::qvd::sdMayPublish, "_INBOX.7F000001.1.2", 1);
}
void BM_MaySubscribeCovered(benchmark::State& state) {
  runCheck(state, vexa::qvd::sdMaySubscribe, "PRICES.400.EURUSD", 1);
}

void BM_HashPassword(benchmark::State& state) {
  char hash[vexa::qvd::kSdPasswordHashSize];
  for (auto _ : state) {
    if (vexa::qvd::sdHashPassword("$1$abcdefgh", kPassword, hash, sizeof hash) != VEXA_SUCCESS)
      return state.SkipWithError("the password cannot be hashed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuthenticateByPassword(benchmark::State& state) {
  int answered = 0;
  for (auto _ : state) {
    answered = vexa::qvd::sdAuthenticate(kUser, kPassword, nullptr);
    benchmark::DoNotOptimize(answered);
  }
  if (answered != 1) state.SkipWithError("the password was refused");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MayPublishCoveredByTheLastPattern)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MayPublishCoveredByTheRestWildcard)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MayPublishCoveredByNone)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MayPublishInbox)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MaySubscribeCovered)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AuthenticateByPassword)
    ->Threads(1)
    ->Threads(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  vexa::ssl::loadSslLibraries(argv);
  if (vexa_Open() != VEXA_SUCCESS) return 1;
  _vexaDerror_Create("/dev/null", 0, 0, nullptr);
  if (vexa::qvd::sdStoreInitWith(nullptr, nullptr, "") != VEXA_SUCCESS || !fillStore()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vexa::qvd::sdStoreClear();
  vexa::qvd::sdStoreDestroy();
  vexa_Close();
  return 0;
}
