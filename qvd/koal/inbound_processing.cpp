// The inbound processing thread and the batch processing.
#include "inbound_processing.h"

#include <atomic>

#include "daemon.h"
#include "daemon_log.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "inbound_queue.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "profiling.h"
#include "service_statistics.h"
#include "thread_priority.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

// Compared with the big-endian word at bytes 4 to 7 of each message; bytes 0 to 3 hold the
// message's length, header included.
constexpr uint32_t kMessageMagic = 0x9955EEAA;
constexpr uint32_t kMessageHeader = 8;
// Seconds added to the reliability option before an entry counts as old: with a reliability of 60,
// that is from an age of 75 on.
constexpr int32_t kBacklogGrace = 15;
constexpr int32_t kMessageCapacity = 256;
constexpr uint32_t kErrorBacklog = 16;
constexpr uint32_t kErrorRestarted = 8;

// Counts entries, not messages: walkEntry adds one and gives up the rest of that entry.
std::atomic<uint64_t> malformed{0};
std::atomic<uint64_t> recreated{0};

// The network's service, retained; none when the network has let it go.
DaemonService* retainedService(DaemonNetwork* network) {
  // The reference is taken while the network's lock is still held, so the service cannot be let go
  // between reading the pointer and retaining it. The caller owes a serviceRelease.
  MutexHold hold(&network->lock);
  DaemonService* service = network->alive ? network->service : nullptr;
  if (service != nullptr) serviceRetain(service);
  return service;
}

// Distributes the gathered messages under the service's lock; without a
// service they are destroyed.
void distributePending(DaemonNetwork* network, vexaDpa* messages, bool broadcast) {
  if (messages->count == 0) return;
  DaemonService* service = retainedService(network);
  if (service == nullptr) {
    destroyMessages(messages, true);
    return;
  }
  Distribution how;
  how.traffic = broadcast ? Traffic::kBroadcast : Traffic::kInbox;
  how.toWire = false;
  serviceLock(service);
  // The service may have died between the retain and its lock, so alive is tested again here.
  if (service->alive)
    distributeMessages(network, false, messages, how);
  else
    destroyMessages(messages, true);
  serviceUnlock(service);
  serviceRelease(service);
}

// Replaces a restart notice by the DAEMON.RESTARTED advisory of its host,
// appended to the messages; false when the notice is unusable.
bool convertRestartNotice(DaemonNetwork* network, vexaMsg notice, const InboundEntry& entry,
                          vexaDpa* messages) {
  // Consumes the notice on every path, so the caller must not touch or release it afterwards.
  uint32_t host = 0;
  const bool readable = vexaMsg_GetIPAddr32Ex(notice, "hostaddr", &host, 0) == VEXA_SUCCESS;
  _vexaMsg_Release(notice);
  if (!readable) return false;
  DaemonService* service = retainedService(network);
  if (service == nullptr) return false;
  serviceLock(service);
  // Success is judged by whether the list grew, which also covers a service that is no longer
  // alive.
  const int32_t before = messages->count;
  if (service->alive)
    sendKoalErrorAdvisory(service, kErrorRestarted, host, entry.replyPort, 0, &messages);
  serviceUnlock(service);
  serviceRelease(service);
  return messages->count > before;
}

