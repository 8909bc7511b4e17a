// Sessions and their subjects. A subject counts the sessions that hold it;
// the count changes only together with a session's set, so the network's
// own interest (reported when a subject gets its first session and when it
// loses its last) always matches the sets. A session that goes is taken
// out of `sessions` at once, and out of its subjects in the rounds of the
// router's REMOVE_SESSION walk over the interest nodes, 100 nodes a round,
// since a session may hold a great many subjects.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"
#include "sm.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kSetBuckets = 16;

// The sets are keyed by the reference itself, hashed by rotating its low
// 32 bits.
uint32_t setHash(const SmSubject* subject) {
  const auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(subject));
  // A rotation right by four: 0x12345670 becomes 0x01234567, so the low bits, often all zero in an
  // aligned address, do not end up choosing the bucket.
  const uint32_t hash = low << 28 | low >> 4;
  return hash != 0 ? hash : 1;
}

// The key is the bytes of the pointer, not the record behind it, and the pointer is stored as the
// value too, which is where subjectsOf reads it back. False means the entry was not added, and the
// caller must then leave sessionCount alone.
bool setAdd(SmSession* session, SmSubject* subject) {
  return _vexaHash_Set(session->subjects, &subject, sizeof subject, setHash(subject), 1, subject) ==
         1;
}

void setRemove(SmSession* session, SmSubject* subject) {
  _vexaHash_Set(session->subjects, &subject, sizeof subject, setHash(subject), 0, nullptr);
}

// A session's subjects, copied out: dropping them changes the set.
std::vector<SmSubject*> subjectsOf(SmSession* session) {
  std::vector<SmSubject*> held;
  held.reserve(_vexaHash_Count(session->subjects));
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(session->subjects, &iterator);
  const void* key = nullptr;
  void* value = nullptr;
  while (_vexaHash_Next(&iterator, &key, &value)) held.push_back(static_cast<SmSubject*>(value));
  return held;
}

// The first item is enough, because a record is made only after this lookup has failed, so a
// subject has one record at most.
SmSubject* findSubject(SessionManager* sm, const void* subject) {
  vexaDpa* items = _vexaSublist_GetLiteral(sm->subjects, subject);
  return items != nullptr && items->count > 0 ? static_cast<SmSubject*>(items->items[0]) : nullptr;
}

// The new record has a sessionCount of zero and belongs to no session yet. The caller must either
// add it to one or take it back with unlinkSubject.
SmSubject* newSubject(RouterInterface* lan, SessionManager* sm, const void* subject) {
  auto* made = static_cast<SmSubject*>(_vexaPool_Get(sm->subjectPool));
  if (made != nullptr) {
    // The links and the count must start at zero whatever the pool block held before: newer stays
    // null to mark the head of the list.
    std::memset(made, 0, sizeof *made);
    if (_vexaSublist_InsertEx(sm->subjects, subject, made, &made->node)) {
      made->older = sm->subjectList;
      if (made->older != nullptr) made->older->newer = made;
      sm->subjectList = made;
      return made;
    }
    _vexaPool_Return(sm->subjectPool, made);
  }
  rmanLog("%s: out of memory creating sm subscription structure.", smName(lan));
  return nullptr;
}

// Takes the record out of the list and the index before it goes back to the pool, since both still
// point at it. It reports no interest and does not look at the sessions' sets, so no session may
// hold the record by now.
void unlinkSubject(SessionManager* sm, SmSubject* record, const void* subject) {
  if (record->newer != nullptr)
    record->newer->older = record->older;
  else
    sm->subjectList = record->older;
  if (record->older != nullptr) record->older->newer = record->newer;
  _vexaSublist_Remove(sm->subjects, subject, record);
  _vexaPool_Return(sm->subjectPool, record);
}

