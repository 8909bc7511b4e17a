// Outside bytes as a record store file at open: the input is the whole
// file (a damaged one, mostly), held in memory behind the store's file
// seam. When the store opens, every record is scanned and read (with and
// without the CRC checks), some are updated, deleted or appended, the end
// is truncated, and the store is closed and opened once more, where it
// must hold what the first run left. Shared by the fuzz target and its
// replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::fuzz {

void exerciseStoreFile(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz
