// Delivery of messages to the listeners of a transport: local delivery
// (the intra-process transport's sends, distribution on a circuit), where
// every matching listener gets its own shell of the message, and inbound
// delivery of the batches a network transport receives, which reuses the
// previous subject's match and hands (listener, message) pairs to the
// queues in batches. The delivery hooks are run later, by the dispatch.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "derror.h"
#include "event_record.h"
#include "msg_internal.h"
#include "session_record.h"
#include "transport_record.h"
#include "util/alloc_guard.h"
#include "vexa_flavour.h"

namespace vexa::transport {
namespace {

constexpr size_t kMaxQueueBatch = 128;

using vexa::subject::FirstElements;

bool isUnhandledWarning(const void* subject, const FirstElements& elements) {
  return _vexaSubject_ElementCount(subject) > 1 && elements.is(1, "_QV") &&
         (elements.is(2, "WARN") || elements.is(2, "ERROR"));
}

bool isUnhandledWarning(const void* subject) {
  return isUnhandledWarning(subject, FirstElements(subject));
}

// "_QV" INFO, WARN or ERROR subjects.
bool isAdvisory(const void* subject, const FirstElements& elements) {
  return isUnhandledWarning(subject, elements) || (_vexaSubject_ElementCount(subject) > 1 &&
                                                   elements.is(1, "_QV") && elements.is(2, "INFO"));
}

bool isAdvisory(const void* subject) { return isAdvisory(subject, FirstElements(subject)); }

// Logs an advisory that no listener matched: in the long form, except
// what the daemon flavour receives from its daemon, which it logs in the
// short form.
void logUnhandled(vexaMsg message, bool inbound) {
  const char* text = nullptr;
  vexaMsg_MarkReferences(message);
  vexaMsg envelope = nullptr;
  if (vexaMsg_GetEnvelope(message, &envelope) == VEXA_SUCCESS &&
      vexaMsg_ConvertToString(envelope, &text) == VEXA_SUCCESS) {
    if (inbound && kFlavour == Flavour::kDaemon)
      _vexa_derror("NOX/Velorin Error: %s", vexa::log::Escaped(text).c_str());
    else
      _vexa_derror("NOX/Velorin Error Not Handled by Process:\n%s",
                   vexa::log::Escaped(text).c_str());
  }
  if (envelope != nullptr) vexaMsg_Destroy(envelope);
  vexaMsg_ClearReferences(message);
}

// Tells the dispatch whether to run the transport's delivery hooks first.
void setDeliveryHooks(vexaEventRecord* listener, bool run) {
  std::atomic_ref<uint8_t>(listener->deliveryFilter).store(run ? 1 : 0, std::memory_order_relaxed);
}

// Pushes a shell of the message on the listener's own deque and posts it.
void pushShell(vexaEventRecord* listener, vexaMsg message, bool runDeliveryHooks) {
  vexaMsg shell = nullptr;
  if (_vexaMsg_CopyShell(&shell, message) != VEXA_SUCCESS) return;
  _vexaObjectId_Lock(listener);
  bool pushed = !_vexaObjectId_IsInvalid(listener) && _vexaDpq_Push(listener->pending, shell);
  if (pushed) setDeliveryHooks(listener, runDeliveryHooks);
  _vexaObjectId_Unlock(listener);
  if (!pushed) {
    _vexaMsg_Release(shell);
    return;
  }
  _vexaEvent_Post(listener);
}

// Retains the listeners that match the subject (transport lock held).
void matchListeners(TransportRecord* transport, const void* subject,
                    std::vector<vexaEventRecord*>& listeners) {
  vexaDpa* matched = isInboxSubject(subject)
                         ? _vexaSublist_GetLiteral(transport->listeners, subject)
                         : _vexaSublist_Get(transport->listeners, subject);
  if (matched == nullptr) return;
  for (int32_t i = 0; i < matched->count; ++i) {
    auto* listener = static_cast<vexaEventRecord*>(matched->items[i]);
    listeners.push_back(listener);  // first, so that a failed push takes no reference
    _vexaObjectId_Retain(listener);
  }
}

// The pairs of one inbound batch, handed to the queues once the transport
// lock is released, in runs of one queue and at most 128 pairs. Room is
// made for the pairs before a message is paired, so that an add never
// fails and the two lists keep the same length.
class QueueBatches {
 public:
  // Room for `more` adds; throws std::bad_alloc when memory runs out.
  void reserve(size_t more) {
    const size_t wanted = pairs_.size() + more;
    if (wanted <= pairs_.capacity() && wanted <= queues_.capacity()) return;
    const size_t room = std::max(wanted, 2 * pairs_.capacity());
    pairs_.reserve(room);
    queues_.reserve(room);
  }
  // Only within the room reserved.
  void add(vexaEventRecord* listener, vexaMsg message) {
    pairs_.push_back({_vexaObjectId_GetId(listener), message});
    queues_.push_back(listener->queue);
  }
  void flush() {
    size_t start = 0;
    while (start < pairs_.size()) {
      size_t end = start + 1;
      while (end < pairs_.size() && queues_[end] == queues_[start] && end - start < kMaxQueueBatch)
        ++end;
      _vexaQueue_AddMessages(queues_[start], pairs_.data() + start,
                             static_cast<uint32_t>(end - start));
      start = end;
    }
    pairs_.clear();
    queues_.clear();
  }

