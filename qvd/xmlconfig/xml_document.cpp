// The support functions of the XML configuration document: pre-escaping,
// the push parse, validation against the embedded DTD, the section walk,
// the pretty printer and the page copy.
#include "xml_document.h"

#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

// A printf format with exactly one %s, which xmlParseText fills with the status text; the texts
// below it are used as they stand.
constexpr char kDecodeFailure[] = "failure decoding XML content: %s.";
constexpr char kNoParser[] = "failure creating XML parser context.";
constexpr char kParseFailed[] = "XML document parse failed.";
constexpr char kNoEntities[] = "Entity declarations are not allowed in an XML configuration.";
constexpr char kNoDtd[] = "Could not parse DTD file";
constexpr char kNothingToConfigure[] = "Nothing to configure.";
constexpr char kOutOfMemory[] = "Out of memory parsing XML configuration.";

// Options of every parse: no network, and neither entity substitution nor
// external DTD loading nor lifted limits. The library's own reports are
// not printed: the caller gets the message.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Text longer than the buffer is cut to size - 1 bytes and still ends in a NUL. A null buffer or a
// size of zero means the caller wants no message, so nothing is written.
void setError(char* error, size_t size, const char* text) {
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", text);
}

// The message of a text step, also written to the error log.
void reportParseError(char* error, size_t size, const char* text) {
  setError(error, size, text);
  _vexa_derror("%s", text);
}

// These deleters let unique_ptr release the library's objects on every early return. Freeing a
// parser context does not free the document it built, so xmlParseText takes that document out and
// owns it separately.
struct ParserFree {
  void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};
struct DocumentFree {
  void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};
struct DtdFree {
  void operator()(xmlDtdPtr dtd) const { xmlFreeDtd(dtd); }
};
struct ValidFree {
  void operator()(xmlValidCtxtPtr context) const { xmlFreeValidCtxt(context); }
};

// What the validity sink writes into: the last message, and optionally
// every one.
struct ValiditySinkState {
  // Starts zeroed, so a validation that fails without reporting anything yields an empty message
  // and not stray bytes.
  char last[kXmlValidityTextSize] = {};
  std::vector<std::string>* every = nullptr;
  bool outOfMemory = false;
};

void xmlValiditySink(void* context, const char* format, ...) {
  auto* state = static_cast<ValiditySinkState*>(context);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(state->last, sizeof state->last, format, arguments);
  va_end(arguments);
  if (state->every == nullptr) return;
  // The XML library's C code calls this function, and an exception must not unwind through its
  // frames. The failure is noted here and turned into a status once xmlValidateDtd has returned.
  try {
    state->every->emplace_back(state->last);
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
  }
}

xmlDtdPtr parseEmbeddedDtd() {
  // The library frees the input buffer with the parse.
  xmlParserInputBufferPtr input = xmlParserInputBufferCreateMem(
      kXmlConfigDtd, static_cast<int>(kXmlConfigDtdLength + 1), XML_CHAR_ENCODING_NONE);
  if (input == nullptr) return nullptr;
  return xmlIOParseDTD(nullptr, input, XML_CHAR_ENCODING_NONE);
}

// Reading a value expands the entities it refers to without the parser's
// limits, so a document that declares entities is refused whole: the
// configuration needs none.
bool declaresEntities(xmlDocPtr document) {
  const xmlDtdPtr subset = document->intSubset;
  // Both tables stay null until a first declaration, general or parameter entity, so a DOCTYPE
  // that only names a SYSTEM identifier passes. The internal subset is enough to look at because
  // the parse options never load an external one.
  return subset != nullptr && (subset->entities != nullptr || subset->pentities != nullptr);
}

xmlNodePtr firstConfiguration(xmlDocPtr document) {
  xmlNodePtr root = xmlDocGetRootElement(document);
  if (root == nullptr) return nullptr;
  // Only direct children of the root count, and only the first match is returned, so this one
  // element is what xmlParseValidated walks.
  for (xmlNodePtr child = root->children; child != nullptr; child = child->next)
    if (xmlConfigIsElement(child, "configuration")) return child;
  return nullptr;
}

