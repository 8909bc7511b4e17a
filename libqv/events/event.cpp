// vexaEvent: listeners, timers and IO events. An event binds a callback and
// a closure to a queue; each occurrence becomes one entry on the queue and
// the callback runs in whatever thread dispatches it. Timers are armed in
// the event manager's timer list, IO events with an IO thread, listeners
// with their transport.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "derror.h"
#include "event_manager.h"
#include "event_record.h"
#include "library_internal.h"
#include "queue_record.h"
#include "util/clock.h"

namespace {

// Runs when the last reference goes. Only listeners own anything beyond the record: their subject
// and, where they have one, the queue of pending messages.
void destroyRecord(void* object) {
  auto* event = static_cast<vexaEventRecord*>(object);
  if (event->kind == VEXA_LISTEN_EVENT) {
    std::free(event->subject);
    if (event->pending != nullptr) {
      // Messages still waiting were never handed to anyone, so their references are dropped here
      // before the queue itself goes.
      while (void* message = _vexaDpq_Pop(event->pending))
        _vexaMsg_Release(static_cast<vexaMsg>(message));
      _vexaDpq_Destroy(event->pending);
    }
  }
  std::free(event);
}

// Looks an event up with a reference; 60 for no event of that id.
vexaStatus lookup(vexaEvent id, vexaEventRecord*& event) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &object, 0, 0) != VEXA_SUCCESS)
    return VEXA_INVALID_EVENT;
  event = static_cast<vexaEventRecord*>(object);
  return VEXA_SUCCESS;
}

// May free the record when this was the last reference, so the pointer must not be used
// afterwards.
void release(vexaEventRecord* event) { _vexaObjectId_ReleaseEx(event, 0); }

// Registers a new record: its id, with the caller's creation reference
// held on top of the registration's.
vexaStatus registerRecord(vexaEventRecord* event, vexaEvent* id) {
  // The record arrives with one reference from its creation. With this second one, the creator can
  // go on filling in and arming it even if the id is destroyed meanwhile.
  _vexaObjectId_Retain(event);
  if (_vexaObjectId_Set(event, id) != VEXA_SUCCESS) {
    // Without an id neither reference has a holder left, so both are dropped, and the record is
    // freed with them. Callers therefore just return the status and must not touch the record.
    release(event);
    release(event);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// Undoes a registration whose arming failed.
void unregisterRecord(vexaEventRecord* event) {
  _vexaObjectId_RemoveObject(event);
  release(event);  // the registration's
  release(event);  // the creation's
}

// The order decides which error a caller sees: with both pointers null, timers and IO events
// report VEXA_INVALID_CALLBACK, while the listener functions, which check the other way round,
// report VEXA_INVALID_EVENT. The queue is left to the callers, who verify it afterwards.
vexaStatus checkCreate(vexaEvent* event, vexaQueue queue, const void* callback) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (callback == nullptr) return VEXA_INVALID_CALLBACK;
  if (event == nullptr) return VEXA_INVALID_EVENT;
  (void)queue;
  return VEXA_SUCCESS;
}

// Shared body of the simple getters: holds a reference while read copies a value out. A kind of 0
// accepts every event; otherwise an event of another kind is answered like an unknown id, and read
// is not run, so the caller's output stays untouched.
template <typename Read>
vexaStatus readKind(vexaEvent id, int32_t kind, Read read) {
  vexaEventRecord* event;
  if (lookup(id, event) != VEXA_SUCCESS) return VEXA_INVALID_EVENT;
  vexaStatus status = VEXA_INVALID_EVENT;
  if (kind == 0 || event->kind == kind) {
    read(*event);
    status = VEXA_SUCCESS;
  }
  release(event);
  return status;
}

// Takes the event out of whatever arms it.
void disarm(vexaEventRecord* event) {
  switch (event->kind) {
    case VEXA_TIMER_EVENT:
      vexa::events::removeTimer(event);
      break;
    case VEXA_IO_EVENT:
      vexa::events::removeIO(event);
      break;
    case VEXA_LISTEN_EVENT:
      _vexaTransport_RemoveListener(event->transport, event);
      break;
  }
}

}  // namespace

