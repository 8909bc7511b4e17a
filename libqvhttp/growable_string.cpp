// qvhttpString: a small growable text whose capacity doubles as it fills,
// always NUL-terminated (the data holds capacity + 1 bytes).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvhttp.h"

namespace {

// The formatted appends take at most this many characters.
constexpr uint32_t kFormatRoom = 32;

// The common end of the appends: it makes room, copies, then restores the terminator. If making
// room fails, the text is left as it was.
vexaStatus appendBytes(qvhttpString* string, const char* bytes, uint32_t n) {
  if (n == 0) return VEXA_SUCCESS;
  if (vexaStatus status = qvhttpString_Reserve(string, n); status != VEXA_SUCCESS) return status;
  std::memcpy(string->data + string->length, bytes, n);
  string->length += n;
  string->data[string->length] = '\0';
  return VEXA_SUCCESS;
}

}  // namespace

extern "C" {

qvhttpString* qvhttpString_Create(uint32_t capacity) {
  // The largest value is refused because capacity leaves out the NUL, and the block's size must
  // stay within 32 bits.
  if (capacity == UINT32_MAX) return nullptr;
  auto* string = static_cast<qvhttpString*>(std::calloc(1, sizeof(qvhttpString)));
  if (string == nullptr) return nullptr;
  string->data = static_cast<char*>(std::malloc(size_t{capacity} + 1));
  if (string->data == nullptr) {
    std::free(string);
    return nullptr;
  }
  string->capacity = capacity;
  string->data[0] = '\0';
  return string;
}

void qvhttpString_Destroy(qvhttpString* string) {
  if (string == nullptr) return;
  std::free(string->data);
  std::free(string);
}

// Ensures room for n characters beyond the current length, not a total of n. With length 8,
// capacity 10 and n 5, 13 are wanted and the capacity doubles to 20.
vexaStatus qvhttpString_Reserve(qvhttpString* string, uint32_t n) {
  if (string == nullptr || n == 0) return VEXA_INVALID_ARGUMENT;
  uint64_t wanted = uint64_t{string->length} + n;
  if (string->capacity >= wanted) return VEXA_SUCCESS;
  // Starts at 1 because doubling zero would never end. The 64-bit type keeps the sum and the
  // doubling from wrapping.
  uint64_t capacity = string->capacity > 0 ? string->capacity : 1;
  while (capacity < wanted) capacity *= 2;
  // The limit applies to the doubled capacity, so a request can fail although the wanted length
  // itself would fit.
  if (capacity >= UINT32_MAX) return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* data = static_cast<char*>(std::realloc(string->data, capacity + 1));
  // A failed realloc leaves the old block valid, so the string stays usable.
  if (data == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  string->data = data;
  string->capacity = static_cast<uint32_t>(capacity);
  return VEXA_SUCCESS;
}

vexaStatus qvhttpString_Append(qvhttpString* string, const char* text) {
  if (string == nullptr || text == nullptr) return VEXA_INVALID_ARGUMENT;
  size_t n = std::strlen(text);
  if (n >= UINT32_MAX) return VEXA_MEMORY_ALLOCATION_FAILED;
  return appendBytes(string, text, static_cast<uint32_t>(n));
}

vexaStatus qvhttpString_AppendChar(qvhttpString* string, char character) {
  if (string == nullptr) return VEXA_INVALID_ARGUMENT;
  return appendBytes(string, &character, 1);
}

vexaStatus qvhttpString_AppendFormat(qvhttpString* string, const char* format, ...) {
  if (string == nullptr || format == nullptr) return VEXA_INVALID_ARGUMENT;
  // Reserves the full room before formatting, so even a short result may grow the capacity.
  if (vexaStatus status = qvhttpString_Reserve(string, kFormatRoom); status != VEXA_SUCCESS)
    return status;
  char text[kFormatRoom];
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (written < 0) return VEXA_INVALID_ARGUMENT;
  // Measures what was stored, since vsnprintf returns the untruncated length. At most 31
  // characters are appended, as the NUL takes the last byte.
  return appendBytes(string, text, static_cast<uint32_t>(std::strlen(text)));
}

// The longest result, "-2147483648", has 11 characters and fits the room.
vexaStatus qvhttpString_AppendInt(qvhttpString* string, int32_t number) {
  return qvhttpString_AppendFormat(string, "%d", number);
}

vexaStatus qvhttpString_AppendDouble(qvhttpString* string, double number) {
  return qvhttpString_AppendFormat(string, "%f", number);
}

// Keeps the memory and capacity for the next appends.
vexaStatus qvhttpString_Clear(qvhttpString* string) {
  if (string == nullptr) return VEXA_INVALID_ARGUMENT;
  string->length = 0;
  string->data[0] = '\0';
  return VEXA_SUCCESS;
}

// Returns a copy that the caller must free. The string keeps its own data and still has to be
// destroyed.
char* qvhttpString_Detach(qvhttpString* string) {
  if (string == nullptr) return nullptr;
  return strdup(string->data);
}

// The pointer is lent: an append that grows the string may move the data, and destroying the
// string frees it.
const char* qvhttpString_GetData(const qvhttpString* string) {
  return string != nullptr ? string->data : nullptr;
}

uint32_t qvhttpString_GetLength(const qvhttpString* string) {
  return string != nullptr ? string->length : 0;
}

uint32_t qvhttpString_GetCapacity(const qvhttpString* string) {
  return string != nullptr ? string->capacity : 0;
}

}  // extern "C"
