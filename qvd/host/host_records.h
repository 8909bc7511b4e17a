// HostRecord: what a daemon knows of another daemon heard on one of its
// services: its address and reuse-port number, start time, administration
// addresses, version text and name, and the silence timer that publishes
// a local HOST.STOP for it when it has not been heard for the silence
// period (300 s) and then forgets it.
//
// Locking and references: the records live in their service's host table
// under the service lock; every field is read and written under it. A
// record holds one reference to its service. References: the table's and
// the silence timer's (dropped by the timer's completion); the last frees
// the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host_periods.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;

struct HostRecord {
  std::atomic<int32_t> references{1};
  DaemonService* service = nullptr;
  uint32_t address = 0;  // network order
  uint16_t id = 0;       // reuse-port number, network order
  int32_t startTime = 0;
  uint32_t httpAddress = 0, httpsAddress = 0;
  uint16_t httpPort = 0, httpsPort = 0;
  std::string version;
  std::string name;  // from the host-lookup listener, empty until then
  vexaEvent timer = 0;

  uint64_t key() const { return uint64_t{address} << 32 | id; }
};

inline uint64_t hostKey(uint32_t address, uint16_t id) { return uint64_t{address} << 32 | id; }

// Service locked. Makes a record from a HOST.START or HOST.STATUS in its
// data view and enters it in the host table: 0 or 19.
vexaStatus createHostRecord(DaemonService* service, uint32_t address, uint16_t id, vexaMsg advisory,
                            HostRecord** out);
HostRecord* findHostRecord(DaemonService* service, uint32_t address, uint16_t id);
// Takes what a later advisory adds: a start time when none is known, the
// administration addresses when none are known.
void refreshHostRecord(HostRecord* record, vexaMsg advisory);
// (Re)arms the silence timer: 0 or the timer's status.
vexaStatus armHostSilence(HostRecord* record);
// Stops the timer, takes the record out of the table when asked and drops
// the table's reference.
void destroyHostRecord(HostRecord* record, bool removeFromTable);
// Every record of the service (service destruction).
void destroyAllHostRecords(DaemonService* service);

// The version text of an advisory's "ver": cut at the first blank, " Beta"
// added when the text holds "Beta"; "pre 4.0.0" without it.
std::string hostVersionText(const char* ver);

}  // namespace vexa::qvd
