// The object registry: ids to objects, one table per object type, the
// global set of assigned ids above 1000, and the reference counting and
// removal that every API object shares.
//
// A table's lock guards its map; the id lock guards the counter, the wrap
// flag and the global id set. The counter is set once per process and
// keeps growing across close and reopen.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "object_id_internal.h"
#include "os/mutex_hold.h"

namespace vexa::registry {
namespace {

constexpr uint32_t kFirstAssignedId = 1001;
// Ids 1 to 1000 are chosen by the caller through _vexaObjectId_SetPrivileged and never enter the
// global set; nextId gives out the rest.
constexpr uint32_t kLastPrivilegedId = 1000;
// Room for a stub with 8-byte pointers: the flags word in the first 8 bytes and the pointer to the
// separate header in the next 8.
constexpr uint32_t kSmallestRecord = 16;
constexpr int kTables = 7;  // 0: the common table; 1 to 6: their types

struct Table {
  vexaMutex lock;
  vexaU32Hash* map = nullptr;
};

struct Registry {
  vexaMutex idLock;
  // nextId increments before it returns, so starting at 1000 makes 1001 the first id.
  uint32_t counter = kLastPrivilegedId;
  bool wrapped = false;
  vexaU32Hash* assigned = nullptr;  // every id above 1000 in use
  Table tables[kTables];
  // Set last when the tables are built and cleared first when they go; tableFor gives out no table
  // while it is false.
  std::atomic<bool> built{false};
  // One guard per table, so the types that share table 0 share its guard too.
  RemovalGuard guards[kTables] = {};
};

Registry registry;
vexaOnce initOnce = VEXA_ONCE_INIT;

// Runs once per process. The mutexes outlive destroyTables, so a later buildTables finds them
// ready.
void initialise() {
  __vexaMutex_Create(&registry.idLock);
  for (Table& table : registry.tables) __vexaMutex_Create(&table.lock);
}

void ensureInitialised() { __vexaThread_Once(&initOnce, initialise); }

// Types 1 to 6 have their own table and all others share table 0: type 3 gives 3, while 7 and -1
// give 0. Sharing is why look-ups still compare header->type after an id is found.
int tableIndex(int32_t type) { return type >= 1 && type < kTables ? type : 0; }
constexpr uint32_t kInitialSizes[kTables] = {2, 8, 4, 2, 2, 2, 2};

// A stub keeps its full header in a separate block, which also remembers
// the caller's record for the destructor.
struct SeparateHeader {
  vexaObjectHeader header;
  void* record;
};

// Every access to a header must come through here, because a stub's record holds only the flag and
// a pointer. The stub bit lives in the record's flags word, while a stub's removed bit is set in
// the separate header.
vexaObjectHeader* headerOf(const void* object) {
  auto* header = static_cast<vexaObjectHeader*>(const_cast<void*>(object));
  if (std::atomic_ref<uint32_t>(header->flags).load() & VEXA_OBJECT_STUB) {
    SeparateHeader* separate;
    std::memcpy(&separate, static_cast<char*>(const_cast<void*>(object)) + sizeof(void*),
                sizeof separate);
    return &separate->header;
  }
  return header;
}

std::atomic_ref<uint32_t> flagsOf(vexaObjectHeader* header) {
  return std::atomic_ref<uint32_t>(header->flags);
}
std::atomic_ref<int32_t> countOf(vexaObjectHeader* header) {
  return std::atomic_ref<int32_t>(header->references);
}

bool isRemoved(vexaObjectHeader* header) {
  return flagsOf(header).load() & VEXA_OBJECT_REMOVED;
}

Table* tableFor(int32_t type) {
  // The acquire load pairs with the release store in buildTables, so a thread that sees true also
  // sees the map pointers.
  if (!registry.built.load(std::memory_order_acquire)) return nullptr;
  return &registry.tables[tableIndex(type)];
}

void forgetAssigned(uint32_t id) {
  if (id < kFirstAssignedId) return;
  __vexaMutex_Lock(&registry.idLock);
  _vexaU32Hash_Remove(registry.assigned, id, nullptr);
  __vexaMutex_Unlock(&registry.idLock);
}

// Removes the id from its table when it still maps to this object.
bool unmap(Table* table, uint32_t id, const void* object) {
  __vexaMutex_Lock(&table->lock);
  void* current = nullptr;
  bool mine = _vexaU32Hash_Get(table->map, id, &current) == VEXA_SUCCESS && current == object;
  if (mine) _vexaU32Hash_Remove(table->map, id, nullptr);
  __vexaMutex_Unlock(&table->lock);
  return mine;
}

// Whether an id above 1000 is assigned to an object of another type. An
// object leaves the global set only after its table, and stays alive until
// then, so its header may be read here.
bool assignedToOtherType(uint32_t id, int32_t type) {
  if (id < kFirstAssignedId) return false;
  __vexaMutex_Lock(&registry.idLock);
  void* object = nullptr;
  bool other = _vexaU32Hash_Get(registry.assigned, id, &object) == VEXA_SUCCESS &&
               headerOf(object)->type != type;
  __vexaMutex_Unlock(&registry.idLock);
  return other;
}

// The next free id above 1000, under the id lock; 0 when every id is taken.
uint32_t nextId() {
  // Incrementing UINT32_MAX gives 0, which marks the wrap and restarts at 1001. Until then each
  // number is new and needs no look-up.
  if (++registry.counter == 0) {
    registry.wrapped = true;
    registry.counter = kFirstAssignedId;
  }
  if (!registry.wrapped) return registry.counter;
  const uint32_t start = registry.counter;
  uint32_t candidate = start;
  void* used;
  // After a wrap, old ids may still be in use, so the set is probed. With the counter raised to
  // 1006 and both 1006 and 1007 taken, 1008 is returned and becomes the counter. Coming back to
  // the start means that no id is free.
  while (_vexaU32Hash_Get(registry.assigned, candidate, &used) == VEXA_SUCCESS) {
    candidate = candidate == UINT32_MAX ? kFirstAssignedId : candidate + 1;
    if (candidate == start) return 0;
  }
  registry.counter = candidate;
  return candidate;
}

// The flag changes inside the type's guard, so code holding that guard sees it stay put.
// _vexaObjectId_GetEx calls this with the object's lock held and _vexaObjectId_RemoveObject does
// not take it, so a guard has to work in both cases.
void markRemoved(vexaObjectHeader* header, void* object) {
  RemovalGuard& guard = registry.guards[tableIndex(header->type)];
  if (guard.lock != nullptr) guard.lock(object);
  flagsOf(header).fetch_or(VEXA_OBJECT_REMOVED);
  if (guard.unlock != nullptr) guard.unlock(object);
}

void destroyHeader(void* object, vexaObjectHeader* header) {
  __vexaMutex_Destroy(&header->lock);
  // The stub bit is read from the record itself, since the separate header's flags do not carry
  // it.
  bool stub = std::atomic_ref<uint32_t>(static_cast<vexaObjectHeader*>(object)->flags).load() &
              VEXA_OBJECT_STUB;
  // Copied out first, because for a stub the header holding it is freed on the next line. The
  // destructor then runs with the mutex and any separate header gone, so it must not use the
  // object's lock or header. The record itself is not freed here.
  vexaObjectDestructor destructor = header->destructor;
  if (stub) std::free(reinterpret_cast<SeparateHeader*>(header));
  if (destructor != nullptr) destructor(object);
}

}  // namespace

// Calling it again while the tables stand changes nothing and succeeds. If a map cannot be
// created, the partial build is torn down before any look-up could see it, as built is still
// false.
vexaStatus buildTables() {
  ensureInitialised();
  if (registry.built.load()) return VEXA_SUCCESS;
  registry.assigned = _vexaU32Hash_Create(32);
  bool ok = registry.assigned != nullptr;
  for (int i = 0; i < kTables && ok; ++i) {
    registry.tables[i].map = _vexaU32Hash_Create(kInitialSizes[i]);
    ok = registry.tables[i].map != nullptr;
  }
  if (!ok) {
    destroyTables();
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  registry.built.store(true, std::memory_order_release);
  return VEXA_SUCCESS;
}

// Only the maps go; objects still registered are not released. While the tables are down,
// _vexaObjectId_ReleaseEx returns VEXA_INVALID_ARGUMENT without lowering the count.
void destroyTables() {
  registry.built.store(false);
  for (Table& table : registry.tables) table.map = _vexaU32Hash_Destroy(table.map);
  registry.assigned = _vexaU32Hash_Destroy(registry.assigned);
}

// The guard is stored without a lock, so it has to be set before objects of that table can be
// removed.
void setRemovalGuard(int32_t type, RemovalGuard guard) {
  registry.guards[tableIndex(type)] = guard;
}

int32_t referencesOf(const void* object) { return countOf(headerOf(object)).load(); }

// Lets the next id be forced: with UINT32_MAX and false, the next call of nextId wraps and starts
// its search at 1001.
void setCounter(uint32_t value, bool wrapped) {
  ensureInitialised();
  __vexaMutex_Lock(&registry.idLock);
  registry.counter = value;
  registry.wrapped = wrapped;
  __vexaMutex_Unlock(&registry.idLock);
}

// A snapshot that holds no references: an object may be gone by the time its id is used, so
// callers must look each one up again.
std::vector<vexaObjectId> idsOfType(int32_t type) {
  std::vector<vexaObjectId> ids;
  Table* table = tableFor(type);
  if (table == nullptr) return ids;
  MutexHold hold(&table->lock);
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table->map, &iterator);
  uint32_t id;
  void* object;
  while (_vexaU32Hash_Next(&iterator, &id, &object)) {
    if (headerOf(object)->type == type) ids.push_back(id);
  }
  return ids;
}

void* find(vexaObjectId id, int32_t type) {
  Table* table = tableFor(type);
  if (table == nullptr) return nullptr;
  void* object = nullptr;
  {
    MutexHold hold(&table->lock);
    if (_vexaU32Hash_Get(table->map, id, &object) != VEXA_SUCCESS) return nullptr;
    vexaObjectHeader* header = headerOf(object);
    if (header->type != type) return nullptr;
    // Counted before the table lock is dropped, so a removal that follows cannot take away the
    // last reference.
    countOf(header).fetch_add(1);
  }
  // A removal unmaps first and marks later, so an object found just before the unmapping can turn
  // out marked here. The release comes after the table lock is dropped, as it may run a
  // destructor.
  if (isRemoved(headerOf(object))) {
    _vexaObjectId_ReleaseEx(object, 0);
    return nullptr;
  }
  return object;
}

// Steps through a type in rising order without holding the lock between calls: start with 0, pass
// back each result, stop at 0. With ids 1001, 1004 and 1009, passing 1001 gives 1004. Each call
// scans the whole table, as the iterator's order is not relied on.
vexaObjectId nextIdOfType(int32_t type, vexaObjectId after) {
  Table* table = tableFor(type);
  if (table == nullptr) return 0;
  MutexHold hold(&table->lock);
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(table->map, &iterator);
  uint32_t id;
  void* object;
  vexaObjectId next = 0;
  while (_vexaU32Hash_Next(&iterator, &id, &object)) {
    if (id > after && (next == 0 || id < next) && headerOf(object)->type == type) next = id;
  }
  return next;
}

}  // namespace vexa::registry

