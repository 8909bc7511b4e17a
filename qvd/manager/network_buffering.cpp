// The held-message queues of receive networks during a sender move and
// their release. A release takes the held messages of one source as one
// run and hands it to distributeMessages for the local sessions only; the
// thread marks itself as releasing meanwhile, so that delivery does not
// hold the run again.
#include "network_buffering.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "daemon_network.h"
#include "daemon_service.h"
#include "message_distribution.h"
#include "os/mutex_hold.h"
#include "qvdm_go.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kQueueCapacity = 1024;
constexpr uint32_t kSelectionBuckets = 64;

// Nested releases of this thread (delivery of a run never holds it again).
thread_local int releasing = 0;

bool isGoMessage(vexaMsg message) {
  const void* subject = _vexaMsg_FindSendSubject(message);
  return subject != nullptr && firstElementIs(subject, "_GO");
}

// The network's buffer, made on first use (network locked); none when
// memory fails.
NetworkBuffer* bufferOf(DaemonNetwork* network) {
  if (network->held != nullptr) return network->held;
  auto* buffer = new (std::nothrow) NetworkBuffer;
  if (buffer == nullptr) return nullptr;
  buffer->selection = _vexaI32Map_Create(kSelectionBuckets);
  if (buffer->selection == nullptr) {
    delete buffer;
    return nullptr;
  }
  network->held = buffer;
  return buffer;
}

bool selected(NetworkBuffer* buffer, uint32_t source) {
  int32_t value = 0;
  return _vexaI32Map_Get(buffer->selection, source, &value) == VEXA_SUCCESS && value != 0;
}

void dropQueue(vexaDpq* queue) {
  while (void* item = _vexaDpq_Pop(queue)) _vexaMsg_Release(static_cast<vexaMsg>(item));
  _vexaDpq_Destroy(queue);
}

bool queueEmpty(const vexaDpq* queue) { return queue == nullptr || queue->count == 0; }

