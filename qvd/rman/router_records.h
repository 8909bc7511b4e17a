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
// Subject interest (qvd/router/router_interest.h).
struct SourceBitmap;
struct InterestSet;
struct InterestNode;
struct WorkItem;
struct ImportInfo;

// Interface states.
inline constexpr int32_t kInterfaceConnecting = 2;
inline constexpr int32_t kInterfaceUp = 3;
inline constexpr int32_t kInterfaceDown = 4;

// Bits of RouterInterface::protocolFlags: the compression of the current
// link was negotiated by its first hello.
inline constexpr uint32_t kCompressionAgreed = 1;

// A set of interface indexes (wordCount words, grown with the interface
// capacity) with the number of its members.
struct InterfaceSet {
  uint32_t* words;
  int32_t wordCount;
  int32_t count;
};

// One directed link of the link-state database, kept in the instance's
// linkLists under its start source, each list in ascending cost. A record
// is freed when its references drop to 0: 1 for the list, 1 while it is in
// a flood queue.
struct LinkRecord {
  LinkRecord* listNext;
  LinkRecord* queueNext;
  int32_t startId, endId;
  uint32_t seqno;
  int32_t originTime;  // seconds; the age is now minus this
  uint32_t cost;       // 1 to 100 configured, 0 a network node's, 1000 down
  int32_t interface;   // own links: the interface they go through, else -1
  InterfaceSet pending;  // interfaces it still has to be sent to
  uint64_t lastCycle;    // the flood cycle it was last sent in
  uint8_t changed;
  uint8_t refCount;
  uint8_t queued;
};

// The potential-source record of one source id; its subjects are the
// source's bit in the instance's exportsBySource.
struct SourceRecord {
  int32_t queueNext;  // source id, -1 none
  uint32_t seqno;
  int32_t originTime;
  InterfaceSet pending;
  uint64_t lastCycle;
  uint8_t changed;
  uint8_t subjectsChanged;  // its subjects changed since the last interest pass
  uint8_t present;          // its content is held
  uint8_t queued;
};

// A routing-table entry: the first hop (-1 none, -2 in tables rooted at
// another router) and the path cost (1000 unreachable).
struct RouteEntry {
  int32_t interface;
  uint32_t cost;
};

inline constexpr uint32_t kNoRouterAddress = 0xFFFFFFFF;

// The route to a local network name: the first hop, the cost and the
// address of the router of a local network the path goes through
// (kNoRouterAddress when it starts over a neighbour or through none).
struct LanRouteEntry {
  int32_t interface;
  uint32_t cost;
  uint32_t routerAddress;
};

// One subject of a subject list: its members as a bitmap of
// sourceBitmapWords words (source ids in exportsBySource), with weights
// and a member count where the list keeps them.
struct SubjectEntry {
  uint32_t* bitmap;
  vexaI32Map* weights;
  int32_t count;
  uint8_t seen;  // set while a list is applied
  uint8_t overlapped;
};

