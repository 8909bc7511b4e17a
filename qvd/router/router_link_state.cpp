// The link-state database: link records by start source, each list in
// ascending cost, the freshness rule that decides between a stored and a
// received copy, the potential-source records of the sources, and the
// refresh of own records every 1800 s with the aging that flushes records
// 3600 s old.
#include <algorithm>
#include <cstdlib>

#include "rman.h"
#include "router.h"
#include "timerglue.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

// Equal sequence numbers stand for different copies only when their ages
// differ by more than this.
constexpr int64_t kAgeTolerance = 900;

bool fresh(int64_t age) { return age < kMaxRecordAge; }

int64_t ageOf(int64_t originTime) { return routerNow() - originTime; }


int32_t compareOthers(uint32_t stored, uint32_t received, int64_t storedAge, int64_t receivedAge) {
  if (stored > received) return fresh(storedAge) ? 1 : fresh(receivedAge) ? 2 : 0;
  if (stored < received) return fresh(receivedAge) ? 2 : 1;
  if (!fresh(storedAge)) return fresh(receivedAge) ? 1 : 0;
  if (!fresh(receivedAge)) return 2;
  if (std::llabs(storedAge - receivedAge) <= kAgeTolerance) return 0;
  return storedAge < receivedAge ? 1 : 2;
}

int32_t compareOwn(uint32_t stored, uint32_t received, bool sameContent, int64_t storedAge,
                   int64_t receivedAge) {
  if (stored > received) return 1;
  if (stored < received) return 2;
  const bool alike = fresh(storedAge) == fresh(receivedAge) &&
                     std::llabs(storedAge - receivedAge) <= kAgeTolerance;
  return sameContent && alike ? 0 : 2;
}

LinkRecord* newLink(int32_t startId, int32_t endId) {
  RouterInstance* instance = rmanCurrentInstance();
  auto* record = static_cast<LinkRecord*>(std::calloc(1, sizeof(LinkRecord)));
  if (record != nullptr) {
    record->pending.wordCount = bitmapWords(instance->interfaceCapacity);
    record->pending.words = static_cast<uint32_t*>(
        std::calloc(static_cast<size_t>(std::max(record->pending.wordCount, 1)), sizeof(uint32_t)));
  }
  if (record == nullptr || record->pending.words == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  record->startId = startId;
  record->endId = endId;
  record->interface = -1;
  record->refCount = 1;
  return record;
}

void unlink(LinkRecord** list, LinkRecord* record) {
  for (LinkRecord** at = list; *at != nullptr; at = &(*at)->listNext) {
    if (*at != record) continue;
    *at = record->listNext;
    record->listNext = nullptr;
    return;
  }
}

// The list stays in ascending cost: a record keeps its place behind one of
// exactly its cost, else it goes before the first other record of at least
// its cost. Equal-cost route choices follow this order.
void place(int32_t startId, LinkRecord* record, bool isNew) {
  LinkRecord** list = &rmanCurrentInstance()->linkLists[startId];
  if (!isNew) {
    LinkRecord* before = nullptr;
    for (LinkRecord* at = *list; at != record; at = at->listNext) before = at;
    if (before != nullptr && before->cost == record->cost) return;
    unlink(list, record);
  }
  LinkRecord** at = list;
  while (*at != nullptr && (*at)->cost < record->cost) at = &(*at)->listNext;
  record->listNext = *at;
  *at = record;
}

// A record created or replaced: placed and changed; 2 when the cost moved
// (a new record comes from cost 1000) or an expired copy was replaced.
int32_t settle(int32_t startId, LinkRecord* record, bool isNew, uint32_t oldCost, bool expired) {
  place(startId, record, isNew);
  record->changed = 1;
  return record->cost != oldCost || expired ? 2 : 3;
}

int32_t originate(int32_t startId, int32_t endId, uint32_t seqno, uint32_t cost,
                  int64_t originTime, int32_t index) {
  LinkRecord* record = routerFindLink(startId, endId);
  const bool isNew = record == nullptr;
  const uint32_t oldCost = isNew ? kLinkDownCost : record->cost;
  const bool expired = !isNew && !fresh(ageOf(record->originTime));
  if (isNew) {
    record = newLink(startId, endId);
    record->seqno = seqno;
  } else {
    ++record->seqno;
  }
  record->cost = cost;
  record->originTime = routerStoredTime(originTime);
  if (index != -1) record->interface = index;
  return settle(startId, record, isNew, oldCost, expired);
}

int32_t receive(int32_t startId, int32_t endId, uint32_t seqno, uint32_t cost,
                int64_t originTime) {
  LinkRecord* record = routerFindLink(startId, endId);
  if (record == nullptr) {
    if (!fresh(ageOf(originTime))) return 0;
    record = newLink(startId, endId);
    record->seqno = seqno;
    record->cost = cost;
    record->originTime = routerStoredTime(originTime);
    return settle(startId, record, true, kLinkDownCost, false);
  }
  const int32_t result = routerCompareFreshness(false, record->seqno, seqno, true,
                                                ageOf(record->originTime), ageOf(originTime));
  if (result != 2) {
    if (result == 1) record->changed = 1;
    return result;
  }
  const uint32_t oldCost = record->cost;
  const bool expired = !fresh(ageOf(record->originTime));
  record->seqno = seqno;
  record->cost = cost;
  record->originTime = routerStoredTime(originTime);
  return settle(startId, record, false, oldCost, expired);
}

// A copy of one of this router's own links: the own copy goes back out,
// re-originated past the received seqno when that one is newer.
int32_t receiveOwn(int32_t startId, int32_t endId, uint32_t seqno, uint32_t cost,
                   int64_t originTime) {
  LinkRecord* record = routerFindLink(startId, endId);
  if (record == nullptr) {
    if (!fresh(ageOf(originTime))) return 0;
    record = newLink(startId, endId);
    record->seqno = seqno + 1;
    record->cost = kLinkDownCost;
    record->originTime = routerNow();
    routerArmNameCheck();
    return settle(startId, record, true, kLinkDownCost, false);
  }
  const int32_t result =
      routerCompareFreshness(true, record->seqno, seqno, record->cost == cost,
                             ageOf(record->originTime), ageOf(originTime));
  if (result == 0) return 0;
  record->changed = 1;
  if (result == 2) {
    routerArmNameCheck();
    record->seqno = seqno + 1;
    record->originTime = routerNow();
  }
  return 1;
}

// Aging reads the clock once: a record marked and sent once more is the
// one removed, whatever second a flood pass in between ends in.
bool aged(int64_t originTime, int64_t now) { return !fresh(now - originTime); }

// Marks every link record 3600 s old changed: whether there was one.
bool markAgedLinks(RouterInstance* instance, int64_t now) {
  bool any = false;
  for (int32_t id = 0; id < instance->sourceCount; ++id)
    for (LinkRecord* at = instance->linkLists[id]; at != nullptr; at = at->listNext)
      if (aged(at->originTime, now)) {
        at->changed = 1;
        any = true;
      }
  return any;
}

void removeAgedLinks(RouterInstance* instance, int64_t now) {
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    LinkRecord** at = &instance->linkLists[id];
    while (*at != nullptr) {
      LinkRecord* record = *at;
      if (!aged(record->originTime, now)) {
        at = &record->listNext;
        continue;
      }
      *at = record->listNext;
      record->listNext = nullptr;
      routerReleaseLink(record);
    }
  }
}

