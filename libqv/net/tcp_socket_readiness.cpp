// Readiness of vexaTcpSocket: the read and write handlers run from IO events
// on the socket's queue, the pre-emption handlers through which a filter
// sees readiness first, the shunts that route one direction's readiness to
// the other direction's handler, the completion of a pending connect or
// handshake, and moving a socket to another queue.
//
// A direction's IO event exists exactly while something needs it: its
// handler (as the shunt routes it), the other direction's handler shunted
// to it, or its pre-emption handler. During a pending connect only the
// pre-emption handlers keep events; the handlers' events come at
// completion. Clear completions tell an owner when no call of a cleared
// handler runs any more, so that it frees the closure's state only then.
//
// The OS reports a socket whose connect failed readable and writable on
// every wait, so such a socket is never left watched: each handler set at
// the completion meets the failure there once (the read handler first),
// and an event made for a handler set later is removed as it fires, so
// each handler that is set runs once.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "tcp_socket_record.h"

namespace vexa::tcp {
namespace {

vexaEvent* slotOf(vexaTcpSocket* socket, int32_t condition) {
  switch (condition) {
    case VEXA_IO_READ:
      return &socket->readEvent;
    case VEXA_IO_WRITE:
      return &socket->writeEvent;
    case VEXA_IO_EXCEPTION:
      return &socket->exceptionEvent;
    default:
      return nullptr;
  }
}

void releaseAfterEvent(vexaEvent, void* closure) {
  __vexaTcpSocket_Release(static_cast<vexaTcpSocket*>(closure));
}

bool connecting(const vexaTcpSocket* socket) { return socket->state == VEXA_TCP_STATE_CONNECTING; }
bool failed(const vexaTcpSocket* socket) { return socket->state == VEXA_TCP_STATE_FAILED; }

// What the handlers (as the shunt routes them) need of each direction.
bool handlersNeedRead(const vexaTcpSocket* s) {
  return (s->readHandler != nullptr && s->shunt == kShuntNone) ||
         (s->writeHandler != nullptr && s->shunt == kShuntReadToWrite);
}
bool handlersNeedWrite(const vexaTcpSocket* s) {
  return (s->writeHandler != nullptr && s->shunt == kShuntNone) ||
         (s->readHandler != nullptr && s->shunt == kShuntWriteToRead);
}

void runReadHandler(vexaTcpSocket* socket);
void runWriteHandler(vexaTcpSocket* socket);

// Where read readiness goes (lock held; returns with it released).
void dispatchReadReadiness(vexaTcpSocket* socket) {
  if (socket->readPreempt != nullptr) {
    socket->readPreempt(socket);
    __vexaMutex_Unlock(&socket->lock);
  } else if (socket->shunt == kShuntReadToWrite && socket->writeHandler != nullptr) {
    runWriteHandler(socket);
  } else {
    runReadHandler(socket);
  }
}

void onReadReady(vexaEvent event, vexaMsg, void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  __vexaMutex_Lock(&socket->lock);
  if (event == 0 || (event != socket->readEvent && event != socket->exceptionEvent)) {
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  if (failed(socket) && socket->readPreempt == nullptr) unwatch(socket, VEXA_IO_READ);
  dispatchReadReadiness(socket);
}

void onWriteReady(vexaEvent event, vexaMsg, void* closure) {
  auto* socket = static_cast<vexaTcpSocket*>(closure);
  __vexaMutex_Lock(&socket->lock);
  if (event == 0 || event != socket->writeEvent) {
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  if (failed(socket) && socket->writePreempt == nullptr) unwatch(socket, VEXA_IO_WRITE);
  if (socket->writePreempt != nullptr) {
    socket->writePreempt(socket);
    __vexaMutex_Unlock(&socket->lock);
  } else if (socket->shunt == kShuntWriteToRead && socket->readHandler != nullptr) {
    runReadHandler(socket);
  } else {
    runWriteHandler(socket);
  }
}

// With a read threshold the handler runs only once the socket's own read
// buffer holds that many bytes, or when filling it fails (so that the
// handler meets the error in its own receive).
bool thresholdReached(vexaTcpSocket* socket) {
  if (socket->readThreshold == 0 || socket->readBufferHeld >= socket->readThreshold) return true;
  if (fillReadBuffer(socket, socket->readThreshold) != VEXA_TCP_OK) return true;
  return socket->readBufferHeld >= socket->readThreshold;
}

// A socket's handler never runs on two threads at once: a queue may have
// two dispatchers (a thread that waits for an answer on the IO queue
// dispatches it itself), and a stream's reads and writes are not made for
// that. Readiness that comes while the handler runs on another thread is
// noted, and that thread runs the handler once more when it returns, so
// that nothing that arrived waits for a wake that was taken.
bool runsElsewhere(int32_t depth, std::thread::id runner) {
  return depth > 0 && runner != std::this_thread::get_id();
}

void runReadHandler(vexaTcpSocket* socket) {
  if (socket->readHandler == nullptr || !thresholdReached(socket)) {
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  if (runsElsewhere(socket->readDepth, socket->readRunner)) {
    socket->readAgain = true;
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  bool again = true;
  while (again) {
    vexaTcpSocketHandler handler = socket->readHandler;
    void* closure = socket->readClosure;
    ++socket->readDepth;
    socket->readRunner = std::this_thread::get_id();
    __vexaMutex_Unlock(&socket->lock);
    handler(socket, closure);
    __vexaMutex_Lock(&socket->lock);
    // A nested run leaves what came meanwhile to the outermost one.
    again = --socket->readDepth == 0 && socket->readAgain && socket->readHandler != nullptr;
    if (socket->readDepth == 0) socket->readAgain = false;
    again = again && thresholdReached(socket);
  }
  if (socket->readDepth == 0 && socket->readClear != nullptr) {
    vexaTcpSocketCompletion completion = socket->readClear;
    void* cleared = socket->readClearClosure;
    int32_t runs = socket->readClearCount;
    socket->readClear = nullptr;
    socket->readClearCount = 0;
    __vexaMutex_Unlock(&socket->lock);
    for (int32_t i = 0; i < runs; ++i) completion(socket, cleared);
    return;
  }
  __vexaMutex_Unlock(&socket->lock);
}

// A running write handler holds a reference, so that a destroy during the
// call does not free the record under it.
void runWriteHandler(vexaTcpSocket* socket) {
  if (socket->writeHandler == nullptr) {
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  if (runsElsewhere(socket->writeDepth, socket->writeRunner)) {
    socket->writeAgain = true;
    __vexaMutex_Unlock(&socket->lock);
    return;
  }
  __vexaTcpSocket_Retain(socket);
  bool again = true;
  while (again) {
    vexaTcpSocketHandler handler = socket->writeHandler;
    void* closure = socket->writeClosure;
    ++socket->writeDepth;
    socket->writeRunner = std::this_thread::get_id();
    __vexaMutex_Unlock(&socket->lock);
    handler(socket, closure);
    __vexaMutex_Lock(&socket->lock);
    again = --socket->writeDepth == 0 && socket->writeAgain && socket->writeHandler != nullptr;
    if (socket->writeDepth == 0) socket->writeAgain = false;
  }
  vexaTcpSocketCompletion completion = nullptr;
  void* cleared = nullptr;
  if (socket->writeDepth == 0 && socket->writeClear != nullptr) {
    completion = socket->writeClear;
    cleared = socket->writeClearClosure;
    socket->writeClear = nullptr;
  }
  __vexaMutex_Unlock(&socket->lock);
  if (completion != nullptr) completion(socket, cleared);
  __vexaTcpSocket_Release(socket);
}

// Watches again what the handlers need (lock held); the first failure.
vexaStatus watchForHandlers(vexaTcpSocket* socket) {
  vexaStatus status = VEXA_SUCCESS;
  if (socket->readPreempt != nullptr || (!connecting(socket) && handlersNeedRead(socket)))
    status = watch(socket, VEXA_IO_READ);
  if (status != VEXA_SUCCESS) return status;
  if (socket->writePreempt != nullptr || (!connecting(socket) && handlersNeedWrite(socket)))
    status = watch(socket, VEXA_IO_WRITE);
  return status;
}

bool acceptsHandlers(const vexaTcpSocket* socket) {
  return socket->state != VEXA_TCP_STATE_CLOSED && socket->state != VEXA_TCP_STATE_OPEN;
}

}  // namespace

vexaStatus watch(vexaTcpSocket* socket, int32_t condition) {
  vexaEvent* slot = slotOf(socket, condition);
  if (slot == nullptr) return VEXA_INVALID_IO_CONDITION;
  if (*slot != 0) return VEXA_SUCCESS;
  vexaEventCallback callback = condition == VEXA_IO_WRITE ? onWriteReady : onReadReady;
  vexaEvent event = 0;
  vexaStatus status = vexaEvent_CreateIO(&event, socket->queue, callback, socket->handle,
                                         static_cast<vexaIOType>(condition), socket);
  if (status == VEXA_SUCCESS) *slot = event;
  return status;
}

// The removed event holds a reference until its destruction completes
// (which waits for a running call of its callback).
void unwatch(vexaTcpSocket* socket, int32_t condition) {
  vexaEvent* slot = slotOf(socket, condition);
  if (slot == nullptr || *slot == 0) return;
  vexaEvent event = *slot;
  *slot = 0;
  __vexaTcpSocket_Retain(socket);
  if (vexaEvent_DestroyEx(event, releaseAfterEvent) != VEXA_SUCCESS)
    __vexaTcpSocket_Release(socket);
}

void onConnectReady(vexaTcpSocket* socket) {
  __vexaTcpSocket_ClearReadEventPreempt(socket);
  __vexaTcpSocket_ClearWriteEventPreempt(socket);
  unwatch(socket, VEXA_IO_EXCEPTION);
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket->handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    socket->lastError = _vexa_SocketErrorFromErrno(error);
    __vexaTcpSocket_ConnectionComplete(socket, 0);
    return;
  }
  if (socket->filter.connected == nullptr) {
    __vexaTcpSocket_ConnectionComplete(socket, 1);
    return;
  }
  TcpSocketResult started = socket->filter.connected(socket);
  if (started != VEXA_TCP_PENDING)
    __vexaTcpSocket_ConnectionComplete(socket, started == VEXA_TCP_OK);
}

void removeAllReadiness(vexaTcpSocket* socket) {
  socket->readPreempt = nullptr;
  socket->writePreempt = nullptr;
  socket->readHandler = nullptr;
  socket->writeHandler = nullptr;
  unwatch(socket, VEXA_IO_READ);
  unwatch(socket, VEXA_IO_WRITE);
  unwatch(socket, VEXA_IO_EXCEPTION);
}

}  // namespace vexa::tcp

using namespace vexa::tcp;

extern "C" {

vexaStatus _vexaTcpSocket_SetReadHandler(vexaTcpSocket* socket, vexaTcpSocketHandler handler,
                                         void* closure) {
  if (socket == nullptr || handler == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  if (!acceptsHandlers(socket)) return VEXA_INVALID_IO_SOURCE;
  vexaStatus status = VEXA_SUCCESS;
  if (!connecting(socket)) {
    if (socket->shunt == kShuntNone) {
      status = watch(socket, VEXA_IO_READ);
    } else if (socket->shunt == kShuntReadToWrite) {
      if (socket->writeHandler == nullptr) status = watch(socket, VEXA_IO_READ);
    } else {
      status = watch(socket, VEXA_IO_WRITE);
      if (status == VEXA_SUCCESS && socket->readPreempt == nullptr) unwatch(socket, VEXA_IO_READ);
    }
  }
  if (status != VEXA_SUCCESS) return status;
  socket->readHandler = handler;
  socket->readClosure = closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaTcpSocket_SetWriteHandler(vexaTcpSocket* socket, vexaTcpSocketHandler handler,
                                          void* closure) {
  if (socket == nullptr || handler == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  if (!acceptsHandlers(socket) || socket->state == VEXA_TCP_STATE_LISTENING)
    return VEXA_INVALID_IO_SOURCE;
  vexaStatus status = VEXA_SUCCESS;
  if (!connecting(socket)) {
    if (socket->shunt == kShuntNone) {
      status = watch(socket, VEXA_IO_WRITE);
    } else if (socket->shunt == kShuntReadToWrite) {
      status = watch(socket, VEXA_IO_READ);
      if (status == VEXA_SUCCESS && socket->writePreempt == nullptr) unwatch(socket, VEXA_IO_WRITE);
    } else if (socket->readHandler == nullptr) {
      status = watch(socket, VEXA_IO_WRITE);
    }
  }
  if (status != VEXA_SUCCESS) return status;
  socket->writeHandler = handler;
  socket->writeClosure = closure;
  return VEXA_SUCCESS;
}

vexaStatus _vexaTcpSocket_ClearReadHandler(vexaTcpSocket* socket,
                                           vexaTcpSocketCompletion completion) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaMutex_Lock(&socket->lock);
  if (socket->readHandler == nullptr) {
    __vexaMutex_Unlock(&socket->lock);
    return VEXA_INVALID_EVENT;
  }
  void* closure = socket->readClosure;
  socket->readHandler = nullptr;
  if (socket->shunt == kShuntWriteToRead) {
    if (socket->writeHandler == nullptr && socket->writePreempt == nullptr)
      unwatch(socket, VEXA_IO_WRITE);
  } else if (socket->readPreempt == nullptr &&
             (socket->shunt == kShuntNone || socket->writeHandler == nullptr)) {
    unwatch(socket, VEXA_IO_READ);
  }
  if (completion != nullptr && socket->readDepth > 0) {
    socket->readClear = completion;
    socket->readClearClosure = closure;
    ++socket->readClearCount;
    completion = nullptr;
  }
  __vexaMutex_Unlock(&socket->lock);
  if (completion != nullptr) completion(socket, closure);
  return VEXA_SUCCESS;
}

vexaStatus _vexaTcpSocket_ClearWriteHandler(vexaTcpSocket* socket,
                                            vexaTcpSocketCompletion completion) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  __vexaMutex_Lock(&socket->lock);
  if (socket->writeHandler == nullptr) {
    __vexaMutex_Unlock(&socket->lock);
    return VEXA_INVALID_EVENT;
  }
  void* closure = socket->writeClosure;
  socket->writeHandler = nullptr;
  if (socket->shunt == kShuntReadToWrite) {
    if (socket->readHandler == nullptr && socket->readPreempt == nullptr)
      unwatch(socket, VEXA_IO_READ);
  } else if (socket->writePreempt == nullptr &&
             (socket->shunt == kShuntNone || socket->readHandler == nullptr)) {
    unwatch(socket, VEXA_IO_WRITE);
  }
  if (completion != nullptr && socket->writeDepth > 0) {
    socket->writeClear = completion;
    socket->writeClearClosure = closure;
    completion = nullptr;
  }
  __vexaMutex_Unlock(&socket->lock);
  if (completion != nullptr) completion(socket, closure);
  return VEXA_SUCCESS;
}

vexaStatus _vexaTcpSocket_SetReadBufferSize(vexaTcpSocket* socket, uint32_t size) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  if (socket->readBufferHeld > 0) {
    if (size > socket->readBufferSize) {
      auto* grown = static_cast<unsigned char*>(std::realloc(socket->readBuffer, size));
      if (grown == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
      socket->readBuffer = grown;
      socket->readBufferSize = size;
    }
  } else {
    std::free(socket->readBuffer);
    socket->readBuffer = nullptr;
    socket->readBufferSize = 0;
    if (size > 0) {
      socket->readBuffer = static_cast<unsigned char*>(std::malloc(size));
      if (socket->readBuffer == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
      socket->readBufferSize = size;
    }
  }
  socket->readThreshold = size;
  return VEXA_SUCCESS;
}

vexaStatus __vexaTcpSocket_SetReadEventPreempt(vexaTcpSocket* socket,
                                               vexaTcpSocketPreempt handler) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  socket->readPreempt = handler;
  return watch(socket, VEXA_IO_READ);
}

vexaStatus __vexaTcpSocket_SetWriteEventPreempt(vexaTcpSocket* socket,
                                                vexaTcpSocketPreempt handler) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  socket->writePreempt = handler;
  return watch(socket, VEXA_IO_WRITE);
}

void __vexaTcpSocket_ClearReadEventPreempt(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  socket->readPreempt = nullptr;
  if (connecting(socket) || !handlersNeedRead(socket)) unwatch(socket, VEXA_IO_READ);
}

void __vexaTcpSocket_ClearWriteEventPreempt(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  socket->writePreempt = nullptr;
  if (connecting(socket) || !handlersNeedWrite(socket)) unwatch(socket, VEXA_IO_WRITE);
}

void __vexaTcpSocket_ShuntReadToWrite(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  socket->shunt = kShuntReadToWrite;
  if (socket->writeHandler == nullptr || connecting(socket)) return;
  if (watch(socket, VEXA_IO_READ) == VEXA_SUCCESS && socket->writePreempt == nullptr)
    unwatch(socket, VEXA_IO_WRITE);
}

void __vexaTcpSocket_ShuntWriteToRead(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  socket->shunt = kShuntWriteToRead;
  if (socket->readHandler == nullptr || connecting(socket)) return;
  if (watch(socket, VEXA_IO_WRITE) == VEXA_SUCCESS && socket->readPreempt == nullptr)
    unwatch(socket, VEXA_IO_READ);
}

// An event watched only for the shunt stays until a clear removes it.
void __vexaTcpSocket_RemoveShunt(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  Hold hold(socket);
  socket->shunt = kShuntNone;
  if (connecting(socket)) return;
  if (socket->readHandler != nullptr) watch(socket, VEXA_IO_READ);
  if (socket->writeHandler != nullptr) watch(socket, VEXA_IO_WRITE);
}

void __vexaTcpSocket_ConnectionComplete(vexaTcpSocket* socket, int32_t success) {
  socket->state = success ? VEXA_TCP_STATE_CONNECTED : VEXA_TCP_STATE_FAILED;
  if (socket->connectWaiters > 0) __vexaCondition_Broadcast(&socket->connectCondition);
  if (!success && socket->readHandler != nullptr) {
    runReadHandler(socket);
    __vexaMutex_Lock(&socket->lock);
  }
  runWriteHandler(socket);
  __vexaMutex_Lock(&socket->lock);
  if (!success) return;
  if (handlersNeedRead(socket)) watch(socket, VEXA_IO_READ);
  if (handlersNeedWrite(socket)) watch(socket, VEXA_IO_WRITE);
}

vexaStatus _vexaTcpSocket_SetQueue(vexaTcpSocket* socket, vexaQueue queue) {
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  Hold hold(socket);
  if (socket->queue == queue) return VEXA_SUCCESS;
  socket->queue = queue;
  unwatch(socket, VEXA_IO_READ);
  unwatch(socket, VEXA_IO_WRITE);
  vexaStatus status = watchForHandlers(socket);
  if (status == VEXA_SUCCESS) return VEXA_SUCCESS;
  socket->readHandler = nullptr;
  socket->writeHandler = nullptr;
  if (socket->readPreempt == nullptr) unwatch(socket, VEXA_IO_READ);
  if (socket->writePreempt == nullptr) unwatch(socket, VEXA_IO_WRITE);
  return status;
}

void __vexaTcpSocket_RunReadReadiness(vexaTcpSocket* socket) {
  if (socket == nullptr) return;
  __vexaMutex_Lock(&socket->lock);
  dispatchReadReadiness(socket);
}

void __vexaTcpSocket_RunWriteHandler(vexaTcpSocket* socket) { runWriteHandler(socket); }

}  // extern "C"