using namespace vexa::registry;

extern "C" {

vexaStatus _vexaObjectId_CreateInBuffer(void* record, uint32_t length, int32_t type,
                                        vexaObjectDestructor destructor) {
  if (record == nullptr || length < kSmallestRecord) return VEXA_INVALID_ARGUMENT;
  // Clears the caller's whole record, not just the header, so its own fields must be filled in
  // afterwards. The zero id also tells _vexaObjectId_ReleaseEx that the object was never
  // registered.
  std::memset(record, 0, length);
  vexaObjectHeader* header = static_cast<vexaObjectHeader*>(record);
  if (length < sizeof(vexaObjectHeader)) {
    auto* separate = static_cast<SeparateHeader*>(std::calloc(1, sizeof(SeparateHeader)));
    if (separate == nullptr) {
      _vexa_derror("Out of memory trying to create an Id");
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    separate->record = record;
    header->flags = VEXA_OBJECT_STUB;
    // The pointer starts one pointer size into the record, where headerOf reads it, leaving the
    // flags word in front intact.
    std::memcpy(static_cast<char*>(record) + sizeof(void*), &separate, sizeof separate);
    header = &separate->header;
  }
  if (__vexaMutex_Create(&header->lock) != VEXA_SUCCESS) {
    _vexa_derror("Out of memory trying to create an Id");
    if (static_cast<vexaObjectHeader*>(record)->flags & VEXA_OBJECT_STUB)
      std::free(reinterpret_cast<SeparateHeader*>(header));
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  header->type = type;
  // The first reference stands for the registration; look-ups add their own on top.
  header->references = 1;
  header->destructor = destructor;
  return VEXA_SUCCESS;
}

vexaStatus _vexaObjectId_Set(void* object, vexaObjectId* id) {
  if (object == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaObjectHeader* header = headerOf(object);
  Table* table = tableFor(header->type);
  if (table == nullptr) return VEXA_NOT_INITIALIZED;
  // The id is reserved in the global set first and the table entry follows. In between, a look-up
  // with the right type reports not found, since assignedToOtherType compares types.
  __vexaMutex_Lock(&registry.idLock);
  uint32_t assigned = nextId();
  if (assigned == 0) {
    __vexaMutex_Unlock(&registry.idLock);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (_vexaU32Hash_Set(registry.assigned, assigned, object) != VEXA_SUCCESS) {
    __vexaMutex_Unlock(&registry.idLock);
    _vexa_derror("Out of memory trying to set a global Id");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Dropped before the table lock is taken. The two locks are never held together here, so they
  // need no order between them.
  __vexaMutex_Unlock(&registry.idLock);

  __vexaMutex_Lock(&table->lock);
  vexaStatus status = _vexaU32Hash_Set(table->map, assigned, object);
  // Written under the table lock, so whoever finds the object by its id also sees the id in its
  // header. Other threads can find it before this call returns.
  if (status == VEXA_SUCCESS) header->id = assigned;
  __vexaMutex_Unlock(&table->lock);
  if (status != VEXA_SUCCESS) {
    // Undoes the reservation. The counter is not moved back, so the number is simply skipped.
    forgetAssigned(assigned);
    _vexa_derror("Out of memory trying to set an Id");
    return status;
  }
  if (id != nullptr) *id = assigned;
  return VEXA_SUCCESS;
}

// The id goes into the type's table only. Asking for it with a type from another table therefore
// gives VEXA_NOT_FOUND, not VEXA_INVALID_TYPE.
vexaStatus _vexaObjectId_SetPrivileged(void* object, vexaObjectId id) {
  if (object == nullptr || id == 0 || id > kLastPrivilegedId) return VEXA_INVALID_ARGUMENT;
  vexaObjectHeader* header = headerOf(object);
  Table* table = tableFor(header->type);
  if (table == nullptr) return VEXA_NOT_INITIALIZED;
  __vexaMutex_Lock(&table->lock);
  vexaStatus status = _vexaU32Hash_Set(table->map, id, object);
  if (status == VEXA_SUCCESS) header->id = id;
  __vexaMutex_Unlock(&table->lock);
  return status;
}

// On success the caller owns one reference and, if lock is set, also holds the object's lock. With
// remove set, the object is taken out of the registry as well, and the caller's release may then
// destroy it.
vexaStatus _vexaObjectId_GetEx(vexaObjectId id, int32_t type, void** out, int lock, int remove) {
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  Table* table = tableFor(type);
  if (table == nullptr) return VEXA_NOT_INITIALIZED;
  __vexaMutex_Lock(&table->lock);
  void* object = nullptr;
  if (_vexaU32Hash_Get(table->map, id, &object) != VEXA_SUCCESS) {
    __vexaMutex_Unlock(&table->lock);
    return assignedToOtherType(id, type) ? VEXA_INVALID_TYPE : VEXA_NOT_FOUND;
  }
  vexaObjectHeader* header = headerOf(object);
  if (header->type != type) {
    __vexaMutex_Unlock(&table->lock);
    return VEXA_INVALID_TYPE;
  }
  countOf(header).fetch_add(1);
  __vexaMutex_Unlock(&table->lock);

  // A plain look-up reads the removed mark without the object's lock: a
  // removal under way is then met as one that had not begun, which any
  // look-up made just before it meets anyway.
  if (!lock && !remove) {
    if (isRemoved(header)) {
      _vexaObjectId_ReleaseEx(object, 0);
      return VEXA_NOT_FOUND;
    }
    *out = object;
    return VEXA_SUCCESS;
  }
  // Taken only after the table lock is dropped: the removal below locks the table while holding
  // this lock, and the opposite order here could deadlock. The reference keeps the object alive
  // during the wait, but it may be removed meanwhile, hence the second check.
  __vexaMutex_Lock(&header->lock);
  if (isRemoved(header)) {
    _vexaObjectId_ReleaseEx(object, 1);
    return VEXA_NOT_FOUND;
  }
  if (remove) {
    // _vexaObjectId_RemoveObject does not take the object's lock, so it can still win the race for
    // the table entry; the loser reports not found.
    if (!unmap(table, id, object)) {
      _vexaObjectId_ReleaseEx(object, 1);
      return VEXA_NOT_FOUND;
    }
    forgetAssigned(id);
    // Cannot reach zero, because this call added a reference above: a count of 1 became 2, drops
    // to 1 here, and the caller's release destroys the object.
    countOf(header).fetch_sub(1);  // the registration reference; the caller's remains
    markRemoved(header, object);
  }
  if (!lock) __vexaMutex_Unlock(&header->lock);
  *out = object;
  return VEXA_SUCCESS;
}

// Takes no reference, so the answer may be out of date as soon as it returns.
vexaStatus _vexaObjectId_Verify(vexaObjectId id, int32_t type) {
  Table* table = tableFor(type);
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaMutex_Lock(&table->lock);
  void* object = nullptr;
  vexaStatus status = VEXA_NOT_FOUND;
  if (_vexaU32Hash_Get(table->map, id, &object) == VEXA_SUCCESS)
    status = headerOf(object)->type == type ? VEXA_SUCCESS : VEXA_INVALID_TYPE;
  __vexaMutex_Unlock(&table->lock);
  if (status == VEXA_NOT_FOUND && assignedToOtherType(id, type)) status = VEXA_INVALID_TYPE;
  return status;
}

// Removal does not clear the id, so a removed object still reports the one it had.
vexaObjectId _vexaObjectId_GetId(const void* object) {
  return object != nullptr ? headerOf(object)->id : 0;
}

int _vexaObjectId_IsInvalid(const void* object) {
  return object == nullptr || isRemoved(headerOf(object)) ? 1 : 0;
}

void _vexaObjectId_Lock(void* object) {
  if (object != nullptr) __vexaMutex_Lock(&headerOf(object)->lock);
}

void _vexaObjectId_Unlock(void* object) {
  if (object != nullptr) __vexaMutex_Unlock(&headerOf(object)->lock);
}

// The caller must already hold a reference, since the header is read before the count rises. A
// removed object can be retained too.
vexaStatus _vexaObjectId_Retain(void* object) {
  if (object == nullptr || tableFor(headerOf(object)->type) == nullptr)
    return VEXA_INVALID_ARGUMENT;
  countOf(headerOf(object)).fetch_add(1);
  return VEXA_SUCCESS;
}

vexaStatus _vexaObjectId_ReleaseEx(void* object, int unlockFirst) {
  if (object == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaObjectHeader* header = headerOf(object);
  Table* table = tableFor(header->type);
  if (table == nullptr) return VEXA_INVALID_ARGUMENT;
  // Must come before the count drops: after that, another thread may release the last reference
  // and destroy this mutex.
  if (unlockFirst) __vexaMutex_Unlock(&header->lock);
  // fetch_sub returns the old value, so 1 means that this was the last reference.
  if (countOf(header).fetch_sub(1) != 1) return VEXA_SUCCESS;
  // A removed object has already left the table and the set, and one with id 0 never entered them.
  if (!isRemoved(header) && header->id != 0) {
    if (table != nullptr) unmap(table, header->id, object);
    forgetAssigned(header->id);
  }
  destroyHeader(object, header);
  return VEXA_SUCCESS;
}

// Unlike a removing _vexaObjectId_GetEx, this leaves the count alone, so the registration
// reference is still the caller's to release. Of several calls, only the one that unmaps the
// object succeeds.
vexaStatus _vexaObjectId_RemoveObject(void* object) {
  if (object == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaObjectHeader* header = headerOf(object);
  Table* table = tableFor(header->type);
  if (table == nullptr) return VEXA_NOT_INITIALIZED;
  if (!unmap(table, header->id, object)) return VEXA_NOT_FOUND;
  forgetAssigned(header->id);
  markRemoved(header, object);
  return VEXA_SUCCESS;
}

// The condition is paired with the object's own lock, the one that _vexaObjectId_Lock takes and
// that _vexaObjectId_GetEx returns held when lock is set.
vexaStatus _vexaObjectId_Wait(void* object, vexaCondition* condition) {
  if (object == nullptr || condition == nullptr) return VEXA_INVALID_ARGUMENT;
  return _vexaCondition_Wait(condition, &headerOf(object)->lock);
}

vexaStatus _vexaObjectId_TimedWait(void* object, vexaCondition* condition, double seconds) {
  if (object == nullptr || condition == nullptr) return VEXA_INVALID_ARGUMENT;
  return _vexaCondition_TimedWait(condition, &headerOf(object)->lock, seconds);
}

}  // extern "C"
