// The resync: the hosts of the network are asked one at a time for their
// session names, then for the subscriptions of each session, the last name
// first. Each answer is awaited 15 s; a host that does not answer in time
// is taken as stopped and the next one is asked. Requests go to the host
// daemon's inbox "_INBOX.<hex address>.DAEMON" on the network's protocol
// transport; each carries a reply subject of its own,
// "_INBOX.<daemonId>.SM.<counter>", and only an answer to the outstanding
// one counts.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "message_fields.h"
#include "rman.h"
#include "rman_links.h"
#include "sm.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

// The value of the host tables' entries: only the keys count.
void* const kPresent = reinterpret_cast<void*>(uintptr_t{1});
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

bool inTable(vexaU64Hash* table, HostKey key) {
  void* value = nullptr;
  return _vexaU64Hash_Get(table, key, &value) == VEXA_SUCCESS;
}

void armAnswerTimer(SessionManager* sm) {
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  timerglueCreate(&sm->answerTimer, kSmAnswerSeconds, smOnResyncTimeout, sm, kSmUnit, __LINE__);
}

bool takePending(SessionManager* sm, HostKey* key) {
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(sm->pendingHosts, &iterator);
  void* value = nullptr;
  uint64_t taken = 0;
  if (!_vexaU64Hash_Next(&iterator, &taken, &value)) return false;
  _vexaU64Hash_RemoveCurrent(&iterator);
  *key = taken;
  return true;
}

void clearSessionNames(SessionManager* sm) {
  for (int32_t i = 0; i < sm->sessionNames->count; ++i) std::free(sm->sessionNames->items[i]);
  sm->sessionNames->count = 0;
}

// The session asked for last is done with: removed when it stopped
// meanwhile, forgotten when it has no subjects.
void endCurrentSession(RouterInterface* lan, SessionManager* sm) {
  SmSession* session = sm->currentSession;
  sm->currentSession = nullptr;
  sm->askedSessionStopped = 0;
  if (sm->stoppedDuringResync != nullptr) {
    _vexaSublist_Destroy(sm->stoppedDuringResync);
    sm->stoppedDuringResync = nullptr;
  }
  if (session == nullptr) return;
  if (session->stopped)
    smRemoveSession(lan, session);
  else
    smForgetIfEmpty(lan, session);
}

// {"op" "get", "what" what, "session" session}, none when it cannot be
// made.
vexaMsg newRequest(const char* what, const char* session) {
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) != VEXA_SUCCESS) return nullptr;
  vexaStatus status = vexaMsg_AddStringEx(request, "op", "get", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(request, "what", what, 0);
  if (status == VEXA_SUCCESS && session != nullptr)
    status = vexaMsg_AddStringEx(request, "session", session, 0);
  if (status == VEXA_SUCCESS) return request;
  vexaMsg_Destroy(request);
  return nullptr;
}

// The subjects of a request, the reply subject kept as the outstanding
// one: false when they do not fit.
bool addressRequest(RouterInterface* lan, SessionManager* sm, vexaMsg request) {
  char hex[9];
  _vexa_IPAddrToHexString(smHostAddress(sm->currentHost), hex, sizeof hex);
  char sendSubject[VEXA_SUBJECT_BUFFER_SIZE];
  _vexa_snprintf(sendSubject, sizeof sendSubject, "_INBOX.%s.DAEMON", hex);
  const int length =
      std::snprintf(sm->replySubject, sizeof sm->replySubject, "_INBOX.%s.SM.%d",
                    lan->daemonId != nullptr ? lan->daemonId : "",
                    static_cast<int>(sm->requestCounter++));
  if (length < 0 || static_cast<size_t>(length) >= sizeof sm->replySubject) {
    sm->replySubject[0] = '\0';
    return false;
  }
  vexaStatus status = vexaMsg_SetSendSubject(request, sendSubject);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetReplySubject(request, sm->replySubject);
  if (status == VEXA_SUCCESS && smHostPort(sm->currentHost) != 0)
    status = vexaMsg_SetSourcePort(request, smHostPort(sm->currentHost));
  return status == VEXA_SUCCESS;
}

