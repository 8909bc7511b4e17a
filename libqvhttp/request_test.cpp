// The request parsers without sockets: where a head ends, the head turned
// into the request message, the page subjects a URL may make, the body's
// length, form bodies, the Origin check and URLs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvhttp.h"

namespace {

// A request message, destroyed at the end.
class Request {
 public:
  Request() { vexaMsg_Create(&message_); }
  ~Request() { vexaMsg_Destroy(message_); }
  // Copies are ruled out because two objects holding the same message would both destroy it.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  vexaMsg get() const { return message_; }

  // "<none>" when the field is missing.
  std::string text(const char* name) const {
    const char* value = nullptr;
    if (vexaMsg_GetStringEx(message_, name, &value, 0) != VEXA_SUCCESS) return "<none>";
    return value;
  }
  // Reads by index rather than by name, so repeated fields appear as often as they were added and
  // in the order they were added. Tests compare the whole list, which also exposes a field that
  // should not be there.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    uint32_t count = 0;
    vexaMsg_GetNumFields(message_, &count);
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field;
      if (vexaMsg_GetFieldByIndex(message_, &field, i) == VEXA_SUCCESS) all.push_back(field.name);
    }
    return all;
  }

 private:
  vexaMsg message_ = nullptr;
};

// The values stand for a parse that has not succeeded. The page is held as a string of its own,
// since the parser's pointer may lead into the buffer that parse() drops on return.
struct Parsed {
  vexaStatus status = VEXA_INVALID_ARGUMENT;
  std::string page;
  uint32_t bodyOffset = 0;
};

Parsed parse(const std::string& head, Request& request) {
  std::string buffer = head;  // the NUL behind the bytes comes with the string
  Parsed parsed;
  const char* page = nullptr;
  // The length leaves out the closing NUL but counts NUL bytes inside the head, so the parser sees
  // such a byte as part of its input.
  parsed.status = qvhttp_ParseRequestHead(buffer.data(), static_cast<uint32_t>(head.size()),
                                          request.get(), &page, &parsed.bodyOffset);
  // After a failure the pointer may still be null, and a std::string must not be built from null.
  if (parsed.status == VEXA_SUCCESS) parsed.page = page;
  return parsed;
}

