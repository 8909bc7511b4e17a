// The configuration operations of router instances, their local networks
// and subjects, the routing log switches, and the instance record (1000)
// that accept-any and the backlog limit rewrite.
#include "rman_config.h"

#include <cstring>
#include <string>

#include "daemon.h"
#include "daemon_log.h"
#include "options.h"
#include "rman.h"
#include "rman_entry.h"
#include "rman_services.h"
#include "router.h"
#include "store_record.h"

namespace vexa::qvd {
namespace {

// Makes routing changes in a set order: arguments are checked, a record goes to the store when one
// is open, and only then is the live router state built. The id of that record is handed on with
// the new state, and 0 stands for no record. Instances and local networks are built directly here,
// while the four subject operations all pass through configureSubject, which enters the holding
// instance and leaves it again. In border mode local networks are handed to borderServices()
// instead of the plain router calls. The log switches stand apart: they are guarded by the daemon
// lock and stored in the daemon's general record.
constexpr uint32_t kLogConnections = 1, kLogInterest = 2, kLogData = 4;

// A caller may pass no buffer at all (nullptr with size 0); nothing is written then.
void emptyBuffer(char* errorText, uint32_t errorTextSize) {
  if (errorText != nullptr && errorTextSize > 0) errorText[0] = '\0';
}

// A single step of the iterator is enough, since it succeeds exactly when the table has an entry.
// It reads the manager's table, so the manager must exist and the routing lock must be held, as
// rmanAddInstance sees to.
bool anyInstance() {
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(routingManager()->instancesByName, &iterator);
  const void* key = nullptr;
  void* value = nullptr;
  return _vexaHash_Next(&iterator, &key, &value) != 0;
}

// Record 1000 as rmanAddInstance writes it: 0 with its id, or a status.
vexaStatus appendInstanceRecord(const char* name, uint32_t borderLevel, uint64_t* id) {
  // Starting from null lets the clean-up at the end run on every path. Each step runs only while
  // the status is still good, so the first failure is the one returned.
  vexaMsg record = nullptr;
  vexaStatus status = rmanNewRecordMessage(&record);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "inst", name, 0);
  // The level is written even when it is 0, unlike in rmanWriteInstanceRecord, which adds "blvl"
  // in border mode only.
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(record, "blvl", borderLevel, 0);
  if (status == VEXA_SUCCESS) status = rmanWriteRecord(record, kInstanceRecordKind, id);
  if (record != nullptr) vexaMsg_Destroy(record);
  return status;
}

// Record 1001 in its first form: 0 with its id, or a status.
vexaStatus appendLocalNetworkRecord(const LocalNetworkRequest& request, uint64_t* id) {
  vexaMsg record = nullptr;
  vexaStatus status = rmanNewRecordMessage(&record);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "inst", request.instance, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "lan", request.lanName, 0);
  // The two optional texts are left out when they are null, not stored as empty strings.
  if (status == VEXA_SUCCESS && request.serviceText != nullptr)
    status = vexaMsg_AddStringEx(record, "serv", request.serviceText, 0);
  if (status == VEXA_SUCCESS && request.networkText != nullptr)
    status = vexaMsg_AddStringEx(record, "net", request.networkText, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(record, "cost", request.cost, 0);
  if (status == VEXA_SUCCESS) status = rmanWriteRecord(record, kLocalNetworkRecordKind, id);
  if (record != nullptr) vexaMsg_Destroy(record);
  return status;
}

// The common path of the four subject operations; `add` and `direction` select which of them is
// meant, and the status of the router call is returned unchanged after the instance has been left.
vexaStatus configureSubject(const char* instance, const char* lanName, const char* subject,
                            SubjectDirection direction, bool add, uint32_t weight, char* errorText,
                            uint32_t errorTextSize) {
  RouterInstance* entered = nullptr;
  // A failed enter leaves nothing to undo, so this return has no rmanLeave; after a successful one
  // every path must reach it.
  if (!rmanEnterEx(&entered, 0, rmanLocalNetworkHolder(instance, lanName), errorText, errorTextSize,
                   kRmanUnit, __LINE__))
    return VEXA_NOT_FOUND;
  const vexaStatus status =
      routerConfigureSubject(lanName, subject, direction, add, weight, errorText, errorTextSize);
  rmanLeave(kRmanUnit, __LINE__);
  return status;
}

const char* onOff(uint32_t flags, uint32_t bit) { return (flags & bit) != 0 ? "On" : "Off"; }

}  // namespace

