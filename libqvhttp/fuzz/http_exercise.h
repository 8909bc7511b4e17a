// Outside bytes through the request parsers: the head parser, the page
// subject, the Origin check, the form parser, the URL parser and the URL
// decoders and encoders, each on the input (or a part of it) as a client
// could send it. Shared by the fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvhttp::fuzz {

void exerciseRequestBytes(const uint8_t* data, size_t size);

}  // namespace qvhttp::fuzz
