/* vexa/objectid.h: the object registry. Every object the API hands out is
 * addressed by a 32-bit id; the registry maps ids to objects, one table per
 * object type, and gives each object a common header: type, id, reference
 * count, its own recursive lock, a destructor and a removed mark. Ids 1 to
 * 1000 are set by the library for its own objects (per type); ids from 1001
 * are assigned and unique across types. Included by vexa_internal.h.
 *
 * Every lookup takes a reference that the caller releases. Destroying an
 * object removes its id at once; the memory goes with the last reference.
 * Holders check _vexaObjectId_IsInvalid after every wait. Lock order: an
 * object's own lock before a table lock; the id lock never together with a
 * table lock. */
#ifndef VEXA_OBJECTID_H
#define VEXA_OBJECTID_H

#include "../vexa.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object types with tables of their own; every other type shares one. */
#define VEXA_OBJECT_EVENT 1
#define VEXA_OBJECT_QUEUE 2
#define VEXA_OBJECT_QUEUE_GROUP 3
#define VEXA_OBJECT_TRANSPORT 4
#define VEXA_OBJECT_DISPATCHER 5
/* The HTTP interfaces of libqvhttp. */
#define VEXA_OBJECT_HTTP_INTERFACE 6

/* Header flags. */
#define VEXA_OBJECT_STUB 0x1u
#define VEXA_OBJECT_REMOVED 0x2u

typedef void (*vexaObjectDestructor)(void* object);

/* The common header at the start of every object record. A record shorter
 * than the header (at least 16 bytes) keeps only the flags word, with the
 * stub bit, and a pointer to a separate header. */
typedef struct vexaObjectHeader {
  uint32_t flags;
  int32_t type;
  uint32_t id;
  int32_t references;
  vexaObjectDestructor destructor;
  vexaMutex lock;
} vexaObjectHeader;

VEXA_API vexaStatus _vexaObjectId_CreateInBuffer(void* record, uint32_t length, int32_t type,
                                                 vexaObjectDestructor destructor);
/* Assigns a new id above 1000 and registers the object under it. */
VEXA_API vexaStatus _vexaObjectId_Set(void* object, vexaObjectId* id);
/* Registers the object under a library id of at most 1000. */
VEXA_API vexaStatus _vexaObjectId_SetPrivileged(void* object, vexaObjectId id);
/* Looks up with a reference for the caller, optionally locked, optionally
 * removing the id (the destroy path). */
VEXA_API vexaStatus _vexaObjectId_GetEx(vexaObjectId id, int32_t type, void** object, int lock,
                                        int remove);
/* 0 for an object of that type, 31 of another type, 35 for none. */
VEXA_API vexaStatus _vexaObjectId_Verify(vexaObjectId id, int32_t type);
VEXA_API vexaObjectId _vexaObjectId_GetId(const void* object);
VEXA_API int _vexaObjectId_IsInvalid(const void* object);
VEXA_API void _vexaObjectId_Lock(void* object);
VEXA_API void _vexaObjectId_Unlock(void* object);
VEXA_API vexaStatus _vexaObjectId_Retain(void* object);
VEXA_API vexaStatus _vexaObjectId_ReleaseEx(void* object, int unlockFirst);
/* Removes the id and marks the object removed, keeping the reference. */
VEXA_API vexaStatus _vexaObjectId_RemoveObject(void* object);
/* Wait on a condition with the object's own lock, which the caller holds. */
VEXA_API vexaStatus _vexaObjectId_Wait(void* object, vexaCondition* condition);
VEXA_API vexaStatus _vexaObjectId_TimedWait(void* object, vexaCondition* condition,
                                            double seconds);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_OBJECTID_H */
