// The XML configuration document's support functions in process: the
// pre-escaping and pretty-printing vectors, the messages of the validated
// parse, the DTD's content models (deterministic, and accepting and
// refusing what the document's description says, cross-checked with
// xmllint against the DTD written to a file) and a table of hostile
// documents, none of which reaches a section handler.
#include "xml_document.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/namespace_tools.h"

namespace vexa::qvd {
namespace {

// The host is under the reserved .invalid domain, which does not resolve, so a document that
// parses with this header did so without its DTD being fetched.
constexpr char kHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"http://vexa.invalid/velorin.dtd\">\n";

// The fragment goes in unescaped, so callers pass ready markup. The result starts with "<?xml",
// which the xmllint test uses to tell whole documents from fragments.
std::string document(const std::string& configuration) {
  return std::string(kHeader) + "<velorin><configuration>" + configuration +
         "</configuration></velorin>\n";
}

// What a handler that applies nothing saw.
struct Seen {
  // Names of the section elements in the order they were handed over; other node kinds add nothing
  // here. An empty list therefore means that no section reached the handler.
  std::vector<std::string> sections;
  std::vector<std::string> texts;  // the PEM-data texts
  // Counts `user` elements at any depth below the sections.
  size_t users = 0;
};
// The section handler's signature has no context argument, so results travel through this pointer.
// It is set just for the duration of one parse() call, and therefore two parses must not overlap.
Seen* seen = nullptr;

// Visits the descendants of the node but not the node itself, in document order. Text nodes have
// no children, so the recursion ends there; its depth equals the nesting depth of the document.
void collect(xmlDocPtr document, xmlNodePtr node) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (xmlConfigIsElement(child, "PEM-data"))
      seen->texts.push_back(xmlConfigText(document, child));
    if (xmlConfigIsElement(child, "user")) ++seen->users;
    collect(document, child);
  }
}

// The last two parameters are the buffer for an error message, which this handler leaves alone
// because it never fails. Returning success each time lets the parser go on to the next section.
vexaStatus recordSection(xmlDocPtr document, xmlNodePtr section, char*, size_t) {
  if (seen == nullptr) return VEXA_SUCCESS;
  // A comment between sections can arrive here as well; its name is not a section name and must
  // not be recorded.
  if (section->type == XML_ELEMENT_NODE)
    seen->sections.emplace_back(reinterpret_cast<const char*>(section->name));
  collect(document, section);
  return VEXA_SUCCESS;
}

// The result of one validated parse. On success the message is expected to be the empty string.
struct Outcome {
  vexaStatus status;
  std::string error;
};

// Runs the full validated parse with the recording handler. A caller that cares only about status
// and message omits `into`, and the sections are then collected in a local that is thrown away.
Outcome parse(const std::string& text, Seen* into = nullptr) {
  Seen local;
  seen = into != nullptr ? into : &local;
  char error[512];
  // With the buffer prefilled, an empty message after a successful parse shows that the parser
  // wrote the terminator itself and did not merely leave a zeroed buffer untouched.
  std::memset(error, 'x', sizeof error);
  const vexaStatus status = xmlParseValidated(text.data(), static_cast<int32_t>(text.size()),
                                              recordSection, error, sizeof error);
  // `local` dies when this function returns, so the global must not keep pointing at it.
  // recordSection treats null as nothing to record.
  seen = nullptr;
  return {status, error};
}

// The validity messages of one document, every one of them.
std::vector<std::string> validityMessages(const std::string& text) {
  // Takes the two steps apart, parsing first and validating second, because parse() yields just
  // one message while the determinism test has to look through all of them.
  char error[256];
  xmlDocPtr parsed =
      xmlParseText(text.data(), static_cast<int32_t>(text.size()), error, sizeof error);
  EXPECT_NE(parsed, nullptr) << error;
  // EXPECT_NE records the failure but does not leave the function, and ASSERT_NE cannot be used
  // where a value is returned. Without this line a failed parse would go on with a null document.
  if (parsed == nullptr) return {};
  std::string last;
  std::vector<std::string> every;
  xmlValidateConfiguration(parsed, &last, &every);
  // The messages are strings of their own, so they outlive the document they describe.
  xmlFreeDoc(parsed);
  return every;
}

// ---- Pre-escaping ----------------------------------------------------------------------------

