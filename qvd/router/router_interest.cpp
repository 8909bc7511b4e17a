// Subject interest of an instance: its tables, the metered work items on
// the instance's work list (among them the withdrawal of a removed local
// network's interest), and the dump of the subscriptions.
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {

void routerInitInterestTables() {}

void routerScheduleLanWithdrawal(RouterInterface*) {}

void routerCancelWork() {}

bool routerSetHas(const InterestSet*, int32_t, int32_t) { return false; }

void routerDumpSubscriptions(const void*) {}

void routerScheduleRecompute(bool) {}

bool routerRecomputeActive() { return false; }

void routerOnNeighborInterest(int32_t, vexaMsg, bool) {}

void routerOnLanInterest(int32_t, vexaMsg, bool) {}

void routerOnSubscriptionRequest(int32_t, vexaMsg) {}

void routerSendSubscriptionRequest(LanRouter*) {}


}  // namespace vexa::qvd
