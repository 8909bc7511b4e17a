// Bounded string helpers: every result is terminated and none writes past
// the size it is given.
#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

extern "C" {

char* _vexa_astrcat(const char* a, const char* b) { return _vexa_astrcat3(a, b, ""); }

char* _vexa_astrcat3(const char* a, const char* b, const char* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return nullptr;
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  auto* joined = static_cast<char*>(std::malloc(la + lb + lc + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, a, la);
  std::memcpy(joined + la, b, lb);
  std::memcpy(joined + la + lb, c, lc + 1);
  return joined;
}

// At most size - 1 characters and a terminator; the result is the length
// written, size - 1 when the text was cut or filled the buffer exactly.
int _vexa_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0 || format == nullptr) return 0;
  int needed = vsnprintf(buffer, size, format, arguments);
  if (needed < 0) {
    buffer[0] = '\0';
    return -1;
  }
  size_t limit = size - 1;
  return static_cast<size_t>(needed) >= limit ? static_cast<int>(limit) : needed;
}

int _vexa_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = _vexa_vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return written;
}

void _vexa_strncpy(char* destination, const char* source, size_t size) {
  if (destination == nullptr || size == 0) return;
  if (source == nullptr) source = "";
  size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

void _vexa_strcat(char* destination, const char* source, size_t size) {
  if (destination == nullptr || source == nullptr || size == 0) return;
  size_t length = strnlen(destination, size);
  if (length == size) return;
  destination[size - 1] = '\0';
  size_t room = size - length - 1;
  size_t add = strnlen(source, room);
  std::memcpy(destination + length, source, add);
  destination[length + add] = '\0';
}

}  // extern "C"