// The pointer returned is borrowed, either the caller's own text or the key that lanInstanceKey
// gave. A local network without a key falls back to the named instance.
const char* rmanLocalNetworkHolder(const char* instance, const char* lanName) {
  if (!rmanBorderMode()) return instance;
  const char* key = borderServices().lanInstanceKey(lanName);
  return key != nullptr ? key : instance;
}

// The first check that fails decides the status. Level 2 in a process without instances passes the
// border rule and gets VEXA_NOT_PERMITTED; with an instance present the same call already ends at
// the border rule with VEXA_ALREADY_EXISTS.
vexaStatus rmanAddInstance(const char* name, uint32_t borderLevel, char* errorText,
                           uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  if (!rmanCheckName(name, errorText, errorTextSize)) return VEXA_INVALID_ARGUMENT;
  if (routingManager() == nullptr) return VEXA_NOT_INITIALIZED;
  // Held until the return, so that no other thread can add the same name between the uniqueness
  // check and the creation.
  RoutingLock hold;
  constexpr char kOnlyBorder[] = "Border router must be the only instance within a process.";
  // Once in border mode every further instance is refused, plain ones too; outside it only a
  // border instance minds the ones that exist.
  if (rmanBorderMode() || (borderLevel != 0 && anyInstance())) {
    rmanError(errorText, errorTextSize, "%s", kOnlyBorder);
    return VEXA_ALREADY_EXISTS;
  }
  if (borderLevel > 1) {
    rmanError(errorText, errorTextSize, "Only one level of border routing is currently supported.");
    return VEXA_NOT_PERMITTED;
  }
  if (_vexaHash_Get(routingManager()->instancesByName, name, 0, 0) != nullptr) {
    rmanError(errorText, errorTextSize,
              "Router name '%s' could not be added because router names must be globally "
              "unique.",
              name);
    return VEXA_ALREADY_EXISTS;
  }
  // Stays 0 when no store is open, and the instance is then created without a record behind it.
  uint64_t recordId = 0;
  const bool stored = rmanStoreOpen();
  if (stored) {
    // The record comes before the instance, so a store that refuses it leaves no live instance
    // that the next start would not know.
    if (vexaStatus status = appendInstanceRecord(name, borderLevel, &recordId);
        status != VEXA_SUCCESS) {
      rmanError(errorText, errorTextSize, "Could not add instance '%s': %s.", name,
                vexaStatus_GetText(status));
      return status;
    }
  }
  vexaStatus status = routerCreateInstance(name, name, recordId, false);
  if (status == VEXA_SUCCESS && borderLevel == 1) {
    status = borderServices().init();
    if (status == VEXA_SUCCESS) {
      rmanLogConfig("Border Routing Enabled.");
      // Started now, store or not, unless the stored configuration is
      // being replayed: the replay starts it once, after both scans.
      if (!rmanReplaying()) borderServices().start();
    }
  }
  return status;
}

