// The daemon manager's subject maps as the engine reads them: which
// multicast groups carry each subject of a mapped service port, and the
// lookups that publishing, subscribing, KOAL and the service join make.
//
// A parsed map (SubjectMapTable) never changes once built; it is shared
// by the manager's tables and by the code that reads it, and its lock
// guards only the subject tree's result array, which every match reuses.
// The lookups below read the current tables under the daemon-manager
// lock and return nothing unless the daemon runs with "-qvdm".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

// Ranks of the entries that no subject pattern names.
inline constexpr int32_t kRankDefault = -1;
inline constexpr int32_t kRankSystem = -2;
inline constexpr int32_t kRankWildcard = -3;

struct MapEntry {
  uint16_t port = 0;         // network order
  uint32_t listenGroup = 0;  // network order
  uint32_t sendGroup = 0;    // network order; the listen group when none is given
  int32_t rank = kRankDefault;
  double reliability = -1;

  bool operator==(const MapEntry&) const = default;
};

class SubjectMapTable {
 public:
  SubjectMapTable();
  ~SubjectMapTable();
  SubjectMapTable(const SubjectMapTable&) = delete;
  SubjectMapTable& operator=(const SubjectMapTable&) = delete;

  // False when the tree cannot take it (out of memory).
  bool insert(const void* pattern, const MapEntry& entry);
  // Whether the exact pattern is already in the map.
  bool contains(const void* pattern);
  // The entry of the smallest rank whose pattern matches the subject (the
  // first of rank 0 ends the search); else the system entry for a subject
  // that begins with "_", else the default entry.
  MapEntry entryForSubject(const void* subject);
  // The entries a subscription to the subject listens on; 19 when memory
  // runs out.
  vexaStatus listForSubject(const void* subject, std::vector<MapEntry>* out);

  // Every pattern of the map with its entry, in the order they were
  // inserted (the table never changes once built: no lock needed).
  struct PatternEntry {
    std::vector<unsigned char> pattern;  // binary subject
    MapEntry entry;
  };
  std::vector<PatternEntry> patterns() const;

  MapEntry defaultEntry, systemEntry;
  std::optional<MapEntry> wildcardEntry;
  uint16_t port = 0;  // network order
  double reliability = -1;

 private:
  struct Item {
    MapEntry entry;
    std::vector<unsigned char> pattern;
  };
  std::vector<const Item*> matching(const void* subject);

  std::mutex lock_;
  vexaSublist* tree_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
};

// 1 with the serving port when the current port map (version above 0)
// maps the requested port.
int qvdmMapPort(uint16_t port, uint16_t* out);
// 1 when the port has a current subject map.
int qvdmIsPortMapped(uint16_t port);
// 1 with the map's reliability when the manager gave one.
int qvdmMapReliability(uint16_t port, double* seconds);
int qvdmSystemEntry(uint16_t port, MapEntry* out);
int qvdmDefaultEntry(uint16_t port, MapEntry* out);
int qvdmWildcardEntry(uint16_t port, MapEntry* out);
int qvdmEntryForSubject(uint16_t port, const void* subject, MapEntry* out);
vexaStatus qvdmMapListForSubject(SubjectMapTable& map, const void* subject,
                                 std::vector<MapEntry>* out);
// The current map of the port, shared, or none.
std::shared_ptr<SubjectMapTable> qvdmCurrentMap(uint16_t port);

}  // namespace vexa::qvd
