// Interest nodes: one per subject with any interest, found through the
// instance's subject tree and kept newest first for the work items' walks.
// The recomputation of a node turns what the interfaces want into the
// subscriptions this router holds itself: along the route towards each
// source, cancelled on the old first hop when the route moves.
#include <cstring>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

// Turns interest per subject into the subscriptions this router has to hold. Incoming interest
// flips one bit in a node's received or local set; the recomputation then goes source by source,
// derives the imports of local networks, drops requests of neighbours that are not up, and
// compares the remaining demand with the sent set. Differences are queued for the interest sender
// while the sent set changes at once, so it records what was decided, not what has gone out. A
// node lives while one of its five sets is not the shared empty set, so a recomputation can free
// it.
constexpr int32_t kNodesPerBlock = 1000;
// The pool keeps its block link in the last 8 bytes of a chunk.
constexpr uint32_t kNodeChunkSize = sizeof(InterestNode) + 8;

// Lets loops treat the node's sets alike; `which` runs from 0 to kNodeSets - 1, and 4 takes the
// default branch. A set added to the node needs a case here and a higher kNodeSets, or the idle
// test and the reference counts would miss it.
InterestSet** fieldsOf(InterestNode* node, int which) {
  switch (which) {
    case 0:
      return &node->receivedInterest;
    case 1:
      return &node->localInterest;
    case 2:
      return &node->sentInterest;
    case 3:
      return &node->pending[kPendingCancel].set;
    default:
      return &node->pending[kPendingSubscribe].set;
  }
}
constexpr int kNodeSets = 5;

// Comparing pointers is enough: sets are interned, so one whose last bit was cleared is the shared
// empty set itself.
bool isIdle(InterestNode* node) {
  InterestSet* empty = rmanCurrentInstance()->emptySet;
  for (int which = 0; which < kNodeSets; ++which)
    if (*fieldsOf(node, which) != empty) return false;
  return true;
}

// The sources any of the node's sets names in any slot, with those the
// election may bring in: every other source leaves the node as it is.
void candidateSources(RouterInstance* instance, InterestNode* node, bool hasLocal,
                      std::vector<uint32_t>& words) {
  // The caller reuses one vector, so this also wipes the bits of the node before.
  words.assign(static_cast<size_t>(instance->sourceBitmapWords), 0);
  for (int which = 0; which < kNodeSets; ++which) {
    const InterestSet* set = *fieldsOf(node, which);
    if (set == instance->emptySet) continue;
    // Runs to the capacity, not the interface count, because localInterest is indexed by a
    // LanRouter's slot and not by an interface index.
    for (int32_t slot = 0; slot < instance->interfaceCapacity; ++slot) {
      const SourceBitmap* bitmap = set->bitmaps[slot];
      if (bitmap == instance->emptyBitmap) continue;
      // Merges 32 sources at a time: 0x5 from one slot and 0x6 from another give 0x7.
      for (int32_t w = 0; w < instance->sourceBitmapWords; ++w) words[w] |= bitmap->words[w];
    }
  }
  if (hasLocal && instance->importInfo != nullptr && instance->importInfo[0].bitmap != nullptr)
    for (int32_t w = 0; w < instance->sourceBitmapWords; ++w)
      words[w] |= instance->importInfo[0].bitmap[w];
}

// The local networks (by interface index) onto which this router imports
// the source for the subject.
void importingLans(const void* subject, InterestNode* node, int32_t source,
                   std::vector<int32_t>& lans) {
  RouterInstance* instance = rmanCurrentInstance();
  lans.clear();
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    // A network is passed over for its own designated source, so no election is held to import
    // that source onto it.
    if (!isLocalNetwork(instance, i) || instance->interfaces[i]->designatedSourceId == source)
      continue;
    if (routerElectImporter(subject, node, i, source)) lans.push_back(i);
  }
}

bool contains(const std::vector<int32_t>& lans, int32_t index) {
  for (int32_t lan : lans)
    if (lan == index) return true;
  return false;
}

