// vexaBuffer: the reference-counted byte buffer that holds encoded messages.
// Its header comes from a pool. In a buffer pool the data lies inline, right
// behind the header in the same chunk; otherwise the header comes from the
// default buffer-header pool and the data from the heap.
//
// A header keeps its lock across reuse, because making a lock is costly:
// the pool's init callback clears the lock-made mark when a chunk is carved
// and the finalise callback destroys the lock when the chunk's block goes.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "pool_internal.h"
#include "vexa_flavour.h"

namespace {

// The default header pool grows by 100 headers, 10 at a time, in a client;
// a daemon engine allocates far more.
constexpr int32_t kDefaultChunksPerBlock = vexa::kHasDaemonEngine ? 3000 : 100;
constexpr int32_t kDefaultRefreshCount = vexa::kHasDaemonEngine ? 300 : 10;
// Separate data of 1 to 31 bytes is raised to this.
constexpr uint32_t kSmallestSeparateData = 32;

constexpr int32_t kLinkOffset = offsetof(vexaBuffer, poolLink);
static_assert(kLinkOffset + sizeof(void*) == sizeof(vexaBuffer),
              "the pool link is the header's last field");

std::atomic<vexaPool*> headerPool{nullptr};

void clearLockMade(void* chunk) { static_cast<vexaBuffer*>(chunk)->lockMade = 0; }

void destroyLock(void* chunk) {
  auto* buffer = static_cast<vexaBuffer*>(chunk);
  if (buffer->lockMade) __vexaMutex_Destroy(&buffer->lock);
  buffer->lockMade = 0;
}

unsigned char* inlineData(vexaBuffer* buffer) {
  return reinterpret_cast<unsigned char*>(buffer + 1);
}

// True when the data lives inside the header's chunk (a buffer pool's
// buffer that was not expanded).
bool hasInlineData(vexaBuffer* buffer) {
  return buffer->pool != nullptr && buffer->pool != headerPool.load() &&
         buffer->data == inlineData(buffer);
}

// A header from `pool`, or a bare one from the heap without a pool.
vexaBuffer* takeHeader(vexaPool* pool) {
  if (pool == nullptr) {
    auto* bare = static_cast<vexaBuffer*>(std::calloc(1, sizeof(vexaBuffer)));
    if (bare == nullptr) return nullptr;
    if (__vexaMutex_Create(&bare->lock) != VEXA_SUCCESS) {
      std::free(bare);
      return nullptr;
    }
    bare->lockMade = 1;
    return bare;
  }
  auto* buffer = static_cast<vexaBuffer*>(_vexaPool_Get(pool));
  if (buffer == nullptr) return nullptr;
  if (!buffer->lockMade) {
    buffer->lock.flags = 0;  // in place, for the checked lock operations
    if (__vexaMutex_Create(&buffer->lock) != VEXA_SUCCESS) {
      _vexaPool_Return(pool, buffer);
      return nullptr;
    }
    buffer->lockMade = 1;
  }
  return buffer;
}

void giveBackHeader(vexaBuffer* buffer) {
  if (buffer->pool != nullptr) {
    _vexaPool_Return(buffer->pool, buffer);
    return;
  }
  __vexaMutex_Destroy(&buffer->lock);
  std::free(buffer);
}

// The buffer pool's chunks hold a header and exactly `size` bytes.
bool isInlinePool(vexaPool* pool, uint32_t size) {
  if (pool == nullptr || pool == headerPool.load()) return false;
  return vexa::pool::chunkSizeOf(pool) == uint64_t{sizeof(vexaBuffer)} + size;
}

}  // namespace

namespace vexa::buffer {

vexaPool* defaultPool() { return headerPool.load(); }

void destroyDefaultPool() { _vexaPool_Destroy(headerPool.exchange(nullptr)); }

}  // namespace vexa::buffer

