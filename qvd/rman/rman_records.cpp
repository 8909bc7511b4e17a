// The stored routing configuration read back at start: the instances
// (record 1000) in the first scan, then local networks (1001), neighbours
// (1002) and forwarding policies (1004).
#include <atomic>

#include "rman_entry.h"

namespace vexa::qvd {
namespace {

std::atomic<ReplayObserver> replayObserver{nullptr};

void observe(int scan, uint64_t id, uint64_t kind) {
  if (ReplayObserver observer = replayObserver.load()) observer(scan, id, kind);
}

}  // namespace

void setReplayObserverForTest(ReplayObserver observer) { replayObserver.store(observer); }

int64_t rmanReadInstanceRecord(vexaDr*, uint64_t id, uint64_t, uint64_t kind, void*) {
  observe(1, id, kind);
  return 0;
}

int64_t rmanReadConfigRecord(vexaDr*, uint64_t id, uint64_t, uint64_t kind, void*) {
  observe(2, id, kind);
  return 0;
}

}  // namespace vexa::qvd