TEST(XmlEscapeInQuotes, EscapesInsideQuotesOnly) {
  // Inside quotes a backslash drops out and the next character stands for itself: x\"y becomes
  // x&#34;y, so the quote no longer ends the value, and x\ny\\z becomes xny\z. A bare & turns into
  // &#38;, yet the numeric reference &#10; passes through. A backslash with nothing after it is
  // refused inside quotes and kept outside them. Empty input succeeds with an empty string.
  struct Case {
    std::string text;
    vexaStatus status;
    std::string escaped;
  } cases[] = {
      {"<a b=\"x<y\"/>", VEXA_SUCCESS, "<a b=\"x&#60;y\"/>"},
      {"<a b=\"x&y\"/>", VEXA_SUCCESS, "<a b=\"x&#38;y\"/>"},
      {"<a b=\"&#10;\"/>", VEXA_SUCCESS, "<a b=\"&#10;\"/>"},
      {"<a b=\"x\\\"y\"/>", VEXA_SUCCESS, "<a b=\"x&#34;y\"/>"},
      {"<a b=\"x\\ny\\\\z\"/>", VEXA_SUCCESS, "<a b=\"xny\\z\"/>"},
      {"<a>x<y & \\z</a>", VEXA_SUCCESS, "<a>x<y & \\z</a>"},
      // The flag toggles at every quote, in element content too.
      {"<a>\"<\"</a>", VEXA_SUCCESS, "<a>\"&#60;\"</a>"},
      {"<a b=\"&\"/>", VEXA_SUCCESS, "<a b=\"&#38;\"/>"},
      {"<a b=\"x\\", VEXA_INVALID_ARGUMENT, ""},
      {"<a>x\\", VEXA_SUCCESS, "<a>x\\"},
      {"", VEXA_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    // Starts as null so that the failure branch can check for null and the free below is harmless
    // for the refused cases.
    char* out = nullptr;
    EXPECT_EQ(xmlEscapeInQuotes(c.text.data(), static_cast<int32_t>(c.text.size()), &out), c.status)
        << c.text;
    if (c.status == VEXA_SUCCESS) {
      // Building a std::string from null is undefined, so the test has to stop here rather than
      // carry on.
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), c.escaped) << c.text;
    } else {
      EXPECT_EQ(out, nullptr);
    }
    // The caller owns the escaped text and releases it with free, not with the XML library's
    // allocator.
    std::free(out);
  }
  // A non-null start value makes the next check meaningful: null afterwards means that the call
  // cleared the output even though it refused the input.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(xmlEscapeInQuotes(nullptr, 0, &out), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

// ---- Pretty printing -------------------------------------------------------------------------

std::string pretty(const std::string& text, int32_t* length = nullptr) {
  // The printer takes its text by address and leaves the result in the same variable, so the input
  // has to be a writable copy from the XML library's allocator, not the string's own storage. The
  // extra byte carries the terminator.
  auto* copy = static_cast<xmlChar*>(xmlMalloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  int32_t made = 0;
  EXPECT_EQ(xmlPrettyPrint(&copy, &made), VEXA_SUCCESS);
  std::string result(reinterpret_cast<const char*>(copy));
  // The reported length includes the terminating zero, so an empty result has length 1.
  EXPECT_EQ(made, static_cast<int32_t>(result.size() + 1));
  if (length != nullptr) *length = made;
  // By now `copy` holds the printed text, which has already been copied into `result`.
  xmlConfigFree(copy);
  return result;
}

// Nesting sets the indent at two spaces a level. Text starts on a line of its own, one level
// deeper than its element, but the closing tag follows it directly: t inside b inside a gets four
// spaces and then </b>. A decoded &quot; gains a backslash, so that the value can be read back.
// Closing tags without an opening one stay at the left margin instead of driving the indent below
// zero.
TEST(XmlPrettyPrint, IndentsElementsAndDecodesTheFiveEntities) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"<a><b/></a>", "<a>\n  <b/>\n</a>\n"},
      {"<a><b><c/></b><d x=\"1\"/></a>", "<a>\n  <b>\n    <c/>\n  </b>\n  <d x=\"1\"/>\n</a>\n"},
      {"<a b=\"&quot;q&quot;\"/>", "<a b=\"\\\"q\\\"\"/>\n"},
      {"<a>&lt;&gt;&amp;&apos;</a>", "<a>\n  <>&'</a>\n"},
      // Numeric references are kept as they are.
      {"<a b=\"x&#10;y\"/>", "<a b=\"x&#10;y\"/>\n"},
      {"<a><b>t</b></a>", "<a>\n  <b>\n    t</b>\n</a>\n"},
      {"</a></b>", "</a>\n</b>\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty(c.text), c.shown) << c.text;
  // Two different nulls are refused: a valid address that holds a null text, and a null address.
  xmlChar* none = nullptr;
  int32_t length = 0;
  EXPECT_EQ(xmlPrettyPrint(&none, &length), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(xmlPrettyPrint(nullptr, &length), VEXA_INVALID_ARGUMENT);
}

TEST(XmlPrettyPrint, WhatItShowsParsesBackToTheSameValues) {
  // A serialised attribute with a quote, '<' and '&' comes back through
  // the pre-escaping as the same value.
  const std::string serialised = std::string(kHeader) +
                                 "<velorin url=\"a&quot;b&lt;c&amp;d\"><configuration>"
                                 "<security-parameters/><secure-daemon-parameters/>"
                                 "</configuration></velorin>";
  // The url is shown as a\"b<c&d, which is not well-formed XML. The pre-escaping turns it into
  // a&#34;b&#60;c&#38;d, and the parser then decodes that to a"b<c&d. Changing the printer's
  // backslash or the escaper's handling of it alone would break this round trip.
  const std::string shown = pretty(serialised);
  char error[256];
  xmlDocPtr parsed =
      xmlParseText(shown.data(), static_cast<int32_t>(shown.size()), error, sizeof error);
  // The shown text is part of the failure output because a parse error here usually means that the
  // printed form is at fault.
  ASSERT_NE(parsed, nullptr) << error << shown;
  EXPECT_EQ(xmlConfigAttribute(xmlDocGetRootElement(parsed), "url"), "a\"b<c&d");
  xmlFreeDoc(parsed);
}

// Each line break gets a <br> in front of it and is itself kept, and the indentation spaces pass
// through unchanged. The result belongs to the caller, who releases it with free.
TEST(XmlToHtml, EscapesTagsForAPage) {
  char* html = nullptr;
  const std::string text = "<a>\n  <b/>\n</a>\n";
  ASSERT_EQ(xmlToHtml(text.data(), static_cast<int32_t>(text.size()), &html), VEXA_SUCCESS);
  EXPECT_STREQ(html, "&lt;a&gt;<br>\n  &lt;b/&gt;<br>\n&lt;/a&gt;<br>\n");
  std::free(html);
  EXPECT_EQ(xmlToHtml(nullptr, 0, &html), VEXA_INVALID_ARGUMENT);
}

// Space, tab, newline, vertical tab and form feed are skipped. The scan stops at the first other
// character, so in "\r\nx" the newline behind the carriage return stays too. Null in gives null
// out.
TEST(XmlConfigSkipBlanks, SkipsBlanksButNotCarriageReturns) {
  EXPECT_STREQ(xmlConfigSkipBlanks(" \t\n\v\f-----BEGIN"), "-----BEGIN");
  EXPECT_STREQ(xmlConfigSkipBlanks("\r\nx"), "\r\nx");
  EXPECT_STREQ(xmlConfigSkipBlanks(""), "");
  EXPECT_EQ(xmlConfigSkipBlanks(nullptr), nullptr);
}

TEST(XmlTextBuf, GrowsBy1024Bytes) {
  xmlTextBuf* buffer = xmlTextBufCreate();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->capacity, 1024);
  // The first 1024 bytes fill the initial capacity exactly, and byte 1025 forces the one growth
  // step, from 1024 to 2048.
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(xmlTextBufPut(buffer, static_cast<char>(i)), 0);
  EXPECT_EQ(buffer->used, 1025);
  EXPECT_EQ(buffer->capacity, 2048);
  // This is the first byte stored beyond the old capacity. The cast keeps the low eight bits, so
  // the expected value is 0, as 1024 is a multiple of 256.
  EXPECT_EQ(buffer->data[1024], static_cast<char>(1024));
  xmlTextBufFree(buffer);
  EXPECT_EQ(xmlTextBufPut(nullptr, 'a'), VEXA_INVALID_ARGUMENT);
}

