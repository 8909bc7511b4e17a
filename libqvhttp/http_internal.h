// The records of an HTTP interface and of its connections, shared by the
// interface's life cycle (interface.cpp) and the connection callbacks
// (connection.cpp).
//
// Threads: every callback of an interface (accepts, reads, writes, timers,
// replies) runs on its queue "HTTP", dispatched by one thread, and only
// there are connections made, changed and closed; the destructor closes
// what is left once that thread has ended. The names, addresses, ports and
// the subject pattern are set before the id is registered and never change;
// the dispatcher id is guarded by the object lock; the two counters are
// atomics for readers on other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "qvhttp.h"

namespace qvhttp {

inline constexpr uint32_t kHostNameSize = 64;  // 63 characters and the NUL
inline constexpr uint32_t kBufferSize = QVHTTP_MAX_HEAD + 1;
inline constexpr uint32_t kPatternSize = 16;
inline constexpr int32_t kHttpsFilter = 1;  // the TLS filter of the HTTPS role
// At most this many connections of an interface are open; an accept beyond
// them is closed at once.
inline constexpr int32_t kMaxConnections = 256;
inline constexpr double kReadSeconds = 20.0;
// The wait for the page's reply and the writing of the response.
inline constexpr double kWriteSeconds = 60.0;

struct Interface {
  vexaObjectHeader header;
  vexaTcpSocket* httpSocket;
  char httpHost[kHostNameSize];
  uint32_t httpAddress;  // network order
  uint16_t httpPort;     // network order, the port really bound
  vexaTcpSocket* httpsSocket;
  char httpsHost[kHostNameSize];
  uint32_t httpsAddress;
  uint16_t httpsPort;
  vexaDispatcher dispatcher;
  vexaQueue queue;
  vexaDpa* connections;
  char pattern[kPatternSize];  // "_HTTP.<port>.%s"
  uint32_t patternLength;
  uint32_t openCount;      // atomic: connections open now, each with its deadline set
  uint64_t receivedBytes;  // atomic: bytes read from clients so far
};

struct Connection {
  vexaTcpSocket* socket;
  Interface* owner;
  vexaEvent timer;          // the deadline of the current stage
  vexaEvent replyListener;  // on the request's inbox
  int32_t https;
  uint32_t peerAddress;  // network order
  uint16_t peerPort;     // network order
  vexaMsg message;       // the request, then the reply while the response is written
  vexaIoVector* output;  // head and body
  char* buffer;
  uint32_t capacity;
  uint32_t used;
  uint32_t expected;  // head + body while a POST body is awaited, else 0
  bool headParsed;
  bool pageValid;  // the page subject is a valid literal subject
  bool writing;    // the write handler is set
  bool counted;    // in the interface's open count
  char pageSubject[VEXA_SUBJECT_BUFFER_SIZE];
  uint32_t bodyOffset;
};

// The read handler of the listening sockets (closure: the interface).
void onAccept(vexaTcpSocket* listener, void* closure);
// Closes every connection of the interface (its dispatcher has ended).
void closeAllConnections(Interface* owner);

// For tests and benchmarks: the interface's open connections and the bytes
// read from its clients so far; 0 for an unknown id.
uint32_t openConnectionCount(vexaObjectId id);
uint64_t receivedByteCount(vexaObjectId id);

}  // namespace qvhttp
