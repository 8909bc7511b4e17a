// Tests on the elements of a binary subject, as the daemon's routing
// makes them: whether element n (from 1) is exactly a given text (the
// library's element tests, under the daemon's names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msg/subject_view.h"
#include "vexa_internal.h"

namespace vexa::qvd {

using SubjectElement = vexa::subject::ElementText;
using SubjectElements = vexa::subject::FirstElements;
using vexa::subject::elementIs;

template <size_t N>
inline bool firstElementIs(const void* subject, const char (&text)[N]) {
  return elementIs(subject, 1, text);
}

}  // namespace vexa::qvd