// ---- Messages of the validated parse ---------------------------------------------------------

// The XML library's allocator, replaced while a FailXmlAllocation is in
// scope: it lets `skip` allocations through and fails the next one
// (malloc, realloc and strdup alike). The replacement frees with free, as
// the library's own allocator does, so memory may cross the change. The
// library's own reports of the failure are not printed meanwhile.
class FailXmlAllocation {
 public:
  // The counters are set before the hooks go in, so that the first allocation through them already
  // sees the right state. A skip of 0 fails the very next request.
  explicit FailXmlAllocation(int skip) {
    left_ = skip;
    reached_ = false;
    // The current hooks have to be saved before they are replaced, because the destructor puts
    // back exactly these four.
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    xmlMemSetup(release, allocate, reallocate, duplicate);
    xmlSetGenericErrorFunc(nullptr, quiet);
  }
  ~FailXmlAllocation() {
    // A null handler makes the library return to its default error output.
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlMemSetup(free_, malloc_, realloc_, strdup_);
  }
  // A copy would run the destructor a second time and restore the hooks while the first object
  // still counts on its own.
  FailXmlAllocation(const FailXmlAllocation&) = delete;
  FailXmlAllocation& operator=(const FailXmlAllocation&) = delete;
  // Whether the chosen allocation was reached (and failed).
  static bool reached() { return reached_; }

 private:
  // Fails exactly one request. With a skip of 2, left_ goes from 2 to 1 and from 1 to 0, both let
  // through; the third request finds 0, takes it to -1 and fails. From then on the negative value
  // lets everything pass, so the library's cleanup and error reporting can still allocate.
  static bool failsNow() {
    if (left_ < 0 || left_-- > 0) return false;
    reached_ = true;
    return true;
  }
  static void quiet(void*, const char*, ...) {}
  static void release(void* memory) { std::free(memory); }
  static void* allocate(size_t size) { return failsNow() ? nullptr : std::malloc(size); }
  // On a simulated failure the old block stays valid and is still the caller's to free, as with
  // the real realloc.
  static void* reallocate(void* memory, size_t size) {
    return failsNow() ? nullptr : std::realloc(memory, size);
  }
  // Calls strdup directly and not allocate(), so one duplication counts as one request.
  static char* duplicate(const char* text) { return failsNow() ? nullptr : strdup(text); }

  // Static because the library's hooks are plain functions without a context argument; hence one
  // object at a time. A negative value means that no failure is pending.
  static inline int left_ = -1;
  static inline bool reached_ = false;
  // The hooks that were in force before this object, kept per object for the destructor.
  xmlFreeFunc free_ = nullptr;
  xmlMallocFunc malloc_ = nullptr;
  xmlReallocFunc realloc_ = nullptr;
  xmlStrdupFunc strdup_ = nullptr;
};

// Parses the text with the XML library's first allocation failing, then
// its second, and so on, until the message starts with `wanted` or no
// allocation fails any more; that outcome is the result. Every run with a
// failure is refused with 3 or 19 and a message.
Outcome firstAllocationFailureGiving(const std::string& text, const std::string& wanted) {
  // The loop has no bound of its own. It ends because a parse makes a finite number of
  // allocations: once skip exceeds that number, nothing fails and the ordinary outcome is
  // returned. For <velorin/> that outcome says "Nothing to configure.", so a wanted message that
  // was never seen still fails the caller's prefix check.
  for (int skip = 0;; ++skip) {
    // Declared outside the inner block so that it survives the block's end, where the library's
    // allocator is restored before any check runs.
    Outcome outcome;
    {
      FailXmlAllocation failing(skip);
      outcome = parse(text);
      if (!FailXmlAllocation::reached()) return outcome;
    }
    EXPECT_TRUE(outcome.status == VEXA_INVALID_ARGUMENT ||
                outcome.status == VEXA_MEMORY_ALLOCATION_FAILED)
        << "allocation " << skip << ": " << outcome.status;
    EXPECT_NE(outcome.error, "") << "allocation " << skip;
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    if (outcome.error.rfind(wanted, 0) == 0) return outcome;
  }
}

