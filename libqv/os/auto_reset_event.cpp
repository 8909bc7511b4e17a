/*
 * Lets waiters sleep in a Linux futex call on word 0, while an atomic 1-to-0 exchange alone
 * decides who gets the event. Futex results are ignored, since a waiter retries the exchange after
 * each sleep, whatever ended it.
 */
#include "os/auto_reset_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vexa::os {
namespace {

using Word = std::atomic_ref<uint32_t>;

void futexWake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word is 0, at most `remaining` when one is given.
void futexWait(uint32_t* word, const timespec* remaining) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, remaining, nullptr, 0);
}

bool tryConsume(uint32_t* state) {
  uint32_t set = 1;
  return Word(*state).compare_exchange_strong(set, 0, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

int64_t monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

void autoResetEventSet(uint32_t* event) {
  // The store must come before the count check, both sequentially consistent: a waiter counts
  // itself before the kernel compares word 0 with 0, so either the setter sees the waiter or the
  // sleep is refused.
  Word(event[0]).store(1, std::memory_order_seq_cst);
  if (Word(event[1]).load(std::memory_order_seq_cst) != 0) futexWake(&event[0]);
}

bool autoResetEventWait(uint32_t* event, int64_t milliseconds) {
  if (tryConsume(&event[0])) return true;
  if (milliseconds == 0) return false;
  const bool limited = milliseconds > 0;
  const int64_t deadline = limited ? monotonicNanoseconds() + milliseconds * 1000000 : 0;
  for (;;) {
    timespec remaining{};
    if (limited) {
      int64_t left = deadline - monotonicNanoseconds();
      // A set that lands just as the limit runs out still counts.
      if (left <= 0) return tryConsume(&event[0]);
      remaining.tv_sec = left / 1000000000;
      remaining.tv_nsec = left % 1000000000;
    }
    Word(event[1]).fetch_add(1, std::memory_order_seq_cst);
    futexWait(&event[0], limited ? &remaining : nullptr);
    Word(event[1]).fetch_sub(1, std::memory_order_seq_cst);
    if (tryConsume(&event[0])) return true;
  }
}

}  // namespace vexa::os