// Holds the network's service lock and then its lock, with a reference on
// both; false when the network or its service is gone.
class NetworkHold {
 public:
  explicit NetworkHold(DaemonNetwork* network) : network_(network) {
    {
      MutexHold hold(&network->lock);
      if (!network->alive || network->service == nullptr) return;
      service_ = network->service;
      serviceRetain(service_);
    }
    serviceLock(service_);
    __vexaMutex_Lock(&network->lock);
    locked_ = network->alive && network->service == service_;
  }
  ~NetworkHold() {
    if (service_ == nullptr) return;
    __vexaMutex_Unlock(&network_->lock);
    serviceUnlock(service_);
    serviceRelease(service_);
  }
  // Lets both locks go for a moment and takes them again; false when the
  // network has gone meanwhile.
  bool pause() {
    __vexaMutex_Unlock(&network_->lock);
    serviceUnlock(service_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    serviceLock(service_);
    __vexaMutex_Lock(&network_->lock);
    locked_ = network_->alive && network_->service == service_;
    return locked_;
  }
  NetworkHold(const NetworkHold&) = delete;
  NetworkHold& operator=(const NetworkHold&) = delete;
  explicit operator bool() const { return locked_; }

 private:
  DaemonNetwork* network_;
  DaemonService* service_ = nullptr;
  bool locked_ = false;
};

// What a release does once the released sources have nothing held left,
// still under the locks, so that no message slips in between.
enum class Then { kNothing, kMarkDone, kStopBuffering };

struct Release {
  bool (*wanted)(NetworkBuffer* buffer, uint32_t source, uint32_t given);
  uint32_t given = 0;  // the source of a one-source release
  bool throughGo = true;
  Then then = Then::kNothing;
};

bool onlyGiven(NetworkBuffer*, uint32_t source, uint32_t given) { return source == given; }
bool everySource(NetworkBuffer*, uint32_t, uint32_t) { return true; }
bool notSelected(NetworkBuffer* buffer, uint32_t source, uint32_t) {
  return !selected(buffer, source);
}

// Pops the source's messages into the run, up to a GO message without the
// through-GO flag (dropped; true is returned then). Locks held.
bool takeRun(vexaDpq* queue, vexaDpa* run, bool throughGo) {
  while (void* item = _vexaDpq_Pop(queue)) {
    auto message = static_cast<vexaMsg>(item);
    if (isGoMessage(message)) {
      _vexaMsg_Release(message);
      if (!throughGo) return true;
      continue;
    }
    if (!_vexaDpa_Add(run, message)) {
      _vexa_derror("out of memory flushing source buffer. (2)");
      _vexaDpq_PushFirst(queue, message);
      return false;
    }
  }
  return false;
}

// Drops the drained queues of the sources a selective network no longer
// holds, so that their next messages pass. Locks held, nothing in flight.
void dropReleasedQueues(NetworkBuffer* buffer) {
  if (!buffer->selective) return;
  for (auto it = buffer->queues.begin(); it != buffer->queues.end();) {
    if (queueEmpty(it->second) && !selected(buffer, it->first)) {
      dropQueue(it->second);
      it = buffer->queues.erase(it);
    } else {
      ++it;
    }
  }
}

void finish(NetworkBuffer* buffer, const Release& how) {
  switch (how.then) {
    case Then::kNothing:
      dropReleasedQueues(buffer);
      return;
    case Then::kMarkDone: {
      if (auto found = buffer->queues.find(how.given); found != buffer->queues.end()) {
        dropQueue(found->second);
        buffer->queues.erase(found);
      }
      int32_t value = 0;
      if (_vexaI32Map_Get(buffer->selection, how.given, &value) == VEXA_SUCCESS)
        _vexaI32Map_Set(buffer->selection, how.given, 0);
      return;
    }
    case Then::kStopBuffering:
      for (auto& [source, queue] : buffer->queues) dropQueue(queue);
      buffer->queues.clear();
      _vexaI32Map_Empty(buffer->selection);
      buffer->buffering = false;
      buffer->selective = false;
      return;
  }
}

// Releases the wanted sources of one network round by round until none of
// them has anything held, then applies `then`. A one-source release
// without the through-GO flag makes one round only.
void releaseNetwork(DaemonNetwork* network, const Release& how) {
  NetworkHold hold(network);
  if (!hold) return;
  for (;;) {
    NetworkBuffer* buffer = network->held;
    if (buffer == nullptr) return;
    if (buffer->delivering) {
      // Another release's run is out without the locks: its messages go
      // first, whatever this release would take now is newer.
      if (releasing > 0 || !hold.pause()) return;
      continue;
    }
    vexaDpq* queue = nullptr;
    for (auto& [source, held] : buffer->queues) {
      if (!queueEmpty(held) && how.wanted(buffer, source, how.given)) {
        queue = held;
        break;
      }
    }
    if (queue == nullptr) {
      finish(buffer, how);
      return;
    }
    vexaDpa* run = _vexaDpa_Create(static_cast<int32_t>(queue->count) + 1);
    if (run == nullptr) {
      _vexa_derror("out of memory flushing source buffer.");
      return;
    }
    const bool stoppedAtGo = takeRun(queue, run, how.throughGo);
    if (run->count > 0) {
      ++releasing;
      buffer->delivering = true;
      distributeMessages(network, true, run, {Traffic::kBroadcast, true, false, false});
      buffer->delivering = false;
      --releasing;
    }
    _vexaDpa_Destroy(run);
    if (!how.throughGo || stoppedAtGo) return;
    if (!network->alive) return;
  }
}

// Every network that buffers, retained; false when the list could not be
// made (nothing retained then).
bool bufferingNetworks(std::vector<DaemonNetwork*>* out) {
  std::vector<DaemonNetwork*> all;
  try {
    all = collectNetworksOfPort(0, true);
    out->reserve(all.size());
  } catch (const std::bad_alloc&) {
    for (DaemonNetwork* network : all) networkRelease(network);
    return false;
  }
  for (DaemonNetwork* network : all) {
    bool buffering = false;
    {
      MutexHold hold(&network->lock);
      buffering = network->held != nullptr && network->held->buffering;
    }
    if (buffering)
      out->push_back(network);
    else
      networkRelease(network);
  }
  return true;
}

// Runs `each` on every buffering network; when the list cannot be made
// the failure is logged and no network is touched.
template <typename Each>
bool forEachBufferingNetwork(const char* failure, Each each) {
  std::vector<DaemonNetwork*> networks;
  if (!bufferingNetworks(&networks)) {
    _vexa_derror("%s", failure);
    return false;
  }
  for (DaemonNetwork* network : networks) {
    each(network);
    networkRelease(network);
  }
  return true;
}

}  // namespace

