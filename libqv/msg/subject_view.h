// Library-internal access to binary subjects: a view that exists only for a
// subject whose structure was checked, so that walking its elements never
// leaves its total length, and a writer that builds a subject within a
// size. The binary-subject operations and the subject tree share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "vexa_internal.h"

namespace vexa::subject {

inline constexpr uint32_t kHeaderSize = 3;
inline constexpr uint32_t kMaxLength = VEXA_SUBJECT_MAX_LENGTH;
inline constexpr uint32_t kMaxElements = VEXA_SUBJECT_MAX_ELEMENTS;
inline constexpr uint32_t kMaxCharacters = VEXA_SUBJECT_MAX_CHARACTERS;
// The length byte counts itself and the NUL.
inline constexpr uint32_t kElementOverhead = 2;

// One element inside a checked subject: length byte, characters, NUL.
class Element {
 public:
  explicit Element(const uint8_t* at) : at_(at) {}

  const uint8_t* bytes() const { return at_; }
  uint32_t lengthByte() const { return at_[0]; }
  uint32_t characterCount() const { return at_[0] - kElementOverhead; }
  const char* text() const { return reinterpret_cast<const char*>(at_ + 1); }
  bool isStar() const { return at_[0] == 3 && at_[1] == '*'; }
  bool isTail() const { return at_[0] == 3 && at_[1] == '>'; }
  bool isWildcard() const { return isStar() || isTail(); }
  // Same length byte and characters.
  bool sameAs(Element other) const {
    return at_[0] == other.at_[0] && std::memcmp(at_ + 1, other.at_ + 1, characterCount()) == 0;
  }
  Element next() const { return Element(at_ + at_[0]); }

 private:
  const uint8_t* at_;
};

// Walks the elements of a checked subject in order.
class ElementIterator {
 public:
  explicit ElementIterator(const uint8_t* at) : at_(at) {}
  Element operator*() const { return Element(at_); }
  ElementIterator& operator++() {
    at_ += at_[0];
    return *this;
  }
  bool operator!=(const ElementIterator& other) const { return at_ != other.at_; }

 private:
  const uint8_t* at_;
};

// Checks the structure of the bytes at `subject`: total 3 to 255; each
// element's length byte at least 2 (so that the walk advances), the element
// ending inside the total with a NUL; as many elements as the count says,
// their lengths adding up to the total. Reads nothing beyond the total, nor
// beyond `available` bytes.
inline bool isWellFormed(const void* subject, uint32_t available = kMaxLength) {
  if (subject == nullptr || available < kHeaderSize) return false;
  const auto* bytes = static_cast<const uint8_t*>(subject);
  uint32_t total = (uint32_t{bytes[0]} << 8) | bytes[1];
  uint32_t count = bytes[2];
  if (total < kHeaderSize || total > kMaxLength || total > available) return false;
  uint32_t offset = kHeaderSize;
  uint32_t walked = 0;
  while (offset < total) {
    uint32_t length = bytes[offset];
    if (length < kElementOverhead || length > total - offset) return false;
    if (bytes[offset + length - 1] != 0) return false;
    if (++walked > count) return false;
    offset += length;
  }
  return walked == count;
}

// A subject whose structure was checked.
class View {
 public:
  // A view of the subject, or nothing when it is malformed.
  static std::optional<View> of(const void* subject) {
    if (!isWellFormed(subject)) return std::nullopt;
    return View(static_cast<const uint8_t*>(subject));
  }

  const uint8_t* bytes() const { return bytes_; }
  uint32_t total() const { return (uint32_t{bytes_[0]} << 8) | bytes_[1]; }
  uint32_t count() const { return bytes_[2]; }
  bool empty() const { return count() == 0; }
  ElementIterator begin() const { return ElementIterator(bytes_ + kHeaderSize); }
  ElementIterator end() const { return ElementIterator(bytes_ + total()); }
  Element first() const { return Element(bytes_ + kHeaderSize); }
  // Element n, counted from 0; n must be below the count.
  Element at(uint32_t n) const {
    Element element = first();
    while (n-- > 0) element = element.next();
    return element;
  }
  // The element bytes after the header.
  const uint8_t* elementBytes() const { return bytes_ + kHeaderSize; }
  uint32_t elementLength() const { return total() - kHeaderSize; }

