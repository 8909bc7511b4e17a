// The subject-list message "tlst" of a local network: every router of the
// network announces its export and import subjects (with weights) in it,
// as an update after a configuration change (stype 0), as its full list
// asking for the others' (1), or as the answer to that (2). Received lists
// fill the network's subject lists under the sender's "lname".
//
// A "tlst" may come from any router or session of an attached network, so
// nothing in it is trusted: one without a readable "lname", or with an
// "esubj" or "isubj" that is not a subject a list can hold, is logged and
// dropped whole.
#include <cstring>

#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";
constexpr uint32_t kListMessageSize = 612;

void logStatus(int line, vexaStatus status) {
  rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
}

// Why a string field could not be read: absent, or of another type.
vexaStatus unreadable(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS ? VEXA_INVALID_TYPE
                                                                      : VEXA_NOT_FOUND;
}

// "stype", an update when absent or of another type.
uint32_t stypeOf(vexaMsg message) {
  vexaMsgField field{};
  return fields::typed(message, "stype", VEXAMSG_U8, &field) ? field.data.u8 : kStypeUpdate;
}

vexaStatus addSubject(vexaMsg message, const char* name, const char* text) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  // Configured subjects were parsed when they were configured.
  if (_vexaSubject_InitFromString(subject, sizeof subject, text) <= 0)
    rmanInternalFailure(kRouterUnit, __LINE__, "a configured subject does not parse");
  return vexaMsg_AddSubjectEx(message, name, subject, 0);
}

// The network node's potential-source record made again from what the
// network's live routers export, and flooded.
void reoriginateLanSource(RouterInterface* lan) {
  routerResetSource(lan->designatedSourceId);
  routerOriginateLanSource(lan);
  routerQueuePotentialSources(0, -1, kStypeUpdate);
}

}  // namespace

uint32_t routerImportWeight(const RouterInterface* lan, const char* subject) {
  void* weight = nullptr;
  if (lan->importWeights == nullptr ||
      _vexaStringHash_Get(lan->importWeights, subject, &weight) != VEXA_SUCCESS)
    return kDefaultImportWeight;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(weight));
}

vexaStatus routerAddSubjectListFields(vexaMsg message, const RouterInterface* lan, uint32_t stype) {
  vexaStatus status = vexaMsg_AddU8Ex(message, "stype", static_cast<uint8_t>(stype), 0);
  for (int32_t i = 0; status == VEXA_SUCCESS && i < lan->exportSubjects->count; ++i)
    status = addSubject(message, "esubj", static_cast<const char*>(lan->exportSubjects->items[i]));
  for (int32_t i = 0; status == VEXA_SUCCESS && i < lan->importSubjects->count; ++i) {
    const auto* text = static_cast<const char*>(lan->importSubjects->items[i]);
    status = addSubject(message, "isubj", text);
    if (status == VEXA_SUCCESS)
      status = vexaMsg_AddU32Ex(message, "iw8", routerImportWeight(lan, text), 0);
  }
  return status;
}

vexaMsg routerBuildSubjectList(RouterInterface* lan, uint32_t stype) {
  vexaMsg message = nullptr;
  if (vexaMsg_CreateEx(&message, kListMessageSize) != VEXA_SUCCESS) return nullptr;
  vexaStatus status = vexaMsg_AddStringEx(message, "rtype", "tlst", 0);
  if (status == VEXA_SUCCESS)
    status =
        vexaMsg_AddStringEx(message, "lname", lan->sourceName != nullptr ? lan->sourceName : "", 0);
  if (status == VEXA_SUCCESS) status = routerAddSubjectListFields(message, lan, stype);
  if (status == VEXA_SUCCESS) return message;
  vexaMsg_Destroy(message);
  return nullptr;
}

void routerSendSubjectList(int32_t index, uint32_t stype) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->outOfService || !isLocalNetwork(instance, index)) return;
  RouterInterface* lan = instance->interfaces[index];
  if (lan->outOfService) return;
  vexaMsg message = routerBuildSubjectList(lan, stype);
  if (message == nullptr) return logStatus(__LINE__, VEXA_MEMORY_ALLOCATION_FAILED);
  if (vexaStatus status = vexaMsg_SetSendSubject(message, kProtocolSendSubject);
      status != VEXA_SUCCESS)
    logStatus(__LINE__, status);
  else
    routerSendToInterface(index, message);
  vexaMsg_Destroy(message);
}

void routerOnSubjectList(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  // Subject lists belong to local networks; a neighbour has none.
  if (!isLocalNetwork(instance, index)) return;
  RouterInterface* lan = instance->interfaces[index];
  const char* lname = fields::text(message, "lname");
  if (lname == nullptr) return logStatus(__LINE__, unreadable(message, "lname"));
  if (vexaStatus status = routerCheckSubjectList(message); status != VEXA_SUCCESS)
    return logStatus(__LINE__, status);
  // Registering the name may grow the tables the lists' bitmaps follow:
  // before any entry is touched.
  const int32_t member = routerGetSourceId(lname);
  const bool exportsChanged =
      routerApplySubjectList(message, lan->exportSubjectList, false, member);
  const bool importsChanged = routerApplySubjectList(message, lan->importSubjectList, true, member);
  if (exportsChanged || importsChanged) {
    if (routerIsOwnLanRouter(lan->designatedRouter)) reoriginateLanSource(lan);
    if (rmanTracing(kDebugRoutingInterest)) routerDumpLanSubjects(lan);
    routerScheduleRecompute(false);
    if (rmanBorderMode()) borderServices().scheduleAnnounce();
  }
  if (stypeOf(message) == kStypeFullPleaseReply) routerSendSubjectList(index, kStypeFullReply);
}

}  // namespace vexa::qvd
