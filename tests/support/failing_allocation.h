// Allocation failures on demand for the tests of out-of-memory paths. A
// program that links failing_allocation.cpp replaces the global operator
// new; while a FailAllocation is in scope, the chosen allocation of the
// thread that made it throws std::bad_alloc (or, with nothrow new, gives
// none), and every other allocation goes through as usual.
#pragma once

namespace vexa::test {

class FailAllocation {
 public:
  // Lets `skip` allocations of this thread through and fails the next one.
  explicit FailAllocation(int skip = 0);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;

  // Whether the chosen allocation was reached (and failed).
  bool failed() const;
  // The allocations still to let through before the chosen one; -1 once
  // it has failed.
  int left() const;
};

}  // namespace vexa::test
