/* vexa/hash.h: six chained hash tables of one design (power-of-two bucket
 * arrays, doubling before an insert at load factor 1, newest entry first in
 * its chain): vexaHash (byte-string keys, optionally pooled, optional key
 * copies), vexaStringHash (copied text keys), vexaU32Hash, vexaU64Hash,
 * vexaVoidMap (pointer keys) and vexaI32Map (32-bit keys and values,
 * emptied in constant time). None locks; the owner serialises access. None
 * owns the values stored in it. Included by vexa_internal.h.
 *
 * Pools handed to the pooled forms keep their block links in the last 8
 * bytes of each chunk (link offset = chunk size - 8); the tables use the
 * rest, and refuse a pool whose chunks are too small for their piece. The
 * pools that the tables make themselves are made so. */
#ifndef VEXA_HASH_H
#define VEXA_HASH_H

#include "../vexa.h"
#include "pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- vexaHash: byte-string keys -------------------------------------- */

typedef struct vexaHash vexaHash;

/* Iteration over a vexaHash: buckets in index order, each chain newest
 * first. The current entry may be removed or replaced while iterating. */
typedef struct vexaHashIterator {
  uint32_t nextBucket;
  void* entry;
  void** link; /* the link that points at the current entry */
  vexaHash* table;
  int32_t removed; /* the last step removed the current entry */
} vexaHashIterator;

/* The pools a pooled vexaHash takes its pieces from. */
typedef struct vexaHashPools {
  vexaPool* header;    /* 64-byte chunks */
  vexaPool* entry;     /* 40-byte chunks */
  vexaPool* key;       /* keys up to the chunk size minus 8 */
  vexaPool* oneBucket; /* 16-byte chunks, while the table has one bucket */
} vexaHashPools;

/* The bucket count is rounded up to a power of two; 0 makes no table. */
VEXA_API vexaHash* _vexaHash_Create(uint32_t buckets);
VEXA_API vexaHash* _vexaHash_CreatePooled(uint32_t buckets, vexaPool* header, vexaPool* entry,
                                          vexaPool* key, vexaPool* oneBucket);
VEXA_API vexaStatus _vexaHash_CreatePools(vexaHashPools* pools, uint32_t keyChunkSize);
VEXA_API void _vexaHash_DestroyPools(vexaHashPools* pools);
/* Frees entries, key copies, buckets and header; returns none. */
VEXA_API vexaHash* _vexaHash_Destroy(vexaHash* table);
VEXA_API uint32_t _vexaHash_Count(const vexaHash* table);
/* A length of 0 means a NUL-terminated text; a hash of 0 means the key
 * hash. */
VEXA_API void* _vexaHash_Get(vexaHash* table, const void* key, uint32_t length, uint32_t hash);
/* The value of an entry with equal key bytes whose stored key is not this
 * very pointer, or none. */
VEXA_API void* _vexaHash_GetOther(vexaHash* table, const void* key, uint32_t length,
                                  uint32_t hash);
/* Inserts or replaces; a null value removes the key. 1, or 0 when nothing
 * was removed or memory failed. */
VEXA_API int _vexaHash_Set(vexaHash* table, const void* key, uint32_t length, uint32_t hash,
                           int copyKey, void* value);
/* h = h * 39 + each big-endian 16-bit unit (an odd last byte alone); 0
 * becomes 0xFFFFFFFF. */
VEXA_API uint32_t _vexaHash_KeyHash(const void* key, uint32_t length);
VEXA_API void _vexaHash_IteratorInit(vexaHash* table, vexaHashIterator* iterator);
VEXA_API int _vexaHash_Next(vexaHashIterator* iterator, const void** key, void** value);
VEXA_API int _vexaHash_NextWithLength(vexaHashIterator* iterator, const void** key,
                                      uint32_t* length, void** value);
VEXA_API void _vexaHash_RemoveCurrent(vexaHashIterator* iterator);
/* Replaces key and value of the current entry in place; the new key must
 * hash like the old one. 1, or 0 when a key copy failed. */
VEXA_API int _vexaHash_SetCurrent(vexaHashIterator* iterator, const void* key, uint32_t length,
                                  int copyKey, void* value);

/* ---- vexaStringHash: copied text keys -------------------------------- */

typedef struct vexaStringHash vexaStringHash;

