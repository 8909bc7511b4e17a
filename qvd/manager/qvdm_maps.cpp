// The daemon manager's maps as the update protocol records them: the port
// map ("v" and "pm", entries "%hu:%hu" of requested and serving port) and
// the subject maps of services ("pn", "v", the default, system and
// wildcard groups and the subject entries "sm"), parsed into the entries
// that publishing and subscribing look up.
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "options.h"
#include "qvdm_internal.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

// The port is compared in network order, which is how both parsers pass it after htons. Without a
// manager there is no control port, so the answer is false.
bool isControlPort(uint16_t port) {
  DaemonManager* dm = manager();
  return dm != nullptr && port == dm->controlPort;
}

// A configured 0 stands for no reuse port; the first test keeps a port 0 in a map from matching
// it.
bool isReusePort(uint16_t port) {
  return options().reusePortNumber != 0 && port == options().reusePortNumber;
}

// A dotted group of the map; false when the field is absent or not an
// address.
bool readGroup(vexaMsg message, const char* name, uint32_t* group) {
  const char* text = nullptr;
  if (vexaMsg_GetStringEx(message, name, &text, 0) != VEXA_SUCCESS || text == nullptr) return false;
  in_addr address{};
  // The group is written only after the whole text has parsed, in network order, so a failure
  // leaves the caller's value as it was.
  if (inet_pton(AF_INET, text, &address) != 1) return false;
  *group = address.s_addr;
  return true;
}

// The listen group and the optional send group of an entry; with
// "-qvdm-reverse-asym" a given send group swaps with the listen group.
bool readGroups(vexaMsg message, const char* listenName, const char* sendName, MapEntry* entry) {
  if (!readGroup(message, listenName, &entry->listenGroup)) return false;
  // The send group starts as the listen group, so an entry without a usable send group publishes
  // and listens on the same one.
  entry->sendGroup = entry->listenGroup;
  uint32_t send = 0;
  if (!readGroup(message, sendName, &send)) return true;
  entry->sendGroup = send;
  if (options().qvdmReverseAsym != 0) std::swap(entry->listenGroup, entry->sendGroup);
  return true;
}

