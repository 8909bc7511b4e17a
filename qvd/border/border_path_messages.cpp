/*
 * Turns path messages into learned entries and paths back into messages. The two intake functions
 * check and unpack a message, then pass its fields to brUpdatePath, which interns the path and
 * looks up the entry by peer and path pointer. From there an entry is filed, marked withdrawn,
 * revived or removed. The list, the bucket heads and the pair map of a kind in the router state
 * describe the same entries, so brInsertPathEntry and brRemovePathEntry change them together. Path
 * references taken by the intern must be released or handed to an entry.
 */
#include "border_path_messages.h"

#include <cstring>

#include "border_checks.h"
#include "border_flow_control.h"
#include "border_membership.h"
#include "border_protocol.h"
#include "border_zones.h"
#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

constexpr char kPathUnit[] = "qvd/br";
constexpr size_t kBuckets = 256;
// The check numbers of the intake: the specific checks trace them.
constexpr int kNamePathIntake = 4, kGuidPathIntake = 5, kWithdrawnOffset = 100;

// The caller passes its own __LINE__, since inside this function the macro would name the same
// line for each failure.
void logged(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kPathUnit, line, vexaStatus_GetText(status));
}

bool isUnnamed(const vexaMsgField& field) { return field.name == nullptr || field.name[0] == '\0'; }

BorderRouterState::PathKind& kindState(PathKind kind) {
  BorderRouterState* border = brState();
  return kind == PathKind::kName ? border->nameKind : border->guidKind;
}
BorderPathList& pathList(PathKind kind) {
  BorderRouterState* border = brState();
  return kind == PathKind::kName ? border->namePaths : border->guidPaths;
}
const char* kindName(PathKind kind) { return kind == PathKind::kName ? "name" : "guid"; }

// Maps a hop count to its bucket: 1 hop gives bucket 0 and 256 hops give bucket 255. Longer lists
// share the last bucket, and so does an empty hop list, so the index stays in range.
size_t bucketOf(const BorderPathEntry* entry) {
  const size_t hops = entry->path->hops.size();
  return hops >= 1 && hops <= kBuckets ? hops - 1 : kBuckets - 1;
}

void scheduleCheck(PathKind kind, BorderPathEntry* entry, int check) {
  if (kind == PathKind::kName)
    brScheduleNamePath(entry, check);
  else
    brScheduleGuidPath(entry, check);
}

// The unnamed fields of a submessage, each handed to `visit`.
template <typename Visit>
void forEachUnnamed(vexaMsg message, const char* name, Visit visit) {
  // A missing or unreadable submessage visits nothing and reports nothing; callers notice it by
  // what they failed to collect.
  vexaMsg inner = nullptr;
  if (vexaMsg_GetMsgEx(message, name, &inner, 0) != VEXA_SUCCESS || inner == nullptr) return;
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(inner, &count) != VEXA_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(inner, &field, i) == VEXA_SUCCESS && isUnnamed(field)) visit(field);
  }
}

bool hasField(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS;
}

// An absent field reads as 0 without a log line, because hasField is asked first; a present one
// that cannot be read is logged.
uint32_t u32(vexaMsg message, const char* name) {
  uint32_t value = 0;
  if (hasField(message, name)) logged(vexaMsg_GetU32Ex(message, name, &value, 0), __LINE__);
  return value;
}

}  // namespace

// Fields that cannot be added are logged and the build goes on, so one failure does not stop the
// message. The hop list is added even when it has no elements, while guid, name, context and
// subject appear when the path has them.
vexaMsg brBuildPathMessage(PathKind kind, const BorderPath* path, bool announce) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) rmanAllocationFailed(kPathUnit, __LINE__);
  logged(vexaMsg_AddStringEx(message, "rtype", kind == PathKind::kName ? "npth" : "gpth", 0),
         __LINE__);
  // The lowest flag bit carries the direction: with path flags 4 an announcement sends 4 and a
  // withdrawal sends 5. The remaining bits pass unchanged.
  logged(vexaMsg_AddU32Ex(message, "flgs", announce ? path->flags & ~1u : path->flags | 1u, 0),
         __LINE__);
  logged(vexaMsg_AddU32Ex(message, "prio", path->priority, 0), __LINE__);
  if (path->hasGuid) {
    uint64_t guid[2] = {};
    brTextToGuid(path->guidText, guid);
    logged(vexaMsg_AddU64ArrayEx(message, "guid", guid, 2, 0), __LINE__);
  }
  if (path->hasName) logged(vexaMsg_AddStringEx(message, "name", path->name.c_str(), 0), __LINE__);
  if (!path->context.empty())
    logged(vexaMsg_AddStringEx(message, "ctxt", path->context.c_str(), 0), __LINE__);
  if (!path->subject.empty()) {
    vexaMsg subjects = nullptr;
    vexaMsg_Create(&subjects);
    logged(vexaMsg_AddSubjectEx(subjects, nullptr, path->subject.data(), 0), __LINE__);
    logged(vexaMsg_AddMsgEx(message, "subl", subjects, 0), __LINE__);
    vexaMsg_Destroy(subjects);
  }
  vexaMsg hops = nullptr;
  vexaMsg_Create(&hops);
  for (const std::string& hop : path->hops) {
    // Name hops travel as strings and guid hops as arrays of two 64-bit words, both unnamed, which
    // is the form forEachUnnamed picks out on the receiving side.
    if (kind == PathKind::kName) {
      logged(vexaMsg_AddStringEx(hops, nullptr, hop.c_str(), 0), __LINE__);
    } else {
      uint64_t guid[2] = {};
      brTextToGuid(hop, guid);
      logged(vexaMsg_AddU64ArrayEx(hops, nullptr, guid, 2, 0), __LINE__);
    }
  }
  logged(vexaMsg_AddMsgEx(message, kind == PathKind::kName ? "nlst" : "glst", hops, 0), __LINE__);
  vexaMsg_Destroy(hops);
  logged(vexaMsg_AddU32Ex(message, "fctk", 1, 0), __LINE__);
  return message;
}

