// Library-internal look at a subject tree: how many nodes and levels it
// holds and how many chunks of a pool set are out, so that tests can see
// what remove and enumeration prune and that every piece goes back.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::sublist {

struct Shape {
  int32_t nodes;
  int32_t levels;  // the root level included
};

Shape shapeOf(const vexaSublist* list);

// Chunks taken from the pool set's pools and not returned.
int64_t chunksInUse(vexaSublistPoolSet* pools);

}  // namespace vexa::sublist
