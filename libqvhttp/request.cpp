// The parsing steps of one request: where its head ends, the head turned
// into the request message in place (request line, page name, headers),
// the page subject with its checks, the body's length, the form body, and
// the Origin check. Every step reads only the bytes it is given: the bytes
// come from anyone who reaches the port.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qvhttp.h"

namespace {

// Turns the raw bytes of one request into fields of a message, working inside the caller's buffer.
// qvhttp_FindHeadEnd tells when the head is complete, and qvhttp_ParseRequestHead splits it by
// writing NULs over delimiters and adds the fields. The length, form and origin steps then read
// the headers from that message under their lower-cased names, so they must come after it.
// qvhttp_PageSubject makes a checked subject of the page name, which may point into the same
// buffer and then lasts no longer than it. A parsed buffer is changed and cannot be parsed again.
constexpr const char kIndexPage[] = "index.html";
constexpr const char kPlainText[] = "text/plain";
constexpr const char kUrlEncoded[] = "application/x-www-form-urlencoded";

// Field names the server sets itself; a header of such a name is left out,
// so that a client cannot put its own "qv-meta" or "post-data" in front of
// the server's.
constexpr const char* kServerFields[] = {"method", "session-args", "version", "post-data",
                                         "qv-meta"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The match is exact, so the name must already be lower-cased and NUL-terminated.
bool isServerField(const char* name) {
  for (const char* field : kServerFields)
    if (std::strcmp(name, field) == 0) return true;
  return false;
}

// One line of the head: [start, end) without its line end; `next` is where
// the following line begins (after CR LF or a lone LF).
struct Line {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t next = 0;
};

// For "Host: a" with CR LF, read from 0, the LF is at 8, so end is 7 and next is 9. Without an LF
// the line runs to limit and next is limit, which ends the caller's loop. from must not exceed
// limit.
Line lineAt(const char* buffer, uint32_t from, uint32_t limit) {
  Line line;
  line.start = from;
  const void* found = std::memchr(buffer + from, '\n', limit - from);
  uint32_t lf =
      found != nullptr ? static_cast<uint32_t>(static_cast<const char*>(found) - buffer) : limit;
  line.next = lf < limit ? lf + 1 : limit;
  line.end = lf;
  if (line.end > line.start && buffer[line.end - 1] == '\r') --line.end;
  return line;
}

uint32_t skipBlanks(const char* buffer, uint32_t at, uint32_t end) {
  while (at < end && isBlank(buffer[at])) ++at;
  return at;
}

// A CR ends a token too, so a stray one inside the line does not get into the URL or the version.
uint32_t tokenEnd(const char* buffer, uint32_t at, uint32_t end) {
  while (at < end && !isBlank(buffer[at]) && buffer[at] != '\r') ++at;
  return at;
}

// The page name of the URL, in place: one leading '/' goes, the text after
// the first '?' is the session arguments, every further '/' becomes '.'.
const char* pageOf(char* url, const char** sessionArgs) {
  *sessionArgs = nullptr;
  if (std::strcmp(url, "/") == 0) return kIndexPage;
  char* page = url[0] == '/' ? url + 1 : url;
  // The cut comes before the slashes are replaced, so that slashes in the arguments survive:
  // "/a/b?f=c/d" gives the page "a.b" and the arguments "f=c/d".
  if (char* question = std::strchr(page, '?'); question != nullptr) {
    *question = '\0';
    *sessionArgs = question + 1;
  }
  for (char* c = page; *c != '\0'; ++c)
    if (*c == '/') *c = '.';
  return page;
}

// Splits at the first colon, so "Host: web1:8080" gives "host" with "web1:8080". Lines without a
// colon or a name are skipped without an error. Blanks after the value are kept, which is why
// qvhttp_ContentLength skips them itself.
vexaStatus addHeader(vexaMsg request, char* buffer, const Line& line) {
  uint32_t at = skipBlanks(buffer, line.start, line.end);
  const void* colon = std::memchr(buffer + at, ':', line.end - at);
  if (colon == nullptr) return VEXA_SUCCESS;  // not a header line
  uint32_t nameEnd = static_cast<uint32_t>(static_cast<const char*>(colon) - buffer);
  if (nameEnd == at) return VEXA_SUCCESS;
  for (uint32_t i = at; i < nameEnd; ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
  uint32_t value = skipBlanks(buffer, nameEnd + 1, line.end);
  uint32_t valueEnd = value;
  while (valueEnd < line.end && buffer[valueEnd] != '\r') ++valueEnd;
  // The NULs fall on the colon and on the CR, LF or final NUL that follows the value. line.next
  // was computed before, so the next header is not affected.
  buffer[nameEnd] = '\0';
  buffer[valueEnd] = '\0';
  if (isServerField(buffer + at)) return VEXA_SUCCESS;
  return vexaMsg_AddStringEx(request, buffer + at, buffer + value, 0);
}

bool isValueByte(char c) { return c != '\0' && c != '\n' && c != '\r' && c != '&'; }

// Splits the body into name=value items in place. For "a=1&b=2" the '=' at 1 and the '&' at 3
// become NULs and "a" is added with "1"; the second value ends at 7, the length, where the
// terminator already stands. Items added before an error stay in post, which the caller then
// discards.
vexaStatus parseForm(vexaMsg post, char* body, uint32_t length, bool urlEncoded) {
  uint32_t at = 0;
  while (at < length && body[at] != '\0') {
    while (at < length && (body[at] == ' ' || body[at] == '\n' || body[at] == '\r')) ++at;
    if (at >= length || body[at] == '\0') break;
    uint32_t name = at;
    while (at < length && body[at] != '=' && body[at] != '\0') ++at;
    if (at >= length || body[at] != '=') return VEXA_INVALID_ARGUMENT;  // a name without '='
    body[at++] = '\0';
    while (at < length && body[at] == ' ') ++at;
    uint32_t value = at;
    while (at < length && isValueByte(body[at])) ++at;
    // Saved before the NUL is written over it, since the end of the loop still has to know which
    // byte ended the value.
    char delimiter = at < length ? body[at] : '\0';
    if (at < length) body[at] = '\0';
    bool emptyName = body[name] == '\0';
    // Decoding waits until the item has been split, so an encoded '&' or '=' is data and not a
    // delimiter. The decoder's status is not used: an item with a '%' too near its end is still
    // added.
    if (urlEncoded) {
      qvhttp_UrlDecodeInPlace(body + name, value - name);
      qvhttp_UrlDecodeInPlace(body + value, at - value + 1);
    }
    // Items without a name are dropped, also one whose decoded name begins with a NUL, as "%00=x"
    // does.
    if (!emptyName && body[name] != '\0') {
      if (vexaStatus status = vexaMsg_AddStringEx(post, body + name, body + value, 0);
          status != VEXA_SUCCESS)
        return status;
    }
    // A CR ends a URL-encoded form, but in plain text it only ends the item, and the LF after it
    // is skipped as leading space of the next one.
    if (delimiter == '\0' || (urlEncoded && delimiter == '\r')) break;
    ++at;
  }
  return VEXA_SUCCESS;
}

}  // namespace

extern "C" {

// "GET / HTTP/1.0" with CR LF CR LF has its first LF at 15 and the second at 17, so the result is
// 18. With just 17 bytes the last test fails and 0 tells the caller that the head is incomplete.
uint32_t qvhttp_FindHeadEnd(const char* bytes, uint32_t length) {
  if (bytes == nullptr) return 0;
  uint32_t at = 0;
  while (at < length) {
    const void* found = std::memchr(bytes + at, '\n', length - at);
    if (found == nullptr) return 0;
    uint32_t lf = static_cast<uint32_t>(static_cast<const char*>(found) - bytes);
    if (lf + 1 < length && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < length && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    at = lf + 1;
  }
  return 0;
}

vexaStatus qvhttp_ParseRequestHead(char* buffer, uint32_t length, vexaMsg request,
                                   const char** page, uint32_t* bodyOffset) {
  if (buffer == nullptr || request == nullptr || page == nullptr || bodyOffset == nullptr)
    return VEXA_INVALID_ARGUMENT;
  if (length < 4) return VEXA_INVALID_ARGUMENT;
  vexaMsg_Reset(request);
  // Without its blank line the head runs to the end of the bytes.
  uint32_t headEnd = qvhttp_FindHeadEnd(buffer, length);
  if (headEnd == 0) headEnd = length;
  // The fields are added as C strings, so a NUL inside the head would silently cut a name or value
  // short.
  if (std::memchr(buffer, '\0', headEnd) != nullptr) return VEXA_INVALID_ARGUMENT;

  Line line = lineAt(buffer, 0, headEnd);
  const char* method = nullptr;
  uint32_t at = 0;
  if (std::strncmp(buffer, "GET ", 4) == 0) {
    method = "GET";
    at = 4;
  } else if (std::strncmp(buffer, "POST ", 5) == 0) {
    method = "POST";
    at = 5;
  } else {
    return VEXA_INVALID_ARGUMENT;
  }
  if (at > line.end) return VEXA_INVALID_ARGUMENT;
  uint32_t url = skipBlanks(buffer, at, line.end);
  uint32_t urlEnd = tokenEnd(buffer, url, line.end);
  if (urlEnd == url) return VEXA_INVALID_ARGUMENT;
  // Both tokens are measured before a NUL is written, because a NUL at urlEnd would stop
  // skipBlanks and lose the version. In "GET /a/b HTTP/1.0" the URL spans 4 to 8 and the version 9
  // to 17; without a version the field is added as an empty text.
  uint32_t version = skipBlanks(buffer, urlEnd, line.end);
  uint32_t versionEnd = tokenEnd(buffer, version, line.end);
  buffer[urlEnd] = '\0';
  buffer[versionEnd] = '\0';  // within the head: at worst its line end

  const char* sessionArgs = nullptr;
  const char* name = pageOf(buffer + url, &sessionArgs);
  vexaStatus status = vexaMsg_AddStringEx(request, "method", method, 0);
  if (status == VEXA_SUCCESS && sessionArgs != nullptr)
    status = vexaMsg_AddStringEx(request, "session-args", sessionArgs, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(request, "version", buffer + version, 0);

  // Starts at line.next, taken before the request line was changed, and stops at the first status
  // other than success. The out parameters are set only after every header went in.
  for (at = line.next; status == VEXA_SUCCESS && at < headEnd;) {
    Line header = lineAt(buffer, at, headEnd);
    if (header.end == header.start) break;  // the blank line
    status = addHeader(request, buffer, header);
    at = header.next;
  }
  if (status != VEXA_SUCCESS) return status;
  *page = name;
  *bodyOffset = headEnd;
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_PageSubject(const char* pattern, const char* page, char* subject, uint32_t size) {
  if (pattern == nullptr || page == nullptr || subject == nullptr || size == 0)
    return VEXA_INVALID_ARGUMENT;
  // The page is an argument and not part of the format, so a '%' in it is plain text. A result of
  // size or more means that the subject was cut off.
  int written = std::snprintf(subject, size, pattern, page);
  if (written < 0 || static_cast<uint32_t>(written) >= size || written > VEXA_SUBJECT_MAX_LENGTH)
    return VEXA_INSUFFICIENT_BUFFER;
  unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
  // The binary form serves only these checks. The page name comes from the client, so a wildcard
  // in it must not reach the subject of a published request.
  if (_vexaSubject_InitFromString(binary, sizeof binary, subject) <= 0 ||
      _vexaSubject_HasWildCards(binary))
    return VEXA_INVALID_SUBJECT;
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_ContentLength(vexaMsg request, uint32_t* length) {
  if (request == nullptr || length == nullptr) return VEXA_INVALID_ARGUMENT;
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(request, "content-length", &text, 0) != VEXA_SUCCESS || text == nullptr) {
    *length = 0;
    return VEXA_SUCCESS;
  }
  while (isBlank(*text)) ++text;
  uint64_t value = 0;
  const char* digits = text;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // Tested after each digit, so the value cannot overflow however many digits follow: it is at
    // most 4194304 before the next multiplication. "4194304" is accepted and "4194305" refused.
    if (value > QVHTTP_MAX_BODY) return VEXA_INVALID_ARGUMENT;
  }
  if (text == digits) return VEXA_INVALID_ARGUMENT;
  while (isBlank(*text)) ++text;
  // Only blanks may follow the digits: "12 " is 12, while "12a" is refused.
  if (*text != '\0') return VEXA_INVALID_ARGUMENT;
  *length = static_cast<uint32_t>(value);
  return VEXA_SUCCESS;
}

vexaStatus qvhttp_ParseFormBody(vexaMsg request, char* body, uint32_t length) {
  if (request == nullptr || (body == nullptr && length > 0)) return VEXA_INVALID_ARGUMENT;
  const char* type = nullptr;
  if (vexaMsg_GetStringEx(request, "content-type", &type, 0) != VEXA_SUCCESS || type == nullptr)
    return VEXA_INVALID_ARGUMENT;
  // The whole value is compared, case included, so a type followed by a parameter such as ";
  // charset=utf-8" is refused.
  bool urlEncoded = std::strcmp(type, kUrlEncoded) == 0;
  if (!urlEncoded && std::strcmp(type, kPlainText) != 0) return VEXA_INVALID_ARGUMENT;
  vexaMsg post = nullptr;
  vexaStatus status = vexaMsg_Create(&post);
  if (status != VEXA_SUCCESS) return status;
  // An empty body still yields an empty "post-data"; a malformed one adds nothing to the request.
  // post is destroyed either way.
  if (length > 0) status = parseForm(post, body, length, urlEncoded);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(request, "post-data", post, 0);
  vexaMsg_Destroy(post);
  return status;
}

int32_t qvhttp_CheckOrigin(vexaMsg request, const char* httpHost, const char* httpsHost) {
  if (request == nullptr) return 0;
  const char* origin = nullptr;
  if (vexaMsg_GetStringEx(request, "origin", &origin, 0) != VEXA_SUCCESS || origin == nullptr)
    return 1;
  qvhttpUrl* url = qvhttpUrl_Parse(origin);
  int32_t accepted = 0;
  const char* host = qvhttpUrl_GetHost(url);
  const char* path = qvhttpUrl_GetPath(url);
  // An origin is a scheme, a host and perhaps a port, so at most a lone "/" may follow.
  if (url != nullptr && qvhttpUrl_GetScheme(url) != nullptr && host != nullptr &&
      (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0)) {
    const char* hostHeader = nullptr;
    if (vexaMsg_GetStringEx(request, "host", &hostHeader, 0) == VEXA_SUCCESS &&
        hostHeader != nullptr) {
      try {
        std::string joined = host;
        if (const char* port = qvhttpUrl_GetPort(url); port != nullptr)
          joined += ':' + std::string(port);
        if (strcasecmp(joined.c_str(), hostHeader) == 0) accepted = 1;
      } catch (...) {
      }
    }
    // The HTTPS name counts only for an origin whose scheme is secure.
    if (qvhttpUrl_IsSecure(url) && httpsHost != nullptr && strcasecmp(host, httpsHost) == 0)
      accepted = 1;
    if (httpHost != nullptr && strcasecmp(host, httpHost) == 0) accepted = 1;
  }
  qvhttpUrl_Destroy(url);
  return accepted;
}

}  // extern "C"
