// What the name and guid path checks do with one learned entry: install
// it (into the peer's own table, the zone's routing table for an own
// announcement, the zones forwarding policies allow; guid paths into the
// chain of their source, the best announced to the other zones), or
// withdraw it and take it away. Everything runs under the routing lock.
#pragma once

#include "border_state.h"

namespace vexa::qvd {

void brSettleNamePathEntry(BorderPathEntry* entry);
void brSettleGuidPathEntry(BorderPathEntry* entry);

}  // namespace vexa::qvd
