// The XML configuration document: the DTD that every program with an XML
// configuration carries byte for byte the same, and the support functions
// around the XML library that the daemons' export and import and the
// cache's pages share: the pre-escaping of quoted text before parsing, the
// validated parse that hands each section of `configuration` to a
// handler, the pretty printer for display and the page copy.
//
// The document is "<?xml version="1.0"?>", a document type declaration for
// `velorin` whose SYSTEM identifier is never fetched (validation always
// uses the embedded DTD, parsed from memory on every call), and the root
// `velorin` with an optional `state` and an optional `configuration`.
//
// Parsing never touches the network or a file: the parser runs with
// XML_PARSE_NONET and without entity substitution, external DTD loading or
// the "huge" option, so external entities are never read and the XML
// library's own expansion and depth limits stay on.
//
// Threads: every function may run on any thread at once. The XML
// library's global state is made once per process (xmlConfigInitLibrary,
// called by every entry here) and freed only when the process ends.
//
// Uses: libxml2 and the client library's status texts and error log (the
// program links the flavour of the library it runs on); nothing of the
// daemon engine.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexa.h"

namespace vexa::qvd {

// The embedded DTD; it is handed to the XML library with its length plus
// one (the terminating NUL counted).
extern const char kXmlConfigDtd[];
extern const size_t kXmlConfigDtdLength;

// The validity sink keeps the last message in a text of this size.
inline constexpr size_t kXmlValidityTextSize = 6144;
// The push parser is fed chunks of at most this many bytes.
inline constexpr int32_t kXmlParseChunk = 1024;

// Makes the XML library's global state once for the process.
void xmlConfigInitLibrary();

// A growable byte buffer, created with 1024 bytes and grown by 1024 when
// full.
struct xmlTextBuf {
  char* data;
  int32_t used;
  int32_t capacity;
};
xmlTextBuf* xmlTextBufCreate();
// 0, or 19 when memory fails (the buffer is kept as it was).
vexaStatus xmlTextBufPut(xmlTextBuf* buffer, char byte);
void xmlTextBufFree(xmlTextBuf* buffer);

// A section handler: called for each child of `configuration` (text and
// comment children included) until it returns non-zero.
using xmlSectionHandler = vexaStatus (*)(xmlDocPtr document, xmlNodePtr section, char* error,
                                         size_t size);

// Parses and validates the text, then hands each child of `configuration`
// to the handler; the first non-zero status is the result. The error text
// is emptied first and holds the message of any failure: 3 with the
// parse's message, "Could not parse DTD file", the XML library's last
// validity message or "Nothing to configure." (no `configuration`, or one
// that holds no element, which is answered before validation); 19 with
// "Out of memory parsing XML configuration.".
vexaStatus xmlParseValidated(const char* text, int32_t length, xmlSectionHandler handler,
                             char* error, size_t size);
// Pre-escapes the text and parses it with the push parser: the document,
// or none with "failure decoding XML content: %s.", "failure creating XML
// parser context.", "XML document parse failed." or, for a document that
// declares entities (reading a value would expand them without the
// parser's limits), "Entity declarations are not allowed in an XML
// configuration." (each also written to the error log).
xmlDocPtr xmlParseText(const char* text, int32_t length, char* error, size_t size);
// Validates the document against the embedded DTD: 0; 3 with the last
// validity message in `lastMessage` (cut to kXmlValidityTextSize - 1
// bytes) or "Could not parse DTD file"; 19. With `everyMessage` each
// message the validation reported is also kept there, in order.
vexaStatus xmlValidateConfiguration(xmlDocPtr document, std::string* lastMessage,
                                    std::vector<std::string>* everyMessage = nullptr);

// Inside double quotes: '<' becomes "&#60;", a backslash is dropped and
// the byte after it copied (a quote after it becomes "&#34;" and does not
// end the quoted text), '&' not followed by '#' becomes "&#38;". 0 with a
// new NUL-terminated text the caller frees with free(); 3 without text or
// for a backslash as the last byte inside quotes; 19.
vexaStatus xmlEscapeInQuotes(const char* text, int32_t length, char** out);
// The same into a string (out length without the NUL).
vexaStatus xmlEscapeInQuotesTo(std::string_view text, std::string* out);

// Replaces the text (from the XML library's allocator) by its indented
// form with the five entities decoded ("&quot;" as a backslash and a
// quote, the form xmlEscapeInQuotes reads back); numeric character
// references stay as they are. 0 with length counting the NUL; 3 without
// text; 19 (the text is gone and length is -1).
vexaStatus xmlPrettyPrint(xmlChar** text, int32_t* length);
// A copy for a page: '<' as "&lt;", '>' as "&gt;<br>". 0 with a text the
// caller frees with free(); 3 without text; 19.
vexaStatus xmlToHtml(const char* text, int32_t length, char** out);
// The first byte that is not a blank, tab, line feed, vertical tab or form
// feed (a carriage return is kept); none for none.
const char* xmlConfigSkipBlanks(const char* text);
// Releases a text the XML library allocated (an exported document).
void xmlConfigFree(void* text);

// The value of an attribute (empty when absent) and whether it is there.
std::string xmlConfigAttribute(xmlNodePtr node, const char* name, bool* present = nullptr);
// Whether the node is an element of that name.
bool xmlConfigIsElement(xmlNodePtr node, const char* name);
// The text content of an element's children.
std::string xmlConfigText(xmlDocPtr document, xmlNodePtr node);

}  // namespace vexa::qvd
