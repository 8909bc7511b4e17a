// The instances of one zone behave as one routing domain: the router
// protocol one of them sends towards the border reaches the others as
// received on their border network, and they are linked to each other
// inside the border at cost 1. "f_" floods cross from zone to zone,
// counted by hops and kept from looping by their "rid". Zones split and
// merge here as the consistency check decides. Everything runs under the
// routing lock.
#pragma once

#include <cstdint>

#include "border_state.h"

namespace vexa::qvd {

inline constexpr uint8_t kFloodHopLimit = 64;
inline constexpr int64_t kFloodMemory = 86400;  // seconds a "rid" is remembered

// A router protocol message the current zone instance sent towards the
// border (envelope view).
void brOnRouterMessage(vexaMsg message);
// An "lsub" (start) or "lcan" of the current zone instance.
void brRelayLocalInterest(BorderZone* zone, bool start, vexaMsg message);
// An "f_" message a peer of the zone sent (data view).
void brOnFlood(BorderZone* zone, vexaMsg message);
// Forgets the "rid" values first seen a day or more ago.
void brForgetOldFloods();
// Listens (or stops) on the zone's slot pattern with the own slot "1".
void brListenZoneSlot(BorderZone* zone, bool listen);
// Links two instances of one zone inside the border, both ways, or takes
// the link down.
void brLinkZoneInstances(RouterInstance* a, RouterInstance* b, bool join);
// Takes the instance out of the zone into a zone of its own.
void brSplitInstance(BorderZone* zone, RouterInstance* instance);
// Moves every instance of `other` into `zone`; `other` goes down.
void brMergeZones(BorderZone* zone, BorderZone* other);
// Whether some zone instance still holds a dead router on its border
// network.
bool brAnyInternalRouterDead();

}  // namespace vexa::qvd
