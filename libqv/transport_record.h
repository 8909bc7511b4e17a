// The transport record, shared by the transport units. The transport's own
// lock (the object lock, recursive) guards the listener table, flags and
// counters; it is released around sends, hook runs and posts so that
// callbacks may call back into the transport.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::transport {

enum class Kind : int32_t { kIntraProcess = 0, kNetwork = 1, kVirtualCircuit = 2 };

inline constexpr uint32_t kMaxInboxPrefix = 64;
inline constexpr uint32_t kMaxListenerSubject = 200;

struct TransportRecord {
  vexaObjectHeader header;
  int32_t destroyed;
  Kind kind;
  vexaSublist* listeners;  // listener events under their subjects
  char inboxPrefix[kMaxInboxPrefix + 1];
  uint32_t inboxPrefixLength;
  uint64_t inboxCounter;
  bool multipleMatchOff;
  bool suppressUnhandledAdvisories;
  bool mayPublishQV;       // hidden
  bool wildcardInboxes;    // hidden
};

// A live transport with a reference, or none.
TransportRecord* lookup(vexaTransport id);
inline void release(TransportRecord* transport) { _vexaObjectId_ReleaseEx(transport, 0); }

// The binary send subject of a message: its cached "sub" or its "sub"
// field; 20 when it has none of the subject type.
vexaStatus sendSubjectOf(vexaMsg message, const void*& subject);

}  // namespace vexa::transport