// Brings one source of the node up to date in two steps: the loop settles who wants the source and
// where it is subscribed now, then the two tests after it move the subscription to the present
// next hop. `importing` is scratch space and holds stale entries unless hasLocal is true.
void recomputeSource(const void* subject, InterestNode* node, int32_t s, bool hasLocal,
                     std::vector<int32_t>& importing) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t nextHop = instance->routes[s].interface;
  if (hasLocal) importingLans(subject, node, s, importing);
  bool wanted = false;
  int32_t sentVia = -1;
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    RouterInterface* at = instance->interfaces[i];
    // Both pending kinds are dropped for an interface being removed, so its sender has nothing
    // left to send for this source.
    if (at->removing) {
      routerChangePending(node, kPendingCancel, false, s, i);
      routerChangePending(node, kPendingSubscribe, false, s, i);
    }
    const bool received = routerSetHas(node->receivedInterest, s, i);
    // For a local network the received bit is a result, rewritten here from the election; for a
    // neighbour it is what the peer asked for.
    if (isLocalNetwork(instance, i)) {
      // hasLocal is tested first because `importing` is not refilled without local interest and
      // may still describe an earlier source.
      const bool imports = hasLocal && contains(importing, i);
      if (received != imports) routerInternBitmapSet(&node->receivedInterest, imports, s, i);
      wanted = wanted || imports;
    } else if (received) {
      // A neighbour keeps what it asked for only while it is up; an index
      // left by an interface that is gone keeps nothing.
      if (at->isNeighbor && at->state == kInterfaceUp)
        wanted = true;
      else
        routerInternBitmapSet(&node->receivedInterest, false, s, i);
    }
    if (routerSetHas(node->sentInterest, s, i)) sentVia = i;
  }
  // Example: subscribed through 2 while the route now leads to 5. The cancel is queued on 2 and
  // its bit cleared, then the next test subscribes through 5. If nobody wants the source, only the
  // cancel happens.
  if (sentVia != -1 && (nextHop != sentVia || !wanted)) {
    // An interface that is not up gets no cancel, but the sent bit below is cleared all the same.
    if (instance->interfaces[sentVia]->state == kInterfaceUp)
      routerQueueInterestChange(kPendingCancel, subject, node, s, sentVia);
    routerInternBitmapSet(&node->sentInterest, false, s, sentVia);
  }
  // A next hop of 0 or less gives nowhere to subscribe. A bit already set means the subscription
  // stands and is not queued again.
  if (wanted && nextHop > 0 && !routerSetHas(node->sentInterest, s, nextHop)) {
    // If a cancel for the same source and interface is still unsent, the queueing removes that
    // cancel instead, and nothing goes out for the pair.
    routerQueueInterestChange(kPendingSubscribe, subject, node, s, nextHop);
    routerInternBitmapSet(&node->sentInterest, true, s, nextHop);
  }
}

void logInterest(const void* subject, bool on, int32_t index, int32_t source) {
  RouterInstance* instance = rmanCurrentInstance();
  // Source and index are used as array subscripts below, so values out of range end here without a
  // log line.
  if ((logFlags().load() & kLogInterest) == 0 || source < 1 || source >= instance->sourceCount ||
      index < 1 || index > instance->interfaceCount)
    return;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
  rmanLogEvent("Received %s for [%s] from %s for source %s.", on ? "subscription" : "cancel", text,
               instance->interfaces[index]->name, instance->sourceNames[source]);
}

}  // namespace

void routerInitInterestNodes() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->interestTree = _vexaSublist_CreatePooled();
  instance->nodePool =
      _vexaPool_Create(kNodesPerBlock, kNodeChunkSize, kNodeChunkSize - 8, nullptr, nullptr, 1, 1);
  if (instance->interestTree == nullptr || instance->nodePool == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
}

void routerFreeInterestNodes() {
  RouterInstance* instance = rmanCurrentInstance();
  // The sets are not released node by node; routerFreeInterestSets frees them whatever their
  // counts.
  for (InterestNode* node = instance->nodeList; node != nullptr;) {
    // Read before the chunk goes back to the pool, after which the node's memory must not be used.
    InterestNode* older = node->older;
    _vexaPool_Return(instance->nodePool, node);
    node = older;
  }
  instance->nodeList = nullptr;
  instance->nodeCount = 0;
  if (instance->interestTree != nullptr) _vexaSublist_Destroy(instance->interestTree);
  if (instance->nodePool != nullptr) _vexaPool_Destroy(instance->nodePool);
  instance->interestTree = nullptr;
  instance->nodePool = nullptr;
}