// A string field a session can be known by.
bool isSessionName(const vexaMsgField& field) {
  if (!fields::isText(field) || field.data.str[0] == '\0') return false;
  unsigned char id[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_InitFromString(id, sizeof id, field.data.str) > 0;
}

// State 1: the answer names the host's sessions.
void onSessionList(RouterInterface* lan, SessionManager* sm, vexaMsg answer) {
  sm->replySubject[0] = '\0';
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(answer, &count) != VEXA_SUCCESS) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(answer, &field, i) != VEXA_SUCCESS || !isSessionName(field))
      continue;
    char* name = strdup(field.data.str);
    if (name == nullptr || !_vexaDpa_Add(sm->sessionNames, name)) {
      std::free(name);
      rmanLog("%s: out of memory processing session list.", smName(lan));
      break;
    }
  }
  smResyncNextSession(lan);
}

bool hasField(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS;
}

bool isSubject(const vexaMsgField& field) {
  return field.type == VEXAMSG_SUBJECT && field.data.buf != nullptr &&
         _vexaSubject_IsValidWithin(field.data.buf, field.size) != 0;
}

bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

// The record of the session being asked for, made at its first subject.
SmSession* askedSession(RouterInterface* lan, SessionManager* sm) {
  if (sm->currentSession != nullptr) return sm->currentSession;
  unsigned char id[VEXA_SUBJECT_BUFFER_SIZE];
  if (sm->currentSessionName == nullptr ||
      _vexaSubject_InitFromString(id, sizeof id, sm->currentSessionName) <= 0)
    return nullptr;
  sm->currentSession = smFindOrCreateSession(lan, id, sm->currentHost);
  if (sm->currentSession != nullptr && sm->askedSessionStopped) sm->currentSession->stopped = 1;
  return sm->currentSession;
}

// One field of a subscriptions answer: "pfx" sets the prefix of the
// unnamed subjects after it, other named fields are skipped.
void onResyncSubject(RouterInterface* lan, SessionManager* sm, const vexaMsgField& field,
                     unsigned char* prefix) {
  if (!isSubject(field)) return;
  if (field.name != nullptr && field.name[0] != '\0') {
    if (std::strcmp(field.name, "pfx") == 0)
      std::memcpy(prefix, field.data.buf, _vexaSubject_TotalLength(field.data.buf));
    return;
  }
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (!_vexaSubject_AddPrefix(subject, sizeof subject, field.data.buf, prefix) ||
      _vexaSubject_ElementCount(subject) == 0 || elementIs(subject, 1, "_LOCAL"))
    return;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (smTracing() && _vexaSubject_ToString(text, sizeof text, subject) != nullptr) {
    const SmHostParts host = smHostParts(sm->currentHost);
    rmanLog("%s: host %s:%u: resync subscription: %s", smName(lan), host.address, host.port, text);
  }
  SmSession* session = askedSession(lan, sm);
  // A session that stopped meanwhile takes no more subjects; one whose
  // LISTEN.STOP came after the answer was made is not listened to.
  if (session == nullptr || session->stopped) return;
  if (sm->stoppedDuringResync != nullptr) {
    vexaDpa* stopped = _vexaSublist_GetLiteral(sm->stoppedDuringResync, subject);
    if (stopped != nullptr && stopped->count > 0) return;
  }
  smAddAndReport(lan, subject, session);
}

// State 2: subjects of the session asked for, until an answer has "end".
void onSubscriptionList(RouterInterface* lan, SessionManager* sm, vexaMsg answer) {
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  if (!hasField(answer, "not-active")) {
    unsigned char prefix[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_Init(prefix, sizeof prefix);
    uint32_t count = 0;
    if (vexaMsg_GetNumFields(answer, &count) != VEXA_SUCCESS) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field{};
      if (vexaMsg_GetFieldByIndex(answer, &field, i) == VEXA_SUCCESS)
        onResyncSubject(lan, sm, field, prefix);
    }
  }
  if (!hasField(answer, "end")) {
    armAnswerTimer(sm);
    return;
  }
  sm->replySubject[0] = '\0';
  smResyncNextSession(lan);
}

}  // namespace

bool smIsPending(const SessionManager* sm, HostKey key) { return inTable(sm->pendingHosts, key); }
bool smIsHeld(const SessionManager* sm, HostKey key) { return inTable(sm->heldHosts, key); }
bool smIsSynced(const SessionManager* sm, HostKey key) { return inTable(sm->syncedHosts, key); }

bool smAddPending(SessionManager* sm, HostKey key) {
  return _vexaU64Hash_Set(sm->pendingHosts, key, kPresent) == VEXA_SUCCESS;
}

