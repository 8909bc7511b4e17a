// The stored routing configuration read back at start: the instances
// (record 1000) in the first scan, then local networks (1001), neighbours
// (1002) and forwarding policies (1004).
#include "rman_entry.h"

namespace vexa::qvd {

int64_t rmanReadInstanceRecord(vexaDr*, uint64_t, uint64_t, uint64_t, void*) { return 0; }

int64_t rmanReadConfigRecord(vexaDr*, uint64_t, uint64_t, uint64_t, void*) { return 0; }

}  // namespace vexa::qvd
