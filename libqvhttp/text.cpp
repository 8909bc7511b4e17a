// Text helpers of the pages: HTML escaping and URL encoding of values put
// into pages, URL decoding of what forms and URLs bring, standard Base64,
// the check of administration user names and the cut of an HTML document
// to its body. Nothing here knows about HTTP or messages.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvhttp.h"

namespace {

// Upper-case digits serve qvhttp_UrlEncode and lower-case ones qvhttp_UrlEncodeTo. The two
// encoders also treat blanks and '*' differently, so their results are not interchangeable as
// text.
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Compares ranges itself because std::isalnum depends on the locale; a byte such as 0xE9 is
// refused here whatever the locale is.
bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One hexadecimal digit of either case; any other character counts as 0.
int lenientHex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The byte of the two characters after a '%', read as strtol reads them in
// base 16: an invalid character ends the number early.
char strtolByte(char first, char second) {
  // "4G" gives 4 here, where lenientHex as used by qvhttp_UrlDecode makes 0x40 of it; "G1" gives 0
  // here and 0x01 there.
  char digits[3] = {first, second, '\0'};
  return static_cast<char>(std::strtol(digits, nullptr, 16));
}

// Allocates with malloc because the text leaves through the C interface and its receiver releases
// it with free.
char* copyOf(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Builds a new text through `fill`, none when memory fails.
template <typename Fill>
char* build(Fill fill) {
  // The catch keeps an exception of the string from crossing the extern "C" functions built on
  // this; a failed malloc in copyOf ends in the same null result.
  try {
    std::string out;
    fill(out);
    return copyOf(out);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

char* qvhttp_HtmlEscape(const char* text, int32_t blankMode) {
  return qvhttp_HtmlEscapeEx(text, blankMode, 0);
}

char* qvhttp_HtmlEscapeEx(const char* text, int32_t blankMode, uint32_t flags) {
  if (text == nullptr) return nullptr;
  return build([&](std::string& out) {
    for (const char* c = text; *c != '\0'; ++c) {
      switch (*c) {
        case '"':
          out += "&quot;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '\'':
          if ((flags & QVHTTP_ESCAPE_KEEP_APOSTROPHE) != 0)
            out += '\'';
          else
            out += "&#39;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '$':
          if ((flags & QVHTTP_ESCAPE_DOLLAR) != 0)
            out += "&#36;";
          else
            out += '$';
          break;
        case ' ':
          // Three separate tests without a fallback: a mode other than 0, 1 or 2 drops the blank,
          // so "a b" becomes "ab" with mode 3 or -1.
          if (blankMode == 0) out += ' ';
          if (blankMode == 1) out += "&#32;";
          if (blankMode == 2) out += "&nbsp;";
          break;
        default:
          out += *c;
      }
    }
  });
}

char* qvhttp_UrlEncode(const char* text) {
  if (text == nullptr) return nullptr;
  return build([&](std::string& out) {
    for (const char* c = text; *c != '\0'; ++c) {
      // A plain char may be negative and would then give a negative table index. As unsigned, 0xE9
      // splits into 14 and 9 and gives "%E9".
      auto byte = static_cast<unsigned char>(*c);
      if (isAsciiAlnum(byte) || byte == '-' || byte == '.' || byte == '_') {
        out += *c;
      } else {
        out += '%';
        out += kUpperHex[byte >> 4];
        out += kUpperHex[byte & 0xF];
      }
    }
  });
}

char* qvhttp_UrlDecode(const char* text) {
  if (text == nullptr) return nullptr;
  return build([&](std::string& out) {
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && length - i > 2) {
        // Reached when two characters follow the '%'. Shorter tails such as "50%" or "%4" fall
        // through to the last branch and are copied as they stand, so this decoder has no error
        // result for them.
        out += static_cast<char>(lenientHex(text[i + 1]) << 4 | lenientHex(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
  });
}

vexaStatus qvhttp_UrlDecodeInPlace(char* text, uint32_t length) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  // The text ends at `length` or at its zero, whichever comes first, so a length larger than the
  // text is accepted and bytes behind `length` are not read.
  uint32_t end = 0;
  while (end < length && text[end] != '\0') ++end;
  // One buffer serves both sides: an escape turns three characters into one and the rest keep
  // their width, so `to` never passes `from` and unread text is not overwritten.
  uint32_t from = 0, to = 0;
  vexaStatus status = VEXA_SUCCESS;
  while (from < end) {
    char c = text[from];
    if (c == '+') {
      text[to++] = ' ';
      ++from;
    } else if (c == '%') {
      // The count includes the '%' itself, so "%4" leaves 2 and fails. Decoding stops there, but
      // what was decoded before stays: "a%20b%4" ends as "a b%4" with an error status.
      if (end - from < 3) {
        status = VEXA_INVALID_ARGUMENT;
        break;
      }
      text[to++] = strtolByte(text[from + 1], text[from + 2]);
      from += 3;
    } else {
      text[to++] = text[from++];
    }
  }
  // What is left undecoded moves up behind the decoded part.
  while (from < end) text[to++] = text[from++];
  // Without an escape nothing became shorter and `to` equals `end`; no zero is written then, as
  // that position may lie outside the caller's length.
  if (to < end) text[to] = '\0';
  return status;
}

vexaStatus qvhttp_UrlDecodeTo(const char* text, char* buffer, uint32_t size) {
  if (text == nullptr || buffer == nullptr || size == 0) return VEXA_INVALID_ARGUMENT;
  uint32_t to = 0;
  for (const char* c = text; *c != '\0';) {
    char decoded;
    if (*c == '+') {
      decoded = ' ';
      ++c;
    } else if (*c == '%') {
      // The first test must come first: when the zero follows the '%' directly, c[2] would lie
      // behind the end of the text.
      if (c[1] == '\0' || c[2] == '\0') return VEXA_INVALID_ARGUMENT;
      decoded = strtolByte(c[1], c[2]);
      c += 3;
    } else {
      decoded = *c++;
    }
    // One byte stays reserved for the zero, so a buffer of 8 takes seven characters. The zero is
    // written on success alone; after an error the buffer must not be read as a string.
    if (to + 1 >= size) return VEXA_MEMORY_ALLOCATION_FAILED;
    buffer[to++] = decoded;
  }
  buffer[to] = '\0';
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_UrlEncodeTo(const char* text, char* buffer, uint32_t size) {
  if (text == nullptr || buffer == nullptr || size == 0) return VEXA_INVALID_ARGUMENT;
  uint32_t to = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    bool kept = isAsciiAlnum(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_';
    // The full width is checked before the first byte is written, so an escape is not split at the
    // end of the buffer. "/" needs 3 bytes and the zero: size 4 fits, size 3 fails.
    uint32_t width = kept || byte == ' ' ? 1 : 3;
    if (to + width >= size) return VEXA_MEMORY_ALLOCATION_FAILED;
    if (byte == ' ') {
      buffer[to++] = '+';
    } else if (kept) {
      buffer[to++] = *c;
    } else {
      buffer[to++] = '%';
      buffer[to++] = kLowerHex[byte >> 4];
      buffer[to++] = kLowerHex[byte & 0xF];
    }
  }
  buffer[to] = '\0';
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_Base64Encode(const char* text, char* buffer, uint32_t size) {
  if (text == nullptr || buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  size_t length = std::strlen(text);
  // Four characters for each started group of three bytes, plus the zero: "abc" needs 4 * (5 / 3)
  // + 1 = 5. The 64-bit type keeps the sum from wrapping where size_t has 32 bits.
  uint64_t needed = 4 * ((uint64_t{length} + 2) / 3) + 1;
  if (size < needed) return VEXA_INSUFFICIENT_BUFFER;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t to = 0;
  for (size_t i = 0; i < length; i += 3) {
    // Three bytes fill 24 bits, read back as four 6-bit indexes; missing bytes count as 0. "a"
    // gives 0x610000, hence indexes 24 and 16, 'Y' and 'Q', and then "==".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (i + 1 < length) group |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < length) group |= bytes[i + 2];
    buffer[to++] = kBase64[group >> 18 & 0x3F];
    buffer[to++] = kBase64[group >> 12 & 0x3F];
    buffer[to++] = i + 1 < length ? kBase64[group >> 6 & 0x3F] : '=';
    buffer[to++] = i + 2 < length ? kBase64[group & 0x3F] : '=';
  }
  buffer[to] = '\0';
  return VEXA_SUCCESS;
}

int32_t qvhttp_IsValidUserName(const char* text) {
  if (text == nullptr) return 0;
  // An empty name passes, because the loop finds nothing to refuse; callers that need a name must
  // test for that themselves.
  for (const char* c = text; *c != '\0'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    if (!isAsciiAlnum(byte) && byte != ' ' && byte != '-' && byte != '.' && byte != ':' &&
        byte != '_')
      return 0;
  }
  return 1;
}

vexaStatus qvhttp_ExtractBody(char* text) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  static constexpr char kOpen[] = "<body>";
  static constexpr char kClose[] = "</body>";
  // Both searches start at the beginning, so the first marker of each kind counts, and it must
  // match exactly, including its case.
  char* open = std::strstr(text, kOpen);
  char* close = std::strstr(text, kClose);
  if (open == nullptr || close == nullptr) return VEXA_NOT_FOUND;
  char* start = open + sizeof kOpen - 1;
  // Refuses a closing marker in front of the opening one and also an empty body: in
  // "<body></body>" both pointers stand at offset 6. The text is unchanged in these cases.
  if (close <= start) return VEXA_NOT_FOUND;
  size_t length = static_cast<size_t>(close - start);
  // Source and target may overlap, which memcpy does not allow. The closing marker lies behind the
  // body, so the zero always has room.
  std::memmove(text, start, length);
  text[length] = '\0';
  return VEXA_SUCCESS;
}

}  // extern "C"
