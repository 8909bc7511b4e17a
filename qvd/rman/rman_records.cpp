// The stored routing configuration read back at start: the instances
// (record 1000) in the first scan, then local networks (1001), neighbours
// (1002) and forwarding policies (1004), through the configuration
// operations. The store is withheld meanwhile, so the operations write
// nothing; each object made keeps the id of the record it came from.
//
// A record is read at its length, checked and decoded as a message; a
// field of another type than its own counts as missing (an optional one
// takes its default). A record that cannot be read, decoded or applied is
// logged with its status and skipped: the daemon always starts.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "message_fields.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_entry.h"
#include "router.h"

namespace vexa::qvd {
namespace {

using fields::flag;
using fields::port;
using fields::text;
using fields::u32;

constexpr uint32_t kDefaultCost = 1;
constexpr uint32_t kErrorTextSize = 512;
constexpr uint64_t kMaxRecordLength = 64u << 20;

std::atomic<ReplayObserver> replayObserver{nullptr};

void observe(int scan, uint64_t id, uint64_t kind) {
  if (ReplayObserver observer = replayObserver.load()) observer(scan, id, kind);
}

void instanceFailure(vexaStatus status) {
  _vexa_derror("Failure processing instance configuration record: %s. Ignoring record.",
               vexaStatus_GetText(status));
}

void configFailure(vexaStatus status) {
  _vexa_derror("Failure processing configuration record: %s. Ignoring record.",
               vexaStatus_GetText(status));
}

// The record's message: 0 with it (the caller destroys it), 19, or the
// store's or decoder's status.
vexaStatus readRecord(vexaDr* store, uint64_t id, uint64_t length, vexaMsg* message) {
  *message = nullptr;
  if (length == 0 || length > kMaxRecordLength) return VEXA_CORRUPT_MESSAGE;
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaStatus status = _vexaDr_Get(store, id, bytes.data(), static_cast<int32_t>(length));
      status != VEXA_SUCCESS)
    return status;
  return _vexaMsg_CreateFromBytesChecked(message, bytes.data(), static_cast<uint32_t>(length));
}

bool unnamed(const vexaMsgField& field) { return field.name == nullptr || field.name[0] == '\0'; }

// The first unnamed string field of a message (a policy's destination).
const char* unnamedText(vexaMsg message) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS && unnamed(field) &&
        fields::isText(field))
      return field.data.str;
  }
  return nullptr;
}

// Gives the interface of that index in the named instance the record id:
// false when the instance or the interface is not there.
bool attachRecord(const char* instance, int32_t index, uint64_t id) {
  RouterInstance* entered = nullptr;
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return false;
  RouterInterface* at = interfaceAt(entered, index);
  const bool found =
      at != nullptr && index > 0 && (at->isNeighbor || isLocalNetwork(entered, index));
  if (found) at->configRecordId = id;
  rmanLeave(kRmanUnit, __LINE__);
  return found;
}

int32_t localNetworkIndex(const char* instance, const char* lanName) {
  int32_t index = -1;
  RouterInstance* entered = nullptr;
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return index;
  index = routerFindLocalNetwork(lanName);
  rmanLeave(kRmanUnit, __LINE__);
  return index;
}

void replayInstance(vexaMsg record, uint64_t id) {
  const char* name = text(record, "inst");
  if (name == nullptr) return instanceFailure(VEXA_NOT_FOUND);
  char error[kErrorTextSize];
  // No hold of the routing lock across the operations: accept-any resolves
  // its interface text.
  vexaStatus status = rmanAddInstance(name, u32(record, "blvl", 0), error, sizeof error);
  if (status != VEXA_SUCCESS) return instanceFailure(status);
  bool limited = false;
  const uint32_t limit = u32(record, "lim", 0, &limited);
  if (limited)
    rmanSetNeighborBacklogLimit(name, std::to_string(limit).c_str(), error, sizeof error);
  uint16_t acceptPort = 0;
  if (port(record, "lprt", &acceptPort)) {
    status = rmanEnableAnyNeighbor(name, text(record, "ladr"), acceptPort,
                                   u32(record, "cost", kDefaultCost), u32(record, "compr", 0) != 0,
                                   error, sizeof error);
    if (status != VEXA_SUCCESS) {
      rmanRemoveInstance(name);
      return instanceFailure(status);
    }
  }
  RouterInstance* entered = nullptr;
  if (rmanEnter(&entered, 0, name, kRmanUnit, __LINE__)) {
    entered->configRecordId = id;
    rmanLeave(kRmanUnit, __LINE__);
  }
}

// The subject fields of a rewritten 1001 record, in order: "isubj" with
// the weight of a directly following "iw8", and "esubj".
vexaStatus replaySubjects(vexaMsg record, const char* instance, const char* lanName) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(record, &count) != VEXA_SUCCESS) return VEXA_CORRUPT_MESSAGE;
  char error[kErrorTextSize];
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(record, &field, i) != VEXA_SUCCESS) return VEXA_CORRUPT_MESSAGE;
    if (field.type != VEXAMSG_SUBJECT || field.name == nullptr) continue;
    const bool import = std::strcmp(field.name, "isubj") == 0;
    if (!import && std::strcmp(field.name, "esubj") != 0) continue;
    char subject[VEXA_SUBJECT_BUFFER_SIZE];
    if (!_vexaSubject_ToString(subject, sizeof subject, field.data.buf))
      return VEXA_INVALID_SUBJECT;
    vexaStatus status;
    if (import) {
      uint32_t weight = kDefaultImportWeight;
      vexaMsgField next{};
      if (i + 1 < count && vexaMsg_GetFieldByIndex(record, &next, i + 1) == VEXA_SUCCESS &&
          next.type == VEXAMSG_U32 && next.name != nullptr && std::strcmp(next.name, "iw8") == 0) {
        weight = next.data.u32;
        ++i;
      }
      status = rmanAddImportSubject(instance, lanName, subject, weight, error, sizeof error);
    } else {
      status = rmanAddExportSubject(instance, lanName, subject, error, sizeof error);
    }
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

