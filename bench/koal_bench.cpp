// KOAL: packing messages into packets (messages per second and messages
// per packet for 100-byte and 1,400-byte messages), the inbound ordering
// and reassembly rate, and the memory an outbound session retains for a
// 60-second reliability interval at a given packet rate, and the resident
// size of the process after datagrams in the names of 50,000 senders that
// do not exist, and once they have been silent for 331 s. The sockets are
// replaced by counting sinks; heap allocations (operator new) per datagram
// are counted to show that the steady state runs from the pools.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "daemon_start.h"
#include "koal.h"
#include "koal_inbound.h"
#include "koal_io.h"
#include "koal_outbound.h"
#include "koal_packet.h"
#include "options.h"
#include "util/byte_order.h"
#include "util/clock.h"

// The counting operators below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> heapAllocations{0};

}  // namespace

void* operator new(size_t size) {
  heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  heapAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace {

using namespace vexa::qvd;

std::atomic<uint64_t> datagramsSent{0};
std::atomic<uint64_t> messagesDelivered{0};

void countSend(uint32_t, uint16_t, const void*, uint32_t, const void*, uint32_t, const sockaddr_in*,
               bool) {
  datagramsSent.fetch_add(1, std::memory_order_relaxed);
}
void countDelivery(DaemonNetwork*, vexaBuffer* buffer, uint16_t, uint32_t, uint32_t, uint32_t,
                   uint32_t, bool, bool, uint16_t) {
  messagesDelivered.fetch_add(1, std::memory_order_relaxed);
  _vexaBuffer_Release(buffer);
}
// Room for reassembled messages the way the daemon's accumulator slot
// gives it: consecutive ranges of one 1 MiB buffer, a new one when full.
vexaPool* accumulator = nullptr;
vexaBuffer* slotBuffer = nullptr;
uint32_t slotUsed = 0;
constexpr uint32_t kSlotSize = 1048576;
vexaStatus fromAccumulator(uint32_t length, int, vexaBuffer** buffer, uint32_t* offset) {
  if (slotBuffer == nullptr || slotUsed + length > kSlotSize) {
    if (slotBuffer != nullptr) _vexaBuffer_Release(slotBuffer);
    slotBuffer = _vexaBuffer_CreateFromPool(accumulator, kSlotSize);
    slotUsed = 0;
  }
  if (slotBuffer == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  _vexaBuffer_Retain(slotBuffer);
  *buffer = slotBuffer;
  *offset = slotUsed;
  slotUsed += length;
  return VEXA_SUCCESS;
}
const KoalIo kSinks = {countSend, countDelivery, fromAccumulator};

// One daemon with one service (group 239.9.9.9) in this process.
struct World {
  DaemonService* service = nullptr;
  DaemonNetwork* send = nullptr;
  DaemonNetwork* receive = nullptr;
  uint32_t group = inet_addr("239.9.9.9");

  explicit World(double reliability) {
    resetOptions();
    options().multicastOn = false;
    connectEngineUnits();
    daemonPreInit();
    vexa_Open();
    koalInit();
    _vexaBuffer_CreatePool(&accumulator, 4, kSlotSize);
    installKoalIo(&kSinks);
    service = new DaemonService;
    __vexaMutex_Create(&service->lock);
    service->port = htons(7998);
    service->interfaceAddress = inet_addr("10.9.0.1");
    service->reliability = reliability;
    service->alive = true;
    service->references.store(1);
    createNetwork(&send, service, NetworkKind::kSend, group, &group, 1);
    createNetwork(&receive, service, NetworkKind::kReceive, group, &group, 1);
    koalJoinGroup(receive, group);
  }
  ~World() {
    networkShutdown(send);
    networkShutdown(receive);
    networkRelease(send);
    networkRelease(receive);
    installKoalIo(nullptr);
    vexa::clock::release();
    vexa_Close();
  }
};

vexaMsg messageOf(uint32_t payload) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  std::vector<unsigned char> bytes(payload, 0x5A);
  vexaMsg_AddOpaqueEx(message, "p", bytes.data(), payload, 0);
  return message;
}

// Messages of a given size sent through koalSendBroadcast, 64 a vector,
// without retention (reliability 0) so that the ring does not grow.
void BM_PackMessages(benchmark::State& state) {
  World world(0);
  const auto size = static_cast<uint32_t>(state.range(0));
  vexaDpa* messages = _vexaDpa_Create(64);
  for (int i = 0; i < 64; ++i) _vexaDpa_Add(messages, messageOf(size));
  koalSendBroadcast(world.send, messages);  // the session exists from here on
  uint64_t sentBefore = datagramsSent.load();
  uint64_t heapBefore = heapAllocations.load();
  for (auto _ : state) koalSendBroadcast(world.send, messages);
  uint64_t datagrams = datagramsSent.load() - sentBefore;
  uint64_t sent = state.iterations() * 64;
  state.counters["messages/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["msgs/packet"] = double(sent) / double(datagrams);
  state.counters["heap/datagram"] = double(heapAllocations.load() - heapBefore) / double(datagrams);
  for (int32_t i = 0; i < messages->count; ++i)
    vexaMsg_Destroy(static_cast<vexaMsg>(messages->items[i]));
  _vexaDpa_Destroy(messages);
}
BENCHMARK(BM_PackMessages)->Arg(100)->Arg(1400);

// Datagrams of one sender into the inbound session: in order, whole
// messages of 100 bytes, or fragmented messages of 64 KiB.
void BM_InboundOrdering(benchmark::State& state) {
  World world(60);
  const bool fragmented = state.range(0) != 0;
  const uint32_t total = fragmented ? 65536 : 100;
  const auto fragments = static_cast<uint32_t>(koalFragmentCount(total));
  vexaPool* pool = packetBufferPool() != nullptr ? packetBufferPool() : nullptr;
  vexaPool* own = nullptr;
  if (pool == nullptr) _vexaBuffer_CreatePool(&own, 3000, kKoalMaxDatagram);
  uint32_t sequence = 1001;
  uint64_t heapBefore = heapAllocations.load();
  uint64_t deliveredBefore = messagesDelivered.load();
  uint64_t datagrams = 0;
  for (auto _ : state) {
    for (uint32_t k = 1; k <= fragments; ++k) {
      vexaBuffer* buffer =
          _vexaBuffer_CreateFromPool(own != nullptr ? own : pool, kKoalMaxDatagram);
      KoalPacketHeader h;
      h.sourceId = inet_addr("10.9.0.2");
      h.incarnation = 5;
      h.destinationId = world.group;
      h.type = 1;
      h.sequence = sequence++;
      h.window = koalWindowCode(1001, h.sequence);
      h.totalLength = total;
      uint32_t length =
          k < fragments ? kKoalMaxFragment : total - (fragments - 1) * kKoalMaxFragment;
      h.fragmentLength = static_cast<uint16_t>(length);
      h.fragmentNumber = static_cast<uint16_t>(fragments == 1 ? 0 : k);
      encodeKoalHeader(h, true, buffer->data);
      KoalReceivedPacket packet;
      packet.buffer = buffer;
      packet.senderAddress = h.sourceId;
      packet.senderPort = world.service->port;
      packet.servicePort = world.service->port;
      packet.destinationId = world.group;
      packet.localAddress = world.group;
      packet.length = kKoalDataHeaderSize + length;
      koalReceivePacket(packet);
      _vexaBuffer_Release(buffer);
      ++datagrams;
    }
  }
  uint64_t delivered = messagesDelivered.load() - deliveredBefore;
  state.counters["messages/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
  state.counters["datagrams/s"] =
      benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(delivered) * total);
  state.counters["heap/datagram"] = double(heapAllocations.load() - heapBefore) / double(datagrams);
  if (own != nullptr) _vexaPool_Destroy(own);
}
BENCHMARK(BM_InboundOrdering)->Arg(0)->Arg(1);

// What an outbound session holds after 60 s of traffic at `rate` packets
// a second (one 100-byte message a packet), reliability 60 s, on a driven
// clock.
void BM_RetentionFor60Seconds(benchmark::State& state) {
  World world(60);
  const auto rate = static_cast<uint64_t>(state.range(0));
  vexa::clock::freezeAt(2.0e9);
  vexaMsg message = messageOf(100 - 30);
  vexaDpa* one = _vexaDpa_Create(1);
  _vexaDpa_Add(one, message);
  KoalRetention held;
  for (auto _ : state) {
    const uint64_t perTick = rate / 100;  // 10 ms ticks
    for (int tick = 0; tick < 6100; ++tick) {
      for (uint64_t i = 0; i < perTick; ++i) koalSendBroadcast(world.send, one);
      vexa::clock::advance(0.01);
    }
    held = koalOutboundRetention();
  }
  state.counters["packets held"] = double(held.packets);
  state.counters["payload MB"] = double(held.bytes) / 1e6;
  state.counters["shell MB"] = double(held.packets) * 160 / 1e6;
  vexaMsg_Destroy(message);
  _vexaDpa_Destroy(one);
}
BENCHMARK(BM_RetentionFor60Seconds)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// 100,000 data datagrams from 50,000 forged senders (1001, then 1003 with
// 1002 missing) into one inbound session, on a driven clock; then the
// clock moves 331 s on (the senders stay silent) and the freed heap is
// trimmed. Counters: resident size before, after the datagrams, and after
// the silence.
void BM_ForgedSenders(benchmark::State& state) {
  World world(60);
  vexa::clock::freezeAt(2.0e9);
  vexaPool* own = nullptr;
  _vexaBuffer_CreatePool(&own, 3000, kKoalMaxDatagram);
  const long before = residentKiB();
  long flooded = 0, silent = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 50000; ++i) {
      for (uint32_t sequence : {1001u, 1003u}) {
        vexaBuffer* buffer = _vexaBuffer_CreateFromPool(own, kKoalMaxDatagram);
        KoalPacketHeader h;
        h.sourceId = htonl(0x0A4D0000u + 1 + i);
        h.incarnation = 5;
        h.destinationId = world.group;
        h.type = 1;
        h.sequence = sequence;
        h.window = koalWindowCode(1001, sequence);
        h.totalLength = 100;
        h.fragmentLength = 100;
        encodeKoalHeader(h, true, buffer->data);
        KoalReceivedPacket packet;
        packet.buffer = buffer;
        packet.senderAddress = h.sourceId;
        packet.senderPort = world.service->port;
        packet.servicePort = world.service->port;
        packet.destinationId = world.group;
        packet.localAddress = world.group;
        packet.length = kKoalDataHeaderSize + 100;
        koalReceivePacket(packet);
        _vexaBuffer_Release(buffer);
      }
    }
    flooded = residentKiB();
    vexa::clock::advance(331);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the timers that fell due
    malloc_trim(0);
    silent = residentKiB();
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_flooded_kib"] = static_cast<double>(flooded);
  state.counters["rss_silent_kib"] = static_cast<double>(silent);
  _vexaPool_Destroy(own);
}
BENCHMARK(BM_ForgedSenders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
