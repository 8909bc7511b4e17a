// The records every routing unit works on: a router instance
// (RouterInstance), its interfaces (RouterInterface: index 0 the instance
// itself, then local networks and neighbours) and the routers heard on a
// local network (LanRouter). The router unit (qvd/router) builds and
// destroys them; the routing manager finds them, enters them and flushes
// what they queued for their neighbours.
//
// Every field is read and written under the routing lock only (rman.h),
// with the instance current. An instance lives while its reference count
// is above 0: 1 for itself, 1 per local network, 1 per live instance-bound
// timer, pending socket or link callback, and 1 per running entry; the
// last release frees it. Interface records are allocated with the arrays
// by index and stay in place while the instance lives (a free slot is a
// zeroed record, neither a local network nor a neighbour), so a pointer to
// one stays valid across growth; callbacks still keep the index, not the
// pointer, and find the interface again after they enter.
//
// Addresses are IPv4 in network byte order, ports in network byte order
// unless a field says otherwise. Texts are allocated with malloc and freed
// by the destructors.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct InstanceTimer;
struct SessionManager;  // the session manager of a local network

// Interface states.
inline constexpr int32_t kInterfaceConnecting = 2;
inline constexpr int32_t kInterfaceUp = 3;
inline constexpr int32_t kInterfaceDown = 4;

// Bits of RouterInterface::protocolFlags: the compression of the current
// link was negotiated by its first hello.
inline constexpr uint32_t kCompressionAgreed = 1;

// A router heard on a local network; entry 0 of a local network's list is
// this router.
struct LanRouter {
  char* lanSourceName;  // "<hex address>/<local network name>"
  char* routerName;
  uint32_t incarnation;
  int32_t routerId;
  int32_t lanSourceId;
  int32_t slot;
  uint32_t priority;
  int32_t interfaceIndex;
  uint8_t wantsToBeDesignated;
  uint8_t hasGreaterAddress;
  uint8_t dead;
  uint8_t dying;
  uint8_t isBetter;  // counted as a better importer than this router
  uint8_t heard;     // its first hello came (an "inst" of 0 is a value like any)
  uint32_t address;
  uint32_t vmaj, vmin, vupd;
  // From its hello, for the administration pages; ports in network order.
  char* adminHost;
  uint16_t adminPort;
  char* adminTlsHost;
  uint16_t adminTlsPort;
  InstanceTimer* lostTimer;    // the neighbour timeout, restarted by each hello
  InstanceTimer* resyncTimer;  // armed by a data-loss report from its host
};

struct RouterInterface {
  // Every kind.
  int32_t index;
  char* name;
  int32_t state;
  uint32_t incarnation;
  uint32_t cost;
  uint64_t configRecordId;
  uint8_t disconnectReason;
  int32_t connectionCount;

  // Local networks (marked in the instance's lanBitmap).
  char* sourceName;
  char* lanName;
  char* serviceText;
  char* networkText;
  uint16_t servicePort;
  uint32_t lanAddress;
  char* lanId;
  char* lanHostId;
  char* daemonId;
  vexaTransport dataTransport;
  vexaTransport protocolTransport;
  vexaQueue queue;
  int32_t ha;  // attached through "-ha-daemon-spec"; the queue is then not its own
  InstanceTimer* drSettleTimer;
  uint8_t removing;
  uint8_t outOfService;  // a co-located router took the network
  int32_t pendingWorkCount;
  vexaDpa* importSubjects;
  vexaDpa* exportSubjects;
  vexaStringHash* importWeights;
  vexaSublist* subjectLists[2];
  LanRouter** lanRouters;
  int32_t lanRouterCount;
  int32_t lanRouterCapacity;
  LanRouter* designatedRouter;  // none until the first election
  char* designatedSourceName;
  int32_t designatedSourceId;
  uint8_t sourceReplyDue;  // the next "psrc" from the network gets a full reply
  int32_t routersV6;       // live records of versions 6.0 to 6.6
  // Records lost or restarted whose interest is being purged, and the
  // timer of the work that lets them go (pendingWorkCount counts it).
  vexaDpa* lostRouters;
  InstanceTimer* lostRouterTimer;
  int32_t interestBudget;
  SessionManager* sessionManager;

