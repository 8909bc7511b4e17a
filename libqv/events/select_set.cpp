// vexaSelectSet: one IO thread's watched IO events and the socket sets of
// its waits. The sets keep the classic layout and growth rules (64 sockets,
// doubling to 32768); the wait itself is poll(), which has no descriptor
// ceiling, built from the working sets each pass.
#include "select_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "event_manager.h"
#include "util/alloc_guard.h"

namespace vexa::io {
namespace {

// Keeps the IO events that one thread watches: a list for each condition, ordered by socket,
// beside a master set of the socket numbers. A pass runs Prepare, Wait and Process in that order:
// Prepare copies the masters to the working sets and builds the poll list, Wait polls, and Process
// posts the events whose sockets are ready. Two flags guard changes during a pass. While inWait is
// set, Add asks its caller for a wake and Remove waits the poll out; while setsInUse is set, grown
// working sets are held back until Process.
constexpr int kRead = 0, kWrite = 1, kException = 2;
constexpr int kWaitWithNotifierMs = 10000;
constexpr int kWaitWithoutNotifierMs = 100;

int conditionIndex(int32_t condition) {
  switch (condition) {
    case VEXA_IO_READ: return kRead;
    case VEXA_IO_WRITE: return kWrite;
    case VEXA_IO_EXCEPTION: return kException;
    default: return -1;
  }
}

bool allocate(SocketSet& set, uint32_t capacity) {
  auto* handles = static_cast<int64_t*>(std::calloc(capacity, sizeof(int64_t)));
  if (handles == nullptr) return false;
  set = SocketSet{capacity, 0, handles};
  return true;
}

void release(SocketSet& set) {
  std::free(set.handles);
  set = SocketSet{};
}

// Compares sockets alone, so a search with one event also finds another event on the same socket.
// Add uses that to refuse a second one, and Remove must check that it found the very event.
int bySocket(const void* a, const void* b) {
  int32_t sa = static_cast<const vexaEventRecord*>(a)->io.socket;
  int32_t sb = static_cast<const vexaEventRecord*>(b)->io.socket;
  return sa < sb ? -1 : sa > sb ? 1 : 0;
}

bool contains(const SocketSet& set, int64_t socket) {
  return std::find(set.handles, set.handles + set.count, socket) != set.handles + set.count;
}

void removeSocket(SocketSet& set, int64_t socket) {
  int64_t* end = set.handles + set.count;
  int64_t* at = std::find(set.handles, end, socket);
  if (at == end) return;
  std::memmove(at, at + 1, (end - at - 1) * sizeof(int64_t));
  --set.count;
}

int conditions(const SelectSet* set) { return set->exceptionSets ? 3 : 2; }

// Doubles the sets to twice the number of events in a full list; 19 when
// memory fails, 67 when the sets may not grow any more.
vexaStatus grow(SelectSet* set, uint32_t events) {
  if (!set->growable) return VEXA_SOCKET_LIMIT;
  // A list with 64 events asks for 128. Once the doubled size reaches the limit, growable stays 0
  // and later calls stop at the check above.
  uint32_t capacity = events * 2;
  if (capacity >= kMaxSockets + 2) {
    set->growable = 0;
    return VEXA_SOCKET_LIMIT;
  }
  // All the new arrays are made before an old one is given up, so a failure leaves the sets as
  // they were.
  SocketSet master[3], working[3];
  for (int c = 0; c < conditions(set); ++c) {
    if (!allocate(master[c], capacity) || !allocate(working[c], capacity)) {
      for (int d = 0; d <= c; ++d) {
        release(master[d]);
        release(working[d]);
      }
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
  }
  for (int c = 0; c < conditions(set); ++c) {
    std::memcpy(master[c].handles, set->master[c].handles, set->master[c].count * sizeof(int64_t));
    master[c].count = set->master[c].count;
    release(set->master[c]);
    set->master[c] = master[c];
    // Between Prepare and Process the working sets are in use, so the larger ones wait in
    // pendingWorking; a second growth in the same pass replaces those of the first.
    if (set->setsInUse) {
      release(set->pendingWorking[c]);
      set->pendingWorking[c] = working[c];
    } else {
      release(set->working[c]);
      set->working[c] = working[c];
    }
  }
  set->capacity = capacity;
  return VEXA_SUCCESS;
}

// The lists are sorted by socket, so only the last event of each needs a look: lists ending at 9
// and 12 give 13. With no events the result is 0, which Prepare takes as nothing to watch.
int32_t largestPlusOne(const SelectSet* set) {
  int32_t largest = -1;
  for (vexaDpa* list : set->events) {
    if (list == nullptr || list->count == 0) continue;
    auto* last = static_cast<vexaEventRecord*>(list->items[list->count - 1]);
    largest = std::max(largest, last->io.socket);
  }
  return largest + 1;
}

void postReady(SelectSet* set, int c) {
  vexaDpa* list = set->events[c];
  const std::vector<int64_t>& ready = set->ready[c];
  if (list == nullptr || ready.empty()) return;
  // Both ordered by socket: walk them together. Events that leave the list
  // on the way are not skipped, since the walk copies the list first.
  // Without memory for the copy the sockets are reported at the next pass,
  // as they are still ready then.
  std::vector<vexaEventRecord*> hits;
  if (!guardOrLog("posting ready IO events", [&] {
        // With events on sockets 3, 5 and 9, and 5 and 9 ready, r stays at 5 while 3 is passed,
        // and hits gets the last two.
        size_t r = 0;
        for (int32_t i = 0; i < list->count && r < ready.size(); ++i) {
          auto* event = static_cast<vexaEventRecord*>(list->items[i]);
          while (r < ready.size() && ready[r] < event->io.socket) ++r;
          if (r < ready.size() && ready[r] == event->io.socket) hits.push_back(event);
        }
      }))
    return;
  for (vexaEventRecord* event : hits) {
    _vexaObjectId_Retain(event);
    // An event posted to a queue that is not an IO queue leaves the set, or its socket, still
    // ready until a callback deals with it, would be reported again at each pass. After a failed
    // post the event stays, and the next pass can try again.
    vexaStatus posted = _vexaEvent_Post(event);
    if (posted == VEXA_SUCCESS && !vexa::events::isIOQueue(event->queue))
      _vexaSelectSet_Remove(set, event);
    _vexaObjectId_ReleaseEx(event, 0);
  }
}

// Removes and posts the events whose sockets were closed behind the
// library's back, so that their callbacks see the failure.
void purgeClosedSockets(SelectSet* set) {
  for (int c = 0; c < 3; ++c) {
    vexaDpa* list = set->events[c];
    if (list == nullptr) continue;
    // Without memory for the list they are found again at the next pass.
    std::vector<vexaEventRecord*> closed;
    guardOrLog("purging closed sockets", [&] {
      for (int32_t i = 0; i < list->count; ++i) {
        auto* event = static_cast<vexaEventRecord*>(list->items[i]);
        if (!_vexa_IsSocket(event->io.socket)) closed.push_back(event);
      }
    });
    for (vexaEventRecord* event : closed) {
      event->io.isSocket = 0;
      _vexaObjectId_Retain(event);
      _vexaSelectSet_Remove(set, event);
      if (event->queue != 0) _vexaEvent_Post(event);
      _vexaObjectId_ReleaseEx(event, 0);
    }
  }
}

void collectReady(SelectSet* set) {
  for (auto& ready : set->ready) ready.clear();
  // Room for every polled socket, so that the pushes below never fail;
  // without it nothing is reported this pass (the sockets stay ready).
  if (!guardOrLog("collecting ready sockets", [&] {
        for (auto& ready : set->ready) ready.reserve(set->polls.size());
      }))
    return;
  bool invalid = false;
  for (const pollfd& entry : set->polls) {
    if (entry.revents & POLLNVAL) invalid = true;
    if (entry.revents == 0) continue;
    // A hang-up or an error counts as readable, and below as writable, so that the callback runs
    // and meets the failure itself.
    if ((entry.events & POLLIN) && (entry.revents & (POLLIN | POLLHUP | POLLERR)))
      set->ready[kRead].push_back(entry.fd);
    if ((entry.events & POLLOUT) && (entry.revents & (POLLOUT | POLLHUP | POLLERR)))
      set->ready[kWrite].push_back(entry.fd);
    if ((entry.events & POLLPRI) && (entry.revents & POLLPRI))
      set->ready[kException].push_back(entry.fd);
  }
  // The poll list follows the order in which sockets were added, while postReady needs rising
  // numbers.
  for (auto& ready : set->ready) std::sort(ready.begin(), ready.end());
  // One invalid descriptor turns the whole pass into an error: Process then purges closed sockets
  // and posts nothing from the ready lists. The live sockets are still ready and turn up again at
  // the next pass.
  if (invalid) {
    set->result = -1;
    set->error = VEXA_WSAENOTSOCK;
  }
}

}  // namespace
}  // namespace vexa::io

using namespace vexa::io;

// A failure leaves what was allocated so far in the set, for Free to release. No arrays are made
// for exceptions here; Add makes them with the first such event.
vexaStatus _vexaSelectSet_Init(vexaSelectSet* set, vexaQueue queue) {
  set->capacity = kInitialCapacity;
  set->growable = 1;
  for (int c = 0; c < 3; ++c) {
    set->events[c] = _vexaDpa_Create(8);
    if (set->events[c] == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  for (int c = kRead; c <= kWrite; ++c) {
    if (!allocate(set->master[c], kInitialCapacity) ||
        !allocate(set->working[c], kInitialCapacity))
      return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return _vexaNotifier_Create(&set->notifier, queue, nullptr, nullptr, nullptr);
}

void _vexaSelectSet_Free(vexaSelectSet* set) {
  for (vexaDpa*& list : set->events) {
    if (list == nullptr) continue;
    for (int32_t i = 0; i < list->count; ++i) _vexaObjectId_ReleaseEx(list->items[i], 0);
    list = _vexaDpa_Destroy(list);
  }
  for (int c = 0; c < 3; ++c) {
    release(set->master[c]);
    release(set->working[c]);
    release(set->pendingWorking[c]);
  }
  if (set->notifier != nullptr) _vexaNotifier_Destroy(set->notifier);
  set->notifier = nullptr;
}

// Each condition takes one event for a socket. On success the set holds a reference to the event,
// and wake is set to 1 if a poll that does not know the socket yet may be running; otherwise wake
// is left untouched.
vexaStatus _vexaSelectSet_Add(vexaSelectSet* set, vexaEventRecord* event, int* wake) {
  int c = conditionIndex(event->io.condition);
  if (c < 0) return VEXA_INVALID_IO_CONDITION;
  if (c == kException && !set->exceptionSets) {
    if (!allocate(set->master[c], set->capacity)) return VEXA_MEMORY_ALLOCATION_FAILED;
    if (!allocate(set->working[c], set->capacity)) {
      release(set->master[c]);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    set->exceptionSets = true;
  }
  vexaDpa* list = set->events[c];
  if (_vexaDpa_FindOrdered(list, event, bySocket) >= 0) return VEXA_INVALID_IO_SOURCE;
  if (static_cast<uint32_t>(list->count) >= set->capacity) {
    if (grow(set, static_cast<uint32_t>(list->count)) != VEXA_SUCCESS) return VEXA_SOCKET_LIMIT;
  }
  if (!_vexaDpa_AddOrdered(list, event, bySocket)) return VEXA_MEMORY_ALLOCATION_FAILED;
  SocketSet& master = set->master[c];
  if (!contains(master, event->io.socket) && master.count < kMaxSockets)
    master.handles[master.count++] = event->io.socket;
  if (event->io.socket >= set->largestPlusOne) set->largestPlusOne = event->io.socket + 1;
  _vexaObjectId_Retain(event);
  if (wake != nullptr && set->inWait.load()) *wake = 1;
  return VEXA_SUCCESS;
}

vexaStatus _vexaSelectSet_Remove(vexaSelectSet* set, vexaEventRecord* event) {
  int c = conditionIndex(event->io.condition);
  if (c < 0) return VEXA_INVALID_IO_CONDITION;
  vexaDpa* list = set->events[c];
  int32_t at = _vexaDpa_FindOrdered(list, event, bySocket);
  if (at < 0 || list->items[at] != event) return VEXA_INVALID_EVENT;
  _vexaDpa_RemoveIndexOrdered(list, at);
  if (c < 2 || set->exceptionSets) removeSocket(set->master[c], event->io.socket);
  set->largestPlusOne = largestPlusOne(set);
  // Comes after the last use of the event, since this may be its last reference.
  _vexaObjectId_ReleaseEx(event, 0);
  // Process calls this function after Wait has cleared inWait, so the IO thread does not end up
  // waiting for itself.
  if (set->inWait.load()) {
    // The socket must no longer be watched when this returns.
    _vexaSelectSet_Wake(set);
    while (set->inWait.load()) std::this_thread::yield();
  }
  return VEXA_SUCCESS;
}

void _vexaSelectSet_Prepare(vexaSelectSet* set, vexaQueue queue) {
  set->result = 0;
  set->error = 0;
  std::fill(std::begin(set->passed), std::end(set->passed), false);
  set->polls.clear();
  if (set->notifier != nullptr && !_vexaNotifier_HasReadEvent(set->notifier))
    _vexaNotifier_Setup(set->notifier, queue);
  if (set->largestPlusOne == 0) {
    set->timeoutMilliseconds = -2;  // nothing to watch: sleep a second
    return;
  }
  set->setsInUse = 1;
  // Room for every socket first; without it this pass watches nothing
  // and only waits a little before the next.
  size_t watched = 0;
  for (int c = 0; c < conditions(set); ++c)
    if (set->events[c]->count != 0) watched += set->master[c].count;
  if (!vexa::guardOrLog("preparing the IO wait", [&] { set->polls.reserve(watched); })) {
    set->timeoutMilliseconds = kWaitWithoutNotifierMs;
    set->inWait.store(1);
    return;
  }
  static constexpr short kPollEvents[3] = {POLLIN, POLLOUT, POLLPRI};
  for (int c = 0; c < conditions(set); ++c) {
    if (set->events[c]->count == 0) continue;
    SocketSet& working = set->working[c];
    working.count = set->master[c].count;
    std::memcpy(working.handles, set->master[c].handles, working.count * sizeof(int64_t));
    for (uint32_t i = 0; i < working.count; ++i)
      set->polls.push_back(pollfd{static_cast<int>(working.handles[i]), kPollEvents[c], 0});
    set->passed[c] = true;
  }
  // With a notifier a wake can end the poll early, so it may last 10 seconds; without one, 100 ms
  // bounds the time until a change is seen.
  bool notifierReady = set->notifier != nullptr && _vexaNotifier_HasReadEvent(set->notifier);
  set->timeoutMilliseconds = notifierReady ? kWaitWithNotifierMs : kWaitWithoutNotifierMs;
  set->inWait.store(1);
}

int32_t _vexaSelectSet_Wait(vexaSelectSet* set) {
  // Prepare did not set inWait on this path, so there is nothing to clear, and result stays 0, so
  // Process posts nothing.
  if (set->timeoutMilliseconds == -2) {
    _vexa_Sleep(1.0);
    return 0;
  }
  int ready = poll(set->polls.data(), set->polls.size(), set->timeoutMilliseconds);
  set->result = ready;
  if (ready < 0) set->error = _vexa_SocketLastError();
  // Cleared as soon as poll returns, since a Remove in another thread may be spinning on it.
  set->inWait.store(0);
  return ready;
}

void _vexaSelectSet_Process(vexaSelectSet* set) {
  // Must happen before the next Prepare, which copies the whole master: after growth from 64 to
  // 128 the master may hold more sockets than the old working set has room for.
  for (int c = 0; c < 3; ++c) {
    if (set->pendingWorking[c].handles == nullptr) continue;
    release(set->working[c]);
    set->working[c] = set->pendingWorking[c];
    set->pendingWorking[c] = SocketSet{};
  }
  // This can turn result into -1, so the error check has to come after it.
  if (set->result > 0) collectReady(set);
  if (set->result < 0) {
    if (set->error != VEXA_WSAEINTR)
      std::fprintf(stderr, "select error: %d (%s)\n", set->error,
                   _vexa_SocketErrorText(set->error));
    if (set->error == VEXA_WSAENETDOWN) _vexa_Sleep(1.0);
    if (set->error == VEXA_WSAENOTSOCK) purgeClosedSockets(set);
  } else if (set->result > 0) {
    for (int c = 0; c < 3; ++c)
      if (set->passed[c]) postReady(set, c);
  }
  set->setsInUse = 0;
}

void _vexaSelectSet_Wake(vexaSelectSet* set) {
  if (set->notifier != nullptr) _vexaNotifier_Signal(set->notifier);
}
