// vexaNotifier: the wake-up of a thread blocked in its IO wait. A pair of
// connected local stream sockets whose read end is watched as an IO event
// on the thread's queue: writing one byte to the other end ends the wait.
// A pair that breaks is rebuilt by its read callback or by the next pass.
// The pair is a socketpair, which no other process can connect to.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "select_set.h"

// A signal takes no lock: it counts itself in `senders` before it reads
// `pairOpen` and the write end, and the pair is closed only after
// `pairOpen` went to 0 and no signal is left in its send. A descriptor is
// thus never closed (and its number reused elsewhere) under a signal.
struct vexaNotifier {
  vexaMutex lock;
  std::atomic<int32_t> alive;
  vexaEvent readEvent;  // 0 when none
  std::atomic<int32_t> pairOpen;
  std::atomic<int32_t> senders;  // signals between their count and their send
  vexaSocketHandle readEnd;
  vexaSocketHandle writeEnd;
  std::atomic<int32_t> signalled;
  vexaNotifierCallback wake;
  vexaNotifierCallback recreate;
  vexaNotifierCallback release;  // run when the notifier is freed
  void* closure;
};

namespace vexa::io {
namespace {

constexpr size_t kDrainBytes = 32;

// Closes both sockets once no signal can still be writing to them.
void closeEnds(Notifier* notifier) {
  if (!notifier->pairOpen.exchange(0)) return;
  while (notifier->senders.load() != 0) std::this_thread::yield();
  close(notifier->readEnd);
  close(notifier->writeEnd);
}

void closePair(Notifier* notifier) {
  if (notifier->readEvent != 0) vexaEvent_DestroyEx(notifier->readEvent, nullptr);
  notifier->readEvent = 0;
  closeEnds(notifier);
}

void freeNotifier(Notifier* notifier) {
  closeEnds(notifier);
  __vexaMutex_Destroy(&notifier->lock);
  if (notifier->release != nullptr) notifier->release(notifier->closure);
  delete notifier;
}

void releaseAfterReadEvent(vexaEvent, void* closure) {
  freeNotifier(static_cast<Notifier*>(closure));
}

// Runs on the IO thread whenever the read end is readable.
void onReadable(vexaEvent, vexaMsg, void* closure) {
  auto* notifier = static_cast<Notifier*>(closure);
  bool rebuildFailed = false;
  __vexaMutex_Lock(&notifier->lock);
  if (notifier->alive && notifier->pairOpen) {
    char drained[kDrainBytes];
    ssize_t got;
    do {
      got = recv(notifier->readEnd, drained, sizeof drained, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    int error = got < 0 ? _vexa_SocketLastError() : 0;
    bool harmless = got > 0 || error == VEXA_WSAEWOULDBLOCK || error == VEXA_WSAEINPROGRESS ||
                    error == VEXA_WSAENOBUFS;
    if (!harmless) {
      if (got == 0) _vexa_derror("Socket pair unexpectedly closed, creating new pair");
      vexaEventRecord* event = nullptr;
      void* object = nullptr;
      vexaQueue queue = 0;
      if (_vexaObjectId_GetEx(notifier->readEvent, VEXA_OBJECT_EVENT, &object, 0, 0) ==
          VEXA_SUCCESS) {
        event = static_cast<vexaEventRecord*>(object);
        queue = event->queue;
        _vexaObjectId_ReleaseEx(event, 0);
      }
      closePair(notifier);
      rebuildFailed = _vexaNotifier_Setup(notifier, queue) != VEXA_SUCCESS;
    }
  }
  bool signalled = notifier->signalled.load();
  bool alive = notifier->alive.load();
  __vexaMutex_Unlock(&notifier->lock);
  if (signalled && notifier->wake != nullptr) notifier->wake(notifier->closure);
  if (rebuildFailed && alive && notifier->recreate != nullptr)
    notifier->recreate(notifier->closure);
}

}  // namespace
}  // namespace vexa::io

using namespace vexa::io;

vexaStatus _vexaSocketPair_Create(vexaSocketHandle* readEnd, vexaSocketHandle* writeEnd) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return VEXA_SOCKET_LIMIT;
  *readEnd = ends[0];
  *writeEnd = ends[1];
  return VEXA_SUCCESS;
}

vexaStatus _vexaNotifier_Create(vexaNotifier** out, vexaQueue queue, vexaNotifierCallback wake,
                                vexaNotifierCallback recreate, void* closure) {
  auto* notifier = new (std::nothrow) Notifier{};
  if (notifier == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  __vexaMutex_Create(&notifier->lock);
  notifier->alive = 1;
  notifier->wake = wake;
  notifier->recreate = recreate;
  notifier->closure = closure;
  vexaStatus status = _vexaNotifier_Setup(notifier, queue);
  if (status != VEXA_SUCCESS) {
    _vexaNotifier_Destroy(notifier);
    return status;
  }
  *out = notifier;
  return VEXA_SUCCESS;
}

vexaStatus _vexaNotifier_Setup(vexaNotifier* notifier, vexaQueue queue) {
  __vexaMutex_Lock(&notifier->lock);
  vexaStatus status = VEXA_SUCCESS;
  if (!notifier->pairOpen) {
    status = _vexaSocketPair_Create(&notifier->readEnd, &notifier->writeEnd);
    if (status == VEXA_SUCCESS) {
      _vexaSocket_SetBlockingMode(notifier->readEnd, 0);
      notifier->pairOpen = 1;
    }
  }
  if (status == VEXA_SUCCESS && notifier->readEvent == 0) {
    status = vexaEvent_CreateIO(&notifier->readEvent, queue, onReadable, notifier->readEnd,
                                VEXA_IO_READ, notifier);
    if (status != VEXA_SUCCESS) notifier->readEvent = 0;
  }
  __vexaMutex_Unlock(&notifier->lock);
  return status;
}

void _vexaNotifier_Signal(vexaNotifier* notifier) {
  if (!notifier->alive.load()) return;
  if (!notifier->signalled.load(std::memory_order_relaxed)) notifier->signalled.store(1);
  // Counted before pairOpen is read, so that a close that cleared pairOpen
  // after this read waits for the send below.
  notifier->senders.fetch_add(1);
  if (notifier->pairOpen.load()) {
    const char byte = '*';
    while (send(notifier->writeEnd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
  }
  notifier->senders.fetch_sub(1);
}

int32_t _vexaNotifier_HasReadEvent(vexaNotifier* notifier) {
  __vexaMutex_Lock(&notifier->lock);
  int32_t has = notifier->readEvent != 0 ? 1 : 0;
  __vexaMutex_Unlock(&notifier->lock);
  return has;
}

void _vexaNotifier_Destroy(vexaNotifier* notifier) {
  __vexaMutex_Lock(&notifier->lock);
  bool wasAlive = notifier->alive.exchange(0);
  vexaEvent readEvent = notifier->readEvent;
  notifier->readEvent = 0;
  __vexaMutex_Unlock(&notifier->lock);
  if (!wasAlive) return;
  if (readEvent == 0 || vexaEvent_DestroyEx(readEvent, releaseAfterReadEvent) != VEXA_SUCCESS)
    freeNotifier(notifier);
}

void _vexaNotifier_SetRelease(vexaNotifier* notifier, vexaNotifierCallback release) {
  __vexaMutex_Lock(&notifier->lock);
  notifier->release = release;
  __vexaMutex_Unlock(&notifier->lock);
}

vexaSocketHandle _vexaNotifier_WriteEnd(vexaNotifier* notifier) { return notifier->writeEnd; }
