// The XML configuration document's outside input for the fuzzer and its
// replay: the bytes go through the pre-escaping, the validated parse with
// a handler that reads every section and applies nothing, and the pretty
// printer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

void exerciseXmlDocument(const uint8_t* data, size_t size);

}  // namespace vexa::qvd::fuzz
