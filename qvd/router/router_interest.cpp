// Subject interest of an instance: its tables, the metered work items on
// the instance's work list (among them the withdrawal of a removed local
// network's interest), and the dump of the subscriptions.
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {

void routerArmInterestSender(RouterInterface*) {}

void routerSendInterest(void*) {}

void routerOnNeighborInterest(int32_t, vexaMsg, bool) {}

void routerOnLanInterest(int32_t, vexaMsg, bool) {}

void routerOnSubscriptionRequest(int32_t, vexaMsg) {}

void routerSendSubscriptionRequest(LanRouter*) {}


}  // namespace vexa::qvd
