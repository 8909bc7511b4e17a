/* vexa/dr.h: the record store, one file of 512-byte blocks that holds
 * variable-length records addressed by 64-bit record ids (from 256) with a
 * caller tag. Every record version begins at a block boundary behind a
 * 36-byte header protected by CRC-32, a delete writes a one-block tombstone,
 * and opening the file rebuilds the record table and the free space from a
 * scan of the headers. Certified-messaging ledgers, the cache, the relay
 * agent and the daemons keep their state in record stores.
 *
 * Not locked: the owner serialises every call on one store. Every operation
 * that returns 0 has written everything that a later open needs; the
 * write-through flag or _vexaDr_Synchronize decide when it reaches the disk.
 * After a crash at any point the next open finds every record at its last
 * completed version. When a write, resize or flush of the file fails, the
 * store refuses further changes (with that status) until it is reopened;
 * reads go on. Data are opaque bytes; lengths are at most 2^31 - 1.
 * Included by vexa_internal.h. */
#ifndef VEXA_DR_H
#define VEXA_DR_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexaDr vexaDr;

/* The flags argument of _vexaDr_Open. */
typedef enum DrOpenFlags {
  VEXA_DR_CREATE = 0x02,        /* create the file when it does not exist */
  VEXA_DR_WRITE_THROUGH = 0x04, /* each write reaches the disk before it returns */
  VEXA_DR_SHARE_WRITE = 0x10    /* others may also write (else they may only read) */
} DrOpenFlags;

/* Called by _vexaDr_Scan for a live record; a non-zero result stops the
 * scan. The tag is the caller tag as an unsigned 32-bit value. */
typedef int64_t (*vexaDrScanCallback)(vexaDr* store, uint64_t id, uint64_t length, uint64_t tag,
                                      void* closure);

/* 0 and the store; 3 without store or name; 19; 27 when the file is locked
 * or access is denied; 73 when it cannot be opened otherwise (missing
 * without VEXA_DR_CREATE) or is shorter than 36 bytes; 72 when its file
 * header is wrong (the file is then left as it is); 74 on an I/O error. A
 * damaged file opens with its readable records; the damage is logged. */
VEXA_API vexaStatus _vexaDr_Open(vexaDr** store, const char* name, uint32_t flags);
/* Gives free blocks at the end back, flushes and closes the file, frees the
 * store; 0, or 74 when the flush or close fails; 3 for no store. */
VEXA_API vexaStatus _vexaDr_Close(vexaDr* store);
/* 0 and the new id; 3 for a missing argument or a length of 0 or less. */
VEXA_API vexaStatus _vexaDr_Append(vexaDr* store, uint64_t* id, const void* data, int32_t length,
                                   int32_t tag);
/* Writes a new version of a live record (the tag stays); 3 for a missing
 * argument, a length of 0 or less, or an id that is unknown or deleted. */
VEXA_API vexaStatus _vexaDr_Update(vexaDr* store, uint64_t id, const void* data, int32_t length);
/* Writes a tombstone; 0 also for a record already deleted; 3 for no store or
 * an unknown id. */
VEXA_API vexaStatus _vexaDr_Delete(vexaDr* store, uint64_t id);
/* Forgets a live record without writing anything: its blocks become free,
 * and it comes back at the next open unless they were overwritten by then;
 * 3 for no store or an unknown or deleted id; 19. */
VEXA_API vexaStatus _vexaDr_LazyDelete(vexaDr* store, uint64_t id);
/* 0 with the data in the buffer, header and data checked; 3 for no store or
 * buffer or a negative size; 35 unknown or deleted; 70 buffer smaller than
 * the record; 74 when the record on disk does not check or a read fails;
 * 71 when the file ends before the header. */
VEXA_API vexaStatus _vexaDr_Get(vexaDr* store, uint64_t id, void* buffer, int32_t size);
/* As _vexaDr_Get, reading the data without the header and without checks. */
VEXA_API vexaStatus _vexaDr_GetNoCrc(vexaDr* store, uint64_t id, void* buffer, int32_t size);
/* 0 with the length and tag of a live record (either out may be none); 3
 * for no store or an unknown or deleted id. */
VEXA_API vexaStatus _vexaDr_DescribeId(vexaDr* store, uint64_t id, int32_t* length, int32_t* tag);
/* Calls the callback for each live record in ascending id order until it
 * returns non-zero; 0 also when stopped; 3 without store or callback; 19.
 * The callback may append, update and delete: a record deleted during the
 * scan is skipped, one appended is not visited. */
VEXA_API vexaStatus _vexaDr_Scan(vexaDr* store, vexaDrScanCallback callback, void* closure);
/* Gives the free blocks at the end of the file back; 0 also when there is
 * nothing to give back; else the write or resize status. */
VEXA_API vexaStatus _vexaDr_Truncate(vexaDr* store);
/* Flushes the file to disk; 0, 74 on failure, 3 for no store. */
VEXA_API vexaStatus _vexaDr_Synchronize(vexaDr* store);
/* The smallest file size in bytes that truncation leaves; 0 or 3. */
VEXA_API vexaStatus _vexaDr_SetMinTruncSize(vexaDr* store, uint64_t size);

/* CRC-32 as the store keeps it (reflected, polynomial 0xEDB88320, initial
 * value and final complement 0xFFFFFFFF), a result of 0 stored as
 * 0xFFFFFFFF. Crc32 does a whole buffer; Crc32Begin gives the running value
 * of a buffer, not finished; Crc32Continue carries a running value over more
 * bytes and finishes it. */
VEXA_API uint32_t _vexaDr_Crc32(const void* data, size_t length);
VEXA_API uint32_t _vexaDr_Crc32Begin(const void* data, size_t length);
VEXA_API uint32_t _vexaDr_Crc32Continue(uint32_t running, const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_DR_H */
