// The intake of what a local network delivers to the router's listeners
// (advisories go to the routing manager's advisory dispatch, data and
// routed replies onwards; protocol subjects and the daemon's own
// advisories are not forwarded), and of what a neighbour link delivers
// (protocol messages to the routing manager's protocol intake, routed
// data onwards).
#include <cstring>

#include "message_distribution.h"
#include "options.h"
#include "rman.h"
#include "rman_advisories.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

// The envelope's send subject, copied (the message's views may move its
// bytes); false when the message has none.
bool sendSubject(vexaMsg message, unsigned char (&subject)[VEXA_SUBJECT_BUFFER_SIZE]) {
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS) return false;
  const void* found = _vexaMsg_FindSendSubject(message);
  if (found == nullptr || _vexaSubject_IsValidSubject(found) == 0) return false;
  const uint32_t length = _vexaSubject_TotalLength(found);
  if (length > sizeof subject) return false;
  std::memcpy(subject, found, length);
  return true;
}

bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

}  // namespace

void routerOnLanMessage(int32_t index, vexaMsg message, bool advisory) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (!sendSubject(message, subject) || routerIsProtocolSubject(subject)) return;
  if (advisory) {
    rmanOnHostAdvisory(index, subject, message);
    rmanOnSystemAdvisory(index, subject, message);
    return;
  }
  if (routingOf(message).ownAdvisory || !routerCheckDataLoop(index, message)) return;
  routerForwardData(index, subject, message);
}

void routerOnLanInbox(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (!isLocalNetwork(instance, index) || !sendSubject(message, subject)) return;
  const char* third = _vexaSubject_GetToken(subject, 3);
  const int32_t marker = third != nullptr && third[0] == 'U' ? 4 : 3;
  if (elementIs(subject, marker, "ROUTED")) {
    char home[VEXA_SUBJECT_BUFFER_SIZE];
    if (routerRoutedInboxHome(subject, home) > 0 && routerCheckDataLoop(index, message)) {
      routerLogData(subject, message, true, index);
      routerDeliverRoutedInbox(index, home, subject, message, true);
    }
    return;
  }
  if (elementIs(subject, 1, "_QV"))
    rmanOnSystemAdvisory(index, subject, message);
  else
    sessionManagerServices().onResponse(instance->interfaces[index], subject, message);
}

void routerOnNeighborMessage(int32_t index, vexaMsg message, vexaIpq* link) {
  RouterInstance* instance = rmanCurrentInstance();
  // An instance out of service keeps no link: an unassigned one is closed
  // by the caller, an assigned one here.
  if (instance->outOfService) {
    if (!isNeighbor(instance, index)) return;
    RouterInterface* neighbor = instance->interfaces[index];
    neighbor->disconnectReason = kNeighborTakenAwayReason;
    routerDisconnectNeighbor(neighbor, kNeighborTakenAwayCloseCode);
    return;
  }
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (!sendSubject(message, subject)) return;
  if (rmanTracing(kDebugRoutingProtocol | kDebugRoutingReceived))
    rmanTraceMessage(true, index, message);
  if (routerIsProtocolSubject(subject))
    rmanOnProtocolMessage(index, link, message);
  else if (index >= 0)
    routerOnNeighborData(index, message);
}

}  // namespace vexa::qvd
