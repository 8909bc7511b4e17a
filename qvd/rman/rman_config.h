// The routing configuration operations: router instances, their local
// networks, neighbours and subjects, accept-any, the per-neighbour backlog
// limit, border forwarding policies and the routing log switches. The
// administration pages, the XML import and the replay of the stored
// configuration change routing only through these.
//
// Each operation checks its arguments in a fixed order, writes its record
// to the daemon's store file first when one is open (1000 an instance,
// 1001 a local network, 1002 a neighbour; each one message), builds the
// router state, and writes a configuration-change line. A later refusal
// deletes the record again. Operations that take an error buffer empty it
// first; a refusal's sentence goes into it (cut to its size; callers pass
// 512 bytes) and is logged as a configuration change. Statuses: 0, 1, 3
// invalid argument, 5 arguments conflict, 19, 27 not permitted, 35 not
// found, 67, 91 already exists, and the record store's.
//
// Each operation takes the routing lock (and enters the instance) itself;
// call them with no engine lock held. Ports are TCP ports in network
// order; texts are the caller's and are copied.
#pragma once

#include <cstdint>

#include "rman.h"
#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr uint32_t kMaxLinkCost = 100;
inline constexpr uint32_t kMaxBacklogLimitKb = 4194303;
inline constexpr uint32_t kAllOnesAddress = 0xFFFFFFFF;

// The shared checks: true when the argument passes; else its sentence is
// in the buffer (the caller returns 3, or 5 for the port checks).
bool rmanCheckName(const char* name, char* errorText, uint32_t errorTextSize);
bool rmanCheckLinkCost(uint32_t cost, char* errorText, uint32_t errorTextSize);
// The instance already listens on the port with another link kind, or
// bound to another local interface address.
bool rmanCheckLocalPortKind(RouterInstance* instance, uint16_t port, int32_t kind, char* errorText,
                            uint32_t errorTextSize);
bool rmanCheckLocalPortInterface(RouterInstance* instance, uint32_t address, uint16_t port,
                                 char* errorText, uint32_t errorTextSize);
// The address of a host text (all ones when unresolved): a dotted address
// wins over the lookup; *keepText is false when the text is a dotted
// address equal to what the lookup gives.
uint32_t rmanResolveHost(const char* text, bool* keepText);
// "Any-name at <host>", the name of a neighbour defined without one.
void rmanAnyNeighborName(const char* host, char* name, uint32_t size);

// The records of the operations: rmanStoreOpen, rmanWriteRecord and
// rmanNewRecordMessage (rman.h).

vexaStatus rmanAddInstance(const char* name, uint32_t borderLevel, char* errorText,
                           uint32_t errorTextSize);
// rmanRemoveInstance: rman_entry.h.

// The key of the instance that holds the named instance's local network:
// in border mode the zone instance that carries it, else the instance.
const char* rmanLocalNetworkHolder(const char* instance, const char* lanName);

struct LocalNetworkRequest {
  const char* instance = nullptr;
  const char* lanName = nullptr;
  const char* serviceText = nullptr;  // may be none
  const char* networkText = nullptr;  // may be none
  int32_t ha = 0;
  uint32_t cost = 1;
  bool defaultPolicies = false;
};
vexaStatus rmanAddLocalNetwork(const LocalNetworkRequest& request, char* errorText,
                               uint32_t errorTextSize);
// 0 also when there is no such local network (nothing logged).
vexaStatus rmanRemoveLocalNetwork(const char* instance, const char* lanName);

vexaStatus rmanAddExportSubject(const char* instance, const char* lanName, const char* subject,
                                char* errorText, uint32_t errorTextSize);
vexaStatus rmanAddImportSubject(const char* instance, const char* lanName, const char* subject,
                                uint32_t weight, char* errorText, uint32_t errorTextSize);
vexaStatus rmanRemoveExportSubject(const char* instance, const char* lanName, const char* subject);
vexaStatus rmanRemoveImportSubject(const char* instance, const char* lanName, const char* subject);

struct NeighborRequest {
  const char* instance = nullptr;
  const char* name = nullptr;  // none: "Seek Any", named from the host
  const char* hostText = nullptr;
  uint16_t remotePort = 0;
  const char* localInterfaceText = nullptr;
  uint16_t localPort = 0;
  uint32_t cost = 1;
  bool tls = false;
  const char* peerPem = nullptr;
  bool compression = false;
  bool defaultPolicies = false;
  // The stored record the neighbour comes from (the replay, while the
  // store is withheld); 0: the add writes its own when a store is open.
  uint64_t recordId = 0;
};
// 0 with the index of the neighbour made in *index (optional).
vexaStatus rmanAddNeighbor(const NeighborRequest& request, char* errorText, uint32_t errorTextSize,
                           int32_t* index = nullptr);
// 0 also when there is no such neighbour (nothing logged).
vexaStatus rmanRemoveNeighbor(const char* instance, const char* name);

vexaStatus rmanEnableAnyNeighbor(const char* instance, const char* localInterfaceText,
                                 uint16_t localPort, uint32_t cost, bool compression,
                                 char* errorText, uint32_t errorTextSize);
vexaStatus rmanDisableAnyNeighbor(const char* instance);
// The limit in KB as a decimal text (none: 0, no limit).
vexaStatus rmanSetNeighborBacklogLimit(const char* instance, const char* limitText, char* errorText,
                                       uint32_t errorTextSize);

vexaStatus rmanConfigureBorderPolicy(const char* instance, const char* from, const char* to,
                                     const char* subject, bool allow, bool firstBorderOnly,
                                     uint64_t recordId, char* errorText, uint32_t errorTextSize);
vexaStatus rmanAddDefaultInboxPolicies(const char* instance, const char* newInterface,
                                       char* errorText, uint32_t errorTextSize);

// The routing log switches (bit 1 connections, 2 subject interest, 4
// subject data), kept in the daemon's general record: 0 or the store's
// status (the old switches then stay).
vexaStatus rmanSetLogging(uint32_t flags, char* errorText, uint32_t errorTextSize);

// Rewrites the instance's record 1000 (instance entered) with the name,
// "blvl" 1 in border mode, and the accept-any values and limit that are
// set: 0 or the first failing status; the message built is handed to the
// caller, who destroys it (*message may be none on failure).
struct AcceptAnySettings {
  const char* interfaceText = nullptr;
  uint16_t port = 0;  // 0: accept-any off
  uint32_t cost = 0;
  uint32_t compression = 0;
};
vexaStatus rmanWriteInstanceRecord(RouterInstance* instance, const char* name,
                                   const AcceptAnySettings& acceptAny, uint32_t limitKb,
                                   vexaMsg* message);

}  // namespace vexa::qvd