extern "C" {

// Builds an unregistered, unarmed record with one reference, owned by the caller. Null stands for
// bad arguments and for lack of memory alike, so callers that need to tell them apart must check
// their arguments first.
vexaEventRecord* _vexaEvent_CreateEx(vexaEventType kind, vexaQueue queue, void* callback,
                                     const void* closure, int32_t subKind, const void* group) {
  bool listener = kind == VEXA_LISTEN_EVENT;
  // Vector and polled are forms of listener; a timer or IO event can only be plain.
  if (subKind != VEXA_LISTENER_PLAIN && !listener) return nullptr;
  // A polled listener has nothing to call, so a callback or closure given with it is refused
  // rather than ignored.
  if (subKind == VEXA_LISTENER_POLLED && (callback != nullptr || closure != nullptr))
    return nullptr;
  if (subKind < VEXA_LISTENER_PLAIN || subKind > VEXA_LISTENER_POLLED) return nullptr;
  // Zeroing matters: a polled listener's callback and group key are not set below and stay null,
  // and the destructor relies on null for an absent subject or pending queue.
  auto* event = static_cast<vexaEventRecord*>(std::calloc(1, sizeof(vexaEventRecord)));
  if (event == nullptr) return nullptr;
  if (_vexaObjectId_CreateInBuffer(event, sizeof *event, VEXA_OBJECT_EVENT, destroyRecord) !=
      VEXA_SUCCESS) {
    // Until the object layer has taken the buffer there is no reference to release, so plain free
    // is right here.
    std::free(event);
    return nullptr;
  }
  event->kind = kind;
  event->queue = queue;
  event->closure = closure;
  event->subKind = subKind;
  if (subKind == VEXA_LISTENER_VECTOR) {
    event->vectorCallback = reinterpret_cast<vexaEventVectorCallback>(callback);
    // Without a group the callback is its own key: two vector listeners on the same callback share
    // a key, while passing a group lets listeners with different callbacks share one, or keeps
    // those with the same callback apart.
    event->groupKey = group != nullptr ? group : callback;
  } else if (subKind == VEXA_LISTENER_PLAIN) {
    event->callback = reinterpret_cast<vexaEventCallback>(callback);
    event->groupKey = callback;
  }
  return event;
}

// Plain form for timers, IO events and ordinary listeners. The callback travels as void* and is
// cast back to its own type in _vexaEvent_CreateEx, chosen by the sub-kind.
vexaEventRecord* _vexaEvent_Create(vexaEventType kind, vexaQueue queue,
                                   vexaEventCallback callback, const void* closure) {
  return _vexaEvent_CreateEx(kind, queue, reinterpret_cast<void*>(callback), closure,
                             VEXA_LISTENER_PLAIN, nullptr);
}

// Any kind other than a listener yields null, because the vector sub-kind is refused for it.
vexaEventRecord* _vexaEvent_VectorCreate(vexaEventType kind, vexaQueue queue,
                                         vexaEventVectorCallback callback, const void* closure,
                                         const void* group) {
  return _vexaEvent_CreateEx(kind, queue, reinterpret_cast<void*>(callback), closure,
                             VEXA_LISTENER_VECTOR, group);
}

vexaEventRecord* _vexaEvent_PollCreate(vexaQueue queue) {
  return _vexaEvent_CreateEx(VEXA_LISTEN_EVENT, queue, nullptr, nullptr, VEXA_LISTENER_POLLED,
                             nullptr);
}

// Accepts null, which counts as not being a vector listener.
int _vexaEvent_IsVectorListener(const vexaEventRecord* event) {
  return event != nullptr && event->kind == VEXA_LISTEN_EVENT &&
                 event->subKind == VEXA_LISTENER_VECTOR
             ? 1
             : 0;
}

// Checks, registers, fills in and then arms the timer. The caller's id is written only at the end,
// so a failed call leaves it as it was. An interval of 0 is accepted.
vexaStatus vexaEvent_CreateTimer(vexaEvent* event, vexaQueue queue, vexaEventCallback callback,
                                 double interval, const void* closure) {
  if (vexaStatus status = checkCreate(event, queue, reinterpret_cast<const void*>(callback));
      status != VEXA_SUCCESS)
    return status;
  // Below 0, or not a number (a due time that orders against nothing).
  if (!(interval >= 0)) return VEXA_INVALID_TIME_INTERVAL;
  if (_vexaObjectId_Verify(queue, VEXA_OBJECT_QUEUE) != VEXA_SUCCESS) return VEXA_INVALID_QUEUE;
  vexaEventRecord* timer = _vexaEvent_Create(VEXA_TIMER_EVENT, queue, callback, closure);
  if (timer == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaEvent id;
  // On failure registerRecord has already dropped the record, so there is nothing to clean up
  // here.
  if (vexaStatus status = registerRecord(timer, &id); status != VEXA_SUCCESS) return status;
  timer->timer.interval = interval;
  // The first due time counts from now: an interval of 0.5 set at clock 100.0 falls due at 100.5.
  // Both fields must be in place before addTimer puts the timer within the event manager's reach.
  timer->timer.due = vexa::clock::now() + interval;
  if (vexaStatus status = vexa::events::addTimer(timer); status != VEXA_SUCCESS) {
    unregisterRecord(timer);
    return status;
  }
  // Drops the creation reference. The registration's keeps the event alive until it is destroyed,
  // and from here on only the id may be used.
  release(timer);
  *event = id;
  // The interval takes a pointer's place in the line: its 64 bits are
  // written as a pointer value.
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_CreateTimer(%u, %u, %p, %p, %p)", id, queue,
             reinterpret_cast<void*>(callback),
             reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint64_t>(interval))),
             closure);
  return VEXA_SUCCESS;
}