VEXA_API vexaStringHash* _vexaStringHash_Create(uint32_t buckets);
VEXA_API vexaStringHash* _vexaStringHash_Destroy(vexaStringHash* table);
VEXA_API uint32_t _vexaStringHash_Count(const vexaStringHash* table);
/* Frees every entry and key copy; 3 for no table. */
VEXA_API vexaStatus _vexaStringHash_Empty(vexaStringHash* table);
/* 0 found, 35 missing, 3 for no table or key. */
VEXA_API vexaStatus _vexaStringHash_Get(vexaStringHash* table, const char* key, void** value);
/* Inserts (copying the key) or replaces; 0, 19 or 3. */
VEXA_API vexaStatus _vexaStringHash_Set(vexaStringHash* table, const char* key, void* value);
/* 0 whether or not the key was there; 3 for no table or key. */
VEXA_API vexaStatus _vexaStringHash_Remove(vexaStringHash* table, const char* key);
/* One iteration at a time, kept inside the table: non-empty buckets, the
 * one that became non-empty last first, each chain newest first. */
VEXA_API void _vexaStringHash_ResetIterator(vexaStringHash* table);
VEXA_API int _vexaStringHash_Next(vexaStringHash* table, const char** key, void** value);
VEXA_API void _vexaStringHash_RemoveCurrent(vexaStringHash* table);

/* ---- vexaU32Hash and vexaU64Hash: integer keys ----------------------- */

typedef struct vexaU32Hash vexaU32Hash;
typedef struct vexaU64Hash vexaU64Hash;

typedef struct vexaU32HashIterator {
  uint32_t nextBucket;
  void* entry;
  void** link;
  vexaU32Hash* table;
  int32_t removed;
} vexaU32HashIterator;

typedef struct vexaU64HashIterator {
  uint32_t nextBucket;
  void* entry;
  void** link;
  vexaU64Hash* table;
  int32_t removed;
} vexaU64HashIterator;

VEXA_API vexaU32Hash* _vexaU32Hash_Create(uint32_t buckets);
VEXA_API vexaU32Hash* _vexaU32Hash_Destroy(vexaU32Hash* table);
VEXA_API uint32_t _vexaU32Hash_Count(const vexaU32Hash* table);
/* 0 found, 35 missing, 3 for no table. */
VEXA_API vexaStatus _vexaU32Hash_Get(vexaU32Hash* table, uint32_t key, void** value);
/* Inserts; 27 for a key already present (its value stays), 19 on memory. */
VEXA_API vexaStatus _vexaU32Hash_Set(vexaU32Hash* table, uint32_t key, void* value);
/* 0 and the old value (out may be none), or 3 when the key is missing. */
VEXA_API vexaStatus _vexaU32Hash_Remove(vexaU32Hash* table, uint32_t key, void** oldValue);
VEXA_API void _vexaU32Hash_IteratorInit(vexaU32Hash* table, vexaU32HashIterator* iterator);
VEXA_API int _vexaU32Hash_Next(vexaU32HashIterator* iterator, uint32_t* key, void** value);
VEXA_API void _vexaU32Hash_RemoveCurrent(vexaU32HashIterator* iterator);

VEXA_API vexaU64Hash* _vexaU64Hash_Create(uint32_t buckets);
VEXA_API vexaU64Hash* _vexaU64Hash_Destroy(vexaU64Hash* table);
VEXA_API uint32_t _vexaU64Hash_Count(const vexaU64Hash* table);
VEXA_API vexaStatus _vexaU64Hash_Get(vexaU64Hash* table, uint64_t key, void** value);
/* Inserts or replaces; 0 or 19. */
VEXA_API vexaStatus _vexaU64Hash_Set(vexaU64Hash* table, uint64_t key, void* value);
VEXA_API void _vexaU64Hash_Remove(vexaU64Hash* table, uint64_t key);
VEXA_API void _vexaU64Hash_Empty(vexaU64Hash* table);
VEXA_API void _vexaU64Hash_IteratorInit(vexaU64Hash* table, vexaU64HashIterator* iterator);
VEXA_API int _vexaU64Hash_Next(vexaU64HashIterator* iterator, uint64_t* key, void** value);
VEXA_API void _vexaU64Hash_RemoveCurrent(vexaU64HashIterator* iterator);

