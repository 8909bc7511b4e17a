// vexaMsg: the message object. It holds a message's wire form in a buffer
// and decodes fields only when asked: creation from bytes costs one object
// and a buffer reference, and the field index is built on first lookup.
// What getters hand out (texts, bytes, blocks, nested messages) is held
// until the application gives it back, so it stays valid across changes.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "msg_internal.h"
#include "util/byte_order.h"

namespace vexa::msg {
namespace {

// Starting sizes. An empty message asks for 64 bytes unless the caller names a size, and a size
// below 32 is raised to 32. The other two are the first sizes of the id map and of the held lists.
constexpr uint32_t kDefaultCapacity = 64;
constexpr uint32_t kSmallestCapacity = 32;
constexpr uint32_t kIdMapBuckets = 8;
constexpr uint32_t kHeldListCapacity = 8;
// The object pool keeps its block link in the last word of every chunk.
constexpr int32_t kPoolLinkOffset = kObjectSize - sizeof(void*);
// The pool's link word must lie past the end of the object. If the object grew over it, linking a
// free chunk and using a message would overwrite each other.
static_assert(sizeof(vexaMsgObject) <= static_cast<size_t>(kPoolLinkOffset));

// Null before initObjectPool and after destroyObjectPool; takeObject then falls back to malloc, so
// messages can be made without a pool.
std::atomic<vexaPool*> objectPool{nullptr};

// Hands out an object with one reference, destroyable by its holder, with no buffer yet. The index
// starts on the array inside the object, so an object must never be copied byte by byte: the
// copy's index would point into the original.
vexaMsgObject* takeObject() {
  vexaPool* pool = objectPool.load(std::memory_order_acquire);
  auto* message =
      static_cast<vexaMsgObject*>(pool != nullptr ? _vexaPool_Get(pool) : std::malloc(kObjectSize));
  if (message == nullptr) return nullptr;
  // Clearing stops at the lock, whose storage stays as it came until _vexaMsg_CreateLock fills it.
  std::memset(message, 0, offsetof(vexaMsgObject, lock));
  message->magic = kMagic;
  message->refs = 1;
  message->destroyPermitted = 1;
  message->index = message->inlineIndex;
  message->indexCapacity = kInlineIndexEntries;
  // Records where the memory came from, because a pool may be set up between taking and returning
  // an object, and a malloc block must not go into it.
  message->fromPool = pool != nullptr ? 1 : 0;
  return message;
}

// The magic is overwritten first, while the memory still belongs to this object.
void returnObject(vexaMsgObject* message) {
  message->magic = kDestroyedMagic;
  vexaPool* pool = objectPool.load(std::memory_order_acquire);
  if (message->fromPool && pool != nullptr)
    _vexaPool_Return(pool, message);
  else
    std::free(message);
}

// Appends to a held list, making it on first use.
bool appendHeld(vexaDpa*& list, void* item) {
  // False means the list could not be made or extended. The item then still belongs to the caller,
  // which must free or release it.
  if (list == nullptr) list = _vexaDpa_Create(kHeldListCapacity);
  return list != nullptr && _vexaDpa_Add(list, item);
}

// Drops the held items beyond `keep`, newest first.
template <typename Drop>
void dropHeldBeyond(vexaDpa*& list, uint32_t keep, Drop drop) {
  // The count is lowered before each drop. With 5 items and keep 3, items[4] goes first, then
  // items[3], and the loop ends at 3. A list left empty is destroyed, and the next appendHeld
  // makes a new one.
  if (list == nullptr) return;
  while (static_cast<uint32_t>(list->count) > keep) drop(list->items[--list->count]);
  if (list->count == 0) list = _vexaDpa_Destroy(list);
}

// Runs when the last reference is gone. Releasing the buffer gives up this message's own reference
// only; nested messages and older buffers in the held lists have theirs and are dropped by
// giveBack, for which an empty mark means keep nothing.
void freeObject(vexaMsgObject* message) {
  _vexaBuffer_Release(message->buffer);
  message->buffer = nullptr;
  giveBack(message, Mark{});
  if (message->marks != nullptr) {
    while (void* mark = _vexaDpq_Pop(message->marks)) std::free(mark);
    _vexaDpq_Destroy(message->marks);
  }
  _vexaI32Map_Destroy(message->idMap);
  // The lock exists only if _vexaMsg_CreateLock made it, and the index is heap memory only after
  // growIndex moved it there, so both are checked before being given up.
  if (message->lockPresent) __vexaMutex_Destroy(&message->lock);
  if (message->index != message->inlineIndex) std::free(message->index);
  returnObject(message);
}

// The creating reference of the buffer passes to the message. The length stays 0, so the caller
// must set it and see to the header before the message is used.
vexaStatus newBufferMessage(vexaMsgObject** out, uint32_t capacity) {
  vexaBuffer* buffer = _vexaBuffer_Create(capacity);
  if (buffer == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaMsgObject* message = takeObject();
  if (message == nullptr) {
    _vexaBuffer_Release(buffer);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  message->buffer = buffer;
  message->capacity = buffer->size;
  *out = message;
  return VEXA_SUCCESS;
}

// A message holding a copy of `size` wire bytes.
vexaStatus copyOfBytes(vexaMsgObject** out, const unsigned char* bytes, uint32_t size) {
  vexaMsgObject* message;
  if (vexaStatus status = newBufferMessage(&message, size); status != VEXA_SUCCESS) return status;
  std::memcpy(bytesOf(message), bytes, size);
  message->length = size;
  // Capacity is set to the exact size even if the buffer is larger, so the first addition goes
  // through expand, which can then use that spare room without allocating.
  message->capacity = size;
  *out = message;
  return VEXA_SUCCESS;
}

// Doubles the index. The old array is given up only after the copy succeeded, so a failed
// allocation leaves the index usable as it was.
vexaStatus growIndex(vexaMsgObject* message) {
  uint32_t capacity = message->indexCapacity * 2;
  auto* grown = static_cast<IndexEntry*>(std::malloc(sizeof(IndexEntry) * capacity));
  if (grown == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  std::memcpy(grown, message->index, sizeof(IndexEntry) * message->fieldCount);
  if (message->index != message->inlineIndex) std::free(message->index);
  message->index = grown;
  message->indexCapacity = capacity;
  return VEXA_SUCCESS;
}

// Rebuilds the index from the wire bytes. The walk reports name offsets relative to the view,
// while entries count from the message's first byte, hence the added data offset.
vexaStatus scanIntoIndex(vexaMsgObject* message) {
  message->fieldCount = 0;
  if (message->idMap != nullptr) _vexaI32Map_Empty(message->idMap);
  const uint32_t base = message->dataOffset;
  return walkFields(
      viewOf(message), viewLength(message), [&](const ScannedField& field) -> vexaStatus {
        if (vexaStatus status = reserveIndexEntry(message); status != VEXA_SUCCESS) return status;
        uint32_t i = message->fieldCount;
        message->index[i] =
            IndexEntry{base + field.nameOffset, field.nameSize, field.regionSize, field.id};
        // Id 0 stands for a field without an id and is left out of the map, so a lookup by id
        // cannot find it there.
        if (field.id != 0) {
          if (message->idMap == nullptr) message->idMap = _vexaI32Map_Create(kIdMapBuckets);
          if (message->idMap == nullptr ||
              _vexaI32Map_Set(message->idMap, field.id, static_cast<int32_t>(i)) != VEXA_SUCCESS)
            return VEXA_MEMORY_ALLOCATION_FAILED;
        }
        // The count goes up last, so an entry is counted only once its id is in the map as well.
        message->fieldCount = i + 1;
        return VEXA_SUCCESS;
      });
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

vexaStatus ensureIndex(vexaMsgObject* message) {
  // The index is kept until invalidateIndex clears the flag. After a failed scan the field count
  // is 0 and the flag stays clear, so no half-built index is used and the next call scans again.
  if (message->indexValid) return VEXA_SUCCESS;
  vexaStatus status = scanIntoIndex(message);
  if (status != VEXA_SUCCESS) {
    message->fieldCount = 0;
    return status;
  }
  message->indexValid = 1;
  return VEXA_SUCCESS;
}

// Clears only the flag; the entries and the map stay as they are until the next ensureIndex
// rebuilds them in the same storage.
void invalidateIndex(vexaMsgObject* message) { message->indexValid = 0; }

// Keeps one entry spare beyond the one asked for. With a capacity of 16, 14 fields pass (14 + 2 =
// 16), while 15 fields double the index to 32.
vexaStatus reserveIndexEntry(vexaMsgObject* message) {
  if (message->fieldCount + 2 <= message->indexCapacity) return VEXA_SUCCESS;
  return growIndex(message);
}

// The type byte follows the name region, so it is found at the name's offset plus the region's
// size. The pointer goes stale when the message changes its buffer.
unsigned char* typeByteOf(vexaMsgObject* message, uint32_t i) {
  const IndexEntry& entry = message->index[i];
  return bytesOf(message) + entry.offset + entry.regionSize;
}

// One byte precedes the name, so a field starts at its name offset minus 1.
uint32_t fieldStart(const vexaMsgObject* message, uint32_t i) {
  return message->index[i].offset - 1;
}

// No end is stored: a field ends where the next one starts, and the last one at the message's
// length. This holds only while the index is in wire order.
uint32_t fieldEnd(const vexaMsgObject* message, uint32_t i) {
  return i + 1 < message->fieldCount ? fieldStart(message, i + 1) : message->length;
}

// Takes the block over in both outcomes: on failure it is freed here, so the caller must not free
// it again.
vexaStatus holdBlock(vexaMsgObject* message, void* block) {
  if (appendHeld(message->blocks, block)) return VEXA_SUCCESS;
  std::free(block);
  return VEXA_MEMORY_ALLOCATION_FAILED;
}

// Counts one pointer handed out into the current buffer. A count above 0 makes makePrivate and
// expand leave that buffer in place instead of changing or moving it.
void countReference(vexaMsgObject* message) { ++message->references; }

namespace {

// A message object over the bytes at `at` inside this message's buffer,
// held by the message and not to be destroyed by whoever receives it.
vexaStatus holdNested(vexaMsgObject* message, const void* at, vexaMsg& nested) {
  // The offset is taken from the start of the buffer and not of this message, because createOver
  // places the new object in the same buffer. The nested length is the first word at that place.
  auto offset =
      static_cast<uint32_t>(static_cast<const unsigned char*>(at) - message->buffer->data);
  vexaMsgObject* object;
  vexaStatus status = createOver(&object, message->buffer, offset,
                                 loadU32BE(static_cast<const unsigned char*>(at)));
  if (status != VEXA_SUCCESS) return status;
  // vexaMsg_Destroy refuses this object; giveBack or the end of the outer message releases it.
  object->destroyPermitted = 0;
  if (!appendHeld(message->messages, object)) {
    _vexaMsg_Release(object);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  nested = object;
  return VEXA_SUCCESS;
}

}  // namespace

// Makes what a decoder produced last as long as the field needs it. The kind tells whether that is
// a malloc block, a message object, or a pointer into the message's own bytes.
vexaStatus hold(vexaMsgObject* message, vexaMsgField& field, int32_t kind) {
  switch (kind) {
    case VEXAMSG_HOLD_BLOCK:
      return holdBlock(message, const_cast<void*>(field.data.buf));
    case VEXAMSG_HOLD_MESSAGE:
      if (!appendHeld(message->messages, field.data.msg)) return VEXA_MEMORY_ALLOCATION_FAILED;
      field.data.msg->destroyPermitted = 0;
      return VEXA_SUCCESS;
    case VEXAMSG_HOLD_BYTES:
      if (field.type == VEXAMSG_MSG) return holdNested(message, field.data.buf, field.data.msg);
      if (field.type == VEXAMSG_STRINGARRAY || field.type == VEXAMSG_MSGARRAY) {
        // An empty array has no block, so there is nothing to hold.
        if (field.data.buf == nullptr) return VEXA_SUCCESS;
        if (vexaStatus status = holdBlock(message, const_cast<void*>(field.data.array));
            status != VEXA_SUCCESS)
          return status;
      }
      if (field.type == VEXAMSG_MSGARRAY) {
        auto** elements =
            const_cast<const void**>(static_cast<const void* const*>(field.data.array));
        // Swaps each element in place from a pointer to wire bytes to a message object, so the
        // application receives an array of messages in the block already held.
        for (uint32_t i = 0; i < field.count; ++i) {
          vexaMsg nested;
          if (vexaStatus status = holdNested(message, elements[i], nested); status != VEXA_SUCCESS)
            return status;
          elements[i] = nested;
        }
        // No reference is counted here, since each nested object has its own reference to the
        // buffer. A string array goes on to the count below, because its elements still point into
        // the bytes.
        return VEXA_SUCCESS;
      }
      countReference(message);
      return VEXA_SUCCESS;
    default:
      return VEXA_SUCCESS;
  }
}

// Requires a valid index and i below the field count; neither is checked here.
vexaStatus decodeField(vexaMsgObject* message, uint32_t i, vexaMsgField& field, bool withName) {
  const IndexEntry& entry = message->index[i];
  unsigned char* typeByte = typeByteOf(message, i);
  field = vexaMsgField{};
  field.type = storedType(typeByte);
  field.id = entry.id;
  if (withName && entry.nameSize > 0) {
    field.name = reinterpret_cast<const char*>(bytesOf(message) + entry.offset);
    // The name points into the buffer and is counted apart from the value, so a named field whose
    // value also points into the buffer adds two references.
    countReference(message);
  }
  vexaMsgDecoder decode = codecFor(typeByte[0]).decode;
  if (decode == nullptr) return VEXA_INVALID_TYPE;
  const unsigned char* cursor = typeByte + 1;
  int32_t kind = VEXAMSG_HOLD_NOTHING;
  vexaStatus status = decode(&cursor, &field, &kind);
  if (status != VEXA_SUCCESS) return status;
  return hold(message, field, kind);
}

// Gives the message a buffer of its own before its bytes are changed. A copy is made when forced,
// when pointers into the bytes were handed out, or when another holder shares the buffer;
// otherwise nothing happens. Index entries count from the message's start, so they stay right
// after the move to offset 0.
vexaStatus makePrivate(vexaMsgObject* message, uint32_t extra, bool force) {
  // Other messages over the same buffer may be retained or released on other threads, so the count
  // is read atomically.
  bool shared = std::atomic_ref<int32_t>(message->buffer->references).load() > 1;
  if (!force && message->references == 0 && !shared) return VEXA_SUCCESS;
  vexaBuffer* fresh = _vexaBuffer_Create(message->capacity + extra);
  if (fresh == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  std::memcpy(fresh->data, bytesOf(message), message->length);
  vexaBuffer* old = message->buffer;
  // Each pointer handed out into the old bytes keeps the old buffer alive.
  for (uint32_t i = 0; i < message->references; ++i) {
    // One entry per pointer handed out: with 3 references the old buffer is retained and listed
    // three times, and it lives until those entries are given back.
    _vexaBuffer_Retain(old);
    if (!appendHeld(message->buffers, old)) {
      _vexaBuffer_Release(old);
      _vexaBuffer_Release(fresh);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
  }
  _vexaBuffer_Release(old);
  message->buffer = fresh;
  message->offset = 0;
  // Those pointers are now covered by the held list, so counting starts again from 0 for the new
  // buffer.
  message->references = 0;
  message->capacity = fresh->size;
  return VEXA_SUCCESS;
}

// Makes room for n more bytes. The comparison is strict: with capacity 64 and length 40, 23 bytes
// fit but 24 cause growth, so a byte is always left over.
vexaStatus ensureRoom(vexaMsgObject* message, uint64_t n) {
  uint64_t free = message->capacity - message->length;
  if (n < free) return VEXA_SUCCESS;
  // Growth is at least the present capacity, so repeated small additions double it: 64 becomes 128
  // for 24 bytes. For 100 bytes it becomes 164.
  uint64_t growth = n > message->capacity ? n : message->capacity;
  if (message->capacity + growth > UINT32_MAX) return VEXA_MEMORY_ALLOCATION_FAILED;
  return expand(message, static_cast<int32_t>(growth > INT32_MAX ? INT32_MAX : growth));
}

// Changes the capacity by n. A negative n lowers the number alone, leaves the buffer as it is, and
// may not go below the bytes in use.
vexaStatus expand(vexaMsgObject* message, int32_t n) {
  if (n == 0) return VEXA_SUCCESS;
  int64_t capacity = int64_t{message->capacity} + n;
  if (capacity < message->length || capacity > UINT32_MAX) return VEXA_INVALID_ARGUMENT;
  if (n < 0) {
    message->capacity = static_cast<uint32_t>(capacity);
    return VEXA_SUCCESS;
  }
  // Growing a buffer may move its bytes, which would break pointers handed out and other messages
  // over it. In that case the message moves to a larger buffer of its own.
  bool shared = std::atomic_ref<int32_t>(message->buffer->references).load() > 1;
  if (message->references > 0 || shared)
    return makePrivate(message, static_cast<uint32_t>(n), true);
  // Only the part of the buffer from this message's offset on counts. With size 100 and offset 20
  // the room is 80, so a capacity of 120 asks for 40 more bytes, and one of 70 needs none.
  uint32_t room = message->buffer->size - message->offset;
  if (capacity > room &&
      _vexaBuffer_Expand(message->buffer, static_cast<uint32_t>(capacity - room)) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  message->capacity = static_cast<uint32_t>(capacity);
  return VEXA_SUCCESS;
}

// Builds the index first, so a message whose fields cannot be walked answers with that error and
// not with a size.
vexaStatus byteSize(vexaMsg message, uint32_t& size) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  size = viewLength(message);
  return VEXA_SUCCESS;
}

// A snapshot of how much is held now; a list not yet made counts as 0.
Mark countersOf(const vexaMsgObject* message) {
  auto count = [](const vexaDpa* list) {
    return list != nullptr ? static_cast<uint32_t>(list->count) : 0u;
  };
  return Mark{count(message->blocks), count(message->buffers), count(message->messages),
              message->references};
}

// Returns the message to a snapshot: with 2 blocks at the mark and 5 now, the 3 newest are freed.
// Pointers obtained since the mark must not be used afterwards.
void giveBack(vexaMsgObject* message, const Mark& mark) {
  dropHeldBeyond(message->blocks, mark.blocks, [](void* block) { std::free(block); });
  dropHeldBeyond(message->messages, mark.messages,
                 [](void* nested) { _vexaMsg_Release(static_cast<vexaMsg>(nested)); });
  dropHeldBeyond(message->buffers, mark.buffers,
                 [](void* buffer) { _vexaBuffer_Release(static_cast<vexaBuffer*>(buffer)); });
  // The count is only ever lowered. makePrivate may have reset it to 0 since the mark, and raising
  // it would count pointers that the new buffer never gave out.
  if (message->references > mark.references) message->references = mark.references;
}

namespace {

// Stores a header word only when it differs. Received messages already
// carry their headers, and one such message can be read by several
// threads at once (client links writing it out, the daemon's own handlers
// copying it, a held queue being released), so they must only read it.
void storeWordIfChanged(unsigned char* at, uint32_t value) {
  if (loadU32BE(at) != value) storeU32BE(at, value);
}

}  // namespace

// With a data offset the buffer holds two headers, one for the view and one for the whole message.
// Both get their length and magic here, since changes to the fields may leave the stored lengths
// behind.
void updateHeaders(vexaMsgObject* message) {
  unsigned char* whole = bytesOf(message);
  if (message->dataOffset != 0) {
    storeWordIfChanged(whole + message->dataOffset, viewLength(message));
    storeWordIfChanged(whole + message->dataOffset + 4, kMagic);
  }
  storeWordIfChanged(whole, message->length);
  storeWordIfChanged(whole + 4, kMagic);
}

// Brings the headers up to date before showing the bytes. No reference is counted for the returned
// pointer, so it does not keep the buffer alive.
bool wireBytes(vexaMsg message, const unsigned char*& bytes, uint32_t& size) {
  if (!isValid(message)) return false;
  updateHeaders(message);
  bytes = viewOf(message);
  size = viewLength(message);
  return true;
}

vexaStatus createEmpty(vexaMsgObject** out, uint32_t capacity) {
  vexaMsgObject* created;
  vexaStatus status =
      newBufferMessage(&created, capacity > kSmallestCapacity ? capacity : kSmallestCapacity);
  if (status != VEXA_SUCCESS) return status;
  created->length = kHeaderSize;
  updateHeaders(created);
  // There are no fields yet, so the empty index is already correct and the first lookup needs no
  // scan.
  created->indexValid = 1;
  *out = created;
  return VEXA_SUCCESS;
}

namespace {

// Takes over the caller's buffer reference, but only on success; after a failure the caller still
// has to release it.
vexaStatus createOverAdopting(vexaMsgObject** out, vexaBuffer* buffer, uint32_t offset,
                              uint32_t length) {
  vexaMsgObject* message = takeObject();
  if (message == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  message->buffer = buffer;
  message->offset = offset;
  message->length = length;
  // Bytes after the message may belong to something else in the buffer, so no spare room is
  // claimed.
  message->capacity = length;
  *out = message;
  return VEXA_SUCCESS;
}

}  // namespace

// Retains only once the object exists, so a failure has nothing to undo. The caller keeps its own
// reference.
vexaStatus createOver(vexaMsgObject** out, vexaBuffer* buffer, uint32_t offset, uint32_t length) {
  vexaStatus status = createOverAdopting(out, buffer, offset, length);
  if (status == VEXA_SUCCESS) _vexaBuffer_Retain(buffer);
  return status;
}

vexaStatus createFromBuffer(vexaMsg* message, vexaBuffer* buffer, uint32_t offset, bool adopting) {
  if (message == nullptr || buffer == nullptr) return VEXA_INVALID_ARGUMENT;
  // The offset is compared first because the unsigned subtraction would wrap for an offset beyond
  // the end. What remains must cover a header, so the two words read next are inside the buffer.
  if (offset > buffer->size || buffer->size - offset < kHeaderSize) return VEXA_INVALID_MESSAGE;
  const unsigned char* wire = buffer->data + offset;
  if (loadU32BE(wire + 4) != kMagic) return VEXA_INVALID_MESSAGE;
  uint32_t size = loadU32BE(wire);
  // With a buffer of 100 bytes and offset 40, a size up to 60 is accepted. The fields themselves
  // are first walked by ensureIndex, so damage among them shows up only at a lookup.
  if (size < kHeaderSize || size > buffer->size - offset) return VEXA_CORRUPT_MESSAGE;
  vexaStatus status = adopting ? createOverAdopting(message, buffer, offset, size)
                               : createOver(message, buffer, offset, size);
  if (status == VEXA_SUCCESS) VEXA_TRACE(VEXA_TRACE_MSG, "Message %p created", *message);
  return status;
}

vexaStatus initObjectPool() {
  if (objectPool.load() != nullptr) return VEXA_SUCCESS;
  vexaPool* pool = _vexaPool_Create(1000, kObjectSize, kPoolLinkOffset, nullptr, nullptr, 1, 100);
  if (pool == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaPool* none = nullptr;
  // Two threads may both get here with a new pool. One is installed, the other thread destroys its
  // own, and both report success.
  if (!objectPool.compare_exchange_strong(none, pool)) _vexaPool_Destroy(pool);
  return VEXA_SUCCESS;
}

vexaPool* messagePool() { return objectPool.load(std::memory_order_acquire); }

void destroyObjectPool() {
  // The exchange hands the pool to a single caller, so a second call finds null and does nothing.
  vexaPool* pool = objectPool.exchange(nullptr);
  if (pool != nullptr) _vexaPool_Destroy(pool);
}

}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

extern "C" {

// The size is room to reserve, not a length: the new message has no fields whatever the size.
vexaStatus vexaMsg_CreateEx(vexaMsg* message, uint32_t size) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_CreateEx(%p, %u)", static_cast<void*>(message), size);
  if (message == nullptr) return VEXA_INVALID_ARGUMENT;
  return createEmpty(message, size);
}

vexaStatus vexaMsg_Create(vexaMsg* message) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_Create(%p)", static_cast<void*>(message));
  if (message == nullptr) return VEXA_INVALID_ARGUMENT;
  return createEmpty(message, kDefaultCapacity);
}

// The length comes from the header alone, so the caller must provide at least that many readable
// bytes. Use _vexaMsg_CreateFromBytesChecked when the number of bytes at hand is known.
vexaStatus vexaMsg_CreateFromBytes(vexaMsg* message, const void* bytes) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_CreateFromBytes(%p, %p)", static_cast<void*>(message), bytes);
  if (message == nullptr) return VEXA_INVALID_ARGUMENT;
  if (bytes == nullptr) return VEXA_INVALID_MESSAGE;
  auto* wire = static_cast<const unsigned char*>(bytes);
  if (loadU32BE(wire + 4) != kMagic) return VEXA_INVALID_MESSAGE;
  uint32_t size = loadU32BE(wire);
  if (size < kHeaderSize) return VEXA_CORRUPT_MESSAGE;
  return copyOfBytes(message, wire, size);
}

vexaStatus _vexaMsg_CreateFromBytesChecked(vexaMsg* message, const void* bytes, uint32_t length) {
  if (message == nullptr) return VEXA_INVALID_ARGUMENT;
  if (bytes == nullptr || length < kHeaderSize) return VEXA_INVALID_MESSAGE;
  auto* wire = static_cast<const unsigned char*>(bytes);
  if (loadU32BE(wire + 4) != kMagic) return VEXA_INVALID_MESSAGE;
  uint32_t size = loadU32BE(wire);
  // Bytes beyond the message's own size are allowed and are not copied: with 100 bytes given and a
  // size of 60, 60 are taken.
  if (size < kHeaderSize || size > length) return VEXA_CORRUPT_MESSAGE;
  vexaStatus status = copyOfBytes(message, wire, size);
  if (status == VEXA_SUCCESS) VEXA_TRACE(VEXA_TRACE_MSG, "Message %p created", *message);
  return status;
}

vexaStatus _vexaMsg_CreateFromBuffer(vexaMsg* message, vexaBuffer* buffer, uint32_t offset) {
  return createFromBuffer(message, buffer, offset, false);
}

vexaStatus vexaMsg_CreateCopy(vexaMsg message, vexaMsg* copy) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_CreateCopy(%p, %p)", message, static_cast<void*>(copy));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (copy == nullptr) return VEXA_INVALID_ARGUMENT;
  // The header is copied along with the rest, so it must show the present length first. Only the
  // view is copied, so an outer header is left behind.
  updateHeaders(message);
  return copyOfBytes(copy, viewOf(message), viewLength(message));
}

// Makes a second object over the same bytes without copying them. Held items, marks, event,
// closure and index stay with the original; the shell builds its own index on first lookup. A
// change to either one goes through makePrivate, which sees the shared buffer and copies it.
vexaStatus _vexaMsg_CopyShell(vexaMsg* copy, vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (copy == nullptr) return VEXA_INVALID_ARGUMENT;
  updateHeaders(message);
  vexaMsgObject* shell;
  vexaStatus status = createOver(&shell, message->buffer, message->offset, message->length);
  if (status != VEXA_SUCCESS) return status;
  shell->dataOffset = message->dataOffset;
  shell->capacity = message->capacity;
  // Carried over so that the shell, when it moves to its own buffer, also keeps the old one alive
  // for those pointers.
  shell->references = message->references;
  shell->positions[kSendSubject] = message->positions[kSendSubject];
  shell->positions[kReplySubject] = message->positions[kReplySubject];
  shell->positions[kMessageType] = message->positions[kMessageType];
  shell->limitMark = message->limitMark;
  shell->routing = message->routing;
  *copy = shell;
  VEXA_TRACE(VEXA_TRACE_MSG, "Message %p created as copy of %p", shell, message);
  return VEXA_SUCCESS;
}

// After success the bytes can be changed in place: no other holder shares the buffer and no
// counted pointer leads into it.
vexaStatus _vexaMsg_CopyIfNeeded(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  return makePrivate(message);
}

void _vexaMsg_Retain(vexaMsg message) {
  if (message != nullptr) std::atomic_ref<uint32_t>(message->refs).fetch_add(1);
}

void _vexaMsg_Release(vexaMsg message) {
  if (message == nullptr) return;
  // fetch_sub gives the count from before, so 1 means this was the last reference and this thread
  // alone frees the object.
  if (std::atomic_ref<uint32_t>(message->refs).fetch_sub(1) != 1) return;
  VEXA_TRACE(VEXA_TRACE_MSG, "Message %p destroyed", message);
  freeObject(message);
}

vexaStatus vexaMsg_Destroy(vexaMsg message) {
  // Refused for messages someone else will release, such as nested ones held by their outer
  // message, until vexaMsg_Detach hands them over.
  if (isValid(message) && !message->destroyPermitted) {
    VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_Destroy(%p), not permitted", message);
    return VEXA_NOT_PERMITTED;
  }
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_Destroy(%p)", message);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Must come before the release, which may free the object. It also marks the message destroyed
  // at once when other references still keep its memory.
  message->magic = kDestroyedMagic;
  _vexaMsg_Release(message);
  return VEXA_SUCCESS;
}

// Gives the caller a reference of its own. The previous owner still drops its one as usual, and
// the caller's vexaMsg_Destroy drops the added one. A message that is already destroyable is
// refused, so the reference is not added twice.
vexaStatus vexaMsg_Detach(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_Detach(%p)", message);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (message->destroyPermitted) return VEXA_NOT_PERMITTED;
  // Made before anything else changes, so a failure leaves the message undetached with its count
  // untouched.
  if (vexaStatus status = _vexaMsg_CreateLock(message); status != VEXA_SUCCESS) return status;
  _vexaMsg_Retain(message);
  message->destroyPermitted = 1;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_Expand(vexaMsg message, int32_t n) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_Expand(%p, %d)", message, n);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  return expand(message, n);
}

vexaStatus vexaMsg_GetAsBytes(vexaMsg message, const void** bytes) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetAsBytes(%p, %p)", message,
             static_cast<const void*>(bytes));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (bytes == nullptr) return VEXA_INVALID_ARGUMENT;
  const unsigned char* wire;
  uint32_t size;
  // The result can be ignored because validity, its one cause of failure, was checked above.
  wireBytes(message, wire, size);
  *bytes = wire;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetAsBytesCopy(vexaMsg message, void* destination, uint32_t size) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetAsBytesCopy(%p, %p, %u)", message, destination,
             size);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (destination == nullptr) return VEXA_INVALID_ARGUMENT;
  const unsigned char* wire;
  uint32_t length;
  wireBytes(message, wire, length);
  // A buffer that is too small gets nothing written to it, not even a part.
  if (size < length) return VEXA_INSUFFICIENT_BUFFER;
  std::memcpy(destination, wire, length);
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetByteSize(vexaMsg message, uint32_t* size) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetByteSize(%p, %p)", message,
             static_cast<void*>(size));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (size == nullptr) return VEXA_INVALID_ARGUMENT;
  return byteSize(message, *size);
}

// Marks form a stack, so mark and clear pairs can be nested: vexaMsg_ClearReferences goes back to
// the latest mark and removes it.
vexaStatus vexaMsg_MarkReferences(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_MarkReferences(%p)", message);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (message->marks == nullptr && (message->marks = _vexaDpq_Create(2)) == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* mark = static_cast<Mark*>(std::malloc(sizeof(Mark)));
  if (mark == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  *mark = countersOf(message);
  if (!_vexaDpq_Push(message->marks, mark)) {
    std::free(mark);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_ClearReferences(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_ClearReferences(%p)", message);
  // A message that was never marked answers VEXA_INVALID_MESSAGE, while one whose marks are all
  // used up answers VEXA_NOT_PERMITTED.
  if (!isValid(message) || message->marks == nullptr) return VEXA_INVALID_MESSAGE;
  auto* mark = static_cast<Mark*>(_vexaDpq_PopLast(message->marks));
  if (mark == nullptr) return VEXA_NOT_PERMITTED;
  giveBack(message, *mark);
  std::free(mark);
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetEvent(vexaMsg message, uint32_t* event) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetEvent(%p, %p)", message, static_cast<void*>(event));
  if (event == nullptr) return VEXA_INVALID_ARGUMENT;
  // Event 0 means no delivery was recorded by _vexaMsg_SetDelivery.
  if (!isValid(message) || message->event == 0) return VEXA_INVALID_MESSAGE;
  *event = message->event;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetClosure(vexaMsg message, void** closure) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetClosure(%p, %p)", message,
             static_cast<void*>(closure));
  if (closure == nullptr) return VEXA_INVALID_ARGUMENT;
  // A null closure cannot be told from a missing delivery, so a message delivered with one also
  // answers VEXA_INVALID_MESSAGE.
  if (!isValid(message) || message->closure == nullptr) return VEXA_INVALID_MESSAGE;
  *closure = message->closure;
  return VEXA_SUCCESS;
}

// These switch the permission alone and leave the reference count as it is, unlike vexaMsg_Detach.
// The queries below read the same flag, so detached and destroyable mean the same thing.
void _vexaMsg_DisableDestroy(vexaMsg message) { message->destroyPermitted = 0; }
void _vexaMsg_EnableDestroy(vexaMsg message) { message->destroyPermitted = 1; }
int _vexaMsg_CanDestroy(vexaMsg message) { return message->destroyPermitted ? 1 : 0; }
int _vexaMsg_Detached(vexaMsg message) { return message->destroyPermitted ? 1 : 0; }
int _vexaMsg_NotDetached(vexaMsg message) { return message->destroyPermitted ? 0 : 1; }

void _vexaMsg_SetDelivery(vexaMsg message, uint32_t event, void* closure) {
  message->event = event;
  message->closure = closure;
}

// Only the lowest bit is used here; setting and clearing leave the other bits of the mark alone.
void _vexaMsg_SetLimitExceeded(vexaMsg message) { message->limitMark |= 1; }
void _vexaMsg_ClearLimitExceeded(vexaMsg message) { message->limitMark &= ~1u; }
int _vexaMsg_LimitExceeded(vexaMsg message) { return message->limitMark & 1; }

// The buffer is lent, not retained. The message may start at an offset inside it, so its first
// byte need not be the message's.
vexaBuffer* _vexaMsg_GetBuffer(vexaMsg message) {
  if (!isValid(message)) return nullptr;
  updateHeaders(message);
  return message->buffer;
}

vexaStatus _vexaMsg_Trim(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Gives up the spare capacity in the count only, without shrinking the buffer. The next addition
  // has to go through expand.
  message->capacity = message->length;
  return VEXA_SUCCESS;
}

// Repeated calls keep the first lock. The flag is set after creation succeeded, so freeObject
// never destroys a lock that was not made.
vexaStatus _vexaMsg_CreateLock(vexaMsg message) {
  if (message->lockPresent) return VEXA_SUCCESS;
  if (__vexaMutex_Create(&message->lock) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  message->lockPresent = 1;
  return VEXA_SUCCESS;
}

vexaStatus _vexaMsg_InitPool() { return initObjectPool(); }
void _vexaMsg_DestroyPool() { destroyObjectPool(); }

}  // extern "C"
