// Pending interest changes: every node keeps one interned set of cancels
// and one of subscriptions still to be sent. A set with nodes pending of a
// kind is linked into the pending list of that kind of every interface its
// slots name, so each interface's sender walks only what concerns it, and
// each set once for all the nodes that share it.
#include <cstdlib>

#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

InterestSet*& headOf(RouterInterface* at, int kind) {
  return kind == kPendingSubscribe ? at->pendingSubscribeSets : at->pendingCancelSets;
}

bool hasPendingSets(const RouterInterface* at) {
  return at->pendingCancelSets != nullptr || at->pendingSubscribeSets != nullptr;
}

InterestSetLinks& linksOf(InterestSet* set, int kind, int32_t index) {
  if (set->interfaceLinks[kind] == nullptr) {
    const size_t count = static_cast<size_t>(rmanCurrentInstance()->interfaceCapacity);
    set->interfaceLinks[kind] =
        static_cast<InterestSetLinks*>(std::calloc(count, sizeof(InterestSetLinks)));
    if (set->interfaceLinks[kind] == nullptr) rmanAllocationFailed(kRouterUnit, __LINE__);
  }
  return set->interfaceLinks[kind][index];
}

// The interfaces whose slot of the set is not empty.
template <typename Visit>
void forEachNamedInterface(InterestSet* set, Visit visit) {
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t j = 0; j <= instance->interfaceCount; ++j)
    if (set->bitmaps[j] != instance->emptyBitmap) visit(instance->interfaces[j], j);
}

void linkIntoInterface(InterestSet* set, int kind, RouterInterface* at, int32_t index) {
  const bool wasIdle = !hasPendingSets(at);
  InterestSet*& head = headOf(at, kind);
  InterestSetLinks& links = linksOf(set, kind, index);
  links.previous = nullptr;
  links.next = head;
  if (head != nullptr) linksOf(head, kind, index).previous = set;
  head = set;
  if (wasIdle) routerArmInterestSender(at);
}

// A set the interface's list does not hold (its list was let go with the
// interface) is left alone.
void unlinkFromInterface(InterestSet* set, int kind, RouterInterface* at, int32_t index) {
  InterestSet*& head = headOf(at, kind);
  if (set->interfaceLinks[kind] == nullptr) return;
  InterestSetLinks& links = set->interfaceLinks[kind][index];
  if (head != set && links.previous == nullptr) return;
  if (links.previous != nullptr)
    linksOf(links.previous, kind, index).next = links.next;
  else
    head = links.next;
  if (links.next != nullptr) linksOf(links.next, kind, index).previous = links.previous;
  links = {nullptr, nullptr};
  if (!hasPendingSets(at)) timerglueCancel(&at->interestTimer, kRouterUnit, __LINE__);
}

}  // namespace

void routerUnlinkPendingNode(InterestNode* node, int kind) {
  RouterInstance* instance = rmanCurrentInstance();
  PendingChange& change = node->pending[kind];
  InterestSet* set = change.set;
  if (set == instance->emptySet) return;
  if (change.previous != nullptr)
    change.previous->pending[kind].next = change.next;
  else if (set->nodeHead[kind] == node)
    set->nodeHead[kind] = change.next;
  if (change.next != nullptr) change.next->pending[kind].previous = change.previous;
  change.previous = change.next = nullptr;
  if (set->nodeHead[kind] != nullptr) return;
  forEachNamedInterface(
      set, [&](RouterInterface* at, int32_t j) { unlinkFromInterface(set, kind, at, j); });
}

void routerLinkPendingNode(InterestNode* node, int kind) {
  RouterInstance* instance = rmanCurrentInstance();
  PendingChange& change = node->pending[kind];
  InterestSet* set = change.set;
  if (set == instance->emptySet) return;
  if (set->nodeHead[kind] == nullptr)
    forEachNamedInterface(
        set, [&](RouterInterface* at, int32_t j) { linkIntoInterface(set, kind, at, j); });
  change.previous = nullptr;
  change.next = set->nodeHead[kind];
  if (change.next != nullptr) change.next->pending[kind].previous = node;
  set->nodeHead[kind] = node;
}

void routerChangePending(InterestNode* node, int kind, bool on, int32_t source, int32_t index) {
  if (routerSetHas(node->pending[kind].set, source, index) == on) return;
  routerUnlinkPendingNode(node, kind);
  routerInternBitmapSet(&node->pending[kind].set, on, source, index);
  routerLinkPendingNode(node, kind);
}

void routerQueueInterestChange(int kind, const void*, InterestNode* node, int32_t source,
                               int32_t index) {
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  if (at == nullptr || at->removing || routerSetHas(node->pending[kind].set, source, index)) return;
  const int opposite = 1 - kind;
  if (routerSetHas(node->pending[opposite].set, source, index))
    routerChangePending(node, opposite, false, source, index);
  else
    routerChangePending(node, kind, true, source, index);
}

void routerForgetPendingLists(RouterInterface* at) {
  const int32_t index = at->index;
  for (int kind : {kPendingCancel, kPendingSubscribe}) {
    InterestSet* set = headOf(at, kind);
    while (set != nullptr) {
      InterestSet* next = set->interfaceLinks[kind][index].next;
      set->interfaceLinks[kind][index] = {nullptr, nullptr};
      set = next;
    }
    headOf(at, kind) = nullptr;
  }
}

}  // namespace vexa::qvd