void brSendPath(PathKind kind, const BorderPath* path, bool announce, BorderPeer* peer) {
  vexaMsg message = brBuildPathMessage(kind, path, announce);
  brSendToPeer(peer, message, false);
  vexaMsg_Destroy(message);
  // Counted against the window of the same kind that brSendPaths tests before its next message.
  brCountSent(peer, kind == PathKind::kName ? kNamePathWindow : kGuidPathWindow);
}

// One message can list several subjects. They share hops, guid, priority and flags, and each valid
// one goes through brUpdatePath as a path of its own. A message without a two-word guid, a subject
// list or a usable hop is dropped.
void brOnNamePath(BorderPeer* peer, vexaMsg message) {
  const uint64_t* guid = nullptr;
  uint32_t words = 0;
  if (vexaMsg_GetU64ArrayEx(message, "guid", &guid, &words, 0) != VEXA_SUCCESS || guid == nullptr ||
      words != 2)
    return;
  const std::string guidText = brGuidToText(guid);
  const uint32_t priority = u32(message, "prio"), flags = u32(message, "flgs");
  const char* context = fields::text(message, "ctxt");
  if (!hasField(message, "subl") || !hasField(message, "nlst")) return;
  PathFields path;
  forEachUnnamed(message, "nlst", [&](const vexaMsgField& field) {
    if (fields::isText(field) && field.data.str[0] != '\0') path.hops.emplace_back(field.data.str);
  });
  if (path.hops.empty()) return;
  path.guidText = guidText.c_str();
  path.priority = priority;
  // The direction bit is cleared because flags take part in path hashing and comparison. A
  // withdrawal with flags 3 must find the path that was announced with flags 2.
  path.flags = flags & ~1u;
  path.context = context;
  std::vector<std::vector<unsigned char>> subjects;
  forEachUnnamed(message, "subl", [&](const vexaMsgField& field) {
    if (field.type == VEXAMSG_SUBJECT && field.data.buf != nullptr &&
        _vexaSubject_IsValidWithin(field.data.buf, field.size) &&
        _vexaSubject_ElementCount(field.data.buf) > 0) {
      // Keeps the subject's own encoded length, not the field size. The copies live in `subjects`,
      // which outlasts the pointer that the loop below puts into path.subject.
      const auto* bytes = static_cast<const unsigned char*>(field.data.buf);
      subjects.emplace_back(bytes, bytes + _vexaSubject_TotalLength(field.data.buf));
    }
  });
  for (const auto& subject : subjects) {
    path.subject = subject.data();
    brUpdatePath((flags & 1) == 0, PathKind::kName, peer, path, kNamePathIntake);
  }
}

void brOnGuidPath(BorderPeer* peer, vexaMsg message) {
  BorderRouterState* border = brState();
  const char* nameText = fields::text(message, "name");
  const uint32_t priority = u32(message, "prio"), flags = u32(message, "flgs");
  const char* contextText = fields::text(message, "ctxt");
  if (nameText == nullptr || !hasField(message, "glst")) return;
  const std::string name = nameText;
  const std::string context = contextText != nullptr ? contextText : "";
  PathFields path;
  bool passedHere = false;
  forEachUnnamed(message, "glst", [&](const vexaMsgField& field) {
    if (field.type != VEXAMSG_U64ARRAY || field.data.array == nullptr || field.count != 2) return;
    const std::string hop = brGuidToText(static_cast<const uint64_t*>(field.data.array));
    // A hop that is one of this router's own guids means the path has already been through here.
    // The whole message is then dropped, withdrawals included, which stops paths from circling
    // between routers.
    passedHere |= border->ownGuids.count(hop) != 0;
    path.hops.push_back(hop);
  });
  if (passedHere || path.hops.empty()) return;
  // This router's guid in the peer's zone becomes the last hop, so the stored list is one longer
  // than the received one. It happens for withdrawals too; otherwise they would intern a different
  // path and miss their entry.
  path.hops.push_back(peer->zone->self->guidText);
  path.name = name.c_str();
  path.priority = priority;
  path.flags = flags & ~1u;
  path.context = contextText != nullptr ? context.c_str() : nullptr;
  const bool up = (flags & 1) == 0;
  const std::string source = path.hops.front();
  brUpdatePath(up, PathKind::kGuid, peer, path, kGuidPathIntake);
  // The source is the first hop. It is reported after brUpdatePath, when the path already has its
  // entry.
  if (up) brOnForeignZoneName(name, source);
}

