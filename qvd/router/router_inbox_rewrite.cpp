// The inbox rewrite. A reply subject only means something on the network
// where it was made, so every inbox a message carries onto another local
// network is wrapped into a routed inbox that leads back through this
// router:
//
//   _INBOX.<hop token>.ROUTED.<n>.<home>.<original reply subject>
//
// The hop token is a host of the network the routed inbox is used on (the
// daemon delivers an inbox to the host its second element names): this
// router's daemon there, or the next router towards home. With
// "-reuse-port" the token has a second element, "U" and the port. The
// home is the name of the network the reply subject was made on, <n> its
// element count. A reply to a routed inbox is carried back hop by hop and
// unwrapped on its home network.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "message_fields.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

constexpr std::string_view kRouted = "ROUTED";
constexpr size_t kMaxText = VEXA_SUBJECT_BUFFER_SIZE - 1;

// A reply subject of this size would not fit the routed form.
constexpr size_t kWrapRoom = 24;

std::vector<std::string_view> elementsOf(std::string_view text) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
    elements.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  elements.push_back(text.substr(start));
  return elements;
}

// The text from element `first` on.
std::string_view fromElement(std::string_view text, size_t first) {
  size_t at = 0;
  for (size_t n = 0; n < first; ++n) {
    const size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) return {};
    at = dot + 1;
  }
  return text.substr(at);
}

std::string joined(const std::vector<std::string_view>& elements, size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) {
    if (i > first) text += '.';
    text += elements[i];
  }
  return text;
}

// Where "ROUTED" stands in an inbox: the third element, or the fourth when
// the hop token carries the port element ("U..."); 0 when not routed.
size_t routedMarker(const std::vector<std::string_view>& elements) {
  if (elements.size() > 2 && elements[2] == kRouted) return 2;
  if (elements.size() > 3 && !elements[2].empty() && elements[2][0] == 'U' &&
      elements[3] == kRouted)
    return 3;
  return 0;
}

bool isInbox(std::string_view text) {
  return text.starts_with("_INBOX.") || text.starts_with("_DIRECT.");
}

// A routed inbox taken apart: the home's element count and first element,
// and the element after the home (the original reply subject). False when
// the count is no whole number above 0 or more elements are claimed than
// follow.
struct RoutedParts {
  size_t marker = 0;
  size_t count = 0;
  size_t homeAt = 0;
};

bool routedParts(const std::vector<std::string_view>& elements, RoutedParts& parts) {
  parts.marker = routedMarker(elements);
  if (parts.marker == 0 || parts.marker + 1 >= elements.size()) return false;
  const std::string count(elements[parts.marker + 1]);
  const int32_t n = routerParseCount(count.c_str());
  if (n <= 0) return false;
  parts.count = static_cast<size_t>(n);
  parts.homeAt = parts.marker + 2;
  // The home and at least one element of the original after it.
  return parts.homeAt + parts.count < elements.size();
}

std::string hexText(uint32_t address) {
  char text[16];
  _vexa_IPAddrToHexString(address, text, sizeof text);
  return text;
}

bool fits(const std::string& text, char* out) {
  if (text.size() > kMaxText) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The original reply subject when the routed inbox is back at its home
// network `home`, else false. Only inboxes are wrapped: an original of
// another form is not taken out (any application could otherwise have a
// router publish any subject on another network).
bool unwrappedAtHome(std::string_view text, const char* home, std::string& original) {
  if (home == nullptr || !isInbox(text)) return false;
  const std::vector<std::string_view> elements = elementsOf(text);
  RoutedParts parts;
  if (!routedParts(elements, parts)) return false;
  if (joined(elements, parts.homeAt, parts.count) != home) return false;
  original = std::string(fromElement(text, parts.homeAt + parts.count));
  return isInbox(original);
}

// A Subject field's text; false without one.
bool subjectText(vexaMsg message, const char* name, char* text) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS &&
         field.type == VEXAMSG_SUBJECT && field.data.buf != nullptr &&
         _vexaSubject_IsValidWithin(field.data.buf, field.size) &&
         _vexaSubject_ToString(text, VEXA_SUBJECT_BUFFER_SIZE, field.data.buf) != nullptr;
}

bool updateSubjectText(vexaMsg message, const char* name, const char* text) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_InitFromString(subject, sizeof subject, text) > 0 &&
         vexaMsg_UpdateSubjectEx(message, name, subject, 0) == VEXA_SUCCESS;
}

