// The cost a TLS program pays at start for its TLS libraries: the time
// from exec to the end of loadSslLibraries (the probe program binds the
// system's libraries, through the links beside it, as the TLS programs
// do, and prints the monotonic clock once it has), beside the time from
// exec to the start of main of the same program without binding.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

long long monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Spawns the probe in the mode and gives the seconds from just before the
// spawn to the clock reading it printed; negative on failure.
double secondsToProbeMark(const char* mode) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  char program[] = VEXA_SSL_PROBE_PATH;
  std::string word = mode;
  char* argv[] = {program, word.data(), nullptr};
  const long long before = monotonicNanoseconds();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  std::string text;
  char buffer[64];
  for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(count));
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0) waitpid(child, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return static_cast<double>(std::stoll(text) - before) / 1e9;
}

void measure(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    const double seconds = secondsToProbeMark(mode);
    if (seconds < 0) return state.SkipWithError("the probe program failed");
    state.SetIterationTime(seconds);
  }
}

void BM_ExecToEndOfLoad(benchmark::State& state) { measure(state, "loaded-at"); }
BENCHMARK(BM_ExecToEndOfLoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ExecToMainWithoutLoad(benchmark::State& state) { measure(state, "started-at"); }
BENCHMARK(BM_ExecToMainWithoutLoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
