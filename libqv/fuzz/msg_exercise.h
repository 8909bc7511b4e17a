// Runs every reading path of the message layer over outside bytes: creation
// from bytes and from a buffer, the field index, every field's decoder and
// text, conversions, the text form and the envelope scan. Shared by the
// fuzzer and the regression test that replays the inputs it found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::fuzz {

void exerciseMessage(const uint8_t* data, size_t size);

}  // namespace vexa::fuzz