void rewriteSubjectField(vexaMsg message, const char* name, const RouterInterface* lan,
                         uint32_t count, const char* home) {
  char text[VEXA_SUBJECT_BUFFER_SIZE], out[VEXA_SUBJECT_BUFFER_SIZE];
  if (subjectText(message, name, text) && routerRewriteInboxText(text, lan, count, home, out))
    updateSubjectText(message, name, out);
}

// "sub" or "cmssub" back at home: the original reply subject. True when
// the field is "sub" and now is an inbox.
void unwrapSubjectField(vexaMsg message, const char* name, const RouterInterface* lan) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  std::string original;
  if (!subjectText(message, name, text) || !unwrappedAtHome(text, lan->lanName, original)) return;
  if (std::strcmp(name, "sub") == 0)
    routerSetSendSubject(message, original.c_str());
  else
    updateSubjectText(message, name, original.c_str());
}

bool startsWithInboxElement(const void* subject) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  return first != nullptr &&
         (std::strcmp(first, "_INBOX") == 0 || std::strcmp(first, "_DIRECT") == 0);
}

// Whether this router or a live router of the network imports the subject.
bool importedOnLan(const RouterInterface* lan, const void* subject) {
  if (lan->importSubjectList == nullptr) return false;
  vexaDpa* entries = _vexaSublist_Get(lan->importSubjectList, subject);
  for (int32_t i = 0; entries != nullptr && i < entries->count; ++i)
    if (routerHeldByLiveRouter(lan, static_cast<const SubjectEntry*>(entries->items[i])))
      return true;
  return false;
}

const void* sendSubjectOf(vexaMsg message) {
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS) return nullptr;
  return _vexaMsg_FindSendSubject(message);
}

}  // namespace

int32_t routerCountTokens(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  int32_t count = 1;
  for (const char* at = text + 1; *at != '\0'; ++at) count += *at == '.' ? 1 : 0;
  return count;
}

int32_t routerParseCount(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  int64_t value = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
    value = value * 10 + (*at - '0');
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(value);
}

int32_t routerParseDottedCount(const char* text) {
  if (text == nullptr) return -1;
  const char* dot = std::strchr(text, '.');
  if (dot == nullptr || dot == text) return -1;
  const std::string number(text, dot);
  return routerParseCount(number.c_str());
}

int32_t routerRoutedInboxHome(const void* subject, char* home) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr || !isInbox(text)) return 0;
  const std::vector<std::string_view> elements = elementsOf(text);
  RoutedParts parts;
  if (!routedParts(elements, parts) || !isInbox(fromElement(text, parts.homeAt + parts.count)))
    return 0;
  const std::string name = joined(elements, parts.homeAt, parts.count);
  if (name.size() > kMaxText) return 0;
  std::memcpy(home, name.c_str(), name.size() + 1);
  return static_cast<int32_t>(parts.count);
}

bool routerRewriteInboxText(const char* given, const RouterInterface* lan, uint32_t count,
                            const char* home, char* out) {
  RouterInstance* instance = rmanCurrentInstance();
  const std::string_view text(given);
  if (!isInbox(text) || text.find('.', text.find('.') + 1) == std::string_view::npos ||
      lan->lanId == nullptr)
    return false;
  const std::vector<std::string_view> elements = elementsOf(text);
  const size_t marker = routedMarker(elements);
  if (marker == 0) {
    if (std::strlen(lan->lanId) + std::strlen(home) + text.size() + kWrapRoom >= 255) return false;
    char wrapped[2 * VEXA_SUBJECT_BUFFER_SIZE];
    std::snprintf(wrapped, sizeof wrapped, "_INBOX.%s.ROUTED.%u.%s.%s", lan->lanId, count, home,
                  given);
    return fits(wrapped, out);
  }
  RoutedParts parts;
  if (!routedParts(elements, parts)) return false;
  const std::string homeName = joined(elements, parts.homeAt, parts.count);
  if (lan->lanName != nullptr && homeName == lan->lanName)
    return fits(std::string(fromElement(text, parts.homeAt + parts.count)), out);
  // On the way: replies on this network go to the next router towards
  // home when the way leaves through this network, else to this router.
  std::string hop = lan->lanId;
  const int32_t name = routerFindLanName(homeName.c_str());
  if (name >= 0) {
    const LanRouteEntry& route = instance->lanRoutes[name];
    if (route.interface == lan->index && route.routerAddress != kNoRouterAddress)
      hop = hexText(route.routerAddress);
  }
  return fits("_INBOX." + hop + "." + std::string(fromElement(text, marker)), out);
}

