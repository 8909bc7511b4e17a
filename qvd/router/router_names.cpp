// The uniqueness check of routing names. A router that suspects one of
// its names is used elsewhere floods an "f_id" listing all its own names;
// every router relays flooded messages ("rtype" beginning "f_") once, up to
// a hop limit, and compares the names of each "f_id" with its own. Of two
// routers with a name in common, the one that has run longer only reports
// the clash; the other takes its whole instance out of service, so that
// the daemon, its clients and its other instances go on.
//
// Flooded messages come from any neighbour and any session of a local
// network: a field of the wrong type counts as missing, a message without
// "hop" or "rid" is logged and dropped, and a missing "up" reads as 0.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "daemon.h"
#include "message_fields.h"
#include "rman.h"
#include "rman_services.h"
#include "rman_links.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr uint8_t kHopLimit = 64;
constexpr double kNameCheckSeconds = 1.0;
constexpr uint32_t kFloodIdSeconds = 86400;
constexpr uint32_t kFloodIdQueueCapacity = 64;
constexpr char kProtocolSendSubject[] = "_QV.QVRD.P";

void logStatus(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
}

// Why a field could not be read: absent, or of another type.
void logUnreadable(vexaMsg message, const char* name, int line) {
  vexaMsgField field{};
  logStatus(vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS ? VEXA_INVALID_TYPE
                                                                         : VEXA_NOT_FOUND,
            line);
}

// The full 32-bit range from the kernel's source; without it (no entropy
// yet, and the routing lock must not wait for it) from the library's
// generator, three draws of 15 bits.
uint32_t drawFloodId() {
  uint32_t rid = 0;
  if (getrandom(&rid, sizeof rid, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof rid)) return rid;
  const auto draw = [] { return static_cast<uint32_t>(_vexa_Rand()); };
  return (draw() << 17) ^ (draw() << 2) ^ draw();
}

// Seconds since the instance started, on the daemon's cached clock.
uint32_t secondsUp(const RouterInstance* instance) {
  const int64_t up = int64_t{cachedClock()} - instance->createdAt;
  return up > 0 ? static_cast<uint32_t>(up) : 0;
}

bool floodIdSeen(RouterInstance* instance, uint32_t rid) {
  int32_t seenAt = 0;
  return _vexaI32Map_Get(instance->floodIdsSeen, rid, &seenAt) == VEXA_SUCCESS;
}

void rememberFloodId(RouterInstance* instance, uint32_t rid) {
  logStatus(_vexaI32Map_Set(instance->floodIdsSeen, rid, cachedClock()), __LINE__);
  if (!_vexaDpq_Push(instance->floodIdQueue, reinterpret_cast<void*>(uintptr_t{rid})))
    logStatus(VEXA_MEMORY_ALLOCATION_FAILED, __LINE__);
}

// The own names: the instance name first, then the local networks' source
// names in the order they were registered.
std::vector<const char*> ownNames(RouterInstance* instance) {
  std::vector<int32_t> ids;
  vexaI32MapIterator iterator;
  _vexaI32Map_IteratorInit(instance->ownSourceIds, &iterator);
  uint32_t id = 0;
  int32_t value = 0;
  while (_vexaI32Map_Next(&iterator, &id, &value))
    if (id < static_cast<uint32_t>(instance->sourceCount)) ids.push_back(static_cast<int32_t>(id));
  std::sort(ids.begin(), ids.end());
  std::vector<const char*> names;
  for (int32_t own : ids) names.push_back(instance->sourceNames[own]);
  return names;
}

bool isOwnName(RouterInstance* instance, const char* name) {
  void* found = nullptr;
  int32_t own = 0;
  // A name never registered is no own name: nothing is added to the
  // registry for names that only pass by.
  return _vexaStringHash_Get(instance->sourceIdsByName, name, &found) == VEXA_SUCCESS &&
         _vexaI32Map_Get(instance->ownSourceIds,
                         static_cast<uint32_t>(reinterpret_cast<intptr_t>(found)),
                         &own) == VEXA_SUCCESS;
}

