// The lookups of the daemon manager's maps that the rest of the daemon
// makes: the serving port of a requested port, whether a port is mapped,
// and the entries of a mapped port. Each reads the current tables under
// the daemon-manager lock and answers 0 on a daemon that is not managed.
#include "os/mutex_hold.h"
#include "qvdm_internal.h"

namespace vexa::qvd {
namespace {

// The current map of the port (manager locked), or none.
std::shared_ptr<SubjectMapTable> mapOf(DaemonManager* dm, uint16_t port) {
  auto found = dm->subjectMaps.find(port);
  if (found == dm->subjectMaps.end() || found->second.version == 0) return nullptr;
  return found->second.table;
}

// Runs `read` on the current map of the port; 0 without one.
template <typename Read>
int withMap(uint16_t port, Read read) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return 0;
  std::shared_ptr<SubjectMapTable> map;
  {
    MutexHold hold(&dm->lock);
    map = mapOf(dm, port);
  }
  return map != nullptr ? read(*map) : 0;
}

}  // namespace

int qvdmMapPort(uint16_t port, uint16_t* out) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return 0;
  MutexHold hold(&dm->lock);
  if (dm->portMap.version == 0) return 0;
  auto found = dm->portMap.ports.find(port);
  if (found == dm->portMap.ports.end()) return 0;
  *out = found->second;
  return 1;
}

int qvdmIsPortMapped(uint16_t port) {
  return withMap(port, [](SubjectMapTable&) { return 1; });
}

int qvdmMapReliability(uint16_t port, double* seconds) {
  return withMap(port, [&](SubjectMapTable& map) {
    if (map.reliability <= -1) return 0;
    *seconds = map.reliability;
    return 1;
  });
}

int qvdmSystemEntry(uint16_t port, MapEntry* out) {
  return withMap(port, [&](SubjectMapTable& map) {
    *out = map.systemEntry;
    return 1;
  });
}

int qvdmDefaultEntry(uint16_t port, MapEntry* out) {
  return withMap(port, [&](SubjectMapTable& map) {
    *out = map.defaultEntry;
    return 1;
  });
}

int qvdmWildcardEntry(uint16_t port, MapEntry* out) {
  return withMap(port, [&](SubjectMapTable& map) {
    if (!map.wildcardEntry) return 0;
    *out = *map.wildcardEntry;
    return 1;
  });
}

int qvdmEntryForSubject(uint16_t port, const void* subject, MapEntry* out) {
  return withMap(port, [&](SubjectMapTable& map) {
    *out = map.entryForSubject(subject);
    return 1;
  });
}

vexaStatus qvdmMapListForSubject(SubjectMapTable& map, const void* subject,
                                 std::vector<MapEntry>* out) {
  return map.listForSubject(subject, out);
}

std::shared_ptr<SubjectMapTable> qvdmCurrentMap(uint16_t port) {
  DaemonManager* dm = manager();
  if (dm == nullptr) return nullptr;
  MutexHold hold(&dm->lock);
  return mapOf(dm, port);
}

}  // namespace vexa::qvd
