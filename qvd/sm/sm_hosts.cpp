// The hosts of the network: HOST.START (a daemon that starts has no
// sessions yet), HOST.STATUS (a host not known yet is resynced), HOST.STOP
// and the daemon-restarted and data-loss reports, which end a host's
// sessions; after a data loss the host is held for 180 s before it is
// resynced, so that its status reports do not bring it back while the
// loss may still go on.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "message_fields.h"
#include "rman.h"
#include "sm.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

// Turns host advisories into moves between the session manager's pending, held and synced host
// tables. smOnHostAdvisory checks a message and passes its address and port, packed into one key,
// to the start, status or stop path. Start and stop both go through smRemoveHost, which takes the
// host out of a running resync before its sessions are removed. smOnHostStop also places a hold,
// whose timer later puts the host back among the pending ones.
constexpr uint32_t kNoAddress = 0xFFFFFFFF;
constexpr int32_t kKindElement = 5;

enum class HostKind { kStart, kStatus, kStop, kOther };

// Elements count from 1, so "a.b.c.d.START" gives kStart; a subject without a fifth element gives
// kOther.
HostKind kindOf(const void* subject) {
  const char* kind = _vexaSubject_GetToken(subject, kKindElement);
  if (kind == nullptr) return HostKind::kOther;
  if (std::strcmp(kind, "START") == 0) return HostKind::kStart;
  if (std::strcmp(kind, "STATUS") == 0) return HostKind::kStatus;
  if (std::strcmp(kind, "STOP") == 0) return HostKind::kStop;
  return HostKind::kOther;
}

// 0 and all ones name no host.
bool namesHost(HostKey key) {
  const uint32_t address = smHostAddress(key);
  return address != 0 && address != kNoAddress;
}

void traceHost(HostKind kind, RouterInterface* lan, HostKey key) {
  if (!smTracing()) return;
  const SmHostParts host = smHostParts(key);
  if (kind == HostKind::kStart)
    rmanLog("%s: host start from %s:%u.", smName(lan), host.address, host.port);
  else if (kind == HostKind::kStatus)
    rmanLog("%s: host status from %s:%u.", smName(lan), host.address, host.port);
  else
    rmanLog("%s: host stop from %s:%u.", smName(lan), host.address, host.port);
}

SmHold* holdOf(SessionManager* sm, HostKey key) {
  void* value = nullptr;
  return _vexaU64Hash_Get(sm->heldHosts, key, &value) == VEXA_SUCCESS ? static_cast<SmHold*>(value)
                                                                      : nullptr;
}

void removeSessionsOf(RouterInterface* lan, HostKey key) {
  SessionManager* sm = lan->sessionManager;
  vexaDpa* all = _vexaSublist_All(sm->sessions);
  if (all == nullptr) return;
  // The array is the sublist's until its next lookup: copied first.
  std::vector<SmSession*> gone;
  for (int32_t i = 0; i < all->count; ++i) {
    auto* session = static_cast<SmSession*>(all->items[i]);
    // The whole key must match, so daemons on one address with different ports keep separate
    // sessions.
    if (session->host == key) gone.push_back(session);
  }
  for (SmSession* session : gone) smRemoveSession(lan, session);
}

void onHostStart(RouterInterface* lan, HostKey key) {
  smRemoveHost(lan, key);
  traceHost(HostKind::kStart, lan, key);
  // Marked as synced without a resync: while idle, smOnListenStart drops listens from hosts that
  // are not in this table.
  _vexaU64Hash_Set(lan->sessionManager->syncedHosts, key, reinterpret_cast<void*>(uintptr_t{1}));
}

void onHostStatus(RouterInterface* lan, HostKey key) {
  SessionManager* sm = lan->sessionManager;
  traceHost(HostKind::kStatus, lan, key);
  if (smIsSynced(sm, key) || key == sm->currentHost || smIsPending(sm, key) || smIsHeld(sm, key))
    return;
  // If a resync is already running, adding the host is enough, as smResyncNextHost takes pending
  // hosts until none is left.
  if (smAddPending(sm, key) && sm->resyncState == kSmIdle) smResyncNextHost(lan);
}

}  // namespace

bool smAdvisoryFromHost(vexaMsg message) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return false;
  uint32_t router = 0;
  // A message that carries a "src" text or an "ro" address is not taken as a host's own.
  return fields::text(message, "src") == nullptr && !fields::address(message, "ro", &router);
}

