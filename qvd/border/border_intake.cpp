/*
 * Sorts the messages that zone instances hand to border routing. brOnLocalMessage first restores
 * the original subject, then passes inbox messages to brRouteZoneInbox and router protocol to
 * brOnRouterMessage, leaving other subjects alone. A routed inbox whose home is another network
 * leaves through the instance with the cheapest route; other inbox messages reach
 * brClassifyZoneInbox, which picks out border protocol. The handlers work on the current instance,
 * which is put back at the end.
 */
#include "border_intake.h"

#include <cstring>
#include <string>

#include "border_protocol.h"
#include "border_relay.h"
#include "border_zones.h"
#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

void traceReceived(RouterInstance* instance, vexaMsg message) {
  if (!rmanTracing(kDebugRoutingProtocol)) return;
  // Interfaces are numbered from 1, so a count of 1 is enough to read interfaces[1].
  const char* name = instance->interfaceCount >= 1 && instance->interfaces[1]->lanName != nullptr
                         ? instance->interfaces[1]->lanName
                         : "no_name";
  const char* text = nullptr;
  if (vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS || text == nullptr) text = "";
  rmanLog("received from %s: %s.", name, text);
}

// A message that travels under a slot subject carries its own in "sub0".
void restoreOriginalSubject(vexaMsg message) {
  vexaMsgField field{};
  // The bytes are checked against the field's size before they are read as a subject; a message
  // that fails a test here keeps the subject it came with.
  if (vexaMsg_GetFieldEx(message, "sub0", &field, 0) != VEXA_SUCCESS ||
      field.type != VEXAMSG_SUBJECT || field.data.buf == nullptr ||
      !_vexaSubject_IsValidWithin(field.data.buf, field.size))
    return;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, field.data.buf) == nullptr) return;
  const std::string original = text;
  vexaMsg_RemoveFieldEx(message, "sub0", 0);
  routerSetSendSubject(message, original.c_str());
  _vexaMsg_ConvertDataToEnvelope(message);
}

bool isRouterProtocol(const void* subject) {
  const uint32_t count = _vexaSubject_ElementCount(subject);
  if (elementIs(subject, 1, "_QV"))
    return count >= 3 && elementIs(subject, 2, "QVRD") && elementIs(subject, 3, "P");
  return elementIs(subject, 1, "_QVRD") && elementIs(subject, 2, "P");
}

}  // namespace

void brOnLocalMessage(vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  traceReceived(instance, message);
  restoreOriginalSubject(message);
  const void* found = _vexaMsg_FindSendSubject(message);
  if (found == nullptr || !_vexaSubject_IsValidSubject(found)) return;
  // A copy, because the handlers may change the message that the found subject belongs to.
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  std::memcpy(subject, found, _vexaSubject_TotalLength(found));
  if (elementIs(subject, 1, "_INBOX")) {
    brRouteZoneInbox(subject, message);
  } else if (isRouterProtocol(subject)) {
    brOnRouterMessage(message);
  }
  // Listen advisories and zone data cross the border with the data side
  // of border routing; other "_QV" and "_QVRD" subjects are not its.
  routingManager()->currentInstance = instance;
}

void brRouteZoneInbox(const void* subject, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  BorderZone* zone = brZoneOf(instance);
  if (zone == nullptr) return;
  char home[VEXA_SUBJECT_BUFFER_SIZE];
  if (routerRoutedInboxHome(subject, home) > 0 && zone->borderNetworkName != home) {
    // On through the zone instance with the cheapest way to its home.
    RouterInstance* best = nullptr;
    uint32_t bestCost = 0;
    for (RouterInstance* each : zone->instances) {
      CurrentInstance at(each);
      // LAN name numbers belong to one instance, so the lookup runs with that instance current.
      const int32_t name = routerFindLanName(home);
      if (name < 0) continue;
      const LanRouteEntry& route = each->lanRoutes[name];
      // Interface -1 means no route, and interface 1 is the one this traffic came in by.
      if (route.interface == -1 || route.interface == 1) continue;
      // Costs of 5, 3 and 3 choose the second instance: an equal cost does not replace the one
      // held.
      if (best == nullptr || route.cost < bestCost) {
        best = each;
        bestCost = route.cost;
      }
    }
    if (best == nullptr) return;
    CurrentInstance deliverer(best);
    routerDeliverRoutedInbox(1, home, subject, message, true);
    return;
  }
  const char* dname = fields::text(message, "dname");
  // A message without "dname" is taken as it is; one with it is dropped unless it names this
  // router's own record in the zone.
  if (dname != nullptr && (zone->self == nullptr || zone->self->name != dname)) return;
  brClassifyZoneInbox(zone, subject, message);
}

void brClassifyZoneInbox(BorderZone* zone, const void* subject, vexaMsg message) {
  const auto count = static_cast<int32_t>(_vexaSubject_ElementCount(subject));
  if (count < 3) return;
  int32_t examined = 3;
  if (elementIs(subject, 3, "ROUTED")) {
    const auto prefix = static_cast<int32_t>(zone->borderNetworkElements);
    // The original inbox follows the home's elements: with a prefix of 2, "_INBOX" is element 7
    // and its third element, the one to examine, is 9.
    if (count < prefix + 7 || !elementIs(subject, prefix + 5, "_INBOX")) return;
    examined = prefix + 7;
  }
  if (elementIs(subject, examined, "BPROTO")) brOnProtocolMessage(message);
  // "BROUTED": replies that cross the border, with the data side.
}

}  // namespace vexa::qvd
