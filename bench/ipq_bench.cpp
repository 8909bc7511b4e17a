// Framed-stream throughput over one loopback TCP connection: messages per
// second for 100-byte and 10 KB messages, with and without batch mode and
// compression, and the vectored write calls each message costs; beside it
// the raw loopback TCP bandwidth of this machine (plain blocking send and
// recv), the ceiling the stream works under. Senders block on the backlog,
// so a fast sender never queues more than 16 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vexa_internal.h"

namespace {

// Already in network byte order, so it goes into sin_addr and the socket calls below without
// another conversion.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Polls every 50 microseconds with no deadline: the caller must pass a count that the other thread
// is certain to reach.
void waitFor(const std::atomic<uint64_t>& value, uint64_t wanted) {
  while (value.load() < wanted) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---- raw loopback TCP ---------------------------------------------------------

void BM_RawLoopbackTcp(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = kLoopback;
  // The port is still zero from the value initialisation, so the kernel picks a free one;
  // getsockname then writes it back into the address the sender connects to.
  bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  listen(listener, 1);
  int sender = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect and then accept, because the kernel completes the handshake into the
  // listen backlog.
  connect(sender, reinterpret_cast<sockaddr*>(&where), sizeof where);
  int receiver = accept(listener, nullptr, nullptr);
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      received += static_cast<uint64_t>(n);
    }
  });
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> data(chunk, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    // A blocking send may still take only part of the chunk, so the rest is offered again. Only
    // the bytes taken are added to sent, which keeps it equal to what the reader will count.
    size_t done = 0;
    while (done < chunk) {
      ssize_t n = send(sender, data.data() + done, chunk - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    sent += done;
  }
  // The timed loop has ended here; bytes still in the socket buffers arrive outside the measured
  // time.
  waitFor(received, sent);
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  // Closing the sender first makes the reader's recv return 0 once the stream is drained, which
  // ends the thread; the join would block otherwise. The receiver's descriptor must stay open
  // until then.
  close(sender);
  reader.join();
  close(receiver);
  close(listener);
}
BENCHMARK(BM_RawLoopbackTcp)->Arg(64 * 1024)->UseRealTime();

// ---- the framed stream -----------------------------------------------------------

struct Receiver {
  std::atomic<uint64_t> messages{0};
  // Runs with a batch of one or more messages and gives up each reference before adding the whole
  // count, so once waitFor sees the total, the releases are done too.
  static void onMessages(vexaIpq*, vexaDpa* batch, void* closure) {
    for (int32_t i = 0; i < batch->count; ++i)
      _vexaMsg_Release(static_cast<vexaMsg>(batch->items[i]));
    static_cast<Receiver*>(closure)->messages += static_cast<uint64_t>(batch->count);
  }
};

// A message of about `size` bytes on the wire whose payload is random text
// of sixteen letters: zlib takes it to a little over half.
vexaMsg messageOf(uint32_t size) {
  vexaMsg message;
  vexaMsg_Create(&message);
  vexaMsg_AddStringEx(message, "symbol", "VEXA", 0);
  vexaMsg_AddF64Ex(message, "price", 101.25, 0);
  // Sixty bytes are allowed for the other fields and the framing: 100 gives a payload of 40, 10240
  // gives 10180. Sizes up to 60 give one byte instead of wrapping around below zero.
  uint32_t payload = size > 60 ? size - 60 : 1;
  std::vector<unsigned char> bytes(payload);
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < payload; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes the generator's top byte, as the low bits of such a generator repeat quickly, and maps
    // it to 'a' through 'p'. The fixed seed gives the same payload in each run.
    bytes[i] = static_cast<unsigned char>('a' + (seed >> 24) % 16);
  }
  vexaMsg_AddOpaqueEx(message, "payload", bytes.data(), payload, 0);
  return message;
}

bool connectPair(int32_t filter, vexaTcpSocket*& client, vexaTcpSocket*& server) {
  vexaTcpSocket* listener = nullptr;
  if (_vexaTcpSocket_CreateServer(&listener, filter, 5, 0) != VEXA_TCP_OK) return false;
  _vexaTcpSocket_Bind(listener, kLoopback, 0, 1);
  _vexaTcpSocket_Listen(listener);
  _vexaTcpSocket_CreateClient(&client, filter, 5, 0);
  _vexaTcpSocket_Connect(client, kLoopback, _vexaTcpSocket_GetBoundPort(listener));
  // Accept reports pending until the client's connection arrives, hence the polling. The client's
  // own completion is checked last, after the listener has served its purpose.
  while (_vexaTcpSocket_Accept(listener, &server, 5) == VEXA_TCP_PENDING)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  _vexaTcpSocket_Destroy(listener);
  return _vexaTcpSocket_WaitForConnectionComplete(client, 10) == VEXA_SUCCESS;
}

// Arguments: message size, batch mode, compression.
void BM_IpqStream(benchmark::State& state) {
  vexa_Open();
  const auto size = static_cast<uint32_t>(state.range(0));
  const bool batch = state.range(1) != 0;
  const bool compress = state.range(2) != 0;
  // Comes before connectPair, which creates both sockets with the compression filter.
  if (compress) zcompr_register(10);
  vexaTcpSocket *client = nullptr, *server = nullptr;
  if (!connectPair(compress ? VEXA_TCP_FILTER_COMPRESSION : 0, client, server)) {
    state.SkipWithError("no connection");
    vexa_Close();
    return;
  }
  vexaIpq *out = nullptr, *in = nullptr;
  _vexaIpq_Create(&out, nullptr, 5, client);
  _vexaIpq_Create(&in, nullptr, 5, server);
  Receiver receiver;
  // The queue keeps a pointer to the local receiver, so in is closed before this function returns.
  _vexaIpq_SetMessageCallback(in, Receiver::onMessages, &receiver);
  _vexaIpq_SetBlockingOnBacklog(out, 1);
  if (batch) _vexaIpq_SetBatchMode(out, 1);
  vexaMsg message = messageOf(size);
  uint32_t wire = 0;
  vexaMsg_GetByteSize(message, &wire);
  uint64_t sent = 0;
  for (auto _ : state) {
    _vexaIpq_SendMessage(out, message, 0);
    ++sent;
  }
  // All messages must have arrived before the statistics are read and the queues closed.
  waitFor(receiver.messages, sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * wire));
  // Falls below one when messages share a write: 1000 messages in 50 calls give 0.05.
  state.counters["writes_per_msg"] =
      static_cast<double>(_vexaIpq_GetWriteCalls(out)) / static_cast<double>(sent);
  if (compress) {
    state.counters["wire_ratio"] =
        static_cast<double>(_vexaIpq_GetSocketStatistic(out, VEXA_TCP_COMPRESSED_OUT)) /
        static_cast<double>(sent * wire);
  }
  vexaMsg_Destroy(message);
  _vexaIpq_Close(out, 0);
  _vexaIpq_Close(in, 0);
  vexa_Close();
}
// Two values for each of three arguments make eight runs. Wall time is used because the receiving
// side works outside the benchmark's thread.
BENCHMARK(BM_IpqStream)
    ->ArgNames({"bytes", "batch", "zlib"})
    ->ArgsProduct({{100, 10240}, {0, 1}, {0, 1}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
