// Link records in border mode. Every zone instance of a border router is
// a router named like the border router; inside one zone, the border
// router's other zone instances appear under their internal names
// ("f:<interface>:<router>") and their border networks under their self
// names ("i:/<key>"). The link records that zone instances read and flood
// are rewritten so that each zone sees that picture.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

// A received "link" record on the current instance: false drops it; the
// record's "start" or "end" may be rewritten.
bool brFilterLinkRecord(vexaMsg link);
// The end ids of a link record the current instance is about to flood,
// rewritten in place.
void brTranslateLinkEnds(int32_t* startId, int32_t* endId);

}  // namespace vexa::qvd
