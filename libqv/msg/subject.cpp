// Binary subjects: parsing from and printing to dotted text, building by
// elements and prefixes, the covering test, intersection, ordering and the
// structural checks. Every subject read goes through a checked view, so a
// malformed subject is refused and never read past its total length; every
// subject written stays within its buffer and within 255 bytes.
#include <algorithm>
#include <climits>
#include <cstring>

#include "subject_view.h"

namespace {

using vexa::subject::Element;
using vexa::subject::kHeaderSize;
using vexa::subject::kMaxCharacters;
using vexa::subject::kMaxLength;
using vexa::subject::limitBelow;
using vexa::subject::limitWithin;
using vexa::subject::View;
using vexa::subject::Writer;

void writeHeader(void* subject, uint32_t total, uint32_t count) {
  auto* bytes = static_cast<uint8_t*>(subject);
  bytes[0] = static_cast<uint8_t>(total >> 8);
  bytes[1] = static_cast<uint8_t>(total);
  bytes[2] = static_cast<uint8_t>(count);
}

// Appends one element to a well-formed subject; the new total must stay
// below the buffer size. The subject is unchanged on failure.
int32_t appendElement(void* subject, int32_t size, const char* characters, size_t count) {
  auto view = View::of(subject);
  if (!view || count > kMaxLength) return -1;
  Writer writer(subject, limitBelow(size), view->total(), view->count());
  if (!writer.append(characters, static_cast<uint32_t>(count))) return -1;
  return static_cast<int32_t>(writer.finish());
}

// Intersection of two subjects into `writer`; false when no subject matches
// both or the result does not fit.
bool intersect(const View& a, const View& b, Writer& writer) {
  Element ea = a.first(), eb = b.first();
  for (uint32_t i = 0; i < a.count() && i < b.count(); ++i, ea = ea.next(), eb = eb.next()) {
    // ">" takes the other side's remaining elements and ends the walk.
    if (ea.isTail()) {
      return writer.appendRaw(eb.bytes(), static_cast<uint32_t>(b.bytes() + b.total() - eb.bytes()),
                              b.count() - i);
    }
    if (eb.isTail()) {
      return writer.appendRaw(ea.bytes(), static_cast<uint32_t>(a.bytes() + a.total() - ea.bytes()),
                              a.count() - i);
    }
    Element taken = ea;
    if (ea.isStar()) {
      taken = eb;
    } else if (!eb.isStar() && !ea.sameAs(eb)) {
      return false;
    }
    if (!writer.append(taken)) return false;
  }
  return a.count() == b.count();
}

}  // namespace

