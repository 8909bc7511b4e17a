// The records of border routing that its checks walk: zones (with the
// timing of their designated-border-router check), subscription records
// and name and guid path entries, each with the links of the lists the
// checks follow, and the six check schedulers.
//
// Everything here is read and written under the routing lock.
#pragma once

#include <cstdint>

#include "router_records.h"
#include "timerglue.h"

namespace vexa::qvd {

// The place of an item in one of the changed lists: the newest item is
// the head, and an item is linked at most once.
template <typename Item>
struct ChangedLinks {
  Item* newer = nullptr;
  Item* older = nullptr;
  bool linked = false;
};

template <typename Item>
struct ChangedList {
  Item* head = nullptr;
};

// A zone of the border router. Only the timing of its designated-border-
// router check lives here so far.
struct BorderZone {
  const char* id = "";
  InstanceTimer* firstDrCheckTimer = nullptr;  // the settle timer, 37 s
  struct {
    InstanceTimer* timer = nullptr;  // the re-check timer, 5 s x backoff
    uint32_t backoff = 1;            // 1 to 10
    uint32_t pending = 0;
  } drCheck;
  uint8_t down = 0;
};

// A subscription record: on the all-records list (in the order records
// were made) and, once changed, on the changed list.
struct BorderSubject {
  const char* subject = "";
  BorderSubject* allPrevious = nullptr;
  BorderSubject* allNext = nullptr;
  bool onAllList = false;
  ChangedLinks<BorderSubject> changed;
};

// A name or guid path entry. The path list runs from the longest path at
// its head to the shortest at its tail; the "all" walks start at the tail.
struct BorderPathEntry {
  BorderPathEntry* longer = nullptr;   // towards the head
  BorderPathEntry* shorter = nullptr;  // towards the tail
  bool onPathList = false;
  ChangedLinks<BorderPathEntry> changed;
};

struct BorderPathList {
  BorderPathEntry* head = nullptr;  // longest
  BorderPathEntry* tail = nullptr;  // shortest
};

// The six checks, in rising precedence.
enum BorderCheckKind : uint8_t {
  kAllSubscriptionsCheck = 0,
  kSpecificSubscriptionsCheck = 1,
  kAllNamePathsCheck = 2,
  kSpecificNamePathsCheck = 3,
  kAllGuidPathsCheck = 4,
  kSpecificGuidPathsCheck = 5,
};
inline constexpr int kBorderCheckKinds = 6;

struct BorderCheckScheduler {
  BorderCheckScheduler* previous = nullptr;  // in the list of running checks
  BorderCheckScheduler* next = nullptr;
  BorderSubject* subjectCursor = nullptr;
  BorderPathEntry* pathCursor = nullptr;
  InstanceTimer* timer = nullptr;
  uint32_t ticks = 0;
  uint32_t itemsPerTick = 0;
  uint32_t pausePeriod = 1;  // ticks between pauses
  double pauseInterval = 0;
  double startDelay = 0;
  uint8_t kind = 0;
  uint8_t active = 0;
};

}  // namespace vexa::qvd
