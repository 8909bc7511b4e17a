// The record of the per-thread wait state of an IO thread (vexaSelectSet),
// whose operations, and those of the wake-up notifier, are declared in
// vexa/eventmanager.h. An IO thread watches the sockets of its IO events with one
// poll() per pass; other threads add and remove events while it may be
// blocked, and wake it through its notifier, whose read end is itself
// watched as an IO event.
//
// Every operation but the wait runs under the event manager's lock. The
// in-wait flag is written by the IO thread without the lock right after the
// wait returns; removal relies on it to know the socket is no longer
// watched. Working sets are never changed under a running wait: growth
// during a pass goes to the pending sets, installed by processing.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "event_record.h"
#include "vexa_internal.h"

namespace vexa::io {

inline constexpr uint32_t kInitialCapacity = 64;
inline constexpr uint32_t kMaxSockets = 32768;

// The sockets to watch for one condition: a count and the handles.
struct SocketSet {
  uint32_t capacity = 0;
  uint32_t count = 0;
  int64_t* handles = nullptr;
};

}  // namespace vexa::io

struct vexaSelectSet {
  uint32_t capacity = 0;
  int32_t growable = 0;
  int32_t setsInUse = 0;
  vexaDpa* events[3] = {};  // read, write, exception; ordered by socket
  int32_t largestPlusOne = 0;
  std::atomic<int32_t> inWait{0};
  vexaNotifier* notifier = nullptr;
  vexa::io::SocketSet master[3];
  vexa::io::SocketSet working[3];
  vexa::io::SocketSet pendingWorking[3];
  bool exceptionSets = false;
  bool passed[3] = {};  // this pass waits on that condition
  int timeoutMilliseconds = 0;
  int32_t result = 0;
  int32_t error = 0;
  std::vector<pollfd> polls;      // built from the working sets each pass
  std::vector<int64_t> ready[3];  // sockets found ready, sorted
};

namespace vexa::io {
using SelectSet = ::vexaSelectSet;
using Notifier = ::vexaNotifier;
}  // namespace vexa::io
