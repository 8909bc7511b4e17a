// The inbox monitor: watches the daemon advisories that mean the owner of
// an inbox is gone (its host stopped, its session stopped, its transport
// became unreachable) and calls back once when one of them arrives.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "transport_record.h"
#include "util/alloc_guard.h"

// Subscribes to three daemon advisories derived from an inbox name and reports the first match
// through a callback. vexaInboxMonitor_Create parses the inbox, builds the subjects and makes one
// listener for each; the listener callbacks filter messages and go through fire, which lets only
// the first match out. Destruction is asynchronous: the record is freed by whichever dropReference
// brings the count to zero, in DestroyEx or in a listener's completion. The mutex guards the
// count, the active flag and the callback field, which holds the watch callback first and the
// destroy completion afterwards.
struct vexaInboxMonitorRecord {
  vexaMutex lock;
  // Stays at 1 while the monitor watches; a listener's share is added only in destroyListeners and
  // given back by onListenerGone.
  int32_t references;  // the creation's and one per listener event
  bool active;         // until it fired or is destroyed
  vexaEvent listeners[3];
  vexaInboxMonitorCallback callback;
  void* closure;
  std::string host;
  std::string session;
  uint16_t cid;
};

namespace vexa::transport {
namespace {

constexpr size_t kMaxHost = 24;
constexpr size_t kMaxSession = 199;

// Splits "_INBOX.<host>.<rest>" into the host, the session (everything up
// to the last '.') and the cid of a "U<hex>" element after the host.
vexaStatus parseInbox(std::string_view inbox, vexaInboxMonitorRecord& monitor) {
  constexpr std::string_view kPrefix = "_INBOX";
  if (!inbox.starts_with(kPrefix)) return VEXA_INVALID_SUBJECT;
  if (inbox.size() <= kPrefix.size() || inbox[kPrefix.size()] != '.') return VEXA_INVALID_SUBJECT;
  std::string_view rest = inbox.substr(kPrefix.size() + 1);
  // Traced for "_INBOX.7F000001.U1F.ABC.1": host is "7F000001", session is "7F000001.U1F.ABC" and
  // cid is 0x1F. The session begins with the host because both are cut from the start of rest.
  size_t hostEnd = rest.find('.');
  std::string_view host = rest.substr(0, hostEnd);
  if (host.empty()) return VEXA_INVALID_SUBJECT;
  if (host.size() > kMaxHost) return VEXA_MEMORY_ALLOCATION_FAILED;
  size_t sessionEnd = rest.rfind('.');
  if (sessionEnd == std::string_view::npos || sessionEnd == 0) return VEXA_INVALID_SUBJECT;
  std::string_view session = rest.substr(0, sessionEnd);
  if (session.size() > kMaxSession) return VEXA_MEMORY_ALLOCATION_FAILED;
  monitor.cid = 0;
  if (hostEnd != std::string_view::npos && hostEnd + 1 < rest.size() && rest[hostEnd + 1] == 'U') {
    std::string_view after = rest.substr(hostEnd + 2);
    size_t cidEnd = after.find('.');
    if (cidEnd == std::string_view::npos || cidEnd == 0) return VEXA_INVALID_SUBJECT;
    std::string hex(after.substr(0, cidEnd));
    char* end = nullptr;
    unsigned long cid = std::strtoul(hex.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so anything left over rejects the
    // element. Numbers too large for unsigned long come back as its maximum and fail the 0xFFFF
    // test.
    if (*end != '\0' || cid > 0xFFFF) return VEXA_INVALID_SUBJECT;
    monitor.cid = static_cast<uint16_t>(cid);
  }
  monitor.host.assign(host);
  monitor.session.assign(session);
  return VEXA_SUCCESS;
}

void dropReference(vexaInboxMonitorRecord* monitor) {
  __vexaMutex_Lock(&monitor->lock);
  bool last = --monitor->references == 0;
  __vexaMutex_Unlock(&monitor->lock);
  if (!last) return;
  __vexaMutex_Destroy(&monitor->lock);
  // By now the field holds the completion given to vexaInboxMonitor_DestroyEx, or null. It runs
  // before the delete, but the mutex is already gone, so the completion can use the handle only to
  // identify the monitor.
  if (monitor->callback != nullptr) monitor->callback(monitor, monitor->closure);
  delete monitor;
}

// Calls the watch callback the first time only.
void fire(vexaInboxMonitorRecord* monitor) {
  __vexaMutex_Lock(&monitor->lock);
  bool wasActive = monitor->active;
  // Test and clear happen in one locked step, so two advisories arriving together cannot both see
  // true. The call is made after the unlock, which lets the callback destroy the monitor without
  // meeting a lock held here.
  monitor->active = false;
  vexaInboxMonitorCallback callback = monitor->callback;
  __vexaMutex_Unlock(&monitor->lock);
  if (wasActive && callback != nullptr) callback(monitor, monitor->closure);
}

bool hasWildcards(vexaMsg message) {
  const void* subject = _vexaMsg_FindSendSubject(message);
  return subject == nullptr || _vexaSubject_HasWildCards(subject);
}

bool stringFieldIs(vexaMsg message, const char* name, const std::string& expected) {
  const char* value = nullptr;
  return vexaMsg_GetStringEx(message, name, &value, 0) == VEXA_SUCCESS && value != nullptr &&
         expected == value;
}

void onHostStop(vexaEvent, vexaMsg message, void* closure) {
  auto* monitor = static_cast<vexaInboxMonitorRecord*>(closure);
  if (hasWildcards(message)) return;
  uint16_t cid = 0;
  // An advisory with no readable cid, or with cid 0, fires whatever the inbox's cid is.
  if (vexaMsg_GetIPPort16Ex(message, "cid", &cid, 0) != VEXA_SUCCESS) cid = 0;
  if (cid == 0 || cid == monitor->cid) fire(monitor);
}

void onSessionStop(vexaEvent, vexaMsg message, void* closure) {
  auto* monitor = static_cast<vexaInboxMonitorRecord*>(closure);
  if (!hasWildcards(message) && stringFieldIs(message, "id", monitor->session)) fire(monitor);
}

void onUnreachable(vexaEvent, vexaMsg message, void* closure) {
  auto* monitor = static_cast<vexaInboxMonitorRecord*>(closure);
  if (!hasWildcards(message) && stringFieldIs(message, "tport", monitor->session)) fire(monitor);
}

void onListenerGone(vexaEvent, void* closure) {
  dropReference(static_cast<vexaInboxMonitorRecord*>(closure));
}

// Destroys the listener events that exist; each drops its reference once
// it is gone.
void destroyListeners(vexaInboxMonitorRecord* monitor) {
  for (vexaEvent& listener : monitor->listeners) {
    if (listener == 0) continue;
    // Counted before the call, because the completion may run on another thread before it returns;
    // the caller's lock makes that dropReference wait. With three listeners the count goes from 1
    // to 4, and a failed destroy takes its share back.
    ++monitor->references;
    if (vexaEvent_DestroyEx(listener, onListenerGone) != VEXA_SUCCESS) --monitor->references;
    listener = 0;
  }
}

// The advisory subjects the monitor listens to.
struct WatchedSubjects {
  std::string texts[3];
};

void watchedSubjects(const vexaInboxMonitorRecord& monitor, WatchedSubjects& subjects) {
  subjects.texts[0] = "_QV.INFO.SYSTEM.HOST.STOP." + monitor.host;
  subjects.texts[1] = "_QV.INFO.SYSTEM.SESSION.STOP." + monitor.host;
  subjects.texts[2] = "_QV.INFO.SYSTEM.UNREACHABLE.TRANSPORT." + monitor.session;
}

vexaStatus createListeners(vexaInboxMonitorRecord* monitor, vexaQueue queue,
                           vexaTransport transport, const WatchedSubjects& watched) {
  const std::string* subjects = watched.texts;
  const vexaEventCallback callbacks[3] = {onHostStop, onSessionStop, onUnreachable};
  vexaStatus combined = VEXA_SUCCESS;
  for (int i = 0; i < 3; ++i) {
    // A failure does not end the loop; the listeners that were made stay in the array for
    // destroyListeners to find.
    combined |= vexaEvent_CreateListener(&monitor->listeners[i], queue, callbacks[i], transport,
                                         subjects[i].c_str(), monitor);
  }
  return combined;
}

}  // namespace
}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus vexaInboxMonitor_Create(vexaInboxMonitor* out, vexaQueue queue,
                                   vexaInboxMonitorCallback callback, vexaTransport transport,
                                   const char* inbox, void* closure) {
  if (out == nullptr || inbox == nullptr) return VEXA_INVALID_ARGUMENT;
  auto* monitor = new (std::nothrow) vexaInboxMonitorRecord{};
  if (monitor == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  __vexaMutex_Create(&monitor->lock);
  monitor->references = 1;
  monitor->active = true;
  monitor->callback = callback;
  monitor->closure = closure;
  // The texts are made before the monitor's lock is taken.
  WatchedSubjects subjects;
  vexaStatus status = vexa::guardAllocation([&] {
    vexaStatus parsed = parseInbox(inbox, *monitor);
    if (parsed == VEXA_SUCCESS) watchedSubjects(*monitor, subjects);
    return parsed;
  });
  if (status == VEXA_SUCCESS) {
    // Held while the listeners are made, so an advisory that arrives meanwhile waits in fire until
    // the outcome is settled; after a failure it finds active false.
    __vexaMutex_Lock(&monitor->lock);
    status = createListeners(monitor, queue, transport, subjects);
    if (status != VEXA_SUCCESS) {
      monitor->active = false;
      monitor->callback = nullptr;
      destroyListeners(monitor);
    }
    __vexaMutex_Unlock(&monitor->lock);
  }
  if (status != VEXA_SUCCESS) {
    monitor->callback = nullptr;
    dropReference(monitor);
    return status;
  }
  *out = monitor;
  return VEXA_SUCCESS;
}

vexaStatus vexaInboxMonitor_Destroy(vexaInboxMonitor monitor) {
  return vexaInboxMonitor_DestroyEx(monitor, nullptr);
}

vexaStatus vexaInboxMonitor_DestroyEx(vexaInboxMonitor monitor,
                                      vexaInboxMonitorCallback completion) {
  if (monitor == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaMutex_Lock(&monitor->lock);
  monitor->callback = completion;
  // Keeps a late advisory from calling the completion as if it were the watch callback.
  monitor->active = false;
  destroyListeners(monitor);
  __vexaMutex_Unlock(&monitor->lock);
  // Gives up the creation's reference. The record may be freed here or by a listener's completion
  // at any moment after, so nothing may read monitor below.
  dropReference(monitor);
  return VEXA_SUCCESS;
}

}  // extern "C"