// Drops the subject from the session: true when it was the subject's last
// session (the record is then gone).
bool dropSubject(RouterInterface* lan, SmSession* session, SmSubject* record) {
  SessionManager* sm = lan->sessionManager;
  // The session must hold the record, or the count below would fall for a session that was never
  // counted. With two holders the count goes from 2 to 1 and the record stays; from 1 to 0 it goes
  // on to be removed.
  setRemove(session, record);
  if (--record->sessionCount > 0) return false;
  // The subject's text is rebuilt from its node while the node is still there: both the removal
  // from the index and the report after it need the text.
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  const bool named = _vexaSublist_NodeSubject(record->node, subject, sizeof subject) != 0;
  if (!named) rmanInternalFailure(kSmUnit, __LINE__, "a subject could not be rebuilt");
  unlinkSubject(sm, record, subject);
  smReportLocalInterest(lan, false, subject);
  return true;
}

// Every subject of the session dropped and the session freed, in one go.
void dropAllAtOnce(RouterInterface* lan, SmSession* session) {
  for (SmSubject* record : subjectsOf(session)) dropSubject(lan, session, record);
  smFreeSession(lan->sessionManager, session);
}

void traceFinished(const RouterInterface* lan) {
  if (smTracingRemoval())
    rmanLog("metered op: finished REMOVE_SESSION: %s.", lan->name != nullptr ? lan->name : "");
}

// Frees the sessions left without subjects and closes the gaps: whether
// any session is left.
bool compactRemoved(SessionManager* sm, vexaDpa* list) {
  // Moves the kept sessions forward in place; kept never passes i, so no unread slot is
  // overwritten. With A holding 2 subjects, an empty slot, B holding 0 and C holding 1, B is freed
  // and the list becomes A, C with a count of 2.
  int32_t kept = 0;
  for (int32_t i = 0; i < list->count; ++i) {
    auto* session = static_cast<SmSession*>(list->items[i]);
    if (session == nullptr) continue;
    if (smSessionSubjectCount(session) == 0)
      smFreeSession(sm, session);
    else
      list->items[kept++] = session;
  }
  list->count = kept;
  return kept > 0;
}

}  // namespace

SmSession* smFindSession(SessionManager* sm, const void* id) {
  vexaDpa* items = _vexaSublist_GetLiteral(sm->sessions, id);
  return items != nullptr && items->count > 0 ? static_cast<SmSession*>(items->items[0]) : nullptr;
}

// The host is used for a new session only; one found under the id keeps the host it has. Null
// means that memory ran out, and nothing half made is left behind.
SmSession* smFindOrCreateSession(RouterInterface* lan, const void* id, HostKey host) {
  SessionManager* sm = lan->sessionManager;
  if (SmSession* found = smFindSession(sm, id)) return found;
  auto* session = static_cast<SmSession*>(std::calloc(1, sizeof(SmSession)));
  if (session != nullptr) {
    const vexaHashPools& pools = sm->setPools;
    session->subjects = _vexaHash_CreatePooled(kSetBuckets, pools.header, pools.entry, pools.key,
                                               pools.oneBucket);
    session->host = host;
    if (session->subjects != nullptr &&
        _vexaSublist_InsertEx(sm->sessions, id, session, &session->idNode))
      return session;
    if (session->subjects != nullptr) _vexaHash_Destroy(session->subjects);
    std::free(session);
  }
  rmanLog("%s: out of memory creating sm session structure.", smName(lan));
  return nullptr;
}

bool smSessionHolds(const SmSession* session, const SmSubject* subject) {
  return _vexaHash_Get(session->subjects, &subject, sizeof subject,
                       setHash(subject)) != nullptr;
}

int32_t smSessionSubjectCount(const SmSession* session) {
  return static_cast<int32_t>(_vexaHash_Count(session->subjects));
}

// Returns the record also when the session already holds it, without counting it again. With
// create false, a subject that has no record gives null and none is made. The network's interest
// is not reported here; that is left to the caller.
SmSubject* smAddSessionSubject(RouterInterface* lan, const void* subject, SmSession* session,
                               bool create) {
  SessionManager* sm = lan->sessionManager;
  SmSubject* record = findSubject(sm, subject);
  if (record != nullptr && smSessionHolds(session, record)) return record;
  const bool made = record == nullptr;
  if (made && (!create || (record = newSubject(lan, sm, subject)) == nullptr)) return nullptr;
  if (!setAdd(session, record)) {
    rmanLog("%s: out of memory assigning subscription to session.", smName(lan));
    // Only a record made by this call is undone, as an older one belongs to other sessions. Its
    // count is still zero and its interest was never reported, so there is nothing to withdraw.
    if (made) unlinkSubject(sm, record, subject);
    return nullptr;
  }
  ++record->sessionCount;
  return record;
}

