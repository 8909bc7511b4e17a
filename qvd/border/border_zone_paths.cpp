/*
 * Turns the exports of a zone's main instance into path announcements or withdrawals, which go to
 * brUpdatePath with the zone's self as the originating peer. The guid path and the name paths each
 * fill a PathFields and send it through updateOwnPath, which sets what own paths have in common.
 * No list of announced subjects is kept here, so a withdrawal covers the exports present when it
 * is made, and the zone must still have its self and its main instance then.
 */
#include "border_zone_paths.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "border_membership.h"
#include "border_path_messages.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

// The check numbers the own announcements carry in the traces.
constexpr int kOwnGuidPath = 3, kOwnNamePath = 1, kOwnInboxPath = 2;
// Compared as a prefix of the first element, so a longer first element that begins with these
// characters matches too.
constexpr char kInboxPrefix[] = "_INBOX";
constexpr char kAllInboxes[] = "_INBOX.>";

// A subject that cannot be turned into text gives an empty list, so callers test the size before
// they index. "A.B" gives "A" and "B": the loop cuts off what precedes each dot, and the last
// piece is added after it.
std::vector<std::string> elementsOf(const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  std::vector<std::string> elements;
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return elements;
  std::string rest = text;
  for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1))
    elements.push_back(rest.substr(0, dot));
  elements.push_back(rest);
  return elements;
}

// Whether a source that is not a border network is among the entry's.
bool exportedByRealSource(const RouterInstance* instance, const SubjectEntry* entry) {
  // A source's id is both its bit in the entry's bitmap and its index in sourceNames.
  for (int32_t id = 0; id < instance->sourceCount; ++id)
    if (bitmapTest(entry->bitmap, id) && !brIsBorderSourceName(instance->sourceNames[id]))
      return true;
  return false;
}

void updateOwnPath(BorderZone* zone, bool up, PathKind kind, PathFields& fields, int check) {
  fields.priority = kOwnPathPriority;
  fields.flags = 0;
  brUpdatePath(up, kind, zone->self, fields, check);
}

}  // namespace

bool brIsBorderDataSubject(const void* subject) {
  const std::vector<std::string> elements = elementsOf(subject);
  if (elements.size() < 3 || elements[0] != "_QVRD" || elements[1] != "BD") return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(elements[2].c_str(), &end, 10);
  // The end test refuses "1x", which would parse as 1, while "01" passes because the number is
  // compared and not the text.
  return !elements[2].empty() && *end == '\0' && number == 1;
}

bool brSubjectExportedByZone(const BorderZone* zone, const void* subject) {
  const std::vector<std::string> elements = elementsOf(subject);
  if (!elements.empty() && elements[0].starts_with(kInboxPrefix)) return true;
  if (zone->instances.empty()) return false;
  RouterInstance* main = zone->instances.front();
  if (main->exportsBySource == nullptr) return false;
  vexaDpa* items = _vexaSublist_GetLiteral(main->exportsBySource, subject);
  return items != nullptr && items->count > 0 &&
         exportedByRealSource(main, static_cast<SubjectEntry*>(items->items[0]));
}

void brAnnounceZonePaths(BorderZone* zone, bool up) {
  brAnnounceZoneGuidPath(zone, up);
  brAnnounceZoneNamePaths(zone, up);
}

void brAnnounceZoneGuidPath(BorderZone* zone, bool up) {
  if (zone->self == nullptr) return;
  PathFields fields;
  fields.hops = {zone->self->guidText};
  fields.name = zone->id.c_str();
  fields.context = zone->text.c_str();
  updateOwnPath(zone, up, PathKind::kGuid, fields, kOwnGuidPath);
}

void brAnnounceZoneNamePaths(BorderZone* zone, bool up) {
  if (zone->self == nullptr || zone->instances.empty()) return;
  RouterInstance* main = zone->instances.front();
  std::vector<std::vector<unsigned char>> subjects;
  if (main->exportsBySource != nullptr) {
    struct Walk {
      RouterInstance* main;
      std::vector<std::vector<unsigned char>>* subjects;
    } walk{main, &subjects};
    // The walk just copies subject bytes. The paths are updated after it has ended, so
    // brUpdatePath does not run in the middle of this enumeration.
    _vexaSublist_Enumerate(
        main->exportsBySource,
        [](const void* subject, vexaDpa* items, void* context) -> void* {
          auto* at = static_cast<Walk*>(context);
          if (items == nullptr || items->count == 0 || brIsBorderDataSubject(subject) ||
              !exportedByRealSource(at->main, static_cast<SubjectEntry*>(items->items[0])))
            return nullptr;
          const auto* bytes = static_cast<const unsigned char*>(subject);
          at->subjects->emplace_back(bytes, bytes + _vexaSubject_TotalLength(subject));
          return nullptr;
        },
        &walk);
  }
  PathFields fields;
  fields.hops = {zone->id};
  // The fields borrow their text: the guid from the zone's self, each subject from the copies
  // above. Both must outlive the brUpdatePath calls that read them.
  fields.guidText = zone->self->guidText.c_str();
  for (const auto& subject : subjects) {
    fields.subject = subject.data();
    updateOwnPath(zone, up, PathKind::kName, fields, kOwnNamePath);
  }
  unsigned char inboxes[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(inboxes, sizeof inboxes, kAllInboxes) <= 0) return;
  fields.subject = inboxes;
  updateOwnPath(zone, up, PathKind::kName, fields, kOwnInboxPath);
}

}  // namespace vexa::qvd
