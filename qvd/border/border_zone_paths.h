// The paths a zone originates, announced by its designated border router:
// its guid path (the zone's self guid, under the zone id with the zone's
// text as context) and a name path (the zone id) for every subject the
// zone exports and for "_INBOX.>". A subject counts as exported when it
// begins "_INBOX" or when a source that is not a border network exports
// exactly that subject in the zone's main instance. Everything runs under
// the routing lock.
#pragma once

#include "border_state.h"

namespace vexa::qvd {

inline constexpr uint32_t kOwnPathPriority = 10;

// Announces (`up`) or withdraws the zone's own paths.
void brAnnounceZonePaths(BorderZone* zone, bool up);
void brAnnounceZoneGuidPath(BorderZone* zone, bool up);
void brAnnounceZoneNamePaths(BorderZone* zone, bool up);
bool brSubjectExportedByZone(const BorderZone* zone, const void* subject);
// "_QVRD.BD.1...": the slot subjects of border data.
bool brIsBorderDataSubject(const void* subject);

}  // namespace vexa::qvd