extern "C" {

vexaBuffer* _vexaBuffer_Create(uint32_t size) {
  return _vexaBuffer_CreateFromPool(headerPool.load(), size);
}

vexaStatus _vexaBuffer_CreatePool(vexaPool** pool, int32_t count, uint32_t inlineSize) {
  if (pool == nullptr || count <= 0 || inlineSize > UINT32_MAX - sizeof(vexaBuffer))
    return VEXA_INVALID_ARGUMENT;
  vexaPool* made = _vexaPool_Create(count, sizeof(vexaBuffer) + inlineSize, kLinkOffset,
                                    clearLockMade, destroyLock, 1, count / 10);
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // A free buffer keeps its header (with its lock); its data is scratch.
  vexa::pool::setDiscardableFrom(made, sizeof(vexaBuffer));
  *pool = made;
  return VEXA_SUCCESS;
}

vexaBuffer* _vexaBuffer_CreateFromPool(vexaPool* pool, uint32_t size) {
  bool inlined = isInlinePool(pool, size);
  vexaPool* from = inlined ? pool : headerPool.load();
  vexaBuffer* buffer = takeHeader(from);
  if (buffer == nullptr) return nullptr;
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->references = 1;
  buffer->pool = from;
  if (inlined) {
    buffer->data = inlineData(buffer);
  } else if (size > 0) {
    if (size < kSmallestSeparateData) size = kSmallestSeparateData;
    buffer->data = static_cast<unsigned char*>(std::malloc(size));
    if (buffer->data == nullptr) {
      giveBackHeader(buffer);
      return nullptr;
    }
  }
  buffer->size = size;
  return buffer;
}

vexaStatus _vexaBuffer_InitDefaultPool(void) {
  if (headerPool.load() != nullptr) return VEXA_SUCCESS;
  vexaPool* made = _vexaPool_Create(kDefaultChunksPerBlock, sizeof(vexaBuffer), kLinkOffset,
                                    clearLockMade, destroyLock, 1, kDefaultRefreshCount);
  if (made == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaPool* expected = nullptr;
  if (!headerPool.compare_exchange_strong(expected, made)) _vexaPool_Destroy(made);
  return VEXA_SUCCESS;
}

vexaStatus _vexaBuffer_Expand(vexaBuffer* buffer, uint32_t n) {
  if (buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  if (n > UINT32_MAX - buffer->size) return VEXA_MEMORY_ALLOCATION_FAILED;
  uint32_t grown = buffer->size + n;
  size_t bytes = grown > 0 ? grown : 1;
  unsigned char* data;
  if (hasInlineData(buffer)) {
    data = static_cast<unsigned char*>(std::malloc(bytes));
    if (data != nullptr && buffer->size > 0) std::memcpy(data, buffer->data, buffer->size);
  } else {
    data = static_cast<unsigned char*>(std::realloc(buffer->data, bytes));
  }
  if (data == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  buffer->data = data;
  buffer->size = grown;
  return VEXA_SUCCESS;
}

void _vexaBuffer_Retain(vexaBuffer* buffer) {
  if (buffer != nullptr) std::atomic_ref<int32_t>(buffer->references).fetch_add(1);
}

void _vexaBuffer_Release(vexaBuffer* buffer) {
  if (buffer == nullptr) return;
  if (std::atomic_ref<int32_t>(buffer->references).fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  if (!hasInlineData(buffer)) std::free(buffer->data);
  buffer->data = nullptr;
  giveBackHeader(buffer);
}

vexaStatus _vexaBuffer_GetPoolStats(uint32_t* capacity, uint32_t* available) {
  if (capacity == nullptr || available == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaPool* pool = headerPool.load();
  if (pool == nullptr) return VEXA_NOT_INITIALIZED;
  _vexaPool_GetStats(pool, capacity, available);
  return VEXA_SUCCESS;
}

vexaBuffer* _vexaBuffer_Copy(const vexaBuffer* source, uint32_t offset, uint32_t length,
                             uint32_t newSize) {
  if (source == nullptr || newSize < length) return nullptr;
  if (offset > source->size || length > source->size - offset) return nullptr;
  vexaBuffer* copy = _vexaBuffer_Create(newSize);
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy->data, source->data + offset, length);
  return copy;
}

}  // extern "C"
