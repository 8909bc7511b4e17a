// Internal client sessions: creation for a transport of this process, the
// inbound queue and its thread, flush, batch size, delivery to the
// transport, the scheduled close, and the suspend and resume of sessions.
#include "internal_client.h"

#include <cstdlib>
#include <new>
#include <unordered_map>
#include <utility>

#include "client_messages.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_engine.h"
#include "event_manager.h"
#include "message_distribution.h"
#include "os/mutex_hold.h"

namespace vexa::qvd {

// One queued message. The count starts at 2: one for the chain, one for
// being the tail; the entry goes back to the pool when both are dropped.
struct QueueEntry {
  QueueEntry* next = nullptr;
  vexaMsg message = nullptr;
  uint32_t size = 0;
  bool consumed = false;
  int32_t references = 0;
  vexaMutex lock;
  bool lockMade = false;
  QueueEntry* free = nullptr;  // link of the pool's free list
};

namespace {

constexpr int32_t kQueueVectorCapacity = 4096;
constexpr double kSuspendDispatchSeconds = 5.0;

void (*batchObserver)(DaemonClient*, const vexaDpa*) = nullptr;

// The daemon-wide pool of queue entries. Entries keep their lock when
// they go back, so that it is made once.
class EntryPool {
 public:
  EntryPool() { __vexaMutex_Create(&lock_); }
  QueueEntry* take() {
    {
      MutexHold hold(&lock_);
      if (QueueEntry* entry = free_) {
        free_ = entry->free;
        return entry;
      }
    }
    return new (std::nothrow) QueueEntry;
  }
  void give(QueueEntry* entry) {
    if (entry->message != nullptr) _vexaMsg_Release(entry->message);
    entry->message = nullptr;
    entry->next = nullptr;
    MutexHold hold(&lock_);
    entry->free = free_;
    free_ = entry;
  }

