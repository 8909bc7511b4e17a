// Transport hooks: callbacks that a transport runs at fixed points (over
// each outbound message, over each inbound message before its listener's
// callback, when the daemon link is lost or back, and around its
// destruction), so that the libraries built on this one can attach to a
// transport without changing it.
#include <cstdlib>
#include <vector>

#include "msg_internal.h"
#include "transport_record.h"
#include "util/alloc_guard.h"

namespace vexa::transport {
namespace {

// Holds just the two values the calling loop needs, so that runHooks touches no hook record or
// list once the transport lock is dropped.
struct Call {
  vexaTransportHookCallback callback;
  void* closure;
};

// Allocates the hook record, enters it in the transport's list for its kind under the transport
// lock, and hands it out only on success; on failure *out is left untouched. The caller then owns
// the record until vexaTransportHook_Destroy frees it.
vexaStatus createHook(vexaTransportHook* out, vexaTransport id, HookKind kind,
                      vexaTransportHookCallback callback, void* closure) {
  if (out == nullptr || callback == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  auto* hook = static_cast<vexaTransportHookRecord*>(std::malloc(sizeof(vexaTransportHookRecord)));
  // Preset to failure, so a failed record allocation, list creation or add all return this same
  // status; only a completed add changes it.
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (hook != nullptr) {
    *hook = {kind, id, callback, closure};
    _vexaObjectId_Lock(transport);
    // A reference to the slot, not a copy of the pointer, so that a list created here on first use
    // is stored in the transport.
    vexaDpa*& list = transport->hooks[static_cast<int>(kind)];
    if (list == nullptr) list = _vexaDpa_Create(2);
    if (list != nullptr && _vexaDpa_Add(list, hook)) status = VEXA_SUCCESS;
    _vexaObjectId_Unlock(transport);
  }
  release(transport);
  if (status != VEXA_SUCCESS) {
    // The record is in no list on this path, so nothing else refers to it; when malloc itself
    // failed, freeing null does nothing.
    std::free(hook);
    return status;
  }
  *out = hook;
  return VEXA_SUCCESS;
}

}  // namespace

// Must be entered with the transport lock held, and returns with it held, but the lock is dropped
// while the callbacks run, so callers can't assume the transport's state is unchanged afterwards.
// Callbacks run in list order, and the first status other than success ends the run and is
// returned. Hooks added or removed by a callback count from the next run on.
vexaStatus runHooks(TransportRecord* transport, HookKind kind, vexaMsg* message,
                    Replacement replacement) {
  const vexaDpa* list = transport->hooks[static_cast<int>(kind)];
  if (list == nullptr || list->count == 0) return VEXA_SUCCESS;
  // The calls are copied so that a hook may add or remove hooks.
  std::vector<Call> calls;
  vexaStatus copied = vexa::guardAllocation([&] {
    calls.reserve(static_cast<size_t>(list->count));
    for (int32_t i = 0; i < list->count; ++i) {
      auto* hook = static_cast<vexaTransportHookRecord*>(list->items[i]);
      calls.push_back({hook->callback, hook->closure});
    }
  });
  if (copied != VEXA_SUCCESS) return copied;  // the lock stays held, as on every return
  const vexaTransport id = idOf(transport);
  _vexaObjectId_Unlock(transport);
  vexaStatus status = VEXA_SUCCESS;
  for (const Call& call : calls) {
    // Read anew for each hook, since an earlier one may have replaced the message. Where
    // replacement is allowed and two hooks turn A into B and B into C, the first round releases A,
    // the second releases B, and C is left for the caller. Where it is refused, both hooks are
    // given A.
    vexaMsg before = message != nullptr ? *message : nullptr;
    status = call.callback(id, message, call.closure);
    // Compares handles only, so a hook that edits the message in place doesn't count as replacing
    // it.
    if (message != nullptr && *message != before) {
      if (replacement == Replacement::kRefused) {
        // The message belongs to the caller; a replacement is not used.
        if (*message != nullptr) _vexaMsg_Release(*message);
        *message = before;
      } else {
        // The replacement travels instead; the application did not make it
        // and may not destroy it.
        if (before != nullptr) _vexaMsg_Release(before);
        if (*message != nullptr) _vexaMsg_DisableDestroy(*message);
      }
    }
    // Tested after the replacement is settled, so a hook that swaps the message and then fails
    // still leaves *message and the releases in order.
    if (status != VEXA_SUCCESS) break;
  }
  _vexaObjectId_Lock(transport);
  return status;
}

// Clears each slot through a reference, so a later runHooks finds no list and returns success.
void destroyHookLists(TransportRecord* transport) {
  for (vexaDpa*& list : transport->hooks) {
    // The hooks themselves belong to their creators until destroyed.
    if (list != nullptr) _vexaDpa_Destroy(list);
    list = nullptr;
  }
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

// The unnamed pointer before closure is ignored; only closure reaches the callback.
vexaStatus vexaTransportHook_CreateSendHook(vexaTransportHook* hook, vexaTransport transport,
                                            vexaTransportHookCallback callback, void*,
                                            void* closure) {
  return createHook(hook, transport, HookKind::kSend, callback, closure);
}

vexaStatus vexaTransportHook_CreateDeliveryHook(vexaTransportHook* hook, vexaTransport transport,
                                                vexaTransportHookCallback callback, void*,
                                                void* closure) {
  return createHook(hook, transport, HookKind::kDelivery, callback, closure);
}

vexaStatus vexaTransportHook_CreateDisconnectHook(vexaTransportHook* hook,
                                                  vexaTransport transport,
                                                  vexaTransportHookCallback callback,
                                                  void* closure) {
  return createHook(hook, transport, HookKind::kDisconnect, callback, closure);
}

vexaStatus vexaTransportHook_CreateReconnectHook(vexaTransportHook* hook, vexaTransport transport,
                                                 vexaTransportHookCallback callback,
                                                 void* closure) {
  return createHook(hook, transport, HookKind::kReconnect, callback, closure);
}

vexaStatus vexaTransportHook_CreateBeforeDestroyHook(vexaTransportHook* hook,
                                                     vexaTransport transport,
                                                     vexaTransportHookCallback callback,
                                                     void* closure) {
  return createHook(hook, transport, HookKind::kBeforeDestroy, callback, closure);
}

vexaStatus vexaTransportHook_CreateAfterDestroyHook(vexaTransportHook* hook,
                                                    vexaTransport transport,
                                                    vexaTransportHookCallback callback,
                                                    void* closure) {
  return createHook(hook, transport, HookKind::kAfterDestroy, callback, closure);
}

// Finds the transport by the id kept in the hook, not by a pointer, so it also works after the
// transport is gone. The record is freed either way, and the handle must not be used again.
vexaStatus vexaTransportHook_Destroy(vexaTransportHook hook) {
  if (hook == nullptr) return VEXA_INVALID_ARGUMENT;
  void* object = nullptr;
  // A destroyed transport has let go of its lists already.
  if (_vexaObjectId_GetEx(hook->transport, VEXA_OBJECT_TRANSPORT, &object, 0, 0) == VEXA_SUCCESS) {
    auto* transport = static_cast<TransportRecord*>(object);
    _vexaObjectId_Lock(transport);
    if (vexaDpa* list = transport->hooks[static_cast<int>(hook->kind)]; list != nullptr)
      _vexaDpa_Remove(list, hook);
    _vexaObjectId_Unlock(transport);
    release(transport);
  }
  std::free(hook);
  return VEXA_SUCCESS;
}

// Takes the lock that runHooks expects and gives it back afterwards. The range check comes first
// because kind is cast unchanged to HookKind and then indexes the hook lists.
vexaStatus _vexaTransportHook_Run(vexaTransport id, vexaTransportHookKind kind, vexaMsg* message) {
  if (kind < VEXA_HOOK_SEND || kind > VEXA_HOOK_AFTER_DESTROY) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  _vexaObjectId_Lock(transport);
  vexaStatus status = runHooks(transport, static_cast<HookKind>(kind), message,
                               kind == VEXA_HOOK_DELIVERY ? Replacement::kRefused
                                                          : Replacement::kAllowed);
  _vexaObjectId_Unlock(transport);
  release(transport);
  return status;
}

}  // extern "C"