 private:
  std::vector<vexaListenerMessage> pairs_;
  std::vector<vexaQueue> queues_;
};

// The listeners of a cached match that may receive this subject: inbox
// messages go to inbox listeners only, and the other way round.
void eligible(const std::vector<vexaEventRecord*>& matched, bool inbox, bool firstOnly,
              std::vector<vexaEventRecord*>& out) {
  out.clear();
  for (vexaEventRecord* listener : matched) {
    if ((listener->inbox != 0) != inbox) continue;
    out.push_back(listener);
    if (firstOnly) return;
  }
}

void releaseAll(std::vector<vexaEventRecord*>& listeners) {
  for (vexaEventRecord* listener : listeners) _vexaObjectId_ReleaseEx(listener, 0);
  listeners.clear();
}

// Releases the message the slot holds and empties the slot.
void drop(vexaMsg& message) {
  _vexaMsg_Release(message);
  message = nullptr;
}

// The match of the subject an inbound batch saw last (transport lock
// held): the listeners it matched, each with a reference, and those of
// them that its messages go to. The messages of a batch mostly share a
// subject, so each of them after the first costs one comparison.
class SubjectMatch {
 public:
  ~SubjectMatch() { releaseAll(matched_); }

  // Matches the subject unless it is the one matched last; throws
  // std::bad_alloc when memory runs out, with no match kept.
  void update(TransportRecord* transport, const void* subject) {
    const auto* bytes = static_cast<const unsigned char*>(subject);
    const auto length = static_cast<size_t>(_vexaSubject_TotalLength(subject));
    if (subject_.size() == length && std::memcmp(subject_.data(), bytes, length) == 0) return;
    releaseAll(matched_);
    subject_.clear();  // no match is kept until this one is complete
    vexaDpa* found = _vexaSublist_Get(transport->listeners, subject);
    for (int32_t i = 0; found != nullptr && i < found->count; ++i) {
      auto* listener = static_cast<vexaEventRecord*>(found->items[i]);
      matched_.push_back(listener);  // first, so that a failed push takes no reference
      _vexaObjectId_Retain(listener);
    }
    eligible(matched_, FirstElements(subject).is(1, "_INBOX"), transport->multipleMatchOff,
             receivers_);
    subject_.assign(bytes, bytes + length);
  }

  const std::vector<vexaEventRecord*>& receivers() const { return receivers_; }
  bool matchedNone() const { return matched_.empty(); }

