// The interest sender: turns the pending changes of each interface into
// "rsub"/"rcan" to a neighbour, "lsub"/"lcan" to the other routers of a
// local network, or a LISTEN advisory for the network's own designated
// source, and on a local network also into real listeners of the data
// transport, so that its daemon delivers the data to the router.
//
// A round sends at most ten nodes and the interface's byte budget; the
// budget is refilled 0.02 s after it is spent, so a large change streams
// out without holding the routing lock for long or flooding a slow peer.
// Subscriptions go before cancels. One message carries one subject with
// as many sources as fit in about 1300 bytes (one source per message
// towards routers before 7.3).
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr int kNodesPerRound = 10;
constexpr double kRefillSeconds = 0.02;
constexpr uint32_t kSplitBytes = 1300;
constexpr uint32_t kInitialMessageBytes = 612;
constexpr int kMaxListenName = 510;
constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";

// The message under construction for one node; it never spans two
// subjects.
struct Draft {
  vexaMsg message = nullptr;
  bool advisory = false;
  std::vector<int32_t> sources;  // in the order added, for the log
};

const char* kindText(int kind) { return kind == kPendingSubscribe ? "subscription" : "cancel"; }

void subjectText(const void* subject, char* text) {
  if (_vexaSubject_ToString(text, VEXA_SUBJECT_BUFFER_SIZE, subject) == nullptr)
    rmanInternalFailure(kRouterUnit, __LINE__, vexaStatus_GetText(VEXA_INVALID_SUBJECT));
}

void discard(Draft& draft) {
  if (draft.message != nullptr) vexaMsg_Destroy(draft.message);
  draft.message = nullptr;
  draft.sources.clear();
}

void logSending(const RouterInterface* at, const void* subject, int kind, const Draft& draft) {
  const RouterInstance* instance = rmanCurrentInstance();
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  subjectText(subject, text);
  const char* name = at->name != nullptr ? at->name : "unknown";
  if (draft.sources.size() >= 2) {
    rmanLogEvent("Sending %s for [%s] to %s for sources:", kindText(kind), text, name);
    for (int32_t s : draft.sources) rmanLogEvent("\t\t%s", instance->sourceNames[s]);
    return;
  }
  const char* source = draft.sources.empty() ? "" : instance->sourceNames[draft.sources[0]];
  rmanLogEvent("Sending %s for [%s] to %s for source %s.", kindText(kind), text, name, source);
}

void flush(RouterInterface* at, const void* subject, int kind, Draft& draft) {
  if (draft.message == nullptr) return;
  if (rmanTracing(kDebugRoutingInterest) && !rmanTracing(kDebugRoutingProtocol))
    rmanTraceMessage(false, at->index, draft.message);
  if ((logFlags().load() & kLogInterest) != 0) logSending(at, subject, kind, draft);
  routerSendToInterface(at->index, draft.message);
  discard(draft);
}

// Whether the node still holds a subscription of any source through the
// interface.
bool subscribedThrough(const InterestNode* node, int32_t index) {
  const RouterInstance* instance = rmanCurrentInstance();
  const SourceBitmap* bitmap = node->sentInterest->bitmaps[index];
  return bitmap != instance->emptyBitmap;
}

// One listener of the data transport per subject subscribed through a
// local network, made with its first source and destroyed with its last:
// the daemon delivers the subject whatever the source, and a resend asked
// by "sreq" must not add listeners a later cancel would leave behind.
// False when the library refuses the subject (a listener limit a peer's
// subject can pass): the subscription is dropped.
bool changeListener(RouterInterface* at, const InterestNode* node, const void* subject, int kind) {
  vexaEvent listener = 0;
  const bool listening = vexaTransport_FindInterest(at->dataTransport, subject, &listener) != 0;
  if (kind == kPendingCancel) {
    if (listening && !subscribedThrough(node, at->index)) vexaEvent_DestroyEx(listener, nullptr);
    return true;
  }
  if (listening) return true;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  subjectText(subject, text);
  const void* closure = reinterpret_cast<const void*>(static_cast<uintptr_t>(at->servicePort));
  const vexaStatus status = vexaEvent_CreateListener(&listener, at->queue, at->dataIntake,
                                                     at->dataTransport, text, closure);
  if (status == VEXA_SUCCESS) return true;
  if (status != VEXA_INVALID_SUBJECT)
    rmanInternalFailure(kRouterUnit, __LINE__, vexaStatus_GetText(status));
  rmanLog("Subscription for subject %s through %s dropped: listener refused: %s.", text,
          at->name != nullptr ? at->name : "unknown", vexaStatus_GetText(status));
  return false;
}

