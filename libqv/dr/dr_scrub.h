// Overwriting the old copies of a record store's records: superseded
// versions that still lie intact in free blocks, where a later open (or
// anyone who reads the file) could find their bytes. A store that keeps a
// secret in a record calls this after it has replaced the record, and at
// every start, so that a replacement a crash cut short is finished then.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::dr {

// Writes zeros over every free block that holds an old copy of a record
// with this caller tag (each copy found by its intact header), the blocks
// after its header first, then the header itself, each pass flushed to
// disk: a crash in between leaves the header, so that the next call finds
// the copy again. Live blocks are never touched. 0, 3 for no store, or the
// status of the failed read, write or flush.
vexaStatus scrubOldCopies(vexaDr* store, uint32_t tag);

}  // namespace vexa::dr