bool isBlank(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f';
}

// Whether a `configuration` holds nothing to apply: no element and no text
// but white space (comments and processing instructions aside).
bool holdsNothing(xmlNodePtr configuration) {
  for (xmlNodePtr child = configuration->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return false;
    // Text such as "abc" makes the configuration count as non-empty, so it goes on to validation
    // and gets the validity message there.
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        !xmlIsBlankNode(child))
      return false;
  }
  return true;
}

bool startsTagName(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == ':';
}

// The five entities the serialiser writes and what the pretty printer
// shows for each.
struct EntityForm {
  std::string_view entity;
  std::string_view shown;
};
constexpr EntityForm kEntityForms[] = {
    {"&gt;", ">"}, {"&lt;", "<"}, {"&quot;", "\\\""}, {"&amp;", "&"}, {"&apos;", "'"},
};

// The pretty printer's pass over the text into `out`.
void prettyPrintInto(std::string_view text, std::string* out) {
  // `level` is the depth of the elements already open; `opens` counts a start tag whose '>' has
  // not been reached yet. Keeping them apart lets "<a/>" cancel its own opening before it ever
  // changes the depth.
  int level = 0;
  int opens = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char byte = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (byte == '&') {
      const std::string_view rest = text.substr(i);
      const auto* form =
          std::find_if(std::begin(kEntityForms), std::end(kEntityForms),
                       [&](const EntityForm& f) { return rest.starts_with(f.entity); });
      if (form != std::end(kEntityForms)) {
        out->append(form->shown);
        // Skips the rest of the entity, and the loop's own increment passes its last byte. Decoded
        // text is not scanned again: "&amp;lt;" comes out as "&lt;", and a decoded '<' or '>'
        // neither counts as a tag nor breaks the line.
        i += form->entity.size() - 1;
        continue;
      }
      // Any other reference (a numeric one) stays as it is.
    } else if (byte == '<' && startsTagName(next)) {
      ++opens;
    } else if ((byte == '<' && next == '/') || (byte == '/' && next == '>')) {
      // With a start tag pending, this is the "/>" of an empty element and takes back that
      // opening. Otherwise it is an end tag, which closes one level; the floor of zero keeps the
      // indentation from going negative.
      if (opens > 0)
        --opens;
      else
        level = std::max(0, level - 1);
    }
    out->push_back(byte);
    if (byte != '>') continue;
    if (opens > 0) {
      level += opens;
      opens = 0;
    }
    const bool closingNext = next == '<' && i + 2 < text.size() && text[i + 2] == '/';
    // An end tag right after this '>' is lined up with its start tag, one level further out. For
    // "<a><b>x</b></a>" the depth is 1 after "<a>" and "<b>" is indented by 2; it is 2 after "<b>"
    // and "x" is indented by 4. After "</b>" the depth is 1, but "</a>" follows, so the
    // indentation is 0.
    const int indentation = closingNext ? std::max(0, level - 1) : level;
    out->push_back('\n');
    out->append(static_cast<size_t>(2 * indentation), ' ');
  }
}

}  // namespace

void xmlConfigInitLibrary() {
  static std::once_flag once;
  // The library's global setup must be complete before threads parse side by side; call_once makes
  // concurrent first callers wait until it is.
  std::call_once(once, [] { xmlInitParser(); });
}

// ---- Text buffer --------------------------------------------------------------------------

