// The message object, shared by the message units. A vexaMsg keeps its
// message in wire form inside a reference-counted buffer and builds a
// compact index of its fields on first lookup. It may view the whole
// message or, for a message in an envelope, only the nested "data" message
// (dataOffset). Pointers it hands out stay valid until given back: before
// any change the message moves to a private buffer when its bytes are
// shared or handed out, keeping the old buffer alive.
//
// Not locked: one thread at a time uses a message; only the reference
// count is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "msg_codec.h"
#include "vexa_internal.h"

// Message calls of the library and the daemon alone: C names, not exported
// from the shared library (the other libraries do not use them).
extern "C" {
// Brings the header words up to date and gives the message's buffer, for
// writers that send its bytes; none for an invalid message.
vexaBuffer* _vexaMsg_GetBuffer(vexaMsg message);
// Shrinks the capacity to the length; 42 for an invalid message.
vexaStatus _vexaMsg_Trim(vexaMsg message);
// Creates the message's own lock once; 19 when it cannot be made.
vexaStatus _vexaMsg_CreateLock(vexaMsg message);
// The pool of message objects: made at library open, freed at its close.
vexaStatus _vexaMsg_InitPool(void);
void _vexaMsg_DestroyPool(void);
}

namespace vexa::msg {

inline constexpr uint32_t kDestroyedMagic = 0xEEEEEEEE;
inline constexpr uint32_t kInlineIndexEntries = 16;
inline constexpr uint32_t kObjectSize = 496;  // chunk size of the object pool
// Nested messages shown as text or converted, at most this deep.
inline constexpr int kMaxNesting = 100;

// One field of the viewed message. offset: from the message start, one past
// the name-size byte.
struct IndexEntry {
  uint32_t offset;
  uint8_t nameSize;    // name length + 1, 0 for a nameless field
  uint8_t regionSize;  // the name region, id bytes included
  uint16_t id;
};

// The positions of envelope values, from the message start (0: absent).
enum EnvelopePosition { kSendSubject = 0, kReplySubject = 1, kMessageType = 2, kSource = 3 };

// Filled in by the daemon flavour only.
struct RoutingFields {
  uint32_t sourceAddress;
  uint32_t destinationAddress;
  uint32_t senderClientId;
  uint16_t servicePort;
  uint16_t destinationPort;
  uint16_t inboxPort;
  uint8_t localOnly;
  // Set by a router on what it sends to a local network: the daemon does
  // not deliver such a message to sessions that hide delivery.
  uint8_t routed;
  // Set by the daemon on the advisories it makes itself: a router does not
  // forward them as data.
  uint8_t ownAdvisory;
};

// The counters a reference mark takes.
struct Mark {
  uint32_t blocks;
  uint32_t buffers;
  uint32_t messages;
  uint32_t references;
};

}  // namespace vexa::msg

// The fields that nearly every use of a message reads come first, so that a
// message handed from one thread to another costs few cache lines; the
// lock and the inline index come last and are not cleared when an object
// is made (the lock is made on demand, index entries are written before
// they are read).
struct vexaMsgObject {
  uint32_t magic;
  uint32_t refs;  // object references, changed atomically
  vexaBuffer* buffer;
  uint32_t offset;      // where the message starts in the buffer
  uint32_t dataOffset;  // 0, or where the viewed "data" message starts
  uint32_t length;      // bytes in use, envelope included
  uint32_t capacity;    // bytes available from the message start
  uint32_t event;
  uint32_t destroyPermitted;
  void* closure;
  uint32_t references;  // pointers into the current bytes handed out
  uint32_t limitMark;
  uint8_t ownerBits;
  uint8_t fromPool;
  uint32_t indexValid;
  uint32_t fieldCount;
  vexa::msg::IndexEntry* index;
  uint32_t indexCapacity;
  uint32_t positions[4];
  vexaI32Map* idMap;
  vexaDpq* marks;
  vexaDpa* blocks;    // heap blocks handed out by getters
  vexaDpa* buffers;   // earlier buffers kept alive for handed-out bytes
  vexaDpa* messages;  // message objects handed out by getters
  vexa::msg::RoutingFields routing;
  uint32_t lockPresent;
  vexaMutex lock;
  vexa::msg::IndexEntry inlineIndex[vexa::msg::kInlineIndexEntries];
};

