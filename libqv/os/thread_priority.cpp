// Thread priorities as nice values of the calling thread (a Linux thread
// has its own), around the process's level as first seen.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "os/thread_control.h"

namespace vexa::os {
namespace {

constexpr int kAboveNormalStep = 2;

int normalLevel() {
  static const int normal = [] {
    errno = 0;
    int level = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? level : 0;
  }();
  return normal;
}

}  // namespace

int threadPriorityLevel() {
  errno = 0;
  int level = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? level : normalLevel();
}

void setThreadPriorityLevel(int level) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), level);
}

void setThreadPriorityAboveNormal() { setThreadPriorityLevel(normalLevel() - kAboveNormalStep); }

void setThreadPriorityNormal() { setThreadPriorityLevel(normalLevel()); }

}  // namespace vexa::os
