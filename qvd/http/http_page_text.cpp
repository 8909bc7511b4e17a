// Text helpers of the information pages.
#include "http_page_text.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <new>

#include "http_admin.h"
#include "http_state.h"

namespace vexa::qvd {
namespace {

// A decimal number of at most `limit`, digits only.
std::optional<uint64_t> decimal(std::string_view text, uint64_t limit) {
  // Ten digits are enough for the largest 32-bit number, 4294967295, and can't overflow the 64-bit
  // sum, so the limit need only be checked once at the end. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test comes first because a string_view need not end in a null byte and strncasecmp
  // must not read past it.
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Splits at the first ':'; the second part is absent without one.
std::pair<std::string_view, std::optional<std::string_view>> splitColon(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::string httpEscaped(const char* text, uint32_t flags) {
  if (text == nullptr) return {};
  int32_t blanks = 0;
  if ((flags & kEscapeBlanksAsNbsp) != 0) blanks = 2;
  // Tested second, so this flag wins when both are set.
  if ((flags & kEscapeBlanksAsEntity) != 0) blanks = 1;
  uint32_t extra = QVHTTP_ESCAPE_DOLLAR;
  if ((flags & kEscapeKeepApostrophes) != 0) extra |= QVHTTP_ESCAPE_KEEP_APOSTROPHE;
  char* made = qvhttp_HtmlEscapeEx(text, blanks, extra);
  // A null result becomes bad_alloc, which httpServeInformationPage turns into an answer.
  if (made == nullptr) throw std::bad_alloc();
  std::string out = made;
  std::free(made);
  return out;
}

std::string httpClientText(const std::string& text) {
  // Returns finished markup in either case, so callers must not escape the result again.
  if (text.empty()) return "<i>none</i>";
  return httpEscaped(text.c_str());
}

std::optional<uint16_t> httpParsePort(std::string_view text) {
  std::optional<uint64_t> value = decimal(text, 65535);
  // Port 0 is refused. The result is in host order.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::optional<uint32_t> httpParseClientId(std::string_view text) {
  // Unlike a port, an id of 0 is accepted.
  std::optional<uint64_t> value = decimal(text, 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> httpParseGroup(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::optional<PortAndId> httpParsePortAndClient(std::string_view text) {
  auto [portText, rest] = splitColon(text);
  std::optional<uint16_t> port = httpParsePort(portText);
  // Both parts are required: "7500:12" parses, "7500" alone does not.
  if (!port || !rest) return std::nullopt;
  std::optional<uint32_t> id = httpParseClientId(*rest);
  if (!id) return std::nullopt;
  return PortAndId{*port, *id};
}

std::optional<PortAndId> httpParsePortAndGroup(std::string_view text) {
  auto [portText, rest] = splitColon(text);
  std::optional<uint16_t> port = httpParsePort(portText);
  if (!port || !rest) return std::nullopt;
  std::optional<uint32_t> group = httpParseGroup(*rest);
  if (!group) return std::nullopt;
  return PortAndId{*port, *group};
}

std::optional<PortAndId> httpParsePortOptionalGroup(std::string_view text) {
  auto [portText, rest] = splitColon(text);
  std::optional<uint16_t> port = httpParsePort(portText);
  if (!port) return std::nullopt;
  // Without a colon the group is 0, so "7500" gives port 7500 and group 0, but "7500:" fails on
  // its empty group.
  if (!rest) return PortAndId{*port, 0};
  std::optional<uint32_t> group = httpParseGroup(*rest);
  if (!group) return std::nullopt;
  return PortAndId{*port, *group};
}

// Reads port, port:id or port:id:group and returns 0, or 3 for bad input. The outputs are written
// only after every part has parsed, so a failure leaves the caller's values alone.
int32_t httpParseSubsArgs(const char* text, uint32_t* clientId, uint16_t* port, uint32_t* group) {
  if (text == nullptr) return 3;
  auto [portText, rest] = splitColon(text);
  std::optional<uint16_t> parsedPort = httpParsePort(portText);
  if (!parsedPort) return 3;
  uint32_t id = kNoClientId, address = 0;
  if (rest) {
    auto [idText, groupText] = splitColon(*rest);
    std::optional<uint32_t> parsedId = httpParseClientId(idText);
    // kNoClientId stands for "no id given", so a request naming that very number is refused, not
    // mistaken for a port-only one.
    if (!parsedId || *parsedId == kNoClientId) return 3;
    id = *parsedId;
    if (groupText) {
      std::optional<uint32_t> parsedGroup = httpParseGroup(*groupText);
      if (!parsedGroup || *parsedGroup == INADDR_NONE) return 3;
      address = *parsedGroup;
    }
  }
  *port = *parsedPort;
  *clientId = id;
  *group = address;
  return 0;
}

bool httpLinkable(std::string_view address) {
  if (!startsWithNoCase(address, "http://") && !startsWithNoCase(address, "https://")) return false;
  for (char c : address) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`')
      return false;
  }
  return true;
}

// Replaces the first occurrence of each placeholder, in list order. Later placeholders are
// searched for in text that already holds the earlier values, so the order of the list matters.
std::string httpFilled(std::string_view row,
                       std::initializer_list<std::pair<const char*, std::string_view>> values) {
  std::string out(row);
  for (const auto& [placeholder, value] : values) {
    const size_t at = out.find(placeholder);
    if (at != std::string::npos) out.replace(at, std::string_view(placeholder).size(), value);
  }
  return out;
}

const char* httpSessionArgs(vexaMsg request) {
  const char* text = nullptr;
  // A request without the field gives null, which callers must check before parsing.
  if (vexaMsg_GetStringEx(request, "session-args", &text, 0) != VEXA_SUCCESS) return nullptr;
  return text;
}

std::string httpPageTable(const std::string& rows) {
  return "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n" + rows +
         "</table>\n";
}

std::string httpHeaderRow(std::initializer_list<const char*> columns) {
  std::string text = "<tr>";
  for (const char* column : columns) text += std::string("<td><b>") + column + "</b></td>";
  return text + "</tr>\n";
}

std::string httpDetailBox(const std::string& topic, const std::string& content) {
  if (httpDetailWrapper() == nullptr) return content;
  // The content is filled in last, so placeholder-like text inside it is not searched again.
  return httpFilled(kHttpDetailText, {{"$_TOPIC_$", topic}, {"$_DETAIL_$", content}});
}

std::string httpNoInformationRow(int columns) {
  return httpFilled(kHttpNoInformationText, {{"$_COLSPAN_$", std::to_string(columns)}});
}

void httpServeInformationPage(vexaMsg request, const char* name, void (*page)(vexaMsg request)) {
  // A nonzero result ends the request here, before the page function runs.
  if (httpCheckSecureAccess(request, name, kInformationPage) != 0) return;
  try {
    page(request);
  } catch (const std::bad_alloc&) {
    httpSendNotFound(request);
  }
}

// Takes the address in network order, as httpParseGroup returns it.
std::string httpDottedAddress(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace vexa::qvd
