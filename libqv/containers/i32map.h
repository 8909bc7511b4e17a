// Layout of vexaI32Map, shared by its unit and its tests (which drive the
// generation counter to its wrap).
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::i32map {

struct Entry {
  Entry* next;
  int32_t value;
  uint32_t key;
  int32_t generation;  // the generation in which it was set
};

}  // namespace vexa::i32map

// Only entries of the current generation count; in every chain they come
// before the stale ones.
struct vexaI32Map {
  uint32_t bucketCount;
  uint32_t entryCount;  // current entries
  uint32_t mask;
  int32_t generation;  // from 0; raised by every empty
  vexa::i32map::Entry** buckets;
  vexaDpa* spare;        // entries kept at the wrap of the generation, made on first need
  vexaPool* headerPool;  // the three may be none: the heap
  vexaPool* entryPool;
  vexaPool* oneBucketPool;
};