// A name as a flood must carry it: not empty, and ending in its NUL.
bool wellFormedName(const vexaMsgField& field) {
  return fields::isText(field) && field.size > 1 && field.data.str[field.size - 1] == '\0' &&
         std::strlen(field.data.str) == field.size - 1;
}

// The texts of the message's "name" fields that are well-formed strings,
// in order.
std::vector<const char*> incomingNames(vexaMsg message) {
  std::vector<const char*> names;
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return names;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS && field.name != nullptr &&
        std::strcmp(field.name, "name") == 0 && wellFormedName(field))
      names.push_back(field.data.str);
  }
  return names;
}

vexaMsg buildNameCheck(RouterInstance* instance, uint32_t rid) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) {
    logStatus(VEXA_MEMORY_ALLOCATION_FAILED, __LINE__);
    return nullptr;
  }
  logStatus(vexaMsg_AddStringEx(message, "rtype", "f_id", 0), __LINE__);
  logStatus(vexaMsg_AddU8Ex(message, "hop", 1, 0), __LINE__);
  logStatus(vexaMsg_AddU32Ex(message, "rid", rid, 0), __LINE__);
  for (const char* name : ownNames(instance))
    logStatus(vexaMsg_AddStringEx(message, "name", name, 0), __LINE__);
  logStatus(vexaMsg_AddU32Ex(message, "up", secondsUp(instance), 0), __LINE__);
  if (rmanBorderMode()) borderServices().addGuidField(message);
  logStatus(vexaMsg_SetSendSubject(message, kProtocolSendSubject), __LINE__);
  return message;
}

// Every interface but `except` that is up.
void sendToAll(RouterInstance* instance, int32_t except, vexaMsg message) {
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (i != except) routerSendToInterface(i, message);
}

// Closes a neighbour's link as its removal does and stops its connection
// attempts; the neighbour stays configured.
void closeNeighborForGood(RouterInterface* neighbor) {
  stopConnect(neighbor);
  neighbor->disconnectReason = kNeighborTakenAwayReason;
  routerDisconnectNeighbor(neighbor, kNeighborTakenAwayCloseCode);
}

}  // namespace

void routerInitNameCheckTables() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->floodIdsSeen = _vexaI32Map_Create(64);
  instance->floodIdQueue = _vexaDpq_Create(kFloodIdQueueCapacity);
  if (instance->floodIdsSeen == nullptr || instance->floodIdQueue == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
}

void routerFreeNameCheckTables() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->floodIdsSeen != nullptr) _vexaI32Map_Destroy(instance->floodIdsSeen);
  if (instance->floodIdQueue != nullptr) _vexaDpq_Destroy(instance->floodIdQueue);
  instance->floodIdsSeen = nullptr;
  instance->floodIdQueue = nullptr;
}

void routerArmNameCheck() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->outOfService) return;
  instance->nameCheckArmed = 1;
  if (instance->nameCheckTimer == nullptr) routerFloodNameCheck(nullptr);
}

void routerFloodNameCheck(void*) {
  RouterInstance* instance = rmanCurrentInstance();
  timerglueCancel(&instance->nameCheckTimer, kRouterUnit, __LINE__);
  if (instance->nameCheckArmed == 0) return;
  // A drawn id already seen sends nothing; the next arming draws again.
  const uint32_t rid = drawFloodId();
  if (floodIdSeen(instance, rid)) return;
  rememberFloodId(instance, rid);
  instance->nameCheckArmed = 0;
  if (vexaMsg message = buildNameCheck(instance, rid)) {
    sendToAll(instance, -1, message);
    vexaMsg_Destroy(message);
  }
  timerglueCreate(&instance->nameCheckTimer, kNameCheckSeconds, routerFloodNameCheck, nullptr,
                  kRouterUnit, __LINE__);
}