// One line of a routing table dump.
struct RouteDumpLine {
  int32_t sourceId;
  int32_t interface;
  uint32_t cost;
};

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
  // Its routing table and the one before, rooted at it (sourceCapacity
  // entries each).
  RouteEntry* routes;
  RouteEntry* previousRoutes;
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
  vexaEventCallback dataIntake;  // callback of listeners on the data transport
  uint16_t lanSourcePort;        // of the protocol transport, network order
  vexaQueue queue;
  int32_t ha;  // attached through "-ha-daemon-spec"; the queue is then not its own
  InstanceTimer* drSettleTimer;
  uint8_t removing;
  uint8_t outOfService;  // a co-located router took the network
  int32_t pendingWorkCount;
  // The configured subjects (texts) and import weights, and the lists
  // the network's "tlst" messages fill: subject -> SubjectEntry of the
  // routers (by lanSourceId) that export or import it.
  vexaDpa* importSubjects;
  vexaDpa* exportSubjects;
  vexaStringHash* importWeights;
  vexaSublist* exportSubjectList;
  vexaSublist* importSubjectList;
  LanRouter** lanRouters;
  int32_t lanRouterCount;
  int32_t lanRouterCapacity;
  LanRouter* designatedRouter;  // none until the first election
  char* designatedSourceName;
  int32_t designatedSourceId;
  uint8_t sourceReplyDue;  // the next "psrc" from the interface gets a full reply
  // The stype of the next "links" and "psrc" message to the interface.
  uint8_t linkStype;
  uint8_t sourceStype;
  int32_t routersV6;       // live records of versions 6.0 to 6.6
  SessionManager* sessionManager;

  // Subject interest, every kind: the interned sets with changes pending
  // for the interface (per kind, a list through the sets' links), the
  // sender's byte budget and timer, and the interface's work items.
  InterestSet* pendingCancelSets;
  InterestSet* pendingSubscribeSets;
  int32_t interestBudget;
  InstanceTimer* interestTimer;
  WorkItem* resendWork;
  WorkItem* withdrawWork;
  WorkItem* lostRouterWork;
  WorkItem* removeSessionWork;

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
  // The free slots of LanRouter records (numbers of the interface index
  // space, one per record of any local network), a stack like freeIndexes.
  int32_t* lanSlots;
  int32_t lanSlotCount;

  uint32_t lanPriority;
  InstanceTimer* helloTimer;
  InstanceTimer* refreshTimer;
  InstanceTimer* dailyTimer;
  uint32_t createdAt;
  // The name uniqueness check: armed by a sign of a clash, it floods one
  // "f_id" a second at most while armed. Flood ids seen (rid -> cached
  // seconds when first seen) are kept in arrival order for a day; the
  // flooded messages dropped at the hop limit are counted for the daily
  // report.
  uint32_t nameCheckArmed;
  InstanceTimer* nameCheckTimer;
  vexaI32Map* floodIdsSeen;
  vexaDpq* floodIdQueue;
  uint32_t floodDiscards;
  // A clash with a router that has run longer took the instance out of
  // service: nothing is sent or taken in any more, configuration and
  // records stay, until it is defined again or the daemon restarts.
  uint8_t outOfService;

  // The source registry: every routing name by its id (0 is the instance).
  vexaStringHash* sourceIdsByName;
  char** sourceNames;
  int32_t sourceCount;
  int32_t sourceCapacity;
  vexaI32Map* ownSourceIds;
  double selfStartTime;
  int32_t sourceBitmapWords;  // (sourceCapacity + 31) / 32
  int32_t sourceBitmapBytes;
  // Local network names, the text after the first '/' of a source name.
  vexaStringHash* lanNameIndex;  // name -> index
  char** lanNames;
  int32_t lanNameCount;
  int32_t* lanNameOfSource;  // by source id, -1 for a name without '/'

  // By source id, sourceCapacity entries each.
  LinkRecord** linkLists;
  SourceRecord* sources;
  RouteEntry* routes;  // rooted at this router
  RouteEntry* previousRoutes;
  LanRouteEntry* lanRoutes;  // by local network name index
  uint8_t* settled;
  RouteDumpLine* dumpScratch;
  // Subject -> SubjectEntry of the sources whose potential-source record
  // exports it.
  vexaSublist* exportsBySource;

  // Flooding: the message being filled per interface index, the queues of
  // records to send in this cycle and in the next, the cycle counters.
  vexaMsg* batchMessages;
  InstanceTimer* linkFloodTimer;
  InstanceTimer* sourceFloodTimer;
  LinkRecord* linkQueue;
  LinkRecord* linkQueueNext;
  int32_t sourceQueue;  // source ids, -1 empty
  int32_t sourceQueueNext;
  uint64_t linkCycle;
  uint64_t sourceCycle;

  // The binary data subject prefixes "_QV.QVRD.D" and "_QVRD.D".
  unsigned char dataPrefix[32];
  unsigned char shortDataPrefix[32];

  // Subject interest: the interning tables (bitmap words -> SourceBitmap,
  // slot pointer arrays -> InterestSet) with their empty members, the
  // subject tree of the nodes, the nodes newest first and their pool, the
  // work items running (newest first) with the instance's recomputation,
  // and the import scratch by interface index.
  vexaHash* bitmapIntern;
  vexaHash* setIntern;
  SourceBitmap* emptyBitmap;
  InterestSet* emptySet;
  vexaSublist* interestTree;
  InterestNode* nodeList;
  vexaPool* nodePool;
  int32_t nodeCount;
  WorkItem* workList;
  WorkItem* recomputeWork;
  ImportInfo* importInfo;
  int32_t interfacePointerBytes;  // interfaceCapacity slot pointers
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

inline bool interfaceSetHas(const InterfaceSet& set, int32_t index) {
  return index >= 0 && index / 32 < set.wordCount && bitmapTest(set.words, index);
}
inline void interfaceSetAdd(InterfaceSet& set, int32_t index) {
  if (index < 0 || index / 32 >= set.wordCount || bitmapTest(set.words, index)) return;
  bitmapSet(set.words, index);
  ++set.count;
}
inline void interfaceSetRemove(InterfaceSet& set, int32_t index) {
  if (!interfaceSetHas(set, index)) return;
  bitmapClear(set.words, index);
  --set.count;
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
