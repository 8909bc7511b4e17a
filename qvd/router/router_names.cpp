// The uniqueness check of routing names: its tables and the daily sweep.
#include "router.h"

namespace vexa::qvd {

void routerInitNameCheckTables() {}

void routerDailyTick(void*) {}

void routerArmNameCheck() {}

void routerOnFlood(int32_t, vexaMsg) {}

}  // namespace vexa::qvd
