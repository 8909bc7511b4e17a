// qvhttpUrl: a URL taken apart into scheme, user, password, host, port,
// path and query pairs, for the Origin check and for pages that read URLs.
// Parsing never fails on odd text: parts that are not there stay absent.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvhttp.h"

struct qvhttpUrl {
  // An absent part differs from an empty one: "h" has no port, while "h:" has an empty port. The
  // getters pass this on as null against "".
  std::optional<std::string> scheme, user, password, host, port, path;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> query;  // in reverse order of appearance
};

namespace {

// Lowers the text but not the prefix, so callers must pass the prefix in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void splitQuery(std::string_view query, qvhttpUrl& url) {
  size_t start = 0;
  // An empty piece, as between the two '&' of "a=1&&b", is skipped. The last piece sets `end` to
  // the size, so `start` becomes size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      // Without a '=' the position is npos and substr takes the whole piece as the name, with an
      // empty value: "b" gives the pair "b", "". Neither side is URL-decoded here.
      std::string name(pair.substr(0, equals));
      std::string value(equals == std::string_view::npos ? std::string_view{}
                                                         : pair.substr(equals + 1));
      url.query.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  // With the order reversed, the front-to-back search in qvhttpUrl_GetQueryValue finds the last
  // occurrence first: "a=1&a=2" answers "2".
  std::reverse(url.query.begin(), url.query.end());
}

// Host and port of the authority: a bracketed host runs to ']'; else a ':'
// starts the port.
void splitHostPort(std::string_view rest, qvhttpUrl& url) {
  std::string_view host = rest;
  // The brackets must be handled before the search for ':', because an IPv6 address contains
  // colons itself: "[::1]:80" gives host "::1" and port "80".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      host = rest.substr(1, close - 1);
      std::string_view after = rest.substr(close + 1);
      if (!after.empty() && after[0] == ':') url.port = std::string(after.substr(1));
      if (!host.empty()) url.host = std::string(host);
      return;
    }
    if (rest.size() > 1) url.host = std::string(rest.substr(1));  // unclosed: all host
    return;
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    url.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (!host.empty()) url.host = std::string(host);
}

void parse(std::string_view text, qvhttpUrl& url) {
  // The query is cut off first, so that a "://", '/' or '@' inside a query value is not taken for
  // a part of the address.
  size_t question = text.rfind('?');
  if (question != std::string_view::npos) {
    splitQuery(text.substr(question + 1), url);
    text = text.substr(0, question);
  }
  size_t marker = text.find("://");
  if (marker != std::string_view::npos) {
    url.scheme = std::string(text.substr(0, marker));
    url.secure = startsWithNoCase(*url.scheme, "https") || startsWithNoCase(*url.scheme, "wss");
    text = text.substr(marker + 3);
  }
  // The authority ends at the first '/', and the path keeps that slash. Without one, substr with
  // npos takes the whole rest and the path stays absent.
  size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(text.substr(slash));
  size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    size_t colon = credentials.find(':');
    // "u@h" leaves the password absent, while "u:@h" sets an empty one. The credentials must be
    // removed before splitHostPort, which would take their ':' for the start of the port.
    url.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(credentials.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  splitHostPort(authority, url);
}

// The pointer belongs to the qvhttpUrl and is valid until qvhttpUrl_Destroy; callers must not free
// it.
const char* textOf(const std::optional<std::string>& part) {
  return part.has_value() ? part->c_str() : nullptr;
}

}  // namespace

extern "C" {

qvhttpUrl* qvhttpUrl_Parse(const char* text) {
  if (text == nullptr) return nullptr;
  try {
    // The inner try deletes the half-filled object when a string or the query list cannot grow;
    // the outer one covers a failed new. Either way the C caller gets null instead of an
    // exception.
    auto* url = new qvhttpUrl;
    try {
      parse(text, *url);
    } catch (...) {
      delete url;
      return nullptr;
    }
    return url;
  } catch (...) {
    return nullptr;
  }
}

void qvhttpUrl_Destroy(qvhttpUrl* url) { delete url; }

const char* qvhttpUrl_GetScheme(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->scheme) : nullptr;
}
const char* qvhttpUrl_GetUser(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->user) : nullptr;
}
const char* qvhttpUrl_GetPassword(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->password) : nullptr;
}
const char* qvhttpUrl_GetHost(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->host) : nullptr;
}
const char* qvhttpUrl_GetPort(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->port) : nullptr;
}
const char* qvhttpUrl_GetPath(const qvhttpUrl* url) {
  return url != nullptr ? textOf(url->path) : nullptr;
}
int32_t qvhttpUrl_IsSecure(const qvhttpUrl* url) { return url != nullptr && url->secure ? 1 : 0; }

// Compares names exactly, including case, against the undecoded text. A name without a value
// answers "", an unknown one null.
const char* qvhttpUrl_GetQueryValue(const qvhttpUrl* url, const char* name) {
  if (url == nullptr || name == nullptr) return nullptr;
  for (const auto& [key, value] : url->query)
    if (key == name) return value.c_str();
  return nullptr;
}

}  // extern "C"
