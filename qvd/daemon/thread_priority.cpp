/*
 * Passes priority changes to the OS layer; a save and a later restore share one stored level.
 */
#include "thread_priority.h"

#include <atomic>

#include "os/thread_control.h"

namespace vexa::qvd {
namespace {

// One slot for all threads: the latest save wins, and a restore before any save asks for level 0.
std::atomic<int> saved{0};

}  // namespace

int raiseThreadPriority() {
  vexa::os::setThreadPriorityAboveNormal();
  return 0;
}

void lowerThreadPriority() { vexa::os::setThreadPriorityNormal(); }

void setThreadPriorityAboveNormal() { vexa::os::setThreadPriorityAboveNormal(); }

void saveThreadPriority() { saved.store(vexa::os::threadPriorityLevel()); }

void restoreThreadPriority() { vexa::os::setThreadPriorityLevel(saved.load()); }

}  // namespace vexa::qvd
