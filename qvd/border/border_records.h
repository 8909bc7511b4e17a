// The records of border routing that its checks walk: zones (with the
// timing of their designated-border-router check), subscription records
// and name and guid path entries, each with the links of the lists the
// checks follow, and the six check schedulers.
//
// Everything here is read and written under the routing lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "router_records.h"
#include "timerglue.h"

namespace vexa::qvd {

// The place of an item in one of the changed lists: the newest item is
// the head, and an item is linked at most once.
template <typename Item>
struct ChangedLinks {
  Item* newer = nullptr;
  Item* older = nullptr;
  bool linked = false;
};

template <typename Item>
struct ChangedList {
  Item* head = nullptr;
};

struct BorderPeer;

struct BorderPath;

// A name or guid path entry. As a learned entry (a path from a peer) it
// is on the path list, which runs from the longest path at its head to
// the shortest at its tail (the "all" walks start at the tail), and once
// changed on the changed list the specific check walks; an installed
// guid entry is chained behind the best of its source. As a table entry
// it files the path in a path table, chained to the next entry of its
// (source, subject) list.
struct BorderPathEntry {
  BorderPathEntry* longer = nullptr;   // towards the head
  BorderPathEntry* shorter = nullptr;  // towards the tail
  bool onPathList = false;
  ChangedLinks<BorderPathEntry> changed;
  BorderPathEntry* chainPrevious = nullptr;
  BorderPathEntry* chainNext = nullptr;
  bool chained = false;
  BorderPath* path = nullptr;
  int32_t uses = 0;
  BorderPeer* peer = nullptr;
  std::vector<unsigned char> subjectCopy;  // table entry: the subject it is filed under
  std::string zoneHop;                     // learned name entry: the zone id it was given
  uint8_t inPeerTable = 0;
  uint8_t state = 0;  // learned: 0 new, 1 installed, 2 withdrawn
};

// A path table (a zone's routing table, a peer's own table): per source
// name, the (source, subject) lists by subject, each best first.
// Binary subjects in byte order.
struct SubjectBytesLess {
  bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
           std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
};
struct PathSource {
  std::string name;
  std::map<std::vector<unsigned char>, BorderPathEntry*, SubjectBytesLess> lists;
};
struct PathTable {
  std::map<std::string, PathSource> sources;
};

// A zone: a set of zone instances whose networks reach one another. Zone
// records are never freed while the daemon runs.
struct BorderZone {
  std::string id;                          // a guid text, or "<guid>:<text>" under "-descriptive"
  std::string localSourceName;             // "l:<id>"
  std::vector<RouterInstance*> instances;  // the first is the main instance
  std::string borderNetworkName;           // the zone key
  uint32_t borderNetworkElements = 0;
  std::string interfaceName;  // the interface the zone was made for
  std::string text;           // "<interface>:<border router>"
  BorderPeer* self = nullptr;
  BorderPeer* dr = nullptr;
  // The other border routers of the zone by name (up or not) and the up
  // ones by guid text; the self names of this router's other zone
  // instances that the zone reaches.
  std::map<std::string, BorderPeer*> peersByName;
  std::map<std::string, BorderPeer*> peersByGuid;
  std::set<std::string> reachableInstances;
  PathTable routes;         // the zone's routing table
  std::string dataPattern;  // "_QVRD.BD.1" then ".0" per slot
  std::string slotPattern;  // "_QVRD.BD.1" then ".*" per slot
  uint32_t patternBase = 11;
  uint32_t patternWidth = 1;
  uint32_t slotCount = 1;
  InstanceTimer* helloTimer = nullptr;
  InstanceTimer* announceTimer = nullptr;
  InstanceTimer* firstDrCheckTimer = nullptr;  // the settle timer, 37 s
  struct {
    InstanceTimer* timer = nullptr;  // the re-check timer, 5 s x backoff
    uint32_t backoff = 1;            // 1 to 10
    uint32_t pending = 0;
  } drCheck;
  uint8_t down = 0;
};

// The paths of one kind waiting to be sent to a peer, first in first out
// per direction, and those announced to it (each list, map and set holds
// a reference to its paths).
struct BorderPathQueue {
  InstanceTimer* timer = nullptr;  // runs the sender again
  std::list<BorderPath*> withdrawList, announceList;
  std::unordered_map<BorderPath*, std::list<BorderPath*>::iterator> withdrawMap, announceMap;
  std::unordered_set<BorderPath*> announcedSet;
  bool empty() const { return withdrawMap.empty() && announceMap.empty(); }
};

// The three windows of messages sent to a peer and not yet acknowledged.
enum BorderWindow : uint8_t {
  kSubscriptionWindow = 0,  // "bsub" and "bcan"
  kNamePathWindow = 1,      // "npth"
  kGuidPathWindow = 2,      // "gpth"
};
inline constexpr int kBorderWindows = 3;

// Another border router of a zone, or this router's own record in it.
struct BorderPeer {
  BorderZone* zone = nullptr;
  std::string name;       // "i:/<that router's zone key>"
  std::string guidText;   // 32 hex digits, once known
  uint64_t guid[2] = {};  // its two halves
  uint32_t priority = 10;
  std::string reportedZone;
  uint32_t startTime = 0;
  // The connection: ours towards the peer and the peer's towards us.
  uint64_t localCid = 0;
  uint64_t sendSeqno = 0;
  uint64_t remoteCid = 0;
  uint64_t recvSeqno = 0;
  std::string inbox;  // the peer's protocol inbox
  uint8_t slot = 255;
  uint8_t assignedSlot = 255;
  uint8_t nameAbove = 0;
  uint8_t senior = 0;
  uint8_t isDr = 0;
  uint8_t dead = 0;
  uint8_t sentNonHello = 0;
  uint8_t receivedNonHello = 0;
  InstanceTimer* peerTimer = nullptr;  // 75 s without a hello: down
  PathTable ownPaths;                  // the paths learned from the peer
  BorderPathQueue nameQueue, guidQueue;
  uint32_t outstanding[kBorderWindows] = {};  // by BorderWindow
};

// A subscription record: on the all-records list (in the order records
// were made) and, once changed, on the changed list.
struct BorderSubject {
  const char* subject = "";
  BorderSubject* allPrevious = nullptr;
  BorderSubject* allNext = nullptr;
  bool onAllList = false;
  ChangedLinks<BorderSubject> changed;
};

// A forwarding policy: name paths of a subject heard in the zone of one
// interface may be copied into the zones of the destination interfaces;
// a first-border-only destination takes only paths that have not crossed
// a border yet.
struct BorderPolicy {
  std::vector<unsigned char> subject;
  std::vector<std::string> destinations;
  std::set<size_t> firstBorderOnly;  // indexes into destinations
  uint64_t recordId = 0;
};

struct BorderPathList {
  BorderPathEntry* head = nullptr;  // longest
  BorderPathEntry* tail = nullptr;  // shortest
};

// The six checks, in rising precedence.
enum BorderCheckKind : uint8_t {
  kAllSubscriptionsCheck = 0,
  kSpecificSubscriptionsCheck = 1,
  kAllNamePathsCheck = 2,
  kSpecificNamePathsCheck = 3,
  kAllGuidPathsCheck = 4,
  kSpecificGuidPathsCheck = 5,
};
inline constexpr int kBorderCheckKinds = 6;

struct BorderCheckScheduler {
  BorderCheckScheduler* previous = nullptr;  // in the list of running checks
  BorderCheckScheduler* next = nullptr;
  BorderSubject* subjectCursor = nullptr;
  BorderPathEntry* pathCursor = nullptr;
  InstanceTimer* timer = nullptr;
  uint32_t ticks = 0;
  uint32_t itemsPerTick = 0;
  uint32_t pausePeriod = 1;  // ticks between pauses
  double pauseInterval = 0;
  double startDelay = 0;
  uint8_t kind = 0;
  uint8_t active = 0;
};

}  // namespace vexa::qvd