// Works in three stages: the record under a short lock, the transports with no routing lock, and
// then the network added with the instance entered.
vexaStatus rmanAddLocalNetwork(const LocalNetworkRequest& request, char* errorText,
                               uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  // The name is checked first and the cost only if the name passes, so at most one sentence
  // reaches the buffer and the log.
  if (!rmanCheckName(request.lanName, errorText, errorTextSize) ||
      !rmanCheckLinkCost(request.cost, errorText, errorTextSize))
    return VEXA_INVALID_ARGUMENT;
  if (routingManager() == nullptr) return VEXA_NOT_INITIALIZED;
  if (request.instance == nullptr) return VEXA_NOT_FOUND;  // no such instance, and no record
  uint64_t recordId = 0;
  if (rmanStoreOpen()) {
    vexaStatus status = VEXA_SUCCESS;
    {
      // The inner block ends the lock right after the write, because the transports below must be
      // made without it.
      RoutingLock hold;
      status = appendLocalNetworkRecord(request, &recordId);
    }
    if (status != VEXA_SUCCESS) {
      rmanError(errorText, errorTextSize, "Could not add local network '%s' to instance '%s': %s.",
                request.lanName, request.instance != nullptr ? request.instance : "",
                vexaStatus_GetText(status));
      return status;
    }
  }
  LocalNetworkConfig config;
  config.lanName = request.lanName;
  config.serviceText = request.serviceText;
  config.networkText = request.networkText;
  config.ha = request.ha;
  config.cost = request.cost;
  // The transports are made outside the routing lock (rman.h).
  LocalNetworkAttachment attachment;
  // The instance is given by name here, since it is not entered until the transports exist.
  if (vexaStatus status = rmanAttachLocalNetwork(request.instance, config, recordId, &attachment,
                                                 errorText, errorTextSize);
      status != VEXA_SUCCESS)
    return status;
  RouterInstance* instance = nullptr;
  // The instance may have been removed while no lock was held. Both earlier stages are undone
  // then: a record left behind would be replayed at the next start, and the transports have no
  // owner but this function.
  if (!rmanEnterEx(&instance, 0, request.instance, errorText, errorTextSize, kRmanUnit, __LINE__)) {
    rmanDeleteStoreRecord(recordId);
    routerReleaseAttachment(&attachment, config.ha != 0);
    return VEXA_NOT_FOUND;
  }
  vexaStatus status = rmanBorderMode()
                          ? borderServices().addLocalNetwork(config, &attachment, recordId)
                          : routerAddLocalNetwork(config, &attachment, recordId, false, nullptr);
  // Default policies need border mode and an open store. During a replay the store is withheld, so
  // they are not added a second time. Their status becomes the result of the whole call.
  if (status == VEXA_SUCCESS && request.defaultPolicies && rmanBorderMode() && rmanStoreOpen())
    status =
        rmanAddDefaultInboxPolicies(request.instance, request.lanName, errorText, errorTextSize);
  rmanLeave(kRmanUnit, __LINE__);
  return status;
}

vexaStatus rmanRemoveLocalNetwork(const char* instance, const char* lanName) {
  RouterInstance* entered = nullptr;
  // Only an instance that cannot be entered gives VEXA_NOT_FOUND; an unknown local network still
  // ends in success.
  if (!rmanEnter(&entered, 0, instance, kRmanUnit, __LINE__)) return VEXA_NOT_FOUND;
  if (rmanBorderMode()) {
    if (borderServices().removeLocalNetwork(lanName))
      rmanLogConfig("Local network %s removed.", lanName);
    rmanLeave(kRmanUnit, __LINE__);
    return VEXA_SUCCESS;
  }
  const int32_t index = routerFindLocalNetwork(lanName);
  // Interfaces are numbered from 1, so an index of 0 or less means no such network. One whose
  // removal has already begun is neither removed nor logged again.
  if (index > 0 && !entered->interfaces[index]->removing) {
    routerRemoveLocalNetwork(entered->interfaces[index]);
    rmanLogConfig("Local network %s removed.", lanName);
  }
  rmanLeave(kRmanUnit, __LINE__);
  return VEXA_SUCCESS;
}

vexaStatus rmanAddExportSubject(const char* instance, const char* lanName, const char* subject,
                                char* errorText, uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  // Exports carry no weight, so 0 is passed.
  return configureSubject(instance, lanName, subject, SubjectDirection::kExport, true, 0, errorText,
                          errorTextSize);
}