// Returns the node of the subject, or null if there is none and `create` is false or the subject
// is invalid or has no elements. A subject gets a single node because one is made only after the
// lookup found nothing.
InterestNode* routerFindSubjectNode(const void* subject, bool create) {
  RouterInstance* instance = rmanCurrentInstance();
  vexaDpa* items = _vexaSublist_GetLiteral(instance->interestTree, subject);
  if (items != nullptr && items->count > 0) return static_cast<InterestNode*>(items->items[0]);
  if (!create || !_vexaSubject_IsValidSubject(subject) || _vexaSubject_ElementCount(subject) == 0)
    return nullptr;
  auto* node = static_cast<InterestNode*>(_vexaPool_Get(instance->nodePool));
  if (node == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  // Pool chunks can carry old contents. The zeros also make `newer` null, which marks the head of
  // the list, and leave the pending links unset.
  std::memset(node, 0, sizeof(InterestNode));
  if (!_vexaSublist_InsertEx(instance->interestTree, subject, node, &node->subjectNode))
    rmanInternalFailure(kRouterUnit, __LINE__, "the subject tree refused a node");
  // Each field holds a counted reference of its own, five in all, which routerFreeNodeIfIdle gives
  // back.
  for (int which = 0; which < kNodeSets; ++which) {
    *fieldsOf(node, which) = instance->emptySet;
    routerRetainSet(instance->emptySet);
  }
  node->older = instance->nodeList;
  if (node->older != nullptr) node->older->newer = node;
  instance->nodeList = node;
  ++instance->nodeCount;
  return node;
}

// The node stores no subject text, only its place in the tree, so it must still be in the tree.
// The buffer must hold VEXA_SUBJECT_BUFFER_SIZE bytes.
void routerNodeSubject(const InterestNode* node, unsigned char* subject) {
  if (!_vexaSublist_NodeSubject(node->subjectNode, subject, VEXA_SUBJECT_BUFFER_SIZE))
    rmanInternalFailure(kRouterUnit, __LINE__, "a node's subject could not be rebuilt");
}

// Returns 1 when the node was freed, and the caller must then drop its pointer. An idle node has
// empty pending sets and so is in no pending list, which is why nothing is unlinked from those
// here.
int routerFreeNodeIfIdle(InterestNode* node, const void* subject) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isIdle(node)) return 0;
  for (int which = 0; which < kNodeSets; ++which) routerReleaseSet(instance->emptySet);
  // A work item stopped at this node moves on to the next older one; otherwise its cursor would
  // point into a returned chunk.
  for (WorkItem* item = instance->workList; item != nullptr; item = item->next)
    if (item->cursor == node) item->cursor = node->older;
  // Without a newer neighbour the node is the head, so the list itself has to move on.
  if (node->newer != nullptr)
    node->newer->older = node->older;
  else
    instance->nodeList = node->older;
  if (node->older != nullptr) node->older->newer = node->newer;
  _vexaSublist_Remove(instance->interestTree, subject, node);
  _vexaPool_Return(instance->nodePool, node);
  --instance->nodeCount;
  return 1;
}

// Recomputes the candidate sources and returns 1 if the node ended idle and was freed. With
// changedOnly, sources that are not present or whose subjects did not change are skipped. The
// static vectors are shared by all calls, so calls must not overlap.
int routerRecomputeNode(const void* subject, InterestNode* node, bool changedOnly) {
  RouterInstance* instance = rmanCurrentInstance();
  const bool hasLocal = node->localInterest != instance->emptySet;
  // Comes before candidateSources reads importInfo and before the elections held for each source.
  if (hasLocal) routerGatherImports(subject);
  static std::vector<uint32_t> candidates;
  static std::vector<int32_t> importing;
  // The candidates are a copy, so the loop is not disturbed when recomputeSource replaces the
  // node's sets.
  candidateSources(instance, node, hasLocal, candidates);
  for (int32_t w = 0; w < instance->sourceBitmapWords; ++w) {
    for (uint32_t bits = candidates[w]; bits != 0; bits &= bits - 1) {
      // Word 1 with lowest bit 3 gives source 35; the loop's step then clears that bit.
      const int32_t s = w * 32 + __builtin_ctz(bits);
      if (s == 0 || s >= instance->sourceCount) continue;
      if (changedOnly && !(instance->sources[s].present && instance->sources[s].subjectsChanged))
        continue;
      recomputeSource(subject, node, s, hasLocal, importing);
    }
  }
  // Dumped first, since the next call may free the node.
  if (rmanTracing(kDebugRoutingInterest)) routerDumpNode(node);
  return routerFreeNodeIfIdle(node, subject);
}

