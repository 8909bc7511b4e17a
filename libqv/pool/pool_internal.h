// What the library's other units and the tests need of the pools and
// buffers but the library does not export: the reclaim pass of one pool,
// the seam through which the events layer makes the 60-second reclaim
// timers, a look at the calling thread's cache, and the default
// buffer-header pool's teardown at process detach.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::pool {

inline constexpr double kReclaimSeconds = 60.0;
// A thread gives its returned chunks back once it holds this many, or
// chunks of this many bytes (large chunks, such as stream buffers, would
// otherwise keep whole blocks from going back).
inline constexpr int32_t kReturnedFlushCount = 256;
inline constexpr uint64_t kReturnedFlushBytes = uint64_t{2} << 20;
inline constexpr uint32_t kRegistrySize = 128;
inline constexpr uint32_t kThreadListsSize = 128;

// One reclaim pass over a pool, under its lock: a block whose carved chunks
// are all free is marked freeable; one already marked is freed while the
// pool has more blocks than its minimum. A block is thus given back after
// two passes in a row found it idle.
void reclaim(vexaPool* pool);

// How reclaim timers are made. `create` makes a repeating timer of
// `seconds` on `queue` that calls tick(closure); it returns the timer's id,
// or 0 when none could be made. `destroy` destroys a timer and calls
// done(closure) once the timer can no longer tick (possibly at once, on the
// calling thread); it returns false when the timer cannot be destroyed, and
// then done is not called.
struct ReclaimTimers {
  uint32_t (*create)(uint32_t queue, double seconds, void (*tick)(void* closure), void* closure);
  bool (*destroy)(uint32_t timer, void (*done)(void* closure), void* closure);
};

// Installs the timer maker (none removes it). Without one, starting the
// reclaim timers only records the queue and makes no timers. The table must
// outlive its use.
void installReclaimTimers(const ReclaimTimers* timers);
// The queue the reclaim timers run on, 0 while they are off.
uint32_t reclaimQueue();

// The chunk size a pool was made with.
uint32_t chunkSizeOf(const vexaPool* pool);

// Declares that a free chunk's bytes from `offset` on need not be kept
// (such as a buffer's data behind its header), so that releasing idle
// memory may give their pages back. An offset that would take in the
// chunk's link to its block, or lies past the chunk, is ignored.
void setDiscardableFrom(vexaPool* pool, uint32_t offset);

// For a quiet moment after much memory was let go at once (a long write
// backlog dropped or written): the calling thread's returned chunks go back
// to their pools, every pool frees its idle blocks beyond its minimum but
// one spare, the blocks that stay give back the pages of their free chunks
// (in pools that declared what of a free chunk need not be kept), and the
// allocator gives its free pages back to the system. Takes the registry
// and pool locks, so no caller holds a pool lock; a call while another one
// runs does nothing.
void releaseIdleMemory();

// The calling thread's cache: lists it holds and returned chunks it keeps.
struct ThreadCacheCounts {
  int32_t takenLists;
  int32_t returnedLists;
  int32_t returnedHeld;
};
// False when the calling thread has no cache.
bool threadCacheCounts(ThreadCacheCounts* counts);

}  // namespace vexa::pool

namespace vexa::buffer {

// The default buffer-header pool, or none before _vexaBuffer_InitDefaultPool.
vexaPool* defaultPool();
// Destroys the default buffer-header pool (process detach); buffers made
// from it must all be released.
void destroyDefaultPool();

}  // namespace vexa::buffer
