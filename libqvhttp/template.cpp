// Page templates: a source text and a working buffer in which pages replace
// placeholders and append rows. Reset copies the source into the buffer it
// already has, and the buffer only ever grows (at least doubling), so a
// template made once and reused for every request stops allocating.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvhttp.h"

namespace {

// Builds and edits page text in one heap buffer per template. The ways to create a template end in
// make, which allocates the struct and buffer and has Reset load the source. Append and Replace
// get space through ensureRoom before they touch the text, so a failed allocation leaves it as it
// was; the escaped and number variants form a string first and then go through Replace. `used`
// counts the terminator, and is 0 when the template was cleared or has no source. Nothing here
// locks, so threads sharing a template must take turns.
constexpr uint32_t kSpareRoom = 64;
constexpr size_t kNumberSize = 64;

// The working text's length without its terminator.
uint32_t textLength(const qvhttpTemplate* page) { return page->used > 0 ? page->used - 1 : 0; }

// Grows the capacity by the larger of the shortfall and the capacity; the
// template is unchanged when memory fails.
vexaStatus grow(qvhttpTemplate* page, uint64_t shortfall) {
  // With capacity 85 and a shortfall of 428 the step is 428, giving 513; with capacity 77 and a
  // shortfall of 8 it is 77, giving 154.
  uint64_t step = shortfall > page->capacity ? shortfall : page->capacity;
  uint64_t capacity = uint64_t{page->capacity} + step;
  // The field holds 32 bits, so a larger capacity is refused before the cast below could cut it.
  if (capacity > UINT32_MAX) return VEXA_MEMORY_ALLOCATION_FAILED;
  // A failed realloc leaves the old block valid, so the field is set only after the check. On
  // success the block may have moved, and earlier pointers into it are dead.
  auto* buffer = static_cast<char*>(std::realloc(page->buffer, capacity));
  if (buffer == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  page->buffer = buffer;
  page->capacity = static_cast<uint32_t>(capacity);
  return VEXA_SUCCESS;
}

// Makes sure `needed` more bytes fit behind the working text and its
// terminator, growing the way the template grows.
vexaStatus ensureRoom(qvhttpTemplate* page, uint64_t needed) {
  // Counts one byte for the terminator even when `used` is 0, because the buffer still holds an
  // empty string then.
  uint64_t used = uint64_t{textLength(page)} + 1;
  // The strict comparison grows even on an exact fit; the shortfall is then 0 and the capacity
  // simply doubles.
  if (needed < page->capacity - used) return VEXA_SUCCESS;
  return grow(page, used + needed - page->capacity);
}

// Keeps the pointer it is given instead of copying the text. On failure it frees only its own
// allocations and leaves `created` unset, so the text still belongs to the caller.
vexaStatus make(qvhttpTemplate** created, const char* text, bool owned) {
  auto* page = static_cast<qvhttpTemplate*>(std::calloc(1, sizeof(qvhttpTemplate)));
  if (page == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  page->source = text;
  // Includes the terminator, so a null text (0) differs from an empty one (1).
  page->sourceLength = text != nullptr ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
  page->owned = owned ? 1 : 0;
  page->capacity = page->sourceLength + kSpareRoom;
  page->buffer = static_cast<char*>(std::malloc(page->capacity));
  if (page->buffer == nullptr) {
    std::free(page);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Only copies here, since the buffer was just sized beyond the source.
  qvhttpTemplate_Reset(page);
  *created = page;
  return VEXA_SUCCESS;
}

// An owned copy of the text, reduced to its body when asked.
vexaStatus makeOwned(qvhttpTemplate** created, char* copy, int32_t bodyOnly) {
  // Works on the copy in place; make then measures the shortened text. Failure of any kind is
  // reported as an invalid argument.
  if (bodyOnly && qvhttp_ExtractBody(copy) != VEXA_SUCCESS) {
    std::free(copy);
    return VEXA_INVALID_ARGUMENT;
  }
  vexaStatus status = make(created, copy, true);
  // From the call on, the copy belongs to this function or to the template, so each failure path
  // has to free it.
  if (status != VEXA_SUCCESS) std::free(copy);
  return status;
}

template <typename Value>
vexaStatus replaceNumber(qvhttpTemplate* page, const char* placeholder, const char* format,
                         Value value) {
  // The longest 64-bit decimal takes 20 characters and a terminator, well within the array.
  char text[kNumberSize];
  std::snprintf(text, sizeof text, format, value);
  return qvhttpTemplate_Replace(page, placeholder, text);
}

}  // namespace

extern "C" {

// The text must stay alive and unchanged as long as the template is reset from it. A null text is
// accepted and gives an empty template.
vexaStatus qvhttpTemplate_Create(qvhttpTemplate** created, const char* text) {
  if (created == nullptr) return VEXA_INVALID_ARGUMENT;
  return make(created, text, false);
}

vexaStatus qvhttpTemplate_CreateEx(qvhttpTemplate** created, const char* text, int32_t bodyOnly) {
  if (created == nullptr || text == nullptr) return VEXA_INVALID_ARGUMENT;
  // Without body extraction the caller's text is borrowed, as in Create; a private copy is needed
  // only because extraction rewrites it.
  if (!bodyOnly) return make(created, text, false);
  char* copy = strdup(text);
  if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  return makeOwned(created, copy, bodyOnly);
}

vexaStatus qvhttpTemplate_CreateFromFile(qvhttpTemplate** created, const char* path,
                                         int32_t bodyOnly) {
  if (created == nullptr || path == nullptr) return VEXA_INVALID_ARGUMENT;
  std::fprintf(stderr, "libqvhttp: loading HTML file %s\n", path);
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "File not found: %s\n", path);
    return VEXA_INVALID_ARGUMENT;
  }
  // Stays -1 when the seek fails, so one check below covers both a failed seek and a failed ftell.
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return VEXA_IO_FAILED;
  }
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) {
    std::fclose(file);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  size_t read = std::fread(copy, 1, static_cast<size_t>(size), file);
  std::fclose(file);
  // A short read is an error rather than a shorter page.
  if (read < static_cast<size_t>(size)) {
    std::free(copy);
    return VEXA_IO_FAILED;
  }
  // The text is measured with strlen later, so a zero byte inside the file would end the template
  // there.
  copy[read] = '\0';
  return makeOwned(created, copy, bodyOnly);
}

void qvhttpTemplate_Destroy(qvhttpTemplate* page) {
  if (page == nullptr) return;
  std::free(page->buffer);
  // Borrowed text is left alone; the cast is needed because the field is const for its sake.
  if (page->owned) std::free(const_cast<char*>(page->source));
  std::free(page);
}

vexaStatus qvhttpTemplate_Reset(qvhttpTemplate* page) {
  if (page == nullptr) return VEXA_INVALID_ARGUMENT;
  if (page->source == nullptr) {
    page->buffer[0] = '\0';
    page->used = 0;
    return VEXA_SUCCESS;
  }
  if (page->capacity < page->sourceLength) {
    vexaStatus status = grow(page, page->sourceLength - page->capacity);
    if (status != VEXA_SUCCESS) return status;
  }
  // Copies the terminator too, since sourceLength includes it.
  std::memcpy(page->buffer, page->source, page->sourceLength);
  page->used = page->sourceLength;
  return VEXA_SUCCESS;
}

// Empties only the working text; the source stays, so a later Reset brings it back. Until text is
// appended, Replace finds `used` at 0 and returns success at once.
vexaStatus qvhttpTemplate_Clear(qvhttpTemplate* page) {
  if (page == nullptr) return VEXA_INVALID_ARGUMENT;
  page->buffer[0] = '\0';
  page->used = 0;
  return VEXA_SUCCESS;
}

vexaStatus qvhttpTemplate_Append(qvhttpTemplate* page, const char* text) {
  if (page == nullptr) return VEXA_INVALID_ARGUMENT;
  if (text == nullptr) return VEXA_SUCCESS;
  size_t n = std::strlen(text);
  if (vexaStatus status = ensureRoom(page, n); status != VEXA_SUCCESS) return status;
  uint32_t end = textLength(page);
  // Starts on the old terminator and brings a new one. Appending "bc" to "a" copies 3 bytes to
  // offset 1 and sets `used` to 1 + 2 + 1 = 4.
  std::memcpy(page->buffer + end, text, n + 1);
  page->used = end + static_cast<uint32_t>(n) + 1;
  return VEXA_SUCCESS;
}

// The search starts at the front each time, so repeated calls work through repeated placeholders,
// and inserted text that contains the placeholder is found again. `text` must not point into the
// template's own buffer, which may move or shift here.
vexaStatus qvhttpTemplate_Replace(qvhttpTemplate* page, const char* placeholder, const char* text) {
  if (page == nullptr || placeholder == nullptr || placeholder[0] == '\0')
    return VEXA_INVALID_ARGUMENT;
  if (page->used == 0) return VEXA_SUCCESS;
  char* found = std::strstr(page->buffer, placeholder);
  if (found == nullptr) return VEXA_SUCCESS;
  size_t p = std::strlen(placeholder);
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // Kept as an offset because ensureRoom may move the buffer, which would leave `found` dangling.
  size_t at = static_cast<size_t>(found - page->buffer);
  if (n > p) {
    if (vexaStatus status = ensureRoom(page, n - p); status != VEXA_SUCCESS) return status;
  }
  char* place = page->buffer + at;
  size_t rest = textLength(page) + 1 - (at + p);  // through the terminator
  // The tail moves before the text is written, or a longer text would overwrite it; the ranges can
  // overlap, hence memmove. Replacing the first "$_X_$" in "a $_X_$ b $_X_$ c" with "1" moves 11
  // bytes from offset 7 to 3, and `used` goes from 18 to 14.
  std::memmove(place + n, place + p, rest);
  if (n > 0) std::memcpy(place, text, n);
  page->used = static_cast<uint32_t>(page->used + n - p);
  return VEXA_SUCCESS;
}

vexaStatus qvhttpTemplate_ReplaceEscaped(qvhttpTemplate* page, const char* placeholder,
                                         const char* text, int32_t mode) {
  char* escaped = nullptr;
  switch (mode) {
    case 0:
      return qvhttpTemplate_Replace(page, placeholder, text);
    case 1:
      escaped = qvhttp_HtmlEscape(text, 2);
      break;
    case 2:
    case 3:
    case 4:
      escaped = qvhttp_HtmlEscape(text, 1);
      break;
    case 10:
      escaped = qvhttp_UrlEncode(text);
      break;
    default:
      // An unknown mode is not an error: the placeholder stays in the page.
      return VEXA_SUCCESS;
  }
  // A null result is taken as lack of memory, whatever its cause.
  if (escaped == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = qvhttpTemplate_Replace(page, placeholder, escaped);
  std::free(escaped);
  return status;
}

// The four number variants differ only in the format macro, which must match the width and sign of
// the value passed through snprintf.
vexaStatus qvhttpTemplate_ReplaceInt(qvhttpTemplate* page, const char* placeholder, int32_t value) {
  return replaceNumber(page, placeholder, "%" PRId32, value);
}

vexaStatus qvhttpTemplate_ReplaceUInt(qvhttpTemplate* page, const char* placeholder,
                                      uint32_t value) {
  return replaceNumber(page, placeholder, "%" PRIu32, value);
}

vexaStatus qvhttpTemplate_ReplaceInt64(qvhttpTemplate* page, const char* placeholder,
                                       int64_t value) {
  return replaceNumber(page, placeholder, "%" PRId64, value);
}

vexaStatus qvhttpTemplate_ReplaceUInt64(qvhttpTemplate* page, const char* placeholder,
                                        uint64_t value) {
  return replaceNumber(page, placeholder, "%" PRIu64, value);
}

}  // extern "C"
