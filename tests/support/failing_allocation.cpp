// The replaced global operator new behind FailAllocation: malloc and free,
// with a per-thread countdown to the allocation that fails.
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations still to let through; -1 when nothing is to fail.
thread_local int countdown = -1;
thread_local bool reached = false;

bool failsNow() {
  if (countdown < 0) return false;
  if (countdown-- > 0) return false;
  reached = true;
  return true;
}

void* allocate(std::size_t size) {
  if (failsNow()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace vexa::test {

FailAllocation::FailAllocation(int skip) {
  countdown = skip;
  reached = false;
}

FailAllocation::~FailAllocation() { countdown = -1; }

bool FailAllocation::failed() const { return reached; }

int FailAllocation::left() const { return countdown; }

}  // namespace vexa::test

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
