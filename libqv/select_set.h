// The per-thread wait state of an IO thread (vexaSelectSet) and the wake-up
// notifier. An IO thread watches the sockets of its IO events with one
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

struct Notifier;

struct SelectSet {
  uint32_t capacity = 0;
  int32_t growable = 0;
  int32_t setsInUse = 0;
  vexaDpa* events[3] = {};  // read, write, exception; ordered by socket
  int32_t largestPlusOne = 0;
  std::atomic<int32_t> inWait{0};
  Notifier* notifier = nullptr;
  SocketSet master[3];
  SocketSet working[3];
  SocketSet pendingWorking[3];
  bool exceptionSets = false;
  bool passed[3] = {};  // this pass waits on that condition
  int timeoutMilliseconds = 0;
  int32_t result = 0;
  int32_t error = 0;
  std::vector<pollfd> polls;      // built from the working sets each pass
  std::vector<int64_t> ready[3];  // sockets found ready, sorted
};

}  // namespace vexa::io

using vexaSelectSet = vexa::io::SelectSet;
using vexaNotifier = vexa::io::Notifier;

vexaStatus _vexaSelectSet_Init(vexaSelectSet* set, vexaQueue queue);
void _vexaSelectSet_Free(vexaSelectSet* set);
// 0, 65 (already watched), 66 (bad condition), 67 (socket limit), 19; the
// wake flag is set when the thread waits and must be woken by the caller
// once it has released the event manager's lock.
vexaStatus _vexaSelectSet_Add(vexaSelectSet* set, vexaEventRecord* event, int* wake);
// 0, 60 (not watched), 66.
vexaStatus _vexaSelectSet_Remove(vexaSelectSet* set, vexaEventRecord* event);
void _vexaSelectSet_Prepare(vexaSelectSet* set, vexaQueue queue);
int32_t _vexaSelectSet_Wait(vexaSelectSet* set);
void _vexaSelectSet_Process(vexaSelectSet* set);
void _vexaSelectSet_Wake(vexaSelectSet* set);

typedef void (*vexaNotifierCallback)(void* closure);
vexaStatus _vexaNotifier_Create(vexaNotifier** notifier, vexaQueue queue,
                                vexaNotifierCallback wake, vexaNotifierCallback recreate,
                                void* closure);
vexaStatus _vexaNotifier_Setup(vexaNotifier* notifier, vexaQueue queue);
void _vexaNotifier_Signal(vexaNotifier* notifier);
void _vexaNotifier_Destroy(vexaNotifier* notifier);
bool _vexaNotifier_HasReadEvent(vexaNotifier* notifier);
// A callback run with the closure once the notifier is freed (after its
// read event is gone), for owners whose closure must outlive every wake.
void _vexaNotifier_SetRelease(vexaNotifier* notifier, vexaNotifierCallback release);
// A connected pair of local stream sockets; 0 or 67.
vexaStatus _vexaSocketPair_Create(vexaSocketHandle* readEnd, vexaSocketHandle* writeEnd);
// The write end of a notifier's pair (for tests that break the pair).
vexaSocketHandle _vexaNotifier_WriteEnd(vexaNotifier* notifier);
