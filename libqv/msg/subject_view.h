// Library-internal access to binary subjects: a view that exists only for a
// subject whose structure was checked, so that walking its elements never
// leaves its total length, and a writer that builds a subject within a
// size. The binary-subject operations and the subject tree share them.
#pragma once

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