namespace vexa::msg {

static_assert(sizeof(vexaMsgObject) <= kObjectSize);

inline bool isValid(const vexaMsgObject* message) {
  return message != nullptr && message->magic == kMagic;
}

// The whole message's bytes, and the viewed message's.
inline unsigned char* bytesOf(vexaMsgObject* message) {
  return message->buffer->data + message->offset;
}
inline unsigned char* viewOf(vexaMsgObject* message) {
  return bytesOf(message) + message->dataOffset;
}
inline uint32_t viewLength(const vexaMsgObject* message) {
  return message->length - message->dataOffset;
}

// Brings the header words up to date (the viewed data message's and the
// whole message's) and gives the viewed message's wire bytes; false for an
// invalid message.
bool wireBytes(vexaMsg message, const unsigned char*& bytes, uint32_t& size);

// The converter of a built-in type (or of code 0), none when it has none.
vexaMsgConverter builtInConverter(uint8_t type);

}  // namespace vexa::msg

namespace vexa::msg {

// ---- shared by the message units (msg.cpp) ----

// Builds the field index when it is not valid; 45 for damaged bytes.
vexaStatus ensureIndex(vexaMsgObject* message);
void invalidateIndex(vexaMsgObject* message);
// Room for one more index entry beyond the next one.
vexaStatus reserveIndexEntry(vexaMsgObject* message);
// The type byte and the end of field i of the built index.
unsigned char* typeByteOf(vexaMsgObject* message, uint32_t i);
uint32_t fieldEnd(const vexaMsgObject* message, uint32_t i);
uint32_t fieldStart(const vexaMsgObject* message, uint32_t i);  // its name-size byte

// Decodes field i into the record (its id, and its name when asked) and
// holds what the decoder hands out.
vexaStatus decodeField(vexaMsgObject* message, uint32_t i, vexaMsgField& field,
                       bool withName = true);
// Takes over a decoder's or converter's result as the holding kind says.
vexaStatus hold(vexaMsgObject* message, vexaMsgField& field, int32_t kind);
// Keeps a heap block until the message gives it back.
vexaStatus holdBlock(vexaMsgObject* message, void* block);
void countReference(vexaMsgObject* message);

// Moves the message into a private buffer of capacity + extra bytes when
// its bytes are shared or handed out (always when `force`).
vexaStatus makePrivate(vexaMsgObject* message, uint32_t extra = 0, bool force = false);
// Makes room for n more bytes beyond the length, growing by at least the
// current capacity.
vexaStatus ensureRoom(vexaMsgObject* message, uint64_t n);
// Grows (or, with negative n, shrinks) the capacity by n bytes.
vexaStatus expand(vexaMsgObject* message, int32_t n);
// The size of the viewed message; 42, or 45 for damaged bytes.
vexaStatus byteSize(vexaMsg message, uint32_t& size);

// The counters a mark takes, and the give-back to them.
Mark countersOf(const vexaMsgObject* message);
void giveBack(vexaMsgObject* message, const Mark& mark);

// Writes the viewed data message's and the whole message's header words.
void updateHeaders(vexaMsgObject* message);

// A new empty message with at least `capacity` bytes (32 at the least).
vexaStatus createEmpty(vexaMsgObject** out, uint32_t capacity);
// A new object over `buffer` at `offset` viewing `length` bytes.
vexaStatus createOver(vexaMsgObject** out, vexaBuffer* buffer, uint32_t offset, uint32_t length);
// _vexaMsg_CreateFromBuffer; when `adopting`, the message takes over one of
// the caller's references to the buffer instead of taking its own (on
// failure the caller keeps it), so that a reader that makes many messages
// over one buffer can take their references together.
vexaStatus createFromBuffer(vexaMsg* message, vexaBuffer* buffer, uint32_t offset, bool adopting);

// The pool of message objects (for the daemon's pool report), or none
// before the library's globals step.
vexaPool* messagePool();

}  // namespace vexa::msg
