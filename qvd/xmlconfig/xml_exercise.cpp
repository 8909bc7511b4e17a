// Drives the document's support functions with outside bytes.
#include "xml_exercise.h"

#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "xml_document.h"

namespace vexa::qvd::fuzz {
namespace {

// Reads what an import reads (names, attributes, texts) and applies none
// of it.
void readTree(xmlDocPtr document, xmlNodePtr node, size_t* bytes) {
  // Siblings are taken by the loop and children by recursion, so the stack grows with the nesting
  // of the document and not with its length.
  for (; node != nullptr; node = node->next) {
    // Only element nodes carry the properties list, so text, comments and other nodes must be
    // passed over before it is read.
    if (node->type != XML_ELEMENT_NODE) continue;
    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next)
      *bytes += xmlConfigAttribute(node, reinterpret_cast<const char*>(attribute->name)).size();
    if (xmlConfigIsElement(node, "PEM-data"))
      *bytes += std::strlen(xmlConfigSkipBlanks(xmlConfigText(document, node).c_str()));
    readTree(document, node->children, bytes);
  }
}

vexaStatus readSection(xmlDocPtr document, xmlNodePtr section, char*, size_t) {
  size_t bytes = 0;
  if (section->type == XML_ELEMENT_NODE) readTree(document, section->children, &bytes);
  return bytes == static_cast<size_t>(-1) ? VEXA_INVALID_ARGUMENT : VEXA_SUCCESS;
}

}  // namespace

void exerciseXmlDocument(const uint8_t* data, size_t size) {
  // 1u << 22 is 4194304 bytes. Larger input is dropped here, so the cast of size to int32_t below
  // cannot overflow.
  if (size > (1u << 22)) return;
  const auto* text = reinterpret_cast<const char*>(data);
  const auto length = static_cast<int32_t>(size);
  char* escaped = nullptr;
  if (xmlEscapeInQuotes(text, length, &escaped) == VEXA_SUCCESS) std::free(escaped);
  char error[256];
  xmlParseValidated(text, length, readSection, error, sizeof error);
  // The pretty printer takes the buffer by address, as the export does with libxml2's own dump, so
  // the copy comes from libxml2's allocator. The extra byte holds the terminator.
  auto* copy = static_cast<xmlChar*>(xmlMalloc(size + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, data, size);
  copy[size] = '\0';
  int32_t shown = 0;
  if (xmlPrettyPrint(&copy, &shown) == VEXA_SUCCESS) {
    char* html = nullptr;
    if (xmlToHtml(reinterpret_cast<const char*>(copy), shown - 1, &html) == VEXA_SUCCESS)
      std::free(html);
  }
  // Reached whether or not printing succeeded; it frees the pointer that copy holds by then.
  xmlConfigFree(copy);
}

}  // namespace vexa::qvd::fuzz