vexaStatus rmanAddImportSubject(const char* instance, const char* lanName, const char* subject,
                                uint32_t weight, char* errorText, uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  return configureSubject(instance, lanName, subject, SubjectDirection::kImport, true, weight,
                          errorText, errorTextSize);
}

vexaStatus rmanRemoveExportSubject(const char* instance, const char* lanName, const char* subject) {
  // The removals offer the caller no buffer, so only the status tells what happened.
  return configureSubject(instance, lanName, subject, SubjectDirection::kExport, false, 0, nullptr,
                          0);
}

vexaStatus rmanRemoveImportSubject(const char* instance, const char* lanName, const char* subject) {
  return configureSubject(instance, lanName, subject, SubjectDirection::kImport, false, 0, nullptr,
                          0);
}

vexaStatus rmanSetLogging(uint32_t flags, char* errorText, uint32_t errorTextSize) {
  emptyBuffer(errorText, errorTextSize);
  DaemonLock hold;
  // Setting the same switches again writes no record and no log line.
  const auto old = static_cast<uint32_t>(logFlags().load());
  if (flags == old) return VEXA_SUCCESS;
  // The switches change before the record is written because storeAdminRecord is not given them as
  // an argument; if the write fails, the old value is put back.
  logFlags().store(static_cast<int32_t>(flags));
  if (vexaStatus status = storeAdminRecord(errorText, errorTextSize); status != VEXA_SUCCESS) {
    logFlags().store(static_cast<int32_t>(old));
    // The store's sentence is a configuration change like every refusal's.
    if (errorText != nullptr && errorText[0] != '\0') {
      // The copy is needed because rmanError writes into the very buffer the sentence stands in.
      const std::string sentence = errorText;
      rmanError(errorText, errorTextSize, "%s", sentence.c_str());
    }
    return status;
  }
  // With flags 5, which is 1 + 4, the line reads On, Off, On.
  logConfigChange("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                  onOff(flags, kLogConnections), onOff(flags, kLogInterest),
                  onOff(flags, kLogData));
  return VEXA_SUCCESS;
}

vexaStatus rmanWriteInstanceRecord(RouterInstance* instance, const char* name,
                                   const AcceptAnySettings& acceptAny, uint32_t limitKb,
                                   vexaMsg* message) {
  vexaMsg record = nullptr;
  vexaStatus status = rmanNewRecordMessage(&record);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "inst", name, 0);
  if (status == VEXA_SUCCESS && rmanBorderMode()) status = vexaMsg_AddU32Ex(record, "blvl", 1, 0);
  // Values that are not set leave no field: a null text, or a port, cost, compression or limit of
  // 0.
  if (status == VEXA_SUCCESS && acceptAny.interfaceText != nullptr)
    status = vexaMsg_AddStringEx(record, "ladr", acceptAny.interfaceText, 0);
  if (status == VEXA_SUCCESS && acceptAny.port != 0)
    status = vexaMsg_AddIPPort16Ex(record, "lprt", acceptAny.port, 0);
  if (status == VEXA_SUCCESS && acceptAny.cost != 0)
    status = vexaMsg_AddU32Ex(record, "cost", acceptAny.cost, 0);
  if (status == VEXA_SUCCESS && acceptAny.compression != 0)
    status = vexaMsg_AddU32Ex(record, "compr", acceptAny.compression, 0);
  if (status == VEXA_SUCCESS && limitKb != 0) status = vexaMsg_AddU32Ex(record, "lim", limitKb, 0);
  // The instance's own id field is passed, not a local copy, so an id written by the call stays
  // with the instance.
  if (status == VEXA_SUCCESS)
    status = rmanWriteRecord(record, kInstanceRecordKind, &instance->configRecordId);
  *message = record;
  return status;
}

}  // namespace vexa::qvd
