// The CPU time of another process (a daemon under a benchmark), for the
// benchmarks that report a daemon's CPU per operation.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vexa::bench {

// The CPU time of every thread of a process, from the scheduler's
// statistics (nanoseconds), or from its clock ticks when those are missing.
inline uint64_t processCpuNanos(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  uint64_t total = 0;
  bool found = false;
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + entry->d_name + "/schedstat");
      uint64_t running = 0;
      if (in >> running) {
        total += running;
        found = true;
      }
    }
    closedir(tasks);
  }
  if (found) return total;
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return (user + system) * 1'000'000'000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

}  // namespace vexa::bench
