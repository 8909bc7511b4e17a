/*
 * Moves the calling thread between the process's base nice value, read once and then cached, and a
 * value two lower, while save and restore share one slot for all threads.
 */
#include "thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vexa::qvd {
namespace {

constexpr int kStep = 2;

int baseLevel() {
  static const int base = [] {
    // A nice value of -1 is legal, so only errno, cleared beforehand, tells failure from a level.
    errno = 0;
    int level = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? level : 0;
  }();
  return base;
}

std::atomic<int> saved{0};

int currentLevel() {
  errno = 0;
  int level = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? level : baseLevel();
}

void setLevel(int level) { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), level); }

}  // namespace

int raiseThreadPriority() {
  setLevel(baseLevel() - kStep);
  return 0;
}

void lowerThreadPriority() { setLevel(baseLevel()); }

void setThreadPriorityAboveNormal() { setLevel(baseLevel() - kStep); }

void saveThreadPriority() { saved.store(currentLevel()); }

void restoreThreadPriority() { setLevel(saved.load()); }

}  // namespace vexa::qvd
