// Flooding of link and potential-source records to the up interfaces.
// Queueing adds interfaces to a record's pending set and puts the record
// on a flood queue once; a flood pass sends the queued records, each in
// one sub-message built once and added to the batch message of every
// interface it is pending for. A record goes out at most once per cycle:
// one sent in this cycle and changed again waits on the next cycle's
// queue. Cycles run 0.5 s apart; a cycle whose records pass 4000 bytes is
// cut into batches 0.001 s apart, and a full state's "stype" request or
// reply mark rides only on its last batch (3 and 4 stand for 1 and 2
// before it).
#include <cstring>

#include "options.h"
#include "rman.h"
#include "rman_services.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";
constexpr uint32_t kBatchBytes = 4000;
constexpr uint32_t kInitialMessageBytes = 612;
constexpr double kCycleSeconds = 0.5;
constexpr double kBatchSeconds = 0.001;

using StypeField = uint8_t RouterInterface::*;

void check(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
}

vexaMsg newMessage(int line) {
  vexaMsg message = nullptr;
  const vexaStatus status = vexaMsg_CreateEx(&message, kInitialMessageBytes);
  check(status, line);
  return status == VEXA_SUCCESS ? message : nullptr;
}

bool floodTarget(const RouterInterface* at) {
  return at->state == kInterfaceUp && !at->outOfService;
}

void setStype(int32_t index, int32_t exceptIndex, uint32_t stype, StypeField field) {
  RouterInstance* instance = rmanCurrentInstance();
  if (index >= 1) {
    if (RouterInterface* at = interfaceAt(instance, index)) at->*field = static_cast<uint8_t>(stype);
    return;
  }
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (i != exceptIndex && floodTarget(instance->interfaces[i]))
      instance->interfaces[i]->*field = static_cast<uint8_t>(stype);
}

// Adds the interface, or every up interface but `exceptIndex`; whether the
// set went from empty to not empty.
bool addTargets(InterfaceSet& pending, int32_t index, int32_t exceptIndex) {
  RouterInstance* instance = rmanCurrentInstance();
  const bool wasEmpty = pending.count == 0;
  if (index >= 1) {
    if (index <= instance->interfaceCount) interfaceSetAdd(pending, index);
  } else {
    for (int32_t i = 1; i <= instance->interfaceCount; ++i)
      if (i != exceptIndex && floodTarget(instance->interfaces[i])) interfaceSetAdd(pending, i);
  }
  return wasEmpty && pending.count > 0;
}

void clearSet(InterfaceSet& set) {
  if (set.words != nullptr)
    std::memset(set.words, 0, sizeof(uint32_t) * static_cast<size_t>(set.wordCount));
  set.count = 0;
}

uint32_t ageText(int32_t originTime) {
  const int64_t age = int64_t{routerNow()} - originTime;
  return age > 0 ? static_cast<uint32_t>(age) : 0;
}

// The messages of one flood pass, one per interface, and the bytes of the
// records added so far.
class FloodBatch {
 public:
  FloodBatch(const char* rtype, StypeField stype, bool trace)
      : instance_(rmanCurrentInstance()), rtype_(rtype), stype_(stype), trace_(trace) {}
  bool full() const { return total_ >= kBatchBytes; }

  // Adds the record to the batch of every interface it is pending for;
  // the set is empty afterwards.
  void add(InterfaceSet& pending, const char* field, vexaMsg record) {
    uint32_t size = 0;
    check(vexaMsg_GetByteSize(record, &size), __LINE__);
    for (int32_t i = 1; i <= instance_->interfaceCount; ++i) {
      if (!interfaceSetHas(pending, i)) continue;
      if (vexaMsg message = messageFor(i, instance_->interfaces[i]->*stype_)) {
        check(vexaMsg_AddMsgEx(message, field, record, 0), __LINE__);
        total_ += size;
      }
    }
    clearSet(pending);
  }

  // Sends every interface's message, or a message without records that
  // carries a pending stype when this is the last batch of the cycle:
  // whether the batch was full.
  bool send() {
    const bool isFull = full();
    for (int32_t i = 1; i <= instance_->interfaceCount; ++i) {
      RouterInterface* at = instance_->interfaces[i];
      vexaMsg message = instance_->batchMessages[i];
      if (message == nullptr) {
        if (isFull || at->*stype_ == kStypeUpdate) continue;
        message = messageFor(i, at->*stype_);
        if (message == nullptr) continue;
        at->*stype_ = kStypeUpdate;
      } else if (isFull) {
        markMoreToCome(message, at->*stype_);
      } else {
        at->*stype_ = kStypeUpdate;
      }
      if (trace_) rmanTraceMessage(false, i, message);
      routerSendToInterface(i, message);
      vexaMsg_Destroy(message);
      instance_->batchMessages[i] = nullptr;
    }
    return isFull;
  }

