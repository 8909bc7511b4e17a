// Link state and potential sources: the records every router floods and
// their periodic refresh.
#include "router.h"

namespace vexa::qvd {

void routerRefreshTick(void*) {}

int32_t routerUpdateLink(int32_t, int32_t, LinkUpdate, int32_t, uint32_t, double, int32_t) {
  return 0;
}

void routerQueueLinks(int32_t, int32_t, uint32_t) {}

void routerQueuePotentialSources(int32_t, int32_t, uint32_t) {}

void routerOnLinks(int32_t, vexaMsg) {}

void routerOnPotentialSources(int32_t, vexaMsg) {}

void routerClearInterfacePending(int32_t) {}

void routerResetInterfaceLinks(int32_t) {}

void routerResetSource(int32_t) {}

void routerOriginateSource(int32_t) {}

void routerTouchSource(int32_t) {}

}  // namespace vexa::qvd
