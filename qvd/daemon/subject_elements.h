// Tests on the elements of a binary subject, as the daemon's routing
// makes them: whether element n (from 1) is exactly a given text.
#pragma once

#include <cstdint>
#include <cstring>

#include "vexa_internal.h"

namespace vexa::qvd {

inline bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

inline bool firstElementIs(const void* subject, const char* text) {
  return elementIs(subject, 1, text);
}

}  // namespace vexa::qvd