 private:
  vexaMsg messageFor(int32_t index, uint8_t stype) {
    vexaMsg& message = instance_->batchMessages[index];
    if (message != nullptr) return message;
    message = newMessage(__LINE__);
    if (message == nullptr) return nullptr;
    check(vexaMsg_AddStringEx(message, "rtype", rtype_, 0), __LINE__);
    check(vexaMsg_AddU8Ex(message, "stype", stype, 0), __LINE__);
    check(vexaMsg_SetSendSubject(message, kProtocolSendSubject), __LINE__);
    return message;
  }
  static void markMoreToCome(vexaMsg message, uint8_t stype) {
    if (stype == kStypeFullPleaseReply)
      check(vexaMsg_UpdateU8Ex(message, "stype", kStypeFullPleaseReplyMore, 0), __LINE__);
    else if (stype == kStypeFullReply)
      check(vexaMsg_UpdateU8Ex(message, "stype", kStypeFullReplyMore, 0), __LINE__);
  }

  RouterInstance* instance_;
  const char* rtype_;
  StypeField stype_;
  bool trace_;
  uint32_t total_ = 0;
};

void onLinkFloodTimer(void*) { routerFloodLinks(); }
void onSourceFloodTimer(void*) { routerFloodPotentialSources(); }

void pushLink(RouterInstance* instance, LinkRecord* record) {
  LinkRecord*& queue =
      record->lastCycle < instance->linkCycle ? instance->linkQueue : instance->linkQueueNext;
  record->queueNext = queue;
  queue = record;
  ++record->refCount;
  record->queued = 1;
}

void pushSource(RouterInstance* instance, int32_t sourceId) {
  SourceRecord& record = instance->sources[sourceId];
  int32_t& queue =
      record.lastCycle < instance->sourceCycle ? instance->sourceQueue : instance->sourceQueueNext;
  record.queueNext = queue;
  queue = sourceId;
  record.queued = 1;
}

void buildLink(vexaMsg scratch, const LinkRecord* record) {
  RouterInstance* instance = rmanCurrentInstance();
  check(vexaMsg_Reset(scratch), __LINE__);
  int32_t startId = record->startId, endId = record->endId;
  if (rmanBorderMode()) borderServices().translateLinkEnds(&startId, &endId);
  check(vexaMsg_AddStringEx(scratch, "start", instance->sourceNames[startId], 0), __LINE__);
  check(vexaMsg_AddStringEx(scratch, "end", instance->sourceNames[endId], 0), __LINE__);
  check(vexaMsg_AddU32Ex(scratch, "seqno", record->seqno, 0), __LINE__);
  check(vexaMsg_AddU32Ex(scratch, "age", ageText(record->originTime), 0), __LINE__);
  check(vexaMsg_AddU32Ex(scratch, "cost", record->cost, 0), __LINE__);
}

void buildSource(vexaMsg scratch, int32_t sourceId) {
  RouterInstance* instance = rmanCurrentInstance();
  const SourceRecord& record = instance->sources[sourceId];
  check(vexaMsg_Reset(scratch), __LINE__);
  check(vexaMsg_AddStringEx(scratch, "name", instance->sourceNames[sourceId], 0), __LINE__);
  check(vexaMsg_AddU32Ex(scratch, "seqno", record.seqno, 0), __LINE__);
  check(vexaMsg_AddU32Ex(scratch, "age", ageText(record.originTime), 0), __LINE__);
  routerForEachSourceSubject(
      sourceId,
      [](const void* subject, void* message) {
        check(vexaMsg_AddSubjectEx(static_cast<vexaMsg>(message), "esubj", subject, 0), __LINE__);
      },
      scratch);
}

// The end of a pass: the next batch of this cycle in 1 ms, or the next
// cycle in 0.5 s.
template <typename Queue>
void endPass(bool full, InstanceTimer** timer, InstanceTimerHandler handler, Queue& queue,
             Queue& next, Queue empty, uint64_t& cycle) {
  if (!full) {
    queue = next;
    next = empty;
    ++cycle;
  }
  timerglueCreate(timer, full ? kBatchSeconds : kCycleSeconds, handler, nullptr, kRouterUnit,
                  __LINE__);
}

// Whether an interface waits for a full state's stype: a pass then runs
// even with nothing queued, so that a router with nothing to send still
// answers or asks.
bool stypeWaiting(StypeField field) {
  RouterInstance* instance = rmanCurrentInstance();
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (instance->interfaces[i]->*field != kStypeUpdate) return true;
  return false;
}