void smAddAndReport(RouterInterface* lan, const void* subject, SmSession* session) {
  SmSubject* record = findSubject(lan->sessionManager, subject);
  // Needed because smAddSessionSubject also returns a record that was already held: with this
  // session as its only holder the count would be 1, and the same interest would be reported
  // twice.
  if (record != nullptr && smSessionHolds(session, record)) return;
  record = smAddSessionSubject(lan, subject, session, true);
  if (record != nullptr && record->sessionCount == 1) smReportLocalInterest(lan, true, subject);
}

void smDropSessionSubject(RouterInterface* lan, SmSession* session, SmSubject* subject) {
  dropSubject(lan, session, subject);
}

void smReportLocalInterest(RouterInterface* lan, bool on, const void* subject) {
  // A network being removed has its interest withdrawn: nothing new is
  // taken up for it.
  if (on && lan->removing) return;
  routerOnLocalInterest(subject, on, lan->index, lan->index, 0);
}

// The session may be freed before this returns, so the caller must not use it afterwards. Once it
// is out of the index, a lookup of the same id no longer finds it, and smFindOrCreateSession makes
// a fresh one.
void smRemoveSession(RouterInterface* lan, SmSession* session) {
  SessionManager* sm = lan->sessionManager;
  if (session->idNode != nullptr) {
    unsigned char id[VEXA_SUBJECT_BUFFER_SIZE];
    if (_vexaSublist_NodeSubject(session->idNode, id, sizeof id))
      _vexaSublist_Remove(sm->sessions, id, session);
    session->idNode = nullptr;
  }
  if (sm->currentSession == session) sm->currentSession = nullptr;
  if (smSessionSubjectCount(session) == 0) {
    smFreeSession(sm, session);
    return;
  }
  WorkItem* item = lan->removeSessionWork;
  const bool inProgress = item != nullptr && item->active;
  // A walk under way takes the session onto its list. Nodes the cursor has already passed are
  // reached in the next pass, which smRemoveSessionPassEnd starts. If the list cannot grow, the
  // subjects are dropped here without the walk.
  if (inProgress && !_vexaDpa_Add(item->defunctSessions, session)) {
    rmanLog("out of memory removing session.");
    dropAllAtOnce(lan, session);
    return;
  }
  // Counts as progress so that the pass under way is not judged fruitless: a session that joined
  // late may have all its subjects behind the cursor.
  sm->removeProgress = 1;
  if (smTracingRemoval()) {
    // During a walk the session is already on the list; otherwise it is added to the figure by
    // hand, so two listed sessions are traced as 3.
    const int32_t listed =
        inProgress ? item->defunctSessions->count
                   : (item != nullptr && item->defunctSessions != nullptr ? item->defunctSessions->count
                                                                          : 0) + 1;
    rmanLog("metered op: start REMOVE_SESSION: %s, subCount: %d, inProgress: %d, "
            "defunctSessions: %d.",
            lan->name != nullptr ? lan->name : "", rmanCurrentInstance()->nodeCount,
            inProgress ? 1 : 0, listed);
  }
  if (!inProgress) routerStartInterfaceWork(kWorkRemoveSession, lan, session);
}

// The current session is kept even when it is empty. Any other empty session is freed by this
// call, and the caller's pointer is then no longer usable.
void smForgetIfEmpty(RouterInterface* lan, SmSession* session) {
  if (session != lan->sessionManager->currentSession && smSessionSubjectCount(session) == 0)
    smRemoveSession(lan, session);
}

// Frees the set and the session alone. Subject counts, the id index and any list slot that points
// here are the caller's to settle first.
void smFreeSession(SessionManager*, SmSession* session) {
  _vexaHash_Destroy(session->subjects);
  std::free(session);
}