// Recreates the messages of one entry and appends them; corrupt bytes end
// the walk of this entry only.
void walkEntry(DaemonNetwork* network, const InboundEntry& entry, vexaDpa* messages) {
  vexaBuffer* buffer = entry.buffer;
  // The offset is tested first so that the unsigned subtraction after it cannot wrap.
  if (buffer == nullptr || entry.offset > buffer->size ||
      entry.length > buffer->size - entry.offset) {
    malformed.fetch_add(1);
    return;
  }
  uint32_t position = entry.offset;
  const uint32_t end = entry.offset + entry.length;
  // Position never passes end, so the difference cannot wrap. A tail shorter than a header ends
  // the walk without counting as malformed: an entry at offset 100 with 50 bytes and one message
  // of 44 stops at 144, with 6 bytes left.
  while (end - position >= kMessageHeader) {
    const unsigned char* bytes = buffer->data + position;
    const uint32_t magic = loadU32BE(bytes + 4);
    if (magic != kMessageMagic) {
      _vexa_derror("incoming QV message with bad magic %x from %s.", magic,
                   ipAddressText(entry.senderAddress));
      malformed.fetch_add(1);
      return;
    }
    const uint32_t length = loadU32BE(bytes);
    // The lower bound guarantees that the walk advances, since a length of 0 would loop forever;
    // the upper bound keeps the message inside its entry.
    if (length < kMessageHeader || length > end - position) {
      _vexa_derror("incoming QV message with bad length %u from %s.", length,
                   ipAddressText(entry.senderAddress));
      malformed.fetch_add(1);
      return;
    }
    vexaMsg message = nullptr;
    if (vexaStatus status = _vexaMsg_CreateFromBuffer(&message, buffer, position);
        status != VEXA_SUCCESS) {
      _vexa_derror("failure recreating inbound message: %s.", vexaStatus_GetText(status));
      malformed.fetch_add(1);
      return;
    }
    // The routing comes from what was recorded at reception, not from the message's bytes.
    vexa::msg::RoutingFields& routing = routingOf(message);
    routing.servicePort = entry.port;
    routing.sourceAddress = entry.senderAddress;
    routing.destinationAddress = entry.group;
    routing.localOnly = 0;
    routing.inboxPort = entry.replyPort;
    if (entry.restartMark) {
      // The notice is already released here; a failure skips the entry's remaining messages but
      // leaves the malformed count alone.
      if (!convertRestartNotice(network, message, entry, messages)) return;
    } else if (!_vexaDpa_Add(messages, message)) {
      _vexa_derror("out of memory queuing inbound message.");
      _vexaMsg_Release(message);
      return;
    }
    recreated.fetch_add(1, std::memory_order_relaxed);
    position += length;
  }
}

void reportBacklogLoss(DaemonNetwork* network, uint32_t count) {
  DaemonService* service = retainedService(network);
  if (service == nullptr) return;
  serviceLock(service);
  if (service->alive)
    reportKoalError(network, kErrorBacklog, service->interfaceAddress, service->port, count);
  serviceUnlock(service);
  serviceRelease(service);
}

// Owns the network reference taken by startInboundProcessing and gives it back on both exits. The
// batch vector and the message list are reused for every list taken off the queue.
void* inboundProcessingThread(void* argument) {
  auto* network = static_cast<DaemonNetwork*>(argument);
  setThreadPriorityAboveNormal();
  InboundQueue* queue = network->inbound;
  std::vector<InboundEntry*> batch;
  batch.reserve(kBatchEntries);
  vexaDpa* messages = _vexaDpa_Create(kMessageCapacity);
  if (queue == nullptr || messages == nullptr) {
    _vexa_derror("out of memory processing incoming messages");
    if (messages != nullptr) _vexaDpa_Destroy(messages);
    networkRelease(network);
    return nullptr;
  }
  // Lives outside the loop because it carries the finding of one list over to the next.
  bool previousOld = false;
  while (InboundEntry* list = takeInboundEntries(queue)) {
    ProfileScope mark(reinterpret_cast<const void*>(&processInboundBuffers));
    uint32_t dropped = processInboundList(network, list, batch, messages, &previousOld);
    if (dropped > 0) reportBacklogLoss(network, dropped);
  }
  destroyMessages(messages, true);
  _vexaDpa_Destroy(messages);
  networkRelease(network);
  releaseThreadProfile();
  return nullptr;
}

}  // namespace

