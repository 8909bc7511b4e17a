/*
 * Drives the request parsers and text codecs with one arbitrary input and ignores what they
 * answer, so only a crash or a checking tool can report trouble. The entry point cuts the input to
 * a fixed limit, then hands the same bytes to the head, form and text exercises in turn. Each
 * builds its own messages and releases them before it returns, so no state passes from one input
 * to the next.
 */
#include "http_exercise.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvhttp.h"

namespace qvhttp::fuzz {
namespace {

// At most a head's worth of bytes reaches the head parser.
constexpr size_t kMaxInput = QVHTTP_MAX_HEAD;

// Converting to text makes the library walk the fields that the parsers added; the text itself is
// not used.
void readFields(vexaMsg message) {
  const char* text = nullptr;
  vexaMsg_ConvertToString(message, &text);
}

// Takes its own copy of the bytes because a terminator is written into it before the form body is
// parsed.
void exerciseHead(std::string bytes) {
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) != VEXA_SUCCESS) return;
  const char* page = nullptr;
  uint32_t bodyOffset = 0;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  qvhttp_FindHeadEnd(bytes.data(), length);
  if (qvhttp_ParseRequestHead(bytes.data(), length, request, &page, &bodyOffset) == VEXA_SUCCESS) {
    char subject[VEXA_SUBJECT_BUFFER_SIZE];
    qvhttp_PageSubject("_HTTP.7580.%s", page, subject, sizeof subject);
    qvhttp_CheckOrigin(request, "localhost", "secure.host");
    uint32_t contentLength = 0;
    if (qvhttp_ContentLength(request, &contentLength) == VEXA_SUCCESS && bodyOffset <= length) {
      uint32_t body = length - bodyOffset;
      // The announced length may exceed what is there, so the smaller one counts: 9 announced with
      // 4 present parses 4.
      if (contentLength < body) body = contentLength;
      // The index is at most the string's size, where writing a NUL is allowed.
      bytes[bodyOffset + body] = '\0';
      qvhttp_ParseFormBody(request, bytes.data() + bodyOffset, body);
    }
    readFields(request);
  }
  vexaMsg_Destroy(request);
}

// The input as a form body of either content type.
void exerciseForm(std::string bytes, const char* type) {
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) != VEXA_SUCCESS) return;
  if (vexaMsg_AddStringEx(request, "content-type", type, 0) == VEXA_SUCCESS &&
      qvhttp_ParseFormBody(request, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
          VEXA_SUCCESS)
    readFields(request);
  vexaMsg_Destroy(request);
}

// The input (to its first NUL) as a URL, an Origin and an encoded text.
void exerciseText(const std::string& bytes) {
  const char* text = bytes.c_str();
  if (qvhttpUrl* url = qvhttpUrl_Parse(text); url != nullptr) {
    qvhttpUrl_GetScheme(url);
    qvhttpUrl_GetUser(url);
    qvhttpUrl_GetPassword(url);
    qvhttpUrl_GetHost(url);
    qvhttpUrl_GetPort(url);
    qvhttpUrl_GetPath(url);
    qvhttpUrl_IsSecure(url);
    qvhttpUrl_GetQueryValue(url, "a");
    qvhttpUrl_Destroy(url);
  }
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) == VEXA_SUCCESS) {
    vexaMsg_AddStringEx(request, "origin", text, 0);
    vexaMsg_AddStringEx(request, "host", "localhost:7580", 0);
    qvhttp_CheckOrigin(request, "localhost", "secure.host");
    vexaMsg_Destroy(request);
  }
  // The results are heap memory owned by the caller, and free accepts null, so none needs a check.
  std::free(qvhttp_UrlDecode(text));
  std::free(qvhttp_UrlEncode(text));
  std::free(qvhttp_HtmlEscape(text, 2));
  char small[16];
  // Room for three output bytes per input byte, as in "%2F", and the NUL, while the 16-byte buffer
  // makes longer texts meet the size limit.
  char large[kMaxInput * 3 + 1];
  qvhttp_UrlDecodeTo(text, small, sizeof small);
  qvhttp_UrlDecodeTo(text, large, sizeof large);
  qvhttp_UrlEncodeTo(text, small, sizeof small);
  qvhttp_UrlEncodeTo(text, large, sizeof large);
  qvhttp_Base64Encode(text, small, sizeof small);
  std::string copy = bytes;
  qvhttp_UrlDecodeInPlace(copy.data(), static_cast<uint32_t>(copy.size()));
  copy = bytes;
  // Half the length can end the range inside an escape: "a%41" is cut to "a%".
  qvhttp_UrlDecodeInPlace(copy.data(), static_cast<uint32_t>(copy.size() / 2));
}

}  // namespace

void exerciseRequestBytes(const uint8_t* data, size_t size) {
  // Longer input is cut, not refused, which also keeps the text within what the large buffer was
  // sized for.
  if (size > kMaxInput) size = kMaxInput;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  exerciseHead(bytes);
  exerciseForm(bytes, "application/x-www-form-urlencoded");
  exerciseForm(bytes, "text/plain");
  exerciseText(bytes);
}

}  // namespace qvhttp::fuzz
