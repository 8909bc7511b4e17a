/* vexa/dpa.h: the two sequence containers of pointers: vexaDpa, a growable
 * array (optionally kept sorted), and vexaDpq, a double-ended queue in a
 * power-of-two ring. Neither locks, neither owns the pointers it holds.
 * Included by vexa_internal.h. */
#ifndef VEXA_DPA_H
#define VEXA_DPA_H

#include "../vexa.h"
#include "pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The count is readable and may be lowered to drop items from the end.
 * A pooled array takes its header from a pool of 40-byte chunks and a
 * one-item array from a pool of 16-byte chunks, whose block links lie in
 * the last 8 bytes of each chunk (link offset = chunk size - 8); a pool with
 * smaller chunks is refused. */
typedef struct vexaDpa {
  int32_t count;
  int32_t capacity;
  void** items;
  vexaPool* headerPool; /* pooled arrays only */
  vexaPool* slotPool;   /* 16-byte chunks for a capacity-1 item array */
} vexaDpa;

/* negative, 0 or positive for a before, equal to, or after b */
typedef int (*vexaDpaCompare)(const void* a, const void* b);

VEXA_API vexaDpa* _vexaDpa_Create(int32_t capacity);
VEXA_API vexaDpa* _vexaDpa_CreatePooled(int32_t capacity, vexaPool* headerPool,
                                        vexaPool* slotPool);
/* Frees the array, not its items; returns none. */
VEXA_API vexaDpa* _vexaDpa_Destroy(vexaDpa* array);
VEXA_API int _vexaDpa_Add(vexaDpa* array, void* item);
VEXA_API int _vexaDpa_AddDpa(vexaDpa* array, const vexaDpa* other);
VEXA_API int _vexaDpa_AddOrdered(vexaDpa* array, void* item, vexaDpaCompare compare);
VEXA_API vexaDpa* _vexaDpa_Copy(const vexaDpa* array);
/* Index of the first equal pointer, or ~count. */
VEXA_API int32_t _vexaDpa_Find(const vexaDpa* array, const void* item);
/* Index of a matching item, or ~(insertion point). */
VEXA_API int32_t _vexaDpa_FindOrdered(const vexaDpa* array, const void* item,
                                      vexaDpaCompare compare);
/* Removes the first equal pointer (the last item fills its place); its
 * former index, or a negative value. */
VEXA_API int32_t _vexaDpa_Remove(vexaDpa* array, const void* item);
VEXA_API int _vexaDpa_RemoveIndexOrdered(vexaDpa* array, int32_t index);
VEXA_API int32_t _vexaDpa_RemoveOrdered(vexaDpa* array, const void* item,
                                        vexaDpaCompare compare);

/* Items occupy ring positions head .. tail; the count is readable. */
typedef struct vexaDpq {
  uint32_t count;
  uint32_t capacity; /* a power of two */
  uint32_t mask;
  uint32_t initialCapacity;
  uint32_t head;
  uint32_t tail;
  void** items;
} vexaDpq;

VEXA_API vexaDpq* _vexaDpq_Create(uint32_t capacity);
VEXA_API void _vexaDpq_Destroy(vexaDpq* deque);
VEXA_API int _vexaDpq_Push(vexaDpq* deque, void* item);
VEXA_API int _vexaDpq_PushFirst(vexaDpq* deque, void* item);
VEXA_API void* _vexaDpq_Pop(vexaDpq* deque);
VEXA_API void* _vexaDpq_PopLast(vexaDpq* deque);
/* Removes the item at a ring position; the position the following item
 * now has, or -1 when none follows. */
VEXA_API int32_t _vexaDpq_Remove(vexaDpq* deque, uint32_t position);
VEXA_API int _vexaDpq_Grow(vexaDpq* deque);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_DPA_H */
