// Out-of-memory at the C boundary. The library's entry points report
// exhausted memory as status 19; the std containers and `new` report it by
// throwing std::bad_alloc, which must not leave an entry point (it would
// end the process). guardAllocation runs a body and turns that exception
// into the failure value of the body's result: 19 for a status, none for a
// pointer, false for a flag. A body without a result gives a status: 0 when
// it ran to its end, else 19. It needs nothing but the status codes, so
// every layer of the library, the operating-system layer included, uses it.
//
// A body must not hold a lock of its own taking across an allocation that
// may throw unless an object releases that lock on the way out; where an
// allocation happens under such a lock, the guard goes around the
// allocation itself.
#pragma once

#include <new>
#include <type_traits>

#include "vexa_internal.h"

namespace vexa {

template <typename Body>
auto guardAllocation(Body&& body) noexcept {
  using Result = std::invoke_result_t<Body&>;
  static_assert(std::is_void_v<Result> || std::is_pointer_v<Result> ||
                    std::is_same_v<Result, bool> || std::is_same_v<Result, vexaStatus>,
                "a status, a pointer, a flag or nothing");
  using Given = std::conditional_t<std::is_void_v<Result>, vexaStatus, Result>;
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      return Given{VEXA_SUCCESS};
    } else {
      return body();
    }
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_pointer_v<Given>)
      return Given{nullptr};
    else if constexpr (std::is_same_v<Given, bool>)
      return false;
    else
      return Given{VEXA_MEMORY_ALLOCATION_FAILED};
  }
}

}  // namespace vexa