// Follows the same steps as vexaEvent_CreateTimer, with an IO thread in place of the timer list.
vexaStatus vexaEvent_CreateIO(vexaEvent* event, vexaQueue queue, vexaEventCallback callback,
                              int32_t socket, vexaIOType condition, const void* closure) {
  if (vexaStatus status = checkCreate(event, queue, reinterpret_cast<const void*>(callback));
      status != VEXA_SUCCESS)
    return status;
  if (_vexaObjectId_Verify(queue, VEXA_OBJECT_QUEUE) != VEXA_SUCCESS) return VEXA_INVALID_QUEUE;
  vexaEventRecord* io = _vexaEvent_Create(VEXA_IO_EVENT, queue, callback, closure);
  if (io == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaEvent id;
  if (vexaStatus status = registerRecord(io, &id); status != VEXA_SUCCESS) return status;
  // Condition and socket have to be set before addIO, since the IO side works from the record.
  // Neither is checked here; a refusal by addIO undoes the registration and is returned as is.
  io->io.condition = condition;
  io->io.socket = socket;
  if (vexaStatus status = vexa::events::addIO(io); status != VEXA_SUCCESS) {
    unregisterRecord(io);
    return status;
  }
  release(io);
  *event = id;
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_CreateIO(%u, %u, %p, %d, %u, %p)", id, queue,
             reinterpret_cast<void*>(callback), socket, static_cast<unsigned>(condition), closure);
  return VEXA_SUCCESS;
}

// Only the library state and the two pointers are checked here. The transport layer is given the
// rest, and its status is returned unchanged.
vexaStatus vexaEvent_CreateListener(vexaEvent* event, vexaQueue queue, vexaEventCallback callback,
                                    vexaTransport transport, const char* subject,
                                    const void* closure) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (event == nullptr) return VEXA_INVALID_EVENT;
  if (callback == nullptr) return VEXA_INVALID_CALLBACK;
  vexaStatus status = _vexaTransport_AddListener(event, queue, callback, transport, subject, closure);
  // Traced only after success, because the line prints the new id, which is set only then.
  if (status == VEXA_SUCCESS)
    VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", *event,
               queue, reinterpret_cast<void*>(callback), transport,
               vexa::log::Escaped(VEXA_TRACE_TEXT(subject)).c_str(), closure);
  return status;
}

// Like the plain listener, but with a vector callback and a group that is passed through to the
// transport layer. A null group is allowed and is what vexaEvent_CreateVectorListener passes.
vexaStatus vexaEvent_CreateGroupVectorListener(vexaEvent* event, vexaQueue queue,
                                               const void* group,
                                               vexaEventVectorCallback callback,
                                               vexaTransport transport, const char* subject,
                                               const void* closure) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (event == nullptr) return VEXA_INVALID_EVENT;
  if (callback == nullptr) return VEXA_INVALID_CALLBACK;
  vexaStatus status = _vexaTransport_AddVectorListener(event, queue, callback, transport, subject,
                                                       closure, group);
  // Both vector creation functions end up here and trace under one name; the group does not appear
  // in the line.
  if (status == VEXA_SUCCESS)
    VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_CreateVectorListener(%u, %u, %p, %u, \"%s\", %p)",
               *event, queue, reinterpret_cast<void*>(callback), transport,
               vexa::log::Escaped(VEXA_TRACE_TEXT(subject)).c_str(), closure);
  return status;
}

