// Reading the forms of page requests and escaping the texts pages show:
// the request's "post-data" sub-message, its fields by name (a name may
// come more than once, as the values of a multiple selection do), and the
// one HTML escaping the configuration pages use.
//
// Threads: the administration dispatcher thread, like every page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvhttp.h"

namespace vexa::qvd {

// The form of a POST request, or none.
vexaMsg httpPostData(vexaMsg request);
// The first string field of that name, or none (also for no form).
const char* httpFormField(vexaMsg form, const char* name);
// Every string field of that name, in field order.
std::vector<const char*> httpFormFields(vexaMsg form, const char* name);
// Every string field as its name and value, in field order.
using HttpFormItem = std::pair<const char*, const char*>;
std::vector<HttpFormItem> httpFormItems(vexaMsg form);
// Whether the request came as a POST.
bool httpIsPost(vexaMsg request);
// The request's text after '?', or none.
const char* httpSessionArguments(vexaMsg request);

// Blank modes of httpHtmlEscaped.
inline constexpr int32_t kBlanksKept = 0, kBlanksAsCode = 1, kBlanksAsNbsp = 2;
// The text HTML-escaped (none counts as empty), '$' as "&#36;" as well, so
// that no shown text can read as a placeholder of the frame it goes into;
// throws std::bad_alloc.
std::string httpHtmlEscaped(const char* text, int32_t blankMode = kBlanksKept);
// The text URL-encoded for a link or a page argument; throws std::bad_alloc.
std::string httpUrlEncoded(const char* text);

// A page text with its placeholders ("$_NAME_$") replaced by the values,
// each placeholder everywhere, in one pass: a value is never searched for
// placeholders itself. Throws std::bad_alloc.
using HttpPlaceholder = std::pair<std::string_view, std::string_view>;
std::string httpFillTemplate(std::string_view text, std::initializer_list<HttpPlaceholder> values);

}  // namespace vexa::qvd
