// Link state and potential sources: the records every router floods and
// their periodic refresh.
#include "router.h"

namespace vexa::qvd {

void routerRefreshTick(void*) {}

}  // namespace vexa::qvd