/* ---- vexaVoidMap: pointer keys ----------------------------------------- */

typedef struct vexaVoidMap vexaVoidMap;

VEXA_API vexaVoidMap* _vexaVoidMap_Create(uint32_t buckets);
/* A pool of 32-byte entries, 100 per block, for pooled maps. */
VEXA_API vexaPool* _vexaVoidMap_CreatePool(void);
VEXA_API vexaVoidMap* _vexaVoidMap_CreatePooled(uint32_t buckets, vexaPool* entryPool);
VEXA_API vexaVoidMap* _vexaVoidMap_Destroy(vexaVoidMap* map);
VEXA_API uint32_t _vexaVoidMap_Count(const vexaVoidMap* map);
VEXA_API vexaStatus _vexaVoidMap_Empty(vexaVoidMap* map);
/* 0 found, 35 missing, 3 for no map. */
VEXA_API vexaStatus _vexaVoidMap_Get(vexaVoidMap* map, const void* key, void** value);
VEXA_API vexaStatus _vexaVoidMap_GetInt(vexaVoidMap* map, const void* key, int64_t* value);
/* Inserts or replaces; 0, 19 or 3. */
VEXA_API vexaStatus _vexaVoidMap_Set(vexaVoidMap* map, const void* key, void* value);
VEXA_API vexaStatus _vexaVoidMap_SetInt(vexaVoidMap* map, const void* key, int64_t value);
VEXA_API void _vexaVoidMap_Remove(vexaVoidMap* map, const void* key);
/* One iteration at a time, kept inside the map, in the order of
 * vexaStringHash. */
VEXA_API void _vexaVoidMap_IteratorInit(vexaVoidMap* map);
VEXA_API int _vexaVoidMap_Next(vexaVoidMap* map, const void** key, void** value);
VEXA_API int _vexaVoidMap_NextInt(vexaVoidMap* map, const void** key, int64_t* value);
VEXA_API void _vexaVoidMap_RemoveCurrent(vexaVoidMap* map);
VEXA_API void _vexaVoidMap_SetCurrent(vexaVoidMap* map, void* value);
VEXA_API void _vexaVoidMap_SetCurrentInt(vexaVoidMap* map, int64_t value);

/* ---- vexaI32Map: 32-bit keys to 32-bit values, constant-time empty --- */

typedef struct vexaI32Map vexaI32Map;

typedef struct vexaI32MapIterator {
  uint32_t nextBucket;
  void* entry;
  void** link;
  vexaI32Map* table;
  int32_t removed;
} vexaI32MapIterator;

typedef struct vexaI32MapPools {
  vexaPool* header;    /* 64-byte chunks */
  vexaPool* entry;     /* 32-byte chunks */
  vexaPool* oneBucket; /* 16-byte chunks */
} vexaI32MapPools;

VEXA_API vexaI32Map* _vexaI32Map_Create(uint32_t buckets);
VEXA_API vexaI32Map* _vexaI32Map_CreatePooled(uint32_t buckets, vexaPool* header,
                                              vexaPool* entry, vexaPool* oneBucket);
VEXA_API vexaStatus _vexaI32Map_CreatePools(vexaI32MapPools* pools);
VEXA_API void _vexaI32Map_DestroyPools(vexaI32MapPools* pools);
VEXA_API vexaI32Map* _vexaI32Map_Destroy(vexaI32Map* map);
VEXA_API uint32_t _vexaI32Map_Count(const vexaI32Map* map);
/* Every entry becomes stale at once; 3 for no map. */
VEXA_API vexaStatus _vexaI32Map_Empty(vexaI32Map* map);
VEXA_API vexaStatus _vexaI32Map_Get(vexaI32Map* map, uint32_t key, int32_t* value);
VEXA_API vexaStatus _vexaI32Map_Set(vexaI32Map* map, uint32_t key, int32_t value);
VEXA_API void _vexaI32Map_Remove(vexaI32Map* map, uint32_t key);
VEXA_API void _vexaI32Map_IteratorInit(vexaI32Map* map, vexaI32MapIterator* iterator);
VEXA_API int _vexaI32Map_Next(vexaI32MapIterator* iterator, uint32_t* key, int32_t* value);
VEXA_API void _vexaI32Map_RemoveCurrent(vexaI32MapIterator* iterator);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_HASH_H */
