// The session manager's record of a local network: made with the network
// (the resync of the network's own daemon starts once the network is in
// place), freed with it, and the helpers the manager's files share.
#include <arpa/inet.h>

#include <cstdlib>

#include "daemon_log.h"
#include "options.h"
#include "rman.h"
#include "sm.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kHostBuckets = 32;
constexpr uint32_t kHeldBuckets = 16;
constexpr int32_t kNameSlots = 8;
// The pool keeps its block link in the last 8 bytes of a chunk.
constexpr uint32_t kSubjectChunkSize = sizeof(SmSubject) + 8;
// The sets' keys are subject references.
constexpr uint32_t kSetKeyChunkSize = sizeof(SmSubject*) + 8;

bool makeTables(SessionManager* sm) {
  sm->pendingHosts = _vexaU64Hash_Create(kHostBuckets);
  sm->heldHosts = _vexaU64Hash_Create(kHeldBuckets);
  sm->syncedHosts = _vexaU64Hash_Create(kHostBuckets);
  sm->sessionNames = _vexaDpa_Create(kNameSlots);
  sm->sessions = _vexaSublist_CreatePooled();
  sm->subjects = _vexaSublist_CreatePooled();
  sm->subjectPool = _vexaPool_Create(kSmSubjectsPerBlock, kSubjectChunkSize,
                                     kSubjectChunkSize - 8, nullptr, nullptr, 1, 1);
  return sm->pendingHosts != nullptr && sm->heldHosts != nullptr && sm->syncedHosts != nullptr &&
         sm->sessionNames != nullptr && sm->sessions != nullptr && sm->subjects != nullptr &&
         sm->subjectPool != nullptr &&
         _vexaHash_CreatePools(&sm->setPools, kSetKeyChunkSize) == VEXA_SUCCESS;
}

void freeNames(SessionManager* sm) {
  if (sm->sessionNames != nullptr) {
    for (int32_t i = 0; i < sm->sessionNames->count; ++i) std::free(sm->sessionNames->items[i]);
    _vexaDpa_Destroy(sm->sessionNames);
  }
  std::free(sm->currentSessionName);
}

void freeHolds(SessionManager* sm) {
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(sm->heldHosts, &iterator);
  uint64_t key = 0;
  void* value = nullptr;
  while (_vexaU64Hash_Next(&iterator, &key, &value)) {
    auto* hold = static_cast<SmHold*>(value);
    timerglueCancel(&hold->timer, kSmUnit, __LINE__);
    std::free(hold);
  }
  _vexaU64Hash_Destroy(sm->heldHosts);
}

// In reverse order of making; every part may be missing.
void freeRecord(SessionManager* sm) {
  timerglueCancel(&sm->startTimer, kSmUnit, __LINE__);
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  if (sm->sessions != nullptr && sm->subjects != nullptr && sm->subjectPool != nullptr)
    smFreeSessionsAndSubjects(sm);
  _vexaHash_DestroyPools(&sm->setPools);
  if (sm->subjectPool != nullptr) _vexaPool_Destroy(sm->subjectPool);
  if (sm->subjects != nullptr) _vexaSublist_Destroy(sm->subjects);
  if (sm->sessions != nullptr) _vexaSublist_Destroy(sm->sessions);
  if (sm->stoppedDuringResync != nullptr) _vexaSublist_Destroy(sm->stoppedDuringResync);
  freeNames(sm);
  if (sm->syncedHosts != nullptr) _vexaU64Hash_Destroy(sm->syncedHosts);
  if (sm->heldHosts != nullptr) freeHolds(sm);
  if (sm->pendingHosts != nullptr) _vexaU64Hash_Destroy(sm->pendingHosts);
  std::free(sm);
}

}  // namespace

bool smCreate(RouterInterface* lan) {
  auto* sm = static_cast<SessionManager*>(std::calloc(1, sizeof(SessionManager)));
  bool made = sm != nullptr;
  if (made) {
    sm->lanIndex = lan->index;
    made = makeTables(sm) && smAddPending(sm, smHostKey(lan->lanAddress, lan->lanSourcePort));
  }
  if (!made) {
    rmanLog("%s: out of memory initializing sm.", smName(lan));
    if (sm != nullptr) freeRecord(sm);
    return false;
  }
  lan->sessionManager = sm;
  // The network's interface is complete only once the add is done: the
  // first request leaves from a timer.
  timerglueCreate(&sm->startTimer, 0, smOnStartTimer, sm, kSmUnit, __LINE__);
  return true;
}

void smDestroy(RouterInterface* lan) {
  SessionManager* sm = lan->sessionManager;
  if (sm == nullptr) return;
  if (lan->removeSessionWork != nullptr) smFreeRemovedSessions(lan, lan->removeSessionWork);
  lan->sessionManager = nullptr;
  freeRecord(sm);
}

RouterInterface* smLanOf(const SessionManager* sm) {
  RouterInstance* instance = rmanCurrentInstance();
  if (sm == nullptr || !isLocalNetwork(instance, sm->lanIndex)) return nullptr;
  RouterInterface* lan = instance->interfaces[sm->lanIndex];
  return lan->sessionManager == sm ? lan : nullptr;
}

bool smTracing() { return rmanTracing(kDebugRoutingInterest); }

bool smTracingRemoval() { return rmanTracing(kDebugSessionRemoval); }

const char* smName(const RouterInterface* lan) {
  return lan->lanName != nullptr ? lan->lanName : "";
}

SmHostParts smHostParts(HostKey key) {
  return {ipAddressText(smHostAddress(key)), static_cast<unsigned>(ntohs(smHostPort(key)))};
}

}  // namespace vexa::qvd
