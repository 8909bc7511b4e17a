// Text helpers of the information pages: HTML escaping through libqvhttp,
// the strict readers of page arguments, the rule for links that come from
// clients and the daemon manager, and the filling of row texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qvhttp.h"

namespace vexa::qvd {

// Escaping flags of httpEscaped.
inline constexpr uint32_t kEscapeBlanksAsNbsp = 1;     // blanks as "&nbsp;"
inline constexpr uint32_t kEscapeBlanksAsEntity = 2;   // blanks as "&#32;"
inline constexpr uint32_t kEscapeKeepApostrophes = 4;  // apostrophes left as they are

// The text HTML-escaped ('"', '&', '\'', '<', '>' and '$' as entities,
// blanks by the flags); throws std::bad_alloc when memory runs out.
std::string httpEscaped(const char* text, uint32_t flags = kEscapeBlanksAsNbsp);
// A text from a client or a host: escaped with blanks as "&nbsp;", or
// "<i>none</i>" when absent or empty.
std::string httpClientText(const std::string& text);

// Page arguments, each read whole: a port is decimal 1 to 65535, a client
// id a decimal 32-bit number, a group a dotted IPv4 address (inet_pton).
// Leading zeros are allowed; signs, blanks and anything left over are not.
std::optional<uint16_t> httpParsePort(std::string_view text);  // host order
std::optional<uint32_t> httpParseClientId(std::string_view text);
std::optional<uint32_t> httpParseGroup(std::string_view text);  // network order

// "port:client id" or "port:group", either part required.
struct PortAndId {
  uint16_t port = 0;  // host order
  uint32_t id = 0;
};
std::optional<PortAndId> httpParsePortAndClient(std::string_view text);
std::optional<PortAndId> httpParsePortAndGroup(std::string_view text);
// "port" or "port:group" (group 0 when absent).
std::optional<PortAndId> httpParsePortOptionalGroup(std::string_view text);

// The arguments of subs: port[:client id[:group]]; 4294967295 and
// 255.255.255.255 are refused. 0 with the values (client id 4294967295
// and group 0 when not given), 3 when refused.
inline constexpr uint32_t kNoClientId = 0xFFFFFFFFu;
int32_t httpParseSubsArgs(const char* text, uint32_t* clientId, uint16_t* port, uint32_t* group);

// Whether an address that an application or the daemon manager sent may
// become a link: it begins with "http://" or "https://" (any case) and
// holds no blank, quote, '<', '>', backquote or control character.
bool httpLinkable(std::string_view address);

// The row text with each placeholder replaced once, in order; values are
// put in as they are (escape them first).
std::string httpFilled(std::string_view row,
                       std::initializer_list<std::pair<const char*, std::string_view>> values);

// The session arguments of a request, or none.
const char* httpSessionArgs(vexaMsg request);

// Pieces of the information pages: a full-width table around the rows, a
// row of bold column headings, the detail box of a topic, and the row
// that says a table has nothing to show (spanning the columns).
std::string httpPageTable(const std::string& rows);
std::string httpHeaderRow(std::initializer_list<const char*> columns);
std::string httpDetailBox(const std::string& topic, const std::string& content);
std::string httpNoInformationRow(int columns);
// Serves an information page: the access check under the page's name,
// then the page, which answers "Not Found" when memory runs out.
void httpServeInformationPage(vexaMsg request, const char* name, void (*page)(vexaMsg request));
// An IPv4 address in network order as dotted text.
std::string httpDottedAddress(uint32_t address);

}  // namespace vexa::qvd
