// Seeding of the TLS library's random generator. Jitter seeding gathers
// entropy from the interleaving of two threads: the jitter thread adds 1
// to a shared count in a tight loop, while the dispatcher of a private
// queue takes 500 away on a 0.005 s timer; every 0.25 s the calling thread
// mixes the count in. The count is a relaxed atomic: its value depends on
// how the two interleave, which is the entropy it gives, and the relaxed
// updates keep that without a lock or an order.
#include "vantik_seed.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "ssl_binding.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr size_t kSystemBytes = 20;
constexpr double kDecrementSeconds = 0.005;
constexpr int kDecrementsPerTick = 500;
constexpr double kMixSeconds = 0.25;
constexpr double kMixEntropy = 1.0;

std::atomic<uint32_t> jitterCount{0};
std::atomic<bool> jitterRunning{false};
std::atomic<int> unseededReports{0};
std::atomic<bool> threadStartFails{false};

bool generatorSeeded() {
  int left = unseededReports.load();
  while (left > 0) {
    if (unseededReports.compare_exchange_weak(left, left - 1)) return false;
  }
  return sslSlots.RAND_status() == 1;
}

// 20 bytes of the kernel's random source; /dev/urandom when getrandom
// fails. False when neither gives them.
bool systemRandomBytes(unsigned char* bytes, size_t size) {
  if (getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return true;
  const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device < 0) return false;
  size_t have = 0;
  while (have < size) {
    const ssize_t count = read(device, bytes + have, size - have);
    if (count <= 0) break;
    have += static_cast<size_t>(count);
  }
  close(device);
  return have == size;
}

void* countJitter(void*) {
  while (jitterRunning.load(std::memory_order_relaxed))
    jitterCount.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void takeFromCount(vexaEvent, vexaMsg, void*) {
  for (int i = 0; i < kDecrementsPerTick; ++i) jitterCount.fetch_sub(1, std::memory_order_relaxed);
}

void mixCount(vexaEvent, vexaMsg, void*) {
  const uint32_t count = jitterCount.load(std::memory_order_relaxed);
  sslSlots.RAND_add(&count, sizeof count, kMixEntropy);
}

// A queue with a repeating timer on it; either id is 0 when it could not
// be made.
struct TimedQueue {
  vexaQueue queue = 0;
  vexaEvent timer = 0;

  void create(vexaEventCallback callback, double interval) {
    if (vexaQueue_Create(&queue) != VEXA_SUCCESS) {
      queue = 0;
      return;
    }
    if (vexaEvent_CreateTimer(&timer, queue, callback, interval, nullptr) != VEXA_SUCCESS)
      timer = 0;
  }
  void destroyTimer() {
    if (timer != 0) vexaEvent_DestroyEx(timer, nullptr);
    timer = 0;
  }
  void destroyQueue() {
    if (queue != 0) vexaQueue_DestroyEx(queue, nullptr, nullptr);
    queue = 0;
  }
};

void startJitterSeeding() {
  jitterCount.store(0, std::memory_order_relaxed);
  jitterRunning.store(true, std::memory_order_relaxed);
  vexaThread* thread = nullptr;
  if (threadStartFails.load() ||
      _vexaThread_Create(&thread, countJitter, nullptr) != VEXA_SUCCESS) {
    jitterRunning.store(false, std::memory_order_relaxed);
    _vexa_derror(
        "Unable to launch jitter thread.  Generated keys are INSECURE due to lack of "
        "entropy.");
    return;
  }
  // The mixing waits for a timer of its own queue, which this thread
  // dispatches, so that it follows the library clock as the decrements
  // do. Both timers exist once the dispatcher's thread starts.
  TimedQueue mixes;
  mixes.create(mixCount, kMixSeconds);
  TimedQueue decrements;
  decrements.create(takeFromCount, kDecrementSeconds);
  vexaDispatcher dispatcher = 0;
  if (decrements.queue != 0 &&
      vexaDispatcher_CreateEx(&dispatcher, decrements.queue, -1) != VEXA_SUCCESS)
    dispatcher = 0;
  while (!generatorSeeded()) {
    if (mixes.timer != 0) {
      vexaQueue_TimedDispatch(mixes.queue, -1);
    } else {
      _vexa_Sleep(kMixSeconds);
      mixCount(0, nullptr, nullptr);
    }
  }
  mixes.destroyTimer();
  mixes.destroyQueue();
  decrements.destroyTimer();
  if (dispatcher != 0) vexaDispatcher_Destroy(dispatcher);
  decrements.destroyQueue();
  jitterRunning.store(false, std::memory_order_relaxed);
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
}

}  // namespace

void vantikSeedRandom(const void* pool, uint32_t size) {
  if (pool != nullptr && size > 0) sslSlots.RAND_seed(pool, static_cast<int>(size));
  if (generatorSeeded()) return;
  unsigned char bytes[kSystemBytes];
  if (systemRandomBytes(bytes, sizeof bytes)) sslSlots.RAND_seed(bytes, sizeof bytes);
  if (generatorSeeded()) return;
  startJitterSeeding();
}

void vantikReportUnseeded(int queries) { unseededReports.store(queries); }

void vantikFailJitterThreadStart(bool fail) { threadStartFails.store(fail); }

uint32_t vantikJitterCount() { return jitterCount.load(std::memory_order_relaxed); }

vexaThreadFunction vantikJitterThreadFunction() { return countJitter; }

}  // namespace vexa::qvd