// The result is the count of bytes up to and including the blank line, so it is also where the
// body starts. The request line has 14 bytes: two CR LF pairs give 18, two lone LFs 16, and LF
// followed by CR LF 17. Zero means that the blank line has not arrived yet, as with a head cut
// after its last CR.
TEST(HeadEnd, TheBlankLineInEitherLineEnding) {
  struct Case {
    std::string bytes;
    uint32_t end;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\nbody", 18}, {"GET / HTTP/1.0\n\nbody", 16},
      {"GET / HTTP/1.0\n\r\n", 17},       {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.0\r\n\r", 0},        {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvhttp_FindHeadEnd(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.end)
        << c.bytes;
}

// The bare "/" stands for index.html, and in other paths the leading slash goes and the inner ones
// become dots, so /a/b/c gives a.b.c. The first '?' splits off the session arguments and later
// ones belong to them: "?x=1?y" gives "x=1?y". Runs of blanks between the parts count as one.
TEST(RequestHead, RequestLinesGiveThePageAndTheSessionArguments) {
  struct Case {
    const char* line;
    const char* method;
    const char* page;
    const char* sessionArgs;
  } cases[] = {
      {"GET / HTTP/1.0", "GET", "index.html", "<none>"},
      {"GET /images/vexa_img HTTP/1.0", "GET", "images.vexa_img", "<none>"},
      {"GET /subs?7500:0:3 HTTP/1.0", "GET", "subs", "7500:0:3"},
      {"POST /a/b/c?x=1?y HTTP/1.1", "POST", "a.b.c", "x=1?y"},
      {"GET   /spaced   HTTP/1.0", "GET", "spaced", "<none>"},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh message, so a field left by one row cannot satisfy the next.
    Request request;
    Parsed parsed = parse(std::string(c.line) + "\r\n\r\n", request);
    ASSERT_EQ(parsed.status, VEXA_SUCCESS) << c.line;
    EXPECT_EQ(parsed.page, c.page) << c.line;
    EXPECT_EQ(request.text("method"), c.method);
    EXPECT_EQ(request.text("session-args"), c.sessionArgs) << c.line;
  }
}

// The parser's own fields come first, then the headers as sent. The two spellings of x-thing-2 end
// up as two fields of one name, not as a merged or replaced one.
TEST(RequestHead, FieldsComeInTheirOrderWithLowerCasedHeaderNames) {
  Request request;
  Parsed parsed = parse(
      "GET /p?a HTTP/1.0\r\nHost:   example:80\r\nX-Thing-2: One\r\nx-thing-2: two\r\n\r\nrest",
      request);
  ASSERT_EQ(parsed.status, VEXA_SUCCESS);
  EXPECT_EQ(request.names(), (std::vector<std::string>{"method", "session-args", "version", "host",
                                                       "x-thing-2", "x-thing-2"}));
  EXPECT_EQ(request.text("version"), "HTTP/1.0");
  EXPECT_EQ(request.text("host"), "example:80") << "leading blanks go";
  EXPECT_EQ(request.text("x-thing-2"), "One") << "readers see the first";
  EXPECT_EQ(std::string("GET /p?a HTTP/1.0\r\nHost:   example:80\r\nX-Thing-2: One\r\nx-thing-2: "
                        "two\r\n\r\n")
                .size(),
            parsed.bodyOffset);
}

// A parser that stepped over two bytes at each line end would turn "Host" into "ost" here. Looking
// the fields up by their full names shows that only the one LF is skipped.
TEST(RequestHead, LinesEndedByALoneLineFeedKeepTheirFirstByte) {
  Request request;
  Parsed parsed = parse("GET /x HTTP/1.0\nHost: a\nUser-Agent: b\n\n", request);
  ASSERT_EQ(parsed.status, VEXA_SUCCESS);
  EXPECT_EQ(request.text("host"), "a");
  EXPECT_EQ(request.text("user-agent"), "b");
  EXPECT_EQ(request.text("version"), "HTTP/1.0");
  // The line ending is settled line by line: this head changes from CR LF to LF and back, and
  // closes with CR LF and a lone LF.
  Request mixed;
  ASSERT_EQ(parse("GET /x HTTP/1.0\r\nHost: a\nAccept: c\r\n\n", mixed).status, VEXA_SUCCESS);
  EXPECT_EQ(mixed.text("host"), "a");
  EXPECT_EQ(mixed.text("accept"), "c");
}

TEST(RequestHead, OtherMethodsNulBytesAndShortHeadsFail) {
  // Method names are case-sensitive, so "get" is refused like HEAD and PUT. The strings with a NUL
  // inside are built with a length, since a string made from the bare literal would end at that
  // NUL. The last two lack a complete request line.
  for (const std::string& head :
       {std::string("HEAD / HTTP/1.0\r\n\r\n"), std::string("get / HTTP/1.0\r\n\r\n"),
        std::string("PUT / HTTP/1.0\r\n\r\n"), std::string("GET / HT\0TP/1.0\r\n\r\n", 20),
        std::string("GET /\r\nHost: \0\r\n\r\n", 18), std::string("GET"),
        std::string("GET \r\n\r\n")}) {
    Request request;
    EXPECT_EQ(parse(head, request).status, VEXA_INVALID_ARGUMENT) << head;
  }
}

// Pages read these names as the server's own statements, so a header must not supply them in any
// letter case. With "Method: POST" let through, there would be a second method field beside the
// GET. Lines without a colon or with an empty name are dropped as well, yet the request still
// succeeds.
TEST(RequestHead, HeadersNamedLikeTheServersFieldsAreLeftOut) {
  Request request;
  ASSERT_EQ(parse("GET / HTTP/1.0\r\nMethod: POST\r\nQV-Meta: x\r\nPost-Data: y\r\n"
                  "Session-Args: z\r\nVersion: 9\r\nnocolon\r\n: empty\r\nA: 1\r\n\r\n",
                  request)
                .status,
            VEXA_SUCCESS);
  // The URL has no '?', so a session-args entry in this list could only have come from the header.
  EXPECT_EQ(request.names(), (std::vector<std::string>{"method", "version", "a"}));
  EXPECT_EQ(request.text("method"), "GET");
}

// The page becomes part of a subject to publish to, where an element that is just "*" or ">" would
// address other listeners too. Only whole elements count, which is why "x>.y" passes. An empty
// element, whether leading, inner or trailing, is refused.
TEST(PageSubject, WildcardsEmptyElementsAndLongSubjectsAreRefused) {
  struct Case {
    const char* page;
    vexaStatus status;
    const char* subject;
  } cases[] = {
      {"index.html", VEXA_SUCCESS, "_HTTP.7580.index.html"},
      {"images.vexa_img", VEXA_SUCCESS, "_HTTP.7580.images.vexa_img"},
      {">", VEXA_INVALID_SUBJECT, nullptr},       // "/>"
      {"a.*", VEXA_INVALID_SUBJECT, nullptr},     // "/a/*"
      {".", VEXA_INVALID_SUBJECT, nullptr},       // "//"
      {"a.", VEXA_INVALID_SUBJECT, nullptr},      // "/a/"
      {"", VEXA_INVALID_SUBJECT, nullptr},        // "/?x"
      {"a..b", VEXA_INVALID_SUBJECT, nullptr},    // "/a//b"
      {"x>.y", VEXA_SUCCESS, "_HTTP.7580.x>.y"},  // not a whole-element wildcard
  };
  for (const Case& c : cases) {
    char subject[VEXA_SUBJECT_BUFFER_SIZE];
    EXPECT_EQ(qvhttp_PageSubject("_HTTP.7580.%s", c.page, subject, sizeof subject), c.status)
        << c.page;
    if (c.subject != nullptr) {
      EXPECT_STREQ(subject, c.subject);
    }
  }
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  // The element is too long by itself: the whole subject would have only 11 + 130 = 141
  // characters, so the status is about the element and not the buffer.
  const std::string longElement(130, 'a');
  EXPECT_EQ(qvhttp_PageSubject("_HTTP.7580.%s", longElement.c_str(), subject, sizeof subject),
            VEXA_INVALID_SUBJECT);
  // The subject would have 11 + 252 = 263 characters. Its second element is also longer than the
  // refused one above, so the buffer status shows that the lack of room takes precedence.
  const std::string tooLong = "a." + std::string(250, 'b');
  EXPECT_EQ(qvhttp_PageSubject("_HTTP.7580.%s", tooLong.c_str(), subject, sizeof subject),
            VEXA_INSUFFICIENT_BUFFER);
}

// Blanks around the digits are allowed, but signs, hex and trailing letters are not. 4194304 is
// the largest length accepted. 1099511627776 is 2 to the power of 40, whose low 32 bits are zero,
// so a value cut to 32 bits before the check would pass as 0. The longest number does not even fit
// 64 bits.
TEST(ContentLength, ADecimalNumberUpToTheCeiling) {
  struct Case {
    const char* value;  // none: no header
    vexaStatus status;
    uint32_t length;
  } cases[] = {
      {nullptr, VEXA_SUCCESS, 0},
      {"10", VEXA_SUCCESS, 10},
      {" 12 ", VEXA_SUCCESS, 12},
      {"4194304", VEXA_SUCCESS, 4194304},
      {"4194305", VEXA_INVALID_ARGUMENT, 0},
      {"1099511627776", VEXA_INVALID_ARGUMENT, 0},
      {"99999999999999999999999", VEXA_INVALID_ARGUMENT, 0},
      {"-5", VEXA_INVALID_ARGUMENT, 0},
      {"+5", VEXA_INVALID_ARGUMENT, 0},
      {"abc", VEXA_INVALID_ARGUMENT, 0},
      {"12x", VEXA_INVALID_ARGUMENT, 0},
      {"", VEXA_INVALID_ARGUMENT, 0},
      {"0x10", VEXA_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    Request request;
    if (c.value != nullptr) vexaMsg_AddStringEx(request.get(), "content-length", c.value, 0);
    // Starting from 77 shows that a missing header makes the function write 0 instead of leaving
    // the variable alone.
    uint32_t length = 77;
    EXPECT_EQ(qvhttp_ContentLength(request.get(), &length), c.status)
        << (c.value != nullptr ? c.value : "none");
    if (c.status == VEXA_SUCCESS) {
      EXPECT_EQ(length, c.length);
    }
  }
}

// The form items of a parsed body as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> formOf(const char* type, std::string body,
                                                        vexaStatus* status) {
  Request request;
  // A null type leaves the header out, which is a different case from a header with an empty
  // value.
  if (type != nullptr) vexaMsg_AddStringEx(request.get(), "content-type", type, 0);
  *status = qvhttp_ParseFormBody(request.get(), body.data(), static_cast<uint32_t>(body.size()));
  std::vector<std::pair<std::string, std::string>> items;
  vexaMsg post = nullptr;
  // A refused body and a missing post-data both give an empty list, so a caller has to look at the
  // status to tell a failure from a form without items.
  if (*status != VEXA_SUCCESS || vexaMsg_GetMsgEx(request.get(), "post-data", &post, 0) != 0)
    return items;
  uint32_t count = 0;
  vexaMsg_GetNumFields(post, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    vexaMsg_GetFieldByIndex(post, &field, i);
    // The texts are copied, since the request and what was read from it go away when this function
    // returns.
    items.emplace_back(field.name, field.data.str);
  }
  return items;
}

using Items = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Splitting comes before decoding: in "d%3D=%41" the escaped '=' stays in the name, giving "d="
// with the value "A". Leading blanks of a value are also dropped before decoding, so "c= 1" gives
// "1" while "a=%20x+y" keeps its escaped blank and gives " x y".
TEST(FormBody, UrlEncodedItemsAreDecodedAndEmptyNamesSkipped) {
  vexaStatus status;
  EXPECT_EQ(formOf(kForm, "a=%20x+y&=skipped&b=&c= 1&d%3D=%41", &status),
            (Items{{"a", " x y"}, {"b", ""}, {"c", "1"}, {"d=", "A"}}));
  EXPECT_EQ(status, VEXA_SUCCESS);
  EXPECT_EQ(formOf(kForm, "a=1\r\nb=2", &status), (Items{{"a", "1"}})) << "a CR ends the body";
  // A trailing '&' adds no empty item.
  EXPECT_EQ(formOf(kForm, "a=1&", &status), (Items{{"a", "1"}}));
  EXPECT_EQ(formOf(kForm, "", &status), Items{});
  EXPECT_EQ(status, VEXA_SUCCESS) << "an empty body gives an empty post-data";
}

// Nothing is decoded in this type: "%20" stays as three characters and the blank in "one two" is
// kept. The line end separates the items, where the other type uses '&'.
TEST(FormBody, PlainTextItemsRunToTheirLineEnd) {
  vexaStatus status;
  EXPECT_EQ(formOf("text/plain", "a=one two\r\nb=%20\r\n", &status),
            (Items{{"a", "one two"}, {"b", "%20"}}));
  EXPECT_EQ(status, VEXA_SUCCESS);
}

// The content type is compared as a whole and by case, so a charset parameter or capitals are
// enough to refuse the body.
TEST(FormBody, OtherContentTypesAndNamesWithoutValueFail) {
  for (const char* type :
       {"application/x-www-form-urlencoded; charset=UTF-8", "text/html", "TEXT/PLAIN", ""}) {
    vexaStatus status;
    formOf(type, "a=1", &status);
    EXPECT_EQ(status, VEXA_INVALID_ARGUMENT) << type;
  }
  vexaStatus status;
  formOf(nullptr, "a=1", &status);
  EXPECT_EQ(status, VEXA_INVALID_ARGUMENT) << "no content type";
  // One bad item fails the whole body, even though "a=1" before it is well formed.
  formOf(kForm, "a=1&b", &status);
  EXPECT_EQ(status, VEXA_INVALID_ARGUMENT) << "a name without '='";
}

TEST(Origin, AcceptedOnlyFromThisServer) {
  struct Case {
    const char* origin;  // none: no header
    const char* host;
    int32_t accepted;
  } cases[] = {
      {nullptr, "localhost:7580", 1},
      {"http://localhost:7580", "localhost:7580", 1},
      {"http://LOCALHOST:7580", "localhost:7580", 1},
      {"http://localhost:7580/", "localhost:7580", 1},
      {"http://localhost:7580/page", "localhost:7580", 0},
      {"http://evil.example:7580", "localhost:7580", 0},
      {"http://web.host", "elsewhere", 1},    // the interface's HTTP host name
      {"https://safe.host", "elsewhere", 1},  // its HTTPS host name
      {"http://safe.host", "elsewhere", 0},   // the HTTPS name over plain HTTP
      {"wss://safe.host:1", "elsewhere", 1},
      {"null", "localhost:7580", 0},
      {"", "localhost:7580", 0},
      {"localhost:7580", "localhost:7580", 0},  // no scheme
      {"http://", "localhost:7580", 0},         // no host
      {"http://localhost:7580", nullptr, 0},
  };
  for (const Case& c : cases) {
    Request request;
    if (c.origin != nullptr) vexaMsg_AddStringEx(request.get(), "origin", c.origin, 0);
    if (c.host != nullptr) vexaMsg_AddStringEx(request.get(), "host", c.host, 0);
    EXPECT_EQ(qvhttp_CheckOrigin(request.get(), "web.host", "safe.host"), c.accepted)
        << (c.origin != nullptr ? c.origin : "none");
  }
}

struct UrlDeleter {
  // unique_ptr does not call this for null, so a failed parse can be held in a Url and tested
  // afterwards.
  void operator()(qvhttpUrl* url) const { qvhttpUrl_Destroy(url); }
};
using Url = std::unique_ptr<qvhttpUrl, UrlDeleter>;

// Keeps a part that is absent apart from one that is present but empty, and avoids building a
// std::string from null.
std::string part(const char* text) { return text != nullptr ? text : "<none>"; }

TEST(Url, PartsOfAFullUrl) {
  // The brackets keep the colons of the IPv6 host away from the port and are not part of the host
  // returned. Both '&' and ';' separate query pairs. "z" has no '=' and so is present with an
  // empty value, while "X" is absent because names are matched by case.
  Url url(qvhttpUrl_Parse("https://me:secret@[::1]:8443/a/b?x=1&y=2;z&x=3"));
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(part(qvhttpUrl_GetScheme(url.get())), "https");
  EXPECT_EQ(qvhttpUrl_IsSecure(url.get()), 1);
  EXPECT_EQ(part(qvhttpUrl_GetUser(url.get())), "me");
  EXPECT_EQ(part(qvhttpUrl_GetPassword(url.get())), "secret");
  EXPECT_EQ(part(qvhttpUrl_GetHost(url.get())), "::1");
  EXPECT_EQ(part(qvhttpUrl_GetPort(url.get())), "8443");
  EXPECT_EQ(part(qvhttpUrl_GetPath(url.get())), "/a/b");
  EXPECT_EQ(part(qvhttpUrl_GetQueryValue(url.get(), "y")), "2");
  EXPECT_EQ(part(qvhttpUrl_GetQueryValue(url.get(), "z")), "");
  EXPECT_EQ(part(qvhttpUrl_GetQueryValue(url.get(), "x")), "3") << "the pairs run backwards";
  EXPECT_EQ(part(qvhttpUrl_GetQueryValue(url.get(), "X")), "<none>");
}

// The scheme is returned as written, but whether it is secure is decided without regard to case. A
// text without "://" still parses: "null" becomes a host and "/only/path" a path. An '@' behind
// the first slash of the path belongs to the path, and an unclosed bracket still gives the host.
TEST(Url, SchemesHostsAndPaths) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    int32_t secure;
  } cases[] = {
      {"http://h", "http", "h", "<none>", "<none>", 0},
      {"WSS://h:1/", "WSS", "h", "1", "/", 1},
      {"HTTPS://h", "HTTPS", "h", "<none>", "<none>", 1},
      {"null", "<none>", "null", "<none>", "<none>", 0},
      {"/only/path", "<none>", "<none>", "<none>", "/only/path", 0},
      {"http://u@h/p@q", "http", "h", "<none>", "/p@q", 0},
      {"http://[::1", "http", "::1", "<none>", "<none>", 0},
      {"", "<none>", "<none>", "<none>", "<none>", 0},
  };
  for (const Case& c : cases) {
    Url url(qvhttpUrl_Parse(c.text));
    ASSERT_NE(url, nullptr) << c.text;
    EXPECT_EQ(part(qvhttpUrl_GetScheme(url.get())), c.scheme) << c.text;
    EXPECT_EQ(part(qvhttpUrl_GetHost(url.get())), c.host) << c.text;
    EXPECT_EQ(part(qvhttpUrl_GetPort(url.get())), c.port) << c.text;
    EXPECT_EQ(part(qvhttpUrl_GetPath(url.get())), c.path) << c.text;
    EXPECT_EQ(qvhttpUrl_IsSecure(url.get()), c.secure) << c.text;
  }
  // Null is refused, whereas the empty string above gives a URL with all its parts absent.
  EXPECT_EQ(qvhttpUrl_Parse(nullptr), nullptr);
}

}  // namespace