// Entry states decide the outcome: 1 is in force, 2 is withdrawn and waiting for its check. A
// withdrawal takes 1 to 2, an announcement takes 2 back to 1, and repeating either leaves the
// entry as it is.
void brUpdatePath(bool up, PathKind kind, BorderPeer* peer, const PathFields& fields, int check) {
  // Withdrawals are interned too, since entries are found by path pointer and not by content.
  BorderPath* path = brInternPath(fields);
  BorderPathEntry* entry = brFindPathEntry(kind, peer, path);
  if (entry != nullptr) {
    if (!up && entry->state == 2) {
      rmanLog("duplicate down %s path", kindName(kind));
    } else if (!up && entry->state == 1) {
      entry->state = 2;
      // The offset keeps the two directions apart in the traces: a name path announced under check
      // 4 is withdrawn under 104.
      scheduleCheck(kind, entry, check + kWithdrawnOffset);
    } else if (!up) {
      // In neither state 1 nor 2 the entry has nothing to be undone by a check, so it leaves the
      // pending list and goes at once.
      brUnlinkPending(kind == PathKind::kGuid, entry);
      brRemovePathEntry(kind, entry);
    } else if (entry->state == 2) {
      // Announced again before the withdrawal was checked: dropping the pending check leaves the
      // entry as if it had not been withdrawn.
      entry->state = 1;
      brUnlinkPending(kind == PathKind::kGuid, entry);
    }
    // The entry has its own reference, so the one from the intern is given back here.
    brReleasePath(path);
    return;
  }
  if (!up) {
    rmanLog("unknown down %s path", kindName(kind));
    brReleasePath(path);
    return;
  }
  entry = new BorderPathEntry;
  entry->peer = peer;
  entry->path = path;  // the reference the intern gave
  entry->uses = 1;
  brInsertPathEntry(kind, entry);
  scheduleCheck(kind, entry, check);
}

BorderPathEntry* brFindPathEntry(PathKind kind, const BorderPeer* peer, const BorderPath* path) {
  auto& pairs = kindState(kind).byPair;
  auto found = pairs.find({peer, path});
  return found != pairs.end() && !found->second.empty() ? found->second.front() : nullptr;
}

void brInsertPathEntry(PathKind kind, BorderPathEntry* entry) {
  auto& state = kindState(kind);
  BorderPathList& list = pathList(kind);
  const size_t bucket = bucketOf(entry);
  // In front of the entries of its bucket: before the first entry of the
  // nearest non-empty bucket at or below its own, else at the end.
  BorderPathEntry* next = nullptr;
  // Example: with 1-hop and 3-hop entries filed, a 2-hop one starts at bucket 1, finds it empty
  // and stops at bucket 0. It then goes between that bucket's first entry and its longer
  // neighbour.
  for (size_t b = bucket + 1; b-- > 0 && next == nullptr;) next = state.bucketFirst[b];
  brAddPathEntry(&list, entry, next != nullptr ? next->longer : list.tail);
  state.bucketFirst[bucket] = entry;
  state.byPair[{entry->peer, entry->path}].push_back(entry);
}

void brRemovePathEntry(PathKind kind, BorderPathEntry* entry) {
  auto& state = kindState(kind);
  const size_t bucket = bucketOf(entry);
  // Both mismatch tests come before the first change, so a logged mismatch leaves list, buckets
  // and map untouched.
  if (state.bucketFirst[bucket] == nullptr) {
    rmanLog("unexpected length for path to remove");
    return;
  }
  auto pair = state.byPair.find({entry->peer, entry->path});
  if (pair == state.byPair.end()) {
    rmanLog("unexpected path to remove");
    return;
  }
  if (state.bucketFirst[bucket] == entry) {
    // The shorter neighbour takes over as first only if it is in the same bucket. It must be read
    // before brForgetPathEntry takes the entry off the list.
    BorderPathEntry* after = entry->shorter;
    state.bucketFirst[bucket] = after != nullptr && bucketOf(after) == bucket ? after : nullptr;
  }
  // The map key holds the raw path pointer, so the pair goes before destroying the entry can free
  // the path.
  std::erase(pair->second, entry);
  if (pair->second.empty()) state.byPair.erase(pair);
  brForgetPathEntry(&pathList(kind), entry);
  if (--entry->uses <= 0) brDestroyPathEntry(entry);
}

// Does nothing while uses remain. Otherwise it gives back the entry's path reference, which may
// free the path as well.
void brDestroyPathEntry(BorderPathEntry* entry) {
  if (entry->uses > 0) return;
  brReleasePath(entry->path);
  delete entry;
}

}  // namespace vexa::qvd
