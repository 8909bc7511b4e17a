/* vexa/buffer.h: the reference-counted byte buffer that holds encoded
 * messages. Its header comes from a pool; its data either follows the
 * header inside the same chunk (inline) or lies in a separate heap block.
 * Included by vexa_internal.h. */
#ifndef VEXA_BUFFER_H
#define VEXA_BUFFER_H

#include "../vexa.h"
#include "pool.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaBuffer {
  unsigned char* data;
  uint32_t size;      /* bytes */
  int32_t references; /* changed atomically */
  vexaPool* pool;     /* where the header came from, or none */
  uint8_t lockMade;
  vexaMutex lock;
  void* poolLink; /* the pool keeps its block link here */
} vexaBuffer;

/* A buffer with separate data from the default header pool; a size of 1 to
 * 31 is raised to 32. Reference count 1. None when memory fails. */
VEXA_API vexaBuffer* _vexaBuffer_Create(uint32_t size);
/* A pool of buffers with inlineSize bytes of data inside the chunk. */
VEXA_API vexaStatus _vexaBuffer_CreatePool(vexaPool** pool, int32_t count, uint32_t inlineSize);
/* Inline when the pool's chunks hold exactly a header plus size bytes;
 * otherwise separate data from the default pool. */
VEXA_API vexaBuffer* _vexaBuffer_CreateFromPool(vexaPool* pool, uint32_t size);
VEXA_API vexaStatus _vexaBuffer_InitDefaultPool(void);
/* Grows the data by n bytes, keeping its contents; 19 on failure. */
VEXA_API vexaStatus _vexaBuffer_Expand(vexaBuffer* buffer, uint32_t n);
VEXA_API void _vexaBuffer_Retain(vexaBuffer* buffer);
/* Drops a reference; the last frees the buffer. */
VEXA_API void _vexaBuffer_Release(vexaBuffer* buffer);
/* 3 for a missing out, 4 before _vexaBuffer_InitDefaultPool. */
VEXA_API vexaStatus _vexaBuffer_GetPoolStats(uint32_t* capacity, uint32_t* available);
/* A new buffer of newSize bytes (sized as by _vexaBuffer_Create) holding a
 * copy of length bytes of source from offset (newSize at least length).
 * None when memory fails or the range is not inside the source. */
VEXA_API vexaBuffer* _vexaBuffer_Copy(const vexaBuffer* source, uint32_t offset, uint32_t length,
                                      uint32_t newSize);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_BUFFER_H */