// Marks every held source record 3600 s old changed: whether there was one.
bool markAgedSources(RouterInstance* instance, int64_t now) {
  bool any = false;
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    SourceRecord& record = instance->sources[id];
    if (!record.present || !aged(record.originTime, now)) continue;
    record.changed = 1;
    any = true;
  }
  return any;
}

void removeAgedSources(RouterInstance* instance, int64_t now) {
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    SourceRecord& record = instance->sources[id];
    if (!record.present || !aged(record.originTime, now)) continue;
    routerClearSourceSubjects(id);
    record.present = 0;
  }
}

// The network nodes this router stands for: their source records and
// their links to every live router, originated anew. Whether there was one.
bool refreshDesignatedNodes(RouterInstance* instance) {
  bool any = false;
  for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
    if (!isLocalNetwork(instance, i)) continue;
    RouterInterface* lan = instance->interfaces[i];
    const int32_t node = lan->designatedSourceId;
    if (node < 0 || !routerIsOwnLanRouter(lan->designatedRouter)) continue;
    SourceRecord& record = instance->sources[node];
    ++record.seqno;
    record.originTime = routerNow();
    record.changed = record.present = 1;
    for (int32_t r = 0; r < lan->lanRouterCount; ++r)
      if (!lan->lanRouters[r]->dead)
        routerUpdateLink(node, lan->lanRouters[r]->routerId, LinkUpdate::kOriginate, 0, 0,
                         routerNow(), i);
    any = true;
  }
  return any;
}

SourceRecord* sourceAt(int32_t sourceId) {
  RouterInstance* instance = rmanCurrentInstance();
  return sourceId >= 0 && sourceId < instance->sourceCount ? &instance->sources[sourceId] : nullptr;
}