bool holdForSender(DaemonNetwork* network, vexaMsg message) {
  NetworkBuffer* buffer = network->held;
  if (buffer == nullptr || !buffer->buffering || releasing > 0) return false;
  const uint32_t source = routingOf(message).sourceAddress;
  // A source that is no longer held still queues behind what it has left
  // until a release drops its drained queue; passing at once would let
  // the message overtake the ones still held or being released.
  if (buffer->selective && !selected(buffer, source) &&
      buffer->queues.find(source) == buffer->queues.end())
    return false;
  vexaDpq* queue = nullptr;
  try {
    vexaDpq*& slot = buffer->queues[source];
    if (slot == nullptr) slot = _vexaDpq_Create(kQueueCapacity);
    queue = slot;
    if (queue == nullptr) buffer->queues.erase(source);
  } catch (const std::bad_alloc&) {
    queue = nullptr;
  }
  if (queue == nullptr) {
    _vexa_derror("out of memory buffering messages (2).");
    return false;
  }
  _vexaMsg_Retain(message);
  if (!_vexaDpq_Push(queue, message) && !(_vexaDpq_Grow(queue) && _vexaDpq_Push(queue, message))) {
    _vexa_derror("out of memory buffering messages (3).");
    _vexaMsg_Release(message);
    return false;
  }
  return true;
}

void selectHeldSource(DaemonNetwork* network, uint32_t source) {
  MutexHold hold(&network->lock);
  NetworkBuffer* buffer = bufferOf(network);
  if (buffer == nullptr || _vexaI32Map_Set(buffer->selection, source, 1) != VEXA_SUCCESS)
    _vexa_derror("out of memory buffering message (1).");
}

void selectHeldSourceEverywhere(uint32_t source) {
  forEachBufferingNetwork("out of memory buffering message (1).",
                          [&](DaemonNetwork* network) { selectHeldSource(network, source); });
}

void startBufferingPort(uint16_t port) {
  for (DaemonNetwork* network : collectNetworksOfPort(port, false)) {
    if (network->kind == NetworkKind::kReceive) {
      MutexHold hold(&network->lock);
      if (NetworkBuffer* buffer = network->alive ? bufferOf(network) : nullptr) {
        buffer->buffering = true;
        buffer->selective = false;
        _vexaI32Map_Empty(buffer->selection);
      } else if (network->alive) {
        _vexa_derror("out of memory buffering messages (2).");
      }
    }
    networkRelease(network);
  }
}

void flushSource(DaemonNetwork* network, uint32_t source, bool throughGo) {
  releaseNetwork(network, {onlyGiven, source, throughGo, Then::kNothing});
}

void flushSourceEverywhere(uint32_t source) {
  forEachBufferingNetwork("out of memory flushing all source buffers.", [&](DaemonNetwork* network) {
    releaseNetwork(network, {onlyGiven, source, true, Then::kMarkDone});
  });
}

vexaStatus pruneSourceBuffers() {
  const bool walked =
      forEachBufferingNetwork("out of memory pruning source buffers.", [](DaemonNetwork* network) {
        {
          MutexHold hold(&network->lock);
          if (network->held != nullptr) network->held->selective = true;
        }
        releaseNetwork(network, {notSelected, 0, true, Then::kNothing});
      });
  return walked ? VEXA_SUCCESS : VEXA_MEMORY_ALLOCATION_FAILED;
}

void flushAllBuffers() {
  forEachBufferingNetwork("out of memory flushing all buffers.", [](DaemonNetwork* network) {
    releaseNetwork(network, {everySource, 0, true, Then::kStopBuffering});
  });
}

void freeNetworkBuffer(DaemonNetwork* network) {
  NetworkBuffer* buffer = network->held;
  if (buffer == nullptr) return;
  network->held = nullptr;
  for (auto& [source, queue] : buffer->queues) dropQueue(queue);
  _vexaI32Map_Destroy(buffer->selection);
  delete buffer;
}

size_t heldMessageCount(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  if (network->held == nullptr) return 0;
  size_t count = 0;
  for (auto& [source, queue] : network->held->queues) count += queue->count;
  return count;
}

bool networkBuffering(DaemonNetwork* network) {
  MutexHold hold(&network->lock);
  return network->held != nullptr && network->held->buffering;
}

}  // namespace vexa::qvd