void smRemoveSessionStep(RouterInterface* lan, WorkItem* item, const void* subject) {
  SessionManager* sm = lan->sessionManager;
  vexaDpa* list = item->defunctSessions;
  if (sm == nullptr || list == nullptr) return;
  if (SmSubject* record = findSubject(sm, subject)) {
    for (int32_t i = 0; i < list->count; ++i) {
      auto* session = static_cast<SmSession*>(list->items[i]);
      if (session == nullptr || !smSessionHolds(session, record)) continue;
      sm->removeProgress = 1;
      // Going on would test the next sessions against a record already returned to the pool.
      if (dropSubject(lan, session, record)) break;  // no session holds it any more
    }
  }
  // This scan runs even when the subject has no record, since sessions can also lose their last
  // subject outside this walk. Freed slots become null instead of closing up, and both scans skip
  // them.
  bool done = true;
  for (int32_t i = 0; i < list->count; ++i) {
    auto* session = static_cast<SmSession*>(list->items[i]);
    if (session == nullptr) continue;
    if (smSessionSubjectCount(session) > 0) {
      done = false;
    } else {
      smFreeSession(sm, session);
      list->items[i] = nullptr;
    }
  }
  if (!done) return;
  // With no session left to empty, clearing the cursor ends the pass early, and the zero count
  // makes smRemoveSessionPassEnd return at once.
  list->count = 0;
  item->cursor = nullptr;
  traceFinished(lan);
}

void smRemoveSessionPassEnd(RouterInterface* lan, WorkItem* item) {
  SessionManager* sm = lan->sessionManager;
  vexaDpa* list = item->defunctSessions;
  if (sm == nullptr || list == nullptr || list->count == 0) return;
  RouterInstance* instance = rmanCurrentInstance();
  if (!compactRemoved(sm, list)) {
    traceFinished(lan);
    return;
  }
  // A whole pass that took nothing out, or no nodes to walk: what is left
  // has no interest node the walk could find, and goes at once.
  if (!sm->removeProgress || instance->nodeList == nullptr) {
    for (int32_t i = 0; i < list->count; ++i)
      dropAllAtOnce(lan, static_cast<SmSession*>(list->items[i]));
    list->count = 0;
    traceFinished(lan);
    return;
  }
  // Cleared only after the test above has read it, so the next pass must show progress of its own.
  // Another walk thus follows only a pass that dropped a subject or was joined by a session.
  sm->removeProgress = 0;
  item->cursor = instance->nodeList;
  if (smTracingRemoval())
    rmanLog("metered op: reset REMOVE_SESSION: %s, subCount: %d, defunctSessions: %d.",
            lan->name != nullptr ? lan->name : "", instance->nodeCount, list->count);
}

// Frees the listed sessions without dropping their subjects: the counts stay as they are and no
// interest is withdrawn.
void smFreeRemovedSessions(RouterInterface* lan, WorkItem* item) {
  SessionManager* sm = lan->sessionManager;
  vexaDpa* list = item->defunctSessions;
  if (sm == nullptr || list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i)
    if (auto* session = static_cast<SmSession*>(list->items[i])) smFreeSession(sm, session);
  list->count = 0;
}

// Reaches only sessions still in the id index; those being removed are on a work item's list and
// are freed by smFreeRemovedSessions. Neither index is emptied, so their items point at freed
// memory and must not be looked up afterwards.
void smFreeSessionsAndSubjects(SessionManager* sm) {
  std::vector<SmSession*> sessions;
  if (vexaDpa* all = _vexaSublist_All(sm->sessions))
    for (int32_t i = 0; i < all->count; ++i) sessions.push_back(static_cast<SmSession*>(all->items[i]));
  for (SmSession* session : sessions) smFreeSession(sm, session);
  sm->currentSession = nullptr;
  for (SmSubject* record = sm->subjectList; record != nullptr;) {
    // Read before the record goes back to the pool, after which its link can no longer be relied
    // on.
    SmSubject* older = record->older;
    _vexaPool_Return(sm->subjectPool, record);
    record = older;
  }
  sm->subjectList = nullptr;
}

}  // namespace vexa::qvd