bool tracingSources() {
  return rmanTracing(kDebugRoutingSources) && !rmanTracing(kDebugRoutingProtocol);
}

}  // namespace

void routerQueueLinks(int32_t index, int32_t exceptIndex, uint32_t stype) {
  RouterInstance* instance = rmanCurrentInstance();
  if (stype != kStypeUpdate) setStype(index, exceptIndex, stype, &RouterInterface::linkStype);
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    for (LinkRecord* at = instance->linkLists[id]; at != nullptr; at = at->listNext) {
      if (stype == kStypeUpdate) {
        if (!at->changed) continue;
        at->changed = 0;
      }
      if (addTargets(at->pending, index, exceptIndex) && !at->queued) pushLink(instance, at);
    }
  }
  if (instance->linkFloodTimer == nullptr) routerFloodLinks();
}

void routerQueuePotentialSources(int32_t index, int32_t exceptIndex, uint32_t stype) {
  RouterInstance* instance = rmanCurrentInstance();
  if (stype != kStypeUpdate) setStype(index, exceptIndex, stype, &RouterInterface::sourceStype);
  for (int32_t id = 0; id < instance->sourceCount; ++id) {
    SourceRecord& record = instance->sources[id];
    if (!record.present) continue;
    if (stype == kStypeUpdate) {
      if (!record.changed) continue;
      record.changed = 0;
    }
    if (addTargets(record.pending, index, exceptIndex) && !record.queued) pushSource(instance, id);
  }
  if (instance->sourceFloodTimer == nullptr) routerFloodPotentialSources();
}

void routerFloodLinks() {
  RouterInstance* instance = rmanCurrentInstance();
  timerglueCancel(&instance->linkFloodTimer, kRouterUnit, __LINE__);
  if (instance->linkQueue == nullptr && instance->linkQueueNext == nullptr &&
      !stypeWaiting(&RouterInterface::linkStype))
    return;
  FloodBatch batch("links", &RouterInterface::linkStype, false);
  vexaMsg scratch = newMessage(__LINE__);
  while (instance->linkQueue != nullptr && !batch.full()) {
    LinkRecord* record = instance->linkQueue;
    instance->linkQueue = record->queueNext;
    record->queueNext = nullptr;
    record->queued = 0;
    if (record->pending.count > 0 && scratch == nullptr) {
      clearSet(record->pending);
    } else if (record->pending.count > 0) {
      buildLink(scratch, record);
      batch.add(record->pending, "link", scratch);
      record->lastCycle = instance->linkCycle;
    }
    routerReleaseLink(record);
  }
  if (scratch != nullptr) vexaMsg_Destroy(scratch);
  endPass<LinkRecord*>(batch.send(), &instance->linkFloodTimer, onLinkFloodTimer,
                       instance->linkQueue, instance->linkQueueNext, nullptr, instance->linkCycle);
}

void routerFloodPotentialSources() {
  RouterInstance* instance = rmanCurrentInstance();
  timerglueCancel(&instance->sourceFloodTimer, kRouterUnit, __LINE__);
  if (instance->sourceQueue == -1 && instance->sourceQueueNext == -1 &&
      !stypeWaiting(&RouterInterface::sourceStype))
    return;
  FloodBatch batch("psrc", &RouterInterface::sourceStype, tracingSources());
  vexaMsg scratch = newMessage(__LINE__);
  while (instance->sourceQueue != -1 && !batch.full()) {
    const int32_t id = instance->sourceQueue;
    SourceRecord& record = instance->sources[id];
    instance->sourceQueue = record.queueNext;
    record.queueNext = -1;
    record.queued = 0;
    if (record.pending.count == 0) continue;
    if (scratch == nullptr) {
      clearSet(record.pending);
      continue;
    }
    buildSource(scratch, id);
    batch.add(record.pending, "src", scratch);
    record.lastCycle = instance->sourceCycle;
  }
  if (scratch != nullptr) vexaMsg_Destroy(scratch);
  endPass<int32_t>(batch.send(), &instance->sourceFloodTimer, onSourceFloodTimer,
                   instance->sourceQueue, instance->sourceQueueNext, -1, instance->sourceCycle);
}

void routerStopFlooding() {
  RouterInstance* instance = rmanCurrentInstance();
  timerglueCancel(&instance->linkFloodTimer, kRouterUnit, __LINE__);
  timerglueCancel(&instance->sourceFloodTimer, kRouterUnit, __LINE__);
}

}  // namespace vexa::qvd
