// The interest messages a router takes in: "rsub"/"rcan" from a
// neighbour, "lsub"/"lcan" from the other routers (and sessions) of a
// local network, and "sreq", which asks this router to send again every
// subscription it routes through that network.
//
// Everything here comes from peers: a field of the wrong type is skipped,
// a message without sources changes nothing, and a name that matches
// nobody here is ignored.
#include <cstring>
#include <vector>

#include "options.h"
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";

void check(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
}

bool isText(const vexaMsgField& field) {
  return field.type == VEXAMSG_STRING && field.data.str != nullptr && field.size >= 2 &&
         std::memchr(field.data.str, '\0', field.size) == field.data.str + field.size - 1;
}

// Calls `visit` with every field of the message named `name`.
template <typename Visit>
void forEachField(vexaMsg message, const char* name, Visit visit) {
  uint32_t count = 0;
  const vexaStatus counted = vexaMsg_GetNumFields(message, &count);
  check(counted, __LINE__);
  if (counted != VEXA_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    const vexaStatus read = vexaMsg_GetFieldByIndex(message, &field, i);
    check(read, __LINE__);
    if (read == VEXA_SUCCESS && field.name != nullptr && std::strcmp(field.name, name) == 0)
      visit(field);
  }
}

// The source ids the "src" fields name, registering names not known yet.
void collectSources(vexaMsg message, std::vector<int32_t>& sources) {
  sources.clear();
  forEachField(message, "src", [&sources](const vexaMsgField& field) {
    if (isText(field)) sources.push_back(routerGetSourceId(field.data.str));
  });
}

template <typename Visit>
void forEachSubject(vexaMsg message, Visit visit) {
  forEachField(message, "sub", [&visit](const vexaMsgField& field) {
    if (field.type == VEXAMSG_SUBJECT && field.data.buf != nullptr &&
        _vexaSubject_ElementCount(field.data.buf) > 0)
      visit(field.data.buf);
  });
}

void traceReceived(int32_t index, vexaMsg message) {
  if (rmanTracing(kDebugRoutingInterest) && !rmanTracing(kDebugRoutingProtocol))
    rmanTraceMessage(true, index, message);
}

const char* stringField(vexaMsg message, const char* name) {
  vexaMsgField field{};
  if (vexaMsg_GetFieldEx(message, name, &field, 0) != VEXA_SUCCESS || !isText(field))
    return nullptr;
  return field.data.str;
}

LanRouter* lanRouterNamed(const RouterInterface* at, const char* name) {
  for (int32_t i = 0; i < at->lanRouterCount; ++i) {
    LanRouter* router = at->lanRouters[i];
    if (router != nullptr && router->lanSourceName != nullptr &&
        std::strcmp(router->lanSourceName, name) == 0)
      return router;
  }
  return nullptr;
}

}  // namespace

void routerOnNeighborInterest(int32_t index, vexaMsg message, bool subscribe) {
  traceReceived(index, message);
  static std::vector<int32_t> sources;
  collectSources(message, sources);
  if (sources.empty()) return;
  forEachSubject(message, [&](const void* subject) {
    for (int32_t source : sources) routerOnRemoteInterest(subject, subscribe, source, index);
  });
}

void routerOnLanInterest(int32_t index, vexaMsg message, bool subscribe) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index)) return;
  traceReceived(index, message);
  int32_t slot = 0;
  vexaMsgField exporter{};
  if (vexaMsg_GetFieldEx(message, "exptr", &exporter, 0) == VEXA_SUCCESS) {
    if (!isText(exporter)) return;
    const LanRouter* router = lanRouterNamed(instance->interfaces[index], exporter.data.str);
    if (router == nullptr || router->slot < 1) return;
    slot = router->slot;
  }
  static std::vector<int32_t> entries;
  collectSources(message, entries);
  // Without sources the change concerns the network itself: its own
  // listeners (slot 0), or what that router asks for it.
  if (entries.empty()) entries.push_back(index);
  forEachSubject(message, [&](const void* subject) {
    for (int32_t entry : entries) routerOnLocalInterest(subject, subscribe, index, entry, slot);
  });
}

void routerOnSubscriptionRequest(int32_t index, vexaMsg message) {
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  const char* name = stringField(message, "name");
  if (at == nullptr || name == nullptr || at->sourceName == nullptr ||
      std::strcmp(name, at->sourceName) != 0)
    return;
  routerStartInterfaceWork(kWorkResend, at, nullptr);
}

void routerSendSubscriptionRequest(LanRouter* router) {
  vexaMsg message = nullptr;
  const vexaStatus created = vexaMsg_CreateEx(&message, 612);
  check(created, __LINE__);
  if (created != VEXA_SUCCESS) return;
  vexaStatus status = vexaMsg_SetSendSubject(message, kProtocolSendSubject);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "rtype", "sreq", 0);
  if (status == VEXA_SUCCESS && router->lanSourceName != nullptr)
    status = vexaMsg_AddStringEx(message, "name", router->lanSourceName, 0);
  check(status, __LINE__);
  if (status == VEXA_SUCCESS) routerSendToInterface(router->interfaceIndex, message);
  vexaMsg_Destroy(message);
}

}  // namespace vexa::qvd
