// Seeding of the TLS library's random generator, for the certificate kit
// at its start and for every configuration of a TLS role. The TLS
// libraries must be bound (ssl_binding.h) and the client library open: the
// jitter seeding runs on a private queue of the library, with its timers.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

// Mixes the saved pool in (when given), then 20 bytes of the operating
// system's random source when the generator reports that it is not
// seeded, then, when it still does, jitter seeding: a thread that counts
// as fast as it can while a timer on a private queue takes 500 from the
// count every 0.005 s, and every 0.25 s the count's 4 bytes mixed in with
// an entropy estimate of 1.0, until the generator reports seeded. Both
// intervals are measured on the library clock. When the thread cannot be
// started, logs "Unable to launch jitter thread.  Generated keys are
// INSECURE due to lack of entropy." and returns. Called by one thread at a
// time.
void vantikSeedRandom(const void* pool, uint32_t size);

// Test seams. The generator of this platform is always seeded, so the
// jitter seeding is reached only through them.
// The next `queries` asks whether the generator is seeded answer no.
void vantikReportUnseeded(int queries);
// While set, the jitter thread fails to start.
void vantikFailJitterThreadStart(bool fail);
// The jitter count (written by the jitter thread and the timer; read
// without order).
uint32_t vantikJitterCount();
// The jitter thread's function, so that a thread hook can tell it apart
// from the other threads the seeding starts.
vexaThreadFunction vantikJitterThreadFunction();

}  // namespace vexa::qvd
