// vexaDpa: the growable pointer array behind queues of events, queue groups,
// the subject tree's item lists and many daemon tables, optionally kept
// ordered by a compare callback. Items sit in one contiguous array; Add
// grows it to three times its capacity, AddDpa by exactly what is added.
//
// Arrays made from pools (the subject tree's) take their header from a
// header pool and a one-item array from a one-slot pool; a larger array
// always comes from the heap, and growing out of a one-slot chunk moves the
// items to the heap and gives the chunk back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pool_internal.h"
#include "vexa_internal.h"

namespace {

constexpr int64_t kLargestCapacity = INT32_MAX;

// Pooled pieces leave the last 8 bytes of a chunk to the pool's block link.
constexpr uint32_t kPoolLinkSize = 8;
constexpr uint32_t kHeaderChunkSize = 40;
constexpr uint32_t kSlotChunkSize = 16;
static_assert(sizeof(vexaDpa) <= kHeaderChunkSize - kPoolLinkSize);
static_assert(sizeof(void*) <= kSlotChunkSize - kPoolLinkSize);

bool holds(const vexaPool* pool, size_t size) {
  return pool == nullptr || vexa::pool::chunkSizeOf(pool) >= size + kPoolLinkSize;
}

// A one-item array of a pooled array lives in a chunk of the one-slot pool.
bool inSlotChunk(const vexaDpa* array) {
  return array->slotPool != nullptr && array->capacity == 1;
}

// Pointers compared as unsigned numbers, for arrays without a callback.
int comparePointers(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

vexaDpaCompare orPointerOrder(vexaDpaCompare compare) {
  return compare != nullptr ? compare : comparePointers;
}

// Reallocates the item array to `capacity` slots, keeping the items; false
// (array unchanged) when memory is short or the capacity is out of range.
bool resize(vexaDpa* array, int64_t capacity) {
  if (capacity > kLargestCapacity) return false;
  size_t bytes = static_cast<size_t>(capacity) * sizeof(void*);
  void* items;
  if (inSlotChunk(array)) {  // moves to the heap
    if ((items = std::malloc(bytes)) == nullptr) return false;
    std::memcpy(items, array->items, static_cast<size_t>(array->count) * sizeof(void*));
    _vexaPool_Return(array->slotPool, array->items);
  } else if ((items = std::realloc(array->items, bytes)) == nullptr) {
    return false;
  }
  array->items = static_cast<void**>(items);
  array->capacity = static_cast<int32_t>(capacity);
  return true;
}

// Makes room for one more item: three times the capacity when full.
bool reserveOne(vexaDpa* array) {
  return array->count < array->capacity || resize(array, 3 * int64_t{array->capacity});
}

vexaDpa* createFromHeap(int32_t capacity) {
  auto* array = static_cast<vexaDpa*>(std::calloc(1, sizeof(vexaDpa)));
  if (array == nullptr) return nullptr;
  array->items = static_cast<void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
  if (array->items == nullptr) {
    std::free(array);
    return nullptr;
  }
  array->capacity = capacity;
  return array;
}

void freeHeader(vexaDpa* array) {
  if (array->headerPool != nullptr)
    _vexaPool_Return(array->headerPool, array);
  else
    std::free(array);
}

void insertAt(vexaDpa* array, int32_t index, void* item) {
  std::memmove(array->items + index + 1, array->items + index,
               static_cast<size_t>(array->count - index) * sizeof(void*));
  array->items[index] = item;
  ++array->count;
}

}  // namespace

extern "C" {

vexaDpa* _vexaDpa_Create(int32_t capacity) {
  if (capacity < 0) return nullptr;
  return createFromHeap(capacity == 0 ? 1 : capacity);
}

vexaDpa* _vexaDpa_CreatePooled(int32_t capacity, vexaPool* headerPool, vexaPool* slotPool) {
  if (capacity < 0 || !holds(headerPool, sizeof(vexaDpa)) || !holds(slotPool, sizeof(void*)))
    return nullptr;
  if (capacity == 0) capacity = 1;
  auto* array = static_cast<vexaDpa*>(headerPool != nullptr ? _vexaPool_Get(headerPool)
                                                            : std::malloc(sizeof(vexaDpa)));
  if (array == nullptr) return nullptr;
  *array = {0, capacity, nullptr, headerPool, slotPool};
  if (inSlotChunk(array)) {
    if ((array->items = static_cast<void**>(_vexaPool_Get(slotPool))) != nullptr)
      array->items[0] = nullptr;
  } else {
    array->items = static_cast<void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
  }
  if (array->items == nullptr) {
    freeHeader(array);
    return nullptr;
  }
  return array;
}

vexaDpa* _vexaDpa_Destroy(vexaDpa* array) {
  if (array == nullptr) return nullptr;
  if (inSlotChunk(array))
    _vexaPool_Return(array->slotPool, array->items);
  else
    std::free(array->items);
  freeHeader(array);
  return nullptr;
}

int _vexaDpa_Add(vexaDpa* array, void* item) {
  if (array == nullptr || item == nullptr || !reserveOne(array)) return 0;
  array->items[array->count++] = item;
  return 1;
}

int _vexaDpa_AddDpa(vexaDpa* array, const vexaDpa* other) {
  if (array == nullptr || other == nullptr || other->count < 0) return 0;
  int32_t added = other->count;  // read first: other may be the array itself
  if (added > array->capacity - array->count && !resize(array, int64_t{array->capacity} + added))
    return 0;
  std::memcpy(array->items + array->count, other->items,
              static_cast<size_t>(added) * sizeof(void*));
  array->count += added;
  return 1;
}

// Items of equal rank keep the order of their insertion: a new one goes
// behind every item that compares equal to it.
int _vexaDpa_AddOrdered(vexaDpa* array, void* item, vexaDpaCompare compare) {
  if (array == nullptr || item == nullptr || !reserveOne(array)) return 0;
  compare = orPointerOrder(compare);
  int32_t index = _vexaDpa_FindOrdered(array, item, compare);
  if (index < 0) {
    index = ~index;
  } else {
    while (index < array->count && compare(array->items[index], item) <= 0) ++index;
  }
  insertAt(array, index, item);
  return 1;
}

vexaDpa* _vexaDpa_Copy(const vexaDpa* array) {
  if (array == nullptr) return nullptr;
  vexaDpa* copy = createFromHeap(array->count > 0 ? array->count : 1);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy->items, array->items, static_cast<size_t>(array->count) * sizeof(void*));
  copy->count = array->count;
  return copy;
}

int32_t _vexaDpa_Find(const vexaDpa* array, const void* item) {
  if (array == nullptr) return ~0;
  for (int32_t i = 0; i < array->count; ++i)
    if (array->items[i] == item) return i;
  return ~array->count;
}

int32_t _vexaDpa_FindOrdered(const vexaDpa* array, const void* item, vexaDpaCompare compare) {
  if (array == nullptr) return ~0;
  compare = orPointerOrder(compare);
  int32_t low = 0, high = array->count - 1;
  while (low <= high) {
    int32_t middle = low + (high - low) / 2;
    int order = compare(item, array->items[middle]);
    if (order == 0) return middle;
    if (order < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return ~low;
}

// The last item fills the hole; the order is not kept.
int32_t _vexaDpa_Remove(vexaDpa* array, const void* item) {
  int32_t index = _vexaDpa_Find(array, item);
  if (index < 0) return index;
  int32_t last = --array->count;
  array->items[index] = array->items[last];
  array->items[last] = nullptr;
  return index;
}

int _vexaDpa_RemoveIndexOrdered(vexaDpa* array, int32_t index) {
  if (array == nullptr || index < 0 || index >= array->count) return 0;
  int32_t last = --array->count;
  std::memmove(array->items + index, array->items + index + 1,
               static_cast<size_t>(last - index) * sizeof(void*));
  array->items[last] = nullptr;
  return 1;
}

int32_t _vexaDpa_RemoveOrdered(vexaDpa* array, const void* item, vexaDpaCompare compare) {
  int32_t index = _vexaDpa_FindOrdered(array, item, compare);
  if (index >= 0) _vexaDpa_RemoveIndexOrdered(array, index);
  return index;
}

}  // extern "C"
