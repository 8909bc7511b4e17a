// Tests on the elements of a binary subject, as the daemon's routing
// makes them: whether element n (from 1) is exactly a given text. The
// element is compared as a text, up to its first NUL, and a subject that
// is not well formed has no elements. The texts are literals without a NUL
// of their own. The tests run in place, with the text's length known where
// it is written, since every message the daemon moves meets several of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msg/subject_view.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Element n (from 1) of a subject, found once for several tests of it.
class SubjectElement {
 public:
  SubjectElement(const void* subject, int32_t n) {
    if (n < 1 || !vexa::subject::isWellFormed(subject)) return;
    const auto* bytes = static_cast<const uint8_t*>(subject);
    if (static_cast<uint32_t>(n) > bytes[2]) return;
    element_ = bytes + vexa::subject::kHeaderSize;
    for (int32_t i = 1; i < n; ++i) element_ += element_[0];
  }

  template <size_t N>
  bool is(const char (&text)[N]) const {
    // The length byte counts itself and the element's NUL: the text and its
    // NUL lie inside the element when it has N - 1 characters or more.
    return element_ != nullptr && element_[0] >= N + 1 && std::memcmp(element_ + 1, text, N) == 0;
  }

 private:
  const uint8_t* element_ = nullptr;  // none when the subject has no such element
};

template <size_t N>
inline bool elementIs(const void* subject, int32_t n, const char (&text)[N]) {
  return SubjectElement(subject, n).is(text);
}

// The first elements of a subject, found in one walk for the several tests
// that sort a message by its subject; later elements are found when asked.
class SubjectElements {
 public:
  explicit SubjectElements(const void* subject) : subject_(subject) {
    if (!vexa::subject::isWellFormed(subject)) return;
    const auto* bytes = static_cast<const uint8_t*>(subject);
    const uint8_t* element = bytes + vexa::subject::kHeaderSize;
    for (; kept_ < kKept && kept_ < bytes[2]; ++kept_) {
      elements_[kept_] = element;
      element += element[0];
    }
    wellFormed_ = true;
  }

  // Element n (from 1) is exactly the text, as elementIs says.
  template <size_t N>
  bool is(int32_t n, const char (&text)[N]) const {
    if (n < 1 || !wellFormed_) return false;
    if (n > kKept) return elementIs(subject_, n, text);
    if (n > kept_) return false;
    const uint8_t* element = elements_[n - 1];
    return element[0] >= N + 1 && std::memcmp(element + 1, text, N) == 0;
  }

 private:
  static constexpr int32_t kKept = 4;
  const void* subject_;
  bool wellFormed_ = false;
  int32_t kept_ = 0;
  const uint8_t* elements_[kKept] = {};
};

template <size_t N>
inline bool firstElementIs(const void* subject, const char (&text)[N]) {
  return elementIs(subject, 1, text);
}

}  // namespace vexa::qvd
