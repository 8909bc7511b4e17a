// Out-of-memory at the C boundary: guardAllocation (os/guard_allocation.h)
// turns std::bad_alloc into the failure value of an entry point's result.
//
// Threads and callbacks that have no status to give (IO and timer
// callbacks, the IO threads' passes) use guardOrLog: memory running out
// in its body is logged as "out of memory <doing>." and the caller goes
// on without what could not be held.
#pragma once

#include "os/guard_allocation.h"
#include "vexa_internal.h"

namespace vexa {

// Runs the body (its result is not looked at); false, with the log line,
// when memory ran out in it.
template <typename Body>
bool guardOrLog(const char* doing, Body&& body) noexcept {
  if (guardAllocation([&] {
        body();
        return true;
      }))
    return true;
  _vexa_derror("out of memory %s.", doing);
  return false;
}

}  // namespace vexa
