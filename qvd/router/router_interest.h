// Subject interest of a router instance: for every subject anybody wants
// routed, which sources each interface wants data from, what this router
// has subscribed itself, and what it still has to tell each interface.
//
// The state is interned. A SourceBitmap (a set of source ids) and an
// InterestSet (one bitmap per interface index, or per LanRouter slot in a
// node's local interest) exist once per distinct content and are shared by
// every node and pending list that holds that content; they are immutable
// once interned and counted by reference. So 100,000 subjects with the same
// interest cost one set, not 100,000 copies of it.
//
// Everything here runs under the routing lock on the current instance
// (rman.h).
#pragma once

#include <cstdint>

#include "router_records.h"

namespace vexa::qvd {

struct SourceBitmap {
  uint32_t* words;  // sourceBitmapWords words; bit s set = source s
  int32_t bitCount;
  int32_t refCount;  // InterestSet slots pointing at it
  uint32_t hash;     // wrapping sum of the words, 0 stored as 1
};

// The routing log's subject-interest flag ("subs").
inline constexpr int32_t kLogInterest = 2;

// The two kinds of pending change.
inline constexpr int kPendingCancel = 0, kPendingSubscribe = 1;

struct InterestSetLinks {
  InterestSet* previous;
  InterestSet* next;
};

struct InterestSet {
  SourceBitmap** bitmaps;  // interfaceCapacity slots
  uint32_t hash;           // wrapping sum of the non-empty slots' addresses, 0 stored as 1
  int32_t refCount;        // node and pending-change fields holding it
  // Per pending kind: the nodes whose pending set of that kind is this
  // set, and this set's links in each interface's pending list of that
  // kind (interfaceCapacity entries, made when the first node comes).
  InterestNode* nodeHead[2];
  InterestSetLinks* interfaceLinks[2];
};

struct PendingChange {
  InterestSet* set;
  InterestNode* previous;  // in set->nodeHead[kind]
  InterestNode* next;
};

struct InterestNode {
  InterestNode* newer;  // the instance's nodeList, newest first
  InterestNode* older;
  // (s, i): interface i wants data of source s on this subject.
  InterestSet* receivedInterest;
  // Slot 0: bit L = local network L has listeners of its own; slot k > 0:
  // the sources LanRouter slot k asked to have brought onto its network.
  InterestSet* localInterest;
  // (s, i): this router subscribed to source s through interface i.
  InterestSet* sentInterest;
  vexaSublistNode* subjectNode;  // its place in interestTree
  PendingChange pending[2];      // cancels and subscriptions not yet sent
};

enum WorkKind : int32_t {
  kWorkRecompute = 0,
  kWorkResend = 1,
  kWorkWithdraw = 2,
  kWorkLostRouters = 3,
  kWorkRemoveSession = 4,
};

// A walk over every node in metered rounds on its own timer.
struct WorkItem {
  InstanceTimer* timer;
  int32_t kind;
  int32_t batch;  // nodes per round
  int32_t interfaceIndex;
  WorkItem* next;  // the instance's workList, newest first
  WorkItem* previous;
  InterestNode* cursor;  // the next node to visit
  uint8_t active;
  uint8_t changedOnly;       // recompute: only sources whose exports changed
  vexaDpa* lostRouters;      // lost routers: LanRouter records being forgotten
  vexaDpa* defunctSessions;  // remove session: the session manager's sessions
  uint32_t rounds;
};

// The import information of one subject (routerGatherImports), by
// interface index: slot 0 the sources exporting it, slot L of a local
// network the routers of L importing it (by lanSourceId) with their
// weights.
struct ImportInfo {
  uint32_t* bitmap;  // sourceBitmapWords words
  vexaI32Map* weights;
};

// ---- the instance's tables (made with the instance, freed with it) and
// their growth with the source and interface capacities

void routerInitInterestSets();
void routerFreeInterestSets();
void routerInitInterestNodes();
void routerFreeInterestNodes();
bool routerGrowInterestSources(int32_t fromWords, int32_t toWords);
bool routerGrowInterestInterfaces(int32_t from, int32_t to);
uint32_t routerInternedSetCount();
uint32_t routerInternedBitmapCount();

// ---- interning and pending changes

void routerRetainSet(InterestSet* set);
void routerReleaseSet(InterestSet* set);
// Whether (source, slot) is in the set.
bool routerSetHas(const InterestSet* set, int32_t source, int32_t slot);
// Replaces the set held in `field` by the interned set that differs only
// in the source's bit of the slot.
void routerInternBitmapSet(InterestSet** field, bool on, int32_t source, int32_t slot);
// Sets or clears (source, index) in the node's pending set of the kind,
// keeping the interfaces' pending lists as they must be.
void routerChangePending(InterestNode* node, int kind, bool on, int32_t source, int32_t index);
void routerUnlinkPendingNode(InterestNode* node, int kind);
void routerLinkPendingNode(InterestNode* node, int kind);
// Asks for a subscription (kind 1) or cancel (kind 0) of the source to go
// to the interface; an opposite change still pending cancels out.
void routerQueueInterestChange(int kind, const void* subject, InterestNode* node, int32_t source,
                               int32_t index);
// An interface that goes lets go of its pending lists.
void routerForgetPendingLists(RouterInterface* at);

// ---- nodes

// The node of exactly that subject; with `create` one is made when absent
// (none for a subject the tree refuses).
InterestNode* routerFindSubjectNode(const void* subject, bool create);
// Rebuilds the node's subject into the buffer (VEXA_SUBJECT_BUFFER_SIZE);
// a node whose subject cannot be rebuilt ends the daemon.
void routerNodeSubject(const InterestNode* node, unsigned char* subject);
// 1 when the node was freed.
int routerRecomputeNode(const void* subject, InterestNode* node, bool changedOnly);
int routerFreeNodeIfIdle(InterestNode* node, const void* subject);
// A neighbour's "rsub"/"rcan" for one source.
void routerOnRemoteInterest(const void* subject, bool on, int32_t source, int32_t index);
// Local interest of a local network (slot 0, `entry` its interface index)
// or of a LanRouter slot (`entry` a source id): 1 when the node was freed.
int routerOnLocalInterest(const void* subject, bool on, int32_t index, int32_t entry, int32_t slot);
void routerDumpNode(const InterestNode* node);

// ---- work items

void routerInitInterestTables();
void routerFreeInterestTables();
// The interface's sender timer, work items and pending lists, let go.
void routerFreeInterfaceInterest(RouterInterface* at);
// Starts (or restarts from the newest node) a walk of that kind on the
// interface (kinds 1 to 4); kind 3 takes the router, kind 4 the session.
void routerStartInterfaceWork(int32_t kind, RouterInterface* at, void* member);
// One round of the item (its timer's handler).
void routerProcessWorkList(void* item);

// ---- the importer election (local networks' subject lists)

// Fills the instance's importInfo for the subject.
void routerGatherImports(const void* subject);
// Whether this router brings the source's data on the subject onto the
// local network (importInfo gathered for the subject).
bool routerElectImporter(const void* subject, const InterestNode* node, int32_t lanIndex,
                         int32_t source);

// ---- the interest sender

// Arms the interface's sender: at once, or after 0.02 s when its budget is
// spent (refilled then).
void routerArmInterestSender(RouterInterface* at);
// One round of the interface's sender (its timer's handler).
void routerSendInterest(void* indexAsPointer);

}  // namespace vexa::qvd