bool routerRewriteInboxFields(RouterInterface* lan, bool isData, bool skip, vexaMsg message) {
  if (skip || _vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS) return true;
  if (const char* source = fields::text(message, "src")) {
    const char* slash = std::strchr(source, '/');
    unsigned char check[VEXA_SUBJECT_BUFFER_SIZE];
    if (slash != nullptr && _vexaSubject_InitFromString(check, sizeof check, slash + 1) > 0) {
      const std::string home(slash + 1);
      const auto count = static_cast<uint32_t>(routerCountTokens(home.c_str()));
      char out[VEXA_SUBJECT_BUFFER_SIZE];
      if (const char* reply = fields::text(message, "return");
          reply != nullptr && routerRewriteInboxText(reply, lan, count, home.c_str(), out)) {
        routerSetReplySubject(message, out);
      }
      rewriteSubjectField(message, "cmret", lan, count, home.c_str());
      rewriteSubjectField(message, "cmlsub", lan, count, home.c_str());
    }
  }
  unwrapSubjectField(message, "sub", lan);
  unwrapSubjectField(message, "cmssub", lan);
  _vexaMsg_ConvertEnvelopeToData(message);
  _vexaMsg_ConvertDataToEnvelope(message);
  const void* subject = _vexaMsg_FindSendSubject(message);
  if (isData && subject != nullptr && !startsWithInboxElement(subject))
    return routerCheckImportOnLan(lan, message);
  return true;
}

bool routerCheckImportOnLan(RouterInterface* lan, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  const void* found = sendSubjectOf(message);
  if (found == nullptr || startsWithInboxElement(found)) return true;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  std::memcpy(subject, found, _vexaSubject_TotalLength(found));
  if (importedOnLan(lan, subject)) return true;
  // Under its own subject it would reach applications there that no
  // router imports it for: without the prefix it does not go.
  unsigned char prefixed[VEXA_SUBJECT_BUFFER_SIZE];
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_AddPrefix(prefixed, sizeof prefixed, subject, instance->dataPrefix) &&
         _vexaSubject_ToString(text, sizeof text, prefixed) != nullptr &&
         routerSetSendSubject(message, text);
}

void routerForwardInbox(int32_t arrival, const void* subject, vexaMsg message, bool fromLan) {
  char home[VEXA_SUBJECT_BUFFER_SIZE];
  if (routerRoutedInboxHome(subject, home) == 0) return;
  routerDeliverRoutedInbox(arrival, home, subject, message, fromLan);
}

void routerDeliverRoutedInbox(int32_t arrival, const char* home, const void* subject,
                              vexaMsg message, bool fromLan) {
  RouterInstance* instance = rmanCurrentInstance();
  int32_t to = -1;
  for (int32_t i = 1; i <= instance->interfaceCount && to < 0; ++i) {
    const RouterInterface* at = instance->interfaces[i];
    if (i != arrival && isLocalNetwork(instance, i) && at->lanName != nullptr &&
        std::strcmp(at->lanName, home) == 0)
      to = i;
  }
  if (to < 0) {
    const int32_t name = routerFindLanName(home);
    if (name < 0) return;
    const LanRouteEntry& route = instance->lanRoutes[name];
    to = route.interface;
    if (to <= 0 || (to == arrival && !fromLan)) return;
    if (isLocalNetwork(instance, to)) {
      // Point to point to the next router on that network.
      if (route.routerAddress == kNoRouterAddress) return;
      char text[VEXA_SUBJECT_BUFFER_SIZE];
      if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
      const std::vector<std::string_view> elements = elementsOf(text);
      const size_t marker = routedMarker(elements);
      if (marker == 0) return;
      const std::string repointed =
          "_INBOX." + hexText(route.routerAddress) + "." + std::string(fromElement(text, marker));
      if (repointed.size() > kMaxText || !routerSetSendSubject(message, repointed.c_str())) return;
    }
  }
  const void* now = sendSubjectOf(message);
  if (now == nullptr) return;
  unsigned char sent[VEXA_SUBJECT_BUFFER_SIZE];
  std::memcpy(sent, now, _vexaSubject_TotalLength(now));
  routerLogData(sent, message, false, to);
  rmanSend(to, false, false, message);
}

}  // namespace vexa::qvd
