/* vexa/pool.h: pools of fixed-size chunks carved from large blocks, with
 * per-thread caches so that most takes and returns need no lock, and idle
 * blocks given back to the system by a reclaim pass. Included by
 * vexa_internal.h.
 *
 * Every pool call carries the caller's unit name and line (the macros below
 * fill them in), which only the dump and the finalise callbacks see.
 * Lock order: the registry lock before a pool lock. */
#ifndef VEXA_POOL_H
#define VEXA_POOL_H

#include "../vexa.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaPool vexaPool;
typedef void (*vexaPoolChunkCallback)(void* chunk);

/* Makes the process's pool registry once (later calls return 0); 19 on
 * failure. threadCaches 1 turns per-thread caches on, also on a later call
 * (caches are never turned off). A pool made before this call makes the
 * registry without caches. */
VEXA_API vexaStatus _vexaPool_CreateCC(int32_t threadCaches);
VEXA_API void _vexaPool_DestroyCC(void);

/* A new pool, or none. The pool keeps a pointer to the chunk's block at
 * linkOffset inside every chunk; the chunk's owner leaves those bytes alone.
 * A refresh count of 0 counts as 1. */
VEXA_API vexaPool* _vexaPool_CreateReal(int32_t chunksPerBlock, uint32_t chunkSize,
                                        int32_t linkOffset, vexaPoolChunkCallback init,
                                        vexaPoolChunkCallback finalise, int32_t minimumBlocks,
                                        int32_t refreshCount, const char* unit, int32_t line);
VEXA_API void _vexaPool_DestroyReal(vexaPool* pool, const char* unit, int32_t line);
/* A chunk, or none when memory is exhausted. */
VEXA_API void* _vexaPool_GetReal(vexaPool* pool, const char* unit, int32_t line);
/* A chunk of another pool (same link offset) is reported and goes back to
 * its own pool; a chunk returned twice to an otherwise idle block is
 * reported and refused. */
VEXA_API void _vexaPool_ReturnReal(vexaPool* pool, void* chunk, const char* unit, int32_t line);
/* Capacity (chunks per block x blocks) and chunks available; returns the
 * bytes the pool holds. */
VEXA_API uint64_t _vexaPool_GetStats(vexaPool* pool, uint32_t* capacity, uint32_t* available);
/* One 60-second reclaim timer per pool on the given queue; 27 when the
 * timers run already, 3 for queue 0, 4 before the registry exists. */
VEXA_API vexaStatus _vexaPool_StartReclaimTimers(uint32_t queue);
VEXA_API void _vexaPool_StopReclaimTimers(void);
/* Writes every pool's statistics and block maps to the error log. */
VEXA_API void _vexaPool_DumpAll(void);
/* The library's global thread hook: registers the calling thread's cache,
 * runs function(argument), unregisters. */
VEXA_API void* _vexaPool_ThreadHook(vexaThreadFunction function, void* argument);
/* Gives the calling thread a cache (a no-op when it has one). */
VEXA_API void _vexaPool_RegisterThread(void);
/* Returns the calling thread's cached chunks and frees its cache. */
VEXA_API void _vexaPool_UnregisterThread(void);

#define _vexaPool_Create(chunksPerBlock, chunkSize, linkOffset, init, finalise, minimumBlocks, \
                         refreshCount)                                                         \
  _vexaPool_CreateReal(chunksPerBlock, chunkSize, linkOffset, init, finalise, minimumBlocks,   \
                       refreshCount, __FILE__, __LINE__)
#define _vexaPool_Destroy(pool) _vexaPool_DestroyReal(pool, __FILE__, __LINE__)
#define _vexaPool_Get(pool) _vexaPool_GetReal(pool, __FILE__, __LINE__)
#define _vexaPool_Return(pool, chunk) _vexaPool_ReturnReal(pool, chunk, __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* VEXA_POOL_H */
