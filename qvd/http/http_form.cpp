// Form fields of page requests and the escaping of shown texts.
#include "http_form.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vexa::qvd {
namespace {

// Deleter for text allocated with malloc, which must go back through free and not delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Takes ownership of text made by the C library functions and returns a copy. Null is treated as
// out of memory. The owner object frees the original even when making the copy throws.
std::string taken(char* made) {
  OwnedText owned(made);
  if (owned == nullptr) throw std::bad_alloc();
  return std::string(owned.get());
}

}  // namespace

vexaMsg httpPostData(vexaMsg request) {
  vexaMsg form = nullptr;
  if (vexaMsg_GetMsgEx(request, "post-data", &form, 0) != VEXA_SUCCESS) return nullptr;
  return form;
}

const char* httpFormField(vexaMsg form, const char* name) {
  const char* text = nullptr;
  // A null form is accepted, so the result of httpPostData() can be passed straight in without a
  // test.
  if (form == nullptr || vexaMsg_GetStringEx(form, name, &text, 0) != VEXA_SUCCESS) return nullptr;
  return text;
}

std::vector<HttpFormItem> httpFormItems(vexaMsg form) {
  std::vector<HttpFormItem> items;
  uint32_t count = 0;
  if (form == nullptr || vexaMsg_GetNumFields(form, &count) != VEXA_SUCCESS) return items;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(form, &field, i) != VEXA_SUCCESS) continue;
    // Fields that are not strings, or lack a name or a value, are skipped, so the result can be
    // shorter than the field count. The pairs hold pointers and not copies: they must not outlive
    // the text they point to.
    if (field.type != VEXAMSG_STRING || field.name == nullptr || field.data.str == nullptr)
      continue;
    items.emplace_back(field.name, field.data.str);
  }
  return items;
}

std::vector<const char*> httpFormFields(vexaMsg form, const char* name) {
  std::vector<const char*> values;
  for (const HttpFormItem& item : httpFormItems(form))
    if (std::strcmp(item.first, name) == 0) values.push_back(item.second);
  return values;
}

bool httpIsPost(vexaMsg request) {
  const char* method = nullptr;
  if (vexaMsg_GetStringEx(request, "method", &method, 0) != VEXA_SUCCESS) return false;
  return method != nullptr && std::strcmp(method, "POST") == 0;
}

const char* httpSessionArguments(vexaMsg request) {
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(request, "session-args", &text, 0) != VEXA_SUCCESS) return nullptr;
  return text;
}

std::string httpHtmlEscaped(const char* text, int32_t blankMode) {
  return taken(qvhttp_HtmlEscapeEx(text != nullptr ? text : "", blankMode, QVHTTP_ESCAPE_DOLLAR));
}

std::string httpUrlEncoded(const char* text) {
  return taken(qvhttp_UrlEncode(text != nullptr ? text : ""));
}

std::string httpFillTemplate(std::string_view text, std::initializer_list<HttpPlaceholder> values) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const HttpPlaceholder* found = nullptr;
    // Placeholders are tried only where "$_" begins, in the order of the list, and the first match
    // wins. An unknown one is copied through character by character. With "N" for "$_A_$", the
    // text "x$_A_$y" becomes "xNy". Near the end of the text compare() sees just the remaining
    // characters, so it cannot read past them.
    if (text.compare(at, 2, "$_") == 0) {
      for (const HttpPlaceholder& value : values) {
        if (text.compare(at, value.first.size(), value.first) == 0) {
          found = &value;
          break;
        }
      }
    }
    if (found != nullptr) {
      out += found->second;
      at += found->first.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace vexa::qvd
