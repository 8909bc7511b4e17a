// Messages counted as a listener's callback sees them, for benchmarks
// that wait until a number of them arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vexa.h"

namespace vexa::bench {

struct ArrivalCounter {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t count = 0;

  void add() {
    {
      std::lock_guard hold(lock);
      ++count;
    }
    changed.notify_all();
  }
  uint64_t now() {
    std::lock_guard hold(lock);
    return count;
  }
  // Whether the count reached `wanted` within the patience.
  bool waitFor(uint64_t wanted, std::chrono::milliseconds patience) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, patience, [&] { return count >= wanted; });
  }
};

// A listener callback whose closure is an ArrivalCounter.
inline void countArrival(vexaEvent, vexaMsg, void* closure) {
  static_cast<ArrivalCounter*>(closure)->add();
}

}  // namespace vexa::bench