vexaStatus vexaEvent_CreateVectorListener(vexaEvent* event, vexaQueue queue,
                                          vexaEventVectorCallback callback,
                                          vexaTransport transport, const char* subject,
                                          const void* closure) {
  return vexaEvent_CreateGroupVectorListener(event, queue, nullptr, callback, transport, subject,
                                             closure);
}

// Takes neither callback nor closure, in keeping with the polled sub-kind, which refuses both.
vexaStatus _vexaPollEvent_CreateListener(vexaEvent* event, vexaQueue queue,
                                         vexaTransport transport, const char* subject) {
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (event == nullptr) return VEXA_INVALID_EVENT;
  vexaStatus status = _vexaTransport_AddPolledListener(event, queue, transport, subject);
  if (status == VEXA_SUCCESS)
    VEXA_TRACE(VEXA_TRACE_EVENTS, "_vexaTransport_AddPolledListener(%u, %u,  %u, \"%s\")", *event,
               queue, transport, vexa::log::Escaped(VEXA_TRACE_TEXT(subject)).c_str());
  return status;
}

// Removes the id under the queue's dispatch lock, then disarms the event and drops the
// registration's reference. The completion, if given, runs once: here when no dispatch of the
// event is under way, otherwise it is left on the record for the dispatching side.
vexaStatus vexaEvent_DestroyEx(vexaEvent id, vexaEventOnComplete completion) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_DestroyEx(%u, %p)", id,
             reinterpret_cast<void*>(completion));
  vexaEventRecord* event;
  if (lookup(id, event) != VEXA_SUCCESS) return VEXA_INVALID_EVENT;
  // The first lookup serves only to find the queue whose lock is needed. The queue may already be
  // gone, in which case the rest goes ahead without a lock.
  vexa::queue::QueueRecord* queue = vexa::queue::lookup(event->queue);
  release(event);
  if (queue != nullptr) __vexaMutex_Lock(&queue->dispatchLock);

  void* object = nullptr;
  // Looks the event up again, this time taking the id out, because another thread may have
  // destroyed it while this one waited for the lock. Of two competing calls one removes the id;
  // the other gets VEXA_INVALID_EVENT and runs no completion.
  vexaStatus found = _vexaObjectId_GetEx(id, VEXA_OBJECT_EVENT, &object, 0, 1);
  bool runNow = false;
  if (found == VEXA_SUCCESS) {
    event = static_cast<vexaEventRecord*>(object);
    if (completion != nullptr) {
      // Checking the count and storing the completion happen under one hold of the dispatch lock,
      // so the decision stays whole for anyone else who takes that lock. With a count of 1 the
      // completion is stored; with 0 it runs below.
      if (std::atomic_ref<int32_t>(event->dispatchCount).load() > 0)
        event->completion = completion;
      else
        runNow = true;
    }
  }
  if (queue != nullptr) {
    // Released before disarming and before the completion, which is the caller's code and may call
    // back into the library.
    __vexaMutex_Unlock(&queue->dispatchLock);
    vexa::queue::release(queue);
  }
  if (found != VEXA_SUCCESS) return VEXA_INVALID_EVENT;
  disarm(event);
  // Runs after disarming, so the event is no longer armed when the caller cleans up its closure.
  // The id passed is already unregistered and serves only to identify the event.
  if (runNow) completion(id, const_cast<void*>(event->closure));
  // Gives back the reference that came with the removal, the one the registration had held. The
  // closure was read above because the record may be freed here.
  release(event);
  return VEXA_SUCCESS;
}

vexaStatus _vexaPollEvent_Destroy(vexaEvent event) { return vexaEvent_DestroyEx(event, nullptr); }

// Works for every kind of event, hence the kind of 0.
vexaStatus vexaEvent_GetType(vexaEvent event, vexaEventType* type) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetType(%u, %p)", event, static_cast<void*>(type));
  if (type == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, 0, [&](const vexaEventRecord& e) {
    *type = static_cast<vexaEventType>(e.kind);
  });
}

// Returns the id stored at creation without verifying it, so the queue it names may have been
// destroyed since.
vexaStatus vexaEvent_GetQueue(vexaEvent event, vexaQueue* queue) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetQueue(%u, %p)", event, static_cast<void*>(queue));
  if (queue == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, 0, [&](const vexaEventRecord& e) { *queue = e.queue; });
}

