// The cost of a sender move's delayed delivery, with the daemon engine in
// this process: bursts of 2000 messages from one source handed to a
// receive network and delivered to an internal session's listener, once
// straight through and once held on the network and then released in
// order (flushSource), counted where the callback runs; and the GO map's
// entry and removal of the GO messages of many senders.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon_network.h"
#include "daemon_service.h"
#include "go_map.h"
#include "message_distribution.h"
#include "network_buffering.h"
#include "qvdm_go.h"
#include "support/inprocess_daemon.h"

namespace {

using namespace vexa::qvd;

constexpr int kBurst = 2000;
constexpr uint16_t kPort = 7651;
const uint32_t kSource = htonl(0x0A000001);

void countMessage(vexaEvent, vexaMsg, void* closure) {
  static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

// A message from another daemon, as inbound processing hands it over.
void deliver(DaemonService* service, DaemonNetwork* network, uint32_t n) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_SetSendSubject(message, "bench.held");
  vexaMsg_AddU32Ex(message, "n", n, 0);
  _vexaMsg_SetMsgType(message, "D");
  _vexaMsg_Trim(message);
  _vexaMsg_ConvertDataToEnvelope(message);
  vexa::msg::RoutingFields& routing = routingOf(message);
  routing.servicePort = htons(kPort);
  routing.sourceAddress = kSource;
  routing.destinationAddress = network->firstAddress();
  serviceLock(service);
  distributeMessage(network, false, message, {Traffic::kBroadcast, true, false, false});
  serviceUnlock(service);
}

// Waits until `done` holds; false after ten seconds (delivery is broken).
template <typename Done>
bool waitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_HeldDelivery(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  vexa::test::InProcessDaemon daemon;
  if (daemon.start() != VEXA_SUCCESS) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  vexaTransport subscriber = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  std::atomic<uint64_t> received{0};
  _vexaTransport_CreateInternal(&subscriber, std::to_string(kPort).c_str(), "127.0.0.1",
                                std::to_string(daemon.port()).c_str());
  vexaQueue_Create(&queue);
  vexaDispatcher_CreateEx(&dispatcher, queue, -1);
  vexaEvent_CreateListener(&listener, queue, countMessage, subscriber, "bench.held", &received);
  DaemonService* service = findService(htons(kPort));
  DaemonNetwork* network = nullptr;
  if (service != nullptr) {
    serviceLock(service);
    network = service->dataReceive;
    if (network != nullptr) networkRetain(network);
    serviceUnlock(service);
  }
  if (network == nullptr) {
    state.SkipWithError("no receive network");
  } else {
    const bool subscribed = waitUntil([&] {
      deliver(service, network, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return received.load() > 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t expected = received.load();
    if (held) startBufferingPort(htons(kPort));
    if (!subscribed) state.SkipWithError("the subscriber never heard the network");
    for (auto _ : state) {
      if (!subscribed) break;
      for (int i = 0; i < kBurst; ++i) deliver(service, network, static_cast<uint32_t>(i));
      if (held) flushSource(network, kSource, true);
      expected += kBurst;
      if (!waitUntil([&] { return received.load(std::memory_order_relaxed) >= expected; })) {
        state.SkipWithError("messages lost");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    flushAllBuffers();
    networkRelease(network);
  }
  if (service != nullptr) serviceRelease(service);
  vexaEvent_DestroyEx(listener, nullptr);
  vexaDispatcher_Destroy(dispatcher);
  vexaTransport_Destroy(subscriber);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  daemon.stop();
}
BENCHMARK(BM_HeldDelivery)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GoMapEntries(benchmark::State& state) {
  const auto senders = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    GoMap map;
    for (uint32_t i = 0; i < senders; ++i) map.add(htonl(0x0A000000 + i), 0, htons(kPort));
    for (uint32_t i = 0; i < senders; ++i) map.take(htonl(0x0A000000 + i), 0, htons(kPort));
    benchmark::DoNotOptimize(map.empty());
  }
  state.SetItemsProcessed(state.iterations() * senders);
}
BENCHMARK(BM_GoMapEntries)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