  // Neighbours.
  uint8_t isNeighbor;
  uint8_t configured;
  uint8_t anyName;
  char* hostText;
  uint32_t remoteAddress;  // all ones: not resolved
  uint16_t remotePort;     // 0: never connects out
  char* localInterfaceText;
  uint32_t localInterfaceAddress;
  uint16_t localPort;  // 0: does not listen
  uint32_t tlsRequired;
  void* peerCertificate;  // the TLS library's certificate, owned
  uint32_t compression;
  // What the neighbour's hello told: its incarnation, version and
  // administration addresses (ports in network order), the counts of old
  // versions (0 or 1 on a neighbour; on a local network the routers heard
  // there), the heartbeat's silent time, and for an any-name neighbour the
  // configured name while the hello's is in use.
  uint32_t peerIncarnation;
  uint32_t peerVmaj, peerVmin, peerVupd;
  char* peerAdminHost;
  uint16_t peerAdminPort;
  char* peerAdminTlsHost;
  uint16_t peerAdminTlsPort;
  int32_t peersBefore73, peersBefore76;
  double silentSeconds;
  uint32_t protocolFlags;  // kCompressionAgreed
  char* savedName;
  vexaTcpSocket* connectSocket;
  void* connectClosure;  // of connectSocket's write handler; freed with the handler
  int32_t connectCount;
  InstanceTimer* heartbeatTimer;
};

struct RouterInstance {
  char* name;
  char* key;
  uint32_t refCount;
  uint64_t configRecordId;

  uint8_t acceptAny;
  char* acceptAnyInterfaceText;
  uint32_t acceptAnyInterfaceAddress;
  uint16_t acceptAnyPort;
  uint32_t acceptAnyCost;
  uint32_t acceptAnyCompression;
  uint32_t backlogLimitKb;

  vexaU32Hash* listenSockets;    // local TCP port -> listening socket
  vexaI32Map* lanByServicePort;  // UDP service port -> local network index
  vexaVoidMap* interfaceByLink;  // neighbour link -> interface index
  vexaDpa* unassignedLinks;      // accepted links before their first hello
  vexaVoidMap* unassignedSince;  // unassigned link -> when accepted (library clock, ms)

  // By interface index, interfaceCapacity entries each.
  vexaIpq** links;
  vexaDpa** pendingSends;  // messages for the next flush
  RouterInterface** interfaces;
  uint32_t* interfaceBit;  // 1 << (index mod 32)
  uint32_t* lanBitmap;
  uint32_t* flushFailedBitmap;
  int32_t interfaceCount;  // highest index in use
  int32_t interfaceCapacity;
  int32_t* freeIndexes;  // a stack; the top is the last entry
  int32_t freeIndexCount;

  uint32_t lanPriority;
  InstanceTimer* helloTimer;
  InstanceTimer* refreshTimer;
  InstanceTimer* dailyTimer;
  uint32_t createdAt;
  vexaDpa* workList;

  // The source registry: every routing name by its id (0 is the instance).
  vexaStringHash* sourceIdsByName;
  char** sourceNames;
  int32_t sourceCount;
  int32_t sourceCapacity;
  vexaI32Map* ownSourceIds;
  double selfStartTime;

  // The binary data subject prefixes "_QV.QVRD.D" and "_QVRD.D".
  unsigned char dataPrefix[32];
  unsigned char shortDataPrefix[32];
  vexaPool* workPool;
};

// Bitmaps by interface index (words of 32 bits).
inline int32_t bitmapWords(int32_t capacity) { return (capacity + 31) / 32; }
inline bool bitmapTest(const uint32_t* bitmap, int32_t index) {
  return (bitmap[index / 32] & (uint32_t{1} << (index % 32))) != 0;
}
inline void bitmapSet(uint32_t* bitmap, int32_t index) {
  bitmap[index / 32] |= uint32_t{1} << (index % 32);
}
inline void bitmapClear(uint32_t* bitmap, int32_t index) {
  bitmap[index / 32] &= ~(uint32_t{1} << (index % 32));
}

// The interface of that index, none outside 0..interfaceCount.
inline RouterInterface* interfaceAt(RouterInstance* instance, int32_t index) {
  if (instance == nullptr || index < 0 || index > instance->interfaceCount) return nullptr;
  return instance->interfaces[index];
}
inline bool isLocalNetwork(const RouterInstance* instance, int32_t index) {
  return index > 0 && index <= instance->interfaceCount && bitmapTest(instance->lanBitmap, index);
}
inline bool isNeighbor(const RouterInstance* instance, int32_t index) {
  return index > 0 && index <= instance->interfaceCount && instance->interfaces[index]->isNeighbor;
}

}  // namespace vexa::qvd