TEST(XmlParseValidated, GivesItsMessages) {
  // The order of the checks decides several rows. A configuration without content, or with just a
  // comment and blanks, is answered with "Nothing to configure." even when a stray `bogus` element
  // also breaks the DTD. Text inside `configuration` counts as content, so that row goes on to
  // validation and gets the DTD's complaint.
  struct Case {
    std::string text;
    vexaStatus status;
    std::string error;             // a prefix for the XML library's own messages
    bool allocationFails = false;  // the first failing allocation of the XML library that gives it
  } cases[] = {
      {document("<security-parameters/><secure-daemon-parameters/>"), VEXA_SUCCESS, ""},
      {std::string(kHeader) + "<velorin/>", VEXA_INVALID_ARGUMENT, "Nothing to configure."},
      {std::string(kHeader) + "<velorin><state><qvd/></state></velorin>", VEXA_INVALID_ARGUMENT,
       "Nothing to configure."},
      // An empty configuration breaks the DTD too; it is answered first.
      {std::string(kHeader) + "<velorin><configuration/></velorin>", VEXA_INVALID_ARGUMENT,
       "Nothing to configure."},
      {std::string(kHeader) + "<velorin><configuration>\n  <!-- none -->\n</configuration>"
                              "<bogus/></velorin>",
       VEXA_INVALID_ARGUMENT, "Nothing to configure."},
      {std::string(kHeader) + "<velorin><configuration>text</configuration></velorin>",
       VEXA_INVALID_ARGUMENT, "Element configuration"},
      {"<velorin><configuration>", VEXA_INVALID_ARGUMENT, "XML document parse failed."},
      {"", VEXA_INVALID_ARGUMENT, "XML document parse failed."},
      {"<velorin url=\"x\\", VEXA_INVALID_ARGUMENT,
       std::string("failure decoding XML content: ") + vexaStatus_GetText(3) + "."},
      {document("<security-parameters/><security-parameters/><secure-daemon-parameters/>"),
       VEXA_INVALID_ARGUMENT, "Element configuration content does not follow the DTD"},
      {document("<security-parameters/><secure-daemon-parameters><router name=\"r\"/>"
                "</secure-daemon-parameters>"),
       VEXA_INVALID_ARGUMENT, "Element secure-daemon-parameters content does not follow the DTD"},
      {document("<security-parameters/><qvrd-parameters><router name=\"r\"/>"
                "<border-router name=\"b\"/></qvrd-parameters>"),
       VEXA_INVALID_ARGUMENT, "Element qvrd-parameters content does not follow the DTD"},
      {document("<security-parameters><certificate index=\"1\"><PEM-data>a</PEM-data>"
                "<PEM-data>b</PEM-data></certificate></security-parameters>"
                "<secure-daemon-parameters/>"),
       VEXA_INVALID_ARGUMENT, "Element certificate content does not follow the DTD"},
      {std::string(kHeader) + "<other/>", VEXA_INVALID_ARGUMENT,
       "No declaration for element other"},
      // The XML library runs out of memory.
      {std::string(kHeader) + "<velorin/>", VEXA_INVALID_ARGUMENT,
       "failure creating XML parser context.", true},
      {std::string(kHeader) + "<velorin/>", VEXA_INVALID_ARGUMENT, "Could not parse DTD file",
       true},
  };
  for (const Case& c : cases) {
    // The memory rows need the search over failing allocations, since which request leads to which
    // message depends on the library.
    const Outcome outcome =
        c.allocationFails ? firstAllocationFailureGiving(c.text, c.error) : parse(c.text);
    EXPECT_EQ(outcome.status, c.status) << c.text;
    EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << c.text << "\n" << outcome.error;
    // An empty prefix matches every message, so success needs this separate check that there is
    // none.
    if (c.error.empty()) {
      EXPECT_EQ(outcome.error, "");
    }
  }
}

