// LISTEN.START, LISTEN.STOP and SESSION.STOP advisories of the network's
// daemons. A session is known by its id, whose first element is its
// host's address in hexadecimal; the host's port is the advisory's "cid".
// While idle an advisory counts only for a host whose sessions are known;
// during a resync, for any host that is not waiting for it or held. A
// stop for the session being asked for is kept, so that its answer, made
// before the stop, does not bring the subject back.
#include <arpa/inet.h>

#include <cstring>

#include "message_fields.h"
#include "rman.h"
#include "sm.h"

namespace vexa::qvd {
namespace {

constexpr int32_t kKindElement = 5;

bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

// A string field parsed as a subject of at least one element.
bool subjectField(vexaMsg message, const char* name, unsigned char* subject) {
  const char* text = fields::text(message, name);
  return text != nullptr && _vexaSubject_InitFromString(subject, VEXA_SUBJECT_BUFFER_SIZE, text) > 0 &&
         _vexaSubject_ElementCount(subject) > 0;
}

// "refcnt": the daemons and routers send an I32; a U32 is taken too, and
// a negative count counts as 0.
bool readCount(vexaMsg message, int64_t* count) {
  vexaMsgField field{};
  if (vexaMsg_GetFieldEx(message, "refcnt", &field, 0) != VEXA_SUCCESS) return false;
  if (field.type == VEXAMSG_I32)
    *count = field.data.i32 < 0 ? 0 : field.data.i32;
  else if (field.type == VEXAMSG_U32)
    *count = field.data.u32;
  else
    return false;
  return true;
}

HostKey hostOf(const void* session, uint16_t port) {
  return smHostKey(_vexa_HexStringToIPAddr(_vexaSubject_GetToken(session, 1)), port);
}

void traceListen(bool start, RouterInterface* lan, HostKey key, const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (!smTracing() || _vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
  const SmHostParts host = smHostParts(key);
  const auto port = static_cast<unsigned short>(host.port);
  if (start)
    rmanLog("%s: host %s:%hu: listen start for %s.", smName(lan), host.address, port, text);
  else
    rmanLog("%s: host %s:%hu: listen stop for %s.", smName(lan), host.address, port, text);
}

// Whether the session is the one whose subscriptions are being asked for.
bool isAskedSession(const SessionManager* sm, const void* session) {
  unsigned char asked[VEXA_SUBJECT_BUFFER_SIZE];
  return sm->resyncState == kSmAwaitingSubscriptions && sm->currentSessionName != nullptr &&
         _vexaSubject_InitFromString(asked, sizeof asked, sm->currentSessionName) > 0 &&
         _vexaSubject_Compare(asked, session) == 0;
}

SmSubject* subjectOf(SessionManager* sm, const void* subject) {
  vexaDpa* items = _vexaSublist_GetLiteral(sm->subjects, subject);
  return items != nullptr && items->count > 0 ? static_cast<SmSubject*>(items->items[0]) : nullptr;
}

// A stop for the session being asked for: the subject leaves it and is
// kept out of its answer.
void stopAskedSubject(RouterInterface* lan, SessionManager* sm, const void* session,
                      const void* subject) {
  SmSession* asked = sm->currentSession != nullptr ? sm->currentSession : smFindSession(sm, session);
  SmSubject* held = subjectOf(sm, subject);
  if (asked != nullptr && held != nullptr && smSessionHolds(asked, held))
    smDropSessionSubject(lan, asked, held);
  if (sm->stoppedDuringResync == nullptr) sm->stoppedDuringResync = _vexaSublist_Create();
  if (sm->stoppedDuringResync != nullptr &&
      _vexaSublist_GetLiteral(sm->stoppedDuringResync, subject) == nullptr)
    _vexaSublist_Insert(sm->stoppedDuringResync, subject, sm);
}

}  // namespace

void smOnListenAdvisory(RouterInterface* lan, const void* subject, vexaMsg message) {
  if (lan->sessionManager == nullptr || subject == nullptr) return;
  const bool start = elementIs(subject, kKindElement, "START");
  if ((!start && !elementIs(subject, kKindElement, "STOP")) || !smAdvisoryFromHost(message)) return;
  unsigned char session[VEXA_SUBJECT_BUFFER_SIZE];
  unsigned char listened[VEXA_SUBJECT_BUFFER_SIZE];
  int64_t count = 0;
  uint16_t port = 0;
  if (!subjectField(message, "id", session) || !subjectField(message, "sub", listened) ||
      !readCount(message, &count) || !smReadPort(message, &port))
    return;
  if (start)
    smOnListenStart(lan, session, listened, port);
  else
    smOnListenStop(lan, session, listened, count, port);
}

void smOnSessionStop(RouterInterface* lan, const void* subject, vexaMsg message) {
  SessionManager* sm = lan->sessionManager;
  if (sm == nullptr || subject == nullptr || !elementIs(subject, kKindElement, "STOP") ||
      !smAdvisoryFromHost(message))
    return;
  unsigned char id[VEXA_SUBJECT_BUFFER_SIZE];
  if (!subjectField(message, "id", id)) return;
  SmSession* session = smFindSession(sm, id);
  if (isAskedSession(sm, id)) {
    // Its answer may still come: the record (made then if need be) goes
    // when the resync moves on.
    sm->askedSessionStopped = 1;
    if (session != nullptr) {
      session->stopped = 1;
      sm->currentSession = session;
    }
    return;
  }
  if (session == nullptr) return;
  if (session == sm->currentSession)
    session->stopped = 1;
  else
    smRemoveSession(lan, session);
}

void smOnListenStart(RouterInterface* lan, const void* session, const void* subject,
                     uint16_t port) {
  SessionManager* sm = lan->sessionManager;
  if (elementIs(subject, 1, "_LOCAL")) return;
  const HostKey key = hostOf(session, port);
  traceListen(true, lan, key, subject);
  if (sm->resyncState == kSmIdle ? !smIsSynced(sm, key)
                                 : smIsPending(sm, key) || smIsHeld(sm, key))
    return;
  if (SmSession* record = smFindOrCreateSession(lan, session, key))
    smAddAndReport(lan, subject, record);
}

void smOnListenStop(RouterInterface* lan, const void* session, const void* subject,
                    int64_t refcnt, uint16_t port) {
  SessionManager* sm = lan->sessionManager;
  if (elementIs(subject, 1, "_LOCAL")) return;
  const HostKey key = hostOf(session, port);
  traceListen(false, lan, key, subject);
  if (sm->resyncState != kSmIdle) {
    if (key == sm->currentHost && isAskedSession(sm, session)) {
      if (refcnt == 0) stopAskedSubject(lan, sm, session, subject);
      return;
    }
    if (key != sm->currentHost && (smIsPending(sm, key) || smIsHeld(sm, key))) return;
  }
  SmSession* record = smFindSession(sm, session);
  if (record == nullptr) return;
  SmSubject* held = subjectOf(sm, subject);
  if (held == nullptr || !smSessionHolds(record, held)) {
    // The session still listens: a start that was missed.
    if (refcnt > 0) smOnListenStart(lan, session, subject, port);
    return;
  }
  if (refcnt > 0) return;
  smDropSessionSubject(lan, record, held);
  smForgetIfEmpty(lan, record);
}

}  // namespace vexa::qvd
