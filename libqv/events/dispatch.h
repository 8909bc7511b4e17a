// Dispatch internals shared by queue, group and poll dispatch.
#pragma once

#include "queue_record.h"

namespace vexa::queue {

// The time limits of repeated waits of one call: the full timeout for the
// first wait and the one after the first fruitless wake-up, then the
// timeout less the time since that wake-up (never below 0). A negative
// timeout waits without limit.
class RemainingTime {
 public:
  explicit RemainingTime(double timeout) : timeout_(timeout) {}
  double next();
  void wokeWithNothing();

 private:
  double timeout_;
  bool woken_ = false;
  double firstWake_ = 0;
};

// Waits until entries are queued: 0 with the dispatch lock held and the
// entries swapped in when `swapped`; 0 without when the calling thread was
// asked to stop; 50, 62 or 4 otherwise.
vexaStatus waitForEntries(QueueRecord* queue, double timeout, bool& swapped);

// One dispatch pass; batchFlag 1 lets vector batches span listeners of one
// group key.
vexaStatus timedDispatch(vexaQueue queue, double timeout, int batchFlag);

}  // namespace vexa::queue