 private:
  explicit View(const uint8_t* bytes) : bytes_(bytes) {}
  const uint8_t* bytes_;
};

// Tests on the elements of a subject: whether element n (from 1) is
// exactly a given text. The element is compared as a text, up to its first
// NUL, and a subject that is not well formed has no elements. The texts are
// literals without a NUL of their own; the tests run in place, with the
// text's length known where it is written, for the paths that sort every
// message by its subject.

// Element n (from 1) of a subject, found once for several tests of it.
class ElementText {
 public:
  ElementText(const void* subject, int32_t n) {
    if (n < 1 || !isWellFormed(subject)) return;
    const auto* bytes = static_cast<const uint8_t*>(subject);
    if (static_cast<uint32_t>(n) > bytes[2]) return;
    element_ = bytes + kHeaderSize;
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
  return ElementText(subject, n).is(text);
}

// The first elements of a subject, found in one walk for the several tests
// that sort a message by its subject; later elements are found when asked.
class FirstElements {
 public:
  explicit FirstElements(const void* subject) : subject_(subject) {
    if (!isWellFormed(subject)) return;
    const auto* bytes = static_cast<const uint8_t*>(subject);
    const uint8_t* element = bytes + kHeaderSize;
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

// Builds a subject in a buffer, never beyond `limit` bytes in total (the
// caller folds its size rule and the 255-byte bound into the limit). The
// header is written by finish().
class Writer {
 public:
  Writer(void* out, uint32_t limit) : Writer(out, limit, kHeaderSize, 0) {}
  // Continues a subject that holds `total` bytes in `count` elements.
  Writer(void* out, uint32_t limit, uint32_t total, uint32_t count)
      : out_(static_cast<uint8_t*>(out)),
        limit_(limit < kMaxLength ? limit : kMaxLength),
        total_(total),
        count_(count) {}

  // Appends an element of `count` characters; false when it does not fit.
  bool append(const char* characters, uint32_t count) {
    if (count > limit_ || total_ + count + kElementOverhead > limit_) return false;
    if (count_ == kMaxElements) return false;
    uint8_t* at = out_ + total_;
    at[0] = static_cast<uint8_t>(count + kElementOverhead);
    std::memmove(at + 1, characters, count);
    at[count + 1] = 0;
    total_ += count + kElementOverhead;
    ++count_;
    return true;
  }
  bool append(Element element) { return append(element.text(), element.characterCount()); }
  // Appends the element bytes of `bytes` (count elements, length bytes);
  // the bytes may overlap the buffer.
  bool appendRaw(const uint8_t* bytes, uint32_t length, uint32_t count) {
    if (length > limit_ || total_ + length > limit_) return false;
    if (count_ + count > kMaxElements) return false;
    std::memmove(out_ + total_, bytes, length);
    total_ += length;
    count_ += count;
    return true;
  }
  // Writes the header; the total length, or 0 when not even the header
  // fits the limit.
  uint32_t finish() {
    if (total_ > limit_) return 0;
    out_[0] = static_cast<uint8_t>(total_ >> 8);
    out_[1] = static_cast<uint8_t>(total_);
    out_[2] = static_cast<uint8_t>(count_);
    return total_;
  }
  uint32_t total() const { return total_; }

 private:
  uint8_t* out_;
  uint32_t limit_;
  uint32_t total_;
  uint32_t count_;
};

// The largest total that a subject may reach in a buffer of `size` bytes
// when it must stay below the size (the rule of the appends).
inline uint32_t limitBelow(int32_t size) { return size <= 0 ? 0 : static_cast<uint32_t>(size) - 1; }
// ... and when it may fill the buffer (the rule of the others).
inline uint32_t limitWithin(int32_t size) { return size <= 0 ? 0 : static_cast<uint32_t>(size); }

}  // namespace vexa::subject