vexaStatus startProtocolForm(vexaMsg message, const RouterInterface* at, const void* subject,
                             int kind, bool lan) {
  const char* rtype = lan ? (kind == kPendingSubscribe ? "lsub" : "lcan")
                          : (kind == kPendingSubscribe ? "rsub" : "rcan");
  vexaStatus status = vexaMsg_SetSendSubject(message, kProtocolSendSubject);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "rtype", rtype, 0);
  if (status == VEXA_SUCCESS)
    status = lan ? vexaMsg_AddStringEx(message, "exptr", at->sourceName, 0)
                 : vexaMsg_AddU8Ex(message, "hop", 0, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddSubjectEx(message, "sub", subject, 0);
  return status;
}

// The LISTEN advisory that tells the network's daemons and routers that
// this router listens to (or stops listening to) the subject of the
// network's own publishers.
vexaStatus startAdvisoryForm(vexaMsg message, const RouterInterface* at, const void* subject,
                             int kind) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  subjectText(subject, text);
  char name[kMaxListenName + 1];
  const int length = std::snprintf(name, sizeof name, "LISTEN.%s.%s",
                                   kind == kPendingSubscribe ? "START" : "STOP", text);
  vexaStatus status = VEXA_INVALID_SUBJECT;
  if (length >= 0 && length <= kMaxListenName)
    status = _vexaTransport_BuildAdvisory(message, "INFO", "SYSTEM", name, nullptr);
  if (status == VEXA_SUCCESS) status = _vexaMsg_SetMsgType(message, "A");
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddStringEx(message, "id", at->daemonId != nullptr ? at->daemonId : "", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "sub", text, 0);
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddI32Ex(message, "refcnt", kind == kPendingSubscribe ? 1 : 0, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "exptr", at->sourceName, 0);
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = vexaMsg_AddU16Ex(message, "cid", ntohs(at->lanSourcePort), 0);
  if (status != VEXA_SUCCESS)
    rmanLog("User subject %s could not be routed: %s", text, vexaStatus_GetText(status));
  return status;
}

bool startMessage(RouterInterface* at, const void* subject, int kind, bool lan, bool advisory,
                  Draft& draft) {
  const vexaStatus created = vexaMsg_CreateEx(&draft.message, kInitialMessageBytes);
  if (created != VEXA_SUCCESS) {
    rmanLog("%s:%d: %s.", kRouterUnit, __LINE__, vexaStatus_GetText(created));
    draft.message = nullptr;
    return false;
  }
  draft.advisory = advisory;
  const vexaStatus status = advisory ? startAdvisoryForm(draft.message, at, subject, kind)
                                     : startProtocolForm(draft.message, at, subject, kind, lan);
  if (status == VEXA_SUCCESS) return true;
  if (!advisory) rmanLog("%s:%d: %s.", kRouterUnit, __LINE__, vexaStatus_GetText(status));
  discard(draft);
  return false;
}

