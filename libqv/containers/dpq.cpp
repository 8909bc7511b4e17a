// vexaDpq: the double-ended queue of pointers behind event queues and the
// write queues of framed streams. Items sit in a ring whose capacity is a
// power of two, so every index step is a mask; a push grows the ring before
// it would become full, so the deque holds at most capacity - 1 items. An
// empty deque has head = tail = 0. Removal from the middle moves the
// shorter side.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

namespace {

constexpr uint32_t kLargestCapacity = 1u << 31;

bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t stepForward(const vexaDpq* deque, uint32_t position) {
  return (position + 1) & deque->mask;
}
uint32_t stepBack(const vexaDpq* deque, uint32_t position) { return (position - 1) & deque->mask; }

// Items between the head and the position (the offset of the position).
uint32_t offsetOf(const vexaDpq* deque, uint32_t position) {
  return (position - deque->head) & deque->mask;
}

bool roomForOneMore(vexaDpq* deque) {
  return deque->count + 1 < deque->capacity || _vexaDpq_Grow(deque);
}

void takeOne(vexaDpq* deque) {
  if (--deque->count == 0) deque->head = deque->tail = 0;
}

}  // namespace

extern "C" {

vexaDpq* _vexaDpq_Create(uint32_t capacity) {
  if (!isPowerOfTwo(capacity)) return nullptr;
  auto* deque = static_cast<vexaDpq*>(std::calloc(1, sizeof(vexaDpq)));
  if (deque == nullptr) return nullptr;
  deque->items = static_cast<void**>(std::calloc(capacity, sizeof(void*)));
  if (deque->items == nullptr) {
    std::free(deque);
    return nullptr;
  }
  deque->capacity = deque->initialCapacity = capacity;
  deque->mask = capacity - 1;
  return deque;
}

void _vexaDpq_Destroy(vexaDpq* deque) {
  if (deque == nullptr) return;
  std::free(deque->items);
  std::free(deque);
}

// Items that wrap around the end of the old ring (tail < head) move their
// front part, positions 0 .. tail, behind the old end.
int _vexaDpq_Grow(vexaDpq* deque) {
  if (deque == nullptr || deque->capacity >= kLargestCapacity) return 0;
  uint32_t oldCapacity = deque->capacity;
  void* items = std::realloc(deque->items, size_t{oldCapacity} * 2 * sizeof(void*));
  if (items == nullptr) return 0;
  deque->items = static_cast<void**>(items);
  if (deque->tail < deque->head) {
    std::memcpy(deque->items + oldCapacity, deque->items, size_t{deque->tail + 1} * sizeof(void*));
    deque->tail = deque->head + deque->count - 1;
  }
  deque->capacity = oldCapacity * 2;
  deque->mask = deque->capacity - 1;
  return 1;
}

int _vexaDpq_Push(vexaDpq* deque, void* item) {
  if (deque == nullptr || !roomForOneMore(deque)) return 0;
  if (deque->count != 0) deque->tail = stepForward(deque, deque->tail);
  deque->items[deque->tail] = item;
  ++deque->count;
  return 1;
}

int _vexaDpq_PushFirst(vexaDpq* deque, void* item) {
  if (deque == nullptr || !roomForOneMore(deque)) return 0;
  if (deque->count != 0) deque->head = stepBack(deque, deque->head);
  deque->items[deque->head] = item;
  ++deque->count;
  return 1;
}

void* _vexaDpq_Pop(vexaDpq* deque) {
  if (deque == nullptr || deque->count == 0) return nullptr;
  void* item = deque->items[deque->head];
  deque->head = stepForward(deque, deque->head);
  takeOne(deque);
  return item;
}

void* _vexaDpq_PopLast(vexaDpq* deque) {
  if (deque == nullptr || deque->count == 0) return nullptr;
  void* item = deque->items[deque->tail];
  deque->tail = stepBack(deque, deque->tail);
  takeOne(deque);
  return item;
}

// A position that holds no item changes nothing and gives -1.
int32_t _vexaDpq_Remove(vexaDpq* deque, uint32_t position) {
  if (deque == nullptr || position >= deque->capacity || offsetOf(deque, position) >= deque->count)
    return -1;
  if (position == deque->head) {
    _vexaDpq_Pop(deque);
    return deque->count != 0 ? static_cast<int32_t>(deque->head) : -1;
  }
  if (position == deque->tail) {
    _vexaDpq_PopLast(deque);
    return -1;
  }
  uint32_t before = offsetOf(deque, position);
  uint32_t after = (deque->tail - position) & deque->mask;
  if (before < after) {
    for (uint32_t p = position; p != deque->head; p = stepBack(deque, p))
      deque->items[p] = deque->items[stepBack(deque, p)];
    deque->head = stepForward(deque, deque->head);
    --deque->count;
    return static_cast<int32_t>(stepForward(deque, position));
  }
  for (uint32_t p = position; p != deque->tail; p = stepForward(deque, p))
    deque->items[p] = deque->items[stepForward(deque, p)];
  deque->tail = stepBack(deque, deque->tail);
  --deque->count;
  return static_cast<int32_t>(position);
}

}  // extern "C"