extern "C" {

int32_t _vexaSubject_InitFromString(void* subject, int32_t size, const char* text) {
  if (subject == nullptr || text == nullptr || size < 0) return -1;
  Writer writer(subject, limitWithin(size));
  bool tailSeen = false;  // ">" may only be the last element
  const char* start = text;
  for (;;) {
    const char* dot = std::strchr(start, '.');
    size_t count = dot != nullptr ? static_cast<size_t>(dot - start) : std::strlen(start);
    if (tailSeen || count == 0 || count > kMaxCharacters) return -1;
    if (!writer.append(start, static_cast<uint32_t>(count))) return -1;
    tailSeen = count == 1 && start[0] == '>';
    if (dot == nullptr) break;
    start = dot + 1;
  }
  uint32_t total = writer.finish();
  return total == 0 ? -1 : static_cast<int32_t>(total);
}

char* _vexaSubject_ToString(char* text, int32_t size, const void* subject) {
  auto view = View::of(subject);
  if (text == nullptr || !view || size < 0 || static_cast<uint32_t>(size) < view->total()) {
    return nullptr;
  }
  // Needs total - 3 bytes (at least 1): always within the size.
  char* at = text;
  for (Element element : *view) {
    if (at != text) *at++ = '.';
    std::memcpy(at, element.text(), element.characterCount());
    at += element.characterCount();
  }
  *at = '\0';
  return text;
}

int32_t _vexaSubject_Init(void* subject, int32_t size) {
  if (subject == nullptr || size < static_cast<int32_t>(kHeaderSize)) return -1;
  writeHeader(subject, kHeaderSize, 0);
  return kHeaderSize;
}

int32_t _vexaSubject_AppendString(void* subject, int32_t size, const char* element) {
  if (element == nullptr) return -1;
  return appendElement(subject, size, element, strnlen(element, kMaxLength + 1));
}

int32_t _vexaSubject_AppendToken(void* subject, int32_t size, const char* characters,
                                 int32_t count) {
  if (count < 0 || (characters == nullptr && count > 0)) return -1;
  return appendElement(subject, size, characters, static_cast<size_t>(count));
}

int32_t _vexaSubject_AppendTokens(void* subject, int32_t size, const void* source, int32_t first,
                                  int32_t last) {
  auto from = View::of(source);
  auto to = View::of(subject);
  if (!from || !to) return -1;
  // The header is written once at the end, so a source that is the subject
  // itself is walked only over its elements from before the call.
  Writer writer(subject, limitBelow(size), to->total(), to->count());
  bool appended = false;
  int32_t n = 1;
  for (Element element : *from) {
    if (n > last) break;
    if (first >= 1 && n >= first) {
      if (!writer.append(element)) return -1;
      appended = true;
    }
    ++n;
  }
  return appended ? static_cast<int32_t>(writer.finish()) : 0;
}

const char* _vexaSubject_GetToken(const void* subject, int32_t n) {
  auto view = View::of(subject);
  if (!view || n < 1 || static_cast<uint32_t>(n) > view->count()) return nullptr;
  return view->at(static_cast<uint32_t>(n) - 1).text();
}

int32_t _vexaSubject_RemoveLastToken(void* subject) {
  auto view = View::of(subject);
  if (!view || view->empty()) return -1;
  uint32_t total = view->total() - view->at(view->count() - 1).lengthByte();
  writeHeader(subject, total, view->count() - 1);
  return static_cast<int32_t>(total);
}

int _vexaSubject_AddPrefix(void* out, uint32_t size, const void* subject, const void* prefix) {
  auto whole = View::of(subject);
  auto front = View::of(prefix);
  if (out == nullptr || !whole || !front) return 0;
  uint32_t prefixLength = front->elementLength();
  uint32_t subjectLength = whole->elementLength();
  uint32_t total = kHeaderSize + prefixLength + subjectLength;
  uint32_t count = front->count() + whole->count();
  if (total > size || total > kMaxLength || count > vexa::subject::kMaxElements) return 0;
  // The subject's elements move first, so that out may be either input.
  auto* bytes = static_cast<uint8_t*>(out);
  std::memmove(bytes + kHeaderSize + prefixLength, whole->elementBytes(), subjectLength);
  std::memmove(bytes + kHeaderSize, front->elementBytes(), prefixLength);
  writeHeader(out, total, count);
  return 1;
}

int _vexaSubject_StripPrefix(void* out, uint32_t size, const void* subject, const void* prefix) {
  auto whole = View::of(subject);
  auto front = View::of(prefix);
  if (out == nullptr || !whole || !front) return 0;
  // Equal element bytes, length bytes included, mean whole elements match.
  uint32_t prefixLength = front->elementLength();
  if (front->total() >= whole->total() ||
      std::memcmp(front->elementBytes(), whole->elementBytes(), prefixLength) != 0) {
    return 0;
  }
  uint32_t restLength = whole->elementLength() - prefixLength;
  uint32_t count = whole->count() - front->count();
  if (kHeaderSize + restLength > size) return 0;
  std::memmove(static_cast<uint8_t*>(out) + kHeaderSize, whole->elementBytes() + prefixLength,
               restLength);
  writeHeader(out, kHeaderSize + restLength, count);
  return 1;
}

int _vexaSubject_HasWildCards(const void* subject) {
  auto view = View::of(subject);
  if (!view) return 0;
  for (Element element : *view) {
    if (element.isWildcard()) return 1;
  }
  return 0;
}

int _vexaSubject_Matches(const void* subject, const void* pattern) {
  auto s = View::of(subject);
  auto p = View::of(pattern);
  if (!s || !p || s->count() < p->count()) return 0;
  Element se = s->first(), pe = p->first();
  for (uint32_t i = 0; i < s->count(); ++i, se = se.next(), pe = pe.next()) {
    if (i == p->count()) return 0;
    if (pe.isTail()) return 1;
    if (se.isTail()) return 0;
    if (!pe.isStar() && !se.sameAs(pe)) return 0;
  }
  return s->count() == p->count() ? 1 : 0;
}

int _vexaSubject_Intersect(const void* a, const void* b, void* out, uint32_t size) {
  auto va = View::of(a);
  auto vb = View::of(b);
  if (out == nullptr || !va || !vb) return 0;
  // Built aside, so that out may be either input and is untouched on failure.
  uint8_t result[VEXA_SUBJECT_BUFFER_SIZE];
  Writer writer(result, size);
  if (!intersect(*va, *vb, writer)) return 0;
  uint32_t total = writer.finish();
  if (total == 0) return 0;
  std::memcpy(out, result, total);
  return 1;
}

int _vexaSubject_Compare(const void* a, const void* b) {
  auto va = View::of(a);
  auto vb = View::of(b);
  if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
  uint32_t la = va->total(), lb = vb->total();
  int order = std::memcmp(a, b, std::min(la, lb));
  if (order != 0) return order < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int _vexaSubject_IsValidSubject(const void* subject) {
  return vexa::subject::isWellFormed(subject) ? 1 : 0;
}

int _vexaSubject_IsValidWithin(const void* subject, uint32_t available) {
  return vexa::subject::isWellFormed(subject, available) ? 1 : 0;
}

int _vexaSubject_IsValidEncoded(const void* data) {
  if (data == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return bytes[0] == VEXA_SUBJECT_FIELD_MARK && vexa::subject::isWellFormed(bytes + 1) ? 1 : 0;
}

int32_t _vexaSubject_MeasureString(const char* text) {
  if (text == nullptr) return -1;
  size_t length = std::strlen(text);
  size_t measure = length + static_cast<size_t>(std::count(text, text + length, '.')) + 1;
  return measure > INT32_MAX ? INT32_MAX : static_cast<int32_t>(measure);
}

}  // extern "C"