 private:
  std::vector<unsigned char> subject_;
  std::vector<vexaEventRecord*> matched_;
  std::vector<vexaEventRecord*> receivers_;
};

// One inbound message (transport lock held): matched against the listeners
// (reusing the previous subject's match) and paired with each receiver.
// A session inside the daemon's own process takes the envelopes as the
// daemon distributes them: their subject is found in the envelope, and
// they reach its listeners as envelopes. The slot is emptied once the
// message is handed on or released; memory running out (std::bad_alloc)
// leaves it in the slot, with every allocation made before the message
// is handed on. `hooks` tells whether the transport has delivery hooks.
void deliverInbound(TransportRecord* transport, vexaMsg& message, SubjectMatch& match, bool hooks,
                    QueueBatches& batches) {
  const bool insideDaemon = transport->session != nullptr && transport->session->internal;
  if (!insideDaemon && _vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) {
    drop(message);
    return;
  }
  const void* subject = _vexaMsg_FindSendSubject(message);
  if (subject == nullptr) {
    drop(message);
    return;
  }
  match.update(transport, subject);
  if (VEXA_TRACE_IS_ON(VEXA_TRACE_ADV) && isAdvisory(subject))
    VEXA_TRACE_MESSAGE(VEXA_TRACE_ADV, message, "Process received advisory from network");
  const std::vector<vexaEventRecord*>& receivers = match.receivers();
  if (receivers.empty()) {
    if (match.matchedNone() && !transport->suppressUnhandledAdvisories &&
        isUnhandledWarning(subject))
      logUnhandled(message, true);
    drop(message);
    return;
  }
  batches.reserve(receivers.size());
  for (vexaEventRecord* listener : receivers) setDeliveryHooks(listener, hooks);
  if (receivers.size() == 1) {
    batches.add(receivers[0], message);
    message = nullptr;
    return;
  }
  for (vexaEventRecord* listener : receivers) {
    vexaMsg shell = nullptr;
    if (_vexaMsg_CopyShell(&shell, message) == VEXA_SUCCESS) batches.add(listener, shell);
  }
  drop(message);
}

}  // namespace

vexaStatus deliverToListeners(TransportRecord* transport, vexaMsg message, bool logIfUnhandled) {
  const void* subject = nullptr;
  if (vexaStatus status = sendSubjectOf(message, subject); status != VEXA_SUCCESS) return status;
  std::vector<vexaEventRecord*> listeners;
  _vexaObjectId_Lock(transport);
  vexaStatus status = guardAllocation([&] { matchListeners(transport, subject, listeners); });
  const bool hooks = hasHooks(transport, HookKind::kDelivery);
  _vexaObjectId_Unlock(transport);
  if (status != VEXA_SUCCESS) {
    releaseAll(listeners);
    return status;
  }
  if (isAdvisory(subject))
    VEXA_TRACE_MESSAGE(VEXA_TRACE_ADV, message, "Internally generated advisory");
  if (listeners.empty()) {
    if (logIfUnhandled && isUnhandledWarning(subject)) logUnhandled(message, false);
    return VEXA_SUCCESS;
  }
  for (vexaEventRecord* listener : listeners) pushShell(listener, message, hooks);
  releaseAll(listeners);
  return VEXA_SUCCESS;
}

}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus _vexaTransport_DeliverLocal(vexaTransport id, vexaMsg message) {
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaStatus status = deliverToListeners(transport, message, true);
  release(transport);
  return status;
}

vexaStatus _vexaTransport_DeliverFromDaemon(void*, vexaMsg* messages, uint32_t count,
                                            vexaTransport id) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) {
    for (uint32_t i = 0; i < count; ++i) _vexaMsg_Release(messages[i]);
    return VEXA_INVALID_TRANSPORT;
  }
  QueueBatches batches;
  uint32_t done = 0;
  vexaMsg current = nullptr;  // the message being delivered, until it is handed on
  vexaStatus status = VEXA_SUCCESS;
  {
    SubjectMatch match;
    _vexaObjectId_Lock(transport);
    // The hooks change only under the transport lock, held for the batch.
    const bool hooks = hasHooks(transport, HookKind::kDelivery);
    // Memory running out ends the batch: the message being delivered and
    // those not yet reached go.
    status = vexa::guardAllocation([&] {
      for (; done < count; ++done) {
        current = messages[done];
        if (current != nullptr) deliverInbound(transport, current, match, hooks, batches);
      }
    });
    _vexaObjectId_Unlock(transport);
  }
  batches.flush();
  if (status != VEXA_SUCCESS) {
    if (current != nullptr) _vexaMsg_Release(current);
    for (uint32_t i = done + 1; i < count; ++i) _vexaMsg_Release(messages[i]);
  }
  release(transport);
  return status;
}

int _vexaTransport_FilterDelivery(vexaTransport id, vexaMsg message) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return 0;
  _vexaObjectId_Lock(transport);
  vexaMsg seen = message;
  vexaStatus status = runHooks(transport, HookKind::kDelivery, &seen, Replacement::kRefused);
  _vexaObjectId_Unlock(transport);
  release(transport);
  return status == VEXA_SUCCESS ? 1 : 0;
}

vexaStatus _vexaTransport_FilterDeliveryVector(vexaTransport id, vexaMsg* messages, uint32_t count,
                                               vexaMsg* kept, uint32_t* keptCount) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  uint32_t passed = 0;
  _vexaObjectId_Lock(transport);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsg seen = messages[i];
    if (runHooks(transport, HookKind::kDelivery, &seen, Replacement::kRefused) == VEXA_SUCCESS)
      kept[passed++] = messages[i];
  }
  _vexaObjectId_Unlock(transport);
  *keptCount = passed;
  release(transport);
  return VEXA_SUCCESS;
}

}  // extern "C"