TEST(XmlParseValidated, HandsEverySectionToTheHandlerUntilOneFails) {
  // The lambda must convert to a plain function pointer and so cannot capture; a static is
  // reachable without capturing. It is set again below so that a repeated run of the test in one
  // process starts from zero.
  static int calls = 0;
  calls = 0;
  auto failSecond = [](xmlDocPtr, xmlNodePtr section, char* error, size_t size) -> vexaStatus {
    // The document holds a comment and line breaks among its sections. Counting elements alone
    // keeps such nodes from shifting which section is the second.
    if (section->type != XML_ELEMENT_NODE) return VEXA_SUCCESS;
    // security-parameters makes the count 1 and passes; qvrd-parameters makes it 2 and fails.
    if (++calls < 2) return VEXA_SUCCESS;
    std::snprintf(error, size, "stopped at %s", reinterpret_cast<const char*>(section->name));
    return VEXA_NOT_FOUND;
  };
  const std::string text = document(
      "<!-- a note -->\n<security-parameters/>\n<qvrd-parameters/><secure-daemon-parameters/>");
  char error[128];
  EXPECT_EQ(xmlParseValidated(text.data(), static_cast<int32_t>(text.size()), failSecond, error,
                              sizeof error),
            VEXA_NOT_FOUND);
  EXPECT_STREQ(error, "stopped at qvrd-parameters");
  // Had the parser gone on after the failure, secure-daemon-parameters would have raised this to
  // 3.
  EXPECT_EQ(calls, 2);
  // This handler writes no message. The buffer still holds "stopped at qvrd-parameters" from the
  // parse above, so the text checked below must have been put there by the parser for this status.
  auto outOfMemory = [](xmlDocPtr, xmlNodePtr, char*, size_t) -> vexaStatus {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  };
  EXPECT_EQ(xmlParseValidated(text.data(), static_cast<int32_t>(text.size()), outOfMemory, error,
                              sizeof error),
            VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_STREQ(error, "Out of memory parsing XML configuration.");
  // A short buffer holds the start of the message.
  char shortError[8];
  const std::string empty = std::string(kHeader) + "<velorin/>";
  // A null handler is enough here because the document is refused before any section would be
  // handed over.
  EXPECT_EQ(xmlParseValidated(empty.data(), static_cast<int32_t>(empty.size()), nullptr, shortError,
                              sizeof shortError),
            VEXA_INVALID_ARGUMENT);
  // Eight bytes leave room for seven characters and the terminator.
  EXPECT_STREQ(shortError, "Nothing");
}

// ---- The DTD's content models ----------------------------------------------------------------

const char* const kPem = "<PEM-data>-----BEGIN CERTIFICATE-----</PEM-data>";

// Documents that hold every element and attribute kind of the DTD.
std::vector<std::string> everyElementDocuments() {
  // The certificate has `use` elements on both sides of its PEM data, and certificates stand
  // before and after the administrator, so the repeated parts of both models are exercised.
  const std::string security =
      std::string(
          "<security-parameters><certificate index=\"1\" original-file=\"/a\" "
          "private-key-password=\"\"><use for=\"HTTPS\"/>") +
      kPem +
      "<use for=\"DAEMON_TO_CLIENTS\"/></certificate>"
      "<administrator username=\"anne\" password=\"\"/><certificate index=\"2\"/>"
      "</security-parameters>";
  const std::string secureDaemon = std::string(
      "<secure-daemon-parameters><user username=\"u\" password=\"p\">"
      "<certificate index=\"1\" id=\"7\" assignment-date=\"d\" version=\"3\" "
      "serial-number=\"12\" issuer=\"i\" subject=\"s\" valid-not-before=\"b\" "
      "valid-not-after=\"a\" public-key-engine=\"RSA-2048\"/></user>"
      "<network-service-pair network-specification=\"n\" service-port=\"7500\" "
      "default=\"yes\"/>"
      "<subject-authorization subject=\"A.>\" publish=\"yes\" subscribe=\"no\"/>"
      "</secure-daemon-parameters>");
  // Holds just `router` elements, with the logging between them. The border router needs a text of
  // its own because the two kinds may not share one qvrd-parameters.
  const std::string routers =
      std::string(
          "<qvrd-parameters><router name=\"r1\" maximum-backlog=\"0\">"
          "<neighbor type=\"ACTIVE\" local-port=\"1\" neighbor-name=\"n\" "
          "remote-host=\"h\" remote-port=\"2\" cost=\"1\" compressed=\"no\" "
          "encrypted=\"yes\"><certificate>") +
      kPem +
      "</certificate></neighbor><local-network name=\"l\" network=\"\" service=\"7500\" "
      "cost=\"1\" NAB=\"no\" gateway=\"no\" daemon=\"d\"><import subject=\"a\" weight=\"1\"/>"
      "<export subject=\"b\"/></local-network></router>"
      "<logging connections=\"yes\" subject-interest=\"no\" subject-data=\"yes\"/>"
      "<router name=\"r2\"/></qvrd-parameters>";
  // Here the logging comes after the border router, and the neighbor carries nothing but its type.
  const std::string border =
      "<qvrd-parameters><border-router name=\"b\"><policy from=\"x\" to=\"y\">"
      "<subject name=\"s\" first-border=\"yes\"/></policy><neighbor type=\"ACCEPT-ANY\"/>"
      "</border-router><logging/></qvrd-parameters>";
  // The last-value-cache entries stand around the pair of fault-tolerance and
  // connection-parameters, which have to be neighbours.
  const std::string cache =
      "<qvcache-parameters in-state=\"running\" out-state=\"idle\">"
      "<last-value-cache mode=\"merge\" subject=\"a\"/>"
      "<fault-tolerance activation=\"1\" heartbeat=\"1\" service=\"1\" weight=\"1\" group=\"g\" "
      "network=\"n\"/><connection-parameters daemon=\"d\" listen-port=\"1\" service=\"1\" "
      "network=\"n\"/><last-value-cache mode=\"replace\" subject=\"b\"/></qvcache-parameters>";
  // Imports and exports are placed before, between and after the two elements that may occur once.
  const std::string relay =
      "<qva-parameters in-state=\"idle\" out-state=\"running\"><import subject=\"a\"/>"
      "<connection-parameters/><export subject=\"b\"/><HTTP-tunnel enabled=\"yes\" "
      "active-flush=\"1\" client-timeout=\"1\" inactive-flush=\"1\" max-client-queue=\"1\" "
      "max-proxy-buffer=\"1\" max-queue-size=\"1\" ping-interval=\"1\" request-flush=\"1\" "
      "tunnel-port=\"1\"/><import subject=\"c\"/></qva-parameters>";
  // Puts the optional `state` element and the timestamps around a configuration. Each call below
  // names a different child of `state`, so together they cover six of them.
  auto withState = [](const char* state, const std::string& configuration) {
    return std::string(kHeader) + "<velorin url=\"u\"><state timestamp=\"1\"><" + state +
           "/></state><configuration timestamp=\"2\">" + configuration +
           "</configuration></velorin>";
  };
  return {
      withState("qvd", security + routers + secureDaemon),
      withState("qvrd", border + security),
      withState("secure-daemon", secureDaemon + security),
      withState("security", cache + security),
      withState("qvcache", security + relay),
      withState("qva", security + "<secure-daemon-parameters/>"),
  };
}

TEST(XmlConfigDtd, EveryContentModelIsDeterministic) {
  for (const std::string& text : everyElementDocuments()) {
    const Outcome outcome = parse(text);
    EXPECT_EQ(outcome.status, VEXA_SUCCESS) << outcome.error << "\n" << text;
    // A clean status alone would not show this: a complaint about a model that is not
    // deterministic must also be absent from the full list. XML requires that each child can be
    // matched to its place in the model without looking ahead. The shortened word matches both
    // "determinist" and "deterministic".
    for (const std::string& message : validityMessages(text))
      EXPECT_EQ(message.find("determinist"), std::string::npos) << message;
  }
}

// Children of `configuration` and of the elements whose models were made
// deterministic, accepted or refused as the document's description says.
struct ModelCase {
  // Usually the children of `configuration`, to be wrapped by document(). The xmllint test also
  // stores whole documents here.
  std::string configuration;
  bool valid;
};

// Lists sequences around the edges of each model: the smallest valid ones, the permitted orders,
// and the nearest invalid ones, such as one element too many or a forbidden neighbour.
std::vector<ModelCase> modelCases() {
  const std::string s = "<security-parameters/>", d = "<secure-daemon-parameters/>",
                    q = "<qvrd-parameters/>",
                    c = "<qvcache-parameters in-state=\"idle\" "
                        "out-state=\"idle\"/>",
                    a = "<qva-parameters in-state=\"idle\" out-state=\"idle\"/>";
  // Appends a valid secure-daemon-parameters because security parameters alone are refused; the
  // verdict then depends on `inside`. The cases allow certificates, then administrators, then
  // certificates again, so administrator, certificate, administrator is refused.
  auto security = [&](const std::string& inside) {
    return "<security-parameters>" + inside + "</security-parameters>" + d;
  };
  // The cases allow either routers or a single border router, not both, with at most one logging
  // element before, after or among them.
  auto routing = [&](const std::string& inside) {
    return s + "<qvrd-parameters>" + inside + "</qvrd-parameters>";
  };
  // Any number of `use` elements may surround at most one PEM-data.
  auto certificate = [&](const std::string& inside) {
    return security("<certificate>" + inside + "</certificate>");
  };
  // Connection parameters and fault tolerance occur at most once each, in either order, but with
  // nothing in between: a last-value-cache separating them is refused.
  auto cache = [&](const std::string& inside) {
    return s + "<qvcache-parameters in-state=\"idle\" out-state=\"idle\">" + inside +
           "</qvcache-parameters>";
  };
  // Unlike in the cache model, imports may stand between the connection parameters and the tunnel.
  // Each of these two is still limited to one.
  auto relay = [&](const std::string& inside) {
    return s + "<qva-parameters in-state=\"idle\" out-state=\"idle\">" + inside +
           "</qva-parameters>";
  };
  const std::string admin = "<administrator username=\"a\"/>", cert = "<certificate/>",
                    router = "<router name=\"r\"/>", border = "<border-router name=\"b\"/>",
                    logging = "<logging/>", use = "<use for=\"HTTPS\"/>",
                    pem = "<PEM-data>x</PEM-data>",
                    lvc =
                        "<last-value-cache mode=\"merge\" "
                        "subject=\"a\"/>",
                    cp = "<connection-parameters/>", ft = "<fault-tolerance/>",
                    im = "<import subject=\"a\"/>", tunnel = "<HTTP-tunnel/>";
  // The first rows settle the top level. Security parameters are required once and stand first or
  // last, so q + s + d is refused while q + d + s is accepted. Beside them come the secure-daemon
  // and qvrd parameters, one or both, or else a single cache or relay element, which may not be
  // combined with the others.
  return {
      {s + d, true},
      {d + s, true},
      {s + q, true},
      {q + s, true},
      {s + q + d, true},
      {s + d + q, true},
      {q + d + s, true},
      {d + q + s, true},
      {s + c, true},
      {a + s, true},
      {s, false},
      {d, false},
      {s + s + d, false},
      {s + d + d, false},
      {s + q + q, false},
      {s + c + d, false},
      {s + d + s, false},
      {q + s + d, false},
      {d + s + q, false},
      {c + a + s, false},
      {security(""), true},
      {security(cert + cert + admin + admin + cert), true},
      {security(admin + cert + admin), false},
      {security(cert + admin + cert + admin), false},
      {routing(""), true},
      {routing(router + router + logging + router), true},
      {routing(logging), true},
      {routing(logging + border), true},
      {routing(border + logging), true},
      {routing(border), true},
      {routing(logging + router + router), true},
      {routing(router + border), false},
      {routing(border + router), false},
      {routing(border + border), false},
      {routing(logging + logging), false},
      {routing(router + logging + logging), false},
      {routing(border + logging + router), false},
      {routing(logging + border + router), false},
      {certificate(""), true},
      {certificate(use + use + pem + use), true},
      {certificate(pem), true},
      {certificate(pem + pem), false},
      {certificate(use + pem + use + pem), false},
      {cache(""), true},
      {cache(lvc + cp + ft + lvc), true},
      {cache(ft + lvc), true},
      {cache(ft + cp), true},
      {cache(cp + cp), false},
      {cache(ft + ft), false},
      {cache(cp + ft + cp), false},
      {cache(lvc + cp + lvc + ft), false},
      {relay(""), true},
      {relay(im + cp + im + tunnel + im), true},
      {relay(tunnel + im + cp), true},
      {relay(im), true},
      {relay(cp + tunnel + cp), false},
      {relay(tunnel + tunnel), false},
      {relay(cp + cp), false},
  };
}

TEST(XmlConfigDtd, AcceptsAndRefusesTheDescribedChildSequences) {
  for (const ModelCase& c : modelCases()) {
    const Outcome outcome = parse(document(c.configuration));
    EXPECT_EQ(outcome.status, c.valid ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT)
        << c.configuration << "\n"
        << outcome.error;
    if (!c.valid) {
      // Makes sure that the refusal came from the content model and not, for example, from
      // malformed markup in the test's own strings.
      EXPECT_NE(outcome.error.find("does not follow the DTD"), std::string::npos);
    }
  }
}

TEST(XmlConfigDtd, XmllintAgreesWithTheDtdWrittenToAFile) {
  test::TempDirectory directory;
  const std::string dtd = directory.path("velorin.dtd");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(dtd) << kXmlConfigDtd;
  std::vector<ModelCase> cases = modelCases();
  // These documents are valid by design and bring the attributes and the `state` element into the
  // comparison.
  for (const std::string& text : everyElementDocuments()) cases.push_back({text, true});
  int index = 0;
  for (const ModelCase& c : cases) {
    // Wrapping a whole document in document() again would nest one XML declaration inside another,
    // so such cases are written as they are.
    const bool whole = c.configuration.rfind("<?xml", 0) == 0;
    const std::string file = directory.path("case" + std::to_string(index++) + ".xml");
    std::ofstream(file) << (whole ? c.configuration : document(c.configuration));
    // --dtdvalid checks against the written DTD whatever the document's own DOCTYPE names, and
    // --nonet forbids network access. Error output is merged into the captured text because the
    // messages searched below arrive there.
    const test::CommandOutput result = test::commandOutput(
        std::string(VEXA_XMLLINT) + " --noout --nonet --dtdvalid " + dtd + " " + file + " 2>&1");
    EXPECT_EQ(result.status == 0, c.valid) << c.configuration << "\n" << result.output;
    EXPECT_EQ(result.output.find("determinist"), std::string::npos) << result.output;
  }
}

// ---- Hostile documents -----------------------------------------------------------------------

// A loopback TCP listener that tells whether anybody connected.
class Listener {
 public:
  // A constructor cannot return a failure, so it is kept in bound_, which the test has to check
  // before it relies on the absence of connections.
  Listener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = test::freePort();
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port_);
    // listen runs just when bind succeeded, so bound_ is true only if both did.
    bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
             listen(socket_, 4) == 0;
  }
  ~Listener() { close(socket_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // A client's connection completes in the kernel's queue even though nothing here accepts it, and
  // the listening socket then polls as readable. The timeout of 0 makes this a look at the present
  // state, without waiting.
  bool connected() const {
    pollfd wait{socket_, POLLIN, 0};
    return poll(&wait, 1, 0) > 0;
  }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
  bool bound_ = false;
};

constexpr char kNoEntities[] = "Entity declarations are not allowed in an XML configuration.";

// Every level refers ten times to the one below, so &a12; stands for 10 to the power of 12 copies
// of a0, while the document itself stays around a kilobyte. It needs its own DOCTYPE, as the
// entities are declared in the internal subset.
std::string bombDocument() {
  std::string subset = "<!ENTITY a0 \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  for (int level = 1; level <= 12; ++level) {
    subset += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) subset += "&a" + std::to_string(level - 1) + ";";
    subset += "\">";
  }
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin [" + subset +
         "]>\n<velorin><configuration><security-parameters/><secure-daemon-parameters>"
         "<user username=\"&a12;\"/></secure-daemon-parameters></configuration></velorin>";
}

