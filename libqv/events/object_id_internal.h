// The registry's library-internal side: the tables that library open
// builds, the guard under which an object's removed mark is set, and the
// walks that the last close needs.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa_internal.h"

namespace vexa::registry {

// Builds the tables and the global id set (the first library open); 19
// when memory fails. The counter is not touched.
vexaStatus buildTables();
// Frees them (process detach).
void destroyTables();

// Locks that an object type holds while the removed mark is set, so that
// code holding them sees the object either live or removed (queues pass
// their dispatch lock).
struct RemovalGuard {
  void (*lock)(void* object);
  void (*unlock)(void* object);
};
void setRemovalGuard(int32_t type, RemovalGuard guard);

// The ids registered for a type, taken under its table's lock; throws
// std::bad_alloc when memory for the list runs out.
std::vector<vexaObjectId> idsOfType(int32_t type);
// The smallest id of the type above `after`, or 0: a walk that needs no
// list.
vexaObjectId nextIdOfType(int32_t type, vexaObjectId after);

int32_t referencesOf(const void* object);

// The live object an id names, with a reference, or none: the table lookup
// of _vexaObjectId_GetEx without taking the object's own lock. A removal
// under way may still be missed, as if the lookup came just before it, so
// the caller must check the removed mark again under the lock that guards
// the removal (a queue's dispatch lock), as a dispatch does.
void* find(vexaObjectId id, int32_t type);

// Sets the id counter and the wrap flag (for tests of id assignment).
void setCounter(uint32_t value, bool wrapped);

}  // namespace vexa::registry
