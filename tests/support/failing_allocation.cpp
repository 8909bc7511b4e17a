// The replaced global operator new behind FailAllocation, and malloc,
// calloc and realloc in front of the C library's (outside the sanitizer
// builds), with a per-thread countdown to the allocation that fails.
#include "failing_allocation.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_SANITIZED_ALLOCATION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEXA_SANITIZED_ALLOCATION 1
#endif
#endif

#ifndef VEXA_SANITIZED_ALLOCATION
// The C library's own allocator, which the functions below stand in front
// of (the memory they give is freed by its free).
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
}
#endif

namespace {

// Allocations still to let through; -1 when nothing is to fail. Plain
// thread-local values of the program, so malloc can read them at any time.
thread_local int countdown = -1;
thread_local bool reached = false;
thread_local bool countsMalloc = false;

bool failsNow() {
  if (countdown < 0) return false;
  if (countdown-- > 0) return false;
  reached = true;
  return true;
}

void* systemAllocate(std::size_t size) {
#ifdef VEXA_SANITIZED_ALLOCATION
  return std::malloc(size);
#else
  return __libc_malloc(size);
#endif
}

void* allocate(std::size_t size) {
  if (failsNow()) return nullptr;
  return systemAllocate(size == 0 ? 1 : size);
}

#ifndef VEXA_SANITIZED_ALLOCATION
bool mallocFailsNow() {
  if (!countsMalloc || !failsNow()) return false;
  errno = ENOMEM;
  return true;
}
#endif

}  // namespace

namespace vexa::test {

FailAllocation::FailAllocation(int skip, Reach reach) {
  countdown = skip;
  reached = false;
  countsMalloc = reach == Reach::kNewAndMalloc && reachesMalloc();
}

FailAllocation::~FailAllocation() {
  countdown = -1;
  countsMalloc = false;
}

bool FailAllocation::failed() const { return reached; }

int FailAllocation::left() const { return countdown; }

bool FailAllocation::reachesMalloc() {
#ifdef VEXA_SANITIZED_ALLOCATION
  return false;
#else
  return true;
#endif
}

}  // namespace vexa::test

#ifndef VEXA_SANITIZED_ALLOCATION
extern "C" void* malloc(std::size_t size) noexcept {
  return mallocFailsNow() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  return mallocFailsNow() ? nullptr : __libc_calloc(count, size);
}
extern "C" void* realloc(void* memory, std::size_t size) noexcept {
  // A realloc to 0 frees: it cannot fail.
  return size != 0 && mallocFailsNow() ? nullptr : __libc_realloc(memory, size);
}
#endif

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
