// What a zone instance sends on its border network is handed to border
// routing, one message at a time with that instance current (envelope
// view): inbox messages are routed on through the zone or picked out as
// border protocol, router protocol is relayed to the zone's other
// instances. Everything runs under the routing lock.
#pragma once

#include "border_state.h"

namespace vexa::qvd {

// An inbox message of the current zone instance.
void brRouteZoneInbox(const void* subject, vexaMsg message);
// Picks the border protocol out of the zone's inboxes addressed to this
// router.
void brClassifyZoneInbox(BorderZone* zone, const void* subject, vexaMsg message);

}  // namespace vexa::qvd