// A missing "cid" is accepted as port 0, while one of another type is refused. The port is kept in
// network order, as smHostParts expects: 7500 (0x1D4C) becomes 0x4C1D on a little-endian machine.
bool smReadPort(vexaMsg message, uint16_t* port) {
  vexaMsgField field{};
  *port = 0;
  if (vexaMsg_GetFieldEx(message, "cid", &field, 0) != VEXA_SUCCESS) return true;
  if (field.type != VEXAMSG_U16) return false;
  *port = htons(field.data.u16);
  return true;
}

void smOnHostAdvisory(RouterInterface* lan, const void* subject, vexaMsg message) {
  if (lan->sessionManager == nullptr || subject == nullptr) return;
  const HostKind kind = kindOf(subject);
  if (kind == HostKind::kOther || !smAdvisoryFromHost(message)) return;
  uint32_t address = 0;
  uint16_t port = 0;
  if (!fields::address(message, "hostaddr", &address) || !smReadPort(message, &port)) return;
  const HostKey key = smHostKey(address, port);
  if (!namesHost(key)) return;
  switch (kind) {
    case HostKind::kStart:
      onHostStart(lan, key);
      break;
    case HostKind::kStatus:
      onHostStatus(lan, key);
      break;
    default:
      smRemoveHost(lan, key);
      break;
  }
}

void smRemoveHost(RouterInterface* lan, HostKey key) {
  SessionManager* sm = lan->sessionManager;
  if (sm == nullptr || !namesHost(key)) return;
  traceHost(HostKind::kStop, lan, key);
  // A held host's sessions were removed when the hold was placed, so ending the hold is enough.
  // This is also how a start cuts a hold short.
  if (SmHold* hold = holdOf(sm, key)) {
    smReleaseHold(sm, hold);
    return;
  }
  if (sm->resyncState != kSmIdle) {
    if (key == sm->currentHost) {
      timerglueCancel(&sm->answerTimer, kSmUnit, __LINE__);
      // Moving on also ends the current session's record, so that sm->currentSession does not
      // point to a session freed below.
      smResyncNextHost(lan);
    } else {
      // A host still waiting may have sessions from listens heard during
      // another host's resync: they go like those of any other host.
      _vexaU64Hash_Remove(sm->pendingHosts, key);
    }
  }
  removeSessionsOf(lan, key);
  _vexaU64Hash_Remove(sm->syncedHosts, key);
}

void smOnHostStop(RouterInterface* lan, HostKey key) {
  SessionManager* sm = lan->sessionManager;
  if (sm == nullptr || !namesHost(key)) return;
  // For a host already held this releases the old hold, so the new one runs its full time again.
  smRemoveHost(lan, key);
  auto* hold = static_cast<SmHold*>(std::calloc(1, sizeof(SmHold)));
  // Without memory for a hold the host is still removed, just not held.
  if (hold == nullptr) return;
  *hold = SmHold{nullptr, sm, sm->lanIndex, key};
  if (_vexaU64Hash_Set(sm->heldHosts, key, hold) != VEXA_SUCCESS) {
    std::free(hold);
    return;
  }
  timerglueCreate(&hold->timer, kSmHoldSeconds, smOnHoldExpired, hold, kSmUnit, __LINE__);
  // Without a timer nothing would end the hold by time, so it is given up at once.
  if (hold->timer == nullptr) smReleaseHold(sm, hold);
}

void smOnHoldExpired(void* closure) {
  auto* hold = static_cast<SmHold*>(closure);
  SessionManager* sm = hold->manager;
  RouterInterface* lan = smLanOf(sm);
  if (lan == nullptr || holdOf(sm, hold->key) != hold) return;
  // Copied because smReleaseHold frees the hold. The release comes before the resync, since
  // smRemoveHost would otherwise stop at the hold if the host did not answer.
  const HostKey key = hold->key;
  smReleaseHold(sm, hold);
  if (smAddPending(sm, key) && sm->resyncState == kSmIdle) smResyncNextHost(lan);
}

// Frees the hold, so the caller's pointer is dead afterwards. The table entry goes first, while
// the key can still be read.
void smReleaseHold(SessionManager* sm, SmHold* hold) {
  _vexaU64Hash_Remove(sm->heldHosts, hold->key);
  timerglueCancel(&hold->timer, kSmUnit, __LINE__);
  std::free(hold);
}

}  // namespace vexa::qvd
