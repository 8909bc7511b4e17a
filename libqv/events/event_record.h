// The event record, shared by the units that arm, post and dispatch
// events: the event API, queues, dispatch, the event manager, the select
// sets and the transports. The record begins with the registry's object
// header (object type 1); its lock guards the listener's pending messages
// and the timer interval.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

struct vexaEventRecord {
  vexaObjectHeader header;
  int32_t kind;  // vexaEventType
  vexaQueue queue;
  vexaEventCallback callback;  // none for vector and polled listeners
  const void* closure;
  int32_t dispatchCount;          // dispatches of this event now running
  vexaEventOnComplete completion;  // set by a destroy during a dispatch
  union {
    struct {
      double interval;  // seconds
      double due;       // seconds since the epoch
    } timer;
    struct {
      int32_t condition;  // vexaIOType
      int32_t socket;
      int32_t isSocket;   // the socket was tested and found to be one
      int32_t checked;    // the test has been made
    } io;
  };
  // Listeners.
  char* subject;
  vexaTransport transport;  // 0 once the transport is known to be gone
  vexaDpq* pending;         // messages delivered and not yet posted
  uint8_t deliveryFilter;   // run the transport's delivery hooks first
  uint8_t inbox;            // the subject's first element is "_INBOX"
  int32_t subKind;          // VEXA_LISTENER_PLAIN, _VECTOR or _POLLED
  vexaEventVectorCallback vectorCallback;
  const void* groupKey;  // batching key of vector listeners
};