// Adds the source to the message under construction, starting or sending
// messages as needed: the bytes it added. A message that cannot be built
// is dropped, its sources already cleared from the pending set.
uint32_t addInterest(RouterInterface* at, int32_t source, const InterestNode* node,
                     const void* subject, int kind, Draft& draft) {
  RouterInstance* instance = rmanCurrentInstance();
  const bool lan = isLocalNetwork(instance, at->index);
  if (lan && at->dataTransport != 0 && !changeListener(at, node, subject, kind)) return 0;
  if (draft.message != nullptr && at->peersBefore73 != 0) flush(at, subject, kind, draft);
  const bool advisory = lan && source == at->designatedSourceId;
  if (draft.message != nullptr && draft.advisory != advisory) flush(at, subject, kind, draft);
  uint32_t before = 0;
  if (draft.message != nullptr) {
    if (vexaMsg_GetByteSize(draft.message, &before) != VEXA_SUCCESS) {
      discard(draft);
      return 0;
    }
  } else if (!startMessage(at, subject, kind, lan, advisory, draft)) {
    return 0;
  }
  uint32_t after = 0;
  if (vexaMsg_AddStringEx(draft.message, "src", instance->sourceNames[source], 0) != VEXA_SUCCESS ||
      vexaMsg_GetByteSize(draft.message, &after) != VEXA_SUCCESS) {
    discard(draft);
    return 0;
  }
  draft.sources.push_back(source);
  if (after > kSplitBytes) flush(at, subject, kind, draft);
  return after - before;
}

// Sends what the node has pending of the kind for the interface, while
// the round's budget lasts; what is sent leaves the node's pending set.
void sendNode(RouterInterface* at, InterestSet* set, int kind, int32_t& budget) {
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t index = at->index;
  InterestNode* node = set->nodeHead[kind];
  // The bitmap shrinks as its sources go out: walk a copy.
  static std::vector<uint32_t> words;
  const SourceBitmap* bitmap = set->bitmaps[index];
  words.assign(bitmap->words, bitmap->words + instance->sourceBitmapWords);
  routerUnlinkPendingNode(node, kind);
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  routerNodeSubject(node, subject);
  Draft draft;
  for (int32_t w = 0; w < static_cast<int32_t>(words.size()) && budget > 0; ++w) {
    for (uint32_t bits = words[w]; bits != 0 && budget > 0; bits &= bits - 1) {
      const int32_t source = w * 32 + __builtin_ctz(bits);
      const auto added = static_cast<int32_t>(addInterest(at, source, node, subject, kind, draft));
      at->interestBudget -= added;
      budget -= added;
      routerInternBitmapSet(&node->pending[kind].set, false, source, index);
    }
  }
  flush(at, subject, kind, draft);
  routerLinkPendingNode(node, kind);
  routerFreeNodeIfIdle(node, subject);
}

}  // namespace

void routerArmInterestSender(RouterInterface* at) {
  if (at->interestTimer != nullptr) return;
  double interval = 0;
  if (at->interestBudget <= 0) {
    at->interestBudget = kInterestBudget;
    interval = kRefillSeconds;
  }
  void* closure = reinterpret_cast<void*>(static_cast<intptr_t>(at->index));
  timerglueCreate(&at->interestTimer, interval, routerSendInterest, closure, kRouterUnit, __LINE__);
}

void routerSendInterest(void* indexAsPointer) {
  const auto index = static_cast<int32_t>(reinterpret_cast<intptr_t>(indexAsPointer));
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  if (at == nullptr) return;
  timerglueCancel(&at->interestTimer, kRouterUnit, __LINE__);
  int32_t budget = at->interestBudget;
  for (int n = 0; n < kNodesPerRound && budget > 0; ++n) {
    const int kind = at->pendingSubscribeSets != nullptr ? kPendingSubscribe : kPendingCancel;
    InterestSet* set = kind == kPendingSubscribe ? at->pendingSubscribeSets : at->pendingCancelSets;
    if (set == nullptr || set->nodeHead[kind] == nullptr) return;
    sendNode(at, set, kind, budget);
  }
  if (at->pendingSubscribeSets != nullptr || at->pendingCancelSets != nullptr)
    routerArmInterestSender(at);
}

}  // namespace vexa::qvd