void routerOnRemoteInterest(const void* subject, bool on, int32_t source, int32_t index) {
  logInterest(subject, on, index, source);
  // Only a subscription may create a node; a cancel for an unknown subject ends at the null test.
  InterestNode* node = routerFindSubjectNode(subject, on);
  if (node == nullptr) return;
  routerInternBitmapSet(&node->receivedInterest, on, source, index);
  // Runs even if the bit did not change. A node just made for a source or index beyond the
  // capacities is still idle and is freed here.
  routerRecomputeNode(subject, node, false);
}

// `entry` is the source and `slot` the asking router's position in localInterest. Returns 1 if the
// node was freed, 0 also when the request changed nothing.
int routerOnLocalInterest(const void* subject, bool on, int32_t index, int32_t entry,
                          int32_t slot) {
  logInterest(subject, on, index, entry);
  InterestNode* node = routerFindSubjectNode(subject, on);
  if (node == nullptr || routerSetHas(node->localInterest, entry, slot) == on) return 0;
  routerInternBitmapSet(&node->localInterest, on, entry, slot);
  return routerRecomputeNode(subject, node, false);
}

// Lists sent, received and local interest. Pending changes are not shown, so a node holding only
// those is reported as having nothing sent or received.
void routerDumpNode(const InterestNode* node) {
  RouterInstance* instance = rmanCurrentInstance();
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  routerNodeSubject(node, subject);
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
  rmanLogEvent("0: Subject [%s]: subscription state in instance %s, sub %p:", text, instance->name,
               static_cast<const void*>(node));
  bool any = false;
  for (int32_t s = 1; s < instance->sourceCount; ++s) {
    const char* source = instance->sourceNames[s];
    for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
      RouterInterface* at = instance->interfaces[i];
      const char* name = at->name != nullptr ? at->name : "unknown";
      if (routerSetHas(node->sentInterest, s, i)) {
        rmanLogEvent("0: Subject [%s]: sent to source %s through %s.", text, source, name);
        any = true;
      }
      if (routerSetHas(node->receivedInterest, s, i)) {
        rmanLogEvent("0: Subject [%s]: received for source %s from %s.", text, source, name);
        any = true;
      }
      // Local interest is kept per router, so a network's routers are looked up one by one through
      // their slots.
      if (!isLocalNetwork(instance, i)) continue;
      for (int32_t r = 0; r < at->lanRouterCount; ++r) {
        const LanRouter* router = at->lanRouters[r];
        if (!routerSetHas(node->localInterest, s, router->slot)) continue;
        rmanLogEvent("0: Subject [%s]: received on %s for source %s from %s.", text, at->lanName,
                     source, router->routerName);
        any = true;
      }
    }
  }
  if (!any) rmanLogEvent("0: Subject [%s]: nothing sent or received.", text);
}

void routerDumpSubscriptions(const void* subject) {
  RouterInstance* instance = rmanCurrentInstance();
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (subject == nullptr || !_vexaSubject_IsValidSubject(subject) ||
      _vexaSubject_ToString(text, sizeof text, subject) == nullptr)
    return;
  // Logged before the lookup, so a valid subject without nodes still leaves this line.
  rmanLogEvent("Subscription State for %s:", text);
  vexaDpa* matched = _vexaSublist_Get(instance->interestTree, subject);
  if (matched == nullptr) return;
  // The array is the tree's until its next lookup: copied first.
  std::vector<const InterestNode*> nodes;
  for (int32_t i = 0; i < matched->count; ++i)
    nodes.push_back(static_cast<const InterestNode*>(matched->items[i]));
  for (const InterestNode* node : nodes) routerDumpNode(node);
}

}  // namespace vexa::qvd
