// The bytes the process has allocated and not freed, for tests that check
// that memory stays flat over many rounds. Under AddressSanitizer the
// allocator is the sanitizer's, which the C library's figures do not see.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_TEST_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_ASAN_HEAP 1
#endif
#endif

#ifdef VEXA_TEST_ASAN_HEAP
// The sanitizer's run-time has it; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vexa::test {

inline size_t heapInUse() {
#ifdef VEXA_TEST_ASAN_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace vexa::test