void routerOnFlood(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->outOfService) return;
  vexaMsgField hop{};
  if (!fields::typed(message, "hop", VEXAMSG_U8, &hop))
    return logUnreadable(message, "hop", __LINE__);
  if (hop.data.u8 >= kHopLimit) {
    ++instance->floodDiscards;
    return;
  }
  bool hasRid = false;
  const uint32_t rid = fields::u32(message, "rid", 0, &hasRid);
  if (!hasRid) return logUnreadable(message, "rid", __LINE__);
  if (floodIdSeen(instance, rid)) return;
  rememberFloodId(instance, rid);
  const char* rtype = fields::text(message, "rtype");
  const bool nameCheck = rtype != nullptr && std::strcmp(rtype, "f_id") == 0;
  logStatus(vexaMsg_UpdateU8Ex(message, "hop", static_cast<uint8_t>(hop.data.u8 + 1), 0), __LINE__);
  if (nameCheck) routerCheckNameClash(message);
  if (instance->outOfService) return;  // the check found a router that has run longer
  sendToAll(instance, index, message);
}

void routerCheckNameClash(vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  // The border router's other zone instances carry its name too.
  if (rmanBorderMode() && borderServices().isOwnGuid(message)) return;
  for (const char* name : incomingNames(message)) {
    if (name[0] == '\0' || !isOwnName(instance, name)) continue;
    routerDumpNames(message);
    bool hasUp = false;
    const uint32_t peerUp = fields::u32(message, "up", 0, &hasUp);
    if (!hasUp) logUnreadable(message, "up", __LINE__);
    if (secondsUp(instance) < peerUp) {
      rmanLogEvent(
          "Detected unrecoverable configuration error. Name %s is not unique. Shutting down.",
          name);
      routerTakeInstanceOutOfService();
      return;
    }
    rmanLogEvent("Detected severe configuration error. Name %s is not unique.", name);
  }
}

void routerDumpNames(vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  rmanLogEvent("Our names:");
  for (const char* name : ownNames(instance)) rmanLogEvent("\t%s", name);
  rmanLogEvent("Incoming names:");
  for (const char* name : incomingNames(message)) rmanLogEvent("\t%s", name);
}

void routerDailyTick(void*) {
  RouterInstance* instance = rmanCurrentInstance();
  if (rmanBorderMode()) borderServices().dailySweep();
  if (instance->floodDiscards != 0) {
    rmanLogEvent("%u flood discards in past %u secs.", instance->floodDiscards, kFloodIdSeconds);
    instance->floodDiscards = 0;
  }
  const int32_t now = cachedClock();
  vexaDpq* queue = instance->floodIdQueue;
  while (queue->count > 0) {
    void* item = _vexaDpq_Pop(queue);
    const auto rid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
    int32_t seenAt = 0;
    if (_vexaI32Map_Get(instance->floodIdsSeen, rid, &seenAt) != VEXA_SUCCESS) continue;
    if (int64_t{now} - seenAt < kFloodIdSeconds) {
      _vexaDpq_PushFirst(queue, item);  // the slot it left is free
      break;
    }
    _vexaI32Map_Remove(instance->floodIdsSeen, rid);
  }
}

void routerTakeInstanceOutOfService() {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->outOfService) return;
  // From here on no hello or anything else leaves the instance, and
  // nothing is taken in from its networks or links. The hello timer goes
  // on sending nothing: its tick also closes accepted links that stay
  // silent.
  instance->outOfService = 1;
  instance->nameCheckArmed = 0;
  timerglueCancel(&instance->nameCheckTimer, kRouterUnit, __LINE__);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (isLocalNetwork(instance, i)) routerWithdrawLocalNetwork(instance->interfaces[i]);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (isNeighbor(instance, i)) closeNeighborForGood(instance->interfaces[i]);
  rmanLogEvent(
      "Router '%s' stays out of service until it is configured again or the daemon restarts.",
      instance->name);
}

}  // namespace vexa::qvd
