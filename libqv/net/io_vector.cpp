// vexaIoVector: a growable list of {pointer, length} buffer entries in the
// OS's scatter/gather layout, with the running sum of the lengths. One
// entry is always kept free; consuming bytes drops whole entries from the
// front and shortens the first one that is left.
#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

namespace {

// Doubles the room. On failure realloc leaves the old block alone and the fields are not yet
// touched, so the list stays intact.
bool grow(vexaIoVector* vector) {
  uint32_t capacity = vector->capacity > 0 ? vector->capacity * 2 : 2;
  auto* entries = static_cast<vexaIoVectorEntry*>(
      std::realloc(vector->entries, capacity * sizeof(vexaIoVectorEntry)));
  if (entries == nullptr) return false;
  vector->entries = entries;
  vector->capacity = capacity;
  return true;
}

}  // namespace

extern "C" {

vexaIoVector* _vexaIoVector_Create(uint32_t entries) {
  auto* vector = static_cast<vexaIoVector*>(std::calloc(1, sizeof(vexaIoVector)));
  if (vector == nullptr) return nullptr;
  // At least one entry is allocated, since one must stay free even in an empty list.
  uint32_t capacity = entries > 0 ? entries : 1;
  vector->entries =
      static_cast<vexaIoVectorEntry*>(std::calloc(capacity, sizeof(vexaIoVectorEntry)));
  if (vector->entries == nullptr) {
    std::free(vector);
    return nullptr;
  }
  vector->capacity = capacity;
  return vector;
}

// Frees the entry array only; the memory that the entries point to is left to its owner.
void _vexaIoVector_Destroy(vexaIoVector* vector) {
  if (vector == nullptr) return;
  std::free(vector->entries);
  std::free(vector);
}

// Stores the pointer without copying the bytes, so they must outlive the entry. Returns 0 with the
// list unchanged when it can't grow.
int32_t _vexaIoVector_Push(vexaIoVector* vector, const void* pointer, uint32_t length) {
  if (vector == nullptr) return 0;
  // With capacity 4, three entries fit; the fourth push sees 3 + 1 >= 4 and grows to 8 first.
  if (vector->count + 1 >= vector->capacity && !grow(vector)) return 0;
  vector->entries[vector->count++] = {const_cast<void*>(pointer), length};
  vector->bytes += length;
  return 1;
}

// Returns how many whole entries were dropped. With lengths 10, 20, 30 and n = 15, the first entry
// goes, the second keeps 15 bytes starting 5 further on, `bytes` falls from 60 to 45 and the
// result is 1.
uint32_t _vexaIoVector_Consume(vexaIoVector* vector, uint32_t n) {
  if (vector == nullptr) return 0;
  if (n >= vector->bytes) {
    uint32_t dropped = vector->count;
    vector->count = 0;
    vector->bytes = 0;
    return dropped;
  }
  uint32_t whole = 0;
  // An entry used up exactly is dropped too, as are zero-length entries reached on the way.
  while (whole < vector->count && n >= vector->entries[whole].length) {
    n -= static_cast<uint32_t>(vector->entries[whole].length);
    vector->bytes -= static_cast<uint32_t>(vector->entries[whole].length);
    ++whole;
  }
  std::memmove(vector->entries, vector->entries + whole,
               (vector->count - whole) * sizeof(vexaIoVectorEntry));
  vector->count -= whole;
  // The loop left n below the first entry's length, so the shortened entry keeps at least one
  // byte.
  if (n > 0 && vector->count > 0) {
    vexaIoVectorEntry& first = vector->entries[0];
    first.length -= n;
    first.pointer = static_cast<unsigned char*>(first.pointer) + n;
    vector->bytes -= n;
  }
  return whole;
}

void _vexaIoVector_RemoveEntries(vexaIoVector* vector, uint32_t n) {
  if (vector == nullptr) return;
  if (n >= vector->count) {
    vector->count = 0;
    vector->bytes = 0;
    return;
  }
  // Subtracts the current lengths, so an entry already shortened by a consume takes off only what
  // was left of it.
  for (uint32_t i = 0; i < n; ++i)
    vector->bytes -= static_cast<uint32_t>(vector->entries[i].length);
  std::memmove(vector->entries, vector->entries + n,
               (vector->count - n) * sizeof(vexaIoVectorEntry));
  vector->count -= n;
}

}  // extern "C"