// Builds a valid document that is wide rather than deep: `count` siblings with distinct names u0,
// u1 and so on.
std::string manyUsersDocument(int count) {
  std::string users;
  for (int i = 0; i < count; ++i) users += "<user username=\"u" + std::to_string(i) + "\"/>";
  return document("<security-parameters/><secure-daemon-parameters>" + users +
                  "</secure-daemon-parameters>");
}

// A router inside a router breaks the DTD at any depth above one, but validation gets to say so
// just while the parser accepts the nesting. Depth 3 therefore fails on the DTD, and depth 300,
// past the library's default limit of 256, fails as a parse error.
std::string deepDocument(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<router name=\"r\">";
    close += "</router>";
  }
  return document("<security-parameters/><qvrd-parameters>" + open + close + "</qvrd-parameters>");
}

TEST(XmlParseValidated, RefusesHostileDocumentsBeforeAnyHandlerRuns) {
  test::TempDirectory directory;
  const std::string secretFile = directory.path("secret.pem");
  // A marker to search for in the collected texts; finding it would mean that the entity's file
  // had been read into the document.
  std::ofstream(secretFile) << "never-read-secret";
  const std::string badDtd = directory.path("bad.dtd");
  // Deliberately broken, so that a parser which loaded it could not accept the otherwise valid
  // document. Success in that row shows that the named file was not used.
  std::ofstream(badDtd) << "<!ELEMENT velorin (nothing-valid)> this is no DTD";
  Listener listener;
  ASSERT_TRUE(listener.bound());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/v.dtd";
  const std::string section = "<security-parameters/><secure-daemon-parameters/>";
  const std::string valid = "<velorin><configuration>" + section + "</configuration></velorin>";
  // 4u << 20 is 4,194,304 bytes in a single text node, below the library's default limit for one
  // node.
  const std::string bigText(4u << 20, 'A');
  // The rows separate two things that look alike. Naming an external DTD by file or URL is
  // accepted and the name has no effect, whereas declaring an entity, general or parameter, is
  // refused with the same message whatever it refers to.
  struct Case {
    const char* name;
    std::string text;
    vexaStatus status;
    std::string error;  // a prefix
    bool handled;       // the handler saw the sections
  } cases[] = {
      {"not well-formed", "<velorin><configuration><security-parameters>", VEXA_INVALID_ARGUMENT,
       "XML document parse failed.", false},
      {"breaking the DTD",
       document("<security-parameters/><secure-daemon-parameters><logging/>"
                "</secure-daemon-parameters>"),
       VEXA_INVALID_ARGUMENT, "Element secure-daemon-parameters content does not follow", false},
      {"entity-expansion bomb", bombDocument(), VEXA_INVALID_ARGUMENT, kNoEntities, false},
      {"external entity naming a local file",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin [<!ENTITY secret SYSTEM \"" + secretFile +
           "\">]>\n<velorin><configuration><security-parameters><certificate index=\"1\">"
           "<PEM-data>&secret;</PEM-data></certificate></security-parameters>"
           "<secure-daemon-parameters/></configuration></velorin>",
       VEXA_INVALID_ARGUMENT, kNoEntities, false},
      {"external DTD naming a local file",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"" + badDtd + "\">\n" + valid,
       VEXA_SUCCESS, "", true},
      {"SYSTEM identifier naming a URL",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"" + url + "\">\n" + valid, VEXA_SUCCESS,
       "", true},
      {"external parameter entity naming a URL",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin [<!ENTITY % remote SYSTEM \"" + url +
           "\"> %remote;]>\n" + valid,
       VEXA_INVALID_ARGUMENT, kNoEntities, false},
      {"4 MiB of text",
       document("<security-parameters><certificate index=\"1\"><PEM-data>" + bigText +
                "</PEM-data></certificate></security-parameters><secure-daemon-parameters/>"),
       VEXA_SUCCESS, "", true},
      {"10,000 users", manyUsersDocument(10000), VEXA_SUCCESS, "", true},
      {"nesting deeper than the library's limit", deepDocument(300), VEXA_INVALID_ARGUMENT,
       "XML document parse failed.", false},
      {"nesting that breaks the DTD", deepDocument(3), VEXA_INVALID_ARGUMENT,
       "Element router content does not follow the DTD", false},
      {"backslash at the end of a quoted value", "<velorin url=\"a\\", VEXA_INVALID_ARGUMENT,
       std::string("failure decoding XML content: ") + vexaStatus_GetText(3) + ".", false},
      {"a NUL inside the text", std::string(kHeader) + std::string(1, '\0') + valid,
       VEXA_INVALID_ARGUMENT, "XML document parse failed.", false},
  };
  // The texts are passed with their explicit length, so the row with a NUL reaches the parser
  // whole and does not end at that byte.
  for (const Case& c : cases) {
    Seen saw;
    // The steady clock is not affected by changes of the system time.
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = parse(c.text, &saw);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << c.name << ": " << outcome.error;
    EXPECT_EQ(!saw.sections.empty(), c.handled) << c.name;
    // A wide margin rather than a performance goal: it catches an entity expansion that runs away
    // or a wait for the network.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
    for (const std::string& text : saw.texts)
      EXPECT_EQ(text.find("never-read-secret"), std::string::npos) << c.name;
  }
  // Checked once after all rows: nothing accepts connections, so one made during any row would
  // still be waiting in the queue.
  EXPECT_FALSE(listener.connected());
}

TEST(XmlParseValidated, HandsLargeDocumentsOverWhole) {
  Seen saw;
  EXPECT_EQ(parse(manyUsersDocument(10000), &saw).status, VEXA_SUCCESS);
  // The 10,000 users are counted in the handler, so this covers the path to it and not just the
  // parse status.
  EXPECT_EQ(saw.users, 10000u);
  const std::string bigText(4u << 20, 'B');
  Seen big;
  EXPECT_EQ(parse(document("<security-parameters><certificate index=\"1\"><PEM-data>" + bigText +
                           "</PEM-data></certificate></security-parameters>"
                           "<secure-daemon-parameters/>"),
                  &big)
                .status,
            VEXA_SUCCESS);
  // Exactly one text means that the large value was not split, and the test must stop here before
  // it indexes into an empty list.
  ASSERT_EQ(big.texts.size(), 1u);
  // Comparing the full text shows that no part of the 4 MiB was cut off or changed on its way to
  // the handler.
  EXPECT_EQ(big.texts[0], bigText);
}

}  // namespace
}  // namespace vexa::qvd
