// The border state of a daemon in border mode: one record, made when the
// border router is defined and kept while the daemon runs. So far it
// holds what the border checks need: the border router instance their
// timers are bound to, whether border routing has started, the count of
// zones whose designated-border-router check is pending, the lists the
// checks walk and the six schedulers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "border_records.h"
#include "rman.h"

namespace vexa::qvd {

struct BorderRouterState {
  RouterInstance* borderInstance = nullptr;
  uint8_t active = 0;
  int32_t zonesAwaitingDrCheck = 0;
  uint32_t startTime = 0;
  uint64_t nextPeerId = 1;

  // Zone instances by what names them, and the zones.
  std::unordered_map<RouterInstance*, BorderZone*> zoneOfInstance;
  std::unordered_map<std::string, RouterInstance*> instanceOfInterface;
  std::unordered_map<RouterInstance*, std::string> interfaceOfInstance;
  std::unordered_map<RouterInstance*, std::string> selfNameOfInstance;
  std::unordered_map<std::string, RouterInstance*> instanceOfSelfName;
  std::unordered_map<RouterInstance*, std::string> internalNameOfInstance;
  std::unordered_map<std::string, RouterInstance*> instanceOfInternalName;
  std::unordered_map<std::string, BorderZone*> zonesByGuid;  // every live zone
  std::unordered_map<std::string, BorderZone*> zonesById;
  std::unordered_set<std::string> ownGuids;  // never shrinks
  // The zone consistency check: it waits for 1 s without a request, at
  // most 20 postponements.
  struct {
    InstanceTimer* timer = nullptr;
    uint8_t requested = 0;
    uint32_t postponements = 0;
  } consistencyCheck;
  // The "f_" messages relayed between zones: each "rid" with the time it
  // was first seen (forgotten a day later), and the count of those
  // dropped for their hop count.
  std::unordered_map<uint32_t, int64_t> floodSeen;
  std::deque<uint32_t> floodOrder;
  uint64_t floodHopDrops = 0;
  // What zone instances sent on their border networks, each with the
  // instance (retained) that sent it; handed to border routing when the
  // routing lock is being left.
  std::deque<std::pair<vexaMsg, RouterInstance*>> sendQueue;
  std::vector<std::unique_ptr<BorderZone>> allZones;
  std::vector<std::unique_ptr<BorderPeer>> allPeers;

  BorderSubject* allSubjects = nullptr;  // head of the all-records list
  BorderSubject* lastSubject = nullptr;  // its tail, where records are added
  ChangedList<BorderSubject> changedSubjects;
  BorderPathList namePaths;
  BorderPathList guidPaths;
  // The interned paths by content hash; the best installed guid path of
  // each source guid, the head of its chain.
  std::unordered_map<uint32_t, std::vector<BorderPath*>> paths;
  std::unordered_map<std::string, BorderPathEntry*> bestGuidPaths;
  // Per kind (name, guid): the first entry of each hop-count bucket of
  // the path list, and the learned entries of each (peer, path).
  struct PathKind {
    std::array<BorderPathEntry*, 256> bucketFirst{};
    std::map<std::pair<const BorderPeer*, const BorderPath*>, std::vector<BorderPathEntry*>> byPair;
  } nameKind, guidKind;
  // The path queues: the peers with something pending per kind, and when
  // this router last sent a withdrawal (announcements wait 30 s after it).
  std::unordered_set<BorderPeer*> pendingNamePeers, pendingGuidPeers;
  double lastWithdrawal = -1e300;
  // The limits of the three windows, shared by every peer.
  uint32_t windowLimits[kBorderWindows] = {1024, 64, 64};
  // The forwarding policies by from-interface name, and, while a name
  // path is copied along them, the zones each intersected subject reached.
  std::unordered_map<std::string, std::vector<BorderPolicy>> policies;
  std::map<std::string, std::set<BorderZone*>> subjectZones;  // by subject bytes
  ChangedList<BorderPathEntry> changedNamePaths;
  ChangedList<BorderPathEntry> changedGuidPaths;

  BorderCheckScheduler schedulers[kBorderCheckKinds];
  BorderCheckScheduler* runningChecks = nullptr;  // newest started first
};

// Makes another instance current for a while (routing lock held), the
// caller's again after; no routing entry is made or left.
class CurrentInstance {
 public:
  explicit CurrentInstance(RouterInstance* instance)
      : manager_(routingManager()), previous_(manager_->currentInstance) {
    manager_->currentInstance = instance;
  }
  ~CurrentInstance() { manager_->currentInstance = previous_; }
  CurrentInstance(const CurrentInstance&) = delete;
  CurrentInstance& operator=(const CurrentInstance&) = delete;

 private:
  RoutingManager* manager_;
  RouterInstance* previous_;
};

// The daemon's border state, none outside border mode.
BorderRouterState* brState();
// Makes the state for the border router instance (current, lock held),
// with the schedulers at their initial values; false when out of memory.
bool brCreateState(RouterInstance* borderInstance);
// Drops the state (tests, and a daemon that ends); its timers are
// cancelled.
void brDestroyState();

}  // namespace vexa::qvd