// One element of "sm" into the table: 0 (also for a skipped entry), 3 or
// 19.
vexaStatus addSubjectEntry(vexaMsg element, uint16_t port, double reliability,
                           SubjectMapTable& table) {
  const char* text = nullptr;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (vexaMsg_GetStringEx(element, "s", &text, 0) != VEXA_SUCCESS || text == nullptr ||
      _vexaSubject_InitFromString(subject, sizeof subject, text) <= 0)
    return VEXA_INVALID_ARGUMENT;
  MapEntry entry;
  entry.port = port;
  entry.reliability = reliability;
  if (!readGroups(element, "lg", "sg", &entry)) return VEXA_INVALID_ARGUMENT;
  // Negative ranks are taken by the default, system and wildcard entries (-1 to -3), so a subject
  // entry must bring a rank of 0 or more; a missing rank is refused too.
  int32_t rank = -1;
  if (vexaMsg_GetI32Ex(element, "r", &rank, 0) != VEXA_SUCCESS || rank < 0)
    return VEXA_INVALID_ARGUMENT;
  entry.rank = rank;
  // The skips come after the checks: a "_QV" or duplicate entry with a bad group or rank still
  // fails the whole map, while a well-formed one is dropped and the rest of the map loads.
  if (firstElementIs(subject, "_QV")) {
    _vexa_derror("ignoring _QV subject entries in map.");
    return VEXA_SUCCESS;
  }
  // The first entry of a pattern wins whatever its rank: A.B with rank 3 followed by A.B with rank
  // 0 keeps rank 3.
  if (table.contains(subject)) {
    _vexa_derror("ignoring duplicate subject entries in map.");
    return VEXA_SUCCESS;
  }
  return table.insert(subject, entry) ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

// The entries of a map of version above 0: the system, default and
// optional wildcard entries and the subject entries of "sm".
vexaStatus buildMapTable(vexaMsg message, uint16_t port, double reliability,
                         std::shared_ptr<SubjectMapTable>* out) {
  // The table is filled here and handed to the caller only at the end, so an error halfway
  // releases it and nobody sees a partly built map.
  std::shared_ptr<SubjectMapTable> table;
  try {
    table = std::make_shared<SubjectMapTable>();
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  table->port = port;
  table->reliability = reliability;
  struct Fixed {
    MapEntry* entry;
    int32_t rank;
  } fixed[] = {{&table->systemEntry, kRankSystem}, {&table->defaultEntry, kRankDefault}};
  // Port, rank and reliability are set before the groups are read, because readGroups fills in
  // nothing but the two groups.
  for (Fixed& each : fixed) {
    each.entry->port = port;
    each.entry->rank = each.rank;
    each.entry->reliability = reliability;
  }
  if (!readGroups(message, "dslg", "dssg", &table->systemEntry) ||
      !readGroups(message, "dulg", "dusg", &table->defaultEntry)) {
    _vexa_derror("missing default or system group from subject map for %hu", ntohs(port));
    return VEXA_INVALID_MESSAGE;
  }
  // The wildcard entry is built aside so that the table's optional stays empty when "wlg" is
  // missing or is not an address; that is no error, unlike a missing default or system group.
  MapEntry wildcard;
  wildcard.port = port;
  wildcard.rank = kRankWildcard;
  wildcard.reliability = reliability;
  if (readGroups(message, "wlg", "wsg", &wildcard)) table->wildcardEntry = wildcard;
  const vexaMsg* elements = nullptr;
  uint32_t count = 0;
  // A map without "sm" is valid: its subjects then travel on the default and system groups alone.
  if (vexaMsg_GetMsgArrayEx(message, "sm", &elements, &count, 0) == VEXA_SUCCESS) {
    for (uint32_t i = 0; i < count; ++i) {
      if (elements[i] == nullptr) return VEXA_INVALID_ARGUMENT;
      if (vexaStatus status = addSubjectEntry(elements[i], port, reliability, *table);
          status != VEXA_SUCCESS)
        return status;
    }
  }
  *out = std::move(table);
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus qvdmParsePortMap(vexaMsg message, PortMap* map) {
  PortMap parsed;
  // A missing version counts as 0, and version 0 gives an empty map even when "pm" has entries. A
  // version above 0 without "pm" keeps its number but maps no port.
  if (vexaMsg_GetU32Ex(message, "v", &parsed.version, 0) != VEXA_SUCCESS) parsed.version = 0;
  const char** entries = nullptr;
  uint32_t count = 0;
  if (parsed.version == 0 ||
      vexaMsg_GetStringArrayEx(message, "pm", &entries, &count, 0) != VEXA_SUCCESS) {
    *map = parsed;
    return VEXA_SUCCESS;
  }
  for (uint32_t i = 0; i < count; ++i) {
    unsigned short requested = 0, serving = 0;
    // Both numbers must be read: "7500" yields one conversion and "x:7600" none, and either
    // refuses the whole map, leaving the caller's map unchanged.
    if (entries[i] == nullptr || std::sscanf(entries[i], "%hu:%hu", &requested, &serving) != 2)
      return VEXA_INVALID_ARGUMENT;
    // Keys and values are kept in network order because qvdmMapPort looks up the requested port in
    // that order.
    const uint16_t from = htons(requested), to = htons(serving);
    if (isReusePort(from) || isReusePort(to)) {
      _vexa_derror(
          "Detected severe configuration error: a port map referencing the inbox port was "
          "detected. The daemon manager (QVDM) is attempting to manage the inbox port specified "
          "with the reuse-port option. The daemon cannot be updated.");
      return VEXA_NOT_PERMITTED;
    }
    // A requested port given twice is refused, not skipped as duplicate subject entries are, even
    // when both entries name the same serving port.
    if (parsed.ports.count(from) != 0) return VEXA_NOT_PERMITTED;
    if (isControlPort(from)) {
      _vexa_derror("cannot create a port map for the control channel service.");
      return VEXA_NOT_PERMITTED;
    }
    parsed.ports[from] = to;
  }
  *map = std::move(parsed);
  return VEXA_SUCCESS;
}

vexaStatus qvdmParseSubjectMap(vexaMsg message, SubjectMap* map) {
  uint16_t port = 0;
  if (vexaMsg_GetU16Ex(message, "pn", &port, 0) != VEXA_SUCCESS || port == 0)
    return VEXA_INVALID_MESSAGE;
  const uint16_t network = htons(port);
  if (isControlPort(network)) {
    _vexa_derror("cannot create a subject map for the control channel service.");
    return VEXA_NOT_PERMITTED;
  }
  if (isReusePort(network)) {
    _vexa_derror(
        "Detected severe configuration error: a subject map referencing the inbox port was "
        "detected. The daemon manager (QVDM) is attempting to manage the inbox port specified "
        "with the reuse-port option. The daemon cannot be updated.");
    return VEXA_NOT_PERMITTED;
  }
  SubjectMap parsed;
  parsed.port = network;
  // Here a missing version is an error, whereas the port map takes it as 0; version 0 has to be
  // stated to give a map without a table.
  if (vexaMsg_GetU32Ex(message, "v", &parsed.version, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_MESSAGE;
  // The value -1 means that no reliability was given, and qvdmMapReliability then answers 0.
  // Larger values are rounded up to whole seconds, so 1.2 becomes 2, and a plain 0 counts as
  // given.
  double seconds = -1;
  if (vexaMsg_GetF64Ex(message, "rli", &seconds, 0) == VEXA_SUCCESS && seconds > -1)
    parsed.reliability = std::ceil(seconds);
  if (parsed.version > 0) {
    if (vexaStatus status = buildMapTable(message, network, parsed.reliability, &parsed.table);
        status != VEXA_SUCCESS)
      return status;
  }
  // The copy is made last, so the error returns above have no message to release. It outlives the
  // caller's message and is released by freeSubjectMap.
  if (vexaStatus status = vexaMsg_CreateCopy(message, &parsed.message); status != VEXA_SUCCESS)
    return status;
  *map = parsed;
  return VEXA_SUCCESS;
}

vexaStatus qvdmParseSubjectMaps(vexaMsg status, SubjectMaps* maps) {
  std::vector<vexaMsg> found;
  for (uint32_t instance = 1;; ++instance) {
    vexaMsgField field;
    if (vexaMsg_GetFieldInstance(status, "s", &field, instance) != VEXA_SUCCESS) break;
    if (field.type == VEXAMSG_MSG && field.data.msg != nullptr) found.push_back(field.data.msg);
  }
  SubjectMaps parsed;
  // Walking backwards lets the last map of a port win among those with a version above 0: for port
  // 7700 with version 4 and then 5, version 5 is stored first and 4 is dropped.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    SubjectMap map;
    if (vexaStatus result = qvdmParseSubjectMap(*it, &map); result != VEXA_SUCCESS) {
      // One bad map refuses the whole set. The maps stored so far own message copies, so they are
      // freed here, and the caller's set is not touched.
      freeSubjectMaps(parsed);
      return result;
    }
    if (map.version == 0 || parsed.count(map.port) != 0) {
      freeSubjectMap(map);
      continue;
    }
    parsed[map.port] = map;
  }
  *maps = std::move(parsed);
  return VEXA_SUCCESS;
}

// Clearing the pointer makes a second call harmless. The reset drops only this reference: a reader
// that got the table from qvdmCurrentMap keeps it alive until it is done.
void freeSubjectMap(SubjectMap& map) {
  if (map.message != nullptr) vexaMsg_Destroy(map.message);
  map.message = nullptr;
  map.table.reset();
}

void freeSubjectMaps(SubjectMaps& maps) {
  for (auto& [port, map] : maps) freeSubjectMap(map);
  maps.clear();
}

// An unchanged version keeps its earlier update time, so receiving the same map again does not
// make it look new. A year of 0 marks a map that was never stamped.
void stampPortMap(PortMap& map, const PortMap* before) {
  if (before != nullptr && before->version == map.version && before->updated.year != 0) {
    map.updated = before->updated;
    return;
  }
  _vexa_GetCurrentLocalTime(&map.updated);
}

// The same rule is applied port by port: if 7700 stays at version 4 and 7800 goes from 2 to 3,
// only 7800 gets the current time. A port that was not there before gets it too.
void stampSubjectMaps(SubjectMaps& maps, const SubjectMaps* before) {
  for (auto& [port, map] : maps) {
    if (before != nullptr) {
      auto found = before->find(port);
      if (found != before->end() && found->second.version == map.version &&
          found->second.updated.year != 0) {
        map.updated = found->second.updated;
        continue;
      }
    }
    _vexa_GetCurrentLocalTime(&map.updated);
  }
}

}  // namespace vexa::qvd