void smResyncNextHost(RouterInterface* lan) {
  SessionManager* sm = lan->sessionManager;
  clearSessionNames(sm);
  endCurrentSession(lan, sm);
  std::free(sm->currentSessionName);
  sm->currentSessionName = nullptr;
  sm->replySubject[0] = '\0';
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  HostKey key = 0;
  if (!takePending(sm, &key)) {
    sm->resyncState = kSmIdle;
    sm->currentHost = 0;
    return;
  }
  sm->currentHost = key;
  smSendRequest(lan, newRequest("sessions", nullptr));
  sm->resyncState = kSmAwaitingSessions;
  armAnswerTimer(sm);
}

void smResyncNextSession(RouterInterface* lan) {
  SessionManager* sm = lan->sessionManager;
  if (sm->sessionNames->count == 0) {
    _vexaU64Hash_Set(sm->syncedHosts, sm->currentHost, kPresent);
    smResyncNextHost(lan);
    return;
  }
  endCurrentSession(lan, sm);
  std::free(sm->currentSessionName);
  sm->currentSessionName = static_cast<char*>(sm->sessionNames->items[--sm->sessionNames->count]);
  smSendRequest(lan, newRequest("subscriptions", sm->currentSessionName));
  sm->resyncState = kSmAwaitingSubscriptions;
  armAnswerTimer(sm);
}

void smSendRequest(RouterInterface* lan, vexaMsg request) {
  SessionManager* sm = lan->sessionManager;
  if (request != nullptr && vexaMsg_AddU8Ex(request, "locl", 1, 0) != VEXA_SUCCESS) {
    vexaMsg_Destroy(request);
    request = nullptr;
  }
  const SmHostParts host = smHostParts(sm->currentHost);
  if (smTracing())
    rmanLog("%s: sending request to host %s:%u.", smName(lan), host.address, host.port);
  if (sm->currentHost != 0 && smHostAddress(sm->currentHost) != kNoAddress && request != nullptr &&
      addressRequest(lan, sm, request))
    rmanSend(lan->index, false, false, request);
  else
    rmanLog("%s: cannot synchronize with host %s:%u.", smName(lan), host.address, host.port);
  if (request != nullptr) vexaMsg_Destroy(request);
}

void smOnResponse(RouterInterface* lan, const void* subject, vexaMsg answer) {
  SessionManager* sm = lan->sessionManager;
  if (sm == nullptr || subject == nullptr ||
      (sm->resyncState != kSmAwaitingSessions && sm->resyncState != kSmAwaitingSubscriptions))
    return;
  if (smTracing()) {
    const SmHostParts host = smHostParts(sm->currentHost);
    rmanLog("%s: received response from host %s:%u.", smName(lan), host.address, host.port);
  }
  const int32_t count = static_cast<int32_t>(_vexaSubject_ElementCount(subject));
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (count < 2 || !elementIs(subject, count - 1, "SM") || sm->replySubject[0] == '\0' ||
      _vexaSubject_ToString(text, sizeof text, subject) == nullptr ||
      std::strcmp(text, sm->replySubject) != 0)
    return;
  if (_vexaMsg_ConvertEnvelopeToData(answer) != VEXA_SUCCESS) return;
  if (sm->resyncState == kSmAwaitingSessions)
    onSessionList(lan, sm, answer);
  else
    onSubscriptionList(lan, sm, answer);
}

void smOnResyncTimeout(void* closure) {
  auto* sm = static_cast<SessionManager*>(closure);
  RouterInterface* lan = smLanOf(sm);
  if (lan == nullptr) return;
  timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
  if (sm->resyncState == kSmIdle) return;
  if (smTracing()) {
    const SmHostParts host = smHostParts(sm->currentHost);
    rmanLog("%s: timeout resync'ing with %s:%u.", smName(lan), host.address, host.port);
  }
  // The resync moves on first: the removal of a held host, or of a key
  // that names none, would leave it waiting for an answer for good.
  const HostKey silent = sm->currentHost;
  smResyncNextHost(lan);
  smRemoveHost(lan, silent);
}

void smOnStartTimer(void* closure) {
  auto* sm = static_cast<SessionManager*>(closure);
  RouterInterface* lan = smLanOf(sm);
  if (lan == nullptr) return;
  timerglueCancel(&sm->startTimer, kSmUnit, __LINE__);
  if (sm->resyncState == kSmIdle) smResyncNextHost(lan);
}

}  // namespace vexa::qvd