 private:
  vexaMutex lock_;
  QueueEntry* free_ = nullptr;
};

EntryPool& entryPool() {
  static auto* pool = new EntryPool;
  return *pool;
}

// Drops one of the entry's two references (entry locked by the caller);
// true when it was the last.
bool dropReference(QueueEntry* entry) { return --entry->references == 0; }

uint32_t wireSize(vexaMsg message) {
  const void* bytes = nullptr;
  if (vexaMsg_GetAsEnvelopeBytes(message, &bytes) != VEXA_SUCCESS || bytes == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(bytes);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

vexaStatus enqueueInternalClientMessage(DaemonClient* client, vexaMsg message) {
  InternalQueue& queue = *client->queue;
  QueueEntry* entry = entryPool().take();
  if (entry == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (!entry->lockMade) {
    if (__vexaMutex_Create(&entry->lock) != VEXA_SUCCESS) {
      _vexa_derror("out of memory creating distribute queue entry lock.");
      entryPool().give(entry);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    entry->lockMade = true;
  }
  entry->next = nullptr;
  entry->size = wireSize(message);
  entry->consumed = false;
  entry->references = 2;
  QueueEntry* tail = nullptr;
  bool tailFree = false;
  {
    // A session that closed after its sender checked it has a stopped
    // queue, which takes nothing more: its stop has given back its chain.
    MutexHold hold(&queue.lock);
    if (queue.stopping) {
      entryPool().give(entry);
      return VEXA_NOT_CONNECTED_TO_DAEMON;
    }
    entry->message = message;
    tail = queue.tail;
    bool linked = false;
    if (tail != nullptr) {
      MutexHold tailHold(&tail->lock);
      tailFree = dropReference(tail);
      if (!tail->consumed) {
        tail->next = entry;
        linked = true;
      }
    }
    if (!linked) {
      queue.head = entry;
      __vexaCondition_Signal(&queue.wake);
    }
    queue.tail = entry;
  }
  if (tailFree) entryPool().give(tail);
  return VEXA_SUCCESS;
}

void handBatch(DaemonClient* client, vexaDpa* vector) {
  if (vector->count == 0) return;
  if (batchObserver != nullptr) batchObserver(client, vector);
  dispatchClientMessages(vector, client);
}

// Waits while the session is suspended (queue locked); false once it
// stops.
bool parkWhileSuspended(InternalQueue& queue) {
  while (queue.suspended && !queue.stopping) {
    queue.waiting = true;
    __vexaCondition_Broadcast(&queue.parked);
    __vexaCondition_Wait(&queue.wake, &queue.lock);
    queue.waiting = false;
  }
  return !queue.stopping;
}

// Takes the entry off the chain: its next, the consumed mark and the
// chain's reference.
QueueEntry* consume(QueueEntry* entry) {
  QueueEntry* next = nullptr;
  bool last = false;
  {
    MutexHold hold(&entry->lock);
    next = std::exchange(entry->next, nullptr);
    entry->consumed = true;
    last = dropReference(entry);
  }
  if (last) entryPool().give(entry);
  return next;
}

// Gives back the rest of a chain that will not be handled.
void dropChain(QueueEntry* entry) {
  while (entry != nullptr) {
    QueueEntry* next = nullptr;
    bool last = false;
    {
      MutexHold hold(&entry->lock);
      if (entry->message != nullptr) _vexaMsg_Release(std::exchange(entry->message, nullptr));
      next = std::exchange(entry->next, nullptr);
      entry->consumed = true;
      last = dropReference(entry);
    }
    if (last) entryPool().give(entry);
    entry = next;
  }
}

bool appendMessage(DaemonClient* client, vexaDpa* vector, vexaMsg message) {
  if (_vexaDpa_Add(vector, message)) return true;
  handBatch(client, vector);
  return _vexaDpa_Add(vector, message) != 0;
}

void processClientQueue(DaemonClient* client, vexaDpa* vector) {
  InternalQueue& queue = *client->queue;
  QueueEntry* entry = nullptr;
  bool flush = false;
  {
    MutexHold hold(&queue.lock);
    while (!queue.stopping &&
           (queue.suspended || (queue.head == nullptr && !queue.flushRequested))) {
      if (queue.suspended) {
        parkWhileSuspended(queue);
        continue;
      }
      queue.waiting = true;
      __vexaCondition_Wait(&queue.wake, &queue.lock);
      queue.waiting = false;
    }
    if (queue.stopping) return;
    entry = std::exchange(queue.head, nullptr);
    flush = queue.flushRequested != 0;
  }
  const uint32_t bound = client->batchSize != 0 ? client->batchSize.load() : kZeroBatchSize;
  uint64_t sum = 0;
  while (entry != nullptr) {
    if (vector->count > 0 && sum + entry->size > bound) {
      handBatch(client, vector);
      sum = 0;
    }
    vexaMsg message = std::exchange(entry->message, nullptr);
    if (appendMessage(client, vector, message)) {
      sum += entry->size;
    } else {
      _vexa_derror("out of memory processing internal messages.");
      _vexaMsg_Release(message);
    }
    entry = consume(entry);
    bool goOn = true;
    {
      MutexHold hold(&queue.lock);
      goOn = parkWhileSuspended(queue);
      if (goOn && entry == nullptr) entry = std::exchange(queue.head, nullptr);
    }
    if (!goOn) {
      dropChain(entry);
      destroyMessages(vector, true);
      return;
    }
  }
  handBatch(client, vector);
  if (flush) {
    MutexHold hold(&queue.lock);
    if (queue.head == nullptr) {
      queue.flushRequested = 0;
      __vexaCondition_Broadcast(&queue.drained);
    }
  }
}

void* clientQueueThread(void* argument) {
  auto* client = static_cast<DaemonClient*>(argument);
  vexaDpa* vector = _vexaDpa_Create(kQueueVectorCapacity);
  if (vector == nullptr) {
    _vexa_derror("out of memory creating client queue.");
    return nullptr;
  }
  for (;;) {
    {
      MutexHold hold(&client->queue->lock);
      if (client->queue->stopping) break;
    }
    processClientQueue(client, vector);
  }
  destroyMessages(vector, true);
  _vexaDpa_Destroy(vector);
  return nullptr;
}

InternalQueue* createQueue() {
  auto* queue = new (std::nothrow) InternalQueue;
  if (queue == nullptr) return nullptr;
  __vexaMutex_Create(&queue->lock);
  __vexaCondition_Create(&queue->wake);
  __vexaCondition_Create(&queue->drained);
  __vexaCondition_Create(&queue->parked);
  return queue;
}

// The close timers not yet fired, each with a reference to its session.
// Whoever takes an entry out (the timer when it fires, or the daemon's
// stop) destroys the timer and drops the reference, so that a timer the
// stop overtakes loses nothing.
struct ScheduledCloses {
  vexaMutex lock;
  std::unordered_map<DaemonClient*, vexaEvent> timers;
};

ScheduledCloses& scheduledCloses() {
  static ScheduledCloses* made = [] {
    auto* fresh = new ScheduledCloses;
    __vexaMutex_Create(&fresh->lock);
    return fresh;
  }();
  return *made;
}

// The entry of this very timer, unless the stop has begun (its entry is
// then the stop's to take back).
bool takeScheduledClose(DaemonClient* client, vexaEvent timer) {
  MutexHold hold(&scheduledCloses().lock);
  if (daemonShuttingDown()) return false;
  auto found = scheduledCloses().timers.find(client);
  if (found == scheduledCloses().timers.end() || found->second != timer) return false;
  scheduledCloses().timers.erase(found);
  return true;
}

// The timer repeats until destroyed; whoever takes its entry destroys it.
// A firing that finds no entry of its own (one queued before the first
// firing destroyed the timer, or one the stop overtook) does nothing.
void onCloseTimer(vexaEvent event, vexaMsg, void* closure) {
  auto* client = static_cast<DaemonClient*>(closure);
  if (!takeScheduledClose(client, event)) return;
  vexaEvent_DestroyEx(event, nullptr);
  onClientClose(nullptr, client);
  clientRelease(client);
}

// The IO queue's side of a suspend or resume of a TCP session. A pause
// waits for the link's running read callbacks, which take the session's
// lock to hand their messages over: the link is taken (retained) under
// the lock, then paused or resumed without it.
void onSuspendRequest(vexaEvent, vexaMsg message, void* closure) {
  auto* client = static_cast<DaemonClient*>(closure);
  vexaBool suspend = 0;
  vexaMsg_GetBoolEx(message, "suspend", &suspend, 0);
  vexaIpq* link = nullptr;
  {
    MutexHold hold(&client->lock);
    if (client->alive && client->link != nullptr) {
      link = client->link;
      _vexaIpq_Retain(link);
    }
  }
  if (link != nullptr) {
    if (suspend)
      _vexaIpq_Pause(link);
    else
      _vexaIpq_Resume(link);
    _vexaIpq_Release(link);
  }
  client->suspendResult = suspend ? 1 : 0;
}

void onSuspendListenerDone(vexaEvent, void* closure) {
  clientRelease(static_cast<DaemonClient*>(closure));
}

}  // namespace

DaemonClient* createInternalClient(vexa::library::InternalLink* link) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(link->transport, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS)
    return nullptr;
  InternalQueue* queue = createQueue();
  DaemonClient* client = queue != nullptr ? createDaemonClient(nullptr, -1) : nullptr;
  if (client == nullptr) {
    _vexa_derror(queue == nullptr ? "out of memory creating client queue."
                                  : "out of memory creating client.");
    delete queue;
    _vexaObjectId_ReleaseEx(object, 0);
    return nullptr;
  }
  client->internal = true;
  client->internalLink = link;
  client->transport = link->transport;
  client->transportObject = object;
  client->description = "internal";
  client->queue = queue;
  clientRetain(client);  // the transport's, dropped at the close
  if (__vexaThread_Create(&queue->thread, clientQueueThread, client) != VEXA_SUCCESS) {
    _vexa_derror("out of memory creating client queue.");
    onClientClose(nullptr, client);
    return nullptr;
  }
  return client;
}

vexaStatus internalClientSend(DaemonClient* client, vexaDpa* messages) {
  if (client == nullptr || messages == nullptr) return VEXA_INVALID_ARGUMENT;
  bool named = false;
  {
    MutexHold hold(&client->lock);
    if (!client->alive) return VEXA_NOT_CONNECTED_TO_DAEMON;
    named = client->named;
  }
  vexaDpa* batch = named ? nullptr : _vexaDpa_Create(messages->count > 0 ? messages->count : 1);
  if (!named && batch == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = VEXA_SUCCESS;
  for (int32_t i = 0; i < messages->count && status == VEXA_SUCCESS; ++i) {
    // Each message gets a shell of its own over the same bytes, viewing
    // the envelope as a link would deliver it.
    vexaMsg shell = nullptr;
    status = _vexaMsg_CopyShell(&shell, static_cast<vexaMsg>(messages->items[i]));
    if (status != VEXA_SUCCESS) break;
    _vexaMsg_ConvertDataToEnvelope(shell);
    if (!named) {
      if (!_vexaDpa_Add(batch, shell)) {
        _vexaMsg_Release(shell);
        status = VEXA_MEMORY_ALLOCATION_FAILED;
      }
      continue;
    }
    status = enqueueInternalClientMessage(client, shell);
    if (status != VEXA_SUCCESS) _vexaMsg_Release(shell);
  }
  if (!named) {
    if (status == VEXA_SUCCESS)
      status = dispatchClientMessages(batch, client);
    else
      destroyMessages(batch, true);
    _vexaDpa_Destroy(batch);
  }
  return status;
}

void flushInternalClient(DaemonClient* client) {
  if (client == nullptr || client->queue == nullptr) return;
  InternalQueue& queue = *client->queue;
  MutexHold hold(&queue.lock);
  queue.flushRequested = 1;
  __vexaCondition_Signal(&queue.wake);
  while (!queue.stopping && queue.flushRequested != 0)
    __vexaCondition_Wait(&queue.drained, &queue.lock);
}

vexaStatus setClientBatchSize(vexaTransport transport, uint32_t bytes) {
  DaemonClient* client = findClientByTransport(transport);
  if (client == nullptr) return VEXA_SUCCESS;
  client->batchSize = bytes;
  clientRelease(client);
  return VEXA_SUCCESS;
}

void stopClientQueue(DaemonClient* client) {
  InternalQueue* queue = client->queue;
  if (queue == nullptr) return;
  {
    MutexHold hold(&queue->lock);
    queue->stopping = true;
    __vexaCondition_Broadcast(&queue->wake);
    __vexaCondition_Broadcast(&queue->drained);
    __vexaCondition_Broadcast(&queue->parked);
  }
  if (!__vexaThread_IsCurrentThread(&queue->thread)) __vexaThread_Join(&queue->thread);
  QueueEntry* chain = nullptr;
  QueueEntry* tail = nullptr;
  {
    MutexHold hold(&queue->lock);
    chain = std::exchange(queue->head, nullptr);
    tail = std::exchange(queue->tail, nullptr);
  }
  dropChain(chain);
  if (tail != nullptr) {
    bool last = false;
    {
      MutexHold hold(&tail->lock);
      last = dropReference(tail);
    }
    if (last) entryPool().give(tail);
  }
}

void freeClientQueue(DaemonClient* client) {
  InternalQueue* queue = std::exchange(client->queue, nullptr);
  if (queue == nullptr) return;
  __vexaThread_Destroy(&queue->thread);
  __vexaCondition_Destroy(&queue->wake);
  __vexaCondition_Destroy(&queue->drained);
  __vexaCondition_Destroy(&queue->parked);
  __vexaMutex_Destroy(&queue->lock);
  delete queue;
}

void deliverToInternalClient(DaemonClient* client, vexaDpa* messages) {
  vexaTransport transport = 0;
  {
    MutexHold hold(&client->lock);
    if (client->alive) transport = client->transport;
  }
  if (transport == 0 || messages->count == 0) return;
  // Every message gets its own shell: the transport's listeners may switch
  // it to its data view, while other sessions may still send the envelope.
  auto* shells = static_cast<vexaMsg*>(std::malloc(sizeof(vexaMsg) * messages->count));
  if (shells == nullptr) {
    _vexa_derror("out of memory delivering to internal client.");
    return;
  }
  uint32_t count = 0;
  for (int32_t i = 0; i < messages->count; ++i) {
    auto* message = static_cast<vexaMsg>(messages->items[i]);
    if (message != nullptr && _vexaMsg_CopyShell(&shells[count], message) == VEXA_SUCCESS) ++count;
  }
  if (count > 0) _vexaTransport_DeliverFromDaemon(nullptr, shells, count, transport);
  std::free(shells);
}

void scheduleClientClose(DaemonClient* client) {
  // A stopping daemon closes every session itself: no timer is made once
  // the stop is marked, and those not fired by then are taken back by
  // cancelScheduledCloses, so that none frees a session on the timer
  // thread in the middle of the stop or keeps a reference past it.
  {
    MutexHold hold(&scheduledCloses().lock);
    if (daemonShuttingDown()) return;
    if (scheduledCloses().timers.count(client) != 0) return;  // already scheduled
    vexaEvent timer = 0;
    try {
      if (vexaEvent_CreateTimer(&timer, vexa::events::kTimerQueue, onCloseTimer, 0.0, client) ==
          VEXA_SUCCESS) {
        clientRetain(client);
        scheduledCloses().timers.emplace(client, timer);
        return;
      }
    } catch (const std::bad_alloc&) {
      vexaEvent_DestroyEx(timer, nullptr);
      clientRelease(client);
    }
  }
  // No timer: the close runs here.
  if (!daemonShuttingDown()) onClientClose(nullptr, client);
}

void cancelScheduledCloses() {
  std::unordered_map<DaemonClient*, vexaEvent> taken;
  {
    MutexHold hold(&scheduledCloses().lock);
    taken.swap(scheduledCloses().timers);
  }
  for (auto& [client, timer] : taken) {
    vexaEvent_DestroyEx(timer, nullptr);
    clientRelease(client);
  }
}

void suspendClient(DaemonClient* client) {
  if (!client->internal) {
    suspendResumeExternalClient(client, true);
    return;
  }
  InternalQueue& queue = *client->queue;
  MutexHold hold(&queue.lock);
  queue.suspended = true;
  __vexaCondition_Signal(&queue.wake);
  while (!queue.stopping && !queue.waiting) __vexaCondition_Wait(&queue.parked, &queue.lock);
}

void resumeClient(DaemonClient* client) {
  if (!client->internal) {
    suspendResumeExternalClient(client, false);
    return;
  }
  InternalQueue& queue = *client->queue;
  MutexHold hold(&queue.lock);
  queue.suspended = false;
  __vexaCondition_Broadcast(&queue.wake);
}

void suspendResumeExternalClient(DaemonClient* client, bool suspend) {
  const char* verb = suspend ? "suspend" : "resume";
  client->suspendResult = -1;
  char inbox[256];
  vexaEvent listener = 0;
  vexaMsg request = nullptr;
  clientRetain(client);  // the listener's, dropped by its completion
  vexaStatus status = vexaTransport_CreateInbox(VEXA_PROCESS_TRANSPORT, inbox, sizeof inbox);
  if (status == VEXA_SUCCESS)
    status = vexaEvent_CreateListener(&listener, vexa::events::kFirstIOQueue, onSuspendRequest,
                                      VEXA_PROCESS_TRANSPORT, inbox, client);
  if (status != VEXA_SUCCESS) {
    listener = 0;
    clientRelease(client);
  }
  if (status == VEXA_SUCCESS) status = vexaMsg_Create(&request);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, inbox);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddBoolEx(request, "suspend", suspend ? 1 : 0, 0);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("out of memory %s external client.", suspend ? "suspending" : "resuming");
    _vexa_derror("failed to %s external client: %s.", verb,
                 vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED));
  } else if ((status = vexaTransport_Send(VEXA_PROCESS_TRANSPORT, request)) != VEXA_SUCCESS) {
    _vexa_derror("failed to %s external client: %s.", verb, vexaStatus_GetText(status));
  } else {
    _vexaEventManager_WakeIOThreads();
    while (client->suspendResult == -1) {
      vexaStatus dispatched =
          vexaQueue_TimedDispatch(vexa::events::kFirstIOQueue, kSuspendDispatchSeconds);
      if (dispatched != VEXA_SUCCESS && client->suspendResult == -1) {
        _vexa_derror("failed to %s external client: %s.", verb, vexaStatus_GetText(dispatched));
        break;
      }
    }
    if (client->suspendResult != -1 && client->suspendResult != (suspend ? 1 : 0))
      _vexa_derror("failed to process %s request.", verb);
  }
  if (request != nullptr) vexaMsg_Destroy(request);
  if (listener != 0) vexaEvent_DestroyEx(listener, onSuspendListenerDone);
}

void setClientBatchObserverForTest(void (*observer)(DaemonClient*, const vexaDpa*)) {
  batchObserver = observer;
}

}  // namespace vexa::qvd
