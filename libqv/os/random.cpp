// The library's random-number source: a 15-bit linear congruential
// generator (values 0 to 32767, the range every caller of _vexa_Rand was
// written for), shared by the process under a lock and seeded from the
// clock on first use.
#include "vexa_internal.h"

namespace {

vexaOnce setupOnce = VEXA_ONCE_INIT;
bool ready = false;
vexaMutex lock;
uint32_t generator = 1;
uint32_t lastSeed = 0;

// seed = seconds << 8 | bits 16 to 23 of the nanoseconds.
void seedFromClock() {
  vexaTimeSpec now;
  _vexa_GetCurrentTime(&now);
  lastSeed = (now.seconds << 8) | ((now.nanoseconds >> 16) & 0xFF);
  generator = lastSeed;
}

void setup() {
  if (__vexaMutex_Create(&lock) != VEXA_SUCCESS) {
    _vexa_derror("Out of memory initializing random");
    return;
  }
  seedFromClock();
  ready = true;
}

}  // namespace

extern "C" {

int _vexa_Rand(void) {
  __vexaThread_Once(&setupOnce, setup);
  if (!ready) return 0;
  __vexaMutex_Lock(&lock);
  generator = generator * 1103515245u + 12345u;
  int value = static_cast<int>((generator >> 16) & 0x7FFF);
  __vexaMutex_Unlock(&lock);
  return value;
}

void _vexa_SeedRandom(void) {
  __vexaThread_Once(&setupOnce, setup);
  if (!ready) return;
  __vexaMutex_Lock(&lock);
  seedFromClock();
  __vexaMutex_Unlock(&lock);
}

}  // extern "C"
