// Shared mechanics of the checked tier of the OS layer: every checked object
// begins with a pointer-wide flags word. Bit 0 says a checked create
// allocated it; bit 1 says the caller's buffer was too small, so the object
// lives in a separate allocation whose pointer sits in the buffer's second
// word. Every checked operation resolves that indirection first.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

namespace vexa::os {

// The smallest caller buffer that can hold the indirect form.
inline constexpr size_t kIndirectBufferSize = 2 * sizeof(void*);

template <typename T>
T* resolveIndirect(T* object) {
  if (object->flags & VEXA_OBJECT_INDIRECT) {
    T* target;
    std::memcpy(&target, reinterpret_cast<char*>(object) + sizeof(uintptr_t), sizeof target);
    return target;
  }
  return object;
}

// Allocates a zeroed T, runs the raw create on it and marks it allocated.
template <typename T, typename RawCreate>
vexaStatus createAllocated(T** out, RawCreate rawCreate) {
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  auto* object = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (object == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = rawCreate(object);
  if (status != VEXA_SUCCESS) {
    std::free(object);
    return status;
  }
  object->flags |= VEXA_OBJECT_ALLOCATED;
  *out = object;
  return VEXA_SUCCESS;
}

// Places a T in the caller's buffer: in place when the buffer holds the whole
// object, else in a separate allocation reached through the buffer.
template <typename T, typename RawCreate, typename CheckedCreate>
vexaStatus createInBuffer(void* buffer, size_t length, size_t inPlaceSize, RawCreate rawCreate,
                          CheckedCreate checkedCreate) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  std::memset(buffer, 0, length);
  if (length >= inPlaceSize) return rawCreate(static_cast<T*>(buffer));
  if (length < kIndirectBufferSize) return VEXA_INVALID_ARGUMENT;
  T* object = nullptr;
  vexaStatus status = checkedCreate(&object);
  if (status != VEXA_SUCCESS) return status;
  auto* words = static_cast<char*>(buffer);
  uintptr_t flags = VEXA_OBJECT_INDIRECT;
  std::memcpy(words, &flags, sizeof flags);
  std::memcpy(words + sizeof(uintptr_t), &object, sizeof object);
  return VEXA_SUCCESS;
}

// Runs the raw destroy on the resolved object and frees it when a checked
// create allocated it; a caller's buffer is never freed.
template <typename T, typename RawDestroy>
vexaStatus destroyChecked(T* object, RawDestroy rawDestroy) {
  if (object == nullptr) return VEXA_INVALID_ARGUMENT;
  T* target = resolveIndirect(object);
  vexaStatus status = rawDestroy(target);
  if (target->flags & VEXA_OBJECT_ALLOCATED) std::free(target);
  return status;
}

}  // namespace vexa::os
