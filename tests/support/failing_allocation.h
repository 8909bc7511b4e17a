// Allocation failures on demand for the tests of out-of-memory paths. A
// program that links failing_allocation.cpp replaces the global operator
// new; while a FailAllocation is in scope, the chosen allocation of the
// thread that made it throws std::bad_alloc (or, with nothrow new, gives
// none), and every other allocation goes through as usual.
//
// The program also puts malloc, calloc and realloc in front of the C
// library's, so that the chosen allocation may be one of the C code's as
// well (the library's containers, strdup, the TLS library): asked for with
// Reach::kNewAndMalloc, they count and fail like new. Under a sanitizer,
// which owns those functions, only new can fail (reachesMalloc is false).
#pragma once

namespace vexa::test {

class FailAllocation {
 public:
  // The allocations that count: new only, or malloc, calloc and realloc
  // too (each new is counted once).
  enum class Reach { kNew, kNewAndMalloc };

  // Lets `skip` allocations of this thread through and fails the next one.
  explicit FailAllocation(int skip = 0, Reach reach = Reach::kNew);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;

  // Whether the chosen allocation was reached (and failed).
  bool failed() const;
  // The allocations still to let through before the chosen one; -1 once
  // it has failed.
  int left() const;

  // Whether Reach::kNewAndMalloc reaches malloc in this program.
  static bool reachesMalloc();
};

}  // namespace vexa::test
