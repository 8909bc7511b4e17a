// The daemon manager's maps as the update protocol records them: the port
// map ("v" and "pm", entries "%hu:%hu" of requested and serving port) and
// the subject maps of services ("pn", "v", the default and system groups
// and the entries). Parsing checks what the protocol relies on; the map
// message itself is kept for the mapped services that will read it.
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "options.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// Turns the manager's port map and subject map messages into PortMap and SubjectMaps values,
// refusing those that touch the control port or the reuse port. Each parser builds its result in a
// local value and hands it over only on success, so a refused message leaves the caller's maps as
// they were. Ports are kept in network byte order, as the comparisons with the control and reuse
// ports need. Every parsed SubjectMap owns a copy of its message, which freeSubjectMap or
// freeSubjectMaps must release.
bool isControlPort(uint16_t port) {
  DaemonManager* dm = manager();
  return dm != nullptr && port == dm->controlPort;
}

// Zero means that no reuse port was set, and then no port matches.
bool isReusePort(uint16_t port) {
  return options().reusePortNumber != 0 && port == options().reusePortNumber;
}

}  // namespace

vexaStatus qvdmParsePortMap(vexaMsg message, PortMap* map) {
  PortMap parsed;
  if (vexaMsg_GetU32Ex(message, "v", &parsed.version, 0) != VEXA_SUCCESS) parsed.version = 0;
  const char** entries = nullptr;
  uint32_t count = 0;
  // A map without a version or without entries is valid and simply maps no ports.
  if (parsed.version == 0 ||
      vexaMsg_GetStringArrayEx(message, "pm", &entries, &count, 0) != VEXA_SUCCESS) {
    *map = parsed;
    return VEXA_SUCCESS;
  }
  for (uint32_t i = 0; i < count; ++i) {
    unsigned short requested = 0, serving = 0;
    // Both numbers are required: "7700:7800" gives two conversions, while "7700" gives one and
    // fails the whole map.
    if (entries[i] == nullptr || std::sscanf(entries[i], "%hu:%hu", &requested, &serving) != 2)
      return VEXA_INVALID_ARGUMENT;
    const uint16_t from = htons(requested), to = htons(serving);
    if (isReusePort(from) || isReusePort(to)) {
      _vexa_derror(
          "Detected severe configuration error: a port map referencing the inbox port was "
          "detected. The daemon manager (QVDM) is attempting to manage the inbox port specified "
          "with the reuse-port option. The daemon cannot be updated.");
      return VEXA_NOT_PERMITTED;
    }
    // A requested port may appear once only. Several requested ports may share one serving port.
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
  if (vexaMsg_GetU32Ex(message, "v", &parsed.version, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_MESSAGE;
  double seconds = -1;
  // Fractions are rounded up, so 2.1 becomes 3. A missing field or a value of -1 or less leaves
  // the default in place.
  if (vexaMsg_GetF64Ex(message, "rli", &seconds, 0) == VEXA_SUCCESS && seconds > -1)
    parsed.reliability = std::ceil(seconds);
  // Version 0 needs no groups, because qvdmParseSubjectMaps discards such a map anyway.
  if (parsed.version > 0) {
    const char* listen = nullptr;
    const char* system = nullptr;
    if (vexaMsg_GetStringEx(message, "dulg", &listen, 0) != VEXA_SUCCESS ||
        vexaMsg_GetStringEx(message, "dslg", &system, 0) != VEXA_SUCCESS) {
      _vexa_derror("missing default or system group from subject map for %hu", port);
      return VEXA_INVALID_MESSAGE;
    }
  }
  // Copied last, so that none of the refusals above has a message to release.
  if (vexaStatus status = vexaMsg_CreateCopy(message, &parsed.message); status != VEXA_SUCCESS)
    return status;
  *map = parsed;
  return VEXA_SUCCESS;
}

vexaStatus qvdmParseSubjectMaps(vexaMsg status, SubjectMaps* maps) {
  std::vector<vexaMsg> found;
  // Instances count from 1, and the first failed lookup ends the list. Fields of another type are
  // passed over.
  for (uint32_t instance = 1;; ++instance) {
    vexaMsgField field;
    if (vexaMsg_GetFieldInstance(status, "s", &field, instance) != VEXA_SUCCESS) break;
    if (field.type == VEXAMSG_MSG && field.data.msg != nullptr) found.push_back(field.data.msg);
  }
  SubjectMaps parsed;
  // Walks backwards so that the last map for a port wins: versions 3 and then 4 for port 7700 keep
  // 4. One invalid map still fails the whole set, even if a later one would have replaced it.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    SubjectMap map;
    if (vexaStatus result = qvdmParseSubjectMap(*it, &map); result != VEXA_SUCCESS) {
      freeSubjectMaps(parsed);
      return result;
    }
    // The skipped map already holds its message copy, which would leak without this release.
    if (map.version == 0 || parsed.count(map.port) != 0) {
      freeSubjectMap(map);
      continue;
    }
    parsed[map.port] = map;
  }
  *maps = std::move(parsed);
  return VEXA_SUCCESS;
}

void freeSubjectMap(SubjectMap& map) {
  if (map.message != nullptr) vexaMsg_Destroy(map.message);
  // Clearing the pointer makes a second call harmless.
  map.message = nullptr;
}

void freeSubjectMaps(SubjectMaps& maps) {
  for (auto& [port, map] : maps) freeSubjectMap(map);
  maps.clear();
}

vexaStatus qvdmApplyTransitions() { return VEXA_SUCCESS; }

}  // namespace vexa::qvd