vexaStatus startInboundProcessing(DaemonNetwork* network) {
  if (network->inbound == nullptr) network->inbound = createInboundQueue();
  if (network->inbound == nullptr) {
    _vexa_derror("out of memory processing incoming messages");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Retained before the thread exists, because the new thread may run and release its reference
  // before the create call returns.
  networkRetain(network);
  if (vexaStatus status =
          _vexaThread_Create(&network->inbound->thread, inboundProcessingThread, network);
      status != VEXA_SUCCESS) {
    network->inbound->thread = nullptr;
    networkRelease(network);
    return status;
  }
  return VEXA_SUCCESS;
}

void stopInboundProcessing(DaemonNetwork* network) {
  if (network->inbound != nullptr) stopInboundQueue(network->inbound);
}

void freeInboundQueue(DaemonNetwork* network) {
  destroyInboundQueue(network->inbound);
  network->inbound = nullptr;
}

// Keeps arrival order by distributing whenever the kind changes: two broadcast entries, an inbox
// entry and another broadcast one make three distributions. Entries that yielded no message cause
// none.
void processInboundBuffers(DaemonNetwork* network, std::vector<InboundEntry*>& entries,
                           vexaDpa* messages) {
  if (entries.empty()) return;
  bool broadcast = entries.front()->broadcast;
  for (InboundEntry* entry : entries) {
    if (messages->count > 0 && entry->broadcast != broadcast)
      distributePending(network, messages, broadcast);
    broadcast = entry->broadcast;
    walkEntry(network, *entry, messages);
    releaseInboundEntry(entry);
  }
  entries.clear();
  distributePending(network, messages, broadcast);
}

uint32_t processInboundList(DaemonNetwork* network, InboundEntry* list,
                            std::vector<InboundEntry*>& batch, vexaDpa* messages,
                            bool* previousOld) {
  const int32_t now = cachedClock();
  const double reliability = options().reliability;
  InboundQueue* queue = network->inbound;
  uint32_t dropped = 0, size = 0;
  bool old = false;
  while (list != nullptr) {
    InboundEntry* entry = list;
    list = entry->next;
    // The successor was saved first, as the entry may be released below.
    entry->next = nullptr;
    if (queue != nullptr) {
      // Counted before the age test, so that dropped entries leave the backlog of
      // inboundBacklogCount too.
      queue->entriesProcessed.fetch_add(1, std::memory_order_relaxed);
      queue->bytesProcessed.fetch_add(entry->length, std::memory_order_relaxed);
    }
    if (now - entry->receiveTime >= reliability + kBacklogGrace) {
      old = true;
      // Tests the previous list's finding, which stays fixed during this walk. With a reliability
      // of 60, entries aged 80 are still processed in the first such list and dropped in the next
      // one if that follows directly.
      if (*previousOld) {
        ++dropped;
        releaseInboundEntry(entry);
        continue;
      }
    }
    // A full batch is processed first; the entry then opens the next one.
    if (batch.size() >= kBatchEntries) {
      processInboundBuffers(network, batch, messages);
      size = 0;
    }
    batch.push_back(entry);
    size += entry->length;
    // The entry that crosses the limit is already in the batch: 100,000 bytes followed by 30,000
    // are processed together as 130,000, above the limit of 126,975.
    if (size > kBatchBytes) {
      processInboundBuffers(network, batch, messages);
      size = 0;
    }
  }
  // Handles the remainder, so no entry waits for the next list; an empty batch returns at once.
  processInboundBuffers(network, batch, messages);
  *previousOld = old;
  return dropped;
}

uint64_t inboundBacklogCount() {
  uint64_t backlog = 0;
  for (DaemonNetwork* network : collectNetworksOfPort(0, true)) {
    if (InboundQueue* queue = network->inbound) {
      MutexHold hold(&queue->lock);
      const uint64_t processed = queue->entriesProcessed.load(std::memory_order_relaxed);
      // The comparison keeps the unsigned difference from wrapping to a huge backlog.
      if (queue->entriesQueued > processed) backlog += queue->entriesQueued - processed;
    }
    // Each collected network comes with a reference that must be returned, whether it has a queue
    // or not.
    networkRelease(network);
  }
  return backlog;
}

uint64_t malformedInboundCount() { return malformed.load(); }

uint64_t recreatedInboundCount() { return recreated.load(); }

}  // namespace vexa::qvd
