/*
 * Works out which path messages a peer still needs and paces their sending. brQueuePath compares a
 * request with what is pending and with the peer's announced set, then queues it and arms a timer;
 * the timer runs brSendPaths, which empties the queue as far as window and hold-down allow. Each
 * queued path holds one reference and each announced path another. The pending-peer sets in the
 * router state name the peers whose queue of that kind has work left.
 */
#include "border_path_queue.h"

#include "border_checks.h"
#include "border_flow_control.h"
#include "border_paths.h"
#include "rman.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

constexpr char kQueueUnit[] = "qvd/br";

BorderPathQueue& queueOf(BorderPeer* peer, PathKind kind) {
  return kind == PathKind::kName ? peer->nameQueue : peer->guidQueue;
}
std::unordered_set<BorderPeer*>& pendingPeers(PathKind kind) {
  BorderRouterState* border = brState();
  return kind == PathKind::kName ? border->pendingNamePeers : border->pendingGuidPeers;
}
BorderWindow windowOf(PathKind kind) {
  return kind == PathKind::kName ? kNamePathWindow : kGuidPathWindow;
}

auto& listOf(BorderPathQueue& queue, PathDirection direction) {
  return direction == PathDirection::kAnnounce ? queue.announceList : queue.withdrawList;
}
auto& mapOf(BorderPathQueue& queue, PathDirection direction) {
  return direction == PathDirection::kAnnounce ? queue.announceMap : queue.withdrawMap;
}
PathDirection opposite(PathDirection direction) {
  return direction == PathDirection::kAnnounce ? PathDirection::kWithdraw
                                               : PathDirection::kAnnounce;
}

void onNameQueueTimer(void* closure) { brSendNamePaths(static_cast<BorderPeer*>(closure)); }
void onGuidQueueTimer(void* closure) { brSendGuidPaths(static_cast<BorderPeer*>(closure)); }

void armQueue(BorderPeer* peer, PathKind kind, double interval) {
  brArmTimer(&queueOf(peer, kind).timer, interval,
             kind == PathKind::kName ? onNameQueueTimer : onGuidQueueTimer, peer);
}

// One peer's queue: whether it changed.
bool queueFor(BorderPeer* peer, BorderPath* path, PathDirection direction, PathKind kind) {
  BorderPathQueue& queue = queueOf(peer, kind);
  // A withdrawal is queued only for an announced path and an announcement only for one that is
  // not. Cancelling the pending opposite therefore already leaves the peer with what is asked for,
  // and nothing new is queued.
  if (mapOf(queue, opposite(direction)).count(path) != 0) {
    brUnqueuePath(&queue, opposite(direction), path);
    if (queue.empty()) pendingPeers(kind).erase(peer);
    return true;
  }
  const bool announced = queue.announcedSet.count(path) != 0;
  // Skips an announcement of a path the peer has and a withdrawal of one it does not have.
  if (announced == (direction == PathDirection::kAnnounce)) return false;
  if (mapOf(queue, direction).count(path) != 0) return false;
  auto& list = listOf(queue, direction);
  list.push_back(path);
  // The map keeps the list position, so brUnqueuePath can erase from the middle without a search.
  mapOf(queue, direction)[path] = std::prev(list.end());
  ++path->refCount;
  pendingPeers(kind).insert(peer);
  // A withdrawal does not wait for the hold-down of the announcements
  // ahead of it: the sender runs at the next dispatch and arms the
  // hold-down again for what is left.
  if (queue.timer == nullptr || direction == PathDirection::kWithdraw) armQueue(peer, kind, 0);
  return true;
}

// Takes the first element of the direction off and sends it.
void sendFirst(BorderPeer* peer, PathKind kind, PathDirection direction, double now) {
  // The list must not be empty. The path leaves list and map first, but the queue's reference is
  // held until the last line, so the path stays valid while it is sent.
  BorderPathQueue& queue = queueOf(peer, kind);
  auto& list = listOf(queue, direction);
  BorderPath* path = list.front();
  list.pop_front();
  mapOf(queue, direction).erase(path);
  brSendPath(kind, path, direction == PathDirection::kAnnounce, peer);
  if (direction == PathDirection::kAnnounce) {
    // The announced set takes its own reference before the queue's is dropped: a count of 2 goes
    // to 3 and back to 2.
    if (queue.announcedSet.insert(path).second) ++path->refCount;
  } else {
    if (queue.announcedSet.erase(path) != 0) brReleasePath(path);
    // Shared by all peers and both kinds, so one withdrawal delays announcements everywhere.
    brState()->lastWithdrawal = now;
  }
  brReleasePath(path);
}

}  // namespace

bool brQueuePath(BorderPath* path, BorderZone* zone, PathDirection direction, PathKind kind) {
  bool changed = false;
  // Runs for each live peer even after one queue has changed, since `|=` does not cut the call
  // short.
  for (const auto& [guid, peer] : zone->peersByGuid)
    if (!peer->dead) changed |= queueFor(peer, path, direction, kind);
  return changed;
}

// Gives back the queue's reference, which may free the path, so callers must not use it afterwards
// without one of their own. The pending-peer set is left to the caller, as queueFor shows.
void brUnqueuePath(BorderPathQueue* queue, PathDirection direction, BorderPath* path) {
  auto& map = mapOf(*queue, direction);
  auto found = map.find(path);
  if (found == map.end()) return;
  listOf(*queue, direction).erase(found->second);
  map.erase(found);
  brReleasePath(path);
}

void brSendPaths(BorderPeer* peer, PathKind kind) {
  const double now = vexa::clock::now();
  BorderPathQueue& queue = queueOf(peer, kind);
  timerglueCancel(&queue.timer, kQueueUnit, __LINE__);
  // If the window closes with work left, no timer is armed here and the peer stays in the pending
  // set.
  while (!peer->dead && brWindowOpen(peer, windowOf(kind)) && !queue.empty()) {
    if (!queue.withdrawList.empty()) {
      sendFirst(peer, kind, PathDirection::kWithdraw, now);
      continue;
    }
    // Example: last withdrawal at 100, now 112, so announcements may go at 130 and the timer is
    // set for 18 seconds. Since `now` is read once, a withdrawal sent in this same run gives the
    // full 30.
    const double allowed = brState()->lastWithdrawal + kAnnounceHoldDown;
    if (now < allowed) {
      armQueue(peer, kind, allowed - now);
      return;
    }
    sendFirst(peer, kind, PathDirection::kAnnounce, now);
  }
  if (queue.empty()) pendingPeers(kind).erase(peer);
}

void brSendNamePaths(BorderPeer* peer) { brSendPaths(peer, PathKind::kName); }
void brSendGuidPaths(BorderPeer* peer) { brSendPaths(peer, PathKind::kGuid); }

// Only the timers end here; queued paths and their references stay in the queues.
void brStopPathQueues(BorderPeer* peer) {
  timerglueCancel(&peer->nameQueue.timer, kQueueUnit, __LINE__);
  timerglueCancel(&peer->guidQueue.timer, kQueueUnit, __LINE__);
}

}  // namespace vexa::qvd
