// Zone membership and the designated border router. Zones are not
// configured: they follow the networks. The peer update reads a zone
// instance's routing table for the border sources it reaches (this
// router's other zone instances, and other border routers, which become
// peers); the consistency check splits off the instances a zone no longer
// reaches and merges zones that reach each other; the designated-border-
// router (DR) check elects one border router per zone, which assigns the
// zone's slots. Everything runs under the routing lock.
#pragma once

#include "border_state.h"

namespace vexa::qvd {

// A border source: a name with "br:" right after its '/'.
bool brIsBorderSourceName(const char* name);

// The consistency check waits for 1 s without a request (at most 20
// postponements); border routing's start arms the first at 16 s.
void brRequestConsistencyCheck();
void brArmFirstConsistencyCheck();
void brCheckZoneConsistency();
// With the zone's instance current.
void brUpdateZonePeers(BorderZone* zone);
// The links between the zone's instances in the current instance's link
// state, at cost 1 or (not `up`) 1000, and its routes computed again.
void brSetZoneLinks(BorderZone* zone, bool up);
// The DR check's own work (its timing is the scheduler's): the election,
// slots, the slot pattern and a hello to every peer.
void brElectDesignatedRouter(BorderZone* zone);
// The DR's slot assignment: slots held are kept, newcomers get free ones.
void brAssignSlots(BorderZone* zone);
void brResizeZonePatterns(BorderZone* zone);
void brResubscribeSlotPattern(BorderZone* zone);
void brRenameZone(BorderZone* zone, const std::string& id);
// A zone that became its own designated border router takes a new id
// when a best guid path names its id from another source; a guid path
// from `sourceGuid` naming one of this router's zones whose self guid is
// smaller makes that zone take a new id.
void brCheckZoneNameUnique(BorderZone* zone);
void brOnForeignZoneName(const std::string& name, const std::string& sourceGuid);
// A zone instance of the zone's designated border router saw its zone's
// exports change: 10 s on, its name paths are checked again.
void brScheduleAnnounce();

}  // namespace vexa::qvd