xmlTextBuf* xmlTextBufCreate() {
  // Struct and data are two separate malloc blocks, both released by xmlTextBufFree. The data
  // starts uninitialised, and only the first `used` bytes have meaning.
  auto* buffer = static_cast<xmlTextBuf*>(std::malloc(sizeof(xmlTextBuf)));
  if (buffer == nullptr) return nullptr;
  buffer->data = static_cast<char*>(std::malloc(kXmlParseChunk));
  if (buffer->data == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  buffer->used = 0;
  buffer->capacity = kXmlParseChunk;
  return buffer;
}

vexaStatus xmlTextBufPut(xmlTextBuf* buffer, char byte) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  if (buffer->used == buffer->capacity) {
    // Tested before the addition, so the 32-bit capacity cannot overflow; a buffer that cannot
    // take another full step reports a memory failure.
    if (buffer->capacity > INT32_MAX - kXmlParseChunk) return VEXA_MEMORY_ALLOCATION_FAILED;
    const int32_t capacity = buffer->capacity + kXmlParseChunk;
    auto* grown = static_cast<char*>(std::realloc(buffer->data, static_cast<size_t>(capacity)));
    if (grown == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    // Stored only after realloc has succeeded: on failure the old block is still valid, and the
    // buffer keeps its contents and capacity.
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  // No terminator is added; a caller that needs a C string has to put the NUL byte itself.
  buffer->data[buffer->used++] = byte;
  return VEXA_SUCCESS;
}

void xmlTextBufFree(xmlTextBuf* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  std::free(buffer);
}

// ---- Pre-escaping ---------------------------------------------------------------------------

vexaStatus xmlEscapeInQuotesTo(std::string_view text, std::string* out) {
  try {
    out->clear();
    out->reserve(text.size() + text.size() / 8 + 1);
    // The scan knows nothing of tags: each double quote not consumed by a backslash inside quotes
    // flips this state, in element text as well as in attributes. For example, a="x<y\"z&w"
    // becomes a="x&#60;y&#34;z&#38;w".
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char byte = text[i];
      if (byte == '"') {
        quoted = !quoted;
        out->push_back(byte);
      } else if (!quoted) {
        out->push_back(byte);
      } else if (byte == '<') {
        out->append("&#60;");
      } else if (byte == '\\') {
        // A backslash needs a byte after it; this test also keeps the read below inside the text.
        // `out` then holds a partial result that callers must not use.
        if (i + 1 == text.size()) return VEXA_INVALID_ARGUMENT;
        const char escaped = text[++i];
        if (escaped == '"')
          out->append("&#34;");
        else
          out->push_back(escaped);
      } else if (byte == '&' && (i + 1 == text.size() || text[i + 1] != '#')) {
        // Only numeric references pass through unchanged. A named one inside quotes turns into
        // literal text: "&amp;" becomes "&#38;amp;", which the parser reads as the five characters
        // &amp;.
        out->append("&#38;");
      } else {
        out->push_back(byte);
      }
    }
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

vexaStatus xmlEscapeInQuotes(const char* text, int32_t length, char** out) {
  if (out != nullptr) *out = nullptr;
  if (text == nullptr || out == nullptr || length < 0) return VEXA_INVALID_ARGUMENT;
  std::string escaped;
  const vexaStatus status =
      xmlEscapeInQuotesTo(std::string_view(text, static_cast<size_t>(length)), &escaped);
  if (status != VEXA_SUCCESS) return status;
  // The result is copied into a malloc block because the caller releases it with free(), which
  // must not be given memory owned by a std::string.
  auto* copy = static_cast<char*>(std::malloc(escaped.size() + 1));
  if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  std::memcpy(copy, escaped.c_str(), escaped.size() + 1);
  *out = copy;
  return VEXA_SUCCESS;
}

// ---- Parse and validation -------------------------------------------------------------------

xmlDocPtr xmlParseText(const char* text, int32_t length, char* error, size_t size) {
  xmlConfigInitLibrary();
  std::string escaped;
  // Stays the result when the text is null or the length negative, so those cases share the decode
  // failure message below.
  vexaStatus status = VEXA_INVALID_ARGUMENT;
  if (text != nullptr && length >= 0)
    status = xmlEscapeInQuotesTo({text, static_cast<size_t>(length)}, &escaped);
  if (status != VEXA_SUCCESS) {
    char message[256];
    std::snprintf(message, sizeof message, kDecodeFailure, vexaStatus_GetText(status));
    reportParseError(error, size, message);
    return nullptr;
  }
  const size_t total = escaped.size();
  // The first chunk goes in with the creation of the parser, where the library can use it to
  // detect the encoding. With 2500 bytes the chunks are 1024 here, then 1024 and 452 in the loop.
  const int first = static_cast<int>(std::min<size_t>(total, kXmlParseChunk));
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(
      xmlCreatePushParserCtxt(nullptr, nullptr, escaped.data(), first, nullptr));
  if (parser == nullptr) {
    reportParseError(error, size, kNoParser);
    return nullptr;
  }
  // Creating the parser only buffers the first chunk, so options set here still govern the parse
  // of all the text. They have to be in place before the first xmlParseChunk.
  xmlCtxtUseOptions(parser.get(), kParseOptions);
  bool accepted = true;
  for (size_t at = static_cast<size_t>(first); accepted && at < total; at += kXmlParseChunk) {
    const int chunk = static_cast<int>(std::min<size_t>(total - at, kXmlParseChunk));
    accepted = xmlParseChunk(parser.get(), escaped.data() + at, chunk, 0) == 0;
  }
  // The closing call with the terminate flag makes the parser finish the document and detect a
  // truncated one. Empty text skips the loop and is refused here.
  if (accepted) accepted = xmlParseChunk(parser.get(), nullptr, 0, 1) == 0;
  // Ownership moves here whether or not the parse succeeded, so a partly built tree is freed on
  // the failure paths too.
  std::unique_ptr<xmlDoc, DocumentFree> document(parser->myDoc);
  parser->myDoc = nullptr;
  if (!accepted || !parser->wellFormed || document == nullptr) {
    reportParseError(error, size, kParseFailed);
    return nullptr;
  }
  if (declaresEntities(document.get())) {
    reportParseError(error, size, kNoEntities);
    return nullptr;
  }
  // From here the caller owns the tree and must release it with xmlFreeDoc.
  return document.release();
}

vexaStatus xmlValidateConfiguration(xmlDocPtr document, std::string* lastMessage,
                                    std::vector<std::string>* everyMessage) {
  xmlConfigInitLibrary();
  try {
    lastMessage->clear();
    std::unique_ptr<xmlDtd, DtdFree> dtd(parseEmbeddedDtd());
    if (dtd == nullptr) {
      *lastMessage = kNoDtd;
      return VEXA_INVALID_ARGUMENT;
    }
    std::unique_ptr<xmlValidCtxt, ValidFree> context(xmlNewValidCtxt());
    if (context == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    ValiditySinkState sink;
    // Messages are appended; entries already in the caller's vector are kept.
    sink.every = everyMessage;
    // The library passes userData as the first argument of the error callback, which is how the
    // sink finds its state. The state lives on this stack frame, so the context must not be used
    // after the function returns.
    context->userData = &sink;
    context->error = xmlValiditySink;
    context->warning = nullptr;
    const int valid = xmlValidateDtd(context.get(), document, dtd.get());
    // Checked before the verdict: a message was lost, so the caller's list is incomplete even
    // though the validation itself ran to its end.
    if (sink.outOfMemory) return VEXA_MEMORY_ALLOCATION_FAILED;
    if (valid) return VEXA_SUCCESS;
    *lastMessage = sink.last;
    return VEXA_INVALID_ARGUMENT;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

vexaStatus xmlParseValidated(const char* text, int32_t length, xmlSectionHandler handler,
                             char* error, size_t size) {
  setError(error, size, "");
  // The tree lives until this function returns, so a handler must copy whatever it wants to keep
  // from the nodes it is given.
  std::unique_ptr<xmlDoc, DocumentFree> document(xmlParseText(text, length, error, size));
  if (document == nullptr) return VEXA_INVALID_ARGUMENT;
  // An empty `configuration` breaks the DTD (which asks for a security
  // section in it), yet what the administrator needs to hear is that there
  // is nothing to configure: that case is answered before validation.
  xmlNodePtr configuration = firstConfiguration(document.get());
  if (configuration != nullptr && holdsNothing(configuration)) {
    setError(error, size, kNothingToConfigure);
    return VEXA_INVALID_ARGUMENT;
  }
  std::string message;
  vexaStatus status = xmlValidateConfiguration(document.get(), &message);
  if (status == VEXA_INVALID_ARGUMENT) setError(error, size, message.c_str());
  // A document without a `configuration` is validated first, so a validity error takes precedence
  // over this message.
  if (status == VEXA_SUCCESS && configuration == nullptr) {
    setError(error, size, kNothingToConfigure);
    status = VEXA_INVALID_ARGUMENT;
  }
  // The next sibling is read after the handler returns, so a handler must not free or unlink the
  // section it receives. Without a handler the walk does nothing and the validation's status
  // stands.
  for (xmlNodePtr section = configuration != nullptr ? configuration->children : nullptr;
       status == VEXA_SUCCESS && section != nullptr; section = section->next)
    if (handler != nullptr) status = handler(document.get(), section, error, size);
  // Covers validation and handlers alike, and replaces any text the handler wrote before it ran
  // out of memory.
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) setError(error, size, kOutOfMemory);
  return status;
}

// ---- Display forms --------------------------------------------------------------------------

vexaStatus xmlPrettyPrint(xmlChar** text, int32_t* length) {
  if (text == nullptr || *text == nullptr) return VEXA_INVALID_ARGUMENT;
  xmlChar* original = *text;
  std::string pretty;
  bool made = true;
  try {
    // Reads up to the terminating NUL; `length` is purely an output and its incoming value is
    // ignored.
    prettyPrintInto(reinterpret_cast<const char*>(original), &pretty);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  auto* copy = made ? static_cast<xmlChar*>(xmlMalloc(pretty.size() + 1)) : nullptr;
  // `pretty` holds its own bytes, so the original can go on both paths. The replacement comes from
  // xmlMalloc, which lets the caller release it the same way as the text it passed in.
  xmlFree(original);
  *text = copy;
  if (copy == nullptr) {
    if (length != nullptr) *length = -1;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  std::memcpy(copy, pretty.c_str(), pretty.size() + 1);
  if (length != nullptr) *length = static_cast<int32_t>(pretty.size() + 1);
  return VEXA_SUCCESS;
}

vexaStatus xmlToHtml(const char* text, int32_t length, char** out) {
  if (out != nullptr) *out = nullptr;
  if (text == nullptr || out == nullptr || length < 0) return VEXA_INVALID_ARGUMENT;
  try {
    std::string html;
    for (const char byte : std::string_view(text, static_cast<size_t>(length))) {
      // As an example, "<a>x" becomes "&lt;a&gt;<br>x", which puts a line break after each tag.
      if (byte == '<')
        html.append("&lt;");
      else if (byte == '>')
        html.append("&gt;<br>");
      else
        html.push_back(byte);
    }
    auto* copy = static_cast<char*>(std::malloc(html.size() + 1));
    if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
    std::memcpy(copy, html.c_str(), html.size() + 1);
    *out = copy;
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

// The text must be NUL-terminated: the NUL is not a blank, so it ends the loop, and text made up
// only of blanks yields a pointer to the terminator.
const char* xmlConfigSkipBlanks(const char* text) {
  if (text == nullptr) return nullptr;
  while (isBlank(*text)) ++text;
  return text;
}

void xmlConfigFree(void* text) {
  if (text != nullptr) xmlFree(text);
}

// ---- Tree access ------------------------------------------------------------------------------

std::string xmlConfigAttribute(xmlNodePtr node, const char* name, bool* present) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  // This flag is the only way to tell an attribute with an empty value from a missing one, since
  // both return an empty string.
  if (present != nullptr) *present = value != nullptr;
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

bool xmlConfigIsElement(xmlNodePtr node, const char* name) {
  // The type is tested first because the library also names other nodes: a text node is called
  // "text" and would otherwise match an element of that name. The comparison is case-sensitive.
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string xmlConfigText(xmlDocPtr document, xmlNodePtr node) {
  // Joins the text and CDATA among the direct children, with references replaced by their values;
  // text inside nested elements is not included. An element without children gives an empty
  // string.
  xmlChar* value = xmlNodeListGetString(document, node->children, 1);
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

}  // namespace vexa::qvd