void replayLocalNetwork(vexaMsg record, uint64_t id) {
  LocalNetworkRequest request;
  request.instance = text(record, "inst");
  request.lanName = text(record, "lan");
  if (request.instance == nullptr || request.lanName == nullptr)
    return configFailure(VEXA_NOT_FOUND);
  request.serviceText = text(record, "serv");
  request.networkText = text(record, "net");
  request.cost = u32(record, "cost", kDefaultCost);
  char error[kErrorTextSize];
  vexaStatus status = rmanAddLocalNetwork(request, error, sizeof error);
  if (status == VEXA_ALREADY_EXISTS)
    _vexa_derror(
        "Local network %s is already defined. While the presence of duplicate lan records will "
        "not cause errors during daemon operations, it is symptomatic of past problems during "
        "configuration. Please verify the configuration of %s. Once the configuration has been "
        "verified this warning message can be safely ignored. If you wish to prevent this warning "
        "message from appearing again, please delete the configuration for %s and restart the "
        "daemon.",
        request.lanName, request.lanName, request.lanName);
  if (status != VEXA_SUCCESS) return configFailure(status);
  RoutingLock hold;
  const char* holder = rmanLocalNetworkHolder(request.instance, request.lanName);
  if (!attachRecord(holder, localNetworkIndex(holder, request.lanName), id))
    return configFailure(VEXA_NOT_FOUND);
  if (status = replaySubjects(record, request.instance, request.lanName); status != VEXA_SUCCESS)
    configFailure(status);
}

void replayNeighbor(vexaMsg record, uint64_t id) {
  NeighborRequest request;
  request.instance = text(record, "inst");
  const char* name = text(record, "nnam");
  if (request.instance == nullptr || name == nullptr || !port(record, "lprt", &request.localPort))
    return configFailure(VEXA_NOT_FOUND);
  request.name = u32(record, "anyn", 0) != 0 ? nullptr : name;
  request.hostText = text(record, "nadr");
  port(record, "rprt", &request.remotePort);
  request.localInterfaceText = text(record, "ladr");
  request.cost = u32(record, "cost", kDefaultCost);
  request.tls = flag(record, "ssl");
  request.peerPem = text(record, "peer");
  request.compression = u32(record, "compr", 0) != 0;
  // The add gives the id to the interface it makes, also when several
  // share a name (neighbours defined without one); its host lookups run
  // without the routing lock.
  request.recordId = id;
  char error[kErrorTextSize];
  if (vexaStatus status = rmanAddNeighbor(request, error, sizeof error); status != VEXA_SUCCESS)
    return configFailure(status);
}

// Each unnamed message field holds one destination: its unnamed string,
// and "locl" for the first-border-only flag.
void replayBorderPolicy(vexaMsg record, uint64_t id) {
  const char* instance = text(record, "inst");
  const char* subject = text(record, "esubj");
  const char* from = text(record, "nnam");
  if (instance == nullptr || subject == nullptr || from == nullptr)
    return configFailure(VEXA_NOT_FOUND);
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(record, &count) != VEXA_SUCCESS)
    return configFailure(VEXA_CORRUPT_MESSAGE);
  char error[kErrorTextSize];
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(record, &field, i) != VEXA_SUCCESS)
      return configFailure(VEXA_CORRUPT_MESSAGE);
    if (field.type != VEXAMSG_MSG || !unnamed(field)) continue;
    const char* to = unnamedText(field.data.msg);
    if (to == nullptr) return configFailure(VEXA_NOT_FOUND);
    const bool firstBorderOnly = u32(field.data.msg, "locl", 0) != 0;
    if (vexaStatus status = rmanConfigureBorderPolicy(instance, from, to, subject, true,
                                                      firstBorderOnly, id, error, sizeof error);
        status != VEXA_SUCCESS)
      return configFailure(status);
  }
}

}  // namespace

void setReplayObserverForTest(ReplayObserver observer) { replayObserver.store(observer); }

int64_t rmanReadInstanceRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void*) {
  observe(1, id, kind);
  if (kind != kInstanceRecordKind) return 0;
  vexaMsg record = nullptr;
  if (vexaStatus status = readRecord(store, id, length, &record); status != VEXA_SUCCESS) {
    instanceFailure(status);
    return 0;
  }
  replayInstance(record, id);
  vexaMsg_Destroy(record);
  return 0;
}

int64_t rmanReadConfigRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void*) {
  observe(2, id, kind);
  void (*replay)(vexaMsg, uint64_t) = kind == kLocalNetworkRecordKind   ? replayLocalNetwork
                                      : kind == kNeighborRecordKind     ? replayNeighbor
                                      : kind == kBorderPolicyRecordKind ? replayBorderPolicy
                                                                        : nullptr;
  if (replay == nullptr) return 0;
  vexaMsg record = nullptr;
  if (vexaStatus status = readRecord(store, id, length, &record); status != VEXA_SUCCESS) {
    configFailure(status);
    return 0;
  }
  replay(record, id);
  vexaMsg_Destroy(record);
  return 0;
}

}  // namespace vexa::qvd
