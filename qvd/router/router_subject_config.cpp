// The configured subjects of a local network: the export subjects and the
// import subjects with their weights, as texts in configuration order.
// A change is written to the network's store record first (record 1001
// rewritten with the subject-list fields, then "inst", "lan", "serv",
// "net" and "cost"); only then is it applied to the network's subject
// lists as the router's own "tlst" and announced on the network, so that
// a store that refuses the change leaves everything as it was.
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr vexaStatus kAlreadyConfigured = VEXA_ALREADY_EXISTS;

struct SubjectChange {
  RouterInterface* lan;
  const char* subject;
  bool isImport;
  bool add;
  uint32_t weight;
};

vexaDpa* configuredList(const SubjectChange& change) {
  return change.isImport ? change.lan->importSubjects : change.lan->exportSubjects;
}

int32_t positionOf(const vexaDpa* list, const char* subject) {
  for (int32_t i = 0; i < list->count; ++i)
    if (std::strcmp(static_cast<const char*>(list->items[i]), subject) == 0) return i;
  return -1;
}

void* weightValue(uint32_t weight) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(weight));
}

bool isReservedSubject(const unsigned char* subject) {
  const char* first = _vexaSubject_GetToken(subject, 1);
  return first != nullptr && std::strcmp(first, "_QV") == 0;
}

// Appends the subject (with its weight for an import): false, with
// nothing changed, when memory ran out.
bool appendSubject(const SubjectChange& change) {
  char* copy = routerCopyText(change.subject);
  if (copy == nullptr) return false;
  if (change.isImport && _vexaStringHash_Set(change.lan->importWeights, change.subject,
                                             weightValue(change.weight)) != VEXA_SUCCESS) {
    std::free(copy);
    return false;
  }
  if (_vexaDpa_Add(configuredList(change), copy)) return true;
  if (change.isImport) _vexaStringHash_Remove(change.lan->importWeights, change.subject);
  std::free(copy);
  return false;
}

// Takes the subject at `at` out of the list (the last one takes its
// place): the text, which the caller frees or puts back.
char* takeSubject(vexaDpa* list, int32_t at) {
  auto* text = static_cast<char*>(list->items[at]);
  list->items[at] = list->items[--list->count];
  return text;
}

// Undoes an applied change of the configured lists: an added subject is
// dropped, a removed one appended again.
void undoChange(const SubjectChange& change, char* removed) {
  vexaDpa* list = configuredList(change);
  if (!change.add) {
    if (!_vexaDpa_Add(list, removed)) rmanAllocationFailed(kRouterUnit, __LINE__);
    return;
  }
  std::free(takeSubject(list, positionOf(list, change.subject)));
  if (change.isImport) _vexaStringHash_Remove(change.lan->importWeights, change.subject);
}

// The network's record 1001 with the configured subjects: 0 or the
// message's or the store's status.
vexaStatus writeRecord(RouterInterface* lan) {
  RouterInstance* instance = rmanCurrentInstance();
  vexaMsg record = nullptr;
  vexaStatus status = rmanNewRecordMessage(&record);
  if (status == VEXA_SUCCESS) status = routerAddSubjectListFields(record, lan, kStypeUpdate);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "inst", instance->name, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(record, "lan", lan->lanName, 0);
  if (status == VEXA_SUCCESS && lan->serviceText != nullptr)
    status = vexaMsg_AddStringEx(record, "serv", lan->serviceText, 0);
  if (status == VEXA_SUCCESS && lan->networkText != nullptr)
    status = vexaMsg_AddStringEx(record, "net", lan->networkText, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(record, "cost", lan->cost, 0);
  if (status == VEXA_SUCCESS)
    status = rmanWriteRecord(record, kLocalNetworkRecordKind, &lan->configRecordId);
  if (record != nullptr) vexaMsg_Destroy(record);
  return status;
}

// The router's own list entered in the network's lists as if received,
// and sent when the network has a designated source.
void announce(RouterInterface* lan, vexaMsg list) {
  if (rmanIdle()) return;
  routerOnSubjectList(lan->index, list);
  if (lan->designatedSourceId != -1) routerSendSubjectList(lan->index, kStypeUpdate);
}

void logChange(const SubjectChange& change) {
  const char* lanName = change.lan->lanName;
  if (change.isImport && change.add)
    rmanLogConfig("Import subject [%s] with weight %u for local network %s.", change.subject,
                  static_cast<unsigned>(change.weight), lanName);
  else if (change.isImport)
    rmanLogConfig("Stop importing subject [%s] for local network %s.", change.subject, lanName);
  else
    rmanLogConfig("%s subject [%s] from local network %s.",
                  change.add ? "Export" : "Stop exporting", change.subject, lanName);
}

}  // namespace

vexaStatus routerConfigureSubject(const char* lanName, const char* subject,
                                  SubjectDirection direction, bool add, uint32_t weight,
                                  char* errorText, uint32_t errorTextSize) {
  const bool isImport = direction == SubjectDirection::kImport;
  if (add && isImport && weight == 0) {
    rmanError(errorText, errorTextSize, "Subject import weight must be greater than 0.");
    return VEXA_INVALID_ARGUMENT;
  }
  RouterInstance* instance = rmanCurrentInstance();
  const int32_t index = routerFindLocalNetwork(lanName);
  if (index <= 0 || instance->interfaces[index]->removing) return VEXA_NOT_FOUND;
  unsigned char parsed[VEXA_SUBJECT_BUFFER_SIZE];
  if (subject == nullptr || _vexaSubject_InitFromString(parsed, sizeof parsed, subject) <= 0)
    return VEXA_INVALID_SUBJECT;
  if (add && isReservedSubject(parsed))
    rmanLog("Subject %s cannot be routed, this entry will have no effect.", subject);
  const SubjectChange change{instance->interfaces[index], subject, isImport, add, weight};
  vexaDpa* list = configuredList(change);
  const int32_t at = positionOf(list, subject);
  if (add && at >= 0) return kAlreadyConfigured;
  if (!add && at < 0) return VEXA_SUCCESS;
  char* removed = nullptr;
  if (!add) {
    removed = takeSubject(list, at);
  } else if (!appendSubject(change)) {
    rmanLog("Out of memory adding local import subject.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (rmanTracing(kDebugRoutingInterest))
    rmanLogEvent("%s subject %s for %s in lan %s.", add ? "Adding" : "Removing", subject,
                 isImport ? "import" : "export", lanName);
  vexaMsg own = routerBuildSubjectList(change.lan, kStypeUpdate);
  vexaStatus status = own != nullptr ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
  if (status == VEXA_SUCCESS && rmanStoreOpen()) status = writeRecord(change.lan);
  if (status != VEXA_SUCCESS) {
    rmanError(errorText, errorTextSize, "Could not %s lan subject '%s'.", add ? "add" : "remove",
              subject);
    undoChange(change, removed);
    if (own != nullptr) vexaMsg_Destroy(own);
    return status;
  }
  announce(change.lan, own);
  vexaMsg_Destroy(own);
  if (removed != nullptr) {
    if (isImport) _vexaStringHash_Remove(change.lan->importWeights, subject);
    std::free(removed);
  }
  logChange(change);
  return VEXA_SUCCESS;
}

}  // namespace vexa::qvd
