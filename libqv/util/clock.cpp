/*
 * Time comes either from a value set by hand or from the monotonic clock plus an offset measured
 * once; the driven flag chooses. Each change of the driven state then runs the one registered
 * listener, on the thread that made the change.
 */
#include "util/clock.h"

#include <time.h>

#include <atomic>

namespace vexa::clock {
namespace {

std::atomic<bool> driven{false};
std::atomic<double> drivenTime{0};
std::atomic<void (*)()> changeListener{nullptr};

double seconds(clockid_t id) {
  timespec now;
  clock_gettime(id, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The epoch time of the monotonic clock's zero, taken once.
double anchor() {
  static const double offset = seconds(CLOCK_REALTIME) - seconds(CLOCK_MONOTONIC);
  return offset;
}

void notifyChange() {
  if (auto listener = changeListener.load()) listener();
}

}  // namespace

double now() {
  if (driven.load(std::memory_order_acquire)) return drivenTime.load();
  return anchor() + seconds(CLOCK_MONOTONIC);
}

void freezeAt(double value) {
  // The time goes in before the flag, so a reader that sees the flag set also sees this value.
  drivenTime.store(value);
  driven.store(true, std::memory_order_release);
  notifyChange();
}

void advance(double by) {
  // A failed exchange reloads current, so concurrent steps add up.
  double current = drivenTime.load();
  while (!drivenTime.compare_exchange_weak(current, current + by)) {
  }
  notifyChange();
}

void release() {
  driven.store(false, std::memory_order_release);
  notifyChange();
}

bool isDriven() { return driven.load(std::memory_order_acquire); }

void setChangeListener(void (*listener)()) { changeListener.store(listener); }

}  // namespace vexa::clock
