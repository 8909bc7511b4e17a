// The host table of a service: records made from the first START or
// STATUS of another daemon, refreshed by each later advisory, forgotten on
// its STOP, after the silence period or with the service.
#include "host_records.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "daemon.h"
#include "daemon_service.h"
#include "event_manager.h"
#include "host_status.h"
#include "options.h"

namespace vexa::qvd {
namespace {

// Keeps host records alive by counting references. createHostRecord puts a record into the
// service's table with the count at 1, and armHostSilence adds one for the timer, given back when
// the timer's destruction completes. destroyHostRecord ends both: it stops the timer and drops the
// table's reference, and whoever releases last frees the record and its hold on the service. The
// table, the timer handle and the pending lookups change under the service lock, which is how a
// late timer run can tell that it no longer counts.
void retainRecord(HostRecord* record) { record->references.fetch_add(1); }

// fetch_sub returns the count before the subtraction, so 1 means that this was the last reference.
void releaseRecord(HostRecord* record) {
  if (record->references.fetch_sub(1) != 1) return;
  if (record->service != nullptr) serviceRelease(record->service);
  delete record;
}

// The timer's completion: its reference on the record goes.
void onSilenceTimerDone(vexaEvent, void* closure) {
  releaseRecord(static_cast<HostRecord*>(closure));
}

void stopSilenceTimer(HostRecord* record) {
  if (record->timer == 0) return;
  vexaEvent timer = record->timer;
  // Cleared before the destruction, so a run of the old timer that is waiting for the service lock
  // finds a different handle and does nothing.
  record->timer = 0;
  // When the destruction is refused, the completion is not counted on and the timer's reference is
  // dropped here instead.
  if (vexaEvent_DestroyEx(timer, onSilenceTimerDone) != VEXA_SUCCESS) releaseRecord(record);
}

// The daemon was not heard for the silence period: one local HOST.STOP,
// then the record is forgotten.
void onSilenceTimer(vexaEvent event, vexaMsg, void* closure) {
  auto* record = static_cast<HostRecord*>(closure);
  DaemonService* service = record->service;
  serviceLock(service);
  // The record may have been re-armed or destroyed while this run waited for the lock; then the
  // handle differs and the run is stale.
  if (record->timer == event && service->alive) {
    auto found = service->hosts.find(record->key());
    if (found != service->hosts.end() && found->second == record) {
      // Forgotten before the stop goes out: the stop comes back to this
      // service's own host handler, which must not find the record again.
      const uint32_t address = record->address;
      // Address and id are copied out because the record may be freed by destroyHostRecord.
      const uint16_t id = record->id;
      destroyHostRecord(record, true);
      sendHostStop(service, address, id, true, true);
    }
  }
  serviceUnlock(service);
}

bool fieldText(vexaMsg message, const char* name, const char** text) {
  return vexaMsg_GetStringEx(message, name, text, 0) == VEXA_SUCCESS && *text != nullptr;
}

// Asks the host-lookup listener for the name of the host (service locked).
void requestHostName(DaemonService* service, HostRecord* record) {
  // A key stays in pendingLookups from the request until resolveHostName answers or the record is
  // destroyed, so one host has at most one lookup under way.
  if (!options().http || service->pendingLookups.count(record->key()) != 0) return;
  try {
    service->pendingLookups.insert(record->key());
  } catch (const std::bad_alloc&) {
    return;
  }
  vexaMsg request = nullptr;
  vexaStatus status = vexaMsg_Create(&request);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, kHostLookupSubject);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(request, "port", service->port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPAddr32Ex(request, "ipaddr", record->address, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU16Ex(request, "cid", ntohs(record->id), 0);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request);
  // Nobody will answer a request that was not sent; the key is removed so that a later record of
  // this host can ask again.
  if (status != VEXA_SUCCESS) service->pendingLookups.erase(record->key());
  if (request != nullptr) vexaMsg_Destroy(request);
}

}  // namespace

std::string hostVersionText(const char* ver) {
  if (ver == nullptr) return "pre 4.0.0";
  std::string text(ver, std::strcspn(ver, " "));
  // The whole text is searched, not the part kept: "8.5.2 Beta 3" is cut to "8.5.2" and becomes
  // "8.5.2 Beta".
  if (std::strstr(ver, "Beta") != nullptr) text += " Beta";
  return text;
}

// The key must not be in the table yet, since emplace would keep the old entry and leave the new
// record outside; handleHostAdvisory looks it up first. The silence timer is not started here,
// that is the caller's next step.
vexaStatus createHostRecord(DaemonService* service, uint32_t address, uint16_t id, vexaMsg advisory,
                            HostRecord** out) {
  auto* record = new (std::nothrow) HostRecord;
  if (record == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  record->address = address;
  record->id = id;
  const char* ver = nullptr;
  try {
    record->version = hostVersionText(fieldText(advisory, "ver", &ver) ? ver : nullptr);
    service->hosts.emplace(record->key(), record);
  } catch (const std::bad_alloc&) {
    delete record;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Retained after the table insert succeeded, so the failure path above can delete the record
  // without giving back a service reference.
  serviceRetain(service);
  record->service = service;
  refreshHostRecord(record, advisory);
  requestHostName(service, record);
  *out = record;
  return VEXA_SUCCESS;
}

HostRecord* findHostRecord(DaemonService* service, uint32_t address, uint16_t id) {
  auto found = service->hosts.find(hostKey(address, id));
  return found != service->hosts.end() ? found->second : nullptr;
}

void refreshHostRecord(HostRecord* record, vexaMsg advisory) {
  uint32_t up = 0;
  // Set once and then kept: with the clock at 5000 and "up" 60 the start time is 4940.
  if (record->startTime == 0 && vexaMsg_GetU32Ex(advisory, "up", &up, 0) == VEXA_SUCCESS)
    record->startTime = cachedClock() - static_cast<int32_t>(up);
  // The first advisory that brings a port settles all four values; later changes are not taken
  // over. The results below are not checked because a sender may leave these fields out.
  if (record->httpPort != 0 || record->httpsPort != 0) return;
  vexaMsg_GetIPAddr32Ex(advisory, "httpaddr", &record->httpAddress, 0);
  vexaMsg_GetIPPort16Ex(advisory, "httpport", &record->httpPort, 0);
  vexaMsg_GetIPAddr32Ex(advisory, "hsaddr", &record->httpsAddress, 0);
  vexaMsg_GetIPPort16Ex(advisory, "hsport", &record->httpsPort, 0);
}

vexaStatus armHostSilence(HostRecord* record) {
  stopSilenceTimer(record);
  // The timer needs its reference before it exists, as it may fire right away. Each advisory
  // restarts the period, so silence is measured from the last one heard.
  retainRecord(record);
  vexaStatus status = vexaEvent_CreateTimer(&record->timer, vexa::events::kTimerQueue,
                                            onSilenceTimer, hostSilenceSeconds(), record);
  if (status != VEXA_SUCCESS) {
    record->timer = 0;
    releaseRecord(record);
  }
  return status;
}

void destroyHostRecord(HostRecord* record, bool removeFromTable) {
  DaemonService* service = record->service;
  if (removeFromTable) {
    // The entry is erased when it is this very record, not another one under the same key. Callers
    // must not use the record after this function.
    auto found = service->hosts.find(record->key());
    if (found != service->hosts.end() && found->second == record) service->hosts.erase(found);
    service->pendingLookups.erase(record->key());
  }
  stopSilenceTimer(record);
  releaseRecord(record);
}

void destroyAllHostRecords(DaemonService* service) {
  // The table is moved out first so that the loop walks a container nobody else changes; clear
  // then makes the moved-from table definitely empty.
  auto records = std::move(service->hosts);
  service->hosts.clear();
  service->pendingLookups.clear();
  for (auto& [key, record] : records) destroyHostRecord(record, false);
}

}  // namespace vexa::qvd