vexaStatus _vexaPollEvent_GetQueue(vexaEvent event, vexaQueue* queue) {
  return vexaEvent_GetQueue(event, queue);
}

vexaStatus vexaEvent_GetTimerInterval(vexaEvent event, double* interval) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetTimerInterval(%u, %p)", event,
             static_cast<void*>(interval));
  if (interval == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, VEXA_TIMER_EVENT, [&](vexaEventRecord& e) {
    // vexaEvent_ResetTimerInterval writes the interval under this lock, so a reader takes it too
    // and cannot see a half-changed value.
    _vexaObjectId_Lock(&e);
    *interval = e.timer.interval;
    _vexaObjectId_Unlock(&e);
  });
}

// Answers only for IO events; a timer's or listener's id gives VEXA_INVALID_EVENT.
vexaStatus vexaEvent_GetIOSource(vexaEvent event, int32_t* socket) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetIOSource(%u, %p)", event, static_cast<void*>(socket));
  if (socket == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, VEXA_IO_EVENT, [&](const vexaEventRecord& e) { *socket = e.io.socket; });
}

vexaStatus vexaEvent_GetIOType(vexaEvent event, vexaIOType* condition) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetIOType(%u, %p)", event,
             static_cast<void*>(condition));
  if (condition == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, VEXA_IO_EVENT, [&](const vexaEventRecord& e) {
    *condition = static_cast<vexaIOType>(e.io.condition);
  });
}

// The pointer leads to the event's own string, which is freed with the record. A caller who needs
// the subject beyond the event's life has to copy it.
vexaStatus vexaEvent_GetListenerSubject(vexaEvent event, const char** subject) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetListenerSubject(%u, %p)", event,
             static_cast<void*>(subject));
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  return readKind(event, VEXA_LISTEN_EVENT,
                  [&](const vexaEventRecord& e) { *subject = e.subject; });
}

vexaStatus _vexaPollEvent_GetListenerSubject(vexaEvent event, const char** subject) {
  return vexaEvent_GetListenerSubject(event, subject);
}

// Writes the transport id; 2 when that id no longer names a transport (the
// listener then forgets it).
vexaStatus vexaEvent_GetListenerTransport(vexaEvent id, vexaTransport* transport) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_GetListenerTransport(%u, %p)", id,
             static_cast<void*>(transport));
  if (transport == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaEventRecord* event = nullptr;
  if (lookup(id, event) != VEXA_SUCCESS) return VEXA_INVALID_EVENT;
  if (event->kind != VEXA_LISTEN_EVENT) {
    release(event);
    return VEXA_INVALID_EVENT;
  }
  // Reading, verifying and clearing the transport form one step under the lock. The output is
  // written even when the transport is gone: if the stored id was 7, the first such call writes 7
  // with VEXA_INVALID_TRANSPORT, and later calls write 0.
  _vexaObjectId_Lock(event);
  *transport = event->transport;
  bool gone = _vexaObjectId_Verify(event->transport, VEXA_OBJECT_TRANSPORT) != VEXA_SUCCESS;
  if (gone) event->transport = 0;
  _vexaObjectId_Unlock(event);
  release(event);
  return gone ? VEXA_INVALID_TRANSPORT : VEXA_SUCCESS;
}

// Changes the interval of a live timer and restarts it under the same id, with callback and
// closure unchanged. As at creation, 0 is accepted, while negative values and NaN are refused.
vexaStatus vexaEvent_ResetTimerInterval(vexaEvent id, double interval) {
  VEXA_TRACE(VEXA_TRACE_EVENTS, "vexaEvent_ResetTimerInterval(%u, %f)", id, interval);
  if (!(interval >= 0)) return VEXA_INVALID_TIME_INTERVAL;
  vexaEventRecord* event;
  if (lookup(id, event) != VEXA_SUCCESS) return VEXA_INVALID_EVENT;
  if (event->kind != VEXA_TIMER_EVENT) {
    release(event);
    return VEXA_INVALID_EVENT;
  }
  // The new interval must be stored before restartTimer runs. The lock covers only the store and
  // is released before the call into the event manager.
  _vexaObjectId_Lock(event);
  event->timer.interval = interval;
  _vexaObjectId_Unlock(event);
  vexa::events::restartTimer(event);
  release(event);
  return VEXA_SUCCESS;
}

}  // extern "C"
