// Received "links" and "psrc": each record is checked against the copy held
// here, newer ones are taken and flooded on, stale ones make the own copy
// go back, and a full state asking for a reply gets this router's. A
// record whose names cannot be read is logged and skipped; a missing
// number is logged and taken as 0; nothing a message carries ends the
// process.
#include <cstring>

#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

void logStatus(int line, vexaStatus status) {
  rmanLog("%s:%d: %s.", kRouterUnit, line, vexaStatus_GetText(status));
}

// The field as that type, or the reason it cannot be read.
vexaStatus readField(vexaMsg record, const char* name, vexaFieldType type, vexaMsgField* field) {
  const vexaStatus status = vexaMsg_GetFieldEx(record, name, field, 0);
  if (status != VEXA_SUCCESS) return status;
  if (field->type != type) return VEXA_INVALID_TYPE;
  if (type == VEXAMSG_STRING && !fields::isText(*field)) return VEXA_INVALID_FIELD;
  return VEXA_SUCCESS;
}

const char* textOf(vexaMsg record, const char* name, int line) {
  vexaMsgField field{};
  const vexaStatus status = readField(record, name, VEXAMSG_STRING, &field);
  if (status == VEXA_SUCCESS) return field.data.str;
  logStatus(line, status);
  return nullptr;
}

uint32_t numberOf(vexaMsg record, const char* name, int line) {
  vexaMsgField field{};
  const vexaStatus status = readField(record, name, VEXAMSG_U32, &field);
  if (status == VEXA_SUCCESS) return field.data.u32;
  logStatus(line, status);
  return 0;
}

uint8_t stypeOf(vexaMsg message) {
  vexaMsgField field{};
  return readField(message, "stype", VEXAMSG_U8, &field) == VEXA_SUCCESS ? field.data.u8 : 0;
}

// The origin time of a received age: one second more than sent.
int64_t originOf(uint32_t age) { return int64_t{routerNow()} - age - 1; }

// Calls `take` with every sub-message named `name`.
template <typename Take>
void forEachRecord(vexaMsg message, const char* name, Take take) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS && field.type == VEXAMSG_MSG &&
        field.data.msg != nullptr && field.name != nullptr && std::strcmp(field.name, name) == 0)
      take(field.data.msg);
  }
}

// What the records of one message ask for.
struct Outcome {
  bool flood = false;
  bool recompute = false;
  bool backToAll = false;
  bool subjectsChanged = false;
};

int32_t takeLink(vexaMsg record) {
  const char* start = textOf(record, "start", __LINE__);
  const char* end = textOf(record, "end", __LINE__);
  const uint32_t seqno = numberOf(record, "seqno", __LINE__);
  const uint32_t cost = numberOf(record, "cost", __LINE__);
  const uint32_t age = numberOf(record, "age", __LINE__);
  if (start == nullptr || end == nullptr) return 0;
  const int32_t startId = routerGetSourceId(start);
  const int32_t endId = routerGetSourceId(end);
  const LinkUpdate kind =
      routerIsOwnSource(startId) ? LinkUpdate::kReceivedOwn : LinkUpdate::kReceived;
  return routerUpdateLink(startId, endId, kind, seqno, cost, originOf(age), -1);
}

// Another router's source record: taken when newer, sent back when older.
void takeSource(int32_t id, uint32_t seqno, uint32_t age, vexaMsg record, Outcome& outcome) {
  SourceRecord& held = rmanCurrentInstance()->sources[id];
  if (held.present) {
    const int32_t result = routerCompareFreshness(false, held.seqno, seqno, true,
                                                  routerAgeOf(held.originTime), age + int64_t{1});
    if (result == 1) {
      held.changed = 1;
      outcome.backToAll = true;
    }
    if (result != 2) return;
  } else if (age >= kMaxRecordAge) {
    return;
  }
  held.seqno = seqno;
  held.changed = 1;
  held.originTime = routerStoredTime(originOf(age));
  if (routerApplySourceSubjects(id, record)) {
    held.subjectsChanged = 1;
    outcome.subjectsChanged = true;
  }
  held.present = 1;
  outcome.flood = true;
}

// A copy of one of this router's own source records: the own one goes
// back, re-originated past the received seqno when that one is newer.
void takeOwnSource(int32_t id, uint32_t seqno, uint32_t age, vexaMsg record, Outcome& outcome) {
  SourceRecord& held = rmanCurrentInstance()->sources[id];
  int32_t result = 2;
  if (held.present) {
    result = routerCompareFreshness(true, held.seqno, seqno, !routerExportsChanged(id, record),
                                    routerAgeOf(held.originTime), age + int64_t{1});
    if (result == 0) return;
  }
  held.changed = 1;
  outcome.backToAll = true;
  if (result != 2) return;
  routerArmNameCheck();
  held.originTime = routerNow();
  held.seqno = seqno + 1;
  held.present = 1;
  outcome.flood = true;
}

void takeSourceRecord(vexaMsg record, Outcome& outcome) {
  const char* name = textOf(record, "name", __LINE__);
  const uint32_t seqno = numberOf(record, "seqno", __LINE__);
  const uint32_t age = numberOf(record, "age", __LINE__);
  if (name == nullptr) return;
  if (!routerExportListReadable(record)) {
    logStatus(__LINE__, VEXA_INVALID_TYPE);
    return;
  }
  const int32_t id = routerGetSourceId(name);
  if (routerIsOwnSource(id))
    takeOwnSource(id, seqno, age, record, outcome);
  else
    takeSource(id, seqno, age, record, outcome);
}

}  // namespace

void routerOnLinks(int32_t index, vexaMsg message) {
  const uint8_t stype = stypeOf(message);
  Outcome outcome;
  forEachRecord(message, "link", [&outcome](vexaMsg record) {
    if (rmanBorderMode() && !borderServices().filterLinkRecord(record)) return;
    const int32_t result = takeLink(record);
    outcome.flood |= result == 2 || result == 3;
    outcome.recompute |= result == 2;
    outcome.backToAll |= result == 1;
  });
  if (outcome.recompute && routerRecomputeRoutes()) routerScheduleRecompute(false);
  if (stype == kStypeFullPleaseReply) routerQueueLinks(index, -1, kStypeFullReply);
  if (outcome.flood || outcome.backToAll)
    routerQueueLinks(0, outcome.backToAll ? -1 : index, kStypeUpdate);
}

void routerOnPotentialSources(int32_t index, vexaMsg message) {
  if (rmanTracing(kDebugRoutingSources) && !rmanTracing(kDebugRoutingProtocol))
    rmanTraceMessage(true, index, message);
  const uint8_t stype = stypeOf(message);
  Outcome outcome;
  forEachRecord(message, "src", [&outcome](vexaMsg record) { takeSourceRecord(record, outcome); });
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  if (stype == kStypeFullPleaseReply || (at != nullptr && at->sourceReplyDue)) {
    routerQueuePotentialSources(index, -1, kStypeFullReply);
    if (at != nullptr) at->sourceReplyDue = 0;
  }
  if (outcome.flood || outcome.backToAll)
    routerQueuePotentialSources(0, outcome.backToAll ? -1 : index, kStypeUpdate);
  if (outcome.subjectsChanged) {
    routerScheduleRecompute(true);
    if (rmanBorderMode()) borderServices().scheduleAnnounce();
  }
}

}  // namespace vexa::qvd