// Seqno + 1, origin time now, changed and subjects changed.
void touch(SourceRecord* record) {
  ++record->seqno;
  record->originTime = routerNow();
  record->changed = record->subjectsChanged = 1;
}

}  // namespace

int32_t routerNow() { return static_cast<int32_t>(vexa::clock::now()); }

int32_t routerCompareFreshness(bool own, uint32_t storedSeqno, uint32_t receivedSeqno,
                               bool sameContent, int64_t storedAge, int64_t receivedAge) {
  return own ? compareOwn(storedSeqno, receivedSeqno, sameContent, storedAge, receivedAge)
             : compareOthers(storedSeqno, receivedSeqno, storedAge, receivedAge);
}

int32_t routerUpdateLink(int32_t startId, int32_t endId, LinkUpdate kind, uint32_t seqno,
                         uint32_t cost, int64_t originTime, int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  if (startId < 0 || startId >= instance->sourceCount || endId < 0 ||
      endId >= instance->sourceCount)
    return 0;
  switch (kind) {
    case LinkUpdate::kOriginate:
      return originate(startId, endId, seqno, cost, originTime, index);
    case LinkUpdate::kReceived:
      return receive(startId, endId, seqno, cost, originTime);
    case LinkUpdate::kReceivedOwn:
      return receiveOwn(startId, endId, seqno, cost, originTime);
  }
  return 0;
}

LinkRecord* routerFindLink(int32_t startId, int32_t endId) {
  RouterInstance* instance = rmanCurrentInstance();
  if (startId < 0 || startId >= instance->sourceCount) return nullptr;
  for (LinkRecord* at = instance->linkLists[startId]; at != nullptr; at = at->listNext)
    if (at->endId == endId) return at;
  return nullptr;
}

void routerReleaseLink(LinkRecord* record) {
  if (--record->refCount > 0) return;
  std::free(record->pending.words);
  std::free(record);
}

void routerRefreshTick(void*) {
  timerglueReset(rmanCurrentInstance()->refreshTimer, kRefreshSeconds);
  routerRefreshOwnLinks();
  routerAgeLinks();
}

void routerRefreshOwnLinks() {
  RouterInstance* instance = rmanCurrentInstance();
  // A re-originated record keeps its cost and so its place in the list.
  for (LinkRecord* at = instance->linkLists[0]; at != nullptr; at = at->listNext)
    if (at->cost != kLinkDownCost)
      routerUpdateLink(0, at->endId, LinkUpdate::kOriginate, 0, at->cost, routerNow(), -1);
  const bool nodes = refreshDesignatedNodes(instance);
  routerQueueLinks(0, -1, kStypeUpdate);
  if (nodes) routerQueuePotentialSources(0, -1, kStypeUpdate);
}

void routerAgeLinks() {
  RouterInstance* instance = rmanCurrentInstance();
  const int64_t now = routerNow();
  bool routesChanged = false;
  if (markAgedLinks(instance, now)) {
    // Sent once more with their age, so that the others drop them too.
    routerQueueLinks(0, -1, kStypeUpdate);
    removeAgedLinks(instance, now);
    routesChanged = routerRecomputeRoutes();
  }
  const bool sourcesAged = markAgedSources(instance, now);
  if (sourcesAged) {
    routerQueuePotentialSources(0, -1, kStypeUpdate);
    removeAgedSources(instance, now);
  }
  if (routesChanged || sourcesAged) routerScheduleRecompute(false);
}

void routerClearInterfacePending(int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    interfaceSetRemove(instance->sources[id].pending, index);
    for (LinkRecord* at = instance->linkLists[id]; at != nullptr; at = at->listNext)
      interfaceSetRemove(at->pending, index);
  }
  for (LinkRecord* queue : {instance->linkQueue, instance->linkQueueNext})
    for (LinkRecord* at = queue; at != nullptr; at = at->queueNext)
      interfaceSetRemove(at->pending, index);
}

void routerResetInterfaceLinks(int32_t index) {
  if (RouterInterface* at = interfaceAt(rmanCurrentInstance(), index)) at->linkStype = 0;
}

void routerResetSource(int32_t sourceId) {
  SourceRecord* record = sourceAt(sourceId);
  if (record == nullptr) return;
  routerClearSourceSubjects(sourceId);
  touch(record);
  record->present = 1;
}

void routerOriginateSource(int32_t sourceId) {
  SourceRecord* record = sourceAt(sourceId);
  if (record == nullptr) return;
  touch(record);
  record->present = 1;
}

void routerTouchSource(int32_t sourceId) {
  if (SourceRecord* record = sourceAt(sourceId)) touch(record);
}

}  // namespace vexa::qvd
